/*
 * Runs the on-device matching flow. Each request queues its completion, and retrievePSMValue
 * decides whether a run may start. A run is the config, candidate and validation tasks, chained
 * over one shared ODCContext. When the chain ends, completePSMMatchingWithError stores a success,
 * drops expired answers, serves every queued completion on the completion queue with the store's
 * values, and clears the context's per-run state. isMatching_ is the shared guard: while it is
 * set, new requests only queue and wait. Across runs the store keeps the first-launch and
 * match-found times, the run count and the two answers.
 */
#include "ads/conversion_tracking/app_conversion/odm/ODCInstallationConversionService.h"

#include <limits>
#include <utility>

#include "ads/conversion_tracking/app_conversion/odm/ODCCandidateFetcher.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCConfigFetcher.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCConversionStore.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCError.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCLog.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCMatchValidator.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"
#include "platform/net/HVUNetwork.h"

// Each call makes a new network object; the constructor uses one only when no network was
// injected.
std::shared_ptr<platform::HVUNetwork> ODCInstallationConversionService::network() {
  return std::make_shared<platform::HVUNetwork>();
}

std::shared_ptr<ODCInstallationConversionService> ODCInstallationConversionService::create(
    Dependencies dependencies) {
  // Built with new because the constructor is private; the result must live in a shared_ptr for
  // weak_from_this in retrievePSMValue to work.
  return std::shared_ptr<ODCInstallationConversionService>(
      new ODCInstallationConversionService(std::move(dependencies)));
}

