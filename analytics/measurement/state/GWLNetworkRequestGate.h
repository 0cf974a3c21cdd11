// GWLNetworkRequestGate — the engine runs one network request at a time.
// The uploader and the configuration fetch share it, and the attribution
// layer's requests (through the engine) mark themselves pending on it too.
//
// It also keeps what the two requests share around that rule: whether a
// request may use the background session, the failure (and back-off) time
// a failed request records for the retry schedule, and the uptime uploads
// were suspended at (a delete of delivered bundles or a configuration's fetch
// time the database could not record; a queued bundle or a stored
// configuration resumes them).
//
// Requests are numbered on the worker queue: a completion whose number is no
// longer the newest belongs to a request that was given up, and is ignored.
//
// Threads: the pending flag and the suspension are atomic (any thread); the
// request numbers are the worker queue's.
#pragma once

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/measurement/state/GWLEngineServices.h"

class GWLBackgroundUpdateTask;
class GWLMonitor;
class GWLPersistedConfig;
class GWLRemoteConfig;
class GWLStateInForce;
namespace platform {
class Clock;
class HVUNetwork;
class Queue;
}  // namespace platform

class GWLNetworkRequestGate {
 public:
  struct Context : GWLEngineServices {
    // Of the services: the state in force (its configuration's
    // background-session switch; none: off), the settings (where failures
    // are recorded), clock, monitor and the worker queue the request numbers
    // belong to.
    std::shared_ptr<platform::HVUNetwork> network;  // null: never connected
    std::shared_ptr<GWLBackgroundUpdateTask> backgroundTask;  // null: never one
  };

  explicit GWLNetworkRequestGate(Context context);
  GWLNetworkRequestGate(const GWLNetworkRequestGate&) = delete;
  GWLNetworkRequestGate& operator=(const GWLNetworkRequestGate&) = delete;

  // ---- any thread ----
  bool isNetworkRequestPending() const { return pending_.load(); }
  void setIsNetworkRequestPending(bool pending) {
    pending_.store(pending);
    if (!pending) pending_.notify_all();  // costs a system call only while someone waits
  }
  // Blocks the calling thread until no request is pending: it sleeps until
  // the request is cleared rather than looking again and again, so a program
  // waiting for an upload's end takes no CPU time from the upload.
  void waitWhileNetworkRequestPending() const { pending_.wait(true); }
  // No request pending and none of the network in progress; a request
  // pending while the network has none in progress is reported (23041).
  bool isNetworkReadyForRequest() const;
  // The configuration's background-session switch, and a background task held.
  bool shouldUseBackgroundSession() const;
  // The uptime uploads were suspended at; 0 = not suspended.
  double suspendedUploadTimestamp() const { return suspendedAt_.load(); }
  void setSuspendedUploadTimestamp(double uptime) { suspendedAt_.store(uptime); }

  // ---- worker queue ----
  // A new request's number; it is the newest until the next one begins or
  // it is given up.
  uint64_t beginNetworkRequest() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  bool isNewestNetworkRequest(uint64_t request) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Gives the newest request up: its completion is ignored.
  void abandonNetworkRequest() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The failure time (and, for 503 and 429, the back-off time) := now.
  void recordRequestFailure(int status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

 private:
  const Context context_;
  std::atomic<bool> pending_{false};
  std::atomic<double> suspendedAt_{0};
  uint64_t generation_ ABSL_GUARDED_BY(kGWLWorkerQueue) = 0;
};
