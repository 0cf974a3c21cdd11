// The decode budget serves uploads in the order they asked for memory,
// whole: an honest batch of any size up to the cap is taken on its first
// try beside senders of compressed bombs, and beside many honest senders
// every batch is taken within a bounded time of its first try; what can
// never fit is refused at once (400), not put off (503).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "CollectionServiceProcess.h"
#include "LibraryBatches.h"
#include "UploadLoad.h"
#include "platform/compression/Gzip.h"

namespace {

using tabulo::test::CollectionServiceProcess;
using tabulo::test::UploadLoad;
using Body = std::shared_ptr<const std::vector<uint8_t>>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers make every inflate and decode several times slower: fewer
// senders, and a wider margin for a batch's own decode.
constexpr int kBombers = 4;
constexpr int kHonestSenders = 6;
constexpr double kFirstTryBound = 90;
constexpr double kTakenBound = 120;
#else
constexpr int kBombers = 16;
constexpr int kHonestSenders = 32;
constexpr double kFirstTryBound = 12;
constexpr double kTakenBound = 15;
#endif

Body gzipped(const std::vector<uint8_t>& batch, int level = 6) {
  return std::make_shared<const std::vector<uint8_t>>(*platform::gzip(batch, level));
}

// 16 KB of gzip that inflates to 16 MiB of empty bundles.
Body bomb() { return gzipped(tabulo::test::emptyItems(0x0A, 16 << 20), 9); }

double secondsSince(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Beside senders of compressed bombs (each sent again as soon as it is
// answered), a gzip batch of the library's of 5 MiB and one of 15.9 MiB are
// each taken on their first try, every time: the bombs that came before a
// batch are refused after their first part, and none that comes after it
// takes the memory it waits for.
TEST(CollectionServiceFairness, TheLibrarysBatchesAreTakenFirstTimeBesideCompressedBombs) {
  CollectionServiceProcess service;
  ASSERT_GT(service.port(), 0);
  UploadLoad load(service.port());
  load.add(kBombers, "bomb", bomb(), true, false);
  while (load.tallies()[0].sent < 2 * static_cast<size_t>(kBombers)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const double mebibytes : {5.0, 15.9}) {
    const Body batch = gzipped(tabulo::test::libraryBatch(static_cast<size_t>(mebibytes * (1 << 20))));
    for (int run = 0; run < 2; ++run) {
      const auto began = std::chrono::steady_clock::now();
      EXPECT_EQ(tabulo::test::rawPost(service.port(), "/a", *batch, true).status, 204) << mebibytes << " MiB";
      const double seconds = secondsSince(began);
      std::printf("a %.1f MiB gzip batch beside %d senders of bombs: 204 in %.2f s\n", mebibytes, kBombers, seconds);
      EXPECT_LE(seconds, kFirstTryBound) << mebibytes << " MiB";
    }
  }
  load.stop();
  const UploadLoad::Tally bombs = load.tallies()[0];
  // A bomb is never taken: refused (400) once its turn comes, or put off
  // (503) only when it waited out its turn behind a batch that came first.
  EXPECT_EQ(bombs.taken, 0u);
  EXPECT_GT(bombs.refused, bombs.busy);
}

// 32 senders of the library's gzip batches of 1, 5 and 10 MiB at once
// (sizes in turn), each retrying after a 503 as Retry-After says: every
// batch is taken and none refused, each within 15 s of its first try (the
// times are printed).
TEST(CollectionServiceFairness, ManyHonestSendersAreEachServedInTurn) {
  CollectionServiceProcess service;
  ASSERT_GT(service.port(), 0);
  UploadLoad load(service.port());
  std::vector<UploadLoad::Batch> batches;
  for (const int mebibytes : {1, 5, 10}) {
    batches.push_back({std::to_string(mebibytes) + " MiB", gzipped(tabulo::test::libraryBatch(size_t(mebibytes) << 20))});
  }
  load.add(kHonestSenders, batches, true, true);
  // Each sender has begun its first batch; those begun are finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  load.stop();
  for (const UploadLoad::Tally& tally : load.tallies()) {
    std::printf("%d senders: %s batches taken %zu/%zu, wait p50 %.2f s, max %.2f s, most tries %d\n",
                kHonestSenders, tally.label.c_str(), tally.taken, tally.sent, tabulo::test::quantile(tally.waits, 0.5),
                tabulo::test::quantile(tally.waits, 1), tally.mostTries);
    EXPECT_EQ(tally.taken, tally.sent) << tally.label;
    EXPECT_EQ(tally.refused, 0u) << tally.label;
    EXPECT_GT(tally.taken, 0u) << tally.label;
    EXPECT_LE(tabulo::test::quantile(tally.waits, 1), kTakenBound) << tally.label;
  }
}

// An upload whose records need more than the whole budget is refused at
// once with 400, alone or beside others: the answer does not depend on who
// else uploads, so a client that obeys Retry-After never resends it.
TEST(CollectionServiceFairness, WhatCanNeverFitIsRefusedAloneOrNot) {
  CollectionServiceProcess service;
  ASSERT_GT(service.port(), 0);
  const std::vector<uint8_t> hopeless = tabulo::test::emptyItems(0x0A, 16 << 20);
  EXPECT_EQ(tabulo::test::rawPost(service.port(), "/a", hopeless, false).status, 400) << "alone";
  UploadLoad load(service.port());
  load.add(4, "5 MiB", gzipped(tabulo::test::libraryBatch(5 << 20)), true, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tabulo::test::rawPost(service.port(), "/a", hopeless, false).status, 400) << "beside others";
  }
  load.stop();
  EXPECT_EQ(load.tallies()[0].taken, load.tallies()[0].sent);
}

// Connections that all come at once wait for the service to take them: a
// burst of 512 senders, each sending a small batch as soon as it is
// connected, has every batch taken, none reset because the kernel's queue
// of connections yet to be accepted was full.
TEST(CollectionServiceFairness, ABurstOfConnectionsIsQueuedNotReset) {
  CollectionServiceProcess service;
  ASSERT_GT(service.port(), 0);
  constexpr int kBurst = 512;
  const std::vector<uint8_t> batch = tabulo::test::libraryBatch(4 << 10);
  std::atomic<int> ready{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kBurst; ++i) {
    senders.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kBurst) std::this_thread::yield();
      if (tabulo::test::rawPost(service.port(), "/a", batch, false).status == 204) taken.fetch_add(1);
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(taken.load(), kBurst);
}

}  // namespace
