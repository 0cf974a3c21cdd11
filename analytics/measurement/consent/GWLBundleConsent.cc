/*
 * Free functions that apply the consent rules to a measurement bundle in place. The same denial
 * test on a signals string drives GWLApplyAdIdentifierConsent, which decides the identifiers, and
 * GWLApplyDataControls, which reads the bundle's stored signals rather than any it is given.
 * GWLApplyConsentDiagnostics writes the fields that GWLAreBundlesCompatible later compares to
 * decide whether bundles share a batch. In each writer the `refresh` flag chooses between
 * overwriting a field and keeping what the bundle already holds. The first-open checks read event
 * names where they lie, without building typed events.
 */
#include "analytics/measurement/consent/GWLBundleConsent.h"

#include <set>
#include <vector>

#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBUserAttribute.h"

namespace {

// Signals this short state no consent at all.
constexpr size_t kMinimumConsentSignalsLength = 4;
constexpr size_t kAdStorageSignalIndex = 2;
constexpr size_t kAnalyticsStorageSignalIndex = 3;

// A string too short to reach the index denies nothing; for example "G1" at index 3 gives false,
// and "G1G0" at index 3 gives true.
bool signalDenies(std::string_view signals, size_t index) {
  if (signals.size() <= index) return false;
  const char c = signals[index];
  return c == '0' || c == 'D' || c == 'd';
}

// Absent and empty count alike, so an empty identifier is never written into a bundle.
bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

// Null entries in the attribute list are skipped rather than dereferenced.
bool isNPAAttribute(const std::shared_ptr<GWLPBUserAttribute>& attribute) {
  return attribute && attribute->name() == kGWLBundleNPAPropertyName;
}

}  // namespace

bool GWLConsentStringDeniesAnalyticsStorage(std::string_view signals) {
  return signalDenies(signals, kAnalyticsStorageSignalIndex);
}

bool GWLConsentStringDeniesAdStorage(std::string_view signals) {
  return signalDenies(signals, kAdStorageSignalIndex);
}

// Only the first match is returned; later "_npa" entries are ignored.
std::shared_ptr<GWLPBUserAttribute> GWLBundleNPAAttribute(const GWLPBMeasurementBundle& bundle) {
  for (auto& attribute : bundle.userAttributes()) {
    if (isNPAAttribute(attribute)) return attribute;
  }
  return nullptr;
}

void GWLApplyAdIdentifierConsent(GWLPBMeasurementBundle& bundle, std::string_view consentSignals,
                                 bool gateIDFAOnATTMASEnabled, const GWLBundleIdentity& identity, bool refresh) {
  // 1. Which signals decide.
  bool adStorageDenied = false;
  bool analyticsStorageDenied = false;
  // Both denials stay false here whatever the bundle's stored signals say; only empty signals
  // remove them, and a string like "G1" leaves them in place.
  if (consentSignals.size() < kMinimumConsentSignalsLength) {
    if (consentSignals.empty() && bundle.hasConsentSignals()) bundle.clearConsentSignals();
  } else {
    std::string deciding;
    // Indices 2 and 3 exist in `deciding` because its length is at least 4. `own[index]` is only
    // read after signalDenies has confirmed the index is in range. Example: stored "G1D1" and new
    // "G111" give "G1D1", which is what gets written.
    if (refresh || !bundle.hasConsentSignals()) {
      deciding = std::string(consentSignals);
      // A refresh never lifts a denial the bundle was stored under: its
      // events were logged while the denial held.
      const std::string own = bundle.consentSignals().value_or(std::string());
      for (size_t index : {kAdStorageSignalIndex, kAnalyticsStorageSignalIndex}) {
        if (signalDenies(own, index) && !signalDenies(deciding, index)) deciding[index] = own[index];
      }
      bundle.setConsentSignals(deciding);
    } else {
      // Without refresh, signals the bundle already has win and the new ones are ignored.
      deciding = bundle.consentSignals().value_or(std::string());
    }
    adStorageDenied = GWLConsentStringDeniesAdStorage(deciding);
    analyticsStorageDenied = GWLConsentStringDeniesAnalyticsStorage(deciding);
  }

  // 2. Tracking authorisation.
  const uint64_t status = identity.trackingAuthorizationStatus;
  // The no-identifier-manager status leaves whatever status the bundle already holds.
  if (status != kGWLAppleConsentStatusNoIdentifierManager) {
    bundle.setTrackingAuthorizationStatus(static_cast<int32_t>(status));
  }
  // With the gate on, every status other than authorised holds the advertising identifier back,
  // including the no-identifier-manager status.
  const bool heldBack = gateIDFAOnATTMASEnabled && status != kGWLAppleConsentStatusAuthorized;

  // 3. Advertising or vendor identifier.
  if (identity.hasLimitedAdTracking && hasText(identity.resettableDeviceID) && !adStorageDenied && !heldBack) {
    if (!bundle.hasResettableDeviceId()) bundle.setResettableDeviceId(*identity.resettableDeviceID);
    bundle.clearVendorDeviceId();
  } else if (analyticsStorageDenied || !hasText(identity.identifierForVendor)) {
    bundle.clearResettableDeviceId();
    bundle.clearVendorDeviceId();
  } else {
    if (!bundle.hasVendorDeviceId()) bundle.setVendorDeviceId(*identity.identifierForVendor);
    bundle.clearResettableDeviceId();
  }

  // 4. App instance ID.
  if (!analyticsStorageDenied && hasText(identity.appInstanceID) && !bundle.hasAppInstanceId()) {
    bundle.setAppInstanceId(*identity.appInstanceID);
  }

  // 5. What a denial removes, whatever the bundle held before.
  if (adStorageDenied) bundle.clearResettableDeviceId();
  if (analyticsStorageDenied) {
    bundle.clearVendorDeviceId();
    bundle.clearAppInstanceId();
    bundle.clearSessionStitchingToken();
    bundle.clearAudienceEvaluationResults();
  }

  // 6. Limited ad tracking.
  if (identity.hasLimitedAdTracking) bundle.setLimitedAdTracking(identity.limitedAdTracking);
}

