// Bundling as the engine composes it: the stage GWLBundler with its peers the
// sampling stage GWLEventSampler and the user-properties stage, made once
// with the engine and reading the database, audiences and configuration from
// the state in force at each pass.
#include "analytics/measurement/bundling/GWLBundler.h"

#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/sampling/GWLEventSampler.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"

std::shared_ptr<GWLBundler> GWLMeasurement::makeBundler() const {
  auto sampling = GWLStageContext<GWLEventSampler::Context>(services());
  sampling.random = dependencies_.random ? dependencies_.random : GWLDefaultSamplingRandom();

  auto context = GWLStageContext<GWLBundler::Context>(services());
  context.libraryMonitor = GWLMeasurement::monitor();
  context.sampler = std::make_shared<GWLEventSampler>(std::move(sampling));
  context.consent.isAnalyticsStorageDenied = [consent = consentSettings_] { return consent->isAnalyticsStorageDenied(); };
  context.consent.isAdStorageDenied = [consent = consentSettings_] { return consent->isAdStorageDenied(); };
  context.consent.description = [consent = consentSettings_] { return consent->description(); };
  context.identityAppID = [state = state_] {
    auto identity = state->identity();
    return identity ? identity->appID().value_or("") : std::string();
  };
  if (auto environment = this->environment()) context.bundleIdentifier = environment->bundleIdentifier();
  context.gate = gate_;
  context.userProperties = userProperties_;
  return GWLBundler::create(std::move(context));
}
