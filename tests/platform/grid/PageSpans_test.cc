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
    int64_t firstLine;
    double room;
    std::vector<PageSpan> spans;
  } cases[] = {
      {"whole lines a page", {0, 20, 50, 80, 110, 140}, 1, 60, {{20, 80}, {80, 140}}},
      {"a line that does not fit starts the next page", {0, 30, 60, 90}, 0, 70, {{0, 60}, {60, 90}}},
      {"exactly full", {0, 0.1, 0.2, 0.3}, 0, 0.3, {{0, 0.3}}},  // sums a rounding error off
      {"a line longer than a page is cut, the rest break between lines",
       {0, 30, 280, 300},
       0,
       100,
       {{0, 30}, {30, 130}, {130, 230}, {230, 280}, {280, 300}}},
      {"lines of no size go with the page before them", {0, 50, 50, 50, 100}, 0, 50, {{0, 50}, {50, 100}}},
      {"no line after the first line: one empty span", {0, 20, 50}, 2, 100, {{50, 50}}},
      {"no lines at all", {0}, 0, 100, {{0, 0}}},
  };
  for (const auto& c : cases) {
    std::optional<std::vector<PageSpan>> spans = pageSpans(c.offsets, c.firstLine, c.room, 100);
    ASSERT_TRUE(spans) << c.name;
    EXPECT_THAT(*spans, ElementsAreArray(c.spans)) << c.name;
  }
}

TEST(PageSpans, RefusesMoreSpansThanAllowedAndRoomThatIsNoSize) {
  EXPECT_TRUE(pageSpans({0, 10, 20, 30}, 0, 10, 3));
  EXPECT_FALSE(pageSpans({0, 10, 20, 30}, 0, 10, 2));
  EXPECT_FALSE(pageSpans({0, 1e15}, 0, 500, 100000));  // one line of two trillion pages, refused at once
  EXPECT_FALSE(pageSpans({0, 10}, 0, 0, 10));
  EXPECT_FALSE(pageSpans({0, 10}, 0, -5, 10));
  EXPECT_FALSE(pageSpans({0, 10}, 0, NAN, 10));
}

}  // namespace
}  // namespace platform
