/*
 * Tests an operation queue that holds added operations while suspended and hands them on, in the
 * order added, to a target queue, and a queue that runs blocks on the caller's own thread. What
 * the operations record is read only after the target is flushed, since they run there. A gated
 * target shows how long an operation counts as unfinished and when a waiter is let go.
 */
#include "platform/dispatch/OperationQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SynchronousQueue.h"

namespace platform {
namespace {

TEST(OperationQueue, HoldsOperationsWhileSuspendedThenHandsThemOnInOrder) {
  auto target = SerialQueue::create("target");
  OperationQueue operations("hold", target);
  EXPECT_TRUE(operations.isSuspended());  // made suspended
  std::vector<int> ran;                   // touched only on the target
  for (int i = 0; i < 3; ++i) operations.addOperation([&ran, i] { ran.push_back(i); });
  // A block may hold what cannot be copied.
  operations.addOperation([&ran, owned = std::make_unique<int>(3)] { ran.push_back(*owned); });
  EXPECT_EQ(operations.operationCount(), 4u);
  operations.waitUntilAllOperationsAreFinished();  // suspended: returns at once
  // Flushing the target shows nothing was handed on at all, not merely that it has not run yet.
  target->flush();
  EXPECT_TRUE(ran.empty());

  // Unsuspending hands on the four held operations; the wait returns once each is handed on, and
  // the flush then lets them run on the target before ran is read.
  operations.setSuspended(false);
  operations.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(operations.operationCount(), 0u);
  target->flush();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

TEST(OperationQueue, OperationsFromManyThreadsKeepEachThreadsOrder) {
  auto target = SerialQueue::create("target");
  OperationQueue operations("hold", target);
  operations.setSuspended(false);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);  // touched only on the target
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&, t] {
      // Each operation carries its adder's index i, so a list comes out sorted only if the queue
      // keeps that thread's order; operations of different threads may interleave.
      for (int i = 0; i < kEach; ++i) operations.addOperation([&seen, t, i] { seen[t].push_back(i); });
    });
  }
  for (auto& adder : adders) adder.join();
  operations.waitUntilAllOperationsAreFinished();
  target->flush();
  for (const auto& each : seen) {
    ASSERT_EQ(each.size(), static_cast<size_t>(kEach));
    EXPECT_TRUE(std::is_sorted(each.begin(), each.end()));
  }
}

// A target whose posts wait at a gate: an operation is being handed on
// (and counts as unfinished) until the gate opens.
class GatedQueue : public Queue {
 public:
  // Takes one post only, since entered_ can be set once: it signals entry, blocks the posting
  // thread until open, then runs the block on that thread.
  void async(Block block) override {
    entered_.set_value();
    opened_.wait();
    block();
  }
  void sync(Block block) override { block(); }
  bool isCurrent() const override { return false; }
  const std::string& label() const override { return label_; }
  uint64_t postedCount() const override { return 0; }

  void waitUntilEntered() { entered_.get_future().wait(); }
  void open() { gate_.set_value(); }

 private:
  const std::string label_ = "gated";
  std::promise<void> entered_;
  std::promise<void> gate_;
  // Declared after gate_, so the promise is built before its future is taken here.
  std::shared_future<void> opened_ = gate_.get_future().share();
};

// A caller waiting for the operations is woken when the last one has been
// handed on, and when the queue is suspended meanwhile.
TEST(OperationQueue, WaitersAreWokenWhenTheOperationsFinishOrTheQueueIsSuspended) {
  for (const bool suspend : {false, true}) {
    SCOPED_TRACE(suspend ? "suspended while waiting" : "handed on while waiting");
    auto target = std::make_shared<GatedQueue>();
    OperationQueue operations("hold", target);
    operations.setSuspended(false);
    bool ran = false;
    // addOperation blocks inside the target's async until the gate opens, so it is called from a
    // thread of its own.
    std::thread adder([&] { operations.addOperation([&ran] { ran = true; }); });
    target->waitUntilEntered();  // the operation is being handed on
    auto waited = std::async(std::launch::async, [&] { operations.waitUntilAllOperationsAreFinished(); });
    // While the operation is still being handed on, the waiter must still be blocked after 50 ms.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    if (suspend) {
      // Suspending lets the waiter go even though the operation has not been handed on yet.
      operations.setSuspended(true);
      EXPECT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    target->open();
    adder.join();
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(ran);
  }
}

TEST(SynchronousQueue, RunsBlocksOnTheCallersThreadOneCallerAtATime) {
  SynchronousQueue queue("timestamps");
  EXPECT_EQ(queue.label(), "timestamps");
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> elsewhere{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        const auto caller = std::this_thread::get_id();
        queue.sync([&] {
          // A second block entering before the first leaves finds inside above zero and marks the
          // overlap.
          if (inside.fetch_add(1) != 0) overlapped = true;
          if (std::this_thread::get_id() != caller || !queue.isCurrent()) elsewhere = true;
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(elsewhere);
  EXPECT_FALSE(queue.isCurrent());

  bool nested = false;
  queue.sync([&] { queue.sync([&] { nested = queue.isCurrent(); }); });  // runs at once, no deadlock
  EXPECT_TRUE(nested);
}

}  // namespace
}  // namespace platform
