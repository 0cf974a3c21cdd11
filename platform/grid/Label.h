// platform::Label — a view that shows one line of text in a font size, a
// colour and a horizontal alignment, centred vertically in its bounds.
//
// The text is laid out as a platform label lays it out: in the order the
// Unicode bidirectional algorithm gives (its direction taken from its first
// strong letter, so Hebrew and Arabic read from the right), shaped (Arabic
// letters joined), and each character in the first installed font that has
// it. Control characters show as blanks. The alignment is the side the line
// keeps to, whatever its direction. Text wider than the label first shrinks,
// down to minimumScaleFactor times the font size, and what still does not fit
// is cut at the text's end, which an ellipsis ("…") stands for: the left
// side of a line that reads from the right. Printed (SpreadsheetView::pdfData),
// a label's text is never cut: what does not fit wraps onto more lines.
#pragma once

#include <string>

#include "platform/grid/View.h"

namespace platform {

class Label : public View {
 public:
  enum class Alignment { left, center, right };

  using View::View;

  const std::string& text() const { return text_; }
  void setText(std::string text) { text_ = std::move(text); }

  const Color& textColor() const { return textColor_; }
  void setTextColor(const Color& color) { textColor_ = color; }

  Alignment textAlignment() const { return alignment_; }
  void setTextAlignment(Alignment alignment) { alignment_ = alignment; }

  // Size of the system font, in points.
  double fontSize() const { return fontSize_; }
  void setFontSize(double size) { fontSize_ = size; }

  // How far the font may shrink for the text to fit, as a fraction of
  // fontSize: 1 (the default) never shrinks it.
  double minimumScaleFactor() const { return minimumScaleFactor_; }
  void setMinimumScaleFactor(double factor) { minimumScaleFactor_ = factor; }

 private:
  std::string text_;
  Color textColor_{0, 0, 0, 1};
  Alignment alignment_ = Alignment::left;
  double fontSize_ = 17;
  double minimumScaleFactor_ = 1;
};

}  // namespace platform
