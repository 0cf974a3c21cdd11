// The deferred deep link: the gate, the lookup, its answer and the hand-over
// to the app delegate.
#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "analytics/attribution/GWLMeasurementDeepLinks.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "platform/appdelegate/HVUAppDelegateSwizzler.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"
#include "platform/net/HVUNetwork.h"
#include "platform/net/URL.h"
#include "platform/text/PercentEncoding.h"

namespace {

// Block ID under which the campaign step for a deferred deep link is posted to the worker queue,
// so that step can be told apart from the other roads into it.
constexpr const char* kDeferredDeepLinkBlockID = "GWLMeasurement:443";
// Nesting kept when an answer becomes a dictionary; deeper values read as null.
constexpr int kMaxAnswerDepth = 32;
// Text of the error attached to report 23202 when the answer could not be parsed at all; the next
// line's text is for an answer that parsed to an array, string, number or other non-object.
constexpr const char* kAnswerNotJSON = "The deferred deep link answer is not JSON";
constexpr const char* kAnswerNotObject = "The deferred deep link answer is not a JSON object";

// Percent-encodes with the query-value set, so a '&', '=', '#' or blank in the text stays inside
// one parameter value instead of starting another.
std::string queryValue(const std::string& text) {
  return platform::percent::encode(text, platform::percent::AllowedSet::queryValue());
}

// A JSON value as a plain object: numbers keep their kind (an unsigned value
// beyond int64 becomes a double), nesting deeper than kMaxAnswerDepth is null.
platform::Object objectFromJSON(const nlohmann::json& json, int depth) {
  // Recurses with depth counted from 0 at the top value: the answer object itself is depth 0, its
  // members depth 1, and any array or object reached at depth 32 becomes null with its contents
  // dropped. JSON null and any other kind also fall to the default null.
  switch (json.type()) {
    case nlohmann::json::value_t::boolean:
      return platform::Object(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return platform::Object(json.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t value = json.get<uint64_t>();
      // Example: 18446744073709551615 is above 9223372036854775807, so it is stored as a double
      // near 1.8e19; 9223372036854775807 itself still fits and stays an int64.
      if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return platform::Object(static_cast<double>(value));
      }
      return platform::Object(static_cast<int64_t>(value));
    }
    case nlohmann::json::value_t::number_float:
      return platform::Object(json.get<double>());
    case nlohmann::json::value_t::string:
      return platform::Object(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      if (depth >= kMaxAnswerDepth) return platform::Object();
      platform::Array items;
      for (const auto& item : json) items.push_back(objectFromJSON(item, depth + 1));
      return platform::Object(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      if (depth >= kMaxAnswerDepth) return platform::Object();
      platform::Dictionary members;
      for (const auto& [key, value] : json.items()) members[key] = objectFromJSON(value, depth + 1);
      return platform::Object(std::move(members));
    }
    default:
      return platform::Object();
  }
}

// Whether a "number that is true" stands in the Info dictionary.
bool isTrueNumber(const platform::Object* value) {
  // An absent key gives false; a boolean counts as itself, any non-zero number as true, and a
  // string such as "YES" or any other kind as false.
  if (!value) return false;
  if (auto flag = value->boolValue()) return *flag;
  if (auto number = value->numberValue()) return *number != 0;
  return false;
}

}  // namespace

// Gates run in this order and the first that fails decides, so their order fixes which report is
// logged. Without an engine or persisted settings the answer is false with no report.
bool GWLMeasurementDeepLinks::shouldAllowRequestDeferredDeepLink() {
  auto engine = this->engine();
  auto persistedConfig = engine ? engine.settings()->persistedConfig() : nullptr;
  if (!persistedConfig) return false;
  auto remoteConfig = engine.settings()->remoteConfig();
  if (!remoteConfig) remoteConfig = GWLRemoteConfig::defaultInstance();
  auto monitor = this->monitor();

  if (!remoteConfig->isDeferredDeepLinkEnabled()) {
    monitor->logWithLevel(kGWLLevelWarningSilent, kGWLDeferredDeepLinkDisabledCode,
                          kGWLDeferredDeepLinkDisabledMessage);
    return false;
  }
  // The Info dictionary switch is checked silently; the remote flag above has to be on as well.
  if (!isTrueNumber(environment()->objectForInfoDictionaryKey(kGWLDeferredDeepLinkEnabledInfoKey))) return false;
  // Any non-null marker stops the lookup: handleDeferredDeepLinkResponse writes 0 once answered,
  // and the retry-limit branch below writes 1 when giving up.
  if (auto complete = persistedConfig->deferredDeepLinkRetrievalComplete(); complete && !complete->isNull()) {
    monitor->logWithLevel(kGWLLevelDebug, kGWLDeferredDeepLinkAlreadyRetrievedCode,
                          kGWLDeferredDeepLinkAlreadyRetrievedMessage);
    return false;
  }
  // Example: with 3 failed tries and a limit of 3, the limit is reached; writing the marker means
  // later launches stop at the check above instead of repeating this warning.
  if (persistedConfig->deferredDeepLinkRetryCount() >= remoteConfig->maxDeferredDeepLinkRetryCount()) {
    monitor->logWithLevel(kGWLLevelWarning, kGWLDeferredDeepLinkRetryLimitCode, kGWLDeferredDeepLinkRetryLimitMessage);
    persistedConfig->setDeferredDeepLinkRetrievalComplete(platform::Object(int64_t{1}));
    return false;
  }
  if (engine.consent()->isAdStorageDenied()) {
    monitor->logWithLevel(kGWLLevelWarning, kGWLDeferredDeepLinkAdStorageDeniedCode,
                          kGWLDeferredDeepLinkAdStorageDeniedMessage);
    return false;
  }
  // Allowed only when the limited-ad-tracking state is known and off; an unknown state, like
  // limited tracking, ends in report 23196.
  if (engine.identity()->hasLimitedAdTracking() && !engine.identity()->limitedAdTracking()) {
    monitor->logWithLevel(kGWLLevelDebug, kGWLDeferredDeepLinkEnabledCode, kGWLDeferredDeepLinkEnabledMessage);
    return true;
  }
  monitor->logWithLevel(kGWLLevelWarning, kGWLDeferredDeepLinkNoIDFACode, kGWLDeferredDeepLinkNoIDFAMessage);
  return false;
}

// Parameters are appended in a fixed order; with 2 failed tries the query carries "&retry=2".
// Without an engine or persisted settings, or when the finished string does not parse as a URL, no
// URL is returned.
std::optional<std::string> GWLMeasurementDeepLinks::deferredDeepLinkURL() const {
  auto engine = this->engine();
  auto persistedConfig = engine ? engine.settings()->persistedConfig() : nullptr;
  if (!persistedConfig) return std::nullopt;
  auto remoteConfig = engine.settings()->remoteConfig();
  if (!remoteConfig) remoteConfig = GWLRemoteConfig::defaultInstance();
  // Injected hosts take precedence over the process-wide ones.
  const GWLServiceHosts hosts = dependencies_.hosts.value_or(GWLServiceHosts::forProcess());

  // Every value is encoded for a query value: an identifier or consent text
  // holding '&', '#' or a blank cannot add or cut a parameter.
  std::string url = hosts.adConversion.origin() + kGWLDeferredDeepLinkPath +
                    "?sdk_version=" + queryValue(std::to_string(kGWLLibraryVersion)) +
                    "&rdid=" + queryValue(engine.identity()->resettableDeviceID().value_or("")) +
                    "&id_type=idfa&bundleid=" + queryValue(engine.identity()->appID().value_or("")) +
                    "&retry=" + queryValue(std::to_string(persistedConfig->deferredDeepLinkRetryCount()));
  // The test flag is added only outside store installations and only when a launch argument equals
  // the debug argument exactly.
  const bool isAppStoreInstallation =
      dependencies_.isAppStoreInstallation ? dependencies_.isAppStoreInstallation() : GWLAEU::isFAS();
  if (!isAppStoreInstallation) {
    const auto& arguments = environment()->arguments();
    if (std::find(arguments.begin(), arguments.end(), kGWLDebugDeferredDeepLinkArgument) != arguments.end()) {
      url += "&ddl_test=1";
    }
  }
  // "zcs" is present only when the consent layer has signals to send.
  if (auto signals = engine.consent()->consentSignals()) url += "&zcs=" + queryValue(*signals);
  const bool isDMARegion = remoteConfig->isDMARegion();
  url += isDMARegion ? "&dma=1" : "&dma=0";
  // Denied ad user data gives "dma_cps=-" in every region. Otherwise, in a DMA region, the
  // services are concatenated in set order with no separator, so {"a","b"} gives "ab", and the
  // parameter is left out when that is empty.
  if (engine.consent()->isAdUserDataDenied()) {
    url += "&dma_cps=-";
  } else if (isDMARegion) {
    const std::set<std::string> services = remoteConfig->corePlatformServices();  // sorted
    std::string joined;
    for (const auto& service : services) joined += service;
    if (!joined.empty()) url += "&dma_cps=" + queryValue(joined);
  }
  // Allowed personalization gives "npa=0", denied gives "npa=1", and no parameter is sent while
  // the state is unknown.
  if (auto personalization = engine.consent()->adPersonalization()) url += *personalization ? "&npa=0" : "&npa=1";
  if (!platform::URL::parse(url)) return std::nullopt;
  return url;
}

// Needs both the scheduler and the network. The pending-request flag is raised before sending and
// lowered only in handleDeferredDeepLinkResponse. The timeout comes from the remote config,
// falling back to its default instance.
void GWLMeasurementDeepLinks::requestDeferredDeepLink() {
  auto engine = this->engine();
  auto scheduler = engine ? engine.storage()->scheduler() : nullptr;
  auto network = engine ? engine.uploads()->network() : nullptr;
  if (!scheduler || !network) return;
  auto url = deferredDeepLinkURL();
  if (!url) {
    monitor()->logWithLevel(kGWLLevelWarning, kGWLDeferredDeepLinkInvalidURLCode,
                            kGWLDeferredDeepLinkInvalidURLMessage);
    return;
  }
  auto remoteConfig = engine.settings()->remoteConfig();
  if (!remoteConfig) remoteConfig = GWLRemoteConfig::defaultInstance();
  engine.uploads()->setIsNetworkRequestPending(true);
  network->setTimeoutInterval(remoteConfig->networkTimeout());
  GWLDeepLinksEngine::Weak weakEngine = engine;
  std::weak_ptr<GWLMeasurementDeepLinks> weakSelf = weak_from_this();
  network->getURL(*url, {}, scheduler->workerQueue(), engine.uploads()->shouldUseBackgroundSession(),
                  [weakEngine, weakSelf](std::shared_ptr<const platform::HTTPURLResponse> response,
                                         std::vector<uint8_t> body, std::optional<platform::Error> error) {
                    auto engine = weakEngine.lock();
                    auto self = weakSelf.lock();
                    if (!engine || !self) return;
                    // Delivered on the worker queue.
                    GWLAssertOnWorkerQueue(engine.storage()->scheduler().get(), "requestDeferredDeepLink");
                    // A missing response is passed on as status 0, which
                    // handleDeferredDeepLinkResponse treats as unanswered and counts as a failed
                    // try.
                    self->handleDeferredDeepLinkResponse(response ? response->statusCode : 0, body, error);
                  });
}

// The pending flag is cleared first on every path. Only 200, 204 or 304 without an error counts as
// answered. A failure raises the retry count by one, and that count is what
// shouldAllowRequestDeferredDeepLink compares with the limit on a later launch.
void GWLMeasurementDeepLinks::handleDeferredDeepLinkResponse(int status, const std::vector<uint8_t>& body,
                                                             const std::optional<platform::Error>& error) {
  auto engine = this->engine();
  if (!engine) return;
  engine.uploads()->setIsNetworkRequestPending(false);
  auto persistedConfig = engine.settings()->persistedConfig();
  const bool answered = !error && (status == platform::kHVUNetworkHTTPStatusOK ||
                                   status == platform::kHVUNetworkHTTPStatusNoContent ||
                                   status == platform::kHVUNetworkHTTPStatusCodeNotModified);
  if (!answered) {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kGWLDeferredDeepLinkFailedCode, kGWLDeferredDeepLinkFailedMessage,
                            status, error ? GWLLogContext(*error) : GWLLogContext());
    if (persistedConfig) persistedConfig->setDeferredDeepLinkRetryCount(persistedConfig->deferredDeepLinkRetryCount() + 1);
    engine.uploads()->updateSchedule();
    return;
  }
  // Once answered, the marker is set even when the body is empty or holds no usable link, so no
  // lookup is made again.
  if (persistedConfig) persistedConfig->setDeferredDeepLinkRetrievalComplete(platform::Object(int64_t{0}));
  auto info = deepLinkInfoFromResponseData(body);
  if (info && !info->empty()) {
    monitor()->logWithLevel(kGWLLevelDebug, kGWLDeferredDeepLinkRetrievedCode, kGWLDeferredDeepLinkRetrievedMessage);
    handleDeferredDeepLinkInfo(*info);
  } else {
    // With no link to hand on, the upload schedule is only refreshed.
    engine.uploads()->updateSchedule();
  }
}

