/*
 * Keeps the process's consent state (current settings with their source, defaults, delegations,
 * regional defaults and one diagnostic digit per type) in a State behind one mutex, and answers
 * consent questions from it. Each public method locks that mutex and works through State's
 * helpers. Every change ends in changed(), which drops the cached snapshot and moves the atomic
 * change count. Setters of the dictionaries then run notifyChange once the lock is released.
 * Snapshots freeze the signals, the diagnostics and the ad-user-data answer, and consentInForceFor
 * reconciles a snapshot taken before startConsentApplied with the one taken then.
 */
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"

#include <absl/base/thread_annotations.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>

#include "platform/env/AppEnvironment.h"
#include "platform/text/BooleanText.h"
#include "platform/util/Mutex.h"

namespace {

using Settings = platform::Dictionary;

// Info dictionary defaults: which key feeds which consent type, and whether
// the type takes "eu_consent_policy" and a number.
struct InfoDefault {
  const char* key;
  const char* consentType;
  // When false, an "eu_consent_policy" text under this row's key is dropped rather than stored or
  // read as a boolean.
  bool takesEUConsentPolicy;
  // When false, bool and number values are ignored and only text counts; the ad-personalisation
  // row is the only one with false.
  bool takesNumber;
};
// consentSettingsFromPlist walks these rows in order, and a row whose key is absent from the Info
// dictionary adds nothing.
constexpr InfoDefault kInfoDefaults[] = {
    {kGWLDefaultAllowAdStorageInfoKey, kGWLConsentTypeAdStorage, false, true},
    {kGWLDefaultAllowAnalyticsStorageInfoKey, kGWLConsentTypeAnalyticsStorage, false, true},
    {kGWLDefaultAllowAdUserDataInfoKey, kGWLConsentTypeAdUserData, true, true},
    {kGWLDefaultAllowAdPersonalizationSignalsInfoKey, kGWLConsentTypeAdPersonalization, true, false},
};

// Lowercases ASCII A–Z only and passes every other byte through, so "DENIED" becomes "denied".
std::string lowercased(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return lower;
}

// Null, or a value without a string form, never matches; `expected` is compared as given, so it
// must already be lower case.
bool isStringIgnoringCase(const platform::Object* value, const char* expected) {
  const std::string* text = value ? value->stringValue() : nullptr;
  return text && lowercased(*text) == expected;
}

bool isDenied(const platform::Object* value) { return isStringIgnoringCase(value, kGWLConsentStatusDenied); }
bool isGranted(const platform::Object* value) { return isStringIgnoringCase(value, kGWLConsentStatusGranted); }
bool isEUConsentPolicy(const platform::Object* value) {
  return isStringIgnoringCase(value, kGWLConsentValueEUConsentPolicy);
}

// Null when the dictionary is unset or lacks `key`; the pointer points into `settings`, so it
// holds only while that dictionary stays unchanged, which callers keep by holding the state's
// mutex.
const platform::Object* find(const std::optional<Settings>& settings, const std::string& key) {
  if (!settings) return nullptr;
  auto it = settings->find(key);
  return it == settings->end() ? nullptr : &it->second;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Source 5 gives 7, sources 10 and 30 give 5, 20 gives 3, 40 gives 4, and any other number, 100
// included, gives 0. The Info dictionary's source shares the value 20, so it also gives 3.
int64_t diagnosticDigitForSource(int64_t source) {
  switch (source) {
    case kGWLConsentSourceTCF: return kGWLConsentDiagnosticSource5;
    case kGWLConsentSource3P:
    case kGWLConsentSource1P: return kGWLConsentDiagnosticSource10Or30;
    case kGWLConsentSource3PRestored: return kGWLConsentDiagnosticSource20;
    case kGWLConsentSource1PRestored: return kGWLConsentDiagnosticSource40;
    default: return kGWLConsentDiagnosticNone;
  }
}

// The four consent types in their order.
const std::vector<std::string>& allConsentTypes() {
  // Allocated once and never freed, so the reference stays valid for callers running during static
  // destruction.
  static const std::vector<std::string>* types =
      new std::vector<std::string>{kGWLConsentTypeAdStorage, kGWLConsentTypeAnalyticsStorage,
                                   kGWLConsentTypeAdUserData, kGWLConsentTypeAdPersonalization};
  return *types;
}

// Where the signals show ad storage and analytics storage, and what shows a denial.
constexpr size_t kAdStorageSignalIndex = 2;
// Positions in the "G1"-prefixed signals text: index 2 is ad storage, index 3 analytics storage.
constexpr size_t kAnalyticsStorageSignalIndex = 3;
constexpr char kDeniedSignal = '0';

// A value as the description shows it: text as it is, anything else by its description.
std::string shownText(const platform::Object& value) {
  // A string shows as its bare text, so "denied" reads without quotes.
  if (const std::string* text = value.stringValue()) return *text;
  return value.description();
}

}  // namespace

// Every field except `changes` is read and written only under `mutex`, and every mutation ends
// with changed().
struct GWLConsentSettingsUtil::State {
  platform::Mutex mutex;
  std::optional<Settings> current ABSL_GUARDED_BY(mutex);
  std::optional<Settings> defaults ABSL_GUARDED_BY(mutex);
  std::optional<Settings> delegated ABSL_GUARDED_BY(mutex);
  std::optional<Settings> regional ABSL_GUARDED_BY(mutex);
  // Priority of whatever last set `current`; isHigherPriority compares candidates against it.
  int64_t source ABSL_GUARDED_BY(mutex) = kGWLConsentSourceNone;
  // Unset until first needed; resetDiagnosticSources makes it with all four types at 0.
  std::optional<std::map<std::string, int64_t>> diagnostics ABSL_GUARDED_BY(mutex);
  std::function<void()> changeHandler ABSL_GUARDED_BY(mutex);
  // The consent calls of the app so far; whether the engine's start applied
  // its consent, and the state it left then.
  uint64_t consentCalls ABSL_GUARDED_BY(mutex) = 0;
  // Set by startConsentApplied and never cleared; `atStart` holds the snapshot taken at that
  // moment and stays null before it.
  bool startApplied ABSL_GUARDED_BY(mutex) = false;
  std::shared_ptr<const GWLConsentSnapshot> atStart ABSL_GUARDED_BY(mutex);
  // The snapshot of the state as it is, until the next change.
  std::shared_ptr<const GWLConsentSnapshot> taken ABSL_GUARDED_BY(mutex);
  // Moved by every change; read without the mutex.
  std::atomic<uint64_t> changes{0};

