#include "platform/env/LocaleDate.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/simpletz.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <ctime>
#include <memory>

#include "platform/dispatch/LocalTimeZone.h"

namespace platform {
namespace {

// Beyond this many seconds from 1970 (about 2,000 years) time_t and ICU's
// calendars part ways; no document is dated there.
constexpr double kLatestSeconds = 6.7e10;

}  // namespace

std::string timeLocale(const std::map<std::string, std::string>& environment) {
  for (const char* variable : std::array{"LC_ALL", "LC_TIME", "LANG"}) {
    auto found = environment.find(variable);
    if (found == environment.end() || found->second.empty()) continue;
    // The codeset and modifier say nothing of the form.
    std::string name = found->second.substr(0, found->second.find_first_of(".@"));
    return name == "C" || name == "POSIX" ? "" : name;
  }
  return "";
}

std::optional<std::string> shortDateMediumTime(double seconds, std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  if (!std::isfinite(seconds) || std::fabs(seconds) > kLatestSeconds) return std::nullopt;
  const std::optional<long> offset = localTimeZoneOffsetSecondsAt(static_cast<std::time_t>(std::floor(seconds)));
  if (!offset) return std::nullopt;
  const icu::Locale icuLocale(std::string(locale).c_str());
  if (icuLocale.isBogus()) return std::nullopt;
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort, icu::DateFormat::kMedium, icuLocale));
  if (!format) return std::nullopt;
  // The zone as the C library reads it, at that moment.
  format->adoptTimeZone(new icu::SimpleTimeZone(static_cast<int32_t>(*offset * 1000), "local"));
  icu::UnicodeString text;
  format->format(std::floor(seconds) * 1000.0, text);
  std::string result;
  text.toUTF8String(result);
  if (result.empty()) return std::nullopt;
  return result;
}

}  // namespace platform
