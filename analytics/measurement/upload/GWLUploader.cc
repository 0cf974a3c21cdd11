// The upload stage: the schedule and its alarm, one upload attempt's batch,
// and the answer's handling.
#include "analytics/measurement/upload/GWLUploader.h"

#include "analytics/measurement/state/GWLResetProgress.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "analytics/foundation/config/GWLOnDeviceMeasurementHooks.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/config/GWLSKAdNetworkHooks.h"
#include "analytics/foundation/config/GWLServerStrings.h"
#include "analytics/foundation/core/GWLAlarm.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLDataAdditions.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/measurement/bundling/GWLBundler.h"
#include "analytics/measurement/config_fetch/GWLConfigFetcher.h"
#include "analytics/measurement/state/GWLBackgroundUpdateTask.h"
#include "analytics/measurement/state/GWLConsentStamping.h"
#include "analytics/measurement/state/GWLNetworkRequestGate.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "analytics/measurement/upload/GWLUploadSchedule.h"
#include "analytics/wire/GWLPBMeasurementBatch.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/NANO.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/net/HTTPURLResponse.h"
#include "platform/net/HVUNetwork.h"

namespace {

// The bytes of a batch message holding `bundles` (and the upload subdomain
// when there is one), written from each bundle's own encoding (its events
// kept encoded stay so): a message would first copy every bundle, all its
// events with it, into itself. The bundles field has the message's lowest
// tag, so its items come first, followed by what a batch holding no bundles
// encodes to. Nullopt when a bundle does not encode, as the message would not.
std::optional<std::vector<uint8_t>> batchBody(std::span<const GWLQueuedBundle* const> bundles,
                                              const std::optional<std::string>& uploadSubdomain) {
  // Each bundle's encoded bytes are appended as one item of the batch's bundles field, in the
  // order given.
  std::vector<uint8_t> body;
  for (const GWLQueuedBundle* bundle : bundles) {
    std::optional<std::vector<uint8_t>> bytes = bundle->protoBuffer();
    // A single bundle that does not encode fails the whole body, so no partial batch is ever
    // built.
    if (!bytes || !NANOAppendEncodedMessageItem(GWLPBMeasurementBatch::type(), GWLPBMeasurementBatch::Field::bundles,
                                                *bytes, body)) {
      return std::nullopt;
    }
  }
  auto rest = GWLPBMeasurementBatch::initWithMessageInfo();
  if (!rest) return std::nullopt;
  // An empty subdomain is left unset, so the tail holds only what an empty batch encodes to.
  if (uploadSubdomain && !uploadSubdomain->empty()) rest->setUploadSubdomain(*uploadSubdomain);
  std::optional<std::vector<uint8_t>> restBytes = rest->protoBuffer();
  if (!restBytes) return std::nullopt;
  body.insert(body.end(), restBytes->begin(), restBytes->end());
  if (body.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;  // the message's own bound
  return body;
}

// How long a failed delete of uploaded bundles (or of the configuration's
// fetch time) holds uploads, in seconds of uptime.
constexpr double kUploadSuspensionSeconds = 3600;
// A next fire further ahead than this lets the app be suspended.
constexpr double kBackgroundTaskHorizonSeconds = 30;

constexpr GWLAnalyticsReport kDeleteFailedSuspendingReport{
    kGWLLevelErrorSampled, 23045, "Unable to delete uploaded bundles. Uploads will be suspended for seconds"};
constexpr GWLAnalyticsReport kSuspendedReport{kGWLLevelWarning, 23023,
                                              "Upload has been suspended. Will update scheduling later. Seconds"};
constexpr GWLAnalyticsReport kNoDataReport{kGWLLevelVerbose, 23024,
                                           "No data to upload. Upload task will not be scheduled"};
constexpr GWLAnalyticsReport kNoNextTimeReport{kGWLLevelVerbose, 23025,
                                               "No next uploading time. Upload task will not be scheduled"};
constexpr GWLAnalyticsReport kNoNetworkReport{kGWLLevelVerbose, 23026,
                                              "No network. Upload task will not be scheduled"};
constexpr GWLAnalyticsReport kTaskExistsReport{
    kGWLLevelVerbose, 23027, "Do not schedule an upload task. Task already exists. Will be executed in seconds"};
constexpr GWLAnalyticsReport kScheduledReport{kGWLLevelVerbose, 23028,
                                              "Upload task scheduled to be executed in approx. (s)"};
constexpr GWLAnalyticsReport kLatestRawEventFailedReport{kGWLLevelWarningSilent, 23029,
                                                         "Failed to query latest raw event time. Error"};
constexpr GWLAnalyticsReport kLatestBundleFailedReport{kGWLLevelWarningSilent, 23030,
                                                       "Failed to query latest bundle time. Error"};
constexpr GWLAnalyticsReport kRealtimeBundleFailedReport{kGWLLevelWarningSilent, 23031,
                                                         "Failed to query for real-time bundle indicator. Error"};
constexpr GWLAnalyticsReport kRealtimeRawEventFailedReport{kGWLLevelWarningSilent, 23032,
                                                           "Failed to query for real-time raw event indicator. Error"};
constexpr GWLAnalyticsReport kQueueEmptyCheckFailedReport{kGWLLevelErrorSampled, 23117,
                                                          "Failed to check if queue table is empty. Error"};
constexpr GWLAnalyticsReport kRawEventsEmptyCheckFailedReport{kGWLLevelErrorSampled, 23118,
                                                              "Failed to check if raw events table is empty. Error"};

}  // namespace

std::shared_ptr<GWLUploader> GWLUploader::create(Context context) {
  return std::shared_ptr<GWLUploader>(new GWLUploader(std::move(context)));
}

GWLUploader::GWLUploader(Context context) : context_(std::move(context)) {}

double GWLUploader::now() const { return context_.clock->now(); }

std::shared_ptr<GWLDatabase> GWLUploader::database() const { return context_.state->database(); }

// Does nothing until the start has set `configFetcher_`.
void GWLUploader::fetchRemoteConfig() {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "fetchRemoteConfig");
  if (configFetcher_) configFetcher_->fetchRemoteConfig();
}