  // A copy of one of the dictionaries, and its replacement, each under the mutex.
  std::optional<Settings> copyOf(std::optional<Settings> State::*dictionary) {
    // A copy, so the caller can use it after the lock is released.
    platform::MutexLock lock(mutex);
    return this->*dictionary;
  }
  // Used by the default, delegation and regional setters; changed() drops any cached snapshot
  // built from the old dictionary.
  void replace(std::optional<Settings> State::*dictionary, const std::optional<Settings>& settings) {
    platform::MutexLock lock(mutex);
    this->*dictionary = settings;
    changed();
  }

  // ---- the steps that work on the state with the mutex held ----

  // Every change of the state: the snapshot taken before it no longer holds,
  // and the change count moves (under the mutex, so that a reader who sees
  // the new count and then asks, under the mutex, sees the whole change).
  void changed() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    // Without the reset, snapshot() would keep answering a snapshot of the old state.
    taken.reset();
    changes.fetch_add(1, std::memory_order_acq_rel);
  }

  // With ad_storage "granted" and analytics_storage "Denied" the text is "G110"; an unset or
  // non-string value gives '-', as in "G1-0".
  std::string signals() const ABSL_SHARED_LOCKS_REQUIRED(mutex) {
    std::string text = "G1";
    text += signal(kGWLConsentTypeAdStorage);
    text += signal(kGWLConsentTypeAnalyticsStorage);
    return text;
  }

