// NANOArena — the bump allocator that holds a decoded or copied message tree.
//
// A message object made by initWithBuffer or initWithMessageInfo(record) keeps
// its whole record tree (records, lists, string bytes) in one arena: every
// piece is carved from a few large blocks and nothing is freed on its own; the
// tree goes in one step when the arena goes. Setters on such a message take
// their new pieces from the same arena and leave the replaced ones there (a
// string whose new value fits its old buffer is rewritten in place), so an
// arena only grows while its message lives.
//
// Growth limit. While a decode fills an arena it sets a limit on how much
// more the arena may take from the system (limitGrowth): blocks are then cut
// so as not to reach past the limit, memory the decode holds elsewhere can be
// counted against it (countOutside), and an allocation that would go past it
// still succeeds but marks the arena exceeded, which the decoders check to
// refuse the input. The limit only bounds; it never makes allocate fail.
//
// Not thread-safe: an arena belongs to one message object, which is used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class NANOArena {
 public:
  // `firstBlock`: how many bytes the first block should hold (a hint; the
  // arena grows by blocks of increasing size as needed).
  explicit NANOArena(size_t firstBlock = 0);
  ~NANOArena();
  NANOArena(const NANOArena&) = delete;
  NANOArena& operator=(const NANOArena&) = delete;

  // `size` bytes aligned to 8, uninitialised; never null (allocation failure
  // ends the process, as new does).
  void* allocate(size_t size) {
    size = (size + 7) & ~size_t{7};
    if (size <= static_cast<size_t>(end_ - cursor_)) {
      void* p = cursor_;
      cursor_ += size;
      return p;
    }
    return allocateSlow(size);
  }

  // Bytes taken from the system so far (for tests and benchmarks).
  size_t reservedBytes() const { return reserved_; }

  // Lets the arena take at most `bytes` more from the system than it holds
  // now, minus what countOutside counts; clears the exceeded mark.
  void limitGrowth(size_t bytes);
  // Lifts the limit (the exceeded mark stays until the next limitGrowth).
  void removeLimit() { limit_ = kNoLimit; }
  // Counts `bytes` held outside the arena against the limit (replacing the
  // count given before).
  void countOutside(size_t bytes) {
    outside_ = bytes;
    if (limit_ != kNoLimit && reserved_ + outside_ > limit_) exceeded_ = true;
  }
  // Whether `size` more bytes can be allocated without going past the limit.
  bool fits(size_t size) const {
    if (limit_ == kNoLimit) return true;
    size = (size + 7) & ~size_t{7};
    if (size <= static_cast<size_t>(end_ - cursor_)) return true;
    return reserved_ + outside_ <= limit_ && size + kBlockHeader <= limit_ - reserved_ - outside_;
  }
  // Whether an allocation went past the limit since limitGrowth.
  bool exceeded() const { return exceeded_; }

  // Forgets everything allocated so far and keeps the newest (largest) block
  // to allocate from again; the others go back to the system.
  void reset();

 private:
  struct Block;
  static constexpr size_t kNoLimit = ~size_t{0};
  static constexpr size_t kBlockHeader = 16;
  void* allocateSlow(size_t size);

  char* cursor_ = nullptr;
  char* end_ = nullptr;
  Block* blocks_ = nullptr;
  size_t nextBlock_;
  size_t reserved_ = 0;
  size_t limit_ = kNoLimit;
  size_t outside_ = 0;
  bool exceeded_ = false;
};
