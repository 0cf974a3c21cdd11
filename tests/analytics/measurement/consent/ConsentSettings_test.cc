/*
 * Tests the consent state that the tests reach through consentState(). The first checks map type,
 * status and signal values to names and characters, and check which consent source may replace
 * another. The rest check the strings and answers derived from four inputs: own settings,
 * defaults, delegations and regional defaults. Those outputs are the signals string, the
 * five-character diagnostics, the denial answers, the description, the Info-dictionary defaults,
 * change notifications and snapshots. Table tests call resetConsent() per case where earlier state
 * would otherwise carry over. Snapshot resolution depends on startConsentApplied() being called
 * after the start's own consent is set.
 */
#include <gtest/gtest.h>

#include "analytics/measurement/MeasurementTestSupport.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"

namespace measurement_test {
namespace {

using platform::Dictionary;
using platform::Object;

// The fixture adds nothing of its own; consentState(), resetConsent() and environmentWith() are
// used unqualified from MeasurementTest or its support header.
class ConsentSettingsTest : public MeasurementTest {};

TEST_F(ConsentSettingsTest, NamesOfTypesStatusesAndSignals) {
  // Type numbers 1 to 4 each have a name; 0 and 5 fall outside that range and give empty text
  // rather than failing.
  EXPECT_EQ(GWLConsentTypeName(1), "ad_storage");
  EXPECT_EQ(GWLConsentTypeName(2), "analytics_storage");
  EXPECT_EQ(GWLConsentTypeName(3), "ad_user_data");
  EXPECT_EQ(GWLConsentTypeName(4), "ad_personalization");
  EXPECT_EQ(GWLConsentTypeName(0), "");
  EXPECT_EQ(GWLConsentTypeName(5), "");
  // Only statuses 1 and 2 are named; 3 gives empty text.
  EXPECT_EQ(GWLConsentStatusName(1), "granted");
  EXPECT_EQ(GWLConsentStatusName(2), "denied");
  EXPECT_EQ(GWLConsentStatusName(3), "");
  // Text is compared without regard to case, so "DENIED" and "Granted" still map to '0' and '1'.
  // Other text, a number or no value at all gives '-'.
  EXPECT_EQ(GWLConsentSignalCharacter(Object("denied")), '0');
  EXPECT_EQ(GWLConsentSignalCharacter(Object("DENIED")), '0');
  EXPECT_EQ(GWLConsentSignalCharacter(Object("Granted")), '1');
  EXPECT_EQ(GWLConsentSignalCharacter(Object("eu_consent_policy")), '-');
  EXPECT_EQ(GWLConsentSignalCharacter(Object(1)), '-');
  EXPECT_EQ(GWLConsentSignalCharacter(std::nullopt), '-');
}

// A '1' at column i means new source sources[i] may replace the current one. Lower numbers win, a
// source may replace itself, and 5 and 10 may replace each other. With current 30, row "111100"
// admits 5, 10, 20 and 30 and keeps out 40 and 100.
TEST_F(ConsentSettingsTest, PriorityMatrix) {
  // Rows: the current source; columns: the new source, in the order of `sources`.
  const int64_t sources[] = {5, 10, 20, 30, 40, 100};
  // Each row is keyed by the current source, so at() fails loudly if sources and rows ever fall
  // out of step.
  const std::map<int64_t, std::string> mayReplace = {
      {5, "110000"}, {10, "110000"}, {20, "111000"}, {30, "111100"}, {40, "111110"}, {100, "111111"},
  };
  for (int64_t current : sources) {
    // Setting the source alone is enough; the priority answers read no settings.
    consentState().setConsentSource(current);
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(consentState().isConsentSourceHigherPriority(sources[i]), mayReplace.at(current)[i] == '1')
          << "current " << current << ", new " << sources[i];
      // Equal priority holds only between the distinct pair 5 and 10, not for a source compared
      // with itself. Current 20 against new 20 is higher priority but not equal.
      const bool equal = (current == 5 && sources[i] == 10) || (current == 10 && sources[i] == 5);
      EXPECT_EQ(consentState().isConsentSourceEqualPriority(sources[i]), equal);
    }
  }
}

// The signals string is "G1" followed by one character for ad_storage and one for
// analytics_storage. ad_user_data is not shown: "G1-1" comes from analytics granted, and its
// denied ad_user_data leaves no trace.
TEST_F(ConsentSettingsTest, SignalsReadOnlyTheCurrentStorageValues) {
  struct Case {
    std::optional<Dictionary> current;
    std::string signals;
  } cases[] = {
      {std::nullopt, "G1--"},
      {Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "denied"}}, "G110"},
      {Dictionary{{"ad_storage", "DENIED"}}, "G10-"},
      {Dictionary{{"analytics_storage", "granted"}, {"ad_user_data", "denied"}}, "G1-1"},
  };
  // Both defaults are denied, yet the empty case still reads "G1--" rather than "G100", so
  // defaults never feed the signals.
  consentState().setDefaultSettings(Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}});
  for (const auto& c : cases) {
    // Each case replaces the whole settings, so no reset is needed between cases.
    consentState().setConsentSettings(c.current);
    EXPECT_EQ(consentState().consentSignals(), c.signals);
  }
}

