// The configuration fetch stage: the request, its answer, and the
// transaction that stores and applies a new configuration with its audiences.
#include "analytics/measurement/config_fetch/GWLConfigFetcher.h"

#include "analytics/foundation/config/GWLAudienceEvaluating.h"
#include "analytics/foundation/config/GWLDeepLinkHooks.h"
#include "analytics/foundation/config/GWLOnDeviceMeasurementHooks.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/config/GWLServerStrings.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/measurement/state/GWLNetworkRequestGate.h"
#include "analytics/wire/GWLPBAudience.h"
#include "analytics/wire/GWLPBMeasurementConfig.h"
#include "platform/dispatch/Clock.h"
#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/net/HTTPURLResponse.h"
#include "platform/net/HVUNetwork.h"

namespace {

// The platform name is passed with the library and runtime versions to remoteConfigURLWithPlatform
// to build the fetch URL.
constexpr const char* kConfigPlatform = "ios";
// The first two names carry stored validators out on the request; the last two are read back from
// a 200 or 204 answer and stored for the next request.
constexpr const char* kIfModifiedSinceHeader = "If-Modified-Since";
constexpr const char* kIfNoneMatchHeader = "If-None-Match";
constexpr const char* kLastModifiedHeader = "Last-Modified";
constexpr const char* kETagHeader = "ETag";

// Each report pairs a level, a numeric code and a message; the message names the values passed
// alongside it at the GWLLogReport call.
constexpr GWLAnalyticsReport kNoConfigURLReport{kGWLLevelErrorSilent, 23125, "Invalid server URL to get configuration"};
constexpr GWLAnalyticsReport kFetchingReport{kGWLLevelVerbose, 23126, "Fetching configuration from the server"};
constexpr GWLAnalyticsReport kFetchedReport{kGWLLevelVerbose, 23127, "Fetched configuration. Status code"};
constexpr GWLAnalyticsReport kFetchFailedReport{kGWLLevelWarning, 23128,
                                                "Network request failed to fetch remote config. Code, Error"};
constexpr GWLAnalyticsReport kFetchRetryReport{kGWLLevelWarning, 23129,
                                               "Network fetch failed. Will retry later. Code, error"};
constexpr GWLAnalyticsReport kNotFoundReport{kGWLLevelWarning, 23130,
                                             "Configuration not found. Using default configuration"};
constexpr GWLAnalyticsReport kNotModifiedReport{
    kGWLLevelVerbose, 23131, "Configuration has not been modified. Using the same configuration. Code"};
constexpr GWLAnalyticsReport kUnchangedStampFailedReport{kGWLLevelErrorSampled, 23132,
                                                         "Failed to update config last set timestamp. Error"};
constexpr GWLAnalyticsReport kFetchSucceededReport{
    kGWLLevelVerbose, 23133, "Successfully fetched configuration from the server. Code, size"};
constexpr GWLAnalyticsReport kStampFailedReport{kGWLLevelErrorSampled, 23134,
                                                "Failed to set last set timestamp in database. Error"};
constexpr GWLAnalyticsReport kInvalidConfigReport{kGWLLevelErrorSilent, 23135, "Configuration data is invalid."};
constexpr GWLAnalyticsReport kForeignConfigReport{kGWLLevelErrorSilent, 23136,
                                                  "Configuration does not have valid Halcyra App ID."};
constexpr GWLAnalyticsReport kAudiencesFailedReport{kGWLLevelErrorSilent, 23137,
                                                    "Failed to update audiences with new server configuration"};
constexpr GWLAnalyticsReport kStoreConfigFailedReport{kGWLLevelErrorSilent, 23138,
                                                      "Failed to update configuration with new server configuration"};

// The validators are server strings that go back out as header values: a
// last-modified text must be a clean header value, an entity tag a
// well-formed one. Anything else is not used.
std::optional<std::string> checkedLastModified(const std::optional<std::string>& text) {
  // A missing, empty or rejected value all become nullopt, and that nullopt is also what the
  // completion handler hands to the settings when a stored answer has no usable header.
  if (!text || text->empty() || !GWLIsValidHTTPHeaderValue(*text)) return std::nullopt;
  return text;
}
std::optional<std::string> checkedEntityTag(const std::optional<std::string>& tag) {
  if (!tag || tag->empty() || !GWLIsValidEntityTag(*tag)) return std::nullopt;
  return tag;
}

// The response's expected length when it has one, else the number of bytes actually received; used
// only in the success log.
int64_t contentLength(const platform::HTTPURLResponse& response, size_t bodySize) {
  return static_cast<int64_t>(response.expectedContentLength.value_or(bodySize));
}

}  // namespace

