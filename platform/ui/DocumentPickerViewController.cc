/*
 * Passes the user's pick or cancel to the weak delegate, holding a strong reference to the picker
 * during the call, and describes the picker as a snapshot node with its types, selection setting,
 * mode number and message.
 */
#include "platform/ui/DocumentPickerViewController.h"

namespace platform {

void DocumentPickerViewController::pick(const std::vector<std::filesystem::path>& urls) {
  auto self = shared_from_this();
  if (auto delegate = delegate_.lock()) delegate->documentPicker(*this, urls);
}

void DocumentPickerViewController::cancel() {
  auto self = shared_from_this();
  if (auto delegate = delegate_.lock()) delegate->documentPickerWasCancelled(*this);
}

ViewNode DocumentPickerViewController::snapshot() const {
  ViewNode node = screenNode("documentPicker");
  std::string types;
  // Joins the types with commas and puts none before the first, so {"a","b"} gives "a,b".
  for (const auto& type : documentTypes_) types += (types.empty() ? "" : ",") + type;
  node.properties["documentTypes"] = types;
  node.properties["allowsMultipleSelection"] = allowsMultipleSelection_ ? "true" : "false";
  node.properties["mode"] = std::to_string(static_cast<int>(mode_));
  if (!message_.empty()) node.properties["message"] = message_;
  return node;
}

}  // namespace platform
