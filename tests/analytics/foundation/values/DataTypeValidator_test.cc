/*
 * Exercises the static checks of GWLDataTypeValidator in table-driven gtest cases, where each row
 * pairs one call with the failure code it must write and the reports it must log, read back
 * through the fixture's reports(). Refused inputs run once with a failure pointer and once with
 * nullptr. Accepted inputs must overwrite a preset code with kGWLValidatorFailureNone and log
 * nothing. Other cases check that passing one rule never lets a name skip another, that repeated
 * calls give the same answer and report, and that length limits follow the user property name or
 * the GWLValueLimits passed in.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ValuesTestSupport.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/values/GWLDataTypeValidator.h"

namespace {

using foundation_test::kDefaultLimits;
using foundation_test::Report;
using foundation_test::text;
using V = GWLDataTypeValidator;

// The tests call reports() and useSettings() from this base fixture, which is how logged messages
// and changed limits are observed.
class DataTypeValidatorTest : public foundation_test::LibraryMonitorTest {};

// Builds test strings at exact lengths; a count of 0 gives an empty string, and a multi-byte unit
// such as a 4-byte UTF-8 letter repeats whole, so 40 copies are 160 bytes.
std::string repeat(const std::string& unit, size_t count) {
  std::string result;
  for (size_t i = 0; i < count; ++i) result += unit;
  return result;
}

// Each row is one input that must be refused, with the exact failure code and log lines it must
// produce; an empty reports vector marks failures that are refused silently, as with the empty
// user property value or the origin lacking its suffix.
TEST_F(DataTypeValidatorTest, EveryFailureCodeWithItsReport) {
  struct Row {
    const char* what;
    // Takes the failure pointer so the same call can be made with a real pointer and with nullptr.
    std::function<bool(GWLValidatorFailureCode*)> check;
    GWLValidatorFailureCode failure;
    std::vector<Report> reports;
  };
  // These values live outside the rows because the lambdas that use them capture by reference, so
  // they must outlive every call in the loop.
  const GWLValue usd1 = text("US1");
  const GWLValue word = text("five");
  const Row rows[] = {
      {"nil event name", [](auto* f) { return V::isValidPublicEventName(std::nullopt, f); },
       kGWLValidatorFailureMissing, {{0, 13001, "Event name is required and can't be nil"}}},
      {"empty origin", [](auto* f) { return V::isValidInternalEventOrigin("", f); }, kGWLValidatorFailureMissing,
       {{0, 13001, "Event origin is required and can't be empty"}}},
      {"empty user property value (not logged)",
       [](auto* f) {
         // Built inside the lambda because only its address is passed and it is needed for that
         // one call.
         GWLValue empty = text("");
         return V::isValidPublicUserAttributeValue(&empty, f);
       },
       kGWLValidatorFailureMissing, {}},
      {"nil parameter value", [](auto* f) { return V::isValidPublicEventParameterValue(nullptr, kDefaultLimits, f); },
       kGWLValidatorFailureMissing, {{3, 13004, "Event parameter value cannot be nil"}}},
      {"41-letter event name", [](auto* f) { return V::isValidPublicEventName(repeat("a", 41), f); },
       kGWLValidatorFailureTooLong, {{0, 13000, "Event name is too long. The maximum supported length is 40: " +
                                                    repeat("a", 41)}}},
      {"37-character user property value",
       [](auto* f) {
         // 37 characters is one over the limit of 36 that the expected message names.
         GWLValue value = text(repeat("v", 37));
         return V::isValidPublicUserAttributeValue(&value, f);
       },
       kGWLValidatorFailureTooLong,
       {{3, 13000, "User property value is too long. The maximum supported length is 36: " + repeat("v", 37)}}},
      {"hyphen in a name", [](auto* f) { return V::isValidInternalEventName("a-b", f); },
       kGWLValidatorFailureInvalidCharacter,
       {{0, 13002, "Event name must contain only letters, numbers, or underscores: a-b"}}},
      {"public name starting with a digit", [](auto* f) { return V::isValidPublicEventParameterName("1st", f); },
       kGWLValidatorFailureInvalidCharacter, {{0, 13003, "Event parameter name must start with a letter: 1st"}}},
      {"reserved event name", [](auto* f) { return V::isValidPublicEventName("first_open", f); },
       kGWLValidatorFailureReserved, {{0, 13006, "Event name is reserved. Ignoring event: first_open"}}},
      {"reserved event prefix", [](auto* f) { return V::isValidPublicEventName("ha_click", f); },
       kGWLValidatorFailureReserved, {{0, 13007, "Event name uses reserved prefix. Ignoring event: ha_click"}}},
      {"reserved parameter prefix", [](auto* f) { return V::isValidPublicEventParameterName("corvane_x", f); },
       kGWLValidatorFailureReserved,
       {{0, 13008, "Parameter name uses reserved prefix. Ignoring parameter: corvane_x"}}},
      {"reserved user property", [](auto* f) { return V::isValidPublicUserAttributeName("user_id", f); },
       kGWLValidatorFailureReserved,
       {{0, 13009, "User property name is reserved. Ignoring user property: user_id"}}},
      {"reserved user property prefix", [](auto* f) { return V::isValidPublicUserAttributeName("halcyra_x", f); },
       kGWLValidatorFailureReserved,
       {{0, 13010, "User property name uses reserved prefix. Ignoring user property: halcyra_x"}}},
      {"name that is not valid UTF-8", [](auto* f) { return V::isValidInternalEventName("ab\xC3", f); },
       kGWLValidatorFailureWrongType, {{0, 13000, "Event name must be of type NSString: ab\xEF\xBF\xBD"}}},
      {"origin without the forwarding suffix", [](auto* f) { return V::isValidForwardedEventOrigin("app", f); },
       kGWLValidatorFailureMissingForwardedSuffix, {}},
      {"too short", [](auto* f) { return V::isValidString("ab", 3, 10, kGWLValidationSubjectEventOrigin, f); },
       kGWLValidatorFailureTooShort, {{0, 13000, "Event origin is too short. The minimum supported length is 3: ab"}}},
      {"string where a number is needed", [&](auto* f) { return V::isValidNumericValue(&word, f); },
       kGWLValidatorFailureNotNumeric,
       {{3, 13011, "Event parameter value must be specified with a numeric type. value: five"}}},
      {"digit in a currency code", [&](auto* f) { return V::isValidCurrencyCode(&usd1, f); },
       kGWLValidatorFailureNotCurrencyCode,
       {{3, 13012, "Event parameter value must contain a 3-letter ISO_4217 currency code. value: US1"}}},
      {"array on a custom event", [](auto* f) { return V::isValidArrayParamForEvent("tap", "items", 1, false, f); },
       kGWLValidatorFailureArrayOnNonEcommerceEvent,
       {{0, 13013, "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name: tap"}}},
      {"array not named items",
       [](auto* f) { return V::isValidArrayParamForEvent("purchase", "goods", 1, false, f); },
       kGWLValidatorFailureArrayNameNotItems,
       {{0, 13013,
         "Event parameter name is an invalid ecommerce items. The name of array parameters for ecommerce should be "
         "\"items\". Invalid parameter name: goods"}}},
      {"201 items", [](auto* f) { return V::isValidArrayParamForEvent("purchase", "items", 201, false, f); },
       kGWLValidatorFailureTooManyArrayItems,
       {{0, 13013,
         "Array parameter has too many items. The maximum number of supported items is 200. Invalid array size: "
         "201"}}},
      {"nested array", [](auto* f) { return V::isValidArrayParamForEvent("purchase", "items", 1, true, f); },
       kGWLValidatorFailureNestedArray, {{0, 13013, "Nested array parameters are not allowed. Name: items"}}},
      {"array element that is no dictionary",
       [](auto* f) { return V::isValidArrayParamItem(platform::Object("x"), f); },
       kGWLValidatorFailureArrayItemNotDictionary, {{0, 13014, "Array param must be a dictionary. Parameters: \"x\""}}},
  };
  // The tests rely on each reports() read holding only what was logged since the previous read, or
  // the second comparison below would see the first call's lines too.
  for (const Row& row : rows) {
    // Preset to None so the check below only passes if the validator itself writes the failure
    // code.
    GWLValidatorFailureCode failure = kGWLValidatorFailureNone;
    EXPECT_FALSE(row.check(&failure)) << row.what;
    EXPECT_EQ(failure, row.failure) << row.what;
    EXPECT_EQ(reports(), row.reports) << row.what;
    // The report does not depend on whether a failure code is asked for.
    EXPECT_FALSE(row.check(nullptr)) << row.what;
    EXPECT_EQ(reports(), row.reports) << row.what;
  }
}

// Every call here must return true, write kGWLValidatorFailureNone and log nothing; boundary
// inputs such as exactly 40 letters and exactly 200 array items sit at the edge of the limits
// refused in the test above.
TEST_F(DataTypeValidatorTest, ValidInputWritesZeroAndLogsNothing) {
  const GWLValue empty = text("");
  const GWLValue dollars = text("usd");
  // Three accented letters, later accepted as a currency code, show that letters outside ASCII
  // count.
  const GWLValue accented = text("\xC3\x80\xC3\x89\xC3\x8E");  // ÀÉÎ
  const GWLValue real = GWLValue::initWithDouble(2.5);
  const std::function<bool(GWLValidatorFailureCode*)> checks[] = {
      [](auto* f) { return V::isValidPublicEventName(repeat("a", 40), f); },
      // 40 letters outside the Basic Multilingual Plane: 80 UTF-16 units, 40 code points.
      [](auto* f) { return V::isValidPublicEventName(repeat("\xF0\x90\x90\x80", 40), f); },
      [](auto* f) { return V::isValidPublicEventName("screen_view", f); },
      [](auto* f) { return V::isValidPublicEventName("in_app_purchase", f); },
      [](auto* f) { return V::isValidPublicEventName("\xC3\xA9t\xC3\xA9", f); },       // été
      [](auto* f) { return V::isValidPublicEventName("\xE4\xBA\x8B\xE4\xBB\xB6", f); },  // 事件
      [](auto* f) { return V::isValidInternalEventName("_x\xD9\xA3", f); },
      [](auto* f) { return V::isValidInternalEventName("1st", f); },
      [](auto* f) { return V::isValidForwardedEventOrigin("app+kxw", f); },
      [&](auto* f) { return V::isValidPublicEventParameterValue(&empty, kDefaultLimits, f); },
      [&](auto* f) { return V::isValidCurrencyCode(&dollars, f); },
      [&](auto* f) { return V::isValidCurrencyCode(&accented, f); },
      [&](auto* f) { return V::isValidNumericValue(&real, f); },
      [](auto* f) { return V::isValidArrayParamForEvent("purchase", "items", 200, false, f); },
  };
  int index = 0;
  for (const auto& check : checks) {
    // Preset to a failure value so the EXPECT below proves a successful check actively writes None
    // rather than leaving the code untouched.
    GWLValidatorFailureCode failure = kGWLValidatorFailureTooLong;
    bool valid = check(&failure);
    EXPECT_TRUE(valid) << "check " << index;
    EXPECT_EQ(failure, kGWLValidatorFailureNone) << "check " << index;
    EXPECT_TRUE(reports().empty()) << "check " << index;
    ++index;
  }
}

// A name that passed is kept as passing its rule only: under another rule,
// or as another name that looks like it, it is checked and reported again,
// every time.
TEST_F(DataTypeValidatorTest, ANameThatPassedOneRuleIsCheckedAgainUnderAnother) {
  // passes is called without a failure pointer, through the overload that omits it; refuses must
  // set failure and log report.
  struct Row {
    const char* what;
    std::function<bool()> passes;
    std::function<bool(GWLValidatorFailureCode*)> refuses;
    GWLValidatorFailureCode failure;
    Report report;
  };
  // 33 letters fits the 40-letter event name limit but is one over the 32-letter origin limit, so
  // the same string passes one rule and fails the other.
  const std::string thirtyThree = repeat("a", 33);
  // The last row uses two names with the same length, first letter and last letter, differing only
  // in the middle character, so an answer remembered from those traits alone would wrongly accept
  // the hyphen.
  const Row rows[] = {
      {"internal event name, then public", [] { return V::isValidInternalEventName("_tap"); },
       [](auto* f) { return V::isValidPublicEventName("_tap", f); }, kGWLValidatorFailureInvalidCharacter,
       {0, 13003, "Event name must start with a letter: _tap"}},
      {"internal event name, then the reserved public one", [] { return V::isValidInternalEventName("ad_click"); },
       [](auto* f) { return V::isValidPublicEventName("ad_click", f); }, kGWLValidatorFailureReserved,
       {0, 13006, "Event name is reserved. Ignoring event: ad_click"}},
      {"internal parameter name, then public",
       [] { return V::isValidInternalEventParameterName("corvane_x"); },
       [](auto* f) { return V::isValidPublicEventParameterName("corvane_x", f); }, kGWLValidatorFailureReserved,
       {0, 13008, "Parameter name uses reserved prefix. Ignoring parameter: corvane_x"}},
      {"33 letters: an event name, then an origin (32 at most)",
       [&] { return V::isValidInternalEventName(thirtyThree); },
       [&](auto* f) { return V::isValidInternalEventOrigin(thirtyThree, f); }, kGWLValidatorFailureTooLong,
       {0, 13000, "Event origin is too long. The maximum supported length is 32: " + thirtyThree}},
      {"33 letters: a parameter name, then an origin",
       [&] { return V::passesInternalEventParameterName(thirtyThree); },
       [&](auto* f) { return V::isValidInternalEventOrigin(thirtyThree, f); }, kGWLValidatorFailureTooLong,
       {0, 13000, "Event origin is too long. The maximum supported length is 32: " + thirtyThree}},
      {"a name of the same length and ends", [] { return V::isValidPublicEventParameterName("sheet_a"); },
       [](auto* f) { return V::isValidPublicEventParameterName("sheet-a", f); }, kGWLValidatorFailureInvalidCharacter,
       {0, 13002, "Event parameter name must contain only letters, numbers, or underscores: sheet-a"}},
  };
  for (const Row& row : rows) {
    // Called twice so any remembered answer is in place before the refusing call runs.
    EXPECT_TRUE(row.passes()) << row.what;
    EXPECT_TRUE(row.passes()) << row.what;
    // Refused twice, each time with the same code and exactly one report, so an earlier refusal is
    // not remembered and skipped.
    for (int time = 0; time < 2; ++time) {
      GWLValidatorFailureCode failure = kGWLValidatorFailureNone;
      EXPECT_FALSE(row.refuses(&failure)) << row.what;
      EXPECT_EQ(failure, row.failure) << row.what;
      EXPECT_EQ(reports(), std::vector<Report>{row.report}) << row.what << ", time " << time;
    }
    // Still passing, quietly, with failure code 0.
    EXPECT_TRUE(row.passes()) << row.what;
    // Passing again must log nothing; the refusals above do not change the answer for the name
    // that passed.
    EXPECT_TRUE(reports().empty()) << row.what;
  }
}

TEST_F(DataTypeValidatorTest, ReservedOrInternalEventNamesKeepTheirAnswerEachTime) {
  // Pairs each name with the expected answer; "ad_clicks" shows the check is not a prefix match on
  // "ad_click", and the empty name is not reserved.
  const std::pair<const char*, bool> names[] = {
      {"ad_click", true}, {"ad_clicks", false}, {"sheet_edited", false}, {"_x", true}, {"first_open", true},
      {"", false},
  };
  // Two rounds so that a second call, which could be served from a remembered answer, must agree
  // with the first.
  for (int time = 0; time < 2; ++time) {
    for (const auto& [name, answer] : names) {
      EXPECT_EQ(V::isReservedOrInternalEventName(name), answer) << name << ", time " << time;
    }
  }
  // This query only answers and never logs, even for reserved names.
  EXPECT_TRUE(reports().empty());
}

// Letters and decimal digits of any script are name characters, but marks, symbols and other
// number categories are not.
TEST_F(DataTypeValidatorTest, CombiningMarksAndSymbolsAreNotNameCharacters) {
  EXPECT_FALSE(V::isValidInternalEventName("e\xCC\x81"));        // e + combining acute accent
  EXPECT_FALSE(V::isValidInternalEventName("a\xE2\x82\xAC"));    // euro sign
  EXPECT_FALSE(V::isValidInternalEventName("\xE2\x85\xA0"));     // Roman numeral one (Nl, not Nd)
  EXPECT_FALSE(V::isValidPublicEventParameterName("\xD9\xA3x"));  // a decimal digit (Arabic-Indic three) first
  // An underscore start is refused for public event names but accepted for internal ones on the
  // next line.
  EXPECT_FALSE(V::isValidPublicEventName("_tap"));
  EXPECT_TRUE(V::isValidInternalEventName("_tap"));
}

// Each row gives the longest accepted length for that internal name; one more character must fail
// with TooLong, and "_fot" falls back to 36, the same limit the public user property value check
// reports.
TEST_F(DataTypeValidatorTest, InternalUserPropertyValueLimitsDependOnTheName) {
  struct Row {
    const char* name;
    size_t accepted;
  };
  const Row rows[] = {{"_id", 256}, {"_hbraid", 256}, {"_psmvalue", 512}, {"_psmvalue_vrts", 512}, {"_fot", 36}};
  for (const Row& row : rows) {
    // fits is exactly at the limit and over is one past it, so together they pin the boundary from
    // both sides.
    GWLValue fits = text(repeat("x", row.accepted));
    GWLValue over = text(repeat("x", row.accepted + 1));
    EXPECT_TRUE(V::isValidInternalUserAttributeValue(&fits, row.name)) << row.name;
    GWLValidatorFailureCode failure = kGWLValidatorFailureNone;
    EXPECT_FALSE(V::isValidInternalUserAttributeValue(&over, row.name, &failure)) << row.name;
    EXPECT_EQ(failure, kGWLValidatorFailureTooLong) << row.name;
  }
}

TEST_F(DataTypeValidatorTest, CurrencyCodesAreThreeLettersOfAnyScript) {
  for (const char* code : {"USD", "usd", "\xC3\x80\xC3\x89\xC3\x8E"}) {
    GWLValue value = text(code);
    EXPECT_TRUE(V::isValidCurrencyCode(&value)) << code;
  }
  // Wrong letter count, a digit, and a value that is not text all fail with the same code.
  const GWLValue refused[] = {text("US1"), text("USDX"), text("US"), GWLValue::initWithInt64(840)};
  for (const GWLValue& value : refused) {
    GWLValidatorFailureCode failure = kGWLValidatorFailureNone;
    EXPECT_FALSE(V::isValidCurrencyCode(&value, &failure)) << value.description();
    EXPECT_EQ(failure, kGWLValidatorFailureNotCurrencyCode) << value.description();
  }
}

TEST_F(DataTypeValidatorTest, ParameterValueLimitFollowsTheSettingsInForce) {
  // Holds 101 characters, which passes the default limit but is over the setting of 100 applied
  // below.
  const GWLValue long100 = text(repeat("x", 101));
  EXPECT_TRUE(V::isValidPublicEventParameterValue(&long100, kDefaultLimits));
  // useSettings returns limits built from the given setting; the checks only see the new limit
  // because it is passed to them explicitly.
  const GWLValueLimits limits = useSettings({{kGWLSettingMaxPublicEventParameterValueLength, "100"}});
  EXPECT_FALSE(V::isValidPublicEventParameterValue(&long100, limits));
  // Screen parameter values take the same limits object and are refused at the same length.
  EXPECT_FALSE(V::isValidScreenParameterValue(*long100.stringValue(), limits));
  // The internal limit never drops below 256.
  EXPECT_TRUE(V::isValidInternalEventParameterValue(&long100, limits));
}

}  // namespace
