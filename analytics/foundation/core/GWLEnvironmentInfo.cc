/*
 * Reads device facts through GWLAEU, platform::AppEnvironment and the local time zone, and reports
 * failures to the library monitor at the silent error level. Only deviceModel keeps state: the
 * first call reads it under the once flag, and every later call returns that result, even an empty
 * one.
 */
#include "analytics/foundation/core/GWLEnvironmentInfo.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/LocalTimeZone.h"
#include "platform/env/AppEnvironment.h"

namespace {
constexpr int64_t kNoDeviceModelCode = 14000;
constexpr const char* kNoDeviceModelMessage = "Failed to get device model";
constexpr int64_t kNoLanguageCode = 14001;
constexpr const char* kNoLanguageMessage = "Failed to get preferred language";
}  // namespace

std::shared_ptr<GWLEnvironmentInfo> GWLEnvironmentInfo::sharedInstance() {
  // Never destroyed: the library's queues may read it while the process exits.
  static const auto* instance = new std::shared_ptr<GWLEnvironmentInfo>(std::make_shared<GWLEnvironmentInfo>());
  return *instance;
}

std::string GWLEnvironmentInfo::deviceModel() {
  std::call_once(deviceModelOnce_, [this] {
    // errno is cleared first so that the strerror text in the report reflects this read, not an
    // earlier call.
    errno = 0;
    deviceModel_ = GWLAEU::deviceModel();
    if (deviceModel_.empty()) {
      GWLLibraryMonitor::monitor()->logWithLevel(kGWLLevelErrorSilent, kNoDeviceModelCode, kNoDeviceModelMessage,
                                                 std::string(std::strerror(errno)));
    }
  });
  return deviceModel_;
}

std::string GWLEnvironmentInfo::deviceOSVersion() const { return GWLAEU::systemVersion(); }

std::optional<std::string> GWLEnvironmentInfo::userDefaultLanguage() const {
  const std::vector<std::string> languages = platform::AppEnvironment::shared()->preferredLanguages();
  if (languages.empty()) {
    GWLLibraryMonitor::monitor()->logWithLevel(kGWLLevelErrorSilent, kNoLanguageCode, kNoLanguageMessage);
    return std::nullopt;
  }
  std::string language = languages.front();
  // Lower-cased byte by byte, so "en-US" becomes "en-us"; only the first preferred language is
  // used.
  std::transform(language.begin(), language.end(), language.begin(), [](unsigned char c) { return std::tolower(c); });
  return language;
}

int32_t GWLEnvironmentInfo::timeZoneOffsetMinutes(double now) {
  // A NaN or infinite time would make the time_t cast undefined, so it reads as offset 0, as does
  // a time the platform cannot resolve.
  if (!std::isfinite(now)) return 0;
  const std::optional<long> offset = platform::localTimeZoneOffsetSecondsAt(static_cast<time_t>(now));
  if (!offset) return 0;
  // An offset of -17762 seconds gives -296.03 minutes, which truncates to -296.
  return static_cast<int32_t>(std::trunc(static_cast<double>(*offset) / 60.0));
}

int32_t GWLEnvironmentInfo::timeZoneOffsetMinutes() const {
  return timeZoneOffsetMinutes(platform::Clock::system()->now());
}