// After the leading 1, each digit belongs to one type in the order ad_storage, analytics_storage,
// ad_user_data, ad_personalization. A type with its own value takes a digit from the source: 5
// gives 7, 10 and 30 give 5, 20 gives 3, 40 gives 4. An absent type gives 9. In the last case
// ad_storage cannot hold "eu_consent_policy" and keeps the source's 3, giving "13988".
TEST_F(ConsentSettingsTest, DiagnosticsFollowTheSourceThenTheRefreshRule) {
  struct Case {
    int64_t source;
    Dictionary current;
    std::optional<Dictionary> defaults;
    std::optional<Dictionary> delegations;
    std::string diagnostics;
  } cases[] = {
      {5, {{"ad_storage", "granted"}, {"analytics_storage", "denied"}}, std::nullopt, std::nullopt, "17799"},
      {10, {{"ad_storage", "granted"}}, std::nullopt, std::nullopt, "15999"},
      {30, {{"ad_user_data", "granted"}}, std::nullopt, std::nullopt, "19959"},
      {20, {{"ad_personalization", "denied"}}, std::nullopt, std::nullopt, "19993"},
      {40, {{"analytics_storage", "granted"}}, std::nullopt, std::nullopt, "19499"},
      // Without own values: ad user data delegated (2), defaults count only for
      // the types that do not end in "_storage" (1), else no value (9).
      {30, {{"ad_storage", "denied"}},
       Dictionary{{"analytics_storage", "granted"}, {"ad_user_data", "denied"}, {"ad_personalization", "granted"}},
       Dictionary{{"ad_user_data", "ad_storage"}}, "15921"},
      {30, {{"ad_storage", "denied"}}, Dictionary{{"ad_user_data", "denied"}}, std::nullopt, "15919"},
      // "eu_consent_policy" shows as 8 for the two types that may hold it.
      {20, {{"ad_storage", "eu_consent_policy"}, {"ad_user_data", "EU_Consent_Policy"},
            {"ad_personalization", "eu_consent_policy"}}, std::nullopt, std::nullopt, "13988"},
  };
  for (const auto& c : cases) {
    // Each case starts from a reset state so only its own setters shape the digits.
    resetConsent();
    consentState().setDefaultSettings(c.defaults);
    consentState().setDelegatedSettings(c.delegations);
    consentState().setConsentSettings(c.current);
    // The source is set after the settings, yet it still decides the digits of the types that have
    // own values, as every expected string shows.
    consentState().setConsentSource(c.source);
    EXPECT_EQ(consentState().consentDiagnostics(), c.diagnostics) << "source " << c.source;
  }
}