void GWLUploader::terminateBackgroundTask() {
  if (context_.backgroundTask) context_.backgroundTask->terminateBackgroundTask();
}

// Worked example with now 10000, no success, interval 3600 and initial delay 15. Data at 9000
// gives 9015. A failure at 9500 is not older than the data, so the first retry adds 1800, giving
// 10815, which lies after the failure and is returned.
double GWLNextUploadingTime(const GWLUploadScheduleInputs& in) {
  if (in.newestDataTimestamp < DBL_EPSILON) return 0;
  // Data ahead of now is mirrored back: data at 10500 with now at 10000 counts as 9500. Past data
  // is unchanged.
  const double newest = in.now - std::fabs(in.newestDataTimestamp - in.now);
  const double success = in.lastSuccessfulUploadTimestamp;
  // A success within one interval of now, on either side, sets the next time one interval after
  // it. Otherwise the next time is the initial delay after the newest data.
  double next = std::fabs(in.now - success) < in.interval ? success + in.interval
                                                          : newest + in.initialDelayInterval;
  if (in.lastFailedUploadTimestamp >= newest) {
    // The retries add 1800, 3600, 7200 and so on for an interval of 1800. With six retries the
    // total push is 113400 seconds before giving up with 0.
    for (int32_t retry = 0; retry < in.retryCount; ++retry) {
      next += in.retryInterval * std::ldexp(1.0, retry);
      if (next > in.lastFailedUploadTimestamp) return next;
    }
    return 0;
  }
  // The debug cap is reached only when there is no recent failure, since the retry branch returns
  // first.
  if (in.debugMode) next = std::min(next, newest + in.debugModeInterval);
  return next;
}

// A suspension lasts until the database commits a write after the suspension was first seen, or
// until an hour of uptime passes. Then the bundles that failed to delete are deleted. Success
// lifts the suspension; failure starts a new one from the current uptime.
bool GWLUploader::isUploadSuspended(bool quiet) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "isUploadSuspended");
  GWLNetworkRequestGate& gate = *context_.gate;
  double suspendedAt = gate.suspendedUploadTimestamp();
  // 0 means no suspension.
  if (suspendedAt == 0) return false;
  auto db = database();
  const uint64_t commits = db ? db->committedWriteCount() : 0;
  if (suspendedAt != suspensionSeen_) {
    // A suspension first seen: the database's writes are counted from here.
    suspensionSeen_ = suspendedAt;
    commitsAtSuspension_ = commits;
  }
  // `fabs` makes an uptime below the stamp count as elapsed time too.
  double elapsed = std::fabs(context_.clock->uptime() - suspendedAt);
  // For example, for a suspension stamped at uptime 100, any new commit, or uptime 3700, ends the
  // wait.
  if (commits > commitsAtSuspension_ || elapsed >= kUploadSuspensionSeconds) {
    // Without a database there is nothing to delete, so the suspension is lifted.
    if (!db || removeUndeletedBundles(*db)) {
      gate.setSuspendedUploadTimestamp(0);
      suspensionSeen_ = 0;
      return false;
    }
    // The delivered bundles still cannot be deleted: suspended anew.
    GWLLogReport(*context_.monitor, kDeleteFailedSuspendingReport, kUploadSuspensionSeconds);
    suspendedAt = context_.clock->uptime();
    gate.setSuspendedUploadTimestamp(suspendedAt);
    suspensionSeen_ = suspendedAt;
    commitsAtSuspension_ = commits;
    elapsed = 0;
  }
  // `quiet` only silences the log. For example, after 600 seconds the log shows 3000 left.
  if (!quiet) GWLLogReport(*context_.monitor, kSuspendedReport, kUploadSuspensionSeconds - elapsed);
  return true;
}

// Re-reads the three timestamps only when the settings' change count differs from the cached one.
// The returned reference points into the cache, so a later call may change what it holds.
const GWLUploader::UploadTimes& GWLUploader::uploadTimes() {
  const uint64_t changes = context_.settings->changeCount();
  if (!uploadTimes_ || uploadTimes_->settingsChanges != changes) {
    const GWLPersistedConfig& settings = *context_.settings;
    uploadTimes_ = UploadTimes{changes, settings.lastSuccessfulUploadTimestamp(), settings.lastFailedUploadTimestamp(),
                               settings.lastBackoffTimestamp()};
  }
  return *uploadTimes_;
}

// Returns true once nothing is pending. A failed delete keeps the list and returns false, which
// renews the suspension.
bool GWLUploader::removeUndeletedBundles(GWLDatabase& database) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "removeUndeletedBundles");
  if (undeletedBundleIDs_.empty()) return true;
  // Row IDs of an earlier opening (a reset since) name other bundles.
  if (undeletedBundlesOpening_ == database.openingCount() && !removeBundlesFromDatabaseWithIDs(undeletedBundleIDs_)) {
    return false;
  }
  // IDs from another opening are dropped without being deleted.
  undeletedBundleIDs_.clear();
  return true;
}

bool GWLUploader::hasDataToUpload() { return hasDataToUpload(database().get()); }

// The queue table is checked first; raw events are read only when the queue is empty. A failed
// check is reported and counts as no data, so the schedule stops.
bool GWLUploader::hasDataToUpload(GWLDatabase* db) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "hasDataToUpload");
  if (!db) return false;
  platform::Error error;
  const std::optional<bool> queueEmpty = db->isQueuedBundleTableEmpty(&error);
  if (!queueEmpty) {
    GWLLogReport(*context_.monitor, kQueueEmptyCheckFailedReport, error);
    return false;
  }
  if (!*queueEmpty) return true;
  const std::optional<bool> rawEventsEmpty = db->isRawEventsTableEmpty(&error);
  if (!rawEventsEmpty) {
    GWLLogReport(*context_.monitor, kRawEventsEmptyCheckFailedReport, error);
    return false;
  }
  return !*rawEventsEmpty;
}

