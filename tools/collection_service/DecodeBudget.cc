#include "tools/collection_service/DecodeBudget.h"

#include <algorithm>
#include <vector>

DecodeBudget::Share::Share(Share&& other) noexcept
    : budget_(other.budget_), id_(other.id_), deadline_(other.deadline_), refusal_(other.refusal_) {
  other.budget_ = nullptr;
}

DecodeBudget::Share::~Share() {
  if (budget_) budget_->close(id_);
}

size_t DecodeBudget::Share::bytes() const { return budget_ ? budget_->holding(id_) : 0; }

size_t DecodeBudget::Share::take(size_t least, size_t most) {
  if (!budget_) return 0;
  if (least > 0) refusal_ = Refusal::none;
  return budget_->take(id_, least, most, deadline_, &refusal_);
}

void DecodeBudget::Share::giveBack(size_t bytes) {
  if (budget_) budget_->giveBack(id_, bytes);
}

size_t DecodeBudget::used() const {
  platform::MutexLock lock(mutex_);
  return used_;
}

size_t DecodeBudget::waiting() const {
  platform::MutexLock lock(mutex_);
  return line_.size();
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

size_t DecodeBudget::take(uint64_t id, size_t least, size_t most, Clock::time_point deadline, Refusal* refusal) {
  most = std::max(most, least);
  platform::MutexLock lock(mutex_);
  Holder& holder = holders_.at(id);
  const auto grant = [&](size_t bytes) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    holder.bytes += bytes;
    used_ += bytes;
    return bytes;
  };
  if (least == 0) return grant(std::min(most, total_ - used_));
  if (least > total_ - holder.bytes) {
    *refusal = Refusal::tooLarge;
    return 0;
  }
  if (least <= total_ - used_) return grant(std::min(most, total_ - used_));
  holder.waiting = true;
  holder.least = least;
  holder.most = most;
  holder.granted = 0;
  holder.gaveWay = false;
  line_.push_back(id);
  settle();
  while (holder.waiting) {
    if (changed_.wait_until(mutex_, deadline) == std::cv_status::timeout && holder.waiting) {
      holder.waiting = false;
      line_.erase(std::find(line_.begin(), line_.end(), id));
      *refusal = Refusal::waitEnded;
      settle();  // the next in line may be first now
      return 0;
    }
  }
  if (holder.gaveWay) {
    holder.gaveWay = false;
    *refusal = Refusal::gaveWay;
    return 0;
  }
  return holder.granted;
}

void DecodeBudget::settle() {
  bool changed = false;
  // Each take that fits what is free goes: first those of the shares that
  // hold least, and among equals in the order they asked. An upload that has
  // only begun goes before one that has taken much, so uploads that take all
  // they can (compressed bodies inflating to batches of empty records) do not
  // hand what one of them gives back on to each other while an ordinary
  // upload waits behind them.
  std::vector<uint64_t> order(line_.begin(), line_.end());
  std::stable_sort(order.begin(), order.end(), [this](uint64_t a, uint64_t b) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return holders_.at(a).bytes < holders_.at(b).bytes;
  });
  for (const uint64_t id : order) {
    Holder& waiting = holders_.at(id);
    const size_t free = total_ - used_;
    if (waiting.least > free) continue;
    waiting.granted = std::min(waiting.most, free);
    waiting.bytes += waiting.granted;
    used_ += waiting.granted;
    waiting.waiting = false;
    line_.erase(std::find(line_.begin(), line_.end(), id));
    changed = true;
  }
  if (!line_.empty()) {
    // Nothing more fits: unless a share that holds memory is still at work (it
    // will take more and wait, or give back), the one holding most gives way.
    uint64_t largest = 0;
    size_t most = 0;
    bool atWork = false;
    for (const auto& [id, each] : holders_) {
      if (each.bytes == 0) continue;
      if (!each.waiting) {
        atWork = true;
        break;
      }
      if (each.bytes > most) {
        most = each.bytes;
        largest = id;
      }
    }
    if (!atWork && most > 0) {
      // It is at work again until it gives back what it holds.
      Holder& going = holders_.at(largest);
      going.waiting = false;
      going.gaveWay = true;
      line_.erase(std::find(line_.begin(), line_.end(), largest));
      changed = true;
    }
  }
  if (changed) changed_.notify_all();
}

void DecodeBudget::giveBack(uint64_t id, size_t bytes) {
  platform::MutexLock lock(mutex_);
  Holder& holder = holders_.at(id);
  bytes = std::min(bytes, holder.bytes);
  holder.bytes -= bytes;
  used_ -= bytes;
  settle();
}

void DecodeBudget::close(uint64_t id) {
  platform::MutexLock lock(mutex_);
  auto found = holders_.find(id);
  used_ -= found->second.bytes;
  holders_.erase(found);
  settle();
}
