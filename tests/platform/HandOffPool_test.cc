#include "platform/dispatch/HandOffPool.h"

#include <absl/functional/any_invocable.h>
#include <gtest/gtest.h>
#include <sanitizer/common_interface_defs.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"

namespace platform {
namespace {

// Runs `work` on a thread of its own (a pool of its own) and waits for it.
template <typename F>
void onAnotherThread(F work) {
  std::thread thread(work);
  thread.join();
}

TEST(HandOffPool, BlocksGivenBackOnAnotherThreadReturnToTheirMaker) {
  // Sizes at the edges of the pool's block sizes, and one past what it keeps.
  for (size_t size : {size_t{0}, size_t{1}, size_t{48}, size_t{49}, size_t{112}, size_t{113}, size_t{480},
                      HandOffPool::kLargest}) {
    SCOPED_TRACE(size);
    onAnotherThread([size] {
      constexpr size_t kBlocks = 100;
      std::vector<void*> blocks;
      for (size_t i = 0; i < kBlocks; ++i) {
        void* block = HandOffPool::allocate(size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % HandOffPool::kAlignment, 0u);
        std::memset(block, 0xAB, size);
        blocks.push_back(block);
      }
      EXPECT_EQ(HandOffPool::threadCounts().made, kBlocks);
      onAnotherThread([&] {
        for (void* block : blocks) HandOffPool::deallocate(block);
      });
      // Taken back at the next allocation: the same blocks, none made anew.
      std::vector<void*> again;
      for (size_t i = 0; i < kBlocks; ++i) again.push_back(HandOffPool::allocate(size));
      HandOffPool::Counts counts = HandOffPool::threadCounts();
      EXPECT_EQ(counts.made, kBlocks);
      EXPECT_EQ(counts.returned, kBlocks);
      EXPECT_EQ(counts.reused, kBlocks);
      EXPECT_EQ(std::set<void*>(again.begin(), again.end()), std::set<void*>(blocks.begin(), blocks.end()));
      // Given back on their own thread: kept at once, and handed out again.
      for (void* block : again) HandOffPool::deallocate(block);
      EXPECT_EQ(HandOffPool::threadCounts().kept, kBlocks);
      void* last = HandOffPool::allocate(size);
      EXPECT_EQ(last, again.back());
      HandOffPool::deallocate(last);
      counts = HandOffPool::threadCounts();
      EXPECT_EQ(counts.made, kBlocks);
      EXPECT_EQ(counts.dropped, 0u);
    });
  }
}

TEST(HandOffPool, BlocksOfOneSizeAreNeverHandedOutForALargerOne) {
  onAnotherThread([] {
    // Kept blocks of every smaller size, given back on this thread and on another.
    std::vector<void*> small;
    for (size_t size : {size_t{16}, size_t{100}, size_t{200}, size_t{400}}) small.push_back(HandOffPool::allocate(size));
    HandOffPool::deallocate(small[0]);
    HandOffPool::deallocate(small[1]);
    onAnotherThread([&] {
      HandOffPool::deallocate(small[2]);
      HandOffPool::deallocate(small[3]);
    });
    void* large = HandOffPool::allocate(HandOffPool::kLargest);
    EXPECT_EQ(std::find(small.begin(), small.end(), large), small.end());
    std::memset(large, 0, HandOffPool::kLargest);
    HandOffPool::deallocate(large);
    // Requests past kLargest are not the pool's: nothing made or kept.
    const uint64_t made = HandOffPool::threadCounts().made;
    void* huge = HandOffPool::allocate(HandOffPool::kLargest + 1);
    std::memset(huge, 0, HandOffPool::kLargest + 1);
    onAnotherThread([&] { HandOffPool::deallocate(huge); });
    EXPECT_EQ(HandOffPool::threadCounts().made, made);
    HandOffPool::deallocate(nullptr);
  });
}

TEST(HandOffPool, KeepsAtMostItsLimitOfEachSize) {
  // The same limit whether the blocks come back on their own thread or on another.
  for (bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere);
    onAnotherThread([elsewhere] {
      constexpr size_t kOver = 10;
      std::vector<void*> blocks;
      const size_t limit = HandOffPool::keptLimit(64);
      EXPECT_EQ(limit, HandOffPool::kKeptBytesPerSize / 128);  // 64 bytes and the header take a block of 128
      for (size_t i = 0; i < limit + kOver; ++i) blocks.push_back(HandOffPool::allocate(64));
      const auto giveBack = [&] {
        for (void* block : blocks) HandOffPool::deallocate(block);
      };
      if (elsewhere) {
        onAnotherThread(giveBack);
        HandOffPool::deallocate(HandOffPool::allocate(64));  // takes them back
      } else {
        giveBack();
      }
      const HandOffPool::Counts counts = HandOffPool::threadCounts();
      EXPECT_EQ(counts.kept, limit);
      EXPECT_EQ(counts.dropped, kOver);
    });
  }
}

// Producers allocate blocks and stamp every byte with who holds them; other
// threads check the stamp, stamp them as let go of and give them back, while
// the producers take them back for new blocks. A block handed out again while
// still held, or given back twice, shows as a torn stamp (and as a race under
// ThreadSanitizer); a block lost on the way shows in the producer's counts.
TEST(HandOffPool, BlocksGoRoundBetweenThreadsWithoutBeingSharedOrLost) {
  constexpr int kProducers = 3;
  constexpr int kConsumers = 3;
  constexpr int kEach = 20000;
  constexpr size_t kSizes[] = {40, 150, 300, 900};

  struct Handed {
    uint8_t* block;
    size_t size;
    uint8_t stamp;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Handed> handed;
  int producing = kProducers;
  std::atomic<int> torn{0};
  std::atomic<int> outstanding{0};

  const auto checkStamp = [&](const uint8_t* block, size_t size, uint8_t stamp) {
    for (size_t i = 0; i < size; ++i) {
      if (block[i] != stamp) {
        torn.fetch_add(1);
        return;
      }
    }
  };

  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        Handed next;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return !handed.empty() || producing == 0; });
          if (handed.empty()) return;
          next = handed.front();
          handed.pop_front();
        }
        checkStamp(next.block, next.size, next.stamp);
        std::memset(next.block, 0xEE, next.size);
        HandOffPool::deallocate(next.block);
        outstanding.fetch_sub(1);
      }
    });
  }

  std::vector<std::thread> producers;
  std::atomic<int> finished{0};
  std::atomic<bool> allBack{false};
  std::vector<HandOffPool::Counts> counts(kProducers);
  std::vector<uint64_t> takenAgainWithoutMaking(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        const size_t size = kSizes[i % std::size(kSizes)];
        auto* block = static_cast<uint8_t*>(HandOffPool::allocate(size));
        const auto stamp = static_cast<uint8_t>(p * 64 + i % 64);
        std::memset(block, stamp, size);
        outstanding.fetch_add(1);
        {
          std::lock_guard lock(mutex);
          handed.push_back({block, size, stamp});
        }
        changed.notify_one();
      }
      {
        std::lock_guard lock(mutex);
        if (++finished == kProducers) producing = 0;
      }
      changed.notify_all();
      // Once every block is back, all this thread made and did not drop can
      // be handed out again without making one.
      while (!allBack.load()) std::this_thread::yield();
      counts[p] = HandOffPool::threadCounts();
      std::vector<void*> again;
      for (size_t size : kSizes) {
        for (;;) {
          const uint64_t made = HandOffPool::threadCounts().made;
          void* block = HandOffPool::allocate(size);
          if (HandOffPool::threadCounts().made != made) {
            HandOffPool::deallocate(block);
            break;
          }
          again.push_back(block);
        }
      }
      // What was over the limit when taken back was dropped meanwhile.
      takenAgainWithoutMaking[p] = again.size() + (HandOffPool::threadCounts().dropped - counts[p].dropped);
      for (void* block : again) HandOffPool::deallocate(block);
    });
  }
  for (auto& consumer : consumers) consumer.join();
  EXPECT_EQ(outstanding.load(), 0);
  allBack = true;
  for (auto& producer : producers) producer.join();

  EXPECT_EQ(torn.load(), 0);
  for (int p = 0; p < kProducers; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(counts[p].made + counts[p].reused, static_cast<uint64_t>(kEach));
    EXPECT_EQ(takenAgainWithoutMaking[p], counts[p].made - counts[p].dropped);
  }
}