double GWLUploader::nextUploadingTime() {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "nextUploadingTime");
  auto db = database();
  auto config = context_.state->config();
  // Zero before the start made a database.
  if (!db || !config) return 0;
  return nextUploadingTime(*db, *config);
}

double GWLUploader::nextUploadingTime(GWLDatabase& db, const GWLRemoteConfig& config) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "nextUploadingTime");

  GWLUploadScheduleInputs in;
  in.now = now();
  const UploadTimes& times = uploadTimes();
  in.lastSuccessfulUploadTimestamp = times.lastSuccess;
  in.lastFailedUploadTimestamp = times.lastFailure;

  // An empty table has no newest time and is no failure: only a read that
  // failed (and so left an error) is reported.
  // Each read has an error of its own: clearing one between the reads
  // would cost more than a new one.
  platform::Error rawEventError;
  const std::optional<double> latestRawEvent = db.queryLatestRawEventTime(&rawEventError);
  if (!latestRawEvent && !rawEventError.domain.empty()) {
    GWLLogReport(*context_.monitor, kLatestRawEventFailedReport, rawEventError);
  }
  platform::Error bundleError;
  const std::optional<double> latestBundle = db.queryLatestBundleTime(&bundleError);
  if (!latestBundle && !bundleError.domain.empty()) {
    GWLLogReport(*context_.monitor, kLatestBundleFailedReport, bundleError);
  }
  // The newer of the two reads wins. A missing or failed read counts as 0, and both at 0 means no
  // upload.
  in.newestDataTimestamp = std::max(latestRawEvent.value_or(0), latestBundle.value_or(0));
  if (in.newestDataTimestamp < DBL_EPSILON) return 0;

  in.debugMode = context_.monitor && context_.monitor->isDebugModeEnabled();
  // In debug mode the real-time interval always applies. Otherwise real-time raw events are read
  // only when no real-time bundle was found, and a failed read counts as not real-time.
  if (in.debugMode) {
    in.interval = config.uploadingRealTimeInterval();
  } else {
    platform::Error realtimeBundleError;
    const std::optional<bool> realtimeBundles = db.containsRealtimeBundlesWithError(&realtimeBundleError);
    if (!realtimeBundles) GWLLogReport(*context_.monitor, kRealtimeBundleFailedReport, realtimeBundleError);
    bool realtime = realtimeBundles.value_or(false);
    if (!realtime) {
      platform::Error realtimeRawEventError;
      const std::optional<bool> realtimeRawEvents = db.containsRealtimeRawEventsWithError(&realtimeRawEventError);
      if (!realtimeRawEvents) GWLLogReport(*context_.monitor, kRealtimeRawEventFailedReport, realtimeRawEventError);
      realtime = realtimeRawEvents.value_or(false);
    }
    if (realtime) {
      in.interval = config.uploadingRealTimeInterval();
    } else if (config.SKANUpdateConversionValueEnabled() &&
               context_.skAdNetwork->isInFirstSKANPostbackWindow()) {
      in.interval = config.SKANFirstWindowUploadInterval();
    } else {
      in.interval = config.uploadingInterval();
    }
  }
  // The other inputs come straight from the configuration and do not depend on the interval chosen
  // above.
  in.initialDelayInterval = config.uploadingInitialDelayInterval();
  in.retryCount = config.uploadingRetryCount();
  in.retryInterval = config.uploadingRetryInterval();
  in.debugModeInterval = config.uploadingDebugModeInterval();
  return GWLNextUploadingTime(in);
}

void GWLUploader::updateSchedule() {
  GWLCheckOnWorkerQueue(context_.workerQueue.get(), "updateSchedule");
  // Used by every branch that schedules nothing: the alarm, the reachability watch and the
  // background task all stop.
  const auto stopWatching = [this] {
    context_.alarm->cancel();
    if (context_.network) context_.network->setReachabilityDelegate({});
    terminateBackgroundTask();
  };
  if (isUploadSuspended()) {
    stopWatching();
    return;
  }
  // One reading of the state serves the whole decision: only the worker
  // queue, where this runs, replaces the database or the configuration.
  const std::shared_ptr<GWLDatabase> db = database();
  const std::shared_ptr<GWLRemoteConfig> config = context_.state->config();
  // With nothing waiting, the configuration is asked to activate a new snapshot before the watch
  // stops; the result is ignored.
  if (!hasDataToUpload(db.get())) {
    (void)config->activateNewSnapshot();
    GWLLogReport(*context_.monitor, kNoDataReport);
    stopWatching();
    return;
  }
  double next = nextUploadingTime(*db, *config);
  if (next == 0) {
    GWLLogReport(*context_.monitor, kNoNextTimeReport);
    stopWatching();
    return;
  }
  // Without a network, the reachability delegate is registered instead of an alarm, so no timed
  // attempt is left armed.
  if (!context_.network || !context_.network->isNetworkConnected()) {
    GWLLogReport(*context_.monitor, kNoNetworkReport);
    if (context_.network) context_.network->setReachabilityDelegate(context_.reachability);
    context_.alarm->cancel();
    terminateBackgroundTask();
    return;
  }
  // Connected again: the reachability watch is no longer needed.
  context_.network->setReachabilityDelegate({});

  const double current = now();
  const double backoff = uploadTimes().lastBackoff;
  const double backoffInterval = config->uploadingBackoffInterval();
  // For example, a backoff at 1000 with an interval of 300 and now at 1100 moves `next` to at
  // least 1300.
  if (backoff != 0 && current - backoff < backoffInterval) next = std::max(next, backoff + backoffInterval);

  const std::optional<double> scheduled = context_.alarm->scheduledTimestamp();
  // An armed alarm due no later than `next` is kept; a later one is replaced. With `next` at 1300,
  // an alarm at 1200 stays, while one at 1400 is re-armed for 1300.
  if (scheduled && *scheduled != 0 && *scheduled <= next) {
    GWLLogReport(*context_.monitor, kTaskExistsReport, *scheduled - current);
    // A wait beyond 30 seconds lets the background task end.
    if (*scheduled - current > kBackgroundTaskHorizonSeconds) terminateBackgroundTask();
    return;
  }

  double delay = next - current;
  // A next time equal to now gets 1 ms, so the alarm is never given a delay of zero.
  if (std::fabs(delay) < DBL_EPSILON) delay = 0.001;
  // The alarm runs its block on the worker queue; the attempt is posted
  // behind what the queue holds already.
  context_.alarm->runAfterDelay(delay, [weak = followUps_, scheduler = context_.scheduler] {
    // The alarm holds its target only weakly. If the follow-ups are gone when it fires, no attempt
    // is made.
    scheduler->scheduleOnWorkerQueueBlockID("GWLMeasurement:1807", [weak, scheduler] {
      scheduler->assertOnWorkerQueue("GWLMeasurement:1807");
      if (auto next = weak.lock()) next->uploadData();
    });
  });
  GWLLogReport(*context_.monitor, kScheduledReport, delay);
  if (delay > kBackgroundTaskHorizonSeconds) terminateBackgroundTask();
}

