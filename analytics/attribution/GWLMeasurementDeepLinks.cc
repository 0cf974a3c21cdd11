// The opened and stored links, the campaign step and the server-side tagging
// switch; the deferred deep link is in GWLMeasurementDeepLinksDeferred.cc.
#include "analytics/attribution/GWLMeasurementDeepLinks.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "analytics/attribution/GWLCampaignTables.h"
#include "analytics/attribution/GWLSVTPPreviewHeaders.h"
#include "analytics/attribution/GWLStoredDeepLink.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLDictionaryQuery.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMilliseconds.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/core/GWLUserDefaults.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLLogTexts.h"
#include "analytics/wire/GWLPBAdCampaignInfo.h"
#include "analytics/wire/GWLPBDeepLinkVrtParamsEntry.h"
#include "platform/appdelegate/LaunchOptions.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"
#include "platform/net/URL.h"

namespace {

// Method names passed to the background-thread check at the start of the two worker-queue entry
// points.
constexpr const char* kCampaignStepMethodName =
    "handleOpenURLOnWorkerQueue:clickTimestampInMs:eventTimestampInSeconds:extraParameters:";
constexpr const char* kStoredCampaignMethodName = "reportStoredCampaignEventWithClickTimestampInMillisOnWorkerQueue:";
// Block ID under which an opened URL's campaign step is scheduled on the worker queue.
constexpr const char* kOpenedURLBlockID = "GWLMeasurement:549";
// Tracking consent status that alone permits click IDs in shouldAllowClickID.
constexpr int64_t kTrackingAuthorized = 3;
// Web-browsing activities came with this system version.
constexpr int64_t kFirstSystemWithDeepLinks = 9;
// The two UTM keys get the not-set value for an expired stored link. The remaining keys are read
// back from the campaign dictionary to build the ad campaign info.
constexpr const char* kQueryKeyUTMSource = "utm_source";
constexpr const char* kQueryKeyUTMMedium = "utm_medium";
constexpr const char* kQueryKeyHclid = "hclid";
constexpr const char* kQueryKeyHbraid = "hbraid";
constexpr const char* kQueryKeyVrtSource = "vrt_source";

// substr clamps to the key's length, so a key shorter than the prefix simply fails the comparison.
bool startsWithVrtPrefix(std::string_view key) {
  return key.substr(0, kGWLVrtParameterPrefix.size()) == kGWLVrtParameterPrefix;
}

// A number's text as a number object would give it ("42", "1.5"; a boolean as
// "1" or "0"); a string as it is; nothing for other values.
std::optional<std::string> textOfValue(const platform::Object& value) {
  // Bool is tested before the integer forms, so true becomes "1" rather than an integer's text.
  if (const std::string* text = value.stringValue()) return *text;
  if (auto flag = value.boolValue()) return std::string(*flag ? "1" : "0");
  if (auto integer = value.intValue()) return std::to_string(*integer);
  if (auto number = value.doubleValue()) {
    char buffer[32];
    // to_chars writes the shortest text that reads back to the same number, so 1.5 gives "1.5". A
    // number that does not fit the 32-byte buffer gives nothing.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, *number);
    if (result.ec == std::errc()) return std::string(buffer, result.ptr);
  }
  return std::nullopt;
}

// True for a bool true or any number equal to 1, such as 1 or 1.0; a string "1" gives false.
bool isNumberOne(const platform::Object& value) {
  if (auto flag = value.boolValue()) return *flag;
  if (auto number = value.numberValue()) return *number == 1;
  return false;
}

// The integer value of a version text: its leading decimal digits (0 for none).
int64_t leadingInteger(const std::string& text) {
  int64_t value = 0;
  // from_chars stops at the first non-digit: "17.2" gives 17, while "" or "beta" gives 0.
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() ? value : 0;
}

// The query of a URL's text, or the empty string when the text is no URL.
std::string queryOfURL(const std::string& url) {
  // Gives "" both when the text does not parse and when it has no query; either way no arguments
  // follow.
  auto components = platform::URLComponents::parse(url);
  return components && components->query ? *components->query : std::string();
}

}  // namespace

// Built through new because the constructor is private. Shared ownership is needed for
// weak_from_this in scheduleCampaignStep.
std::shared_ptr<GWLMeasurementDeepLinks> GWLMeasurementDeepLinks::create(Dependencies dependencies) {
  return std::shared_ptr<GWLMeasurementDeepLinks>(new GWLMeasurementDeepLinks(std::move(dependencies)));
}

