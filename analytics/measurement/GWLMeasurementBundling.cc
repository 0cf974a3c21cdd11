// Bundling as the engine composes it: the stage GWLBundler, made for each
// call over the engine's database, audiences, settings and source of
// sampling draws; the engine's steps it asks for; and the engine's own entry
// points, which hand on to it.
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/measurement/GWLMeasurementBundling.h"

#include "analytics/foundation/config/GWLAudienceEvaluating.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/measurement/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"

// The engine's side of the stage; it lives as long as the engine. Each step
// is the engine's own, so that a subclass's replacement takes effect.
class GWLMeasurement::BundlingSteps : public GWLBundler::Engine {
 public:
  explicit BundlingSteps(GWLMeasurement& engine) : engine_(engine) {}

  std::shared_ptr<GWLRemoteConfig> remoteConfig() const override { return engine_.remoteConfig(); }
  bool hasEngineRemoteConfig() const override { return engine_.engineRemoteConfig() != nullptr; }
  bool isAnalyticsStorageDenied() const override { return GWLConsentSettingsUtil::isAnalyticsStorageDenied(); }
  bool isAdStorageDenied() const override { return engine_.isAdStorageDenied(); }
  std::string consentDescription() const override { return GWLConsentSettingsUtil::description(); }
  bool shouldUpdateNPAUserProperty() const override { return engine_.operations_->shouldUpdateNPAUserProperty(); }
  void setShouldUpdateNPAUserProperty(bool value) override { engine_.operations_->setShouldUpdateNPAUserProperty(value); }
  void setPersonalizedAdsUserPropertyOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    engine_.setPersonalizedAdsUserPropertyOnWorkerQueue();
  }
  bool setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    return engine_.operations_->setUserPropertyInDatabaseOnWorkerQueue(attribute);
  }
  std::string appID() const override {
    auto identity = engine_.identity();
    std::string appID = identity ? identity->appID().value_or("") : std::string();
    if (appID.empty()) {
      if (auto environment = engine_.environment()) appID = environment->bundleIdentifier();
    }
    return appID;
  }

 private:
  GWLMeasurement& engine_;
};

std::shared_ptr<GWLMeasurement::BundlingSteps> GWLMeasurement::makeBundlingSteps(GWLMeasurement& engine) {
  return std::make_shared<BundlingSteps>(engine);
}

std::shared_ptr<GWLBundler> GWLMeasurement::bundler() {
  GWLBundler::Context context;
  context.database = database();
  context.audience = audience();
  context.settings = persistedConfig_;
  context.clock = clock_;
  context.monitor = monitor_;
  context.libraryMonitor = GWLMeasurement::monitor();
  context.random = random_;
  context.gate = gate_;
  context.workerQueue = scheduler_->workerQueue();
  // The steps live in the engine: holding them keeps the engine alive.
  context.engine = std::shared_ptr<GWLBundler::Engine>(weakSelf_.lock(), bundlingSteps_.get());
  return GWLBundler::create(std::move(context));
}

// ---- the engine's entry points ----

bool GWLMeasurement::bundleRawEvents() { return bundler()->bundleRawEvents(); }

std::optional<GWLMeasurement::RawEvents> GWLMeasurement::rawEventsWithMetadataFingerprint(
    int64_t fingerprint, std::optional<int64_t>* damagedRowID) {
  return bundler()->rawEventsWithMetadataFingerprint(fingerprint, damagedRowID);
}

std::optional<GWLMeasurement::Events> GWLMeasurement::processRawEvents(const RawEvents& rawEvents,
                                                                       int64_t fingerprint) {
  return bundler()->processRawEvents(rawEvents, fingerprint);
}

std::shared_ptr<GWLRawEventData> GWLMeasurement::internalEventFromPublicEvent(
    const std::shared_ptr<GWLRawEventData>& rawEvent) {
  return bundler()->internalEventFromPublicEvent(rawEvent);
}

std::shared_ptr<GWLRawEventData> GWLMeasurement::processInAppPurchaseEvent(
    const std::shared_ptr<GWLRawEventData>& rawEvent) {
  return bundler()->processInAppPurchaseEvent(rawEvent);
}