// Covers three things. An update merges into the existing settings and marks only the types it
// names. A source-less update leaves source and digits as they are. Replacing or clearing the
// settings rebuilds every digit.
TEST_F(ConsentSettingsTest, UpdatesMergeAndMarkOnlyTheGivenTypesOnceTheDiagnosticsExist) {
  // Before anything made the diagnostics, an update writes no digit.
  consentState().updateSettings(Dictionary{{"ad_storage", "granted"}}, 30);
  // Right after setup, source 30 leaves a 0 for ad_storage, not the 5 that source 30 gives in the
  // diagnostics test.
  EXPECT_EQ(consentState().consentDiagnostics(), "10999");
  // The merge keeps ad_storage and adds analytics_storage. Only the new type gets the 7 that
  // source 5 gives, so ad_storage keeps its 0.
  consentState().updateSettings(Dictionary{{"analytics_storage", "denied"}}, 5);
  EXPECT_EQ(consentState().consentSource(), 5);
  EXPECT_EQ(consentState().consentSettings(), (Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "denied"}}));
  EXPECT_EQ(consentState().consentDiagnostics(), "10799");
  // Without a source, the merge leaves the source and the digits alone.
  consentState().updateSettings(Dictionary{{"ad_storage", "denied"}});
  EXPECT_EQ(consentState().consentSource(), 5);
  EXPECT_EQ(consentState().consentSettings()->at("ad_storage"), Object("denied"));
  EXPECT_EQ(consentState().consentDiagnostics(), "10799");
  // After setDiagnosticSource(3, ...), setting the settings anew gives that type the digit 3. The
  // storage types, no longer present, fall back to 9.
  consentState().setDiagnosticSource(3, "ad_personalization");
  consentState().setConsentSettings(Dictionary{{"ad_personalization", "granted"}});
  EXPECT_EQ(consentState().consentDiagnostics(), "19993");
  // Removing the only remaining type leaves an empty dictionary, not no dictionary, and turns its
  // digit back to 9.
  consentState().unsetAdPersonalization();
  EXPECT_EQ(consentState().consentSettings(), Dictionary());
  EXPECT_EQ(consentState().consentDiagnostics(), "19999");
  // No settings at all: source 100 again.
  consentState().setConsentSettings(std::nullopt);
  EXPECT_EQ(consentState().consentSource(), 100);
  consentState().setDefaultSettings(Dictionary{{"ad_personalization", "denied"}});
  // Clearing everything drops the defaults as well and leaves source 100 with all four digits at
  // 9.
  consentState().clearAllSettings();
  EXPECT_EQ(consentState().defaultSettings(), std::nullopt);
  EXPECT_EQ(consentState().consentSource(), 100);
  EXPECT_EQ(consentState().consentDiagnostics(), "19999");
}

// ad_user_data is decided in this order: own value, then the delegate's own value, then the
// default. "eu_consent_policy" reads the regional default, else counts as denied. Non-text own
// values block the fallback. The last case shows this: ad_user_data 1 with a denied default
// answers not denied, and true for ad_personalization answers no value.
TEST_F(ConsentSettingsTest, AdUserDataAndAdPersonalization) {
  struct Case {
    std::optional<Dictionary> current;
    std::optional<Dictionary> defaults;
    std::optional<Dictionary> delegations;
    std::optional<Dictionary> regional;
    bool adUserDataDenied;
    std::optional<bool> adPersonalization;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
      {Dictionary{{"ad_user_data", "denied"}, {"ad_personalization", "granted"}}, std::nullopt, std::nullopt,
       std::nullopt, true, true},
      {Dictionary{{"ad_user_data", "Granted"}, {"ad_personalization", "DENIED"}}, std::nullopt, std::nullopt,
       std::nullopt, false, false},
      // Delegated to a denied "ad_storage".
      {Dictionary{{"ad_storage", "denied"}}, std::nullopt, Dictionary{{"ad_user_data", "ad_storage"}}, std::nullopt,
       true, std::nullopt},
      // The delegate's value wins over the default.
      {Dictionary{{"ad_storage", "granted"}}, Dictionary{{"ad_user_data", "denied"}},
       Dictionary{{"ad_user_data", "ad_storage"}}, std::nullopt, false, std::nullopt},
      // A delegate without a value falls back to the default.
      {Dictionary{}, Dictionary{{"ad_user_data", "denied"}, {"ad_personalization", "denied"}},
       Dictionary{{"ad_user_data", "ad_storage"}}, std::nullopt, true, false},
      // "eu_consent_policy" reads the regional default, else counts as denied.
      {Dictionary{{"ad_user_data", "EU_CONSENT_POLICY"}, {"ad_personalization", "eu_consent_policy"}}, std::nullopt,
       std::nullopt, std::nullopt, true, false},
      {Dictionary{{"ad_user_data", "eu_consent_policy"}, {"ad_personalization", "eu_consent_policy"}},
       Dictionary{{"ad_user_data", "denied"}}, std::nullopt,
       Dictionary{{"ad_user_data", "granted"}, {"ad_personalization", "granted"}}, false, true},
      // A value that is no text is neither denied nor granted.
      {Dictionary{{"ad_user_data", 1}, {"ad_personalization", true}}, Dictionary{{"ad_user_data", "denied"}},
       std::nullopt, std::nullopt, false, std::nullopt},
  };
  // The index only labels failures so a broken row can be found.
  int index = 0;
  for (const auto& c : cases) {
    resetConsent();
    // The four inputs are set one after another after a reset. Each setter is given the case's
    // value even when it is nullopt, so no input from an earlier case survives.
    consentState().setConsentSettings(c.current);
    consentState().setDefaultSettings(c.defaults);
    consentState().setDelegatedSettings(c.delegations);
    consentState().setRegionalDefaults(c.regional);
    // Delegation reaches only ad_user_data here. ad_personalization stays nullopt in the delegated
    // rows unless it has its own default.
    EXPECT_EQ(consentState().isAdUserDataDenied(), c.adUserDataDenied) << "case " << index;
    EXPECT_EQ(consentState().adPersonalization(), c.adPersonalization) << "case " << index;
    // Right after a reset this answers true in every case, whichever value is passed.
    EXPECT_EQ(consentState().didAdUserDataConsentChange(!c.adUserDataDenied), true);
    ++index;
  }
  // The storage questions never consult the defaults.
  resetConsent();
  // Denied defaults alone leave both storage answers false, so these two answers read only own
  // settings.
  consentState().setDefaultSettings(Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}});
  EXPECT_FALSE(consentState().isAdStorageDenied());
  EXPECT_FALSE(consentState().isAnalyticsStorageDenied());
  // "Denied" in mixed case still counts, matching the case-insensitive signal reading.
  consentState().setConsentSettings(Dictionary{{"ad_storage", "Denied"}, {"analytics_storage", "denied"}});
  EXPECT_TRUE(consentState().isAdStorageDenied());
  EXPECT_TRUE(consentState().isAnalyticsStorageDenied());
}

