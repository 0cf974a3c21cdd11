// The operations behind the entry class as the engine composes them: what
// GWLMeasurementOperations is made with, the engine's glue it hands events
// to, and the engine's own entry points (the calls of the entry class and of
// the layers), which hand on to it.
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/GWLMeasurementOperations.h"
#include "analytics/measurement/sessions/GWLSessions.h"

// The engine's side of the operations: the write pipeline's entry for the
// events they log. It lives in the engine; the operations hold it weakly,
// through the engine.
class GWLMeasurement::OperationsSteps : public GWLEventHandling {
 public:
  explicit OperationsSteps(GWLMeasurement& engine) : engine_(engine) {}

  void handleEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                const std::shared_ptr<const GWLConsentSnapshot>& consent)
                                    ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    engine_.handleLoggedEventOnWorkerQueue(event, consent);
  }

 private:
  GWLMeasurement& engine_;
};

std::shared_ptr<GWLMeasurement::OperationsSteps> GWLMeasurement::makeOperationsSteps(GWLMeasurement& engine) {
  return std::make_shared<OperationsSteps>(engine);
}

std::shared_ptr<GWLMeasurementOperations> GWLMeasurement::makeOperations(const std::shared_ptr<GWLMeasurement>& self) {
  // The glue shares the engine's ownership: a block that outlives the engine finds it gone.
  std::shared_ptr<OperationsSteps> steps(self, operationsSteps_.get());
  auto context = GWLStageContext<GWLMeasurementOperations::Context>(services());
  context.globalQueue = globalQueue();
  context.environment = dependencies_.environment;  // none: the process's, at each use
  context.events = steps;
  context.entry = [analytics = dependencies_.analytics, entry = entry_]() -> std::shared_ptr<GWLAnalyticsEntry> {
    return analytics ? analytics() : entry.lock();
  };
  context.onDevice = seams_.onDevice;
  context.userProperties = userProperties_;
  context.sessions = sessions_;
  return GWLMeasurementOperations::create(std::move(context));
}

// ---- the engine's entry points, handed on to the operations ----

void GWLMeasurement::logEventWithOrigin(GWLEventCall call, bool enabled, const GWLLogEventInterceptor& interceptor) {
  operations_->logEventWithOrigin(std::move(call), enabled, interceptor);
}

void GWLMeasurement::setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters) {
  operations_->setDefaultEventParameters(parameters);
}

GWLRawParameters GWLMeasurement::paramsWithAddedFirstOpenConsentedEventParams(const GWLRawParameters& parameters) {
  scheduler_->assertOnWorkerQueue("paramsWithAddedFirstOpenConsentedEventParams");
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