// Each accessor resolves its dependency at call time, falling back to the shared or system
// instance when none was given.
GWLDeepLinksEngine GWLMeasurementDeepLinks::engine() const {
  return dependencies_.engine ? dependencies_.engine() : GWLDeepLinksEngine();
}

std::shared_ptr<GWLMonitor> GWLMeasurementDeepLinks::monitor() const {
  return dependencies_.monitor ? dependencies_.monitor : GWLLibraryMonitor::monitor();
}

std::shared_ptr<GWLUserDefaults> GWLMeasurementDeepLinks::userDefaults() const {
  return dependencies_.userDefaults ? dependencies_.userDefaults : GWLUserDefaults::sharedUserDefaults();
}

std::shared_ptr<platform::Clock> GWLMeasurementDeepLinks::clock() const {
  return dependencies_.clock ? dependencies_.clock : platform::Clock::system();
}

std::shared_ptr<platform::AppEnvironment> GWLMeasurementDeepLinks::environment() const {
  return dependencies_.environment ? dependencies_.environment : platform::AppEnvironment::shared();
}

// ---- opened URLs ----

std::optional<std::string> GWLMeasurementDeepLinks::deepLinkFromUserActivity(
    const std::optional<platform::UserActivity>& activity) {
  // A missing activity is only a debug note, not a warning.
  if (!activity) {
    monitor()->logWithLevel(kGWLLevelDebug, kGWLEmptyUserActivityCode, kGWLEmptyUserActivityMessage, nullptr);
    return std::nullopt;
  }
  // Example: "8.4" reads 8 and is refused, while "10.3" reads 10 and passes.
  if (leadingInteger(environment()->systemVersion()) < kFirstSystemWithDeepLinks) {
    monitor()->logWithLevel(kGWLLevelWarning, kGWLDeepLinkNeedsNewerSystemCode, kGWLDeepLinkNeedsNewerSystemMessage);
    return std::nullopt;
  }
  // An absent support predicate counts as supported.
  if (dependencies_.isUserActivitySupported && !dependencies_.isUserActivitySupported()) {
    monitor()->logWithLevel(kGWLLevelWarning, kGWLUserActivityUnsupportedCode, kGWLUserActivityUnsupportedMessage);
    return std::nullopt;
  }
  // Only a web-browsing activity with a non-empty page URL gives a link. Any other activity is
  // logged with its dictionary and gives none.
  if (activity->activityType == platform::kUserActivityTypeBrowsingWeb && activity->webpageURL &&
      !activity->webpageURL->empty()) {
    return activity->webpageURL;
  }
  monitor()->logWithLevel(kGWLLevelWarning, kGWLUserActivityWithoutDeepLinkCode, kGWLUserActivityWithoutDeepLinkMessage,
                          GWLDescriptionForLog(platform::Object(activity->dictionary())));
  return std::nullopt;
}

void GWLMeasurementDeepLinks::handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds) {
  handleNonFirstOpenEventURL(url, eventTimestampInSeconds, std::nullopt);
}

void GWLMeasurementDeepLinks::handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds,
                                                         const std::optional<std::string>& referrerURL) {
  auto engine = this->engine();
  // Without an engine the URL is dropped silently.
  if (!engine) return;
  // When called on the worker queue itself, the URL is refused with a silent error instead of
  // being scheduled.
  if (auto scheduler = engine.storage()->scheduler(); scheduler && scheduler->workerQueue()->isCurrent()) {
    monitor()->logWithLevel(kGWLLevelErrorSilent, kGWLOpenURLOnWorkerQueueCode, kGWLOpenURLOnWorkerQueueMessage);
    return;
  }
  // No click timestamp is known for a URL opened after first open.
  handleOpenURL(url, std::nullopt, eventTimestampInSeconds, referrerURL);
}

void GWLMeasurementDeepLinks::handleOpenURL(const std::string& url, std::optional<int64_t> clickTimestampInMs,
                                            double eventTimestampInSeconds,
                                            const std::optional<std::string>& referrerURL) {
  // An empty URL is ignored before any further step.
  if (url.empty()) return;
  handleDebugModeWithURL(url);
  handleDeepLink(url, clickTimestampInMs, eventTimestampInSeconds, referrerURL);
}

