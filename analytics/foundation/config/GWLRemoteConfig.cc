/*
 * Answers the analytics engine's remote settings and per-event rules from an immutable Snapshot,
 * which publish replaces as a whole, so a reader holding one snapshot never sees half of a new
 * configuration. A measurement configuration comes from the server through
 * updateMeasurementConfig, which stores it first, or from the store at start.
 * applyMeasurementConfig then parses settings, event configs, event editing, data controls,
 * consent and private-set-membership values into the next snapshot within a single publish.
 * Settings are cached as server text and turned into bounded numbers on first read by
 * numberFromCacheWithKey, which writes the number back. The named getters wrap that read in
 * kept(), a lock-free per-setting memo stamped with the change counter. Experiment flags can
 * override a few boolean settings, and further getters build upload URLs and server-side tagging
 * decisions from the configuration in force.
 */
#include "analytics/foundation/config/GWLRemoteConfig.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "analytics/foundation/config/GWLConsentNames.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfigStore.h"
#include "analytics/foundation/config/GWLServerStrings.h"
#include "analytics/foundation/core/GWLDictionaryQuery.h"
#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLPlatformIdentitySupport.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/values/GWLNameTables.h"
#include "analytics/wire/GWLPBConsentConfig.h"
#include "analytics/wire/GWLPBConsentDefaultEntry.h"
#include "analytics/wire/GWLPBConsentDelegationEntry.h"
#include "analytics/wire/GWLPBCorePlatformServiceEntry.h"
#include "analytics/wire/GWLPBDataControl.h"
#include "analytics/wire/GWLPBEventConfig.h"
#include "analytics/wire/GWLPBMeasurementConfig.h"
#include "analytics/wire/GWLPBProgram.h"
#include "analytics/wire/GWLPBPsmSetting.h"
#include "analytics/wire/GWLPBSetting.h"
#include "analytics/wire/GWLPBSvtpSetting.h"
#include "analytics/wire/NANO.h"
#include "analytics/wire/NANOMessageInfo.h"
#include "platform/dispatch/Clock.h"
#include "platform/env/AppEnvironment.h"
#include "platform/text/PercentEncoding.h"

