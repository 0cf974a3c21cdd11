#include "platform/dispatch/SynchronousQueue.h"

namespace platform {
namespace {

// The queue whose block the calling thread is running, if any.
thread_local const SynchronousQueue* tCurrent = nullptr;

}  // namespace

void SynchronousQueue::sync(absl::FunctionRef<void()> block) {
  if (isCurrent()) {
    block();
    return;
  }
  MutexLock lock(mutex_);
  struct Inside {
    explicit Inside(const SynchronousQueue* queue) { tCurrent = queue; }
    ~Inside() { tCurrent = nullptr; }
  } inside(this);
  block();
}

bool SynchronousQueue::isCurrent() const { return tCurrent == this; }

}  // namespace platform
