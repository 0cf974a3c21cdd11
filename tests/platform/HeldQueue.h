// Holds a queue for a test: a block that waits until `release` (or the
// holder's end) is posted to it, so that what is posted after it waits
// behind it, as behind a backlog.
#pragma once

#include <future>
#include <memory>

#include "platform/dispatch/Queue.h"

namespace platform::testing {

class HeldQueue {
 public:
  explicit HeldQueue(const std::shared_ptr<Queue>& queue) {
    std::shared_future<void> released = release_.get_future().share();
    queue->async([released] { released.wait(); });
  }
  ~HeldQueue() { release(); }
  HeldQueue(const HeldQueue&) = delete;
  HeldQueue& operator=(const HeldQueue&) = delete;

  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

}  // namespace platform::testing
