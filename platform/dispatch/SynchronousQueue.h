// platform::SynchronousQueue — a serial queue that is only ever used
// synchronously.
//
// As a synchronous block on a serial queue may, each block runs on the
// caller's thread, one caller at a time; nothing hops to another thread and
// no thread of its own exists. A block that calls `sync` again runs the inner
// block at once (it already holds the queue). The entry class takes an
// event's timestamp and puts the event in line inside one such block, so that
// events leave in timestamp order from whichever threads they come.
//
// Thread-safe: any thread.
#pragma once

#include <absl/functional/function_ref.h>

#include <string>

#include "platform/util/Mutex.h"

namespace platform {

class SynchronousQueue {
 public:
  explicit SynchronousQueue(std::string label) : label_(std::move(label)) {}

  const std::string& label() const { return label_; }
  // Runs `block` on the calling thread once no other caller is inside (a
  // reference to the caller's block: nothing is copied or allocated).
  void sync(absl::FunctionRef<void()> block);
  // Whether the calling thread is running one of this queue's blocks.
  bool isCurrent() const;

 private:
  const std::string label_;
  Mutex mutex_;
};

}  // namespace platform