void GWLMeasurementDeepLinks::handleDeepLink(const std::string& url, std::optional<int64_t> clickTimestampInMs,
                                             double eventTimestampInSeconds) {
  handleDeepLink(url, clickTimestampInMs, eventTimestampInSeconds, std::nullopt);
}

void GWLMeasurementDeepLinks::handleDeepLink(const std::string& url, std::optional<int64_t> clickTimestampInMs,
                                             double eventTimestampInSeconds,
                                             const std::optional<std::string>& referrerURL) {
  platform::Dictionary extraParameters;
  // An empty referrer is left out. A present one goes in as a string extra, so it later joins the
  // URL parameters and decides the event's origin.
  if (referrerURL && !referrerURL->empty()) extraParameters[kGWLReferrerParameter] = *referrerURL;
  scheduleCampaignStep(kOpenedURLBlockID, url, clickTimestampInMs, eventTimestampInSeconds,
                       std::move(extraParameters));
}

void GWLMeasurementDeepLinks::handleDebugModeWithURL(const std::string& /*url*/) {}

void GWLMeasurementDeepLinks::scheduleCampaignStep(const char* blockID, std::optional<std::string> url,
                                                   std::optional<int64_t> clickTimestampInMs,
                                                   double eventTimestampInSeconds,
                                                   platform::Dictionary extraParameters) {
  // With no engine or scheduler, the step is dropped without a log.
  auto engine = this->engine();
  auto scheduler = engine ? engine.storage()->scheduler() : nullptr;
  if (!scheduler) return;
  GWLDeepLinksEngine::Weak weakEngine = engine;
  std::weak_ptr<GWLMeasurementDeepLinks> weakSelf = weak_from_this();
  scheduler->scheduleOnWorkerQueueBlockID(
      blockID, [blockID, weakEngine, weakSelf, url = std::move(url), clickTimestampInMs, eventTimestampInSeconds,
                extraParameters = std::move(extraParameters)] {
        auto engine = weakEngine.lock();
        auto self = weakSelf.lock();
        // The step is skipped when the engine or this object has gone before the block runs.
        if (!engine || !self) return;
        GWLAssertOnWorkerQueue(engine.storage()->scheduler().get(), blockID);
        self->handleOpenURLOnWorkerQueue(url, clickTimestampInMs, eventTimestampInSeconds, extraParameters);
      });
}

// ---- the campaign step ----

bool GWLMeasurementDeepLinks::isValidCampaignURLParamDictionary(const std::map<std::string, std::string>& parameters) {
  // A required key with a non-empty value makes the map valid. Failing that, any key with the vrt
  // prefix does, even with an empty value; a required key with only an empty value is not enough.
  for (std::string_view key : kGWLRequiredCampaignKeys) {
    auto found = parameters.find(std::string(key));
    if (found != parameters.end() && !found->second.empty()) return true;
  }
  return std::any_of(parameters.begin(), parameters.end(),
                     [](const auto& parameter) { return startsWithVrtPrefix(parameter.first); });
}

// No engine refuses click IDs. Before iOS 14, or with a non-empty resettable device ID, they are
// allowed; otherwise only the authorized tracking status allows them.
bool GWLMeasurementDeepLinks::shouldAllowClickID() const {
  auto engine = this->engine();
  if (!engine) return false;
  if (!engine.identity()->iOS14OrAbove()) return true;
  if (auto identifier = engine.identity()->resettableDeviceID(); identifier && !identifier->empty()) return true;
  return engine.identity()->appleConsentStatus() == kTrackingAuthorized;
}

