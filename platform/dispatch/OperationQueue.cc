/*
 * Implements OperationQueue: operations wait in a deque under one mutex, and handOn lets one
 * thread at a time, marked by running_, drain them, posting each block to the target outside the
 * lock. addOperation and resuming both call handOn, and waiters sleep on finished_ until the queue
 * is suspended or has nothing left.
 */
#include "platform/dispatch/OperationQueue.h"

namespace platform {

OperationQueue::OperationQueue(std::string name, std::shared_ptr<Queue> target)
    : name_(std::move(name)), target_(std::move(target)) {}

void OperationQueue::addOperation(Block block) {
  enqueue(std::move(block));
  handOn();
}

void OperationQueue::enqueue(Block block) {
  MutexLock lock(mutex_);
  operations_.push_back(std::move(block));
}

void OperationQueue::setSuspended(bool suspended) {
  bool notify = false;
  {
    MutexLock lock(mutex_);
    suspended_ = suspended;
    notify = waiters_ != 0;
  }
  // Resuming hands on what waited while suspended; suspending needs no hand-on, since takeNext
  // then refuses.
  if (!suspended) handOn();
  // A suspend must wake waiters too, because their loop treats suspended as finished.
  if (notify) finished_.notify_all();
}

bool OperationQueue::isSuspended() const {
  MutexLock lock(mutex_);
  return suspended_;
}

size_t OperationQueue::operationCount() const {
  MutexLock lock(mutex_);
  return operations_.size();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  MutexLock lock(mutex_);
  ++waiters_;
  while (!suspended_ && (running_ || !operations_.empty())) finished_.wait(mutex_);
  --waiters_;
}

bool OperationQueue::takeNext(Block& block) {
  if (suspended_ || operations_.empty()) return false;
  block = std::move(operations_.front());
  operations_.pop_front();
  return true;
}

void OperationQueue::handOn() {
  Block block;
  {
    MutexLock lock(mutex_);
    if (running_) return;  // that thread takes what was just added too
    if (!takeNext(block)) return;
    running_ = true;
  }
  bool notify = false;
  for (;;) {
    // The operation: post the block. Outside the lock, so that a target that
    // runs the block at once may add operations itself.
    if (target_) target_->async(std::move(block));
    // Drops the block when there is no target, and releases its captures before locking.
    block = nullptr;
    MutexLock lock(mutex_);
    // running_ is cleared under the same lock that found nothing, so a concurrent enqueue is
    // either taken here or sees running_ false and hands on itself.
    if (!takeNext(block)) {
      running_ = false;
      notify = waiters_ != 0;
      break;
    }
  }
  if (notify) finished_.notify_all();
}

}  // namespace platform
