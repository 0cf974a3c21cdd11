// The process-wide instances the library's queues and timers reach stay
// alive while the process exits: an experiments timer that fires during the
// exit still reports through the experiments' monitor, and reads the default
// configuration, the environment, the app's environment and the paths. Were
// they destroyed with the other statics, such a thread would use freed
// memory, which the address and thread sanitizer builds report, failing this
// test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "analytics/foundation/core/GWLPlatformIdentitySupport.h"
#include "analytics/foundation/experiments/GWLEManager.h"
#include "analytics/wire/GWLPBFlagLogSink.h"
#include "platform/env/AppEnvironment.h"
#include "platform/storage/Paths.h"

namespace {

TEST(SharedInstancesAtExitDeathTest, AThreadStillUsingThemWhileTheProcessExitsFindsThemAlive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> running{false};
        std::thread([&running] {
          for (;;) {
            auto monitor = GWLEManager::monitor();
            auto sink = GWLPBFlagLogSink::current();
            auto config = GWLRemoteConfig::defaultInstance();
            auto environment = GWLEnvironmentInfo::sharedInstance();
            auto identity = GWLPlatformIdentitySupport::sharedInstance();
            auto app = platform::AppEnvironment::shared();
            (void)platform::Paths::current();  // none is set here: only its slot is read
            if (!monitor || !sink || !config || !environment || !identity || !app) std::_Exit(3);
            running.store(true);
          }
        }).detach();
        while (!running.load()) std::this_thread::yield();
        std::exit(0);  // runs the static destructors while the thread goes on
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
