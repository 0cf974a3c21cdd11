// The configuration fetch as the engine composes it: the stage
// GWLConfigFetcher made at start over the engine's parts, the engine's steps
// it asks for, and the engine's own entry points, which hand on to it.
#include "analytics/audiences/interpreter/GWLPRuntime.h"
#include "analytics/foundation/config/GWLAudienceEvaluating.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/GWLTCFClient.h"

std::shared_ptr<GWLConfigFetcher> GWLMeasurement::makeConfigFetcher(
    const std::shared_ptr<GWLDatabase>& database, const std::shared_ptr<GWLRemoteConfig>& config,
    const std::shared_ptr<GWLAudienceEvaluating>& audience) {
  GWLConfigFetcher::Context context;
  context.database = database;
  context.config = config;
  context.audience = audience;
  context.settings = persistedConfig_;
  context.network = network_;
  context.gate = gate_;
  context.workerQueue = scheduler_->workerQueue();
  context.clock = clock_;
  context.monitor = monitor_;
  context.onDevice = seams_.onDevice;
  context.deepLinks = seams_.deepLinks;
  context.libraryVersion = GWLIdentity::gaugewellLibraryVersion();
  context.runtimeVersion = GWLPRuntime::runtimeVersion();
  // The steps live in the engine: holding them keeps the engine alive.
  context.engine = std::shared_ptr<GWLConfigFetcher::Engine>(weakSelf_.lock(), &configFetchSteps_);
  return GWLConfigFetcher::create(std::move(context));
}

std::shared_ptr<GWLConfigFetcher> GWLMeasurement::configFetcher() const { return configFetcher_.get(); }

void GWLMeasurement::fetchRemoteConfig() {
  scheduler_->assertOnWorkerQueue("fetchRemoteConfig");
  if (auto fetcher = configFetcher()) fetcher->fetchRemoteConfig();
}

void GWLMeasurement::networkRemoteConfigFetchCompletionHandler(
    const std::shared_ptr<const platform::HTTPURLResponse>& response, std::span<const uint8_t> data,
    const std::optional<platform::Error>& error) {
  scheduler_->assertOnWorkerQueue("networkRemoteConfigFetchCompletionHandler");
  if (auto fetcher = configFetcher()) fetcher->networkRemoteConfigFetchCompletionHandler(response, data, error);
}

bool GWLMeasurement::applyFetchedConfigInTransaction(std::span<const uint8_t> body) {
  scheduler_->assertOnWorkerQueue("applyFetchedConfigInTransaction");
  auto fetcher = configFetcher();
  return fetcher && fetcher->applyFetchedConfigInTransaction(body);
}

bool GWLMeasurement::applyFetchedConfig(std::span<const uint8_t> body) {
  scheduler_->assertOnWorkerQueue("applyFetchedConfig");
  auto fetcher = configFetcher();
  return fetcher && fetcher->applyFetchedConfig(body);
}

// ---- the engine's steps around a fetch ----

void GWLMeasurement::ConfigFetchSteps::updateSchedule() { engine_.updateSchedule(); }
void GWLMeasurement::ConfigFetchSteps::uploadDataOrRegisterAlarm() { engine_.uploadDataOrRegisterAlarm(); }
void GWLMeasurement::ConfigFetchSteps::updateConsentSettingsUtilWithRemoteConfig() {
  engine_.updateConsentSettingsUtilWithRemoteConfig();
}
void GWLMeasurement::ConfigFetchSteps::setIsDMARegion(bool isDMARegion) {
  if (auto tcf = engine_.tcfClient()) tcf->setIsDMARegion(isDMARegion);
}
bool GWLMeasurement::ConfigFetchSteps::takeDeferredDeepLinkRequest() {
  if (!engine_.shouldRequestDeferredDeepLinkAfterConfigFetch_) return false;
  engine_.shouldRequestDeferredDeepLinkAfterConfigFetch_ = false;
  return true;
}
std::optional<std::string> GWLMeasurement::ConfigFetchSteps::appIDFromQRX() const {
  auto identity = engine_.identity();
  return identity ? identity->appIDFromQRX() : std::nullopt;
}