// The description always names ad_storage and analytics_storage, as granted when absent. It names
// ad_user_data and ad_personalization only when they have values, always in that fixed order.
TEST_F(ConsentSettingsTest, Description) {
  EXPECT_EQ(consentState().description(), "ad_storage is granted. analytics_storage is granted.");
  consentState().setConsentSettings(Dictionary{{"ad_storage", "denied"}, {"ad_personalization", "granted"}});
  EXPECT_EQ(consentState().description(), "ad_storage is denied. analytics_storage is granted. ad_personalization is granted.");
  // Only ad_personalization gets a regional default; ad_user_data has none and so resolves to
  // denied.
  consentState().setRegionalDefaults(Dictionary{{"ad_personalization", "denied"}});
  consentState().setConsentSettings(Dictionary{{"analytics_storage", "denied"},
                                      {"ad_user_data", "eu_consent_policy"},
                                      {"ad_personalization", "EU_CONSENT_POLICY"}});
  // Each "eu_consent_policy" value is shown as its resolved status with the policy added in
  // parentheses. The resolution uses regional denied for ad_personalization and denied by absence
  // for ad_user_data.
  EXPECT_EQ(consentState().description(),
            "ad_storage is granted. analytics_storage is denied. ad_user_data is denied (eu_consent_policy). "
            "ad_personalization is denied (eu_consent_policy).");
}

