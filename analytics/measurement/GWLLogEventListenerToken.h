// GWLLogEventListenerToken — what registering a logged-event listener answers
// (GWLAnalytics::addLogEventListener, and the public class's call of the same
// name), handed back to remove that listener. A value of its own so that the
// public class's header can name it without the entry class's header.
#pragma once

#include <compare>
#include <cstdint>

// A registered event listener: tokens are equal exactly for one registration.
struct GWLLogEventListenerToken {
  uint64_t value = 0;
  friend bool operator==(const GWLLogEventListenerToken&, const GWLLogEventListenerToken&) = default;
  friend auto operator<=>(const GWLLogEventListenerToken&, const GWLLogEventListenerToken&) = default;
};
