/*
 * Does the experiments work that touches storage and network on one serial worker queue. It opens
 * the database, reports stored snapshots to its delegate, schedules fetches with an alarm, and
 * posts the request from the request builder. It then inflates and decodes the answer, stores
 * fetched snapshots as pending, and reports them. Timestamps of the last success, last failure and
 * last service backoff are kept in persisted storage, and every schedule is computed from them.
 * startTaskManager must run first. Until it has opened the database, the storage methods return
 * without doing anything. The delegate is held weakly behind a mutex.
 */
#include "analytics/foundation/experiments/GWLETaskManager.h"

#include <cfloat>
#include <cmath>

#include "analytics/foundation/core/GWLAlarm.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/core/GWLUserDefaults.h"
#include "analytics/foundation/experiments/GWLEDatabase.h"
#include "analytics/foundation/experiments/GWLEExperimentRequestBuilder.h"
#include "analytics/foundation/experiments/GWLEManager.h"
#include "analytics/foundation/experiments/GWLEMonitor.h"
#include "analytics/foundation/experiments/GWLETaskManagerDelegate.h"
#include "analytics/wire/GWLPBSdkResponse.h"
#include "analytics/wire/GWLPBSnapshot.h"
#include "analytics/wire/NANO.h"
#include "platform/compression/Gzip.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/net/HVUNetwork.h"

namespace {

constexpr int64_t kFetchingCode = 820001;
constexpr const char* kFetchingMessage = "Fetching new experiments. Request";
constexpr int64_t kFetchFailedCode = 820002;
constexpr const char* kFetchFailedMessage = "Network fetch failed. Will retry later. Code, error";
constexpr int64_t kFetchSucceededCode = 820003;
constexpr const char* kFetchSucceededMessage = "Successful fetch. Got network response. Code, data";
constexpr int64_t kDeleteStaleCode = 820006;
constexpr const char* kDeleteStaleMessage = "Cannot delete stale activated snapshots. Error";
constexpr int64_t kAutoActivateCode = 820007;
constexpr const char* kAutoActivateMessage = "Cannot activate pending snapshots automatically. Error";
constexpr int64_t kStartFailedCode = 820008;
constexpr const char* kStartFailedMessage = "Failed to start the task manager";
constexpr int64_t kStartedCode = 820009;
constexpr const char* kStartedMessage = "Successfully start the task manager";
constexpr int64_t kFetchActivatedCode = 820010;
constexpr const char* kFetchActivatedMessage = "Error in fetching all activated snapshots. Error";
constexpr int64_t kFetchPendingCode = 820011;
constexpr const char* kFetchPendingMessage = "Error in fetching all pending snapshots. Error";
constexpr int64_t kFetchLaunchedCode = 820012;
constexpr const char* kFetchLaunchedMessage = "Error in fetching all launched snapshots. Error";
constexpr int64_t kEmptySnapshotCode = 820013;
constexpr const char* kEmptySnapshotMessage = "Cannot activate an empty snapshot";
constexpr int64_t kActivateFailedCode = 820014;
constexpr const char* kActivateFailedMessage = "Cannot activate snapshot for SDK Name. Error";
constexpr int64_t kNilResponseCode = 820015;
constexpr const char* kNilResponseMessage = "Cannot create experiment snapshots from nil response";
constexpr int64_t kBadSnapshotCode = 820016;
constexpr const char* kBadSnapshotMessage = "Cannot create a snapshot from the proto";
constexpr int64_t kTaskExistsCode = 820017;
constexpr const char* kTaskExistsMessage =
    "Do not schedule a fetch task. Task already exists. Will be executed in seconds";
constexpr int64_t kEmptyResetNameCode = 820018;
constexpr const char* kEmptyResetNameMessage = "Cannot reset to defaults for empty SDK name";
constexpr int64_t kResetFailedCode = 820019;
constexpr const char* kResetFailedMessage = "Cannot reset to defaults in the database. SDK Name, error";
constexpr int64_t kEmptyUpsertCode = 820020;
constexpr const char* kEmptyUpsertMessage = "Cannot upsert empty pending snapshot list";
constexpr int64_t kUpsertFailedCode = 820021;
constexpr const char* kUpsertFailedMessage = "Cannot upsert pending snapshots into the database. Error";
constexpr int64_t kUpsertFetchedFailedCode = 820022;
constexpr const char* kUpsertFetchedFailedMessage = "Cannot upsert pending snapshots. Error, snapshots";
constexpr int64_t kInflateFailedCode = 820023;
constexpr const char* kInflateFailedMessage = "Cannot inflate downloaded experiment data. Error";
constexpr int64_t kTooManyAttemptsCode = 820024;
constexpr const char* kTooManyAttemptsMessage = "Network attempted too many times. Will not schedule new network.";
constexpr int64_t kEmptyDataCode = 820025;
constexpr const char* kEmptyDataMessage = "Cannot create experiment snapshots from empty data";
// An answer that arrived but could not be read.
constexpr int64_t kUndecodableAnswerCode = 820026;
constexpr const char* kUndecodableAnswerMessage = "Cannot decode downloaded experiment data";

std::shared_ptr<GWLEMonitor> managerMonitor() { return GWLEManager::monitor(); }

}  // namespace