void GWLMeasurementDeepLinks::handleOpenURLOnWorkerQueue(const std::optional<std::string>& url,
                                                         std::optional<int64_t> clickTimestampInMs,
                                                         double eventTimestampInSeconds,
                                                         const platform::Dictionary& extraParameters,
                                                         const std::shared_ptr<const GWLConsentSnapshot>& consent) {
  // Checks, under the method's name, that the caller is on a background thread.
  GWLScheduler::checkOnBackgroundThreadWithMethodName(kCampaignStepMethodName);
  auto engine = this->engine();
  if (!engine) return;

  // 1. Extras: strings join the query's parameters, numbers join the event.
  std::map<std::string, std::string> urlParameters;
  platform::Dictionary numberExtras;
  // Values that are neither strings nor numbers or bools are dropped here.
  for (const auto& [key, value] : extraParameters) {
    if (const std::string* text = value.stringValue()) {
      urlParameters[key] = *text;
    } else if (value.isNumberOrBool()) {
      numberExtras[key] = value;
    }
  }
  // The referrer is read before the query is merged, so the origin comes from the extra even when
  // the query has a pair of the same name.
  const auto referrer = urlParameters.find(kGWLReferrerParameter);
  const std::string referrerText = referrer != urlParameters.end() ? referrer->second : std::string();

  // 2. The query's pairs, each replacing an extra of the same name.
  if (url) {
    // Later writes win, so a query pair replaces a string extra with the same key.
    for (auto& [key, value] : gwl_dictionaryWithHttpArgumentsString(queryOfURL(*url))) {
      urlParameters[key] = std::move(value);
    }
  }

  // 3-4. A campaign or nothing.
  if (urlParameters.empty()) {
    monitor()->logWithLevel(kGWLLevelDebug, kGWLDeepLinkQueryEmptyCode, kGWLDeepLinkQueryEmptyMessage);
    return;
  }
  if (!isValidCampaignURLParamDictionary(urlParameters)) {
    platform::Dictionary shown;
    // The whole parameter map is logged so a non-campaign link can be diagnosed.
    for (const auto& [key, value] : urlParameters) shown[key] = value;
    monitor()->logWithLevel(kGWLLevelWarning, kGWLDeepLinkNotCampaignCode, kGWLDeepLinkNotCampaignMessage,
                            GWLDescriptionForLog(platform::Object(std::move(shown))));
    return;
  }

  // 5-7. The campaign parameters under their event names.
  platform::Dictionary campaign;
  // Empty values, and keys that have no campaign event name, are left out.
  for (const auto& [key, value] : urlParameters) {
    if (value.empty()) continue;
    if (auto name = GWLCampaignEventParameterName(key)) campaign[*name] = value;
  }
  if (!shouldAllowClickID()) {
    // When shouldAllowClickID refuses, click IDs needing ad-identifier consent are removed after
    // mapping.
    for (std::string_view identifier : kGWLClickIDsNeedingAdIdentifierConsent) campaign.erase(std::string(identifier));
  }
  // Number extras go in after mapping and overwrite a mapped value of the same name; the click
  // timestamp is added last.
  for (const auto& [key, value] : numberExtras) campaign[key] = value;
  if (clickTimestampInMs) campaign[kGWLClickTimestampParameter] = *clickTimestampInMs;

  // 8-10. Name, origin and time.
  const auto coarseClick = campaign.find(kGWLCoarseClickParameter);
  // Example: a coarse-click value of 1 or true names the expired-campaign event, as the
  // stored-link path sets for a link past its TTL. Any other value, such as a coarse click
  // timestamp, keeps the campaign event name.
  const char* name = coarseClick != campaign.end() && isNumberOne(coarseClick->second) ? kGWLExpiredCampaignEventName
                                                                                       : kGWLCampaignEventName;
  const char* origin = kGWLCampaignOriginAuto;
  // The origin becomes search only when the referrer parses and its host is a search engine;
  // otherwise it stays auto.
  if (!referrerText.empty()) {
    auto components = platform::URLComponents::parse(referrerText);
    if (components && components->host && GWLIsSearchEngineHost(*components->host)) origin = kGWLCampaignOriginSearch;
  }
  auto persistedConfig = engine.settings()->persistedConfig();
  // Example: an event at 100 s with a first open of 120000 ms moves to 120 s, so the campaign
  // never predates the first open. A stored first open of 0 changes nothing.
  double eventTimestamp = eventTimestampInSeconds;
  if (persistedConfig) {
    const double firstOpen = static_cast<double>(persistedConfig->firstOpenTimestampMilliseconds()) / 1000;
    if (firstOpen > eventTimestamp) eventTimestamp = firstOpen;
  }

  // 11-12. The ad click details, kept whole for the uploads.
  std::vector<std::shared_ptr<GWLPBDeepLinkVrtParamsEntry>> entries;
  // Each vrt-prefixed campaign value becomes an entry; a value that gives no text leaves its entry
  // out.
  for (const auto& [key, value] : campaign) {
    if (!startsWithVrtPrefix(key)) continue;
    auto entry = GWLPBDeepLinkVrtParamsEntry::initWithMessageInfo();
    entry->setKey(key);
    if (auto text = textOfValue(value)) entry->setValue(*text);
    if (entry->hasValue()) entries.push_back(std::move(entry));
  }
  auto textOf = [&campaign](const char* key) -> std::optional<std::string> {
    auto found = campaign.find(key);
    return found == campaign.end() ? std::nullopt : textOfValue(found->second);
  };
  const auto hclid = textOf(kQueryKeyHclid);
  const auto hbraid = textOf(kQueryKeyHbraid);
  // The ad campaign info is built only when there is an hclid, an hbraid or at least one vrt
  // entry. Its timestamp is the possibly moved event time in milliseconds.
  if (hclid || hbraid || !entries.empty()) {
    auto info = GWLPBAdCampaignInfo::initWithMessageInfo();
    info->setCampaignTimestamp(GWLMillisecondsFromSeconds(eventTimestamp));
    if (hclid) info->setHclid(*hclid);
    if (hbraid) info->setHbraid(*hbraid);
    if (auto vrtSource = textOf(kQueryKeyVrtSource)) info->setVrtSource(*vrtSource);
    if (!entries.empty()) info->setDeepLinkVrtParams(entries);
    auto bytes = info->protoBuffer();
    // Saved only when serialization gave bytes and a persisted config exists; otherwise the info
    // is dropped.
    if (bytes && persistedConfig) persistedConfig->setAdCampaignInfoBuffer(platform::Object(std::move(*bytes)));
  }

  // 13. The event.
  auto remoteConfig = engine.settings()->remoteConfig();
  // Default limits apply when there is no remote config.
  const GWLValueLimits limits = remoteConfig ? remoteConfig->valueLimits() : GWLValueLimits{};
  auto event = GWLEvent::initWithOrigin(std::string(origin), false, std::string(name), eventTimestamp, 0, campaign,
                                        limits);
  // An event the constructor refuses is not written; the consent snapshot goes to the engine with
  // the event.
  if (event) engine.writes()->handleInternalEventOnWorkerQueue(event, consent);
}

