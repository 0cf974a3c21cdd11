// DecodeBudget — the memory that the collection service lets the uploads it
// reads, inflates and decodes at once take, in all.
//
// The rule: first come, first served, whole. Each upload holds a Share and
// reserves, before it allocates it, what each step of its work may take:
// its body before a byte of it is read, then its inflated batch and what the
// longest of the parts its batch is decoded in may take, one part at a time
// (CollectionService.cc, BatchDecoder.h). Reservations are granted in the
// order they were asked for: one is granted once every reservation asked for
// before it has been granted and its whole fits in what is free (for a share
// that holds nothing, beside the room kept: below). No later reservation
// goes before a waiting one, however small it is and whatever is free, but
// for one of a share that holds memory, so an upload waits only for those
// that came before it or hold memory, a number bounded by the service's
// connections, each of which holds its reservation only while it works. The
// work then takes its memory (its inflated batch, each block of its decode)
// from what its share reserved.
//
//   - a share may keep its turn once granted (reserve(bytes, true)): it
//     stays first in the line, so that it can look at the start of its work
//     with a little memory and then ask for the rest as the first in line,
//     or end there (an upload refused by its first part holds back the line
//     for that look only, never the whole budget);
//   - reserve(bytes) more than the whole budget can never be granted:
//     refused at once (tooLarge), whatever the others hold;
//   - when the share's deadline passes while it waits in the line: refused
//     (waitEnded), and the line goes on without it;
//   - take(least, most) gets what the share reserved and does not use yet,
//     up to `most`; past that, only memory that is free while no
//     reservation waits, at once; otherwise none (noRoom): the work needs
//     more than it reserved and that would put it before the line;
//   - giveBack returns memory to the share's reservation for its later
//     work; release gives what the rest of the work will not need back to
//     the budget; all of it goes back to the budget when the share goes.
// So the shares never hold more than the budget together, and an upload's
// place in the line is kept from the moment it asks until it is granted.
// What the rule trades: a reservation at the front that needs most of the
// budget holds back smaller ones behind it that would fit beside what runs,
// until enough comes free for it.
//
// A share may also ask again while it holds memory (an upload holds its body
// from its first byte, then asks for what inflating and decoding it take).
// So that such shares never wait for each other in a circle, the budget
// keeps `room` bytes for them: a share that holds nothing is granted only
// what keeps all the shares within the budget less `room`, and a share that
// holds memory goes before every share in the line that holds none (after
// those that hold some and asked before it). Whenever no share works, those
// that hold memory hold only what they were granted while holding nothing,
// at most the budget less `room`: the first of them, asking `room` at most,
// fits. One that asks more than `room` may wait for its deadline.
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
  enum class Refusal { none, tooLarge, waitEnded, noRoom };

  // `room`: kept for the shares that ask again while they hold memory (see
  // above); less than `bytes`.
  explicit DecodeBudget(size_t bytes, size_t room = 0) : total_(bytes), room_(room) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // What one upload holds of the budget, given back when it goes.
  class Share {
   public:
    Share(Share&& other) noexcept;
    Share& operator=(Share&&) = delete;
    Share(const Share&) = delete;
    ~Share();

    // What the share holds of the budget, reserved or taken beyond.
    size_t bytes() const;
    // Reserves `bytes` more, in turn (see above): false when refused
    // (refusal() says why). With `keepTurn` the share stays first in the
    // line once granted, and nothing is granted to those behind it until its
    // next reservation is or its turn ends: it may look at its work first
    // and then ask for the rest without losing its place.
    [[nodiscard]] bool reserve(size_t bytes, bool keepTurn = false);
    // Gives up the turn kept by reserve(…, true), keeping what it holds.
    void endTurn();
    // `least` to `most` bytes for the work (see above): how many, 0 when
    // none (refusal() says why, unless `least` was 0).
    [[nodiscard]] size_t take(size_t least, size_t most);
    // Returns `bytes` the work no longer uses to the share.
    void giveBack(size_t bytes);
    // Gives back to the budget what the share holds beyond what its work
    // uses and `more` bytes besides: once the rest of the work is known to
    // need less than was reserved for it, the line has the difference at once.
    void release(size_t more);
    // Why the last refused reservation or take was refused.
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
  // What the shares hold together, and how many reservations wait (for tests).
  size_t used() const;
  size_t waiting() const;
  // How many shares were opened so far: with used() 0, a count that moved
  // since it was last read says memory was used and is all free again.
  uint64_t opened() const;
  // A share holding nothing yet, whose reservations wait until `deadline` at most.
  Share open(Clock::time_point deadline);

 private:
  struct Holder {
    size_t bytes = 0;    // held of the budget
    size_t inUse = 0;    // of those, taken by the work
    bool granted = false;  // its waiting reservation was granted
  };
  struct Waiting {
    uint64_t id;
    size_t bytes;
    bool keepTurn = false;
    bool granted = false;  // granted, keeping its turn: first in the line, holding it
    bool holds = false;    // the share held memory when it asked
  };

  bool reserve(uint64_t id, size_t bytes, bool keepTurn, Clock::time_point deadline, Refusal* refusal);
  void endTurn(uint64_t id);
  // Takes the share's entry out of the line, if it has one, and serves the line.
  void leaveLine(uint64_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  size_t take(uint64_t id, size_t least, size_t most, Refusal* refusal);
  void giveBack(uint64_t id, size_t bytes);
  void release(uint64_t id, size_t more);
  void close(uint64_t id);
  size_t holding(uint64_t id) const;
  // Grants the reservations at the front of the line, in order, while each
  // fits and no share keeps its turn.
  void serveLine() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const size_t total_;
  const size_t room_;
  mutable platform::Mutex mutex_;
  std::condition_variable_any changed_;
  size_t used_ ABSL_GUARDED_BY(mutex_) = 0;
  uint64_t nextId_ ABSL_GUARDED_BY(mutex_) = 0;
  std::map<uint64_t, Holder> holders_ ABSL_GUARDED_BY(mutex_);  // every open share
  std::deque<Waiting> line_ ABSL_GUARDED_BY(mutex_);           // the reservations waiting, in the order asked
};
