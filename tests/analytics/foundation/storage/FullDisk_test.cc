// The measurement database on a disk that fills up (a size-limited layer
// under SQLite, no mount): its write-ahead log leaves the space to the
// database, gives back what it held once the disk has room again, and a full
// disk never costs the file that holds the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "DatabaseTestSupport.h"
#include "SizeLimitedDisk.h"
#include "analytics/foundation/storage/GWLSqliteStore.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "platform/core/Log.h"

namespace {

namespace fs = std::filesystem;

constexpr double kFullDiskNow = 1'700'000'000.0;

class FullDiskTest : public database_test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    clock_->setNow(kFullDiskNow);
    // The directory exists before the disk is laid under it.
    ASSERT_TRUE(open());
    database_.reset();
  }
  void TearDown() override {
    database_.reset();  // its connection goes through the disk
    disk_.reset();
    DatabaseTest::TearDown();
  }
  fs::path directory() const { return fs::path(path()).parent_path(); }

  // The disk under the database's directory, with `limit` bytes (its use
  // now when none is given).
  void layDisk(std::optional<int64_t> limit = std::nullopt) {
    disk_ = std::make_unique<database_test::SizeLimitedDisk>(directory(), 0);
    setLimit(limit.value_or(disk_->used()));
  }
  void setLimit(int64_t limit) {
    limit_ = limit;
    disk_->setLimit(limit);
  }
  // Opens the database over the disk; with `toldFreeSpace` its free space is
  // what the disk has left, else the file system's (plenty).
  std::shared_ptr<GWLDatabase> openOnDisk(bool toldFreeSpace) {
    database_.reset();
    GWLDatabase::Dependencies dependencies;
    dependencies.clock = clock_;
    dependencies.remoteConfig = [config = remoteConfig_] { return config; };
    if (toldFreeSpace) {
      dependencies.freeSpace = [this](const std::string&) -> std::optional<int64_t> {
        ++looks_;
        return limit_ - disk_->used();
      };
    }
    database_ = GWLDatabase::initWithDatabaseName(kGWLDatabaseFileName, settings_, dependencies);
    return database_;
  }

  // One event as the write pipeline stores it: the day's counters and the raw
  // event in one transaction (with `count`, that many events numbered from
  // `number` in one). Whether it committed.
  bool writeEvent(int number, int count = 1) {
    platform::Error error;
    const bool written = database_->performTransaction(
        [&] {
          for (int at = number; at < number + count; ++at) {
            auto event = GWLEvent::initWithOrigin(
                "app", false, "level_" + std::to_string(at % 20), kFullDiskNow + at, 0,
                platform::Dictionary{{"score", platform::Object(at)},
                                     {"label", platform::Object(std::string(60, 'x'))}},
                GWLValueLimits{});
            auto counts = database_->dailyCounts();
            if (!counts) return false;
            counts->incrementCountsForCurrentDay(counts->day(), true, false, 1);
            if (!database_->updateDailyCounts(*counts) || !database_->insertRawEvent(event, 1, false)) return false;
          }
          return true;
        },
        &error);
    lastWriteError_ = written ? std::string() : error.toString();
    return written;
  }
  int64_t logSize() const {
    std::error_code ec;
    const auto size = fs::file_size(path() + "-wal", ec);
    return ec ? 0 : static_cast<int64_t>(size);
  }
  // Opens the database on a disk with room, writes one event (the log's
  // header is synced as the log begins) and holds the disk's syncs.
  bool openWithSyncsHeld() {
    layDisk(int64_t{1} << 30);
    if (!openOnDisk(/*toldFreeSpace=*/false) || !writeEvent(0)) return false;
    disk_->holdSyncs();
    return true;
  }
  // Whether the log is well past where checkpoints begin in the background
  // (it is still short of the regular checkpoint).
  bool logPastWhereCheckpointsBegin() const {
    constexpr int64_t kFrameBytes = 24 + 4096;
    return logSize() >= (kGWLSqliteStoreBackgroundCheckpointFrames + 200) * kFrameBytes;
  }
  int64_t rawEvents() { return database_->sqliteStore()->rowCountForTableWithName("raw_events").value_or(-1); }

  platform::log::ScopedCapture capture_;  // the failed commits' lines stay out of the test's output
  std::unique_ptr<database_test::SizeLimitedDisk> disk_;
  int64_t limit_ = 0;
  int looks_ = 0;  // questions for the free space
  std::string lastWriteError_;  // why the last writeEvent failed
};

