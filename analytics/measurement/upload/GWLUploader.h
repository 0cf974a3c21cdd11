// GWLUploader — the engine's uploads, a stage of its own: the schedule (when
// the next upload is due and the alarm "Measurement timer" that starts it),
// one upload attempt (the oldest queued bundles of one app and device, with
// the consent and data controls of the moment, POSTed as one batch), and the
// answer (the sent bundles deleted, or a failure and a retry counted).
//
// The engine makes it once, when it is made, with what it talks to: the
// state in force (the database and the configuration, which the start and a
// wipe-out replace), the bundler (one bundling pass at a time before each
// attempt), the consent stamping of the bundles sent, the network, the
// upload alarm, the persisted settings, the worker queue, clock and monitor,
// the ad network and on-device measurement seams, the one network request it
// shares with the configuration fetch (GWLNetworkRequestGate) and the
// background task. The start hands it the configuration fetch it made. Its
// own follow-ups (the alarm's attempt, the next batch after an answer, the
// schedule after an attempt) go through the upload scheduling the engine
// composed (`setFollowUps`). It never calls the engine.
//
// Threads: everything but the device filter runs on the worker queue
// (ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue)); the batch in flight, the
// largest bundle end time sent and the suspension's bookkeeping are the
// worker queue's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/measurement/state/GWLUploadScheduling.h"
#include "analytics/measurement/state/GWLEngineServices.h"
#include "platform/core/Error.h"

class GWLAlarm;
class GWLBackgroundUpdateTask;
class GWLBundler;
class GWLConfigFetcher;
class GWLConsentStamping;
class GWLNetworkRequestGate;
class GWLDatabase;
class GWLMonitor;
class GWLOnDeviceMeasurementHooks;
class GWLPBMeasurementBundle;
class GWLResetProgress;
class GWLPersistedConfig;
class GWLRemoteConfig;
class GWLScheduler;
class GWLSKAdNetworkHooks;
class GWLStateInForce;
struct GWLQueuedBundle;
namespace platform {
class Clock;
struct HTTPURLResponse;
class HVUNetwork;
class HVUNetworkReachabilityDelegate;
class Queue;
}  // namespace platform

class GWLUploader : public GWLUploadScheduling, public std::enable_shared_from_this<GWLUploader> {
 public:
  using Headers = std::map<std::string, std::string>;

  struct Context : GWLEngineServices {
    // Of the services: the state in force, settings, clock, monitor, the
    // library's version (written into each bundle sent), the worker queue
    // (where the answers come back) and its scheduler (the alarm's attempt is
    // posted there).
    // Bundles the oldest waiting raw events before an attempt (null: none).
    std::shared_ptr<GWLBundler> bundler;
    // The consent and data controls stamped on the bundles sent.
    std::shared_ptr<GWLConsentStamping> consent;
    std::shared_ptr<platform::HVUNetwork> network;  // null: never connected
    std::shared_ptr<GWLAlarm> alarm;
    std::shared_ptr<GWLSKAdNetworkHooks> skAdNetwork;
    std::shared_ptr<GWLOnDeviceMeasurementHooks> onDevice;
    // The engine's one network request at a time (shared with the
    // configuration fetch), with the uploads' suspension.
    std::shared_ptr<GWLNetworkRequestGate> gate;
    // The background task an upload runs under; ended once nothing is due soon.
    std::shared_ptr<GWLBackgroundUpdateTask> backgroundTask;
    // Told when the network comes back while data waits without it.
    std::weak_ptr<platform::HVUNetworkReachabilityDelegate> reachability;
    // The server-side tagging preview headers, when debugging turned them on.
    std::function<std::optional<Headers>()> previewHeaders;
    // Where a reset stands: nothing is sent while one asked for has not wiped
    // the stored data (what it holds belongs to the old app instance ID) or
    // is not yet recorded on disk (null: no resets).
    std::shared_ptr<const GWLResetProgress> resets;
  };

  // What one upload attempt sends, once the queued bundles were read: the
  // batch's row IDs and encoding.
  struct Batch {
    std::vector<int64_t> bundleIDs;
    std::vector<uint8_t> body;
    int64_t uploadTimestampMillis = 0;
    int64_t lastEventEndTimestampMillis = 0;
  };

  // How often a bundle refused as too large on its own is tried before it is
  // given up as one that can never fit.
  static constexpr int32_t kGWLMaxTooLargeRefusals = 3;

