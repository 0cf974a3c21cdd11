#include "platform/dispatch/PublishedState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Holds a queue busy until opened.
class QueueGate {
 public:
  void hold(const std::shared_ptr<SerialQueue>& queue) {
    queue->async([this] {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

TEST(PublishedState, ReadersTakeTheSnapshotWithoutWaitingForTheQueue) {
  PublishedState<int> state("published.idle", 7);
  EXPECT_EQ(*state.snapshot(), 7);
  EXPECT_EQ(state.sync([](int& value) { return value += 1; }), 8);

  // The queue is busy with work that changes nothing: a read neither posts nor waits.
  QueueGate gate;
  gate.hold(state.queue());
  HandOffCounter counter;
  EXPECT_EQ(state.read([](const int& value) { return value; }), 8);
  EXPECT_FALSE(state.hasPendingChanges());
  EXPECT_EQ(counter.total().total(), 0u);
  gate.open();
  state.queue()->flush();
}

TEST(PublishedState, AReadAfterAPostedChangeWaitsForIt) {
  PublishedState<std::vector<int>> state("published.pending");
  QueueGate gate;
  gate.hold(state.queue());
  state.post([](std::vector<int>& value) { value.push_back(1); });
  EXPECT_TRUE(state.hasPendingChanges());
  EXPECT_TRUE(state.snapshot()->empty());  // not run yet

  HandOffCounter counter;
  std::atomic<bool> readReturned{false};
  // Opens the queue once the read below is waiting for it (or has returned without it).
  std::thread opener([&] {
    while (counter.byLabel()["published.pending"].waited == 0 && !readReturned) std::this_thread::yield();
    gate.open();
  });
  const auto read = state.read([](const std::vector<int>& value) { return value; });
  readReturned = true;
  opener.join();
  EXPECT_EQ(read, std::vector<int>{1});
  EXPECT_FALSE(state.hasPendingChanges());
  EXPECT_EQ(*state.snapshot(), std::vector<int>{1});
}

TEST(PublishedState, OnTheQueueAReadAnswersTheLiveValue) {
  PublishedState<int> state("published.inside", 1);
  int seen = 0;
  state.sync([&](int& value) {
    value = 2;
    seen = state.read([](const int& live) { return live; });
  });
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(*state.snapshot(), 2);
}

// Each thread changes its own slot and reads it back at once, while the
// others do the same: every read sees the thread's own last change.
TEST(PublishedState, EachThreadReadsItsOwnChangesFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  PublishedState<std::vector<int>> state("published.threads", std::vector<int>(kThreads, 0));
  std::vector<int> stale(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&state, &stale, t] {
      for (int round = 1; round <= kRounds; ++round) {
        if (round % 3 == 0) {
          state.sync([t, round](std::vector<int>& value) { value[t] = round; });
        } else {
          state.post([t, round](std::vector<int>& value) { value[t] = round; });
        }
        if (state.read([t](const std::vector<int>& value) { return value[t]; }) != round) ++stale[t];
        (void)state.snapshot();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stale, std::vector<int>(kThreads, 0));
  state.queue()->flush();
  EXPECT_EQ(*state.snapshot(), std::vector<int>(kThreads, kRounds));
}

}  // namespace
}  // namespace platform
