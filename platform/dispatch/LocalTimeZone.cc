#include "platform/dispatch/LocalTimeZone.h"

#include <time.h>

#include <atomic>

namespace platform {

namespace {

std::atomic<uint64_t> localTimeZoneChanges{0};

// A thread's last answer: the offset at `second` under the zone of `changes`.
struct KeptLocalOffset {
  bool set = false;
  uint64_t changes = 0;
  std::time_t second = 0;
  long offset = 0;
};
thread_local KeptLocalOffset keptLocalOffset;

}  // namespace

std::optional<long> localTimeZoneOffsetSecondsAt(std::time_t seconds) {
  // The count first, then the conversion: a reload between moves the count
  // again, and the next call converts afresh.
  const uint64_t changes = localTimeZoneChanges.load(std::memory_order_acquire);
  KeptLocalOffset& kept = keptLocalOffset;
  if (kept.set && kept.second == seconds && kept.changes == changes) return kept.offset;
  struct tm local {};
  if (!localtime_r(&seconds, &local)) return std::nullopt;
  kept = {true, changes, seconds, local.tm_gmtoff};
  return local.tm_gmtoff;
}

void reloadLocalTimeZone() {
  ::tzset();
  localTimeZoneChanges.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace platform