// ---- the stored launch link ----

bool GWLMeasurementDeepLinks::hasStoredDeepLink() {
  // Only presence is checked, so an empty stored link still counts.
  return userDefaults()->objectForKey(kGWLStoredDeepLinkKey).has_value();
}

void GWLMeasurementDeepLinks::reportStoredCampaignEventOnWorkerQueue(
    std::optional<int64_t> clickTimestampInMs, const std::shared_ptr<const GWLConsentSnapshot>& consent) {
  GWLScheduler::checkOnBackgroundThreadWithMethodName(kStoredCampaignMethodName);
  auto engine = this->engine();
  if (!engine) return;
  auto defaults = userDefaults();
  auto link = defaults->stringForKey(kGWLStoredDeepLinkKey);
  // A missing or empty stored link reports nothing and leaves the stored values untouched.
  if (!link || link->empty()) return;
  auto storedNumber = defaults->numberForKey(kGWLStoredDeepLinkTimestampKey);
  // A missing timestamp reads as 0.
  const double storedTimestamp = storedNumber ? storedNumber->numberValue().value_or(0) : 0;

  auto remoteConfig = engine.settings()->remoteConfig();
  if (!remoteConfig) remoteConfig = GWLRemoteConfig::defaultInstance();
  platform::Dictionary extraParameters;
  std::string linkText = *link;
  // A link older than the attribution cache TTL is reported without its content. Both UTM keys and
  // the link become the not-set value, and coarse click is set to 1, which names the
  // expired-campaign event.
  if (GWLIsStoredDeepLinkOlderThan(*defaults, remoteConfig->attributionCacheTTLInterval(), *clock())) {
    extraParameters[kQueryKeyUTMSource] = kGWLNotSetValue;
    extraParameters[kQueryKeyUTMMedium] = kGWLNotSetValue;
    extraParameters[kGWLCoarseClickParameter] = int64_t{1};
    linkText = kGWLNotSetValue;
  } else {
    // A link within the TTL reports its coarse click timestamp and, when present, its referrer
    // instead.
    extraParameters[kGWLCoarseClickParameter] =
        GWLCoarseClickTimestampMillis(GWLMillisecondsFromSeconds(storedTimestamp));
    if (auto referrer = defaults->stringForKey(kGWLStoredDeepLinkReferrerKey); referrer && !referrer->empty()) {
      extraParameters[kGWLReferrerParameter] = *referrer;
    }
  }
  // Cleared before handling, so the same link cannot be reported twice.
  GWLClearStoredDeepLink(*defaults);
  // The stored time becomes the event time, subject to the first-open floor in
  // handleOpenURLOnWorkerQueue.
  handleOpenURLOnWorkerQueue(linkText, clickTimestampInMs, storedTimestamp, extraParameters, consent);
}

