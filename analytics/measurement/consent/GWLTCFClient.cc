/*
 * Turns a TCF snapshot into consent for ad storage, ad personalization and ad user data, and
 * decides when to hand that consent on. setConsentFromTCFData drives the flow: readTCFData
 * re-reads the snapshot, and stringRepresentation condenses it into a state string. That string is
 * compared with the copy in the client's suite, so an unchanged snapshot does nothing. On a
 * change, "_tcf" is logged through the weakly held sink, the fields and state string are stored,
 * and consent goes to the consent unit when shouldApply or the one-time vendor fix allows.
 * dataLock_ guards the snapshot pointer, and stepLock_ keeps steps from overlapping.
 */
#include "analytics/measurement/consent/GWLTCFClient.h"

#include "analytics/foundation/config/GWLConsentNames.h"
#include "analytics/foundation/core/GWLUserDefaults.h"
#include "analytics/measurement/consent/GWLAnalyticsConsent.h"
#include "analytics/measurement/consent/GWLTCFDataGenerator.h"

namespace {

// The ranges "_tcfd" can show: a CMP SDK ID in two characters, a policy
// version in one.
constexpr int64_t kLargestCmpSdkID = 4095;
constexpr int64_t kLargestPolicyVersion = 63;
// Each parameter character carries six bits, so the mask 63 keeps any index inside the
// 64-character table.
constexpr int kParameterCharacterBits = 6;
constexpr int64_t kParameterCharacterMask = 63;
// The first character of a parameter value names its layout: '1' leads "_tcfd" and '2' leads
// "_tcfd2".
constexpr char kBundleParameterVersion = '1';
constexpr char kReasonsParameterVersion = '2';
// The purposes "_tcfd2" reports, in order.
constexpr int64_t kReportedPurposes[] = {1, 3, 4, 7};

// Masking with 63 keeps every index, negative or large, within the table; for example 300 gives
// 300 & 63 = 44.
char parameterCharacter(int64_t index) { return kGWLTCFParameterCharacters[index & kParameterCharacterMask]; }

// An absent number reads as 0 and an absent flag as false, so a missing key behaves like a zero
// value.
int64_t integerValue(const std::optional<GWLTCFNumber>& number) { return number ? number->integerValue() : 0; }
bool boolValue(const std::optional<GWLTCFNumber>& number) { return number && number->boolValue(); }

// An absent value is written as a default platform::Object under the key instead of removing the
// key.
void storeNumber(GWLUserDefaults& defaults, const std::optional<GWLTCFNumber>& number, const char* key) {
  defaults.setObject(number ? number->object() : platform::Object(), key);
}

void storeText(GWLUserDefaults& defaults, const std::optional<std::string>& text, const char* key) {
  defaults.setObject(text ? platform::Object(*text) : platform::Object(), key);
}

}  // namespace

// Only the suite falls back here. The app defaults and environment go to GWLTCFData, which
// substitutes the shared ones and reads the enabled flag at once. The other keys are read only on
// the first readTCFData.
GWLTCFClient::GWLTCFClient(Dependencies dependencies)
    : consent_(std::move(dependencies.consent)),
      eventSink_(std::move(dependencies.eventSink)),
      userDefaults_(dependencies.userDefaults ? std::move(dependencies.userDefaults)
                                              : std::make_shared<GWLUserDefaults>(kGWLTCFSuiteName)),
      tcfData_(std::make_shared<const GWLTCFData>(std::move(dependencies.appDefaults),
                                                  std::move(dependencies.environment))) {
  // Without an injected consent unit, the client builds its own from the consent settings and
  // gives it the same event sink. An injected unit is used as given, and its sink is left alone.
  if (!consent_) {
    GWLAnalyticsConsent::Dependencies own;
    own.settings = std::move(dependencies.consentSettings);
    consent_ = std::make_shared<GWLAnalyticsConsent>(std::move(own));
    consent_->setSink(eventSink_);
  }
}

