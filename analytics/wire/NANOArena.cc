#include "analytics/wire/NANOArena.h"

#include <unistd.h>

#include <algorithm>
#include <new>

namespace {
constexpr size_t kSmallestBlock = 256;
constexpr size_t kLargestGrowth = size_t{1} << 20;
constexpr size_t kWholePagesFrom = 64 * 1024;

// How the system allocator serves a large block. glibc gives a request over
// its mapping threshold (128 KiB at first, raised as mapped blocks are freed)
// pages of its own: a size word before the request, the request rounded up to
// 16 bytes, and one more word where a next chunk's size would go. So k pages
// hold a request of at most k pages less three words: with 4 KiB pages,
// 262,120 bytes take 64 pages and 262,128 bytes take 65. Below the threshold
// a block comes from the heap, in 16-byte steps, where the same request
// wastes nothing either.
struct SystemAllocator {
  size_t page;           // the system's page size
  size_t pageOverhead;   // what a request served in whole pages leaves of them
};

const SystemAllocator& systemAllocator() {
  static const SystemAllocator figures{static_cast<size_t>(sysconf(_SC_PAGESIZE)), 3 * sizeof(size_t)};
  return figures;
}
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
}

void NANOArena::refuse() { throw Refusal{}; }

void* NANOArena::allocateSlow(size_t size) {
  size_t blockSize = std::max(nextBlock_, size);
  // Blocks double up to a mebibyte, then grow by a mebibyte at a time.
  nextBlock_ = std::min(blockSize * 2, blockSize + kLargestGrowth);
  constexpr size_t header = kBlockHeader;
  if (header + blockSize >= kWholePagesFrom) {
    // A large block comes from the system in whole pages: it asks for all
    // of them, less the allocator's own words, so that what the arena counts
    // is what it holds.
    const auto [page, overhead] = systemAllocator();
    blockSize = (header + blockSize + overhead + page - 1) / page * page - overhead - header;
  }
  if (limit_ != kNoLimit) {
    // Under a limit a block takes no more than the room left, and at least
    // what is asked; asking past the room is refused.
    size_t used = reserved_ + outside_;
    size_t room = used + header < limit_ ? limit_ - used - header : 0;
    if (size > room) refuse();
    blockSize = std::min(blockSize, room);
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
