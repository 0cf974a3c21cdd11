// The operations behind the entry class as the engine composes them: what
// GWLMeasurementOperations is made with (the writer it hands events to among
// it), and the engine's own entry points (the calls of the entry class and
// of the layers), which hand on to it.
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/GWLMeasurementOperations.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/write/GWLEventWriter.h"

std::shared_ptr<GWLMeasurementOperations> GWLMeasurement::makeOperations(const std::shared_ptr<GWLMeasurement>& self) {
  auto context = GWLStageContext<GWLMeasurementOperations::Context>(services());
  context.globalQueue = globalQueue();
  context.environment = dependencies_.environment;  // none: the process's, at each use
  // The writer, held through the engine's ownership: an event hop that holds
  // it keeps the engine (and all it composed) until the event is written.
  context.events = std::shared_ptr<GWLEventHandling>(self, writer_.get());
  context.entry = [analytics = dependencies_.analytics, entry = entry_]() -> std::shared_ptr<GWLAnalyticsEntry> {
    return analytics ? analytics() : entry.lock();
  };
  context.onDevice = seams_.onDevice;
  context.userProperties = userProperties_;
  context.sessions = sessions_;
  context.consentSettings = consentSettings_;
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
