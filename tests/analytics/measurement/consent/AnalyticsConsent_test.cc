/*
 * Tests the consent unit over a preferences suite of the test's own, with a recording sink and a
 * remote configuration supplied per test. Each test builds the unit through makeConsent, or by
 * hand when no sink is wanted, calls setConsent with settings under a source key, and then checks
 * the shared consent state, the codes drained by codes(), the suite's keys and what the sink
 * recorded. Tests that loop over cases reset the consent state, clear the suite and, where events
 * are counted, replace the sink first, so no case sees what an earlier one left.
 */
#include <gtest/gtest.h>

#include "analytics/measurement/MeasurementTestSupport.h"
#include "analytics/measurement/consent/GWLAnalyticsConsent.h"
#include "platform/storage/PreferencesStore.h"

namespace measurement_test {
namespace {

using platform::Dictionary;
using platform::Object;

class AnalyticsConsentTest : public MeasurementTest {
 protected:
  // A consent unit on a suite of the test's own, with `config` in force.
  std::unique_ptr<GWLAnalyticsConsent> makeConsent(std::shared_ptr<GWLRemoteConfig> config = nullptr) {
    GWLAnalyticsConsent::Dependencies dependencies;
    dependencies.settings = consentSettings_;
    dependencies.defaults = suite_;
    dependencies.monitor = monitor_;
    // With no configuration given, one is made from the monitor alone; the lambda captures it by
    // value so the unit holds it for as long as the unit lives.
    if (!config) config = configWith(monitor_, {});
    dependencies.remoteConfig = [config] { return config; };
    auto consent = std::make_unique<GWLAnalyticsConsent>(dependencies);
    // The sink is set after construction, so sink_ must be replaced before makeConsent if a test
    // needs a fresh recording.
    consent->setSink(sink_);
    return consent;
  }

  std::shared_ptr<GWLUserDefaults> suite_ = foundation_test::suiteIn(app_.path(), kGWLAnalyticsSuiteName);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(AnalyticsConsentTest, SourcesByKeyArePersistedUnderTheirKeysAndRefusedByPriority) {
  auto consent = makeConsent();
  // The plain call counts as source 30. The unknown key "other" is dropped, leaving only
  // ad_storage in the first-party settings.
  consent->setConsent(Dictionary{{"ad_storage", "granted"}, {"other", "denied"}});
  EXPECT_EQ(consentState().consentSource(), 30);
  EXPECT_EQ(consent->consentSettings1P(), (Dictionary{{"ad_storage", "granted"}}));
  EXPECT_EQ(consent->persistedConsentSource(), 30);

  consent->setConsent(Dictionary{{"analytics_storage", "denied"}}, kGWLConsentSettings3PKey);
  EXPECT_EQ(consentState().consentSource(), 10);
  // The third-party entry holds the merged settings: ad_storage from the earlier call stays beside
  // the new analytics_storage.
  EXPECT_EQ(consent->consentSettings3P(), (Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "denied"}}));
  EXPECT_EQ(consent->persistedConsentSource(), 10);
  // Drains the codes so far, so the checks below see only codes from the calls that follow.
  codes();

  // 30 after 10: refused.
  consent->setConsent(Dictionary{{"ad_storage", "denied"}});
  EXPECT_EQ(codes(), std::vector<int64_t>{kGWLLowerPriorityConsentCode});
  EXPECT_FALSE(consentState().isAdStorageDenied());

