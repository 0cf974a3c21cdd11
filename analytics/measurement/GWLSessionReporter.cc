/*
 * Tracks sessions and reports engagement for the measurement engine. A mutex guards the two
 * engagement start uptimes, the reporting switch and the timeout, while the persisted config holds
 * the session number and the last activity wall time. Foreground handlers restart the engagement
 * spans, rearm the alarm and hand "_s" and "_e" events to the entry class fetched from the
 * dependencies on each use. The alarm callback holds only a weak pointer, so the reporter must be
 * owned by a shared_ptr, which the private constructor and factory enforce. Worker-queue calls for
 * expiry, extension and counting do their read-modify-write of persisted values under the same
 * mutex.
 */
#include "analytics/measurement/GWLSessionReporter.h"

#include <cmath>
#include <limits>

#include "analytics/foundation/config/GWLAdReportingHooks.h"
#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLAlarm.h"
#include "analytics/foundation/core/GWLMilliseconds.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLEventParameters.h"
#include "analytics/foundation/values/GWLScreen.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/dispatch/Queue.h"

// Rounds to whole microseconds first and lets the integer division truncate to milliseconds:
// 0.39999999 s becomes 400000 µs and then 400 ms, where truncating 399.99999 ms directly would
// give 399.
int64_t GWLEngagementMillisFromSeconds(double seconds) {
  return GWLInt64FromDouble(std::round(seconds * 1e6)) / 1000;
}

// ---------------------------------------------------------------------------
// Creation

std::shared_ptr<GWLSessionReporter> GWLSessionReporter::initWithPersistedConfig(
    std::shared_ptr<GWLPersistedConfig> persistedConfig, Dependencies dependencies) {
  // Plain new because the constructor is private and make_shared cannot reach it; ownership by a
  // shared_ptr is what lets weak_from_this in armTimer work.
  return std::shared_ptr<GWLSessionReporter>(new GWLSessionReporter(std::move(persistedConfig), std::move(dependencies)));
}

namespace {

// The injected clock when given, else the system clock.
std::shared_ptr<platform::Clock> clockOf(const GWLSessionReporter::Dependencies& dependencies) {
  return dependencies.clock ? dependencies.clock : platform::Clock::system();
}

// The injected monitor when given, else the registry's.
std::shared_ptr<GWLMonitor> monitorOf(const GWLSessionReporter::Dependencies& dependencies) {
  return dependencies.monitor ? dependencies.monitor : GWLMeasurementRegistry::monitor();
}

}  // namespace

// Initialisers run in declaration order, and that order matters here: dependencies_ is set before
// clock_, monitor_, notificationCenter_ and the timer read it, and the timer needs clock_ and
// monitor_ already set.
GWLSessionReporter::GWLSessionReporter(std::shared_ptr<GWLPersistedConfig> persistedConfig, Dependencies dependencies)
    : persistedConfig_(std::move(persistedConfig)),
      dependencies_(std::move(dependencies)),
      clock_(clockOf(dependencies_)),
      monitor_(monitorOf(dependencies_)),
      notificationCenter_(dependencies_.notificationCenter ? dependencies_.notificationCenter
                                                           : platform::NotificationCenter::defaultCenter()),
      userEngagementTimer_(GWLAlarm::create(dependencies_.mainQueue ? dependencies_.mainQueue
                                                                    : platform::MainQueue::shared(),
                                            kGWLEngagementTimerName, clock_, monitor_)) {
  // Never null, because remoteConfig() falls back to the default instance.
  double timeout = remoteConfig()->sessionDefaultTimeoutInterval();
  if (persistedConfig_) {
    if (auto stored = persistedConfig_->sessionTimeoutValue()) {
      // Used once: whatever it holds, it goes. A value that is no finite
      // number would compare false with every gap and keep the session alive
      // for good, so the default stays in force then.
      const std::optional<double> number = stored->numberValue();
      if (number && std::isfinite(*number)) {
        timeout = *number;
        // A negative stored value is clamped with report 33001; with a timeout of 0, any nonzero
        // gap since the last activity counts as a timeout.
        if (timeout < 0) {
          report(kGWLNegativeTimeoutSessionReport);
          timeout = 0;
        }
      }
      persistedConfig_->setSessionTimeoutValue(platform::Object());
    }
  }
  // Uptime is read before locking so the clock is not called under the mutex; both engagement
  // spans start at creation.
  const double uptime = currentUptime();
  platform::MutexLock lock(mutex_);
  timeoutSessionInterval_ = timeout;
  engagementStartUptime_ = uptime;
  freerideEngagementStartUptime_ = uptime;
}

