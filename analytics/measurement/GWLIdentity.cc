#include "analytics/measurement/GWLIdentity.h"

#include <charconv>
#include <limits>

#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLStringAdditions.h"
#include "analytics/foundation/experiments/GWLEExperimentRequestBuilder.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLDefaultIdentitySupport.h"
#include "analytics/measurement/GWLHalcyraServiceFileUtil.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"
#include "platform/env/VendorIdentifier.h"
#include "platform/storage/Paths.h"
#include "platform/util/UUID.h"

namespace {

// The platform's tracking-authorisation statuses.
constexpr int64_t kPlatformStatusNotDetermined = 0;
constexpr int64_t kPlatformStatusRestricted = 1;
constexpr int64_t kPlatformStatusDenied = 2;
constexpr int64_t kPlatformStatusAuthorized = 3;

struct SharedIdentity {
  platform::Mutex mutex;
  bool made ABSL_GUARDED_BY(mutex) = false;
  std::shared_ptr<GWLIdentity> identity ABSL_GUARDED_BY(mutex);
};

SharedIdentity& sharedIdentity() {
  static SharedIdentity* shared = new SharedIdentity();  // never destroyed: queues may ask during exit
  return *shared;
}

uint64_t statusCode(int64_t platformStatus) {
  switch (platformStatus) {
    case kPlatformStatusNotDetermined: return kGWLAppleConsentStatusNotDetermined;
    case kPlatformStatusRestricted: return kGWLAppleConsentStatusRestricted;
    case kPlatformStatusDenied: return kGWLAppleConsentStatusDenied;
    case kPlatformStatusAuthorized: return kGWLAppleConsentStatusAuthorized;
    default: return kGWLAppleConsentStatusUnavailable;
  }
}

// A number's boolean value (a bool, or a number other than 0).
bool numberIsTrue(const platform::Object& number) {
  if (auto flag = number.boolValue()) return *flag;
  auto value = number.numberValue();
  return value && *value != 0;
}

std::optional<std::string> infoString(const platform::AppEnvironment& environment, const char* key) {
  const platform::Object* value = environment.objectForInfoDictionaryKey(key);
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}

std::optional<std::string> dataDirectoryVendorIdentifier() {
  auto paths = platform::Paths::current();
  if (!paths) return std::nullopt;
  return platform::VendorIdentifier::identifierForVendor(*paths, platform::SecureRandom::sharedInstance());
}

}  // namespace

// ---- creation ----

std::shared_ptr<GWLIdentity> GWLIdentity::sharedInstance() {
  auto& shared = sharedIdentity();
  std::shared_ptr<GWLIdentity> identity;
  {
    platform::MutexLock lock(shared.mutex);
    if (!shared.made) {
      shared.made = true;
      shared.identity = initWithPersistedConfig(GWLPersistedConfig::sharedInstance());
      if (shared.identity) GWLEExperimentRequestBuilder::sharedInstance()->setIdentity(shared.identity);
    }
    identity = shared.identity;
  }
  if (!identity) {
    GWLMeasurementRegistry::monitor()->logWithLevel(kGWLLevelErrorSilent, kGWLIdentitySharedInstanceNilCode,
                                                    kGWLIdentitySharedInstanceNilMessage);
  }
  return identity;
}

void GWLIdentity::resetSharedInstanceForTesting() {
  auto& shared = sharedIdentity();
  platform::MutexLock lock(shared.mutex);
  shared.made = false;
  shared.identity.reset();
}

std::shared_ptr<GWLIdentity> GWLIdentity::initWithPersistedConfig(std::shared_ptr<GWLPersistedConfig> persistedConfig,
                                                                  Dependencies dependencies) {
  if (!persistedConfig) {
    auto monitor = dependencies.monitor ? dependencies.monitor : GWLMeasurementRegistry::monitor();
    monitor->logWithLevel(kGWLLevelErrorSilent, kGWLIdentityWithoutPersistedConfigCode,
                          kGWLIdentityWithoutPersistedConfigMessage);
    return nullptr;
  }
  return std::shared_ptr<GWLIdentity>(new GWLIdentity(std::move(persistedConfig), std::move(dependencies)));
}