bool GWLMeasurementDeepLinks::clearExpiredStoredDeepLink(const GWLRemoteConfig& remoteConfig) {
  return GWLClearExpiredStoredDeepLink(remoteConfig, *userDefaults(), *clock());
}

void GWLMeasurementDeepLinks::handleStoredURLAfterAppLaunchWithNotification(
    const platform::Notification& notification) {
  const platform::Dictionary& options = notification.userInfo;
  auto defaults = userDefaults();
  bool stored = false;
  // A link from the launch user activity is stored with its referrer and takes precedence over the
  // launch URL.
  const auto activities = options.find(platform::kLaunchOptionsUserActivityDictionaryKey);
  const platform::Dictionary* activityOptions =
      activities != options.end() ? activities->second.dictionaryValue() : nullptr;
  if (activityOptions && !activityOptions->empty()) {
    const auto entry = activityOptions->find(platform::kLaunchOptionsUserActivityKey);
    auto activity = entry != activityOptions->end() ? platform::UserActivity::fromObject(entry->second) : std::nullopt;
    if (activity) {
      if (auto link = deepLinkFromUserActivity(activity); link && !link->empty()) {
        GWLStoreDeepLink(*defaults, *link, activity->referrerURL, *clock());
        stored = true;
      }
    }
  }
  const auto url = options.find(platform::kLaunchOptionsURLKey);
  const std::string* urlText = url != options.end() ? url->second.stringValue() : nullptr;
  if (urlText && !urlText->empty()) {
    // The launch URL is stored only when no activity link was. Its server-side tagging debug
    // arguments are read either way.
    if (!stored) GWLStoreDeepLink(*defaults, *urlText, std::nullopt, *clock());
    handleSVTPDebugModeWithURL(*urlText);
  }
}

// ---- the server-side tagging debug switch ----

void GWLMeasurementDeepLinks::handleSVTPDebugModeWithURL(const std::string& url) {
  const auto arguments = gwl_dictionaryWithHttpArgumentsString(queryOfURL(url));
  // A query without the enable argument, or with an enable value other than "1" or "0", leaves the
  // debug mode and preview headers as they are.
  if (arguments.empty()) return;
  const auto enable = arguments.find(kGWLSVTPDebugEnableArgument);
  if (enable == arguments.end()) return;
  if (enable->second == "1") {
    monitor()->setSVTPDebugModeEnabled(true);
    const auto key = arguments.find(kGWLSVTPPreviewKeyArgument);
    // Enabling without a preview key, or with a refused one, clears any earlier preview header
    // rather than keeping it.
    if (key == arguments.end() || key->second.empty()) {
      GWLSVTPPreviewHeaders::replace(nullptr);
    } else if (!GWLSVTPPreviewHeaders::isValidPreviewKey(key->second)) {
      monitor()->logWithLevel(kGWLLevelWarning, kGWLSVTPPreviewKeyRefusedCode, kGWLSVTPPreviewKeyRefusedMessage);
      GWLSVTPPreviewHeaders::replace(nullptr);
    } else {
      GWLSVTPPreviewHeaders::replace(
          std::make_shared<const Headers>(Headers{{kGWLSVTPPreviewHeader, key->second}}));
    }
  } else if (enable->second == "0") {
    monitor()->setSVTPDebugModeEnabled(false);
    GWLSVTPPreviewHeaders::replace(nullptr);
  }
}

// Returns a copy of the current headers, or none while none are set.
std::optional<GWLDeepLinkHooks::Headers> GWLMeasurementDeepLinks::SVTPPreviewHeaders() {
  auto headers = GWLSVTPPreviewHeaders::current();
  if (!headers) return std::nullopt;
  return *headers;
}