std::shared_ptr<GWLETaskManager> GWLETaskManager::init() {
  auto clock = platform::Clock::system();
  // The alarm is created with the same serial queue that does all other worker-queue work.
  auto queue = platform::SerialQueue::create(kGWLExperimentWorkerQueueLabel);
  auto alarm = GWLAlarm::create(queue, kGWLExperimentAlarmName, clock);
  // The process's experiments service: the built-in one unless the host
  // program pointed the library at a local collection service.
  GWLServiceEndpoint service = GWLServiceHosts::forProcess().experiments;
  auto network = std::make_shared<platform::HVUNetwork>(service.host);
  // The initialization timestamp is this moment. Back-off starts counting from it while no fetch
  // has ever succeeded.
  return initWithQueue(queue, alarm, network, std::make_shared<GWLUserDefaults>(kGWLExperimentSuiteName),
                       GWLMeasurementDirectoryPath(kGWLExperimentDatabaseFileName), clock->now(), clock, service,
                       GWLEExperimentRequestBuilder::sharedInstance());
}

std::shared_ptr<GWLETaskManager> GWLETaskManager::initWithQueue(
    std::shared_ptr<platform::SerialQueue> queue, std::shared_ptr<GWLAlarm> alarm,
    std::shared_ptr<platform::HVUNetwork> network, std::shared_ptr<GWLUserDefaults> persistedStorage,
    const std::string& databasePath, double initTimestamp, std::shared_ptr<platform::Clock> clock,
    GWLServiceEndpoint experimentsService, std::shared_ptr<GWLEExperimentRequestBuilder> requestBuilder) {
  // A null clock or request builder gets the default. Queue, network, storage and alarm are
  // dereferenced later without checks, so they must be non-null; only the destructor tests alarm_.
  std::shared_ptr<GWLETaskManager> manager(new GWLETaskManager());
  manager->workerQueue_ = std::move(queue);
  manager->alarm_ = std::move(alarm);
  manager->network_ = std::move(network);
  manager->persistedStorage_ = std::move(persistedStorage);
  manager->databasePath_ = databasePath;
  manager->initializationTimestamp_ = initTimestamp;
  manager->clock_ = clock ? std::move(clock) : platform::Clock::system();
  manager->experimentsService_ = std::move(experimentsService);
  manager->requestBuilder_ =
      requestBuilder ? std::move(requestBuilder) : GWLEExperimentRequestBuilder::sharedInstance();
  return manager;
}

GWLETaskManager::~GWLETaskManager() {
  // Cancelling the alarm here keeps a scheduled fetch from firing for a dead manager. The alarm
  // block also holds only a weak pointer.
  if (alarm_) alarm_->cancel();
}

double GWLETaskManager::now() const { return clock_->now(); }

std::string GWLETaskManager::fetchURL() const { return experimentsService_.origin() + kGWLExperimentFetchPath; }

