// GWLConsentSettingsUtil — the consent state every part of the library asks.
//
// One instance per process: the library's composition makes it (the entry
// class, the identity and the engine it composes are handed it, and the
// library's load call installs its change handler there), and whoever reads
// or changes consent is handed it by constructor. Only the composition asks
// for the process's instance (`processInstance`); a test makes its own.
//
// Four consent types, always in this order: "ad_storage", "analytics_storage",
// "ad_user_data", "ad_personalization". Values are the strings "granted" and
// "denied"; "eu_consent_policy" may stand for ad user data and ad
// personalisation when it comes from the Info dictionary. Comparisons ignore
// letter case: a value is denied when it is a string whose lower-case form is
// "denied", granted when it is "granted"; anything else (nil, numbers) is
// neither.
//
// The state: the current settings with the source that set them, the
// configuration's defaults, delegations and regional defaults, and one
// diagnostic digit per consent type. Sources (a lower number wins):
//
//   5    TCF consent strings            30   1P consent call
//   10   3P consent call                40   1P settings restored or handed over at start
//   20   3P settings restored; the      100  none (the initial value; after
//        Info dictionary's defaults          setConsentSettings(nullopt) or clearAllSettings)
//
// A source S may replace the current settings when S is not greater than the
// current source, or when S and the current source are 5 and 10 in either order.
//
// Diagnostic digits: 0 no information; 1 from the defaults; 2 ad user data
// delegated; 3 source 20; 4 source 40; 5 source 10 or 30; 7 source 5;
// 8 "eu_consent_policy"; 9 no value.
//
// The consent in force for stored data: an event is stored under the
// consent in force when it was logged, not when the worker queue gets to
// it. The entry class takes a `snapshot` where it puts each call in line (in
// call order with the consent calls, which change the state at once on the
// caller's thread), the call carries it to the worker queue, and what the
// call stores is made under `consentInForceFor` that snapshot. A snapshot
// taken before the engine applied the consent of its start (the Info
// dictionary's defaults, the consent handed over at start, the TCF strings
// and the configuration's defaults: `startConsentApplied`) stands for the
// state the start left, unless a consent call of the app came between the
// snapshot and the start; then whatever either of them denies is denied.
//
// One change handler, installed by the library's load call, is told after
// every change of the current settings, the defaults, the delegations or the
// regional defaults: on the thread that made the change, with the mutex
// released, so it may ask consent questions.
//
// Threading: the whole state lives under one mutex, held only while a method
// reads or changes it (never while it calls out), so any thread may ask and
// change, a question asked from inside a change's callbacks never deadlocks,
// and a read after a write on the same thread always sees the write. Every
// method applies at once, including those that only post their change in the
// platform's design (the setters, updates and clearing).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/foundation/config/GWLConsentNames.h"
#include "platform/core/Object.h"

inline constexpr const char* kGWLConsentValueEUConsentPolicy = "eu_consent_policy";

// The consent state at one moment, as what stores and sends data reads it.
// Immutable once taken; shared between threads.
struct GWLConsentSnapshot {
  std::string signals;      // as consentSignals
  std::string diagnostics;  // as consentDiagnostics
  bool adUserDataDenied = false;
  // Where it stands among the changes: the consent calls of the app (sources
  // 10 and 30) made before it, and whether the start's consent was applied.
  uint64_t consentCalls = 0;
  bool afterStartConsent = false;

  bool isAdStorageDenied() const;
  bool isAnalyticsStorageDenied() const;
};

// Consent sources.
inline constexpr int64_t kGWLConsentSourceTCF = 5;
inline constexpr int64_t kGWLConsentSource3P = 10;
inline constexpr int64_t kGWLConsentSource3PRestored = 20;
inline constexpr int64_t kGWLConsentSourceInfoDictionary = 20;
inline constexpr int64_t kGWLConsentSource1P = 30;
inline constexpr int64_t kGWLConsentSource1PRestored = 40;
inline constexpr int64_t kGWLConsentSourceNone = 100;

// Diagnostic digits.
inline constexpr int64_t kGWLConsentDiagnosticNone = 0;
inline constexpr int64_t kGWLConsentDiagnosticDefault = 1;
inline constexpr int64_t kGWLConsentDiagnosticDelegated = 2;
inline constexpr int64_t kGWLConsentDiagnosticSource20 = 3;
inline constexpr int64_t kGWLConsentDiagnosticSource40 = 4;
inline constexpr int64_t kGWLConsentDiagnosticSource10Or30 = 5;
inline constexpr int64_t kGWLConsentDiagnosticSource5 = 7;
inline constexpr int64_t kGWLConsentDiagnosticEUConsentPolicy = 8;
inline constexpr int64_t kGWLConsentDiagnosticNoValue = 9;

// Info dictionary keys of the consent defaults.
inline constexpr const char* kGWLDefaultAllowAdStorageInfoKey = "HALCYRA_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE";
inline constexpr const char* kGWLDefaultAllowAnalyticsStorageInfoKey =
    "HALCYRA_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE";
inline constexpr const char* kGWLDefaultAllowAdUserDataInfoKey = "HALCYRA_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA";
inline constexpr const char* kGWLDefaultAllowAdPersonalizationSignalsInfoKey =
    "HALCYRA_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS";

// '0' for a denied value, '1' for a granted one, '-' for anything else (also none).
char GWLConsentSignalCharacter(const std::optional<platform::Object>& value);

