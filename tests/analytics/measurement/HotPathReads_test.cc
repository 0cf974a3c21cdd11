// What an event's path reads of the identity, the persisted settings and the
// current screen: with a started engine writing events from several threads
// and nothing due or pending, none of those reads posts a block to, or waits
// for, the identity's, the settings' or the screen reporter's queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "PipelineTestSupport.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLScreenViewReporter.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/dispatch/Queue.h"

namespace measurement_test {
namespace {

class HotPathReadsTest : public PipelineTest {
 protected:
  // A screen reporter of its own, off the main thread, with no UI and an
  // entry class that drops its screen views.
  std::shared_ptr<GWLScreenViewReporter> makeScreenReporter() {
    GWLScreenViewReporter::Dependencies dependencies;
    dependencies.monitor = monitor_;
    dependencies.notifications = platform::NotificationCenter::create();
    dependencies.isScreenReportingEnabled = [] { return true; };
    dependencies.isMainThread = [] { return false; };
    dependencies.engine = [] { return GWLScreenViewReporter::EngineState{}; };
    dependencies.logInternalEvent = [](const std::string&, const std::string&, std::optional<double>,
                                       const GWLRawParameters&) {};
    dependencies.adHooks = [] { return nullptr; };
    dependencies.application = [] { return nullptr; };
    dependencies.keyWindowRootClassName = [] { return std::optional<std::string>(); };
    dependencies.randomInt64 = [] { return int64_t{500}; };
    return GWLScreenViewReporter::create(dependencies);
  }

  // Every getter the event path and its callers use; whether each answered as set up.
  bool readEverything(GWLIdentity& identity, GWLScreenViewReporter& screens) {
    bool answered = identity.appleConsentStatus() == kGWLAppleConsentStatusAuthorized;
    answered &= identity.hasLimitedAdTracking();
    (void)identity.limitedAdTracking();
    (void)identity.resettableDeviceID();
    answered &= identity.appInstanceID() == settings_->appInstanceID();
    (void)identity.hashedResettableDeviceID();
    answered &= identity.identifierForVendor().has_value();
    answered &= identity.appIDFromQRX() == "1:123:ios:abc";
    answered &= !identity.shouldSetLastAdvertisingIDResetUserProperty();
    (void)settings_->sessionNumber();
    (void)settings_->defaultEventParameters();
    (void)settings_->midnightOffset();
    (void)settings_->measurementEnabledState();
    answered &= screens.screenParameters().count(kGWLScreenIDParameter) == 1;
    std::optional<std::string> name;
    screens.getScreenName(&name, nullptr);
    answered &= name == "Sheet";
    answered &= screens.currentScreen() != nullptr;
    return answered;
  }
};

TEST_F(HotPathReadsTest, ReadsOnTheEventPathNeitherPostNorWaitWhileNothingIsDueOrPending) {
  constexpr int kThreads = 4;
  constexpr int kEventsPerThread = 50;
  auto identity = identity_;
  auto screens = makeScreenReporter();
  identity->setAppIDFromQRX(std::string("1:123:ios:abc"));
  screens->trackScreenWithParameters({{"screen_name", platform::Object("Sheet")}}, clock_->now());
  // Warm up: one event written, the vendor identifier read (and kept), every change run.
  writeFiltered(event("warm_up"));
  ASSERT_TRUE(readEverything(*identity, *screens));
  identity->updateIdentifiersAndWait();
  (void)screens->currentScreen();

  platform::HandOffCounter counter;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEventsPerThread; ++i) {
        if (readEverything(*identity, *screens)) answered.fetch_add(1);
        auto logged = event("hot_path", {{"thread", t}, {"index", i}});
        pipeline->scheduler()->scheduleOnWorkerQueueBlockID(
            "hot_path", [pipeline = pipeline, logged] {
              pipeline->scheduler()->assertOnWorkerQueue("hot_path");
              pipeline->writeFilteredEventOnWorkerQueue(logged);
            });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  drain();

  auto counts = counter.byLabel();
  for (const char* label : {kGWLIdentityQueueLabel, kGWLPersistedConfigQueueLabel, kGWLScreenViewReporterQueueLabel}) {
    EXPECT_EQ(counts[label].posted, 0u) << label;
    EXPECT_EQ(counts[label].waited, 0u) << label;
  }
  EXPECT_EQ(answered.load(), kThreads * kEventsPerThread);
  const auto names = storedNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "hot_path"), kThreads * kEventsPerThread);
}

}  // namespace
}  // namespace measurement_test
