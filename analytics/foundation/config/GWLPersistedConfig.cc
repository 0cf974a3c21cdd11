/*
 * Keeps the library's typed settings in a persistent dictionary named after a suite, with one
 * process-wide instance made lazily under a mutex. Setters funnel through storeObject, which
 * writes into the dictionary and writes a short list of durable keys straight through to disk when
 * they change. Most setters also restart a one-second timer on a serial queue that later calls the
 * dictionary's synchronize. Three readers run on every event: the midnight offset, the default
 * event parameters and the advertising-ID reset flag. Each keeps its last value tagged with the
 * dictionary's change count and reads again only after the count moves. The measurement enabled
 * state goes to the shared user defaults, not to the dictionary.
 */
#include "analytics/foundation/config/GWLPersistedConfig.h"

#include <set>

#include "analytics/foundation/config/GWLPersistentDictionary.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "analytics/foundation/core/GWLUserDefaults.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"
#include "platform/storage/PropertyList.h"

namespace {

// Codes and messages passed to the monitor: the first pair when sharedInstance has no object, the
// second when setDictionary refuses a value.
constexpr int64_t kSharedInstanceNilCode = 27001;
constexpr const char* kSharedInstanceNilMessage = "PersistedConfig's shared instance is nil";
constexpr int64_t kUnsupportedDictionaryCode = 27002;
constexpr const char* kUnsupportedDictionaryMessage = "Unsupported value passed in dictionary";

// Delay of the timer started by scheduleSynchronizeToDisk. Each new request cancels the pending
// one, so a burst of writes 0.2 s apart synchronizes once, one second after the last.
constexpr double kSynchronizeDelaySeconds = 1.0;
// Bound handed to randomBelow in midnightOffset. The draw is in milliseconds and is divided by
// 1000, so the offset is in seconds below 86400.
constexpr uint64_t kMillisecondsPerDay = 86400000;
// No midnight offset drawn yet (settings without a dictionary).
constexpr double kNoMidnightOffset = -1;

// `made` is kept apart from the pointer so that a failed create, which leaves a null instance, is
// not retried on every call.
struct SharedState {
  platform::Mutex mutex;
  bool made ABSL_GUARDED_BY(mutex) = false;
  std::shared_ptr<GWLPersistedConfig> instance ABSL_GUARDED_BY(mutex);
};

SharedState& sharedState() {
  // Allocated once and never deleted, so the mutex and the instance are not destroyed during
  // static destruction at process exit.
  static SharedState* state = new SharedState();
  return *state;
}


}  // namespace

std::shared_ptr<GWLPersistedConfig> GWLPersistedConfig::sharedInstance() {
  std::shared_ptr<GWLPersistedConfig> instance;
  {
    auto& state = sharedState();
    platform::MutexLock lock(state.mutex);
    // Only the first caller creates. A null result is kept too, so later callers get null without
    // another attempt until resetSharedInstanceForTesting clears `made`.
    if (!state.made) {
      state.made = true;
      state.instance = create(kGWLPersistedConfigSuiteName);
    }
    instance = state.instance;
  }
  // The report is made after the lock is released, and on every call that receives null, not only
  // the first.
  if (!instance) {
    GWLLibraryMonitor::monitor()->logWithLevel(kGWLLevelErrorSampled, kSharedInstanceNilCode,
                                               kSharedInstanceNilMessage);
  }
  return instance;
}

void GWLPersistedConfig::resetSharedInstanceForTesting() {
  // Declared before the lock, so it is destroyed after the lock: the old instance's destructor,
  // which cancels its timer, runs outside state.mutex. Other holders of the old shared_ptr keep
  // their object.
  std::shared_ptr<GWLPersistedConfig> previous;
  auto& state = sharedState();
  platform::MutexLock lock(state.mutex);
  state.made = false;
  previous = std::move(state.instance);
}

std::shared_ptr<GWLPersistedConfig> GWLPersistedConfig::create(const std::string& suiteName,
                                                               Dependencies dependencies) {
  // The constructor is private, so every instance is owned by a shared_ptr made here;
  // weak_from_this in scheduleSynchronizeToDisk relies on that ownership.
  if (suiteName.empty()) return nullptr;
  return std::shared_ptr<GWLPersistedConfig>(new GWLPersistedConfig(suiteName, std::move(dependencies)));
}