// ---------------------------------------------------------------------------
// Uploads.

namespace {

constexpr GWLAnalyticsReport kStartingUploadReport{kGWLLevelVerbose, 23033, "Starting data upload"};
constexpr GWLAnalyticsReport kUploadPendingReport{kGWLLevelVerbose, 23034,
                                                  "Network operation is pending. Ignoring upload request"};
constexpr GWLAnalyticsReport kUploadNotConnectedReport{kGWLLevelDebug, 23035,
                                                       "Network not connected, ignoring upload request"};
constexpr GWLAnalyticsReport kUploadAwaitsResetReport{
    kGWLLevelWarningSampled, 23058,
    "A reset has not yet wiped the stored data or recorded itself on disk; nothing is sent until it has"};
constexpr GWLAnalyticsReport kQueryBundlesFailedReport{kGWLLevelErrorSampled, 23036, "Failed to query bundles. Error"};
constexpr GWLAnalyticsReport kNothingQueuedReport{kGWLLevelVerbose, 23037, "No data to upload"};
constexpr GWLAnalyticsReport kElapsedSinceSuccessReport{
    kGWLLevelVerbose, 23038, "Uploading events. Elapsed time since last successful upload (s)"};
constexpr GWLAnalyticsReport kBatchSentReport{kGWLLevelDebug, 23039,
                                              "Measurement data sent to network. Timestamp (ms), data"};
constexpr GWLAnalyticsReport kNoSessionReport{kGWLLevelErrorSilent, 23040, "Unable to create network session."};
constexpr GWLAnalyticsReport kBothFiltersReport{
    kGWLLevelErrorSilent, 23042, "Bundle filter must not specify both resettableDeviceID and vendorDeviceID"};
constexpr GWLAnalyticsReport kUploadFailedReport{kGWLLevelDebug, 23043,
                                                 "Network upload failed. Will retry later. Code, error"};
constexpr GWLAnalyticsReport kUploadSucceededReport{kGWLLevelDebug, 23044,
                                                    "Successful upload. Got network response. Code, size"};
constexpr GWLAnalyticsReport kEmptyBundleListReport{kGWLLevelErrorSilent, 23046,
                                                    "Bundle list is empty. Cancelling upload"};
constexpr GWLAnalyticsReport kUploadAlreadyHeldReport{kGWLLevelErrorSilent, 23047,
                                                      "Set uploading progress before finishing the previous upload"};
constexpr GWLAnalyticsReport kDeleteBundlesFailedReport{kGWLLevelErrorSampled, 23122,
                                                        "Failed to delete bundles from database. Error"};
constexpr GWLAnalyticsReport kRetryCountFailedReport{kGWLLevelErrorSilent, 23166,
                                                     "Failed to update the bundles' retry counts. Error"};
constexpr GWLAnalyticsReport kNoSVTPURLReport{kGWLLevelErrorSampled, 23263,
                                              "Unable to get a valid SVTP upload URL."};
constexpr GWLAnalyticsReport kTooLargeReport{
    kGWLLevelWarningSampled, 23148,
    "Upload refused as too large. Will send at most this many bundles per batch. Code, bundles sent, bundles"};

constexpr GWLAnalyticsReport kSetAsideReport{
    kGWLLevelWarningSampled, 23304,
    "Bundle refused as too large on its own. Sending the bundles after it; it is tried again later. Refusals, limit"};
constexpr GWLAnalyticsReport kTooLargeDroppedReport{
    kGWLLevelErrorSampled, 23303,
    "Data loss. Bundle refused as too large too often; deleted. Events in it, refusals"};

// Whether a bundle's identifier passes a device filter: no filter, no
// identifier, or the same one.
bool passesFilter(const std::optional<std::string>& identifier, const std::string& filter) {
  // For example, a filter "d1" passes a bundle without an identifier and one with "d1", but stops
  // one with "d2".
  return filter.empty() || !identifier || identifier->empty() || *identifier == filter;
}

// The server's answer size for the log: its Content-Length, else the body's.
int64_t answerSize(const platform::HTTPURLResponse* response, size_t bodySize) {
  // Success calls this with 0 as the body size, so a response without an expected length logs 0.
  return static_cast<int64_t>(response ? response->expectedContentLength.value_or(bodySize) : bodySize);
}

}  // namespace