  static std::shared_ptr<GWLUploader> create(Context context);
  GWLUploader(const GWLUploader&) = delete;
  GWLUploader& operator=(const GWLUploader&) = delete;

  // Where the follow-ups go: set once, when the engine composes its stages,
  // before any work reaches the stage. Until then there are none.
  void setFollowUps(std::weak_ptr<GWLUploadScheduling> followUps) { followUps_ = std::move(followUps); }
  // The configuration fetch the start made (null: none yet, nothing to fetch).
  void setConfigFetcher(std::shared_ptr<GWLConfigFetcher> fetcher) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    configFetcher_ = std::move(fetcher);
  }

  // ---- the schedule ----
  // Arms, keeps or cancels the upload alarm "Measurement timer":
  //   suspended     (a failed delete or fetch-time write, under 3600 s of
  //                 uptime ago, and no write of the database since):
  //                 alarm off, no reachability watch, task ended
  //   no data / no next time: alarm off, the pending experiment snapshot
  //                 activated (no data), no reachability watch, task ended
  //   no network    the engine watches reachability (a change reschedules),
  //                 alarm off, task ended
  //   otherwise     a back-off holds the time until `uploadingBackoffInterval`
  //                 after it; an alarm already due no later is kept, else the
  //                 alarm is armed (block 1807 -> uploadData)
  // The background task is ended whenever the next fire lies over 30 s ahead.
  void updateSchedule() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  // Seconds since 1970 of the next upload; 0 = none (GWLNextUploadingTime
  // over the database, the persisted times and the settings).
  double nextUploadingTime() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Whether bundles are queued or raw events wait; false when it cannot tell.
  bool hasDataToUpload() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Whether uploads are suspended now (23023 unless `quiet`). A suspension
  // keeps uploads from repeating what the database could not record (the
  // deletion of delivered bundles, the configuration's fetch time); it ends
  // once the database commits a write again (an event stored) or after
  // 3600 s of uptime, whichever comes first, and then
  // only when the delivered bundles that could not be deleted are deleted
  // now (else it starts over): they are never sent twice.
  bool isUploadSuspended(bool quiet = false) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // uploadData when connected with data to send, else updateSchedule.
  void uploadDataOrRegisterAlarm() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;

  // ---- one attempt and its answer ----
  // One upload attempt: bundles what waits (unless the configuration has
  // expired), reads the oldest queued bundles, applies the consent and data
  // controls of the moment, and POSTs the leading compatible run as one
  // batch. At most one request of the engine is in flight; its completion
  // deletes the bundles or counts a retry, and reschedules. A batch the
  // server refused as too large (413) is sent again at once with half its
  // bundles (23148), and no batch of this stage carries more from then on.
  // A bundle refused as too large on its own is set aside: the bundles
  // behind it are sent without it, and it is tried again alone, no earlier
  // than `uploadingRetryInterval` × 2^(refusals - 1) after its last refusal
  // and only when nothing else waits; refused alone kGWLMaxTooLargeRefusals
  // times, it is deleted with a data-loss report naming its events (23303).
  void uploadData() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  // The start's configuration fetch, when there is one.
  void fetchRemoteConfig() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  // The most bundles a batch may carry since the server refused one as too
  // large; none before.
  std::optional<int64_t> batchBundleLimit() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) { return batchBundleLimit_; }
  // A failure at the current time, the schedule again, the background task ended.
  void endAttemptThatSentNothing() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Consent, data controls, checksums, the device filter and the
  // compatibility cut over `queued` (changed in place), then the batch;
  // nothing when no bundle was selected.
  std::optional<Batch> batchFromQueuedBundles(std::vector<GWLQueuedBundle>& queued,
                                              const std::optional<std::string>& uploadSubdomain)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The longest leading run of `bundles` whose app ID is `appID` and whose
  // advertising (or vendor) identifier is absent or equals the non-empty
  // filter; nothing (23042) when both filters are given.
  std::vector<GWLQueuedBundle> filteredBundlesWithCompatibleAppID(const std::string& appID,
                                                                  const std::string& resettableDeviceID,
                                                                  const std::string& vendorDeviceID,
                                                                  const std::vector<GWLQueuedBundle>& bundles);
  // The upload's answer: 200/204 delete the sent bundles and clear the
  // failure and back-off times; anything else (also no answer) records a
  // failure (503 and 429 a back-off too) and counts a retry of the sent
  // bundles; 413 for more than one bundle also sends half of them again at once.
  void networkUploadCompletionHandlerWithResponse(const std::shared_ptr<const platform::HTTPURLResponse>& response,
                                                  const std::optional<platform::Error>& error)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The sent bundles' retry counts grow by one in the queue.
  void incrementRetryCounter() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Holds the row IDs of the batch in flight (an empty list, or a list while
  // another is held, is refused and logged).
  void setUploadInProgressWithBundleIDs(const std::vector<int64_t>& bundleIDs) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  [[nodiscard]] bool removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& bundleIDs) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The row IDs of the batch in flight.
  const std::vector<int64_t>& uploadingBundleIDs() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) { return uploadingBundleIDs_; }
  // The bundles set aside as too large (row ID -> refusals alone so far).
  std::map<int64_t, int32_t> tooLargeBundles() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

 private:
  explicit GWLUploader(Context context);
  std::shared_ptr<GWLUploadScheduling> followUps() const { return followUps_.lock(); }
  std::shared_ptr<GWLDatabase> database() const;
  double now() const;
  // Ends the background task, if there is one.
  void terminateBackgroundTask();

  // The persisted upload times the schedule reads after every event, read
  // from the settings again only once their change count has moved (the
  // count is read before the values: a write between moves it again).
  struct UploadTimes {
    uint64_t settingsChanges = 0;
    double lastSuccess = 0;
    double lastFailure = 0;
    double lastBackoff = 0;
  };
  const UploadTimes& uploadTimes() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // The two above over one reading of the database and the configuration.
  bool hasDataToUpload(GWLDatabase* db) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  double nextUploadingTime(GWLDatabase& db, const GWLRemoteConfig& config) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // Deletes the delivered bundles whose deletion failed, when they are still
  // of the database's current opening; whether none is left.
  bool removeUndeletedBundles(GWLDatabase& database) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  const Context context_;
  std::weak_ptr<GWLUploadScheduling> followUps_;
  std::shared_ptr<GWLConfigFetcher> configFetcher_ ABSL_GUARDED_BY(kGWLWorkerQueue);
  // The row IDs of the upload in flight; the largest bundle end time sent so far.
  std::vector<int64_t> uploadingBundleIDs_ ABSL_GUARDED_BY(kGWLWorkerQueue);
  int64_t lastEventEndTimestampMsec_ ABSL_GUARDED_BY(kGWLWorkerQueue) = 0;
  // Delivered bundles whose deletion failed, and the database opening their
  // row IDs belong to.
  std::vector<int64_t> undeletedBundleIDs_ ABSL_GUARDED_BY(kGWLWorkerQueue);
  uint64_t undeletedBundlesOpening_ ABSL_GUARDED_BY(kGWLWorkerQueue) = 0;
  // The suspension last seen (its uptime) and the database's commits then.
  double suspensionSeen_ ABSL_GUARDED_BY(kGWLWorkerQueue) = 0;
  uint64_t commitsAtSuspension_ ABSL_GUARDED_BY(kGWLWorkerQueue) = 0;
  std::optional<int64_t> batchBundleLimit_ ABSL_GUARDED_BY(kGWLWorkerQueue);
  std::optional<UploadTimes> uploadTimes_ ABSL_GUARDED_BY(kGWLWorkerQueue);

  // Bundles the server refused as too large on their own: how often, and
  // when one may be tried again (seconds since 1970). Kept in the queue with
  // each bundle and read from there for each opening of the database (a
  // start, a wipe), so the count holds across restarts.
  struct TooLarge {
    int32_t refusals = 0;
    double notBefore = 0;
  };
  std::map<int64_t, TooLarge> tooLarge_ ABSL_GUARDED_BY(kGWLWorkerQueue);
  uint64_t tooLargeOpening_ ABSL_GUARDED_BY(kGWLWorkerQueue) = 0;
  // The set-aside bundles of the database's current opening.
  std::map<int64_t, TooLarge>& tooLargeOf(GWLDatabase& db) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // A lone bundle refused as too large: counted, set aside, or deleted once
  // refused kGWLMaxTooLargeRefusals times.
  void bundleRefusedAsTooLarge(int64_t rowID) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
};
