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
  {
    MutexLock lock(mutex_);
    suspended_ = suspended;
  }
  if (!suspended) handOn();
  finished_.notify_all();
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
  while (!suspended_ && (running_ || !operations_.empty())) finished_.wait(mutex_);
}

void OperationQueue::handOn() {
  {
    MutexLock lock(mutex_);
    if (running_) return;  // that thread takes what was just added too
    running_ = true;
  }
  for (;;) {
    Block block;
    {
      MutexLock lock(mutex_);
      if (suspended_ || operations_.empty()) {
        running_ = false;
        break;
      }
      block = std::move(operations_.front());
      operations_.pop_front();
    }
    // The operation: post the block. Outside the lock, so that a target that
    // runs the block at once may add operations itself.
    if (target_) target_->async(std::move(block));
  }
  finished_.notify_all();
}

}  // namespace platform