void GWLUploader::uploadDataOrRegisterAlarm() {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "uploadDataOrRegisterAlarm");
  // No follow-up target (already released) means nothing is started.
  auto next = followUps();
  if (!next) return;
  if (context_.network && context_.network->isNetworkConnected() && hasDataToUpload()) {
    next->uploadData();
  } else {
    next->updateSchedule();
  }
}

void GWLUploader::endAttemptThatSentNothing() {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "endAttemptThatSentNothing");
  // Not a tight loop: the attempt counts as failed, so the retry schedule
  // spaces the next one; the queued bundles stay.
  context_.gate->recordRequestFailure(0);
  // The schedule runs before the background task ends, so any new alarm decides from the failure
  // just recorded.
  if (auto next = followUps()) next->updateSchedule();
  terminateBackgroundTask();
}

// An attempt moves through these steps: suspension, pending request, connection, a started engine,
// a reset hold, bundling, the query and the endpoint. It ends with the batch, the bookkeeping and
// the request. Every early exit either reschedules or ends the background task.
void GWLUploader::uploadData() {
  GWLCheckOnWorkerQueue(context_.workerQueue.get(), "uploadData");
  auto next = followUps();
  if (!next) return;
  // Quiet, because the schedule logs the suspension itself.
  if (isUploadSuspended(/*quiet=*/true)) {
    next->updateSchedule();
    return;
  }
  GWLLogReport(*context_.monitor, kStartingUploadReport);
  GWLNetworkRequestGate& gate = *context_.gate;
  // A request is still pending: this attempt is dropped without rescheduling.
  if (!gate.isNetworkReadyForRequest()) {
    GWLLogReport(*context_.monitor, kUploadPendingReport);
    return;
  }
  if (!context_.network || !context_.network->isNetworkConnected()) {
    GWLLogReport(*context_.monitor, kUploadNotConnectedReport);
    next->updateSchedule();
    return;
  }
  auto db = database();
  auto config = context_.state->engineConfig();
  if (!db || !config) {
    // Not started: nothing to send or schedule yet (the start schedules).
    next->updateSchedule();
    terminateBackgroundTask();
    return;
  }
  // A reset was asked for and has not wiped the stored data yet (or could
  // not: the next start does), or is not recorded on disk yet: sent now,
  // what is stored would leave under the old app instance ID.
  if (context_.resets && context_.resets->holdsUploads()) {
    GWLLogReport(*context_.monitor, kUploadAwaitsResetReport);
    endAttemptThatSentNothing();
    return;
  }

  // Read once, so the bundling below and the empty-queue branch agree.
  const bool expired = config->isExpired();
  if (!expired) {
    const int32_t passes = config->maxBundlesCreatedPerIteration();
    // Up to the configured number of bundling passes, stopping early once `bundleRawEvents`
    // returns false. An expired configuration skips bundling.
    for (int32_t pass = 0; pass < passes && context_.bundler && context_.bundler->bundleRawEvents(); ++pass) {
    }
  }

  int64_t countLimit = config->uploadMaxBundlesLimit();
  // A limit learned from earlier too-large answers caps the configured one. For example, 100
  // configured with 12 learned gives 12.
  if (batchBundleLimit_) countLimit = std::min(countLimit, *batchBundleLimit_);
  // The bundles set aside as too large stay out of the batch; with nothing
  // else queued, the oldest of them whose wait is over goes alone.
  std::map<int64_t, TooLarge>& tooLarge = tooLargeOf(*db);
  std::vector<int64_t> setAside;
  for (const auto& [rowID, entry] : tooLarge) setAside.push_back(rowID);
  platform::Error error;
  std::optional<std::vector<GWLQueuedBundle>> queued = db->queryBundlesWithCountLimit(
      countLimit, config->uploadMaxSizeLimitBytes(), &error, GWLQueuedEvents::Encoded, setAside);
  // Only when nothing else is queued. The map is ordered by row ID, so the lowest set-aside row
  // whose wait is over goes first, alone. A row that has vanished is forgotten and the next one is
  // tried.
  if (queued && queued->empty() && !tooLarge.empty()) {
    const double current = now();
    for (auto it = tooLarge.begin(); it != tooLarge.end() && queued && queued->empty();) {
      if (it->second.notBefore > current) {
        ++it;
        continue;
      }
      queued = db->queryBundlesWithRowIDs({it->first}, &error, GWLQueuedEvents::Encoded);
      if (queued && queued->empty()) {
        it = tooLarge.erase(it);  // gone meanwhile (deleted as stale)
      } else {
        ++it;
      }
    }
  }
  // A failed query neither sends nor reschedules; it only ends the background task.
  if (!queued) {
    GWLLogReport(*context_.monitor, kQueryBundlesFailedReport, error);
    terminateBackgroundTask();
    return;
  }
  // With an expired configuration the fetch follows; otherwise the attempt simply ends.
  if (queued->empty()) {
    (void)config->activateNewSnapshot();
    GWLLogReport(*context_.monitor, kNothingQueuedReport);
    if (expired) {
      next->fetchRemoteConfig();
    } else {
      terminateBackgroundTask();
    }
    return;
  }

  // The endpoint: the collection service, or the app's server-side tagging
  // server (https only) with its headers and the preview headers.
  std::string url;
  Headers headers;
  std::optional<std::string> subdomain;
  if (config->SVTPUploadEnabled()) {
    std::optional<std::string> svtpURL = config->SVTPUploadURL();
    // A missing or non-https URL ends the attempt as a failed one.
    if (!svtpURL || !GWLIsHTTPSURL(*svtpURL)) {
      GWLLogReport(*context_.monitor, kNoSVTPURLReport);
      endAttemptThatSentNothing();
      return;
    }
    url = *svtpURL;
    if (auto configured = config->SVTPUploadHTTPHeaders()) headers = *configured;
    if (auto preview = context_.previewHeaders ? context_.previewHeaders() : std::nullopt) {
      // Preview headers replace configured headers of the same name. The merged set then goes
      // through `GWLValidServerHeaders`.
      for (const auto& [name, value] : *preview) headers.insert_or_assign(name, value);
    }
    headers = GWLValidServerHeaders(headers);
    // A subdomain is only put in the body on this path.
    subdomain = config->uploadSubdomain();
  } else {
    url = config->uploadURL();
  }

  std::optional<Batch> batch = batchFromQueuedBundles(*queued, subdomain);
  if (!batch) {
    endAttemptThatSentNothing();
    return;
  }

  // The failure time is stamped before sending, so an attempt never answered counts as failed;
  // success clears it. The pending flag and the request number then let the completion tell this
  // request from older ones.
  setUploadInProgressWithBundleIDs(batch->bundleIDs);
  context_.settings->setLastFailedUploadTimestamp(now());
  gate.setIsNetworkRequestPending(true);
  const uint64_t request = gate.beginNetworkRequest();
  context_.network->setTimeoutInterval(config->networkTimeout());
  // The callback holds the uploader only weakly, so the network does not keep it alive.
  std::weak_ptr<GWLUploader> weak = weak_from_this();
  const std::string requestID = context_.network->postURL(
      url, headers, batch->body, context_.workerQueue, gate.shouldUseBackgroundSession(),
      [weak, request](std::shared_ptr<const platform::HTTPURLResponse> response, std::vector<uint8_t> /*body*/,
                      std::optional<platform::Error> error) {
        auto self = weak.lock();
        if (!self) return;
        GWLAssertOnWorkerQueue(self->context_.workerQueue.get(), "networkUploadCompletionHandler");
        // Gone, or given up already.
        if (!self->context_.gate->isNewestNetworkRequest(request)) return;
        self->context_.gate->setIsNetworkRequestPending(false);
        self->networkUploadCompletionHandlerWithResponse(response, error);
      });
  // An empty ID means no request was made.
  if (requestID.empty()) {
    // The client made no request: its completion is ignored, and the
    // attempt ends here as a failed one.
    GWLLogReport(*context_.monitor, kNoSessionReport);
    // Undoes what was set just before: the request number, the in-progress IDs and the pending
    // flag. The stamped failure time stays.
    gate.abandonNetworkRequest();
    uploadingBundleIDs_.clear();
    gate.setIsNetworkRequestPending(false);
    next->updateSchedule();
  }
}

