#include "analytics/measurement/GWLEventBacklog.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

GWLEventBacklog::Ticket& GWLEventBacklog::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    backlog_ = std::move(other.backlog_);
    app_ = other.app_;
  }
  return *this;
}

void GWLEventBacklog::Ticket::release() {
  if (auto backlog = std::move(backlog_)) backlog->givenBack(app_);
}

std::shared_ptr<GWLEventBacklog> GWLEventBacklog::create(Limits limits) {
  return std::shared_ptr<GWLEventBacklog>(new GWLEventBacklog(limits));
}

GWLEventBacklog::GWLEventBacklog(Limits limits)
    : limits_(limits), resumeAt_(limits.limit - std::max<int64_t>(1, limits.limit / 16)) {}

void GWLEventBacklog::taken() { notePeaks(waiting_.fetch_add(1, std::memory_order_acq_rel) + 1); }

void GWLEventBacklog::notePeaks(int64_t now) {
  // The peaks move only while a burst grows: one load on the common path.
  for (std::atomic<int64_t>* peak : {&peak_, &peakSinceTrim_}) {
    int64_t seen = peak->load(std::memory_order_relaxed);
    while (now > seen && !peak->compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
}

std::optional<GWLEventBacklog::Ticket> GWLEventBacklog::admit() {
  // Below the bound: one atomic step on the app's count, no lock.
  int64_t seen = appWaiting_.load(std::memory_order_relaxed);
  while (seen < limits_.limit) {
    if (appWaiting_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel)) {
      taken();
      return Ticket(shared_from_this(), true);
    }
  }
  // Full: wait a while for the worker to give places back.
  if (waitForRoom(appWaiting_)) {
    // Callers woken together may pass the bound by their number; the next
    // ones wait again.
    appWaiting_.fetch_add(1);
    taken();
    return Ticket(shared_from_this(), true);
  }
  lost_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

bool GWLEventBacklog::awaitRoomForAppsCall() {
  if (waiting_.load(std::memory_order_relaxed) < limits_.limit) return true;
  if (waitForRoom(waiting_)) return true;
  lost_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool GWLEventBacklog::waitForRoom(const std::atomic<int64_t>& out) {
  waits_.fetch_add(1, std::memory_order_relaxed);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits_.wait));
  const auto patience = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits_.patience));
  bool room = false;
  std::unique_lock<platform::Mutex> lock(mutex_);
  // Sequentially consistent with givenBack's count and look at the waiters:
  // either it sees this caller, or this caller sees its room.
  waiters_.fetch_add(1);
  for (;;) {
    const auto now = Clock::now();
    const int64_t seen = out.load();
    if (seen <= resumeAt_ || (seen < limits_.limit && (now - start >= patience || now >= deadline))) {
      room = true;
      break;
    }
    if (now >= deadline) break;
    room_.wait_until(lock, std::min(deadline, now + patience));
  }
  waiters_.fetch_sub(1);
  return room;
}

GWLEventBacklog::Ticket GWLEventBacklog::admitAlways() {
  taken();
  return Ticket(shared_from_this(), false);
}

int64_t GWLEventBacklog::takeLost() {
  if (lost_.load(std::memory_order_relaxed) == 0) return 0;
  return lost_.exchange(0, std::memory_order_relaxed);
}

void GWLEventBacklog::givenBack(bool app) {
  // Once per stretch of room worth taking, not once per event; a caller
  // that came to wait after it looks again within its patience.
  if (app && appWaiting_.fetch_sub(1) - 1 == resumeAt_ && waiters_.load() > 0) {
    // Under the mutex, so that a caller between its check and its wait
    // cannot miss the call.
    std::lock_guard<platform::Mutex> lock(mutex_);
    room_.notify_all();
  }
  const int64_t left = waiting_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0 && peakSinceTrim_.load(std::memory_order_relaxed) >= limits_.trimAfter) {
    peakSinceTrim_.store(0, std::memory_order_relaxed);
    // The burst's blocks and events were freed into the allocator's arenas,
    // which keep them: handed back to the system now that nothing waits.
    if (trim_) {
      trim_();
    } else {
      (void)::malloc_trim(0);
    }
  }
}
