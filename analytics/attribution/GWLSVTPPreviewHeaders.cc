#include "analytics/attribution/GWLSVTPPreviewHeaders.h"

#include <utility>

#include "platform/util/Guarded.h"

namespace {

platform::Guarded<std::shared_ptr<const GWLSVTPPreviewHeaders::Headers>>& headers() {
  // Never destroyed: uploads may read it while the process exits.
  static auto* shared = new platform::Guarded<std::shared_ptr<const GWLSVTPPreviewHeaders::Headers>>();
  return *shared;
}

}  // namespace

std::shared_ptr<const GWLSVTPPreviewHeaders::Headers> GWLSVTPPreviewHeaders::current() { return headers().get(); }

void GWLSVTPPreviewHeaders::replace(std::shared_ptr<const Headers> replacement) {
  headers().set(std::move(replacement));  // the old map, if this was its last holder, goes after the lock
}

bool GWLSVTPPreviewHeaders::isValidPreviewKey(std::string_view key) {
  if (key.empty() || key.size() > kGWLSVTPPreviewKeyMaxLength) return false;
  for (char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) return false;
  }
  return true;
}