TEST(HandOffPool, BlocksOfAThreadThatEndedAreFreedWhereTheyAreLetGo) {
  // Under AddressSanitizer a block left unfreed fails the run as a leak.
  // Some are given back before the maker ends (freed with its pool), some
  // after, and some while it ends.
  constexpr int kBlocks = 3000;
  std::vector<void*> blocks(kBlocks);
  std::atomic<int> next{0};
  std::atomic<bool> made{false};
  std::thread releaser([&] {
    while (!made.load()) std::this_thread::yield();
    for (int i = 0; i < kBlocks; ++i) HandOffPool::deallocate(blocks[next.fetch_add(1)]);
  });
  onAnotherThread([&] {
    for (int i = 0; i < kBlocks; ++i) blocks[i] = HandOffPool::allocate(static_cast<size_t>(i % 4) * 200);
    made = true;
    while (next.load() < kBlocks / 3) std::this_thread::yield();
  });
  releaser.join();
}

// A function object that notes where it is destroyed.
struct Noting {
  std::shared_ptr<std::vector<int>> ran;
  std::shared_ptr<std::thread::id> destroyedOn;
  std::vector<int> payload = std::vector<int>(4, 7);
  char bulk[200] = {};  // too large for a queue's block to hold inline

  Noting(std::shared_ptr<std::vector<int>> ran, std::shared_ptr<std::thread::id> destroyedOn)
      : ran(std::move(ran)), destroyedOn(std::move(destroyedOn)) {}
  Noting(Noting&& other) noexcept = default;
  ~Noting() {
    if (destroyedOn) *destroyedOn = std::this_thread::get_id();
  }
  void operator()() { ran->push_back(payload[0]); }
};

