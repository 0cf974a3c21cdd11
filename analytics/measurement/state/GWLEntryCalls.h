// GWLEntryCalls — what a stage asks of the entry class, above the engine:
// an internal event logged through the entry class's queues, and the
// deferred collection it keeps. The entry class's interface to the engine
// (GWLAnalyticsEntry) includes it, so the engine hands the entry class itself
// to the stages that ask (the automatic events).
//
// Threads: any; each call hops onto the entry class's own queues.
#pragma once

#include <optional>
#include <string>

#include "analytics/foundation/values/GWLValue.h"

class GWLEntryCalls {
 public:
  virtual ~GWLEntryCalls() = default;
  // An internal event, through the entry class's queues (no name check).
  virtual void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                          const std::optional<GWLRawParameters>& parameters) = 0;
  // The deferred collection: none while unset.
  virtual std::optional<bool> deferredAnalyticsCollection() const = 0;
  virtual void setDeferredAnalyticsCollection(const std::optional<bool>& deferred) = 0;
};
