// The service's memory for an upload stays in proportion to the batch's
// inflated bytes, whatever its shape: half a mebibyte of empty bundles,
// events or parameters, plain or gzip-compressed (the compressed body is a
// few kilobytes), is refused as undecodable (400) with the process's peak
// resident memory risen by at most the wire layer's decode bound (64 bytes
// per inflated byte and 64 KiB), plus the inflated body the service holds
// (three times its size while its buffer grows) and 4 MiB for the
// connection and what the process's allocator keeps besides.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CollectionServiceProcess.h"
#include "LibraryBatches.h"
#include "LoopbackHTTP.h"
#include "UploadLoad.h"
#include "analytics/wire/NANO.h"
#include "analytics/wire/NANOMessageBase.h"
#include "analytics/wire/WireMessages.h"
#include "platform/compression/Gzip.h"

namespace {

using tabulo::test::CollectionServiceProcess;
using tabulo::test::emptyItems;
using tabulo::test::exchange;
using tabulo::test::libraryBatch;
using tabulo::test::UploadLoad;
using tabulo::test::wrapped;

constexpr size_t kInput = 512 * 1024;

#if defined(__SANITIZE_ADDRESS__)
// Shadow memory and redzones: an eighth and more of what the program takes.
constexpr double kSanitizerShare = 1.25;
#elif defined(__SANITIZE_THREAD__)
// The race detector's shadow: four times what the program touches, and more.
constexpr double kSanitizerShare = 6;
#else
constexpr double kSanitizerShare = 1;
#endif

#if defined(__SANITIZE_ADDRESS__)
// Memory freed one after another is kept for a while (its quarantine, 256 MiB
// by default) before it is used again.
constexpr size_t kFreedButKept = size_t{256} << 20;
#else
constexpr size_t kFreedButKept = 0;
#endif

// A field of the process's /proc status, in bytes (its kB times 1024).
size_t statusBytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Starts the peak resident size over from the current one.
bool restartPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// Every batch of the library's up to the cap is taken, plain and gzip: the
// largest the library may be set to send (10 MiB of bundles) and the largest
// the service takes (16 MB). Each raises the service's peak resident memory
// by at most the decode budget (240 MiB) and 32 MiB besides, for the
// connection and the batch's encoding as it is recorded.
TEST(CollectionServiceMemory, TheLibrarysBatchesUpToTheCapAreTakenPlainAndGzip) {
  CollectionServiceProcess service;
  ASSERT_GT(service.port(), 0);
  for (const double mebibytes : {1.0, 10.0, 15.9}) {
    const std::vector<uint8_t> batch = libraryBatch(static_cast<size_t>(mebibytes * (1 << 20)));
    for (bool gzip : {false, true}) {
      SCOPED_TRACE(std::to_string(mebibytes) + (gzip ? " MiB, gzip" : " MiB, plain"));
      std::vector<uint8_t> body = batch;
      platform::HVUNetwork::Headers headers;
      if (gzip) {
        body = *platform::gzip(batch);
        headers = {{"Content-Encoding", "gzip"}};
      }
      ASSERT_TRUE(restartPeak(service.pid()));
      const size_t before = statusBytes(service.pid(), "VmRSS");
      EXPECT_EQ(exchange("POST", service.url("/a"), body, headers).status, 204);
      const size_t risen = statusBytes(service.pid(), "VmHWM") - before;
      std::printf("the library's batch of %zu bytes%s: peak resident size risen by %zu bytes (%.1f per batch byte)\n",
                  batch.size(), gzip ? " (gzip)" : "", risen,
                  static_cast<double>(risen) / static_cast<double>(batch.size()));
      EXPECT_LE(static_cast<double>(risen), kSanitizerShare * ((240 << 20) + (32 << 20)) + kFreedButKept);
    }
  }
}

TEST(CollectionServiceMemory, EmptySubMessagesTakeMemoryInProportionToTheInflatedBatch) {
  CollectionServiceProcess service;
  ASSERT_GT(service.port(), 0);
  struct Shape {
    const char* name;
    std::vector<uint8_t> batch;
  };
  const Shape shapes[] = {
      {"empty bundles", emptyItems(0x0A, kInput)},
      {"empty events in a bundle", wrapped(0x0A, emptyItems(0x12, kInput))},
      {"empty parameters in an event", wrapped(0x0A, wrapped(0x12, emptyItems(0x0A, kInput)))},
  };
  for (const Shape& shape : shapes) {
    for (bool gzip : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) + (gzip ? ", gzip" : ", plain"));
      std::vector<uint8_t> body = shape.batch;
      platform::HVUNetwork::Headers headers;
      if (gzip) {
        auto compressed = platform::gzip(shape.batch);
        ASSERT_TRUE(compressed);
        body = *compressed;
        headers = {{"Content-Encoding", "gzip"}};
      }
      ASSERT_TRUE(restartPeak(service.pid()));
      const size_t before = statusBytes(service.pid(), "VmRSS");
      EXPECT_EQ(exchange("POST", service.url("/a"), body, headers).status, 400);
      const size_t risen = statusBytes(service.pid(), "VmHWM") - before;
      const double bound = kSanitizerShare * static_cast<double>(NANODecodeMemoryBound(shape.batch.size()) +
                                                                 3 * shape.batch.size() + (4 << 20));
      std::printf("%s%s: %zu bytes on the wire, peak resident size risen by %zu bytes (%.1f per batch byte)\n",
                  shape.name, gzip ? " (gzip)" : "", body.size(), risen,
                  static_cast<double>(risen) / static_cast<double>(shape.batch.size()));
      EXPECT_LE(static_cast<double>(risen), bound);
    }
  }
  // The service still takes batches.
  EXPECT_EQ(exchange("POST", service.url("/a"), wrapped(0x0A, {0x08, 0x01})).status, 204);
}

