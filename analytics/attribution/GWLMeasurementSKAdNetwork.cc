/*
 * Fetches a conversion value from a server and passes it to the platform's SKAdNetwork postback
 * API, then records the accepted value as an internal event. The engine starts a fetch with
 * scheduleSKANCVFetchAfterDataUpload, which arms the delay alarm. When the alarm fires it calls
 * fetchSKANCV, which calls postFetch, and the network answer comes back on the worker queue into
 * handleSKANFetchResponse. An accepted value goes to
 * updateSKANPostbackConversionValueFromResponse, and the platform's completion is moved back onto
 * the worker queue for handleSKANUpdatePostbackCompletion. Failures either arm the retry alarm
 * through maybeScheduleSKANCVFetchRetry or stop and reset the count. The retry count, the
 * in-progress and wait-for-network flags and both alarms are shared state guarded by mutex_.
 */
#include "analytics/attribution/GWLMeasurementSKAdNetwork.h"

#include <limits>
#include <utility>

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAlarm.h"
#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMilliseconds.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/wire/GWLPBSkAdNetworkConversionValueRequest.h"
#include "analytics/wire/GWLPBSkAdNetworkConversionValueResponse.h"
#include "platform/compression/Gzip.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"
#include "platform/env/SystemVersion.h"
#include "platform/net/HVUNetwork.h"
#include "platform/text/UnicodeText.h"