// Each Info-dictionary key feeds one consent type, and the keys differ in what they accept. The
// storage keys take booleans, numbers (0 denied, 2.5 granted) and yes/no-style text, but not
// "eu_consent_policy". ad_user_data also takes that policy. ad_personalization takes text only.
// Containers are ignored everywhere.
TEST_F(ConsentSettingsTest, InfoDictionaryDefaults) {
  struct Case {
    const char* key;
    Object value;
    std::optional<std::string> expected;  // the value for the key's consent type; none: contributes nothing
  } cases[] = {
      {kGWLDefaultAllowAdStorageInfoKey, Object(true), "granted"},
      {kGWLDefaultAllowAdStorageInfoKey, Object(false), "denied"},
      {kGWLDefaultAllowAdStorageInfoKey, Object(0), "denied"},
      {kGWLDefaultAllowAdStorageInfoKey, Object(2.5), "granted"},
      {kGWLDefaultAllowAdStorageInfoKey, Object("YES"), "granted"},
      {kGWLDefaultAllowAdStorageInfoKey, Object(" no"), "denied"},
      {kGWLDefaultAllowAdStorageInfoKey, Object("eu_consent_policy"), std::nullopt},
      {kGWLDefaultAllowAdStorageInfoKey, Object(Dictionary{}), std::nullopt},
      {kGWLDefaultAllowAnalyticsStorageInfoKey, Object("1"), "granted"},
      {kGWLDefaultAllowAnalyticsStorageInfoKey, Object("EU_CONSENT_POLICY"), std::nullopt},
      {kGWLDefaultAllowAdUserDataInfoKey, Object("EU_CONSENT_POLICY"), "eu_consent_policy"},
      {kGWLDefaultAllowAdUserDataInfoKey, Object(false), "denied"},
      {kGWLDefaultAllowAdUserDataInfoKey, Object(platform::Array{}), std::nullopt},
      // Ad personalisation takes only text.
      {kGWLDefaultAllowAdPersonalizationSignalsInfoKey, Object(1), std::nullopt},
      {kGWLDefaultAllowAdPersonalizationSignalsInfoKey, Object(true), std::nullopt},
      {kGWLDefaultAllowAdPersonalizationSignalsInfoKey, Object("true"), "granted"},
      {kGWLDefaultAllowAdPersonalizationSignalsInfoKey, Object("nope"), "denied"},
      {kGWLDefaultAllowAdPersonalizationSignalsInfoKey, Object("Eu_Consent_Policy"), "eu_consent_policy"},
  };
  // Lets each row name only the key; the expected entry is built under the type the key feeds.
  const std::map<std::string, std::string> typeOfKey = {
      {kGWLDefaultAllowAdStorageInfoKey, "ad_storage"},
      {kGWLDefaultAllowAnalyticsStorageInfoKey, "analytics_storage"},
      {kGWLDefaultAllowAdUserDataInfoKey, "ad_user_data"},
      {kGWLDefaultAllowAdPersonalizationSignalsInfoKey, "ad_personalization"},
  };
  for (const auto& c : cases) {
    Dictionary expected;
    // A row without an expected value expects an empty dictionary, so the unrelated
    // "CFBundleVersion" key must also be dropped.
    if (c.expected) expected[typeOfKey.at(c.key)] = *c.expected;
    EXPECT_EQ(consentState().consentSettingsFromPlist(Dictionary{{c.key, c.value}, {"CFBundleVersion", "1"}}), expected)
        << c.key << " = " << c.value.description();
  }
  // Read from the app's Info dictionary.
  platform::AppEnvironment::setShared(environmentWith({{kGWLDefaultAllowAdStorageInfoKey, false}}));
  // Without an argument the method reads the shared app environment set just above.
  EXPECT_EQ(consentState().consentSettingsFromPlist(), (Dictionary{{"ad_storage", "denied"}}));
  // The shared environment is cleared so later tests do not read this Info dictionary.
  platform::AppEnvironment::setShared(nullptr);
}

// A policy value from the Info dictionary with no regional default counts as denied for
// ad_user_data. Its digit becomes 8, whatever the source.
TEST_F(ConsentSettingsTest, EUConsentPolicyFromTheInfoDictionaryWithoutARegionalDefault) {
  auto settings = consentState().consentSettingsFromPlist(Dictionary{{kGWLDefaultAllowAdUserDataInfoKey, "EU_CONSENT_POLICY"}});
  consentState().setConsentSettings(settings);
  consentState().setConsentSource(kGWLConsentSourceInfoDictionary);
  EXPECT_TRUE(consentState().isAdUserDataDenied());
  EXPECT_EQ(consentState().description(),
            "ad_storage is granted. analytics_storage is granted. ad_user_data is denied (eu_consent_policy).");
  // Index 3 holds the ad_user_data digit, after the leading 1 and the two storage digits.
  EXPECT_EQ(consentState().consentDiagnostics().substr(3, 1), "8");
}

// Every change of what the denial answers read (settings, defaults,
// delegations, regional defaults) tells the change handler, with the state
// unlocked: the handler reads the new answer.
TEST_F(ConsentSettingsTest, TheChangeHandlerIsToldOfEachChangeAndSeesIt) {
  // Records each answer seen inside the handler, one entry per notification.
  std::vector<bool> adUserDataDenied;
  // The handler calls back into consentState() from inside the notification.
  consentState().setChangeHandler([&] { adUserDataDenied.push_back(consentState().isAdUserDataDenied()); });
  // The seven expected entries trace in order. Own denied gives true, then granted gives false.
  // The policy with no regional default gives true, and a granted regional default gives false. No
  // settings and no default gives false. A denied default gives true, and a delegate with no value
  // falls back to that default, again true.
  consentState().setConsentSettings(Dictionary{{"ad_user_data", "denied"}});
  consentState().updateSettings(Dictionary{{"ad_user_data", "granted"}});
  consentState().updateSettings(Dictionary{{"ad_user_data", "eu_consent_policy"}}, 30);
  consentState().setRegionalDefaults(Dictionary{{"ad_user_data", "granted"}});
  consentState().setConsentSettings(std::nullopt);
  consentState().setDefaultSettings(Dictionary{{"ad_user_data", "denied"}});
  consentState().setDelegatedSettings(Dictionary{{"ad_user_data", "ad_storage"}});
  consentState().setConsentSource(10);  // changes no answer: not told
  // With no handler, the last change notifies nobody, so the vector keeps seven entries.
  consentState().setChangeHandler(nullptr);
  consentState().setConsentSettings(std::nullopt);
  EXPECT_EQ(adUserDataDenied, (std::vector<bool>{true, false, true, false, false, true, true}));
}

