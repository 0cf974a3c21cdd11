// The automatic events as the engine composes them: the stage
// GWLAutomaticEvents over the engine's database, settings and seams, the
// engine's steps it asks for, and the engine's own entry points, which hand
// on to it.
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/config/GWLConsentNames.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/measurement/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/GWLSessionReporter.h"
#include "analytics/measurement/automatic_events/GWLAutomaticEvents.h"
#include "platform/storekit/SKAdNetwork.h"

// The engine's side of the stage. It lives as long as the engine and keeps
// the stage made over the engine's database: the first stage made once a
// database is open is kept, and made anew only when the component block
// opened another one (a block that failed and ran again).
class GWLMeasurement::AutomaticEventsSteps : public GWLAutomaticEvents::Engine {
 public:
  explicit AutomaticEventsSteps(GWLMeasurement& engine) : engine_(engine) {}

  std::shared_ptr<GWLAutomaticEvents> stage() {
    auto database = engine_.database();
    platform::MutexLock lock(mutex_);
    if (stage_ && stage_->database() == database) return stage_;
    auto made = GWLAutomaticEvents::create(context(database));
    // Before the start there is no database: such a stage answers as the
    // steps without one do and is not kept.
    if (database) stage_ = made;
    return made;
  }

  std::shared_ptr<GWLRemoteConfig> remoteConfig() const override { return engine_.remoteConfig(); }
  double initTimestamp() const override { return engine_.initTimestamp(); }