std::shared_ptr<GWLRawEventData> GWLMeasurement::validateAutomaticInAppPurchaseEvent(
    const std::shared_ptr<GWLRawEventData>& rawEvent) {
  return bundler()->validateAutomaticInAppPurchaseEvent(rawEvent);
}

std::shared_ptr<GWLRawEventData> GWLMeasurement::processManualInAppPurchaseEvent(
    const std::shared_ptr<GWLRawEventData>& rawEvent) {
  return bundler()->processManualInAppPurchaseEvent(rawEvent);
}

bool GWLMeasurement::checkConversion(const std::shared_ptr<GWLRawEventData>& rawEvent, GWLDailyCounts& dailyCounts) {
  return bundler()->checkConversion(rawEvent, dailyCounts);
}

bool GWLMeasurement::checkRealtime(const std::shared_ptr<GWLRawEventData>& rawEvent, GWLDailyCounts& dailyCounts) {
  return bundler()->checkRealtime(rawEvent, dailyCounts);
}

std::optional<double> GWLMeasurement::evaluationTimeFromRawEvents(const RawEvents& rawEvents,
                                                                  GWLPBMeasurementBundle& bundle) {
  return bundler()->evaluationTimeFromRawEvents(rawEvents, bundle);
}

void GWLMeasurement::handleAnalyticsStorageConsentTransitions(const GWLPBMeasurementBundle& bundle) {
  bundler()->handleAnalyticsStorageConsentTransitions(bundle);
}

std::optional<GWLMeasurement::Events> GWLMeasurement::eventsAfterUpdatingEventAggregates(
    const Events& events, const std::shared_ptr<GWLAudienceTimestampsCache>& cache, bool allowEventFilterEvaluation) {
  return bundler()->eventsAfterUpdatingEventAggregates(events, cache, allowEventFilterEvaluation);
}

std::shared_ptr<GWLEvent> GWLMeasurement::purchaseEventWithCustomerTypeParam(const std::shared_ptr<GWLEvent>& event) {
  return bundler()->purchaseEventWithCustomerTypeParam(event);
}

bool GWLMeasurement::updateAppMetadataForBundle(GWLPBMeasurementBundle& bundle, double bundleStartTimestamp,
                                                double bundleEndTimestamp) {
  return bundler()->updateAppMetadataForBundle(bundle, bundleStartTimestamp, bundleEndTimestamp);
}

bool GWLMeasurement::updateUserEngagement(int64_t milliseconds, GWLPBMeasurementBundle& bundle, bool sessionScoped) {
  return bundler()->updateUserEngagement(milliseconds, bundle, sessionScoped);
}

void GWLMeasurement::addBundleMetadataIntoBundle(GWLPBMeasurementBundle& bundle, double bundleStartTimestamp,
                                                 double bundleEndTimestamp) {
  bundler()->addBundleMetadataIntoBundle(bundle, bundleStartTimestamp, bundleEndTimestamp);
}

// ---------------------------------------------------------------------------
// Sampling, the stage GWLEventSampler

GWLEventSampler GWLMeasurement::sampler() {
  return GWLEventSampler({database(), remoteConfig(), random_, monitor_, scheduler_->workerQueue()});
}

std::optional<GWLMeasurement::ProtoEvents> GWLMeasurement::sampleEvents(const ProtoEvents& events,
                                                                       platform::Error* error) {
  scheduler_->assertOnWorkerQueue("sampleEvents");
  return sampler().sampleEvents(events, error);
}

bool GWLMeasurement::canEventBeSampled(const GWLPBEvent& event) {
  scheduler_->assertOnWorkerQueue("canEventBeSampled");
  return sampler().canEventBeSampled(event);
}

bool GWLMeasurement::isEventBundledAfterRoll(int32_t rate) {
  scheduler_->assertOnWorkerQueue("isEventBundledAfterRoll");
  return sampler().isEventBundledAfterRoll(rate);
}