// Parsing does not throw. A body that fails to parse, or parses to something other than an object,
// is reported as 23202; an object without a "deeplink" string that URLComponents accepts is
// dropped without a report. On success the whole converted object is returned, not just the link.
std::optional<platform::Dictionary> GWLMeasurementDeepLinks::deepLinkInfoFromResponseData(
    std::span<const uint8_t> data) const {
  if (data.empty()) {
    monitor()->logWithLevel(kGWLLevelVerbose, kGWLDeferredDeepLinkEmptyResponseCode,
                            kGWLDeferredDeepLinkEmptyResponseMessage);
    return std::nullopt;
  }
  const nlohmann::json json = nlohmann::json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    monitor()->logWithLevel(
        kGWLLevelErrorSampled, kGWLDeferredDeepLinkBadJSONCode, kGWLDeferredDeepLinkBadJSONMessage,
        gwl_errorWithCode(kGWLErrorCodeInvalidArgument, json.is_discarded() ? kAnswerNotJSON : kAnswerNotObject));
    return std::nullopt;
  }
  platform::Object info = objectFromJSON(json, 0);
  const platform::Object* link = info.find(kGWLDeferredDeepLinkKey);
  if (!link || !link->stringValue() || !platform::URLComponents::parse(*link->stringValue())) return std::nullopt;
  return *info.dictionaryValue();
}