std::shared_ptr<GWLETaskManagerDelegate> GWLETaskManager::delegate() const {
  platform::MutexLock lock(delegateMutex_);
  // Returns null once the delegate has been released, and every caller checks for that.
  return delegate_.lock();
}

void GWLETaskManager::setDelegate(std::weak_ptr<GWLETaskManagerDelegate> delegate) {
  platform::MutexLock lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

void GWLETaskManager::dispatchAsyncOnWorkerQueue(Block block) { workerQueue_->async(std::move(block)); }
void GWLETaskManager::dispatchSyncOnWorkerQueue(Block block) { workerQueue_->sync(std::move(block)); }

// Passing nullopt removes the key rather than storing 0. The scheduling code treats a stored 0 as
// "no timestamp".
void GWLETaskManager::setTimestamp(const char* key, std::optional<double> value) {
  if (value) {
    persistedStorage_->setDouble(*value, key);
  } else {
    persistedStorage_->removeObjectForKey(key);
  }
}

// ---- start ----

void GWLETaskManager::startTaskManager() {
  std::weak_ptr<GWLETaskManager> weak = weak_from_this();
  // Opening the database and loading are moved onto the worker queue, so this returns immediately.
  dispatchAsyncOnWorkerQueue([weak] {
    if (auto self = weak.lock()) self->startTaskManagerOnWorkerQueue();
  });
}

void GWLETaskManager::startTaskManagerOnWorkerQueue() {
  GWLScheduler::checkOnBackgroundThreadWithMethodName("startTaskManagerOnWorkerQueue");
  database_ = GWLEDatabase::initWithPath(databasePath_, clock_);
  // Without storage there is nothing to load and nowhere to keep what a fetch brings.
  if (!database_) return;
  fetchAllSnapshotsOnWorkerQueue();
  scheduleFetchingExperimentsOnWorkerQueue();
}

void GWLETaskManager::fetchAllSnapshotsOnWorkerQueue() {
  GWLScheduler::checkOnBackgroundThreadWithMethodName("fetchAllSnapshotsOnWorkerQueue");
  // Both clean-ups run in one transaction, and either failure returns false. Stale activated
  // snapshots are deleted, then pending snapshots due for automatic activation are activated.
  bool started = database_->performTransaction([this] {
    platform::Error error;
    if (!database_->deleteStaleActivatedSnapshots(&error)) {
      managerMonitor()->logWithLevel(kGWLLevelErrorSampled, kDeleteStaleCode, kDeleteStaleMessage,
                                     GWLLogContext(error));
      return false;
    }
    if (!database_->activatePendingSnapshotsAutomatically(&error)) {
      managerMonitor()->logWithLevel(kGWLLevelErrorSampled, kAutoActivateCode, kAutoActivateMessage,
                                     GWLLogContext(error));
      return false;
    }
    return true;
  });
  // On failure the delegate is never given stored snapshots. The caller still goes on to schedule
  // fetches.
  if (!started) {
    managerMonitor()->logWithLevel(kGWLLevelErrorSilent, kStartFailedCode, kStartFailedMessage);
    return;
  }
  managerMonitor()->logWithLevel(kGWLLevelVerbose, kStartedCode, kStartedMessage);
  auto listener = delegate();
  if (!listener) return;
  // A load that fails logs only when the error carries a domain. It yields an empty list, so the
  // delegate is still called once with all three lists.
  auto load = [this](std::optional<std::vector<GWLESnapshot>> (GWLEDatabase::*fetch)(platform::Error*),
                     int64_t code, const char* message) {
    platform::Error error;
    auto snapshots = ((*database_).*fetch)(&error);
    if (!snapshots && !error.domain.empty()) {
      managerMonitor()->logWithLevel(kGWLLevelErrorSilent, code, message, GWLLogContext(error));
    }
    return snapshots.value_or(std::vector<GWLESnapshot>{});
  };
  auto activated = load(&GWLEDatabase::fetchAllActivatedSnapshots, kFetchActivatedCode, kFetchActivatedMessage);
  auto pending = load(&GWLEDatabase::fetchAllPendingSnapshots, kFetchPendingCode, kFetchPendingMessage);
  auto launched = load(&GWLEDatabase::fetchAllLaunchedSnapshots, kFetchLaunchedCode, kFetchLaunchedMessage);
  // Called synchronously on the worker queue. The manager's handler only queues the copy onto its
  // own serial queue.
  listener->taskManager(*this, activated, pending, launched);
}

// ---- schedule ----

double GWLETaskManager::fetchTimeFromLastSuccessfulTimestamp(double lastSuccessfulTimestamp,
                                                             double lastFailedTimestamp) {
  const double nowTime = now();
  // A success time in the future (the clock was set back) counts as that far in the past.
  const double effectiveSuccess = lastSuccessfulTimestamp == 0
                                      ? 0
                                      : nowTime - std::fabs(lastSuccessfulTimestamp - nowTime);
  const double candidate = effectiveSuccess + kGWLEFetchInterval;
  // Only the first call in the process takes this branch. It never schedules sooner than
  // kGWLEInitialFetchDelay from now, whatever the stored success time.
  if (!hasMadeInitialFetch_.exchange(true)) return std::max(nowTime + kGWLEInitialFetchDelay, candidate);
  // With no recorded failure the next fetch is one fetch interval after the effective success.
  if (!(lastFailedTimestamp > 0)) return candidate;
  double base = effectiveSuccess == 0 ? initializationTimestamp_ : candidate;
  // Back-off adds kGWLEBackoffStep times 1, 2, 4 and so on, and returns the first time past the
  // failure. For example, with base 1000, step 60 and failure at 1150, it tries 1060 and then
  // returns 1180. If every step stays at or before the failure, it returns 0.
  for (int step = 0; step < kGWLEBackoffStepCount; ++step) {
    base += kGWLEBackoffStep * std::ldexp(1.0, step);
    if (base > lastFailedTimestamp) return base;
  }
  return 0;
}

void GWLETaskManager::scheduleFetchingExperimentsOnWorkerQueue() {
  GWLScheduler::checkOnBackgroundThreadWithMethodName("scheduleFetchingExperimentsOnWorkerQueue");
  double fetchTime = fetchTimeFromLastSuccessfulTimestamp(
      persistedStorage_->doubleForKey(kGWLExperimentFetchSuccessTimestampKey),
      persistedStorage_->doubleForKey(kGWLExperimentFetchFailureTimestampKey));
  // A zero fetch time means back-off ran out. The success time is removed, and no alarm is set
  // until something schedules again, such as a reset.
  if (std::fabs(fetchTime) < DBL_EPSILON) {
    setTimestamp(kGWLExperimentFetchSuccessTimestampKey, std::nullopt);
    (void)persistedStorage_->synchronize();  // reports its own failure; the values stay for the next write
    managerMonitor()->logWithLevel(kGWLLevelErrorSilent, kTooManyAttemptsCode, kTooManyAttemptsMessage);
    return;
  }
  const double nowTime = now();
  // An alarm already set at or before the computed time is kept. Scheduling goes on only when none
  // is set or the set one is later.
  if (auto scheduled = alarm_->scheduledTimestamp(); scheduled && *scheduled <= fetchTime) {
    managerMonitor()->logWithLevel(kGWLLevelVerbose, kTaskExistsCode, kTaskExistsMessage,
                                   GWLLogContext(*scheduled - nowTime));
    return;
  }
  const double backoff = persistedStorage_->doubleForKey(kGWLExperimentFetchBackoffTimestampKey);
  // After a service-unavailable answer, no fetch is planned within kGWLEServiceBackoffInterval of
  // that answer, even if the normal schedule would be sooner.
  if (std::fabs(backoff) >= DBL_EPSILON && nowTime - backoff < kGWLEServiceBackoffInterval) {
    fetchTime = std::max(fetchTime, backoff + kGWLEServiceBackoffInterval);
  }
  double delay = fetchTime - nowTime;
  // A time already past becomes a 1 ms delay, so the fetch still runs through the alarm rather
  // than inline.
  if (delay < DBL_EPSILON) delay = 0.001;
  std::weak_ptr<GWLETaskManager> weak = weak_from_this();
  alarm_->runAfterDelay(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto listener = self->delegate();
    auto should = listener ? listener->taskManagerShouldFetchExperiments(*self) : std::nullopt;
    // No delegate, or a nullopt answer, means fetch. An explicit false postpones by one interval
    // instead of fetching.
    if (should.value_or(true)) {
      self->fetchExperiments();
    } else {
      self->postponeFetchExperiments();
    }
  });
}

