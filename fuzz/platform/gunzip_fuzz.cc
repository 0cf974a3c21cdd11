// Gunzip over arbitrary bytes: never crashes, never goes over its cap, and
// whatever it accepts it also produces again after a round trip through gzip.
// With an allowance for its output's memory (sized from the data's own
// trailer), it gives the same answer as without while the allowance grants
// all, never asks past twice the cap, and fails as refused, with nothing,
// once the allowance refuses.
#include <algorithm>
#include <cstdlib>

#include "platform/compression/Gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  constexpr size_t kCap = 1 << 20;
  platform::Error error;
  auto inflated = platform::gunzip(input, kCap, &error);
  size_t most = 0;
  auto allowed = platform::gunzip(input, kCap, [&](size_t bytes) {
    if (bytes > 2 * (kCap + 1)) std::abort();
    most = std::max(most, bytes);
    return true;
  });
  if (allowed != inflated) std::abort();
  if (most > 0) {
    platform::Error refused;
    auto short_ = platform::gunzip(input, kCap, [&](size_t bytes) { return bytes < most; }, &refused);
    if (short_ || refused.code != platform::kGzipErrorRefused) {
      // Refused, unless the data fails for its own reason before the largest ask.
      if (short_ || refused.domain != platform::kGzipErrorDomain) std::abort();
    }
  }
  if (!inflated) {
    if (error.domain != platform::kGzipErrorDomain || error.code < 1 || error.code > 5) std::abort();
    return 0;
  }
  if (inflated->size() > kCap) std::abort();
  auto again = platform::gzip(*inflated);
  if (!again || platform::gunzip(*again, kCap) != inflated) std::abort();
  return 0;
}
