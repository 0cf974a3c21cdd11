/*
 * Connects the engine to an on-device conversion service found through the class registry, decides
 * whether that service may run, and turns its answers into stored data.
 * updateAdsOnDeviceConversionMeasurement checks the Info switch, linkage, remote config and
 * consent, then looks the service up once and keeps it under the mutex. It then asks the service
 * for the installation's measurement info. The answer can arrive on any queue, so it is
 * rescheduled onto the worker queue, where handleAdsOnDeviceConversionValue removes, keeps or
 * replaces the stored value. Engine, monitor and queues are resolved at each use, and the PSM
 * calls pass straight on to the onDeviceMeasurement hooks.
 */
#include "analytics/attribution/GWLMeasurementConversionService.h"

#include <utility>

#include "analytics/attribution/GWLClassRegistry.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLException.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/wire/GWLPBOnDeviceMeasurementValue.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"

namespace {

// Origin given both to the user property and to the match event written for each new value.
constexpr const char* kOrigin = "auto";
// Name of the event written for each new value; the next constant is the parameter that tags that
// event with its match source.
constexpr const char* kMatchEventName = "_fx";
constexpr const char* kMatchSourceParameter = "_fxs";

// Falls back to the default instance when there is no engine or the engine holds no remote config,
// so callers can dereference the result without a null check.
std::shared_ptr<GWLRemoteConfig> configOf(const GWLConversionServiceEngine& engine) {
  std::shared_ptr<GWLRemoteConfig> config = engine ? engine.settings()->remoteConfig() : nullptr;
  return config ? config : GWLRemoteConfig::defaultInstance();
}

}  // namespace

// Built through new because the constructor is private. The result must live in a shared_ptr
// because the fetch completion and the request gate use weak_from_this.
std::shared_ptr<GWLMeasurementConversionService> GWLMeasurementConversionService::create(Dependencies dependencies) {
  return std::shared_ptr<GWLMeasurementConversionService>(
      new GWLMeasurementConversionService(std::move(dependencies)));
}

// Fills these two defaults once, so later code can dereference onDeviceMeasurement and clock
// without checks. Monitor, environment and main queue stay empty here and are resolved at each use
// instead.
GWLMeasurementConversionService::GWLMeasurementConversionService(Dependencies dependencies)
    : dependencies_([&] {
        Dependencies d = std::move(dependencies);
        if (!d.onDeviceMeasurement) d.onDeviceMeasurement = std::make_shared<GWLOnDeviceMeasurementHooks>();
        if (!d.clock) d.clock = platform::Clock::system();
        return d;
      }()) {}

// Asked for on every call rather than kept. A missing engine function, or an engine that has gone
// since the last call, reads as an empty, falsy engine.
GWLConversionServiceEngine GWLMeasurementConversionService::engine() const {
  return dependencies_.engine ? dependencies_.engine() : GWLConversionServiceEngine();
}

std::shared_ptr<GWLMonitor> GWLMeasurementConversionService::monitor() const {
  return dependencies_.monitor ? dependencies_.monitor : GWLLibraryMonitor::monitor();
}

// The clock is never null here because the constructor filled it.
double GWLMeasurementConversionService::now() const { return dependencies_.clock->now(); }

// Locked because consentOrCollectionDidChange may read the kept service from any thread while the
// worker queue stores it.
std::shared_ptr<ODCConversionServiceProtocol> GWLMeasurementConversionService::conversionService() const {
  platform::MutexLock lock(mutex_);
  return conversionService_;
}

// ---------------------------------------------------------------------------
// Linkage

std::shared_ptr<const ODCConversionServiceClass> GWLMeasurementConversionService::conversionServiceClass() {
  // Null when no class with that name is registered, which makes every linkage check below fail.
  return GWLClassRegistry<ODCConversionServiceClass>::classNamed(kODCConversionServiceClassName);
}

bool GWLMeasurementConversionService::isAdsOnDeviceConversionLinked() { return conversionServiceClass() != nullptr; }

// Null either when the class is not registered or when it cannot give a shared instance.
std::shared_ptr<ODCConversionServiceProtocol> GWLMeasurementConversionService::conversionServiceFromReflection() {
  auto serviceClass = conversionServiceClass();
  if (!serviceClass || !serviceClass->respondsToSharedInstance()) return nullptr;
  return serviceClass->sharedInstance();
}

// Without an instance the version reads 0, which is at most kGWLODM2AlphaMaxVersion.
int64_t GWLMeasurementConversionService::serviceVersion() {
  auto service = conversionServiceFromReflection();
  return service ? service->versionNumber() : 0;
}

