/*
 * Turns one attribution-API answer into a verdict and drives the reporter that asks for it.
 * `initWithWorkerQueue` refuses to build a reporter when settings are missing, attempts are used
 * up or a value is already stored. `start` checks the environment, then `scheduleSearchAdReport`
 * arms the alarm. The alarm's block, `maybeLogIAdCampaignEvent`, records the attempt time, fetches
 * and posts the token, and schedules again. `handleAttributionAnswer` either leaves the next
 * attempt armed or stores the value, logs "_cmp" and drops the alarm. Attempt counters and the
 * stored value live in the persisted settings, so they survive restarts.
 */
#include "analytics/attribution/GWLSearchAdReporter.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLAlarm.h"
#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "platform/adservices/AAAttribution.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/net/HVUNetwork.h"

namespace {

constexpr const char* kContentTypeHeader = "Content-Type";
constexpr const char* kContentTypeTextPlain = "text/plain";
constexpr const char* kCacheControlHeader = "cache-control";
constexpr const char* kCacheControlNoCache = "no-cache";
// Answers of the attribution API are small; a larger body fails the request.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

// A member read as text: a string as it is, a number in decimal form, a
// boolean as "1" or "0"; nothing for anything else.
std::optional<std::string> textOf(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  if (found->is_boolean()) return found->get<bool>() ? "1" : "0";
  // A number keeps its JSON form: 42 becomes "42" and 1.5 becomes "1.5".
  if (found->is_number()) return found->dump();
  return std::nullopt;
}

// Builds a kFailed answer carrying `error`.
GWLSearchAdAnswer failed(platform::Error error) {
  GWLSearchAdAnswer answer;
  answer.kind = GWLSearchAdAnswer::Kind::kFailed;
  answer.error = std::move(error);
  return answer;
}

}  // namespace

GWLSearchAdAnswer GWLReadSearchAdAnswer(const platform::HTTPURLResponse* response, std::span<const uint8_t> body,
                                        const std::optional<platform::Error>& networkError) {
  // A transport error wins over anything else. A missing head or a non-2xx status fails before the
  // body is read, so an error page is never parsed.
  if (networkError) return failed(*networkError);
  if (!response) return failed(gwl_errorWithCode(kGWLErrorCodeOperationFailed, "No answer"));
  if (!isSuccessStatus(response->statusCode)) {
    return failed(gwl_errorWithCode(kGWLErrorCodeOperationFailed,
                                    "The attribution API answered status " + std::to_string(response->statusCode)));
  }
  // With exceptions turned off, malformed or empty bytes come back as a discarded value rather
  // than throwing. Only that case is kUnparsable; valid JSON that is not an object counts as a
  // plain failure.
  const nlohmann::json json = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    GWLSearchAdAnswer answer;
    answer.kind = GWLSearchAdAnswer::Kind::kUnparsable;
    answer.error = gwl_errorWithCode(kGWLErrorCodeInvalidArgument, "The answer is not JSON");
    return answer;
  }
  if (!json.is_object()) {
    return failed(gwl_errorWithCode(kGWLErrorCodeInvalidArgument, "The answer is not a JSON object"));
  }
  GWLSearchAdAnswer answer;
  answer.campaign = textOf(json, kGWLSearchAdCampaignIDKey);
  answer.term = textOf(json, kGWLSearchAdKeywordIDKey);
  // Comparing the optionals with the constant is false when a key is absent. Both "campaignId" and
  // "adId" must equal the test ID before the answer is treated as test data. This check runs
  // before the "attribution" check, so a test answer is never stored.
  if (answer.campaign == kGWLSearchAdTestDataID && textOf(json, kGWLSearchAdAdIDKey) == kGWLSearchAdTestDataID) {
    answer.kind = GWLSearchAdAnswer::Kind::kTestData;
    return answer;
  }
  const auto attribution = json.find(kGWLSearchAdAttributionKey);
  // A string "true" or the number 1 is rejected here. Only a JSON boolean lets the install be
  // recorded as attributed or not.
  if (attribution == json.end() || !attribution->is_boolean()) {
    return failed(gwl_errorWithCode(kGWLErrorCodeInvalidArgument, "The answer holds no boolean \"attribution\""));
  }
  answer.kind = GWLSearchAdAnswer::Kind::kAccepted;
  answer.attributed = attribution->get<bool>();
  return answer;
}