namespace {

// Log lines: code, monitor level, message.
constexpr int64_t kRequestPostponedCode = 23240;  // level 7
constexpr const char* kRequestPostponedMessage =
    "Network operation is pending. Request to fetch SKAdNetwork conversion value postponed.";
constexpr int64_t kFetchFailedCode = 23241;  // level 7
constexpr const char* kFetchFailedMessage = "Network request failed to fetch SKAN conversion value. Code, Error";
constexpr int64_t kNoDataCode = 23242;  // level 1
constexpr const char* kNoDataMessage = "No SKAdNetwork conversion value data returned.";
constexpr int64_t kInvalidDataCode = 23243;  // level 1
constexpr const char* kInvalidDataMessage = "Invalid SKAdNetwork conversion value data returned.";
constexpr int64_t kMissingEventTimeCode = 23244;  // level 1
constexpr const char* kMissingEventTimeMessage = "SKAdNetwork conversion value data missing event time field.";
constexpr int64_t kInvalidFineValueCode = 23245;  // level 1
constexpr const char* kInvalidFineValueMessage = "Invalid SKAdNetwork fine conversion value. Fine value";
constexpr int64_t kExpiredCode = 23246;  // level 4
constexpr const char* kExpiredMessage = "SKAdNetwork conversion value expired.";
constexpr int64_t kOutdatedCode = 23247;  // level 4
constexpr const char* kOutdatedMessage = "Received outdated SKAdNetwork conversion value.";
constexpr int64_t kUpdatingCode = 23248;  // level 7
constexpr const char* kUpdatingMessage = "Updating SKAdNetwork postback conversion value.";
constexpr int64_t kUpdateFailedCode = 23249;  // level 1
constexpr const char* kUpdateFailedMessage = "SKAdNetwork postback conversion value update failed. Error";
constexpr int64_t kRetryLimitCode = 23250;  // level 4
constexpr const char* kRetryLimitMessage = "Reached retry limit for SKAdNetwork conversion value fetch.";
constexpr int64_t kNoValuesCode = 23251;  // level 1
constexpr const char* kNoValuesMessage = "SKAdNetwork fine and coarse conversion values missing.";
constexpr int64_t kMissingResultTimeCode = 23255;  // level 1
constexpr const char* kMissingResultTimeMessage = "SKAdNetwork conversion value data missing result time field.";

// Used both as the block ID given to scheduleOnWorkerQueueBlockID and as the label for the
// worker-queue assertion inside that block.
constexpr const char* kUpdateCompletionBlockID = "GWLMeasurement:429";
constexpr const char* kAcceptEncodingHeader = "Accept-Encoding";
constexpr const char* kContentEncodingHeader = "Content-Encoding";
constexpr const char* kGzipEncoding = "gzip";

// Proto coarse values: 3 maps to high and 2 to medium; any other number, including 0 or unknown
// values, maps to low.
constexpr int32_t kCoarseValueHigh = 3;
constexpr int32_t kCoarseValueMedium = 2;

// a + b, held at the int64 limits (stored and served times may be anything).
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  // Overflow is only possible when a and b share a sign, so the sign of b picks the limit. For
  // example, max - 5 plus 10 gives max, and a firstOpen near max plus a window still compares as a
  // large time rather than wrapping negative.
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

// weak_from_this is used by the alarm, network and platform callbacks, so the object has to be
// owned by a shared_ptr; it yields an empty pointer otherwise.
std::shared_ptr<GWLMeasurementSKAdNetwork> GWLMeasurementSKAdNetwork::create(Dependencies dependencies) {
  return std::shared_ptr<GWLMeasurementSKAdNetwork>(new GWLMeasurementSKAdNetwork(std::move(dependencies)));
}

GWLMeasurementSKAdNetwork::GWLMeasurementSKAdNetwork(Dependencies dependencies)
    : dependencies_([&] {
        Dependencies d = std::move(dependencies);
        if (!d.adNetwork) d.adNetwork = platform::SKAdNetwork::defaultInstance();
        if (!d.clock) d.clock = platform::Clock::system();
        return d;
      }()) {}

GWLMeasurementSKAdNetwork::~GWLMeasurementSKAdNetwork() {
  std::shared_ptr<GWLAlarm> retry;
  std::shared_ptr<GWLAlarm> delay;
  {
    // The alarms are taken out under the lock and cancelled after it is released, so cancel does
    // not run while mutex_ is held.
    platform::MutexLock lock(mutex_);
    retry = std::move(retryAlarm_);
    delay = std::move(delayAlarm_);
  }
  // An armed alarm keeps itself alive; its block holds this object weakly and
  // would find it gone, so it is disarmed here.
  if (retry) retry->cancel();
  if (delay) delay->cancel();
}

GWLSKAdNetworkEngine GWLMeasurementSKAdNetwork::engine() const {
  // The engine is produced by a function on every call, so each step sees the engine current at
  // that moment, or an empty one if no function was given.
  return dependencies_.engine ? dependencies_.engine() : GWLSKAdNetworkEngine();
}

std::shared_ptr<GWLMonitor> GWLMeasurementSKAdNetwork::monitor() const {
  return dependencies_.monitor ? dependencies_.monitor : GWLLibraryMonitor::monitor();
}

std::shared_ptr<GWLRemoteConfig> GWLMeasurementSKAdNetwork::remoteConfig(
    const GWLSKAdNetworkEngine& engine) const {
  // Falls back to the default config when there is no engine or the engine has none, so callers
  // may dereference the result.
  std::shared_ptr<GWLRemoteConfig> config = engine ? engine.settings()->remoteConfig() : nullptr;
  return config ? config : GWLRemoteConfig::defaultInstance();
}

bool GWLMeasurementSKAdNetwork::isSystemVersionSupported() const {
  const std::string version = dependencies_.environment ? dependencies_.environment->systemVersion()
                                                        : platform::AppEnvironment::shared()->systemVersion();
  // Also decides SKANVersion and whether a fetched value may be applied at all.
  return platform::isSystemVersionAtLeast(version, kGWLSKANMinimumSystemVersion);
}

int64_t GWLMeasurementSKAdNetwork::nowMillis() const {
  return GWLMillisecondsFromSeconds(dependencies_.clock->now());
}

int64_t GWLMeasurementSKAdNetwork::firstOpenMillis() const {
  GWLSKAdNetworkEngine engine = this->engine();
  std::shared_ptr<GWLPersistedConfig> persisted = engine ? engine.settings()->persistedConfig() : nullptr;
  // Returns 0 when no engine or persisted config is available; isPastAllSKANPostbackWindows reads
  // 0 as past all windows, which turns fetching off.
  return persisted ? persisted->firstOpenTimestampMilliseconds() : 0;
}

// ---- facts ----

std::string GWLMeasurementSKAdNetwork::SKANVersion() const {
  return isSystemVersionSupported() ? kGWLSKANVersion4 : kGWLSKANVersion3;
}

bool GWLMeasurementSKAdNetwork::isInFirstSKANPostbackWindow() { return inFirstWindow(); }

bool GWLMeasurementSKAdNetwork::inFirstWindow() const {
  // Inclusive at the edge: with firstOpen 1000 and now exactly 1000 + kGWLSKANFirstWindowMillis,
  // this is still the first window.
  return saturatingAdd(firstOpenMillis(), kGWLSKANFirstWindowMillis) >= nowMillis();
}

bool GWLMeasurementSKAdNetwork::isPastAllSKANPostbackWindows() const {
  const int64_t firstOpen = firstOpenMillis();
  return firstOpen == 0 || saturatingAdd(firstOpen, kGWLSKANAllWindowsMillis) < nowMillis();
}

bool GWLMeasurementSKAdNetwork::isValidFineConversionValue(int64_t value) {
  // Both ends are included, so 0 and the platform maximum are accepted and negatives are rejected.
  return value >= 0 && value <= platform::kSKAdNetworkMaxFineConversionValue;
}

platform::SKAdNetworkCoarseConversionValue GWLMeasurementSKAdNetwork::convertCoarseConversionValueFromProtoValue(
    int32_t value) {
  if (value == kCoarseValueHigh) return platform::SKAdNetworkCoarseConversionValue::kHigh;
  if (value == kCoarseValueMedium) return platform::SKAdNetworkCoarseConversionValue::kMedium;
  return platform::SKAdNetworkCoarseConversionValue::kLow;
}

int32_t GWLMeasurementSKAdNetwork::SKANFetchRetryLimit() const {
  GWLSKAdNetworkEngine engine = this->engine();
  std::shared_ptr<GWLPersistedConfig> persisted = engine ? engine.settings()->persistedConfig() : nullptr;
  if (persisted) {
    const int64_t evaluationTime = persisted->SKANEvaluationEventTimeMillis();
    const int64_t backoff = persisted->SKANEvaluationUpdateBackoffMillis();
    // While a stored back-off is still running after the last accepted evaluation, only one retry
    // is allowed. With evaluation time 10000, back-off 5000 and now 14000, 15000 >= 14000 gives
    // limit 1; at now 16000 the remote-config limits apply.
    if (evaluationTime > 0 && backoff > 0 && saturatingAdd(evaluationTime, backoff) >= nowMillis()) return 1;
  }
  std::shared_ptr<GWLRemoteConfig> config = remoteConfig(engine);
  return inFirstWindow() ? config->SKANFirstWindowCVFetchRetryLimit() : config->SKANCVFetchRetryLimit();
}

bool GWLMeasurementSKAdNetwork::shouldFetchSKANConversionValue() const {
  // This gate is used both when scheduling and when the alarm fires. The in-progress check keeps a
  // second request from starting while one is in flight.
  if (!isSystemVersionSupported()) return false;
  GWLSKAdNetworkEngine engine = this->engine();
  if (!engine || !remoteConfig(engine)->SKANUpdateConversionValueEnabled()) return false;
  if (isPastAllSKANPostbackWindows() || isSKANRequestInProgress()) return false;
  std::optional<std::string> appInstanceID = engine.identity()->appInstanceID();
  // An absent or empty app instance ID blocks fetching even though postFetch would otherwise send
  // the request without one.
  return appInstanceID && !appInstanceID->empty();
}

// ---- alarms ----

void GWLMeasurementSKAdNetwork::armAlarm(bool retry, double delay) {
  GWLSKAdNetworkEngine engine = this->engine();
  std::shared_ptr<GWLScheduler> scheduler = engine ? engine.storage()->scheduler() : nullptr;
  if (!scheduler) return;
  std::shared_ptr<GWLAlarm> armed;
  {
    // Made on first use, on the worker queue of the engine at that time.
    platform::MutexLock lock(mutex_);
    // A reference to the member, so that an alarm created here is stored and reused on later
    // calls.
    std::shared_ptr<GWLAlarm>& slot = retry ? retryAlarm_ : delayAlarm_;
    if (!slot) {
      slot = GWLAlarm::create(scheduler->workerQueue(), retry ? kGWLSKANRetryAlarmName : kGWLSKANDelayAlarmName,
                              dependencies_.clock, dependencies_.monitor);
    }
    armed = slot;
  }
  // Weak captures keep a pending alarm from holding this object or the scheduler alive.
  std::weak_ptr<GWLMeasurementSKAdNetwork> weakSelf = weak_from_this();
  std::weak_ptr<GWLScheduler> weakScheduler = scheduler;
  const char* alarmName = retry ? kGWLSKANRetryAlarmName : kGWLSKANDelayAlarmName;
  armed->runAfterDelay(delay, [weakSelf, weakScheduler, alarmName] {
    auto self = weakSelf.lock();
    if (!self) return;
    // The alarm runs on the worker queue of the engine it was made with.
    GWLAssertOnWorkerQueue(weakScheduler.lock().get(), alarmName);
    self->fetchSKANCV();
  });
}

// ---- the engine's calls ----

void GWLMeasurementSKAdNetwork::scheduleSKANCVFetchAfterDataUpload() {
  if (!shouldFetchSKANConversionValue()) return;
  std::shared_ptr<GWLRemoteConfig> config = remoteConfig(engine());
  // Uses the delay alarm and leaves the retry count untouched.
  const double delay = inFirstWindow() ? config->SKANFirstWindowCVFetchDelay() : config->SKANInitialCVFetchDelay();
  armAlarm(/*retry=*/false, delay);
}

void GWLMeasurementSKAdNetwork::fetchSKANCV() {
  if (!shouldFetchSKANConversionValue()) return;
  GWLSKAdNetworkEngine engine = this->engine();
  if (!engine) return;
  // No alarm is armed on this path, so the fetch waits for another trigger from the engine.
  if (!engine.uploads()->isNetworkReadyForRequest()) {
    monitor()->logWithLevel(kGWLLevelDebug, kRequestPostponedCode, kRequestPostponedMessage);
    return;
  }
  std::shared_ptr<platform::HVUNetwork> network = engine.uploads()->network();
  std::shared_ptr<GWLScheduler> scheduler = engine.storage()->scheduler();
  std::optional<GWLServiceEndpoint> host = engine.uploads()->uploadHost();
  // An engine without a network object, worker queue or upload host cannot
  // send anything: there is nothing to wait for either.
  if (!network || !scheduler || !host) return;
  // Offline: the flag is set so that maybeFetchSKANCVAfterReachabilityChange fetches once the
  // network returns.
  if (!network->isNetworkConnected()) {
    platform::MutexLock lock(mutex_);
    fetchWhenNetworkConnected_ = true;
    return;
  }
  postFetch(engine, network, scheduler, *host);
}

void GWLMeasurementSKAdNetwork::postFetch(const GWLSKAdNetworkEngine& engine,
                                          const std::shared_ptr<platform::HVUNetwork>& network,
                                          const std::shared_ptr<GWLScheduler>& scheduler,
                                          const GWLServiceEndpoint& host) {
  std::shared_ptr<GWLPersistedConfig> persisted = engine.settings()->persistedConfig();
  auto request = GWLPBSkAdNetworkConversionValueRequest::initWithMessageInfo();
  request->setLibraryVersion(kGWLLibraryVersion);
  if (auto appID = engine.identity()->appID()) request->setAppId(*appID);
  if (auto appInstanceID = engine.identity()->appInstanceID()) request->setAppInstanceId(*appInstanceID);
  request->setSkanVersion(SKANVersion());
  request->setEvaluationEventTime(persisted ? persisted->SKANEvaluationEventTimeMillis() : 0);
  request->setLastUploadedEventTime(persisted ? persisted->lastUploadedEventTimestampMillis() : 0);
  std::optional<std::vector<uint8_t>> payload = request->protoBuffer();
  // A null response gives status 0 in handleSKANFetchResponse, so an encoding failure ends in
  // maybeScheduleSKANCVFetchRetry.
  if (!payload) {
    // Nothing went out: handled as a request that failed.
    handleSKANFetchResponse(nullptr, {}, gwl_errorWithCode(kGWLErrorCodeOperationFailed, "cannot encode the request"));
    return;
  }

  std::shared_ptr<GWLAlarm> retry;
  std::shared_ptr<GWLAlarm> delay;
  {
    platform::MutexLock lock(mutex_);
    // Set before sending: requestInProgress_ makes shouldFetchSKANConversionValue refuse new
    // fetches, and the engine's pending flag holds back its other network requests, until the
    // callback clears both.
    requestInProgress_ = true;
    fetchWhenNetworkConnected_ = false;
    retry = retryAlarm_;
    delay = delayAlarm_;
  }
  engine.uploads()->setIsNetworkRequestPending(true);
  network->setTimeoutInterval(remoteConfig(engine)->networkTimeout());
  // Pending alarms are cancelled because the fetch they would start is now under way.
  if (retry) retry->cancel();
  if (delay) delay->cancel();

  std::weak_ptr<GWLMeasurementSKAdNetwork> weakSelf = weak_from_this();
  GWLSKAdNetworkEngine::Weak weakEngine = engine;
  // The request asks for a gzip body; the answer is delivered on the engine's worker queue.
  network->postURL(
      host.origin() + kGWLSKANPath, {{kAcceptEncodingHeader, kGzipEncoding}}, *payload, scheduler->workerQueue(),
      /*usingBackgroundSession=*/false,
      [weakSelf, weakEngine](std::shared_ptr<const platform::HTTPURLResponse> response, std::vector<uint8_t> data,
                             std::optional<platform::Error> error) {
        // The engine's flag is cleared even when this object is gone, so that
        // uploads do not wait for an answer nobody handles.
        GWLSKAdNetworkEngine engine = weakEngine.lock();
        if (!engine) return;
        // Delivered on the worker queue.
        GWLAssertOnWorkerQueue(engine.storage()->scheduler().get(), "fetchSKANCV");
        auto self = weakSelf.lock();
        if (self) {
          platform::MutexLock lock(self->mutex_);
          // Flags are cleared before the response is handled, so a retry alarm armed by the
          // handler can pass the in-progress check when it fires.
          self->requestInProgress_ = false;
          self->fetchWhenNetworkConnected_ = false;
        }
        engine.uploads()->setIsNetworkRequestPending(false);
        if (self) self->handleSKANFetchResponse(response, std::move(data), error);
      });
}

void GWLMeasurementSKAdNetwork::maybeFetchSKANCVAfterReachabilityChange() {
  {
    platform::MutexLock lock(mutex_);
    // The lock is released before fetchSKANCV, which takes mutex_ again through its own checks.
    if (!fetchWhenNetworkConnected_) return;
  }
  GWLSKAdNetworkEngine engine = this->engine();
  std::shared_ptr<platform::HVUNetwork> network = engine ? engine.uploads()->network() : nullptr;
  if (network && network->isNetworkConnected()) fetchSKANCV();
}

void GWLMeasurementSKAdNetwork::resetSKANRetryCount() {
  platform::MutexLock lock(mutex_);
  retryCount_ = 0;
}

// ---- the steps ----

void GWLMeasurementSKAdNetwork::handleSKANFetchResponse(
    const std::shared_ptr<const platform::HTTPURLResponse>& response, std::vector<uint8_t> data,
    const std::optional<platform::Error>& error) {
  // A missing response is read as status 0, so it takes the failure branch below.
  const int status = response ? response->statusCode : 0;
  // Not modified ends the cycle without a retry and resets the count.
  if (status == platform::kHVUNetworkHTTPStatusCodeNotModified) {
    stopProcessingSKANResponseAndResetRetryCount();
    return;
  }
  // Every other non-200 status, including 0 for a transport error, is logged and retried.
  if (status != platform::kHVUNetworkHTTPStatusOK) {
    monitor()->logWithLevel(kGWLLevelDebug, kFetchFailedCode, kFetchFailedMessage, GWLLogContext(status),
                            error ? GWLLogContext(*error) : GWLLogContext());
    maybeScheduleSKANCVFetchRetry();
    return;
  }
  std::optional<std::string> encoding = response->valueForHTTPHeaderField(kContentEncodingHeader);
  // Compared lowercased, so a header value of "GZIP" also triggers inflation.
  if (encoding && platform::unicode::lowercased(*encoding) == kGzipEncoding) {
    // A body that does not inflate is read as it came.
    if (auto inflated = platform::hvu_dataByInflatingGzippedData(data)) data = std::move(*inflated);
  }
  // Empty and unparseable bodies stop without retrying, unlike failed requests, which retry.
  if (data.empty()) {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kNoDataCode, kNoDataMessage);
    stopProcessingSKANResponseAndResetRetryCount();
    return;
  }
  auto message = GWLPBSkAdNetworkConversionValueResponse::initWithBuffer(data);
  if (!message) {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kInvalidDataCode, kInvalidDataMessage);
    stopProcessingSKANResponseAndResetRetryCount();
    return;
  }
  // Statuses other than update and stop lead to a retry.
  switch (message->hasResultStatus() ? message->resultStatus() : 0) {
    case kGWLSKANResultStatusUpdate:
      updateSKANPostbackConversionValueFromResponse(message);
      return;
    case kGWLSKANResultStatusStop:
      stopProcessingSKANResponseAndResetRetryCount();
      return;
    default:
      maybeScheduleSKANCVFetchRetry();
      return;
  }
}