void GWLETaskManager::postponeFetchExperiments() {
  // Recording now as a success, and clearing failure and backoff, makes the next schedule one
  // fetch interval from now.
  setTimestamp(kGWLExperimentFetchSuccessTimestampKey, now());
  setTimestamp(kGWLExperimentFetchFailureTimestampKey, std::nullopt);
  setTimestamp(kGWLExperimentFetchBackoffTimestampKey, std::nullopt);
  (void)persistedStorage_->synchronize();  // reports its own failure; the values stay for the next write
  scheduleFetchingExperimentsOnWorkerQueue();
}

// ---- fetch ----

void GWLETaskManager::fetchExperiments() {
  // The request is built at fetch time, so it includes every SDK property registered before this
  // moment.
  auto request = requestBuilder_->request();
  auto payload = request->protoBuffer();
  managerMonitor()->logWithLevel(kGWLLevelVerbose, kFetchingCode, kFetchingMessage,
                                 GWLLogContext(static_cast<int64_t>(payload ? payload->size() : 0)));
  // A request that cannot be serialized counts as a failed fetch with status 0, which starts
  // back-off.
  if (!payload) {
    recordFailedFetch(0, std::nullopt);
    return;
  }
  std::weak_ptr<GWLETaskManager> weak = weak_from_this();
  // The worker queue is passed to the network call for the completion. The completion holds only a
  // weak pointer, so a released task manager ignores the answer.
  network_->postURL(fetchURL(), *payload, workerQueue_, false,
                    [weak](std::shared_ptr<const platform::HTTPURLResponse> response, std::vector<uint8_t> body,
                           std::optional<platform::Error> error) {
                      if (auto self = weak.lock()) self->handleFetchingExperimentsCompletion(response, body, error);
                    });
}