GWLIdentity::GWLIdentity(std::shared_ptr<GWLPersistedConfig> persistedConfig, Dependencies dependencies)
    : persistedConfig_(std::move(persistedConfig)),
      dependencies_(std::move(dependencies)),
      state_(kGWLIdentityQueueLabel) {
  identitySupport_ =
      dependencies_.identitySupport ? dependencies_.identitySupport : GWLDefaultIdentitySupport::sharedInstance();
  clock_ = dependencies_.clock ? dependencies_.clock : platform::Clock::system();
  consentSettings_ =
      dependencies_.consentSettings ? dependencies_.consentSettings : GWLConsentSettingsUtil::processInstance();
  if (!dependencies_.environment) dependencies_.environment = platform::AppEnvironment::shared();
  if (!dependencies_.identifierForVendor) dependencies_.identifierForVendor = dataDirectoryVendorIdentifier;
  const platform::AppEnvironment& environment = *dependencies_.environment;

  if (auto service = GWLHalcyraServiceFileUtil::dictionaryFromHalcyraServiceInfoPlist(environment);
      service && !service->empty()) {
    auto it = service->find(kGWLHalcyraAppIDKey);
    if (it != service->end() && it->second.stringValue()) {
      state_.sync([appID = *it->second.stringValue()](Published& state) { state.appIDFromQRX = appID; });
    }
  }

  if (const platform::Object* idfvSwitch = environment.objectForInfoDictionaryKey(kGWLIDFVCollectionEnabledInfoKey);
      idfvSwitch && idfvSwitch->isNumberOrBool()) {
    isIDFVCollectionEnabledNumber_ = *idfvSwitch;
    monitor()->logWithLevel(
        kGWLLevelDebug, kGWLIDFVCollectionSwitchCode,
        std::string(kGWLIDFVCollectionEnabledInfoKey) + " = " + (numberIsTrue(*idfvSwitch) ? "YES" : "NO"));
  }

  appID_ = environment.bundleIdentifier();
  appVersion_ = infoString(environment, platform::kCFBundleShortVersionStringKey);
  auto fields = numericFieldsFromAppVersionNumeric(infoString(environment, platform::kCFBundleVersionKey), *monitor());
  if (fields.size() > 0) appVersionMajor_ = fields[0];
  if (fields.size() > 1) appVersionMinor_ = fields[1];
  if (fields.size() > 2) appVersionRelease_ = fields[2];

  if (!persistedConfig_->appInstanceID() && !consentSettings_->isAnalyticsStorageDenied()) {
    persistedConfig_->setAppInstanceID(randomAppInstanceID());
  }
}

GWLIdentity::~GWLIdentity() = default;

std::shared_ptr<GWLMonitor> GWLIdentity::monitor() const {
  return dependencies_.monitor ? dependencies_.monitor : GWLMeasurementRegistry::monitor();
}

std::shared_ptr<GWLRemoteConfig> GWLIdentity::remoteConfig() const {
  auto config = dependencies_.remoteConfig ? dependencies_.remoteConfig() : GWLMeasurementRegistry::remoteConfig();
  return config ? config : GWLRemoteConfig::defaultInstance();
}

// ---- versions and new identifiers ----

int64_t GWLIdentity::gaugewellLibraryVersion() { return libraryVersionFromVersionText(kGWLLibraryVersionText); }

int64_t GWLIdentity::libraryVersionFromVersionText(const std::string& text) {
  if (text.size() < 4) return 0;
  const std::string number = text.substr(0, text.size() - 3);
  int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  (void)end;
  return error == std::errc() ? value : 0;
}

std::string GWLIdentity::randomAppInstanceID() {
  std::string uuid = platform::randomUUIDString(platform::SecureRandom::sharedInstance());
  std::erase(uuid, '-');
  return uuid;
}