// Both are read with every event's metadata: kept until the class registry changes.
bool GWLMeasurementConversionService::isAlphaAppAdsOnDeviceConversionLinked() {
  // A class whose instance is missing or does not conform reads as version 0: alpha.
  return alphaLinked_.value(
      [] { return isAdsOnDeviceConversionLinked() && serviceVersion() <= kGWLODM2AlphaMaxVersion; });
}

// The complement of the alpha flag when linked: version 10000 reads as alpha, 10001 reads as this
// generation, and with no class linked both flags are false.
bool GWLMeasurementConversionService::isHalcyraAdsOnDeviceConversionLinked() {
  return halcyraLinked_.value(
      [] { return isAdsOnDeviceConversionLinked() && serviceVersion() > kGWLODM2AlphaMaxVersion; });
}

// ---------------------------------------------------------------------------
// Switches

bool GWLMeasurementConversionService::isODM2EnabledInPlist() {
  // A given environment wins over the shared one; a null shared environment reads as no value.
  auto environment = dependencies_.environment ? dependencies_.environment : platform::AppEnvironment::shared();
  const platform::Object* value = environment ? environment->objectForInfoDictionaryKey(kGWLODM2EnabledInfoKey)
                                              : nullptr;
  // Example: an absent key reads enabled, a bool false reads disabled, the number 0 reads
  // disabled, 2 reads enabled, and a string of any content reads enabled.
  if (!value) return true;
  if (value->isBool()) return value->boolValueOrFalse();
  if (value->isNumber()) return value->doubleValueOrZero() != 0;
  return true;
}

bool GWLMeasurementConversionService::isAdsOnDeviceConversionEnabled() {
  // Each refusal returns at once, so at most one of these lines is logged per call. Missing
  // linkage returns without a line of its own, since checkODM2DependencyOnWorkerQueue logs that
  // case.
  if (!isODM2EnabledInPlist()) {
    GWLLogAttributionLine(*monitor(), kGWLODM2DisabledInPlistLine);
    return false;
  }
  if (!isAdsOnDeviceConversionLinked()) return false;
  auto engine = this->engine();
  if (!configOf(engine)->adsOnDeviceConversionFeatureEnabled()) {
    GWLLogAttributionLine(*monitor(), kGWLODM2RemoteConfigDisabledLine);
    return false;
  }
  // Without an engine the consent test is skipped and the service counts as enabled.
  if (engine && engine.consent()->isAdStorageDenied()) {
    GWLLogAttributionLine(*monitor(), kGWLODM2AdStorageDeniedLine);
    return false;
  }
  GWLLogAttributionLine(*monitor(), kGWLODM2EnabledLine);
  return true;
}

// False without an engine. This is also the gate the service asks before each request, so it must
// stay callable from any thread.
bool GWLMeasurementConversionService::mayConversionServiceSendRequests() const {
  auto engine = this->engine();
  return engine && engine.storage()->isEnabled() && !engine.consent()->isAdStorageDenied() &&
         !engine.consent()->isAdUserDataDenied();
}

// Example: a stored first open of 1500 ms gives 1.5 seconds. No engine, no persisted config or a
// stored 0 gives no date.
std::optional<double> GWLMeasurementConversionService::firstLaunchDate() {
  auto engine = this->engine();
  auto persisted = engine ? engine.settings()->persistedConfig() : nullptr;
  const int64_t milliseconds = persisted ? persisted->firstOpenTimestampMilliseconds() : 0;
  if (milliseconds == 0) return std::nullopt;
  return static_cast<double>(milliseconds) / 1000;
}

// ---------------------------------------------------------------------------
// Start check and update

void GWLMeasurementConversionService::checkODM2DependencyOnWorkerQueue() {
  // Read once so both branches see the same answer.
  const bool psmClientLinked = isGWLPrivateSetMembershipClientLinked();
  if (isAdsOnDeviceConversionLinked()) {
    // Linking both the current generation and the PSM client is reported as an integration error,
    // yet the linked line is still logged after it.
    if (isHalcyraAdsOnDeviceConversionLinked() && psmClientLinked) reportIntegrationError();
    GWLLogAttributionLine(*monitor(), kGWLODM2LinkedLine);
  } else {
    GWLLogAttributionLine(*monitor(), kGWLODM2NotLinkedLine);
    if (psmClientLinked) GWLLogAttributionLine(*monitor(), kGWLODM2DeprecatedLinkedLine);
  }
  // The no-fetch line is logged whenever the remote config has not expired.
  if (!configOf(engine())->isExpired()) GWLLogAttributionLine(*monitor(), kGWLODM2NoFetchLine);
}