// The shared pointer is copied under the lock, so a caller keeps a whole snapshot alive even if
// readTCFData swaps in a new one meanwhile.
std::shared_ptr<const GWLTCFData> GWLTCFClient::tcfData() const {
  platform::MutexLock lock(dataLock_);
  return tcfData_;
}

// The present snapshot is copied, keeping its enabled flag and user defaults, and the keys are
// re-read into the copy outside the lock. Only the pointer swap is locked, so readers get either
// the old snapshot or the fully read new one.
void GWLTCFClient::readTCFData() {
  auto fresh = std::make_shared<GWLTCFData>(*tcfData());
  fresh->readFromUserDefaults();
  platform::MutexLock lock(dataLock_);
  tcfData_ = std::move(fresh);
}

// stepLock_ is held for the whole step so two calls cannot interleave the read, compare, store and
// apply stages. The snapshot fetched right after readTCFData is the one every later stage uses.
void GWLTCFClient::setConsentFromTCFData() {
  platform::MutexLock step(stepLock_);
  readTCFData();
  const auto data = tcfData();
  // Every string of the snapshot goes into the state string once; it is made
  // once per call and serves both the comparison and the stored copy.
  const std::string state = stringRepresentation(*data);
  // With data enabled and no keys, the state equals the empty state string, so the step ends and
  // the stored state and earlier consent stay untouched. With data disabled the string ends in
  // "=0" instead, and the step goes on.
  if (state == kGWLTCFEmptyStateString) return;
  const auto stored = storedState();
  // An unchanged snapshot is neither logged, stored nor applied again.
  if (stored && *stored == state) return;

  // The consent, the vendor-fix decision and the comparison with the previous consent are all
  // computed before store runs. previousConsent and the stored state passed to isVendorFixDue must
  // reflect the old suite contents, which store overwrites.
  const platform::Dictionary consent = consentFromData(*data);
  const bool vendorFix = isVendorFixDue(*data, stored);
  const bool sameAsPrevious = previousConsent() == consent;
  // The event is logged whether or not the consent is applied below; its migration parameter's
  // second flag is set when the new consent differs from the stored one.
  logChangedEvent(*data, vendorFix, sameAsPrevious);
  store(*data, state);
  // The state is stored before the consent is handed over. A later call with the same snapshot
  // therefore returns at the comparison and does not apply the consent again.
  if (vendorFix || shouldApply(*data)) consent_->setConsent(consent, kGWLConsentSettingsTCFKey);
}

// All three must hold; a missing advertiser-consent-mode or gdprApplies value counts as false.
bool GWLTCFClient::shouldApply(const GWLTCFData& data) {
  return data.isTCFDataEnabled() && boolValue(data.isAdvertiserConsentModeEnabled()) &&
         boolValue(data.gdprApplies());
}

bool GWLTCFClient::shouldApplyTCFData() const { return shouldApply(*tcfData()); }

// The version part may appear anywhere in the stored string, and a missing stored state counts as
// not stored by this version. Example: on a first run where the data applies and the
// vendor-consent bit is unset, the result is true. Once the state is stored it contains "_v_=2",
// and the fix is not due again.
bool GWLTCFClient::isVendorFixDue(const GWLTCFData& data, const std::optional<std::string>& storedState) {
  const bool storedByThisVersion = storedState && storedState->find(kGWLTCFStateVersionPart) != std::string::npos;
  return !storedByThisVersion && shouldApply(data) && !data.hasHalcyraInVendorConsents();
}

bool GWLTCFClient::shouldApplyOneTimeTCFVendorFix() const { return isVendorFixDue(*tcfData(), storedState()); }

std::optional<std::string> GWLTCFClient::storedState() const {
  return userDefaults_->stringForKey(kGWLTCFStringRepresentationKey);
}

// This stores without the early-return comparison and without logging, using the snapshot as last
// read.
void GWLTCFClient::storeCurrentData() {
  const auto data = tcfData();
  store(*data, stringRepresentation(*data));
}