  // Refreshes without the source, so a set type keeps its digit unless it holds
  // "eu_consent_policy". With both storage types set by TCF (digit 7) and the other two unset,
  // undelegated and without defaults, the text is "17799".
  std::string diagnosticsText() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    refreshDiagnosticSources(false);
    std::string text = "1";
    for (const auto& type : allConsentTypes()) text += std::to_string((*diagnostics)[type]);
    return text;
  }

  // Built only when nothing is cached. Building refreshes the diagnostics, which rewrites
  // `diagnostics` without calling changed(), so the new snapshot stays cached.
  std::shared_ptr<const GWLConsentSnapshot> snapshot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    if (!taken) {
      auto made = std::make_shared<GWLConsentSnapshot>();
      made->signals = signals();
      made->diagnostics = diagnosticsText();
      made->adUserDataDenied = isAdUserDataDenied();
      made->consentCalls = consentCalls;
      made->afterStartConsent = startApplied;
      taken = std::move(made);
    }
    return taken;
  }

  // A value of "eu_consent_policy" read through the regional default of
  // `consentType`, else as denied.
  platform::Object resolvedEUConsentPolicy(const std::string& consentType) const ABSL_SHARED_LOCKS_REQUIRED(mutex) {
    // Returns the regional entry as it is, whatever its kind; without one the answer is the denied
    // string.
    if (const platform::Object* regionalValue = find(regional, consentType)) return *regionalValue;
    return platform::Object(kGWLConsentStatusDenied);
  }

  char signal(const std::string& consentType) const ABSL_SHARED_LOCKS_REQUIRED(mutex) {
    const platform::Object* value = find(current, consentType);
    return GWLConsentSignalCharacter(value ? std::optional<platform::Object>(*value) : std::nullopt);
  }

  // A type's value as the description shows it; an unset type (only the
  // storage types are shown unset) shows as granted.
  std::string shown(const std::string& consentType) const ABSL_SHARED_LOCKS_REQUIRED(mutex) {
    // Unset shows as granted; description() asks for the storage types always and for the other
    // two only when set.
    const platform::Object* value = find(current, consentType);
    if (!value) return kGWLConsentStatusGranted;
    const bool mayTakePolicy =
        consentType == kGWLConsentTypeAdUserData || consentType == kGWLConsentTypeAdPersonalization;
    // Only these two types resolve the policy: ad_user_data "eu_consent_policy" with regional
    // "granted" shows "granted (eu_consent_policy)", and without a regional entry "denied
    // (eu_consent_policy)".
    if (mayTakePolicy && isEUConsentPolicy(value)) {
      return shownText(resolvedEUConsentPolicy(consentType)) + " (" + kGWLConsentValueEUConsentPolicy + ")";
    }
    return shownText(*value);
  }

  bool isAdUserDataDenied() const ABSL_SHARED_LOCKS_REQUIRED(mutex) {
    const platform::Object* value = find(current, kGWLConsentTypeAdUserData);
    platform::Object resolved;
    // A policy value is replaced before the null check, so it never falls through to delegation or
    // defaults.
    if (isEUConsentPolicy(value)) {
      resolved = resolvedEUConsentPolicy(kGWLConsentTypeAdUserData);
      value = &resolved;
    }
    if (!value) {
      // The delegated entry names another type whose current value decides: delegated
      // {"ad_user_data": "ad_storage"} with current ad_storage "DENIED" gives true. Without such a
      // value the default decides, and no default gives false.
      const platform::Object* delegate = find(delegated, kGWLConsentTypeAdUserData);
      const std::string* delegateType = delegate ? delegate->stringValue() : nullptr;
      if (const platform::Object* delegateValue = delegateType ? find(current, *delegateType) : nullptr) {
        return isDenied(delegateValue);
      }
      value = find(defaults, kGWLConsentTypeAdUserData);
    }
    return isDenied(value);
  }

  std::optional<bool> adPersonalization() const ABSL_SHARED_LOCKS_REQUIRED(mutex) {
    const platform::Object* value = find(current, kGWLConsentTypeAdPersonalization);
    platform::Object resolved;
    if (isEUConsentPolicy(value)) {
      resolved = resolvedEUConsentPolicy(kGWLConsentTypeAdPersonalization);
      value = &resolved;
    }
    if (!value) value = find(defaults, kGWLConsentTypeAdPersonalization);
    // A value neither granted nor denied, such as a number or an absent default, gives nullopt.
    if (isDenied(value)) return false;
    if (isGranted(value)) return true;
    return std::nullopt;
  }

  void resetDiagnosticSources() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    diagnostics.emplace();
    for (const auto& type : allConsentTypes()) (*diagnostics)[type] = kGWLConsentDiagnosticNone;
  }

  // A set type keeps its digit, or takes the source's digit when `applySource`, and a policy value
  // on ad user data or ad personalisation shows 8. An unset type shows 2 when ad user data is
  // delegated, 1 when a non-storage default exists, else 9; storage types never show 1.
  void refreshDiagnosticSources(bool applySource) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    if (!diagnostics) resetDiagnosticSources();
    for (const auto& type : allConsentTypes()) {
      int64_t digit = (*diagnostics)[type];
      if (const platform::Object* value = find(current, type)) {
        if (applySource) digit = diagnosticDigitForSource(source);
        const bool mayTakePolicy = type == kGWLConsentTypeAdUserData || type == kGWLConsentTypeAdPersonalization;
        (*diagnostics)[type] = mayTakePolicy && isEUConsentPolicy(value) ? kGWLConsentDiagnosticEUConsentPolicy : digit;
      } else if (type == kGWLConsentTypeAdUserData && find(delegated, type)) {
        (*diagnostics)[type] = kGWLConsentDiagnosticDelegated;
      } else if (find(defaults, type) && !endsWith(type, "_storage")) {
        (*diagnostics)[type] = kGWLConsentDiagnosticDefault;
      } else {
        (*diagnostics)[type] = kGWLConsentDiagnosticNoValue;
      }
    }
  }

  // Given keys overwrite and others stay; an unset `current` becomes an empty dictionary first, so
  // even an empty merge leaves it set.
  void merge(const Settings& settings) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    if (!current) current.emplace();
    for (const auto& [key, value] : settings) (*current)[key] = value;
  }

  // Source 100 and no settings, defaults, delegations or regional defaults.
  void clear() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    // Diagnostics are left as they are; clearAllSettings resets them separately.
    source = kGWLConsentSourceNone;
    current.reset();
    defaults.reset();
    delegated.reset();
    regional.reset();
  }

  // With source 10, candidates 5 and 10 qualify but 20 and 30 do not; with source 5, candidate 10
  // qualifies only through isEqualPriority.
  bool isHigherPriority(int64_t candidate) const ABSL_SHARED_LOCKS_REQUIRED(mutex) {
    return candidate <= source || isEqualPriority(candidate);
  }

  bool isEqualPriority(int64_t candidate) const ABSL_SHARED_LOCKS_REQUIRED(mutex) {
    return (candidate == kGWLConsentSourceTCF && source == kGWLConsentSource3P) ||
           (candidate == kGWLConsentSource3P && source == kGWLConsentSourceTCF);
  }
};

