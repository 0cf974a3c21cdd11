// GWLBundler — the engine's bundling, a stage of its own. A pass turns the
// oldest run of raw events that share one stored metadata bundle into one
// upload bundle, inside one database transaction:
//
//   read          the run: consecutive row IDs, one clock hour, at most
//                 `uploadMaxEventsPerBundle` events below
//                 `uploadMaxSizeLimitBytes` (the first always taken)
//   process       blocklists, daily conversion and real-time limits,
//                 purchase parameters
//   sessions      "_s" clears session-scoped audience results and session
//                 counts; "_et" sums go into "_lte" and "_se"
//   consent       an analytics-storage change between bundles snapshots or
//                 restores the event aggregates
//   aggregates    per-name counts, previous timestamps, customer type,
//                 audience event filters
//   sampling      events with a configured rate are thinned out
//   complete      events, campaign, app metadata indexes, "_npa", PSM
//                 stripping, audience results, bundle metadata; an event
//                 that still carries what its row stored takes its wire
//                 form from the stored bytes (its name and times written
//                 after them), any other is encoded in full
//   queue         the bundle goes to the upload queue and the consumed raw
//                 events (and their metadata, once unused) are deleted
//
// A failure rolls the whole pass back. The settings the pass writes outside
// the database (the previous bundle's consent signals, the time of the last
// health sample, the cleared "_npa" refresh flag) take effect only when the
// transaction commits. A raw-event or metadata row whose bytes cannot be
// read is deleted with a "Data loss" report and the pass goes on, so one
// damaged row never holds back what was stored after it; database read and
// write errors still end the pass, to be retried.
//
// One bundler is made with the engine, which owns it. At each pass it reads
// the database, the audience evaluator and the configuration from the state
// in force; it is handed the persisted settings, clock, monitors, the
// readers of consent and of the identity's app ID, the app's bundle
// identifier, and its peers: the sampling stage GWLEventSampler, and the
// user-properties stage GWLUserProperties, which writes the engagement
// properties ("_lte", "_se") and refreshes "_npa" when it asks for that.
//
// Threads: the worker queue's, like the peers' steps it takes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLMonitorLevels.h"
#include "analytics/measurement/sampling/GWLEventSampler.h"
#include "analytics/measurement/state/GWLEngineServices.h"
#include "platform/core/Error.h"

class GWLAudienceEvaluating;
class GWLAudienceTimestampsCache;
class GWLDailyCounts;
class GWLDatabase;
class GWLEvent;
class GWLMonitor;
class GWLNetworkRequestGate;
class GWLPBEvent;
class GWLPBMeasurementBundle;
class GWLPBUserAttribute;
class GWLPersistedConfig;
class GWLRawEventData;
class GWLRemoteConfig;
class GWLStateInForce;
class GWLUserAttribute;
class GWLUserProperties;
namespace platform {
class Clock;
class Queue;
}  // namespace platform

// ---- bundling reports ----
inline constexpr GWLAnalyticsReport kGWLBundlingNextMetadataFailedReport{
    kGWLLevelErrorSampled, 23095, "Unable to fetch next event metadata. Error"};
inline constexpr GWLAnalyticsReport kGWLBundlingFilterRawEventFailedReport{kGWLLevelWarningSampled, 23096,
                                                                           "Failed to filter raw event. Error"};
inline constexpr GWLAnalyticsReport kGWLBundlingRawEventExpectedReport{
    kGWLLevelErrorSampled, 23097, "Inconsistent state, raw event is expected. Error"};
inline constexpr GWLAnalyticsReport kGWLBundlingMetadataFailedReport{
    kGWLLevelErrorSampled, 23098, "Unable to fetch event metadata. Metadata fingerprint, error"};
inline constexpr GWLAnalyticsReport kGWLBundlingRejectedEventReport{kGWLLevelWarningSampled, 23099,
                                                                    "Rejected event. Event name"};
inline constexpr GWLAnalyticsReport kGWLBundlingRejectedAllReport{kGWLLevelWarningSampled, 23100,
                                                                  "Rejected all events."};
inline constexpr GWLAnalyticsReport kGWLBundlingDailyCountsQueryFailedReport{
    kGWLLevelErrorSampled, 23101, "Failed to query daily event counts. Error"};
inline constexpr GWLAnalyticsReport kGWLBundlingTooManyConversionsReport{
    kGWLLevelWarning, 23102, "Too many conversion events. Not logging event as conversion. Name, limit"};
inline constexpr GWLAnalyticsReport kGWLBundlingRealtimeUnderLimitReport{
    kGWLLevelDebug, 23103,
    "Event is under real-time event count daily limit. Marking the event as real-time. Event name, parameters"};
