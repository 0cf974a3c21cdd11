// GWLAutomaticEvents — the events and internal user properties the engine
// makes by itself, origin "auto", a stage of its own: the first open (once
// per install, "_fot" marks it) with its property checks, the session at
// launch, the session properties a session expiry removes, app and OS
// updates with the version before, "_npa" and the ad-personalisation consent
// it implies, the consent defaults of the configuration, the legacy "_hbraid"
// property, the session-number backfill, the first-open time and the
// attributes of a file.
//
// It is made over the engine's database with what it talks to below the
// engine (settings, scheduler, notification centre, clock, monitor, the
// purchase and deep-link seams, the ad network, the device facts); what it
// needs of the engine and the layers around it (the configuration in force,
// the write pipeline, user property writes, the session reporter, identity,
// entry class and consent state) it asks through `Engine`, held weakly.
//
// Threads: the methods whose names end in "OnWorkerQueue", and the
// database's steps, run on the worker queue; `reportSessionStart` posts to
// it. `fileAttributesForPath`, `isVersionSameAsOriginalVersion` and
// `timestampMillisRoundedUpToNextHour` may be called on any thread. The
// scene-will-connect observer's token is kept under `observerMutex_`.
#pragma once

#include <absl/base/thread_annotations.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/foundation/values/GWLValue.h"
#include "platform/core/Object.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/util/Mutex.h"

struct GWLAnalyticsReport;
class GWLDatabase;
class GWLDeepLinkHooks;
class GWLEnvironmentInfo;
class GWLEvent;
class GWLMonitor;
class GWLPersistedConfig;
class GWLPurchaseHooks;
class GWLRemoteConfig;
class GWLScheduler;
class GWLUserAttribute;
struct GWLValueLimits;
namespace platform {
class Clock;
class SKAdNetworkRegistering;
}  // namespace platform

class GWLAutomaticEvents : public std::enable_shared_from_this<GWLAutomaticEvents> {
 public:
  // Where an ad-personalisation consent that "_npa" implied came from (the
  // consent's diagnostic digit).
  enum class AdPersonalizationSource {
    kNone,              // "_npa" went with the setting
    kPersistedSetting,  // the app's setting in the persisted settings
    kInfoDictionary,    // the Info dictionary's default
    kDefaultConsent,    // the default consent
  };

  // What the stage asks of the engine. Called on the thread of the stage's
  // method that asks.
  class Engine {
   public:
    virtual ~Engine() = default;
    // The configuration in force, and the engine's start time (a reset moves it).
    virtual std::shared_ptr<GWLRemoteConfig> remoteConfig() const = 0;
    virtual double initTimestamp() const = 0;

