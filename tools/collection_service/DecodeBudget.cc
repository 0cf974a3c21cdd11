/*
 * Shares memory among uploads: each Share forwards its calls under its id to the budget, which
 * keeps a Holder per open share and a line of waiting reservations, all guarded by one mutex.
 * reserve queues an entry, serveLine grants entries from the front in order while they fit, and
 * waiters sleep on changed_ until granted or past their deadline. take draws on what the share
 * reserved but does not use, and on free memory only when nothing waits ahead. giveBack and
 * release shrink what is used or held, and the Share's destructor returns everything through
 * close.
 */
#include "tools/collection_service/DecodeBudget.h"

#include <algorithm>

DecodeBudget::Share::Share(Share&& other) noexcept
    : budget_(other.budget_), id_(other.id_), deadline_(other.deadline_), refusal_(other.refusal_) {
  // A moved-from share has no budget, so its destructor does not close the id a second time and
  // its other calls do nothing.
  other.budget_ = nullptr;
}

DecodeBudget::Share::~Share() {
  if (budget_) budget_->close(id_);
}

size_t DecodeBudget::Share::bytes() const { return budget_ ? budget_->holding(id_) : 0; }

bool DecodeBudget::Share::reserve(size_t bytes, bool keepTurn) {
  if (!budget_) return false;
  // Cleared first, so refusal() tells only about this attempt.
  refusal_ = Refusal::none;
  return budget_->reserve(id_, bytes, keepTurn, deadline_, &refusal_);
}

void DecodeBudget::Share::endTurn() {
  if (budget_) budget_->endTurn(id_);
}

size_t DecodeBudget::Share::take(size_t least, size_t most) {
  if (!budget_) return 0;
  // A take with least 0 never sets a refusal, so an earlier one is kept.
  if (least > 0) refusal_ = Refusal::none;
  return budget_->take(id_, least, most, &refusal_);
}

void DecodeBudget::Share::giveBack(size_t bytes) {
  if (budget_) budget_->giveBack(id_, bytes);
}

void DecodeBudget::Share::release(size_t more) {
  if (budget_) budget_->release(id_, more);
}

size_t DecodeBudget::used() const {
  platform::MutexLock lock(mutex_);
  return used_;
}

size_t DecodeBudget::waiting() const {
  platform::MutexLock lock(mutex_);
  return static_cast<size_t>(std::count_if(line_.begin(), line_.end(), [](const Waiting& w) { return !w.granted; }));
}

uint64_t DecodeBudget::opened() const {
  platform::MutexLock lock(mutex_);
  return nextId_;
}

DecodeBudget::Share DecodeBudget::open(Clock::time_point deadline) {
  platform::MutexLock lock(mutex_);
  const uint64_t id = nextId_++;
  holders_.emplace(id, Holder{});
  return Share(this, id, deadline);
}

size_t DecodeBudget::holding(uint64_t id) const {
  platform::MutexLock lock(mutex_);
  return holders_.at(id).bytes;
}

bool DecodeBudget::reserve(uint64_t id, size_t bytes, bool keepTurn, Clock::time_point deadline,
                           Refusal* refusal) {
  platform::MutexLock lock(mutex_);
  Holder& holder = holders_.at(id);
  const bool holds = holder.bytes > 0;
  // Written as subtractions so nothing overflows. With total 100 and room 20, a share holding
  // nothing that asks 90 is refused (90 > 80) even when the budget is empty. One holding 30 that
  // asks 80 is refused too (80 > 70).
  if (bytes > total_ - holder.bytes || (!holds && bytes > total_ - room_)) {
    *refusal = Refusal::tooLarge;
    // Also drops a turn the share kept at the front, so the line goes on without it.
    leaveLine(id);
    return false;
  }
  holder.granted = false;
  // A share that kept its turn asks again from the front; one that holds
  // memory goes before those that hold none; any other joins the end.
  if (!line_.empty() && line_.front().id == id) {
    // Replaced in place so the kept turn keeps its place. Resetting granted makes serveLine treat
    // it as waiting again.
    line_.front() = {id, bytes, keepTurn, false, holds};
  } else if (holds) {
    auto before = std::find_if(line_.begin(), line_.end(), [](const Waiting& w) { return !w.holds && !w.granted; });
    line_.insert(before, {id, bytes, keepTurn, false, holds});
  } else {
    line_.push_back({id, bytes, keepTurn, false, holds});
  }
  serveLine();
  while (!holder.granted) {
    // The wait unlocks mutex_ while it sleeps. A timeout that comes with the grant already made
    // still counts as granted.
    if (changed_.wait_until(mutex_, deadline) == std::cv_status::timeout && !holder.granted) {
      *refusal = Refusal::waitEnded;
      leaveLine(id);
      return false;
    }
  }
  return true;
}

