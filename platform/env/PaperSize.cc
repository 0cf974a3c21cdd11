#include "platform/env/PaperSize.h"

#include <unicode/ulocdata.h>

#include <array>

namespace platform {
namespace {

// The size ICU gives US Letter, in millimetres (the other size it knows is A4).
constexpr int32_t kLetterWidthMillimetres = 216;
constexpr int32_t kLetterHeightMillimetres = 279;

}  // namespace

PaperSize PaperSize::forLocale(std::string_view locale) {
  // The codeset and modifier of a POSIX name say nothing of the region.
  locale = locale.substr(0, locale.find_first_of(".@"));
  // ICU reads an empty name as its own default locale, and "C" as American.
  if (locale.empty() || locale == "C" || locale == "POSIX") return a4;
  const std::string name(locale);
  UErrorCode status = U_ZERO_ERROR;
  int32_t height = 0;
  int32_t width = 0;
  ulocdata_getPaperSize(name.c_str(), &height, &width, &status);
  if (U_FAILURE(status)) return a4;
  return width == kLetterWidthMillimetres && height == kLetterHeightMillimetres ? usLetter : a4;
}

PaperSize PaperSize::forEnvironment(const std::map<std::string, std::string>& environment) {
  for (const char* variable : std::array{"LC_ALL", "LC_PAPER", "LC_MEASUREMENT", "LANG"}) {
    auto found = environment.find(variable);
    if (found != environment.end() && !found->second.empty()) return forLocale(found->second);
  }
  return a4;
}

}  // namespace platform