// The constructor is private and the class derives from enable_shared_from_this, so create is how
// one is made; weak_from_this in fetchRemoteConfig only works on an object owned by a shared_ptr.
std::shared_ptr<GWLConfigFetcher> GWLConfigFetcher::create(Context context) {
  return std::shared_ptr<GWLConfigFetcher>(new GWLConfigFetcher(std::move(context)));
}

// The flag starts from the context's value and from then on is the atomic that the setter and the
// completion handler change.
GWLConfigFetcher::GWLConfigFetcher(Context context)
    : context_(std::move(context)), requestDeferredDeepLink_(context_.requestDeferredDeepLink) {}

double GWLConfigFetcher::now() const { return context_.clock->now(); }

// A null configuration or network returns without logging; a missing URL or a pending request logs
// and returns without touching the gate.
void GWLConfigFetcher::fetchRemoteConfig() {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "fetchRemoteConfig");
  const auto& config = context_.config;
  const auto& network = context_.network;
  if (!config || !network) return;
  std::optional<std::string> url =
      config->remoteConfigURLWithPlatform(std::string(kConfigPlatform), context_.libraryVersion, context_.runtimeVersion);
  if (!url) {
    GWLLogReport(*context_.monitor, kNoConfigURLReport);
    return;
  }
  GWLNetworkRequestGate& gate = *context_.gate;
  if (gate.isNetworkRequestPending()) {
    // One request of the engine at a time: the pending one's completion reschedules.
    GWLLogReport(*context_.monitor, kGWLMeasurementNetworkPendingReport);
    return;
  }
  GWLLogReport(*context_.monitor, kFetchingReport);

  platform::HVUNetwork::Headers headers;
  const auto& settings = context_.settings;
  // Validators are sent only when the stored ones were saved by this same library version, which
  // the handler records with them; after a version change the request is unconditional.
  if (settings->configQRXVersion() == context_.libraryVersion) {
    if (auto lastModified = checkedLastModified(settings->configServerLastModifiedString())) {
      headers[kIfModifiedSinceHeader] = *lastModified;
    }
    if (auto tag = checkedEntityTag(settings->configServerETag())) headers[kIfNoneMatchHeader] = *tag;
  }

  // The pending flag and request number are taken before getURL so the completion can tell whether
  // it belongs to the newest request.
  gate.setIsNetworkRequestPending(true);
  const uint64_t request = gate.beginNetworkRequest();
  network->setTimeoutInterval(config->networkTimeout());
  // The callback holds the fetcher weakly: if the fetcher is gone when the network answers,
  // nothing runs.
  std::weak_ptr<GWLConfigFetcher> weak = weak_from_this();
  const std::string requestID = network->getURL(
      *url, headers, context_.workerQueue, gate.shouldUseBackgroundSession(),
      [weak, request](std::shared_ptr<const platform::HTTPURLResponse> response, std::vector<uint8_t> body,
                      std::optional<platform::Error> error) {
        auto self = weak.lock();
        if (!self) return;
        GWLAssertOnWorkerQueue(self->context_.workerQueue.get(), "networkRemoteConfigFetchCompletionHandler");
        // An answer of an older request is dropped without clearing the pending flag, which
        // belongs to the newer request.
        if (!self->context_.gate->isNewestNetworkRequest(request)) return;
        self->context_.gate->setIsNetworkRequestPending(false);
        self->networkRemoteConfigFetchCompletionHandler(response, body, error);
      });
  // An empty request ID means getURL started nothing; the request is treated like an answer with
  // no response, status 0, so the retry schedule still moves on.
  if (requestID.empty()) {
    // No request was made: the attempt fails now, and its completion is ignored.
    gate.abandonNetworkRequest();
    gate.setIsNetworkRequestPending(false);
    gate.recordRequestFailure(0);
    if (auto uploads = context_.uploads.lock()) uploads->updateSchedule();
  }
}

