// platform::pageSpans — where one axis of a grid (its rows, or its columns)
// breaks from printed page to printed page.
//
// An axis is given by its line offsets: line i runs from offsets[i] to
// offsets[i + 1], and the last offset is the axis's end. The axis from
// `firstLine` on is cut into spans of at most `room` points, each as long as
// it can be: a span ends at the last edge between lines that fits, so pages
// break only between lines, but a line longer than `room` is cut inside: it
// starts in the span of the lines before it, and goes on over the spans after
// it until what is left of it fits. Lines of no size go with the span before
// them. When no line is left (firstLine at or past the last line) there is
// one empty span at the axis's end, so that a page still shows what lies
// before `firstLine`.
//
// Where text lines lie across the axis, `breakBefore(start, at)` keeps them
// whole: it answers the last place at or before `at` where a page may break
// (at or before `start` when there is none past it). An edge between lines
// that it moves is passed over for an earlier one (when none is left, the
// span ends inside a line); a span ending inside a line ends where it says,
// or at `start + room` when nothing fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace platform {

struct PageSpan {
  double start = 0;
  double end = 0;

  double length() const { return end - start; }
  friend bool operator==(const PageSpan&, const PageSpan&) = default;
};

using BreakFinder = std::function<double(double start, double at)>;

// The spans, in order; none when they would be more than `maxSpans` (or
// `room` is not a positive size).
[[nodiscard]] std::optional<std::vector<PageSpan>> pageSpans(const std::vector<double>& offsets, int64_t firstLine,
                                                             double room, size_t maxSpans,
                                                             const BreakFinder& breakBefore = nullptr);

}  // namespace platform