namespace {

// Codes for the cache readers: a non-string handed to the number parser, a null value or empty key
// refused by the cache, and an empty key asked of it.
constexpr int64_t kCannotParseNumberCode = 29018;
constexpr const char* kCannotParseNumberMessage = "Cannot parse number from non-string";
constexpr int64_t kCannotCacheEmptyValueCode = 29019;
constexpr const char* kCannotCacheEmptyValueMessage = "Cannot cache empty configuration value";
constexpr int64_t kEmptyKeyCode = 29020;
constexpr const char* kEmptyKeyMessage = "Cannot get setting with empty key from cache";

// Widens whatever numeric form the object holds to long double, trying integer, then double, then
// bool (true is 1). Any other kind, a string included, reads as 0.
long double numberValue(const platform::Object& object) {
  if (auto i = object.intValue()) return static_cast<long double>(*i);
  if (auto d = object.doubleValue()) return static_cast<long double>(*d);
  if (auto b = object.boolValue()) return *b ? 1 : 0;
  return 0;
}

// Truncates toward zero, saturating at the bounds of T; NaN gives 0.
template <typename T>
T truncated(const std::optional<platform::Object>& object) {
  // A missing object gives 0.
  if (!object) return 0;
  // Integers are clamped while still int64, so an int32 result for 5000000000 is 2147483647
  // without passing through a floating type.
  if (auto i = object->intValue()) {
    return static_cast<T>(std::clamp<int64_t>(*i, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  }
  // Other values go through long double: 3.9 gives 3, -3.9 gives -3, 1e20 saturates at the
  // maximum, and a string reads as 0.
  long double value = numberValue(*object);
  if (std::isnan(value)) return 0;
  if (value <= static_cast<long double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (value >= static_cast<long double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

double doubleOf(const std::optional<platform::Object>& object) {
  // A missing object gives 0.0; present values are widened and narrowed back without rounding to
  // an integer.
  return object ? static_cast<double>(numberValue(*object)) : 0.0;
}

// A configured time in milliseconds to seconds: the integral milliseconds / 1000.
std::optional<platform::Object> millisecondsToSeconds(const std::optional<platform::Object>& number) {
  // Example: a cached "1500" parsed as 1500 gives 1.5 seconds, and 1500.9 also gives 1.5 because
  // the milliseconds are truncated first. A missing number stays missing, so the caller falls back
  // to its default.
  if (!number) return std::nullopt;
  return platform::Object(static_cast<double>(truncated<int64_t>(number)) / 1000.0);
}

// A flag value as a switch: booleans as they are, numbers when not zero,
// strings that start (after blanks, a sign and zeros) with Y, T or a digit 1-9.
std::optional<bool> flagAsBool(const std::optional<platform::Object>& flag) {
  // A missing flag gives no answer, which lets callers fall back to the server setting.
  if (!flag) return std::nullopt;
  if (auto b = flag->boolValue()) return *b;
  // Non-boolean numbers are true unless zero, so -2 and 0.5 are true and 0.0 is false.
  if (flag->isNumberOrBool()) return numberValue(*flag) != 0;
  if (const std::string* text = flag->stringValue()) {
    size_t i = 0;
    while (i < text->size() && std::isspace(static_cast<unsigned char>((*text)[i]))) ++i;
    if (i < text->size() && ((*text)[i] == '+' || (*text)[i] == '-')) ++i;
    while (i < text->size() && (*text)[i] == '0') ++i;
    if (i == text->size()) return false;
    char c = (*text)[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
  }
  // Arrays, dictionaries and other kinds give no answer.
  return std::nullopt;
}

}  // namespace

// Built on the first call and shared by every caller. Its true flag marks it as the default
// instance, which ignores configuration updates, database reads and replaceCachedValues.
std::shared_ptr<GWLRemoteConfig> GWLRemoteConfig::defaultInstance() {
  // Never destroyed: the engine's queues may read it while the process exits.
  static const auto* instance = new std::shared_ptr<GWLRemoteConfig>(new GWLRemoteConfig(true, nullptr, nullptr));
  return *instance;
}

// A non-default instance without an app ID or a database, so its settings come only from defaults
// or from replaceCachedValues.
GWLRemoteConfig::GWLRemoteConfig(std::shared_ptr<GWLMonitor> monitor,
                                 std::shared_ptr<GWLExperimentFlagSource> experimentFlags)
    : GWLRemoteConfig(false, std::move(monitor), std::move(experimentFlags)) {}

GWLRemoteConfig::GWLRemoteConfig(bool isDefaultInstance, std::shared_ptr<GWLMonitor> monitor,
                                 std::shared_ptr<GWLExperimentFlagSource> experimentFlags)
    : isDefaultInstance_(isDefaultInstance),
      monitor_(std::move(monitor)),
      experimentFlags_(std::move(experimentFlags)),
      hosts_(GWLServiceHosts::forProcess()) {}

// Counts as the default instance only when it has neither an app ID nor a live database. hosts_
// reads dependencies_, so it relies on dependencies_ being initialised first; members are
// initialised in declaration order.
GWLRemoteConfig::GWLRemoteConfig(std::string appID, std::weak_ptr<GWLRemoteConfigStore> database,
                                 std::shared_ptr<GWLPersistedConfig> persistedConfig, Dependencies dependencies)
    : isDefaultInstance_(appID.empty() && database.expired()),
      monitor_(dependencies.monitor),
      experimentFlags_(dependencies.experimentFlags),
      appID_(std::move(appID)),
      database_(std::move(database)),
      persistedConfig_(std::move(persistedConfig)),
      dependencies_(std::move(dependencies)),
      hosts_(dependencies_.hosts ? *dependencies_.hosts : GWLServiceHosts::forProcess()) {}

std::shared_ptr<GWLMonitor> GWLRemoteConfig::monitor() const {
  // Without an injected monitor, the library-wide monitor is looked up on every call.
  return monitor_ ? monitor_ : GWLLibraryMonitor::monitor();
}

// ---- generic readers ----

std::optional<platform::Object> GWLRemoteConfig::numberFromString(const platform::Object& string) const {
  // Only strings are parsed; anything else is logged silently and gives no number.
  const std::string* text = string.stringValue();
  if (!text) {
    monitor()->logWithLevel(kGWLLevelErrorSilent, kCannotParseNumberCode, kCannotParseNumberMessage,
                            GWLLogContext(string));
    return std::nullopt;
  }
  // Parsed by hand rather than with the C library's locale-aware functions,
  // so "12.5" reads the same under every locale.
  const char* begin = text->data();
  const char* end = begin + text->size();
  const char* p = begin;
  // One leading sign is allowed, and the scan then accepts only digits and dots, so "1e5", " 12"
  // and "12a" give nothing.
  if (p != end && (*p == '+' || *p == '-')) ++p;
  size_t digits = 0;
  size_t points = 0;
  for (const char* q = p; q != end; ++q) {
    if (*q >= '0' && *q <= '9') {
      ++digits;
    } else if (*q == '.') {
      ++points;
    } else {
      return std::nullopt;
    }
  }
  // At least one digit and at most one point are required: "", "-", "." and "1.2.3" give nothing.
  if (digits == 0 || points > 1) return std::nullopt;
  // from_chars rejects a leading '+', so it is stepped over: "+12" parses as 12.
  const char* number = (*begin == '+') ? begin + 1 : begin;
  // Text without a point is tried as int64 first, so "42" stays the integer 42. One that
  // overflows, such as twenty nines, falls through to the double parse.
  if (points == 0) {
    int64_t integer = 0;
    auto result = std::from_chars(number, end, integer);
    if (result.ec == std::errc() && result.ptr == end) return platform::Object(integer);
  }
  // from_chars wants a digit before the point; "-.5" and ".5" are fine numbers.
  const bool negative = number != end && *number == '-';
  const char* unsignedPart = negative ? number + 1 : number;
  std::string normalized = negative ? "-" : "";
  // Example: "-.5" becomes "-0.5" and ".5" becomes "0.5" before the double parse.
  if (unsignedPart != end && *unsignedPart == '.') normalized += '0';
  normalized.append(unsignedPart, end);
  double value = 0;
  auto result = std::from_chars(normalized.data(), normalized.data() + normalized.size(), value);
  // A parse error or an unparsed tail gives nothing.
  if (result.ec != std::errc() || result.ptr != normalized.data() + normalized.size()) return std::nullopt;
  return platform::Object(value);
}

// ---- the snapshot ----

std::optional<platform::Object> GWLRemoteConfig::SettingsCache::valueForKey(std::string_view key) const {
  // One cache is shared by every snapshot copied from the one that created it, so reads and
  // written-back conversions go through its own mutex.
  platform::MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Inserts or overwrites. The key arrives as a string_view and is copied into a std::string only
// when it is new.
void GWLRemoteConfig::SettingsCache::setValue(std::string_view key, const platform::Object& value) {
  platform::MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    values_.emplace(std::string(key), value);
  } else {
    it->second = value;
  }
}

// Answers the memo of one getter while the change counter still equals the stamp it was saved
// under; otherwise it runs read() and may save the result. T travels as the bytes of one 64-bit
// atomic, which is why it must fit in 64 bits and be trivially copyable.
template <typename T, typename Read>
T GWLRemoteConfig::kept(KeptSetting setting, const Read& read) const {
  static_assert(sizeof(T) <= sizeof(uint64_t) && std::is_trivially_copyable_v<T>);
  // One slot per KeptSetting, indexed by the enum's value.
  KeptAnswer& answer = keptAnswers_[static_cast<size_t>(setting)];
  const uint64_t now = changes_.load(std::memory_order_acquire);
  // A stamp equal to the current counter means the bits were saved against the configuration as it
  // stands now.
  if (answer.stamp.load(std::memory_order_acquire) == now) {
    // The stamp read again after the bits: a writer clears it before it
    // writes them, so bits of a write in progress are never taken.
    const uint64_t bits = answer.bits.load(std::memory_order_acquire);
    // Only when the stamp is unchanged after loading the bits are they used; otherwise the code
    // falls through to a fresh read.
    if (answer.stamp.load(std::memory_order_relaxed) == now) {
      T value;
      std::memcpy(&value, &bits, sizeof(T));
      return value;
    }
  }
  const T value = read();
  // Kept only when nothing changed while it was read (its own conversion
  // counts as a change: the next read keeps it).
  if (changes_.load(std::memory_order_acquire) == now && !answer.writing.test_and_set(std::memory_order_acquire)) {
    // test_and_set lets only one thread fill a slot at a time; a thread that loses answers its
    // value without saving it.
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    // Zeroing the stamp, releasing the bits and then publishing the stamp is the writer's half of
    // the reader's double stamp check.
    answer.stamp.store(0, std::memory_order_relaxed);
    answer.bits.store(bits, std::memory_order_release);
    answer.stamp.store(now, std::memory_order_release);
    answer.writing.clear(std::memory_order_release);
  }
  return value;
}

std::shared_ptr<const GWLRemoteConfig::Snapshot> GWLRemoteConfig::snapshot() const {
  // The lock covers only the pointer copy. The snapshot it points at is const and lives as long as
  // any holder keeps its pointer.
  platform::MutexLock lock(snapshotMutex_);
  return snapshot_;
}

void GWLRemoteConfig::restoreSnapshot(std::shared_ptr<const Snapshot> snapshot) {
  // A null snapshot is ignored. publishMutex_ keeps a restore from landing between a publish's
  // copy and its swap, and the counter moves afterwards, so every kept answer is voided.
  if (!snapshot) return;
  platform::MutexLock building(publishMutex_);
  {
    platform::MutexLock lock(snapshotMutex_);
    snapshot_ = std::move(snapshot);
  }
  noteChange();
}

void GWLRemoteConfig::publish(const std::function<void(Snapshot& next)>& change) {
  // Builders are serialised by publishMutex_, while readers contend only for the short pointer
  // swap under snapshotMutex_. change works on a private copy whose shared_ptr members, settings
  // included, still point at the current objects until they are replaced.
  platform::MutexLock building(publishMutex_);
  auto next = std::make_shared<Snapshot>(*snapshot());
  change(*next);
  {
    platform::MutexLock lock(snapshotMutex_);
    snapshot_ = std::move(next);
  }
  // The counter moves after the new snapshot is visible. In the other order, a reader could save
  // an answer read from the old snapshot under the new count.
  noteChange();
}

std::optional<platform::Object> GWLRemoteConfig::cacheValue(SettingsCache& settings, const platform::Object& value,
                                                            std::string_view key) const {
  // A null value or an empty key is refused with a warning and gives nothing. Otherwise the value
  // is written, the counter moves, and the value is answered, so callers can return it directly.
  if (value.isNull() || key.empty()) {
    monitor()->logWithLevel(kGWLLevelWarningSilent, kCannotCacheEmptyValueCode, kCannotCacheEmptyValueMessage);
    return std::nullopt;
  }
  settings.setValue(key, value);
  noteChange();
  return value;
}

std::optional<platform::Object> GWLRemoteConfig::cacheValue(const platform::Object& value,
                                                            std::string_view key) const {
  // Writes into the cache of whatever snapshot is current at the call.
  return cacheValue(*snapshot()->settings, value, key);
}

std::optional<platform::Object> GWLRemoteConfig::cachedValueForKey(std::string_view key) const {
  return snapshot()->settings->valueForKey(key);
}

void GWLRemoteConfig::replaceCachedValues(const std::map<std::string, std::string>& settings) {
  // The default instance ignores this, and empty keys are dropped. Values are cached as text and
  // converted on first read like server settings; the fresh cache discards earlier conversions.
  if (isDefaultInstance_) return;
  SettingsCache::Values cache;
  for (const auto& [key, value] : settings) {
    if (!key.empty()) cache.emplace(key, value);
  }
  publish([&](Snapshot& next) { next.settings = std::make_shared<SettingsCache>(std::move(cache)); });
}

std::optional<platform::Object> GWLRemoteConfig::numberFromCacheWithKey(
    std::string_view key, const platform::Object& defaultValue, const std::optional<platform::Object>& maxValue,
    const std::optional<platform::Object>& minValue, const Transform& block) const {
  // An empty key gives nothing, which truncated and doubleOf turn into 0, not into the caller's
  // default.
  if (key.empty()) {
    monitor()->logWithLevel(kGWLLevelDebug, kEmptyKeyCode, kEmptyKeyMessage);
    return std::nullopt;
  }
  // Read and written back in the same snapshot's cache: a conversion never
  // lands in a configuration published meanwhile.
  const std::shared_ptr<SettingsCache> settings = snapshot()->settings;
  std::optional<platform::Object> entry = settings->valueForKey(key);
  // A setting the server never sent is cached as the default, so the next read finds a number.
  if (!entry) return cacheValue(*settings, defaultValue, key);
  // A number already cached, such as a default or an earlier conversion, is answered as it is,
  // without checking the bounds again.
  if (entry->isNumberOrBool()) return entry;

  // Example for uploadingInterval: a cached "90000" parses as 90000, the block turns it into 90.0
  // seconds, and 90 lies in [15, 86400], so 90.0 is cached and answered. "5000" gives 5.0, which
  // is below 15, so the default 3600 is cached instead; the bounds are in the block's units.
  std::optional<platform::Object> number = numberFromString(*entry);
  if (block) number = block(number);
  // Text that does not parse, a NaN, or a value outside [min, max] is replaced by the default;
  // booleans compare as 0 or 1.
  if (!number || !number->isNumberOrBool() || std::isnan(numberValue(*number)) ||
      (minValue && numberValue(*number) < numberValue(*minValue)) ||
      (maxValue && numberValue(*number) > numberValue(*maxValue))) {
    number = defaultValue;
  }
  return cacheValue(*settings, *number, key);
}

double GWLRemoteConfig::timeIntervalInSecondsFromCacheWithKey(std::string_view key,
                                                              const GWLSettingBounds<double>& bounds) const {
  // The default and the bounds are in seconds, while a server string is in milliseconds; only a
  // parsed string passes through millisecondsToSeconds.
  return doubleOf(numberFromCacheWithKey(key, bounds.defaultValue, platform::Object(bounds.maxValue),
                                         platform::Object(bounds.minValue), millisecondsToSeconds));
}

int32_t GWLRemoteConfig::intValueFromCacheWithKey(std::string_view key,
                                                  const GWLSettingBounds<int32_t>& bounds) const {
  // A cached "12.7" lies within most bounds and answers 12, because truncation happens after the
  // bounds check.
  return truncated<int32_t>(numberFromCacheWithKey(key, bounds.defaultValue, platform::Object(bounds.maxValue),
                                                   platform::Object(bounds.minValue)));
}

int64_t GWLRemoteConfig::int64ValueFromCacheWithKey(std::string_view key,
                                                    const GWLSettingBounds<int64_t>& bounds) const {
  return truncated<int64_t>(numberFromCacheWithKey(key, bounds.defaultValue, platform::Object(bounds.maxValue),
                                                   platform::Object(bounds.minValue)));
}

int64_t GWLRemoteConfig::int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue) const {
  // Without bounds, any parseable number is kept and then truncated to int64.
  return truncated<int64_t>(numberFromCacheWithKey(key, defaultValue, std::nullopt, std::nullopt));
}

bool GWLRemoteConfig::boolValueFromCacheWithKey(std::string_view key, bool defaultValue) const {
  // Bounds of 0 to 1 decide: "1" is true and "0" is false. "2" and "1.5" give the default, while
  // "0.5" passes the bounds and truncates to false.
  return intValueFromCacheWithKey(key, {.defaultValue = defaultValue ? 1 : 0, .maxValue = 1, .minValue = 0}) == 1;
}

// ---- experiment flags ----

void GWLRemoteConfig::updateCachedExperimentFlags() {
  // Only three named flags are cached, and only those the source answers. The source is asked
  // outside flagsMutex_, and the whole map is swapped in under it.
  std::map<std::string, platform::Object> flags;
  if (experimentFlags_) {
    for (const char* name : {kGWLExperimentFlagPSMSessionStartEnabled, kGWLExperimentFlagPSMGroupIDEnabled,
                             kGWLExperimentFlagCustomerTypeEnabled}) {
      if (auto flag = experimentFlags_->experimentFlag(name)) flags.emplace(name, *flag);
    }
  }
  platform::MutexLock lock(flagsMutex_);
  cachedExperimentFlags_ = std::move(flags);
}

// A flag that cannot be read as a switch gives nothing, and the caller falls back to its setting.
std::optional<bool> GWLRemoteConfig::cachedExperimentFlag(const char* name) const {
  platform::MutexLock lock(flagsMutex_);
  auto it = cachedExperimentFlags_.find(name);
  if (it == cachedExperimentFlags_.end()) return std::nullopt;
  return flagAsBool(it->second);
}

// ---- getters that do more than read one setting ----

int32_t GWLRemoteConfig::maxBundlesCreatedPerIteration() const {
  return truncated<int32_t>(platform::Object(timeIntervalInSecondsFromCacheWithKey(
      kGWLSettingMaxBundlesCreatedPerIteration, {.defaultValue = 100, .maxValue = 10000, .minValue = 1})));
}

int32_t GWLRemoteConfig::maxInternalEventParameterValueLength() const {
  // Never below 256; with the public length's bounds of 100 to 500, the answer lies between 256
  // and 500.
  return std::max(maxPublicEventParameterValueLength(), 256);
}

GWLValueLimits GWLRemoteConfig::valueLimits() const {
  GWLValueLimits limits;
  // Each limit comes from its own getter, so each has its own kept memo.
  limits.maxPublicEventParameterValueLength = maxPublicEventParameterValueLength();
  limits.maxInternalEventParameterValueLength = maxInternalEventParameterValueLength();
  limits.maxPublicEventParams = maxPublicEventParams();
  limits.maxItemScopedCustomParameters = maxItemScopedCustomParameters();
  return limits;
}

int32_t GWLRemoteConfig::maxPSMStartCount() const {
  // Debug mode answers the upper bound, 10, without reading the setting.
  if (monitor()->isDebugModeEnabled()) return 10;
  return intValueFromCacheWithKey(kGWLSettingMaxPSMStartCount, {.defaultValue = 3, .maxValue = 10, .minValue = 0});
}

bool GWLRemoteConfig::PSMSessionStartEnabled() const {
  // A cached experiment flag takes precedence over the server setting, which defaults to true; the
  // next two getters follow the same rule.
  if (auto flag = cachedExperimentFlag(kGWLExperimentFlagPSMSessionStartEnabled)) return *flag;
  return boolValueFromCacheWithKey(kGWLSettingPSMSessionStartEnabled, true);
}

bool GWLRemoteConfig::PSMGroupIDEnabled() const {
  if (auto flag = cachedExperimentFlag(kGWLExperimentFlagPSMGroupIDEnabled)) return *flag;
  return boolValueFromCacheWithKey(kGWLSettingPSMGroupIDEnabled, true);
}

bool GWLRemoteConfig::customerTypeEnabled() const {
  if (auto flag = cachedExperimentFlag(kGWLExperimentFlagCustomerTypeEnabled)) return *flag;
  return boolValueFromCacheWithKey(kGWLSettingCustomerTypeEnabled, true);
}

bool GWLRemoteConfig::sessionStitchingTokenFeatureEnabled() const {
  // Unlike the three cached flags, this one asks the flag source on every call and falls back to
  // the setting, whose default is false.
  if (experimentFlags_) {
    if (auto flag = flagAsBool(experimentFlags_->experimentFlag(kGWLExperimentFlagSessionStitchingTokenFeatureEnabled))) {
      return *flag;
    }
  }
  return boolValueFromCacheWithKey(kGWLSettingSessionStitchingTokenFeatureEnabled, false);
}

// ---- settings read as they stand ----

double GWLRemoteConfig::uploadingBackoffInterval() const {
  // Each getter below wraps one bounded read in kept(). Here a server "86400000" in milliseconds
  // gives 86400 seconds, inside [3600, 604800]; a missing or out-of-range value gives 43200.
  return kept<double>(KeptSetting::uploadingBackoffInterval, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingUploadingBackoffInterval,
                                                 {.defaultValue = 43200, .maxValue = 604800, .minValue = 3600});
  });
}

int32_t GWLRemoteConfig::maxAudienceCount() const {
  // Example: a server "600" exceeds 500, so the default 100 is cached and answered.
  return kept<int32_t>(KeptSetting::maxAudienceCount, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxAudienceCount, {.defaultValue = 100, .maxValue = 500, .minValue = 0});
  });
}

int32_t GWLRemoteConfig::maxFiltersPerAudience() const {
  return kept<int32_t>(KeptSetting::maxFiltersPerAudience, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxFiltersPerAudience,
                                    {.defaultValue = 10, .maxValue = 100, .minValue = 0});
  });
}

