/*
 * Tests the conversion layer's serialisation and error utilities. JSON objects are read from
 * optional bytes, with an error that says why when reading fails, and compact JSON is written from
 * a body. Errors are made and logged with I-ODC codes, and environment facts are read from the
 * device. A scoped log capture in each case lets the tests check exactly which records a call
 * writes. The environment test swaps the process-wide shared AppEnvironment and puts the previous
 * one back at the end.
 */
#include "ads/conversion_tracking/app_conversion/odm/ODCSerializationUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "ads/conversion_tracking/app_conversion/odm/ODCEnvironmentInfo.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCError.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCLog.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Clock.h"
#include "platform/env/AppEnvironment.h"

namespace {

// Copies the text's bytes into a vector so the JSON reader gets owned data that lives through the
// call.
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(ODCJSONDictionaryFromData, GivesAnObjectOrSaysWhyNot) {
  struct Case {
    std::optional<std::string> data;
    std::optional<std::string> dictionary;  // its compact text
    std::string domain;                     // of the error when there is none
    int64_t code;
    std::string loggedCode;                 // the I-ODC line, when one is written
  };
  // Missing data is 2000 and valid JSON that is not an object is 2001, both in the ODC domain and
  // both logged as I-ODC plus the code padded to six digits, so 2000 becomes I-ODC002000.
  // Malformed JSON, an empty buffer, trailing text and invalid UTF-8 give the parser domain's 101
  // with no log record.
  const Case cases[] = {
      {std::nullopt, std::nullopt, kODCErrorDomain, 2000, "I-ODC002000"},
      {"[]", std::nullopt, kODCErrorDomain, 2001, "I-ODC002001"},
      {R"("s")", std::nullopt, kODCErrorDomain, 2001, "I-ODC002001"},
      {"7", std::nullopt, kODCErrorDomain, 2001, "I-ODC002001"},
      {"null", std::nullopt, kODCErrorDomain, 2001, "I-ODC002001"},
      {"{}", "{}", "", 0, ""},
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})", "", 0, ""},  // members by key
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})", "", 0, ""},                // the last one given
      {R"({"a":)", std::nullopt, kODCJSONParserErrorDomain, 101, ""},
      {"", std::nullopt, kODCJSONParserErrorDomain, 101, ""},
      {"{} x", std::nullopt, kODCJSONParserErrorDomain, 101, ""},
      {"{\"a\":\"\xff\"}", std::nullopt, kODCJSONParserErrorDomain, 101, ""},
  };
  for (const Case& c : cases) {
    // A fresh capture per case keeps records of earlier cases from being counted.
    platform::log::ScopedCapture capture;
    std::optional<std::vector<uint8_t>> bytes;
    if (c.data) bytes = Bytes(*c.data);
    platform::Error error;
    // No data and an empty buffer are different inputs: nullopt is reported as 2000, while an
    // empty buffer fails as unparsable JSON with 101.
    auto dictionary = bytes ? ODCJSONDictionaryFromData(std::span<const uint8_t>(*bytes), &error)
                            : ODCJSONDictionaryFromData(std::nullopt, &error);
    const std::string name = c.data.value_or("(no data)");
    if (c.dictionary) {
      ASSERT_TRUE(dictionary) << name << ": " << error.toString();
      EXPECT_EQ(dictionary->dump(), *c.dictionary);
      // A successful read writes no log record at all.
      EXPECT_TRUE(capture.sink().records().empty()) << name;
      continue;
    }
    EXPECT_FALSE(dictionary) << name;
    EXPECT_EQ(error.domain, c.domain) << name;
    EXPECT_EQ(error.code, c.code) << name;
    EXPECT_FALSE(error.description.empty()) << name;
    const auto records = capture.sink().records();
    if (c.loggedCode.empty()) {
      EXPECT_TRUE(records.empty()) << name;
    } else {
      ASSERT_EQ(records.size(), 1u) << name;
      EXPECT_EQ(records[0].code, c.loggedCode);
      // The logged message is the error's own description, so the log and the returned error
      // cannot disagree.
      EXPECT_EQ(records[0].message, error.description);
      EXPECT_EQ(records[0].level, platform::LogLevel::Error);
    }
  }
}

// Writing keeps members in the order they were set, psm_request before odmed before n, with no
// spaces.
TEST(ODCJSONDataFromDictionary, WritesCompactJSONInMemberOrder) {
  ODCJSONBody body = ODCJSONBody::object();
  body["psm_request"] = "r";
  body["odmed"] = "";
  body["n"] = ODCJSONBody::array({1, 2.5, nullptr});
  auto data = ODCJSONDataFromDictionary(body);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), R"({"psm_request":"r","odmed":"","n":[1,2.5,null]})");

  // Refused: no body, a top-level array, a string that is not valid UTF-8, and a NaN nested in an
  // array, since JSON has no non-finite numbers.
  EXPECT_FALSE(ODCJSONDataFromDictionary(std::nullopt));
  EXPECT_FALSE(ODCJSONDataFromDictionary(ODCJSONBody::array()));
  ODCJSONBody notText = ODCJSONBody::object();
  notText["a"] = "\xff";
  EXPECT_FALSE(ODCJSONDataFromDictionary(notText));
  ODCJSONBody notFinite = ODCJSONBody::object();
  notFinite["a"] = ODCJSONBody::array({std::numeric_limits<double>::quiet_NaN()});
  EXPECT_FALSE(ODCJSONDataFromDictionary(notFinite));
}

