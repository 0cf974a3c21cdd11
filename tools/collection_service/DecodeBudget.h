// DecodeBudget — the memory that the collection service lets the uploads it
// inflates and decodes at once take, in all.
//
// Each upload holds a Share, which starts empty, takes memory as the upload's
// work comes to need it (its body, its inflated batch as that grows, each
// block of its decode) and gives it all back when it goes. So an upload is
// charged what it takes, not what it might take, and uploads that fit
// beside each other run at once. A take asks for `least` to `most` bytes and
// gets as many as are free, up to `most`:
//   - at once, when `least` fits;
//   - otherwise it waits in the line, and as memory comes free the takes
//     waiting go, each as soon as its `least` fits: first those of the
//     shares that hold least, among equals in the line's order (a small
//     take passes a large one that does not fit yet: an upload of a few
//     mebibytes is not held behind takes of sixteen; and an upload that has
//     only begun is not held behind uploads that have taken much and ask for
//     more, as a flood of compressed bodies inflating to all they can does);
//   - when every share that holds memory waits for more, none can go on and
//     none will give any back: the one that holds most gives way (its take
//     is refused, gaveWay) and its upload ends, giving back what it held. An
//     upload that takes all it can (a small compressed body that inflates to
//     a batch of empty records) is the first to;
//   - when `least` is more than the budget less what the share holds, it can
//     never fit: refused at once (tooLarge);
//   - when the share's deadline passes while it waits: refused (waitEnded);
//   - with `least` 0: what is free at once, up to `most`, without waiting.
// So the uploads' shares never pass the budget together, an upload whose
// work needs more than the whole budget is refused when it gets there, and
// uploads never wait for each other forever.
//
// Threads: any thread may open shares; a Share is used by one thread at a
// time.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

#include "platform/util/Mutex.h"

class DecodeBudget {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Refusal { none, tooLarge, gaveWay, waitEnded };

  explicit DecodeBudget(size_t bytes) : total_(bytes) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // What one upload holds of the budget, given back when it goes.
  class Share {
   public:
    Share(Share&& other) noexcept;
    Share& operator=(Share&&) = delete;
    Share(const Share&) = delete;
    ~Share();

    size_t bytes() const;
    // `least` to `most` more bytes (see above): how many were taken, 0 when
    // none were (refusal() says why, unless `least` was 0).
    size_t take(size_t least, size_t most);
    void giveBack(size_t bytes);
    // Why the last refused take was refused.
    Refusal refusal() const { return refusal_; }

   private:
    friend class DecodeBudget;
    Share(DecodeBudget* budget, uint64_t id, Clock::time_point deadline)
        : budget_(budget), id_(id), deadline_(deadline) {}
    DecodeBudget* budget_;
    uint64_t id_;
    Clock::time_point deadline_;
    Refusal refusal_ = Refusal::none;
  };

  size_t total() const { return total_; }
  // What the shares hold together, and how many takes wait (for tests).
  size_t used() const;
  size_t waiting() const;
  // A share holding nothing yet, whose takes wait until `deadline` at most.
  Share open(Clock::time_point deadline);

 private:
  struct Holder {
    size_t bytes = 0;
    bool waiting = false;  // in the line
    size_t least = 0;      // what its waiting take asks
    size_t most = 0;
    size_t granted = 0;    // what it was given when its turn came
    bool gaveWay = false;  // its waiting take was refused so that others go on
  };

  size_t take(uint64_t id, size_t least, size_t most, Clock::time_point deadline, Refusal* refusal);
  void giveBack(uint64_t id, size_t bytes);
  void close(uint64_t id);
  size_t holding(uint64_t id) const;
  // Serves the line, the shares holding least first, each take that fits;
  // when some are left and
  // every share that holds memory waits, has the one holding most give way.
  void settle() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const size_t total_;
  mutable platform::Mutex mutex_;
  std::condition_variable_any changed_;
  size_t used_ ABSL_GUARDED_BY(mutex_) = 0;
  uint64_t nextId_ ABSL_GUARDED_BY(mutex_) = 0;
  std::map<uint64_t, Holder> holders_ ABSL_GUARDED_BY(mutex_);  // every open share
  std::deque<uint64_t> line_ ABSL_GUARDED_BY(mutex_);           // the shares whose takes wait, in order
};