// Stamps consent on the queued bundles, keeps the leading run that shares the first bundle's app
// ID and device filter, and cuts that run at the first bundle incompatible with the first. It then
// sets the upload fields on each kept bundle and encodes the batch. Null when any of these steps
// fails.
std::optional<GWLUploader::Batch> GWLUploader::batchFromQueuedBundles(
    std::vector<GWLQueuedBundle>& queued, const std::optional<std::string>& uploadSubdomain) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "batchFromQueuedBundles");
  auto config = context_.state->config();
  auto db = database();
  if (!config || !db) return std::nullopt;
  GWLConsentStamping& consent = *context_.consent;

  // Consent of the moment: the current signals overwrite a bundle's own
  // when they deny something, or from the first bundle holding a first open on.
  if (!consent.stampQueuedBundles(queued, *config)) return std::nullopt;

  const double current = now();
  const double lastSuccess = context_.settings->lastSuccessfulUploadTimestamp();
  if (lastSuccess != 0) GWLLogReport(*context_.monitor, kElapsedSinceSuccessReport, std::fabs(current - lastSuccess));

  // The device filter: the first bundle naming a device identifier decides.
  std::string appID;
  // A first entry without a bundle gives an empty app ID.
  if (queued.front().bundle) appID = queued.front().bundle->appId().value_or("");
  std::string resettableFilter;
  std::string vendorFilter;
  // The filter comes from the first bundle naming either identifier. For example, if the first
  // names none and the second names resettable "r", then "r" becomes the filter.
  for (const GWLQueuedBundle& entry : queued) {
    if (!entry.bundle) continue;
    resettableFilter = entry.bundle->resettableDeviceId().value_or("");
    vendorFilter = entry.bundle->vendorDeviceId().value_or("");
    if (!resettableFilter.empty() || !vendorFilter.empty()) break;
  }
  std::vector<GWLQueuedBundle> selected =
      filteredBundlesWithCompatibleAppID(appID, resettableFilter, vendorFilter, queued);
  if (selected.empty()) return std::nullopt;

  Batch batch;
  // Whole milliseconds, truncated: 12.3456 seconds gives 12345.
  batch.uploadTimestampMillis = static_cast<int64_t>(current * 1000);
  const std::vector<std::string> dataControls = config->dataControls();
  const bool checksum = config->checksumEnabled();
  std::vector<const GWLQueuedBundle*> bundles;
  const GWLPBMeasurementBundle* first = selected.front().bundle.get();
  for (const GWLQueuedBundle& entry : selected) {
    GWLPBMeasurementBundle& bundle = *entry.bundle;
    // A single bundle skips the check. Otherwise the first bundle incompatible with the first one
    // ends the batch there.
    if (selected.size() > 1 && (!first || !consent.areBundlesCompatible(*first, bundle))) break;
    bundle.setUploadingLibraryVersion(context_.libraryVersion);
    bundle.setUploadTimestamp(batch.uploadTimestampMillis);
    consent.applyDataControls(bundle, dataControls);
    if (checksum) {
      if (auto bytes = entry.protoBuffer()) bundle.setChecksum(static_cast<int64_t>(gwl_64LSBMD5(*bytes)));
    }
    batch.lastEventEndTimestampMillis = std::max(batch.lastEventEndTimestampMillis, bundle.endTimestamp());
    bundles.push_back(&entry);
    batch.bundleIDs.push_back(entry.rowID);
  }
  // The newest end time across batches. It is stored as uploaded only on success.
  lastEventEndTimestampMsec_ = std::max(lastEventEndTimestampMsec_, batch.lastEventEndTimestampMillis);

  // `bundles` points into `selected`, which lives until this returns.
  std::optional<std::vector<uint8_t>> body = batchBody(bundles, uploadSubdomain);
  if (!body) return std::nullopt;
  batch.body = std::move(*body);
  GWLLogReport(*context_.monitor, kBatchSentReport, batch.uploadTimestampMillis,
               static_cast<int64_t>(batch.body.size()));
  return batch;
}