inline constexpr GWLAnalyticsReport kGWLBundlingRealtimeOverLimitReport{
    kGWLLevelWarningSampled, 23104,
    "Number of real-time events is over the real-time event count daily limit. Event is no longer real-time. Event "
    "name, parameters"};
inline constexpr GWLAnalyticsReport kGWLBundlingRealtimeUnlimitedReport{
    kGWLLevelDebug, 23105,
    "Event is not subject to real-time event count daily limit. Marking an event as real-time. Event name, "
    "parameters"};
inline constexpr GWLAnalyticsReport kGWLBundlingDailyCountsUpdateFailedReport{
    kGWLLevelErrorSilent, 23106, "Failed to update daily event counts. Name, error"};
inline constexpr GWLAnalyticsReport kGWLBundlingAggregatesQueryFailedReport{
    kGWLLevelErrorSampled, 23107, "Failed to query event aggregates. Name, error"};
inline constexpr GWLAnalyticsReport kGWLBundlingAggregatesUpdateFailedReport{
    kGWLLevelErrorSampled, 23108, "Failed to update event aggregates. Error"};
// A stored row that cannot be read is given up (deleted) so that the rows after it can be bundled.
inline constexpr GWLAnalyticsReport kGWLBundlingRawEventDataLossReport{
    kGWLLevelErrorSampled, 23109, "Data loss. Unreadable raw event deleted. RowID, error"};
inline constexpr GWLAnalyticsReport kGWLBundlingMetadataDataLossReport{
    kGWLLevelErrorSampled, 23110,
    "Data loss. Unreadable event metadata; its raw events deleted. Metadata fingerprint, last RowID"};
inline constexpr GWLAnalyticsReport kGWLBundlingAppMetadataQueryFailedReport{
    kGWLLevelErrorSampled, 23111, "Unable to fetch app metadata for bundling events. Error"};
inline constexpr GWLAnalyticsReport kGWLBundlingAppMetadataUpdateFailedReport{
    kGWLLevelErrorSampled, 23112, "Unable to update the app metadata. Error"};
inline constexpr GWLAnalyticsReport kGWLBundlingAudienceResultsFailedReport{
    kGWLLevelErrorSampled, 23113, "Unable to read audience evaluation results"};
inline constexpr GWLAnalyticsReport kGWLBundlingInsertBundleFailedReport{kGWLLevelErrorSampled, 23115,
                                                                         "Unable to insert bundle. Error"};
inline constexpr GWLAnalyticsReport kGWLBundlingBundleQueuedReport{
    kGWLLevelDebug, 23116, "Bundle added to the upload queue. BundleID, timestamp (ms)"};
inline constexpr GWLAnalyticsReport kGWLBundlingDeleteRawEventsFailedReport{
    kGWLLevelErrorSampled, 23119, "Unable to delete raw events. RowID, error"};
inline constexpr GWLAnalyticsReport kGWLBundlingRawEventExistenceFailedReport{
    kGWLLevelErrorSampled, 23120, "Unable to query existence of raw event. Metadata, error"};
inline constexpr GWLAnalyticsReport kGWLBundlingDeleteMetadataFailedReport{
    kGWLLevelErrorSampled, 23121, "Unable to delete raw event metadata. Metadata, error"};
inline constexpr GWLAnalyticsReport kGWLBundlingNoEventsAfterSamplingReport{
    kGWLLevelWarningSilent, 23159, "No events left after sampling. Dropping bundle"};
inline constexpr GWLAnalyticsReport kGWLBundlingClearSessionCountsFailedReport{
    kGWLLevelErrorSampled, 23185, "Failed to clear event session counts. Error"};
inline constexpr GWLAnalyticsReport kGWLBundlingNegativeEngagementReport{kGWLLevelErrorSilent, 23186,
                                                                         "User engagement time is negative."};
inline constexpr GWLAnalyticsReport kGWLBundlingEngagementQueryFailedReport{
    kGWLLevelErrorSampled, 23187, "Failed to query for user engagement user property. Name, error"};
inline constexpr GWLAnalyticsReport kGWLBundlingDeleteSessionEngagementFailedReport{
    kGWLLevelErrorSampled, 23188, "Unable to delete session engagement property on session start. Error"};
inline constexpr int64_t kGWLBundlingConsentDescriptionCode = 23221;  // kGWLLevelVerbose
inline constexpr GWLAnalyticsReport kGWLBundlingSnapshotFailedReport{kGWLLevelWarningSampled, 23266,
                                                                     "Unable to create table snapshot. Error"};
inline constexpr GWLAnalyticsReport kGWLBundlingRestoreFailedReport{kGWLLevelWarningSampled, 23267,
                                                                    "Unable to restore from table snapshot. Error"};
