#include "analytics/measurement/GWLLibraryLoad.h"

#include "ads/conversion_tracking/app_conversion/odm/ODCConversionService.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCPrivateSetMembershipRegistration.h"
#include "analytics/attribution/GWLAdExposureReporter.h"
#include "analytics/attribution/GWLAdReporters.h"
#include "analytics/attribution/GWLClassRegistry.h"
#include "analytics/attribution/GWLMeasurementConversionService.h"
#include "analytics/attribution/GWLMeasurementDeepLinks.h"
#include "analytics/attribution/GWLMeasurementOnDeviceMeasurement.h"
#include "analytics/attribution/GWLMeasurementSKAdNetwork.h"
#include "analytics/attribution/GWLPurchaseMeasurement.h"
#include "analytics/audiences/GWLAudience.h"
#include "analytics/audiences/GWLConditionalUserPropertyController.h"
#include "analytics/foundation/config/GWLInstalledHook.h"
#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/measurement/CVNAnalytics.h"
#include "analytics/measurement/CVNAnalyticsConnector.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/GWLScreenViewReporter.h"
#include "platform/dispatch/Clock.h"
#include "platform/util/Mutex.h"

namespace {

struct LoadState {
  platform::Mutex mutex;
  std::optional<double> loadTimestamp ABSL_GUARDED_BY(mutex);
};

LoadState& loadState() {
  static auto* state = new LoadState();  // never destroyed: read until the process ends
  return *state;
}

// The process's engine, or null while there is none. The layers are made
// before any engine, so each is handed this lookup and asks it at each use.
std::shared_ptr<GWLMeasurementEngine> processEngine() { return GWLMeasurementRegistry::sharedInstance(); }

// The engine's calls into the attribution and audience layers go through
// seams that do nothing until installed; the library installs its own
// implementations here, before any engine can be made. Each is handed the
// engine's lookup (processEngine), so none needs the engine yet.
void installEngineHooks(const std::shared_ptr<platform::Clock>& clock) {
  GWLInstalledHook<GWLAudienceEvaluatorMaker>::install(std::make_shared<GWLAudience::Maker>());
  GWLConditionalUserPropertyController::setSharedEngineLookup(processEngine);
  GWLAdExposureReporter::setSharedEngineLookup(processEngine);
  // Every layer keeps the library's time: the postback windows and the
  // search-ads day are measured from times the engine wrote on this clock.
  GWLMeasurementDeepLinks::Dependencies deepLinks;
  deepLinks.engine = processEngine;
  deepLinks.clock = clock;
  GWLInstalledHook<GWLDeepLinkHooks>::install(GWLMeasurementDeepLinks::create(std::move(deepLinks)));
  GWLMeasurementSKAdNetwork::Dependencies conversionValues;
  conversionValues.engine = processEngine;
  conversionValues.clock = clock;
  GWLInstalledHook<GWLSKAdNetworkHooks>::install(GWLMeasurementSKAdNetwork::create(std::move(conversionValues)));
  GWLPurchaseMeasurement::Dependencies purchases;
  // A lifetime value is stamped on the engine's clock; without an engine
  // (asked without waiting for one being made), on the system clock.
  purchases.now = [] {
    auto engine = GWLMeasurementRegistry::hasSharedInstance() ? processEngine() : nullptr;
    return engine ? engine->now() : platform::Clock::system()->now();
  };
  GWLInstalledHook<GWLPurchaseHooks>::install(std::make_shared<GWLPurchaseMeasurement>(std::move(purchases)));
  GWLAdReporters::Dependencies adReporters;
  adReporters.searchAds.engine = processEngine;
  adReporters.searchAds.clock = clock;
  GWLInstalledHook<GWLAdReportingHooks>::install(std::make_shared<GWLAdReporters>(std::move(adReporters)));
  GWLMeasurementOnDeviceMeasurement::Dependencies onDevice;
  onDevice.engine = processEngine;
  onDevice.clock = clock;
  // The PSM runs and, in front of them, the conversion service's hook-up.
  GWLMeasurementConversionService::Dependencies conversion;
  conversion.onDeviceMeasurement = GWLMeasurementOnDeviceMeasurement::create(onDevice);
  conversion.engine = processEngine;
  conversion.clock = clock;
  auto onDeviceHooks = GWLMeasurementConversionService::create(conversion);
  GWLInstalledHook<GWLOnDeviceMeasurementHooks>::install(onDeviceHooks);
  // A consent change, on whichever thread made it, may stop the on-device
  // conversion requests in progress. Without a started engine with collection
  // on, there are none (switching collection off stops them itself).
  std::weak_ptr<GWLOnDeviceMeasurementHooks> weakOnDevice = onDeviceHooks;
  GWLConsentSettingsUtil::processInstance()->setChangeHandler([weakOnDevice] {
    if (!GWLMeasurementRegistry::isSharedInstanceEnabled()) return;  // never waits for an engine being made
    if (auto hooks = weakOnDevice.lock()) hooks->consentOrCollectionDidChange();
  });
  // The conversion layer's classes, which the on-device measurement finds by
  // name: the client classes and the conversion service (its load date is now).
  ODCRegisterPrivateSetMembershipClients();
  ODCRegisterConversionService(clock);
}

void uninstallEngineHooks() {
  GWLInstalledHook<GWLAudienceEvaluatorMaker>::resetForTesting();
  GWLInstalledHook<GWLDeepLinkHooks>::resetForTesting();
  GWLInstalledHook<GWLSKAdNetworkHooks>::resetForTesting();
  GWLInstalledHook<GWLPurchaseHooks>::resetForTesting();
  GWLInstalledHook<GWLAdReportingHooks>::resetForTesting();
  GWLInstalledHook<GWLOnDeviceMeasurementHooks>::resetForTesting();
  GWLConsentSettingsUtil::processInstance()->setChangeHandler(nullptr);
  GWLClassRegistry<GWLPrivateSetMembershipClientClass>::registerClass(kGWLPSMClientFallbackClassName, nullptr);
  GWLClassRegistry<ODCPrivateSetMembershipGroupClientClass>::registerClass(kGWLPSMGroupClientClassName, nullptr);
  GWLClassRegistry<ODCConversionServiceClass>::registerClass(kODCConversionServiceClassName, nullptr);
  ODCConversionService::resetSharedInstanceForTesting();
}

}  // namespace

void GWLLibraryLoad(const std::shared_ptr<platform::Clock>& clock) {
  const double now = (clock ? clock : platform::Clock::system())->now();
  {
    auto& state = loadState();
    platform::MutexLock lock(state.mutex);
    if (state.loadTimestamp) return;
    state.loadTimestamp = now;
  }
  installEngineHooks(clock);
  GWLMeasurement::setTopLevelVersion(CVNAnalytics::topLevelVersion());
  GWLScreenViewReporter::installAppActiveProvider();
  GWLScreenViewReporter::installViewControllerHooks();
  GWLMeasurement::subscribeForAppDidFinishLaunchingNotifications();
  CVNAnalyticsConnector::load();
}

std::optional<double> GWLLibraryLoadTimestamp() {
  auto& state = loadState();
  platform::MutexLock lock(state.mutex);
  return state.loadTimestamp;
}

void GWLLibraryLoadResetForTesting() {
  auto& state = loadState();
  platform::MutexLock lock(state.mutex);
  state.loadTimestamp.reset();
  uninstallEngineHooks();
  GWLMeasurement::setTopLevelVersion(std::nullopt);
}
