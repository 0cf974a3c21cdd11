#include "analytics/measurement/GWLEngineConsent.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/measurement/consent/GWLBundleConsent.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/consent/GWLTCFClient.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/GWLPBUserAttribute.h"

namespace {

// Where a raw event's metadata names an app that did not come from the store.
constexpr const char* kManualInstallSource = "manual_install";

// What the consent rules read of the identity's answers.
GWLBundleIdentity bundleIdentityFrom(GWLIdentity::Identifiers answers) {
  GWLBundleIdentity facts;
  facts.trackingAuthorizationStatus = answers.appleConsentStatus;
  facts.hasLimitedAdTracking = answers.hasLimitedAdTracking;
  facts.limitedAdTracking = answers.limitedAdTracking;
  facts.resettableDeviceID = std::move(answers.resettableDeviceID);
  facts.identifierForVendor = std::move(answers.identifierForVendor);
  facts.appInstanceID = std::move(answers.appInstanceID);
  return facts;
}

}  // namespace

// The engine's reading of a raw event's stamp.
struct GWLEngineConsent::RawEventStamp final : GWLRawEventStampReading {
  // The identity (none: only the consent diagnostics are stamped); its app
  // fields are fixed at its creation, so the identity stands for them.
  std::shared_ptr<GWLIdentity> identity;
  bool fromAppStore = false;
  std::optional<std::string> qrxAppID;
  std::optional<std::string> installationID;
  std::optional<std::string> sessionStitchingToken;
  std::string signals;
  std::string diagnostics;
  bool adUserDataDenied = false;
  bool gateIDFAOnATTMASEnabled = false;
  GWLBundleIdentity identifiers;
  // The configuration's DMA region and core platform services: a snapshot
  // is never changed once published.
  std::shared_ptr<const GWLRemoteConfig::Snapshot> configuration;

  void stamp(GWLPBMeasurementBundle& bundle) const override {
    if (const auto& found = identity) {
      if (!fromAppStore) bundle.setAppStore(kManualInstallSource);
      if (found->appID()) bundle.setAppId(*found->appID());
      if (found->appVersion()) bundle.setAppVersion(*found->appVersion());
      if (qrxAppID && !qrxAppID->empty()) bundle.setQrxAppId(*qrxAppID);
      if (installationID) bundle.setInstallationId(*installationID);
      if (auto major = found->appVersionMajor()) bundle.setAppVersionMajor(*major);
      if (auto minor = found->appVersionMinor()) bundle.setAppVersionMinor(*minor);
      if (auto release = found->appVersionRelease()) bundle.setAppVersionRelease(*release);
      if (sessionStitchingToken && !sessionStitchingToken->empty()) {
        bundle.setSessionStitchingToken(*sessionStitchingToken);
      }
      GWLApplyAdIdentifierConsent(bundle, signals, gateIDFAOnATTMASEnabled, identifiers, true);
    }
    GWLApplyConsentDiagnostics(bundle, diagnostics, adUserDataDenied, nullptr, configuration->isDMARegion,
                               configuration->corePlatformServices, true);
  }

  bool sameAs(const GWLRawEventStampReading& other) const override {
    if (this == &other) return true;
    const auto* read = dynamic_cast<const RawEventStamp*>(&other);
    return read && identity == read->identity && fromAppStore == read->fromAppStore &&
           qrxAppID == read->qrxAppID && installationID == read->installationID &&
           sessionStitchingToken == read->sessionStitchingToken && signals == read->signals &&
           diagnostics == read->diagnostics && adUserDataDenied == read->adUserDataDenied &&
           gateIDFAOnATTMASEnabled == read->gateIDFAOnATTMASEnabled && identifiers == read->identifiers &&
           configuration == read->configuration;
  }
};