std::shared_ptr<GWLSearchAdReporter> GWLSearchAdReporter::initWithWorkerQueue(
    std::shared_ptr<platform::Queue> queue, std::shared_ptr<GWLPersistedConfig> persistedConfig,
    Dependencies dependencies) {
  // The monitor is chosen before any other default, because the refusals below must be logged
  // somewhere.
  auto log = dependencies.monitor ? dependencies.monitor : GWLLibraryMonitor::monitor();
  if (!queue) {
    GWLLogAttributionLine(*log, kGWLSearchAdNoQueue);
    return nullptr;
  }
  if (!persistedConfig) {
    GWLLogAttributionLine(*log, kGWLSearchAdNoPersistedConfig);
    return nullptr;
  }
  // The stored count is compared with 9 here, so a count of 10 builds no reporter, and does so
  // without logging. `scheduleSearchAdReport` applies the same limit as `>= 10` for a reporter
  // that is already running.
  if (persistedConfig->searchAdRetryCount() > kGWLSearchAdMaxAttempts - 1) return nullptr;
  if (persistedConfig->searchAdCampaignValue()) {
    GWLLogAttributionLine(*log, kGWLSearchAdAlreadyReportedAtInit);
    return nullptr;
  }
  if (!dependencies.clock) dependencies.clock = platform::Clock::system();
  // The endpoint is resolved now, once, and then kept. The network object and every POST use this
  // host for the reporter's lifetime.
  if (!dependencies.endpoint) dependencies.endpoint = GWLServiceHosts::forProcess().searchAds;
  auto alarm = GWLAlarm::create(queue, kGWLSearchAdReporterAlarmName, dependencies.clock, dependencies.monitor);
  return std::shared_ptr<GWLSearchAdReporter>(
      new GWLSearchAdReporter(std::move(queue), std::move(persistedConfig), std::move(dependencies), std::move(alarm)));
}

GWLSearchAdReporter::GWLSearchAdReporter(std::shared_ptr<platform::Queue> queue,
                                         std::shared_ptr<GWLPersistedConfig> persistedConfig,
                                         Dependencies dependencies, std::shared_ptr<GWLAlarm> alarm)
    : queue_(std::move(queue)),
      persistedConfig_(std::move(persistedConfig)),
      dependencies_(std::move(dependencies)),
      network_(std::make_unique<platform::HVUNetwork>(dependencies_.endpoint->host)),
      searchAdReporterAlarm_(std::move(alarm)) {
  // The ten-second timeout and the 64 KiB body cap apply to every POST made by this reporter.
  network_->setTimeoutInterval(kGWLSearchAdRequestTimeout);
  network_->setMaxBodyBytes(kMaxAnswerBytes);
  if (!dependencies_.trustFile.empty()) network_->setTrustFile(dependencies_.trustFile);
}

// Dropping the alarm here stops any armed attempt from firing after the reporter is gone.
GWLSearchAdReporter::~GWLSearchAdReporter() { cancelScheduling(); }

std::shared_ptr<GWLMonitor> GWLSearchAdReporter::monitor() const {
  return dependencies_.monitor ? dependencies_.monitor : GWLLibraryMonitor::monitor();
}

std::shared_ptr<GWLAlarm> GWLSearchAdReporter::alarm() const {
  // The alarm pointer can be cleared by `cancelScheduling` at any moment, so callers get a copy
  // made under the lock.
  platform::MutexLock lock(alarmMutex_);
  return searchAdReporterAlarm_;
}

bool GWLSearchAdReporter::adClientInstance() const {
  return dependencies_.hasAdServices ? dependencies_.hasAdServices() : GWLAEU::classExists(kGWLAdServicesClassName);
}

void GWLSearchAdReporter::start() {
  if (!adClientInstance()) {
    GWLLogAttributionLine(*monitor(), kGWLSearchAdNoAdServices);
    return;
  }
  // Checked after the framework test, so a build without the framework logs 32014 even in the
  // simulator.
  if (dependencies_.isSimulator ? dependencies_.isSimulator() : GWLAEU::isNOD()) {
    GWLLogAttributionLine(*monitor(), kGWLSearchAdSimulator);
    return;
  }
  scheduleSearchAdReport();
}