GWLPersistedConfig::GWLPersistedConfig(std::string name, Dependencies dependencies)
    : name_(std::move(name)), dependencies_(std::move(dependencies)) {
  // Missing dependencies are filled here, and later code dereferences clock, randomBelow and
  // sharedUserDefaults without checks. notificationCenter is passed on as given, and monitor is
  // resolved on each use by monitor().
  if (!dependencies_.clock) dependencies_.clock = platform::Clock::system();
  if (!dependencies_.randomBelow) {
    dependencies_.randomBelow = [](uint64_t bound) { return platform::SecureRandom::sharedInstance().uniform(bound); };
  }
  if (!dependencies_.sharedUserDefaults) dependencies_.sharedUserDefaults = GWLUserDefaults::sharedUserDefaults();
  // Where the file cannot be moved the settings start from the new place: nothing to undo.
  (void)GWLMoveSuitePlistToMeasurementDirectory(name_);
  // Created after the move above, so the dictionary opens the suite's file at its new place.
  userDefaults_ = GWLPersistentDictionary::create(name_, dependencies_.clock, dependencies_.notificationCenter);
  // Serial queue on which the delayed synchronize timers fire; flush() drains it.
  synchronizeQueue_ = platform::SerialQueue::create(kGWLPersistedConfigQueueLabel);
}

// A timer that already fired finds no object through its weak pointer and does nothing, so only a
// pending one needs cancelling.
GWLPersistedConfig::~GWLPersistedConfig() { cancelScheduledSynchronize(); }

std::shared_ptr<GWLMonitor> GWLPersistedConfig::monitor() const {
  // Resolved on each call rather than stored, so an injected monitor wins and otherwise the
  // library monitor is asked at report time.
  return dependencies_.monitor ? dependencies_.monitor : GWLLibraryMonitor::monitor();
}

// 0 without a dictionary. The kept-value readers below check for the dictionary before comparing
// counts.
uint64_t GWLPersistedConfig::changeCount() const { return userDefaults_ ? userDefaults_->changeCount() : 0; }

void GWLPersistedConfig::clearValues() {
  // Wipes the dictionary only, so the measurement enabled state in the shared user defaults
  // survives. Unlike clearValuesTakingAppInstanceID, this neither writes through nor schedules a
  // synchronize.
  if (userDefaults_) userDefaults_->clearAllData();
  // Resets the in-memory offset used without a dictionary, so the next midnightOffset call draws
  // anew.
  midnightOffsetWithoutStore_.store(kNoMidnightOffset);
}

void GWLPersistedConfig::clearValuesTakingAppInstanceID(const std::optional<std::string>& appInstanceID) {
  if (userDefaults_) {
    // The wipe and the new ID happen in one dictionary step; a null Object stands for a nullopt
    // ID.
    userDefaults_->replaceAllDataWith(kGWLPersistedConfigAppInstanceIdKey,
                                      appInstanceID ? platform::Object(*appInstanceID) : platform::Object());
    (void)userDefaults_->persistToDisk();  // a failure stays pending in the dictionary, tried again
  }
  midnightOffsetWithoutStore_.store(kNoMidnightOffset);
  // The delayed synchronize is requested after the direct write above.
  scheduleSynchronizeToDisk();
}

// ---- generic access ----
//
// Each read and each write is one step under the dictionary's own lock.

bool GWLPersistedConfig::boolForKey(const std::string& key) const {
  // An empty key gives false without touching the dictionary; int64ForKey has no such guard and
  // passes the key on.
  if (key.empty()) return false;
  return userDefaults_ && userDefaults_->boolForKey(key);
}

int64_t GWLPersistedConfig::int64ForKey(const std::string& key) const {
  return userDefaults_ ? userDefaults_->integerForKey(key) : 0;
}

int64_t GWLPersistedConfig::int64ForKey(const std::string& key, const GWLUserDefaults& userDefault) const {
  // Reads the given defaults, not the suite dictionary, so it answers even when userDefaults_ is
  // null.
  return userDefault.integerForKey(key);
}