// A snapshot holds the state it was taken in, whatever follows, and is the
// same object until the state changes.
TEST_F(ConsentSettingsTest, ASnapshotKeepsTheStateItWasTakenIn) {
  // Both storage types are denied under source 10, so the snapshot reads "G100" with "10099"
  // diagnostics.
  consentState().updateSettings(Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}}, 10);
  const auto denied = consentState().snapshot();
  // Snapshots compare as pointers, so this shows the same object is returned while nothing
  // changed.
  EXPECT_EQ(consentState().snapshot(), denied) << "nothing changed";
  consentState().updateSettings(Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "granted"}}, 10);
  const auto granted = consentState().snapshot();
  // A real change gives a new object; the old one still reports its own denied state below.
  EXPECT_NE(granted, denied);
  EXPECT_EQ(denied->signals, "G100");
  EXPECT_TRUE(denied->isAnalyticsStorageDenied());
  EXPECT_TRUE(denied->isAdStorageDenied());
  EXPECT_EQ(denied->diagnostics, "10099");
  EXPECT_EQ(granted->signals, "G111");
  EXPECT_FALSE(granted->isAnalyticsStorageDenied());
  // Passing nullptr resolves to the current state, here both granted.
  EXPECT_EQ(consentState().consentInForceFor(nullptr)->signals, "G111") << "no snapshot: the state now";
}

// A call made before the engine applied the consent of its start is stored
// under what the start left, unless an app's consent call came in between:
// then under every denial of either.
TEST_F(ConsentSettingsTest, ACallMadeBeforeTheStartsConsentTakesTheStartsDenials) {
  // The Info-dictionary consent that the start applies in the first case.
  const Dictionary deniedByInfo = {{"ad_storage", "denied"}, {"analytics_storage", "denied"}};
  struct Case {
    const char* what;
    bool callBetween;  // an app's consent call between the call and the start
    const char* inForce;
  } cases[] = {
      {"the start's consent", false, "G100"},
      {"the call's and the start's denials", true, "G110"},
  };
  // Case one: the call logs "G110", the start applies "G100" under source 20, and the logged call
  // resolves to the start's "G100". Case two: an app call grants analytics first, so the state is
  // "G111". The logged call then takes every denial of either, giving "G110".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resetConsent();
    consentState().updateSettings(Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "denied"}}, 30);
    const auto logged = consentState().snapshot();  // before the start: G110
    // Before the start is marked applied, a snapshot resolves to itself.
    EXPECT_EQ(consentState().consentInForceFor(logged), logged) << "nothing applied at start yet";
    if (c.callBetween) consentState().updateSettings(Dictionary{{"analytics_storage", "granted"}}, 10);
    // The start applies the Info dictionary's defaults where their source may.
    if (!c.callBetween) {
      consentState().setConsentSettings(deniedByInfo);
      consentState().setConsentSource(20);
    }
    // From here on, snapshots taken before the start resolve against what the start left.
    consentState().startConsentApplied();
    EXPECT_EQ(consentState().consentInForceFor(logged)->signals, c.inForce);
    // Taken after the start, a snapshot stands for itself.
    const auto after = consentState().snapshot();
    // Snapshots taken after the start carry this flag and are never re-resolved.
    EXPECT_TRUE(after->afterStartConsent);
    consentState().updateSettings(Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "granted"}}, 10);
    // A later change does not alter what an after-start snapshot resolves to.
    EXPECT_EQ(consentState().consentInForceFor(after), after);
  }
}

// Only the four consent type keys are kept. Their values pass through unchecked, so 3 and "x"
// survive while "other" is dropped.
TEST_F(ConsentSettingsTest, KeepsOnlyTheConsentTypesOfADictionary) {
  EXPECT_EQ(consentState().consentSettingsFromDictionary(
                Dictionary{{"ad_storage", 3}, {"other", "granted"}, {"ad_personalization", "x"}}),
            (Dictionary{{"ad_storage", 3}, {"ad_personalization", "x"}}));
}

}  // namespace
}  // namespace measurement_test