TEST(ODCMakeError, MakesAndLogsTheLayersError) {
  platform::log::ScopedCapture capture;
  // ODCMakeError both returns the error in the ODC domain and logs it at error level, which the
  // first two expected records check.
  const platform::Error error = ODCMakeError(5004, "Prefix length is not a number.");
  EXPECT_EQ(error, platform::Error(kODCErrorDomain, 5004, "Prefix length is not a number."));
  // An empty description is still made and logged, and code 7 is padded to I-ODC000007.
  const platform::Error silent = ODCMakeError(7, "");
  EXPECT_EQ(silent.description, "");
  EXPECT_EQ(silent.code, 7);
  // Warnings and debug lines take printf-style formats: %s %d with Fetching and 3 becomes Fetching
  // 3.
  ODCLogWarning(5009, "%s", kODCMessageExtensionDataNotString);
  ODCLogDebug(5005, "%s %d", "Fetching", 3);

  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 4u);
  const struct {
    platform::LogLevel level;
    const char* code;
    const char* message;
  } expected[] = {
      {platform::LogLevel::Error, "I-ODC005004", "Prefix length is not a number."},
      {platform::LogLevel::Error, "I-ODC000007", ""},
      {platform::LogLevel::Warning, "I-ODC005009", "Extension data is not a string."},
      {platform::LogLevel::Debug, "I-ODC005005", "Fetching 3"},
  };
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, expected[i].level);
    EXPECT_EQ(records[i].code, expected[i].code);
    EXPECT_EQ(records[i].message, expected[i].message);
    // Every record carries the same subsystem and category, whatever its level.
    EXPECT_EQ(records[i].subsystem, "com.halcyra.appads");
    EXPECT_EQ(records[i].category, "<OnDeviceConversion>");
  }
}

// Device model and OS version come from the configuration, the time zone offset from the fixed
// clock, and the language from the shared environment that each case installs.
TEST(ODCEnvironmentInfo, ReadsTheDeviceAndLogsAMissingLanguage) {
  platform::AppEnvironment::Configuration configuration;
  configuration.deviceModel = "Model14,5";
  configuration.systemVersion = "17.2";
  auto app = platform::AppEnvironment::create(configuration);
  ASSERT_TRUE(app);
  // previous holds the shared environment that was in place before any case replaces it.
  const auto previous = platform::AppEnvironment::shared();
  // A manual clock at a fixed instant lets the expected time zone offset be computed for that same
  // instant.
  const platform::ManualClock clock(1'700'000'000.0);
  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<std::vector<std::string>> preferredLanguages;
    std::optional<std::string> language;
  };
  // No locale is English, as on a phone; only a device without any preferred language logs.
  const Case cases[] = {{{{"LANG", "de_AT.UTF-8"}}, std::nullopt, "de-at"},
                        {{{"LANG", "C"}}, std::nullopt, "en"},
                        {{}, std::nullopt, "en"},
                        {{}, std::vector<std::string>{}, std::nullopt}};
  // LANG de_AT.UTF-8 gives de-at: the encoding suffix is dropped, the underscore becomes a dash,
  // and everything is lower case.
  for (const Case& c : cases) {
    configuration.environment = c.environment;
    configuration.preferredLanguages = c.preferredLanguages;
    platform::AppEnvironment::setShared(platform::AppEnvironment::create(configuration));
    platform::log::ScopedCapture capture;
    auto info = ODCEnvironmentInfo::create(*app, GWLEnvironmentInfo(), clock);
    EXPECT_EQ(info->deviceModel(), "Model14,5");
    EXPECT_EQ(info->deviceOSVersion(), "17.2");
    EXPECT_EQ(info->userDefaultLanguage(), c.language);
    EXPECT_EQ(info->timeZoneOffsetMinutes(), GWLEnvironmentInfo::timeZoneOffsetMinutes(clock.now()));
    bool logged = false;
    for (const auto& record : capture.sink().records()) {
      // The missing-language record is matched by both code and message, so other records in the
      // capture do not affect the check.
      logged |= record.code == "I-ODC009001" && record.message == "Failed to get preferred language";
    }
    EXPECT_EQ(logged, !c.language);
  }
  // Restores the shared environment so later tests do not see the last case's settings.
  platform::AppEnvironment::setShared(previous);
}

}  // namespace