void GWLMeasurementConversionService::reportIntegrationError() {
  // Reported, not thrown: the app goes on without the deprecated client's
  // conflict taking it down.
  auto queue = dependencies_.mainQueue ? dependencies_.mainQueue : platform::MainQueue::shared();
  // The monitor is captured by shared_ptr, so the main-queue block does not depend on this object
  // still being alive.
  std::shared_ptr<GWLMonitor> monitor = this->monitor();
  queue->async([monitor] {
    GWLLogAttributionLine(*monitor, kGWLODM2IntegrationErrorLine,
                          GWLException(kGWLODM2DeprecatedExceptionName, kGWLODM2DeprecatedExceptionReason));
  });
}

void GWLMeasurementConversionService::updateAdsOnDeviceConversionMeasurement() {
  // A disabled feature is handled like an empty answer, which removes any stored property and row.
  if (!isAdsOnDeviceConversionEnabled()) {
    handleAdsOnDeviceConversionValue(std::nullopt, std::nullopt);
    return;
  }
  // Refused requests return here without touching the stored value.
  if (!mayConversionServiceSendRequests()) {
    GWLLogAttributionLine(*monitor(), kGWLODM2RequestsRefusedLine);
    return;
  }
  std::shared_ptr<ODCConversionServiceProtocol> service = conversionService();
  // The lookup runs only while no service is kept. A failed lookup stores null, so the next update
  // looks again.
  if (!service) {
    service = conversionServiceFromReflection();
    if (service) {
      // The service asks before each of its requests, its retries included.
      std::weak_ptr<GWLMeasurementConversionService> weakSelf = weak_from_this();
      // The gate holds this object weakly; once the object is gone, every request is refused.
      service->setRequestGate([weakSelf] {
        auto self = weakSelf.lock();
        return self && self->mayConversionServiceSendRequests();
      });
    }
    platform::MutexLock lock(mutex_);
    conversionService_ = service;
  }
  if (!service) {
    GWLLogAttributionLine(*monitor(), kGWLODM2NoServiceLine);
    handleAdsOnDeviceConversionValue(std::nullopt, std::nullopt);
    return;
  }
  // The first open is handed over before each fetch, so a date set after an earlier fetch still
  // reaches the service.
  service->setFirstLaunchTime(firstLaunchDate());
  auto engine = this->engine();
  // Everything captured is weak, so a late answer keeps alive neither the engine, its scheduler
  // nor this object.
  GWLConversionServiceEngine::Weak weakEngine = engine;
  std::weak_ptr<GWLScheduler> weakScheduler = engine ? engine.storage()->scheduler() : nullptr;
  std::weak_ptr<GWLMeasurementConversionService> weakSelf = weak_from_this();
  service->fetchMeasurementInfoForInteraction(
      ODCInteractionTypeInstallation,
      [weakEngine, weakScheduler, weakSelf](std::optional<std::string> value, std::optional<platform::Error> error) {
        auto scheduler = weakScheduler.lock();
        // The answer is dropped when the scheduler or the engine has gone before the service
        // replied.
        if (!scheduler || weakEngine.expired()) return;
        // Handling moves to the worker queue, where the database and writes calls below are meant
        // to run.
        scheduler->scheduleOnWorkerQueueBlockID(
            kGWLODM2ValueBlockID,
            [weakEngine, weakScheduler, weakSelf, value = std::move(value), error = std::move(error)] {
              auto self = weakSelf.lock();
              // Checked again on the worker queue, since the engine or this object may have gone
              // between scheduling and running.
              if (!self || weakEngine.expired()) return;
              GWLAssertOnWorkerQueue(weakScheduler.lock().get(), kGWLODM2ValueBlockID);
              self->handleAdsOnDeviceConversionValue(value, error);
            });
      });
}

