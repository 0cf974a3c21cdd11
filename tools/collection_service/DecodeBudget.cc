#include "tools/collection_service/DecodeBudget.h"

#include <algorithm>

void DecodeBudget::Grant::shrink(size_t bytes) {
  if (!budget_ || bytes >= bytes_) return;
  budget_->giveBack(bytes_ - bytes);
  bytes_ = bytes;
}

std::optional<DecodeBudget::Grant> DecodeBudget::acquire(size_t bytes, std::chrono::milliseconds wait) {
  bytes = std::min(bytes, total_);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  platform::MutexLock lock(mutex_);
  const uint64_t ticket = nextTicket_++;
  line_.push_back(ticket);
  const auto turn = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return line_.front() == ticket && bytes <= total_ - used_;
  };
  while (!turn()) {
    if (changed_.wait_until(mutex_, deadline) == std::cv_status::timeout && !turn()) {
      line_.erase(std::find(line_.begin(), line_.end(), ticket));
      changed_.notify_all();  // the next in line may be first now
      return std::nullopt;
    }
  }
  line_.pop_front();
  used_ += bytes;
  changed_.notify_all();  // the next in line may fit beside this one
  return Grant(this, bytes);
}

void DecodeBudget::giveBack(size_t bytes) {
  {
    platform::MutexLock lock(mutex_);
    used_ -= bytes;
  }
  changed_.notify_all();
}
