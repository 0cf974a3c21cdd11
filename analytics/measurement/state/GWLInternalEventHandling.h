// GWLInternalEventHandling — the write pipeline's entry for an event the
// library makes by itself, as the stages that make such events (the
// automatic events) hand them on. The write stage implements it.
//
// Threads: the worker queue.
#pragma once

#include <absl/base/thread_annotations.h>

#include <functional>
#include <memory>

#include "analytics/foundation/core/GWLWorkerQueue.h"

class GWLEvent;
struct GWLConsentSnapshot;

class GWLInternalEventHandling {
 public:
  virtual ~GWLInternalEventHandling() = default;
  // The stored default parameters, the event's handling and write, then the
  // event listeners. What it stores is stored under `consent`, the consent of
  // the call the event came from (none: the consent of the moment).
  virtual void handleInternalEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                const std::shared_ptr<const GWLConsentSnapshot>& consent)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // The same, with `storeWithEvent` run inside the transaction that stores
  // the event, so that both are kept or neither (when the event is ended
  // before its write, it runs on its own); whether what it stored was kept.
  [[nodiscard]] virtual bool handleInternalEventWithStoreOnWorkerQueue(
      const std::shared_ptr<GWLEvent>& event, const std::function<bool()>& storeWithEvent,
      const std::shared_ptr<const GWLConsentSnapshot>& consent) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
};
