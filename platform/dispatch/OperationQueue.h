// platform::OperationQueue — a hold queue in front of a serial queue: an
// operation queue of one operation at a time whose operations each post a
// block, asynchronously, to a target queue.
//
// While the queue is suspended, operations wait in the order they were
// added; once it runs, they are handed on in that order, one at a time, by
// whichever thread added or resumed (posting never blocks, so nothing waits
// for the target queue's blocks). Made suspended.
//
// `waitUntilAllOperationsAreFinished` blocks until every operation has been
// handed on; it returns at once while the queue is suspended, since nothing
// would be handed on then.
//
// Thread-safe: any thread may add, suspend, resume and wait.
#pragma once

#include <absl/base/thread_annotations.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/util/Mutex.h"

namespace platform {

class OperationQueue {
 public:
  using Block = Queue::Block;

  OperationQueue(std::string name, std::shared_ptr<Queue> target);

  const std::string& name() const { return name_; }
  // Adds an operation that posts `block` to the target queue.
  void addOperation(Block block);
  // The two halves of addOperation: `enqueue` only takes the operation's
  // place in line (cheap enough to do inside another lock that orders the
  // callers); `handOn` then posts what is waiting, unless the queue is
  // suspended or another thread is posting already (it takes these too).
  void enqueue(Block block);
  void handOn();
  void setSuspended(bool suspended);
  bool isSuspended() const;
  // Operations not yet handed on.
  size_t operationCount() const;
  void waitUntilAllOperationsAreFinished();

 private:
  const std::string name_;
  const std::shared_ptr<Queue> target_;
  mutable Mutex mutex_;
  std::condition_variable_any finished_;
  std::deque<Block> operations_ ABSL_GUARDED_BY(mutex_);
  bool suspended_ ABSL_GUARDED_BY(mutex_) = true;
  bool running_ ABSL_GUARDED_BY(mutex_) = false;  // a thread is handing operations on
  // Callers inside waitUntilAllOperationsAreFinished: nobody is notified when none waits.
  int waiters_ ABSL_GUARDED_BY(mutex_) = 0;

  // Moves the next operation into `block`; false while suspended or when none waits.
  bool takeNext(Block& block) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
};

}  // namespace platform
