// platform::HandOffPool — memory for what one thread makes and another lets
// go of: a block posted to a queue, and what the block carries.
//
// The process allocator is slow at exactly this. A block freed on another
// thread than the one that allocated it goes back to the allocating thread's
// arena under that arena's lock, which the allocating thread itself takes
// for its own allocations: a thread posting blocks in a burst and the queue's
// thread freeing them contend for one lock at every block. Here each thread
// keeps the blocks it made; a block let go of on another thread is pushed on
// its maker's list of returned blocks (one atomic exchange, no lock), and the
// maker takes the whole list back at its next allocation that finds none
// kept. Blocks are of a few sizes (up to kLargest bytes asked for); a larger
// request is served by operator new and freed by operator delete.
//
// A thread keeps at most kKeptBytesPerSize bytes of blocks of each size;
// more coming back are freed (on the maker's thread, as they are taken back). When a thread
// ends, what it kept is freed, and blocks of its that are still out are freed
// by whichever thread lets go of them.
//
// Under AddressSanitizer a kept block is poisoned, and a block handed out is
// readable only for the size asked: a use after it was let go of, or beyond
// its size, is reported as with operator new.
//
// PooledBlock<F> holds a function object in such a block behind one pointer,
// so that a queue's block (absl::AnyInvocable) keeps it inline instead of
// allocating for it; HandOffAllocator<T> gives containers the same memory.
//
// Thread-safe: any thread may allocate, and any thread may deallocate a block
// any thread allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

class HandOffPool {
 public:
  // The largest request served from the kept blocks.
  static constexpr size_t kLargest = 1024 - 16;
  // The most bytes of blocks of one size a thread keeps.
  static constexpr size_t kKeptBytesPerSize = 128 * 1024;
  // Every block is aligned at least this much.
  static constexpr size_t kAlignment = 16;

  // A block of at least `size` bytes, aligned to kAlignment. Throws
  // std::bad_alloc as operator new does.
  static void* allocate(size_t size);
  // Lets go of a block from `allocate`, on any thread; null does nothing.
  static void deallocate(void* block) noexcept;

  // The most blocks a thread keeps of the size that serves `request` (at most kLargest).
  static size_t keptLimit(size_t request);

  // What the calling thread's pool has done so far (tests).
  struct Counts {
    uint64_t made = 0;      // blocks allocated anew (operator new)
    uint64_t reused = 0;    // blocks handed out again
    uint64_t returned = 0;  // blocks other threads gave back, taken back by this thread
    uint64_t dropped = 0;   // blocks freed for being more than this thread keeps
    size_t kept = 0;        // blocks kept now, of every size (returned ones not yet taken back aside)
  };
  static Counts threadCounts();
  // The same for the blocks of the size that serves `request` (at most kLargest).
  static Counts threadCountsFor(size_t request);
};

// An allocator over HandOffPool, for a container made on one thread and
// destroyed on another.
template <typename T>
class HandOffAllocator {
 public:
  using value_type = T;
  static_assert(alignof(T) <= HandOffPool::kAlignment, "HandOffPool aligns to 16 bytes");

  HandOffAllocator() noexcept = default;
  template <typename U>
  HandOffAllocator(const HandOffAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(HandOffPool::allocate(count * sizeof(T)));
  }
  void deallocate(T* pointer, size_t) noexcept { HandOffPool::deallocate(pointer); }

  friend bool operator==(const HandOffAllocator&, const HandOffAllocator&) noexcept { return true; }
};

// A function object kept in a HandOffPool block, callable like it; one
// pointer wide, moved without throwing. Destroying it destroys the function
// object on the destroying thread and hands the block back.
template <typename F>
class PooledBlock {
 public:
  static_assert(alignof(F) <= HandOffPool::kAlignment, "HandOffPool aligns to 16 bytes");

  // Makes the function object in its block from `function` (moved there
  // once, not through a parameter of its own).
  template <typename G, typename = std::enable_if_t<std::is_constructible_v<F, G&&> &&
                                                    !std::is_same_v<std::decay_t<G>, PooledBlock>>>
  explicit PooledBlock(G&& function) {
    void* block = HandOffPool::allocate(sizeof(F));
    try {
      function_ = ::new (block) F(std::forward<G>(function));
    } catch (...) {
      HandOffPool::deallocate(block);
      throw;
    }
  }
  PooledBlock(PooledBlock&& other) noexcept : function_(std::exchange(other.function_, nullptr)) {}
  PooledBlock& operator=(PooledBlock&& other) noexcept {
    if (this != &other) {
      reset();
      function_ = std::exchange(other.function_, nullptr);
    }
    return *this;
  }
  PooledBlock(const PooledBlock&) = delete;
  PooledBlock& operator=(const PooledBlock&) = delete;
  ~PooledBlock() { reset(); }

  decltype(auto) operator()() { return (*function_)(); }

 private:
  void reset() noexcept {
    if (!function_) return;
    function_->~F();
    HandOffPool::deallocate(function_);
    function_ = nullptr;
  }

  F* function_ = nullptr;
};

// `function` in a pooled block: pooled(lambda) where a queue takes a block.
template <typename F>
PooledBlock<std::decay_t<F>> pooled(F&& function) {
  return PooledBlock<std::decay_t<F>>(std::forward<F>(function));
}

}  // namespace platform
