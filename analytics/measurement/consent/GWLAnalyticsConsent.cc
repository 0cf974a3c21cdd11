/*
 * Keeps the app's consent settings: setConsent filters incoming values to granted or denied,
 * refuses a source of lower priority than the current one, merges the rest into the settings
 * utility and writes the result to user defaults under a TCF, 3P or 1P key chosen by source, along
 * with the source number. Persisted settings are loaded into the utility the first time a call
 * finds no source set. Restore, check, merge and persist share one mutex; the sink calls that log
 * a consent-change event or set the personalized-ads property run after it is released. The same
 * defaults also hold a start-up copy and a deferred-reset flag, which clearConsent removes with
 * everything else.
 */
#include "analytics/measurement/consent/GWLAnalyticsConsent.h"

#include <algorithm>

#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLMilliseconds.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLUserDefaults.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"

namespace {

// Origin passed with the internal consent-changed event.
constexpr const char* kOriginAuto = "auto";

// Settings persisted with a source below this (other than the TCF source) are
// the 3P settings; from it on, the 1P settings.
constexpr int64_t kFirst1PSource = 21;

}  // namespace

// Defaults and settings fall back to a suite-named store and a fresh utility when not supplied;
// monitor and remote configuration are looked up on each call instead.
GWLAnalyticsConsent::GWLAnalyticsConsent(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      defaults_(dependencies_.defaults ? dependencies_.defaults
                                       : std::make_shared<GWLUserDefaults>(kGWLAnalyticsSuiteName)),
      settings_(dependencies_.settings ? dependencies_.settings : std::make_shared<GWLConsentSettingsUtil>()) {}

std::shared_ptr<GWLMonitor> GWLAnalyticsConsent::monitor() const {
  return dependencies_.monitor ? dependencies_.monitor : GWLMeasurementRegistry::monitor();
}

std::shared_ptr<GWLRemoteConfig> GWLAnalyticsConsent::remoteConfig() const {
  return dependencies_.remoteConfig ? dependencies_.remoteConfig() : GWLMeasurementRegistry::remoteConfig();
}

// The sink has its own lock, so it can be read after lock_ is released in setConsent.
void GWLAnalyticsConsent::setSink(std::weak_ptr<GWLAnalyticsConsentSink> sink) {
  platform::MutexLock lock(sinkLock_);
  sink_ = std::move(sink);
}

std::shared_ptr<GWLAnalyticsConsentSink> GWLAnalyticsConsent::sink() const {
  platform::MutexLock lock(sinkLock_);
  return sink_.lock();
}

void GWLAnalyticsConsent::setConsent(const platform::Dictionary& settings) {
  setConsent(settings, kGWLConsentSettingsKey);
}

// Only the TCF and 3P keys change the source; any other key is stored as 1P.
void GWLAnalyticsConsent::setConsent(const platform::Dictionary& settings, const std::string& key) {
  int64_t source = kGWLConsentSource1P;
  if (key == kGWLConsentSettingsTCFKey) source = kGWLConsentSourceTCF;
  if (key == kGWLConsentSettings3PKey) source = kGWLConsentSource3P;

  platform::Dictionary kept;
  bool adUserDataWasDenied = false;
  {
    // Restore, check, merge and persist as one step, so that two calls on
    // different threads cannot both pass the check against the same old
    // source or persist each other's settings out of order.
    platform::MutexLock lock(lock_);
    // A source of none means nothing has been loaded yet, so the persisted settings go in first
    // and the priority check below compares against them.
    if (settings_->consentSource() == kGWLConsentSourceNone) loadPersistedConsentSettingsLocked();
    kept = settings_->consentSettingsFromDictionary(settings);
    // Each value that is not the granted or denied string is logged and erased; for example a
    // granted ad_storage and a "maybe" analytics_storage leave only ad_storage.
    for (auto it = kept.begin(); it != kept.end();) {
      const std::string* value = it->second.stringValue();
      if (value && (*value == kGWLConsentStatusGranted || *value == kGWLConsentStatusDenied)) {
        ++it;
        continue;
      }
      monitor()->logWithLevel(kGWLLevelWarning, kGWLInvalidConsentValueCode, kGWLInvalidConsentValueMessage,
                              it->second);
      it = kept.erase(it);
    }
    if (kept.empty()) {
      monitor()->logWithLevel(kGWLLevelWarning, kGWLEmptyConsentCode, kGWLEmptyConsentMessage);
      return;
    }
    if (!settings_->isConsentSourceHigherPriority(source)) {
      monitor()->logWithLevel(kGWLLevelWarning, kGWLLowerPriorityConsentCode, kGWLLowerPriorityConsentMessage);
      return;
    }
    // Read before the update so didAdUserDataConsentChange can compare the old denial with the
    // merged state.
    adUserDataWasDenied = settings_->isAdUserDataDenied();
    settings_->updateSettings(kept, source);
    // The whole merged settings are persisted, not just this call's values.
    persistConsentSettings(settings_->consentSettings(), source);
  }

  if (key == kGWLConsentSettings3PKey) {
    monitor()->logWithLevel(kGWLLevelVerbose, kGWLConsentDescriptionCode, settings_->description());
  }
  auto config = remoteConfig();
  const bool hasConsentDefaults = config && !config->consentDefaults().empty();
  auto handOn = sink();
  // The event needs consent defaults in the remote configuration, a change in ad user data consent
  // and a live sink.
  if (hasConsentDefaults && settings_->didAdUserDataConsentChange(adUserDataWasDenied) && handOn) {
    handOn->logInternalEvent(kOriginAuto, kGWLConsentChangedEventName,
                             platform::Dictionary{{kGWLConsentChangedReasonParameter, platform::Object(1)}});
  }
  // The property is set only when this call included ad personalization and the utility reports a
  // value for it.
  if (kept.count(kGWLConsentTypeAdPersonalization)) {
    if (auto allowed = settings_->adPersonalization(); allowed && handOn) {
      handOn->setUserPropertyString(std::string(*allowed ? "YES" : "NO"), kGWLAllowPersonalizedAdsProperty);
    }
  }
}

void GWLAnalyticsConsent::loadPersistedConsentSettings() {
  platform::MutexLock lock(lock_);
  loadPersistedConsentSettingsLocked();
}

void GWLAnalyticsConsent::loadPersistedConsentSettingsLocked() {
  // Dictionaries are tried TCF, then 3P, then 1P, and the first present wins; min keeps the
  // persisted source when it is already lower than the restored constant.
  int64_t source = persistedConsentSource();
  if (source == kGWLConsentSourceNone) return;
  if (auto tcf = consentSettingsTCF()) {
    settings_->setConsentSettings(tcf);
    source = std::min(source, kGWLConsentSourceTCF);
  } else if (auto thirdParty = consentSettings3P()) {
    settings_->setConsentSettings(thirdParty);
    source = std::min(source, kGWLConsentSource3PRestored);
  } else if (auto firstParty = consentSettings1P()) {
    settings_->setConsentSettings(firstParty);
    source = std::min(source, kGWLConsentSource1PRestored);
  }
  // When no dictionary is found the persisted source is still set.
  settings_->setConsentSource(source);
}

void GWLAnalyticsConsent::persistConsentSettings(const std::optional<platform::Dictionary>& settings,
                                                 int64_t source) {
  // TCF keeps its own key; any other source below 21 goes to the 3P key and 21 or above to the 1P
  // key.
  const char* key = kGWLConsentSettingsKey;
  if (source == kGWLConsentSourceTCF) {
    key = kGWLConsentSettingsTCFKey;
  } else if (source < kFirst1PSource) {
    key = kGWLConsentSettings3PKey;
  }
  defaults_->setObject(settings ? platform::Object(*settings) : platform::Object(), key);
  defaults_->setInteger(source, kGWLConsentSourceKey);
  // On disk before the caller goes on, as the collection switch is: a denial
  // the process is killed right after must still hold at the next start.
  (void)defaults_->synchronize();  // reports its own failure
}

// Integers are returned as stored, doubles converted, booleans as 1 or 0, and anything else counts
// as none.
int64_t GWLAnalyticsConsent::persistedConsentSource() const {
  auto value = defaults_->objectForKey(kGWLConsentSourceKey);
  if (!value) return kGWLConsentSourceNone;
  if (auto integer = value->intValue()) return *integer;
  if (auto real = value->doubleValue()) return GWLInt64FromDouble(*real);
  if (auto flag = value->boolValue()) return *flag ? 1 : 0;
  return kGWLConsentSourceNone;  // not a number: as if nothing were stored
}

std::optional<platform::Dictionary> GWLAnalyticsConsent::consentSettingsTCF() const {
  return defaults_->dictionaryForKey(kGWLConsentSettingsTCFKey);
}

std::optional<platform::Dictionary> GWLAnalyticsConsent::consentSettings3P() const {
  return defaults_->dictionaryForKey(kGWLConsentSettings3PKey);
}

std::optional<platform::Dictionary> GWLAnalyticsConsent::consentSettings1P() const {
  return defaults_->dictionaryForKey(kGWLConsentSettingsKey);
}

std::optional<platform::Dictionary> GWLAnalyticsConsent::consentSettings1PStart() const {
  return defaults_->dictionaryForKey(kGWLConsentSettingsOnStartKey);
}

void GWLAnalyticsConsent::setConsentSettings1PStart(const std::optional<platform::Dictionary>& settings) {
  defaults_->setObject(settings ? platform::Object(*settings) : platform::Object(), kGWLConsentSettingsOnStartKey);
}

bool GWLAnalyticsConsent::deferredResetOnDeniedConsent() const {
  return defaults_->boolForKey(kGWLDeferredConsentResetKey);
}

void GWLAnalyticsConsent::removeStartUpConsentSettings() { defaults_->removeObjectForKey(kGWLConsentSettingsOnStartKey); }

void GWLAnalyticsConsent::removeDeferredResetOnDeniedConsent() {
  defaults_->removeObjectForKey(kGWLDeferredConsentResetKey);
}

// Holds lock_ while removing all six keys and clearing the utility, so the next setConsent finds
// source none and loads nothing.
void GWLAnalyticsConsent::clearConsent() {
  platform::MutexLock lock(lock_);
  for (const char* key : {kGWLConsentSourceKey, kGWLConsentSettings3PKey, kGWLConsentSettingsKey,
                          kGWLConsentSettingsOnStartKey, kGWLDeferredConsentResetKey, kGWLConsentSettingsTCFKey}) {
    defaults_->removeObjectForKey(key);
  }
  (void)defaults_->synchronize();  // as persistConsentSettings
  settings_->clearAllSettings();
}