// With room for the database but not for a log grown to its usual
// checkpoint size, the log is checkpointed early: nearly everything written
// fits, where a log never checkpointed filled the disk after a hundred events.
TEST_F(FullDiskTest, ALogOnANearlyFullDiskStaysSmallSoTheDatabaseHoldsWhatItCan) {
  layDisk(384 * 1024);
  ASSERT_TRUE(openOnDisk(/*toldFreeSpace=*/true));
  int stored = 0;
  int64_t largestLog = 0;
  for (int i = 0, failures = 0; i < 1200 && failures < 10; ++i) {
    const bool written = writeEvent(i);
    stored += written;
    failures = written ? 0 : failures + 1;
    largestLog = std::max(largestLog, logSize());
  }
  EXPECT_GT(stored, 600) << "a log left to grow filled this disk after 30 events";
  EXPECT_EQ(rawEvents(), stored);
  EXPECT_LE(largestLog, 192 * 1024) << "the log never takes much of the disk";
}

// On a disk with room the log runs at least to where its checkpoints begin
// (in the background), and at most to its regular checkpoint, which fits
// under its limit: it is reused from its start, not grown on without end nor
// cut back and grown again at every checkpoint.
TEST_F(FullDiskTest, OnADiskWithRoomTheLogIsCheckpointedWithinItsLimit) {
  layDisk(int64_t{1} << 30);
  ASSERT_TRUE(openOnDisk(/*toldFreeSpace=*/true));
  int64_t largestLog = 0;
  int64_t previousLog = 0;
  int cutBack = 0;
  for (int i = 0; i < 2500; ++i) {
    ASSERT_TRUE(writeEvent(i)) << lastWriteError_;
    const int64_t size = logSize();
    cutBack += size < previousLog;
    previousLog = size;
    largestLog = std::max(largestLog, size);
  }
  EXPECT_EQ(rawEvents(), 2500);
  EXPECT_GE(largestLog, int64_t{kGWLSqliteStoreBackgroundCheckpointFrames} * 4096) << "checkpointed early";
  EXPECT_LE(largestLog, kGWLSqliteStoreJournalSizeLimit);
  EXPECT_EQ(cutBack, 0) << "the log was cut back below its regular size";
}

// A checkpoint waits for the disk (its file syncs) on a connection of its
// own: the writes go on meanwhile, up to the regular checkpoint, which waits
// for it and takes what it left, so the log is still reused within its limit.
TEST_F(FullDiskTest, WritesGoOnWhileACheckpointWaitsForTheDisk) {
  ASSERT_TRUE(openWithSyncsHeld());
  int written = 1;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!logPastWhereCheckpointsBegin() && writeEvent(written)) {
      ++written;
    }
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto waitUntil = [&](auto&& condition) {
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  waitUntil([&] { return disk_->heldSyncs() > 0 || done; });
  const bool checkpointWaited = disk_->heldSyncs() == 1;
  waitUntil([&] { return done.load(); });
  const bool writesWentOn = done;
  disk_->releaseSyncs();
  writer.join();
  EXPECT_TRUE(checkpointWaited) << "no checkpoint under way";
  EXPECT_TRUE(writesWentOn) << "the writes waited for the checkpoint";
  EXPECT_EQ(rawEvents(), written) << lastWriteError_;

  int64_t largestLog = 0;
  for (int i = written; i < 2500; ++i) {
    ASSERT_TRUE(writeEvent(i)) << lastWriteError_;
    largestLog = std::max(largestLog, logSize());
  }
  EXPECT_EQ(rawEvents(), 2500);
  EXPECT_LE(largestLog, kGWLSqliteStoreJournalSizeLimit);
}

// Larger transactions leave the log to the regular checkpoint: beside a
// checkpoint in the background they ran slower than they gain from it.
TEST_F(FullDiskTest, LargerTransactionsBeginNoCheckpointInTheBackground) {
  ASSERT_TRUE(openWithSyncsHeld());
  int written = 1;
  while (!logPastWhereCheckpointsBegin()) {
    ASSERT_TRUE(writeEvent(written, 200)) << lastWriteError_;  // twenty pages or so
    written += 200;
  }
  // A checkpoint would have begun at once and be waiting for its first sync.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(disk_->heldSyncs(), 0);
  disk_->releaseSyncs();
  EXPECT_EQ(rawEvents(), written);
}

