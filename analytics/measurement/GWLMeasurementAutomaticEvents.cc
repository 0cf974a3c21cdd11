// The user properties, the sessions and the automatic events as the engine
// composes them: the consent questions they ask, each stage made once over
// the state in force with its peers (the automatic events with the writer
// and the entry class), and the engine's own entry points, which hand on to
// the stages.
#include "analytics/foundation/config/GWLConsentNames.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/GWLScreenViewReporting.h"
#include "analytics/measurement/consent/GWLTCFClient.h"
#include "analytics/measurement/automatic_events/GWLAutomaticEvents.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/consent/GWLConsentDecider.h"
#include "analytics/measurement/user_properties/GWLUserProperties.h"
#include "analytics/measurement/write/GWLEventWriter.h"
#include "platform/env/AppEnvironment.h"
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
  context.screenParameters = &GWLScreenViewReporting::currentScreenParameters;
  return GWLSessions::create(std::move(context));
}

std::shared_ptr<GWLAutomaticEvents> GWLMeasurement::makeAutomaticEvents() const {
  auto context = GWLStageContext<GWLAutomaticEvents::Context>(services());
  context.notificationCenter = notificationCenter_;
  context.purchases = seams_.purchases;
  context.deepLinks = seams_.deepLinks;
  context.adNetwork = platform::SKAdNetwork::defaultInstance();
  context.environmentInfo = GWLEnvironmentInfo::sharedInstance();
  context.environment = [app = dependencies_.environment] { return app ? app : platform::AppEnvironment::shared(); };
  context.screenParameters = &GWLScreenViewReporting::currentScreenParameters;
  context.sessions = sessions_;
  context.userProperties = userProperties_;
  context.writer = writer_;
  context.entry = [analytics = dependencies_.analytics, entry = entry_]() -> std::shared_ptr<GWLEntryCalls> {
    return analytics ? analytics() : entry.lock();
  };
  context.appVersion = [state = state_]() -> std::optional<std::string> {
    auto identity = state->identity();
    return identity ? identity->appVersion() : std::nullopt;
  };
  context.shouldAllowAdNetworkRegistration = [operations = operations_] {
    return operations->shouldAllowAdNetworkRegistration();
  };
  return GWLAutomaticEvents::create(std::move(context));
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
