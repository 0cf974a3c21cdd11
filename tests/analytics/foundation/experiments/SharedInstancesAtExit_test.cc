// The process-wide instances the library's queues and timers reach stay
// alive while the process exits: an experiments timer that fires during the
// exit still reports through the experiments' monitor, builds its request, and
// reads the default configuration, the environment, the app's environment, the
// paths and the name tables every event is checked against.
//
// The check runs from an exit handler registered before any of them is made,
// so it runs after every destructor they have: were they destroyed with the
// other statics, it would use freed memory, which the address sanitizer reports
// there and then, failing the test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "analytics/foundation/core/GWLPlatformIdentitySupport.h"
#include "analytics/foundation/experiments/GWLEExperimentRequestBuilder.h"
#include "analytics/foundation/experiments/GWLEManager.h"
#include "analytics/foundation/values/GWLNameTables.h"
#include "analytics/wire/GWLPBFlagLogSink.h"
#include "platform/env/AppEnvironment.h"
#include "platform/storage/Paths.h"

namespace {

// Uses each instance as a late timer would; exits with 3 when one is missing.
void useThem() {
  auto monitor = GWLEManager::monitor();
  auto sink = GWLPBFlagLogSink::current();
  auto config = GWLRemoteConfig::defaultInstance();
  auto environment = GWLEnvironmentInfo::sharedInstance();
  auto identity = GWLPlatformIdentitySupport::sharedInstance();
  auto app = platform::AppEnvironment::shared();
  auto builder = GWLEExperimentRequestBuilder::sharedInstance();
  (void)platform::Paths::current();  // none is set here: only its slot is read
  const bool namesRead = GWLPublicToInternalEventNameMap().count("session_start") == 1 &&
                         GWLInternalToPublicEventNameMap().count("_s") == 1 && GWLIsPurchaseEventName("purchase") &&
                         GWLErrorCodeNameMap().count(0) == 1;
  if (!monitor || !sink || !config || !environment || !identity || !app || !builder || !namesRead) std::_Exit(3);
}

TEST(SharedInstancesAtExitDeathTest, TheyAreStillAliveAfterTheStaticDestructorsRan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where none of them is made yet
  EXPECT_EXIT(
      {
        std::atexit(useThem);
        useThem();     // makes them, after the handler: their destructors would run before it
        std::exit(0);  // runs the static destructors, then the handler
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
