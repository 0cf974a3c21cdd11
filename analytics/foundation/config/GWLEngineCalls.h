// The engine's calls back, cut into small interfaces: what the layers above
// the foundation (audiences, attribution) call on the engine, which lives in
// the measurement layer above them. Each component is handed only the
// interfaces it uses (one, or several through a GWLEngineRef); the engine
// implements them all through GWLMeasurementEngineCalls, which derives from
// every one.
//
//   GWLEngineStorageCalls   collection switch, database, scheduler, the database's clock
//   GWLEngineWriteCalls     event writes and user-property writes on the worker queue
//   GWLEngineSettingsCalls  the configuration, the persisted settings, the engine's start time
//   GWLEngineNetworkCalls   the upload network object, its request flag and the upload schedule
//   GWLEngineIdentityCalls  the app ID, the app instance ID and the advertising identity
//   GWLEngineConsentCalls   the consent in force
//   GWLEngineLoggingCalls   the entry class's internal event path and the current screen
//
// Every call is pure: a component finds an engine or none, never half of one.
// Threads: each call names its own; the worker-queue ones are annotated so
// clang's thread-safety analysis refuses a call of one off the queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analytics/foundation/config/GWLServiceHosts.h"
#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/foundation/values/GWLValue.h"

namespace platform {
class HVUNetwork;
}
class GWLDatabase;
class GWLEvent;
class GWLPersistedConfig;
class GWLRemoteConfig;
class GWLScheduler;
class GWLUserAttribute;
struct GWLConsentSnapshot;

// The storage the engine owns and the clock its database reads.
class GWLEngineStorageCalls {
 public:
  virtual ~GWLEngineStorageCalls() = default;

  // Whether collection is enabled (any thread).
  virtual bool isEnabled() const = 0;
  // The engine's measurement database; null when it has none. Used only on
  // the worker queue (any thread may ask for it).
  virtual std::shared_ptr<GWLDatabase> database() const = 0;
  // The engine's scheduler, whose worker queue owns the database; null when
  // it has none (any thread). A caller that finds no database or scheduler
  // does nothing with it.
  virtual std::shared_ptr<GWLScheduler> scheduler() const = 0;
  // Now, in seconds since 1970, on the clock the database reads: times
  // stamped here are compared with it in the database's own queries (any thread).
  virtual double now() const = 0;
};

// Event and user-property writes, all on the engine's worker queue (the scheduler's).
class GWLEngineWriteCalls {
 public:
  virtual ~GWLEngineWriteCalls() = default;

  // The full path of an event on the worker queue: conditional user property
  // processing, then the filtered write of the event and of every event that
  // processing answered.
  virtual void writeEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // The write of an event without conditional user property processing
  // (blocklist, daily limits, storage), on the worker queue.
  virtual void writeFilteredEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // Writes an internal event through the engine's event pipeline: default
  // parameters, editing, storage, then the event listeners, told once it was
  // handed over whether or not it could be stored (worker queue). What it
  // stores is stored under `consent`, the consent of the call the event comes
  // with (none: the consent of the moment).
  virtual void handleInternalEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                const std::shared_ptr<const GWLConsentSnapshot>& consent = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;

  // Sets or removes a user property as the entry class's calls do once they
  // reach the worker queue (nothing while collection is off).
  virtual void setUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  virtual void removeUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // The parameters of a consented first open ("_pfo", "_uwa") under
  // `parameters` (the given ones win); worker queue.
  virtual GWLRawParameters paramsWithAddedFirstOpenConsentedEventParams(const GWLRawParameters& parameters)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
};

// The engine's settings: what the service configured and what it keeps.
class GWLEngineSettingsCalls {
 public:
  virtual ~GWLEngineSettingsCalls() = default;

  // The engine's configuration; null while it has none (any thread).
  virtual std::shared_ptr<GWLRemoteConfig> remoteConfig() const = 0;
  // The engine's persisted settings: first open time, last uploaded event
  // time, the conversion-value settings, the deferred deep link state and the
  // ad campaign info live there (any thread; each access runs on their own queue).
  virtual std::shared_ptr<GWLPersistedConfig> persistedConfig() const = 0;
  // When the engine was made, seconds since 1970 (any thread).
  virtual double initTimestamp() const = 0;
};

// The engine's upload network and schedule (worker queue, but the upload host).
class GWLEngineNetworkCalls {
 public:
  virtual ~GWLEngineNetworkCalls() = default;

  // The engine's upload network object; it also reports connectivity, and the
  // caller may set its timeout (worker queue).
  virtual std::shared_ptr<platform::HVUNetwork> network() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // Marks that a network request of the engine is in flight; uploads wait
  // while it is set (worker queue).
  virtual void setIsNetworkRequestPending(bool pending) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // Whether no request of the engine is pending and no upload is in progress
  // (worker queue).
  virtual bool isNetworkReadyForRequest() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // Whether requests should use a background session (worker queue).
  virtual bool shouldUseBackgroundSession() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // The collection service host that uploads go to (any thread: the hosts
  // are fixed when the engine is made).
  [[nodiscard]] virtual std::optional<GWLServiceEndpoint> uploadHost() const = 0;
  // Re-arms the upload alarm for the next upload time (worker queue).
  virtual void updateSchedule() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
};

// Who the installation is, as far as the engine knows (any thread).
class GWLEngineIdentityCalls {
 public:
  virtual ~GWLEngineIdentityCalls() = default;

  // The identity's app ID (the service configuration's); nullopt when there is none.
  [[nodiscard]] virtual std::optional<std::string> appID() const = 0;
  // The identity's app instance ID; nullopt when there is none.
  [[nodiscard]] virtual std::optional<std::string> appInstanceID() const = 0;
  // The advertising identifier, whether the platform tells limited ad
  // tracking and whether tracking is limited (no usable identifier), the
  // tracking-authorisation status (3: authorised), and whether the system is
  // 14 or above.
  [[nodiscard]] virtual std::optional<std::string> resettableDeviceID() const = 0;
  virtual bool hasLimitedAdTracking() const = 0;
  virtual bool limitedAdTracking() const = 0;
  virtual int64_t appleConsentStatus() const = 0;
  virtual bool iOS14OrAbove() const = 0;
};

// The consent in force (any thread).
class GWLEngineConsentCalls {
 public:
  virtual ~GWLEngineConsentCalls() = default;

  // Ad storage and ad user data denied, ad personalisation (none when not
  // set), the consent signals (none when none).
  virtual bool isAdStorageDenied() const = 0;
  virtual bool isAdUserDataDenied() const = 0;
  [[nodiscard]] virtual std::optional<bool> adPersonalization() const = 0;
  [[nodiscard]] virtual std::optional<std::string> consentSignals() const = 0;
};

// The entry class's event path and the screen-view reporter's state, as the
// ad reporters use them.
class GWLEngineLoggingCalls {
 public:
  virtual ~GWLEngineLoggingCalls() = default;

  // Logs an internal (not public) event through the entry class's event path,
  // as `GWLAnalytics::logInternalEventWithOrigin` does: "_xu" and "_xa" with
  // origin "gw", "_cmp" with origin "auto". Any thread; returns at once.
  virtual void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                          const GWLRawParameters& parameters) = 0;
  // The current screen's parameters ("_sn", "_sc", "_si") as the screen-view
  // reporter answers them; empty when screen reporting does not apply. Any
  // thread but the screen-view reporter's queue.
  virtual GWLParameters screenParameters() const = 0;
};
