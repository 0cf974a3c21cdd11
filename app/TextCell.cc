/*
 * Builds a grid cell whose label fills the content view, inset from the bounds, and returns that
 * label to plain defaults whenever the cell is reused.
 */
#include "app/TextCell.h"

#include "app/CellStyle.h"

namespace tabulo {

TextCell::TextCell(platform::Rect frame) : label_(std::make_shared<platform::Label>()) {
  setSelectedBackgroundView(makeSelectedBackgroundView(bounds()));
  label_->setResizesWithParent(true);
  label_->setFontSize(kCellFontSize);
  label_->setTextAlignment(platform::Label::Alignment::left);
  contentView()->addSubview(label_);
  // Called last, once label_ exists, because this class's own setFrame lays out the label.
  setFrame(frame);
}

void TextCell::setFrame(const platform::Rect& frame) {
  platform::Cell::setFrame(frame);
  label_->setFrame(bounds().insetBy(kCellHorizontalInset, kCellVerticalInset));
}

void TextCell::prepareForReuse() {
  platform::Cell::prepareForReuse();
  label_->setText({});
  label_->setTextColor(platform::Color{0, 0, 0, 1});
  label_->setTextAlignment(platform::Label::Alignment::left);
  label_->setMinimumScaleFactor(1);
}

}  // namespace tabulo
