// The consent decider over a consent state of its own: the consent an "_npa"
// value implies, a configuration's consent defaults, and that what one
// decider changes stays in the state it was handed.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/measurement/MeasurementTestSupport.h"
#include "analytics/measurement/consent/GWLConsentDecider.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"

namespace measurement_test {
namespace {

using platform::Dictionary;

// Each decider gets the state it is handed. The plist flag is read through a lambda when the
// decider needs it, so a case sets plistFlag_ before calling. npaRequests_ counts every NPA update
// the decider requests.
class ConsentDeciderTest : public MeasurementTest {
 protected:
  std::unique_ptr<GWLConsentDecider> makeDecider(std::shared_ptr<GWLConsentSettingsUtil> state) {
    GWLConsentDecider::Dependencies dependencies;
    dependencies.settings = std::move(state);
    dependencies.foundAdPersonalizationPlistFlag = [this] { return plistFlag_; };
    dependencies.requestNPAUpdate = [this] { ++npaRequests_; };
    return std::make_unique<GWLConsentDecider>(std::move(dependencies));
  }

  bool plistFlag_ = false;
  int npaRequests_ = 0;
};

// An "_npa" of 1 denies ad_personalization in every row. The diagnostic digit records the source
// that decided, in this order: a persisted setting ('5'), then the plist flag ('3'), then a
// default consent ('1'), else '0'.
TEST_F(ConsentDeciderTest, TheConsentAnNPAValueImpliesNamesWhereTheWishCameFrom) {
  struct Case {
    const char* what;
    bool persisted;
    bool plistFlag;
    bool defaultConsent;
    char digit;  // the diagnostic digit of "ad_personalization"
  };
  const Case cases[] = {
      {"persisted", true, true, true, '5'},
      {"info dictionary", false, true, true, '3'},
      {"default consent", false, false, true, '1'},
      {"none", false, false, false, '0'},
  };
  auto settings = persistedConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = std::make_shared<GWLConsentSettingsUtil>();
    state->clearAllSettings();  // every diagnostic digit 0
    if (c.defaultConsent) state->setDefaultSettings(Dictionary{{"ad_personalization", "granted"}});
    // An empty platform::Object leaves no persisted setting, so the later sources decide.
    settings->setAllowPersonalizedAds(c.persisted ? platform::Object(false) : platform::Object());
    plistFlag_ = c.plistFlag;
    makeDecider(state)->updateAdPersonalizationConsentFromNPAValue(1, settings);
    EXPECT_EQ(state->consentSettings(), (Dictionary{{"ad_personalization", "denied"}}));
    EXPECT_EQ(state->consentDiagnostics().back(), c.digit);
  }

  // A consent that agrees stays, its diagnostic with it.
  auto state = std::make_shared<GWLConsentSettingsUtil>();
  state->setConsentSettings(Dictionary{{"ad_personalization", "granted"}});
  state->setDiagnosticSource(7, "ad_personalization");
  // An "_npa" of 0 agrees with the granted consent, so the change count and the '7' diagnostic
  // digit stay as set.
  const uint64_t changes = state->changeCount();
  makeDecider(state)->updateAdPersonalizationConsentFromNPAValue(0, settings);
  EXPECT_EQ(state->changeCount(), changes);
  EXPECT_EQ(state->consentDiagnostics().back(), '7');
}

TEST_F(ConsentDeciderTest, AConfigurationsDefaultsReachTheStateItWasHandedAlone) {
  auto mine = std::make_shared<GWLConsentSettingsUtil>();
  auto other = std::make_shared<GWLConsentSettingsUtil>();
  auto decider = makeDecider(mine);
  // These constants are the purpose and state keys that configWith puts into the configuration's
  // consent defaults.
  constexpr int32_t kAdPersonalization = 4;
  constexpr int32_t kGranted = 1;
  constexpr int32_t kDenied = 2;

  decider->updateConsentSettingsUtilWithRemoteConfig(*configWith(monitor_, {}, {{kAdPersonalization, kDenied}}));
  EXPECT_EQ(mine->defaultSettings(), (Dictionary{{"ad_personalization", "denied"}}));
  EXPECT_EQ(mine->adPersonalization(), false);
  EXPECT_EQ(npaRequests_, 1) << "the ad-personalisation consent changed";
  EXPECT_EQ(other->defaultSettings(), std::nullopt) << "another state is not touched";
  EXPECT_EQ(other->adPersonalization(), std::nullopt);

  // Repeating identical defaults requests no NPA update, while switching to granted requests one
  // more.
  decider->updateConsentSettingsUtilWithRemoteConfig(*configWith(monitor_, {}, {{kAdPersonalization, kDenied}}));
  EXPECT_EQ(npaRequests_, 1) << "the same defaults change nothing";
  decider->updateConsentSettingsUtilWithRemoteConfig(*configWith(monitor_, {}, {{kAdPersonalization, kGranted}}));
  EXPECT_EQ(npaRequests_, 2);

  // A configuration without defaults keeps those in force and clears the regional ones.
  mine->setRegionalDefaults(Dictionary{{"ad_user_data", "granted"}});
  // A configuration with no defaults keeps the granted default from before, while the regional
  // defaults set just above are cleared.
  decider->updateConsentSettingsUtilWithRemoteConfig(*configWith(monitor_, {}));
  EXPECT_EQ(mine->defaultSettings(), (Dictionary{{"ad_personalization", "granted"}}));
  EXPECT_EQ(mine->regionalDefaults(), std::nullopt);
}

// first's handler counts only changes to first, so setting second must leave the count at 1. Each
// state builds its signals from its own settings alone: "G1-0" for analytics denied, "G10-" for ad
// storage denied.
TEST_F(ConsentDeciderTest, TwoStatesShareNothing) {
  GWLConsentSettingsUtil first;
  GWLConsentSettingsUtil second;
  int firstChanges = 0;
  first.setChangeHandler([&] { ++firstChanges; });
  first.updateSettings(Dictionary{{"analytics_storage", "denied"}}, kGWLConsentSource1P);
  EXPECT_TRUE(first.isAnalyticsStorageDenied());
  EXPECT_FALSE(second.isAnalyticsStorageDenied());
  EXPECT_EQ(second.consentSource(), kGWLConsentSourceNone);
  second.setConsentSettings(Dictionary{{"ad_storage", "denied"}});
  EXPECT_EQ(firstChanges, 1) << "the handler hears its own state only";
  EXPECT_EQ(first.consentSignals(), "G1-0");
  EXPECT_EQ(second.consentSignals(), "G10-");
  EXPECT_EQ(second.snapshot()->consentCalls, 0u);
}

}  // namespace
}  // namespace measurement_test
