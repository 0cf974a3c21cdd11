#include "platform/grid/ImageView.h"

#include <algorithm>

namespace platform {

Rect ImageView::imageRect() const {
  if (!image_) return {};
  Rect box = bounds();
  // Fitted whole as it is shown (turned by its orientation), aspect kept.
  double scale = std::min(box.width / image_->displayWidth(), box.height / image_->displayHeight());
  double width = image_->displayWidth() * scale;
  double height = image_->displayHeight() * scale;
  return {(box.width - width) / 2, (box.height - height) / 2, width, height};
}

}  // namespace platform