// Any callback still queued finds the weak pointer expired and does nothing.
GWLSessionReporter::~GWLSessionReporter() { userEngagementTimer_->cancel(); }

std::shared_ptr<GWLRemoteConfig> GWLSessionReporter::remoteConfig() const {
  // The dependency function is called on every use, so the configuration in force at that moment
  // is used; a null from either source falls back to defaultInstance, so callers never check for
  // null.
  std::shared_ptr<GWLRemoteConfig> config =
      dependencies_.remoteConfig ? dependencies_.remoteConfig() : GWLMeasurementRegistry::remoteConfig();
  return config ? config : GWLRemoteConfig::defaultInstance();
}

std::shared_ptr<GWLAnalyticsEntry> GWLSessionReporter::analytics() const {
  // Null when no analytics function was injected; every caller checks for it, so events are then
  // dropped without a report.
  return dependencies_.analytics ? dependencies_.analytics() : nullptr;
}

void GWLSessionReporter::report(const GWLAnalyticsReport& report) const { GWLLogReport(*monitor_, report); }

// ---------------------------------------------------------------------------
// Switches and questions

bool GWLSessionReporter::isReportingEnabled() const {
  platform::MutexLock lock(mutex_);
  return reportingEnabled_;
}

void GWLSessionReporter::setReportingEnabled(bool enabled) {
  {
    // The switch is stored under the lock, but the timer is handled after the lock is released,
    // since arming calls remoteConfig and the alarm.
    platform::MutexLock lock(mutex_);
    reportingEnabled_ = enabled;
  }
  if (!enabled) {
    userEngagementTimer_->cancel();
    return;
  }
  // Arms only when nothing is pending, so turning reporting on twice does not restart the
  // countdown; while the app is inactive nothing is armed.
  if (GWLIsAppActive() && !userEngagementTimer_->scheduledTimestamp()) rescheduleUserEngagementTimer();
}

double GWLSessionReporter::timeoutSessionInterval() const {
  platform::MutexLock lock(mutex_);
  return timeoutSessionInterval_;
}

void GWLSessionReporter::setTimeoutSessionInterval(double seconds) {
  // NaN would compare false with every gap, and the session would never time out, so it is
  // ignored.
  if (std::isnan(seconds)) return;
  if (seconds < 0) {
    report(kGWLNegativeTimeoutSessionReport);
    seconds = 0;
  }
  platform::MutexLock lock(mutex_);
  // A session that ran out under the old timeout ends before the new one applies.
  (void)isSessionExpiredLocked();
  timeoutSessionInterval_ = seconds;
}

bool GWLSessionReporter::hasReachedSessionTimeoutLocked() {
  // fabs counts a wall clock set backwards as elapsed time too: last activity 1000, now 400 gives
  // a gap of 600. A cleared last activity of 0 gives the whole clock time as the gap, so the
  // timeout counts as reached.
  const double gap = std::fabs(currentClockTime() - persistedConfig_->lastSessionActivityClockTime());
  // Strict comparison: a timeout of 1800 with a gap of exactly 1800 is not yet reached.
  return timeoutSessionInterval_ < gap;
}

bool GWLSessionReporter::hasReachedSessionTimeout() {
  // Without persisted settings no activity can be remembered, so the timeout always counts as
  // reached.
  if (!persistedConfig_) return true;
  platform::MutexLock lock(mutex_);
  return hasReachedSessionTimeoutLocked();
}

// Same answer as hasReachedSessionTimeout; nothing is counted or cleared here.
bool GWLSessionReporter::shouldStartNewSession() { return hasReachedSessionTimeout(); }

