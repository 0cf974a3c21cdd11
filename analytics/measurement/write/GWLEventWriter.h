// GWLEventWriter — the engine's event writing, a stage of its own. Every
// event the engine stores passes here, on the worker queue, with the consent
// of the call it came from (the consent in force when it was logged; none:
// the consent of the moment), which its metadata is stamped under:
//
//   handleInternalEventOnWorkerQueue   an event the library made: the stored
//                                      default parameters, then as below,
//                                      then the event listeners (told of
//                                      the event handed over, stored or not)
//   handleEventOnWorkerQueue           collection switch, safelist, session
//                                      (a due one started and its "_s"
//                                      written here first), subscription
//                                      de-duplication, rollout
//                                      session start, app exception, session
//                                      start, editing; then for the event and
//                                      each event editing created:
//   writeEventOnWorkerQueue            conditional user properties, then for
//                                      the event and each triggered event:
//   writeFilteredEventOnWorkerQueue    blocklist, then one exclusive
//                                      transaction: lifetime value, daily
//                                      limits, real-time decision, counters,
//                                      and `writeEvent` (aggregates, the
//                                      "_lair" property through the user
//                                      properties, metadata bundle, raw
//                                      event); all or nothing
//
// Every step's outcome is a log line to the monitor it was made with;
// nothing is answered to the caller. After an event (and what editing made
// of it) the engine's upload schedule is brought up to date.
//
// It is made once per engine with what it talks to: the persisted settings,
// scheduler, clock and monitor, the state in force (collection switch,
// database, configuration), the device facts, the purchase and on-device
// measurement seams, the conditional user properties, the event editing, the
// event listeners and the tracking-authorisation answer, and its peers below
// it: the sessions, the user properties, the consent stamping (which reads
// the identity from the state in force) and the upload schedule. It asks
// nothing of the engine.
//
// Threads: the worker queue's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/values/GWLEventParameters.h"
#include "analytics/measurement/state/GWLEngineServices.h"
#include "analytics/measurement/state/GWLEventHandling.h"
#include "analytics/measurement/state/GWLInternalEventHandling.h"

class GWLConditionalUserPropertyControlling;
class GWLDailyCounts;
class GWLDatabase;
class GWLEnvironmentInfo;
class GWLEvent;
class GWLEventEditingRuntime;
class GWLMonitor;
class GWLOnDeviceMeasurementHooks;
class GWLPBMeasurementBundle;
class GWLPersistedConfig;
class GWLPurchaseHooks;
class GWLRemoteConfig;
class GWLScheduler;
class GWLConsentStamping;
class GWLSessions;
class GWLStateInForce;
class GWLUploadScheduling;
class GWLUserAttribute;
class GWLUserProperties;
struct GWLConsentSnapshot;
class GWLValue;
namespace platform {
class Clock;
}  // namespace platform

