// The operations behind the entry class as the engine composes them: the
// engine's steps GWLMeasurementOperations asks for, and the engine's own
// entry points (the calls of the entry class and of the layers), which hand
// on to it.
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/GWLMeasurementOperations.h"
#include "analytics/measurement/sessions/GWLSessions.h"

// The engine's side of the operations. It lives as long as the engine.
class GWLMeasurement::OperationsSteps : public GWLMeasurementOperations::Engine {
 public:
  explicit OperationsSteps(GWLMeasurement& engine) : engine_(engine) {}

  std::weak_ptr<Engine> engineForBlocks() override {
    // Holding the steps keeps the engine alive: they live in it.
    std::shared_ptr<GWLMeasurement> self = engine_.weakSelf_.lock();
    if (!self) return {};
    return std::shared_ptr<Engine>(self, this);
  }
  std::shared_ptr<GWLScheduler> scheduler() const override { return engine_.scheduler(); }
  std::shared_ptr<GWLDatabase> database() const override { return engine_.database(); }
  std::shared_ptr<GWLPersistedConfig> persistedConfig() const override { return engine_.persistedConfig(); }
  std::shared_ptr<GWLRemoteConfig> remoteConfig() const override { return engine_.remoteConfig(); }
  std::shared_ptr<GWLIdentity> identity() const override { return engine_.identity(); }
  bool isEnabled() const override { return engine_.isEnabled(); }
  double now() const override { return engine_.now(); }
  std::shared_ptr<GWLMonitor> engineMonitor() const override { return engine_.engineMonitor(); }
  std::shared_ptr<platform::Queue> globalQueue() const override { return engine_.globalQueue(); }
  std::shared_ptr<platform::AppEnvironment> environment() const override { return engine_.environment(); }
  void handleEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                const std::shared_ptr<const GWLConsentSnapshot>& consent)
                                    ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    engine_.handleLoggedEventOnWorkerQueue(event, consent);
  }
  double initTimestamp() const override { return engine_.initTimestamp(); }
  bool isSessionExpired() const override { return engine_.isSessionExpired(); }
  void notifyEventListeners(const std::shared_ptr<const GWLEvent>& event) override {
    engine_.notifyEventListeners(event);
  }
  bool hasEventListeners() const override { return engine_.hasEventListeners(); }
  std::optional<GWLRawParameters> parametersWithAddedDefaultEventParameters(
      std::optional<GWLRawParameters> parameters) override {
    return engine_.parametersWithAddedDefaultEventParameters(std::move(parameters));
  }
  void initiateODM1ProtocolWithUserData(const platform::Dictionary& userData) override {
    engine_.initiateODM1ProtocolWithUserData(userData);
  }

 private:
  GWLMeasurement& engine_;
};

std::shared_ptr<GWLMeasurement::OperationsSteps> GWLMeasurement::makeOperationsSteps(GWLMeasurement& engine) {
  return std::make_shared<OperationsSteps>(engine);
}

std::unique_ptr<GWLMeasurementOperations> GWLMeasurement::makeOperations(
    OperationsSteps& steps, std::shared_ptr<GWLUserProperties> userProperties, std::shared_ptr<GWLSessions> sessions) {
  return std::make_unique<GWLMeasurementOperations>(steps, std::move(userProperties), std::move(sessions));
}

// ---- the engine's entry points, handed on to the operations ----

void GWLMeasurement::logEventWithOrigin(GWLEventCall call, bool enabled, const GWLLogEventInterceptor& interceptor) {
  operations_->logEventWithOrigin(std::move(call), enabled, interceptor);
}

void GWLMeasurement::setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters) {
  operations_->setDefaultEventParameters(parameters);
}

std::optional<GWLRawParameters> GWLMeasurement::parametersWithAddedDefaultEventParameters(
    std::optional<GWLRawParameters> parameters) {
  return operations_->parametersWithAddedDefaultEventParameters(std::move(parameters));
}

void GWLMeasurement::backfillSessionID(const GWLValue& sessionID, const GWLValue& sessionNumber) {
  scheduler_->assertOnWorkerQueue("backfillSessionID");
  sessions_->backfillSessionID(sessionID, sessionNumber);
}

GWLRawParameters GWLMeasurement::paramsWithAddedFirstOpenConsentedEventParams(const GWLRawParameters& parameters) {
  return operations_->paramsWithAddedFirstOpenConsentedEventParams(parameters);
}

void GWLMeasurement::setUserAttribute(const std::shared_ptr<GWLUserAttribute>& attribute) {
  operations_->setUserAttribute(attribute);
}

void GWLMeasurement::removeUserAttribute(const std::shared_ptr<GWLUserAttribute>& attribute) {
  operations_->removeUserAttribute(attribute);
}

void GWLMeasurement::setUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute) {
  scheduler_->assertOnWorkerQueue("setUserAttributeOnWorkerQueue");
  operations_->setUserAttributeOnWorkerQueue(attribute);
}

void GWLMeasurement::removeUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute) {
  scheduler_->assertOnWorkerQueue("removeUserAttributeOnWorkerQueue");
  operations_->removeUserAttributeOnWorkerQueue(attribute);
}

void GWLMeasurement::userPropertiesIncludingInternal(bool includingInternal,
                                                     GWLMeasurementOperations::UserPropertiesCallback callback) {
  operations_->userPropertiesIncludingInternal(includingInternal, std::move(callback));
}

void GWLMeasurement::maxUserPropertiesForOrigin(const std::string& origin,
                                                GWLMeasurementOperations::MaxUserPropertiesCallback callback) {
  operations_->maxUserPropertiesForOrigin(origin, std::move(callback));
}

std::optional<bool> GWLMeasurement::shouldDisableAdPersonalization() {
  return operations_->shouldDisableAdPersonalization();
}

void GWLMeasurement::sessionIDWithCompletion(SessionIDCompletion completion) {
  operations_->sessionIDWithCompletion(std::move(completion));
}

void GWLMeasurement::setUserData(const platform::Dictionary& userData) { operations_->setUserData(userData); }

void GWLMeasurement::filterPurchaseTransactions(const std::vector<platform::PaymentTransaction>& transactions,
                                                GWLMeasurementOperations::PurchasesCallback callback) {
  operations_->filterPurchaseTransactions(transactions, std::move(callback));
}