double GWLPersistedConfig::doubleForKey(const std::string& key) const {
  if (key.empty()) return 0;
  return userDefaults_ ? userDefaults_->doubleForKey(key) : 0;
}

std::optional<std::string> GWLPersistedConfig::stringForKey(const std::string& key) const {
  if (key.empty() || !userDefaults_) return std::nullopt;
  return userDefaults_->stringForKey(key);
}

std::optional<platform::Dictionary> GWLPersistedConfig::dictionaryForKey(const std::string& key) const {
  if (key.empty() || !userDefaults_) return std::nullopt;
  return userDefaults_->dictionaryForKey(key);
}

std::optional<platform::Object> GWLPersistedConfig::numberForKey(const std::string& key) const {
  // Same as storedObject: whatever kind is stored comes back, number or not.
  return storedObject(key);
}

std::optional<platform::Object> GWLPersistedConfig::storedObject(const std::string& key) const {
  return userDefaults_ ? userDefaults_->objectForKey(key) : std::nullopt;
}

bool GWLPersistedConfig::isDurableKey(const std::string& key) {
  // Built once on first call, as a function-local static with thread-safe initialisation. Holds
  // the five keys that storeObject writes through.
  static const std::set<std::string> durable = {
      kGWLPersistedConfigAppInstanceIdKey, kGWLPersistedConfigSessionNumberKey, kGWLPersistedConfigMidnightOffsetKey,
      kGWLPersistedConfigAppVersionKey,    kGWLPersistedConfigOsVersionKey,
  };
  return durable.count(key) > 0;
}

void GWLPersistedConfig::storeObject(const platform::Object& value, const std::string& key, bool requestSynchronize) {
  if (userDefaults_) {
    // The count is sampled before the write, and the write-through runs only when setObject moved
    // it. Example: with session number 7 stored, setSessionNumber(7) leaves the count at 12 and
    // skips the disk; setSessionNumber(8) moves it to 13 and persists.
    const uint64_t before = userDefaults_->changeCount();
    userDefaults_->setObject(value, key);
    // Written through only when the value changed: setting what is stored costs nothing.
    if (isDurableKey(key) && userDefaults_->changeCount() != before) (void)userDefaults_->persistToDisk();
  }
  // Requested even when nothing changed or there is no dictionary; each request restarts the
  // one-second timer.
  if (requestSynchronize) scheduleSynchronizeToDisk();
}

// Writes on the calling thread and leaves any pending timer in place.
bool GWLPersistedConfig::synchronizeNow() { return !userDefaults_ || userDefaults_->persistToDisk(); }

// setBool, setInt64, setDouble and setNumber store the value as given and always request the
// delayed synchronize.
void GWLPersistedConfig::setBool(bool value, const std::string& key) { storeObject(value, key, true); }

void GWLPersistedConfig::setInt64(int64_t value, const std::string& key) { storeObject(value, key, true); }

void GWLPersistedConfig::setDouble(double value, const std::string& key) { storeObject(value, key, true); }

void GWLPersistedConfig::setString(const std::optional<std::string>& value, const std::string& key) {
  storeObject(value ? platform::Object(*value) : platform::Object(), key, true);
}

void GWLPersistedConfig::setDictionary(const std::optional<platform::Dictionary>& value, const std::string& key) {
  // nullopt becomes a null Object, which skips validation and removes the key.
  platform::Object object = value ? platform::Object(*value) : platform::Object();
  // A dictionary is refused whole: it is reported, nothing is stored, no synchronize is requested
  // and the previous value stays.
  if (value && !platform::PropertyList::isValid(object)) {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kUnsupportedDictionaryCode, kUnsupportedDictionaryMessage);
    return;
  }
  storeObject(object, key, true);
}

void GWLPersistedConfig::setNumber(const platform::Object& value, const std::string& key) {
  storeObject(value, key, true);
}

// ---- settings with their own rules ----

