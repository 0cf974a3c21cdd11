// A request body as the project's HTTP servers follow it: the first byte picks
// the framing (chunked, or the length written in the next bytes up to a
// newline) and the limit, the rest is what comes on the connection. Taken
// whole or in pieces, the same bytes belong to the body, a body ends where
// its framing says, and nothing is taken once it ended or failed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/http/BodyFraming.h"

namespace {

using platform::BodyFraming;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool isChunked = data[0] & 1;
  const size_t limit = 16 + (data[0] >> 1) * 4;
  std::vector<std::string> lengths;
  std::vector<std::string> codings;
  std::string bytes = input;
  if (isChunked) {
    codings.push_back("chunked");
  } else {
    const size_t newline = input.find('\n');
    lengths.push_back(input.substr(0, newline));
    bytes = newline == std::string::npos ? std::string() : input.substr(newline + 1);
  }

  BodyFraming whole = BodyFraming::of(lengths, codings, limit);
  const size_t taken = whole.take(bytes.data(), bytes.size());
  require(taken <= bytes.size());
  require(whole.taken() == taken);
  require(!whole.complete() || whole.fault() == BodyFraming::Fault::None);
  if (whole.complete() || whole.fault() != BodyFraming::Fault::None) {
    require(whole.take(bytes.data(), bytes.size()) == 0);
  } else {
    require(taken == bytes.size());  // short of its end, the body takes all that came
  }
  if (whole.complete() && !isChunked) require(taken == BodyFraming::statedLength(lengths));

  // In pieces of 1, 2, 3, ... bytes.
  BodyFraming pieces = BodyFraming::of(lengths, codings, limit);
  size_t at = 0;
  for (size_t piece = 1; at < bytes.size(); ++piece) {
    const size_t count = std::min(piece, bytes.size() - at);
    const size_t took = pieces.take(bytes.data() + at, count);
    at += took;
    if (took < count) break;
  }
  require(at == taken);
  require(pieces.complete() == whole.complete());
  require(pieces.fault() == whole.fault());
  return 0;
}
