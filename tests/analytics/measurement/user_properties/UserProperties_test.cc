// The user properties stage made on its own: "_npa" following the app's
// ad-personalisation wish, and the consent an "_npa" value implies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StageTestSupport.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"

namespace {

using stage_test::Source;

class UserPropertiesTest : public stage_test::StageTest {};

TEST_F(UserPropertiesTest, NPAFollowsTheWishAndGoesWithIt) {
  const platform::Dictionary denied{{"ad_personalization", platform::Object("denied")}};
  // A wish without a consent value sets the property and becomes the consent.
  consent_->wish = true;
  onWorker([&] { onQueue(); userProperties_->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  EXPECT_EQ(storedProperty("_npa"), 1);
  EXPECT_EQ(consent_->consentUpdates, std::vector<platform::Dictionary>{denied});

  // The same wish under a consent value writes nothing.
  const double setTime = storedAttribute("_npa")->lastSetTimestamp();
  clock_->advance(60);
  onWorker([&] { onQueue(); userProperties_->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  EXPECT_EQ(storedAttribute("_npa")->lastSetTimestamp(), setTime);
  EXPECT_EQ(consent_->consentUpdates, std::vector<platform::Dictionary>{denied});

  // No wish: the property goes, and the consent no longer names a source.
  consent_->wish.reset();
  onWorker([&] { onQueue(); userProperties_->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  EXPECT_EQ(storedProperty("_npa"), std::nullopt);
  EXPECT_EQ(consent_->sources, std::vector<Source>{Source::kNone});
  onWorker([&] { onQueue(); userProperties_->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  EXPECT_EQ(consent_->sources.size(), 1u) << "nothing stored, nothing to remove";
}

TEST_F(UserPropertiesTest, TheConsentAnNPAValueImpliesNamesWhereTheWishCameFrom) {
  struct Case {
    const char* what;
    bool persisted;
    bool plistFlag;
    bool defaultConsent;
    std::optional<Source> source;
  };
  const Case cases[] = {
      {"persisted", true, true, true, Source::kPersistedSetting},
      {"info dictionary", false, true, true, Source::kInfoDictionary},
      {"default consent", false, false, true, Source::kDefaultConsent},
      {"none", false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings_->setAllowPersonalizedAds(c.persisted ? platform::Object(false) : platform::Object());
    consent_->plistFlag = c.plistFlag;
    consent_->defaultConsent = c.defaultConsent;
    consent_->consentSignal.reset();
    consent_->consentUpdates.clear();
    consent_->sources.clear();
    userProperties_->updateAdPersonalizationConsentFromNPAValue(1);
    const platform::Dictionary denied{{"ad_personalization", platform::Object("denied")}};
    EXPECT_EQ(consent_->consentUpdates, std::vector<platform::Dictionary>{denied});
    EXPECT_EQ(consent_->sources, c.source ? std::vector<Source>{*c.source} : std::vector<Source>{});
  }

  consent_->consentSignal = '1';
  consent_->consentUpdates.clear();
  userProperties_->updateAdPersonalizationConsentFromNPAValue(0);
  EXPECT_TRUE(consent_->consentUpdates.empty()) << "a consent that agrees stays";
}

}  // namespace