void GWLConfigFetcher::networkRemoteConfigFetchCompletionHandler(
    const std::shared_ptr<const platform::HTTPURLResponse>& response, std::span<const uint8_t> data,
    const std::optional<platform::Error>& error) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "networkRemoteConfigFetchCompletionHandler");
  auto uploads = context_.uploads.lock();
  if (!uploads) return;
  GWLMonitor& monitor = *context_.monitor;
  // A missing response counts as status 0, which is outside the answered set and so takes the
  // failure path.
  const int status = response ? response->statusCode : 0;
  GWLLogReport(monitor, kFetchedReport, static_cast<int64_t>(status));
  const bool answered = response && (status == platform::kHVUNetworkHTTPStatusOK ||
                                     status == platform::kHVUNetworkHTTPStatusNoContent ||
                                     status == platform::kHVUNetworkHTTPStatusCodeNotModified ||
                                     status == platform::kHVUNetworkHTTPStatusCodeNotFound);
  // Any other status, or no response, records the status with the gate for the retry schedule and
  // reschedules uploads; none of the steps below run.
  if (!answered) {
    const GWLLogContext reason = error ? GWLLogContext(*error) : GWLLogContext();
    GWLLogReport(monitor, kFetchFailedReport, static_cast<int64_t>(status), reason);
    context_.gate->recordRequestFailure(status);
    GWLLogReport(monitor, kFetchRetryReport, static_cast<int64_t>(status), reason);
    uploads->updateSchedule();
    return;
  }

  const auto& settings = context_.settings;
  // An answered fetch, 404 included, clears the failed upload and backoff timestamps, and does so
  // before the database and configuration are checked.
  settings->setLastFailedUploadTimestamp(0);
  settings->setLastBackoffTimestamp(0);
  const auto& db = context_.database;
  const auto& config = context_.config;
  if (!db || !config) return;

  // Records now as the configuration's fetch time; a failed write suspends uploads.
  const auto stampFetchTime = [&](const GWLAnalyticsReport& failure) {
    platform::Error stampError;
    // The stored fetch time is wall-clock now(), while the suspension mark on failure is the
    // clock's uptime.
    if (db->updateRemoteConfigSuccessfulTimestamp(now(), &stampError)) {
      context_.gate->setSuspendedUploadTimestamp(0);
    } else {
      GWLLogReport(monitor, failure, stampError);
      context_.gate->setSuspendedUploadTimestamp(context_.clock->uptime());
    }
  };
  // 304 and 404 keep the stored configuration and validators; only the fetch time is recorded.
  if (status == platform::kHVUNetworkHTTPStatusCodeNotFound ||
      status == platform::kHVUNetworkHTTPStatusCodeNotModified) {
    if (status == platform::kHVUNetworkHTTPStatusCodeNotFound) {
      GWLLogReport(monitor, kNotFoundReport);
    } else {
      GWLLogReport(monitor, kNotModifiedReport, static_cast<int64_t>(status));
    }
    stampFetchTime(kUnchangedStampFailedReport);
  } else {
    // 200 or 204: the fetch time is stamped even when the body is empty or later refused, so an
    // empty 204 body records a fetch without applying anything.
    GWLLogReport(monitor, kFetchSucceededReport, static_cast<int64_t>(status), contentLength(*response, data.size()));
    stampFetchTime(kStampFailedReport);
    // Validators and library version are saved only after the configuration committed, so the next
    // conditional request refers to a configuration actually in force.
    if (!data.empty() && applyFetchedConfigInTransaction(data)) {
      settings->setConfigServerLastModifiedString(
          checkedLastModified(response->valueForHTTPHeaderField(kLastModifiedHeader)));
      settings->setConfigServerETag(checkedEntityTag(response->valueForHTTPHeaderField(kETagHeader)));
      settings->setConfigQRXVersion(context_.libraryVersion);
    }
  }

  // Answered: the attribution steps that wait for a configuration, then uploads.
  const auto& onDevice = context_.onDevice;
  // These steps run for every answered status, including 304 and 404, but not when the database or
  // configuration was null above.
  onDevice->updateAdsOnDeviceConversionMeasurement();
  if (config->PSMGroupIDEnabled()) onDevice->initiateODMGroupIDProtocol();
  // exchange reads and clears the flag in one step, so the deferred deep link is requested once
  // per time the flag is set, and on that answer the upload call is skipped.
  if (requestDeferredDeepLink_.exchange(false)) {
    context_.deepLinks->requestDeferredDeepLink();
  } else {
    uploads->uploadDataOrRegisterAlarm();
  }
  // The DMA region comes from the configuration in force, which after 304 or 404 is the one
  // already stored.
  context_.consent->setIsDMARegion(config->isDMARegion());
}

