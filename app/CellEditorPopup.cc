/*
 * Edits one body cell's text, alignment, colours and photo, on top of the shared controls of
 * CellFormatPopup. The constructor copies the cell's values into the popup's own fields, and taps
 * change only those copies. applyChanges hands the copies to the delegate as one
 * SpreadsheetCellContent, together with the cell's index path. A picked photo is written by
 * savePhoto as a JPEG under a fresh name in the outputs folder, and only that file name is kept in
 * imagePath.
 */
#include "app/CellEditorPopup.h"

#include <fstream>

#include "app/SpreadsheetFile.h"
#include "platform/grid/Image.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/JPEGRepresentation.h"

namespace tabulo {

// The dependencies and the file system are moved into members, so the body reads
// this->dependencies and not the moved-from parameter of the same name.
CellEditorPopup::CellEditorPopup(std::shared_ptr<platform::UIEnvironment> environment, Dependencies dependencies,
                                 std::shared_ptr<platform::FileSystem> fileSystem)
    : CellFormatPopup(std::move(environment)), dependencies(std::move(dependencies)), fileSystem_(std::move(fileSystem)) {
  textAlignment = this->dependencies.content.textAlignment;
  textColor = this->dependencies.content.textColor;
  cellColor = this->dependencies.content.cellColor;
  imagePath = this->dependencies.content.imagePath;
  registerAction("addPhotoTapped", [this](const platform::Object&) { addPhotoTapped(); });
}

void CellEditorPopup::viewDidLoad() {
  CellFormatPopup::viewDidLoad();
  backgroundView.receivesTaps = true;
  configureTextField(dependencies.content.text);
  updateAlignmentIcons();
  updateColorIndicators();
  impactGenerator.prepare();
}

void CellEditorPopup::applyTapped() { applyChanges(); }

// Without a live delegate nothing is applied, but the popup still closes. A text too long for a
// cell returns before dismissPopup, so the popup stays open under its alert.
void CellEditorPopup::applyChanges() {
  if (auto receiver = delegate.lock()) {
    if (!enteredTextFits(dependencies.content.text)) return;
    SpreadsheetCellContent content;
    content.text = enteredText();
    content.textAlignment = textAlignment;
    content.textColor = textColor;
    content.cellColor = cellColor;
    content.imagePath = imagePath;
    receiver->applyCellChanges(content, dependencies.indexPath);
  }
  dismissPopup();
}

void CellEditorPopup::addPhotoTapped() { presentPhotoPicker(); }

void CellEditorPopup::presentPhotoPicker() {
  auto picker = std::make_shared<platform::ImagePickerController>(environment());
  picker->sourceType = platform::ImagePickerController::SourceType::photoLibrary;
  picker->mediaTypes = {platform::kUTTypeImage};
  // The popup is its own picker delegate, so the pick and cancel callbacks below arrive here.
  picker->delegate = std::dynamic_pointer_cast<platform::ImagePickerControllerDelegate>(weak_from_this().lock());
  present(picker, true);
}

void CellEditorPopup::imagePickerControllerDidCancel(platform::ImagePickerController& picker) { picker.dismiss(true); }

// Returns the stored file's name, or nullopt with *reason filled in. reason is dereferenced on
// failure, so it must point to a string.
std::optional<std::string> CellEditorPopup::savePhoto(const platform::EncodedImage& image, std::string* reason) const {
  platform::Error error;
  std::optional<std::vector<uint8_t>> jpeg = platform::jpegRepresentation(image, kPhotoCompressionQuality, &error);
  // Picked JPEG bytes are kept as they are, so check that the grid can show them.
  if (jpeg && !platform::Image::fromJPEGData(*jpeg, &error)) jpeg.reset();
  const std::string name = makeUUIDString() + ".jpg";
  const std::filesystem::path url = fileSystem_->outputsURL() / name;
  // Removes any file already at the target path before anything is written, even when encoding
  // failed.
  fileSystem_->deleteFile(url);
  if (!jpeg) {
    *reason = error.description;
    return std::nullopt;
  }
  std::ofstream out(url, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(jpeg->data()), static_cast<std::streamsize>(jpeg->size()));
  out.close();
  // The stream is checked after close, so a failed write or flush is caught, and the partial file
  // is removed before failing.
  if (!out) {
    fileSystem_->deleteFile(url);
    // The person is told what happened, not where in the app's folders.
    *reason = "There is no room for it, or the app's folder cannot be written";
    return std::nullopt;
  }
  return name;
}

// An info with no original image, or one whose value is not an EncodedImage, closes the picker
// with no change and no alert.
void CellEditorPopup::imagePickerControllerDidFinishPickingMedia(platform::ImagePickerController& picker,
                                                                 const platform::PickedMediaInfo& info) {
  std::optional<std::string> failure;
  auto entry = info.find(platform::kImagePickerControllerOriginalImage);
  if (!info.empty() && entry != info.end()) {
    if (const auto* image = std::get_if<platform::EncodedImage>(&entry->second)) {
      std::string reason;
      if (std::optional<std::string> name = savePhoto(*image, &reason)) {
        imagePath = *name;
        setNeedsSnapshot();
      } else {
        failure = reason;
      }
    }
  }
  if (!failure) {
    picker.dismiss(true);
    return;
  }
  // The alert waits until the picker has finished dismissing. The weak pointer lets the closure do
  // nothing if the popup is gone by then.
  std::weak_ptr<platform::ViewController> weakSelf = weak_from_this();
  picker.dismiss(true, [weakSelf, reason = *failure] {
    auto self = weakSelf.lock();
    if (!self) return;
    auto alert = platform::AlertController::make(self->environment(), kPhotoFailureTitle,
                                                 std::string(kPhotoFailureMessage) + " " + reason + ".",
                                                 platform::AlertController::Style::alert);
    alert->addAction({"OK", platform::AlertAction::Style::defaultStyle, nullptr});
    self->present(alert, true);
  });
}

platform::ViewNode CellEditorPopup::snapshot() const {
  platform::ViewNode card("card", "cardView");
  addFormatNodes(card);
  platform::ViewNode& photo = card.add(platform::ViewNode("button", "addPhotoTapped"));
  photo.text = "Add Photo";
  photo.action = "addPhotoTapped";
  // The photo button carries the stored file name only once a photo has been chosen.
  if (imagePath) photo.properties["imagePath"] = *imagePath;
  return popupNode(std::move(card));
}

}  // namespace tabulo