std::optional<platform::Object> GWLPersistedConfig::searchAdCampaignValue() const {
  return userDefaults_ ? userDefaults_->objectForKey(kGWLPersistedConfigIsSearchAdCampaignKey) : std::nullopt;
}

void GWLPersistedConfig::setSearchAdCampaignValue(const platform::Object& value) {
  // A value that is neither number nor bool is dropped silently. The write bypasses storeObject,
  // so it neither schedules a synchronize nor writes through.
  if (!value.isNumberOrBool() || !userDefaults_) return;
  userDefaults_->setObject(value, kGWLPersistedConfigIsSearchAdCampaignKey);
}

int64_t GWLPersistedConfig::measurementEnabledState() const {
  // Read from the shared user defaults, never from the suite dictionary, which is why clearValues
  // leaves it untouched.
  return int64ForKey(kGWLPersistedConfigMeasurementEnabledStateKey, *dependencies_.sharedUserDefaults);
}

void GWLPersistedConfig::setMeasurementEnabledState(int64_t value) {
  // Each caller's synchronize follows its own store, so the file ends with
  // the value stored last whichever way two callers interleave.
  dependencies_.sharedUserDefaults->setInteger(value, kGWLPersistedConfigMeasurementEnabledStateKey);
  (void)dependencies_.sharedUserDefaults->synchronize();  // reports its own failure
}

double GWLPersistedConfig::midnightOffset() {
  // Example: randomBelow returns 45296789 ms, giving 45296.789 s. The result stays below 86400
  // only as long as randomBelow honours its bound.
  auto draw = [this] { return static_cast<double>(dependencies_.randomBelow(kMillisecondsPerDay)) / 1000.0; };
  if (!userDefaults_) {
    // Kept in memory only; the first of two concurrent first readers wins.
    double offset = midnightOffsetWithoutStore_.load();
    // Comparing exactly with the sentinel works because -1 is stored and loaded unchanged and a
    // draw is never negative.
    if (offset != kNoMidnightOffset) return offset;
    const double drawn = draw();
    // On a lost race, compare_exchange_strong writes the winner's value into `offset`, which is
    // returned, so both readers agree.
    return midnightOffsetWithoutStore_.compare_exchange_strong(offset, drawn) ? drawn : offset;
  }
  // The count first, then the value: a change between moves the count again.
  const uint64_t changes = userDefaults_->changeCount();
  {
    platform::MutexLock lock(keptMidnightOffsetLock_);
    // Hit only when no key at all changed since the value was kept; a write to any other setting
    // also forces one re-read.
    if (keptMidnightOffset_ && keptMidnightOffset_->changes == changes) return keptMidnightOffset_->offset;
  }
  // Read, drawn and stored in one step under the dictionary's lock, so two
  // first readers on different threads cannot draw two offsets.
  bool drawn = false;
  // The predicate accepts only a stored number. A missing key, or a value of another kind, makes
  // the factory draw and store a fresh offset.
  const platform::Object offset = userDefaults_->objectForKeyOrStore(
      kGWLPersistedConfigMidnightOffsetKey, [](const platform::Object& stored) { return stored.isNumber(); },
      [&] {
        drawn = true;
        return platform::Object(draw());
      });
  // Drawn once per install: on disk before any day is counted by it.
  if (drawn) (void)userDefaults_->persistToDisk();  // reports its own failure
  // Falls back to 0 when numberValue gives none.
  const double value = offset.numberValue().value_or(0);
  platform::MutexLock lock(keptMidnightOffsetLock_);
  // Tagged with the count read before the call. When this call stored a draw, the count has moved
  // since, so the next call misses once. It then finds the stored number without drawing and keeps
  // it under the new count.
  keptMidnightOffset_ = KeptMidnightOffset{changes, value};
  return value;
}

// ---- synchronisation ----

void GWLPersistedConfig::cancelScheduledSynchronize() {
  // The timer is moved out under lock_ and cancelled after the lock is released, so lock_ is never
  // held across Timer::cancel.
  std::shared_ptr<platform::Timer> pending;
  {
    platform::MutexLock lock(lock_);
    pending = std::move(synchronizeBlock_);
  }
  if (pending) pending->cancel();
}