std::vector<int32_t> GWLIdentity::numericFieldsFromAppVersionNumeric(const std::optional<std::string>& text,
                                                                     GWLMonitor& monitor) {
  std::vector<int32_t> fields;
  if (!text) return fields;
  size_t start = 0;
  while (start <= text->size()) {
    size_t end = text->find('.', start);
    if (end == std::string::npos) end = text->size();
    const std::string_view piece(text->data() + start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    int64_t value = 0;
    bool nonNumeric = false;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        nonNumeric = true;
        continue;
      }
      value = std::min<int64_t>(value * 10 + (c - '0'), std::numeric_limits<int32_t>::max());
    }
    if (nonNumeric) {
      monitor.logWithLevel(kGWLLevelWarningSilent, kGWLAppVersionNonNumericCode, kGWLAppVersionNonNumericMessage);
    }
    fields.push_back(static_cast<int32_t>(value));
  }
  return fields;
}

// ---- refresh ----

void GWLIdentity::updateIdentifiers() {
  // Step 1 is decided here when nothing is pending on the queue: the
  // snapshot then holds the last refresh, and a block that would stop at
  // step 1 is not posted. With a change pending, the block decides on the queue.
  if (!state_.hasPendingChanges() &&
      !isRefreshDue(state_.snapshot()->lastAppInstanceIDUpdateTimestamp, clock_->now(), *remoteConfig())) {
    return;
  }
  std::weak_ptr<GWLIdentity> weakSelf = weak_from_this();
  postChange([weakSelf](Published& state) {
    if (auto self = weakSelf.lock()) self->refreshOnQueue(state);
  });
}

void GWLIdentity::postChange(std::function<void(Published&)> change) {
  // Counted after the post: whoever sees the new count finds the change
  // pending (so reads wait for it) or done.
  state_.post(std::move(change));
  changes_.fetch_add(1, std::memory_order_acq_rel);
}

bool GWLIdentity::hasPersistedAppInstanceID() const {
  const uint64_t changes = persistedConfig_->changeCount();
  if (appInstanceIDSeenAt_.load(std::memory_order_acquire) == changes) return true;
  if (!persistedConfig_->appInstanceID()) return false;
  appInstanceIDSeenAt_.store(changes, std::memory_order_release);
  return true;
}

bool GWLIdentity::hasReached(double time) const { return clock_->now() >= time; }

bool GWLIdentity::supportHasLimitedAdTracking() const { return identitySupport_->hasLimitedAdTracking(); }

void GWLIdentity::updateIdentifiersAndWait() {
  updateIdentifiers();
  state_.queue()->sync([] {});
}

bool GWLIdentity::isRefreshDue(const std::optional<double>& lastUpdate, double now,
                               const GWLRemoteConfig& config) const {
  return !hasPersistedAppInstanceID() || !lastUpdate || *lastUpdate > now ||
         now - *lastUpdate >= config.adIDCacheTime();
}

