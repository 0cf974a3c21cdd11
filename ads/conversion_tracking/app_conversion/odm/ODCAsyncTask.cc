/*
 * Implements the mechanics that every task of the chain shares: starting a run, passing each
 * attempt through the context's request gate, turning an attempt's outcome into a hand-off, a
 * timed retry or the end of the chain, and sending requests whose answers come back on the serial
 * queue. Subclasses override executeTask, send through get or post, and report each outcome to
 * finishTaskWithError. The counter run_ ties each answer to the run that sent it, and retryTimer_
 * holds the one pending retry.
 */
#include "ads/conversion_tracking/app_conversion/odm/ODCAsyncTask.h"

#include <limits>
#include <utility>

#include "ads/conversion_tracking/app_conversion/odm/ODCError.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCSerializationUtil.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"
#include "platform/text/PercentEncoding.h"

namespace {

std::string QueryValue(const std::string& value) {
  return platform::percent::encode(value, platform::percent::AllowedSet::queryValue());
}

// The store's run count as the query's 32-bit number, saturating.
int32_t Int32Count(int64_t count) {
  // Clamps instead of letting the narrowing cast wrap, so a count of 3000000000 is sent as
  // 2147483647 rather than a negative number.
  if (count > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (count < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(count);
}

}  // namespace

ODCAsyncTask::ODCAsyncTask(std::shared_ptr<ODCContext> context) : context_(std::move(context)) {}

ODCAsyncTask::~ODCAsyncTask() {
  if (retryTimer_) retryTimer_->cancel();  // its block would find the task gone anyway
}

void ODCAsyncTask::startTaskWithCompletion(Completion completion) {
  completion_ = std::move(completion);
  retryCount_ = 0;
  // The gate is asked here rather than in the caller, so a task started by its predecessor is
  // checked as well.
  attempt();
}

void ODCAsyncTask::attempt() {
  // A refusal goes straight to finishTaskChainWithError, skipping finishTaskWithError, so it
  // neither starts the next task nor arms a retry.
  if (!context_->mayRequest()) {
    finishTaskChainWithError(ODCRequestRefusedError());
    return;
  }
  executeTask();
}

void ODCAsyncTask::cancel() {
  if (retryTimer_) retryTimer_->cancel();
  retryTimer_.reset();
  completion_ = nullptr;
  // Each answer handler created by send captured the old value, so it now returns without calling
  // the subclass.
  ++run_;
}

// The base task reports success at once, so a plain ODCAsyncTask only forwards to its next task or
// ends the chain.
void ODCAsyncTask::executeTask() { finishTaskWithError(std::nullopt); }

void ODCAsyncTask::finishTaskWithError(std::optional<platform::Error> error) {
  if (!error && nextTask_) {
    // The next task gets a copy of the completion and resets its own retry count, while this
    // task's retry state is left as it was.
    nextTask_->startTaskWithCompletion(completion_);
    return;
  }
  if (error && retryCount_ < kODCMaxRetryCount) {
    // The shift uses the count before the increment below, so the first retry waits 60 * (1 << 0)
    // = 60 s and the fifth waits 60 * (1 << 4) = 960 s.
    const double delay = kODCRetryBaseDelaySeconds * static_cast<double>(int64_t{1} << retryCount_);
    std::weak_ptr<ODCAsyncTask> weakSelf = weak_from_this();
    retryTimer_ = platform::Timer::schedule(context_->clock(), context_->serialQueue(), delay, [weakSelf] {
      // The timer holds the task only weakly; if the task is gone when the timer fires, nothing
      // happens.
      if (std::shared_ptr<ODCAsyncTask> self = weakSelf.lock()) self->attempt();
    });
    ++retryCount_;
    return;
  }
  finishTaskChainWithError(std::move(error));
}

void ODCAsyncTask::finishTaskChainWithError(std::optional<platform::Error> error) {
  if (completion_) completion_(std::move(error));
}

std::string ODCAsyncTask::commonQueryParameters() const {
  ODCConversionStoreReader* store = context_->conversionStore();
  // With no store, or a store that holds no count, the query says odm2_count=0.
  const int64_t runs = store ? store->odm2RetryCount().value_or(0) : 0;
  return std::string("version=") + kODCQueryVersion + "&bundle_id=" + QueryValue(context_->bundleID()) +
         "&app_version=" + QueryValue(context_->appVersion()) + "&sdk_version=" + kODCSDKVersionPrefix +
         QueryValue(context_->SDKVersion()) + "&retry_count=" + std::to_string(Int32Count(retryCount_)) +
         "&odm2_count=" + std::to_string(Int32Count(runs)) +
         "&source=" + (context_->isSourceVEXA() ? kODCSourceVEXA : kODCSourceAAPS);
}

bool ODCAsyncTask::checkHTTPResponse(const platform::HTTPURLResponse* response, platform::Error* error) {
  // A missing response counts as status 0, which fails the check below.
  const int status = response ? response->statusCode : 0;
  if (status == platform::kHVUNetworkHTTPStatusOK || status == platform::kHVUNetworkHTTPStatusNoContent) return true;
  platform::setError(error, ODCMakeError(ODCErrorCodeHTTPStatusNotOK, kODCMessageHTTPStatusNotOK));
  return false;
}

std::optional<platform::Error> ODCAsyncTask::errorOfAnswer(const platform::HTTPURLResponse* response,
                                                          std::optional<platform::Error> networkError) {
  // A network error is returned as it is, even when a response with status 200 is also present.
  if (networkError) return networkError;
  platform::Error error;
  if (!checkHTTPResponse(response, &error)) return error;
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> ODCAsyncTask::bodyWithExtensionData(const char* key,
                                                                        const std::string& value) const {
  ODCJSONBody body = ODCJSONBody::object();
  body[key] = value;
  // Missing extension data is written as an empty string rather than leaving the key out.
  body[kODCExtensionDataBodyKey] = context_->extensionData().value_or("");
  return ODCJSONDataFromDictionary(body);
}

std::string ODCAsyncTask::requestURL(const std::string& path, const std::string& query) const {
  return context_->endpoint().origin() + path + "?" + query;
}

void ODCAsyncTask::sendRequest(const std::string& url, std::optional<std::span<const uint8_t>> payload,
                               platform::HVUNetwork::CompletionHandler completion) {
  const std::shared_ptr<platform::HVUNetwork>& network = context_->network();
  // Without a client, the completion still runs later on the serial queue, never inside this call,
  // so callers see the same ordering as a real request.
  if (!network) {
    // Answered like a request the network client refused, on the same queue.
    context_->serialQueue()->async([completion = std::move(completion)] {
      completion(nullptr, {},
                 platform::Error(platform::kHVUNetworkErrorDomain, platform::kHVUNetworkErrorInvalidRequest,
                                 "no network client"));
    });
    return;
  }
  // post always passes a span, even an empty one, so only get reaches this branch.
  if (!payload) {
    network->getURL(url, {}, context_->serialQueue(), /*usingBackgroundSession=*/false, std::move(completion));
    return;
  }
  network->postURL(url, *payload, context_->serialQueue(), /*usingBackgroundSession=*/false, std::move(completion));
}
