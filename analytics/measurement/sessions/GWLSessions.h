// GWLSessions — the engine's side of sessions, a stage of its own: whether the
// session reporter's session has expired, extending it, a new session started
// when one is due ("_sid" and "_sno" set, the "_s" event made and answered for
// the caller to hand on), the session properties an expiry removes, and the
// session-number backfill.
//
// Made once by the engine over the state in force (database, configuration,
// session reporter), the settings and monitor, the user properties as a peer
// and the current screen's parameters. It holds nothing above it.
//
// Threads: the worker queue, which owns the database; `isSessionExpired` may
// be asked on any thread (the reporter keeps its own lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLValue.h"
#include "analytics/measurement/state/GWLEngineServices.h"

class GWLDatabase;
class GWLMonitor;
class GWLPersistedConfig;
class GWLRawEventData;
class GWLScheduler;
class GWLStateInForce;
class GWLUserProperties;
struct GWLValueLimits;

// The "_s" event of a session the engine starts itself: origin "auto", not
// public, at `timestamp`, with "_sid" = the timestamp in whole seconds and
// "_sno" = `sessionNumber`, and "_aib" = 1 when it started in the background,
// else the current screen's parameters. Null when the event cannot be built.
std::shared_ptr<GWLEvent> GWLSessionStartEvent(const GWLValue& sessionNumber, bool startedInBackground,
                                               double timestamp, const GWLParameters& screenParameters,
                                               const GWLValueLimits& limits);

// Adds `parameters` (the events' own values win) to the stored raw events of
// `database` (none: the read fails) that pass `eventFilter` (all without one)
// and rewrites them. A failed read logs 23270; failed rewrites are counted and
// logged once (23271) with the last error, and the other rows are still
// rewritten. Worker queue.
void GWLBackfillRawEvents(GWLDatabase* database, GWLMonitor& monitor, const GWLRawParameters& parameters,
                          bool isPublic, const std::function<bool(const GWLRawEventData& row)>& eventFilter);

class GWLSessions {
 public:
  // Per metadata fingerprint: whether that metadata carries a session ID.
  using FingerprintToSessionIDExistence = std::map<int64_t, bool>;

  struct Context : GWLEngineServices {
    // Of the services: the state in force, scheduler, monitor and settings
    // (none: no session number kept).
    std::shared_ptr<GWLUserProperties> userProperties;
    // The current screen's parameters (none: no screen).
    std::function<GWLParameters()> screenParameters;
  };

  static std::shared_ptr<GWLSessions> create(Context context);
  GWLSessions(const GWLSessions&) = delete;
  GWLSessions& operator=(const GWLSessions&) = delete;

  // Whether the session reporter's session has expired. Any thread.
  bool isSessionExpired() const;
  // Marks activity now when the reporter's session has not expired.
  void extendSession() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // When a new session is due (the reporter counts it): "_sid" and "_sno"
  // set, and the "_s" event at `timestamp` answered for the caller to hand to
  // the write pipeline ("_aib" = 1 when `appInBackground` and the
  // configuration allows it, else the screen's parameters). Null when no
  // session is due or the event cannot be built.
  std::shared_ptr<GWLEvent> startSessionIfDue(double timestamp, bool appInBackground)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // "_sid", "_sno" and "_se" deleted in one transaction; the first failure
  // (23177, 23178, 23192) rolls all back.
  void removeSessionUserPropertiesOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // A persisted session number of 0 becomes the lifetime count of "_s" (23063).
  void backfillSessionNumber() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // ---- session ID backfill (at a session start) ----
  // The earliest event time that joins the new session: the stored first
  // open's time ("_f", the first in row order) when there is one, else 15
  // seconds before the session ID (its start time in seconds).
  double backfillStartTimestampForSessionID(const GWLValue& sessionID) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Whether a stored event joins the session: not before `startTimestamp`,
  // and written under metadata without a "_sid" user property. The metadata
  // answers are kept in `fingerprintToSessionIDExistence`; a metadata read
  // that fails logs 23273 and answers NO.
  bool shouldBackfillSessionID(const GWLValue& sessionID, double startTimestamp,
                               FingerprintToSessionIDExistence& fingerprintToSessionIDExistence,
                               const GWLRawEventData& row) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Adds "_sid" and "_sno" to the stored events that join the session that began.
  void backfillSessionID(const GWLValue& sessionID, const GWLValue& sessionNumber)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

 private:
  explicit GWLSessions(Context context);

  const Context context_;
};
