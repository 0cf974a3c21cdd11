// The same call as OffQueueCall.cc, made the two ways the tree makes it: from a
// method that requires the worker queue, and after the run-time assertion that
// the queue is current. clang's thread-safety analysis accepts both, with the
// flags that refuse OffQueueCall.cc. Compiled by nothing else.
#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/measurement/sampling/GWLEventSampler.h"

bool tabuloRollOnTheWorkerQueue(GWLEventSampler& sampler) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
  return sampler.isEventBundledAfterRoll(10);
}

bool tabuloRollAfterTheAssertion(GWLEventSampler& sampler, const platform::Queue* workerQueue) {
  GWLAssertOnWorkerQueue(workerQueue, "tabuloRollAfterTheAssertion");
  return sampler.isEventBundledAfterRoll(10);
}