// Four uploads at once, each 16 KiB of gzip inflating to 16 MiB of empty
// bundles (the most an upload may inflate to): each looks at its batch's
// first part before it reserves for the whole, and is refused there (400),
// so the four raise the process's peak resident memory by at most 256 MiB
// together, where each alone would have had a decode bound of 1 GiB.
TEST(CollectionServiceMemory, UploadsInflatedAtOnceShareOneDecodeBudget) {
  CollectionServiceProcess service;
  ASSERT_GT(service.port(), 0);
  constexpr size_t kInflated = 16 << 20;
  const std::optional<std::vector<uint8_t>> body = platform::gzip(emptyItems(0x0A, kInflated), 9);
  ASSERT_TRUE(body);
  EXPECT_LE(body->size(), 17u << 10);
  ASSERT_TRUE(restartPeak(service.pid()));
  const size_t before = statusBytes(service.pid(), "VmRSS");
  std::vector<std::thread> uploads;
  std::vector<int> statuses(4);
  for (int& status : statuses) {
    uploads.emplace_back([&] { status = exchange("POST", service.url("/a"), *body, {{"Content-Encoding", "gzip"}}).status; });
  }
  for (auto& upload : uploads) upload.join();
  const size_t risen = statusBytes(service.pid(), "VmHWM") - before;
  std::printf("four gzip uploads of 16 MiB of empty bundles at once: peak resident size risen by %zu bytes\n", risen);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 4) << "each refused as undecodable, none put off";
  EXPECT_LE(static_cast<double>(risen), kSanitizerShare * (256 << 20) + kFreedButKept);
}

