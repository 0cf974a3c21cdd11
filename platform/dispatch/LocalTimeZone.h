// platform::LocalTimeZone — the process's local time zone: its offset from
// UTC at an instant, and the one way to change the zone while the process
// runs.
//
// The C library reads the zone (TZ, else the system's) once: localtime_r does
// not read it again, so the offset at a given second stays the same until
// the zone is read again. `reloadLocalTimeZone` reads it again and moves the
// change count; code that changes TZ calls it instead of tzset, so that the
// answers kept here follow.
//
// Any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace platform {

// Seconds east of UTC in the local zone at `seconds` since 1970; nullopt when
// the instant cannot be converted. Each thread keeps its last answer for its
// second while the change count reads the same.
[[nodiscard]] std::optional<long> localTimeZoneOffsetSecondsAt(std::time_t seconds);

// Reads the zone again (after TZ changed), then moves the change count.
void reloadLocalTimeZone();

}  // namespace platform
