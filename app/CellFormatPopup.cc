/*
 * Holds the controls both cell popups share and turns renderer actions into changes of their local
 * state. Each action name registered in the constructor calls one handler. A handler changes a
 * field such as textAlignment or textColor, refreshes the matching view properties and calls
 * setNeedsSnapshot. A subclass's snapshot then builds its tree with addFormatNodes and wraps it
 * with popupNode. Colour editing runs through colorTarget: the tap that opens the picker sets it,
 * and the picker's callbacks write into the field it names.
 */
#include "app/CellFormatPopup.h"

#include <iostream>

#include "app/DocumentLimits.h"
#include "app/PickedColor.h"
#include "platform/ui/AlertController.h"

namespace tabulo {

// The haptics come from the environment when one is given; otherwise a null engine is passed. The
// parameter is only copied into the base, so it is still valid here.
CellFormatPopup::CellFormatPopup(std::shared_ptr<platform::UIEnvironment> environment)
    : platform::ViewController(environment),
      impactGenerator(environment ? environment->haptics : nullptr, platform::ImpactStyle::light) {
  registerAction("cancelTapped", [this](const platform::Object&) { cancelTapped(); });
  registerAction("applyTapped", [this](const platform::Object&) { applyTapped(); });
  registerAction("requestDismiss", [this](const platform::Object&) { requestDismiss(); });
  registerAction("alignLeftTapped", [this](const platform::Object&) { alignLeftTapped(); });
  registerAction("alignCenterTapped", [this](const platform::Object&) { alignCenterTapped(); });
  registerAction("alignRightTapped", [this](const platform::Object&) { alignRightTapped(); });
  registerAction("textColorTapped", [this](const platform::Object&) { textColorTapped(); });
  registerAction("cellColorTapped", [this](const platform::Object&) { cellColorTapped(); });
  // Only a string value updates the field; any other value is ignored and no new snapshot is asked
  // for.
  registerAction("cardTextField", [this](const platform::Object& value) {
    if (const std::string* text = value.stringValue()) {
      cardTextField.text = *text;
      setNeedsSnapshot();
    }
  });
  registerAction("textFieldShouldReturn", [this](const platform::Object&) { cardTextField.pressReturn(); });
}

void CellFormatPopup::viewWillAppear(bool animated) {
  platform::ViewController::viewWillAppear(animated);
  // The field takes focus each time the popup appears, and the snapshot reports this through the
  // firstResponder property.
  cardTextField.becomeFirstResponder();
  setNeedsSnapshot();
}

void CellFormatPopup::configureTextField(const std::string& text) {
  cardTextField.text = text;
  cardTextField.placeholder = kCellContentPlaceholder;
  // The cast gives null if the object is not a TextFieldDelegate. This class derives from one, so
  // the field reports back to this popup.
  cardTextField.delegate = std::dynamic_pointer_cast<platform::TextFieldDelegate>(weak_from_this().lock());
}

// Every alignment tap ends here: the field changes, the icons are retinted and a light haptic
// impact plays.
void CellFormatPopup::chooseAlignment(TextAlignment alignment) {
  textAlignment = alignment;
  updateAlignmentIcons();
  impactGenerator.impactOccurred();
}

void CellFormatPopup::alignLeftTapped() { chooseAlignment(TextAlignment::left); }
void CellFormatPopup::alignCenterTapped() { chooseAlignment(TextAlignment::center); }
void CellFormatPopup::alignRightTapped() { chooseAlignment(TextAlignment::right); }

void CellFormatPopup::updateAlignmentIcons() {
  alignLeftImageView.tintColor = platform::ViewColor::black();
  alignCenterImageView.tintColor = platform::ViewColor::black();
  alignRightImageView.tintColor = platform::ViewColor::black();
  // All icons are reset to black first, so exactly one carries the link tint. Any value other than
  // left or center tints the right icon.
  switch (textAlignment) {
    case TextAlignment::left: alignLeftImageView.tintColor = platform::ViewColor::link(); break;
    case TextAlignment::center: alignCenterImageView.tintColor = platform::ViewColor::link(); break;
    default: alignRightImageView.tintColor = platform::ViewColor::link(); break;
  }
  setNeedsSnapshot();
}

void CellFormatPopup::updateColorIndicators() {
  textColorIndicatorView.backgroundColor = viewColor(textColor);
  cellColorIndicatorView.backgroundColor = viewColor(cellColor);
  setNeedsSnapshot();
}

// colorTarget must be set before the picker opens, because the picker's callbacks read it to know
// which colour to change.
void CellFormatPopup::textColorTapped() {
  colorTarget = ColorTarget::text;
  presentColorPicker();
}

void CellFormatPopup::cellColorTapped() {
  colorTarget = ColorTarget::cell;
  presentColorPicker();
}

void CellFormatPopup::presentColorPicker() {
  auto picker = std::make_shared<platform::ColorPickerViewController>(environment());
  picker->supportsAlpha = false;
  // The picker starts on the colour being edited and offers no alpha.
  picker->selectedColor = viewColor(colorTarget == ColorTarget::text ? textColor : cellColor);
  picker->delegate = std::dynamic_pointer_cast<platform::ColorPickerViewControllerDelegate>(weak_from_this().lock());
  present(picker, true);
}

void CellFormatPopup::colorPickerViewControllerDidSelectColor(platform::ColorPickerViewController&,
                                                              const platform::ViewColor& color, bool) {
  // Every reported colour is taken, continuous changes included, since the third argument is not
  // read.
  takePickedColor(color, colorTarget == ColorTarget::text ? textColor : cellColor);
  updateColorIndicators();
}

void CellFormatPopup::colorPickerViewControllerDidFinish(platform::ColorPickerViewController&) {
  std::cout << kColorPickerFinishedMessage << std::endl;
}

// Drops the field's focus and refreshes the snapshot, so its firstResponder property turns false.
bool CellFormatPopup::textFieldShouldReturn(platform::TextField& textField) {
  textField.resignFirstResponder();
  setNeedsSnapshot();
  return true;
}

bool CellFormatPopup::enteredTextFits(const std::string& cellText) {
  const std::string text = enteredText();
  // The size counts bytes. With kMaxCellTextBytes at 1,048,576, a text of 1,048,577 bytes fails
  // unless it equals the cell's current text, so an already longer cell can still be applied
  // unchanged.
  if (text.size() <= DocumentLimits::kMaxCellTextBytes || text == cellText) return true;
  // megabytesText(1,048,576) gives "1 MB": 1.0 is formatted as "1.0 MB" and the ".0" is then
  // erased.
  auto alert = platform::AlertController::make(
      environment(), kTextTooLongTitle,
      "A cell holds at most " + megabytesText(DocumentLimits::kMaxCellTextBytes) +
          " of text, and this text is longer. Shorten it, then apply again.",
      platform::AlertController::Style::alert);
  alert->addAction({"OK", platform::AlertAction::Style::defaultStyle, nullptr});
  present(alert, true);
  return false;
}

// Cancel and a background tap both close without calling any delegate, so the popup's changes are
// dropped.
void CellFormatPopup::cancelTapped() { dismissPopup(); }
void CellFormatPopup::requestDismiss() { dismissPopup(); }

void CellFormatPopup::dismissPopup() { dismiss(true); }

namespace {

// Copies a ViewProperties' text, colours and hidden flag into a new node, with an optional action
// the renderer sends on tap.
platform::ViewNode viewNode(const std::string& kind, const std::string& id, const platform::ViewProperties& view,
                            const std::string& action = {}) {
  platform::ViewNode node(kind, id);
  node.text = view.text;
  node.backgroundColor = view.backgroundColor;
  node.tintColor = view.tintColor;
  node.hidden = view.hidden;
  node.action = action;
  return node;
}

}  // namespace

void CellFormatPopup::addFormatNodes(platform::ViewNode& card) const {
  platform::ViewNode& field = card.add(platform::ViewNode("textField", "cardTextField"));
  field.text = cardTextField.text;
  field.placeholder = cardTextField.placeholder;
  field.properties["firstResponder"] = cardTextField.isFirstResponder() ? "true" : "false";
  field.action = "cardTextField";
  field.properties["returnAction"] = "textFieldShouldReturn";
  // A cell's text may hold line breaks (an imported field can): the field
  // shows and keeps them.
  field.properties["multiline"] = "true";

  platform::ViewNode& alignment = card.add(platform::ViewNode("stack", "alignment"));
  alignment.add(viewNode("image", "alignLeftImageView", alignLeftImageView, "alignLeftTapped")).properties["image"] =
      "text.alignleft";
  alignment.add(viewNode("image", "alignCenterImageView", alignCenterImageView, "alignCenterTapped"))
      .properties["image"] = "text.aligncenter";
  alignment.add(viewNode("image", "alignRightImageView", alignRightImageView, "alignRightTapped"))
      .properties["image"] = "text.alignright";

  platform::ViewNode& colors = card.add(platform::ViewNode("stack", "colors"));
  colors.add(viewNode("image", "textColorImageView", textColorImageView, "textColorTapped")).properties["image"] =
      "textformat";
  // Each indicator well sends the same action as its icon, so either one opens the picker for that
  // colour.
  colors.add(viewNode("colorWell", "textColorIndicatorView", textColorIndicatorView, "textColorTapped"));
  colors.add(viewNode("image", "cellColorImageView", cellColorImageView, "cellColorTapped")).properties["image"] =
      "paintbrush";
  colors.add(viewNode("colorWell", "cellColorIndicatorView", cellColorIndicatorView, "cellColorTapped"));
}

// Wraps a subclass's card in the screen node. The dimmed background is added first, then the card,
// once Cancel and Apply have been appended after the subclass's own nodes.
platform::ViewNode CellFormatPopup::popupNode(platform::ViewNode card) const {
  platform::ViewNode node = screenNode(className());
  platform::ViewNode& background = node.add(viewNode("view", "backgroundView", backgroundView, "requestDismiss"));
  // Black at 40 % opacity. It is set after viewNode, so it replaces backgroundView's own colour.
  background.backgroundColor = platform::ViewColor{0, 0, 0, 0.4};
  platform::ViewNode& buttons = card.add(platform::ViewNode("stack", "buttons"));
  buttons.add(platform::ViewNode("button", "cancelTapped")).text = "Cancel";
  buttons.children.back().action = "cancelTapped";
  buttons.add(platform::ViewNode("button", "applyTapped")).text = "Apply";
  buttons.children.back().action = "applyTapped";
  card.backgroundColor = platform::ViewColor::white();
  node.add(std::move(card));
  return node;
}

}  // namespace tabulo