void GWLPersistedConfig::scheduleSynchronizeToDisk() {
  // Cancelling first makes the newest request replace the pending one, giving one synchronize per
  // burst.
  cancelScheduledSynchronize();
  // A weak pointer, so a pending timer never keeps the settings alive; the destructor cancels it
  // anyway.
  std::weak_ptr<GWLPersistedConfig> weakSelf = weak_from_this();
  platform::MutexLock lock(lock_);
  // The delay is handed to the injected clock, so a test clock decides when the block becomes due
  // on synchronizeQueue_.
  synchronizeBlock_ = platform::Timer::schedule(dependencies_.clock, synchronizeQueue_, kSynchronizeDelaySeconds, [weakSelf] {
    if (auto self = weakSelf.lock()) self->synchronizeToDisk();
  });
}

void GWLPersistedConfig::flush() { synchronizeQueue_->flush(); }

void GWLPersistedConfig::synchronizeToDisk() {
  // On the main thread the call only reschedules itself, so the dictionary's synchronize runs off
  // the main thread, normally on synchronizeQueue_ when the timer fires.
  if (platform::MainQueue::isMainThread()) {
    scheduleSynchronizeToDisk();
    return;
  }
  if (userDefaults_) userDefaults_->synchronize();
}

// ---- settings read and written as they stand ----

double GWLPersistedConfig::lastDeleteStaleBundlesTimestamp() const { return doubleForKey(kGWLPersistedConfigLastDeleteStaleKey); }
// Each pair below reads through the generic getters and writes through the typed setters. Reads
// therefore get that type's default, and writes request a delayed synchronize.
void GWLPersistedConfig::setLastDeleteStaleBundlesTimestamp(double value) { setDouble(value, kGWLPersistedConfigLastDeleteStaleKey); }

double GWLPersistedConfig::lastSearchAdLookUpTimestamp() const { return doubleForKey(kGWLPersistedConfigSearchAdLastAttemptTimestampKey); }
void GWLPersistedConfig::setLastSearchAdLookUpTimestamp(double value) { setDouble(value, kGWLPersistedConfigSearchAdLastAttemptTimestampKey); }

int64_t GWLPersistedConfig::searchAdRetryCount() const { return int64ForKey(kGWLPersistedConfigSearchAdNumberOfRetriesKey); }
void GWLPersistedConfig::setSearchAdRetryCount(int64_t value) { setInt64(value, kGWLPersistedConfigSearchAdNumberOfRetriesKey); }

// The app instance ID is durable: its setter writes through to disk when the value changes.
std::optional<std::string> GWLPersistedConfig::appInstanceID() const { return stringForKey(kGWLPersistedConfigAppInstanceIdKey); }
void GWLPersistedConfig::setAppInstanceID(const std::optional<std::string>& value) { setString(value, kGWLPersistedConfigAppInstanceIdKey); }

std::optional<std::string> GWLPersistedConfig::appIDFromQRX() const { return stringForKey(kGWLPersistedConfigQrxAppIdKey); }
void GWLPersistedConfig::setAppIDFromQRX(const std::optional<std::string>& value) { setString(value, kGWLPersistedConfigQrxAppIdKey); }

std::optional<std::string> GWLPersistedConfig::appIDFromPelmo() const { return stringForKey(kGWLPersistedConfigPelmoAppIdKey); }
void GWLPersistedConfig::setAppIDFromPelmo(const std::optional<std::string>& value) { setString(value, kGWLPersistedConfigPelmoAppIdKey); }

std::optional<std::string> GWLPersistedConfig::hashedResettableDeviceID() const { return stringForKey(kGWLPersistedConfigHashedIdfaKey); }
void GWLPersistedConfig::setHashedResettableDeviceID(const std::optional<std::string>& value) { setString(value, kGWLPersistedConfigHashedIdfaKey); }

std::optional<std::string> GWLPersistedConfig::diversionKey() const { return stringForKey(kGWLPersistedConfigDiversionKeyKey); }
void GWLPersistedConfig::setDiversionKey(const std::optional<std::string>& value) { setString(value, kGWLPersistedConfigDiversionKeyKey); }