class GWLEventWriter : public GWLEventHandling,
                       public GWLInternalEventHandling,
                       public std::enable_shared_from_this<GWLEventWriter> {
 public:
  using Consent = std::shared_ptr<const GWLConsentSnapshot>;
  using EventListeners = std::function<void(const std::shared_ptr<const GWLEvent>& event)>;
  // The event-editing program that goes with the engine's configuration, or null.
  using EventEditing = std::function<std::shared_ptr<GWLEventEditingRuntime>(const GWLRemoteConfig& engineConfig)>;

  struct Context : GWLEngineServices {
    // Of the services: all of them (no settings: nothing kept).
    std::shared_ptr<GWLEnvironmentInfo> environment;  // the device facts of the metadata
    std::shared_ptr<GWLPurchaseHooks> purchases;
    std::shared_ptr<GWLOnDeviceMeasurementHooks> onDevice;
    // The app's bundle identifier: the keychain's previous first-open count is kept under it.
    std::string bundleIdentifier;
    // The event names that pass (empty: every event passes).
    std::unordered_set<std::string> safelist;
    // Sees every event written first; null: none.
    std::shared_ptr<GWLConditionalUserPropertyControlling> conditionalProperties;
    // Null: the engine's configuration's own program (none before the start
    // made that configuration).
    EventEditing eventEditing;
    // Told of each internal event handed over; null: nobody listens.
    EventListeners eventListeners;
    // Whether the platform's tracking-authorisation class is present; null: absent.
    std::function<bool()> hasTrackingAuthorizationClass;
    // The upload schedule, updated after each event stored.
    std::shared_ptr<GWLUploadScheduling> uploads;
    // The sessions: expiry, activity, a due session's start, their
    // properties and the session ID backfill.
    std::shared_ptr<GWLSessions> sessions;
    // The user properties: the "_lair" property.
    std::shared_ptr<GWLUserProperties> userProperties;
    // The identity and consent stamped on each raw event's metadata; the
    // identity's refresh before each event, and its advertising-ID reset.
    std::shared_ptr<GWLConsentStamping> consent;
  };

  static std::shared_ptr<GWLEventWriter> create(Context context);
  ~GWLEventWriter() override;
  GWLEventWriter(const GWLEventWriter&) = delete;
  GWLEventWriter& operator=(const GWLEventWriter&) = delete;

  // `consent` (here and below): the consent of the call the event came from;
  // none: the consent of the moment.
  void handleInternalEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event, const Consent& consent)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  void handleInternalEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    handleInternalEventOnWorkerQueue(event, nullptr);
  }
  // handleInternalEventOnWorkerQueue, with `storeWithEvent` run first inside
  // the transaction that stores the event (before its metadata is made), so
  // that what it stores is kept exactly when the event's write is: false from
  // it, or any failure of the write, rolls both back. When the handling ends
  // the event before its write (collection off, safelist, blocklist),
  // `storeWithEvent` runs on its own afterwards. Answers whether what it
  // stored was kept.
  [[nodiscard]] bool handleInternalEventWithStoreOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                               const std::function<bool()>& storeWithEvent,
                                                               const Consent& consent)
                                                                   ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  [[nodiscard]] bool handleInternalEventWithStoreOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                               const std::function<bool()>& storeWithEvent)
                                                                   ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    return handleInternalEventWithStoreOnWorkerQueue(event, storeWithEvent, nullptr);
  }
  // An event logged through the operations (GWLEventHandling), and one under
  // the consent of the moment.
  void handleEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event, const Consent& consent)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  void handleEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    handleEventOnWorkerQueue(event, nullptr);
  }
  void handleHeldEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event, const Consent& consent)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  void writeEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event, const Consent& consent = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  void writeFilteredEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event, const Consent& consent = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Inside the event's transaction: false rolls it back.
  [[nodiscard]] bool writeEvent(const std::shared_ptr<GWLEvent>& event, bool isPublicEvent, bool isRealtime,
                                const Consent& consent = nullptr) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The metadata bundle of a raw event written now with these user properties
  // (identity, device facts, identifiers under consent), without the
  // on-device values.
  std::shared_ptr<GWLPBMeasurementBundle> createRawEventMetadataWithUserAttributes(
      const std::vector<std::shared_ptr<GWLUserAttribute>>& userAttributes, const Consent& consent = nullptr)
          ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The whole metadata a raw event written now is stored under, made afresh
  // from the database's user properties and on-device values: what
  // createRawEventMetadataWithUserAttributes makes, with the on-device values
  // and the linkage flags. Null when the user properties cannot be read (the
  // failure is not reported). `writeEvent` stores the bytes of the metadata it
  // made last for as long as everything that metadata was made from reads the
  // same; this is what it would make (the identifiers refreshed first, as
  // for an event).
  std::shared_ptr<GWLPBMeasurementBundle> rawEventMetadataMadeNow(const Consent& consent = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // ---- the engine's start, while it waits to be tried again ----
  // Between these two, the events handed to handleEventOnWorkerQueue while
  // collection is on and there is no database (none of which can be stored)
  // are counted; the second answers how many and stops counting.
  void countEventsWithoutDatabase() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  int64_t endCountingEventsWithoutDatabase() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // The handling of one event, from the collection switch on (passed
  // already: `switchPassed`).
  void handleEvent(const std::shared_ptr<GWLEvent>& given, const Consent& consent, bool switchPassed)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The handling steps. Null / false ends the event.
  std::shared_ptr<GWLEvent> eventAfterSafelistingEvent(const std::shared_ptr<GWLEvent>& event);
  // In background: an "extend_session" event extends the session, or starts
  // a new one when it has expired (its "_s" written under `consent`).
  void processSessionFromEvent(const GWLEvent& event, const Consent& consent = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  bool dedupeSubscriptionEvent(const GWLEvent& event) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  bool shouldDropDuplicatedSessionStartWithRolloutEvent(const GWLEvent& event)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  std::shared_ptr<GWLEvent> appExceptionEventWithCorvaneFeatureRollouts(const std::shared_ptr<GWLEvent>& event)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  void writeSessionStartEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event, const Consent& consent = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Inside the transaction: a purchase event's lifetime value is recorded.
  [[nodiscard]] bool updateLifetimeValueWithEvent(const GWLEvent& event) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Counts the event in `dailyCounts` (moved to today first); whether it is kept.
  bool shouldProcessEvent(const GWLEvent& event, GWLDailyCounts& dailyCounts, bool isPublicEvent)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Sets or clears the event's real-time and debug marks; whether it is real-time.
  bool isRealtimeEvent(GWLEvent& event, const GWLDailyCounts& dailyCounts) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  void maybeAddDebugAndRealtimeParameters(GWLEvent& event);
  // Posts the "_fx" event (block 1025).
  void logFirstOpenConsentedEvent(double timestamp) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The "_fx" event's own parameters (GWLFirstOpenConsentedEventParams) for
  // the app's previous first-open count and the stored "_fi".
  GWLParameters firstOpenConsentedEventParams() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

 private:
  // Everything a raw event's metadata is made from, read for each event
  // (MetadataInputs in the implementation), and the metadata made last with
  // the inputs it was made from.
  struct MetadataInputs;
  struct KeptMetadata;
  // Reads the inputs in the order the metadata is made, reporting what the
  // making reports; nullopt when the user properties cannot be read (23067
  // reported with the name of `event`, when given).
  std::optional<MetadataInputs> readMetadataInputs(GWLDatabase& db, const std::string* event, const Consent& consent)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The inputs of createRawEventMetadataWithUserAttributes given the user
  // properties (the stored "_npa" read from `db`, when given).
  void readBundleInputs(MetadataInputs& inputs, GWLDatabase* db, const Consent& consent)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The steps of one event's transaction with the database and configuration
  // the event's write took once (the public ones read them from the state).
  bool shouldProcessEvent(const GWLEvent& event, GWLDailyCounts& dailyCounts, bool isPublicEvent, GWLDatabase* db,
                          const GWLRemoteConfig& config) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  bool isRealtimeEvent(GWLEvent& event, const GWLDailyCounts& dailyCounts, const GWLRemoteConfig& config)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  [[nodiscard]] bool writeEvent(const std::shared_ptr<GWLEvent>& event, bool isPublicEvent, bool isRealtime,
                                GWLDatabase& db, const GWLRemoteConfig& config, const Consent& consent)
                                    ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The metadata made from `inputs` alone (nothing else is read), but for a
  // stamping that does not read ahead, which stamps it now under `consent`.
  std::shared_ptr<GWLPBMeasurementBundle> makeMetadata(const MetadataInputs& inputs, const Consent& consent)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The identity's refresh, once for each event before its metadata is made.
  void updateIdentifiers();

  explicit GWLEventWriter(Context context);
  double now() const;
  // The editing program for the next event, or null.
  std::shared_ptr<GWLEventEditingRuntime> eventEditingRuntime() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  void report(const GWLAnalyticsReport& line) const;
  void report(const GWLAnalyticsReport& line, const GWLLogContext& context) const;
  void report(const GWLAnalyticsReport& line, const GWLLogContext& context1, const GWLLogContext& context2) const;

  const Context context_;
  // The worker queue's: what the next event's transaction stores first, and
  // whether that transaction kept it (none until one ran).
  std::function<bool()> storeWithNextEvent_ ABSL_GUARDED_BY(kGWLWorkerQueue);
  std::optional<bool> storedWithEvent_ ABSL_GUARDED_BY(kGWLWorkerQueue);
  // The worker queue's: the metadata made last; none before the first event
  // or while it cannot be kept.
  std::unique_ptr<KeptMetadata> keptMetadata_ ABSL_GUARDED_BY(kGWLWorkerQueue);
  // The worker queue's: whether the events without a database are counted, and their count.
  bool countingEventsWithoutDatabase_ ABSL_GUARDED_BY(kGWLWorkerQueue) = false;
  int64_t eventsWithoutDatabase_ ABSL_GUARDED_BY(kGWLWorkerQueue) = 0;
};

// The stored default event parameters under `parameters` (the event's own
// values win); `parameters` unchanged while none are stored (or without settings).
std::optional<GWLRawParameters> GWLParametersWithAddedDefaultEventParameters(const GWLPersistedConfig* settings,
                                                                             std::optional<GWLRawParameters> parameters);

// The consented first open's own parameters: "_pfo", the previous first-open
// count minus 1 (0 below 2 or without a count; the count is text, read as the
// platform reads an integer from text); "_uwa", 1 when the stored "_fi" is
// below 1, else 0 (also without a database).
GWLParameters GWLFirstOpenConsentedEventParams(const std::optional<std::string>& previousFirstOpenCount,
                                               GWLDatabase* database);