class GWLConsentSettingsUtil {
 public:
  using Settings = platform::Dictionary;

  // A state as a new process has it (diagnostics not made yet).
  GWLConsentSettingsUtil();
  ~GWLConsentSettingsUtil();
  GWLConsentSettingsUtil(const GWLConsentSettingsUtil&) = delete;
  GWLConsentSettingsUtil& operator=(const GWLConsentSettingsUtil&) = delete;

  // The process's one instance, made at the first call and never destroyed
  // (components may ask during exit). The library's composition asks for it
  // and hands it on; nothing else does.
  static std::shared_ptr<GWLConsentSettingsUtil> processInstance();
  // Tests: the instance the composition hands on from now on (null: a new
  // one at the next call). What was made before keeps the one it was handed.
  static void setProcessInstanceForTesting(std::shared_ptr<GWLConsentSettingsUtil> instance);

  // The four consent types in their order.
  const std::vector<std::string>& consentTypes() const;

  // Copies of the dictionaries; nullopt when unset.
  std::optional<Settings> consentSettings();
  std::optional<Settings> defaultSettings();
  std::optional<Settings> delegatedSettings();
  std::optional<Settings> regionalDefaults();
  int64_t consentSource();

  // Sets the source, then refreshes the diagnostics with the source applied.
  void setConsentSource(int64_t source);
  // Replaces the current settings; nullopt also sets the source to 100 and
  // refreshes the diagnostics with the source applied.
  void setConsentSettings(const std::optional<Settings>& settings);
  void setDefaultSettings(const std::optional<Settings>& settings);
  void setDelegatedSettings(const std::optional<Settings>& settings);
  void setRegionalDefaults(const std::optional<Settings>& settings);
  // Merges `settings` over the current ones (given values win); source and
  // diagnostics stay.
  void updateSettings(const Settings& settings);
  // The same merge, then the source := `source`, then each consent type of
  // `settings` gets the source's diagnostic digit (only once the diagnostics exist).
  void updateSettings(const Settings& settings, int64_t source);

  // The current "ad_storage" / "analytics_storage" value is denied (the
  // defaults are not consulted).
  bool isAdStorageDenied();
  bool isAnalyticsStorageDenied();
  // Ad user data: its own value ("eu_consent_policy" reads the regional
  // default, else denied); without one, the value of the consent type it is
  // delegated to when that has one; else its default.
  bool isAdUserDataDenied();
  // Ad personalisation: its own value ("eu_consent_policy" as above), else
  // its default; false for denied, true for granted, nullopt otherwise.
  std::optional<bool> adPersonalization();
  // `before` (an earlier answer of isAdUserDataDenied) differs from the present answer.
  bool didAdUserDataConsentChange(bool before);
  bool isConsentSourceHigherPriority(int64_t source);
  bool isConsentSourceEqualPriority(int64_t source);

  // Only the four consent-type keys of `dictionary`, values unchanged.
  Settings consentSettingsFromDictionary(const platform::Dictionary& dictionary) const;
  // The consent defaults of the app's Info dictionary (see the key table in
  // the implementation); a missing or unusable value contributes nothing.
  Settings consentSettingsFromPlist() const;
  Settings consentSettingsFromPlist(const platform::Dictionary& infoDictionary) const;

  // "G1" and the signal characters of the current "ad_storage" and
  // "analytics_storage" values, such as "G110".
  std::string consentSignals();
  // "1" and the four diagnostic digits after a refresh without the source, such as "17799".
  std::string consentDiagnostics();
  // Stores `digit` for `consentType`, making the diagnostics when missing.
  void setDiagnosticSource(int64_t digit, const std::string& consentType);
  // Removes "ad_personalization" from the current settings, when there, with diagnostic 0.
  void unsetAdPersonalization();
  // "ad_storage is granted. analytics_storage is denied." and, for each of
  // the other two types that has a current value, " ad_user_data is denied."
  std::string description();
  // Source 100; no current settings, defaults, delegations or regional
  // defaults; every diagnostic 0.
  void clearAllSettings();

  // Moves on with every change of the state (any setting, source, default,
  // delegation, regional default or diagnostic), under the state's mutex:
  // a reader that finds the count it read before asking has answers that
  // still hold. Costs one atomic read.
  uint64_t changeCount();
  // The consent in force now (taking it refreshes the diagnostics, as
  // consentDiagnostics does). Answers the same object until the state changes.
  std::shared_ptr<const GWLConsentSnapshot> snapshot();
  // What data a call made under `logged` (a snapshot taken when the call was
  // made) is stored under: `logged` itself once the start's consent had been
  // applied when it was taken; before that, the state the start left, or,
  // when a consent call came between `logged` and the start, the two with
  // every denial of either. Null `logged`: the consent in force now.
  std::shared_ptr<const GWLConsentSnapshot> consentInForceFor(
      const std::shared_ptr<const GWLConsentSnapshot>& logged);
  // The engine has applied the consent of its start (see the header comment);
  // snapshots taken from now on stand for themselves.
  void startConsentApplied();

  // Replaces the change handler (empty: none). It must return at once.
  void setChangeHandler(std::function<void()> handler);

 private:
  struct State;
  // Tells the change handler, if any; called with the mutex released.
  void notifyChange();

  const std::unique_ptr<State> state_;
};