bool GWLSessionReporter::isSessionExpiredLocked() {
  // Never expired while the app is active, whatever the gap.
  if (GWLIsAppActive()) return false;
  if (!persistedConfig_) return true;
  if (!hasReachedSessionTimeoutLocked()) return false;
  // Resetting to 0 makes every later check see a timeout until countNewSessionLocked writes a new
  // time; it is written only when still set, so repeated checks do not rewrite it.
  if (persistedConfig_->lastSessionActivityClockTime() > 0) persistedConfig_->setLastSessionActivityClockTime(0);
  return true;
}

bool GWLSessionReporter::isSessionExpired() {
  platform::MutexLock lock(mutex_);
  return isSessionExpiredLocked();
}

bool GWLSessionReporter::extendSession() {
  platform::MutexLock lock(mutex_);
  // An expired session is not revived; otherwise now becomes the last activity and the timeout
  // starts again.
  if (isSessionExpiredLocked()) return false;
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  return true;
}

// ---------------------------------------------------------------------------
// Session properties

std::shared_ptr<GWLUserAttribute> GWLSessionReporter::sessionIDPropertyWithTimestamp(double timestamp) {
  // The ID is the timestamp converted by GWLInt64FromDouble, and the same timestamp dates the
  // property.
  return GWLUserAttribute::initWithOrigin(kGWLOriginAuto, kGWLSessionIDProperty,
                                          GWLValue::initWithInt64(GWLInt64FromDouble(timestamp)), timestamp);
}

std::shared_ptr<GWLUserAttribute> GWLSessionReporter::sessionNumberProperty() {
  // Without settings the number given is 0; the property is dated at the current wall time.
  const int64_t number = persistedConfig_ ? persistedConfig_->sessionNumber() : 0;
  return GWLUserAttribute::initWithOrigin(kGWLOriginAuto, kGWLSessionNumberProperty, GWLValue::initWithInt64(number),
                                          currentClockTime());
}

void GWLSessionReporter::updatePropertiesForNewSessionStart() {
  if (!persistedConfig_) return;
  platform::MutexLock lock(mutex_);
  // Counts unconditionally, unlike startNewSessionIfDue.
  countNewSessionLocked();
}

bool GWLSessionReporter::startNewSessionIfDue() {
  if (!persistedConfig_) return true;  // no settings: every session is new, and none can be counted
  platform::MutexLock lock(mutex_);
  // Check and count share one lock, so when the main thread and the worker queue race at the
  // timeout only one counts: the first writes a fresh activity time, and the second then sees no
  // timeout.
  if (!hasReachedSessionTimeoutLocked()) return false;
  countNewSessionLocked();
  return true;
}

void GWLSessionReporter::countNewSessionLocked() {
  const int64_t number = persistedConfig_->sessionNumber();
  // Saturates at the int64 maximum instead of wrapping to a negative number; stamping the current
  // time makes the new session live from now.
  persistedConfig_->setSessionNumber(number < std::numeric_limits<int64_t>::max() ? number + 1 : number);
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
}

void GWLSessionReporter::setSessionID(const std::optional<int64_t>& sessionID,
                                      const std::optional<int64_t>& sessionNumber) {
  auto entry = analytics();
  // Without an entry class nothing is set or removed.
  if (!entry) return;
  auto valueOf = [](const std::optional<int64_t>& number) -> GWLRawParameter {
    if (!number) return platform::Object();
    return GWLValue::initWithInt64(*number);
  };
  entry->setInternalUserProperty(valueOf(sessionID), kGWLSessionIDProperty, kGWLOriginAuto);
  entry->setInternalUserProperty(valueOf(sessionNumber), kGWLSessionNumberProperty, kGWLOriginAuto);
}

// ---------------------------------------------------------------------------
// Reports

void GWLSessionReporter::logSessionStartEvent() {
  // Checked before the switch, so 33005 is reported even while reporting is off.
  if (!GWLIsAppActive()) {
    report(kGWLSessionStartNotActiveReport);
    return;
  }
  if (!isReportingEnabled()) return;
  // Counting comes first so logCountedSessionStartEvent reads the new number.
  updatePropertiesForNewSessionStart();
  logCountedSessionStartEvent();
}