// What a reading was made under. Everything the reading reads either is
// among these or moves one of the counts when it changes; what the time
// decides is read here (the session's expiry) or checked against the time
// (the identity's refresh falls due: the writer's updateIdentifiers before
// the reading posts it, which moves the identity's count; the token's
// lifetime: `sameUntil`).
struct GWLEngineConsent::KeptStamp {
  struct Signals {
    std::shared_ptr<GWLIdentity> identity;
    uint64_t identityChanges = 0;
    uint64_t identitySettingsChanges = 0;
    uint64_t settingsChanges = 0;
    uint64_t consentSettingsChanges = 0;
    // The consent of the call, the configuration and its snapshot are held,
    // so that an equal pointer is the same object.
    std::shared_ptr<const GWLConsentSnapshot> consent;
    std::shared_ptr<GWLRemoteConfig> config;
    std::shared_ptr<const GWLRemoteConfig::Snapshot> configuration;
    bool gateIDFAOnATTMASEnabled = false;
    bool sessionExpired = false;
    bool hasUserID = false;
    bool fromAppStore = false;
    bool hasLimitedAdTracking = false;

    bool operator==(const Signals&) const = default;
  };
  Signals signals;
  // The identity clock's time the session stitching token expires at.
  double sameUntil = 0;
  std::shared_ptr<const RawEventStamp> reading;
};

GWLEngineConsent::~GWLEngineConsent() = default;

GWLEngineConsent::GWLEngineConsent(std::shared_ptr<const GWLStateInForce> state,
                                   std::shared_ptr<GWLPersistedConfig> settings, std::shared_ptr<GWLSessions> sessions,
                                   std::shared_ptr<GWLConsentSettingsUtil> consentSettings)
    : state_(std::move(state)),
      settings_(std::move(settings)),
      sessions_(std::move(sessions)),
      consentSettings_(std::move(consentSettings)) {}

void GWLEngineConsent::updateIdentifiers() {
  if (auto identity = state_->identity()) identity->updateIdentifiers();
}

bool GWLEngineConsent::shouldSetLastAdvertisingIDResetUserProperty() {
  auto identity = state_->identity();
  return identity && identity->shouldSetLastAdvertisingIDResetUserProperty();
}

void GWLEngineConsent::stampRawEventMetadata(GWLPBMeasurementBundle& bundle, bool hasUserID,
                                             const std::shared_ptr<const GWLConsentSnapshot>& consent) {
  readRawEventStamp(hasUserID, consent)->stamp(bundle);
}