int32_t GWLRemoteConfig::maxFilterResultCount() const {
  return kept<int32_t>(KeptSetting::maxFilterResultCount, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxFilterResultCount,
                                    {.defaultValue = 200, .maxValue = 2000, .minValue = 0});
  });
}

int32_t GWLRemoteConfig::maxParametersPerFilter() const {
  return kept<int32_t>(KeptSetting::maxParametersPerFilter, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxParametersPerFilter,
                                    {.defaultValue = 25, .maxValue = 250, .minValue = 0});
  });
}

double GWLRemoteConfig::databaseDeleteStaleBundlesInterval() const {
  return kept<double>(KeptSetting::databaseDeleteStaleBundlesInterval, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingDatabaseDeleteStaleBundlesInterval,
                                                 {.defaultValue = 86400, .maxValue = 604800, .minValue = 3600});
  });
}

double GWLRemoteConfig::maxQueueTime() const {
  return kept<double>(KeptSetting::maxQueueTime, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingMaxQueueTime,
                                                 {.defaultValue = 2419200, .maxValue = 7862400, .minValue = 604800});
  });
}

double GWLRemoteConfig::adIDCacheTime() const {
  // The minimum of 0 admits a server "0"; without a setting the answer is 1 second.
  return kept<double>(KeptSetting::adIDCacheTime, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingAdIDCacheTime,
                                                 {.defaultValue = 1, .maxValue = 86400, .minValue = 0});
  });
}

bool GWLRemoteConfig::gateIDFAOnATTMASEnabled() const {
  return kept<bool>(KeptSetting::gateIDFAOnATTMASEnabled, [this] {
    return boolValueFromCacheWithKey(kGWLSettingGateIDFAOnATTMASEnabled, false);
  });
}

double GWLRemoteConfig::monitoringSamplePeriod() const {
  return kept<double>(KeptSetting::monitoringSamplePeriod, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingMonitoringSamplePeriod,
                                                 {.defaultValue = 86400, .maxValue = 604800, .minValue = 0});
  });
}

bool GWLRemoteConfig::isNetworkBackgroundSessionEnabled() const {
  return kept<bool>(KeptSetting::isNetworkBackgroundSessionEnabled, [this] {
    return boolValueFromCacheWithKey(kGWLSettingIsNetworkBackgroundSessionEnabled, false);
  });
}

double GWLRemoteConfig::networkTimeout() const {
  // Example: "20000" gives 20 seconds, below the minimum of 30, so the default 60 applies.
  return kept<double>(KeptSetting::networkTimeout, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingNetworkTimeout,
                                                 {.defaultValue = 60, .maxValue = 3600, .minValue = 30});
  });
}

double GWLRemoteConfig::sessionDefaultTimeoutInterval() const {
  return kept<double>(KeptSetting::sessionDefaultTimeoutInterval, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingSessionDefaultTimeoutInterval,
                                                 {.defaultValue = 1800, .maxValue = 86400, .minValue = 0});
  });
}

double GWLRemoteConfig::sessionEventUserEngagementInterval() const {
  return kept<double>(KeptSetting::sessionEventUserEngagementInterval, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingSessionEventUserEngagementInterval,
                                                 {.defaultValue = 3600, .maxValue = 86400, .minValue = 0});
  });
}

bool GWLRemoteConfig::efficientEngagementReportingEnabled() const {
  return kept<bool>(KeptSetting::efficientEngagementReportingEnabled, [this] {
    return boolValueFromCacheWithKey(kGWLSettingEfficientEngagementReportingEnabled, false);
  });
}

bool GWLRemoteConfig::redundantEngagementRemovalEnabled() const {
  return kept<bool>(KeptSetting::redundantEngagementRemovalEnabled, [this] {
    return boolValueFromCacheWithKey(kGWLSettingRedundantEngagementRemovalEnabled, false);
  });
}

int32_t GWLRemoteConfig::maxConversionsPerDay() const {
  return kept<int32_t>(KeptSetting::maxConversionsPerDay, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxConversionsPerDay,
                                    {.defaultValue = 10000, .maxValue = 1000000, .minValue = 0});
  });
}

int32_t GWLRemoteConfig::maxEventsPerDay() const {
  return kept<int32_t>(KeptSetting::maxEventsPerDay, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxEventsPerDay,
                                    {.defaultValue = 100000, .maxValue = 1000000, .minValue = 0});
  });
}

int32_t GWLRemoteConfig::maxPublicEventsPerDay() const {
  return kept<int32_t>(KeptSetting::maxPublicEventsPerDay, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxPublicEventsPerDay,
                                    {.defaultValue = 50000, .maxValue = 1000000, .minValue = 0});
  });
}

int32_t GWLRemoteConfig::maxErrorEventsPerDay() const {
  return kept<int32_t>(KeptSetting::maxErrorEventsPerDay, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxErrorEventsPerDay,
                                    {.defaultValue = 1000, .maxValue = 1000000, .minValue = 0});
  });
}

int32_t GWLRemoteConfig::maxTrackedCurrencies() const {
  return kept<int32_t>(KeptSetting::maxTrackedCurrencies, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxTrackedCurrencies, {.defaultValue = 4, .maxValue = 100, .minValue = 1});
  });
}

int32_t GWLRemoteConfig::maxPublicUserProperties() const {
  // The default equals the maximum, so anything outside 25 to 100 answers 100.
  return kept<int32_t>(KeptSetting::maxPublicUserProperties, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxPublicUserProperties,
                                    {.defaultValue = 100, .maxValue = 100, .minValue = 25});
  });
}

int32_t GWLRemoteConfig::maxEventNameCardinality() const {
  return kept<int32_t>(KeptSetting::maxEventNameCardinality, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxEventNameCardinality,
                                    {.defaultValue = 2000, .maxValue = 2000, .minValue = 500});
  });
}

int32_t GWLRemoteConfig::maxPublicEventParams() const {
  return kept<int32_t>(KeptSetting::maxPublicEventParams, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxPublicEventParams,
                                    {.defaultValue = 100, .maxValue = 100, .minValue = 25});
  });
}

int32_t GWLRemoteConfig::maxEventsStored() const {
  return kept<int32_t>(KeptSetting::maxEventsStored, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxEventsStored,
                                    {.defaultValue = 100000, .maxValue = 1000000, .minValue = 0});
  });
}

double GWLRemoteConfig::uploadingInterval() const {
  // A server "900000" gives 900 seconds; anything below 15 seconds falls back to 3600.
  return kept<double>(KeptSetting::uploadingInterval, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingUploadingInterval,
                                                 {.defaultValue = 3600, .maxValue = 86400, .minValue = 15});
  });
}

double GWLRemoteConfig::uploadingInitialDelayInterval() const {
  return kept<double>(KeptSetting::uploadingInitialDelayInterval, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingUploadingInitialDelayInterval,
                                                 {.defaultValue = 15, .maxValue = 86400, .minValue = 1});
  });
}

int64_t GWLRemoteConfig::uploadMaxBundlesLimit() const {
  return kept<int64_t>(KeptSetting::uploadMaxBundlesLimit, [this] {
    return int64ValueFromCacheWithKey(kGWLSettingUploadMaxBundlesLimit,
                                      {.defaultValue = 100, .maxValue = 10000, .minValue = 1});
  });
}

int64_t GWLRemoteConfig::uploadMaxEventsPerBundle() const {
  return kept<int64_t>(KeptSetting::uploadMaxEventsPerBundle, [this] {
    return int64ValueFromCacheWithKey(kGWLSettingUploadMaxEventsPerBundle,
                                      {.defaultValue = 1000, .maxValue = 1000000, .minValue = 1});
  });
}