void GWLMeasurementSKAdNetwork::updateSKANPostbackConversionValueFromResponse(
    const std::shared_ptr<GWLPBSkAdNetworkConversionValueResponse>& response) {
  // An unsupported system version drops the response silently: no retry is armed and the count is
  // not reset.
  if (!response || !isSystemVersionSupported()) return;
  // Missing times and stale or expired values retry; missing or invalid values stop.
  if (!response->hasEventTime()) {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kMissingEventTimeCode, kMissingEventTimeMessage);
    maybeScheduleSKANCVFetchRetry();
    return;
  }
  if (!response->hasFineValue() && !response->hasCoarseValue()) {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kNoValuesCode, kNoValuesMessage);
    stopProcessingSKANResponseAndResetRetryCount();
    return;
  }
  const int32_t fineValue = response->fineValue();
  if (!isValidFineConversionValue(fineValue)) {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kInvalidFineValueCode, kInvalidFineValueMessage,
                            GWLLogContext(fineValue));
    stopProcessingSKANResponseAndResetRetryCount();
    return;
  }
  if (!response->hasResultTime()) {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kMissingResultTimeCode, kMissingResultTimeMessage);
    maybeScheduleSKANCVFetchRetry();
    return;
  }
  // Compared in whole seconds: the expiry's milliseconds are dropped.
  const int64_t expirySeconds = response->resultTime() / 1000;
  if (dependencies_.clock->now() > static_cast<double>(expirySeconds)) {
    monitor()->logWithLevel(kGWLLevelWarningSampled, kExpiredCode, kExpiredMessage);
    maybeScheduleSKANCVFetchRetry();
    return;
  }
  GWLSKAdNetworkEngine engine = this->engine();
  std::shared_ptr<GWLPersistedConfig> persisted = engine ? engine.settings()->persistedConfig() : nullptr;
  const int64_t lastUploaded = persisted ? persisted->lastUploadedEventTimestampMillis() : 0;
  // A value whose event time is older than the last uploaded event is outdated; an equal time
  // passes.
  if (response->eventTime() < lastUploaded) {
    monitor()->logWithLevel(kGWLLevelWarningSampled, kOutdatedCode, kOutdatedMessage);
    maybeScheduleSKANCVFetchRetry();
    return;
  }

  // Accepted. The evaluation time and back-off are stored once the platform
  // has taken the value (handleSKANUpdatePostbackCompletion).
  {
    platform::MutexLock lock(mutex_);
    // The count is reset on acceptance, before the platform reports back, so a failed platform
    // update does not add to later retry limits.
    retryCount_ = 0;
  }
  monitor()->logWithLevel(kGWLLevelDebug, kUpdatingCode, kUpdatingMessage);
  std::weak_ptr<GWLMeasurementSKAdNetwork> weakSelf = weak_from_this();
  // The completion is moved onto the engine's worker queue before it is handled; if this object,
  // the engine or its scheduler is gone by then, the result is dropped.
  dependencies_.adNetwork->updatePostbackConversionValue(
      fineValue, convertCoarseConversionValueFromProtoValue(response->coarseValue()), response->lockWindow(),
      [weakSelf, response](std::optional<platform::Error> error) {
        auto self = weakSelf.lock();
        GWLSKAdNetworkEngine engine = self ? self->engine() : GWLSKAdNetworkEngine();
        std::shared_ptr<GWLScheduler> scheduler = engine ? engine.storage()->scheduler() : nullptr;
        if (!scheduler) return;
        std::weak_ptr<GWLScheduler> weakScheduler = scheduler;
        scheduler->scheduleOnWorkerQueueBlockID(kUpdateCompletionBlockID, [weakSelf, weakScheduler, response, error] {
          auto self = weakSelf.lock();
          if (!self) return;
          GWLAssertOnWorkerQueue(weakScheduler.lock().get(), kUpdateCompletionBlockID);
          self->handleSKANUpdatePostbackCompletion(response, error);
        });
      });
}