// Diagnostics stay unset until first needed.
GWLConsentSettingsUtil::GWLConsentSettingsUtil() : state_(std::make_unique<State>()) {}

GWLConsentSettingsUtil::~GWLConsentSettingsUtil() = default;

namespace {

struct ProcessInstance {
  platform::Mutex mutex;
  std::shared_ptr<GWLConsentSettingsUtil> instance ABSL_GUARDED_BY(mutex);
};

// The slot is never destroyed, so processInstance stays callable during exit.
ProcessInstance& processInstanceSlot() {
  static auto* slot = new ProcessInstance();  // never destroyed: components may ask during exit
  return *slot;
}

}  // namespace

std::shared_ptr<GWLConsentSettingsUtil> GWLConsentSettingsUtil::processInstance() {
  ProcessInstance& slot = processInstanceSlot();
  platform::MutexLock lock(slot.mutex);
  // Made under the slot's mutex, so concurrent first calls share one instance.
  if (!slot.instance) slot.instance = std::make_shared<GWLConsentSettingsUtil>();
  return slot.instance;
}

void GWLConsentSettingsUtil::setProcessInstanceForTesting(std::shared_ptr<GWLConsentSettingsUtil> instance) {
  ProcessInstance& slot = processInstanceSlot();
  platform::MutexLock lock(slot.mutex);
  // Null empties the slot so the next call makes a new instance; holders of the old one keep it.
  slot.instance = std::move(instance);
}

