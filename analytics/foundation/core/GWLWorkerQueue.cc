#include "analytics/foundation/core/GWLWorkerQueue.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "analytics/foundation/core/GWLScheduler.h"
#include "platform/dispatch/Queue.h"

void GWLAssertOnWorkerQueue(const platform::Queue* queue, std::string_view method) {
#ifndef NDEBUG
  if (queue && !queue->isCurrent()) {
    std::fprintf(stderr, "Worker queue method %.*s called off the worker queue\n", static_cast<int>(method.size()),
                 method.data());
    std::abort();
  }
#else
  (void)queue;
  (void)method;
#endif
}

bool GWLCheckOnWorkerQueue(const platform::Queue* queue, std::string_view method) {
  // Off the main thread (always, on the worker queue) there is nothing to
  // report, and no method name to copy.
  const bool offMainThread = !platform::MainQueue::isMainThread() ||
                             GWLScheduler::checkOnBackgroundThreadWithMethodName(std::string(method));
  GWLAssertOnWorkerQueue(queue, method);
  return offMainThread;
}