inline constexpr GWLAnalyticsReport kGWLBundlingAllAggregatesFailedReport{
    kGWLLevelErrorSampled, 23274, "Failed to query all event aggregates. Error"};

// Deletes the raw events up to `maxRowID` and, once none of `fingerprint`
// remains, its metadata row. False (reported to `monitor`) on any database error.
bool GWLDeleteConsumedRawEvents(GWLDatabase& database, int64_t maxRowID, int64_t fingerprint, GWLMonitor& monitor);
// The user properties without those whose names begin with "_psm".
std::vector<std::shared_ptr<GWLPBUserAttribute>> GWLUserAttributesWithoutPSM(
    std::span<const std::shared_ptr<GWLPBUserAttribute>> attributes);
// Whether any event is marked real-time.
bool GWLContainsRealtimeEvent(std::span<const std::shared_ptr<GWLEvent>> events);

class GWLBundler {
 public:
  using RawEvents = std::vector<std::shared_ptr<GWLRawEventData>>;
  using Events = std::vector<std::shared_ptr<GWLEvent>>;
  using ProtoEvents = std::vector<std::shared_ptr<GWLPBEvent>>;

  // The consent in force: the analytics and ad storage decisions, and the
  // description each queued bundle reports. A missing reader answers "not
  // denied" (an empty description).
  struct Consent {
    std::function<bool()> isAnalyticsStorageDenied;
    std::function<bool()> isAdStorageDenied;
    std::function<std::string()> description;
  };

  struct Context : GWLEngineServices {
    // Of the services: the state in force (no database: nothing to bundle;
    // no audience evaluator: no audiences), read at each pass, the settings,
    // clock, monitor and worker queue.
    // The library's monitor (the class accessor's), which the deletion of
    // consumed raw events reports to.
    std::shared_ptr<GWLMonitor> libraryMonitor;
    // The sampling stage a pass thins its events out with.
    std::shared_ptr<GWLEventSampler> sampler;
    Consent consent;
    // The app ID a bundle without one gets: the identity in force's (empty:
    // none; a missing reader has none), else the app's bundle identifier.
    std::function<std::string()> identityAppID;
    std::string bundleIdentifier;
    // The engine's one network request at a time: a queued bundle resumes
    // suspended uploads there. Null: nothing to resume.
    std::shared_ptr<GWLNetworkRequestGate> gate;
    // The user-properties stage (never null): a pass writes "_lte" and "_se"
    // through it, and refreshes "_npa" when its flag asks for that.
    std::shared_ptr<GWLUserProperties> userProperties;
  };

  static std::shared_ptr<GWLBundler> create(Context context);
  ~GWLBundler();
  GWLBundler(const GWLBundler&) = delete;
  GWLBundler& operator=(const GWLBundler&) = delete;

