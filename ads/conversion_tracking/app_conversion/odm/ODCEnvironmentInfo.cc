/*
 * Gathers the device facts the measurement needs from the app environment, the analytics
 * environment and a clock, and keeps one process-wide instance built from the live sources.
 */
#include "ads/conversion_tracking/app_conversion/odm/ODCEnvironmentInfo.h"

#include "ads/conversion_tracking/app_conversion/odm/ODCError.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCLog.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "platform/dispatch/Clock.h"
#include "platform/env/AppEnvironment.h"

// The function-local static is initialised once, even with concurrent first callers, using the
// system clock's time at that first call.
std::shared_ptr<ODCEnvironmentInfo> ODCEnvironmentInfo::sharedInstance() {
  // Never destroyed: the measurement's queues may read it while the process exits.
  static const auto* instance = new std::shared_ptr<ODCEnvironmentInfo>(
      create(*platform::AppEnvironment::shared(), *GWLEnvironmentInfo::sharedInstance(), *platform::Clock::system()));
  return *instance;
}

std::shared_ptr<ODCEnvironmentInfo> ODCEnvironmentInfo::create(const platform::AppEnvironment& app,
                                                               const GWLEnvironmentInfo& environment,
                                                               const platform::Clock& clock) {
  Values values;
  values.deviceModel = app.deviceModel();
  values.deviceOSVersion = app.systemVersion();
  values.userDefaultLanguage = environment.userDefaultLanguage();
  // A missing language is logged but still stored as absent, so creation never fails because of
  // it.
  if (!values.userDefaultLanguage) ODCLogError(ODCErrorCodeNoPreferredLanguage, "%s", kODCMessageNoPreferredLanguage);
  // The offset is computed for the clock's current instant, so it reflects the daylight-saving
  // state at creation time.
  values.timeZoneOffsetMinutes = GWLEnvironmentInfo::timeZoneOffsetMinutes(clock.now());
  return std::make_shared<ODCEnvironmentInfo>(std::move(values));
}
