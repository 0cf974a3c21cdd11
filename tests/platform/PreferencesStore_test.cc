/*
 * Tests the preferences store against a temporary directory, a manual clock and a serial queue, so
 * that delayed writes happen only when a test moves the clock and flushes the queue. Each test
 * reaches one global configuration through standard(), suite() or
 * suiteSettingAsideUnreadableFile(), which share one instance per suite name, or builds its own
 * store on a chosen path with create(). Tests check the written file by reopening it with a fresh
 * store or by parsing it directly. Fault and counting hooks on atomic writes are installed per
 * test and cleared in TearDown.
 */
#include "platform/storage/PreferencesStore.h"

#include <gtest/gtest.h>

#include <fstream>

#include <atomic>
#include <thread>

#include "platform/TestSupport.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"
#include "platform/storage/AtomicFile.h"
#include "platform/storage/PropertyList.h"

namespace platform {
namespace {

// Fixture that points the global store at a fresh scratch directory and a clock that moves only
// when a test moves it.
class PreferencesStoreTest : public ::testing::Test {
 protected:
  // Resets first, so that no shared suite instance or configuration from an earlier test survives
  // into this one.
  void SetUp() override {
    PreferencesStore::resetForTesting();
    PreferencesStore::Configuration config;
    config.directory = scratch.path();
    config.applicationDomain = "com.halcyra.tabulo";
    // With a manual clock, scheduled writes wait for advance() and never fire on their own.
    config.clock = clock;
    config.queue = queue;
    PreferencesStore::configure(config);
  }
  void TearDown() override {
    // Both hooks are global, so clearing them here keeps one test's fault or counter out of the
    // next.
    setAtomicWriteHookForTesting(nullptr);
    setAtomicWriteFaultForTesting(nullptr);
    PreferencesStore::resetForTesting();
  }

  // Moves the clock and runs what the timers posted.
  void advance(double seconds) {
    // Moving the clock only posts due timers to the queue; the flush is what runs them.
    clock->advance(seconds);
    queue->flush();
  }

  std::string path(const std::string& suite) const { return scratch / (suite + ".plist"); }
  std::optional<Object> onDisk(const std::string& suite) const { return PropertyList::readFile(path(suite)); }
  // A store on the same file, as a later process would open it.
  std::shared_ptr<PreferencesStore> reopen(const std::string& suite) const {
    // Unlike suite(), which hands back the shared instance, create() builds a new store that reads
    // the file from disk.
    return PreferencesStore::create(suite, path(suite), clock, queue);
  }
  void countWrites() {
    // Counts every atomic write and returns true so that the write still goes ahead, as the
    // reopened reads show.
    setAtomicWriteHookForTesting([this](const std::string&) {
      ++writes;
      return true;
    });
  }