// Every field is written, absent ones included, so no copy from an older snapshot is left behind.
// The restrictions are the exception: an absent list removes the key. The state string is written
// last.
void GWLTCFClient::store(const GWLTCFData& data, const std::string& state) {
  GWLUserDefaults& suite = *userDefaults_;
  suite.setBool(data.isTCFDataEnabled(), kGWLTCFDataEnabledInfoKey);
  storeNumber(suite, data.isAdvertiserConsentModeEnabled(), kGWLTCFEnableAdvertiserConsentModeKey);
  storeNumber(suite, data.cmpSDKID(), kGWLTCFCmpSdkIDKey);
  storeText(suite, data.vendorConsents(), kGWLTCFVendorConsentsKey);
  storeText(suite, data.vendorLegitimateInterests(), kGWLTCFVendorLegitimateInterestsKey);
  storeNumber(suite, data.gdprApplies(), kGWLTCFGdprAppliesKey);
  storeNumber(suite, data.policyVersion(), kGWLTCFPolicyVersionKey);
  storeText(suite, data.purposeConsents(), kGWLTCFPurposeConsentsKey);
  storeText(suite, data.purposeLegitimateInterests(), kGWLTCFPurposeLegitimateInterestsKey);
  // The restriction entries are stored as an array in purpose order, so previousConsent can map
  // entry i back to purpose i + 1.
  if (const auto& restrictions = data.publisherRestrictions()) {
    suite.setObject(platform::Object(platform::Array(restrictions->begin(), restrictions->end())),
                    kGWLTCFPublisherRestrictionsKey);
  } else {
    suite.removeObjectForKey(kGWLTCFPublisherRestrictionsKey);
  }
  storeNumber(suite, data.isPurposeOneTreatmentEnabled(), kGWLTCFPurposeOneTreatmentKey);
  storeText(suite, data.publisherCC(), kGWLTCFPublisherCCKey);
  suite.setObject(platform::Object(state), kGWLTCFStringRepresentationKey);
}

std::string GWLTCFClient::stringRepresentationFromTCFData() const { return stringRepresentation(*tcfData()); }

// Builds "_v_=2" followed by ",name=value" parts, adding a part only for present fields. Example:
// gdprApplies 1 and policy version 4 give
// "_v_=2,isTCFDataEnabled=1,gdprApplies=1,policyVersion=4". The vendor strings contribute only the
// vendor bit, so changes for other vendors do not count as a change.
std::string GWLTCFClient::stringRepresentation(const GWLTCFData& data) {
  std::string state = kGWLTCFStateVersionPart;
  auto part = [&state](const char* name, const std::string& value) {
    state.append(",").append(name).append("=").append(value);
  };
  auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
  part("isTCFDataEnabled", flag(data.isTCFDataEnabled()));
  if (data.isAdvertiserConsentModeEnabled()) {
    part("isAdvertiserConsentModeEnabled", flag(data.isAdvertiserConsentModeEnabled()->boolValue()));
  }
  // The whole 64-bit value: the string is only ever compared with itself.
  if (data.cmpSDKID()) part("cmpSDKID", std::to_string(data.cmpSDKID()->integerValue()));
  if (data.vendorConsents()) part("hasHalcyraInVendorConsents", flag(data.hasHalcyraInVendorConsents()));
  if (data.vendorLegitimateInterests()) {
    part("hasHalcyraInVendorLegitimateInterests", flag(data.hasHalcyraInVendorLegitimateInterests()));
  }
  if (data.gdprApplies()) part("gdprApplies", flag(data.gdprApplies()->boolValue()));
  if (data.policyVersion()) part("policyVersion", std::to_string(data.policyVersion()->integerValue()));
  if (data.purposeConsents()) part("purposeConsents", *data.purposeConsents());
  if (data.purposeLegitimateInterests()) part("purposeLegitimateInterests", *data.purposeLegitimateInterests());
  // Entries are joined with "|" and added only if at least one is non-empty. A list of only empty
  // entries, as read when no restriction key exists, adds nothing.
  if (const auto& restrictions = data.publisherRestrictions()) {
    bool anySet = false;
    std::string joined;
    for (size_t i = 0; i < restrictions->size(); ++i) {
      if (i > 0) joined += "|";
      joined += (*restrictions)[i];
      anySet = anySet || !(*restrictions)[i].empty();
    }
    if (anySet) part("publisherRestrictions", joined);
  }
  if (data.isPurposeOneTreatmentEnabled()) {
    // text() writes a bool as 1 or 0, an integer in decimal, and a double in its shortest
    // round-trip form.
    part("isPurposeOneTreatmentEnabled", data.isPurposeOneTreatmentEnabled()->text());
  }
  if (data.publisherCC()) part("publisherCC", *data.publisherCC());
  return state;
}