double GWLPersistedConfig::lastBackoffTimestamp() const { return doubleForKey(kGWLPersistedConfigLastBackoffKey); }
void GWLPersistedConfig::setLastBackoffTimestamp(double value) { setDouble(value, kGWLPersistedConfigLastBackoffKey); }

double GWLPersistedConfig::lastSuccessfulUploadTimestamp() const { return doubleForKey(kGWLPersistedConfigLastSuccessfulUploadKey); }
void GWLPersistedConfig::setLastSuccessfulUploadTimestamp(double value) { setDouble(value, kGWLPersistedConfigLastSuccessfulUploadKey); }

double GWLPersistedConfig::lastFailedUploadTimestamp() const { return doubleForKey(kGWLPersistedConfigLastFailedUploadKey); }
void GWLPersistedConfig::setLastFailedUploadTimestamp(double value) { setDouble(value, kGWLPersistedConfigLastFailedUploadKey); }

// App and OS versions are durable keys and are written through when they change.
std::optional<std::string> GWLPersistedConfig::appVersion() const { return stringForKey(kGWLPersistedConfigAppVersionKey); }
void GWLPersistedConfig::setAppVersion(const std::optional<std::string>& value) { setString(value, kGWLPersistedConfigAppVersionKey); }

std::optional<std::string> GWLPersistedConfig::osVersion() const { return stringForKey(kGWLPersistedConfigOsVersionKey); }
void GWLPersistedConfig::setOSVersion(const std::optional<std::string>& value) { setString(value, kGWLPersistedConfigOsVersionKey); }

double GWLPersistedConfig::lastMonitorDataSampledTimestamp() const { return doubleForKey(kGWLPersistedConfigLastMonitorDataSampledTimestampKey); }
void GWLPersistedConfig::setLastMonitorDataSampledTimestamp(double value) { setDouble(value, kGWLPersistedConfigLastMonitorDataSampledTimestampKey); }

int64_t GWLPersistedConfig::firstOpenTimestampMilliseconds() const { return int64ForKey(kGWLPersistedConfigFirstOpenTimestampMsKey); }
void GWLPersistedConfig::setFirstOpenTimestampMilliseconds(int64_t value) { setInt64(value, kGWLPersistedConfigFirstOpenTimestampMsKey); }

std::optional<std::string> GWLPersistedConfig::configServerLastModifiedString() const {
  auto value = storedObject(kGWLPersistedConfigLastModifiedSinceKeyKey);
  // Reads the raw object and keeps it only if it is a string, giving nullopt for a missing key or
  // any other kind.
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}
void GWLPersistedConfig::setConfigServerLastModifiedString(const std::optional<std::string>& value) { setString(value, kGWLPersistedConfigLastModifiedSinceKeyKey); }

std::optional<std::string> GWLPersistedConfig::configServerETag() const { return stringForKey(kGWLPersistedConfigConfigEtagKey); }
void GWLPersistedConfig::setConfigServerETag(const std::optional<std::string>& value) { setString(value, kGWLPersistedConfigConfigEtagKey); }

int64_t GWLPersistedConfig::configQRXVersion() const { return int64ForKey(kGWLPersistedConfigConfigQrxVersionKey); }
void GWLPersistedConfig::setConfigQRXVersion(int64_t value) { setInt64(value, kGWLPersistedConfigConfigQrxVersionKey); }

std::optional<platform::Object> GWLPersistedConfig::loadTimestampValue() const { return storedObject(kGWLPersistedConfigLoadTimestampKey); }
// Stored with requestSynchronize false, like the personalized-ads and deep-link-retrieval setters
// below: these schedule no synchronize and rely on the dictionary's own delayed write.
void GWLPersistedConfig::setLoadTimestampValue(const platform::Object& value) { storeObject(value, kGWLPersistedConfigLoadTimestampKey, false); }

std::optional<platform::Object> GWLPersistedConfig::allowPersonalizedAds() const { return storedObject(kGWLPersistedConfigAllowPersonalizedAdsKey); }
void GWLPersistedConfig::setAllowPersonalizedAds(const platform::Object& value) { storeObject(value, kGWLPersistedConfigAllowPersonalizedAdsKey, false); }