void GWLETaskManager::handleFetchingExperimentsCompletion(
    const std::shared_ptr<const platform::HTTPURLResponse>& response, const std::vector<uint8_t>& body,
    const std::optional<platform::Error>& error) {
  std::optional<std::vector<uint8_t>> data;
  // An empty body leaves data unset. A non-empty body must inflate within
  // kGWLEMaxExperimentAnswerBytes.
  if (!body.empty()) {
    platform::Error inflateError;
    data = inflateAnswer(body, &inflateError);
    if (!data) {
      managerMonitor()->logWithLevel(kGWLLevelErrorSilent, kInflateFailedCode, kInflateFailedMessage,
                                     GWLLogContext(inflateError));
      // A body that arrived but cannot be read is no successful answer.
      if (response && (response->statusCode == platform::kHVUNetworkHTTPStatusOK ||
                       response->statusCode == platform::kHVUNetworkHTTPStatusNoContent)) {
        recordFailedFetch(response->statusCode, inflateError);
        return;
      }
    }
  }
  handleFetchingExperimentsResponse(response, data, error);
}

void GWLETaskManager::handleFetchingExperimentsResponse(
    const std::shared_ptr<const platform::HTTPURLResponse>& response, const std::optional<std::vector<uint8_t>>& data,
    const std::optional<platform::Error>& error) {
  const int status = response ? response->statusCode : 0;
  // A missing response counts as status 0. Any status other than 200 or 204 is recorded as a
  // failure, together with the network error if there was one.
  if (status != platform::kHVUNetworkHTTPStatusOK && status != platform::kHVUNetworkHTTPStatusNoContent) {
    recordFailedFetch(status, error);
    return;
  }
  // With no data, an empty response message is built. Such an answer counts as a success that
  // carries no snapshots and no errors.
  std::shared_ptr<GWLPBExperimentResponse> message =
      data ? GWLPBExperimentResponse::initWithBuffer(std::span<const uint8_t>(*data))
           : GWLPBExperimentResponse::initWithMessageInfo();
  if (!message) {
    managerMonitor()->logWithLevel(kGWLLevelErrorSilent, kUndecodableAnswerCode, kUndecodableAnswerMessage,
                                   GWLLogContext(static_cast<int64_t>(data->size())));
    recordFailedFetch(status, error);
    return;
  }
  const double nowTime = now();
  managerMonitor()->logWithLevel(kGWLLevelVerbose, kFetchSucceededCode, kFetchSucceededMessage, GWLLogContext(status),
                                 GWLLogContext(static_cast<int64_t>(data ? data->size() : 0)));
  // The success is recorded, and failure and backoff cleared, before the snapshots are stored. A
  // storage failure below therefore does not trigger a retry.
  setTimestamp(kGWLExperimentFetchSuccessTimestampKey, nowTime);
  setTimestamp(kGWLExperimentFetchFailureTimestampKey, std::nullopt);
  setTimestamp(kGWLExperimentFetchBackoffTimestampKey, std::nullopt);
  (void)persistedStorage_->synchronize();  // reports its own failure; the values stay for the next write

  auto snapshots = experimentSnapshotsFromExperimentResponse(message.get()).value_or(std::vector<GWLESnapshot>{});
  auto errors = errorsFromExperimentResponse(message.get()).value_or(std::map<std::string, platform::Error>{});
  if (!snapshots.empty()) {
    platform::Error upsertError;
    // Fetched snapshots are written as pending. The delegate is told about them even when this
    // write fails.
    if (!database_ || !database_->upsertPendingExperimentSnapshots(snapshots, &upsertError)) {
      managerMonitor()->logWithLevel(kGWLLevelErrorSampled, kUpsertFetchedFailedCode, kUpsertFetchedFailedMessage,
                                     GWLLogContext(upsertError), GWLLogContext(static_cast<int64_t>(snapshots.size())));
    }
  }
  if (auto listener = delegate()) listener->taskManager(*this, snapshots, errors);
  // Each completed fetch schedules the next one from the new success time.
  scheduleFetchingExperimentsOnWorkerQueue();
}

