#include "app/DocumentLimits.h"

#include <cstdio>

namespace tabulo {
namespace {

constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;

// `value` rounded down to its two leading digits, with thousands separated:
// 89,543 -> "89,000".
std::string roundedCount(size_t value) {
  size_t scale = 1;
  while (value / scale >= 100) scale *= 10;
  std::string digits = std::to_string(value / scale * scale);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

std::string megabytesText(size_t bytes) {
  // Only the smallest bounds (in tests) are less than a tenth of a megabyte.
  if (bytes < 100 * 1024) return std::to_string(bytes) + " bytes";
  const double megabytes = static_cast<double>(bytes) / kBytesPerMegabyte;
  char text[32];
  if (megabytes >= 10) {
    std::snprintf(text, sizeof text, "%.0f MB", megabytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", megabytes);
    std::string shown = text;
    if (shown.find(".0 ") != std::string::npos) shown.erase(shown.find(".0 "), 2);
    return shown;
  }
  return text;
}

std::string storeCapacityText() {
  // A row of the example: its fields, and the number column beside them.
  const size_t rows = DocumentLimits::kStoreBudget /
                      (DocumentLimits::kTypicalEncodedCell * (DocumentLimits::kExampleColumns + 1));
  return "All documents together hold up to " + megabytesText(DocumentLimits::kStoreBudget) + ", about " +
         roundedCount(rows) + " rows of " + std::to_string(DocumentLimits::kExampleColumns) + " columns.";
}

}  // namespace tabulo