  testing::ScratchDirectory scratch;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SerialQueue> queue = SerialQueue::create("preferences-test");
  // Atomic because the hook can run on the queue's thread while the test thread reads the count.
  std::atomic<int> writes{0};
};

// The suite's file is written the configured delay (0.1 s) after a change;
// storing what is already stored, or removing what is absent, is no change.
TEST_F(PreferencesStoreTest, AChangeIsWrittenShortlyAfterAndNoChangeWritesNothing) {
  countWrites();
  auto defaults = PreferencesStore::standard();
  defaults->setInteger(1, "k");
  // At 0.09 s the 0.1 s delay has not yet passed; the next 0.01 s reaches it exactly.
  advance(0.09);
  EXPECT_EQ(writes, 0);
  advance(0.01);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(reopen("com.halcyra.tabulo")->integerForKey("k"), 1);

  defaults->setInteger(1, "k");
  defaults->removeObjectForKey("absent");
  defaults->removeObjectsForKeys({"absent"});
  // None of the three calls changed anything, so none of them scheduled a timer.
  EXPECT_EQ(clock->pendingCalls(), 0u);
  advance(1);
  EXPECT_EQ(writes, 1);
}

TEST_F(PreferencesStoreTest, SynchronizeWritesAtOnceAndSaysWhetherItReachedTheDisk) {
  countWrites();
  auto suite = PreferencesStore::suite("GWLExperimentSuiteName");
  // A clean suite reports success without touching the disk.
  EXPECT_TRUE(suite->synchronize());  // nothing to write
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(suite->setString("v", "k"));
  EXPECT_TRUE(suite->synchronize());
  EXPECT_EQ(writes, 1);
  // Writing at once cancels the pending delayed write, so advancing the clock later writes nothing
  // more.
  EXPECT_EQ(clock->pendingCalls(), 0u);  // the delayed write is no longer needed
  EXPECT_EQ(reopen("GWLExperimentSuiteName")->stringForKey("k"), "v");

  // A directory that cannot be written: false, and the change stays pending.
  auto lost = PreferencesStore::create("lost", scratch / "missing/lost.plist", clock, queue);
  lost->setBool(true, "k");
  Error error;
  EXPECT_FALSE(lost->synchronize(&error));
  // The parent directory does not exist, so the write fails with the POSIX error.
  EXPECT_EQ(error.code, ENOENT);
  std::filesystem::create_directory(scratch / "missing");
  // The change was kept pending, so once the directory exists the same call writes it.
  EXPECT_TRUE(lost->synchronize());
  EXPECT_TRUE(PreferencesStore::create("lost", scratch / "missing/lost.plist", clock, queue)->boolForKey("k"));

  // An empty path gives a store that holds values only in memory.
  auto memoryOnly = PreferencesStore::create("memory", "", clock, queue);
  memoryOnly->setBool(true, "k");
  EXPECT_TRUE(memoryOnly->boolForKey("k"));
  EXPECT_FALSE(memoryOnly->synchronize(&error));
  EXPECT_EQ(error.code, PreferencesStore::kNoStorage);
}

TEST_F(PreferencesStoreTest, TypedReadsConvertNumbersAndRefuseOtherKinds) {
  auto s = PreferencesStore::standard();
  s->setBool(true, "bool");
  s->setInteger(-7, "int");
  s->setDouble(2.75, "double");
  s->setDouble(1e300, "huge");
  EXPECT_TRUE(s->setString("12", "string"));
  EXPECT_TRUE(s->setData(Bytes{1, 2}, "data"));
  EXPECT_TRUE(s->setArray(Array{1, "a"}, "array"));
  EXPECT_TRUE(s->setDictionary(Dictionary{{"x", 1}}, "dict"));

  EXPECT_EQ(s->integerForKey("bool"), 1);
  // 2.75 is truncated to 2, not rounded to 3.
  EXPECT_EQ(s->integerForKey("double"), 2);
  // 1e300 is beyond int64_t, so the read saturates at the largest value.
  EXPECT_EQ(s->integerForKey("huge"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(s->integerForKey("string"), 0);  // a string is not a number
  EXPECT_EQ(s->integerForKey("absent"), 0);
  EXPECT_DOUBLE_EQ(s->doubleForKey("int"), -7.0);
  // A non-zero integer reads as true; data is no number, so it reads as false.
  EXPECT_TRUE(s->boolForKey("int"));
  EXPECT_FALSE(s->boolForKey("data"));

  EXPECT_EQ(s->stringForKey("string"), "12");
  EXPECT_FALSE(s->stringForKey("int"));
  EXPECT_EQ(s->dataForKey("data"), (Bytes{1, 2}));
  EXPECT_FALSE(s->dataForKey("string"));
  EXPECT_EQ(s->arrayForKey("array"), (Array{1, "a"}));
  EXPECT_FALSE(s->arrayForKey("dict"));
  EXPECT_EQ(s->dictionaryForKey("dict"), (Dictionary{{"x", 1}}));
  EXPECT_EQ(s->objectForKey("bool"), Object(true));  // kinds stay apart

  ASSERT_TRUE(s->synchronize());
  auto later = reopen("com.halcyra.tabulo");
  // Every key, of every kind, reads back equal from a fresh store on the written file.
  for (const auto& key : s->keys()) EXPECT_EQ(later->objectForKey(key), s->objectForKey(key)) << key;

  // Setting null removes.
  EXPECT_TRUE(s->setObject(nullptr, "bool"));
  EXPECT_FALSE(s->objectForKey("bool"));
  s->removeObjectsForKeys(s->keys());
  EXPECT_TRUE(s->keys().empty());
}

TEST_F(PreferencesStoreTest, InvalidKeysAndValuesStoreNothing) {
  auto s = PreferencesStore::standard();
  Error error;
  // An empty key is refused.
  EXPECT_FALSE(s->setObject(1, "", &error));
  EXPECT_EQ(error.code, PreferencesStore::kInvalidKey);
  // A null anywhere inside a container makes the whole value invalid.
  EXPECT_FALSE(s->setObject(Array{1, nullptr}, "k", &error));
  EXPECT_EQ(error.code, PreferencesStore::kInvalidValue);
  // A string with an embedded NUL is refused as well.
  EXPECT_FALSE(s->setString(std::string("a\0b", 3), "k", &error));
  EXPECT_TRUE(s->keys().empty());
  // A refused set schedules no write.
  EXPECT_EQ(clock->pendingCalls(), 0u);
}

TEST_F(PreferencesStoreTest, RegisteredDefaultsAnswerButAreNeverWritten) {
  auto s = PreferencesStore::standard();
  // Registered defaults answer reads but are not stored values, so keys() stays empty and the file
  // never holds them.
  s->registerDefaults({{"SEND_USAGE_DATA", true}});
  EXPECT_TRUE(s->boolForKey("SEND_USAGE_DATA"));
  EXPECT_TRUE(s->keys().empty());
  s->setBool(false, "DID_REQUEST");
  ASSERT_TRUE(s->synchronize());
  // The file holds only the key that was set.
  EXPECT_EQ(*onDisk("com.halcyra.tabulo"), Object(Dictionary{{"DID_REQUEST", false}}));

  // A stored value wins over the registered one; removing it brings it back.
  s->setBool(false, "SEND_USAGE_DATA");
  EXPECT_FALSE(s->boolForKey("SEND_USAGE_DATA"));
  s->removeObjectForKey("SEND_USAGE_DATA");
  EXPECT_TRUE(s->boolForKey("SEND_USAGE_DATA"));
}

TEST_F(PreferencesStoreTest, OneSharedStatePerSuiteName) {
  auto app = PreferencesStore::standard();
  // An empty name and the application domain both resolve to the standard suite's instance.
  EXPECT_EQ(PreferencesStore::suite(""), app);
  EXPECT_EQ(PreferencesStore::suite("com.halcyra.tabulo"), app);
  auto monitor = PreferencesStore::suite("com.halcyra.qrx.measurement.monitor");
  EXPECT_NE(monitor, app);
  EXPECT_EQ(PreferencesStore::suite("com.halcyra.qrx.measurement.monitor"), monitor);
  EXPECT_EQ(monitor->filePath(), path("com.halcyra.qrx.measurement.monitor"));

  // Names that are a dot, two dots, contain a path separator or contain a NUL are refused, since
  // each would not name a plain file in the directory.
  for (const std::string& bad : std::vector<std::string>{".", "..", "a/b", std::string("a\0b", 3)}) {
    Error error;
    EXPECT_FALSE(PreferencesStore::suite(bad, &error)) << bad;
    EXPECT_EQ(error.code, PreferencesStore::kInvalidSuiteName);
  }

  app->setInteger(1, "a");
  monitor->setInteger(2, "b");
  // Writes every suite that has pending changes and succeeds only if all of them reach the disk.
  EXPECT_TRUE(PreferencesStore::synchronizeAll());
  EXPECT_EQ(reopen("com.halcyra.tabulo")->integerForKey("a"), 1);
  EXPECT_EQ(reopen("com.halcyra.qrx.measurement.monitor")->integerForKey("b"), 2);
}

TEST_F(PreferencesStoreTest, AnUnreadableFileIsKeptWhereItIsUntilItIsSetAside) {
  // One input is not a property list at all; the other parses but has an array where a dictionary
  // must be.
  const std::string cases[] = {
      "not a property list",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>1</integer></array></plist>",  // no dictionary
  };
  for (const auto& bytes : cases) {
    PreferencesStore::resetForTesting();
    SetUp();
    // Empties the directory so that the prepared file is the only thing the store finds there.
    std::filesystem::remove_all(scratch.path());
    std::filesystem::create_directory(scratch.path());
    testing::writeFile(path("com.halcyra.tabulo"), bytes);

    log::ScopedCapture capture;
    auto s = PreferencesStore::standard();
    EXPECT_TRUE(s->loadFailed());
    EXPECT_TRUE(s->keys().empty());
    EXPECT_TRUE(capture.sink().contains("Cannot read preferences file"));
    for (const auto& record : capture.sink().records()) {
      EXPECT_NE(record.level, LogLevel::Error) << record.message;  // kept by design: no error
      if (record.message.find("Cannot read preferences file") != std::string::npos) {
        const std::string file = path("com.halcyra.tabulo");
        // find and rfind agree only when the path occurs exactly once in the message.
        EXPECT_EQ(record.message.find(file), record.message.rfind(file)) << "the path once: " << record.message;
      }
    }
    // Reading and a clean synchronize leave the file alone.
    EXPECT_TRUE(s->synchronize());
    EXPECT_EQ(testing::readFile(path("com.halcyra.tabulo")), bytes);

    // Changes live in memory; no write reaches the file, however often it is tried.
    s->setBool(true, "DID_SHOW_INTRO");
    EXPECT_TRUE(s->boolForKey("DID_SHOW_INTRO"));
    for (int attempt = 0; attempt < 2; ++attempt) {
      Error error;
      // Each attempt is refused the same way; nothing is written over the unreadable file.
      EXPECT_FALSE(s->synchronize(&error));
      EXPECT_EQ(error.code, PreferencesStore::kUnreadableFileKept);
    }
    advance(1);  // the delayed write is refused as well, without an error logged
    EXPECT_EQ(testing::readFile(path("com.halcyra.tabulo")), bytes);
    for (const auto& record : capture.sink().records()) EXPECT_NE(record.level, LogLevel::Error) << record.message;
    // Keeping the file is no failure of the shutdown's write of every suite.
    EXPECT_TRUE(PreferencesStore::synchronizeAll());
    EXPECT_EQ(testing::readFile(path("com.halcyra.tabulo")), bytes);
    EXPECT_FALSE(std::filesystem::exists(path("com.halcyra.tabulo") + ".corrupt-1"));

    // Set aside on request; from then on the suite is written as usual.
    ASSERT_TRUE(s->setAsideUnreadableFile());
    // The first copy set aside gets the suffix .corrupt-1.
    EXPECT_EQ(s->corruptFileCopyPath(), path("com.halcyra.tabulo") + ".corrupt-1");
    EXPECT_EQ(testing::readFile(path("com.halcyra.tabulo") + ".corrupt-1"), bytes);
    EXPECT_TRUE(capture.sink().contains("Kept the unreadable preferences file"));
    ASSERT_TRUE(s->synchronize());
    EXPECT_EQ(*onDisk("com.halcyra.tabulo"), Object(Dictionary{{"DID_SHOW_INTRO", true}}));
    // A second call succeeds without copying again, so no .corrupt-2 ever appears.
    EXPECT_TRUE(s->setAsideUnreadableFile());  // only once
    s->setBool(false, "DID_SHOW_INTRO");
    ASSERT_TRUE(s->synchronize());
    EXPECT_FALSE(std::filesystem::exists(path("com.halcyra.tabulo") + ".corrupt-2"));
  }
}

// A suite only its own code writes: a damaged file is set aside as it is
// opened, with one warning naming it, and what is set from then on is written.
TEST_F(PreferencesStoreTest, ASuiteOpenedToSetAsideAnUnreadableFileStartsAfresh) {
  // Writes a valid file first, so that cutting it in half below yields a damaged one.
  auto first = PreferencesStore::suite("lib");
  first->setBool(false, "consent");
  ASSERT_TRUE(first->synchronize());
  const std::string whole = testing::readFile(path("lib"));
  // Drops the shared instance, so the next open reads the cut file from disk.
  PreferencesStore::resetForTesting();
  SetUp();
  {
    std::ofstream cut(path("lib"), std::ios::binary | std::ios::trunc);
    cut << whole.substr(0, whole.size() / 2);
  }
  log::ScopedCapture capture;
  auto s = PreferencesStore::suiteSettingAsideUnreadableFile("lib");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->isKeepingUnreadableFile());
  EXPECT_FALSE(s->objectForKey("consent")) << "starts afresh";
  // Exactly one record: the warning that names the file.
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_EQ(capture.sink().records()[0].level, LogLevel::Warning);
  EXPECT_NE(capture.sink().records()[0].message.find(path("lib")), std::string::npos);
  ASSERT_EQ(s->corruptFileCopyPath(), path("lib") + ".corrupt-1");
  EXPECT_EQ(testing::readFile(path("lib") + ".corrupt-1"), whole.substr(0, whole.size() / 2));
  s->setBool(false, "consent");
  EXPECT_TRUE(s->synchronize());
  EXPECT_EQ(reopen("lib")->objectForKey("consent"), Object(false));

  // Opened before as a plain suite that keeps the file: set aside now.
  {
    std::ofstream cut(path("kept"), std::ios::binary);
    // Only a binary property list header, with nothing after it, so the file cannot be read.
    cut << "bplist00";
  }
  auto kept = PreferencesStore::suite("kept");
  EXPECT_TRUE(kept->isKeepingUnreadableFile());
  // The already open instance is returned and sets its kept file aside at this point.
  EXPECT_EQ(PreferencesStore::suiteSettingAsideUnreadableFile("kept"), kept);
  EXPECT_FALSE(kept->isKeepingUnreadableFile());
}

TEST_F(PreferencesStoreTest, TheWriterKeepsTheSuiteWithinWhatTheReaderAccepts) {
  auto s = PreferencesStore::standard();
  s->setBool(true, "flag");
  // Leaves 4096 bytes of room below the reader's limit, less than the 8192-byte value set next.
  const size_t room = PropertyList::kMaximumSize - 4096;
  ASSERT_TRUE(s->setData(Bytes(room, 'x'), "big"));
  Error error;
  EXPECT_FALSE(s->setData(Bytes(8192, 'y'), "more", &error));
  EXPECT_EQ(error.code, PreferencesStore::kTooLarge);
  // Replacing the value with a larger one is refused too, and the old value stays.
  EXPECT_FALSE(s->setData(Bytes(room + 8192, 'x'), "big"));
  EXPECT_FALSE(s->objectForKey("more"));
  EXPECT_EQ(s->dataForKey("big")->size(), room);
  ASSERT_TRUE(s->synchronize());
  EXPECT_EQ(reopen("com.halcyra.tabulo")->dataForKey("big")->size(), room);
  // Replacing the large value with a smaller one makes room again.
  ASSERT_TRUE(s->setData(Bytes(16, 'x'), "big"));
  EXPECT_TRUE(s->setData(Bytes(8192, 'y'), "more"));

  // A file over the reader's limit is refused at opening and kept whole.
  const size_t size = PropertyList::kMaximumSize + 1;
  {
    std::ofstream out(path("over"), std::ios::binary);
    out << std::string(size, ' ');
  }
  auto over = PreferencesStore::suite("over");
  EXPECT_TRUE(over->loadFailed());
  // The error comes from the reader's limit, not from the store's own size check.
  EXPECT_EQ(over->loadError()->code, PropertyList::kTooLarge);
  over->setBool(true, "x");
  EXPECT_FALSE(over->synchronize());
  // The refused file keeps its full size; no write replaced it.
  EXPECT_EQ(std::filesystem::file_size(path("over")), size);
}

// A failed write is retried by the suite's writer; the suite tells of the
// failure when it begins and of the write that succeeds after it, once each:
// to its handler when one is set, else to the log in its own words.
TEST_F(PreferencesStoreTest, AFailedWriteIsReportedOnceAndItsRecoveryOnce) {
  // Runs once reporting to the log and once reporting to a handler.
  for (bool handled : {false, true}) {
    SCOPED_TRACE(handled);
    PreferencesStore::resetForTesting();
    SetUp();
    // The scratch directory survives the reset, so this removes the file the first pass wrote.
    std::filesystem::remove(path("library"));
    auto s = PreferencesStore::suite("library");
    std::vector<std::optional<Error>> reports;
    if (handled) s->setWriteReportHandler([&](const std::optional<Error>& failure) { reports.push_back(failure); });
    std::atomic<bool> full{true};
    // Every atomic write fails with ENOSPC while the flag is set and succeeds once it is cleared.
    setAtomicWriteFaultForTesting([&](const std::string&) { return full ? ENOSPC : 0; });
    log::ScopedCapture capture;

    s->setBool(true, "a");
    Error error;
    EXPECT_FALSE(s->synchronize(&error));
    EXPECT_EQ(error.code, ENOSPC);
    EXPECT_TRUE(s->isWriteFailing());
    EXPECT_FALSE(s->synchronize());
    // The first retry still fails, since the disk is still full.
    advance(PreferencesStore::kRetryInterval);
    full = false;
    // This retry succeeds, after three failures: the first synchronize, the second synchronize and
    // the first retry.
    advance(PreferencesStore::kRetryInterval);
    EXPECT_FALSE(s->isWriteFailing());
    EXPECT_EQ(reopen("library")->objectForKey("a"), Object(true));

    if (handled) {
      ASSERT_EQ(reports.size(), 2u);
      ASSERT_TRUE(reports[0]);
      EXPECT_EQ(reports[0]->code, ENOSPC);
      EXPECT_FALSE(reports[1]);
      // With a handler set, nothing goes to the log.
      EXPECT_TRUE(capture.sink().records().empty());
    } else {
      const auto& records = capture.sink().records();
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0].level, LogLevel::Error);
      EXPECT_TRUE(records[0].message.starts_with("Cannot write preferences suite library: ")) << records[0].message;
      EXPECT_EQ(records[1].level, LogLevel::Notice);
      EXPECT_EQ(records[1].message, "Preferences suite library written again after 3 failed writes");
    }
    setAtomicWriteFaultForTesting(nullptr);
  }
}

TEST_F(PreferencesStoreTest, WhatOneProcessWritesTheNextReads) {
  testing::ScratchDirectory data;
  const std::string file = data / "Library/Preferences/com.halcyra.tabulo.plist";
  // A separate process writes the suite under the given data directory through the helper binary.
  auto written = testing::runChild(PREFERENCES_HELPER_PATH, {data.path(), "write"});
  ASSERT_EQ(written.exitCode, 0) << written.output;

  auto s = PreferencesStore::create("com.halcyra.tabulo", file, clock, queue);
  EXPECT_FALSE(s->loadFailed());
  EXPECT_TRUE(s->boolForKey("DID_SHOW_INTRO"));
  EXPECT_EQ(s->integerForKey("RELEVANT_ACTION_COUNT_VAR3"), 2);
  EXPECT_EQ(s->objectForKey("ratio"), Object(0.25));
  EXPECT_EQ(s->dataForKey("Persisted_Files"), (Bytes{'[', ']'}));
  // The half second of the date survives the trip between processes.
  EXPECT_EQ(s->objectForKey("when"), Object(Date{1'700'000'000.5}));

  // A process that dies between writing and renaming leaves the old file.
  const std::string before = testing::readFile(file);
  auto crashed = testing::runChild(PREFERENCES_HELPER_PATH, {data.path(), "crash"});
  // Exit code 3 is how the helper ends when it dies between writing and renaming.
  EXPECT_EQ(crashed.exitCode, 3) << crashed.output;
  EXPECT_EQ(testing::readFile(file), before);
  // The earlier value is still there, so the half-finished write left the file untouched.
  EXPECT_EQ(PreferencesStore::create("com.halcyra.tabulo", file, clock, queue)->stringForKey("stage"), "old");
}

TEST_F(PreferencesStoreTest, ChangesFromManyThreadsAllReachTheFile) {
  auto s = PreferencesStore::suite("threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Four threads with 50 distinct keys each, 200 keys in all.
        s->setInteger(i, "t" + std::to_string(t) + "-" + std::to_string(i));
        if (i % 10 == 0) {
          EXPECT_TRUE(s->synchronize());
        }
      }
    });
  }
  // Twenty steps of 0.05 s are one second of clock time, enough for the 0.1 s delayed writes to
  // fire several times while the threads still run.
  for (int i = 0; i < 20; ++i) advance(0.05);  // delayed writes race the others
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(s->synchronize());
  EXPECT_EQ(reopen("threads")->keys().size(), 200u);
}

}  // namespace
}  // namespace platform
