// The engine and the application's notifications: the background upload task
// of resigning active, the configuration refresh and the conversion-value
// fetch of becoming active, the launch observer, and the network object's
// reports.
#include <thread>

#include "MeasurementTestEngine.h"
#include "analytics/foundation/config/GWLDeepLinkHooks.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/measurement/GWLLibraryLoad.h"
#include "platform/appdelegate/LaunchOptions.h"

namespace measurement_test {
namespace {

class NotificationsTest : public EngineTest {
 protected:
  // Builds the engine and drains its start before any notification is posted, because the
  // observers exist only once the start has run.
  void SetUp() override {
    EngineTest::SetUp();
    makeEngine();
    drain();
    ASSERT_TRUE(engine->didInitializeComponents());  // the observers are installed by the start
    // Discards the steps recorded during the start, so each test's take() returns only what its
    // own notifications caused.
    engine->steps->take();
    // Reads and drops the start's reports for the same reason; later codes() and reports() calls
    // then see only this test's reports.
    codes();
  }

  // Posts on the test's thread, which is the main thread.
  void post(const char* name) {
    // The post goes through the main queue, and draining that queue runs the observers before post
    // returns, so the checks right after it already see their effect.
    main_->async([this, name] { center_->post(name); });
    main_->drain();
  }
};

TEST_F(NotificationsTest, ResigningTwiceEndsTheFirstBackgroundTaskAndKeepsTheSecond) {
  post(platform::kApplicationWillResignActiveNotification);
  const auto first = engine->backgroundTask()->current();
  ASSERT_NE(first, platform::kBackgroundTaskInvalid);
  EXPECT_EQ(tasks_->nameOfTask(first), "GWLAnalyticsMeasurementBackgroundTask");
  // The first resign has no earlier task to end, so the cancellation report must not appear yet.
  EXPECT_FALSE(contains(codes(), 23142));

  post(platform::kApplicationWillResignActiveNotification);
  const auto second = engine->backgroundTask()->current();
  EXPECT_NE(second, first);
  // Only the second task is still active: the second resign ended the first task before starting
  // its own.
  EXPECT_EQ(tasks_->activeTasks(), std::vector<platform::BackgroundTaskIdentifier>{second});
  bool cancelled = false;
  for (const Report& report : reports()) {
    if (report.code == 23142) {
      // The message carries the first task's identifier: for a first task of 7 it reads
      // "Cancelling background upload task. Task ID : 7".
      EXPECT_EQ(report.message, "Cancelling background upload task. Task ID : " + std::to_string(first));
      cancelled = true;
    }
  }
  EXPECT_TRUE(cancelled);

  // Entering the foreground ends the task.
  post(platform::kApplicationWillEnterForegroundNotification);
  EXPECT_EQ(engine->backgroundTask()->current(), platform::kBackgroundTaskInvalid);
  EXPECT_TRUE(tasks_->activeTasks().empty());

  // So does the platform's expiry of a task.
  post(platform::kApplicationWillResignActiveNotification);
  const auto third = engine->backgroundTask()->current();
  // expireBackgroundTask returns true for an active identifier; the engine's expiry handler must
  // then clear its current task just as entering the foreground does.
  EXPECT_TRUE(tasks_->expireBackgroundTask(third));
  EXPECT_EQ(engine->backgroundTask()->current(), platform::kBackgroundTaskInvalid);
  EXPECT_TRUE(tasks_->activeTasks().empty());
}

TEST_F(NotificationsTest, TheUploadOfResigningActiveRunsAfterThePublicCallsQueuedBeforeIt) {
  // The entry class has not started: its hold queue keeps the calls in order.
  analytics_->queueOperationWithBlock(
      [this] { engine->scheduler()->scheduleOnWorkerQueueBlockID("call", [this] { engine->steps->add("call"); }); });
  // While the entry class's hold queue is suspended, neither the queued public call nor the
  // resign's upload has reached the worker queue, so no step is recorded.
  post(platform::kApplicationWillResignActiveNotification);
  drain();
  EXPECT_EQ(engine->steps->take(), std::vector<std::string>{});

  // Releasing the hold queue lets the held call schedule its block first; settling and draining
  // then run both blocks, and "call" before "uploadData" shows that the upload queued behind it.
  analytics_->unsuspendOperationQueue();
  settle();
  drain();
  EXPECT_EQ(engine->steps->take(), (std::vector<std::string>{"call", "uploadData"}));
}

TEST_F(NotificationsTest, BecomingActiveFetchesAConfigurationAWeekOldOnlyWithTheSettingOn) {
  monitor_->setVerboseLoggingEnabled(true);  // the pending request's line is a verbose one
  enum Outcome { kNone, kFetch, kPending };
  struct Case {
    bool blocklistInternal;
    double age;  // seconds since the stored configuration's update
    bool networkReady;
    Outcome outcome;
  };
  // 604800 seconds is seven days. An age of exactly 604800 fetches and 604799 does not, and the
  // negative ages (a timestamp in the future) behave the same by size. With the setting off, no
  // case fetches, whatever the network's state.
  const Case cases[] = {
      {true, 604800, true, kFetch},  {true, 604799, true, kNone},     {true, -604800, true, kFetch},
      {true, -604799, true, kNone},  {true, 604800, false, kPending}, {false, 604800, true, kNone},
      {false, 604800, false, kNone},
  };
  auto config = engine->engineRemoteConfig();
  auto database = engine->database();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "blocklistInternal " << c.blocklistInternal << ", age " << c.age
                                      << ", network ready " << c.networkReady);
    // Only the blocklist setting is cached, so that setting alone decides whether becoming active
    // may refresh the configuration.
    config->replaceCachedValues({{kGWLSettingBlocklistInternal, c.blocklistInternal ? "1" : "0"}});
    // The timestamp is written on the worker queue; now minus age puts the last update age seconds
    // in the past, or in the future when age is negative.
    onWorker([&] { ASSERT_TRUE(database->updateRemoteConfigSuccessfulTimestamp(clock_->now() - c.age)); });
    // A pending request makes the network not ready. A fetch that is due then turns into the
    // verbose 23143 report instead of a fetch step.
    engine->setIsNetworkRequestPending(!c.networkReady);
    // Drops the earlier case's reports, so the 23143 check below sees only this case.
    codes();
    post(platform::kApplicationDidBecomeActiveNotification);
    drain();
    const auto steps = engine->steps->take();
    EXPECT_EQ(steps, c.outcome == kFetch ? std::vector<std::string>{"fetchRemoteConfig"} : std::vector<std::string>{});
    EXPECT_EQ(contains(codes(), 23143), c.outcome == kPending);
  }
}

