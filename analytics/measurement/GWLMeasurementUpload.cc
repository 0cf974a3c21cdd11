// The uploads as the engine composes them: the stage GWLUploader made once
// over the state in force, the bundler, the consent stamping, the network,
// alarm, settings and seams; and the schedule the attribution layer asks the
// engine for, handed on to it.
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/measurement/GWLEngineConsent.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/bundling/GWLBundler.h"
#include "analytics/measurement/upload/GWLUploader.h"

std::shared_ptr<GWLUploader> GWLMeasurement::makeUploader(const std::shared_ptr<GWLMeasurement>& self) const {
  auto context = GWLStageContext<GWLUploader::Context>(services());
  context.bundler = bundler_;
  context.consent = consentStamping_;
  context.network = network_;
  context.alarm = alarm_;
  context.skAdNetwork = seams_.skAdNetwork;
  context.onDevice = seams_.onDevice;
  context.gate = gate_;
  context.backgroundTask = backgroundTask_;
  context.reachability = self;
  context.previewHeaders = [] { return SVTPPreviewHeaders(); };
  return GWLUploader::create(std::move(context));
}

// ---- the one request the engine shares with the fetch and the attribution layer ----

bool GWLMeasurement::isNetworkReadyForRequest() const { return gate_->isNetworkReadyForRequest(); }
bool GWLMeasurement::shouldUseBackgroundSession() const { return gate_->shouldUseBackgroundSession(); }

// ---- the engine's entry point ----

void GWLMeasurement::updateSchedule() {
  scheduler_->assertOnWorkerQueue("updateSchedule");
  uploader_->updateSchedule();
}
