// The user properties, the sessions and the automatic events as the engine
// composes them: the consent questions they ask, each stage made once over
// the state in force with its peers, the steps only the layers above can
// take, and the engine's own entry points, which hand on to the stages.
#include "analytics/foundation/config/GWLConsentNames.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/consent/GWLTCFClient.h"
#include "analytics/measurement/automatic_events/GWLAutomaticEvents.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/consent/GWLConsentDecider.h"
#include "analytics/measurement/user_properties/GWLUserProperties.h"
#include "platform/storekit/SKAdNetwork.h"

// The consent decider over the engine's consent state: the app's wish comes
// from the operations' ad decisions, the TCF client from the state in force,
// and a changed ad-personalisation consent asks the user properties for the
// "_npa" refresh. The engine owns it and the stages it is handed to.
std::shared_ptr<GWLConsentDecider> GWLMeasurement::makeConsentDecisions(GWLMeasurement& engine) {
  GWLConsentDecider::Dependencies dependencies;
  dependencies.settings = engine.consentSettings_;
  dependencies.shouldDisableAdPersonalization = [&engine] { return engine.shouldDisableAdPersonalization(); };
  dependencies.foundAdPersonalizationPlistFlag = [&engine] {
    return engine.operations_->foundAdPersonalizationPlistFlag();
  };
  dependencies.tcfClient = [&engine] { return engine.tcfClient(); };
  dependencies.requestNPAUpdate = [&engine] { engine.userProperties_->setShouldUpdateNPAUserProperty(true); };
  return std::make_shared<GWLConsentDecider>(std::move(dependencies));
}

std::shared_ptr<GWLUserProperties> GWLMeasurement::makeUserProperties(GWLMeasurement& engine) {
  auto context = GWLStageContext<GWLUserProperties::Context>(engine.services());
  context.consent = engine.consentDecisions_;
  context.resetSessionStitchingToken = [state = engine.state_] {
    if (auto identity = state->identity()) identity->resetSessionStitchingToken();
  };
  context.lastAdvertisingIDResetStored = [state = engine.state_] {
    if (auto identity = state->identity()) identity->setShouldSetLastAdvertisingIDResetUserProperty(false);
  };
  return GWLUserProperties::create(std::move(context));
}

std::shared_ptr<GWLSessions> GWLMeasurement::makeSessions(GWLMeasurement& engine) {
  auto context = GWLStageContext<GWLSessions::Context>(engine.services());
  context.userProperties = engine.userProperties_;
  // The engine owns the stage: it is not asked once the engine is gone.
  context.screenParameters = [&engine] { return engine.screenParameters(); };
  return GWLSessions::create(std::move(context));
}

// The steps the automatic events ask of the layers above. It lives as long
// as the engine and keeps the one stage, made at its first use (the engine is
// shared by then, and the stage holds it weakly through these steps).
class GWLMeasurement::AutomaticEventsSteps : public GWLAutomaticEvents::Engine {
 public:
  explicit AutomaticEventsSteps(GWLMeasurement& engine) : engine_(engine) {}

  std::shared_ptr<GWLAutomaticEvents> stage() {
    platform::MutexLock lock(mutex_);
    if (!stage_) stage_ = GWLAutomaticEvents::create(context());
    return stage_;
  }

  void handleInternalEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    engine_.handleInternalEventOnWorkerQueue(event);
  }
  bool handleInternalEventWithStoreOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                 const std::function<bool()>& storeWithEvent)
                                                     ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    return engine_.handleInternalEventWithStoreOnWorkerQueue(event, storeWithEvent);
  }
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const GWLRawParameters& parameters) override {
    engine_.logInternalEventWithOrigin(origin, name, parameters);
  }
  bool isAnalyticsCollectionDeferred() const override {
    auto entry = engine_.analytics();
    return entry && entry->deferredAnalyticsCollection().value_or(false);
  }
  void endDeferredAnalyticsCollection() override {
    if (auto entry = engine_.analytics()) entry->setDeferredAnalyticsCollection(false);
  }
  std::optional<std::string> appVersion() const override {
    auto identity = engine_.identity();
    return identity ? identity->appVersion() : std::nullopt;
  }
  bool shouldAllowAdNetworkRegistration() const override { return engine_.operations_->shouldAllowAdNetworkRegistration(); }

 private:
  GWLAutomaticEvents::Context context() {
    auto context = GWLStageContext<GWLAutomaticEvents::Context>(engine_.services());
    context.notificationCenter = engine_.notificationCenter_;
    context.purchases = engine_.seams_.purchases;
    context.deepLinks = engine_.seams_.deepLinks;
    context.adNetwork = platform::SKAdNetwork::defaultInstance();
    context.environmentInfo = GWLEnvironmentInfo::sharedInstance();
    context.environment = [&engine = engine_] { return engine.environment(); };
    context.screenParameters = [&engine = engine_] { return engine.screenParameters(); };
    context.sessions = engine_.sessions_;
    context.userProperties = engine_.userProperties_;
    // The steps live in the engine: holding them keeps the engine alive.
    context.engine = std::shared_ptr<GWLAutomaticEvents::Engine>(engine_.weakSelf_.lock(), this);
    return context;
  }

  GWLMeasurement& engine_;
  platform::Mutex mutex_;
  std::shared_ptr<GWLAutomaticEvents> stage_ ABSL_GUARDED_BY(mutex_);
};