// Events committed one at a time past where checkpoints begin in the
// background: a checkpoint is asked for every few dozen of them, not at each
// commit. One asked for at each commit rarely catches up with the next, so
// they ran back to back on a slow disk, two file syncs every few events.
TEST_F(FullDiskTest, EventsOneAtATimeAskForACheckpointEveryFewDozen) {
  layDisk(int64_t{1} << 30);
  ASSERT_TRUE(openOnDisk(/*toldFreeSpace=*/false));
  int written = 0;
  while (!logPastWhereCheckpointsBegin()) ASSERT_TRUE(writeEvent(written++)) << lastWriteError_;
  database_->sqliteStore()->waitForBackgroundCheckpoint();
  disk_->setSyncDelay(std::chrono::milliseconds(1));
  const int64_t syncsBefore = disk_->syncs();
  constexpr int kEvents = 300;  // two to four pages each
  for (int i = 0; i < kEvents; ++i, ++written) {
    ASSERT_TRUE(writeEvent(written)) << lastWriteError_;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  database_->sqliteStore()->waitForBackgroundCheckpoint();
  // Two syncs a checkpoint (the log's, the database's), and a few to spare.
  // Asked for at each commit, they were over a hundred.
  constexpr int kMostCheckpoints = kEvents * 4 / 64;  // one per 64 pages
  EXPECT_LE(disk_->syncs() - syncsBefore, 2 * kMostCheckpoints + 6);
  EXPECT_EQ(rawEvents(), written);
}

// The free space is asked for often while the disk nears the low mark, and
// seldom while it has ample room, where each question would only cost a
// system call: a log growing between two questions cannot reach the mark.
TEST_F(FullDiskTest, TheFreeSpaceIsAskedForOftenOnlyNearTheLowMark) {
  layDisk(int64_t{1} << 30);
  ASSERT_TRUE(openOnDisk(/*toldFreeSpace=*/true));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(writeEvent(i)) << lastWriteError_;  // two pages each
  EXPECT_GE(looks_, 1);
  EXPECT_LE(looks_, 5) << "asked every few pages of a log on a disk with a gigabyte free";

  setLimit(disk_->used() + 2 * kGWLSqliteStoreLowSpaceBytes);
  looks_ = 0;
  for (int i = 500; i < 1000; ++i) ASSERT_TRUE(writeEvent(i)) << lastWriteError_;
  EXPECT_GE(looks_, 40) << "asked as seldom as with ample room, with only twice the low mark free";
  EXPECT_EQ(rawEvents(), 1000);
}

// The file system cannot tell the disk is nearly full (a quota): the first
// failed commit shows it. The log then goes into the database as soon as
// there is room for it, and stays short.
TEST_F(FullDiskTest, AfterAFullDiskTheLogGivesItsSpaceBackOnceTheDatabaseCanTakeIt) {
  layDisk(512 * 1024);
  ASSERT_TRUE(openOnDisk(/*toldFreeSpace=*/false));
  int stored = 0;
  int i = 0;
  for (int failures = 0; i < 400 && failures < 10; ++i) {
    const bool written = writeEvent(i);
    stored += written;
    failures = written ? 0 : failures + 1;
  }
  ASSERT_LT(stored, i) << "the disk filled up";
  ASSERT_GT(disk_->refusedWrites(), 0);

  setLimit(limit_ + 256 * 1024);  // space freed
  int storedAfter = 0;
  for (int end = i + 1000; i < end; ++i) storedAfter += writeEvent(i);
  EXPECT_EQ(storedAfter, 1000) << "not the few the freed space could hold as log";
  EXPECT_LE(logSize(), 256 * 1024);
  EXPECT_EQ(rawEvents(), stored + storedAfter);
}

// An older database needs its tables completed when it opens; on a full disk
// it cannot be, and the file, with the events it holds, stays for the next
// opening instead of being taken for an unusable one.
TEST_F(FullDiskTest, ADatabaseThatCannotBeCompletedOnAFullDiskKeepsItsFile) {
  database_test::rawSQL(path(), "DROP INDEX raw_events_realtime; ALTER TABLE raw_events DROP COLUMN is_realtime");
  database_test::rawSQL(path(),
                        "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) VALUES "
                        "('kept', 1700000000.0, 1, x'01'), ('kept', 1700000001.0, 1, x'01')");
  layDisk();  // not a byte more than the file takes
  EXPECT_FALSE(openOnDisk(false));
  ASSERT_TRUE(fs::exists(path()));
  setLimit(limit_ + 256 * 1024);
  ASSERT_TRUE(openOnDisk(false));
  EXPECT_EQ(rawEvents(), 2);
}

}  // namespace
