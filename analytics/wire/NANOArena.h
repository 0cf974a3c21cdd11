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
// Growth limit. A decode runs under a limit on how much more the arena may
// take from the system (runWithinLimit): blocks are then cut so as not to
// reach past the limit, memory the decode holds elsewhere counts against it
// too (countOutside), and an allocation or a count that would go past it is
// refused: nothing more is taken, the work is abandoned where it stands and
// runWithinLimit answers `refused`. So the limit holds on every path that
// allocates from the arena, with nothing for that path to check: a decode
// that meets the limit simply never returns there. What the abandoned work
// left in the arena is a partly built tree, freed with the arena (or by reset)
// and never to be read.
//
// The refusal unwinds the work as an exception that runWithinLimit catches,
// also through nanopb's decoder, which keeps nothing of its own to release
// (every value it reads goes through the wire layer's callbacks into the
// arena, and its structs are the layer's) and is built with unwind tables.
// The work therefore holds what it takes outside the arena in objects that
// release it on their own (containers, scope guards).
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

  // `size` bytes aligned to 8, uninitialised; never null. Under a limit, a
  // request past it is refused (see runWithinLimit); otherwise allocation
  // failure ends the process, as new does.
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

  enum class Outcome { completed, failed, refused };

  // Runs `work` (a callable answering whether it succeeded) with the arena
  // allowed to take at most `bytes` more from the system than it holds now,
  // less what countOutside counts: `completed` or `failed` as `work` answers,
  // `refused` when it asked for more than that (then abandoned at that
  // point). The limit is lifted when this returns. Not nested.
  template <class Work>
  Outcome runWithinLimit(size_t bytes, Work&& work) {
    struct Lift {
      NANOArena& arena;
      ~Lift() {
        arena.limit_ = kNoLimit;
        arena.outside_ = 0;
      }
    } lift{*this};
    limitGrowth(bytes);
    try {
      return work() ? Outcome::completed : Outcome::failed;
    } catch (const Refusal&) {
      return Outcome::refused;
    }
  }

  // Counts `bytes` held outside the arena against the limit, replacing the
  // count given before; refused (as an allocation is) when they would take
  // it past the limit. Without a limit it only records the count.
  void countOutside(size_t bytes) {
    if (limit_ != kNoLimit && (bytes > limit_ || reserved_ > limit_ - bytes)) refuse();
    outside_ = bytes;
  }

  // Forgets everything allocated so far and keeps the newest (largest) block
  // to allocate from again; the others go back to the system.
  void reset();

 private:
  struct Block;
  // What a refused allocation throws, caught only by runWithinLimit.
  struct Refusal {};
  static constexpr size_t kNoLimit = ~size_t{0};
  static constexpr size_t kBlockHeader = 16;
  void* allocateSlow(size_t size);
  void limitGrowth(size_t bytes);
  [[noreturn]] static void refuse();

  char* cursor_ = nullptr;
  char* end_ = nullptr;
  Block* blocks_ = nullptr;
  size_t nextBlock_;
  size_t reserved_ = 0;
  size_t limit_ = kNoLimit;
  size_t outside_ = 0;
};
