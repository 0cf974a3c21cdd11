// GWLAnalyticsReport — one report of the library's entry class, its engine
// and the engine's stages: its monitor level, message code and text, logged
// through the monitor a component was given (GWLLogReport).
#pragma once

#include <cstdint>

#include "analytics/foundation/core/GWLLogContext.h"
#include "analytics/foundation/core/GWLMonitor.h"

// A report: monitor level, message code, text.
struct GWLAnalyticsReport {
  int64_t level;
  int64_t code;
  const char* message;
};

// Logs `report` through `monitor` with its contexts (at most three). A
// report the monitor would neither print nor sample now (the verbose ones,
// most of the time) costs no text or context: several come with every event.
template <class... Contexts>
void GWLLogReport(GWLMonitor& monitor, const GWLAnalyticsReport& report, const Contexts&... contexts) {
  static_assert(sizeof...(Contexts) <= 3, "the monitor takes up to three contexts");
  if (!monitor.wouldReport(report.level)) return;
  monitor.logWithLevel(report.level, report.code, report.message, GWLLogContext(contexts)...);
}
