// GWLUserDefaults::synchronize over a suite that keeps an unreadable file:
// the write is refused by design and said as a warning when the file was
// read, so the library logs no synchronize error; a write that fails for
// another reason still does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "analytics/foundation/core/GWLUserDefaults.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/storage/AtomicFile.h"
#include "platform/storage/PreferencesStore.h"
#include "tests/platform/TestSupport.h"

namespace {

bool loggedSynchronizeError(const platform::CapturingLogSink& sink) {
  for (const auto& record : sink.records()) {
    if (record.level == platform::LogLevel::Error && record.message.find("Cannot synchronize") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(UserDefaultsTest, AKeptUnreadableFileIsNoSynchronizeErrorButAFailedWriteIs) {
  platform::testing::ScratchDirectory scratch;
  const std::string kept = scratch.path() + "/kept.plist";
  platform::testing::writeFile(kept, "not a property list");
  auto clock = std::make_shared<platform::ManualClock>();
  auto queue = platform::SerialQueue::create("test.defaults");

  platform::log::ScopedCapture capture;
  GWLUserDefaults keeping(platform::PreferencesStore::create("kept", kept, clock, queue));
  keeping.setBool(true, "flag");
  EXPECT_FALSE(keeping.synchronize());
  EXPECT_FALSE(loggedSynchronizeError(capture.sink()));

  // A file in a directory that is not there cannot be written: that is a failure.
  GWLUserDefaults failing(
      platform::PreferencesStore::create("missing", scratch.path() + "/no/such/dir/x.plist", clock, queue));
  failing.setBool(true, "flag");
  EXPECT_FALSE(failing.synchronize());
  EXPECT_TRUE(loggedSynchronizeError(capture.sink()));
}

// A suite's failed write is retried by its store; the library says so once
// when the failures begin (41004, with the cause) and once when the suite is
// written again (41005), however many attempts lie between.
TEST(UserDefaultsTest, AFailedWriteIsReportedOnceAndItsRecoveryOnce) {
  platform::testing::ScratchDirectory scratch;
  auto clock = std::make_shared<platform::ManualClock>();
  auto queue = platform::SerialQueue::create("test.defaults");
  const std::string path = scratch.path() + "/suite.plist";
  GWLUserDefaults defaults(platform::PreferencesStore::create("suite", path, clock, queue));
  bool full = true;
  platform::setAtomicWriteFaultForTesting([&](const std::string&) { return full ? ENOSPC : 0; });
  platform::log::ScopedCapture capture;

  defaults.setBool(true, "flag");
  EXPECT_FALSE(defaults.synchronize());
  EXPECT_FALSE(defaults.synchronize());
  full = false;
  clock->advance(platform::PreferencesStore::kRetryInterval);
  queue->flush();
  platform::setAtomicWriteFaultForTesting(nullptr);

  const auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("I-ACS041004 Cannot synchronize user defaults to disk (")) << lines[0];
  EXPECT_EQ(lines[1], "I-ACS041005 User defaults synchronized to disk again");
  EXPECT_TRUE(platform::PreferencesStore::create("suite", path, clock, queue)->boolForKey("flag"));
}

}  // namespace
