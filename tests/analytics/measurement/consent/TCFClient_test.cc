/*
 * Tests the client that reads consent-framework keys a consent management platform writes into the
 * app's defaults. It encodes them into the "_tcfd", "_tcfd2" and "_tcfm" event parameters and a
 * versioned state string, and keeps copies in its own suite. It logs a "_tcf" event when the data
 * changes and applies the derived consent through a GWLAnalyticsConsent unit to the shared consent
 * state. makeClient wires a fresh consent unit and client over in-memory suites and one recording
 * sink. Tests write keys into appDefaults_, call readTCFData() or setConsentFromTCFData(), then
 * check events, applications, stored copies and the consent state. Suites persist across table
 * cases unless cleared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "analytics/measurement/MeasurementTestSupport.h"
#include "analytics/measurement/consent/TCFTestSupport.h"
#include "analytics/measurement/consent/GWLAnalyticsConsent.h"
#include "analytics/measurement/consent/GWLTCFClient.h"
#include "platform/text/Utf8.h"

namespace measurement_test {
namespace {

using platform::Dictionary;
using platform::Object;

// The consent that grantingKeys() yields once applied; kAllDenied is what previousConsent() gives
// with nothing stored.
const Dictionary kAllGranted{{"ad_storage", "granted"}, {"ad_personalization", "granted"},
                             {"ad_user_data", "granted"}};
const Dictionary kAllDenied{{"ad_storage", "denied"}, {"ad_personalization", "denied"}, {"ad_user_data", "denied"}};

// The keys a consent management platform writes for `grantingEverything`,
// with CMP SDK ID 300.
Dictionary grantingKeys() {
  // Every key the application rule needs is present and granting, so one apply call yields
  // kAllGranted.
  return Dictionary{
      {kGWLTCFEnableAdvertiserConsentModeKey, Object(1)},
      {kGWLTCFGdprAppliesKey, Object(1)},
      {kGWLTCFPolicyVersionKey, Object(4)},
      {kGWLTCFCmpSdkIDKey, Object(300)},
      {kGWLTCFVendorConsentsKey, Object(vendorBits(true))},
      {kGWLTCFVendorLegitimateInterestsKey, Object(vendorBits(true))},
      {kGWLTCFPurposeConsentsKey, Object("1111111111")},
      {kGWLTCFPurposeLegitimateInterestsKey, Object(bits(10, {6}))},
  };
}

class TCFClientTest : public MeasurementTest {
 protected:
  // Each call builds a new consent unit and replaces consent_, so tests must read consent_ only
  // after their latest makeClient. The info argument becomes the client's Info dictionary, which
  // is how tests disable the client.
  std::unique_ptr<GWLTCFClient> makeClient(const Dictionary& info = {}) {
    GWLAnalyticsConsent::Dependencies consentDependencies;
    consentDependencies.settings = consentSettings_;
    consentDependencies.defaults = analyticsSuite_;
    consentDependencies.monitor = monitor_;
    auto config = configWith(monitor_, {});
    consentDependencies.remoteConfig = [config] { return config; };
    consent_ = std::make_shared<GWLAnalyticsConsent>(consentDependencies);
    // The unit writes its applications into sink_, where applications() counts them alongside the
    // client's events.
    consent_->setSink(sink_);

    GWLTCFClient::Dependencies dependencies;
    dependencies.consent = consent_;
    dependencies.eventSink = sink_;
    dependencies.appDefaults = appDefaults_;
    // The client stores its copies in tcfSuite_, apart from the appDefaults_ keys it reads.
    dependencies.userDefaults = tcfSuite_;
    dependencies.environment = environmentWith(info);
    return std::make_unique<GWLTCFClient>(dependencies);
  }

  void write(const Dictionary& keys) {
    // Writes into the app's defaults, where the client reads the platform's keys; earlier keys
    // stay unless cleared.
    for (const auto& [key, value] : keys) appDefaults_->setObject(value, key);
  }

  // The "_tcf" events logged so far.
  std::vector<RecordingSink::Event> tcfEvents() {
    std::vector<RecordingSink::Event> events;
    // sink_ collects events from every client and unit of the test, so only "_tcf" ones are kept.
    for (auto& event : sink_->events()) {
      if (event.name == "_tcf") events.push_back(event);
    }
    return events;
  }

  // How often consent was applied: each application sets "allow_personalized_ads".
  size_t applications() { return sink_->properties().size(); }

  // appDefaults_ stands for what the platform writes, tcfSuite_ for the client's stored copies,
  // and analyticsSuite_ for the consent unit's defaults.
  std::shared_ptr<GWLUserDefaults> appDefaults_ = memorySuite("app");
  std::shared_ptr<GWLUserDefaults> tcfSuite_ = memorySuite(kGWLTCFSuiteName);
  std::shared_ptr<GWLUserDefaults> analyticsSuite_ = memorySuite(kGWLAnalyticsSuiteName);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // Set by makeClient; empty until the first client is made.
  std::shared_ptr<GWLAnalyticsConsent> consent_;
};

TEST_F(TCFClientTest, BundleParameterValue) {
  // Used to show that values are read as whole 64-bit numbers, not cut to 32 bits.
  const int64_t beyond32Bits = int64_t{1} << 32;
  struct Case {
    Dictionary keys;
    bool enabled, dmaRegion;
    std::string value;
  } cases[] = {
      {{{kGWLTCFCmpSdkIDKey, 300}, {kGWLTCFPolicyVersionKey, 4}, {kGWLTCFGdprAppliesKey, 1},
        {kGWLTCFEnableAdvertiserConsentModeKey, true}},
       true, true, "14I4f"},
      {{{kGWLTCFCmpSdkIDKey, 5000}, {kGWLTCFPolicyVersionKey, 64}, {kGWLTCFGdprAppliesKey, 1}}, true, false, "10006"},
      {{}, true, true, "10005"},
      {{}, false, false, "10000"},
      {{{kGWLTCFCmpSdkIDKey, 4095}, {kGWLTCFPolicyVersionKey, 63}}, true, false, "1___4"},
      {{{kGWLTCFCmpSdkIDKey, 4096}, {kGWLTCFPolicyVersionKey, 0}}, true, false, "10004"},
      {{{kGWLTCFCmpSdkIDKey, -1}, {kGWLTCFPolicyVersionKey, -1}}, true, false, "10004"},
      // Whole 64-bit values: 2^32 + 300 is not 300, 2^32 + 4 is not 4.
      {{{kGWLTCFCmpSdkIDKey, beyond32Bits + 300}, {kGWLTCFPolicyVersionKey, beyond32Bits + 4}}, true, false, "10004"},
      {{{kGWLTCFCmpSdkIDKey, 300.9}, {kGWLTCFPolicyVersionKey, "4"}}, true, false, "14I04"},
      {{{kGWLTCFGdprAppliesKey, std::nan("")}, {kGWLTCFEnableAdvertiserConsentModeKey, 2}}, false, false, "10008"},
  };
  // Out-of-range inputs all end in "10004", the same result as SDK ID 4096 with policy version 0.
  // Such inputs are SDK IDs outside 0 to 4095, policy versions outside 0 to 63, negatives, and
  // values past 32 bits. A fractional 300.9 gives the same middle characters as 300, while text
  // "4" for the policy version is not taken.
  for (const Case& c : cases) {
    appDefaults_->clearAllData();
    write(c.keys);
    // Disabling goes only through the Info-dictionary key set to false.
    auto client = makeClient(c.enabled ? Dictionary{} : Dictionary{{kGWLTCFDataEnabledInfoKey, false}});
    // Every new client starts in the DMA region before the case sets its own value.
    EXPECT_TRUE(client->isDMARegion());  // set from the start
    client->setIsDMARegion(c.dmaRegion);
    // The bundle value reflects only what this read found, with the DMA flag set just before.
    client->readTCFData();
    EXPECT_EQ(client->tcfBundleParameterValue(), c.value) << Object(c.keys).description();
  }
}

TEST_F(TCFClientTest, ReasonAndMigrationParameterValues) {
  // With nothing written, the reason value is "24445". grantingKeys() turns it to "21111". A
  // purpose 1 restriction of "2" at index 754 plus a cleared third purpose give "28611".
  auto client = makeClient();
  client->readTCFData();
  EXPECT_EQ(client->tcfd2ParamValue(), "24445");
  write(grantingKeys());
  client->readTCFData();
  EXPECT_EQ(client->tcfd2ParamValue(), "21111");
  write({{"IABTCF_PublisherRestrictions1", std::string(754, 'x') + "2"}, {kGWLTCFPurposeConsentsKey, "1101111111"}});
  client->readTCFData();
  EXPECT_EQ(client->tcfd2ParamValue(), "28611");
  // Per-purpose values are queried on their own; purpose 3 and purpose 5 give different answers
  // from the same read.
  EXPECT_EQ(client->tcfd2ParamValueForPurposeID(3), 6);
  EXPECT_EQ(client->tcfd2ParamValueForPurposeID(5), 3);

  // Each flag becomes one digit, in argument order.
  EXPECT_EQ(GWLTCFClient::tcfdMigrationParamValueForMigrationDidOccur(true, false), "10");
  EXPECT_EQ(GWLTCFClient::tcfdMigrationParamValueForMigrationDidOccur(false, true), "01");
  // Logged with both flags true, the event still carries "10" for "_tcfm". Its "_tcfd" matches the
  // first bundle case, since this client still counts as a DMA region.
  client->logTCFChangedEventShouldApplyOneTimeVendorFix(true, true);
  ASSERT_EQ(tcfEvents().size(), 1u);
  EXPECT_EQ(tcfEvents()[0].origin, "auto");
  EXPECT_EQ(tcfEvents()[0].parameters,
            (Dictionary{{"_tcfd", "14I4f"}, {"_tcfd2", "28611"}, {"_tcfm", "10"}}));
  // Maps a flag to the status text the consent state reads.
  EXPECT_EQ(GWLTCFClient::consentStatusFromEnabled(true), "granted");
  EXPECT_EQ(GWLTCFClient::consentStatusFromEnabled(false), "denied");
}

// The state string starts with "_v_=2" and then lists only keys present with the right type.
// Publisher restrictions take the character at index 754 of each of the ten restriction keys,
// joined by '|'. Keys 1, 3 and 10 give "0||2|||||||1". Numbers are cut toward zero (-5.5 gives
// -5), booleans and 0.0 print as 0, and 1.5 stays 1.5.
TEST_F(TCFClientTest, StateString) {
  // 754 filler characters put the next character at the index the library's entry uses.
  const std::string restrictionAt754 = std::string(754, 'x');
  struct Case {
    Dictionary keys;
    bool enabled;
    std::string state;
  } cases[] = {
      {{}, true, "_v_=2,isTCFDataEnabled=1"},
      {{}, false, "_v_=2,isTCFDataEnabled=0"},
      {{{kGWLTCFEnableAdvertiserConsentModeKey, 1},
        {kGWLTCFCmpSdkIDKey, 300},
        {kGWLTCFVendorConsentsKey, vendorBits(true)},
        {kGWLTCFVendorLegitimateInterestsKey, vendorBits(false)},
        {kGWLTCFGdprAppliesKey, true},
        {kGWLTCFPolicyVersionKey, 4},
        {kGWLTCFPurposeConsentsKey, "1111111111"},
        {kGWLTCFPurposeLegitimateInterestsKey, "0000001000"},
        {"IABTCF_PublisherRestrictions1", restrictionAt754 + "0"},
        {"IABTCF_PublisherRestrictions3", restrictionAt754 + "2"},
        {"IABTCF_PublisherRestrictions10", restrictionAt754 + "1"},
        {kGWLTCFPurposeOneTreatmentKey, 1.5},
        {kGWLTCFPublisherCCKey, "CH"}},
       true,
       "_v_=2,isTCFDataEnabled=1,isAdvertiserConsentModeEnabled=1,cmpSDKID=300,hasHalcyraInVendorConsents=1,"
       "hasHalcyraInVendorLegitimateInterests=0,gdprApplies=1,policyVersion=4,purposeConsents=1111111111,"
       "purposeLegitimateInterests=0000001000,publisherRestrictions=0||2|||||||1,isPurposeOneTreatmentEnabled=1.5,"
       "publisherCC=CH"},
      // Restrictions too short for the library's entry leave no part; whole 64-bit numbers.
      {{{"IABTCF_PublisherRestrictions2", "0"}, {kGWLTCFCmpSdkIDKey, (int64_t{1} << 32) + 300},
        {kGWLTCFPolicyVersionKey, -5.5}, {kGWLTCFGdprAppliesKey, 0.0}, {kGWLTCFPurposeOneTreatmentKey, false}},
       true,
       "_v_=2,isTCFDataEnabled=1,cmpSDKID=4294967596,gdprApplies=0,policyVersion=-5,isPurposeOneTreatmentEnabled=0"},
      // Text stored as a number and the other way round is absent.
      {{{kGWLTCFCmpSdkIDKey, "300"}, {kGWLTCFPurposeConsentsKey, 1111}}, true, "_v_=2,isTCFDataEnabled=1"},
  };
  for (const Case& c : cases) {
    appDefaults_->clearAllData();
    write(c.keys);
    auto client = makeClient(c.enabled ? Dictionary{} : Dictionary{{kGWLTCFDataEnabledInfoKey, false}});
    // Before any read, an enabled client reports kGWLTCFEmptyStateString, while a disabled one
    // already reports its disabled state.
    EXPECT_EQ(client->stringRepresentationFromTCFData(), c.enabled ? kGWLTCFEmptyStateString
                                                                   : "_v_=2,isTCFDataEnabled=0");  // not read yet
    client->readTCFData();
    EXPECT_EQ(client->stringRepresentationFromTCFData(), c.state);
    // True whenever the state differs from the bare enabled string, so a disabled client also
    // reports data to read.
    EXPECT_EQ(client->hasTCFDataToRead(), c.state != "_v_=2,isTCFDataEnabled=1");
  }
}

TEST_F(TCFClientTest, UnchangedKeysLogOnceAndApplyOnceAndTheStoredCopiesKeepTheirNames) {
  // The second write adds a restriction and a country code on top of the granting keys.
  write(grantingKeys());
  write({{"IABTCF_PublisherRestrictions2", std::string(754, 'x') + "1"}, {kGWLTCFPublisherCCKey, "DE"}});
  auto client = makeClient();
  // The second call finds the stored copies equal to the keys and does nothing, so one event and
  // one application follow.
  client->setConsentFromTCFData();
  client->setConsentFromTCFData();

  ASSERT_EQ(tcfEvents().size(), 1u);
  EXPECT_EQ(tcfEvents()[0].origin, "auto");
  // Nothing stored before: the previous consent was all denied, so the consent changed.
  EXPECT_EQ(tcfEvents()[0].parameters, (Dictionary{{"_tcfd", "14I4f"}, {"_tcfd2", "21111"}, {"_tcfm", "01"}}));
  EXPECT_EQ(applications(), 1u);
  EXPECT_EQ(consentState().consentSource(), kGWLConsentSourceTCF);
  EXPECT_EQ(consentState().consentSettings(), kAllGranted);
  EXPECT_EQ(consent_->consentSettingsTCF(), kAllGranted);

  // The stored copies, under the names they were read from.
  const std::string state = client->stringRepresentationFromTCFData();
  EXPECT_EQ(tcfSuite_->objectForKey(kGWLTCFStringRepresentationKey), Object(state));
  EXPECT_EQ(tcfSuite_->objectForKey(kGWLTCFDataEnabledInfoKey), Object(true));
  for (const auto& [key, value] : grantingKeys()) EXPECT_EQ(tcfSuite_->objectForKey(key), value) << key;
  EXPECT_EQ(tcfSuite_->objectForKey(kGWLTCFPublisherCCKey), Object("DE"));
  // Restrictions are stored as one array of ten entries, one per restriction key. Key 2 gives "1"
  // at index 1 and empty text elsewhere.
  EXPECT_EQ(tcfSuite_->objectForKey(kGWLTCFPublisherRestrictionsKey),
            Object(platform::Array{"", "1", "", "", "", "", "", "", "", ""}));
  // A key that was never written is not stored, not even as empty.
  EXPECT_EQ(tcfSuite_->objectForKey(kGWLTCFPurposeOneTreatmentKey), std::nullopt);
  EXPECT_TRUE(client->persistedValuesEqualCurrentData());
  EXPECT_EQ(client->previousConsent(), kAllGranted);

  // A change of consent: logged and applied.
  write({{kGWLTCFPurposeConsentsKey, "1101111111"}});
  // Purpose 3 cleared denies ad_personalization, so the consent changed and "_tcfm" reads "01".
  client->setConsentFromTCFData();
  ASSERT_EQ(tcfEvents().size(), 2u);
  EXPECT_EQ(tcfEvents()[1].parameters.at("_tcfm"), Object("01"));
  EXPECT_EQ(applications(), 2u);
  EXPECT_EQ(consentState().consentSettings()->at("ad_personalization"), Object("denied"));

  // A change that leaves the consent as it was is still logged and applied; a
  // key that went away leaves the suite.
  appDefaults_->removeObjectForKey(kGWLTCFCmpSdkIDKey);
  // Removing the SDK ID changes the stored data but not the consent. The event is still logged and
  // applied, with "_tcfm" at "00" and a "_tcfd" without the ID.
  client->setConsentFromTCFData();
  ASSERT_EQ(tcfEvents().size(), 3u);
  EXPECT_EQ(tcfEvents()[2].parameters.at("_tcfm"), Object("00"));
  EXPECT_EQ(tcfEvents()[2].parameters.at("_tcfd"), Object("1004f"));
  EXPECT_EQ(applications(), 3u);
  EXPECT_EQ(tcfSuite_->objectForKey(kGWLTCFCmpSdkIDKey), std::nullopt);
}

// Consent is applied only when the client is enabled and the advertiser mode and gdpr flags are
// both the number 1. Text "1", false, 0 or no value each keep it from applying.
TEST_F(TCFClientTest, AppliedOnlyWhenEnabledWithAdvertiserConsentModeAndGdpr) {
  struct Case {
    bool enabled;
    Object consentMode, gdpr;
    bool applied;
  } cases[] = {
      {true, Object(1), Object(1), true},
      {false, Object(1), Object(1), false},
      {true, Object(0), Object(1), false},
      {true, Object(1), Object(false), false},
      {true, Object("1"), Object(1), false},
      {true, Object(1), Object(), false},
  };
  for (const Case& c : cases) {
    // All three suites and the consent state are cleared so one case's stored copies and applied
    // source cannot stop the next from logging.
    resetConsent();
    appDefaults_->clearAllData();
    tcfSuite_->clearAllData();
    analyticsSuite_->clearAllData();
    write(grantingKeys());
    write({{kGWLTCFEnableAdvertiserConsentModeKey, c.consentMode}, {kGWLTCFGdprAppliesKey, c.gdpr}});
    // sink_ keeps events from earlier cases, so the count is taken relative to this.
    const size_t before = tcfEvents().size();
    auto client = makeClient(c.enabled ? Dictionary{} : Dictionary{{kGWLTCFDataEnabledInfoKey, false}});
    client->setConsentFromTCFData();
    const std::string name = std::string(c.enabled ? "enabled" : "disabled") + ", mode " +
                             c.consentMode.description() + ", gdpr " + c.gdpr.description();
    // Stored and reported in every case.
    EXPECT_EQ(tcfEvents().size(), before + 1) << name;
    // Storing and logging happen even when nothing is applied; only the consent source and the
    // unit's copy depend on the rule.
    EXPECT_TRUE(client->persistedValuesEqualCurrentData()) << name;
    EXPECT_EQ(client->shouldApplyTCFData(), c.applied) << name;
    EXPECT_EQ(consentState().consentSource(), c.applied ? kGWLConsentSourceTCF : kGWLConsentSourceNone) << name;
    EXPECT_EQ(consent_->consentSettingsTCF().has_value(), c.applied) << name;
  }
}

// The fix is due because the stored state lacks "_v_=2" and the vendor bit is clear. Applying it
// logs "_tcfm" "10" and sets all denied, the consent that a clear vendor bit gives.
TEST_F(TCFClientTest, VendorFixFiresOnceForAnOldStoredState) {
  // An older library stored the same keys under a state string without "_v_=2".
  Dictionary keys = grantingKeys();
  keys[kGWLTCFVendorConsentsKey] = vendorBits(false);
  write(keys);
  // The stored copies equal the current keys, so only the old state string makes this call a
  // change.
  for (const auto& [key, value] : keys) tcfSuite_->setObject(value, key);
  tcfSuite_->setObject(Object("isTCFDataEnabled=1,gdprApplies=1"), kGWLTCFStringRepresentationKey);

  auto client = makeClient();
  client->readTCFData();
  EXPECT_TRUE(client->shouldApplyOneTimeTCFVendorFix());
  client->setConsentFromTCFData();
  ASSERT_EQ(tcfEvents().size(), 1u);
  // The vendor fix happened; the consent it applies equals the stored copies' consent.
  EXPECT_EQ(tcfEvents()[0].parameters.at("_tcfm"), Object("10"));
  EXPECT_EQ(consentState().consentSettings(), kAllDenied);
  EXPECT_EQ(consentState().consentSource(), kGWLConsentSourceTCF);
  // Once the fix has been applied it is no longer due, and the next call logs and applies nothing.
  EXPECT_FALSE(client->shouldApplyOneTimeTCFVendorFix());

  client->setConsentFromTCFData();
  EXPECT_EQ(tcfEvents().size(), 1u);
  EXPECT_EQ(applications(), 1u);
}

// The fix is due only for an enabled client whose vendor bit is clear. It also needs a stored
// state that is missing, not text, or lacks "_v_=2".
TEST_F(TCFClientTest, VendorFixConditions) {
  struct Case {
    const char* name;
    std::optional<Object> storedState;
    bool vendorBit, enabled;
    bool due;
  } cases[] = {
      {"nothing stored", std::nullopt, false, true, true},
      {"old state", Object("isTCFDataEnabled=1"), false, true, true},
      {"state of this version", Object("_v_=2,isTCFDataEnabled=1"), false, true, false},
      {"stored state not text", Object(2), false, true, true},
      {"vendor bit set", std::nullopt, true, true, false},
      {"disabled", std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    appDefaults_->clearAllData();
    tcfSuite_->clearAllData();
    write(grantingKeys());
    write({{kGWLTCFVendorConsentsKey, vendorBits(c.vendorBit)}});
    // Only rows with a stored state write one; the suite was cleared above, so the others have
    // none.
    if (c.storedState) tcfSuite_->setObject(*c.storedState, kGWLTCFStringRepresentationKey);
    auto client = makeClient(c.enabled ? Dictionary{} : Dictionary{{kGWLTCFDataEnabledInfoKey, false}});
    client->readTCFData();
    EXPECT_EQ(client->shouldApplyOneTimeTCFVendorFix(), c.due) << c.name;
  }
}

// Once the keys are gone nothing is read, so nothing is logged, the applied consent stays, and the
// stored copies stay. They no longer equal the current data.
TEST_F(TCFClientTest, DeletedKeysLeaveTheAppliedConsentInForce) {
  write(grantingKeys());
  auto client = makeClient();
  client->setConsentFromTCFData();
  const auto state = tcfSuite_->objectForKey(kGWLTCFStringRepresentationKey);

  appDefaults_->clearAllData();
  client->setConsentFromTCFData();
  EXPECT_FALSE(client->hasTCFDataToRead());
  EXPECT_EQ(tcfEvents().size(), 1u);
  EXPECT_EQ(consentState().consentSettings(), kAllGranted);
  EXPECT_EQ(tcfSuite_->objectForKey(kGWLTCFStringRepresentationKey), state);
  EXPECT_FALSE(client->persistedValuesEqualCurrentData());

  // Clearing removes the stored copies, so previousConsent() falls back to all denied.
  client->clearPersistedValues();
  EXPECT_TRUE(tcfSuite_->objectForKey(kGWLTCFStringRepresentationKey) == std::nullopt);
  EXPECT_TRUE(tcfSuite_->objectForKey(kGWLTCFPurposeConsentsKey) == std::nullopt);
  EXPECT_EQ(client->previousConsent(), kAllDenied);
}

// previousConsent() reads the stored copies by type. With nothing stored it is all denied, and
// with the granting keys stored it is all granted.
TEST_F(TCFClientTest, PreviousConsentReadsTheStoredCopiesAsTyped) {
  auto client = makeClient();
  EXPECT_EQ(client->previousConsent(), kAllDenied);
  for (const auto& [key, value] : grantingKeys()) tcfSuite_->setObject(value, key);
  EXPECT_EQ(client->previousConsent(), kAllGranted);

  // Restrictions: an entry that is not text is no restriction.
  tcfSuite_->setObject(Object(platform::Array{Object(0)}), kGWLTCFPublisherRestrictionsKey);
  EXPECT_EQ(client->previousConsent(), kAllGranted);
  // Restriction "0" on purpose 1 denies ad_storage and ad_user_data while ad_personalization stays
  // granted.
  tcfSuite_->setObject(Object(platform::Array{Object("0")}), kGWLTCFPublisherRestrictionsKey);
  EXPECT_EQ(client->previousConsent(),
            (Dictionary{{"ad_storage", "denied"}, {"ad_personalization", "granted"}, {"ad_user_data", "denied"}}));
  // Both values now have the wrong type and are ignored. The restriction drops out and ad_storage
  // is granted again, but without a policy version ad_user_data stays denied.
  tcfSuite_->setObject(Object("0"), kGWLTCFPublisherRestrictionsKey);  // not an array: none
  tcfSuite_->setObject(Object("4"), kGWLTCFPolicyVersionKey);          // not a number: none
  EXPECT_EQ(client->previousConsent(),
            (Dictionary{{"ad_storage", "granted"}, {"ad_personalization", "granted"}, {"ad_user_data", "denied"}}));
}

TEST_F(TCFClientTest, MegabyteStringsAreStoredOnceAndStayValid) {
  // Megabyte values check that the copies and the state string keep the whole data.
  std::string purposes(1 << 20, '1');
  std::string vendors = std::string(1 << 20, '\0');
  // 1 << 20 bytes of this three-byte pattern end on a '1', so the text is whole UTF-8. Counted in
  // bytes, index 754 would fall inside "é" (754 mod 3 is 1). The check below therefore shows the
  // client counts characters.
  for (size_t i = 0; i < vendors.size(); ++i) vendors[i] = "1\xC3\xA9"[i % 3];  // "1é" repeated
  write(grantingKeys());
  write({{kGWLTCFPurposeConsentsKey, purposes}, {kGWLTCFVendorConsentsKey, vendors}});
  auto client = makeClient();
  client->setConsentFromTCFData();
  client->setConsentFromTCFData();
  // The second call still compares equal despite the size, so only one event is logged.
  EXPECT_EQ(tcfEvents().size(), 1u);
  const auto state = tcfSuite_->stringForKey(kGWLTCFStringRepresentationKey);
  ASSERT_TRUE(state);
  // The state string copies multibyte text and must stay valid UTF-8.
  EXPECT_TRUE(platform::utf8::isValid(*state));
  // The state holds the full purposes string, not a cut one.
  EXPECT_GT(state->size(), purposes.size());
  // "1é" repeated: index 754 is the "1" of the 378th pair.
  EXPECT_TRUE(client->tcfData()->hasHalcyraInVendorConsents());
}

// With no consent dependency, the client builds its own unit over consentSettings. That unit
// applies to the same consent state and sink.
TEST_F(TCFClientTest, WithoutAConsentUnitItAppliesThroughOneOfItsOwn) {
  write(grantingKeys());
  GWLTCFClient::Dependencies dependencies;
  dependencies.eventSink = sink_;
  dependencies.appDefaults = appDefaults_;
  dependencies.userDefaults = tcfSuite_;
  dependencies.environment = environmentWith({});
  dependencies.consentSettings = consentSettings_;
  GWLTCFClient client(dependencies);
  client.setConsentFromTCFData();
  EXPECT_EQ(consentState().consentSource(), kGWLConsentSourceTCF);
  EXPECT_EQ(consentState().consentSettings(), kAllGranted);
  EXPECT_EQ(tcfEvents().size(), 1u);
  EXPECT_EQ(applications(), 1u);  // the own unit hands its effects to the same sink
}

// Four threads each make 20 calls and toggle the DMA region on every step. Exactly one event and
// one application are expected, so the toggling never counts as a change.
TEST_F(TCFClientTest, ConcurrentCallsReportOneChange) {
  write(grantingKeys());
  auto client = makeClient();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // client is captured by reference and every thread is joined before the test ends.
    threads.emplace_back([&client, t] {
      for (int i = 0; i < 20; ++i) {
        client->setIsDMARegion((i + t) % 2 == 0);
        client->setConsentFromTCFData();
        (void)client->tcfBundleParameterValue();
        (void)client->tcfData()->isAdStoragePurposeGranted();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(tcfEvents().size(), 1u);
  EXPECT_EQ(applications(), 1u);
}

}  // namespace
}  // namespace measurement_test