void GWLETaskManager::recordFailedFetch(int status, const std::optional<platform::Error>& error) {
  const double nowTime = now();
  setTimestamp(kGWLExperimentFetchFailureTimestampKey, nowTime);
  // Only these two statuses set the service backoff time. Other failures rely on the step back-off
  // from the failure time alone.
  if (status == platform::kHVUNetworkHTTPStatusCodeUnavailable ||
      status == platform::kHVUNetworkHTTPStatusCodeCannotAcceptTraffic) {
    setTimestamp(kGWLExperimentFetchBackoffTimestampKey, nowTime);
  }
  (void)persistedStorage_->synchronize();  // reports its own failure; the values stay for the next write
  managerMonitor()->logWithLevel(kGWLLevelErrorSampled, kFetchFailedCode, kFetchFailedMessage, GWLLogContext(status),
                                 error ? GWLLogContext(*error) : GWLLogContext());
  // Rescheduling right after recording lets fetchTimeFromLastSuccessfulTimestamp place the retry
  // past this failure.
  scheduleFetchingExperimentsOnWorkerQueue();
}

// ---- reading the answer ----

std::optional<std::vector<uint8_t>> GWLETaskManager::inflateAnswer(std::span<const uint8_t> body,
                                                                   platform::Error* error) {
  return platform::gunzip(body, kGWLEMaxExperimentAnswerBytes, error);
}