void GWLMeasurementSKAdNetwork::handleSKANUpdatePostbackCompletion(
    const std::shared_ptr<GWLPBSkAdNetworkConversionValueResponse>& response,
    const std::optional<platform::Error>& error) {
  if (!response) return;
  if (error) {
    // On supported versions, one SKAN-domain error code is treated like success; any other error
    // is logged, nothing is stored and no retry is armed.
    const bool countedAsTaken = isSystemVersionSupported() && error->domain == platform::kSKANErrorDomain &&
                                error->code == kGWLSKANErrorCodeCountedAsTaken;
    if (!countedAsTaken) {
      monitor()->logWithLevel(kGWLLevelErrorSampled, kUpdateFailedCode, kUpdateFailedMessage, GWLLogContext(*error));
      return;
    }
  }
  GWLSKAdNetworkEngine engine = this->engine();
  if (!engine) return;
  // These stored values feed SKANFetchRetryLimit's back-off check and the evaluation time sent
  // with the next request.
  if (std::shared_ptr<GWLPersistedConfig> persisted = engine.settings()->persistedConfig()) {
    persisted->setSKANEvaluationEventTimeMillis(response->eventTime());
    persisted->setSKANEvaluationUpdateBackoffMillis(response->updateBackoff());
  }

  // Only fields present in the response become parameters; lock window is stored as the integer 0
  // or 1.
  platform::Dictionary parameters;
  if (auto message = response->skanmValue()) parameters[kGWLSKANMessageParameter] = *message;
  if (response->hasFineValue()) parameters[kGWLSKANFineValueParameter] = static_cast<int64_t>(response->fineValue());
  if (response->hasCoarseValue()) {
    parameters[kGWLSKANCoarseValueParameter] = static_cast<int64_t>(response->coarseValue());
  }
  if (response->hasLockWindow()) parameters[kGWLSKANLockWindowParameter] = int64_t{response->lockWindow() ? 1 : 0};
  if (response->hasEventTime()) parameters[kGWLSKANEventTimeParameter] = response->eventTime();
  // The event is time-stamped with the clock's seconds and checked against remote-config value
  // limits; if creation fails, nothing is written.
  auto event = GWLEvent::initWithOrigin(kGWLSKANEventOrigin, false, kGWLSKANEventName, dependencies_.clock->now(), 0,
                                        parameters, remoteConfig(engine)->valueLimits());
  if (event) engine.writes()->handleInternalEventOnWorkerQueue(event);
}

