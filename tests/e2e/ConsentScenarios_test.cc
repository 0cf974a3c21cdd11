// Consent denied for analytics and ad storage keeps the installation's
// identifiers off the wire, whether the app's Info dictionary denies it from
// the start or the app denies it while running; granting it again brings
// them back. Events and resets go by the consent in force when the app made
// them, whatever the library's backlog.
#include <gtest/gtest.h>

#include <optional>

#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/measurement/CVNAnalytics.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "e2e/E2EHarness.h"
#include "platform/HeldQueue.h"

namespace e2e {
namespace {

using platform::Dictionary;
using platform::Object;

const Dictionary kDenied = {{"analytics_storage", std::string("denied")}, {"ad_storage", std::string("denied")}};
const Dictionary kGranted = {{"analytics_storage", std::string("granted")}, {"ad_storage", std::string("granted")}};

// What a bundle says of the installation: "signals; identifiers present".
std::string identifiersOf(const GWLPBMeasurementBundle& bundle) {
  std::string text = bundle.consentSignals().value_or("no signals") + ";";
  if (bundle.appInstanceId()) text += " app instance";
  if (bundle.vendorDeviceId()) text += " vendor";
  if (bundle.resettableDeviceId()) text += " resettable";
  if (bundle.sessionStitchingToken()) text += " stitching";
  return text;
}

// The identifiers of the bundles that carry an event named `name`.
std::vector<std::string> identifiersWith(const std::vector<RecordedBatch>& batches, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& logged : eventsIn(batches)) {
    if (logged.event->name() == name) found.push_back(identifiersOf(*logged.bundle));
  }
  return found;
}

struct ConsentCase {
  const char* name;
  bool deniedByInfoDictionary;
  Dictionary change;   // the consent the app sets while running
  std::string before;  // the identifiers of the bundles before the change
  std::string after;   // and after it
};

// Test names and messages show the case by its name.
void PrintTo(const ConsentCase& c, std::ostream* out) { *out << c.name; }

class ConsentScenarios : public E2ETest, public ::testing::WithParamInterface<ConsentCase> {};

TEST_P(ConsentScenarios, DeniedStorageKeepsTheIdentifiersOffTheWire) {
  const ConsentCase& c = GetParam();
  Scenario scenario;
  if (c.deniedByInfoDictionary) {
    scenario.info = {{"HALCYRA_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", false},
                     {"HALCYRA_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", false}};
  }
  ASSERT_NO_FATAL_FAILURE(start(scenario));
  if (c.deniedByInfoDictionary) {
    for (const auto& batch : allBatches()) {
      for (const auto& bundle : batch.bundles()) EXPECT_EQ(identifiersOf(*bundle), c.before) << "the start's bundles";
    }
  }
  CVNAnalytics::logEventWithName("before", std::nullopt);
  auto recorded = waitForEvent("before");
  EXPECT_EQ(identifiersWith(recorded, "before"), std::vector<std::string>{c.before});
  const std::optional<std::string> earlierID = eventNamed(recorded, "before")->bundle->appInstanceId();

  const size_t requestsBefore = captured().size();
  CVNAnalytics::setConsent(c.change);
  CVNAnalytics::logEventWithName("after", std::nullopt);
  recorded = waitForEvent("after");
  EXPECT_EQ(identifiersWith(recorded, "after"), std::vector<std::string>{c.after});
  if (earlierID) {
    const auto requests = captured();
    for (size_t i = requestsBefore; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].text.find(*earlierID), std::string::npos)
          << requests[i].file << " holds the app instance ID after the denial";
    }
  }
}

// The library's worker queue: held, the app's calls wait behind it as behind a backlog.
std::shared_ptr<platform::SerialQueue> workerQueue() {
  auto engine = std::dynamic_pointer_cast<GWLMeasurement>(GWLMeasurement::sharedInstance());
  EXPECT_TRUE(engine);
  return engine ? engine->scheduler()->workerQueue() : platform::SerialQueue::create("no engine");
}

