/*
 * Implements the exposure reporter. Each public call reads the clock, and where needed the screen
 * parameters, on the caller's thread, then hops to the serial queue that owns the pending-begin
 * counts, the per-unit slice starts and the total slice start. A slice cut ends every open unit
 * and the total at one shared end time, then restarts all starts at that time whether or not the
 * events were logged. Each event must pass the reporting, ID, app-active and 1000 ms gates before
 * logEvent hands it to whatever engine the lookup returns.
 */
#include "analytics/attribution/GWLAdExposureReporter.h"

#include <utility>

#include "analytics/foundation/config/GWLAdReportingHooks.h"
#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMilliseconds.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/values/GWLScreen.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/util/Guarded.h"

namespace {

// Slices shorter than this many milliseconds are not logged.
constexpr int64_t kMinimumExposureMilliseconds = 1000;

// Wraps the ad unit ID as the string value of the "_ai" parameter.
GWLValue textValue(const std::string& text) { return *GWLValue::initWithString(text); }

// The shared reporter's engine lookup, as the composition handed it in.
platform::Guarded<GWLAdExposureReporter::EngineLookup>& sharedLookup() {
  static auto* shared = new platform::Guarded<GWLAdExposureReporter::EngineLookup>();  // never destroyed, as the shared reporter
  return *shared;
}

}  // namespace

std::shared_ptr<GWLAdExposureReporter> GWLAdExposureReporter::sharedInstance() {
  // Never destroyed: posted blocks and observers may still reach it during exit.
  static const auto* shared = new std::shared_ptr<GWLAdExposureReporter>([] {
    Dependencies dependencies;
    // Reads the slot on every call, so a lookup installed after the shared reporter is made still
    // takes effect. An empty slot gives no engine.
    dependencies.engine = []() -> std::shared_ptr<GWLEngineLoggingCalls> {
      const EngineLookup lookup = sharedLookup().get();
      return lookup ? lookup() : nullptr;
    };
    // create also starts observing the engagement timer, which needs the shared_ptr to exist
    // already.
    return create(std::move(dependencies));
  }());
  return *shared;
}

void GWLAdExposureReporter::setSharedEngineLookup(EngineLookup lookup) { sharedLookup().set(std::move(lookup)); }

// Fills the defaults into the parameter before it initialises the const dependencies_.
GWLAdExposureReporter::GWLAdExposureReporter(Dependencies dependencies)
    : dependencies_([&] {
        if (!dependencies.clock) dependencies.clock = platform::Clock::system();
        if (!dependencies.notificationCenter) dependencies.notificationCenter = platform::NotificationCenter::defaultCenter();
        if (!dependencies.isAppActive) dependencies.isAppActive = GWLIsAppActive;
        return std::move(dependencies);
      }()),
      queue_(platform::SerialQueue::create(kGWLAdExposureReporterQueueLabel)),
      adExposureStartTime_(currentTime()) {}

GWLAdExposureReporter::~GWLAdExposureReporter() = default;

void GWLAdExposureReporter::observeEngagementTimer() {
  // The observer holds only a weak reference, so it never keeps the reporter alive, and
  // notifications that arrive after destruction are dropped. weak_from_this needs an owning
  // shared_ptr, which is why create makes this call and the constructor does not.
  std::weak_ptr<GWLAdExposureReporter> weakSelf = weak_from_this();
  engagementObserver_ = dependencies_.notificationCenter->addObserver(
      kGWLSessionReporterEngagementTimerDidFire, nullptr, [weakSelf](const platform::Notification& notification) {
        if (auto self = weakSelf.lock()) self->handleEngagementTimer(notification);
      });
}

std::shared_ptr<GWLEngineLoggingCalls> GWLAdExposureReporter::engine() const {
  return dependencies_.engine ? dependencies_.engine() : nullptr;
}

std::shared_ptr<GWLMonitor> GWLAdExposureReporter::monitor() const {
  return dependencies_.monitor ? dependencies_.monitor : GWLLibraryMonitor::monitor();
}

double GWLAdExposureReporter::currentTime() const { return dependencies_.clock->uptime(); }

GWLParameters GWLAdExposureReporter::currentScreenParameters() const {
  auto current = engine();
  return current ? current->screenParameters() : GWLParameters{};
}

GWLParameters GWLAdExposureReporter::parametersOfScreen(const GWLScreen& screen) const {
  const GWLValueLimits limits =
      dependencies_.valueLimits ? dependencies_.valueLimits() : GWLMeasurementRegistry::remoteConfig()->valueLimits();
  return GWLScreenParameters(screen, limits, *monitor());
}