std::shared_ptr<const GWLRawEventStampReading> GWLEngineConsent::readRawEventStamp(
    bool hasUserID, const std::shared_ptr<const GWLConsentSnapshot>& consentOfCall) {
  // The signals first, then the reading: a change after a count was read
  // moves it again, so the next call reads afresh.
  KeptStamp::Signals signals;
  signals.identity = state_->identity();
  GWLIdentity* const identity = signals.identity.get();
  if (identity) {
    // A refresh that fell due was posted by the caller, and moved the identity's count.
    signals.identityChanges = identity->changeCount();
    signals.identitySettingsChanges = identity->persistedConfig()->changeCount();
    signals.fromAppStore = identity->isFromAppStore();
    signals.hasLimitedAdTracking = identity->supportHasLimitedAdTracking();
  }
  signals.settingsChanges = settings_ ? settings_->changeCount() : 0;
  signals.consentSettingsChanges = consentSettings_->changeCount();
  // The identifiers under the consent of the call the event came from: the
  // consent in force when the event was logged, not when it is written.
  signals.consent = consentSettings_->consentInForceFor(consentOfCall);
  signals.config = state_->config();
  signals.configuration = signals.config->snapshot();
  if (identity) signals.gateIDFAOnATTMASEnabled = signals.config->gateIDFAOnATTMASEnabled();
  signals.sessionExpired = sessions_ && sessions_->isSessionExpired();
  signals.hasUserID = hasUserID;
  if (keptStamp_ && keptStamp_->signals == signals && !(identity && identity->hasReached(keptStamp_->sameUntil))) {
    return keptStamp_->reading;
  }
  keptStamp_.reset();

  auto reading = std::make_shared<RawEventStamp>();
  double sameUntil = std::numeric_limits<double>::infinity();
  // Read in the order the stamp writes: the identity first (the session
  // stitching token moves on as it is asked for), then the consent.
  reading->identity = signals.identity;
  if (identity) {
    reading->fromAppStore = signals.fromAppStore;
    reading->qrxAppID = identity->appIDFromQRX();
    reading->installationID = identity->corvaneInstallationID();
    const int64_t sessionNumber = settings_ ? settings_->sessionNumber() : 0;
    reading->sessionStitchingToken =
        identity->sessionStitchingToken(sessionNumber, signals.sessionExpired, hasUserID, &sameUntil);
  }
  const auto& consent = signals.consent;
  reading->signals = consent->signals;
  reading->diagnostics = consent->diagnostics;
  reading->adUserDataDenied = consent->adUserDataDenied;
  bool keep = true;
  if (identity) {
    reading->gateIDFAOnATTMASEnabled = signals.gateIDFAOnATTMASEnabled;
    const bool analyticsStorageDenied = consent->isAnalyticsStorageDenied();
    reading->identifiers = bundleIdentityFrom(identity->identifiers(analyticsStorageDenied));
    // Without an advertising or vendor identifier while analytics storage
    // is granted, the platform may yet answer a vendor identifier the next
    // time it is asked: such a reading is not kept.
    const auto& identifiers = reading->identifiers;
    const bool advertisingID = identifiers.resettableDeviceID && !identifiers.resettableDeviceID->empty();
    keep = identifiers.identifierForVendor || advertisingID || analyticsStorageDenied;
  }
  reading->configuration = signals.configuration;
  if (keep) {
    auto kept = std::make_unique<KeptStamp>();
    kept->signals = std::move(signals);
    kept->sameUntil = sameUntil;
    kept->reading = reading;
    keptStamp_ = std::move(kept);
  }
  return reading;
}

bool GWLEngineConsent::stampQueuedBundles(std::vector<GWLQueuedBundle>& queued, const GWLRemoteConfig& config) {
  const auto snapshot = state_->snapshot();
  const auto& id = snapshot->identity;
  const auto& db = snapshot->database;
  if (!id || !db) return false;
  // The TCF strings of the moment become the consent settings first.
  if (snapshot->tcfClient) snapshot->tcfClient->setConsentFromTCFData();
  const std::string signals = consentSettings_->consentSignals();
  const bool gate = config.gateIDFAOnATTMASEnabled();
  const std::string diagnostics = consentSettings_->consentDiagnostics();
  const bool adUserDataDenied = consentSettings_->isAdUserDataDenied();
  std::shared_ptr<GWLPBUserAttribute> storedNPA;
  if (auto npa = db->userAttributeWithName(kGWLBundleNPAPropertyName)) storedNPA = npa->protoUserAttribute();
  const GWLBundleIdentity deviceIdentity = bundleIdentityFrom(id->identifiers());
  bool refresh = signals.find('0') != std::string::npos;
  for (GWLQueuedBundle& entry : queued) {
    if (!entry.bundle) continue;
    refresh = refresh || GWLBundleHasFirstOpenEvent(entry);
    GWLApplyAdIdentifierConsent(*entry.bundle, signals, gate, deviceIdentity, refresh);
    GWLApplyConsentDiagnostics(*entry.bundle, diagnostics, adUserDataDenied, storedNPA, config, refresh);
  }
  return true;
}

void GWLEngineConsent::applyDataControls(GWLPBMeasurementBundle& bundle, const std::vector<std::string>& dataControls) {
  if (auto id = state_->identity()) {
    GWLApplyDataControls(bundle, dataControls, [&id] { return id->ephemeralAppInstanceID(); });
  }
}

bool GWLEngineConsent::areBundlesCompatible(const GWLPBMeasurementBundle& a, const GWLPBMeasurementBundle& b) const {
  return GWLAreBundlesCompatible(&a, &b);
}