// The refresh, on the identity queue:
// 1. Due when there is no persisted app instance ID, no refresh ran yet, the
//    last one lies in the future, or adIDCacheTime seconds have passed.
// 2-4. Read the stored hash, limited ad tracking (not asked of the platform
//    while ad storage is denied) and the status code.
// 5. Ad storage denied: the advertising identifier is dropped and nothing is
//    fetched. Otherwise it is fetched when tracking is authorised or the
//    configuration does not gate it on the authorisation.
// 6. Nothing fetched: the previous identifier stays. The all-zero identifier
//    clears it. A new one (its MD5 differs from the stored hash) replaces the
//    app instance ID when a hash was stored before (the advertising ID was
//    reset) and sets the reset flag; either way its hash is stored.
// 7. Store: unless analytics storage is denied the app instance ID (a new one
//    when there is none); unless ad storage is denied the hash.
// 8. Keep the time, limited ad tracking, the identifier and the status.
void GWLIdentity::refreshOnQueue(Published& state) {
  const double now = clock_->now();
  auto config = remoteConfig();
  if (!isRefreshDue(state.lastAppInstanceIDUpdateTimestamp, now, *config)) return;
  std::optional<std::string> appInstanceID = persistedConfig_->appInstanceID();

  std::optional<std::string> hash = persistedConfig_->hashedResettableDeviceID();
  std::optional<std::string> identifier = state.resettableDeviceID;
  // While ad storage is denied the platform is not asked for the identifier
  // at all, not even to learn whether tracking is limited: it counts as limited.
  const bool adStorageDenied = consentSettings_->isAdStorageDenied();
  const bool limited = adStorageDenied || identitySupport_->limitedAdTracking();
  uint64_t status = kGWLAppleConsentStatusUnavailable;
  bool authorized = false;
  if (!identitySupport_->hasLimitedAdTracking()) {
    status = kGWLAppleConsentStatusNoIdentifierManager;
  } else if (identitySupport_->hasAppDataConsentStatus()) {
    const int64_t platformStatus = identitySupport_->appDataConsentStatus();
    status = statusCode(platformStatus);
    authorized = platformStatus == kPlatformStatusAuthorized;
  }

  bool store = !appInstanceID;
  std::optional<std::string> fetched;
  if (adStorageDenied) {
    identifier.reset();
  } else if (authorized || !config->gateIDFAOnATTMASEnabled()) {
    fetched = identitySupport_->resettableDeviceID();
  }
  std::optional<std::string> digest = fetched ? gwl_MD5String(*fetched) : std::nullopt;
  if (!fetched || fetched->empty() || !digest) {
    // Nothing usable fetched: the identifier of the previous refresh stays.
  } else if (*fetched == kGWLZeroResettableDeviceID) {
    identifier.reset();
  } else {
    identifier = fetched;
    if (digest != hash) {
      if (hash) {
        appInstanceID = randomAppInstanceID();
        persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(true);
      }
      hash = digest;
      store = true;
    }
  }
  if (store) {
    if (!consentSettings_->isAnalyticsStorageDenied()) {
      if (!appInstanceID) appInstanceID = randomAppInstanceID();
      persistedConfig_->setAppInstanceID(appInstanceID);
    }
    if (!adStorageDenied) persistedConfig_->setHashedResettableDeviceID(hash);
  }

  state.lastAppInstanceIDUpdateTimestamp = now;
  state.limitedAdTracking = limited;
  state.resettableDeviceID = identifier;
  state.appleConsentStatus = status;
}

// ---- refreshed identifiers ----
//
// Each asks for a refresh, then reads: from the snapshot and the persisted
// settings on the calling thread, or on the queue while a change (a due
// refresh among them) is pending there.

uint64_t GWLIdentity::appleConsentStatus() {
  updateIdentifiers();
  return state_.read([](const Published& state) { return state.appleConsentStatus; });
}

bool GWLIdentity::hasLimitedAdTracking() {
  updateIdentifiers();
  return state_.read([this](const Published&) { return identitySupport_->hasLimitedAdTracking(); });
}

bool GWLIdentity::limitedAdTracking() {
  updateIdentifiers();
  return state_.read([](const Published& state) { return state.limitedAdTracking; });
}

std::optional<std::string> GWLIdentity::resettableDeviceID() {
  updateIdentifiers();
  return state_.read([](const Published& state) { return state.resettableDeviceID; });
}

std::optional<std::string> GWLIdentity::appInstanceID() {
  if (consentSettings_->isAnalyticsStorageDenied()) return std::nullopt;
  updateIdentifiers();
  return state_.read([this](const Published&) { return persistedConfig_->appInstanceID(); });
}

std::optional<std::string> GWLIdentity::hashedResettableDeviceID() {
  if (consentSettings_->isAdStorageDenied()) return std::nullopt;
  updateIdentifiers();
  return state_.read([this](const Published&) { return persistedConfig_->hashedResettableDeviceID(); });
}

