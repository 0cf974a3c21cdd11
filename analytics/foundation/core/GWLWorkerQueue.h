// The worker queue as clang's thread-safety analysis sees it: one capability,
// kGWLWorkerQueue, for "the engine's worker queue".
//
// - State only that queue touches is ABSL_GUARDED_BY(kGWLWorkerQueue).
// - Methods that must run there are ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue)
//   and begin with GWLScheduler::checkOnWorkerQueue (the methods that complain
//   on the main thread) or GWLScheduler::assertOnWorkerQueue.
// - Code the queue runs (a posted block, a network completion delivered there,
//   an alarm's block) says so first with assertOnWorkerQueue, naming its block
//   ID. A lambda run synchronously inside a worker method (a transaction's
//   block) is declared `[&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue)`.
// - Tests that call a worker method run it on the queue (a `sync` on an idle
//   queue runs on the calling thread and counts as current there).
//
// The analysis is by name: every engine shares the one capability. The run-time
// check is per queue: each object asks its own. Debug builds abort when a
// worker method runs off its queue; release builds check nothing at run time.
#pragma once

#include <absl/base/thread_annotations.h>

#include <string_view>

namespace platform {
class Queue;
}

class ABSL_LOCKABLE GWLWorkerQueueCapability {
 public:
  constexpr GWLWorkerQueueCapability() = default;
  GWLWorkerQueueCapability(const GWLWorkerQueueCapability&) = delete;
  GWLWorkerQueueCapability& operator=(const GWLWorkerQueueCapability&) = delete;
};

inline GWLWorkerQueueCapability kGWLWorkerQueue;

// Debug builds: aborts, naming `method`, unless `queue` is current on this
// thread. A null queue (an object made without one, as some tests make them)
// is not checked at run time.
void GWLAssertOnWorkerQueue(const platform::Queue* queue, std::string_view method)
    ABSL_ASSERT_EXCLUSIVE_LOCK(kGWLWorkerQueue);
// The main-thread complaint of GWLScheduler::checkOnBackgroundThreadWithMethodName,
// then GWLAssertOnWorkerQueue; answers the complaint's result.
bool GWLCheckOnWorkerQueue(const platform::Queue* queue, std::string_view method)
    ABSL_ASSERT_EXCLUSIVE_LOCK(kGWLWorkerQueue);