// How the events of ConsentOrderScenarios meet the library: behind a backlog
// of the worker queue, or queued behind a new first open.
struct ConsentOrderCase {
  const char* name;
  bool backlog;
  bool firstOpenBefore;
};

void PrintTo(const ConsentOrderCase& c, std::ostream* out) { *out << c.name; }

class ConsentOrderScenarios : public E2ETest, public ::testing::WithParamInterface<ConsentOrderCase> {};

// An event leaves under the consent in force when the app logged it, however
// far behind the worker queue is when it stores it, and though a first open
// sent with it brings the consent of the moment to the bundles after it.
TEST_P(ConsentOrderScenarios, AnEventLeavesUnderTheConsentInForceWhenItWasLogged) {
  const ConsentOrderCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(settle());
  {
    std::optional<platform::testing::HeldQueue> backlog;
    if (c.backlog) backlog.emplace(workerQueue());
    if (c.firstOpenBefore) CVNAnalytics::resetAnalyticsData();
    CVNAnalytics::setConsent(kDenied);
    CVNAnalytics::logEventWithName("logged_denied", std::nullopt);
    CVNAnalytics::setConsent(kGranted);
    CVNAnalytics::logEventWithName("logged_granted", std::nullopt);
  }
  auto recorded = waitForEvent("logged_granted");
  recorded = waitForEvent("logged_denied");
  EXPECT_EQ(identifiersWith(recorded, "logged_denied"), std::vector<std::string>{"G100;"});
  EXPECT_EQ(identifiersWith(recorded, "logged_granted"), std::vector<std::string>{"G111; app instance vendor"});
  if (c.firstOpenBefore) {
    EXPECT_EQ(identifiersWith(recorded, "_f"), std::vector<std::string>{"G111; app instance vendor"});
  }
}

INSTANTIATE_TEST_SUITE_P(Order, ConsentOrderScenarios,
                         ::testing::Values(ConsentOrderCase{"BehindABacklog", true, false},
                                           ConsentOrderCase{"BesideAFirstOpen", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class ResetOrderScenarios : public E2ETest {};

// A reset asked for while analytics storage is denied wipes the data, though
// the app grants it again before the worker queue gets to the reset.
TEST_F(ResetOrderScenarios, AResetRightAfterAConsentChangeWipesTheData) {
  ASSERT_NO_FATAL_FAILURE(start());
  CVNAnalytics::logEventWithName("before", std::nullopt);
  const auto earlier = eventNamed(waitForEvent("before"), "before");
  ASSERT_TRUE(earlier && earlier->bundle->appInstanceId());
  const std::string earlierID = *earlier->bundle->appInstanceId();

  CVNAnalytics::logEventWithName("before_reset", std::nullopt);
  {
    platform::testing::HeldQueue backlog(workerQueue());
    CVNAnalytics::setConsent(kDenied);
    CVNAnalytics::resetAnalyticsData();
    CVNAnalytics::setConsent(kGranted);
  }
  ASSERT_TRUE(settle());
  CVNAnalytics::logEventWithName("after_reset", std::nullopt);
  const auto recorded = waitForEvent("after_reset");
  EXPECT_FALSE(eventNamed(recorded, "before_reset")) << "the reset wipes what was logged before it";
  const auto after = eventNamed(recorded, "after_reset");
  ASSERT_TRUE(after);
  EXPECT_EQ(identifiersOf(*after->bundle), "G111; app instance vendor");
  EXPECT_NE(after->bundle->appInstanceId(), earlierID) << "a new app instance ID after the reset";
}

INSTANTIATE_TEST_SUITE_P(
    Consent, ConsentScenarios,
    ::testing::Values(ConsentCase{"DeniedByTheInfoDictionary", true, kGranted, "G100;", "G111; app instance vendor"},
                      ConsentCase{"DeniedWhileRunning", false, kDenied, "G1--; app instance vendor", "G100;"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