// The library's uploads go on beside 32 senders of compressed bombs (16 KiB
// bodies that inflate to 16 MiB of empty bundles, sent again as soon as each
// is answered): a bomb that came first holds the line only while it looks at
// its first part, and is refused there; so each upload of the library's is
// answered 204, the middle one within 2 s.
TEST(CollectionServiceMemory, TheLibrarysUploadsGoOnBesideCompressedBombs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers make every decode several times slower: half the senders, more time.
  constexpr double kMedianSeconds = 10;
  constexpr int kSenders = 16;
#else
  constexpr double kMedianSeconds = 2;
  constexpr int kSenders = 32;
#endif
  CollectionServiceProcess service;
  ASSERT_GT(service.port(), 0);
  const std::optional<std::vector<uint8_t>> bomb = platform::gzip(emptyItems(0x0A, 16 << 20), 9);
  const std::optional<std::vector<uint8_t>> upload = platform::gzip(libraryBatch(64 << 10));
  ASSERT_TRUE(bomb && upload);
  const platform::HVUNetwork::Headers gzip = {{"Content-Encoding", "gzip"}};
  std::atomic<bool> done{false};
  std::atomic<int> bombs{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      while (!done) {
        const int status = exchange("POST", service.url("/a"), *bomb, gzip).status;
        if (status == 400 || status == 503) ++bombs;
      }
    });
  }
  while (bombs < kSenders) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<double> seconds;
  for (int i = 0; i < 24; ++i) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange("POST", service.url("/a"), *upload, gzip).status, 204);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  done = true;
  for (auto& sender : senders) sender.join();
  std::sort(seconds.begin(), seconds.end());
  std::printf("24 uploads beside %d senders of bombs (%d bombs refused): median %.3f s, slowest %.3f s\n",
              kSenders, bombs.load(), seconds[seconds.size() / 2], seconds.back());
  EXPECT_LE(seconds[seconds.size() / 2], kMedianSeconds);
}

// What an upload took goes back to the system when it is answered, whichever
// of the service's threads served it: uploads one after another, each on a
// connection of its own, leave the resident size where it was (within 32 MB),
// where each thread's heap would otherwise keep what its last upload took.
TEST(CollectionServiceMemory, WhatAnUploadTookIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps what is freed for a while (its quarantine and caches), by design";
#endif
  CollectionServiceProcess service;
  ASSERT_GT(service.port(), 0);
  const std::optional<std::vector<uint8_t>> body = platform::gzip(emptyItems(0x0A, kInput / 4));
  ASSERT_TRUE(body);
  EXPECT_EQ(exchange("POST", service.url("/a"), *body, {{"Content-Encoding", "gzip"}}).status, 400);
  const size_t before = statusBytes(service.pid(), "VmRSS");
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(exchange("POST", service.url("/a"), *body, {{"Content-Encoding", "gzip"}}).status, 400);
  }
  const size_t after = statusBytes(service.pid(), "VmRSS");
  std::printf("16 uploads one after another: resident size from %zu to %zu bytes\n", before, after);
  EXPECT_LE(static_cast<double>(after), static_cast<double>(before) + kSanitizerShare * (32 << 20));
}

// The most the service holds beside its decode budget, the bound its tests
// hold it to: the free memory each of its 2 heaps keeps at its top while
// uploads come (32 MiB each, tools/collection_service/main.cc), and the rest
// for its threads, the HTTP library's buffers for each connection and what
// lies free between the heaps' buffers.
constexpr size_t kBudgetBytes = size_t{240} << 20;
constexpr size_t kFixedOverheadBytes = size_t{160} << 20;

// Senders of the library's plain batches of 10 and 15.9 MiB (in turns), each
// retrying after a 503 as Retry-After says, until each has begun its first
// batch and finished it.
std::vector<tabulo::test::UploadLoad::Tally> plainLoad(int port, int senders) {
  tabulo::test::UploadLoad load(port);
  std::vector<tabulo::test::UploadLoad::Batch> batches;
  for (const double mebibytes : {10.0, 15.9}) {
    batches.push_back({std::to_string(mebibytes) + " MiB", std::make_shared<const std::vector<uint8_t>>(
                                                              libraryBatch(static_cast<size_t>(mebibytes * (1 << 20))))});
  }
  load.add(senders, batches, false, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  load.stop();
  return load.tallies();
}

// Every buffer an upload holds, from its body's first byte, is counted in
// the decode budget: 32 senders of the library's plain batches of 10 and
// 15.9 MiB at once, the service under a 2 GiB address-space limit, have
// every batch taken (none answered 500 or dropped), and the service's peak
// resident size stays within the budget and its fixed overhead. (Under a
// sanitizer, whose shadow takes terabytes of address space, no limit and
// fewer senders.)
TEST(CollectionServiceMemory, ManyPlainSendersOfTheLargestBatchesStayWithinTheBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kSenders = 4;
#else
  constexpr int kSenders = 32;
#endif
  CollectionServiceProcess service;
  ASSERT_GT(service.port(), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const rlimit limit{rlim_t{2} << 30, rlim_t{2} << 30};
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_AS, &limit, nullptr), 0);
#endif
  ASSERT_TRUE(restartPeak(service.pid()));
  for (const auto& tally : plainLoad(service.port(), kSenders)) {
    std::printf("%d plain senders: %s batches taken %zu/%zu, wait p50 %.2f s, max %.2f s, 503s %zu\n", kSenders,
                tally.label.c_str(), tally.taken, tally.sent, tabulo::test::quantile(tally.waits, 0.5),
                tabulo::test::quantile(tally.waits, 1), tally.busy);
    EXPECT_EQ(tally.taken, tally.sent) << tally.label;
    EXPECT_EQ(tally.refused, 0u) << tally.label << ": answered otherwise than 204 or 503, or not at all";
    EXPECT_GT(tally.taken, 0u) << tally.label;
  }
  const size_t peak = statusBytes(service.pid(), "VmHWM");
  std::printf("peak resident size %zu MB, peak address space %zu MB\n", peak >> 20,
              statusBytes(service.pid(), "VmPeak") >> 20);
  EXPECT_LE(static_cast<double>(peak), kSanitizerShare * (kBudgetBytes + kFixedOverheadBytes) + kFreedButKept);
}

