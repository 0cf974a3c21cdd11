// platform::Guarded<T> — a value that any thread reads as a copy and replaces
// whole, under an annotated mutex (clang's -Wthread-safety checks the access).
// A replaced value is destroyed after the lock is released, so its destructor
// may take other locks or read the new value.
#pragma once

#include <utility>

#include "platform/util/Mutex.h"

namespace platform {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] T get() const {
    MutexLock lock(mutex_);
    return value_;
  }
  // What `read` makes of the value, under the lock (no copy of the value).
  template <typename Read>
  [[nodiscard]] auto read(Read&& read) const {
    MutexLock lock(mutex_);
    return read(value_);
  }
  void set(T value) {
    {
      MutexLock lock(mutex_);
      std::swap(value_, value);
    }
    // `value` now holds the replaced one and goes here, unlocked.
  }

 private:
  mutable Mutex mutex_;
  T value_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace platform
