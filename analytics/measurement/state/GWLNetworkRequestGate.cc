/*
 * Decides whether a network request may start, and numbers requests so that stale completions can
 * be told apart. Readiness weighs the pending flag against the network's own uploads, and failures
 * stamp the settings with the clock's time. A single worker-queue counter is raised by both begin
 * and abandon, so a number stays newest only until either call comes next.
 */
#include "analytics/measurement/state/GWLNetworkRequestGate.h"

#include "analytics/measurement/state/GWLStateInForce.h"

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/measurement/state/GWLBackgroundUpdateTask.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/HVUNetwork.h"

namespace {

constexpr GWLAnalyticsReport kUploadingWithoutNetworkReport{kGWLLevelErrorSampled, 23041,
                                                            "Analytics is uploading but network is not uploading"};

// Only these two statuses also set the back-off time; any other failure sets the failure time
// alone.
bool isBackoffStatus(int status) {
  return status == platform::kHVUNetworkHTTPStatusCodeUnavailable ||
         status == platform::kHVUNetworkHTTPStatusCodeCannotAcceptTraffic;
}

}  // namespace

GWLNetworkRequestGate::GWLNetworkRequestGate(Context context) : context_(std::move(context)) {}

bool GWLNetworkRequestGate::isNetworkReadyForRequest() const {
  const bool networkBusy = context_.network && context_.network->hasUploadInProgress();
  if (!isNetworkRequestPending()) return !networkBusy;
  // A pending request is never ready; pending while the network has no upload in progress is a
  // mismatch worth reporting, and a null monitor skips the report.
  if (!networkBusy && context_.monitor) GWLLogReport(*context_.monitor, kUploadingWithoutNetworkReport);
  return false;
}

bool GWLNetworkRequestGate::shouldUseBackgroundSession() const {
  auto config = context_.state ? context_.state->config() : nullptr;
  return config && config->isNetworkBackgroundSessionEnabled() && context_.backgroundTask &&
         context_.backgroundTask->isActive();
}

uint64_t GWLNetworkRequestGate::beginNetworkRequest() {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "beginNetworkRequest");
  // Pre-increment: numbers start at 1. Example: begin returns 1, abandon raises the counter to 2,
  // so isNewestNetworkRequest(1) is then false.
  return ++generation_;
}

bool GWLNetworkRequestGate::isNewestNetworkRequest(uint64_t request) const {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "isNewestNetworkRequest");
  return generation_ == request;
}

void GWLNetworkRequestGate::abandonNetworkRequest() {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "abandonNetworkRequest");
  ++generation_;
}

void GWLNetworkRequestGate::recordRequestFailure(int status) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "recordRequestFailure");
  const double now = context_.clock->now();
  context_.settings->setLastFailedUploadTimestamp(now);
  if (isBackoffStatus(status)) context_.settings->setLastBackoffTimestamp(now);
}
