/*
 * Edits one header cell together with the width or height of its line. The index path picks the
 * case: row 0 is a header-row cell whose slider sets a column width, and section 0 a number-column
 * cell whose slider sets a row height. magnitudeValue follows the slider, and the label and the
 * slider's accessibility value are rebuilt from it through magnitudeText. applyChanges hands it to
 * the delegate along with the content.
 */
#include "app/HeaderCellPopupViewController.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tabulo {

// The bounds are checked before the cast, because converting a float outside int64_t's range is
// undefined. For example, 123.9 gives 123 and -2.7 gives -2.
std::string magnitudeText(const char* format, float size) {
  int64_t whole = 0;
  if (std::isnan(size)) {
    whole = 0;
  } else if (size >= 9223372036854775807.0f) {
    whole = std::numeric_limits<int64_t>::max();
  } else if (size <= -9223372036854775808.0f) {
    whole = std::numeric_limits<int64_t>::min();
  } else {
    whole = static_cast<int64_t>(size);  // towards zero
  }
  std::string text(format);
  const size_t at = text.find("%d");
  // Only the first "%d" is replaced; a format without one is returned as given.
  if (at != std::string::npos) text.replace(at, 2, std::to_string(whole));
  return text;
}

HeaderCellPopupViewController::HeaderCellPopupViewController(std::shared_ptr<platform::UIEnvironment> environment,
                                                             Dependencies dependencies)
    : CellFormatPopup(std::move(environment)), dependencies(std::move(dependencies)) {
  textAlignment = this->dependencies.content.textAlignment;
  textColor = this->dependencies.content.textColor;
  cellColor = this->dependencies.content.cellColor;
  // The size starts as given, so applying without moving the slider keeps it.
  magnitudeValue = this->dependencies.currentSize;
  registerAction("sliderValueChanged", [this](const platform::Object& value) {
    if (auto number = value.numberValue()) sliderValueChanged(static_cast<float>(*number));
  });
}

void HeaderCellPopupViewController::viewDidLoad() {
  CellFormatPopup::viewDidLoad();
  backgroundView.receivesTaps = true;
  configureTextField(dependencies.content.text);
  configureSlider();
  updateAlignmentIcons();
  updateColorIndicators();
  updateMagnitudeLabel();
  impactGenerator.prepare();
}

void HeaderCellPopupViewController::configureSlider() {
  // Row 0 is tested first, so the cell at row 0 of section 0 gets the column-width range. Any
  // other index path keeps the slider's range as it is.
  if (dependencies.indexPath.row == 0) {
    sliderView.minimumValue = kColumnWidthMinimum;
    sliderView.maximumValue = kColumnWidthMaximum;
    sliderView.accessibilityLabel = kColumnWidthSliderName;
  } else if (dependencies.indexPath.section == 0) {
    sliderView.minimumValue = kRowHeightMinimum;
    sliderView.maximumValue = kRowHeightMaximum;
    sliderView.accessibilityLabel = kRowHeightSliderName;
  }
  sliderView.setValue(dependencies.currentSize, false);
}

void HeaderCellPopupViewController::sliderValueChanged(float value) {
  // The slider keeps its value within its range.
  sliderView.setValue(value);
  // The value is read back from the slider, so the applied size is the slider's own value and not
  // the raw one sent.
  magnitudeValue = sliderView.value;
  updateMagnitudeLabel();
}

void HeaderCellPopupViewController::updateMagnitudeLabel() {
  if (dependencies.indexPath.row == 0) {
    magnitudeLabel.text = magnitudeText(kWidthLabelFormat, magnitudeValue);
  } else if (dependencies.indexPath.section == 0) {
    magnitudeLabel.text = magnitudeText(kHeightLabelFormat, magnitudeValue);
  }
  // A screen reader hears the size as the label shows it.
  sliderView.accessibilityValue = magnitudeText("%d", magnitudeValue);
  setNeedsSnapshot();
}

void HeaderCellPopupViewController::applyTapped() { applyChanges(); }

void HeaderCellPopupViewController::applyChanges() {
  if (auto receiver = delegate.lock()) {
    // Same rule as the cell popup: a too-long text returns and keeps the popup open, while a
    // missing delegate still closes it.
    if (!enteredTextFits(dependencies.content.text)) return;
    SpreadsheetCellContent content;
    content.text = enteredText();
    content.textAlignment = textAlignment;
    content.textColor = textColor;
    content.cellColor = cellColor;
    // Header cells hold no photo, so any image path is cleared on apply.
    content.imagePath = std::nullopt;
    receiver->applyHeaderChanges(content, dependencies.indexPath, magnitudeValue);
  }
  dismissPopup();
}

platform::ViewNode HeaderCellPopupViewController::snapshot() const {
  platform::ViewNode card("card", "cardView");
  addFormatNodes(card);
  platform::ViewNode& label = card.add(platform::ViewNode("label", "magnitudeLabel"));
  label.text = magnitudeLabel.text;
  platform::ViewNode& slider = card.add(platform::ViewNode("slider", "sliderView"));
  slider.value = sliderView.value;
  slider.minimum = sliderView.minimumValue;
  slider.maximum = sliderView.maximumValue;
  slider.action = "sliderValueChanged";
  // Empty accessibility strings are left out of the node.
  if (!sliderView.accessibilityLabel.empty()) slider.properties["accessibilityLabel"] = sliderView.accessibilityLabel;
  if (!sliderView.accessibilityValue.empty()) slider.properties["accessibilityValue"] = sliderView.accessibilityValue;
  return popupNode(std::move(card));
}

}  // namespace tabulo