int64_t GWLRemoteConfig::uploadMaxSizeLimitBytes() const {
  return kept<int64_t>(KeptSetting::uploadMaxSizeLimitBytes, [this] {
    // Integer bytes; a server "20000000" exceeds the 10485760 maximum and gives 65536.
    return int64ValueFromCacheWithKey(kGWLSettingUploadMaxSizeLimitBytes,
                                      {.defaultValue = 65536, .maxValue = 10485760, .minValue = 0});
  });
}

int32_t GWLRemoteConfig::uploadingRetryCount() const {
  return kept<int32_t>(KeptSetting::uploadingRetryCount, [this] {
    return intValueFromCacheWithKey(kGWLSettingUploadingRetryCount, {.defaultValue = 6, .maxValue = 24, .minValue = 1});
  });
}

double GWLRemoteConfig::uploadingRetryInterval() const {
  return kept<double>(KeptSetting::uploadingRetryInterval, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingUploadingRetryInterval,
                                                 {.defaultValue = 1800, .maxValue = 86400, .minValue = 60});
  });
}

int32_t GWLRemoteConfig::maxRealtimeEventCountPerDay() const {
  // The default equals the maximum, so values above 10 fall back to 10.
  return kept<int32_t>(KeptSetting::maxRealtimeEventCountPerDay, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxRealtimeEventCountPerDay,
                                    {.defaultValue = 10, .maxValue = 10, .minValue = 0});
  });
}

double GWLRemoteConfig::uploadingDebugModeInterval() const {
  return kept<double>(KeptSetting::uploadingDebugModeInterval, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingUploadingDebugModeInterval,
                                                 {.defaultValue = 1, .maxValue = 15, .minValue = 1});
  });
}

double GWLRemoteConfig::uploadingRealTimeInterval() const {
  return kept<double>(KeptSetting::uploadingRealTimeInterval, [this] {
    // Only 10 to 15 seconds are accepted: "12000" gives 12, while "5000" falls back to 10.
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingUploadingRealTimeInterval,
                                                 {.defaultValue = 10, .maxValue = 15, .minValue = 10});
  });
}

bool GWLRemoteConfig::blocklistInternal() const {
  return kept<bool>(KeptSetting::blocklistInternal, [this] {
    return boolValueFromCacheWithKey(kGWLSettingBlocklistInternal, false);
  });
}

bool GWLRemoteConfig::blocklistPublic() const {
  return kept<bool>(KeptSetting::blocklistPublic, [this] {
    return boolValueFromCacheWithKey(kGWLSettingBlocklistPublic, false);
  });
}

bool GWLRemoteConfig::isEventSamplingEnabled() const {
  return kept<bool>(KeptSetting::isEventSamplingEnabled, [this] {
    return boolValueFromCacheWithKey(kGWLSettingIsEventSamplingEnabled, false);
  });
}

int32_t GWLRemoteConfig::analyticsAccountTimeZoneOffsetMinutes() const {
  return kept<int32_t>(KeptSetting::analyticsAccountTimeZoneOffsetMinutes, [this] {
    // A plain integer read, not a time interval, so negative text such as "-300" is taken as
    // minutes within [-900, 900].
    return intValueFromCacheWithKey(kGWLSettingAnalyticsAccountTimeZoneOffsetMinutes,
                                    {.defaultValue = 0, .maxValue = 900, .minValue = -900});
  });
}

bool GWLRemoteConfig::checksumEnabled() const {
  return kept<bool>(KeptSetting::checksumEnabled, [this] {
    return boolValueFromCacheWithKey(kGWLSettingChecksumEnabled, false);
  });
}

bool GWLRemoteConfig::appInBackgroundParameterEnabled() const {
  return kept<bool>(KeptSetting::appInBackgroundParameterEnabled, [this] {
    return boolValueFromCacheWithKey(kGWLSettingAppInBackgroundParameterEnabled, true);
  });
}

int32_t GWLRemoteConfig::maxItemScopedCustomParameters() const {
  return kept<int32_t>(KeptSetting::maxItemScopedCustomParameters, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxItemScopedCustomParameters,
                                    {.defaultValue = 27, .maxValue = 35, .minValue = 10});
  });
}

int32_t GWLRemoteConfig::maxPublicEventParameterValueLength() const {
  // Also feeds maxInternalEventParameterValueLength, which raises it to at least 256.
  return kept<int32_t>(KeptSetting::maxPublicEventParameterValueLength, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxPublicEventParameterValueLength,
                                    {.defaultValue = 500, .maxValue = 500, .minValue = 100});
  });
}

int32_t GWLRemoteConfig::maxRealtimeDCUEventCountPerDay() const {
  return kept<int32_t>(KeptSetting::maxRealtimeDCUEventCountPerDay, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxRealtimeDCUEventCountPerDay,
                                    {.defaultValue = 1, .maxValue = 10, .minValue = 0});
  });
}

int32_t GWLRemoteConfig::maxPSMRetryCount() const {
  return kept<int32_t>(KeptSetting::maxPSMRetryCount, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxPSMRetryCount, {.defaultValue = 5, .maxValue = 10, .minValue = 0});
  });
}

double GWLRemoteConfig::PSMRetryInterval() const {
  return kept<double>(KeptSetting::PSMRetryInterval, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingPSMRetryInterval,
                                                 {.defaultValue = 300, .maxValue = 1800, .minValue = 30});
  });
}

int32_t GWLRemoteConfig::hashPrefixBitLengthEmail() const {
  // Overwritten by the private-set-membership message's email prefix when a configuration carries
  // one, but still checked against 6 to 20.
  return kept<int32_t>(KeptSetting::hashPrefixBitLengthEmail, [this] {
    return intValueFromCacheWithKey(kGWLSettingHashPrefixBitLengthEmail,
                                    {.defaultValue = 14, .maxValue = 20, .minValue = 6});
  });
}

int32_t GWLRemoteConfig::hashPrefixBitLengthPhone() const {
  return kept<int32_t>(KeptSetting::hashPrefixBitLengthPhone, [this] {
    return intValueFromCacheWithKey(kGWLSettingHashPrefixBitLengthPhone,
                                    {.defaultValue = 11, .maxValue = 18, .minValue = 6});
  });
}

int32_t GWLRemoteConfig::maxSignInDelayInDays() const {
  return kept<int32_t>(KeptSetting::maxSignInDelayInDays, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxSignInDelayInDays, {.defaultValue = 60, .maxValue = 90, .minValue = 7});
  });
}

int32_t GWLRemoteConfig::PSMSessionStartHashPrefixBitLengthEmail() const {
  return kept<int32_t>(KeptSetting::PSMSessionStartHashPrefixBitLengthEmail, [this] {
    return intValueFromCacheWithKey(kGWLSettingPSMSessionStartHashPrefixBitLengthEmail,
                                    {.defaultValue = 13, .maxValue = 20, .minValue = 6});
  });
}

int32_t GWLRemoteConfig::PSMSessionStartHashPrefixBitLengthPhone() const {
  return kept<int32_t>(KeptSetting::PSMSessionStartHashPrefixBitLengthPhone, [this] {
    return intValueFromCacheWithKey(kGWLSettingPSMSessionStartHashPrefixBitLengthPhone,
                                    {.defaultValue = 11, .maxValue = 18, .minValue = 6});
  });
}

int32_t GWLRemoteConfig::PSMGroupIDHashPrefixBitLengthEmail() const {
  return kept<int32_t>(KeptSetting::PSMGroupIDHashPrefixBitLengthEmail, [this] {
    return intValueFromCacheWithKey(kGWLSettingPSMGroupIDHashPrefixBitLengthEmail,
                                    {.defaultValue = 22, .maxValue = 30, .minValue = 6});
  });
}

bool GWLRemoteConfig::adsOnDeviceConversionFeatureEnabled() const {
  return kept<bool>(KeptSetting::adsOnDeviceConversionFeatureEnabled, [this] {
    return boolValueFromCacheWithKey(kGWLSettingAdsOnDeviceConversionFeatureEnabled, false);
  });
}

bool GWLRemoteConfig::isDeferredDeepLinkEnabled() const {
  return kept<bool>(KeptSetting::isDeferredDeepLinkEnabled, [this] {
    return boolValueFromCacheWithKey(kGWLSettingIsDeferredDeepLinkEnabled, true);
  });
}

int32_t GWLRemoteConfig::maxDeferredDeepLinkRetryCount() const {
  return kept<int32_t>(KeptSetting::maxDeferredDeepLinkRetryCount, [this] {
    return intValueFromCacheWithKey(kGWLSettingMaxDeferredDeepLinkRetryCount,
                                    {.defaultValue = 5, .maxValue = 10, .minValue = 0});
  });
}

double GWLRemoteConfig::attributionCacheTTLInterval() const {
  return kept<double>(KeptSetting::attributionCacheTTLInterval, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingAttributionCacheTTLInterval,
                                                 {.defaultValue = 604800, .maxValue = 2592000, .minValue = 86400});
  });
}

double GWLRemoteConfig::remoteConfigCacheTimeInterval() const {
  // The interval isExpired compares the age of the stored configuration against.
  return kept<double>(KeptSetting::remoteConfigCacheTimeInterval, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingRemoteConfigCacheTimeInterval,
                                                 {.defaultValue = 3600, .maxValue = 86400, .minValue = 60});
  });
}

bool GWLRemoteConfig::SKANUpdateConversionValueEnabled() const {
  return kept<bool>(KeptSetting::SKANUpdateConversionValueEnabled, [this] {
    return boolValueFromCacheWithKey(kGWLSettingSKANUpdateConversionValueEnabled, false);
  });
}

double GWLRemoteConfig::SKANInitialCVFetchDelay() const {
  return kept<double>(KeptSetting::SKANInitialCVFetchDelay, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingSKANInitialCVFetchDelay,
                                                 {.defaultValue = 120, .maxValue = 3600, .minValue = 30});
  });
}

double GWLRemoteConfig::SKANCVFetchRetryInterval() const {
  return kept<double>(KeptSetting::SKANCVFetchRetryInterval, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingSKANCVFetchRetryInterval,
                                                 {.defaultValue = 120, .maxValue = 3600, .minValue = 30});
  });
}

int32_t GWLRemoteConfig::SKANCVFetchRetryLimit() const {
  return kept<int32_t>(KeptSetting::SKANCVFetchRetryLimit, [this] {
    return intValueFromCacheWithKey(kGWLSettingSKANCVFetchRetryLimit, {.defaultValue = 4, .maxValue = 10, .minValue = 1});
  });
}

double GWLRemoteConfig::SKANFirstWindowCVFetchDelay() const {
  return kept<double>(KeptSetting::SKANFirstWindowCVFetchDelay, [this] {
    // A server "20000" gives the default's 20 seconds; anything under 1 second falls back to 20.
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingSKANFirstWindowCVFetchDelay,
                                                 {.defaultValue = 20, .maxValue = 3600, .minValue = 1});
  });
}