void GWLApplyConsentDiagnostics(GWLPBMeasurementBundle& bundle, std::string_view consentDiagnostics,
                                bool adUserDataDenied, const std::shared_ptr<GWLPBUserAttribute>& storedNPAAttribute,
                                const GWLRemoteConfig& remoteConfig, bool refresh) {
  // One snapshot, so the DMA flag and the service names come from the same configuration.
  const auto configuration = remoteConfig.snapshot();
  GWLApplyConsentDiagnostics(bundle, consentDiagnostics, adUserDataDenied, storedNPAAttribute,
                             configuration->isDMARegion, configuration->corePlatformServices, refresh);
}

void GWLApplyConsentDiagnostics(GWLPBMeasurementBundle& bundle, std::string_view consentDiagnostics,
                                bool adUserDataDenied, const std::shared_ptr<GWLPBUserAttribute>& storedNPAAttribute,
                                bool isDMARegion, const std::set<std::string>& corePlatformServices, bool refresh) {
  // Without refresh, a bundle's existing diagnostics and DMA flag are kept.
  if (refresh || !bundle.hasConsentDiagnostics()) bundle.setConsentDiagnostics(consentDiagnostics);
  if (refresh || !bundle.hasDmaRegion()) bundle.setDmaRegion(isDMARegion);

  if (refresh || !bundle.hasCorePlatformServices()) {
    // A set: the names come in ascending order.
    const std::set<std::string>& services = corePlatformServices;
    // The cases are checked in order, so "-" wins even outside a DMA region. The join depends on
    // the bundle's own DMA flag, which can differ from `isDMARegion` when a non-refresh pass kept
    // an older flag. Example: services {"b","a"} give "ab".
    if (adUserDataDenied || services.empty()) {
      bundle.setCorePlatformServices(kGWLNoCorePlatformServices);
    } else if (!isDMARegion) {
      bundle.clearCorePlatformServices();
    } else if (bundle.dmaRegion()) {
      std::string joined;
      for (const std::string& name : services) joined += name;
      bundle.setCorePlatformServices(joined);
    }
  }

  // With no stored property the bundle's attributes are left as they are.
  if (!storedNPAAttribute) return;
  std::vector<std::shared_ptr<GWLPBUserAttribute>> attributes = bundle.userAttributes();
  bool found = false;
  // With refresh every "_npa" entry is replaced, not only the first.
  for (auto& attribute : attributes) {
    if (!isNPAAttribute(attribute)) continue;
    found = true;
    if (refresh) attribute = storedNPAAttribute;
  }
  // The list is written back when a property was appended or entries were replaced.
  if (found && !refresh) return;
  if (!found) attributes.push_back(storedNPAAttribute);
  bundle.setUserAttributes(attributes);
}

