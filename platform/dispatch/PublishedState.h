// platform::PublishedState<T> — a value that belongs to a serial queue and is
// published to readers on other threads.
//
// The value is changed only on its queue: asynchronously with `post`, or
// synchronously with `sync` (which runs on the calling thread when the queue
// is idle; see Queue.h). After every change the queue copies the value into
// an immutable snapshot that readers take in one step, so that a reader
// does not wait for the queue.
//
// A reader still sees the changes that were asked for before it on its own
// thread: while a posted change has not finished (`hasPendingChanges`),
// `read` runs its block on the queue instead, after those changes, exactly as
// a synchronous read on the queue would. With nothing pending the snapshot
// holds every change made so far. A read on the queue itself answers the
// live value.
//
// Whatever a reader must see in order with the value (the owner's other
// queue-owned state, a setting written on the queue) is changed through
// `post` or `sync` too, so that the pending count covers it; the owner may
// post other blocks to `queue()` for work that no reader waits for.
//
// Threading: any thread. Posted blocks hold the shared core (value, snapshot
// and count), never the owner: a change that needs its owner captures it
// weakly. Blocks must not throw.
#pragma once

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/util/Mutex.h"

namespace platform {

template <typename T>
class PublishedState {
 public:
  // Creates the serial queue `label`; `initial` is published at once.
  explicit PublishedState(std::string label, T initial = T{})
      : queue_(SerialQueue::create(std::move(label))), core_(std::make_shared<Core>(std::move(initial))) {}
  PublishedState(const PublishedState&) = delete;
  PublishedState& operator=(const PublishedState&) = delete;

  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

  // Runs `change` on the queue later and publishes the value after it.
  // Until it has run, readers read on the queue.
  void post(std::function<void(T&)> change) {
    core_->pending.fetch_add(1);
    queue_->async([core = core_, change = std::move(change)] {
      try {
        change(core->value);
      } catch (...) {
        core->finishChange();
        throw;
      }
      core->finishChange();
    });
  }

  // Runs `change` on the queue, waits for it, publishes the value and
  // answers what `change` answered.
  template <typename F>
  std::invoke_result_t<F&, T&> sync(F&& change) {
    using Result = std::invoke_result_t<F&, T&>;
    if constexpr (std::is_void_v<Result>) {
      queue_->sync([&] {
        change(core_->value);
        core_->publish();
      });
    } else {
      std::optional<Result> result;
      queue_->sync([&] {
        result.emplace(change(core_->value));
        core_->publish();
      });
      return std::move(*result);
    }
  }

  // Answers `reader(value)`: from the snapshot, on the calling thread, when
  // no posted change is pending; otherwise on the queue after the pending
  // changes.
  template <typename F>
  std::invoke_result_t<F&, const T&> read(F&& reader) const {
    using Result = std::invoke_result_t<F&, const T&>;
    if (queue_->isCurrent()) return reader(std::as_const(core_->value));
    if (!hasPendingChanges()) {
      std::shared_ptr<const T> published = snapshot();
      return reader(*published);
    }
    if constexpr (std::is_void_v<Result>) {
      queue_->sync([&] { reader(std::as_const(core_->value)); });
    } else {
      std::optional<Result> result;
      queue_->sync([&] { result.emplace(reader(std::as_const(core_->value))); });
      return std::move(*result);
    }
  }

  // Whether a posted change has not finished yet.
  bool hasPendingChanges() const { return core_->pending.load(std::memory_order_acquire) != 0; }

  // The value as of the last change that finished.
  std::shared_ptr<const T> snapshot() const {
    MutexLock lock(core_->mutex);
    return core_->published;
  }

 private:
  struct Core {
    explicit Core(T initial) : value(std::move(initial)), published(std::make_shared<const T>(value)) {}

    void publish() {
      auto copy = std::make_shared<const T>(value);
      MutexLock lock(mutex);
      published = std::move(copy);
    }
    // Publishes, then lets readers take the snapshot again.
    void finishChange() {
      publish();
      pending.fetch_sub(1, std::memory_order_release);
    }

    T value;  // the queue's
    Mutex mutex;
    std::shared_ptr<const T> published ABSL_GUARDED_BY(mutex);
    std::atomic<uint64_t> pending{0};
  };

  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<Core> core_;
};

}  // namespace platform
