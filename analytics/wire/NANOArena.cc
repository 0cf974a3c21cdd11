#include "analytics/wire/NANOArena.h"

#include <malloc.h>

#include <algorithm>
#include <new>

namespace {
constexpr size_t kSmallestBlock = 256;
constexpr size_t kLargestBlock = size_t{1} << 20;

// How many bytes of the block at `memory`, asked for as `asked` bytes, the
// allocator lets its caller use: at least `asked`, more where it rounded the
// request up (to its heap's steps, or to whole pages).
size_t usableBytes(void* memory, size_t asked) { return std::max(asked, malloc_usable_size(memory)); }
}  // namespace

struct NANOArena::Block {
  Block* next;
  size_t size;  // bytes after the header
};

NANOArena::NANOArena(size_t firstBlock) : nextBlock_(std::max(firstBlock, kSmallestBlock)) {
  static_assert(((sizeof(Block) + 7) & ~size_t{7}) == kBlockHeader);
}

NANOArena::~NANOArena() {
  while (blocks_) {
    Block* next = blocks_->next;
    ::operator delete(blocks_);
    blocks_ = next;
  }
}

void NANOArena::reset() {
  if (!blocks_) return;
  Block* largest = blocks_;
  for (Block* block = blocks_->next; block; block = block->next) {
    if (block->size > largest->size) largest = block;
  }
  while (blocks_) {
    Block* next = blocks_->next;
    if (blocks_ != largest) ::operator delete(blocks_);
    blocks_ = next;
  }
  largest->next = nullptr;
  blocks_ = largest;
  reserved_ = kBlockHeader + largest->size;
  cursor_ = reinterpret_cast<char*>(largest) + kBlockHeader;
  end_ = cursor_ + largest->size;
}

void NANOArena::limitGrowth(size_t bytes, NANOMemorySource* source) {
  limited_ = true;
  limit_ = bytes;
  source_ = source;
  blocksTaken_ = 0;
  outside_ = 0;
  sourcedOutside_ = 0;
  // The block the arena kept serves the work as far as the limit reaches.
  keptBlock_ = blocks_;
  keptStart_ = cursor_;
  keptEnd_ = end_;
  if (static_cast<size_t>(end_ - cursor_) > limit_) end_ = cursor_ + (limit_ & ~size_t{7});
}

void NANOArena::liftLimit() {
  if (keptBlock_ && blocks_ == keptBlock_) end_ = keptEnd_;
  limited_ = false;
  source_ = nullptr;
  keptBlock_ = nullptr;
  keptStart_ = keptEnd_ = nullptr;
  blocksTaken_ = 0;
  outside_ = 0;
  sourcedOutside_ = 0;
}

size_t NANOArena::takenInBlocks() const {
  const bool inKeptBlock = keptBlock_ && blocks_ == keptBlock_;
  return blocksTaken_ + (inKeptBlock ? static_cast<size_t>(cursor_ - keptStart_) : 0);
}

void NANOArena::countOutside(size_t bytes) {
  if (limited_) {
    const size_t taken = takenInBlocks();
    if (bytes > limit_ || taken > limit_ - bytes) refuse();
    if (source_ && bytes > sourcedOutside_) {
      const size_t more = bytes - sourcedOutside_;
      if (source_->take(more, more) == 0) refuse();
      sourcedOutside_ = bytes;
    }
    // In the kept block, what it still serves shrinks or grows with the count.
    if (keptBlock_ && blocks_ == keptBlock_) {
      end_ = keptStart_ + std::min(static_cast<size_t>(keptEnd_ - keptStart_), (limit_ - bytes) & ~size_t{7});
    }
  }
  outside_ = bytes;
}

void NANOArena::refuse() { throw Refusal{}; }

void* NANOArena::allocateSlow(size_t size) {
  constexpr size_t header = kBlockHeader;
  if (size > SIZE_MAX / 2) {
    if (limited_) refuse();
    throw std::bad_alloc();
  }
  const size_t blockSize = std::max(nextBlock_, size);
  const size_t least = header + size;
  size_t asked = header + blockSize;
  size_t room = SIZE_MAX;
  size_t taken = 0;
  if (limited_) {
    // Leaving the kept block: what the work could have used of it counts, as
    // a block's unused end does.
    taken = blocksTaken_ + (keptBlock_ && blocks_ == keptBlock_ ? static_cast<size_t>(end_ - keptStart_) : 0);
    // Under a limit a block takes no more than the room left, and at least
    // what is asked; asking past the room is refused.
    room = taken + outside_ < limit_ ? limit_ - taken - outside_ : 0;
    if (least > room) refuse();
    asked = std::min(asked, room);
    if (source_) {
      asked = source_->take(least, asked);
      if (asked < least) refuse();
    }
  }
  void* memory = ::operator new(asked);
  size_t usable = usableBytes(memory, asked);
  if (limited_ && usable > asked) {
    // What the allocator rounded up is used as far as the limit and the
    // source allow it; the rest lies unused.
    size_t more = std::min(usable - asked, room - asked);
    if (source_ && more > 0) more = source_->take(0, more);
    usable = asked + more;
  }
  if (limited_) blocksTaken_ = taken + usable;
  nextBlock_ = std::min(blockSize * 2, kLargestBlock);
  auto* block = static_cast<Block*>(memory);
  block->next = blocks_;
  block->size = usable - header;
  blocks_ = block;
  reserved_ += usable;
  char* start = reinterpret_cast<char*>(block) + header;
  cursor_ = start + size;
  end_ = start + block->size;
  return start;
}