TEST_F(NotificationsTest, EveryActivationFetchesTheConversionValueAndAReachabilityChangeReschedules) {
  post(platform::kApplicationDidBecomeActiveNotification);
  post(platform::kApplicationDidBecomeActiveNotification);
  drain();
  // Each of the two activations fetched, so nothing limits the conversion-value fetch to once per
  // run.
  EXPECT_EQ(skan_->fetches, 2);

  engine->reachabilityDidChange();
  drain();
  EXPECT_EQ(engine->steps->take(), std::vector<std::string>{"updateSchedule"});
}

TEST_F(NotificationsTest, NetworkReportsKeepTheirCodeWithTheLevelMapped) {
  // Each pair maps a network level to a monitor level: 3→1, 4→4, 5→3, 6→6, 7→7. Every other level
  // tried here (0, 2 and 8) maps to 3.
  const std::pair<int, int64_t> levels[] = {{3, 1}, {4, 4}, {5, 3}, {6, 6}, {7, 7}, {0, 3}, {2, 3}, {8, 3}};
  for (const auto& [network, monitor] : levels) {
    EXPECT_EQ(GWLMeasurement::monitorLevelForNetworkLevel(network), monitor) << network;
  }
  // The code passes through unchanged, and the argument is added to the message after a colon and
  // a space.
  engine->HVUNetwork_logWithLevel(4, 12345, "Request failed", {"https://example.test/upload"});
  EXPECT_EQ(reports(), (std::vector<Report>{{4, 12345, "Request failed: https://example.test/upload"}}));
}

// ---------------------------------------------------------------------------
// The launch observer of the process-load call

class RecordingLaunchLinks : public GWLDeepLinkHooks {
 public:
  void handleStoredURLAfterAppLaunchWithNotification(const platform::Notification& notification) override {
    // The lock lets the test read launches after the posts without racing a delivery.
    std::lock_guard lock(mutex);
    launches.push_back(notification.userInfo);
  }
  std::mutex mutex;
  std::vector<platform::Dictionary> launches;
};

TEST_F(EngineTest, TheLoadCallObservesLaunchesAndHandsOnThoseWithLaunchOptions) {
  // The load state is process-wide, so it is reset before the call and again afterwards so that it
  // cannot leak into other tests.
  GWLLibraryLoadResetForTesting();
  GWLLibraryLoad(clock_);
  // In place of the deep links the load call installed.
  auto links = std::make_shared<RecordingLaunchLinks>();
  // Installing after the load call replaces the hook it installed, so the launch observer hands
  // its launches to this recorder.
  GWLInstalledHook<GWLDeepLinkHooks>::install(links);
  auto center = platform::NotificationCenter::defaultCenter();
  // A launch without options is not handed on. Only the second post, the one with a URL option,
  // should reach launches.
  center->post(platform::kApplicationDidFinishLaunchingNotification);
  const platform::Dictionary options{{platform::kLaunchOptionsURLKey, "tabulo://open?x=1"}};
  center->post(platform::kApplicationDidFinishLaunchingNotification, options);
  GWLLibraryLoadResetForTesting();
  std::lock_guard lock(links->mutex);
  EXPECT_EQ(links->launches, std::vector<platform::Dictionary>{options});
}

// ---------------------------------------------------------------------------
// Threads

TEST_F(NotificationsTest, NotificationsOnTheMainThreadMeetAWipeOutOnTheWorkerQueue) {
  // Five resets on another thread, with IDs ID0 to ID4, run on the worker queue while the main
  // thread keeps posting notifications and reading engine state.
  std::thread resetting([this] {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(reset("ID" + std::to_string(i)));
  });
  for (int i = 0; i < 40; ++i) {
    post(platform::kApplicationWillResignActiveNotification);
    post(platform::kApplicationDidBecomeActiveNotification);
    post(platform::kApplicationWillEnterForegroundNotification);
    (void)engine->state()->sessionReporter();
    (void)engine->remoteConfig();
    (void)engine->isEnabled();
  }
  resetting.join();
  drain();
  // Once both threads are done, the last foreground notification has ended every task, and the ID
  // of the last reset, ID4, is the one kept.
  EXPECT_EQ(engine->backgroundTask()->current(), platform::kBackgroundTaskInvalid);
  EXPECT_TRUE(tasks_->activeTasks().empty());
  EXPECT_EQ(settings_->appInstanceID(), "ID4");
}

}  // namespace
}  // namespace measurement_test
