#include "platform/dispatch/HandOffPool.h"

#include <sanitizer/asan_interface.h>

#include <atomic>
#include <bit>

namespace platform {
namespace {

// Every block begins with this header; what the caller gets follows it.
struct alignas(HandOffPool::kAlignment) Header {
  // The pool that made the block and the block's size class, in one word
  // (pools are aligned well beyond the class's bits); zero for a block from
  // operator new that no pool keeps.
  uintptr_t ownerAndSize;
  // The next block on a list while the block is kept or returned.
  Header* next;
};
static_assert(sizeof(Header) == HandOffPool::kAlignment);

// Sizes of blocks, header included: 64, 128, ..., 1024 bytes.
constexpr size_t kSizes = 5;
constexpr size_t kSmallestShift = 6;
constexpr size_t kSizeMask = 7;
static_assert(HandOffPool::kLargest + sizeof(Header) == size_t{1} << (kSmallestShift + kSizes - 1));

constexpr size_t blockBytes(size_t size) { return size_t{1} << (kSmallestShift + size); }

// The size class of a request that is at most kLargest.
constexpr size_t sizeFor(size_t request) {
  const size_t total = request + sizeof(Header);
  return total <= blockBytes(0) ? 0 : std::bit_width(total - 1) - kSmallestShift;
}

constexpr size_t keptLimitOf(size_t size) { return HandOffPool::kKeptBytesPerSize / blockBytes(size); }

// References the owner takes at once, so that handing a block out costs it
// no atomic operation most of the time.
constexpr size_t kPrepaidBatch = 64;

// One thread's blocks. `returned` and `references` are shared with the
// threads that give blocks back; the rest is the owning thread's alone.
struct alignas(64) Pool {
  // Blocks other threads gave back, by size: pushed by them, taken whole by the owner.
  std::atomic<Header*> returned[kSizes] = {};
  // One for the owning thread while it lives, one for each block out (those
  // not yet handed out included: see `prepaid`). The one that drops the
  // last deletes the pool.
  std::atomic<size_t> references{1};
  // Set when the owning thread ends: blocks given back after that are freed.
  std::atomic<bool> orphaned{false};

