// The user properties, the sessions and the automatic events as the engine
// composes them: the consent questions they ask, each stage made once over
// the state in force with its peers, the steps only the layers above can
// take, and the engine's consent glue.
#include "analytics/foundation/config/GWLConsentNames.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/measurement/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/GWLTCFClient.h"
#include "analytics/measurement/automatic_events/GWLAutomaticEvents.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/state/GWLConsentDecisions.h"
#include "analytics/measurement/user_properties/GWLUserProperties.h"
#include "platform/storekit/SKAdNetwork.h"

// The consent questions, answered from the process's consent settings and
// the operations' ad decisions. It lives as long as the engine.
class GWLMeasurement::ConsentDecisionSteps : public GWLConsentDecisions {
 public:
  explicit ConsentDecisionSteps(GWLMeasurement& engine) : engine_(engine) {}

  std::optional<bool> shouldDisableAdPersonalization() override { return engine_.shouldDisableAdPersonalization(); }
  bool foundAdPersonalizationPlistFlag() const override { return engine_.operations_->foundAdPersonalizationPlistFlag(); }
  std::optional<bool> adPersonalizationConsent() const override { return GWLConsentSettingsUtil::adPersonalization(); }
  std::optional<char> adPersonalizationConsentSignal() const override {
    auto current = GWLConsentSettingsUtil::consentSettings();
    if (!current) return std::nullopt;
    auto found = current->find(kGWLConsentTypeAdPersonalization);
    if (found == current->end()) return std::nullopt;
    return GWLConsentSignalCharacter(found->second);
  }
  bool hasDefaultAdPersonalizationConsent() const override {
    auto defaults = GWLConsentSettingsUtil::defaultSettings();
    return defaults && defaults->count(kGWLConsentTypeAdPersonalization);
  }
  void updateConsentSettings(const platform::Dictionary& settings) override {
    GWLConsentSettingsUtil::updateSettings(settings);
  }
  void setAdPersonalizationDiagnosticSource(AdPersonalizationSource source) override {
    int64_t digit = kGWLConsentDiagnosticNone;
    switch (source) {
      case AdPersonalizationSource::kNone:
        digit = kGWLConsentDiagnosticNone;
        break;
      case AdPersonalizationSource::kPersistedSetting:
        digit = kGWLConsentDiagnosticSource10Or30;
        break;
      case AdPersonalizationSource::kInfoDictionary:
        digit = kGWLConsentDiagnosticSource20;
        break;
      case AdPersonalizationSource::kDefaultConsent:
        digit = kGWLConsentDiagnosticDefault;
        break;
    }
    GWLConsentSettingsUtil::setDiagnosticSource(digit, kGWLConsentTypeAdPersonalization);
  }
  void updateConsentSettingsUtilWithRemoteConfig() override {
    engine_.automaticEvents()->updateConsentSettingsUtilWithRemoteConfig();
  }
  void setIsDMARegion(bool isDMARegion) override {
    if (auto tcf = engine_.tcfClient()) tcf->setIsDMARegion(isDMARegion);
  }
  void setConsentDefaults(const platform::Dictionary& defaults, const platform::Dictionary& delegations) override {
    GWLConsentSettingsUtil::setDefaultSettings(defaults);
    GWLConsentSettingsUtil::setDelegatedSettings(delegations);
  }
  void setRegionalConsentDefaults(const std::optional<platform::Dictionary>& regional) override {
    GWLConsentSettingsUtil::setRegionalDefaults(regional);
  }

 private:
  GWLMeasurement& engine_;
};

std::shared_ptr<GWLConsentDecisions> GWLMeasurement::makeConsentDecisions(GWLMeasurement& engine) {
  return std::make_shared<ConsentDecisionSteps>(engine);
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
    context.consent = engine_.consentDecisions_;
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

// ---- the engine's consent glue ----

void GWLMeasurement::updateAdPersonalizationConsentFromNPAValue(int64_t value) {
  userProperties_->updateAdPersonalizationConsentFromNPAValue(value);
}

void GWLMeasurement::updateConsentSettingsUtilWithRemoteConfig() {
  automaticEvents()->updateConsentSettingsUtilWithRemoteConfig();
}
