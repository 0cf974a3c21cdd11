/*
 * Replaces the global operator new and delete forms so that each allocation and release moves a
 * process-wide count of live heap bytes. The count uses the block's usable size, which
 * malloc_usable_size reports and which can exceed the size asked for. A high-water mark rises with
 * it. restart() sets both the base and the mark to the current count, and peakBytes() reports how
 * far the mark has since risen above that base. The counters are atomics, so allocations on every
 * thread are counted.
 */
#include "PeakHeap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long long> liveBytes{0};
std::atomic<long long> baseBytes{0};
std::atomic<long long> highBytes{0};

void noteTaken(void* p) {
  if (!p) return;
  // fetch_add returns the count before the addition, so the size is added again to get the count
  // that includes this block.
  long long now = liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long high = highBytes.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads `high` when it fails, so the loop ends once this thread stores
  // its count or another thread has stored a higher one.
  while (now > high && !highBytes.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

void noteGiven(void* p) {
  if (p) liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

void* take(size_t size) {
  // A request for 0 bytes asks malloc for 1, so a null result can only mean failure and is
  // reported as bad_alloc.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  noteTaken(p);
  return p;
}

void* takeAligned(size_t size, std::align_val_t alignment) {
  const size_t align = static_cast<size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up: 10
  // bytes at alignment 16 gives (10 + 15) / 16 * 16 = 16.
  void* p = std::aligned_alloc(align, ((size ? size : 1) + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  noteTaken(p);
  return p;
}

void give(void* p) {
  noteGiven(p);
  std::free(p);
}

}  // namespace

namespace tabulo::test::PeakHeap {
void restart() {
  long long now = liveBytes.load();
  baseBytes.store(now);
  highBytes.store(now);
}
size_t peakBytes() {
  // A difference at or below zero is reported as 0.
  long long peak = highBytes.load() - baseBytes.load();
  return peak > 0 ? static_cast<size_t>(peak) : 0;
}
}  // namespace tabulo::test::PeakHeap

void* operator new(size_t size) { return take(size); }
void* operator new[](size_t size) { return take(size); }
// Both nothrow forms turn take's bad_alloc into a null result.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return take(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return take(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t size, std::align_val_t alignment) { return takeAligned(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return takeAligned(size, alignment); }
// Every delete form ignores the size and alignment it is given, because free releases blocks from
// both malloc and aligned_alloc.
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, size_t) noexcept { give(p); }
void operator delete[](void* p, size_t) noexcept { give(p); }
void operator delete(void* p, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { give(p); }