void GWLSearchAdReporter::scheduleSearchAdReport() {
  // A null alarm means `cancelScheduling` already ran, and that is final: no new alarm is ever
  // made.
  std::shared_ptr<GWLAlarm> reportAlarm = alarm();
  if (!reportAlarm) {
    GWLLogAttributionLine(*monitor(), kGWLSearchAdAlarmCanceled);
    return;
  }
  // Being disabled only disarms the alarm and keeps it. Calling this method again after
  // re-enabling can still arm it.
  if (!isSearchAdReporterEnabled()) {
    reportAlarm->cancel();
    return;
  }
  if (persistedConfig_->searchAdCampaignValue()) {
    GWLLogAttributionLine(*monitor(), kGWLSearchAdAlreadyReported);
    cancelScheduling();
    return;
  }
  // An alarm that already has a time is left alone, so repeated `start` calls do not stack
  // attempts.
  if (reportAlarm->scheduledTimestamp()) {
    GWLLogAttributionLine(*monitor(), kGWLSearchAdAlreadyScheduled);
    return;
  }
  if (persistedConfig_->searchAdRetryCount() >= kGWLSearchAdMaxAttempts) {
    GWLLogAttributionLine(*monitor(), kGWLSearchAdTooManyAttempts);
    cancelScheduling();
    return;
  }
  GWLLogAttributionLine(*monitor(), kGWLSearchAdScheduling);
  // The delay makes attempts a day apart. If the last attempt was 3600 s ago, the delay is 86400 −
  // 3600 = 82800 s. fabs makes a clock set back by an hour give the same delay. Before the first
  // attempt the stored time is 0, so the difference is the whole current time and the delay is
  // negative.
  const double sinceLastAttempt =
      std::fabs(dependencies_.clock->now() - persistedConfig_->lastSearchAdLookUpTimestamp());
  const double delay = kGWLSearchAdReportInterval - sinceLastAttempt;
  // The alarm holds the reporter weakly, so it never keeps a discarded reporter alive.
  std::weak_ptr<GWLSearchAdReporter> weakSelf = weak_from_this();
  reportAlarm->runAfterDelay(delay, [weakSelf] {
    if (auto self = weakSelf.lock()) self->maybeLogIAdCampaignEvent();
  });
}

void GWLSearchAdReporter::cancelScheduling() {
  // The alarm is moved out under the lock and cancelled after releasing it. Cancelling never runs
  // while `alarmMutex_` is held.
  std::shared_ptr<GWLAlarm> dropped;
  {
    platform::MutexLock lock(alarmMutex_);
    dropped = std::move(searchAdReporterAlarm_);
  }
  if (dropped) dropped->cancel();
}

void GWLSearchAdReporter::maybeLogIAdCampaignEvent() {
  if (!adClientInstance()) return;
  // Collection switched off since the alarm was armed: no token leaves the
  // device; scheduling disarms the alarm.
  if (isSearchAdReporterEnabled()) {
    // The attempt time is stored before the request is posted. The scheduling call below then
    // measures from this moment and arms a full day ahead: 86400 − ~0 s.
    persistedConfig_->setLastSearchAdLookUpTimestamp(dependencies_.clock->now());
    fetchAttributionDetails();
  }
  // This runs even when disabled. In that case it disarms the alarm rather than arming it.
  scheduleSearchAdReport();
}

void GWLSearchAdReporter::fetchAttributionDetails() {
  // The attempt is counted before the token is requested. A token error therefore still uses one
  // of the ten attempts, and the count persists across launches.
  persistedConfig_->setSearchAdRetryCount(persistedConfig_->searchAdRetryCount() + 1);
  platform::Error error;
  std::optional<std::string> token = dependencies_.attributionToken
                                         ? dependencies_.attributionToken(&error)
                                         : platform::AAAttribution::attributionTokenWithError(&error);
  if (!token) {
    GWLLogAttributionLine(*monitor(), kGWLSearchAdTokenFailed, error);
    return;
  }
  // An empty token posts nothing and logs nothing. The daily schedule armed by the caller still
  // applies.
  if (!token->empty()) requestAttributionPayloadWithToken(*token);
}