std::optional<std::vector<GWLESnapshot>> GWLETaskManager::experimentSnapshotsFromExperimentResponse(
    const GWLPBExperimentResponse* response) const {
  if (!response) {
    managerMonitor()->logWithLevel(kGWLLevelErrorSilent, kNilResponseCode, kNilResponseMessage);
    return std::nullopt;
  }
  // The response is only read here. The cast exists because the message accessors take non-const
  // pointers.
  auto* message = const_cast<GWLPBExperimentResponse*>(response);
  auto protos = NANOGetMessageArray<GWLPBSnapshot>(message, GWLPBExperimentResponse::Field::snapshots)
                    .value_or(std::vector<std::shared_ptr<GWLPBSnapshot>>{});
  // Top-level snapshots take precedence. Only when there are none is each SDK response's snapshot
  // used, with the SDK name copied into the snapshot when the response gives a non-empty one.
  if (protos.empty()) {
    auto answers = NANOGetMessageArray<GWLPBSdkResponse>(message, GWLPBExperimentResponse::Field::sdk_responses)
                       .value_or(std::vector<std::shared_ptr<GWLPBSdkResponse>>{});
    for (const auto& answer : answers) {
      auto snapshot = NANOGetMessage<GWLPBSnapshot>(answer, GWLPBSdkResponse::Field::snapshot);
      if (!snapshot) continue;
      auto name = NANOGetString(answer, GWLPBSdkResponse::Field::sdk_name);
      if (name && !name->empty()) NANOSetString(snapshot, GWLPBSnapshot::Field::sdk_name, *name);
      protos.push_back(snapshot);
    }
  }
  // Every snapshot decoded in one call gets the same timestamp. A snapshot that fails to decode is
  // logged and skipped, not fatal.
  const double nowTime = now();
  std::vector<GWLESnapshot> snapshots;
  for (const auto& proto : protos) {
    auto snapshot = GWLESnapshot::initWithProtobuf(*proto, nowTime);
    if (!snapshot) {
      managerMonitor()->logWithLevel(kGWLLevelErrorSilent, kBadSnapshotCode, kBadSnapshotMessage);
      continue;
    }
    snapshots.push_back(std::move(*snapshot));
  }
  return snapshots;
}

std::optional<std::map<std::string, platform::Error>> GWLETaskManager::errorsFromExperimentResponse(
    const GWLPBExperimentResponse* response) const {
  if (!response) return std::nullopt;
  auto* message = const_cast<GWLPBExperimentResponse*>(response);
  std::map<std::string, platform::Error> errors;
  auto answers = NANOGetMessageArray<GWLPBSdkResponse>(message, GWLPBExperimentResponse::Field::sdk_responses)
                     .value_or(std::vector<std::shared_ptr<GWLPBSdkResponse>>{});
  for (const auto& answer : answers) {
    // Responses without an error status, with status 0, or without a non-empty SDK name yield no
    // error.
    if (!NANOHasField(answer, GWLPBSdkResponse::Field::error_status)) continue;
    const int32_t status = NANOGetInt32(answer, GWLPBSdkResponse::Field::error_status);
    auto name = NANOGetString(answer, GWLPBSdkResponse::Field::sdk_name);
    if (status == 0 || !name || name->empty()) continue;
    // Statuses 1 to 3 map to codes -2 to -4, and any other non-zero status maps to -1. For
    // example, status 2 gives -3 and status 7 gives -1. A later response for the same SDK name
    // replaces the earlier error.
    const int64_t code = status >= 1 && status <= 3 ? -(static_cast<int64_t>(status) + 1) : -1;
    errors[*name] = platform::Error(kGWLExperimentErrorDomain, code);
  }
  return errors;
}

std::optional<std::vector<GWLESnapshot>> GWLETaskManager::experimentSnapshotsFromData(
    std::span<const uint8_t> data) const {
  // Empty data gives nullopt before decoding. Undecodable data passes a null message on, which is
  // logged and also gives nullopt.
  if (data.empty()) {
    managerMonitor()->logWithLevel(kGWLLevelErrorSilent, kEmptyDataCode, kEmptyDataMessage);
    return std::nullopt;
  }
  auto message = GWLPBExperimentResponse::initWithBuffer(data);
  return experimentSnapshotsFromExperimentResponse(message.get());
}

// ---- storage ----

