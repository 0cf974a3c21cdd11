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
// Blocks. Each block is used whole, as the system allocator hands it over: the
// arena asks for a block and then takes from the allocator how much it may use
// of it (malloc_usable_size), so that no rounding of the allocator's (to its
// heap's steps, or to whole pages for a large request) is left unused or
// uncounted, whatever allocator or settings the process has. Blocks double from
// kSmallestBlock up to a mebibyte, then are a mebibyte each (or the size of a
// larger piece), so that the last block's unused end is never more than that.
//
// Growth limit. A decode runs under a limit on how much memory it may take
// (runWithinLimit): the blocks it takes from the system (whole, as counted
// above), what it uses of the block the arena kept from earlier work (reset),
// from where it starts in it to where it leaves it, and memory it holds
// elsewhere (countOutside) count against it. Blocks are cut so as not to reach
// past the limit, and an allocation or a count that would go past it is
// refused: nothing more is taken, the work is abandoned where it stands and
// runWithinLimit answers `refused`. So the limit holds on every path that
// allocates from the arena, with nothing for that path to check: a decode
// that meets the limit simply never returns there. Whatever earlier work left
// in the arena, the same work is held to the same limit: a kept block serves
// it only as far as the limit reaches. What the abandoned work left in the
// arena is a partly built tree, freed with the arena (or by reset) and never to
// be read.
//
// A limited piece of work may also draw the memory it takes from the system
// from a source shared with other work (NANOMemorySource, such as a service's
// budget for the decodes it runs at once): each block, and each rise of what
// is counted outside, is taken from the source first, and refused when the
// source grants none.
//
// The refusal unwinds the work as an exception that runWithinLimit catches,
// also through nanopb's decoder, which keeps nothing of its own to release
// (every value it reads goes through the wire layer's callbacks into the
// arena, and its structs are the layer's) and is built with unwind tables.
// The work therefore holds what it takes outside the arena in objects that
// release it on their own (containers, scope guards). Every function the
// refusal can pass through says so on its header (NANOMessageInfo.h,
// NANOMessageType.h, NANO.h, NANODirectDecoder.h); nothing else throws it.
//
// Not thread-safe: an arena belongs to one message object, which is used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Where a limited piece of work draws the memory it takes from the system,
// besides its own limit.
class NANOMemorySource {
 public:
  // Between `least` and `most` bytes more for the work: how many it may take,
  // at least `least`; 0 when it may take none. With `least` 0: as many as are
  // at hand at once, up to `most` (0 when none are).
  virtual size_t take(size_t least, size_t most) = 0;

 protected:
  ~NANOMemorySource() = default;
};

class NANOArena {
 public:
  // `firstBlock`: how many bytes the first block should hold (a hint; the
  // arena grows by further blocks as needed).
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

  // Bytes of the blocks the arena holds, as the allocator counts them for
  // use (for tests and benchmarks).
  size_t reservedBytes() const { return reserved_; }

  enum class Outcome { completed, failed, refused };

  // Runs `work` (a callable answering whether it succeeded) with the arena
  // allowed to take at most `bytes` for it (blocks from the system, the kept
  // block as far as the work uses it, and what countOutside counts), each
  // block drawn from `source` first when there is one: `completed` or
  // `failed` as `work` answers, `refused` when it asked for more than that or
  // than the source granted (then abandoned at that point). The limit is
  // lifted when this returns. Not nested.
  template <class Work>
  Outcome runWithinLimit(size_t bytes, Work&& work, NANOMemorySource* source = nullptr) {
    struct Lift {
      NANOArena& arena;
      ~Lift() { arena.liftLimit(); }
    } lift{*this};
    limitGrowth(bytes, source);
    try {
      return work() ? Outcome::completed : Outcome::failed;
    } catch (const Refusal&) {
      return Outcome::refused;
    }
  }

  // Counts `bytes` held outside the arena against the limit, replacing the
  // count given before; refused (as an allocation is) when they would take
  // it past the limit, or when the source grants none of a rise past the
  // most counted so far. Without a limit it only records the count.
  void countOutside(size_t bytes);

  // Forgets everything allocated so far and keeps the largest block to
  // allocate from again; the others go back to the system.
  void reset();

 private:
  struct Block;
  // What a refused allocation throws, caught only by runWithinLimit.
  struct Refusal {};
  static constexpr size_t kBlockHeader = 16;
  void* allocateSlow(size_t size);
  void limitGrowth(size_t bytes, NANOMemorySource* source);
  void liftLimit();
  // What the limited work has taken in blocks: the blocks it took, and the
  // part of the kept block it used.
  size_t takenInBlocks() const;
  [[noreturn]] static void refuse();

  char* cursor_ = nullptr;
  char* end_ = nullptr;
  Block* blocks_ = nullptr;
  size_t nextBlock_;
  size_t reserved_ = 0;

  // Under a limit.
  bool limited_ = false;
  size_t limit_ = 0;            // what the work may take
  NANOMemorySource* source_ = nullptr;
  Block* keptBlock_ = nullptr;  // the block current when the limit began (null: none)
  char* keptStart_ = nullptr;   // where the work began in it
  char* keptEnd_ = nullptr;     // its end before the limit cut it short
  size_t blocksTaken_ = 0;      // blocks taken since, and the kept block's part once left
  size_t outside_ = 0;
  size_t sourcedOutside_ = 0;   // the most outside drawn from the source
};
