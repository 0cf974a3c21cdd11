// The user properties, the sessions and the automatic events as the engine
// composes them: the consent questions they ask, each stage made once over
// the state in force with its peers (the automatic events with the writer
// and the entry class).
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

