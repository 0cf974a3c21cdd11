/*
 * Passes each purchase hook to the attribution helpers. The constructor fills any empty dependency
 * with a lambda that reads the remote configuration or the system clock again on every call. Each
 * recording builds its context fresh, so a change to the configuration applies to the next write.
 */
#include "analytics/attribution/GWLPurchaseMeasurement.h"

#include "analytics/attribution/GWLInAppPurchaseTransactionReporter.h"
#include "analytics/attribution/GWLLifetimeValueRecorder.h"
#include "analytics/attribution/GWLReceipt.h"
#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "platform/dispatch/Clock.h"

GWLPurchaseMeasurement::GWLPurchaseMeasurement(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
  if (!dependencies_.maxTrackedCurrencies) {
    // The registry is asked on every call, not once here, so a limit that changes after
    // construction still applies to later recordings.
    dependencies_.maxTrackedCurrencies = [] { return GWLMeasurementRegistry::remoteConfig()->maxTrackedCurrencies(); };
  }
  if (!dependencies_.now) dependencies_.now = [] { return platform::Clock::system()->now(); };
}

bool GWLPurchaseMeasurement::isPurchaseEvent(const GWLEvent& event) {
  return GWLLifetimeValueRecorder::isPurchaseEvent(event);
}

bool GWLPurchaseMeasurement::recordLifetimeValueToDatabase(GWLDatabase& database, const GWLEvent& event) {
  // The limit and the time are taken at each write. A null monitor is passed through as it stands.
  GWLLifetimeValueRecorder::Context context;
  context.maxTrackedCurrencies = dependencies_.maxTrackedCurrencies();
  context.now = dependencies_.now();
  context.monitor = dependencies_.monitor;
  return GWLLifetimeValueRecorder::recordLifetimeValueToDatabase(database, event, context);
}

std::optional<std::string> GWLPurchaseMeasurement::transactionFingerprint(
    const platform::PaymentTransaction& transaction) {
  return GWLInAppPurchaseTransactionReporter::transactionFingerprint(&transaction);
}

bool GWLPurchaseMeasurement::isVersionSameAsOriginalVersion() { return GWLIsReceiptAppVersionCurrent(); }