double GWLRemoteConfig::SKANFirstWindowCVFetchRetryInterval() const {
  return kept<double>(KeptSetting::SKANFirstWindowCVFetchRetryInterval, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingSKANFirstWindowCVFetchRetryInterval,
                                                 {.defaultValue = 120, .maxValue = 3600, .minValue = 30});
  });
}

int32_t GWLRemoteConfig::SKANFirstWindowCVFetchRetryLimit() const {
  return kept<int32_t>(KeptSetting::SKANFirstWindowCVFetchRetryLimit, [this] {
    return intValueFromCacheWithKey(kGWLSettingSKANFirstWindowCVFetchRetryLimit,
                                    {.defaultValue = 4, .maxValue = 10, .minValue = 1});
  });
}

double GWLRemoteConfig::SKANFirstWindowUploadInterval() const {
  return kept<double>(KeptSetting::SKANFirstWindowUploadInterval, [this] {
    return timeIntervalInSecondsFromCacheWithKey(kGWLSettingSKANFirstWindowUploadInterval,
                                                 {.defaultValue = 1800, .maxValue = 86400, .minValue = 15});
  });
}

// ---- the measurement configuration ----

namespace {

// Codes for creating, storing, loading and parsing measurement configurations, for building URLs,
// for experiments and event editing, and for server strings that are ignored.
constexpr int64_t kInitWithoutAppIDCode = 29000;
constexpr const char* kInitWithoutAppIDMessage = "Cannot init remote configuration without valid Halcyra App ID";
constexpr int64_t kInitWithoutDatabaseCode = 29001;
constexpr const char* kInitWithoutDatabaseMessage = "Cannot init remote configuration without valid database";
constexpr int64_t kUpdateDefaultCode = 29002;
constexpr const char* kUpdateDefaultMessage = "Cannot update the default measurement configuration";
constexpr int64_t kUpdateEmptyCode = 29003;
constexpr const char* kUpdateEmptyMessage = "Cannot set empty measurement config to database";
constexpr int64_t kUpdateOtherAppCode = 29004;
constexpr const char* kUpdateOtherAppMessage = "Cannot set measurement config when Halcyra App ID does not match";
constexpr int64_t kStoreFailedCode = 29005;
constexpr const char* kStoreFailedMessage = "Cannot store config into the database";
constexpr int64_t kEmptyEventNameCode = 29006;
constexpr const char* kEmptyEventNameMessage = "Cannot find event config with empty event name";
constexpr int64_t kExpiredOnDefaultCode = 29007;
constexpr const char* kExpiredOnDefaultMessage = "Cannot fetch the last update timestamp from the default configuration";
constexpr int64_t kTimestampOnDefaultCode = 29008;
constexpr const char* kTimestampOnDefaultMessage =
    "Cannot fetch the last configuration update timestamp from the default instance";
constexpr int64_t kTimestampQueryFailedCode = 29009;
constexpr const char* kTimestampQueryFailedMessage = "Failed to query last configuration update timestamp. Error";
constexpr int64_t kURLWithoutPlatformCode = 29010;
constexpr const char* kURLWithoutPlatformMessage = "Cannot create a URL to fetch a configuration with empty platform";
constexpr int64_t kParseEmptyCode = 29012;
constexpr const char* kParseEmptyMessage = "Cannot parse empty measurement config. Using default values";
constexpr int64_t kEmptyEventConfigNameCode = 29013;
constexpr const char* kEmptyEventConfigNameMessage = "Cannot cache event configuration with an empty configuration name";
constexpr int64_t kParsedCode = 29014;
constexpr const char* kParsedMessage = "Successfully parsed a configuration. Version";
constexpr int64_t kLoadOnDefaultCode = 29015;
constexpr const char* kLoadOnDefaultMessage =
    "Cannot retrieve a measurement configuration from the database for the default instance";
constexpr int64_t kLoadFailedCode = 29016;
constexpr const char* kLoadFailedMessage = "Cannot retrieve configuration data from database. Error";
constexpr int64_t kNotStoredCode = 29017;
constexpr const char* kNotStoredMessage =
    "Configuration was not found in database. The configuration will be fetched from the network when necessary";
constexpr int64_t kURLWithoutAppIDCode = 29021;
constexpr const char* kURLWithoutAppIDMessage = "Cannot create a URL to fetch a configuration with empty app ID";
constexpr int64_t kActivateStaleSnapshotFailedCode = 29023;
constexpr const char* kActivateStaleSnapshotFailedMessage = "Cannot activate stale snapshot. Error";
constexpr int64_t kActivateSnapshotFailedCode = 29024;
constexpr const char* kActivateSnapshotFailedMessage = "Cannot activate snapshot. Error";
constexpr int64_t kExperimentFetchFailedCode = 29025;
constexpr const char* kExperimentFetchFailedMessage = "Cannot fetch experiment. Error";
constexpr int64_t kEventEditingFailedCode = 29026;
constexpr const char* kEventEditingFailedMessage = "Failed to initiate event editing instance";
constexpr int64_t kEventEditingLoadedCode = 29027;
constexpr const char* kEventEditingLoadedMessage = "Loading Event Modification and Creation programs";
// Server strings that cannot be used as they are.
constexpr int64_t kBadUploadSubdomainCode = 29028;
constexpr const char* kBadUploadSubdomainMessage = "Ignoring an upload subdomain that is not a host name";
constexpr int64_t kBadSVTPURLCode = 29029;
constexpr const char* kBadSVTPURLMessage = "Ignoring a server-side tagging URL that is not a valid URL";
constexpr int64_t kBadSVTPHeaderCode = 29030;
constexpr const char* kBadSVTPHeaderMessage = "Ignoring a server-side tagging header value that is not a valid header value";
constexpr int64_t kUndecodableConfigCode = 29031;
constexpr const char* kUndecodableConfigMessage = "Refusing a configuration that does not decode";

// Compared with the identity support's app-data consent status in isTrackingAuthorized.
constexpr int64_t kTrackingAuthorized = 3;

// The messages of a repeated field; none when it cannot be read.
template <class M>
std::vector<std::shared_ptr<M>> items(NANOMessageRef message, int32_t index) {
  // A field that cannot be read gives an empty list, so the parse loops simply do nothing.
  return NANOGetMessageArray<M>(message, index).value_or(std::vector<std::shared_ptr<M>>());
}

// A setting's value as the event-editing runtime reads it: text as it is, numbers as their decimal form.
std::optional<std::string> settingText(const platform::Object& value) {
  // Booleans are checked before numbers and give nothing. Integers come out in decimal, and
  // doubles in to_chars' shortest round-trip form, e.g. 1.5 as "1.5".
  if (const std::string* text = value.stringValue()) return *text;
  if (value.isBool()) return std::nullopt;
  if (auto i = value.intValue()) return std::to_string(*i);
  if (auto d = value.doubleValue()) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, *d);
    return std::string(buffer, result.ptr);
  }
  return std::nullopt;
}

