// The uploads as the engine composes them: the stage GWLUploader made once
// over the state in force, the bundler, the consent stamping, the network,
// alarm, settings and seams; and the engine's own entry points, which hand
// on to it.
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

// ---- the engine's entry points ----

// Each runs on the worker queue, as the uploader's method does.

bool GWLMeasurement::isUploadSuspended(bool quiet) {
  scheduler_->assertOnWorkerQueue("isUploadSuspended");
  return uploader()->isUploadSuspended(quiet);
}
bool GWLMeasurement::hasDataToUpload() {
  scheduler_->assertOnWorkerQueue("hasDataToUpload");
  return uploader()->hasDataToUpload();
}
double GWLMeasurement::nextUploadingTime() {
  scheduler_->assertOnWorkerQueue("nextUploadingTime");
  return uploader()->nextUploadingTime();
}
void GWLMeasurement::updateSchedule() {
  scheduler_->assertOnWorkerQueue("updateSchedule");
  uploader_->updateSchedule();
}
void GWLMeasurement::uploadDataOrRegisterAlarm() {
  scheduler_->assertOnWorkerQueue("uploadDataOrRegisterAlarm");
  uploader_->uploadDataOrRegisterAlarm();
}
void GWLMeasurement::endAttemptThatSentNothing() {
  scheduler_->assertOnWorkerQueue("endAttemptThatSentNothing");
  uploader()->endAttemptThatSentNothing();
}
void GWLMeasurement::uploadData() {
  scheduler_->assertOnWorkerQueue("uploadData");
  uploader_->uploadData();
}

std::optional<GWLMeasurement::UploadBatch> GWLMeasurement::batchFromQueuedBundles(
    std::vector<GWLQueuedBundle>& queued, const std::optional<std::string>& uploadSubdomain) {
  scheduler_->assertOnWorkerQueue("batchFromQueuedBundles");
  return uploader()->batchFromQueuedBundles(queued, uploadSubdomain);
}

std::vector<GWLQueuedBundle> GWLMeasurement::filteredBundlesWithCompatibleAppID(
    const std::string& appID, const std::string& resettableDeviceID, const std::string& vendorDeviceID,
    const std::vector<GWLQueuedBundle>& bundles) {
  return uploader()->filteredBundlesWithCompatibleAppID(appID, resettableDeviceID, vendorDeviceID, bundles);
}

void GWLMeasurement::setUploadInProgressWithBundleIDs(const std::vector<int64_t>& bundleIDs) {
  scheduler_->assertOnWorkerQueue("setUploadInProgressWithBundleIDs");
  uploader()->setUploadInProgressWithBundleIDs(bundleIDs);
}

void GWLMeasurement::incrementRetryCounter() {
  scheduler_->assertOnWorkerQueue("incrementRetryCounter");
  uploader()->incrementRetryCounter();
}

bool GWLMeasurement::removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& bundleIDs) {
  scheduler_->assertOnWorkerQueue("removeBundlesFromDatabaseWithIDs");
  return uploader()->removeBundlesFromDatabaseWithIDs(bundleIDs);
}

std::vector<int64_t> GWLMeasurement::uploadingBundleIDs() const {
  scheduler_->assertOnWorkerQueue("uploadingBundleIDs");
  return uploader()->uploadingBundleIDs();
}

void GWLMeasurement::networkUploadCompletionHandlerWithResponse(
    const std::shared_ptr<const platform::HTTPURLResponse>& response, const std::optional<platform::Error>& error) {
  scheduler_->assertOnWorkerQueue("networkUploadCompletionHandlerWithResponse");
  uploader()->networkUploadCompletionHandlerWithResponse(response, error);
}