std::optional<std::string> GWLIdentity::identifierForVendor() {
  auto advertisingID = resettableDeviceID();
  const bool analyticsStorageDenied = consentSettings_->isAnalyticsStorageDenied();
  std::optional<std::string> kept =
      state_.read([](const Published& state) { return state.identifierForVendorString; });
  return vendorIdentifier(advertisingID, std::move(kept), analyticsStorageDenied);
}

std::optional<std::string> GWLIdentity::vendorIdentifier(const std::optional<std::string>& advertisingID,
                                                         std::optional<std::string> kept,
                                                         bool analyticsStorageDenied) {
  if (advertisingID && !advertisingID->empty()) return std::nullopt;
  if (isIDFVCollectionEnabledNumber_ && !numberIsTrue(*isIDFVCollectionEnabledNumber_)) return std::nullopt;
  if (analyticsStorageDenied) return std::nullopt;
  if (kept) return kept;
  // Read here, on the calling thread: the identity never waits for another thread to read it.
  std::optional<std::string> read = dependencies_.identifierForVendor();
  if (read) {
    postChange([read](Published& state) {
      if (!state.identifierForVendorString) state.identifierForVendorString = read;
    });
  }
  return read;
}

GWLIdentity::Identifiers GWLIdentity::identifiers() {
  return identifiers(consentSettings_->isAnalyticsStorageDenied());
}

GWLIdentity::Identifiers GWLIdentity::identifiers(bool analyticsStorageDenied) {
  updateIdentifiers();
  std::optional<std::string> kept;
  Identifiers answers = state_.read([&](const Published& state) {
    Identifiers read;
    read.appleConsentStatus = state.appleConsentStatus;
    read.hasLimitedAdTracking = identitySupport_->hasLimitedAdTracking();
    read.limitedAdTracking = state.limitedAdTracking;
    read.resettableDeviceID = state.resettableDeviceID;
    if (!analyticsStorageDenied) read.appInstanceID = persistedConfig_->appInstanceID();
    kept = state.identifierForVendorString;
    return read;
  });
  answers.identifierForVendor = vendorIdentifier(answers.resettableDeviceID, std::move(kept), analyticsStorageDenied);
  return answers;
}

// ---- the platform app ID and persisted values ----

std::optional<std::string> GWLIdentity::appIDFromQRX() const {
  return state_.read([](const Published& state) { return state.appIDFromQRX; });
}

void GWLIdentity::setAppIDFromQRX(const std::optional<std::string>& appID) {
  if (!appID || appID->empty()) {
    monitor()->logWithLevel(kGWLLevelErrorSilent, kGWLEmptyAppIDFromQRXCode, kGWLEmptyAppIDFromQRXMessage);
    return;
  }
  if (appIDFromQRXWasSet_.exchange(true)) return;
  postChange([appID](Published& state) { state.appIDFromQRX = appID; });
}

void GWLIdentity::setAppInstanceID(const std::optional<std::string>& appInstanceID) {
  std::shared_ptr<GWLPersistedConfig> persisted = persistedConfig_;
  postChange([persisted, appInstanceID](Published&) { persisted->setAppInstanceID(appInstanceID); });
}

bool GWLIdentity::shouldSetLastAdvertisingIDResetUserProperty() const {
  // The flag lives in the persisted settings, not in the published state:
  // with no change pending on the identity queue it is read here, as
  // state_.read would, without taking the snapshot it would not look at.
  if (!state_.hasPendingChanges()) return persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty();
  return state_.read(
      [this](const Published&) { return persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty(); });
}

void GWLIdentity::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  std::shared_ptr<GWLPersistedConfig> persisted = persistedConfig_;
  postChange([persisted, value](Published&) { persisted->setShouldSetLastAdvertisingIDResetUserProperty(value); });
}