void GWLAdExposureReporter::logEvent(const char* name, GWLParameters parameters) const {
  // Without an engine the event is dropped and no log line is written.
  if (auto current = engine()) {
    current->logInternalEventWithOrigin(kGWLAdExposureEventOrigin, name, GWLRawParametersFromParameters(parameters));
  }
}

// ---- ad libraries ----

void GWLAdExposureReporter::beginAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    GWLLogAttributionLine(*monitor(), kGWLAdExposureBeginEmptyID);
    return;
  }
  // Taken before posting, so time spent waiting in the queue does not shift the start.
  const double now = currentTime();
  std::weak_ptr<GWLAdExposureReporter> weakSelf = weak_from_this();
  // Copies the ID into the block. If the reporter is gone by the time the block runs, the begin is
  // dropped.
  queue_->async([weakSelf, adUnitID, now] {
    if (auto self = weakSelf.lock()) self->beginOnSerialQueue(adUnitID, now);
  });
}

void GWLAdExposureReporter::endAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    GWLLogAttributionLine(*monitor(), kGWLAdExposureEndEmptyID);
    return;
  }
  const double now = currentTime();
  const GWLParameters screenParameters = currentScreenParameters();
  // Capturing by reference is valid because sync waits. A begin posted earlier runs first on the
  // serial queue, so an end straight after a begin still finds the unit.
  queue_->sync([&] { endOnSerialQueue(adUnitID, now, screenParameters); });
}

void GWLAdExposureReporter::beginOnSerialQueue(const std::string& adUnitID, double now) {
  auto count = adUnitCounts_.find(adUnitID);
  if (count != adUnitCounts_.end()) {
    // A unit already tracked takes no new place, so the limit does not apply.
    ++count->second;
    return;
  }
  // Counts distinct units only. With 100 tracked, a 101st new ID is refused while repeats of
  // tracked IDs keep counting.
  if (adUnitCounts_.size() >= kGWLAdExposureMaxAdUnits) {
    GWLLogAttributionLine(*monitor(), kGWLAdExposureLimitReached, adUnitID);
    return;
  }
  // The first open unit starts the total slice; while others are open, it is left alone. For
  // example, begin A at 10 s, begin B at 12 s and end both at 20 s: A logs 10000 ms, B logs 8000
  // ms and "_xa" logs 10000 ms.
  if (adUnitCounts_.empty()) adExposureStartTime_ = now;
  adUnitStartTimes_[adUnitID] = now;
  adUnitCounts_[adUnitID] = 1;
}

void GWLAdExposureReporter::endOnSerialQueue(const std::string& adUnitID, double now,
                                             const GWLParameters& screenParameters) {
  auto count = adUnitCounts_.find(adUnitID);
  if (count == adUnitCounts_.end()) {
    GWLLogAttributionLine(*monitor(), kGWLAdExposureUnknownAdUnit, adUnitID);
    return;
  }
  // A nested begin only lowers the count; the slice keeps running.
  if (count->second >= 2) {
    --count->second;
    return;
  }
  // Must run before the erase below, because it reads this unit's start from adUnitStartTimes_.
  logAdUnitExposureEventOnSerialQueueWithID(adUnitID, now, screenParameters);
  adUnitCounts_.erase(count);
  adUnitStartTimes_.erase(adUnitID);
  if (adUnitCounts_.empty()) {
    // The total is logged only when the last open unit ends.
    logAdExposureEventOnSerialQueueWithEndTime(now, screenParameters);
    adExposureStartTime_ = now;
  }
}

// ---- slices ----

void GWLAdExposureReporter::logExposureEventsWithScreenParameters(const GWLParameters& screenParameters) {
  const double now = currentTime();
  queue_->sync([&] { logExposureEventsOnSerialQueueWithEndTime(now, screenParameters); });
}

void GWLAdExposureReporter::handleScreenDidChangeFromScreen(const std::shared_ptr<const GWLScreen>& previous,
                                                            const std::shared_ptr<const GWLScreen>& /*next*/) {
  // Without a previous screen, no cut is made and the open slices run on into the next cut.
  if (!previous) return;
  logExposureEventsWithScreenParameters(parametersOfScreen(*previous));
}

void GWLAdExposureReporter::handleEngagementTimer(const platform::Notification& /*notification*/) {
  logExposureEventsWithScreenParameters(currentScreenParameters());
}

void GWLAdExposureReporter::handleAppDidBecomeActive() {
  const double now = currentTime();
  queue_->sync([&] { updateStartTimesOnSerialQueue(now); });
}

