#include "analytics/wire/NANOArena.h"

#include <algorithm>
#include <new>

namespace {
constexpr size_t kSmallestBlock = 256;
constexpr size_t kLargestGrowth = size_t{1} << 20;
constexpr size_t kWholePagesFrom = 64 * 1024;
constexpr size_t kPage = 4096;
constexpr size_t kAllocatorWord = 16;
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
  while (blocks_->next) {
    Block* older = blocks_->next;
    blocks_->next = older->next;
    ::operator delete(older);
  }
  constexpr size_t header = kBlockHeader;
  reserved_ = header + blocks_->size;
  cursor_ = reinterpret_cast<char*>(blocks_) + header;
  end_ = cursor_ + blocks_->size;
}

void NANOArena::limitGrowth(size_t bytes) {
  limit_ = bytes > kNoLimit - reserved_ ? kNoLimit - 1 : reserved_ + bytes;
  outside_ = 0;
  exceeded_ = false;
}

void* NANOArena::allocateSlow(size_t size) {
  size_t blockSize = std::max(nextBlock_, size);
  // Blocks double up to a mebibyte, then grow by a mebibyte at a time.
  nextBlock_ = std::min(blockSize * 2, blockSize + kLargestGrowth);
  constexpr size_t header = kBlockHeader;
  if (header + blockSize >= kWholePagesFrom) {
    // A large block comes from the system in whole pages (less the
    // allocator's own word): it takes all of them, so that what the arena
    // counts is what it holds.
    blockSize = ((header + blockSize + kAllocatorWord + kPage - 1) & ~(kPage - 1)) - kAllocatorWord - header;
  }
  if (limit_ != kNoLimit) {
    // Under a limit a block takes no more than the room left, and at least
    // what is asked; asking past the room marks the arena.
    size_t used = reserved_ + outside_;
    size_t room = used + header < limit_ ? limit_ - used - header : 0;
    if (size > room) {
      exceeded_ = true;
      blockSize = size;
    } else {
      blockSize = std::min(blockSize, room);
    }
  }
  auto* block = static_cast<Block*>(::operator new(header + blockSize));
  block->next = blocks_;
  block->size = blockSize;
  blocks_ = block;
  reserved_ += header + blockSize;
  char* start = reinterpret_cast<char*>(block) + header;
  cursor_ = start + size;
  end_ = start + blockSize;
  return start;
}
