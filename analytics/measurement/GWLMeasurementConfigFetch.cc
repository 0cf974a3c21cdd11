// The configuration fetch as the engine composes it: the stage
// GWLConfigFetcher made at start over the engine's parts, the engine's steps
// it asks for, and the engine's own entry points, which hand on to it.
#include "analytics/audiences/interpreter/GWLPRuntime.h"
#include "analytics/foundation/config/GWLAudienceEvaluating.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/consent/GWLConsentDecider.h"

std::shared_ptr<GWLConfigFetcher> GWLMeasurement::makeConfigFetcher(
    const std::shared_ptr<GWLDatabase>& database, const std::shared_ptr<GWLRemoteConfig>& config,
    const std::shared_ptr<GWLAudienceEvaluating>& audience, bool requestDeferredDeepLink) {
  auto context = GWLStageContext<GWLConfigFetcher::Context>(services());
  context.database = database;
  context.config = config;
  context.audience = audience;
  context.network = network_;
  context.gate = gate_;
  context.onDevice = seams_.onDevice;
  context.deepLinks = seams_.deepLinks;
  context.runtimeVersion = GWLPRuntime::runtimeVersion();
  context.uploads = uploads_;
  context.consent = consentDecisions_;
  context.appID = [state = state_]() -> std::optional<std::string> {
    auto identity = state->identity();
    return identity ? identity->appIDFromQRX() : std::nullopt;
  };
  context.requestDeferredDeepLink = requestDeferredDeepLink;
  return GWLConfigFetcher::create(std::move(context));
}

std::shared_ptr<GWLConfigFetcher> GWLMeasurement::configFetcher() const { return configFetcher_.get(); }

bool GWLMeasurement::shouldRequestDeferredDeepLinkAfterConfigFetch() const {
  auto fetcher = configFetcher();
  return fetcher && fetcher->shouldRequestDeferredDeepLinkAfterConfigFetch();
}

void GWLMeasurement::setShouldRequestDeferredDeepLinkAfterConfigFetch(bool value) {
  if (auto fetcher = configFetcher()) fetcher->setShouldRequestDeferredDeepLinkAfterConfigFetch(value);
}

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