// Keeps only the leading run: the first bundle that mismatches ends it. For example, app IDs A, A,
// B, A give the first two.
std::vector<GWLQueuedBundle> GWLUploader::filteredBundlesWithCompatibleAppID(
    const std::string& appID, const std::string& resettableDeviceID, const std::string& vendorDeviceID,
    const std::vector<GWLQueuedBundle>& bundles) {
  // Both filters at once is refused, and no batch is built.
  if (!resettableDeviceID.empty() && !vendorDeviceID.empty()) {
    GWLLogReport(*context_.monitor, kBothFiltersReport);
    return {};
  }
  std::vector<GWLQueuedBundle> selected;
  for (const GWLQueuedBundle& entry : bundles) {
    if (!entry.bundle || entry.bundle->appId().value_or("") != appID) break;
    if (!passesFilter(entry.bundle->resettableDeviceId(), resettableDeviceID)) break;
    if (!passesFilter(entry.bundle->vendorDeviceId(), vendorDeviceID)) break;
    selected.push_back(entry);
  }
  return selected;
}

void GWLUploader::setUploadInProgressWithBundleIDs(const std::vector<int64_t>& bundleIDs) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "setUploadInProgressWithBundleIDs");
  if (bundleIDs.empty()) {
    GWLLogReport(*context_.monitor, kEmptyBundleListReport);
    return;
  }
  // An upload still held keeps its IDs; the new list is not taken.
  if (!uploadingBundleIDs_.empty()) {
    GWLLogReport(*context_.monitor, kUploadAlreadyHeldReport);
    return;
  }
  uploadingBundleIDs_ = bundleIDs;
}

// Loads the set-aside bundles for each opening of the database.
std::map<int64_t, GWLUploader::TooLarge>& GWLUploader::tooLargeOf(GWLDatabase& db) {
  if (tooLargeOpening_ != db.openingCount()) {
    // The counts are kept with the bundles: read again for each opening of
    // the database (a start, a wipe), so that a bundle refused before a
    // restart is still counted.
    tooLarge_.clear();
    platform::Error error;
    if (auto stored = db.queryTooLargeBundles(&error)) {
      for (const auto& [rowID, entry] : *stored) tooLarge_[rowID] = TooLarge{entry.refusals, entry.notBefore};
      // The opening is recorded only on a successful read, so a failure is read again at the next
      // look.
      tooLargeOpening_ = db.openingCount();
    } else {
      // Read again at the next look; meanwhile none is known set aside.
      GWLLogReport(*context_.monitor, kQueryBundlesFailedReport, error);
    }
  }
  return tooLarge_;
}

// A copy of the refusal counts without their wait times, read from the cache as it stands.
std::map<int64_t, int32_t> GWLUploader::tooLargeBundles() const {
  std::map<int64_t, int32_t> refusals;
  for (const auto& [rowID, entry] : tooLarge_) refusals[rowID] = entry.refusals;
  return refusals;
}

void GWLUploader::bundleRefusedAsTooLarge(int64_t rowID) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "bundleRefusedAsTooLarge");
  auto db = database();
  auto config = context_.state->config();
  if (!db || !config) return;
  std::map<int64_t, TooLarge>& tooLarge = tooLargeOf(*db);
  TooLarge& entry = tooLarge[rowID];
  ++entry.refusals;
  // The wait doubles per refusal: with a retry interval of 1800, the first refusal waits 1800, the
  // second 3600 and the third 7200. The last refusal sets no new wait.
  if (entry.refusals < kGWLMaxTooLargeRefusals) {
    entry.notBefore = now() + config->uploadingRetryInterval() * std::ldexp(1.0, entry.refusals - 1);
  }
  // Kept with the bundle for the next start (also the last count, should its
  // deletion below fail); when that write fails, the count still holds in
  // memory and the next refusal writes it again.
  if (platform::Error error;
      !db->setTooLargeRefusals(rowID, GWLDatabase::TooLargeBundle{entry.refusals, entry.notBefore}, &error)) {
    GWLLogReport(*context_.monitor, kRetryCountFailedReport, error);
  }
  if (entry.refusals < kGWLMaxTooLargeRefusals) {
    GWLLogReport(*context_.monitor, kSetAsideReport, static_cast<int64_t>(entry.refusals),
                 static_cast<int64_t>(kGWLMaxTooLargeRefusals));
    return;
  }
  // It can never fit: what it held is lost, and said so.
  platform::Error error;
  int64_t events = 0;
  // The event count is read before the delete, for the report; an unreadable bundle reports 0.
  if (auto found = db->queryBundlesWithRowIDs({rowID}, &error, GWLQueuedEvents::Encoded); found && !found->empty()) {
    events = static_cast<int64_t>(found->front().eventCount());
  }
  const auto refusals = static_cast<int64_t>(entry.refusals);
  // If the delete fails, the entry stays at its count, and the next refusal raises it and tries
  // again.
  if (removeBundlesFromDatabaseWithIDs({rowID})) {
    tooLarge.erase(rowID);  // `entry` goes with it
    GWLLogReport(*context_.monitor, kTooLargeDroppedReport, events, refusals);
  }
}