// Uses the same case-insensitive checks: "GRANTED" gives '1', a number or none gives '-'.
char GWLConsentSignalCharacter(const std::optional<platform::Object>& value) {
  const platform::Object* object = value ? &*value : nullptr;
  if (isDenied(object)) return '0';
  if (isGranted(object)) return '1';
  return '-';
}

const std::vector<std::string>& GWLConsentSettingsUtil::consentTypes() const { return allConsentTypes(); }

std::optional<Settings> GWLConsentSettingsUtil::consentSettings() { return state_->copyOf(&State::current); }

std::optional<Settings> GWLConsentSettingsUtil::defaultSettings() { return state_->copyOf(&State::defaults); }

std::optional<Settings> GWLConsentSettingsUtil::delegatedSettings() { return state_->copyOf(&State::delegated); }

std::optional<Settings> GWLConsentSettingsUtil::regionalDefaults() { return state_->copyOf(&State::regional); }

int64_t GWLConsentSettingsUtil::consentSource() {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  return s.source;
}

void GWLConsentSettingsUtil::setConsentSource(int64_t source) {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  s.source = source;
  // With the source applied, every set type takes the new source's digit, except policy values,
  // which show 8.
  s.refreshDiagnosticSources(true);
  s.changed();
}

void GWLConsentSettingsUtil::setConsentSettings(const std::optional<Settings>& settings) {
  {
    State& s = *state_;
    platform::MutexLock lock(s.mutex);
    // Both the count move and the assignment happen under the lock, so readers never see one
    // without the other.
    s.changed();
    s.current = settings;
    // A replacement that is set keeps the old source and the old digits; only nullopt resets the
    // source to 100 and recomputes the digits.
    if (!settings) {
      s.source = kGWLConsentSourceNone;
      s.refreshDiagnosticSources(true);
    }
  }
  // Runs after the lock's scope ends, so the handler may ask consent questions.
  notifyChange();
}

void GWLConsentSettingsUtil::setDefaultSettings(const std::optional<Settings>& settings) {
  state_->replace(&State::defaults, settings);
  notifyChange();
}

void GWLConsentSettingsUtil::setDelegatedSettings(const std::optional<Settings>& settings) {
  state_->replace(&State::delegated, settings);
  notifyChange();
}

void GWLConsentSettingsUtil::setRegionalDefaults(const std::optional<Settings>& settings) {
  state_->replace(&State::regional, settings);
  notifyChange();
}

void GWLConsentSettingsUtil::updateSettings(const Settings& settings) {
  {
    State& s = *state_;
    platform::MutexLock lock(s.mutex);
    s.merge(settings);
    s.changed();
  }
  notifyChange();
}

// Merging {"ad_storage": "denied"} with source 10 sets the source to 10, counts one consent call
// and, once the diagnostics exist, gives ad_storage digit 5 while the other types keep theirs.
void GWLConsentSettingsUtil::updateSettings(const Settings& settings, int64_t source) {
  {
    State& s = *state_;
    platform::MutexLock lock(s.mutex);
    s.merge(settings);
    s.source = source;
    s.changed();
    // The app's consent calls (the TCF strings come from the platform's store,
    // read by the library at its own times).
    if (source == kGWLConsentSource3P || source == kGWLConsentSource1P) ++s.consentCalls;
    // Without diagnostics nothing is stored here; the first refresh derives every digit from the
    // state instead.
    if (s.diagnostics) {
      const int64_t digit = diagnosticDigitForSource(source);
      for (const auto& type : consentTypes()) {
        if (settings.count(type)) (*s.diagnostics)[type] = digit;
      }
    }
  }
  notifyChange();
}

void GWLConsentSettingsUtil::setChangeHandler(std::function<void()> handler) {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  s.changeHandler = std::move(handler);
}