ODCInstallationConversionService::ODCInstallationConversionService(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {
  // Null collaborators get their defaults before the context copies them below, so the context and
  // the service use the same clock, network and store; serialQueue gets no default.
  if (!dependencies_.clock) dependencies_.clock = platform::Clock::system();
  if (!dependencies_.network) dependencies_.network = network();
  if (!dependencies_.completionQueue) dependencies_.completionQueue = platform::ConcurrentQueue::globalDefault();
  if (!dependencies_.app) dependencies_.app = platform::AppEnvironment::shared();
  ODCContext::Collaborators collaborators;
  collaborators.network = dependencies_.network;
  collaborators.serialQueue = dependencies_.serialQueue;
  collaborators.clock = dependencies_.clock;
  collaborators.conversionStore = dependencies_.conversionStore;
  collaborators.endpoint = dependencies_.endpoint;
  collaborators.environmentInfo = dependencies_.environmentInfo;
  context_ = std::make_shared<ODCContext>(std::move(collaborators), *dependencies_.app);
  configFetcher_ = std::make_shared<ODCConfigFetcher>(context_);
  candidateFetcher_ = std::make_shared<ODCCandidateFetcher>(context_);
  matchValidator_ = std::make_shared<ODCMatchValidator>(context_);
  // Only configFetcher_ is ever started; each task then hands on to the next one linked here.
  configFetcher_->setNextTask(candidateFetcher_);
  candidateFetcher_->setNextTask(matchValidator_);
}

ODCInstallationConversionService::~ODCInstallationConversionService() = default;

double ODCInstallationConversionService::now() const { return dependencies_.clock->now(); }

void ODCInstallationConversionService::fetchAggregateConversionInfoWithCompletion(Completion completion) {
  fetchWithCompletion(std::move(completion), aggregateConversionInfoCompletions_, false);
}

void ODCInstallationConversionService::fetchMeasurementInfoWithCompletion(Completion completion) {
  fetchWithCompletion(std::move(completion), measurementInfoCompletions_, true);
}

void ODCInstallationConversionService::fetchWithCompletion(Completion completion,
                                                           std::vector<Completion>& completions,
                                                           bool isSourceVEXA) {
  // A null completion is not queued but still triggers the run check.
  if (completion) completions.push_back(std::move(completion));
  // A run in progress keeps the source it began with.
  if (!isMatching_) context_->setIsSourceVEXA(isSourceVEXA);
  retrievePSMValue();
}

void ODCInstallationConversionService::setRequestGate(ODCContext::RequestGate gate) {
  context_->setRequestGate(std::move(gate));
}

void ODCInstallationConversionService::cancelPSMMatching() {
  if (!isMatching_) return;
  // All three tasks are cancelled because the run may be in any step. The waiting callers then get
  // the store's values and 8006; since that is an error, nothing is persisted.
  for (const auto& task : {configFetcher_, candidateFetcher_, matchValidator_}) task->cancel();
  completePSMMatchingWithError(ODCRequestRefusedError());
}

void ODCInstallationConversionService::retrievePSMValue() {
  if (isMatching_) return;  // the running chain serves the completion when it ends
  if (!dependencies_.conversionStore) {
    // Nothing could be kept: tell the caller why instead of answering as if
    // there were simply no value.
    notifyCompletionsWithError(ODCMakeError(kODCCreateDirectoryFailedCode, kODCCreateDirectoryFailedMessage));
    return;
  }
  if (!shouldStartPSMMatching()) {
    completePSMMatchingWithError(std::nullopt);
    return;
  }
  if (!context_->mayRequest()) {
    // Nothing may leave: no run, no run counted, nothing recorded as found.
    notifyCompletionsWithError(ODCRequestRefusedError());
    return;
  }
  // Set before the chain starts, so a request arriving meanwhile only queues its completion.
  isMatching_ = true;
  updateODM2RetryCount();
  // The chain's callback holds the service weakly; if the service is gone when the chain ends, its
  // queued completions go with it unserved.
  std::weak_ptr<ODCInstallationConversionService> weakSelf = weak_from_this();
  configFetcher_->startTaskWithCompletion([weakSelf](std::optional<platform::Error> error) {
    if (auto self = weakSelf.lock()) self->completePSMMatchingWithError(std::move(error));
  });
}

bool ODCInstallationConversionService::shouldStartPSMMatching() {
  ODCConversionStore* store = dependencies_.conversionStore.get();
  if (!store) return false;
  if (store->matchFoundTimestamp()) {
    ODCLogDebug(kODCMatchAlreadyFoundCode, "%s", kODCMatchAlreadyFoundMessage);
    return false;
  }
  // Example: first launch at 1000 and now at 87400 gives 86400 < 604800, so a run starts; at now
  // 605800 the difference equals the window and counts as too old.
  const std::optional<double> firstLaunch = store->firstLaunchTimestamp();
  if (!firstLaunch) {
    ODCLogDebug(kODCNoFirstLaunchCode, "%s", kODCNoFirstLaunchMessage);
    return false;
  }
  // Negative when the first launch lies in the future.
  if (now() - *firstLaunch < kODCFirstLaunchWindowSeconds) return true;
  ODCLogDebug(kODCFirstLaunchTooOldCode, "%s", kODCFirstLaunchTooOldMessage);
  return false;
}

void ODCInstallationConversionService::completePSMMatchingWithError(std::optional<platform::Error> error) {
  // Persisting comes before removal, so a fresh success is stored with age zero and survives the
  // expiry check. Notification reads the store afterwards, so callers see what was kept. Reset
  // comes last because persisting reads the answers from the context.
  if (!error) persistPSMValue();
  removeExpiredPSMValue();
  notifyCompletionsWithError(std::move(error));
  resetPSMMatchingMembers();
}

void ODCInstallationConversionService::updateODM2RetryCount() {
  ODCConversionStore* store = dependencies_.conversionStore.get();
  if (!store) return;
  const std::optional<int64_t> count = store->odm2RetryCount();
  // The stored count comes from a file: one at the int64 bound stays there.
  constexpr int64_t kMaxCount = std::numeric_limits<int64_t>::max();
  // Example: absent becomes 0, 4 becomes 5, and the int64 maximum stays there instead of
  // overflowing.
  store->setOdm2RetryCount(!count ? 0 : *count < kMaxCount ? *count + 1 : kMaxCount);
}

void ODCInstallationConversionService::persistPSMValue() {
  ODCConversionStore* store = dependencies_.conversionStore.get();
  if (!store) return;
  // A success is recorded once: an existing match-found time keeps the first answers and their
  // timestamp.
  if (store->matchFoundTimestamp()) {
    ODCLogDebug(kODCAlreadyStoredCode, "%s", kODCAlreadyStoredMessage);
    return;
  }
  store->setMatchFoundTimestamp(now());
  store->setAggregateConversionInfo(context_->aggregateConversionInfo());
  store->setMeasurementInfo(context_->measurementInfo());
}

void ODCInstallationConversionService::removeExpiredPSMValue() {
  ODCConversionStore* store = dependencies_.conversionStore.get();
  if (!store) return;
  if (!store->aggregateConversionInfo() && !store->measurementInfo()) return;
  const std::optional<double> matchFound = store->matchFoundTimestamp();
  // Answers are kept while their age is at most 7776000; with no match-found time they are
  // cleared. Example: found at 0, kept at now 7776000, cleared at 7776001.
  if (matchFound && !(now() - *matchFound > kODCResultLifetimeSeconds)) return;
  store->setAggregateConversionInfo(std::nullopt);
  store->setMeasurementInfo(std::nullopt);
}

void ODCInstallationConversionService::notifyCompletionsWithError(std::optional<platform::Error> error) {
  ODCConversionStore* store = dependencies_.conversionStore.get();
  // Values are read here on the serial queue, so every caller of this notification sees one
  // snapshot even if the store changes before the block runs.
  std::optional<std::string> aggregate = store ? store->aggregateConversionInfo() : std::nullopt;
  std::optional<std::string> measurement = store ? store->measurementInfo() : std::nullopt;
  // Both lists are emptied at once, so each completion is called exactly once and a request queued
  // later waits for a later notification.
  std::vector<Completion> aggregateCompletions = std::exchange(aggregateConversionInfoCompletions_, {});
  std::vector<Completion> measurementCompletions = std::exchange(measurementInfoCompletions_, {});
  if (aggregateCompletions.empty() && measurementCompletions.empty()) return;
  dependencies_.completionQueue->async([aggregateCompletions = std::move(aggregateCompletions),
                                        measurementCompletions = std::move(measurementCompletions),
                                        aggregate = std::move(aggregate), measurement = std::move(measurement),
                                        error = std::move(error)] {
    // Every completion gets the same error or none; aggregate callers run before measurement
    // callers.
    for (const Completion& completion : aggregateCompletions) completion(aggregate, error);
    for (const Completion& completion : measurementCompletions) completion(measurement, error);
  });
}

void ODCInstallationConversionService::resetPSMMatchingMembers() {
  // Clears the per-run state so the next run builds its own PSM client and request; isMatching_ is
  // cleared last so the next request may start a run.
  context_->setPSMClient(nullptr);
  context_->setPSMRequest(std::nullopt);
  context_->setExtensionData(std::nullopt);
  context_->setCandidateRequestPayload(std::nullopt);
  context_->setMatchRequestPayload(std::nullopt);
  context_->setAggregateConversionInfo(std::nullopt);
  context_->setMeasurementInfo(std::nullopt);
  isMatching_ = false;
}
