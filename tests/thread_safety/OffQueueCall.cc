// Calls a worker-only method from code that does not hold the worker queue.
// g++ compiles this; clang's thread-safety analysis must refuse it
// (build.thread_safety_refuses_off_queue_call). Compiled by nothing else.
#include "analytics/measurement/sampling/GWLEventSampler.h"

bool tabuloRollOffTheWorkerQueue(GWLEventSampler& sampler) {
  return sampler.isEventBundledAfterRoll(10);
}