// The handler is copied under the lock and run after it, so it may call back into this object, and
// a concurrent setChangeHandler does not cut short a running call.
void GWLConsentSettingsUtil::notifyChange() {
  std::function<void()> handler;
  {
    State& s = *state_;
    platform::MutexLock lock(s.mutex);
    handler = s.changeHandler;
  }
  if (handler) handler();
}

bool GWLConsentSettingsUtil::isAdStorageDenied() {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  // Only the current value counts: unset, or a default alone, gives false.
  return isDenied(find(s.current, kGWLConsentTypeAdStorage));
}

bool GWLConsentSettingsUtil::isAnalyticsStorageDenied() {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  return isDenied(find(s.current, kGWLConsentTypeAnalyticsStorage));
}

bool GWLConsentSettingsUtil::isAdUserDataDenied() {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  return s.isAdUserDataDenied();
}

std::optional<bool> GWLConsentSettingsUtil::adPersonalization() {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  return s.adPersonalization();
}

// `before` is compared with the present answer only; a change that flipped twice in between reads
// as no change.
bool GWLConsentSettingsUtil::didAdUserDataConsentChange(bool before) { return before != isAdUserDataDenied(); }

bool GWLConsentSettingsUtil::isConsentSourceHigherPriority(int64_t source) {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  return s.isHigherPriority(source);
}

bool GWLConsentSettingsUtil::isConsentSourceEqualPriority(int64_t source) {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  return s.isEqualPriority(source);
}

Settings GWLConsentSettingsUtil::consentSettingsFromDictionary(const platform::Dictionary& dictionary) const {
  Settings kept;
  for (const auto& type : consentTypes()) {
    // Keys other than the four types are dropped, and a value is kept even when it is neither
    // granted nor denied.
    if (auto it = dictionary.find(type); it != dictionary.end()) kept.emplace(type, it->second);
  }
  return kept;
}

Settings GWLConsentSettingsUtil::consentSettingsFromPlist() const {
  auto environment = platform::AppEnvironment::shared();
  // Without an app environment there are no defaults.
  return environment ? consentSettingsFromPlist(environment->infoDictionary()) : Settings();
}

Settings GWLConsentSettingsUtil::consentSettingsFromPlist(const platform::Dictionary& infoDictionary) const {
  Settings settings;
  for (const InfoDefault& entry : kInfoDefaults) {
    auto it = infoDictionary.find(entry.key);
    if (it == infoDictionary.end()) continue;
    const platform::Object& value = it->second;
    std::optional<bool> allowed;
    // Text is checked for the policy first; rows that don't take it skip the key rather than parse
    // the text as a boolean.
    if (const std::string* text = value.stringValue()) {
      if (isEUConsentPolicy(&value)) {
        if (entry.takesEUConsentPolicy) settings[entry.consentType] = kGWLConsentValueEUConsentPolicy;
        continue;
      }
      allowed = platform::booleanValueOfText(*text);
    } else if (entry.takesNumber && value.isBool()) {
      allowed = *value.boolValue();
    } else if (entry.takesNumber && value.isNumber()) {
      allowed = *value.numberValue() != 0;
    }
    // A true ad-storage entry stores "granted" under ad_storage.
    if (allowed) settings[entry.consentType] = *allowed ? kGWLConsentStatusGranted : kGWLConsentStatusDenied;
  }
  return settings;
}

std::string GWLConsentSettingsUtil::consentSignals() {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  return s.signals();
}

std::string GWLConsentSettingsUtil::consentDiagnostics() {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  return s.diagnosticsText();
}

void GWLConsentSettingsUtil::setDiagnosticSource(int64_t digit, const std::string& consentType) {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  if (!s.diagnostics) s.resetDiagnosticSources();
  (*s.diagnostics)[consentType] = digit;
  s.changed();
}

