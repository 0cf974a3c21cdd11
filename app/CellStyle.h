// Look shared by the grid's cell classes.
#pragma once

#include <memory>

#include "platform/grid/View.h"

namespace tabulo {

// Content insets of a cell: left and right, top and bottom.
inline constexpr double kCellHorizontalInset = 4;
inline constexpr double kCellVerticalInset = 2;
inline constexpr double kCellFontSize = 14;
// A header's text (a row number of five digits or more in the number column)
// shrinks to fit its cell, down to 6 points, as the editor shows it; a body
// cell's text keeps its size and is cut with an ellipsis. Printed, what still
// does not fit wraps instead (SpreadsheetView::pdfData).
inline constexpr double kHeaderMinimumScaleFactor = 6 / kCellFontSize;

// The view shown behind a selected cell's content: blue at 20 % opacity.
inline std::shared_ptr<platform::View> makeSelectedBackgroundView(const platform::Rect& bounds) {
  auto view = std::make_shared<platform::View>(bounds);
  view->setBackgroundColor(platform::Color{0, 0, 1, 0.2});
  return view;
}

}  // namespace tabulo