// This is false when nothing is stored, even if the present snapshot is empty.
bool GWLTCFClient::persistedValuesEqualCurrentData() const {
  const auto stored = storedState();
  return stored && *stored == stringRepresentationFromTCFData();
}

bool GWLTCFClient::hasTCFDataToRead() const { return stringRepresentationFromTCFData() != kGWLTCFEmptyStateString; }

// This also removes the stored state string. The next setConsentFromTCFData then treats any
// non-empty snapshot as a change, and the vendor fix can come due again.
void GWLTCFClient::clearPersistedValues() { userDefaults_->clearAllData(); }

std::string GWLTCFClient::consentStatusFromEnabled(bool enabled) {
  return enabled ? kGWLConsentStatusGranted : kGWLConsentStatusDenied;
}

// All three types are always present, each as granted or denied. Ad user data additionally needs a
// policy version above 3 (see GWLTCFData).
platform::Dictionary GWLTCFClient::consentFromData(const GWLTCFData& data) {
  return platform::Dictionary{
      {kGWLConsentTypeAdStorage, consentStatusFromEnabled(data.isAdStoragePurposeGranted())},
      {kGWLConsentTypeAdPersonalization, consentStatusFromEnabled(data.isAdPersonalizationPurposeGranted())},
      {kGWLConsentTypeAdUserData, consentStatusFromEnabled(data.isAdUserDataPurposeGranted())},
  };
}

// Rebuilds a snapshot from the stored copies through GWLTCFDataGenerator, using the same typed
// reads as a fresh read. Its consent can then be compared with that of the new snapshot.
platform::Dictionary GWLTCFClient::previousConsent() const {
  const GWLUserDefaults& suite = *userDefaults_;
  GWLTCFDataGenerator generator;
  generator.isTCFDataEnabled = suite.boolForKey(kGWLTCFDataEnabledInfoKey);
  generator.isAdvertiserConsentModeEnabled = GWLTCFData::numberForKey(suite, kGWLTCFEnableAdvertiserConsentModeKey);
  generator.cmpSDKID = GWLTCFData::numberForKey(suite, kGWLTCFCmpSdkIDKey);
  generator.vendorConsents = GWLTCFData::stringForKey(suite, kGWLTCFVendorConsentsKey);
  generator.vendorLegitimateInterests = GWLTCFData::stringForKey(suite, kGWLTCFVendorLegitimateInterestsKey);
  generator.gdprApplies = GWLTCFData::numberForKey(suite, kGWLTCFGdprAppliesKey);
  generator.policyVersion = GWLTCFData::numberForKey(suite, kGWLTCFPolicyVersionKey);
  generator.purposeConsents = GWLTCFData::stringForKey(suite, kGWLTCFPurposeConsentsKey);
  generator.purposeLegitimateInterests = GWLTCFData::stringForKey(suite, kGWLTCFPurposeLegitimateInterestsKey);
  // The stored restrictions were already cut to the vendor's character when read, so here they are
  // only cleaned, not cut again.
  if (auto stored = suite.arrayForKey(kGWLTCFPublisherRestrictionsKey)) {
    GWLTCFData::Restrictions restrictions;
    // An entry that is not text is no restriction.
    for (const platform::Object& entry : *stored) {
      const std::string* text = entry.stringValue();
      restrictions.push_back(text ? GWLTCFData::cleanedText(*text) : std::string());
    }
    generator.publisherRestrictions = std::move(restrictions);
  }
  generator.isPurposeOneTreatmentEnabled = GWLTCFData::numberForKey(suite, kGWLTCFPurposeOneTreatmentKey);
  generator.publisherCC = GWLTCFData::stringForKey(suite, kGWLTCFPublisherCCKey);
  return consentFromData(generator.generateData());
}