void GWLETaskManager::activatePendingSnapshot(const std::optional<GWLESnapshot>& snapshot, double timestamp) {
  // A missing snapshot is logged. Otherwise the snapshot is copied into the block, because the
  // caller's optional may be gone before the worker queue runs it.
  if (!snapshot) {
    managerMonitor()->logWithLevel(kGWLLevelError, kEmptySnapshotCode, kEmptySnapshotMessage);
    return;
  }
  std::weak_ptr<GWLETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak, snapshot = *snapshot, timestamp] {
    auto self = weak.lock();
    // Without an open database the request is dropped without a log.
    if (!self || !self->database_) return;
    platform::Error error;
    bool ok = self->database_->performTransaction(
        [&] { return self->database_->activateSnapshot(snapshot, timestamp, &error); });
    // Failures are logged only when the error carries a domain.
    if (!ok && !error.domain.empty()) {
      managerMonitor()->logWithLevel(kGWLLevelErrorSampled, kActivateFailedCode, kActivateFailedMessage,
                                     GWLLogContext(snapshot.SDKName()), GWLLogContext(error));
    }
  });
}

void GWLETaskManager::resetToDefaultsForSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    managerMonitor()->logWithLevel(kGWLLevelErrorSampled, kEmptyResetNameCode, kEmptyResetNameMessage);
    return;
  }
  std::weak_ptr<GWLETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak, SDKName] {
    auto self = weak.lock();
    if (!self || !self->database_) return;
    platform::Error error;
    // Removes only the activated experiments of that SDK from storage, matching the in-memory
    // reset, which drops only the activated snapshot.
    if (!self->database_->deleteActivatedExperimentsOfSDKName(SDKName, &error) && !error.domain.empty()) {
      managerMonitor()->logWithLevel(kGWLLevelErrorSampled, kResetFailedCode, kResetFailedMessage,
                                     GWLLogContext(SDKName), GWLLogContext(error));
    }
  });
}

void GWLETaskManager::upsertPendingSnapshots(const std::vector<GWLESnapshot>& snapshots) {
  if (snapshots.empty()) {
    managerMonitor()->logWithLevel(kGWLLevelErrorSilent, kEmptyUpsertCode, kEmptyUpsertMessage);
    return;
  }
  std::weak_ptr<GWLETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak, snapshots] {
    auto self = weak.lock();
    if (!self) return;
    platform::Error error;
    // A missing database is logged as an upsert failure. On success the same list is handed to the
    // delegate on the worker queue, which is what triggers the new-snapshot notices.
    if (!self->database_ || !self->database_->upsertPendingExperimentSnapshots(snapshots, &error)) {
      managerMonitor()->logWithLevel(kGWLLevelErrorSampled, kUpsertFailedCode, kUpsertFailedMessage,
                                     GWLLogContext(error));
      return;
    }
    if (auto listener = self->delegate()) listener->taskManager(*self, snapshots);
  });
}

void GWLETaskManager::reset() {
  // Holds a strong reference, so the work runs even if every other owner lets go before the block
  // starts.
  auto self = shared_from_this();
  dispatchAsyncOnWorkerQueue([self] {
    if (self->database_) self->database_->reset();
    self->setTimestamp(kGWLExperimentFetchBackoffTimestampKey, std::nullopt);
    self->setTimestamp(kGWLExperimentFetchFailureTimestampKey, std::nullopt);
    self->setTimestamp(kGWLExperimentFetchSuccessTimestampKey, std::nullopt);
    (void)self->persistedStorage_->synchronize();  // reports its own failure; the values stay for the next write
    // All three timestamps are cleared before rescheduling, so the next schedule is computed as if
    // no fetch had ever happened in this process after its first one.
    self->scheduleFetchingExperimentsOnWorkerQueue();
  });
}

void GWLETaskManager::clearAndDelete() {
  auto self = shared_from_this();
  // Deletes storage and clears all timestamps but schedules nothing. No further fetch is planned
  // until another call schedules one.
  dispatchAsyncOnWorkerQueue([self] {
    if (self->database_) self->database_->closeAndDelete();
    self->setTimestamp(kGWLExperimentFetchBackoffTimestampKey, std::nullopt);
    self->setTimestamp(kGWLExperimentFetchFailureTimestampKey, std::nullopt);
    self->setTimestamp(kGWLExperimentFetchSuccessTimestampKey, std::nullopt);
    (void)self->persistedStorage_->synchronize();  // reports its own failure; the values stay for the next write
  });
}
