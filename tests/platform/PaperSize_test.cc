/*
 * Checks which paper size a locale name selects and which environment variable supplies that
 * locale; unknown, empty and malformed names all fall to A4.
 */
#include "platform/env/PaperSize.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(PaperSize, LocalesOfLetterRegionsPrintOnLetterAndTheRestOnA4) {
  const struct {
    const char* locale;
    PaperSize paper;
  } cases[] = {
      {"en_US.UTF-8", PaperSize::usLetter},
      {"en_CA", PaperSize::usLetter},
      {"es-MX", PaperSize::usLetter},
      {"en", PaperSize::usLetter},  // the region its language most likely means
      {"en_GB.UTF-8", PaperSize::a4},
      {"de_DE@euro", PaperSize::a4},
      {"fr_FR", PaperSize::a4},
      {"ja_JP.eucJP", PaperSize::a4},
      {"C.UTF-8", PaperSize::a4},
      {"POSIX", PaperSize::a4},
      {"", PaperSize::a4},
      {"zz_QQ", PaperSize::a4},
      {"@#!", PaperSize::a4},
  };
  for (const auto& c : cases) EXPECT_EQ(PaperSize::forLocale(c.locale), c.paper) << c.locale;
}

TEST(PaperSize, EnvironmentIsReadAsTheCLibraryReadsItsCategories) {
  EXPECT_EQ(PaperSize::forEnvironment({}), PaperSize::a4);
  EXPECT_EQ(PaperSize::forEnvironment({{"LANG", "en_US.UTF-8"}}), PaperSize::usLetter);
  // LC_MEASUREMENT overrides LANG, LC_PAPER overrides LC_MEASUREMENT in the next case, and LC_ALL
  // overrides them all; an empty environment reads as A4.
  EXPECT_EQ(PaperSize::forEnvironment({{"LANG", "en_US.UTF-8"}, {"LC_MEASUREMENT", "de_DE"}}), PaperSize::a4);
  EXPECT_EQ(PaperSize::forEnvironment({{"LC_MEASUREMENT", "de_DE"}, {"LC_PAPER", "en_US"}}), PaperSize::usLetter);
  EXPECT_EQ(PaperSize::forEnvironment({{"LC_ALL", "fr_FR"}, {"LC_PAPER", "en_US"}}), PaperSize::a4);
  EXPECT_EQ(PaperSize::forEnvironment({{"LC_ALL", ""}, {"LANG", "en_CA"}}), PaperSize::usLetter);  // empty is unset
}

}  // namespace
}  // namespace platform