void GWLMeasurementConversionService::handleAdsOnDeviceConversionValue(const std::optional<std::string>& value,
                                                                       const std::optional<platform::Error>& error) {
  // A failed fetch only logs; the stored property and row stay as they were.
  if (error) {
    GWLLogAttributionLine(*monitor(), kGWLODM2FetchFailedLine, *error);
    return;
  }
  auto engine = this->engine();
  auto database = engine ? engine.storage()->database() : nullptr;
  // Without a database nothing changes. When a database exists the engine is non-null, so the
  // writes calls below always have an engine.
  if (!database) return;
  std::shared_ptr<GWLUserAttribute> stored = database->userAttributeWithName(kGWLODM2ValueProperty);
  // Example: an answer of "" or none, with "abc" stored, removes the property and deletes the row.
  // The empty line is logged even when nothing was stored.
  if (!value || value->empty()) {
    if (stored) engine.writes()->removeUserAttributeOnWorkerQueue(stored);
    // The delete's error is ignored, since a missing row is the state wanted.
    platform::Error ignored;
    (void)database->deleteODMValueWithName(kGWLODM2ValueRowName, &ignored);
    GWLLogAttributionLine(*monitor(), kGWLODM2EmptyValueLine);
    return;
  }
  // Only a stored string equal to the answer counts as the same; a stored non-string value is
  // replaced.
  if (stored && stored->value().stringValue() && *stored->value().stringValue() == *value) {
    GWLLogAttributionLine(*monitor(), kGWLODM2SameValueLine, kGWLODM2ValueProperty, *value);
    return;
  }
  const double now = this->now();
  platform::Error updateError;
  // A failed row update is logged, but the property and event are still written.
  if (!database->updateODMValue(*value, kGWLODM2ValueRowName, now, &updateError)) {
    GWLLogAttributionLine(*monitor(), kGWLODM2UpdateFailedLine, updateError);
  }
  // Each builder can refuse its input. A refused value skips the property, but the event below is
  // still attempted.
  if (auto text = GWLValue::initWithString(*value)) {
    if (auto attribute = GWLUserAttribute::initWithOrigin(kOrigin, kGWLODM2ValueProperty, *text, now)) {
      engine.writes()->setUserAttributeOnWorkerQueue(attribute);
    }
  }
  GWLRawParameters parameters;
  parameters.emplace(kMatchSourceParameter, platform::Object(kGWLODM2MatchSource));
  // The event carries the first-open consent parameters the engine adds and is held to the remote
  // config's value limits.
  auto event = GWLEvent::initWithOrigin(kOrigin, false, kMatchEventName, now, 0,
                                        engine.writes()->paramsWithAddedFirstOpenConsentedEventParams(parameters),
                                        configOf(engine)->valueLimits());
  if (!event) return;
  // Marked realtime before writing; an event that could not be built is never written.
  event->setRealtime(true);
  engine.writes()->writeEventOnWorkerQueue(event);
}

// ---------------------------------------------------------------------------
// The PSM runs' calls

void GWLMeasurementConversionService::checkPSMDependencyOnWorkerQueue() {
  // This and each call below pass unchanged to the hooks given as onDeviceMeasurement, or to the
  // do-nothing hooks the constructor put in their place.
  dependencies_.onDeviceMeasurement->checkPSMDependencyOnWorkerQueue();
}
void GWLMeasurementConversionService::maybeDeleteExpiredPSMValueOnWorkerQueue() {
  dependencies_.onDeviceMeasurement->maybeDeleteExpiredPSMValueOnWorkerQueue();
}
void GWLMeasurementConversionService::initiateODMGroupIDProtocol() {
  dependencies_.onDeviceMeasurement->initiateODMGroupIDProtocol();
}
void GWLMeasurementConversionService::resetContexts() { dependencies_.onDeviceMeasurement->resetContexts(); }
void GWLMeasurementConversionService::initiateODMSessionStartProtocolWithTimestamp(double timestamp) {
  dependencies_.onDeviceMeasurement->initiateODMSessionStartProtocolWithTimestamp(timestamp);
}
std::shared_ptr<GWLPBOnDeviceMeasurementValue> GWLMeasurementConversionService::onDeviceMeasurementValueFromRow(
    const platform::Dictionary& row) {
  return dependencies_.onDeviceMeasurement->onDeviceMeasurementValueFromRow(row);
}
void GWLMeasurementConversionService::initiateODM1ProtocolWithUserData(const platform::Dictionary& userData) {
  dependencies_.onDeviceMeasurement->initiateODM1ProtocolWithUserData(userData);
}
bool GWLMeasurementConversionService::isPSMRequestPostponed() {
  return dependencies_.onDeviceMeasurement->isPSMRequestPostponed();
}
void GWLMeasurementConversionService::setIsPSMRequestPostponed(bool postponed) {
  dependencies_.onDeviceMeasurement->setIsPSMRequestPostponed(postponed);
}
void GWLMeasurementConversionService::retrievePSMResponse() { dependencies_.onDeviceMeasurement->retrievePSMResponse(); }
bool GWLMeasurementConversionService::isGWLPrivateSetMembershipClientLinked() {
  return dependencies_.onDeviceMeasurement->isGWLPrivateSetMembershipClientLinked();
}
void GWLMeasurementConversionService::consentOrCollectionDidChange() {
  dependencies_.onDeviceMeasurement->consentOrCollectionDidChange();
  // The PSM hooks hear of the change first. If requests are now refused, the kept service's
  // pending requests are cancelled; nothing happens when no service has been found yet.
  if (mayConversionServiceSendRequests()) return;
  if (auto service = conversionService()) service->cancelPendingRequests();
}
