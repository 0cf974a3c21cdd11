// The uploads as the engine composes them: the stage GWLUploader made with
// the engine over its network, alarm, settings and seams, the engine's steps
// it asks for, and the engine's own entry points, which hand on to it.
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/measurement/GWLBundleConsent.h"
#include "analytics/measurement/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/bundling/GWLBundler.h"
#include "analytics/measurement/upload/GWLUploader.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/GWLPBUserAttribute.h"

// The engine's side of the stage. It lives as long as the engine and keeps
// the one stage, made at first use once the engine is owned.
class GWLMeasurement::UploadSteps : public GWLUploader::Engine {
 public:
  explicit UploadSteps(GWLMeasurement& engine) : engine_(engine) {}

  std::shared_ptr<GWLUploader> stage() {
    platform::MutexLock lock(mutex_);
    if (stage_) return stage_;
    // Holding the steps keeps the engine alive: they live in it.
    std::shared_ptr<GWLMeasurement> self = engine_.weakSelf_.lock();
    GWLUploader::Context context;
    context.network = engine_.network_;
    context.alarm = engine_.alarm_;
    context.settings = engine_.persistedConfig_;
    context.workerQueue = engine_.scheduler_->workerQueue();
    context.clock = engine_.clock_;
    context.monitor = engine_.monitor_;
    context.skAdNetwork = engine_.seams_.skAdNetwork;
    context.onDevice = engine_.seams_.onDevice;
    context.gate = engine_.gate_;
    context.backgroundTask = engine_.backgroundTask_;
    context.reachability = self;
    context.libraryVersion = GWLIdentity::gaugewellLibraryVersion();
    if (self) context.engine = std::shared_ptr<GWLUploader::Engine>(self, this);
    auto made = GWLUploader::create(std::move(context));
    // Before the engine is owned (or once it is going) the stage has no
    // engine to ask and does nothing; it is not kept.
    if (self) stage_ = made;
    return made;
  }

  std::shared_ptr<GWLDatabase> database() const override { return engine_.database(); }
  std::shared_ptr<GWLRemoteConfig> remoteConfig() const override { return engine_.remoteConfig(); }
  std::shared_ptr<GWLRemoteConfig> engineRemoteConfig() const override { return engine_.engineRemoteConfig(); }

  void uploadData() override { engine_.uploadData(); }
  void updateSchedule() override { engine_.updateSchedule(); }
  void fetchRemoteConfig() override { engine_.fetchRemoteConfig(); }
  std::vector<GWLQueuedBundle> filteredBundlesWithCompatibleAppID(
      const std::string& appID, const std::string& resettableDeviceID, const std::string& vendorDeviceID,
      const std::vector<GWLQueuedBundle>& bundles) override {
    return engine_.filteredBundlesWithCompatibleAppID(appID, resettableDeviceID, vendorDeviceID, bundles);
  }
  void scheduleUploadData() override {
    engine_.scheduleWeakly("GWLMeasurement:1807", [](GWLMeasurement& engine) { engine.uploadData(); });
  }

  bool bundleRawEvents() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    return engine_.bundler_->bundleRawEvents();
  }

  bool applyCurrentConsent(std::vector<GWLQueuedBundle>& queued, const GWLRemoteConfig& config) override {
    auto id = engine_.identity();
    auto db = engine_.database();
    if (!id || !db) return false;
    // The current signals overwrite a bundle's own when they deny
    // something, or from the first bundle holding a first open on.
    engine_.tcfClientSetConsentFromData();
    const std::string signals = GWLConsentSettingsUtil::consentSignals();
    const bool gate = config.gateIDFAOnATTMASEnabled();
    const std::string diagnostics = GWLConsentSettingsUtil::consentDiagnostics();
    const bool adUserDataDenied = GWLConsentSettingsUtil::isAdUserDataDenied();
    std::shared_ptr<GWLPBUserAttribute> storedNPA;
    if (auto npa = db->userAttributeWithName(kGWLBundleNPAPropertyName)) storedNPA = npa->protoUserAttribute();
    const GWLBundleIdentity deviceIdentity = GWLBundleIdentityOf(*id);
    bool refresh = signals.find('0') != std::string::npos;
    for (GWLQueuedBundle& entry : queued) {
      if (!entry.bundle) continue;
      refresh = refresh || GWLBundleHasFirstOpenEvent(*entry.bundle);
      GWLApplyAdIdentifierConsent(*entry.bundle, signals, gate, deviceIdentity, refresh);
      GWLApplyConsentDiagnostics(*entry.bundle, diagnostics, adUserDataDenied, storedNPA, config, refresh);
    }
    return true;
  }
  bool areBundlesCompatible(const GWLPBMeasurementBundle& a, const GWLPBMeasurementBundle& b) const override {
    return GWLAreBundlesCompatible(&a, &b);
  }
  void applyDataControls(GWLPBMeasurementBundle& bundle, const std::vector<std::string>& dataControls) override {
    if (auto id = engine_.identity()) GWLApplyDataControls(bundle, dataControls, *id);
  }
  std::optional<Headers> SVTPPreviewHeaders() const override { return GWLMeasurement::SVTPPreviewHeaders(); }

 private:
  GWLMeasurement& engine_;
  platform::Mutex mutex_;
  std::shared_ptr<GWLUploader> stage_ ABSL_GUARDED_BY(mutex_);
};

std::shared_ptr<GWLMeasurement::UploadSteps> GWLMeasurement::makeUploadSteps(GWLMeasurement& engine) {
  return std::make_shared<UploadSteps>(engine);
}

std::shared_ptr<GWLUploader> GWLMeasurement::uploader() const { return uploadSteps_->stage(); }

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
  uploader()->updateSchedule();
}
void GWLMeasurement::uploadDataOrRegisterAlarm() {
  scheduler_->assertOnWorkerQueue("uploadDataOrRegisterAlarm");
  uploader()->uploadDataOrRegisterAlarm();
}
void GWLMeasurement::endAttemptThatSentNothing() {
  scheduler_->assertOnWorkerQueue("endAttemptThatSentNothing");
  uploader()->endAttemptThatSentNothing();
}
void GWLMeasurement::uploadData() {
  scheduler_->assertOnWorkerQueue("uploadData");
  uploader()->uploadData();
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