// Returns false for a null database or configuration and otherwise whatever performTransaction
// reports for the block.
bool GWLConfigFetcher::applyFetchedConfigInTransaction(std::span<const uint8_t> body) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "applyFetchedConfigInTransaction");
  const auto& db = context_.database;
  const auto& config = context_.config;
  if (!db || !config) return false;
  // The configuration in force before: put back when the transaction does not commit.
  auto before = config->snapshot();
  const bool committed =
      db->performTransaction([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) { return applyFetchedConfig(body); });
  // The block may have already replaced the in-memory configuration and its consent settings, for
  // example when the audiences fail after the store; restoring the snapshot and updating consent
  // again undoes both.
  if (!committed && config->snapshot() != before) {
    config->restoreSnapshot(before);
    context_.consent->updateConsentSettingsUtilWithRemoteConfig(*config);
  }
  return committed;
}

// Steps run in order and each failure logs once and returns false: decode and re-encode, list
// limit, app ID, store the configuration, update consent, update audiences.
bool GWLConfigFetcher::applyFetchedConfig(std::span<const uint8_t> body) {
  GWLAssertOnWorkerQueue(context_.workerQueue.get(), "applyFetchedConfig");
  const auto& config = context_.config;
  if (!config) return false;
  GWLMonitor& monitor = *context_.monitor;
  // A body that does not decode is refused like one that does not encode back,
  // and so is one of more list items than a configuration may hold.
  auto message = GWLPBMeasurementConfig::initWithBuffer(body);
  // Re-encoding checks the decoded message can be written back; a failed decode skips it, and
  // either failure gets the same report as the list limit.
  std::optional<std::vector<uint8_t>> encoded = message ? message->protoBuffer() : std::nullopt;
  if (!message || !encoded || GWLRemoteConfig::holdsTooManyListItems(*message)) {
    GWLLogReport(monitor, kInvalidConfigReport);
    return false;
  }
  // Without an appID function, or with one that returns nullopt, every configuration is refused as
  // foreign.
  const std::optional<std::string> expectedAppID = context_.appID ? context_.appID() : std::nullopt;
  if (!expectedAppID || message->appId() != expectedAppID) {
    GWLLogReport(monitor, kForeignConfigReport);
    return false;
  }
  // Audiences are copied out and cleared from the message, so the stored configuration carries
  // none of them; they go to the evaluator on their own.
  const std::vector<std::shared_ptr<GWLPBAudience>> audiences = message->audiences();
  message->clearAudiences();
  // The body is binary: its size goes into the log, not its bytes.
  const auto bodySize = static_cast<int64_t>(body.size());
  if (!config->updateMeasurementConfig(message)) {
    GWLLogReport(monitor, kStoreConfigFailedReport, bodySize);
    return false;
  }
  // Consent follows the new configuration before the audiences are tried; when they fail, the
  // caller's restore sets it back.
  context_.consent->updateConsentSettingsUtilWithRemoteConfig(*config);
  const auto& evaluator = context_.audience;
  // A null evaluator skips the audience step and counts as success.
  if (evaluator && !evaluator->updateAudiences(audiences)) {
    GWLLogReport(monitor, kAudiencesFailedReport, bodySize);
    return false;
  }
  return true;
}
