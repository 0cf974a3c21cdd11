// platform::PaperSize — the paper a person prints on where they live: ISO A4,
// or US Letter in the regions that use it (the United States, Canada, Mexico
// and the others the Unicode locale data names). Sizes are in points (1/72
// inch), portrait.
//
// The region comes from the locale set for paper in the environment, read as
// the C library reads its categories: LC_ALL, else LC_PAPER, else
// LC_MEASUREMENT, else LANG; the first one set and not empty wins. The
// locale's paper is ICU's answer for it. The C and POSIX locales, no locale at
// all, and a name ICU has no paper for give A4. Nothing here fails.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace platform {

struct PaperSize {
  double width = 0;
  double height = 0;

  // 210 x 297 mm.
  static const PaperSize a4;
  // 8.5 x 11 inches.
  static const PaperSize usLetter;

  // The paper of a locale named as POSIX names them ("en_US.UTF-8",
  // "de_DE@euro") or as BCP 47 does ("en-CA").
  static PaperSize forLocale(std::string_view locale);
  // The paper of the locale the environment sets for paper (see above).
  static PaperSize forEnvironment(const std::map<std::string, std::string>& environment);

  friend bool operator==(const PaperSize&, const PaperSize&) = default;
};

inline constexpr PaperSize PaperSize::a4{595.2756, 841.8898};
inline constexpr PaperSize PaperSize::usLetter{612, 792};

}  // namespace platform