void GWLMeasurementSKAdNetwork::maybeScheduleSKANCVFetchRetry() {
  // The limit is read before taking mutex_. The count is raised before comparing: with limit 3,
  // the first three calls arm the retry alarm and the fourth logs and stops. The count keeps
  // rising past the limit, so later calls also stop until it is reset.
  const int32_t limit = SKANFetchRetryLimit();
  bool exceeded = false;
  {
    platform::MutexLock lock(mutex_);
    // Capped at the int32 maximum so repeated failures cannot overflow the counter.
    if (retryCount_ < std::numeric_limits<int32_t>::max()) ++retryCount_;
    exceeded = retryCount_ > limit;
  }
  if (exceeded) {
    monitor()->logWithLevel(kGWLLevelWarningSampled, kRetryLimitCode, kRetryLimitMessage);
    return;
  }
  std::shared_ptr<GWLRemoteConfig> config = remoteConfig(engine());
  const double interval =
      inFirstWindow() ? config->SKANFirstWindowCVFetchRetryInterval() : config->SKANCVFetchRetryInterval();
  // Uses the retry alarm, created on first use like the delay alarm.
  armAlarm(/*retry=*/true, interval);
}

void GWLMeasurementSKAdNetwork::stopProcessingSKANResponseAndResetRetryCount() {
  // Same effect as resetSKANRetryCount: the next failure starts counting from 1 again.
  platform::MutexLock lock(mutex_);
  retryCount_ = 0;
}

// ---- state ----

int32_t GWLMeasurementSKAdNetwork::SKANRetryCount() const {
  // These accessors return a snapshot taken under mutex_; the value may change as soon as the lock
  // is released.
  platform::MutexLock lock(mutex_);
  return retryCount_;
}

bool GWLMeasurementSKAdNetwork::isSKANRequestInProgress() const {
  platform::MutexLock lock(mutex_);
  return requestInProgress_;
}

bool GWLMeasurementSKAdNetwork::fetchSKANWhenNetworkConnected() const {
  platform::MutexLock lock(mutex_);
  return fetchWhenNetworkConnected_;
}

// Null until the first retry is armed, and null again once the destructor has taken it.
std::shared_ptr<GWLAlarm> GWLMeasurementSKAdNetwork::SKANRetryAlarm() const {
  platform::MutexLock lock(mutex_);
  return retryAlarm_;
}

std::shared_ptr<GWLAlarm> GWLMeasurementSKAdNetwork::SKANDelayAlarm() const {
  platform::MutexLock lock(mutex_);
  return delayAlarm_;
}