void GWLConsentSettingsUtil::unsetAdPersonalization() {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  // Absent means no change, so changed() is skipped and a cached snapshot stays valid.
  if (!find(s.current, kGWLConsentTypeAdPersonalization)) return;
  s.current->erase(kGWLConsentTypeAdPersonalization);
  if (!s.diagnostics) s.resetDiagnosticSources();
  (*s.diagnostics)[kGWLConsentTypeAdPersonalization] = kGWLConsentDiagnosticNone;
  s.changed();
}

// With ad_storage unset, analytics_storage "denied" and ad_user_data "granted": "ad_storage is
// granted. analytics_storage is denied. ad_user_data is granted."
std::string GWLConsentSettingsUtil::description() {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  std::string text = std::string(kGWLConsentTypeAdStorage) + " is " + s.shown(kGWLConsentTypeAdStorage) + ". " +
                     kGWLConsentTypeAnalyticsStorage + " is " + s.shown(kGWLConsentTypeAnalyticsStorage) + ".";
  for (const char* type : {kGWLConsentTypeAdUserData, kGWLConsentTypeAdPersonalization}) {
    if (find(s.current, type)) text += std::string(" ") + type + " is " + s.shown(type) + ".";
  }
  return text;
}

void GWLConsentSettingsUtil::clearAllSettings() {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  s.clear();
  // Unlike clear(), every digit is reset to 0 here.
  s.resetDiagnosticSources();
  s.changed();
}

// The acquire load pairs with changed()'s acq_rel increment, so a reader that sees the new count
// and then locks sees the whole change.
uint64_t GWLConsentSettingsUtil::changeCount() { return state_->changes.load(std::memory_order_acquire); }

std::shared_ptr<const GWLConsentSnapshot> GWLConsentSettingsUtil::snapshot() {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  return s.snapshot();
}

std::shared_ptr<const GWLConsentSnapshot> GWLConsentSettingsUtil::consentInForceFor(
    const std::shared_ptr<const GWLConsentSnapshot>& logged) {
  // Null means no snapshot travelled with the call, so the state as it is now stands in.
  if (!logged) return snapshot();
  // Taken after the start's consent, so it already stands for itself.
  if (logged->afterStartConsent) return logged;
  std::shared_ptr<const GWLConsentSnapshot> start;
  {
    State& s = *state_;
    platform::MutexLock lock(s.mutex);
    start = s.atStart;
  }
  // Still before the start's consent: the call's own.
  if (!start) return logged;
  // No consent call came between: the start's consent was in force.
  if (logged->consentCalls == start->consentCalls) return start;
  // Which of the calls before the start the call came after is known, but
  // not what the start would have made of the state it saw: whatever the
  // call's state or the start's denies is denied.
  auto merged = std::make_shared<GWLConsentSnapshot>(*start);
  // Only the two storage characters merge, each turning '0' when `logged` denies: start "G111" and
  // logged "G101" give "G101". Diagnostics stay the start's.
  for (size_t index : {kAdStorageSignalIndex, kAnalyticsStorageSignalIndex}) {
    if (logged->signals.size() > index && logged->signals[index] == kDeniedSignal && merged->signals.size() > index) {
      merged->signals[index] = kDeniedSignal;
    }
  }
  // Denied when either snapshot denies; the merged snapshot carries the call's own count of
  // consent calls.
  merged->adUserDataDenied = start->adUserDataDenied || logged->adUserDataDenied;
  merged->consentCalls = logged->consentCalls;
  return merged;
}

// changed() runs before snapshot(), so a cached snapshot with afterStartConsent false is discarded
// and `atStart` records true.
void GWLConsentSettingsUtil::startConsentApplied() {
  State& s = *state_;
  platform::MutexLock lock(s.mutex);
  s.startApplied = true;
  s.changed();
  s.atStart = s.snapshot();
}

// A signals text shorter than three characters reads as not denied.
bool GWLConsentSnapshot::isAdStorageDenied() const {
  return signals.size() > kAdStorageSignalIndex && signals[kAdStorageSignalIndex] == kDeniedSignal;
}

bool GWLConsentSnapshot::isAnalyticsStorageDenied() const {
  return signals.size() > kAnalyticsStorageSignalIndex && signals[kAnalyticsStorageSignalIndex] == kDeniedSignal;
}
