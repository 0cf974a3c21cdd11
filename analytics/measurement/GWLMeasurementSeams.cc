/*
 * Fills the engine's six seams from the hooks the library's load call installed. installed() reads
 * each installed hook. completed() copies a given set and takes from installed() only the fields
 * that are null, so seams set by the caller always win.
 */
#include "analytics/measurement/GWLMeasurementSeams.h"

#include "analytics/foundation/config/GWLAdReportingHooks.h"
#include "analytics/foundation/config/GWLAudienceEvaluating.h"
#include "analytics/foundation/config/GWLDeepLinkHooks.h"
#include "analytics/foundation/config/GWLInstalledHook.h"
#include "analytics/foundation/config/GWLOnDeviceMeasurementHooks.h"
#include "analytics/foundation/config/GWLPurchaseHooks.h"
#include "analytics/foundation/config/GWLSKAdNetworkHooks.h"

GWLMeasurementSeams GWLMeasurementSeams::installed() {
  return {GWLInstalledHook<GWLAudienceEvaluatorMaker>::get(), GWLInstalledHook<GWLDeepLinkHooks>::get(),
          GWLInstalledHook<GWLPurchaseHooks>::get(),          GWLInstalledHook<GWLOnDeviceMeasurementHooks>::get(),
          GWLInstalledHook<GWLAdReportingHooks>::get(),       GWLInstalledHook<GWLSKAdNetworkHooks>::get()};
}

GWLMeasurementSeams GWLMeasurementSeams::completed() const {
  GWLMeasurementSeams result = *this;
  // installed() is read once per call, even when no seam is missing.
  const GWLMeasurementSeams fallback = installed();
  if (!result.audiences) result.audiences = fallback.audiences;
  if (!result.deepLinks) result.deepLinks = fallback.deepLinks;
  if (!result.purchases) result.purchases = fallback.purchases;
  if (!result.onDevice) result.onDevice = fallback.onDevice;
  if (!result.ads) result.ads = fallback.ads;
  if (!result.skAdNetwork) result.skAdNetwork = fallback.skAdNetwork;
  return result;
}
