// GWLConfigFetcher — the engine's configuration fetch, a stage of its own: a
// conditional GET of the measurement configuration (the validators of the
// last answer go back out as If-Modified-Since and If-None-Match), its
// answer, and the one database transaction that stores and applies a new
// configuration with its audiences.
//
// It is made once the engine has started, with everything it talks to: the
// engine's database, configuration, audience evaluator and network, the
// one network request it shares with the uploads, the persisted settings, the worker queue, clock and monitor, the seams into the
// layers above, the consent decisions a new configuration changes, and the
// upload scheduling it hands on to after an answer. All of
// its work runs on the worker queue (ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue)).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analytics/foundation/core/GWLMonitorLevels.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/measurement/consent/GWLConsentDecisions.h"
#include "analytics/measurement/state/GWLUploadScheduling.h"
#include "analytics/measurement/state/GWLEngineServices.h"
#include "platform/core/Error.h"

class GWLAudienceEvaluating;
class GWLDatabase;
class GWLDeepLinkHooks;
class GWLMonitor;
class GWLNetworkRequestGate;
class GWLOnDeviceMeasurementHooks;
class GWLPersistedConfig;
class GWLRemoteConfig;
namespace platform {
class Clock;
struct HTTPURLResponse;
class HVUNetwork;
class Queue;
}  // namespace platform

// A fetch (or an upload) that finds the engine's one request still pending.
inline constexpr GWLAnalyticsReport kGWLMeasurementNetworkPendingReport{
    kGWLLevelVerbose, 23143, "Network operation is pending. Ignoring request to fetch configuration"};

class GWLConfigFetcher : public std::enable_shared_from_this<GWLConfigFetcher> {
 public:
  struct Context : GWLEngineServices {
    // Of the services: the settings, clock, monitor, worker queue and the
    // library's version (sent with the request); the database and
    // configuration are the ones named here, the started engine's.
    std::shared_ptr<GWLDatabase> database;
    std::shared_ptr<GWLRemoteConfig> config;
    std::shared_ptr<GWLAudienceEvaluating> audience;  // null: no audiences to update
    std::shared_ptr<platform::HVUNetwork> network;  // null: no fetch
    // The engine's one network request at a time (shared with the uploads),
    // with the uploads' suspension: a fetch time the database could not
    // record suspends them, one it recorded resumes them.
    std::shared_ptr<GWLNetworkRequestGate> gate;
    std::shared_ptr<GWLOnDeviceMeasurementHooks> onDevice;
    std::shared_ptr<GWLDeepLinkHooks> deepLinks;
    // The editing runtime's version, sent with the request.
    int64_t runtimeVersion = 0;
    // After an answer (or a failure): the upload schedule, or an upload.
    // Held weakly: the uploads are the engine's.
    std::weak_ptr<GWLUploadScheduling> uploads;
    // A new configuration's consent settings and DMA region.
    std::shared_ptr<GWLConsentDecisions> consent;
    // The app ID a configuration must carry: the identity's (none: refused).
    std::function<std::optional<std::string>()> appID;
    // Whether the deferred deep link's request waits for the first answered
    // fetch (then it goes in place of the upload).
    bool requestDeferredDeepLink = false;
  };

  static std::shared_ptr<GWLConfigFetcher> create(Context context);

  // Whether the deferred deep link's request waits for the next answered fetch.
  bool shouldRequestDeferredDeepLinkAfterConfigFetch() const { return requestDeferredDeepLink_.load(); }
  void setShouldRequestDeferredDeepLinkAfterConfigFetch(bool value) { requestDeferredDeepLink_.store(value); }
  GWLConfigFetcher(const GWLConfigFetcher&) = delete;
  GWLConfigFetcher& operator=(const GWLConfigFetcher&) = delete;

  // Sends the request, unless there is no URL or another request of the
  // engine is pending; the answer comes back on the worker queue.
  void fetchRemoteConfig() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The answer: 200 and 204 apply the body, 304 and 404 keep what is stored,
  // anything else counts as a failure for the retry schedule.
  void networkRemoteConfigFetchCompletionHandler(const std::shared_ptr<const platform::HTTPURLResponse>& response,
                                                 std::span<const uint8_t> data,
                                                 const std::optional<platform::Error>& error)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Stores and applies `body` in one transaction; the configuration in force
  // before comes back when it does not commit.
  [[nodiscard]] bool applyFetchedConfigInTransaction(std::span<const uint8_t> body) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The transaction's block: decode, check the app ID, store, update audiences.
  [[nodiscard]] bool applyFetchedConfig(std::span<const uint8_t> body) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

 private:
  explicit GWLConfigFetcher(Context context);
  double now() const;

  const Context context_;
  std::atomic<bool> requestDeferredDeepLink_;
};