std::optional<std::string> GWLPersistedConfig::corvaneFeatureRollouts() const { return stringForKey(kGWLPersistedConfigCorvaneFeatureRolloutsKey); }
void GWLPersistedConfig::setCorvaneFeatureRollouts(const std::optional<std::string>& value) { setString(value, kGWLPersistedConfigCorvaneFeatureRolloutsKey); }

std::optional<platform::Object> GWLPersistedConfig::deferredDeepLinkRetrievalComplete() const { return storedObject(kGWLPersistedConfigDeepLinkRetrievalCompleteKey); }
void GWLPersistedConfig::setDeferredDeepLinkRetrievalComplete(const platform::Object& value) { storeObject(value, kGWLPersistedConfigDeepLinkRetrievalCompleteKey, false); }

int64_t GWLPersistedConfig::deferredDeepLinkRetryCount() const { return int64ForKey(kGWLPersistedConfigDeepLinkRetryCountKey); }
void GWLPersistedConfig::setDeferredDeepLinkRetryCount(int64_t value) { setInt64(value, kGWLPersistedConfigDeepLinkRetryCountKey); }

bool GWLPersistedConfig::shouldSetLastAdvertisingIDResetUserProperty() const {
  if (!userDefaults_) return false;
  const uint64_t changes = userDefaults_->changeCount();
  {
    platform::MutexLock lock(keptSettingsLock_);
    if (keptAdvertisingIDResetFlag_ && keptAdvertisingIDResetFlag_->changes == changes) {
      return keptAdvertisingIDResetFlag_->value;
    }
  }
  // The setter stores 1 or 0. Any nonzero value reads as true, and a missing key reads 0, which is
  // false.
  const bool value = int64ForKey(kGWLPersistedConfigSetLastAdvertisingIdResetKey) != 0;
  platform::MutexLock lock(keptSettingsLock_);
  // keptSettingsLock_ is released during the read above, so this method never holds it together
  // with the dictionary's lock. Two concurrent readers may both read and both store an entry.
  keptAdvertisingIDResetFlag_ = KeptFlag{changes, value};
  return value;
}
void GWLPersistedConfig::setShouldSetLastAdvertisingIDResetUserProperty(bool value) { setInt64(value ? 1 : 0, kGWLPersistedConfigSetLastAdvertisingIdResetKey); }

// Unlike the flag above, this one is read from the dictionary on every call, with no kept value.
bool GWLPersistedConfig::unmatchedFirstOpenWithoutIDFA() const { return int64ForKey(kGWLPersistedConfigUnmatchedFirstOpenKey) != 0; }
void GWLPersistedConfig::setUnmatchedFirstOpenWithoutIDFA(bool value) { setInt64(value ? 1 : 0, kGWLPersistedConfigUnmatchedFirstOpenKey); }

// numberForKey returns whatever is stored, and setNumber stores without checking the kind.
std::optional<platform::Object> GWLPersistedConfig::previousFirstOpenCount() const { return numberForKey(kGWLPersistedConfigPreviousFirstOpenCountKey); }
void GWLPersistedConfig::setPreviousFirstOpenCount(const platform::Object& value) { setNumber(value, kGWLPersistedConfigPreviousFirstOpenCountKey); }

std::optional<std::string> GWLPersistedConfig::previousBundledConsentSignals() const { return stringForKey(kGWLPersistedConfigPreviousBundledConsentSignalsKey); }
void GWLPersistedConfig::setPreviousBundledConsentSignals(const std::optional<std::string>& value) { setString(value, kGWLPersistedConfigPreviousBundledConsentSignalsKey); }

std::optional<platform::Object> GWLPersistedConfig::adCampaignInfoBuffer() const { return storedObject(kGWLPersistedConfigAdCampaignInfoBufferKey); }
// These two object buffers go through storeObject with a synchronize request, unlike the other
// object setters.
void GWLPersistedConfig::setAdCampaignInfoBuffer(const platform::Object& value) { storeObject(value, kGWLPersistedConfigAdCampaignInfoBufferKey, true); }