  void handleInternalEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    engine_.handleInternalEventOnWorkerQueue(event);
  }
  bool handleInternalEventWithStoreOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                 const std::function<bool()>& storeWithEvent)
                                                     ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    return engine_.handleInternalEventWithStoreOnWorkerQueue(event, storeWithEvent);
  }
  void setUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    engine_.setUserAttributeOnWorkerQueue(attribute);
  }
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const GWLRawParameters& parameters) override {
    engine_.logInternalEventWithOrigin(origin, name, parameters);
  }
  GWLParameters screenParameters() const override { return engine_.screenParameters(); }
  void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    engine_.reportSessionStartOnWorkerQueueWithTimestamp(timestamp, appInBackground);
  }
  void removeSessionUserPropertiesOnWorkerQueue()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override { engine_.removeSessionUserPropertiesOnWorkerQueue(); }
  void updateAdPersonalizationConsentFromNPAValue(int64_t value) override {
    engine_.updateAdPersonalizationConsentFromNPAValue(value);
  }

  // The session reporter's own answer (not the engine's isSessionExpired, which a subclass may replace).
  bool isSessionExpired() const override {
    auto reporter = engine_.sessionReporter();
    return reporter && reporter->isSessionExpired();
  }
  bool startNewSessionIfDue() override {
    auto reporter = engine_.sessionReporter();
    return reporter && reporter->startNewSessionIfDue();
  }
  std::shared_ptr<GWLUserAttribute> sessionIDPropertyWithTimestamp(double timestamp) override {
    auto reporter = engine_.sessionReporter();
    return reporter ? reporter->sessionIDPropertyWithTimestamp(timestamp) : nullptr;
  }
  std::shared_ptr<GWLUserAttribute> sessionNumberProperty() override {
    auto reporter = engine_.sessionReporter();
    return reporter ? reporter->sessionNumberProperty() : nullptr;
  }
  std::shared_ptr<GWLEvent> sessionStartEvent(int64_t sessionNumber, bool inBackground, double timestamp,
                                              const GWLParameters& screenParameters,
                                              const GWLValueLimits& limits) override {
    return GWLSessionStartEvent(GWLValue::initWithInt64(sessionNumber), inBackground, timestamp, screenParameters,
                                limits);
  }

  std::optional<std::string> previousFirstOpenCount() const override { return engine_.operations_->previousFirstOpenCount(); }
  void setPreviousFirstOpenCount(const std::optional<std::string>& count) override {
    engine_.operations_->setPreviousFirstOpenCount(count);
  }
  std::optional<std::string> previousQRXAppID() const override { return engine_.previousQRXAppID(); }
  std::optional<std::string> appVersion() const override {
    auto identity = engine_.identity();
    return identity ? identity->appVersion() : std::nullopt;
  }
  bool isAnalyticsCollectionDeferred() const override {
    auto entry = engine_.analytics();
    return entry && entry->deferredAnalyticsCollection().value_or(false);
  }
  void endDeferredAnalyticsCollection() override {
    if (auto entry = engine_.analytics()) entry->setDeferredAnalyticsCollection(false);
  }

  bool shouldAllowAdNetworkRegistration() const override { return engine_.operations_->shouldAllowAdNetworkRegistration(); }
  std::optional<bool> shouldDisableAdPersonalization() override { return engine_.shouldDisableAdPersonalization(); }
  bool foundAdPersonalizationPlistFlag() const override { return engine_.operations_->foundAdPersonalizationPlistFlag(); }
  void setShouldUpdateNPAUserProperty(bool value) override { engine_.operations_->setShouldUpdateNPAUserProperty(value); }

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
  void setAdPersonalizationDiagnosticSource(GWLAutomaticEvents::AdPersonalizationSource source) override {
    using Source = GWLAutomaticEvents::AdPersonalizationSource;
    int64_t digit = kGWLConsentDiagnosticNone;
    switch (source) {
      case Source::kNone:
        digit = kGWLConsentDiagnosticNone;
        break;
      case Source::kPersistedSetting:
        digit = kGWLConsentDiagnosticSource10Or30;
        break;
      case Source::kInfoDictionary:
        digit = kGWLConsentDiagnosticSource20;
        break;
      case Source::kDefaultConsent:
        digit = kGWLConsentDiagnosticDefault;
        break;
    }
    GWLConsentSettingsUtil::setDiagnosticSource(digit, kGWLConsentTypeAdPersonalization);
  }
  void setConsentDefaults(const platform::Dictionary& defaults, const platform::Dictionary& delegations) override {
    GWLConsentSettingsUtil::setDefaultSettings(defaults);
    GWLConsentSettingsUtil::setDelegatedSettings(delegations);
  }
  void setRegionalConsentDefaults(const std::optional<platform::Dictionary>& regional) override {
    GWLConsentSettingsUtil::setRegionalDefaults(regional);
  }

 private:
  GWLAutomaticEvents::Context context(const std::shared_ptr<GWLDatabase>& database) {
    GWLAutomaticEvents::Context context;
    context.database = database;
    context.settings = engine_.persistedConfig_;
    context.scheduler = engine_.scheduler_;
    context.notificationCenter = engine_.notificationCenter_;
    context.clock = engine_.clock_;
    context.monitor = engine_.monitor_;
    context.purchases = engine_.seams_.purchases;
    context.deepLinks = engine_.seams_.deepLinks;
    context.adNetwork = platform::SKAdNetwork::defaultInstance();
    context.environmentInfo = GWLEnvironmentInfo::sharedInstance();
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
  automaticEvents()->removeSessionUserPropertiesOnWorkerQueue();
}

void GWLMeasurement::backfillSessionNumber() { automaticEvents()->backfillSessionNumber(); }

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
  automaticEvents()->setPersonalizedAdsUserPropertyOnWorkerQueue();
}

void GWLMeasurement::updateAdPersonalizationConsentFromNPAValue(int64_t value) {
  automaticEvents()->updateAdPersonalizationConsentFromNPAValue(value);
}

void GWLMeasurement::updateConsentSettingsUtilWithRemoteConfig() {
  automaticEvents()->updateConsentSettingsUtilWithRemoteConfig();
}

void GWLMeasurement::updateCachedAdCampaignInfoWithExistingHBRAIDProperty() {
  automaticEvents()->updateCachedAdCampaignInfoWithExistingHBRAIDProperty();
}

void GWLMeasurement::removeLegacyHBRAIDUserProperty() { automaticEvents()->removeLegacyHBRAIDUserProperty(); }
