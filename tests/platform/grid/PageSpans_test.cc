/*
 * Checks how pageSpans cuts a run of line edges into page spans that each fit a given room,
 * starting at the edge of a chosen first line. The first test gives edges only. The second adds a
 * break finder, built by keepingWhole, that moves a proposed break up out of any text line it
 * would cut. The last checks that pageSpans returns no value when the spans would pass the allowed
 * count or the room is zero, negative or NaN. Each case table runs in a loop with its name
 * streamed into any failure.
 */
#include "platform/grid/PageSpans.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

using ::testing::ElementsAreArray;

TEST(PageSpans, BreakBetweenLinesAndInsideOnlyALineLongerThanAPage) {
  const struct {
    const char* name;
    std::vector<double> offsets;
    // Index into offsets of the first line placed; with 1, the spans begin at offsets[1], which is
    // 20.
    int64_t firstLine;
    double room;
    std::vector<PageSpan> spans;
  } cases[] = {
      {"whole lines a page", {0, 20, 50, 80, 110, 140}, 1, 60, {{20, 80}, {80, 140}}},
      {"a line that does not fit starts the next page", {0, 30, 60, 90}, 0, 70, {{0, 60}, {60, 90}}},
      {"exactly full", {0, 0.1, 0.2, 0.3}, 0, 0.3, {{0, 0.3}}},  // sums a rounding error off
      {"a line longer than a page starts below the lines before it; its last piece has the lines after it",
       {0, 30, 280, 300},
       0,
       100,
       {{0, 100}, {100, 200}, {200, 300}}},
      {"lines of no size go with the page before them", {0, 50, 50, 50, 100}, 0, 50, {{0, 50}, {50, 100}}},
      {"no line after the first line: one empty span", {0, 20, 50}, 2, 100, {{50, 50}}},
      {"no lines at all", {0}, 0, 100, {{0, 0}}},
  };
  for (const auto& c : cases) {
    // The last argument is the most spans allowed; ASSERT_TRUE checks that each case gets a value
    // within it.
    std::optional<std::vector<PageSpan>> spans = pageSpans(c.offsets, c.firstLine, c.room, 100);
    ASSERT_TRUE(spans) << c.name;
    EXPECT_THAT(*spans, ElementsAreArray(c.spans)) << c.name;
  }
}

// Lines of text at `top + k * pitch`, k below `count`, that a page must not cut.
struct TextLines {
  double top;
  double pitch;
  int count;
};

BreakFinder keepingWhole(std::vector<TextLines> texts) {
  // The lambda captures the texts by value, so it outlives the vector passed in.
  return [texts](double start, double at) {
    // Repeats until a pass moves nothing, since a moved break can land inside another line; with
    // {70, 25, 2}, a break at 90 lies inside 70-95 and moves to 70, which no line then contains.
    for (bool moved = true; moved && at > start;) {
      moved = false;
      for (const TextLines& text : texts) {
        for (int k = 0; k < text.count; ++k) {
          const double top = text.top + k * text.pitch;
          // Strict on both sides: a break on a line's top or bottom edge does not cut it.
          if (top < at && at < top + text.pitch) {
            at = top;
            moved = true;
          }
        }
      }
    }
    return std::max(at, start);
  };
}

TEST(PageSpans, NoPageBreakCutsALineOfText) {
  const struct {
    const char* name;
    std::vector<double> offsets;
    std::vector<TextLines> texts;
    double room;
    std::vector<PageSpan> spans;
  } cases[] = {
      {"an edge inside a line of a block over several rows breaks at an earlier edge",
       {0, 30, 60, 90, 120},
       {{70, 25, 2}},  // 70-95, 95-120: the edge at 90 cuts one, the one at 60 is clear
       100,
       {{0, 60}, {60, 120}}},
      {"no clear edge: the rows are cut at the top of the line the room ends in",
       {0, 30, 60, 90, 120},
       {{20, 25, 4}},  // 20-120 in lines of 25: the edges at 30, 60 and 90 each cut one
       100,
       {{0, 95}, {95, 120}}},
      {"a row taller than a page breaks between its lines",
       {0, 300},
       {{5, 16, 18}},
       100,
       {{0, 85}, {85, 181}, {181, 277}, {277, 300}}},
      {"a row taller than a page starts below the row before it, cut between its lines",
       {0, 30, 330},
       {{35, 16, 18}},
       100,
       {{0, 99}, {99, 195}, {195, 291}, {291, 330}}},
      {"a line taller than a page is cut where the room ends",
       {0, 300},
       {{0, 150, 2}},
       100,
       {{0, 100}, {100, 150}, {150, 250}, {250, 300}}},
  };
  for (const auto& c : cases) {
    std::optional<std::vector<PageSpan>> spans = pageSpans(c.offsets, 0, c.room, 100, keepingWhole(c.texts));
    ASSERT_TRUE(spans) << c.name;
    EXPECT_THAT(*spans, ElementsAreArray(c.spans)) << c.name;
  }
}

TEST(PageSpans, RefusesMoreSpansThanAllowedAndRoomThatIsNoSize) {
  // Three lines of 10 with a room of 10 need three spans: allowed with a limit of 3, refused with
  // 2.
  EXPECT_TRUE(pageSpans({0, 10, 20, 30}, 0, 10, 3));
  EXPECT_FALSE(pageSpans({0, 10, 20, 30}, 0, 10, 2));
  EXPECT_FALSE(pageSpans({0, 1e15}, 0, 500, 100000));  // one line of two trillion pages, refused at once
  EXPECT_FALSE(pageSpans({0, 10}, 0, 0, 10));
  EXPECT_FALSE(pageSpans({0, 10}, 0, -5, 10));
  EXPECT_FALSE(pageSpans({0, 10}, 0, NAN, 10));
}

}  // namespace
}  // namespace platform
