// The network-request gate and the background task made on their own, with
// settings, a configuration and platform background tasks of the test's.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/foundation/storage/DatabaseTestSupport.h"
#include "analytics/measurement/state/GWLBackgroundUpdateTask.h"
#include "analytics/measurement/state/GWLNetworkRequestGate.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/BackgroundTasks.h"

namespace {

// Fixture joining one gate to a serial worker queue, a background task over the test's platform
// tasks, and a state whose published snapshot carries the remote engine configuration; each test
// starts from fresh instances.
class NetworkRequestGateTest : public database_test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    settings_ = makeSettings();
    // The task is made before the context so the gate holds the same shared task the tests later
    // begin and end directly, and the gate's answers follow those changes.
    task_ = GWLBackgroundUpdateTask::create(tasks_, settings_, monitor_);
    GWLNetworkRequestGate::Context context;
    // The test is the only thread: nothing runs on the worker queue yet.
    [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      // Publishing before the gate exists means the gate's first look at the state already finds
      // the engine configuration.
      state_->publish([&](GWLStateInForce::Snapshot& snapshot) { snapshot.engineConfig = remoteConfig_; });
    }();
    context.state = state_;
    context.backgroundTask = task_;
    context.settings = settings_;
    context.clock = clock_;
    context.monitor = monitor_;
    context.workerQueue = queue_;
    // The fixture keeps its own shared pointers to every part it moved in, so tests can still
    // drive the settings, clock and task the gate reads.
    gate_ = std::make_shared<GWLNetworkRequestGate>(std::move(context));
  }

  // Worker-queue calls run on the gate's queue; their blocks begin with onQueue().
  void onWorker(const std::function<void()>& work) { queue_->sync(work); }
  // Checks that the caller runs on the gate's queue and tells thread-safety analysis the
  // worker-queue capability is held, so calls annotated for that queue compile inside onWorker
  // blocks.
  void onQueue() const ABSL_ASSERT_EXCLUSIVE_LOCK(kGWLWorkerQueue) { GWLAssertOnWorkerQueue(queue_.get(), "test"); }

  // A serial queue with sync means each onWorker block finishes before the test reads any result.
  std::shared_ptr<platform::Queue> queue_ = platform::SerialQueue::create("NetworkRequestGateTest");
  std::shared_ptr<platform::BackgroundTasks> tasks_ = std::make_shared<platform::BackgroundTasks>();
  std::shared_ptr<GWLBackgroundUpdateTask> task_;
  std::shared_ptr<GWLStateInForce> state_ = std::make_shared<GWLStateInForce>();
  std::shared_ptr<GWLNetworkRequestGate> gate_;
};

// Pending and ready are opposites: setting pending takes readiness away and clearing it gives
// readiness back.
TEST_F(NetworkRequestGateTest, OneRequestAtATime) {
  EXPECT_TRUE(gate_->isNetworkReadyForRequest());
  // Whoever sends (an upload, a fetch, the attribution layer) holds the gate
  // until its answer is in.
  gate_->setIsNetworkRequestPending(true);
  EXPECT_TRUE(gate_->isNetworkRequestPending());
  EXPECT_FALSE(gate_->isNetworkReadyForRequest());
  gate_->setIsNetworkRequestPending(false);
  EXPECT_TRUE(gate_->isNetworkReadyForRequest());
}