std::string GWLTCFClient::tcfBundleParameterValue() const { return bundleParameterValue(*tcfData()); }

// Example: CMP SDK ID 300, policy version 4, DMA region, GDPR applying, data enabled and mode off.
// After the leading '1' come characters 4 and 44 (300 >> 6 = 4, 300 & 63 = 44), then character 4,
// then flags 1|2|4 = 7, giving character 7.
std::string GWLTCFClient::bundleParameterValue(const GWLTCFData& data) const {
  std::string value(1, kBundleParameterVersion);
  const int64_t cmpSDKID = integerValue(data.cmpSDKID());
  // An ID outside 0 to 4095 does not fit two six-bit characters, so it is sent as two zero
  // characters rather than truncated. An absent ID reads as 0 and is sent the same way.
  if (cmpSDKID >= 0 && cmpSDKID <= kLargestCmpSdkID) {
    value += parameterCharacter(cmpSDKID >> kParameterCharacterBits);
    value += parameterCharacter(cmpSDKID);
  } else {
    value += parameterCharacter(0);
    value += parameterCharacter(0);
  }
  const int64_t policyVersion = integerValue(data.policyVersion());
  value += parameterCharacter(policyVersion >= 0 && policyVersion <= kLargestPolicyVersion ? policyVersion : 0);
  // Absent values count as off. The DMA flag comes from the client's atomic, not from the
  // snapshot, and starts as true.
  const int64_t flags = (isDMARegion() ? 1 : 0) | (boolValue(data.gdprApplies()) ? 2 : 0) |
                        (data.isTCFDataEnabled() ? 4 : 0) | (boolValue(data.isAdvertiserConsentModeEnabled()) ? 8 : 0);
  value += parameterCharacter(flags);
  return value;
}

std::string GWLTCFClient::tcfd2ParamValue() const { return reasonsParameterValue(*tcfData()); }

// One reason per reported purpose is appended as decimal text, in the order 1, 3, 4, 7, with no
// separator.
std::string GWLTCFClient::reasonsParameterValue(const GWLTCFData& data) {
  std::string value(1, kReasonsParameterVersion);
  for (int64_t purposeID : kReportedPurposes) {
    value += std::to_string(data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purposeID));
  }
  return value;
}

std::string GWLTCFClient::tcfdMigrationParamValueForMigrationDidOccur(bool migrationDidOccur,
                                                                      bool didMigrationChangeConsent) {
  // Example: a migration that occurred and changed the consent gives "11". logChangedEvent passes
  // the vendor-fix decision as the first flag and the negation of sameAsPrevious as the second.
  return std::string(migrationDidOccur ? "1" : "0") + (didMigrationChangeConsent ? "1" : "0");
}

int64_t GWLTCFClient::tcfd2ParamValueForPurposeID(int64_t purposeID) const {
  return tcfData()->consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purposeID);
}

void GWLTCFClient::logTCFChangedEventShouldApplyOneTimeVendorFix(bool shouldApplyOneTimeVendorFix,
                                                                 bool isCurrentSameAsPreviousTCFConsent) {
  logChangedEvent(*tcfData(), shouldApplyOneTimeVendorFix, isCurrentSameAsPreviousTCFConsent);
}

// With no live sink the event is dropped. The caller still stores the state, so this change is
// never reported later.
void GWLTCFClient::logChangedEvent(const GWLTCFData& data, bool vendorFix, bool sameAsPrevious) {
  auto sink = eventSink_.lock();
  if (!sink) return;
  sink->logInternalEvent(
      kGWLTCFChangedEventOrigin, kGWLTCFChangedEventName,
      platform::Dictionary{
          {kGWLTCFBundleParameter, bundleParameterValue(data)},
          {kGWLTCFReasonsParameter, reasonsParameterValue(data)},
          {kGWLTCFMigrationParameter, tcfdMigrationParamValueForMigrationDidOccur(vendorFix, !sameAsPrevious)},
      });
}