// Rechecks the link because it can be called with any dictionary. The extra parameters carry "cis"
// = "ddp" plus "hclid" and "hbraid" when they are present and non-null. The answer's "timestamp"
// goes only to the app delegate as an open-URL option, never into the campaign parameters.
void GWLMeasurementDeepLinks::handleDeferredDeepLinkInfo(const platform::Dictionary& info) {
  const auto linkEntry = info.find(kGWLDeferredDeepLinkKey);
  const std::string* link = linkEntry != info.end() ? linkEntry->second.stringValue() : nullptr;
  if (!link || !platform::URLComponents::parse(*link)) return;
  const std::string url = *link;

  platform::Dictionary extraParameters{{"cis", kGWLDeferredDeepLinkCampaignSource}};
  for (const char* key : {kGWLDeferredDeepLinkHclidKey, kGWLDeferredDeepLinkHbraidKey}) {
    auto found = info.find(key);
    if (found != info.end() && !found->second.isNull()) extraParameters[key] = found->second;
  }
  std::optional<platform::Dictionary> launchOptions;
  if (auto timestamp = info.find(kGWLDeferredDeepLinkTimestampKey); timestamp != info.end() && !timestamp->second.isNull()) {
    launchOptions = platform::Dictionary{{kGWLDeferredDeepLinkTimestampKey, timestamp->second}};
  }

  monitor()->logWithLevel(kGWLLevelVerbose, kGWLDeferredDeepLinkSendingCode, kGWLDeferredDeepLinkSendingMessage);
  // The event time is taken here on the worker queue, before the hop to the main queue, so the
  // campaign event is dated when the answer was handled.
  const double notedTimestamp = clock()->now();
  auto mainQueue = dependencies_.mainQueue ? dependencies_.mainQueue : platform::MainQueue::shared();
  std::weak_ptr<GWLMeasurementDeepLinks> weakSelf = weak_from_this();
  mainQueue->async([weakSelf, url, extraParameters = std::move(extraParameters),
                    launchOptions = std::move(launchOptions), notedTimestamp]() mutable {
    auto self = weakSelf.lock();
    if (!self) return;
    // The campaign step is posted only if the delegate handled the URL; an unhandled link logs
    // 23204 with the URL and produces no campaign event.
    if (!self->sendDeepLinkURLToAppDelegateOnMainThread(url, launchOptions)) {
      self->monitor()->logWithLevel(kGWLLevelWarning, kGWLDeferredDeepLinkNoAppDelegateCode,
                                    kGWLDeferredDeepLinkNoAppDelegateMessage, url);
      return;
    }
    self->scheduleCampaignStep(kDeferredDeepLinkBlockID, url, std::nullopt, notedTimestamp,
                               std::move(extraParameters));
  });
}

bool GWLMeasurementDeepLinks::sendDeepLinkURLToAppDelegateOnMainThread(
    const std::string& url, const std::optional<platform::Dictionary>& extraInfo) {
  // Without an answer timestamp the delegate gets an empty options dictionary.
  const platform::Dictionary options = extraInfo.value_or(platform::Dictionary{});
  // An injected open-URL operation replaces the app delegate lookup entirely.
  if (dependencies_.openURLInAppDelegate) return dependencies_.openURLInAppDelegate(url, options);
  // The app's own delegate, not the proxy: the library's interceptor must
  // not take the link for a URL the user opened.
  auto delegate = platform::HVUAppDelegateSwizzler::sharedInstance()->appDelegate();
  return delegate && delegate->openURL(url, options);
}