  // Builds and queues at most one bundle from the oldest raw events that
  // share one metadata bundle, in one transaction; true when raw events were
  // consumed (a bundle was queued, or sampling left nothing and they went).
  bool bundleRawEvents() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The next run of one fingerprint's raw events that fits in one bundle:
  // consecutive row IDs of one clock hour, at most `uploadMaxEventsPerBundle`
  // events below `uploadMaxSizeLimitBytes` (the first always fits). Nullopt
  // on a read error. A first row that cannot be read is named in
  // `damagedRowID` (and nothing is answered).
  std::optional<RawEvents> rawEventsWithMetadataFingerprint(int64_t fingerprint,
                                                            std::optional<int64_t>* damagedRowID = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Rejection, daily conversion and real-time limits, purchases: the events
  // to bundle (empty when all were rejected and deleted), nullopt on error.
  std::optional<Events> processRawEvents(const RawEvents& rawEvents, int64_t fingerprint)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  std::shared_ptr<GWLRawEventData> internalEventFromPublicEvent(const std::shared_ptr<GWLRawEventData>& rawEvent);
  std::shared_ptr<GWLRawEventData> processInAppPurchaseEvent(const std::shared_ptr<GWLRawEventData>& rawEvent);
  std::shared_ptr<GWLRawEventData> validateAutomaticInAppPurchaseEvent(
      const std::shared_ptr<GWLRawEventData>& rawEvent);
  std::shared_ptr<GWLRawEventData> processManualInAppPurchaseEvent(const std::shared_ptr<GWLRawEventData>& rawEvent);
  // True when the daily counts changed.
  bool checkConversion(const std::shared_ptr<GWLRawEventData>& rawEvent, GWLDailyCounts& dailyCounts)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  bool checkRealtime(const std::shared_ptr<GWLRawEventData>& rawEvent, GWLDailyCounts& dailyCounts)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Session start and engagement of the raw events (side effects only; answers none).
  std::optional<double> evaluationTimeFromRawEvents(const RawEvents& rawEvents, GWLPBMeasurementBundle& bundle)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  void handleAnalyticsStorageConsentTransitions(const GWLPBMeasurementBundle& bundle)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The events, each with its previous timestamp, after their aggregates
  // (and, when allowed, the audiences' event filters) took them in.
  std::optional<Events> eventsAfterUpdatingEventAggregates(const Events& events,
                                                           const std::shared_ptr<GWLAudienceTimestampsCache>& cache,
                                                           bool allowEventFilterEvaluation)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  std::shared_ptr<GWLEvent> purchaseEventWithCustomerTypeParam(const std::shared_ptr<GWLEvent>& event)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  bool updateAppMetadataForBundle(GWLPBMeasurementBundle& bundle, double bundleStartTimestamp,
                                  double bundleEndTimestamp) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  bool updateUserEngagement(int64_t milliseconds, GWLPBMeasurementBundle& bundle, bool sessionScoped)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  void addBundleMetadataIntoBundle(GWLPBMeasurementBundle& bundle, double bundleStartTimestamp,
                                   double bundleEndTimestamp) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The sampling stage the bundler was handed.
  const std::shared_ptr<GWLEventSampler>& sampler() const { return context_.sampler; }

 private:
  // Settings a pass writes, kept until its transaction commits; and what it
  // reads of the state in force, which stands still while the pass runs on
  // the worker queue, taken once.
  struct PassSettings {
    std::optional<std::optional<std::string>> previousBundledConsentSignals;
    std::optional<double> lastMonitorDataSampledTimestamp;
    bool clearNPAUpdateFlag = false;
    std::shared_ptr<GWLDatabase> database;
    std::shared_ptr<GWLAudienceEvaluating> audience;
    std::shared_ptr<GWLRemoteConfig> config;
    // The configuration's custom-conversion mark, by event name, and the
    // entry last asked for.
    std::map<std::string, bool, std::less<>> customConversions;
    const std::pair<const std::string, bool>* lastCustomConversion = nullptr;
  };
  // The stored bytes of the raw events a pass read, by event (GWLBundler.cc).
  struct StoredForms;

  explicit GWLBundler(Context context);
  [[nodiscard]] bool bundleRawEventsInTransaction(GWLDatabase& database, bool& bundleCreated)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // rawEventsWithMetadataFingerprint, keeping each taken row's stored bytes
  // in `storedForms` when one is given.
  std::optional<RawEvents> readRawEvents(int64_t fingerprint, std::optional<int64_t>* damagedRowID,
                                         StoredForms* storedForms) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // updateAppMetadataForBundle for a bundle of `eventCount` events.
  bool updateAppMetadata(GWLPBMeasurementBundle& bundle, size_t eventCount, double bundleStartTimestamp,
                         double bundleEndTimestamp) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  bool isCustomConversion(const GWLRemoteConfig& config, const std::string& name)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // checkConversion and checkRealtime of one event: the conversion check
  // sets `conversion` to what it found the event to be when it asked, and
  // the real-time check asks only when that is not known (nullopt).
  bool checkConversion(GWLEvent& event, GWLDailyCounts& dailyCounts, std::optional<bool>& conversion)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  bool checkRealtime(GWLEvent& event, std::optional<bool> conversion, GWLDailyCounts& dailyCounts)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The events' wire forms as items of a bundle's list, in order (see
  // bundleRawEventsInTransaction); nullopt when one does not encode.
  static std::optional<std::vector<uint8_t>> encodedEventItems(const Events& events, const StoredForms& stored);
  // The state in force's database, audience evaluator and configuration (never null).
  std::shared_ptr<GWLDatabase> database() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  std::shared_ptr<GWLAudienceEvaluating> audience() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  std::shared_ptr<GWLRemoteConfig> remoteConfig() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The identity's app ID, else the bundle identifier; empty when neither is known.
  std::string appID() const;
  double now() const;
  [[nodiscard]] bool deleteConsumedRawEvents(GWLDatabase& database, int64_t maxRowID, int64_t fingerprint) const;

  const Context context_;
  std::optional<PassSettings> pass_ ABSL_GUARDED_BY(kGWLWorkerQueue);  // while a pass runs
  // The stored bytes of the pass's raw events; kept between passes for its memory.
  std::unique_ptr<StoredForms> storedForms_ ABSL_GUARDED_BY(kGWLWorkerQueue);
  // The raw events' list of the last pass, emptied; kept between passes for its memory.
  RawEvents spareRawEvents_ ABSL_GUARDED_BY(kGWLWorkerQueue);
};
