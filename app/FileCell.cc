/*
 * Builds the document list's row node and the text of its date line. formattedDate converts the
 * 2001-based reference date to seconds since 1970 and asks the platform formatter for the locale's
 * styles. Only when that gives nothing does it format local time by hand in the American pattern.
 */
#include "app/FileCell.h"

#include <cmath>
#include <ctime>

#include "platform/env/AppEnvironment.h"
#include "platform/env/LocaleDate.h"

namespace tabulo {
namespace {

constexpr platform::ViewColor kDateGrey{0.42, 0.42, 0.44, 1};

}  // namespace

std::string FileCell::formattedDate(double referenceDate) {
  std::shared_ptr<platform::AppEnvironment> environment = platform::AppEnvironment::shared();
  // Without a shared environment the locale is empty, which gives the American form.
  return formattedDate(referenceDate, environment ? platform::timeLocale(environment->environment()) : "");
}

std::string FileCell::formattedDate(double referenceDate, std::string_view locale) {
  double seconds = referenceDate + kReferenceDateOffsetFrom1970;
  if (std::optional<std::string> text = platform::shortDateMediumTime(seconds, locale)) return *text;
  // Out of the range of time_t (or not a number): no date to show.
  if (!std::isfinite(seconds) || seconds < -6.7e10 || seconds > 6.7e10) return "";
  std::time_t time = static_cast<std::time_t>(std::floor(seconds));
  std::tm local{};
  // A failed local-time conversion also yields no date.
  if (!localtime_r(&time, &local)) return "";
  // The hour is on a 12-hour clock: hour 0 shows as 12 AM, and 13 as 1 PM.
  int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  char text[64];
  // tm counts months from 0, hence the +1. The year keeps only its last two digits, so 2005 prints
  // as "05".
  std::snprintf(text, sizeof text, "%d/%d/%02d, %d:%02d:%02d %s", local.tm_mon + 1, local.tm_mday,
                (local.tm_year + 1900) % 100, hour, local.tm_min, local.tm_sec, local.tm_hour < 12 ? "AM" : "PM");
  return text;
}

platform::ViewNode FileCell::body(const SpreadsheetFile& file) {
  // The row's id is the document's uuid, so rows of documents with equal titles stay apart.
  platform::ViewNode row("fileCell", file.uuid);
  row.backgroundColor = platform::ViewColor::white();
  row.properties["cornerRadius"] = "18";
  platform::ViewNode icon("image", "icon");
  icon.properties["systemImage"] = "doc.plaintext";
  icon.properties["size"] = "32x32";
  icon.tintColor = platform::ViewColor{0, 122.0 / 255.0, 1, 1};
  row.add(icon);
  platform::ViewNode title("label", "title");
  title.text = file.title;
  title.properties["font"] = "system 16 bold";
  title.properties["lineLimit"] = "1";
  title.properties["truncation"] = "tail";
  row.add(title);
  platform::ViewNode date("label", "date");
  date.text = formattedDate(file.creationDate);
  date.properties["font"] = "system 14 light";
  date.properties["lineLimit"] = "1";
  date.properties["truncation"] = "tail";
  // Grey dark enough to read at 5:1 on the white row (WCAG AA).
  date.textColor = kDateGrey;
  row.add(date);
  platform::ViewNode chevron("image", "chevron");
  chevron.properties["systemImage"] = "chevron.right";
  chevron.tintColor = platform::ViewColor{0.5, 0.5, 0.5, 1};
  row.add(chevron);
  return row;
}

}  // namespace tabulo
