// The configuration fetch as the engine composes it: the stage
// GWLConfigFetcher made at start over the engine's parts.
#include "analytics/audiences/interpreter/GWLPRuntime.h"
#include "analytics/foundation/config/GWLAudienceEvaluating.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/consent/GWLConsentDecider.h"

// Fills a stage context from the engine's services, the parts passed in and the engine's network,
// gate, uploads, consent decisions and seams, then creates the fetcher. The start passes
// requestDeferredDeepLink as true only when the configuration is expired, so the deep link request
// waits for the fetch.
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
  // The state is held by a shared pointer and the identity is read at each call, so an identity
  // published after the fetcher is made is seen. With no identity the app ID is nullopt.
  context.appID = [state = state_]() -> std::optional<std::string> {
    auto identity = state->identity();
    return identity ? identity->appIDFromQRX() : std::nullopt;
  };
  context.requestDeferredDeepLink = requestDeferredDeepLink;
  return GWLConfigFetcher::create(std::move(context));
}

// The start sets this holder right after makeConfigFetcher.
std::shared_ptr<GWLConfigFetcher> GWLMeasurement::configFetcher() const { return configFetcher_.get(); }