void GWLAdExposureReporter::handleAppWillResignActiveWithScreen(const std::shared_ptr<const GWLScreen>& screen) {
  GWLParameters screenParameters = screen ? parametersOfScreen(*screen) : GWLParameters{};
  // A screen that yields no parameters falls back to the engine's current screen.
  if (screenParameters.empty()) screenParameters = currentScreenParameters();
  const double now = currentTime();
  queue_->sync([&] { logExposureEventsOnSerialQueueWithEndTime(now, screenParameters); });
}

void GWLAdExposureReporter::logExposureEventsOnSerialQueueWithEndTime(double endTime,
                                                                      const GWLParameters& screenParameters) {
  for (const auto& [adUnitID, count] : adUnitCounts_) {
    logAdUnitExposureEventOnSerialQueueWithID(adUnitID, endTime, screenParameters);
  }
  if (!adUnitCounts_.empty()) logAdExposureEventOnSerialQueueWithEndTime(endTime, screenParameters);
  // Starts restart even when every event was dropped. A 0.4 s slice refused as too short is
  // therefore lost and not added to the next one.
  updateStartTimesOnSerialQueue(endTime);
}

void GWLAdExposureReporter::updateStartTimesOnSerialQueue(double startTime) {
  // With nothing tracked, the total start is left as it is; the next first begin sets it.
  if (adUnitCounts_.empty()) return;
  // Moves every tracked unit's slice start to the given time. When called from
  // handleAppDidBecomeActive, this skips the time spent inactive.
  for (auto& [adUnitID, start] : adUnitStartTimes_) start = startTime;
  adExposureStartTime_ = startTime;
}

void GWLAdExposureReporter::logAdUnitExposureEventOnSerialQueueWithID(const std::string& adUnitID, double endTime,
                                                                      const GWLParameters& screenParameters) {
  if (!isReportingEnabled()) {
    GWLLogAttributionLine(*monitor(), kGWLAdUnitExposureReportingDisabled);
    return;
  }
  if (adUnitID.empty()) {
    GWLLogAttributionLine(*monitor(), kGWLAdUnitExposureEmptyID);
    return;
  }
  if (!dependencies_.isAppActive()) {
    GWLLogAttributionLine(*monitor(), kGWLAdUnitExposureAppNotActive);
    return;
  }
  auto start = adUnitStartTimes_.find(adUnitID);
  // A unit with no recorded start measures zero and is then refused as too short.
  const double startTime = start == adUnitStartTimes_.end() ? endTime : start->second;
  // Seconds become milliseconds: a start at 10.0 and an end at 12.3456 give 2345.6, which
  // GWLInt64FromDouble turns into an integer.
  const int64_t milliseconds = GWLInt64FromDouble((endTime - startTime) * 1000);
  // 999 ms is dropped and 1000 ms is kept.
  if (milliseconds < kMinimumExposureMilliseconds) {
    GWLLogAttributionLine(*monitor(), kGWLAdUnitExposureTooShort);
    return;
  }
  GWLParameters parameters = screenParameters;
  // insert_or_assign lets these values replace any screen parameter with the same name.
  parameters.insert_or_assign(kGWLAdUnitIDParameter, textValue(adUnitID));
  parameters.insert_or_assign(kGWLExposureTimeParameter, GWLValue::initWithInt64(milliseconds));
  logEvent(kGWLAdUnitExposureEventName, std::move(parameters));
}

void GWLAdExposureReporter::logAdExposureEventOnSerialQueueWithEndTime(double endTime,
                                                                       const GWLParameters& screenParameters) {
  if (!isReportingEnabled()) {
    GWLLogAttributionLine(*monitor(), kGWLAdExposureReportingDisabled);
    return;
  }
  if (!dependencies_.isAppActive()) {
    GWLLogAttributionLine(*monitor(), kGWLAdExposureAppNotActive);
    return;
  }
  // Measured from the first begin or from the last cut, whichever came later.
  const int64_t milliseconds = GWLInt64FromDouble((endTime - adExposureStartTime_) * 1000);
  if (milliseconds < kMinimumExposureMilliseconds) {
    GWLLogAttributionLine(*monitor(), kGWLAdExposureTooShort);
    return;
  }
  GWLParameters parameters = screenParameters;
  parameters.insert_or_assign(kGWLExposureTimeParameter, GWLValue::initWithInt64(milliseconds));
  logEvent(kGWLAdExposureEventName, std::move(parameters));
}