std::optional<platform::Object> GWLPersistedConfig::PSMHashedInputData() const { return storedObject(kGWLPersistedConfigPsmHashedInputDataKey); }
void GWLPersistedConfig::setPSMHashedInputData(const platform::Object& value) { storeObject(value, kGWLPersistedConfigPsmHashedInputDataKey, true); }

int64_t GWLPersistedConfig::PSMInputType() const { return int64ForKey(kGWLPersistedConfigPsmInputTypeKey); }
void GWLPersistedConfig::setPSMInputType(int64_t value) { setInt64(value, kGWLPersistedConfigPsmInputTypeKey); }

std::optional<platform::Object> GWLPersistedConfig::PSMCurrentDay() const { return numberForKey(kGWLPersistedConfigPsmCurrentDayKey); }
void GWLPersistedConfig::setPSMCurrentDay(const platform::Object& value) { setNumber(value, kGWLPersistedConfigPsmCurrentDayKey); }

double GWLPersistedConfig::lastSessionActivityClockTime() const { return doubleForKey(kGWLPersistedConfigLastEngagementEndKey); }
void GWLPersistedConfig::setLastSessionActivityClockTime(double value) { setDouble(value, kGWLPersistedConfigLastEngagementEndKey); }

// The session number is a durable key and is written through when it changes.
int64_t GWLPersistedConfig::sessionNumber() const { return int64ForKey(kGWLPersistedConfigSessionNumberKey); }
void GWLPersistedConfig::setSessionNumber(int64_t value) { setInt64(value, kGWLPersistedConfigSessionNumberKey); }

std::optional<platform::Object> GWLPersistedConfig::sessionTimeoutValue() const { return numberForKey(kGWLPersistedConfigSessionTimeoutKey); }
void GWLPersistedConfig::setSessionTimeoutValue(const platform::Object& value) { setNumber(value, kGWLPersistedConfigSessionTimeoutKey); }

std::optional<platform::Dictionary> GWLPersistedConfig::defaultEventParameters() const {
  if (!userDefaults_) return std::nullopt;
  const uint64_t changes = userDefaults_->changeCount();
  {
    platform::MutexLock lock(keptSettingsLock_);
    if (keptDefaultEventParameters_ && keptDefaultEventParameters_->changes == changes) {
      return keptDefaultEventParameters_->value;
    }
  }
  // An absent or non-dictionary value is kept as nullopt too, so a missing key is not read again
  // until the count moves.
  std::optional<platform::Dictionary> value = dictionaryForKey(kGWLPersistedConfigDefaultEventParametersKey);
  platform::MutexLock lock(keptSettingsLock_);
  keptDefaultEventParameters_ = KeptDefaultEventParameters{changes, value};
  return value;
}
// Goes through setDictionary, so a value a property list cannot hold is refused and the stored
// parameters stay as they were.
void GWLPersistedConfig::setDefaultEventParameters(const std::optional<platform::Dictionary>& value) { setDictionary(value, kGWLPersistedConfigDefaultEventParametersKey); }

int64_t GWLPersistedConfig::lastUploadedEventTimestampMillis() const { return int64ForKey(kGWLPersistedConfigLastUploadedEventMillisKey); }
void GWLPersistedConfig::setLastUploadedEventTimestampMillis(int64_t value) { setInt64(value, kGWLPersistedConfigLastUploadedEventMillisKey); }

int64_t GWLPersistedConfig::SKANEvaluationEventTimeMillis() const { return int64ForKey(kGWLPersistedConfigSkanEvaluationEventTimeMillisKey); }
void GWLPersistedConfig::setSKANEvaluationEventTimeMillis(int64_t value) { setInt64(value, kGWLPersistedConfigSkanEvaluationEventTimeMillisKey); }

int64_t GWLPersistedConfig::SKANEvaluationUpdateBackoffMillis() const { return int64ForKey(kGWLPersistedConfigSkanEvaluationUpdateBackoffMillisKey); }
void GWLPersistedConfig::setSKANEvaluationUpdateBackoffMillis(int64_t value) { setInt64(value, kGWLPersistedConfigSkanEvaluationUpdateBackoffMillisKey); }