  // 5 after 10, and 10 after 5, are accepted.
  consent->setConsent(Dictionary{{"ad_storage", "denied"}}, kGWLConsentSettingsTCFKey);
  EXPECT_EQ(consentState().consentSource(), 5);
  EXPECT_TRUE(consentState().isAdStorageDenied());
  EXPECT_EQ(consent->consentSettingsTCF()->at("ad_storage"), Object("denied"));
  consent->setConsent(Dictionary{{"ad_storage", "granted"}}, kGWLConsentSettings3PKey);
  EXPECT_EQ(consentState().consentSource(), 10);
  EXPECT_FALSE(consentState().isAdStorageDenied());
  EXPECT_EQ(codes(), std::vector<int64_t>{});
}

TEST_F(AnalyticsConsentTest, OnlyExactValuesAreKept) {
  auto consent = makeConsent();
  consent->setConsent(Dictionary{{"ad_storage", "GRANTED"}});
  // "GRANTED" is not an exact value, so it is refused; with nothing left, the call also reports an
  // empty consent and the state keeps source 100.
  EXPECT_EQ(codes(), (std::vector<int64_t>{kGWLInvalidConsentValueCode, kGWLEmptyConsentCode}));
  EXPECT_EQ(consentState().consentSettings(), std::nullopt);
  EXPECT_EQ(consentState().consentSource(), 100);
  EXPECT_EQ(consent->consentSettings1P(), std::nullopt);

  consent->setConsent(Dictionary{{"ad_storage", 1}, {"analytics_storage", "denied"}, {"ad_user_data", "Denied"}});
  // The number 1 and "Denied" are each refused with their own code, while the exact "denied"
  // survives.
  EXPECT_EQ(codes(), (std::vector<int64_t>{kGWLInvalidConsentValueCode, kGWLInvalidConsentValueCode}));
  EXPECT_EQ(consentState().consentSettings(), (Dictionary{{"analytics_storage", "denied"}}));
}

TEST_F(AnalyticsConsentTest, AdUserDataChangeIsReportedOnlyWithConfiguredDefaults) {
  struct Case {
    std::map<int32_t, int32_t> configDefaults;
    Dictionary given;
    size_t events;
  } cases[] = {
      {{{3, 1}}, {{"ad_user_data", "denied"}}, 1},   // changed, defaults configured
      {{{3, 1}}, {{"ad_user_data", "granted"}}, 0},  // unchanged
      {{}, {{"ad_user_data", "denied"}}, 0},         // changed, no defaults
      {{{1, 2}}, {{"ad_storage", "denied"}}, 0},     // ad user data untouched
  };
  for (const auto& c : cases) {
    // Each case starts from a cleared state and suite and a new sink, so the event count covers
    // this case alone.
    resetConsent();
    suite_->clearAllData();
    sink_ = std::make_shared<RecordingSink>();
    // The third argument of configWith gives the configured defaults; the table expects one "_dcu"
    // event only in the case that has defaults and changes ad_user_data.
    auto consent = makeConsent(configWith(monitor_, {}, c.configDefaults));
    consent->setConsent(c.given);
    auto events = sink_->events();
    ASSERT_EQ(events.size(), c.events);
    if (!events.empty()) {
      EXPECT_EQ(events[0].origin, "auto");
      EXPECT_EQ(events[0].name, "_dcu");
      EXPECT_EQ(events[0].parameters, (Dictionary{{"_r", 1}}));
    }
  }
}

TEST_F(AnalyticsConsentTest, AdPersonalizationSetsTheUserProperty) {
  auto consent = makeConsent();
  // The ad_storage call sets no property: only the two ad_personalization calls appear, as "NO"
  // then "YES".
  consent->setConsent(Dictionary{{"ad_storage", "denied"}});
  consent->setConsent(Dictionary{{"ad_personalization", "denied"}});
  consent->setConsent(Dictionary{{"ad_personalization", "granted"}});
  using Property = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(sink_->properties(), (std::vector<Property>{{"allow_personalized_ads", "NO"},
                                                        {"allow_personalized_ads", "YES"}}));
}

TEST_F(AnalyticsConsentTest, RestoresThePersistedSettingsWithTheirSource) {
  const Dictionary tcf{{"ad_storage", "denied"}};
  const Dictionary thirdParty{{"analytics_storage", "denied"}};
  const Dictionary firstParty{{"ad_user_data", "granted"}};
  struct Case {
    std::optional<Object> source;
    bool withTCF, with3P, with1P;
    int64_t expectedSource;
    std::optional<Dictionary> expectedSettings;
  } cases[] = {
      {Object(10), false, true, false, 10, thirdParty},
      {Object(30), false, false, true, 30, firstParty},
      {Object(40), false, false, true, 40, firstParty},
      {Object(30), false, true, true, 20, thirdParty},
      {Object(10), true, true, true, 5, tcf},
      {Object(30), false, false, false, 30, std::nullopt},
      {std::nullopt, true, true, true, 100, std::nullopt},  // nothing persisted the source
      {Object("30"), false, false, true, 100, std::nullopt},  // a source that is no number
  };
  for (const auto& c : cases) {
    resetConsent();
    suite_->clearAllData();
    if (c.source) suite_->setObject(*c.source, kGWLConsentSourceKey);
    if (c.withTCF) suite_->setObject(tcf, kGWLConsentSettingsTCFKey);
    if (c.with3P) suite_->setObject(thirdParty, kGWLConsentSettings3PKey);
    if (c.with1P) suite_->setObject(firstParty, kGWLConsentSettingsKey);
    // The unit is built fresh and asked to load, so only what this case wrote to the suite can
    // shape the state.
    makeConsent()->loadPersistedConsentSettings();
    EXPECT_EQ(consentState().consentSource(), c.expectedSource);
    EXPECT_EQ(consentState().consentSettings(), c.expectedSettings);
  }
}

TEST_F(AnalyticsConsentTest, TheFirstCallRestoresBeforeItChecksPriority) {
  suite_->setObject(Object(10), kGWLConsentSourceKey);
  suite_->setObject(Dictionary{{"ad_storage", "denied"}}, kGWLConsentSettings3PKey);
  auto consent = makeConsent();
  // The first call reads the persisted source 10 before checking priority, so this source-30 call
  // is refused and ad_storage stays denied.
  consent->setConsent(Dictionary{{"ad_storage", "granted"}});
  EXPECT_EQ(codes(), std::vector<int64_t>{kGWLLowerPriorityConsentCode});
  EXPECT_TRUE(consentState().isAdStorageDenied());
  EXPECT_EQ(consentState().consentSource(), 10);
}

TEST_F(AnalyticsConsentTest, ClearConsentRemovesEveryKeyAndTheState) {
  auto consent = makeConsent();
  consent->setConsent(Dictionary{{"ad_storage", "denied"}}, kGWLConsentSettingsTCFKey);
  consent->setConsent(Dictionary{{"ad_storage", "denied"}}, kGWLConsentSettings3PKey);
  consent->setConsentSettings1PStart(Dictionary{{"analytics_storage", "denied"}});
  suite_->setObject(Object(true), kGWLDeferredConsentResetKey);
  suite_->setObject(Dictionary{{"ad_storage", "granted"}}, kGWLConsentSettingsKey);
  // An unrelated key, written so the test can show that clearConsent leaves it alone.
  suite_->setObject(Object("kept"), "reset_retry_count");
  EXPECT_TRUE(consent->deferredResetOnDeniedConsent());
  EXPECT_EQ(consent->consentSettings1PStart(), (Dictionary{{"analytics_storage", "denied"}}));

  consent->clearConsent();
  for (const char* key : {kGWLConsentSettingsKey, kGWLConsentSettings3PKey, kGWLConsentSettingsTCFKey,
                          kGWLConsentSourceKey, kGWLConsentSettingsOnStartKey, kGWLDeferredConsentResetKey}) {
    EXPECT_EQ(suite_->objectForKey(key), std::nullopt) << key;
  }
  EXPECT_EQ(suite_->objectForKey("reset_retry_count"), Object("kept"));
  EXPECT_EQ(consentState().consentSettings(), std::nullopt);
  EXPECT_EQ(consentState().consentSource(), 100);
  // Clearing brings the source back to 100, the value seen when nothing is set, and sets the
  // diagnostics string the test expects.
  EXPECT_EQ(consentState().consentDiagnostics(), "19999");
}

// What another process would read of the suite's file right now.
Dictionary suiteFileIn(const std::filesystem::path& directory) {
  // A separate store opened on the suite's plist path sees only what has reached the file, not
  // values held in memory by the unit's suite.
  auto store = platform::PreferencesStore::create(
      "reader", (directory / (std::string(kGWLAnalyticsSuiteName) + ".plist")).string(), nullptr, nullptr);
  Dictionary values;
  // Each key listed by the store is read and dereferenced, so a key without a value would fail
  // here instead of being skipped.
  for (const auto& key : store->keys()) values.emplace(key, *store->objectForKey(key));
  return values;
}

// A process killed right after a consent call returns finds the consent at its next start.
TEST_F(AnalyticsConsentTest, AConsentChangeIsOnDiskWhenTheCallReturns) {
  auto consent = makeConsent();
  consent->setConsent(Dictionary{{"analytics_storage", "denied"}}, kGWLConsentSettings3PKey);
  Dictionary onDisk = suiteFileIn(app_.path());
  // Reading the file right after the call returns shows the settings and their source 10 already
  // written.
  EXPECT_EQ(onDisk[kGWLConsentSettings3PKey], Object(Dictionary{{"analytics_storage", "denied"}}));
  EXPECT_EQ(onDisk[kGWLConsentSourceKey], Object(10));

  consent->clearConsent();
  onDisk = suiteFileIn(app_.path());
  EXPECT_EQ(onDisk.count(kGWLConsentSettings3PKey), 0u);
  EXPECT_EQ(onDisk.count(kGWLConsentSourceKey), 0u);
}

TEST_F(AnalyticsConsentTest, TheRemoversTouchOnlyTheirKeys) {
  auto consent = makeConsent();
  consent->setConsentSettings1PStart(Dictionary{{"ad_storage", "denied"}});
  suite_->setObject(Object(true), kGWLDeferredConsentResetKey);
  // Removing the start-up settings leaves the deferred-reset flag set; the next remover clears
  // only that flag.
  consent->removeStartUpConsentSettings();
  EXPECT_EQ(consent->consentSettings1PStart(), std::nullopt);
  EXPECT_TRUE(consent->deferredResetOnDeniedConsent());
  consent->removeDeferredResetOnDeniedConsent();
  EXPECT_FALSE(consent->deferredResetOnDeniedConsent());
}

TEST_F(AnalyticsConsentTest, TheSinkMayAskAndSetConsentWhileACallRuns) {
  auto consent = makeConsent(configWith(monitor_, {}, {{3, 1}}));
  std::vector<std::string> seen;
  bool nested = false;
  // The sink runs this during the outer call: it records the signals as they stand, then sets
  // consent once more from inside the call.
  sink_->duringCall = [&] {
    seen.push_back(consentState().consentSignals() + (consentState().isAdUserDataDenied() ? " denied" : " granted"));
    if (!nested) {
      nested = true;
      consent->setConsent(Dictionary{{"analytics_storage", "denied"}});
    }
  };
  consent->setConsent(Dictionary{{"ad_user_data", "denied"}, {"ad_storage", "granted"}});
  // Only one entry is seen, so the nested analytics_storage call does not run the callback again,
  // and ad_user_data already reads denied when the sink runs.
  EXPECT_EQ(seen, std::vector<std::string>{"G11- denied"});
  EXPECT_TRUE(consentState().isAnalyticsStorageDenied());
  EXPECT_EQ(consent->consentSettings1P(),
            (Dictionary{{"ad_storage", "granted"}, {"ad_user_data", "denied"}, {"analytics_storage", "denied"}}));
}

TEST_F(AnalyticsConsentTest, WithoutASinkNothingIsHandedOn) {
  GWLAnalyticsConsent::Dependencies dependencies;
  dependencies.settings = consentSettings_;
  dependencies.defaults = suite_;
  dependencies.monitor = monitor_;
  auto config = configWith(monitor_, {}, {{3, 1}});
  dependencies.remoteConfig = [config] { return config; };
  GWLAnalyticsConsent consent(dependencies);
  // No sink is set yet, yet the state still takes the denial.
  consent.setConsent(Dictionary{{"ad_user_data", "denied"}, {"ad_personalization", "denied"}});
  EXPECT_TRUE(consentState().isAdUserDataDenied());
  {
    auto gone = std::make_shared<RecordingSink>();
    consent.setSink(gone);
  }
  consent.setConsent(Dictionary{{"ad_user_data", "granted"}});
  EXPECT_FALSE(consentState().isAdUserDataDenied());
}

}  // namespace
}  // namespace measurement_test
