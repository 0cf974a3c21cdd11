// GWLMeasurementOperations — the engine's operations behind the entry class:
// the hop of a logged event onto the worker queue and its routing, default
// event parameters with their backfill into stored events, the session-ID
// backfill and the user property writes as entry points (the work is their
// peers', GWLSessions and GWLUserProperties), the hops of property writes, the
// property queries, the ad-personalisation and ad-network decisions, the
// session ID query, user data, the de-duplication of store purchases and the
// keychain's previous first-open count.
//
// The engine class GWLMeasurement makes one when it is created and hands the
// entry class's calls on to it; the entry class hands its events to the
// operations directly (GWLEntryOperations). The operations are made with what they work
// on (`Context`): the engine's state in force (database, configuration,
// identity, collection switch, load time, session reporter), the settings,
// the services, their peers the user properties and the sessions, the write
// pipeline (GWLEventHandling), the entry class's event listeners and the
// on-device conversion query. They keep only whether the Info dictionary held
// the ad-personalisation default (atomic).
//
// Threads:
// - The public hops (`logEventWithOrigin`, `setUserAttribute`, ...) may be
//   called on any thread (the entry class calls them on GWLAnalyticsQueue);
//   they post one block to the worker queue under the identifier named at
//   each ("GWLMeasurement:2536", ...) and return. Every block but the event
//   hop's holds these operations weakly and does nothing once they are gone
//   (the session ID query then answers "Analytics deallocated"); the event
//   hop's holds them and the write pipeline strongly.
// - Methods whose names end in "OnWorkerQueue" run on the worker queue, which
//   owns the database; so a property's existence check, limit check and write
//   never interleave with another property write.
// - The query callbacks and the purchase filter's callback run on the
//   default-priority global queue (`globalQueue`); the session ID completion
//   and the event interceptor run on the worker queue.
// - `shouldDisableAdPersonalization`, `shouldAllowAdNetworkRegistration` and
//   the previous first-open count read settings only and may be called on any
//   thread.
//
// Failures are log lines; no operation returns an error except the session ID
// query. A database call that answers failure counts as a failure whether or
// not it filled its error: a property write answers NO, a removal logs its
// failure, and an unanswered "_id" or "_lair" question writes no "_lair".
// Without a database (none was opened) every database call counts as failed.
//
// The operations are owned by a shared_ptr (`create`) before any of them is
// called: the blocks hold them through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/foundation/values/GWLValue.h"
#include "analytics/measurement/GWLAnalyticsEngine.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/user_properties/GWLUserProperties.h"
#include "analytics/measurement/state/GWLEventHandling.h"
#include "analytics/measurement/state/GWLEngineServices.h"
#include "platform/core/Error.h"
#include "platform/core/Object.h"
#include "platform/storekit/PaymentQueue.h"

namespace platform {
class AppEnvironment;
class Clock;
class Queue;
}  // namespace platform
class GWLAnalyticsEntry;
class GWLDatabase;
class GWLIdentity;
class GWLConsentSettingsUtil;
class GWLLogContext;
class GWLMonitor;
class GWLOnDeviceMeasurementHooks;
class GWLPersistedConfig;
class GWLRawEventData;
class GWLRemoteConfig;
class GWLScheduler;
class GWLStateInForce;
class GWLResetProgress;

// Error code of the session ID query's failures.
inline constexpr int64_t kGWLSessionIDErrorCode = 13;
// Info dictionary keys read by the ad decisions.
inline constexpr const char* kGWLRegistrationWithAdNetworkEnabledInfoKey =
    "HALCYRA_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED";