// A stable hash of text (FNV-1a), for the server-side tagging sample.
uint64_t stableHash(const std::string& text) {
  // Unlike std::hash, the result is the same in every run and build, so one app instance always
  // falls in the same sample bucket.
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

std::shared_ptr<GWLRemoteConfig> GWLRemoteConfig::initWithAppID(const std::string& appID,
                                                                 const std::shared_ptr<GWLRemoteConfigStore>& database,
                                                                 std::shared_ptr<GWLPersistedConfig> persistedConfig,
                                                                 Dependencies dependencies) {
  auto monitor = dependencies.monitor ? dependencies.monitor : GWLLibraryMonitor::monitor();
  // An empty app ID or a null store is refused with a sampled error, and no instance is made.
  if (appID.empty()) {
    monitor->logWithLevel(kGWLLevelErrorSampled, kInitWithoutAppIDCode, kInitWithoutAppIDMessage);
    return nullptr;
  }
  if (!database) {
    monitor->logWithLevel(kGWLLevelErrorSampled, kInitWithoutDatabaseCode, kInitWithoutDatabaseMessage);
    return nullptr;
  }
  return initWithAppID(appID, database, nullptr, std::move(persistedConfig), std::move(dependencies));
}

std::shared_ptr<GWLRemoteConfig> GWLRemoteConfig::initWithAppID(
    const std::string& appID, const std::shared_ptr<GWLRemoteConfigStore>& database,
    std::shared_ptr<GWLPBMeasurementConfig> measurementConfig, std::shared_ptr<GWLPersistedConfig> persistedConfig,
    Dependencies dependencies) {
  // The constructor is private, so new is used. The object must be owned by a shared_ptr before
  // registerWithExperimentManager, because that calls shared_from_this.
  std::shared_ptr<GWLRemoteConfig> config(
      new GWLRemoteConfig(appID, database, std::move(persistedConfig), std::move(dependencies)));
  config->registerWithExperimentManager();
  // Flags are cached after registration, which may have made the experiment client the flag
  // source.
  config->updateCachedExperimentFlags();
  if (!config->isDefaultInstance_) {
    // A given configuration is stored and applied through the update path, which refuses one for
    // another app. Otherwise a stored configuration is applied as in force, and without one the
    // defaults stand.
    if (measurementConfig) {
      // A refused update (another app's configuration, a store that fails) is
      // reported by the update; the configuration starts from its defaults.
      (void)config->updateMeasurementConfig(measurementConfig);
    } else if (auto stored = config->measurementConfigFromDatabase()) {
      config->applyMeasurementConfig(stored, /*inForce=*/true);
    }
  }
  return config;
}

void GWLRemoteConfig::registerWithExperimentManager() {
  experimentManager_ = dependencies_.experimentManager;
  // Without a manager there is no client, and flags come only from an injected source.
  if (!experimentManager_) return;
  // The manager gets only a weak pointer to this observer, so it never keeps the configuration
  // alive.
  experimentClient_ = experimentManager_->registerSDKProperty(
      kGWLExperimentsSDKName, dependencies_.libraryVersion.value_or(kGWLLibraryVersion),
      std::weak_ptr<GWLExperimentsObserver>(shared_from_this()));
  if (!experimentClient_) return;
  // An injected flag source wins over the client.
  if (!experimentFlags_) experimentFlags_ = experimentClient_;
  // A snapshot fetched in an earlier run and not yet activated is activated now.
  platform::Error error;
  // A false answer with an empty error domain is not logged.
  if (!experimentClient_->activateLatestSnapshot(&error) && !error.domain.empty()) {
    monitor()->logWithLevel(kGWLLevelErrorSilent, kActivateStaleSnapshotFailedCode, kActivateStaleSnapshotFailedMessage,
                            GWLLogContext(error.toString()));
  }
}

bool GWLRemoteConfig::activateNewSnapshot() {
  // Under newSnapshotMutex_, so activation and the fetch callback's flag do not race. Without a
  // new snapshot or a client, nothing happens.
  platform::MutexLock lock(newSnapshotMutex_);
  if (!hasNewSnapshot_ || !experimentClient_) return false;
  platform::Error error;
  if (!experimentClient_->activateLatestSnapshot(&error)) {
    monitor()->logWithLevel(kGWLLevelErrorSilent, kActivateSnapshotFailedCode, kActivateSnapshotFailedMessage,
                            GWLLogContext(error.toString()));
    // On failure the flag stays set, so a later call tries again.
    return false;
  }
  // The cached flags are refreshed from the newly active snapshot before the flag is cleared.
  updateCachedExperimentFlags();
  hasNewSnapshot_ = false;
  return true;
}

void GWLRemoteConfig::clientDidReceiveNewSnapshot(GWLExperimentsClient&) {
  platform::MutexLock lock(newSnapshotMutex_);
  // Only marks the snapshot; it becomes active in activateNewSnapshot.
  hasNewSnapshot_ = true;
}

void GWLRemoteConfig::client(GWLExperimentsClient&, const platform::Error& didReceiveFetchError) {
  monitor()->logWithLevel(kGWLLevelErrorSilent, kExperimentFetchFailedCode, kExperimentFetchFailedMessage,
                          GWLLogContext(didReceiveFetchError.toString()));
}

bool GWLRemoteConfig::shouldFetchExperimentsForClient(GWLExperimentsClient&) {
  // Without a collection callback, experiments are never fetched.
  return dependencies_.isCollectionEnabled && dependencies_.isCollectionEnabled();
}

bool GWLRemoteConfig::hasNewSnapshot() const {
  platform::MutexLock lock(newSnapshotMutex_);
  return hasNewSnapshot_;
}

std::vector<int32_t> GWLRemoteConfig::experimentIDs() const {
  // Empty without a manager.
  return experimentManager_ ? experimentManager_->experimentIDs() : std::vector<int32_t>();
}

bool GWLRemoteConfig::holdsTooManyListItems(const GWLPBMeasurementConfig& config) {
  // Counts list items across the decoded message; more than kGWLMaxConfigListItems refuses the
  // whole configuration.
  return NANOCountListItems(config.messageInfo()) > kGWLMaxConfigListItems;
}

std::shared_ptr<GWLPBMeasurementConfig> GWLRemoteConfig::measurementConfigFromData(std::span<const uint8_t> data,
                                                                                   platform::Error* error) const {
  auto config = GWLPBMeasurementConfig::initWithBuffer(data);
  std::optional<std::vector<uint8_t>> encoded = config ? config->protoBuffer() : std::nullopt;
  // Refused when decoding fails, when it does not re-encode to non-empty bytes, or when it holds
  // too many list items; the caller gets an invalid-argument error, and 29031 is logged.
  if (!config || !encoded || encoded->empty() || holdsTooManyListItems(*config)) {
    platform::setError(error, gwl_errorWithCode(kGWLErrorCodeInvalidArgument, "Configuration data is invalid."));
    monitor()->logWithLevel(kGWLLevelErrorSilent, kUndecodableConfigCode, kUndecodableConfigMessage);
    return nullptr;
  }
  return config;
}

bool GWLRemoteConfig::updateMeasurementConfig(const std::shared_ptr<GWLPBMeasurementConfig>& config) {
  GWLScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:");
  if (isDefaultInstance_) {
    monitor()->logWithLevel(kGWLLevelErrorSilent, kUpdateDefaultCode, kUpdateDefaultMessage);
    return false;
  }
  if (!config) {
    monitor()->logWithLevel(kGWLLevelWarningSilent, kUpdateEmptyCode, kUpdateEmptyMessage);
    return false;
  }
  // A configuration without an app ID reads as "" and so never matches a non-empty appID_.
  if (NANOGetString(config, GWLPBMeasurementConfig::Field::app_id).value_or("") != appID_) {
    monitor()->logWithLevel(kGWLLevelErrorSilent, kUpdateOtherAppCode, kUpdateOtherAppMessage);
    return false;
  }
  // The store is held weakly; one that is gone counts as a failed store with an
  // uninitialised-error code.
  std::shared_ptr<GWLRemoteConfigStore> database = database_.lock();
  platform::Error error;
  bool stored = false;
  if (database) {
    stored = database->updateRemoteConfig(*config, &error);
  } else {
    error = gwl_errorWithCode(kGWLErrorCodeUninitialized, "The database is gone");
  }
  // Only a failure that carries an error domain stops the update; otherwise the configuration is
  // applied in force.
  if (!stored && !error.domain.empty()) {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kStoreFailedCode, kStoreFailedMessage,
                            GWLLogContext(error.toString()));
    return false;
  }
  applyMeasurementConfig(config, /*inForce=*/true);
  return true;
}

std::shared_ptr<GWLPBMeasurementConfig> GWLRemoteConfig::measurementConfigFromDatabase() {
  GWLScheduler::checkOnBackgroundThreadWithMethodName("measurementConfigFromDatabase");
  if (isDefaultInstance_) {
    monitor()->logWithLevel(kGWLLevelErrorSilent, kLoadOnDefaultCode, kLoadOnDefaultMessage);
    return nullptr;
  }
  std::shared_ptr<GWLRemoteConfigStore> database = database_.lock();
  if (!database) return nullptr;
  platform::Error error;
  // A null answer with an error logs 29016, and one without an error means nothing is stored yet,
  // logged at debug level.
  auto config = database->queryMeasurementConfig(&error);
  if (!config && !error.domain.empty()) {
    monitor()->logWithLevel(kGWLLevelErrorSilent, kLoadFailedCode, kLoadFailedMessage, GWLLogContext(error.toString()));
  } else if (!config) {
    monitor()->logWithLevel(kGWLLevelDebug, kNotStoredCode, kNotStoredMessage);
  }
  return config;
}

void GWLRemoteConfig::registerEventEditingModules(GWLEventEditingRuntime& runtime,
                                                  const std::shared_ptr<SettingsCache>& settings) {
  // The remote-configuration module answers from the settings cache of the
  // configuration that loaded the program (conversions made since included).
  runtime.setModuleCreator(
      [settings] {
        // Registers three module creators under their names: settings lookup, app metadata and a
        // logger.
        GWLEventEditingModule module;
        module.kind = GWLEventEditingModule::Kind::KeyValueStore;
        module.name = kGWLEventEditingRemoteConfigModule;
        // The captured shared_ptr keeps that cache alive for as long as the runtime keeps the
        // creator. A missing key or a boolean value answers nothing.
        module.getValue = [settings](const std::string& key) -> std::optional<std::string> {
          auto value = settings->valueForKey(key);
          return value ? settingText(*value) : std::nullopt;
        };
        return module;
      },
      kGWLEventEditingRemoteConfigModule);
  auto appVersion = dependencies_.appVersion;
  runtime.setModuleCreator(
      [appVersion] {
        GWLEventEditingModule module;
        module.kind = GWLEventEditingModule::Kind::ObjectProvider;
        module.name = kGWLEventEditingAppMetadataModule;
        // Built again on each call: platform is always "ios", package_name is empty without an app
        // environment, and app_version is set only when the callback exists and answers.
        module.object = [appVersion] {
          platform::Dictionary metadata;
          metadata["platform"] = "ios";
          auto environment = platform::AppEnvironment::shared();
          metadata["package_name"] = environment ? environment->bundleIdentifier() : std::string();
          metadata["qrx_version"] = kGWLLibraryVersion;
          if (appVersion) {
            if (auto version = appVersion()) metadata["app_version"] = *version;
          }
          return metadata;
        };
        return module;
      },
      kGWLEventEditingAppMetadataModule);
  runtime.setModuleCreator(
      [] {
        GWLEventEditingModule module;
        // The logger module carries only its kind and name.
        module.kind = GWLEventEditingModule::Kind::MessageLogger;
        module.name = kGWLEventEditingLoggerModule;
        return module;
      },
      kGWLEventEditingLoggerModule);
}

void GWLRemoteConfig::parseRemoteConfigFromMeasurementConfig(const std::shared_ptr<GWLPBMeasurementConfig>& config) {
  // Parsed values take effect, but configInForce and version keep answering the configuration that
  // was last put in force.
  applyMeasurementConfig(config, /*inForce=*/false);
}

void GWLRemoteConfig::applyMeasurementConfig(const std::shared_ptr<GWLPBMeasurementConfig>& config, bool inForce) {
  if (!config) {
    // A null configuration leaves the current snapshot untouched and logs a silent error.
    monitor()->logWithLevel(kGWLLevelErrorSilent, kParseEmptyCode, kParseEmptyMessage);
    return;
  }
  if (isDefaultInstance_) return;
  if (NANOGetString(config, GWLPBMeasurementConfig::Field::app_id).value_or("") != appID_) {
    // Not parsed; still in force when it was stored.
    if (inForce) publish([&](Snapshot& next) { next.measurementConfig = config; });
    return;
  }
  // Every step fills its part of the next snapshot; readers see none of it
  // until the whole configuration is published at once.
  publish([&](Snapshot& next) {
    // When not in force, next.measurementConfig keeps the one copied from the current snapshot.
    if (inForce) next.measurementConfig = config;
    // Settings come first, because loadEventEditing hands next.settings to the runtime and the
    // private-set-membership step writes into it.
    parseSettings(config, next);
    parseEventConfigs(config, next);
    // Logged while publishMutex_ is held, before any part of the new snapshot is visible.
    logParsedVersion(config);
    loadEventEditing(config, next);
    parseDataControls(config, next);
    parseConsent(config, next);
    parsePrivateSetMembershipSettings(config, next);
  });

  // Server strings that cannot be used are reported once, here.
  if (auto subdomain = NANOGetString(config, GWLPBMeasurementConfig::Field::upload_subdomain)) {
    // Checked once per apply, after publishing; uploadSubdomain quietly ignores an invalid
    // subdomain on every read.
    if (!subdomain->empty() && !GWLIsValidUploadSubdomain(*subdomain)) {
      monitor()->logWithLevel(kGWLLevelWarningSampled, kBadUploadSubdomainCode, kBadUploadSubdomainMessage);
    }
  }
}

// 1. Settings: the cache holds exactly the settings sent.
void GWLRemoteConfig::parseSettings(const std::shared_ptr<GWLPBMeasurementConfig>& config, Snapshot& next) {
  // A fresh cache replaces the old one whole, so conversions from the earlier configuration are
  // gone, and a setting the server stopped sending returns to its default.
  SettingsCache::Values settings;
  for (const auto& setting : items<GWLPBSetting>(config, GWLPBMeasurementConfig::Field::settings)) {
    std::optional<std::string> name = NANOGetString(setting, GWLPBSetting::Field::setting_name);
    std::optional<std::string> value = NANOGetString(setting, GWLPBSetting::Field::setting_value);
    // A setting without a name, with an empty name or without a value is skipped with a warning;
    // an empty value text is kept.
    if (!name || name->empty() || !value) {
      monitor()->logWithLevel(kGWLLevelWarningSilent, kCannotCacheEmptyValueCode, kCannotCacheEmptyValueMessage);
      continue;
    }
    // A repeated name keeps the last value.
    settings[*name] = *value;
  }
  next.settings = std::make_shared<SettingsCache>(std::move(settings));
}