TEST_F(NetworkRequestGateTest, AWaiterSleepsUntilTheRequestIsCleared) {
  gate_->waitWhileNetworkRequestPending();  // nothing pending: returns at once
  gate_->setIsNetworkRequestPending(true);
  // The waiter sleeps on its own thread; the future from std::async blocks in its destructor, so
  // the test cannot end while the waiter still sleeps.
  auto waited = std::async(std::launch::async, [this] { gate_->waitWhileNetworkRequestPending(); });
  // Twenty milliseconds without a return is taken to mean the waiter is still blocked.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  gate_->setIsNetworkRequestPending(true);  // set again: still pending, the waiter stays
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  gate_->setIsNetworkRequestPending(false);
  // The 30-second bound only caps a wake-up that never comes; clearing the flag should release the
  // waiter at once.
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(NetworkRequestGateTest, AGivenUpRequestsCompletionIsIgnored) {
  onWorker([&] {
    onQueue();
    const uint64_t first = gate_->beginNetworkRequest();
    EXPECT_TRUE(gate_->isNewestNetworkRequest(first));
    // Abandoning makes the first ticket stop being the newest even before any other request
    // begins.
    gate_->abandonNetworkRequest();
    EXPECT_FALSE(gate_->isNewestNetworkRequest(first)) << "given up: its completion is ignored";
    const uint64_t second = gate_->beginNetworkRequest();
    EXPECT_TRUE(gate_->isNewestNetworkRequest(second));
    EXPECT_FALSE(gate_->isNewestNetworkRequest(first)) << "a given-up request never becomes the newest again";
  });
}

TEST_F(NetworkRequestGateTest, AFailedRequestIsRecordedForTheRetrySchedule) {
  struct Case {
    int status;  // 0: no answer
    bool backoff;
  };
  // Every case stamps the failed-upload time; only 503 and 429 also stamp the backoff time, while
  // no answer (0), 500 and 413 leave it at 0.
  for (const Case& c : {Case{0, false}, Case{500, false}, Case{413, false}, Case{503, true}, Case{429, true}}) {
    SCOPED_TRACE(c.status);
    settings_->setLastFailedUploadTimestamp(0);
    settings_->setLastBackoffTimestamp(0);
    // Both stamps are cleared and the clock moves on by 10 per case, so each expected value is a
    // new time and a stamp left from an earlier case cannot pass.
    clock_->advance(10);
    onWorker([&] {
      onQueue();
      gate_->recordRequestFailure(c.status);
    });
    EXPECT_EQ(settings_->lastFailedUploadTimestamp(), clock_->now());
    EXPECT_EQ(settings_->lastBackoffTimestamp(), c.backoff ? clock_->now() : 0);
  }
}

TEST_F(NetworkRequestGateTest, TheBackgroundSessionNeedsTheSwitchAndATaskHeld) {
  for (const bool enabled : {false, true}) {
    setSettings({{kGWLSettingIsNetworkBackgroundSessionEnabled, enabled ? "1" : "0"}});
    for (const bool held : {false, true}) {
      SCOPED_TRACE(testing::Message() << "switch " << enabled << ", task " << held);
      if (held) {
        // For each switch value the task goes from ended to held, so the same gate must give both
        // answers, reading the setting and the task at call time.
        task_->begin();
      } else {
        task_->terminateBackgroundTask();
      }
      EXPECT_EQ(gate_->shouldUseBackgroundSession(), enabled && held);
    }
  }
}

TEST_F(NetworkRequestGateTest, TheBackgroundTaskIsOneAtATimeAndEndsOnExpiry) {
  const platform::BackgroundTaskIdentifier first = task_->begin();
  EXPECT_TRUE(task_->isActive());
  EXPECT_EQ(task_->current(), first);
  EXPECT_EQ(tasks_->nameOfTask(first), kGWLMeasurementBackgroundTaskName);

  // A new task replaces the old one, which is ended.
  const platform::BackgroundTaskIdentifier second = task_->begin();
  EXPECT_NE(second, first);
  // Only the second task is still active, so beginning again ended the first on the platform as
  // well.
  EXPECT_EQ(tasks_->activeTasks(), std::vector<platform::BackgroundTaskIdentifier>{second});

  task_->terminateBackgroundTask();
  EXPECT_FALSE(task_->isActive());
  EXPECT_TRUE(tasks_->activeTasks().empty());

  // The platform's expiry ends the current task.
  const platform::BackgroundTaskIdentifier third = task_->begin();
  ASSERT_TRUE(tasks_->expireBackgroundTask(third));
  // The platform's expiry cleared the task's own record, not only the platform's list.
  EXPECT_EQ(task_->current(), platform::kBackgroundTaskInvalid);
}

}  // namespace