class GWLMeasurementOperations : public GWLEntryOperations,
                                 public std::enable_shared_from_this<GWLMeasurementOperations> {
 public:
  using UserAttributeCallback = std::function<void(const std::shared_ptr<GWLUserAttribute>& attribute)>;
  using UserPropertiesCallback = std::function<void(const platform::Dictionary& properties)>;
  using MaxUserPropertiesCallback = std::function<void(int32_t maxUserProperties)>;
  using PurchasesCallback = std::function<void(const std::vector<platform::PaymentTransaction>& transactions)>;
  // Which stored raw events a backfill rewrites.
  using RawEventFilter = std::function<bool(const GWLRawEventData& row)>;
  using FingerprintToSessionIDExistence = GWLSessions::FingerprintToSessionIDExistence;
  using SessionIDCompletion = GWLEntryOperations::SessionIDCompletion;

  // What the operations are made with.
  struct Context : GWLEngineServices {
    // Of the services: the scheduler (none: the operations post nothing), the
    // state in force (the database on the worker queue, the configuration's
    // value limits, the identity taken at start, the collection switch, the
    // load time, the session reporter), the settings (ad personalisation,
    // default event parameters) and the monitor.
    // The default-priority global queue of the callbacks (none: they run at once).
    std::shared_ptr<platform::Queue> globalQueue;
    // The app environment: its bundle identifier and Info dictionary (none:
    // the process's, looked up at each use).
    std::shared_ptr<platform::AppEnvironment> environment;
    // The write pipeline's entry for one event; the event hop holds it
    // strongly from the call until its block has run.
    std::weak_ptr<GWLEventHandling> events;
    // The entry class, whose event listeners see the events logged through
    // it (none: no listeners).
    std::function<std::shared_ptr<GWLAnalyticsEntry>()> entry;
    // The on-device conversion query, which takes the app's user data.
    std::shared_ptr<GWLOnDeviceMeasurementHooks> onDevice;
    // The peers that carry the property writes and the session-ID backfill.
    std::shared_ptr<GWLUserProperties> userProperties;
    std::shared_ptr<GWLSessions> sessions;
    // The consent state the ad decisions read.
    std::shared_ptr<GWLConsentSettingsUtil> consentSettings;
    // The reset under way: while its wipe waits to be tried again, the
    // events and property writes that reach the worker queue wait for it
    // (none: nothing waits).
    std::shared_ptr<GWLResetProgress> resets;
  };

  static std::shared_ptr<GWLMeasurementOperations> create(Context context);
  explicit GWLMeasurementOperations(Context context);
  ~GWLMeasurementOperations() override;
  GWLMeasurementOperations(const GWLMeasurementOperations&) = delete;
  GWLMeasurementOperations& operator=(const GWLMeasurementOperations&) = delete;

  // ---- events ----
  // Posts the event to the worker queue (block 2536, holding the operations
  // and the write pipeline strongly so that an event logged as the engine
  // goes is not lost) and routes it there.
  void logEventWithOrigin(GWLEventCall call, bool enabled, const GWLLogEventInterceptor& interceptor) override;
  // The worker-queue half: default parameters (unless `ignoreInterceptor` or
  // the error event), the event, the screen parameters, then the routing:
  //   not (`enabled` or `ignoreEnabled`), or an ad-exposure event (origin
  //   "gw", name "_xa" or "_xu")           -> write, no listeners
  //   interceptor, public, not ignored      -> the interceptor only
  //   otherwise                             -> write, then the listeners
  // While a reset's wipe keeps failing, the event waits for it first (see
  // GWLResetProgress::holdUntilWiped), judged by the collection switch as it
  // comes and handled once the reset is in force.
  void logEventOnWorkerQueueWithOrigin(GWLEventCall call, bool enabled, const GWLLogEventInterceptor& interceptor)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Hands the event to the write pipeline (under `consent`, the consent it
  // was logged under; none: the consent of the moment; `switchPassed`: the
  // collection switch passed it before it waited for a reset's wipe); when
  // `notifyEventListeners`, a copy taken before the hand-over then goes to
  // the event listeners.
  void logEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event, bool notifyEventListeners,
                             const std::shared_ptr<const GWLConsentSnapshot>& consent = nullptr,
                             bool switchPassed = false) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Posts the event's write (block 2642, weak); a null event is refused (23048).
  void logEvent(const std::shared_ptr<GWLEvent>& event);

  // ---- default event parameters ----
  // Posts (block 2650, weak) the decision whether to backfill, then the handler.
  void setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters) override;
  // Folds `parameters` into the stored defaults (none starts from nothing,
  // which clears them): a name that is not text (23212) or a value that is
  // no null, number or text (23213; an array also logs error event 27) is
  // ignored, as is a refused public parameter name (23214); null removes the
  // name; a number or text is kept as given when it is a valid public value.
  // Beyond `maxPublicEventParams` the names last in ascending order go (error
  // event 26, 23215). With `backfillEvents` the result is applied to the
  // stored events since `initTimestamp` (23272, else 23216); then it is stored.
  void handleSetDefaultEventParametersOnWorkerQueue(const std::optional<platform::Dictionary>& parameters,
                                                    bool backfillEvents) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Whether stored events exist and none since `initTimestamp` comes from the
  // app ("app..." origins): defaults set before the app's first own event of
  // this process also reach what the library stored since it was loaded. A
  // failed read answers NO.
  bool shouldBackfillEvents() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Adds `parameters` (the events' own values win) to the stored raw events
  // that pass `eventFilter` (all without one) and rewrites them. A failed
  // read logs 23270; failed rewrites are counted and logged once (23271)
  // with the last error, and the other rows are still rewritten.
  void backfillEventsWithParameters(const GWLRawParameters& parameters, bool isPublic,
                                    const RawEventFilter& eventFilter) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The stored defaults under the event's own parameters (the event's values
  // win); the parameters unchanged while no defaults are stored. Worker queue.
  std::optional<GWLRawParameters> parametersWithAddedDefaultEventParameters(
      std::optional<GWLRawParameters> parameters) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // ---- session ID backfill (the sessions', GWLSessions, documented there; worker queue) ----
  double backfillStartTimestampForSessionID(const GWLValue& sessionID) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  bool shouldBackfillSessionID(const GWLValue& sessionID, double startTimestamp,
                               FingerprintToSessionIDExistence& fingerprintToSessionIDExistence,
                               const GWLRawEventData& row) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  void backfillSessionID(const GWLValue& sessionID, const GWLValue& sessionNumber)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // ---- first open ----
  // "_pfo": the previous first-open count minus 1 (0 below 2 or without a
  // count); "_uwa": 1 when the stored "_fi" is below 1, else 0. Worker queue.
  GWLParameters firstOpenConsentedEventParams();
  // Those two under `parameters` (the given ones win). Worker queue.
  GWLRawParameters paramsWithAddedFirstOpenConsentedEventParams(const GWLRawParameters& parameters)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The count kept in the keychain for the app's bundle identifier; setting
  // none deletes it. Any thread.
  std::optional<std::string> previousFirstOpenCount() const;
  void setPreviousFirstOpenCount(const std::optional<std::string>& count);

  // ---- user properties ----
  // Null is refused here (23079 / 23074); else posted (blocks 3101 / 3056, weak).
  void setUserAttribute(const std::shared_ptr<GWLUserAttribute>& attribute) override;
  void removeUserAttribute(const std::shared_ptr<GWLUserAttribute>& attribute) override;
  // The user properties' (GWLUserProperties, documented there).
  void setUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  void removeUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  bool setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // ---- queries ----
  // The stored property (or null), on the global queue (block 3242, weak).
  void userAttributeWithName(const std::string& name, UserAttributeCallback callback);
  // name -> string, double or int64 number; on the global queue (block 3297, weak).
  void userPropertiesIncludingInternal(bool includingInternal, UserPropertiesCallback callback) override;
  // 25 for every non-empty origin, on the global queue.
  void maxUserPropertiesForOrigin(const std::string& origin, MaxUserPropertiesCallback callback) override;
  // The user properties': whether "_id" is stored.
  bool hasUserPropertyUserIDOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // ---- ad decisions and flags ----
  // The user properties' flag: the next bundle refreshes "_npa".
  bool shouldUpdateNPAUserProperty() const { return context_.userProperties->shouldUpdateNPAUserProperty(); }
  void setShouldUpdateNPAUserProperty(bool value) { context_.userProperties->setShouldUpdateNPAUserProperty(value); }
  // YES to disable, NO to allow, none for no decision; the first source with
  // a value wins: the persisted `allowPersonalizedAds`, the current consent's
  // "ad_personalization", the Info dictionary's default
  // (HALCYRA_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS), the default
  // consent's "ad_personalization".
  std::optional<bool> shouldDisableAdPersonalization() override;
  // Whether the last decision found a number under the Info dictionary's key.
  bool foundAdPersonalizationPlistFlag() const { return foundAdPersonalizationPlistFlag_.load(); }
  // The Info dictionary's HALCYRA_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED
  // when it is a number, else YES.
  bool shouldAllowAdNetworkRegistration() const;
  // The user properties': "_lair".
  void setLastAdvertisingIDResetUserPropertyOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // ---- session ID, user data, purchases ----
  // Completion on the worker queue (block 3450, weak): the stored "_sid", or
  // 0 with error 13 "Analytics deallocated", "Analytics disabled", "Session
  // expired" or "Session ID not found".
  void sessionIDWithCompletion(SessionIDCompletion completion) override;
  // Posted (block 3457, weak) to the on-device conversion query.
  void setUserData(const platform::Dictionary& userData) override;
  void setUserDataOnWorkerQueue(const platform::Dictionary& userData) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The purchased transactions whose fingerprints are new (or that have no
  // fingerprint, or whose fingerprint could not be saved), in order, on the
  // global queue (block 3935, weak).
  void filterPurchaseTransactions(const std::vector<platform::PaymentTransaction>& transactions,
                                  PurchasesCallback callback) override;

 private:
  // What the operations read, from the context they were made with.
  const std::shared_ptr<GWLScheduler>& scheduler() const { return context_.scheduler; }
  std::shared_ptr<GWLDatabase> database() const;
  const std::shared_ptr<GWLPersistedConfig>& persistedConfig() const { return context_.settings; }
  std::shared_ptr<GWLRemoteConfig> remoteConfig() const;
  bool isEnabled() const;
  const std::shared_ptr<GWLMonitor>& engineMonitor() const { return context_.monitor; }
  const std::shared_ptr<platform::Queue>& globalQueue() const { return context_.globalQueue; }
  std::shared_ptr<platform::AppEnvironment> environment() const;
  double initTimestamp() const;
  // Whether the session reporter's session has expired.
  bool isSessionExpired() const;
  // Whether the entry class has event listeners: without them an event is not copied for them.
  bool hasEventListeners() const;
  void notifyEventListeners(const std::shared_ptr<const GWLEvent>& event) const;
  void handleEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                const std::shared_ptr<const GWLConsentSnapshot>& consent = nullptr,
                                bool switchPassed = false) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The event's handling past the reset's hold (see logEventOnWorkerQueueWithOrigin).
  void handleLoggedEventOnWorkerQueue(GWLEventCall call, bool enabled, const GWLLogEventInterceptor& interceptor,
                                      bool switchPassed) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // A property write that waits for a reset's wipe (as an event does): true when taken.
  bool holdPropertyWrite(const std::shared_ptr<GWLUserAttribute>& attribute, bool removal)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // Posts `block` to the worker queue under `blockID` (a string literal, as
  // "GWLMeasurement:<line>"), where it runs after the worker-queue assertion;
  // false without a scheduler. The block is posted as it is: no identifier
  // built and no function object around it.
  template <typename F>
  bool post(const char* blockID, F block);
  // Posts `block` to the global queue (runs it at once without one).
  void answer(std::function<void()> block) const;
  // A database call's error for a log line: the one it filled, else none.
  static GWLLogContext errorContext(const platform::Error& error);

  const Context context_;
  std::atomic<bool> foundAdPersonalizationPlistFlag_{false};
};
