// DecodeBudget — the memory that the collection service lets the uploads it
// inflates and decodes at once take, in all.
//
// A request asks for the most its inflating and decoding may take (what the
// decoder is then limited to) before it starts, and holds that until it ends
// (or gives back what it turned out not to need, shrink). Requests are
// served in the order they asked: one waits until every request before it
// has had its share and its own fits in what is left, or until its wait
// ends, when it gets none. A request never gets more than the whole budget.
// So however many uploads arrive at once, their decodes take at most the
// budget together; those beyond it wait, and the oldest goes first.
//
// Threads: any thread may ask and give back; a Grant is used by one thread.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "platform/util/Mutex.h"

class DecodeBudget {
 public:
  explicit DecodeBudget(size_t bytes) : total_(bytes) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // A share of the budget, given back when it goes.
  class Grant {
   public:
    Grant(Grant&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    Grant& operator=(Grant&&) = delete;
    Grant(const Grant&) = delete;
    ~Grant() { shrink(0); }

    size_t bytes() const { return bytes_; }
    // Gives back all but `bytes` of the share (nothing when it holds no more).
    void shrink(size_t bytes);

   private:
    friend class DecodeBudget;
    Grant(DecodeBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    DecodeBudget* budget_;
    size_t bytes_;
  };

  size_t total() const { return total_; }
  // `bytes` of the budget (the whole budget, if it is smaller), once every
  // request that asked before has its share and they fit; none when that
  // does not happen within `wait`.
  std::optional<Grant> acquire(size_t bytes, std::chrono::milliseconds wait);

 private:
  void giveBack(size_t bytes);

  const size_t total_;
  platform::Mutex mutex_;
  std::condition_variable_any changed_;
  size_t used_ ABSL_GUARDED_BY(mutex_) = 0;
  uint64_t nextTicket_ ABSL_GUARDED_BY(mutex_) = 0;
  std::deque<uint64_t> line_ ABSL_GUARDED_BY(mutex_);  // the tickets of the requests waiting, oldest first
};
