// The user properties stage made on its own: "_npa" following the app's
// ad-personalisation wish, its value handed to the consent decisions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StageTestSupport.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"

namespace {

using stage_test::Source;

class UserPropertiesTest : public stage_test::StageTest {};

TEST_F(UserPropertiesTest, NPAFollowsTheWishAndGoesWithIt) {
  // A wish without a consent value sets the property and becomes the consent.
  consent_->wish = true;
  onWorker([&] { onQueue(); userProperties_->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  EXPECT_EQ(storedProperty("_npa"), 1);
  EXPECT_EQ(consent_->npaValues, std::vector<int64_t>{1});

  // The same wish under a consent value writes nothing.
  const double setTime = storedAttribute("_npa")->lastSetTimestamp();
  clock_->advance(60);
  onWorker([&] { onQueue(); userProperties_->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  EXPECT_EQ(storedAttribute("_npa")->lastSetTimestamp(), setTime);
  EXPECT_EQ(consent_->npaValues, std::vector<int64_t>{1});

  // No wish: the property goes, and the consent no longer names a source.
  consent_->wish.reset();
  onWorker([&] { onQueue(); userProperties_->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  EXPECT_EQ(storedProperty("_npa"), std::nullopt);
  EXPECT_EQ(consent_->sources, std::vector<Source>{Source::kNone});
  onWorker([&] { onQueue(); userProperties_->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  EXPECT_EQ(consent_->sources.size(), 1u) << "nothing stored, nothing to remove";
}

}  // namespace