// 2. Event configurations under internal names; a later one replaces an earlier one.
void GWLRemoteConfig::parseEventConfigs(const std::shared_ptr<GWLPBMeasurementConfig>& config, Snapshot& next) {
  std::map<std::string, std::shared_ptr<GWLPBEventConfig>> eventConfigs;
  for (const auto& eventConfig : items<GWLPBEventConfig>(config, GWLPBMeasurementConfig::Field::event_config)) {
    std::string name = NANOGetString(eventConfig, GWLPBEventConfig::Field::event_name).value_or("");
    if (name.empty()) {
      monitor()->logWithLevel(kGWLLevelWarningSilent, kEmptyEventConfigNameCode, kEmptyEventConfigNameMessage);
      continue;
    }
    // An injected mapper takes precedence, and when it answers nothing the sent name is kept.
    // Without one, the built-in public-to-internal table renames known events.
    if (dependencies_.internalEventName) {
      if (auto internal = dependencies_.internalEventName(name)) name = *internal;
    } else {
      const GWLNameMap& internalNames = GWLPublicToInternalEventNameMap();
      if (auto it = internalNames.find(name); it != internalNames.end()) name = it->second;
    }
    eventConfigs[name] = eventConfig;
  }
  next.eventConfigByEventName = std::move(eventConfigs);
}

void GWLRemoteConfig::logParsedVersion(const std::shared_ptr<GWLPBMeasurementConfig>& config) {
  if (NANOHasField(config, GWLPBMeasurementConfig::Field::version)) {
    monitor()->logWithLevel(kGWLLevelDebug, kParsedCode, kParsedMessage,
                            GWLLogContext(NANOGetInt64(config, GWLPBMeasurementConfig::Field::version)));
  }
}

// 3. Event editing: a new runtime for the first program. A program that
// fails to load turns event editing off; the rest of the configuration is
// parsed all the same, so its data controls and consent defaults apply. A
// configuration without programs turns it off too: the server withdrew the
// program, and the stored configuration runs none after a restart either.
void GWLRemoteConfig::loadEventEditing(const std::shared_ptr<GWLPBMeasurementConfig>& config, Snapshot& next) {
  // Only the first program is loaded; the count of all programs goes into the success log.
  auto programs = items<GWLPBProgram>(config, GWLPBMeasurementConfig::Field::dynamic_event_editing);
  if (programs.empty()) {
    next.eventEditing = nullptr;
    return;
  }
  std::shared_ptr<GWLEventEditingRuntime> runtime =
      dependencies_.eventEditingFactory ? dependencies_.eventEditingFactory() : nullptr;
  platform::Error error;
  bool loaded = false;
  if (runtime) {
    // The new configuration's settings cache is handed over, so the program reads this
    // configuration's settings.
    registerEventEditingModules(*runtime, next.settings);
    loaded = runtime->loadProgram(programs.front(), &error);
  } else {
    error = gwl_errorWithCode(kGWLErrorCodeUninitialized, "No event-editing runtime");
  }
  if (loaded) {
    monitor()->logWithLevel(kGWLLevelDebug, kEventEditingLoadedCode, kEventEditingLoadedMessage,
                            GWLLogContext(static_cast<int64_t>(programs.size())));
  } else {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kEventEditingFailedCode, kEventEditingFailedMessage,
                            GWLLogContext(error.toString()));
    // A runtime that failed is dropped, which turns event editing off for this snapshot.
    runtime = nullptr;
  }
  next.eventEditing = runtime;
}

// 4. Data controls.
void GWLRemoteConfig::parseDataControls(const std::shared_ptr<GWLPBMeasurementConfig>& config, Snapshot& next) {
  std::vector<std::string> dataControls;
  for (const auto& control : items<GWLPBDataControl>(config, GWLPBMeasurementConfig::Field::data_controls)) {
    // Controls without a name are skipped; order and repeats are kept.
    if (auto name = NANOGetString(control, GWLPBDataControl::Field::control_name)) dataControls.push_back(*name);
  }
  next.dataControls = std::move(dataControls);
}

// 5. Consent: the caches are emptied; without a consent configuration the
// DMA region flag keeps its value.
void GWLRemoteConfig::parseConsent(const std::shared_ptr<GWLPBMeasurementConfig>& config, Snapshot& next) {
  // Cleared even without a consent message, so an earlier configuration's consent entries never
  // carry over.
  next.consentDefaults.clear();
  next.consentDelegations.clear();
  next.regionalDefaults.clear();
  next.corePlatformServices.clear();
  auto consent = NANOGetMessage<GWLPBConsentConfig>(config, GWLPBMeasurementConfig::Field::consent_config);
  if (!consent) return;
  next.isDMARegion = NANOGetBool(consent, GWLPBConsentConfig::Field::is_dma_region);
  for (const auto& entry : items<GWLPBConsentDefaultEntry>(consent, GWLPBConsentConfig::Field::defaults)) {
    // Types and statuses are stored by their names; a repeated type keeps the last entry.
    next.consentDefaults[GWLConsentTypeName(NANOGetInt32(entry, GWLPBConsentDefaultEntry::Field::consent_type))] =
        GWLConsentStatusName(NANOGetInt32(entry, GWLPBConsentDefaultEntry::Field::consent_status));
  }
  for (const auto& entry : items<GWLPBConsentDefaultEntry>(consent, GWLPBConsentConfig::Field::enforced_defaults)) {
    next.regionalDefaults[GWLConsentTypeName(NANOGetInt32(entry, GWLPBConsentDefaultEntry::Field::consent_type))] =
        GWLConsentStatusName(NANOGetInt32(entry, GWLPBConsentDefaultEntry::Field::consent_status));
  }
  for (const auto& entry : items<GWLPBConsentDelegationEntry>(consent, GWLPBConsentConfig::Field::delegations)) {
    // Maps a consent type's name to the name of the type it is delegated to.
    next.consentDelegations[GWLConsentTypeName(
        NANOGetInt32(entry, GWLPBConsentDelegationEntry::Field::consent_type))] =
        GWLConsentTypeName(NANOGetInt32(entry, GWLPBConsentDelegationEntry::Field::delegate_type));
  }
  for (const auto& entry :
       items<GWLPBCorePlatformServiceEntry>(consent, GWLPBConsentConfig::Field::core_platform_services)) {
    // Entries without a name are skipped, and the set drops duplicates.
    if (auto name = NANOGetString(entry, GWLPBCorePlatformServiceEntry::Field::service_name)) {
      next.corePlatformServices.insert(*name);
    }
  }
}

// 6. Private-set-membership settings replace the settings of the same keys.
// They are cached as text, so their getters check them against the same
// bounds as every other setting: a prefix longer than the bound would send
// most of a hashed identifier away.
void GWLRemoteConfig::parsePrivateSetMembershipSettings(const std::shared_ptr<GWLPBMeasurementConfig>& config, Snapshot& next) {
  auto psm = NANOGetMessage<GWLPBPsmSetting>(config, GWLPBMeasurementConfig::Field::psm_setting);
  // Without the message, the server's settings for these keys stand.
  if (!psm) return;
  const std::pair<int32_t, const char*> fields[] = {
      {GWLPBPsmSetting::Field::hash_prefix_bits_email, kGWLSettingHashPrefixBitLengthEmail},
      {GWLPBPsmSetting::Field::hash_prefix_bits_phone, kGWLSettingHashPrefixBitLengthPhone},
      {GWLPBPsmSetting::Field::signin_delay_days, kGWLSettingMaxSignInDelayInDays},
  };
  for (const auto& [field, key] : fields) {
    // Only fields that are present are written, as decimal text. A 24 for the email prefix fails
    // the 6 to 20 bounds and gives 14. The writes go into next.settings before it is visible,
    // though cacheValue still moves the change counter.
    if (NANOHasField(psm, field)) cacheValue(*next.settings, std::to_string(NANOGetInt32(psm, field)), key);
  }
}

void GWLRemoteConfig::reset() {
  {
    platform::MutexLock lock(flagsMutex_);
    // The cached flags are cleared before the snapshot, so flag-backed getters fall back to
    // settings at once.
    cachedExperimentFlags_.clear();
  }
  // Every cache empties; the event-editing runtime stays.
  publish([this](Snapshot& next) {
    // Everything starts empty except the event-editing runtime; the default instance also keeps
    // its measurement configuration.
    Snapshot empty;
    empty.eventEditing = next.eventEditing;
    if (isDefaultInstance_) empty.measurementConfig = next.measurementConfig;
    next = std::move(empty);
  });
  // The manager is reset after the new snapshot is published.
  if (experimentManager_) experimentManager_->reset();
}

std::shared_ptr<GWLPBMeasurementConfig> GWLRemoteConfig::configInForce() const {
  return snapshot()->measurementConfig;
}

std::shared_ptr<GWLPBEventConfig> GWLRemoteConfig::eventConfigWithName(const std::string& name) const {
  const auto current = snapshot();
  // Answers a new GWLPBEventConfig built from the stored one's message info; null for an empty or
  // unknown name.
  const GWLPBEventConfig* stored = storedEventConfig(*current, name);
  return stored ? GWLPBEventConfig::initWithMessageInfo(stored->messageInfo()) : nullptr;
}

const GWLPBEventConfig* GWLRemoteConfig::storedEventConfig(const Snapshot& current, const std::string& name) const {
  // An empty name is warned about. Lookup uses the internal names parseEventConfigs stored, so
  // callers pass internal names.
  if (name.empty()) {
    monitor()->logWithLevel(kGWLLevelWarningSilent, kEmptyEventNameCode, kEmptyEventNameMessage);
    return nullptr;
  }
  auto it = current.eventConfigByEventName.find(name);
  return it == current.eventConfigByEventName.end() ? nullptr : it->second.get();
}

// The questions of one event's configuration read it where the snapshot
// keeps it (never changed once published) rather than from a copy.
bool GWLRemoteConfig::isEventBlocklisted(const std::string& name) const {
  {
    // The block scope releases the snapshot before the fallback getters run.
    const auto current = snapshot();
    const GWLPBEventConfig* config = storedEventConfig(*current, name);
    // An event's own flag can only block; when it is unset or false, the global public or internal
    // switch decides.
    if (config && config->hasBlocklisted() && config->blocklisted()) return true;
  }
  return GWLIsPublicName(name) ? blocklistPublic() : blocklistInternal();
}

