#include "platform/grid/PageSpans.h"

#include <algorithm>
#include <cmath>

namespace platform {

std::optional<std::vector<PageSpan>> pageSpans(const std::vector<double>& offsets, int64_t firstLine, double room,
                                               size_t maxSpans) {
  if (offsets.empty() || !std::isfinite(room) || room <= 0) return std::nullopt;
  const auto lines = static_cast<int64_t>(offsets.size()) - 1;
  std::vector<PageSpan> spans;
  int64_t line = std::clamp<int64_t>(firstLine, 0, lines);
  if (line == lines) {
    if (maxSpans == 0) return std::nullopt;
    spans.push_back({offsets.back(), offsets.back()});
    return spans;
  }
  // Sizes are sums of doubles: a line that fits to within a rounding error fits.
  const double slack = room * 1e-9;
  while (line < lines) {
    const double start = offsets[static_cast<size_t>(line)];
    const double lineEnd = offsets[static_cast<size_t>(line) + 1];
    if (lineEnd - start > room + slack) {
      const double pieces = std::ceil((lineEnd - start) / room);
      if (static_cast<double>(spans.size()) + pieces > static_cast<double>(maxSpans)) return std::nullopt;
      for (double piece = 0; piece < pieces; ++piece) {
        spans.push_back({start + piece * room, std::min(lineEnd, start + (piece + 1) * room)});
      }
      ++line;
      continue;
    }
    // The first offset past start + room ends the span one line before it.
    auto past = std::upper_bound(offsets.begin() + line + 1, offsets.end(), start + room + slack);
    const auto end = static_cast<int64_t>(past - offsets.begin()) - 1;
    if (spans.size() == maxSpans) return std::nullopt;
    spans.push_back({start, offsets[static_cast<size_t>(end)]});
    line = end;
  }
  return spans;
}

}  // namespace platform
