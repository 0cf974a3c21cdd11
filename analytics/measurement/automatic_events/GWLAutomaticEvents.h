// GWLAutomaticEvents — the events the engine makes by itself, origin "auto",
// a stage of its own: the first open (once per install, "_fot" marks it) with
// its property checks, the session at launch, app and OS updates with the
// version before, the legacy "_hbraid" property, the first-open time and the attributes of a file.
//
// It is made once by the engine over the state in force (database,
// configuration, load time), with its peers below it: the sessions (which
// make the "_s" event this stage hands on) and the user properties (the
// first-open properties), and what it talks to below the engine (settings, scheduler, notification
// centre, clock, monitor, the purchase and deep-link seams, the ad network,
// the device facts), the write stage its events go to, the running version
// and the ad-network switch. Of the entry class above the engine it asks its
// deferred collection and its internal events (GWLEntryCalls).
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
#include "analytics/measurement/state/GWLEngineServices.h"
#include "analytics/measurement/state/GWLEntryCalls.h"
#include "analytics/measurement/state/GWLInternalEventHandling.h"
#include "platform/core/Object.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/util/Mutex.h"

struct GWLAnalyticsReport;
class GWLDeepLinkHooks;
class GWLEnvironmentInfo;
class GWLEvent;
class GWLMonitor;
class GWLPersistedConfig;
class GWLPurchaseHooks;
class GWLScheduler;
class GWLSessions;
class GWLStateInForce;
class GWLUserProperties;
struct GWLConsentSnapshot;
namespace platform {
class AppEnvironment;
class Clock;
class SKAdNetworkRegistering;
}  // namespace platform

class GWLAutomaticEvents : public std::enable_shared_from_this<GWLAutomaticEvents> {
 public:
  // What the stage asks of the entry class, above the engine: its internal
  // events and its deferred collection.
  using Entry = GWLEntryCalls;

  struct Context : GWLEngineServices {
    // Of the services: the state in force, scheduler, clock, monitor and
    // settings (none: nothing read or written there).
    std::shared_ptr<platform::NotificationCenter> notificationCenter;
    std::shared_ptr<GWLPurchaseHooks> purchases;
    std::shared_ptr<GWLDeepLinkHooks> deepLinks;
    std::shared_ptr<platform::SKAdNetworkRegistering> adNetwork;
    std::shared_ptr<GWLEnvironmentInfo> environmentInfo;  // the device's OS version
    // The app environment in force, whose bundle identifier keys the
    // keychain's previous first-open count (none: no count).
    std::function<std::shared_ptr<platform::AppEnvironment>()> environment;
    // The current screen's parameters.
    std::function<GWLParameters()> screenParameters;
    std::shared_ptr<GWLSessions> sessions;
    std::shared_ptr<GWLUserProperties> userProperties;
    // The write stage, where the events go.
    std::shared_ptr<GWLInternalEventHandling> writer;
    // The entry class (none: no deferred collection, no events logged through it).
    std::function<std::shared_ptr<Entry>()> entry;
    // The running app version (the identity's; none: unknown).
    std::function<std::optional<std::string>()> appVersion;
    // Whether the app allows registration with the ad network (none: it does).
    std::function<bool()> shouldAllowAdNetworkRegistration;
  };

  static std::shared_ptr<GWLAutomaticEvents> create(Context context);
  ~GWLAutomaticEvents();
  GWLAutomaticEvents(const GWLAutomaticEvents&) = delete;
  GWLAutomaticEvents& operator=(const GWLAutomaticEvents&) = delete;

  // ---- first open ----
  // Once per install: "_fi" and "_fot" are set and read back, then "_f"
  // (and, unless redundant engagement removal is on, an "_e" with "_et" =
  // 1), the session when the app is active, the stored launch link as a
  // campaign, and the ad network registration. A property that cannot be
  // confirmed ends it without "_f" (23161/23162, 23020/23021): the next start
  // tries again. Later starts: the session at launch (when the first scene
  // connects, for a pre-warmed scene-based app), or the session properties
  // go when the session has expired. What it writes is written under
  // `consent`, the consent of the call it runs for (a reset's; none: the
  // consent of the moment).
  void reportFirstOpenOnWorkerQueue(const std::shared_ptr<const GWLConsentSnapshot>& consent = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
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
  // A new session at `timestamp` when one is due (the sessions' "_s", handed
  // to the write stage under `consent`).
  void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground,
                                                    const std::shared_ptr<const GWLConsentSnapshot>& consent = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Posts the session start at the engine's load time, not in background
  // (block 1113). Any thread.
  void reportSessionStart();
  // Observes the scene-will-connect notification; the first one removes the
  // observer and calls reportSessionStart, so the session starts once.
  void reportSessionStartWhenSceneWillConnectOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // ---- updates ----
  // The first start after an update of the app (of the OS) logs "_au" with
  // "_pv" ("_ou" with "_po") = the version before; the very first start only
  // stores the version.
  void reportAppUpdateOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  void reportOSUpdateOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // ---- the legacy click identifier ----
  // The legacy "_hbraid" property becomes the stored ad campaign
  // information (when none is stored); the second removes the property.
  void updateCachedAdCampaignInfoWithExistingHBRAIDProperty() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  void removeLegacyHBRAIDUserProperty() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

 private:
  explicit GWLAutomaticEvents(Context context);
  std::shared_ptr<Entry> entry() const { return context_.entry ? context_.entry() : nullptr; }
  double now() const;
  // A report through the stage's monitor (used in the implementation only).
  template <typename... Contexts>
  void report(const GWLAnalyticsReport& line, const Contexts&... contexts) const;
  // Stores `current` when it differs from the last run's `previous`, and then
  // logs `eventName` with the previous version when there was one.
  void reportVersionChange(const std::optional<std::string>& current,
                           const std::optional<std::string>& previous,
                           const std::function<void(const std::optional<std::string>&)>& store, const char* eventName,
                           const char* previousVersionParameter);

  const Context context_;
  // The scene-will-connect observer of a pre-warmed launch, until the first scene connects.
  platform::Mutex observerMutex_;
  platform::ObserverToken sceneWillConnectObserver_ ABSL_GUARDED_BY(observerMutex_);
};