void DecodeBudget::endTurn(uint64_t id) {
  platform::MutexLock lock(mutex_);
  leaveLine(id);
}

void DecodeBudget::leaveLine(uint64_t id) {
  const auto found = std::find_if(line_.begin(), line_.end(), [id](const Waiting& w) { return w.id == id; });
  if (found != line_.end()) line_.erase(found);
  serveLine();  // the next in line may be first now, and fit
}

size_t DecodeBudget::take(uint64_t id, size_t least, size_t most, Refusal* refusal) {
  most = std::max(most, least);
  platform::MutexLock lock(mutex_);
  Holder& holder = holders_.at(id);
  const size_t spare = holder.bytes - holder.inUse;
  // With 100 reserved and 60 in use, spare is 40: take(10, 50) gets 40. take(0, 50) goes on to the
  // free path.
  if (spare >= most || (spare >= least && least > 0)) {
    const size_t granted = std::min(most, spare);
    holder.inUse += granted;
    return granted;
  }
  // Past the reservation: only what is free while no reservation waits
  // before the share (none does before one that keeps its turn).
  const bool first = line_.empty() || (line_.front().id == id && line_.front().granted);
  const size_t free = first ? total_ - used_ : 0;
  // With least 0, whatever is available is taken, and 0 is returned without a refusal when nothing
  // is.
  if (spare + free < least || (least == 0 && spare + free == 0)) {
    if (least > 0) *refusal = Refusal::noRoom;
    return 0;
  }
  const size_t granted = std::min(most, spare + free);
  // Only the part past the spare bytes grows the holding and used_.
  const size_t beyond = granted - spare;
  holder.bytes += beyond;
  used_ += beyond;
  holder.inUse += granted;
  return granted;
}

void DecodeBudget::giveBack(uint64_t id, size_t bytes) {
  platform::MutexLock lock(mutex_);
  Holder& holder = holders_.at(id);
  holder.inUse -= std::min(bytes, holder.inUse);
}

void DecodeBudget::release(uint64_t id, size_t more) {
  platform::MutexLock lock(mutex_);
  Holder& holder = holders_.at(id);
  // With 100 held, 30 in use and more 20, kept is 50, so 50 go back to the budget.
  const size_t kept = holder.inUse + std::min(more, holder.bytes - holder.inUse);
  if (holder.bytes <= kept) return;
  used_ -= holder.bytes - kept;
  holder.bytes = kept;
  serveLine();
}

void DecodeBudget::close(uint64_t id) {
  platform::MutexLock lock(mutex_);
  auto found = holders_.find(id);
  // The holding is returned before leaveLine serves the line, so the next reservation can use it.
  used_ -= found->second.bytes;
  holders_.erase(found);
  leaveLine(id);
}

void DecodeBudget::serveLine() {
  bool changed = false;
  // (What is used is handed in: the lock held here is the lambda's too.)
  const auto fits = [this](const Waiting& w, size_t used) {
    // With total 100, room 20 and used 50, a share holding nothing fits up to 30, and a holding
    // one up to 50.
    return w.holds ? w.bytes <= total_ - used : used + room_ <= total_ && w.bytes <= total_ - room_ - used;
  };
  while (!line_.empty() && !line_.front().granted && fits(line_.front(), used_)) {
    Waiting& first = line_.front();
    Holder& holder = holders_.at(first.id);
    holder.bytes += first.bytes;
    used_ += first.bytes;
    holder.granted = true;
    changed = true;
    // A granted entry left at the front stops the loop, so nothing behind it is served.
    if (first.keepTurn) {
      first.granted = true;  // it holds the front until it asks again or its turn ends
    } else {
      line_.pop_front();
    }
  }
  // Wakes every waiter; each checks its own holder.granted.
  if (changed) changed_.notify_all();
}