std::shared_ptr<GWLMeasurement::AutomaticEventsSteps> GWLMeasurement::makeAutomaticEventsSteps(
    GWLMeasurement& engine) {
  return std::make_shared<AutomaticEventsSteps>(engine);
}

std::shared_ptr<GWLAutomaticEvents> GWLMeasurement::automaticEvents() const {
  return automaticEventsSteps_->stage();
}

// ---- the engine's entry points ----

void GWLMeasurement::reportFirstOpenOnWorkerQueue() {
  scheduler_->assertOnWorkerQueue("reportFirstOpenOnWorkerQueue");
  automaticEvents()->reportFirstOpenOnWorkerQueue();
}

int64_t GWLMeasurement::timestampMillisRoundedUpToNextHour(int64_t milliseconds) {
  return GWLAutomaticEvents::timestampMillisRoundedUpToNextHour(milliseconds);
}

bool GWLMeasurement::isVersionSameAsOriginalVersion() const {
  return automaticEvents()->isVersionSameAsOriginalVersion();
}

double GWLMeasurement::firstOpenTimestamp() { return automaticEvents()->firstOpenTimestamp(); }

std::optional<platform::Dictionary> GWLMeasurement::fileAttributesForPath(const std::string& path) const {
  return automaticEvents()->fileAttributesForPath(path);
}

void GWLMeasurement::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground) {
  scheduler_->assertOnWorkerQueue("reportSessionStartOnWorkerQueueWithTimestamp");
  automaticEvents()->reportSessionStartOnWorkerQueueWithTimestamp(timestamp, appInBackground);
}

void GWLMeasurement::reportSessionStart() { automaticEvents()->reportSessionStart(); }

void GWLMeasurement::reportSessionStartWhenSceneWillConnectOnWorkerQueue() {
  scheduler_->assertOnWorkerQueue("reportSessionStartWhenSceneWillConnectOnWorkerQueue");
  automaticEvents()->reportSessionStartWhenSceneWillConnectOnWorkerQueue();
}

void GWLMeasurement::removeSessionUserPropertiesOnWorkerQueue() {
  scheduler_->assertOnWorkerQueue("removeSessionUserPropertiesOnWorkerQueue");
  sessions_->removeSessionUserPropertiesOnWorkerQueue();
}

void GWLMeasurement::backfillSessionNumber() {
  scheduler_->assertOnWorkerQueue("backfillSessionNumber");
  sessions_->backfillSessionNumber();
}

void GWLMeasurement::reportAppUpdateOnWorkerQueue() {
  scheduler_->assertOnWorkerQueue("reportAppUpdateOnWorkerQueue");
  automaticEvents()->reportAppUpdateOnWorkerQueue();
}

void GWLMeasurement::reportOSUpdateOnWorkerQueue() {
  scheduler_->assertOnWorkerQueue("reportOSUpdateOnWorkerQueue");
  automaticEvents()->reportOSUpdateOnWorkerQueue();
}

void GWLMeasurement::setPersonalizedAdsUserPropertyOnWorkerQueue() {
  scheduler_->assertOnWorkerQueue("setPersonalizedAdsUserPropertyOnWorkerQueue");
  userProperties_->setPersonalizedAdsUserPropertyOnWorkerQueue();
}

void GWLMeasurement::updateCachedAdCampaignInfoWithExistingHBRAIDProperty() {
  scheduler_->assertOnWorkerQueue("updateCachedAdCampaignInfoWithExistingHBRAIDProperty");
  automaticEvents()->updateCachedAdCampaignInfoWithExistingHBRAIDProperty();
}

void GWLMeasurement::removeLegacyHBRAIDUserProperty() {
  scheduler_->assertOnWorkerQueue("removeLegacyHBRAIDUserProperty");
  automaticEvents()->removeLegacyHBRAIDUserProperty();
}
