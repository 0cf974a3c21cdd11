// platform::pageSpans — where one axis of a grid (its rows, or its columns)
// breaks from printed page to printed page.
//
// An axis is given by its line offsets: line i runs from offsets[i] to
// offsets[i + 1], and the last offset is the axis's end. The lines from
// `firstLine` on are cut into spans of at most `room` points: each span holds
// as many whole lines as fit, so pages break only between lines; a line longer
// than `room` on its own is the one line cut inside, into pieces of `room`
// points, each a span of its own. Lines of no size go with the span before
// them. When no line is left (firstLine at or past the last line) there is one
// empty span at the axis's end, so that a page still shows what lies before
// `firstLine`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

struct PageSpan {
  double start = 0;
  double end = 0;

  double length() const { return end - start; }
  friend bool operator==(const PageSpan&, const PageSpan&) = default;
};

// The spans, in order; none when they would be more than `maxSpans` (or
// `room` is not a positive size).
[[nodiscard]] std::optional<std::vector<PageSpan>> pageSpans(const std::vector<double>& offsets, int64_t firstLine,
                                                             double room, size_t maxSpans);

}  // namespace platform