    // The engine's own steps, which a subclass of the engine may replace.
    virtual void handleInternalEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event)
        ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
    // The same, with `storeWithEvent` run inside the transaction that stores
    // the event, so that both are kept or neither (when the event is ended
    // before its write, it runs on its own); whether what it stored was kept.
    virtual bool handleInternalEventWithStoreOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                           const std::function<bool()>& storeWithEvent)
                                                               ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
    virtual void setUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
        ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
    virtual void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                            const GWLRawParameters& parameters) = 0;
    virtual GWLParameters screenParameters() const = 0;
    virtual void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground)
        ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
    virtual void removeSessionUserPropertiesOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
    virtual void updateAdPersonalizationConsentFromNPAValue(int64_t value) = 0;

    // The session reporter's: whether its session has expired; whether a new
    // one is due (counting it when it is), and its "_sid" and "_sno"; the "_s"
    // event of a session the engine starts.
    virtual bool isSessionExpired() const = 0;
    virtual bool startNewSessionIfDue() = 0;
    virtual std::shared_ptr<GWLUserAttribute> sessionIDPropertyWithTimestamp(double timestamp) = 0;
    virtual std::shared_ptr<GWLUserAttribute> sessionNumberProperty() = 0;
    virtual std::shared_ptr<GWLEvent> sessionStartEvent(int64_t sessionNumber, bool inBackground, double timestamp,
                                                        const GWLParameters& screenParameters,
                                                        const GWLValueLimits& limits) = 0;

    // The installation: the keychain's previous first-open count, the
    // platform app ID before the last wipe-out, the running app version.
    virtual std::optional<std::string> previousFirstOpenCount() const = 0;
    virtual void setPreviousFirstOpenCount(const std::optional<std::string>& count) = 0;
    virtual std::optional<std::string> previousQRXAppID() const = 0;
    virtual std::optional<std::string> appVersion() const = 0;
    // The entry class's deferred collection: whether it is on; switching it off.
    virtual bool isAnalyticsCollectionDeferred() const = 0;
    virtual void endDeferredAnalyticsCollection() = 0;

    // The ad decisions: registration with the ad network; the app's
    // ad-personalisation wish (true to disable, none without one) and
    // whether the Info dictionary gave it; asking the next bundle to refresh "_npa".
    virtual bool shouldAllowAdNetworkRegistration() const = 0;
    virtual std::optional<bool> shouldDisableAdPersonalization() = 0;
    virtual bool foundAdPersonalizationPlistFlag() const = 0;
    virtual void setShouldUpdateNPAUserProperty(bool value) = 0;

    // The consent state: the ad-personalisation consent in force; the
    // current consent's "ad_personalization" as a signal character ('0'
    // denied, '1' granted), none when it has none; whether the default
    // consent has one; an update of the current consent; the diagnostic
    // digit of "ad_personalization"; the configuration's defaults and
    // delegations, and its regional defaults.
    virtual std::optional<bool> adPersonalizationConsent() const = 0;
    virtual std::optional<char> adPersonalizationConsentSignal() const = 0;
    virtual bool hasDefaultAdPersonalizationConsent() const = 0;
    virtual void updateConsentSettings(const platform::Dictionary& settings) = 0;
    virtual void setAdPersonalizationDiagnosticSource(AdPersonalizationSource source) = 0;
    virtual void setConsentDefaults(const platform::Dictionary& defaults, const platform::Dictionary& delegations) = 0;
    virtual void setRegionalConsentDefaults(const std::optional<platform::Dictionary>& regional) = 0;
  };

  struct Context {
    std::shared_ptr<GWLDatabase> database;         // null: every database step fails ("Database not open")
    std::shared_ptr<GWLPersistedConfig> settings;  // null: nothing read or written there
    std::shared_ptr<GWLScheduler> scheduler;       // the worker queue's
    std::shared_ptr<platform::NotificationCenter> notificationCenter;
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<GWLMonitor> monitor;
    std::shared_ptr<GWLPurchaseHooks> purchases;
    std::shared_ptr<GWLDeepLinkHooks> deepLinks;
    std::shared_ptr<platform::SKAdNetworkRegistering> adNetwork;
    std::shared_ptr<GWLEnvironmentInfo> environmentInfo;  // the device's OS version
    // Held weakly: the engine owns the stage.
    std::weak_ptr<Engine> engine;
  };

  static std::shared_ptr<GWLAutomaticEvents> create(Context context);
  ~GWLAutomaticEvents();
  GWLAutomaticEvents(const GWLAutomaticEvents&) = delete;
  GWLAutomaticEvents& operator=(const GWLAutomaticEvents&) = delete;

  // The database it was made over.
  const std::shared_ptr<GWLDatabase>& database() const { return context_.database; }

  // ---- first open ----
  // Once per install: "_fi" and "_fot" are set and read back, then "_f"
  // (and, unless redundant engagement removal is on, an "_e" with "_et" =
  // 1), the session when the app is active, the stored launch link as a
  // campaign, and the ad network registration. A property that cannot be
  // confirmed ends it without "_f" (23161/23162, 23020/23021): the next start
  // tries again. Later starts: the session at launch (when the first scene
  // connects, for a pre-warmed scene-based app), or the session properties
  // go when the session has expired.
  void reportFirstOpenOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // (ms / 3600000) x 3600000 + 3600000: an exact hour also moves on by one;
  // saturating at the largest int64.
  static int64_t timestampMillisRoundedUpToNextHour(int64_t milliseconds);
  // Whether the running version is the version first installed (the purchase seam's receipt check).
  bool isVersionSameAsOriginalVersion() const;
  // The set time of "_fot", else the earliest set time of any property; 0
  // when none can be read (23123, 23124).
  double firstOpenTimestamp();
  // The attributes of the file at `path`; none for an empty path or when
  // they cannot be read (23022).
  std::optional<platform::Dictionary> fileAttributesForPath(const std::string& path) const;

  // ---- sessions ----
  // A new session at `timestamp` when one is due: "_sid" and "_sno" set,
  // "_s" logged ("_aib" = 1 when `appInBackground` and the configuration allows it).
  void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Posts the engine's session start at its start time, not in background
  // (block "GWLMeasurement:1113"). Any thread.
  void reportSessionStart();
  // Observes the scene-will-connect notification; the first one removes the
  // observer and calls reportSessionStart, so the session starts once.
  void reportSessionStartWhenSceneWillConnectOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // "_sid", "_sno" and "_se" deleted in one transaction; the first failure
  // (23177, 23178, 23192) rolls all back.
  void removeSessionUserPropertiesOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // A persisted session number of 0 becomes the lifetime count of "_s" (23063).
  void backfillSessionNumber();

  // ---- updates ----
  // The first start after an update of the app (of the OS) logs "_au" with
  // "_pv" ("_ou" with "_po") = the version before; the very first start only
  // stores the version.
  void reportAppUpdateOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  void reportOSUpdateOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // ---- ad personalisation and consent ----
  // "_npa" follows the app's ad-personalisation wish: set (1 to disable, 0
  // to allow) when it changed, deleted when the wish is gone (23180,
  // diagnostic none); without a current consent value the wish also becomes
  // the "ad_personalization" consent (23172, 23173 on failures).
  void setPersonalizedAdsUserPropertyOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // "ad_personalization" := "denied" for a non-zero `value`, else "granted",
  // unless the current consent agrees already; its diagnostic source tells
  // where the wish came from.
  void updateAdPersonalizationConsentFromNPAValue(int64_t value);
  // The configuration's consent defaults, delegations and regional defaults
  // into the consent state; a changed ad-personalisation consent asks the
  // next bundle to refresh "_npa".
  void updateConsentSettingsUtilWithRemoteConfig();

  // ---- the legacy click identifier ----
  // The legacy "_hbraid" property becomes the stored ad campaign
  // information (when none is stored); the second removes the property.
  void updateCachedAdCampaignInfoWithExistingHBRAIDProperty();
  void removeLegacyHBRAIDUserProperty();

 private:
  explicit GWLAutomaticEvents(Context context);
  std::shared_ptr<Engine> engine() const { return context_.engine.lock(); }
  double now() const;
  // A report through the stage's monitor (used in the implementation only).
  template <typename... Contexts>
  void report(const GWLAnalyticsReport& line, const Contexts&... contexts) const;
  // Stores `current` when it differs from the last run's `previous`, and then
  // logs `eventName` with the previous version when there was one.
  void reportVersionChange(Engine& engine, const std::optional<std::string>& current,
                           const std::optional<std::string>& previous,
                           const std::function<void(const std::optional<std::string>&)>& store, const char* eventName,
                           const char* previousVersionParameter);

  const Context context_;
  // The scene-will-connect observer of a pre-warmed launch, until the first scene connects.
  platform::Mutex observerMutex_;
  platform::ObserverToken sceneWillConnectObserver_ ABSL_GUARDED_BY(observerMutex_);
};
