/*
 * Exercises GWLScheduler's worker queue: asynchronous and synchronous blocks, blocks posted under
 * a literal identifier, the log lines its monitor writes when a block throws or is null, and the
 * checks for which thread or queue a method runs on. Each test gets a fresh monitor installed as
 * the library monitor in SetUp and removed in TearDown. Reports are written asynchronously, so
 * tests read them only through lines(), which drains the worker queue and then the monitor before
 * reading the captured sink.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "../FoundationTestSupport.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "platform/core/Log.h"
#include "platform/dispatch/HandOffPool.h"
#include "platform/dispatch/Queue.h"

namespace {

class SchedulerTest : public ::testing::Test {
 protected:
  // Installing monitor_ as the library monitor routes the scheduler's reports into capture_;
  // TearDown clears it so no later test sees this monitor.
  void SetUp() override { GWLLibraryMonitor::resetForTesting(monitor_); }
  void TearDown() override { GWLLibraryMonitor::resetForTesting(); }

  std::vector<std::string> lines() {
    // The worker queue is drained first so every pending block, and any report it triggers, has
    // run; only then does flushing the monitor guarantee those reports reached the sink.
    scheduler_.workerQueue()->flush();
    monitor_->flush();
    return capture_.sink().lines();
  }

  // Members are built in declaration order: capture_ before anything can log, setup_ before
  // monitor_ is made from it, and monitor_ before scheduler_ takes it.
  platform::log::ScopedCapture capture_;
  foundation_test::MonitorSetup setup_;
  std::shared_ptr<GWLMonitor> monitor_ = setup_.make();
  GWLScheduler scheduler_{kGWLWorkerQueueLabel, monitor_};
};

TEST_F(SchedulerTest, ThrowingBlockIsReportedAndTheQueueGoesOn) {
  bool laterBlockRan = false;
  // The report carries the block ID, the exception's type and its what() text, as the expected
  // line shows.
  scheduler_.scheduleOnWorkerQueueBlockID("GWLMeasurement:2536", [] { throw std::runtime_error("disk full"); });
  scheduler_.scheduleOnWorkerQueueBlockID("GWLMeasurement:2540", [&] { laterBlockRan = true; });
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "I-ACS030000 Exception on worker queue. Block ID=GWLMeasurement:2536. Exception: "
                         "std::runtime_error: disk full"});
  // The second block still ran, so a throwing block does not stop the queue.
  EXPECT_TRUE(laterBlockRan);
}

// The per-event path: a block of its own type under a literal identifier,
// in line with the blocks posted the usual way, its exception reported alike.
TEST_F(SchedulerTest, BlocksUnderALiteralIdentifierKeepTheOrderAndTheReport) {
  std::vector<int> order;
  // A move-only capture shows the static-identifier path accepts callables that cannot be copied;
  // the block pushes the 2 it owns.
  auto moved = std::make_unique<int>(2);
  scheduler_.scheduleOnWorkerQueueBlockID("T:1", [&] { order.push_back(1); });
  scheduler_.scheduleOnWorkerQueueStaticBlockID("GWLMeasurement:2536",
                                                [&, moved = std::move(moved)] { order.push_back(*moved); });
  scheduler_.scheduleOnWorkerQueueStaticBlockID("GWLMeasurement:2536", [] { throw std::runtime_error("disk full"); });
  scheduler_.scheduleOnWorkerQueueBlockID("T:3", [&] { order.push_back(3); });
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "I-ACS030000 Exception on worker queue. Block ID=GWLMeasurement:2536. Exception: "
                         "std::runtime_error: disk full"});
  // 1, 2, 3 in order shows static and ordinary blocks share one FIFO and the throwing block
  // between them is skipped without stalling it.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// The per-event hop's blocks come from the posting thread's pool and go back
// to it once run, so that the worker queue frees nothing the poster allocated.
TEST_F(SchedulerTest, BlocksUnderALiteralIdentifierComeBackToThePostingThread) {
  std::thread poster([this] {
    constexpr int kBlocks = 50;
    int ran = 0;
    // Each time, every block is out at once: the worker queue waits until all are posted.
    const auto postAll = [&] {
      std::promise<void> posted;
      // This first block holds the worker until all 50 blocks are posted, so all are allocated at
      // once and the pool cannot satisfy them by reusing one block.
      scheduler_.scheduleOnWorkerQueueBlockID("T:0", [wait = posted.get_future().share()] { wait.wait(); });
      for (int i = 0; i < kBlocks; ++i) {
        // Capturing a 100-character string fixes each block's size; ran counts only blocks whose
        // capture arrived intact.
        scheduler_.scheduleOnWorkerQueueStaticBlockID("GWLMeasurement:2536", [&ran, bulk = std::string(100, 'x')] {
          ran += bulk.size() == 100 ? 1 : 0;
        });
      }
      posted.set_value();
      // Flushing makes sure every block ran, and was handed back, before the counts are read.
      scheduler_.workerQueue()->flush();
    };
    postAll();
    // The blocks of the size these take (the queue's own storage comes from the pool too).
    const auto counts = [] { return platform::HandOffPool::threadCountsFor(64); };
    const uint64_t made = counts().made;
    // After the first round the pool has made at least one block per posted block.
    EXPECT_GE(made, static_cast<uint64_t>(kBlocks));
    postAll();
    // The second round makes no new blocks and at least 50 are counted as returned, so blocks went
    // back to this thread's pool and were reused.
    EXPECT_EQ(counts().made, made);
    EXPECT_GE(counts().returned, static_cast<uint64_t>(kBlocks));
    EXPECT_EQ(ran, 2 * kBlocks);
  });
  // Pool counts are per thread, so the whole scenario runs on one dedicated poster thread.
  poster.join();
}

TEST_F(SchedulerTest, SynchronousBlocks) {
  int result = 0;
  scheduler_.dispatchSyncOnWorkerQueueBlockID("GWLDatabase:10", [&] { result = 42; });
  // A synchronous dispatch returns only after the block ran, so result is set without any flush.
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(lines().empty()) << "a block that finishes is not reported";

  // A thrown int is not a std::exception, so it is reported as UnknownException, followed by a
  // second line saying the synchronous task failed.
  scheduler_.dispatchSyncOnWorkerQueueBlockID("GWLDatabase:11", [] { throw 7; });
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "I-ACS030003 Exception on worker queue when processing sync block. Block ID=GWLDatabase:11. "
                         "Exception: UnknownException: unknown exception",
                         "I-ACS030004 Synchronous task failed. Block ID=GWLDatabase:11"}));
}

TEST_F(SchedulerTest, EmptyBlocksAreReportedAndNotRun) {
  // Null blocks are never run; the asynchronous and synchronous paths log different codes.
  scheduler_.scheduleOnWorkerQueueBlockID("A:1", nullptr);
  scheduler_.dispatchSyncOnWorkerQueueBlockID("B:2", nullptr);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "I-ACS030005 Nil block dispatched asynchronously on worker queue. Block ID=A:1.",
                         "I-ACS030002 Nil block dispatched synchronously on worker queue. Block ID=B:2."}));
}

TEST_F(SchedulerTest, BlocksRunInPostingOrderOnTheWorkerQueue) {
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    scheduler_.scheduleOnWorkerQueueBlockID("T:" + std::to_string(i), [&order, i, this] {
      EXPECT_TRUE(scheduler_.workerQueue()->isCurrent());
      order.push_back(i);
    });
  }
  // The synchronous block queues behind the five asynchronous ones, so once it returns order holds
  // all six without a flush.
  scheduler_.dispatchSyncOnWorkerQueueBlockID("T:5", [&] { order.push_back(5); });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(scheduler_.workerQueue()->label(), "com.halcyra.cvna.worker");
}

TEST_F(SchedulerTest, MainThreadCheck) {
  // The test thread is not the main queue, so the check passes and logs nothing.
  EXPECT_TRUE(GWLScheduler::checkOnBackgroundThreadWithMethodName("uploadData"));
  auto mainQueue = platform::MainQueue::create();
  std::vector<bool> answers;
  mainQueue->async([&] {
    // On the main queue both calls return false and each logs a 030001 line; an empty name is
    // shown as "<empty method name>".
    answers.push_back(GWLScheduler::checkOnBackgroundThreadWithMethodName("uploadData"));
    answers.push_back(GWLScheduler::checkOnBackgroundThreadWithMethodName(""));
  });
  mainQueue->drain();
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "I-ACS030001 Method uploadData should execute on background thread: (nil)",
                         "I-ACS030001 Method <empty method name> should execute on background thread: (nil)"}));
}

TEST_F(SchedulerTest, WorkerQueueCheckComplainsOnTheMainThreadOnly) {
  // On the worker queue: no complaint, and the assertion holds.
  bool onWorker = false;
  // On its own worker queue checkOnWorkerQueue returns true and logs nothing.
  scheduler_.dispatchSyncOnWorkerQueueBlockID("T:1", [&] { onWorker = scheduler_.checkOnWorkerQueue("uploadData"); });
  EXPECT_TRUE(onWorker);
  // lines() drains the queue, so this assertion has run before the log is checked.
  scheduler_.scheduleOnWorkerQueueBlockID("T:2", [this] { scheduler_.assertOnWorkerQueue("GWLMeasurement:1807"); });
  EXPECT_TRUE(lines().empty());
}

#ifndef NDEBUG
TEST_F(SchedulerTest, DebugBuildsAbortOnAWorkerMethodOffItsQueue) {
  // The threadsafe style re-runs the test binary for each death check, which is needed because the
  // worker queue's thread already exists.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(scheduler_.assertOnWorkerQueue("updateSchedule"), "updateSchedule called off the worker queue");
  EXPECT_DEATH((void)scheduler_.checkOnWorkerQueue("uploadData"), "uploadData called off the worker queue");
  // Another scheduler's queue is not this one's.
  GWLScheduler other{"other", monitor_};
  // Running on another scheduler's queue still counts as off this scheduler's queue.
  EXPECT_DEATH(other.workerQueue()->sync([this] { scheduler_.assertOnWorkerQueue("bundleRawEvents"); }),
               "bundleRawEvents called off the worker queue");
}
#endif

}  // namespace
