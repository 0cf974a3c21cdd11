// The arena's limit: what would go past it is refused, memory held elsewhere
// counts against it, a block kept from earlier work counts as far as the work
// uses it, and the limit is lifted when the limited work ends. A block is used
// as far as the allocator lets it be, so what the arena counts is what it holds.
#include <gtest/gtest.h>

#include "PeakHeap.h"
#include "analytics/wire/NANOArena.h"

using tabulo::test::PeakHeap::peakBytes;
using tabulo::test::PeakHeap::restart;

namespace {

constexpr size_t kLimit = 100 * 1024;

TEST(NANOArena, RefusesWhatWouldGoPastItsLimitAndOnlyThat) {
  const struct {
    const char* name;
    size_t piece;
    size_t heldOutside;
  } cases[] = {
      {"small pieces", 24, 0},
      {"pieces of several blocks' size", 20 * 1024, 0},
      {"small pieces beside memory held outside", 24, kLimit / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NANOArena arena;
    size_t taken = 0;
    const NANOArena::Outcome outcome = arena.runWithinLimit(kLimit, [&] {
      arena.countOutside(c.heldOutside);
      // Twice the limit's worth, unless refused on the way.
      while (taken < 2 * kLimit) {
        arena.allocate(c.piece);
        taken += c.piece;
      }
      return true;
    });
    EXPECT_EQ(outcome, NANOArena::Outcome::refused);
    EXPECT_LE(arena.reservedBytes() + c.heldOutside, kLimit);
    // Refused only near the limit: short of it by the refused piece, the
    // end of a block too short for the next piece, and a few block headers.
    EXPECT_GE(taken + c.heldOutside + 2 * c.piece + 1024, kLimit);

    // The limit ends with the work.
    arena.allocate(2 * kLimit);
    EXPECT_GT(arena.reservedBytes(), kLimit);
  }

  // Memory held outside the arena past the limit is refused as well.
  NANOArena arena;
  EXPECT_EQ(arena.runWithinLimit(kLimit, [&] {
    arena.countOutside(kLimit + 1);
    return true;
  }), NANOArena::Outcome::refused);
  // Work within the limit answers for itself.
  EXPECT_EQ(arena.runWithinLimit(kLimit, [] { return true; }), NANOArena::Outcome::completed);
  EXPECT_EQ(arena.runWithinLimit(kLimit, [] { return false; }), NANOArena::Outcome::failed);
}

// However the allocator rounds a block (a large one to whole pages), the
// arena uses and counts what it was given, within two words of what the
// allocator then holds for it.
TEST(NANOArena, ALargeBlockIsCountedAsTheAllocatorHoldsIt) {
  for (size_t size : {size_t{40} << 20, (size_t{48} << 20) + 12345}) {
    SCOPED_TRACE(size);
    restart();
    NANOArena arena;
    arena.allocate(size);
    EXPECT_GE(arena.reservedBytes(), size);
    EXPECT_LE(peakBytes(), arena.reservedBytes() + 2 * sizeof(size_t));
  }
}

// Work limited in an arena that kept a block larger than the limit (reset)
// takes no more than in a fresh arena: the kept block serves it up to the
// limit, less what it counts outside, and then its pieces are refused.
TEST(NANOArena, AKeptBlockServesLimitedWorkOnlyAsFarAsTheLimit) {
  for (size_t heldOutside : {size_t{0}, kLimit / 2}) {
    SCOPED_TRACE(heldOutside);
    NANOArena arena;
    arena.allocate(8 * kLimit);
    arena.reset();
    const size_t kept = arena.reservedBytes();
    ASSERT_GE(kept, 8 * kLimit);
    size_t taken = 0;
    EXPECT_EQ(arena.runWithinLimit(kLimit, [&] {
      arena.countOutside(heldOutside);
      while (taken < 2 * kLimit) {
        arena.allocate(24);
        taken += 24;
      }
      return true;
    }), NANOArena::Outcome::refused);
    EXPECT_LE(taken + heldOutside, kLimit);
    EXPECT_GE(taken + heldOutside + 48, kLimit);
    EXPECT_EQ(arena.reservedBytes(), kept) << "nothing more taken from the system";
    // Once the limit is lifted, the whole kept block serves again.
    arena.reset();
    for (size_t used = 0; used + 24 <= 4 * kLimit; used += 24) arena.allocate(24);
    EXPECT_EQ(arena.reservedBytes(), kept);
  }
}

}  // namespace