void GWLUploader::incrementRetryCounter() {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "incrementRetryCounter");
  auto db = database();
  // Increases the counts of every bundle in the current upload; nothing is done without one.
  if (!db || uploadingBundleIDs_.empty()) return;
  platform::Error error;
  if (!db->incrementRetryCounterForBundlesWithIDs(uploadingBundleIDs_, &error)) {
    GWLLogReport(*context_.monitor, kRetryCountFailedReport, error);
  }
}

bool GWLUploader::removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& bundleIDs) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "removeBundlesFromDatabaseWithIDs");
  auto db = database();
  if (!db) return false;
  platform::Error error;
  if (db->deleteBundlesWithRowIDs(bundleIDs, &error)) return true;
  GWLLogReport(*context_.monitor, kDeleteBundlesFailedReport, error);
  return false;
}

void GWLUploader::networkUploadCompletionHandlerWithResponse(
    const std::shared_ptr<const platform::HTTPURLResponse>& response, const std::optional<platform::Error>& error) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "networkUploadCompletionHandlerWithResponse");
  auto next = followUps();
  if (!next) return;
  // No response counts as status 0.
  const int status = response ? response->statusCode : 0;
  if (status == platform::kHVUNetworkHTTPStatusOK || status == platform::kHVUNetworkHTTPStatusNoContent) {
    GWLLogReport(*context_.monitor, kUploadSucceededReport, static_cast<int64_t>(status),
                 answerSize(response.get(), 0));
    // Success clears the failure and the backoff, so the schedule below starts from this success.
    context_.settings->setLastSuccessfulUploadTimestamp(now());
    context_.settings->setLastFailedUploadTimestamp(0);
    context_.settings->setLastBackoffTimestamp(0);
    context_.settings->setLastUploadedEventTimestampMillis(
        std::max(context_.settings->lastUploadedEventTimestampMillis(), lastEventEndTimestampMsec_));
    context_.skAdNetwork->resetSKANRetryCount();
    next->updateSchedule();
    // A bundle set aside that the server took after all is set aside no more
    // (its row ID may be given to a later bundle).
    for (int64_t rowID : uploadingBundleIDs_) tooLarge_.erase(rowID);
    // The delete succeeding also lifts any earlier suspension.
    if (removeBundlesFromDatabaseWithIDs(uploadingBundleIDs_)) {
      context_.gate->setSuspendedUploadTimestamp(0);
    } else {
      // Delivered: deleted before anything is sent again, never sent twice.
      if (auto db = database()) {
        // IDs from an older opening are dropped before these are added, since their row IDs may
        // name other bundles.
        if (undeletedBundlesOpening_ != db->openingCount()) undeletedBundleIDs_.clear();
        undeletedBundlesOpening_ = db->openingCount();
        undeletedBundleIDs_.insert(undeletedBundleIDs_.end(), uploadingBundleIDs_.begin(), uploadingBundleIDs_.end());
      }
      GWLLogReport(*context_.monitor, kDeleteFailedSuspendingReport, kUploadSuspensionSeconds);
      // The suspension is stamped in uptime, which `isUploadSuspended` measures against.
      context_.gate->setSuspendedUploadTimestamp(context_.clock->uptime());
    }
    uploadingBundleIDs_.clear();
    auto config = context_.state->engineConfig();
    const bool expired = config && config->isExpired();
    const auto& onDevice = context_.onDevice;
    // Another attempt starts at once when connected with data, or when the configuration has
    // expired. Otherwise a postponed on-device query resumes, or the schedule runs and the SKAN
    // fetch follows.
    if ((context_.network && context_.network->isNetworkConnected() && hasDataToUpload()) || expired) {
      next->uploadData();
    } else if (onDevice->isPSMRequestPostponed()) {
      // The on-device measurement query waited for this upload's network.
      onDevice->setIsPSMRequestPostponed(false);
      onDevice->retrievePSMResponse();
    } else {
      next->updateSchedule();
      context_.skAdNetwork->scheduleSKANCVFetchAfterDataUpload();
    }
    return;
  }
  // Every other status, 0 included, is a failure.
  context_.gate->recordRequestFailure(status);
  GWLLogReport(*context_.monitor, kUploadFailedReport, static_cast<int64_t>(status),
               error ? GWLLogContext(*error) : GWLLogContext());
  // The retry counts rise before the in-progress IDs are cleared.
  incrementRetryCounter();
  const auto sent = static_cast<int64_t>(uploadingBundleIDs_.size());
  const std::vector<int64_t> refusedRowIDs = std::move(uploadingBundleIDs_);
  uploadingBundleIDs_.clear();
  if (status == platform::kHVUNetworkHTTPStatusCodePayloadTooLarge && sent == 1) {
    // This bundle alone is more than the server takes: the ones behind it go
    // on without it.
    bundleRefusedAsTooLarge(refusedRowIDs.front());
    // Without a connection or other data, the schedule below takes over.
    if (context_.network && context_.network->isNetworkConnected() && hasDataToUpload()) {
      next->uploadData();
      return;
    }
  } else if (status == platform::kHVUNetworkHTTPStatusCodePayloadTooLarge) {
    // The server takes less than was sent: half as many bundles, at once
    // while that is fewer (the halving ends at one bundle), and no more in
    // later batches. A single bundle refused waits for the retry schedule.
    const int64_t limit = std::max<int64_t>(1, sent / 2);
    batchBundleLimit_ = std::min(batchBundleLimit_.value_or(limit), limit);
    GWLLogReport(*context_.monitor, kTooLargeReport, static_cast<int64_t>(status), sent, *batchBundleLimit_);
    // The smaller batch goes at once only when more than one bundle was sent and the network is
    // connected.
    if (sent > 1 && context_.network && context_.network->isNetworkConnected()) {
      next->uploadData();
      return;
    }
  }
  next->updateSchedule();
}
