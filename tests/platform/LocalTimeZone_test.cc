// The local zone's offset, kept per thread and second, against the C
// library's own conversion at every second around daylight-saving changes,
// and after the zone itself changes.
#include "platform/dispatch/LocalTimeZone.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "tests/platform/TestSupport.h"

namespace {

long localZoneTestFreshOffset(time_t seconds) {
  struct tm local {};
  EXPECT_NE(localtime_r(&seconds, &local), nullptr);
  return local.tm_gmtoff;
}

TEST(LocalTimeZoneTest, EverySecondAcrossAChangeAndAfterTheZoneChangesReadsAsAFreshConversion) {
  const platform::testing::SavedTimeZone restore;
  struct Case {
    const char* zone;
    time_t change;  // seconds since 1970 when the offset changes
  };
  const Case cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", 1710054000},  // 2024-03-10 07:00 UTC: an hour forward
      {"EST5EDT,M3.2.0,M11.1.0", 1730613600},  // 2024-11-03 06:00 UTC: an hour back
      {"Australia/Lord_Howe", 1712415600},     // 2024-04-06 15:00 UTC: half an hour back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.change));
    platform::testing::SavedTimeZone::use(c.zone);
    for (time_t second = c.change - 3; second <= c.change + 3; ++second) {
      // Asked twice: the second answer is the kept one.
      EXPECT_EQ(platform::localTimeZoneOffsetSecondsAt(second), localZoneTestFreshOffset(second)) << second;
      EXPECT_EQ(platform::localTimeZoneOffsetSecondsAt(second), localZoneTestFreshOffset(second)) << second;
    }
    EXPECT_NE(localZoneTestFreshOffset(c.change - 1), localZoneTestFreshOffset(c.change));

    // The same second under another zone.
    platform::testing::SavedTimeZone::use("UTC-3");
    EXPECT_EQ(platform::localTimeZoneOffsetSecondsAt(c.change + 3), 3 * 3600);
  }
}

}  // namespace
