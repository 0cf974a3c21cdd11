// Bundling as the engine composes it: the stage GWLBundler with its peer the
// sampling stage GWLEventSampler, both made once with the engine and reading
// the database, audiences and configuration from the state in force at each
// pass; and the engine's steps the bundler still asks for.
#include "analytics/measurement/bundling/GWLBundler.h"

#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/measurement/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/sampling/GWLEventSampler.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"

// The engine's side of the stage; it lives as long as the engine. Each step
// is the engine's own, so that a subclass's replacement takes effect.
class GWLMeasurement::BundlingSteps : public GWLBundler::Engine {
 public:
  explicit BundlingSteps(GWLMeasurement& engine) : engine_(engine) {}

  bool shouldUpdateNPAUserProperty() const override { return engine_.operations_->shouldUpdateNPAUserProperty(); }
  void setShouldUpdateNPAUserProperty(bool value) override { engine_.operations_->setShouldUpdateNPAUserProperty(value); }
  void setPersonalizedAdsUserPropertyOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    engine_.setPersonalizedAdsUserPropertyOnWorkerQueue();
  }
  bool setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    return engine_.operations_->setUserPropertyInDatabaseOnWorkerQueue(attribute);
  }

 private:
  GWLMeasurement& engine_;
};

std::shared_ptr<GWLMeasurement::BundlingSteps> GWLMeasurement::makeBundlingSteps(GWLMeasurement& engine) {
  return std::make_shared<BundlingSteps>(engine);
}

std::shared_ptr<GWLBundler> GWLMeasurement::makeBundler(const std::shared_ptr<GWLMeasurement>& self) const {
  GWLEventSampler::Context sampling;
  sampling.state = state_;
  sampling.random = dependencies_.random ? dependencies_.random : GWLDefaultSamplingRandom();
  sampling.monitor = monitor_;
  sampling.workerQueue = scheduler_->workerQueue();

  GWLBundler::Context context;
  context.state = state_;
  context.settings = persistedConfig_;
  context.clock = clock_;
  context.monitor = monitor_;
  context.libraryMonitor = GWLMeasurement::monitor();
  context.sampler = std::make_shared<GWLEventSampler>(std::move(sampling));
  context.consent.isAnalyticsStorageDenied = [] { return GWLConsentSettingsUtil::isAnalyticsStorageDenied(); };
  context.consent.isAdStorageDenied = [] { return GWLConsentSettingsUtil::isAdStorageDenied(); };
  context.consent.description = [] { return GWLConsentSettingsUtil::description(); };
  context.identityAppID = [state = state_] {
    auto identity = state->identity();
    return identity ? identity->appID().value_or("") : std::string();
  };
  if (auto environment = this->environment()) context.bundleIdentifier = environment->bundleIdentifier();
  context.gate = gate_;
  context.workerQueue = scheduler_->workerQueue();
  // The steps live in the engine: holding them keeps the engine alive.
  context.engine = std::shared_ptr<GWLBundler::Engine>(self, bundlingSteps_.get());
  return GWLBundler::create(std::move(context));
}
