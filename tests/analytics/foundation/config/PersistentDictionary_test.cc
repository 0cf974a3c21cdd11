/*
 * Tests GWLPersistentDictionary, a key-value store kept in a property-list file. Each test opens a
 * dictionary at one scratch path with a manual clock and its own notification center, changes it,
 * moves the clock and flushes. It then checks the file, the number of atomic writes and the
 * captured log lines. The write hook counts only writes whose temporary name carries this path's
 * prefix, and the fault hook lets a test fail writes with a chosen error. Opening the same path
 * again stands for a restart.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "../FoundationTestSupport.h"
#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/GWLPersistentDictionary.h"
#include "platform/core/Log.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/storage/AtomicFile.h"
#include "platform/storage/PropertyList.h"

namespace {

namespace fs = std::filesystem;

class PersistentDictionaryTest : public ::testing::Test {
 protected:
  // The hook sees the temporary path of every atomic write in the process. Only those holding
  // prefix_, the temporary name derived from this test's settings file, are counted, so writes of
  // other files, such as the suite in the typed-reads test, leave writes_ alone. It returns true
  // either way.
  void SetUp() override {
    platform::setAtomicWriteHookForTesting([this](const std::string& temporaryPath) {
      if (temporaryPath.find(prefix_) == std::string::npos) return true;
      ++writes_;
      return true;
    });
  }
  // Both hooks are process-wide and the write hook captures this fixture, so both are cleared here
  // before the fixture goes away.
  void TearDown() override {
    platform::setAtomicWriteHookForTesting(nullptr);
    platform::setAtomicWriteFaultForTesting(nullptr);
  }

  std::shared_ptr<GWLPersistentDictionary> open() {
    return GWLPersistentDictionary::createAtPath(path_, clock_, center_);
  }
  // Moves the clock and waits for the writes that became due.
  void advance(const std::shared_ptr<GWLPersistentDictionary>& dictionary, double seconds) {
    clock_->advance(seconds);
    dictionary->flush();
  }
  std::optional<platform::Object> fileContent() { return platform::PropertyList::readFile(path_); }

  foundation_test::ScratchDirectory tmp_;
  // Members start in declaration order: tmp_ must exist before path_ is built under it, and path_
  // before prefix_ is taken from it. The fixture never creates the file's parent directories.
  std::string path_ = (tmp_.path() / "Halcyra" / "Measurement" / "settings.plist").string();
  std::string prefix_ = fs::path(platform::atomicWriteTemporaryPrefix(path_)).filename().string();
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<platform::NotificationCenter> center_ = platform::NotificationCenter::create();
  std::atomic<int> writes_{0};
};

// Written a second after the first unsaved change, whatever follows in that
// second; a value equal to the stored one, or removing an absent key, is no change.
TEST_F(PersistentDictionaryTest, ChangesAreWrittenASecondAfterTheFirstAndNoChangeWritesNothing) {
  auto dictionary = open();
  ASSERT_TRUE(dictionary);
  // Ten changes 0.02 s apart span 0.2 s from the first at t = 0; the write is due at t = 1 however
  // many changes follow.
  for (int i = 0; i < 10; ++i) {
    dictionary->setInteger(i, "key" + std::to_string(i));
    advance(dictionary, 0.02);
  }
  // Now t = 0.9: the first change is not yet a second old, so nothing has been written.
  advance(dictionary, 0.7);
  EXPECT_EQ(writes_, 0);
  advance(dictionary, 0.11);  // just past one second after the first change
  EXPECT_EQ(writes_, 1);
  auto content = fileContent();
  ASSERT_TRUE(content && content->dictionaryValue());
  EXPECT_EQ(content->dictionaryValue()->size(), 10u) << "the file holds all ten";

  // Setting key0 to the 0 it already holds and removing a key never set both leave the change
  // count as it was.
  const uint64_t changes = dictionary->changeCount();
  dictionary->setInteger(0, "key0");
  dictionary->removeObjectForKey("absent");
  EXPECT_EQ(dictionary->changeCount(), changes);
  dictionary->clearAllData();  // one real change
  // The second clear finds the dictionary empty and so counts as no change.
  dictionary->clearAllData();
  EXPECT_EQ(dictionary->changeCount(), changes + 1);
  advance(dictionary, 1);
  EXPECT_EQ(writes_, 2);
  // The write after clearing stores an empty dictionary; the file is not removed.
  EXPECT_EQ(fileContent(), platform::Object(platform::Dictionary{}));
  advance(dictionary, 5);
  EXPECT_EQ(writes_, 2);
}

TEST_F(PersistentDictionaryTest, ValuesSurviveARestart) {
  {
    auto dictionary = open();
    // A nested dictionary, a date with a fractional second, raw bytes and a double, so the restart
    // checks that each kind round-trips through the file.
    dictionary->setObject(platform::Dictionary{{"nested", platform::Array{1, 2.5, true}}}, "dict");
    dictionary->setObject(platform::Date{1700000000.25}, "date");
    dictionary->setObject(platform::Bytes{1, 2, 3}, "data");
    dictionary->setDouble(0.1, "double");
  }  // dropped with a write pending: written at once
  auto reopened = open();
  EXPECT_EQ(reopened->dictionaryForKey("dict"),
            (platform::Dictionary{{"nested", platform::Array{1, 2.5, true}}}));
  EXPECT_EQ(reopened->objectForKey("date"), platform::Object(platform::Date{1700000000.25}));
  EXPECT_EQ(reopened->objectForKey("data"), platform::Object(platform::Bytes{1, 2, 3}));
  // Exact equality: the double must come back unchanged, not merely close.
  EXPECT_EQ(reopened->doubleForKey("double"), 0.1);
}

// A full disk: the change stays pending, so a later synchronize writes it,
// and the writer tries it again every second until it is on disk; the
// dictionary tells of the failure (43000) and of its end (43006) once each.
TEST_F(PersistentDictionaryTest, AFailedWriteStaysPendingAndIsReportedOnceEachWay) {
  std::atomic<int> attempts{0};
  std::atomic<bool> full{true};
  // Only writes to path_ are counted and failed; while full is set each such write reports ENOSPC,
  // and returning 0 lets it go through.
  platform::setAtomicWriteFaultForTesting([&](const std::string& target) {
    if (target != path_) return 0;
    ++attempts;
    return full ? ENOSPC : 0;
  });
  platform::log::ScopedCapture capture;
  auto dictionary = open();
  dictionary->setInteger(2, "enabled");
  // First attempt, failing at once; the false return tells the caller that nothing reached the
  // disk.
  EXPECT_FALSE(dictionary->persistToDisk());
  dictionary->synchronize();
  EXPECT_EQ(attempts, 2) << "still pending after the failed write";
  // A second later the writer retries on its own: attempt 3, still failing, so no file exists yet.
  advance(dictionary, 1);
  EXPECT_EQ(attempts, 3) << "tried again a second later";
  EXPECT_FALSE(fs::exists(path_));
  full = false;
  // With space back, the fourth attempt succeeds, and the log reports the three failed writes
  // before it.
  advance(dictionary, 1);
  EXPECT_EQ(open()->integerForKey("enabled"), 2);
  EXPECT_EQ(capture.sink().lines(),
            (std::vector<std::string>{"I-ACS043000 Cannot persist configs to disk",
                                      "I-ACS043006 Configs persisted to disk again after 3 failed writes"}));
  platform::setAtomicWriteFaultForTesting(nullptr);
}

// A file that cannot be read is moved aside (43005) and the dictionary starts
// afresh; its bytes are kept.
TEST_F(PersistentDictionaryTest, UnreadableFileIsSetAsideNotOverwritten) {
  // The fixture makes no directories, so they are created here before garbage is written in the
  // settings file's place.
  fs::create_directories(fs::path(path_).parent_path());
  std::ofstream(path_, std::ios::binary) << "not a property list";
  platform::log::ScopedCapture capture;
  auto dictionary = open();
  ASSERT_TRUE(dictionary);
  EXPECT_FALSE(dictionary->objectForKey("k"));
  // The first set-aside name appends .corrupt-1 to the original path.
  ASSERT_EQ(dictionary->setAsidePath(), path_ + ".corrupt-1");
  std::ifstream aside(*dictionary->setAsidePath(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "not a property list") << "the bytes are kept";
  EXPECT_EQ(capture.sink().lines(), std::vector<std::string>{"I-ACS043005 Cannot read config plist file; moved it "
                                                             "aside to " + path_ + ".corrupt-1"});
  dictionary->setObject("fresh", "k");
  // Writing to the freed original path works again, and a restart reads the new value.
  EXPECT_TRUE(dictionary->persistToDisk());
  EXPECT_EQ(open()->stringForKey("k"), "fresh");
}

TEST_F(PersistentDictionaryTest, SynchronizeAndShutdownWritePendingChangesAtOnce) {
  auto dictionary = open();
  dictionary->synchronize();
  EXPECT_EQ(writes_, 0) << "nothing pending: nothing written";
  dictionary->setObject("a", "k");
  dictionary->synchronize();  // what the engine's background task asks when it ends
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(fileContent(), platform::Object(platform::Dictionary{{"k", "a"}}));
  advance(dictionary, 1);
  EXPECT_EQ(writes_, 1) << "the delayed write finds nothing new";
  // With nothing pending, persistToDisk reports success without a write, because the file already
  // matches.
  EXPECT_TRUE(dictionary->persistToDisk()) << "nothing pending: the file already holds the content";
  EXPECT_EQ(writes_, 1);

  dictionary->setObject("b", "k");
  // Posting the termination notification writes the pending change before post returns, as the
  // count on the next line shows.
  center_->post(platform::kApplicationWillTerminateNotification);
  EXPECT_EQ(writes_, 2);
  EXPECT_EQ(fileContent(), platform::Object(platform::Dictionary{{"k", "b"}}));
  advance(dictionary, 2);
  EXPECT_EQ(writes_, 2) << "the delayed write finds nothing new";
}

TEST_F(PersistentDictionaryTest, RefusesBadKeysAndValuesAndReadsByKind) {
  platform::log::ScopedCapture capture;
  auto dictionary = open();
  // An empty key is refused on set and on get, each with its own log line. The array holding a
  // null object is refused as a whole, so k stays unset.
  dictionary->setObject("x", "");
  EXPECT_FALSE(dictionary->objectForKey(""));
  dictionary->setObject(platform::Array{platform::Object()}, "k");
  EXPECT_FALSE(dictionary->objectForKey("k"));
  EXPECT_EQ(capture.sink().lines(),
            (std::vector<std::string>{
                "I-ACS043002 Cannot set object for invalid config key.",
                "I-ACS043001 Cannot get object for invalid config key.",
                "I-ACS043003 Cannot set invalid object to config. Must be a string, number, array, dictionary, date, "
                "or data. Value [null]"}));

  dictionary->setInteger(5, "number");
  dictionary->setObject("5", "text");
  // Typed reads do not convert text: a number is no string and the text "5" reads as integer 0,
  // while a number does read as a double and as a bool.
  EXPECT_EQ(dictionary->stringForKey("number"), std::nullopt);
  EXPECT_EQ(dictionary->integerForKey("text"), 0);
  EXPECT_EQ(dictionary->doubleForKey("number"), 5.0);
  EXPECT_TRUE(dictionary->boolForKey("number"));
  dictionary->setDouble(1e300, "huge");
  // 1e300 lies beyond the range of int64, so the integer read saturates at INT64_MAX.
  EXPECT_EQ(dictionary->integerForKey("huge"), INT64_MAX);

  platform::Array items{1, 2};
  dictionary->setObject(items, "array");
  items.push_back(3);  // the stored value is a copy
  EXPECT_EQ(dictionary->arrayForKey("array"), (platform::Array{1, 2}));
}

// The settings dictionary and the preferences suites answer typed reads alike:
// the number's value, a bool as 1 or 0, nothing for what is no number.
TEST_F(PersistentDictionaryTest, TypedReadsAnswerAsThePreferencesSuitesDo) {
  auto dictionary = open();
  auto suite = foundation_test::suiteIn(tmp_.path(), "typed.reads");
  struct Case {
    const char* name;
    platform::Object value;
    int64_t integer;
    double number;
    bool flag;
  };
  // Each row gives a stored value and the integer, double and bool that both stores must answer.
  // For example, -2.75 reads as integer -2, truncated toward zero, and 0.5 reads as integer 0 yet
  // as true.
  const Case cases[] = {
      {"true", true, 1, 1.0, true},
      {"false", false, 0, 0.0, false},
      {"zero", 0, 0, 0.0, false},
      {"half", 0.5, 0, 0.5, true},
      {"negative", -2.75, -2, -2.75, true},
      {"huge", 1e300, INT64_MAX, 1e300, true},
      {"text", "1", 0, 0.0, false},
  };
  for (const Case& c : cases) {
    dictionary->setObject(c.value, c.name);
    suite->setObject(c.value, c.name);
  }
  for (const Case& c : cases) {
    EXPECT_EQ(dictionary->integerForKey(c.name), c.integer) << c.name;
    EXPECT_EQ(suite->integerForKey(c.name), c.integer) << c.name;
    EXPECT_EQ(dictionary->doubleForKey(c.name), c.number) << c.name;
    EXPECT_EQ(suite->doubleForKey(c.name), c.number) << c.name;
    EXPECT_EQ(dictionary->boolForKey(c.name), c.flag) << c.name;
    EXPECT_EQ(suite->boolForKey(c.name), c.flag) << c.name;
  }
  EXPECT_FALSE(dictionary->boolForKey("absent"));
  EXPECT_FALSE(suite->boolForKey("absent"));
}

TEST_F(PersistentDictionaryTest, NoDictionaryWithoutNameOrDataDirectory) {
  // With no current paths there is no data directory to place a file in.
  platform::Paths::setCurrent(nullptr);
  platform::log::ScopedCapture capture;
  EXPECT_EQ(GWLPersistentDictionary::create(""), nullptr);
  // The registry set up from a monitor still leaves create with no data directory; it is reset
  // afterwards so later tests start without it.
  GWLMeasurementRegistry::resetForTesting(foundation_test::MonitorSetup().make());
  EXPECT_EQ(GWLPersistentDictionary::create("settings"), nullptr);
  GWLMeasurementRegistry::resetForTesting();
}

}  // namespace
