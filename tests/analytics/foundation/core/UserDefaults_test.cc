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

}  // namespace