// Once a load ends, the memory its uploads took goes back to the system:
// within 10 s the service's resident size is back within 64 MB of what it
// held before the load, whatever the load was. What the heaps keep at their
// tops is given back only as far as their threads free more, so a load that
// leaves each heap's top full (one sender of the largest batches beside
// senders of bombs, which every heap serves) is the one that shows it.
TEST(CollectionServiceMemory, ResidentSizeComesBackAfterALoad) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps what is freed for a while (its quarantine and caches), by design";
#endif
  const auto bomb =
      std::make_shared<const std::vector<uint8_t>>(*platform::gzip(emptyItems(0x0A, 16 << 20), 9));
  std::vector<tabulo::test::UploadLoad::Batch> largest;
  for (const double mebibytes : {1.0, 5.0, 10.0, 15.9}) {
    largest.push_back({std::to_string(mebibytes) + " MiB", std::make_shared<const std::vector<uint8_t>>(
                                                              libraryBatch(static_cast<size_t>(mebibytes * (1 << 20))))});
  }
  struct Load {
    const char* name;
    std::function<void(int port)> run;
  };
  const Load loads[] = {
      {"16 plain senders, then 16 gzip senders",
       [](int port) {
         for (const auto& tally : plainLoad(port, 16)) EXPECT_EQ(tally.taken, tally.sent) << tally.label;
         UploadLoad gzipLoad(port);
         gzipLoad.add(16, "gzip 5 MiB",
                      std::make_shared<const std::vector<uint8_t>>(*platform::gzip(libraryBatch(5 << 20))), true,
                      true);
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
         gzipLoad.stop();
       }},
      {"one plain sender of 1 to 15.9 MiB beside 16 senders of bombs",
       [&](int port) {
         UploadLoad load(port);
         load.add(16, "bomb", bomb, true, false);
         load.add(1, largest, false, true);
         std::this_thread::sleep_for(std::chrono::seconds(3));
         load.stop();
         for (const auto& tally : load.tallies()) {
           if (tally.label != "bomb") {
             EXPECT_EQ(tally.taken, tally.sent) << tally.label;
           }
         }
       }},
  };
  for (const Load& load : loads) {
    SCOPED_TRACE(load.name);
    CollectionServiceProcess service;
    ASSERT_GT(service.port(), 0);
    const size_t before = statusBytes(service.pid(), "VmRSS");
    load.run(service.port());
    const size_t loaded = statusBytes(service.pid(), "VmHWM");
    const auto ended = std::chrono::steady_clock::now();
    size_t after = statusBytes(service.pid(), "VmRSS");
    while (after > before + (64 << 20) && std::chrono::steady_clock::now() - ended < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after = statusBytes(service.pid(), "VmRSS");
    }
    std::printf("%s: resident size %zu MB before, %zu MB at its peak, %zu MB after it (%.1f s)\n", load.name,
                before >> 20, loaded >> 20, after >> 20,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count());
    EXPECT_LE(after, before + (64 << 20));
  }
}

}  // namespace