  alignas(64) Header* kept[kSizes] = {};
  size_t keptCount[kSizes] = {};
  // References taken for blocks not handed out yet.
  size_t prepaid = 0;
  HandOffPool::Counts counts[kSizes];
};
static_assert(alignof(Pool) > kSizeMask);

Pool* ownerOf(const Header* header) { return reinterpret_cast<Pool*>(header->ownerAndSize & ~uintptr_t{kSizeMask}); }
size_t sizeOf(const Header* header) { return header->ownerAndSize & kSizeMask; }

void* payloadOf(Header* header) { return header + 1; }

void freeBlock(Header* header) {
  ASAN_UNPOISON_MEMORY_REGION(payloadOf(header), blockBytes(sizeOf(header)) - sizeof(Header));
  ::operator delete(header);
}

// Frees a list of blocks; answers how many.
size_t freeList(Header* list) {
  size_t count = 0;
  while (list) {
    Header* next = list->next;
    freeBlock(list);
    list = next;
    ++count;
  }
  return count;
}

// Frees what was given back to a pool whose thread has ended.
void freeReturned(Pool& pool) {
  for (auto& returned : pool.returned) freeList(returned.exchange(nullptr, std::memory_order_seq_cst));
}

void dropReference(Pool* pool, size_t count) {
  if (pool->references.fetch_sub(count, std::memory_order_acq_rel) != count) return;
  freeReturned(*pool);
  delete pool;
}

// The calling thread's pool; none before its first allocation and once the
// thread has ended its pool.
thread_local Pool* tPool = nullptr;
thread_local bool tPoolEnded = false;

// Ends the calling thread's pool when the thread ends: frees what it keeps
// and what was given back, and leaves the blocks still out to be freed where
// they are let go of.
struct PoolEnd {
  ~PoolEnd() {
    Pool* pool = tPool;
    tPool = nullptr;
    tPoolEnded = true;
    if (!pool) return;
    // Seen by a thread that gives a block back after pushing it, or else the
    // block it pushed is seen here.
    pool->orphaned.store(true, std::memory_order_seq_cst);
    for (size_t size = 0; size < kSizes; ++size) {
      freeList(pool->kept[size]);
      pool->kept[size] = nullptr;
    }
    freeReturned(*pool);
    dropReference(pool, 1 + pool->prepaid);
  }
};

Pool* threadPool() {
  if (tPool) return tPool;
  if (tPoolEnded) return nullptr;
  thread_local PoolEnd end;
  tPool = new Pool();
  return tPool;
}

// Takes back what other threads gave back of `size`: up to what the pool
// keeps; the rest is freed.
void takeBack(Pool& pool, size_t size) {
  Header* list = pool.returned[size].exchange(nullptr, std::memory_order_acquire);
  while (list) {
    Header* next = list->next;
    ++pool.counts[size].returned;
    if (pool.keptCount[size] < keptLimitOf(size)) {
      list->next = pool.kept[size];
      pool.kept[size] = list;
      ++pool.keptCount[size];
    } else {
      freeBlock(list);
      ++pool.counts[size].dropped;
    }
    list = next;
  }
}

HandOffPool::Counts countsOf(size_t size) {
  const Pool* pool = tPool;
  if (!pool) return HandOffPool::Counts{};
  HandOffPool::Counts counts = pool->counts[size];
  counts.kept = pool->keptCount[size];
  return counts;
}

}  // namespace

void* HandOffPool::allocate(size_t request) {
  Pool* pool = request <= kLargest ? threadPool() : nullptr;
  if (!pool) {
    auto* header = static_cast<Header*>(::operator new(request + sizeof(Header)));
    header->ownerAndSize = 0;
    return payloadOf(header);
  }
  if (pool->prepaid == 0) {
    pool->references.fetch_add(kPrepaidBatch, std::memory_order_relaxed);
    pool->prepaid = kPrepaidBatch;
  }
  const size_t size = sizeFor(request);
  if (!pool->kept[size]) takeBack(*pool, size);
  Header* header = pool->kept[size];
  if (header) {
    pool->kept[size] = header->next;
    --pool->keptCount[size];
    ++pool->counts[size].reused;
    ASAN_UNPOISON_MEMORY_REGION(payloadOf(header), request);
  } else {
    header = static_cast<Header*>(::operator new(blockBytes(size)));
    header->ownerAndSize = reinterpret_cast<uintptr_t>(pool) | size;
    ++pool->counts[size].made;
    // Readable only for what was asked, as a reused block is.
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(payloadOf(header)) + request,
                              blockBytes(size) - sizeof(Header) - request);
  }
  --pool->prepaid;
  return payloadOf(header);
}

void HandOffPool::deallocate(void* block) noexcept {
  if (!block) return;
  Header* header = static_cast<Header*>(block) - 1;
  Pool* owner = ownerOf(header);
  if (!owner) {
    ::operator delete(header);
    return;
  }
  const size_t size = sizeOf(header);
  ASAN_POISON_MEMORY_REGION(block, blockBytes(size) - sizeof(Header));
  if (owner == tPool) {
    // Given back on its own thread: kept at once, its reference kept for the next.
    ++owner->prepaid;
    if (owner->keptCount[size] < keptLimitOf(size)) {
      header->next = owner->kept[size];
      owner->kept[size] = header;
      ++owner->keptCount[size];
    } else {
      freeBlock(header);
      ++owner->counts[size].dropped;
    }
    return;
  }
  std::atomic<Header*>& returned = owner->returned[size];
  Header* head = returned.load(std::memory_order_relaxed);
  do {
    header->next = head;
  } while (!returned.compare_exchange_weak(head, header, std::memory_order_seq_cst, std::memory_order_relaxed));
  // The owner has ended: it may not have seen the block pushed, so nobody
  // would take it back.
  if (owner->orphaned.load(std::memory_order_seq_cst)) freeReturned(*owner);
  dropReference(owner, 1);
}

size_t HandOffPool::keptLimit(size_t request) { return keptLimitOf(sizeFor(request)); }

HandOffPool::Counts HandOffPool::threadCounts() {
  Counts sum;
  for (size_t size = 0; size < kSizes; ++size) {
    const Counts counts = countsOf(size);
    sum.made += counts.made;
    sum.reused += counts.reused;
    sum.returned += counts.returned;
    sum.dropped += counts.dropped;
    sum.kept += counts.kept;
  }
  return sum;
}

HandOffPool::Counts HandOffPool::threadCountsFor(size_t request) { return countsOf(sizeFor(request)); }

}  // namespace platform
