#include "platform/grid/PageSpans.h"

#include <algorithm>
#include <cmath>

namespace platform {

std::optional<std::vector<PageSpan>> pageSpans(const std::vector<double>& offsets, int64_t firstLine, double room,
                                               size_t maxSpans, const BreakFinder& breakBefore) {
  if (offsets.empty() || !std::isfinite(room) || room <= 0) return std::nullopt;
  const auto lines = static_cast<int64_t>(offsets.size()) - 1;
  std::vector<PageSpan> spans;
  const int64_t line = std::clamp<int64_t>(firstLine, 0, lines);
  if (line == lines) {
    if (maxSpans == 0) return std::nullopt;
    spans.push_back({offsets.back(), offsets.back()});
    return spans;
  }
  auto allowed = [&](double start, double at) { return breakBefore ? breakBefore(start, at) : at; };
  // How many of the first `before` offsets lie at or before `at`.
  auto edgesAtOrBefore = [&](double at, size_t before) {
    return static_cast<size_t>(std::upper_bound(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(before), at) -
                               offsets.begin());
  };
  // Sizes are sums of doubles: a line that fits to within a rounding error fits.
  const double slack = room * 1e-9;
  const double end = offsets.back();
  for (double start = offsets[static_cast<size_t>(line)]; start < end;) {
    // No span is longer than the room: what is left needs at least this many.
    if ((end - start) / room > static_cast<double>(maxSpans - spans.size())) return std::nullopt;
    double next = start;
    if (start + room + slack >= end) {
      next = end;
    } else {
      // The last edge between lines within reach that no text line crosses.
      size_t edge = edgesAtOrBefore(start + room + slack, offsets.size());
      while (edge > 0) {
        const double candidate = offsets[edge - 1];
        if (candidate <= start) break;
        const double at = allowed(start, candidate);
        if (at >= candidate) {
          next = candidate;
          break;
        }
        edge = edgesAtOrBefore(at, edge - 1);
      }
      // A line longer than the room is cut anyway: it starts below the lines
      // before it, not on a page of its own. So is a line no edge ends.
      const bool longLineNext = next > start && edge < offsets.size() && offsets[edge] - next > room + slack;
      if (next <= start || longLineNext) {
        const double at = allowed(start, start + room);
        if (at > next) {
          next = at;
        } else if (next <= start) {
          next = start + room;
        }
      }
    }
    spans.push_back({start, next});
    start = next;
  }
  return spans;
}

}  // namespace platform