void GWLSessionReporter::logCountedSessionStartEvent() {
  // The session ID is the current wall time as an integer, so "_sid" and the "_s" parameter carry
  // the same value.
  const int64_t sessionID = GWLInt64FromDouble(currentClockTime());
  const int64_t sessionNumber = persistedConfig_ ? persistedConfig_->sessionNumber() : 0;
  // The properties are handed to the entry class before the event is.
  setSessionID(sessionID, sessionNumber);
  if (auto entry = analytics()) {
    entry->logInternalEventWithOrigin(kGWLOriginAuto, kGWLSessionStartEventName,
                                      GWLRawParameters{{kGWLSessionIDProperty, GWLValue::initWithInt64(sessionID)},
                                                       {kGWLSessionNumberProperty, GWLValue::initWithInt64(sessionNumber)}});
  }
}

void GWLSessionReporter::logUserEngagementEvent() { (void)logEngagementEventAndReturnTimeWithScreen(nullptr, false); }

int64_t GWLSessionReporter::logEngagementEventAndReturnTimeWithScreen(const std::shared_ptr<const GWLScreen>& screen,
                                                                      bool isRedundant) {
  // While inactive nothing is restarted, stamped or armed; handleAppDidBecomeActive resets the
  // spans later.
  if (!GWLIsAppActive()) {
    report(kGWLEngagementNotActiveReport);
    return 0;
  }
  // Configuration and both clocks are read before locking; the single uptime read here both ends
  // this span and starts the next, so no time between them is lost.
  auto config = remoteConfig();
  const bool efficient = config->efficientEngagementReportingEnabled();
  const double interval = config->sessionEventUserEngagementInterval();
  const double uptime = currentUptime();
  const double clockTime = currentClockTime();

  bool reporting = false;
  bool negative = false;
  double incurred = 0;
  {
    // The span is read and restarted in one step, so no engagement is counted twice.
    platform::MutexLock lock(mutex_);
    // Even with reporting off the spans restart and activity is stamped, so switching reporting on
    // later never reports time spent while it was off.
    reporting = reportingEnabled_;
    if (reporting) incurred = incurredEngagementTimeLocked(efficient, uptime, &negative);
    engagementStartUptime_ = uptime;
    // A redundant report leaves the free-ride start in place, so the next non-redundant efficient
    // report, which measures from that start, covers this span again.
    if (efficient && !isRedundant) freerideEngagementStartUptime_ = uptime;
    // Every engagement report counts as session activity.
    if (persistedConfig_) persistedConfig_->setLastSessionActivityClockTime(clockTime);
  }
  armTimer(interval);
  if (!reporting) return 0;
  if (negative) report(kGWLNegativeEngagementTimeReport);

  // Capped at one hour before conversion: a span of 5000 s reports 3600000 ms, and the excess is
  // not carried over because the start was already moved to now.
  const int64_t engagement = GWLEngagementMillisFromSeconds(std::min(incurred, kGWLMaxEngagementTimeSeconds));
  GWLRawParameters parameters{{kGWLEngagementTimeParameter, GWLValue::initWithInt64(engagement)}};
  if (screen) {
    // emplace keeps an existing key, so a screen parameter with the same name cannot replace the
    // engagement time.
    for (const auto& [name, value] : GWLScreenParameters(*screen, config->valueLimits(), *monitor_)) {
      parameters.emplace(name, value);
    }
  }
  // The free-ride flag marks a report whose span a later efficient report counts again.
  if (efficient && isRedundant) parameters[kGWLFreerideParameter] = GWLValue::initWithInt64(1);
  if (auto entry = analytics()) entry->logInternalEventWithOrigin(kGWLOriginAuto, kGWLUserEngagementEventName, parameters);
  // Answers the computed milliseconds even when no entry class took the event.
  return engagement;
}

// ---------------------------------------------------------------------------
// Foreground life

void GWLSessionReporter::handleAppDidBecomeActive() {
  const double uptime = currentUptime();
  {
    platform::MutexLock lock(mutex_);
    // Both spans restart here, so time spent inactive is never counted as engagement.
    engagementStartUptime_ = uptime;
    freerideEngagementStartUptime_ = uptime;
  }
  rescheduleUserEngagementTimer();
  // A due session is counted, the old "_sid" and "_sno" are removed, and "_s" is logged with the
  // new values; this happens only while still active and reporting.
  if (GWLIsAppActive() && isReportingEnabled() && startNewSessionIfDue()) {
    setSessionID(std::nullopt, std::nullopt);
    logCountedSessionStartEvent();
  }
}

