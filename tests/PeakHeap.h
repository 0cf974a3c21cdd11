// PeakHeap — the most heap memory a stretch of a test program held.
//
// A program linked with PeakHeap.cc counts every byte it takes through
// operator new (and gives back through operator delete), on every thread:
// the memory of the wire layer's arenas, of containers and strings. A test
// calls restart() before the work it measures and peakBytes() after: how far
// the heap rose above where it stood at restart(). malloc and free called
// directly are not counted.
#pragma once

#include <cstddef>

namespace tabulo::test::PeakHeap {
void restart();
size_t peakBytes();
}  // namespace tabulo::test::PeakHeap