bool GWLRemoteConfig::isEventCustomConversion(const std::string& name) const {
  const auto current = snapshot();
  const GWLPBEventConfig* config = storedEventConfig(*current, name);
  // Unknown events are no custom conversions.
  return config && config->customConversion();
}

bool GWLRemoteConfig::eventHasSamplingRate(const std::string& name) const {
  const auto current = snapshot();
  const GWLPBEventConfig* config = storedEventConfig(*current, name);
  return config && config->hasSamplingRate();
}

int32_t GWLRemoteConfig::samplingRateForEvent(const std::string& name) const {
  const auto current = snapshot();
  const GWLPBEventConfig* config = storedEventConfig(*current, name);
  if (!config || !config->hasSamplingRate()) return 1;
  int32_t rate = config->samplingRate();
  // Rates from 2 to 65535 are kept, and anything else gives 1: 100 stays 100, while 0 and 70000
  // give 1.
  return rate >= 2 && rate <= 65535 ? rate : 1;
}

bool GWLRemoteConfig::isExpired() const {
  if (isDefaultInstance_) {
    monitor()->logWithLevel(kGWLLevelErrorSilent, kExpiredOnDefaultCode, kExpiredOnDefaultMessage);
    return false;
  }
  // An injected clock takes precedence over the system clock.
  auto clock = dependencies_.clock ? dependencies_.clock : platform::Clock::system();
  // Example: updated at 1000, now 4700, cache interval 3600: 3700 >= 3600, so the configuration is
  // expired. The absolute value counts a clock that moved back by the interval too, and a failed
  // timestamp read gives 0.
  return std::fabs(clock->now() - lastRemoteConfigUpdateTimestamp()) >= remoteConfigCacheTimeInterval();
}

double GWLRemoteConfig::lastRemoteConfigUpdateTimestamp() const {
  if (isDefaultInstance_) {
    monitor()->logWithLevel(kGWLLevelErrorSilent, kTimestampOnDefaultCode, kTimestampOnDefaultMessage);
    return 0;
  }
  std::shared_ptr<GWLRemoteConfigStore> database = database_.lock();
  // A store that is gone gives 0 without logging.
  if (!database) return 0;
  platform::Error error;
  std::optional<double> timestamp = database->lastRemoteConfigUpdateTimestamp(&error);
  if (!timestamp) {
    monitor()->logWithLevel(kGWLLevelWarningSampled, kTimestampQueryFailedCode, kTimestampQueryFailedMessage,
                            GWLLogContext(error.toString()));
    return 0;
  }
  return *timestamp;
}

int64_t GWLRemoteConfig::version() const {
  auto config = configInForce();
  // -1 without a configuration in force or without a version field.
  if (!config || !NANOHasField(config, GWLPBMeasurementConfig::Field::version)) return -1;
  return NANOGetInt64(config, GWLPBMeasurementConfig::Field::version);
}

std::optional<std::string> GWLRemoteConfig::uploadSubdomain() const {
  auto config = configInForce();
  std::optional<std::string> subdomain;
  if (config) subdomain = NANOGetString(config, GWLPBMeasurementConfig::Field::upload_subdomain);
  // An empty or invalid subdomain gives nothing, and uploadURL then asks for the origin without
  // one.
  if (!subdomain || subdomain->empty() || !GWLIsValidUploadSubdomain(*subdomain)) return std::nullopt;
  return subdomain;
}

bool GWLRemoteConfig::isTrackingAuthorized() const {
  // An injected identity support takes precedence over the shared one; with neither, tracking is
  // not authorized.
  std::shared_ptr<GWLIdentitySupport> identity =
      dependencies_.identitySupport ? dependencies_.identitySupport : GWLPlatformIdentitySupport::sharedInstance();
  return identity && identity->appDataConsentStatus() == kTrackingAuthorized;
}

std::string GWLRemoteConfig::uploadURL() const {
  // The authorized upload host is used only while tracking is authorized; "/a" follows the origin.
  const GWLServiceEndpoint& endpoint = isTrackingAuthorized() ? hosts_.authorizedUpload : hosts_.upload;
  return endpoint.origin(uploadSubdomain()) + "/a";
}

std::optional<std::string> GWLRemoteConfig::remoteConfigURLWithPlatform(const std::optional<std::string>& platform,
                                                                        int64_t SDKVersion,
                                                                        int64_t runtimeVersion) const {
  if (appID_.empty()) {
    monitor()->logWithLevel(kGWLLevelErrorSilent, kURLWithoutAppIDCode, kURLWithoutAppIDMessage);
    return std::nullopt;
  }
  // The app ID is percent-encoded for a path segment; the platform is checked only after this base
  // is built.
  std::string url = hosts_.config.origin() + "/config/app/" +
                    platform::percent::encode(appID_, platform::percent::AllowedSet::path()) + "?";
  if (!platform) {
    monitor()->logWithLevel(kGWLLevelErrorSilent, kURLWithoutPlatformCode, kURLWithoutPlatformMessage);
    return std::nullopt;
  }
  platform::Dictionary query;
  query["platform"] = *platform;
  // The versions go in as numbers, and gwl_queryString turns the dictionary into the query.
  query["runtime_version"] = runtimeVersion;
  query["qrx_version"] = SDKVersion;
  return url + gwl_queryString(query);
}

bool GWLRemoteConfig::SVTPUploadEnabled() const {
  // Gates in order: the setting (default true), then the app's info-dictionary switch, which must
  // be a non-zero number or boolean, so a string value never enables it.
  if (!boolValueFromCacheWithKey(kGWLSettingSVTPUploadEnabled, true)) return false;
  std::optional<platform::Object> infoSwitch;
  if (dependencies_.infoDictionaryValue) {
    infoSwitch = dependencies_.infoDictionaryValue(kGWLSVTPUploadEnabledInfoKey);
  } else if (auto environment = platform::AppEnvironment::shared()) {
    if (const platform::Object* value = environment->objectForInfoDictionaryKey(kGWLSVTPUploadEnabledInfoKey)) {
      infoSwitch = *value;
    }
  }
  if (!infoSwitch || !infoSwitch->isNumberOrBool() || numberValue(*infoSwitch) == 0) return false;

  auto config = configInForce();
  std::optional<std::string> uploadURLText;
  int32_t percent = 0;
  {
    auto svtp = config ? NANOGetMessage<GWLPBSvtpSetting>(config, GWLPBMeasurementConfig::Field::svtp_setting)
                       : nullptr;
    // A configuration without a server-side tagging message never enables it.
    if (!svtp) return false;
    uploadURLText = NANOGetString(svtp, GWLPBSvtpSetting::Field::upload_url);
    percent = NANOGetInt32(svtp, GWLPBSvtpSetting::Field::sample_percent);
  }
  if (!uploadURLText || uploadURLText->empty()) return false;
  // An invalid URL is warned about on every call.
  if (!GWLIsValidServerURL(*uploadURLText)) {
    monitor()->logWithLevel(kGWLLevelWarningSampled, kBadSVTPURLCode, kBadSVTPURLMessage);
    return false;
  }
  // Preview headers bypass the sampling.
  if (dependencies_.hasSVTPPreviewHeaders && dependencies_.hasSVTPPreviewHeaders()) return true;
  std::string appInstanceID = persistedConfig_ ? persistedConfig_->appInstanceID().value_or("") : "";
  // Without an app instance ID, only a sample of 100 percent enables it.
  if (appInstanceID.empty() && percent < 100) return false;
  // Example with percent 30: a hash remainder of 17 enables and 42 does not. With 0 it is never
  // enabled, and with 100 always, since the remainder is at most 99.
  return static_cast<int64_t>(stableHash(appInstanceID) % 100) < percent;
}

std::optional<std::string> GWLRemoteConfig::SVTPUploadURL() const {
  auto config = configInForce();
  std::optional<std::string> url;
  std::optional<std::string> authorizedURL;
  {
    auto svtp = config ? NANOGetMessage<GWLPBSvtpSetting>(config, GWLPBMeasurementConfig::Field::svtp_setting)
                       : nullptr;
    if (!svtp) return std::nullopt;
    url = NANOGetString(svtp, GWLPBSvtpSetting::Field::upload_url);
    authorizedURL = NANOGetString(svtp, GWLPBSvtpSetting::Field::authorized_upload_url);
  }
  // The authorized URL is used only while tracking is authorized and the URL is valid; otherwise
  // the plain URL decides.
  if (isTrackingAuthorized() && authorizedURL && GWLIsValidServerURL(*authorizedURL)) return authorizedURL;
  if (!url || !GWLIsValidServerURL(*url)) {
    // An absent or empty plain URL gives nothing quietly, while a non-empty invalid one is warned
    // about.
    if (url && !url->empty()) monitor()->logWithLevel(kGWLLevelWarningSampled, kBadSVTPURLCode, kBadSVTPURLMessage);
    return std::nullopt;
  }
  return url;
}

std::optional<std::map<std::string, std::string>> GWLRemoteConfig::SVTPUploadHTTPHeaders() const {
  auto config = configInForce();
  std::optional<std::string> serverInfo;
  {
    auto svtp = config ? NANOGetMessage<GWLPBSvtpSetting>(config, GWLPBMeasurementConfig::Field::svtp_setting)
                       : nullptr;
    if (svtp) serverInfo = NANOGetString(svtp, GWLPBSvtpSetting::Field::server_info);
  }
  // No server info means no extra headers.
  if (!serverInfo || serverInfo->empty()) return std::nullopt;
  if (!GWLIsValidHTTPHeaderValue(*serverInfo)) {
    monitor()->logWithLevel(kGWLLevelWarningSampled, kBadSVTPHeaderCode, kBadSVTPHeaderMessage);
    return std::nullopt;
  }
  // A single header carries the server info as it was sent.
  return std::map<std::string, std::string>{{kGWLSVTPServerInfoHeader, *serverInfo}};
}

std::vector<std::string> GWLRemoteConfig::dataControls() const {
  // These accessors copy out of the current snapshot, so later publishes do not change what a
  // caller holds.
  return snapshot()->dataControls;
}

std::shared_ptr<GWLEventEditingRuntime> GWLRemoteConfig::eventEditing() const {
  return snapshot()->eventEditing;
}

std::map<std::string, std::string> GWLRemoteConfig::consentDefaults() const {
  return snapshot()->consentDefaults;
}

std::map<std::string, std::string> GWLRemoteConfig::consentDelegations() const {
  return snapshot()->consentDelegations;
}

std::map<std::string, std::string> GWLRemoteConfig::regionalDefaults() const {
  return snapshot()->regionalDefaults;
}

std::set<std::string> GWLRemoteConfig::corePlatformServices() const {
  return snapshot()->corePlatformServices;
}

bool GWLRemoteConfig::isDMARegion() const {
  // Keeps its previous value across configurations without a consent message.
  return snapshot()->isDMARegion;
}