void GWLSearchAdReporter::requestAttributionPayloadWithToken(const std::string& token) {
  if (token.empty()) return;
  // The body is the token's bytes exactly as they are, with no encoding.
  const std::vector<uint8_t> payload(token.begin(), token.end());
  const platform::HVUNetwork::Headers headers = {{kContentTypeHeader, kContentTypeTextPlain},
                                                 {kCacheControlHeader, kCacheControlNoCache}};
  std::weak_ptr<GWLSearchAdReporter> weakSelf = weak_from_this();
  // The answer is delivered on the worker queue. The block holds the reporter weakly, so a
  // reporter destroyed mid-request drops the answer.
  network_->postURL(dependencies_.endpoint->origin() + kGWLSearchAdAttributionPath, headers, payload, queue_,
                    /*usingBackgroundSession=*/false,
                    [weakSelf](std::shared_ptr<const platform::HTTPURLResponse> response, std::vector<uint8_t> body,
                               std::optional<platform::Error> error) {
                      if (auto self = weakSelf.lock()) self->handleAttributionAnswer(response.get(), body, error);
                    });
}

void GWLSearchAdReporter::handleAttributionAnswer(const platform::HTTPURLResponse* response,
                                                  std::span<const uint8_t> body,
                                                  const std::optional<platform::Error>& networkError) {
  const GWLSearchAdAnswer answer = GWLReadSearchAdAnswer(response, body, networkError);
  // Every outcome except an accepted answer calls for a later attempt. Rescheduling keeps the
  // daily cadence until the stored count reaches ten.
  switch (answer.kind) {
    case GWLSearchAdAnswer::Kind::kFailed:
      GWLLogAttributionLine(*monitor(), kGWLSearchAdRequestFailed, answer.error);
      scheduleSearchAdReport();
      return;
    case GWLSearchAdAnswer::Kind::kUnparsable:
      GWLLogAttributionLine(*monitor(), kGWLSearchAdUnparsableAnswer, answer.error);
      scheduleSearchAdReport();
      return;
    case GWLSearchAdAnswer::Kind::kTestData:
      GWLLogAttributionLine(*monitor(), kGWLSearchAdTestData);
      scheduleSearchAdReport();
      return;
    case GWLSearchAdAnswer::Kind::kAccepted:
      logCampaignEventWithSearchAdCampaign(answer.attributed, answer.campaign, answer.term);
      // An accepted answer ends the reporter's work: the alarm is dropped and never rearmed.
      cancelScheduling();
      return;
  }
}

void GWLSearchAdReporter::logCampaignEventWithSearchAdCampaign(bool attributed,
                                                               const std::optional<std::string>& campaign,
                                                               const std::optional<std::string>& term) {
  bool alreadySet = false;
  {
    // The check and the store happen under one lock. When two callers race, only the first stores
    // a value and goes on to log; the other sees a value and logs 32008.
    platform::MutexLock lock(campaignMutex_);
    alreadySet = persistedConfig_->searchAdCampaignValue().has_value();
    if (!alreadySet) persistedConfig_->setSearchAdCampaignValue(platform::Object(attributed));
  }
  if (alreadySet) {
    GWLLogAttributionLine(*monitor(), kGWLSearchAdAlreadyTracked);
    return;
  }
  // "Not attributed" is stored, so it is never asked again, but no event is logged for it.
  if (!attributed) return;
  GWLRawParameters parameters;
  parameters.emplace(kGWLCampaignSourceParameter, platform::Object(kGWLSearchAdCampaignSource));
  parameters.emplace(kGWLCampaignMediumParameter, platform::Object(kGWLSearchAdCampaignMedium));
  if (campaign && !campaign->empty()) parameters.emplace(kGWLCampaignParameter, platform::Object(*campaign));
  if (term && !term->empty()) parameters.emplace(kGWLCampaignTermParameter, platform::Object(*term));
  const int64_t firstOpenMilliseconds = persistedConfig_->firstOpenTimestampMilliseconds();
  // The click time is one millisecond before the first open. Requiring at least 2 keeps it at 1 or
  // more; for example, a first open of 1000 gives 999. Values of 0 or 1 leave the parameter out.
  if (firstOpenMilliseconds < 2) {
    GWLLogAttributionLine(*monitor(), kGWLSearchAdNoClickTimestamp);
  } else {
    parameters.emplace(kGWLClickTimestampParameter, platform::Object(firstOpenMilliseconds - 1));
  }
  // The engine is looked up at logging time and may not exist yet. In that case the value stays
  // stored but no event is logged.
  auto engine = dependencies_.engine ? dependencies_.engine() : nullptr;
  if (engine) engine->logInternalEventWithOrigin(kGWLCampaignOriginAuto, kGWLCampaignEventName, parameters);
}
