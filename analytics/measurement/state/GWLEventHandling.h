// GWLEventHandling — the write pipeline's entry for one logged event, as the
// parts of the engine that log events hand them on (the operations' event
// hop, the app's `logEvent`).
#pragma once

#include <absl/base/thread_annotations.h>

#include <memory>

#include "analytics/foundation/core/GWLWorkerQueue.h"

class GWLEvent;
struct GWLConsentSnapshot;

class GWLEventHandling {
 public:
  virtual ~GWLEventHandling() = default;
  // Writes the event as the write pipeline does (worker queue); what it
  // stores is stored under `consent`, the consent in force when the event was
  // logged (none: the consent of the moment).
  virtual void handleEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                        const std::shared_ptr<const GWLConsentSnapshot>& consent)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // The same for an event that waited (for a reset's wipe) after the
  // collection switch had passed it: written even when collection was
  // switched off meanwhile, as it would have been had it not waited.
  virtual void handleHeldEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                            const std::shared_ptr<const GWLConsentSnapshot>& consent)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
};
