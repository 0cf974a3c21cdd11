// platform::LocaleDate — a moment as a person of a locale reads it: the
// locale's short date and medium time ("15.12.26, 16:02:52" in German), in
// the process's local time zone.
//
// The locale comes from the environment as the C library reads its time
// category: LC_ALL, else LC_TIME, else LANG; the first one set and not empty
// wins. The C and POSIX locales and no locale at all have no form of their
// own here: the caller keeps its own (the app's is the American one).
// Nothing here fails: an instant or locale that cannot be formatted gives
// nullopt.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The locale the environment sets for times (see above); empty when none or C.
std::string timeLocale(const std::map<std::string, std::string>& environment);

// `seconds` since 1970 in `locale`'s short date and medium time styles, in
// the local zone; nullopt for an empty, C or POSIX locale, an instant out of
// range, or a locale ICU cannot format.
std::optional<std::string> shortDateMediumTime(double seconds, std::string_view locale);

}  // namespace platform