TEST(PooledBlock, RunsOnTheQueueAndComesBackToThePostingThread) {
  // One pointer, moved without throwing: the queue's block holds it inline.
  static_assert(sizeof(PooledBlock<Noting>) == sizeof(void*));
  static_assert(std::is_nothrow_move_constructible_v<PooledBlock<Noting>>);
  onAnotherThread([] {
    auto queue = SerialQueue::create("pooled");
    auto ran = std::make_shared<std::vector<int>>();
    auto destroyedOn = std::make_shared<std::thread::id>();
    queue->async(pooled(Noting(ran, destroyedOn)));
    queue->flush();
    EXPECT_EQ(*ran, std::vector<int>{7});
    EXPECT_NE(*destroyedOn, std::this_thread::get_id());  // destroyed on the queue's thread
    EXPECT_NE(*destroyedOn, std::thread::id());
    const HandOffPool::Counts before = HandOffPool::threadCounts();
    // The next block reuses the one the queue gave back.
    queue->async(pooled(Noting(ran, destroyedOn)));
    queue->flush();
    EXPECT_EQ(HandOffPool::threadCounts().made, before.made);
    EXPECT_EQ(HandOffPool::threadCounts().returned, before.returned + 1);
    EXPECT_EQ(*ran, (std::vector<int>{7, 7}));

    // Moved from, a block holds nothing; one never run is destroyed all the same.
    auto block = pooled(Noting(ran, destroyedOn));
    absl::AnyInvocable<void()> held = std::move(block);
    *destroyedOn = std::thread::id();
    held = nullptr;
    EXPECT_EQ(*destroyedOn, std::this_thread::get_id());
  });
}

#if defined(__SANITIZE_ADDRESS__)
// The child reports on its standard error, where the death test reads it
// (test programs send their children's reports to files otherwise).
TEST(HandOffPoolDeathTest, ABlockUsedAfterItWasGivenBackIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        __sanitizer_set_report_path("stderr");
        auto* block = static_cast<volatile char*>(HandOffPool::allocate(100));
        HandOffPool::deallocate(const_cast<char*>(block));
        block[0] = 1;
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        __sanitizer_set_report_path("stderr");
        auto* block = static_cast<volatile char*>(HandOffPool::allocate(100));
        block[100] = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace platform