bool GWLBundleHasFirstOpenEvent(const GWLPBMeasurementBundle& bundle) {
  // Read in place: a batch asks this of every bundle it sends, and the typed
  // list accessor would copy each of the bundle's events to look at its name.
  auto events = NANOGetMessageRecords(nano_typed::self(&bundle), GWLPBMeasurementBundle::Field::events);
  // A bundle with no events record has no first open.
  if (!events) return false;
  for (NANOMessageInfo* event : *events) {
    if (NANOGetString(event, GWLPBEvent::Field::name) == "_f") return true;
  }
  return false;
}

bool GWLBundleHasFirstOpenEvent(const GWLQueuedBundle& queued) {
  if (!queued.bundle) return false;
  // When encoded events are present, only they are searched; the typed bundle's events are not
  // consulted.
  if (!queued.encodedEvents) return GWLBundleHasFirstOpenEvent(*queued.bundle);
  // Kept encoded because they are the codec's own bytes: each event's name
  // is read where it lies.
  return NANOAnyEncodedItem(*queued.encodedEvents, [](std::span<const uint8_t> event) {
    return NANOEncodedStringField(GWLPBEvent::type(), event, GWLPBEvent::Field::name) == "_f";
  });
}

bool GWLAreBundlesCompatible(const GWLPBMeasurementBundle* a, const GWLPBMeasurementBundle* b) {
  // A null on either side, including both, makes the bundles incompatible.
  if (!a || !b) return false;
  if (a->consentSignals() != b->consentSignals()) return false;
  if (a->consentDiagnostics() != b->consentDiagnostics()) return false;
  if (a->corePlatformServices() != b->corePlatformServices()) return false;
  if (a->dmaRegion() != b->dmaRegion()) return false;
  const auto npaA = GWLBundleNPAAttribute(*a);
  const auto npaB = GWLBundleNPAAttribute(*b);
  if (!npaA && !npaB) return true;
  // An absent property counts as 0, so a bundle without "_npa" matches one whose "_npa" is 0 but
  // not one whose "_npa" is 1.
  return (npaA ? npaA->intValue() : 0) == (npaB ? npaB->intValue() : 0);
}

void GWLApplyDataControls(GWLPBMeasurementBundle& bundle, std::span<const std::string> dataControlNames,
                          const std::function<std::string()>& ephemeralAppInstanceID) {
  // An empty list changes nothing, and no redacted fields are written either.
  if (dataControlNames.empty()) return;
  const auto named = [&](std::string_view name) {
    for (const std::string& control : dataControlNames) {
      if (control == name) return true;
    }
    return false;
  };

  if (named("app_instance_id")) {
    bundle.clearAppInstanceId();
    // Decided by the signals already stored in the bundle. With no callback an empty ephemeral ID
    // is written.
    if (GWLConsentStringDeniesAnalyticsStorage(bundle.consentSignals().value_or(std::string()))) {
      bundle.clearEphemeralAppInstanceId();
    } else {
      bundle.setEphemeralAppInstanceId(ephemeralAppInstanceID ? ephemeralAppInstanceID() : std::string());
    }
  }
  if (named("user_id")) {
    std::vector<std::shared_ptr<GWLPBUserAttribute>> kept;
    for (const auto& attribute : bundle.userAttributes()) {
      // Null entries are kept, as only named "_id" entries are dropped.
      if (!attribute || attribute->name() != "_id") kept.push_back(attribute);
    }
    bundle.setUserAttributes(kept);
  }
  const bool deviceInfo = named("device_info");
  if (deviceInfo || named("os_version")) {
    if (const std::optional<std::string> version = bundle.osVersion()) {
      const size_t dot = version->find('.');
      // Example: "17.4.1" becomes "17"; a version without a dot is left unchanged.
      if (dot != std::string::npos) bundle.setOsVersion(std::string_view(*version).substr(0, dot));
    }
  }
  if (deviceInfo || named("device_model")) bundle.clearDeviceModel();
  if (named("enhanced_user_id")) bundle.clearSessionStitchingToken();
  // The whole list is written, including names that match no rule.
  bundle.setRedactedFields(dataControlNames);
}