void GWLSessionReporter::handleAppWillResignActiveWithScreen(const std::shared_ptr<const GWLScreen>& screen) {
  (void)logEngagementEventAndReturnTimeWithScreen(screen, false);
  // Cancels after reporting, because the report itself has just rearmed the timer.
  userEngagementTimer_->cancel();
}

void GWLSessionReporter::handleScreenDidChangeFromScreen(const std::shared_ptr<const GWLScreen>& previous,
                                                         const std::shared_ptr<const GWLScreen>& /*next*/) {
  // Without a previous screen nothing is reported.
  if (!previous) return;
  // Spans under one second keep running and are counted by the next report.
  if (incurredEngagementTime() < kGWLMinScreenEngagementSeconds) return;
  auto config = remoteConfig();
  const bool efficient = config->efficientEngagementReportingEnabled();
  // With efficient reporting and redundant removal both on, screen changes never report; the span
  // waits for the timer or resign report.
  if (efficient && config->redundantEngagementRemovalEnabled()) return;
  (void)logEngagementEventAndReturnTimeWithScreen(previous, efficient);
}

// Reads and resets only the free-ride span, uncapped, leaving the regular span and the timer
// untouched; with efficient reporting off it answers 0 and resets nothing.
int64_t GWLSessionReporter::cutFreerideEngagementTimeMillis() {
  const bool efficient = remoteConfig()->efficientEngagementReportingEnabled();
  if (!efficient) return 0;
  const double uptime = currentUptime();
  bool negative = false;
  double incurred = 0;
  {
    platform::MutexLock lock(mutex_);
    incurred = incurredEngagementTimeLocked(true, uptime, &negative);
    freerideEngagementStartUptime_ = uptime;
  }
  if (negative) report(kGWLNegativeEngagementTimeReport);
  return GWLEngagementMillisFromSeconds(incurred);
}

// ---------------------------------------------------------------------------
// Timer and clocks

void GWLSessionReporter::rescheduleUserEngagementTimer() {
  armTimer(remoteConfig()->sessionEventUserEngagementInterval());
}

void GWLSessionReporter::armTimer(double interval) {
  // A zero delay would fire again at once and flood the main queue with
  // empty engagement reports: without a positive interval no timer runs.
  if (!(interval > 0)) {
    userEngagementTimer_->cancel();
    return;
  }
  // A weak pointer so a pending firing does not keep the reporter alive; weak_from_this is empty
  // unless a shared_ptr owns the reporter, which the factory ensures.
  std::weak_ptr<GWLSessionReporter> weak = weak_from_this();
  userEngagementTimer_->runAfterDelay(interval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Posted before the report, so observers run before the engagement event is handed on.
    self->notificationCenter_->post(kGWLSessionReporterEngagementTimerDidFire);
    // This report rearms the timer, which is what makes it repeat.
    self->logUserEngagementEvent();
  });
}

double GWLSessionReporter::currentUptime() const { return clock_->uptime(); }

double GWLSessionReporter::currentClockTime() const { return clock_->now(); }

double GWLSessionReporter::incurredEngagementTimeLocked(bool efficient, double uptime, bool* negative) const {
  // Example: start 100.0 and uptime 160.5 give 60.5; a start later than uptime gives 0 and sets
  // negative, so the caller can report 33004 after the lock is released.
  const double start = efficient ? freerideEngagementStartUptime_ : engagementStartUptime_;
  const double incurred = uptime - start;
  *negative = incurred < 0;
  return *negative ? 0 : incurred;
}

double GWLSessionReporter::incurredEngagementTime() {
  // The configuration and the clock are read before locking, as elsewhere.
  const bool efficient = remoteConfig()->efficientEngagementReportingEnabled();
  const double uptime = currentUptime();
  bool negative = false;
  double incurred = 0;
  {
    platform::MutexLock lock(mutex_);
    incurred = incurredEngagementTimeLocked(efficient, uptime, &negative);
  }
  if (negative) report(kGWLNegativeEngagementTimeReport);
  return incurred;
}