bool GWLIdentity::isFromAppStore() const {
  // A build that is not the store's is never from the store, whatever the
  // device and receipt say: the answer is known without reading them.
  return platform::AppEnvironment::isFromAppStore() && GWLAEU::isFAS();
}

// ---- session stitching, ephemeral ID, diversion key ----

std::optional<std::string> GWLIdentity::sessionStitchingToken(int64_t sessionNumber, bool sessionExpired,
                                                              bool userIDAvailable, double* sameUntil) {
  if (sameUntil) *sameUntil = std::numeric_limits<double>::infinity();
  std::optional<std::string> token;
  state_.queue()->sync([&] {
    if (consentSettings_->isAnalyticsStorageDenied()) return;
    // A new session right after an expired one keeps the token; any other
    // change of session or expiry clears it.
    const bool followsExpiredSession =
        lastIsSessionExpired_ && !sessionExpired && sessionNumber == lastSessionNumber_ + 1;
    if ((sessionNumber != lastSessionNumber_ || sessionExpired != lastIsSessionExpired_) && !followsExpiredSession) {
      resetSessionStitchingTokenOnQueue();
    }
    lastSessionNumber_ = sessionNumber;
    lastIsSessionExpired_ = sessionExpired;
    const double now = clock_->now();
    if (!userIDAvailable && sessionStitchingTokenExpirationTime_ && *sessionStitchingTokenExpirationTime_ <= now) {
      resetSessionStitchingTokenOnQueue();
    }
    if (!sessionStitchingToken_) {
      sessionStitchingToken_ = randomAppInstanceID();
      if (!userIDAvailable) sessionStitchingTokenExpirationTime_ = now + kGWLSessionStitchingTokenLifetime;
    }
    token = sessionStitchingToken_;
    if (sameUntil && !userIDAvailable && sessionStitchingTokenExpirationTime_) {
      *sameUntil = *sessionStitchingTokenExpirationTime_;
    }
  });
  return token;
}

void GWLIdentity::resetSessionStitchingToken() {
  std::weak_ptr<GWLIdentity> weakSelf = weak_from_this();
  postChange([weakSelf](Published&) {
    if (auto self = weakSelf.lock()) self->resetSessionStitchingTokenOnQueue();
  });
}

void GWLIdentity::resetSessionStitchingTokenOnQueue() {
  sessionStitchingToken_.reset();
  sessionStitchingTokenExpirationTime_.reset();
}

std::string GWLIdentity::ephemeralAppInstanceID() {
  std::string identifier;
  state_.queue()->sync([&] {
    if (!ephemeralAppInstanceID_) ephemeralAppInstanceID_ = randomAppInstanceID();
    identifier = *ephemeralAppInstanceID_;
  });
  return identifier;
}

void GWLIdentity::resetEphemeralAppInstanceID() {
  std::weak_ptr<GWLIdentity> weakSelf = weak_from_this();
  postChange([weakSelf](Published&) {
    if (auto self = weakSelf.lock()) self->ephemeralAppInstanceID_.reset();
  });
}

std::optional<std::string> GWLIdentity::diversionKey() const {
  std::optional<std::string> key;
  state_.queue()->sync([&] {
    key = persistedConfig_->diversionKey();
    if (key && gwl_UTF32Length(*key) == kGWLDiversionKeyLength) return;
    key = randomAppInstanceID().substr(0, kGWLDiversionKeyLength);
    persistedConfig_->setDiversionKey(key);
  });
  return key;
}

// ---- installation ID ----

std::optional<std::string> GWLIdentity::corvaneInstallationID() const {
  platform::MutexLock lock(installationIDMutex_);
  return corvaneInstallationID_;
}

void GWLIdentity::setCorvaneInstallationID(const std::optional<std::string>& installationID) {
  {
    platform::MutexLock lock(installationIDMutex_);
    corvaneInstallationID_ = installationID;
  }
  changes_.fetch_add(1, std::memory_order_acq_rel);
}
