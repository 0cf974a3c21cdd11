/*
 * Checks the library's small helpers: query-string parsing and building, bit strings, digests,
 * UTF-32 conversion, environment details, the keychain wrapper and random identifiers. Tests that
 * touch process-wide state (time zone, shared app environment, library monitor, secure store)
 * install their own and restore the previous one before returning.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "../FoundationTestSupport.h"
#include "analytics/foundation/core/GWLDataAdditions.h"
#include "analytics/foundation/core/GWLDictionaryQuery.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "analytics/foundation/core/GWLKeychainWrapper.h"
#include "analytics/foundation/core/GWLNumericUtil.h"
#include "analytics/foundation/core/GWLStringAdditions.h"
#include "platform/crypto/SecureStore.h"
#include "platform/env/AppEnvironment.h"
#include "tests/platform/TestSupport.h"

namespace {

TEST(QueryStrings, FirstOccurrenceWinsAndArgumentsAreUnescaped) {
  using Arguments = std::map<std::string, std::string>;
  // The repeated key a keeps its first value, 1.
  EXPECT_EQ(gwl_dictionaryWithHttpArgumentsString("a=1&b=2&a=3"), (Arguments{{"a", "1"}, {"b", "2"}}));
  // A segment without '=' becomes a key with an empty value.
  EXPECT_EQ(gwl_dictionaryWithHttpArgumentsString("x"), (Arguments{{"x", ""}}));
  EXPECT_EQ(gwl_dictionaryWithHttpArgumentsString("k=a+b%20c"), (Arguments{{"k", "a b c"}}));
  // Empty segments are skipped, only the first '=' splits, so k maps to "v=w"; the malformed
  // escape %zz leaves bad with an empty value.
  EXPECT_EQ(gwl_dictionaryWithHttpArgumentsString("&&k=v=w&bad=%zz&"), (Arguments{{"k", "v=w"}, {"bad", ""}}));

  // Numbers are written as decimal text, and &, =, + and space are percent-encoded so the value
  // survives parsing.
  EXPECT_EQ(gwl_queryString({{"app_instance_id", "abc"}, {"gmp_version", 120500}, {"q", "a&b=c+d e"}}),
            "app_instance_id=abc&gmp_version=120500&q=a%26b%3Dc%2Bd%20e");
  // Building and then parsing returns the original pair unchanged.
  EXPECT_EQ(gwl_dictionaryWithHttpArgumentsString(gwl_queryString({{"q", "a&b=c+d e"}})),
            (Arguments{{"q", "a&b=c+d e"}}));
}

TEST(BitStrings, OnlyIndexesInsideTheTextAreBits) {
  EXPECT_TRUE(isBitEnabledAtIndex("0101", 1));
  EXPECT_FALSE(isBitEnabledAtIndex("0101", 2));
  // Index -1, index 4 (the length) and any index into an empty string are all false rather than
  // out of range.
  EXPECT_FALSE(isBitEnabledAtIndex("0101", -1));
  EXPECT_FALSE(isBitEnabledAtIndex("0101", 4));
  EXPECT_FALSE(isBitEnabledAtIndex("", 0));
}

TEST(Digests, LeastSignificantBitsAndMD5) {
  const uint8_t three[] = {0x01, 0x02, 0x03};
  // Fewer than eight bytes are read big-endian: 0x01 0x02 0x03 gives 0x010203, which is 66051.
  EXPECT_EQ(gwl_64LeastSignificantBits(three), 66051u);
  const uint8_t nine[] = {0xff, 1, 2, 3, 4, 5, 6, 7, 8};
  // With nine bytes only the last eight count, so the leading 0xff is dropped.
  EXPECT_EQ(gwl_64LeastSignificantBits(nine), 0x0102030405060708u);
  EXPECT_EQ(gwl_64LeastSignificantBits({}), 0u);
  EXPECT_EQ(gwl_64LSBMD5({}), 0xe9800998ecf8427eu);  // MD5 of nothing: d41d8cd98f00b204e9800998ecf8427e
  EXPECT_EQ(gwl_MD5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // A lone 0xff byte, never valid UTF-8, yields no digest.
  EXPECT_EQ(gwl_MD5String("\xff"), std::nullopt);
}

TEST(Utf32, LengthsAndWholeCharacters) {
  const std::string text = "a\xc3\xa9\xf0\x9f\x98\x80";  // a, e acute, an emoji
  // Three code points from 1, 2 and 4 UTF-8 bytes.
  EXPECT_EQ(gwl_UTF32Length(text), 3u);
  // Each character takes 4 little-endian bytes; a limit of 10 fits two whole characters (8 bytes),
  // so the emoji is dropped rather than cut.
  EXPECT_EQ(gwl_getUTF32Bytes(text, 10), (std::vector<uint8_t>{'a', 0, 0, 0, 0xe9, 0, 0, 0}));
  EXPECT_EQ(gwl_getUTF32Bytes(text, 12).size(), 12u);
  // A limit below 4 fits no character, giving an empty result.
  EXPECT_EQ(gwl_getUTF32Bytes(text, 3).size(), 0u);
}

TEST(EnvironmentInfo, TimeZoneOffsetAndLanguage) {
  {
    const platform::testing::SavedTimeZone restore;
    platform::testing::SavedTimeZone::use("NST+3:30");
    // The POSIX zone "NST+3:30" lies 3 h 30 min west of UTC, so the offset is -210 minutes.
    EXPECT_EQ(GWLEnvironmentInfo::timeZoneOffsetMinutes(1700000000), -210);
  }

  auto previous = platform::AppEnvironment::shared();
  platform::AppEnvironment::Configuration configuration;
  configuration.environment = {{"LANG", "de_AT.UTF-8"}};
  platform::AppEnvironment::setShared(platform::AppEnvironment::create(configuration));
  GWLEnvironmentInfo info;
  // The codeset suffix is dropped, '_' becomes '-', and the result is lowercased.
  EXPECT_EQ(info.userDefaultLanguage(), "de-at");
  EXPECT_EQ(info.deviceModel(), platform::kDefaultDeviceModel);
  configuration.environment = {{"LANGUAGE", "fr_CA:en"}, {"LANG", "C"}};
  platform::AppEnvironment::setShared(platform::AppEnvironment::create(configuration));
  // LANGUAGE wins over LANG, and only its first colon-separated entry is used; the same info
  // object rereads the environment on each call.
  EXPECT_EQ(info.userDefaultLanguage(), "fr-ca");

  // Without a locale the platform answers English, as a phone does; only a
  // device without any preferred language has none (reported as 14001).
  foundation_test::MonitorSetup setup;
  // A test monitor is installed so any report from the following lookups goes to it; it is removed
  // at 332.
  GWLLibraryMonitor::resetForTesting(setup.make());
  for (const std::map<std::string, std::string>& environment :
       {std::map<std::string, std::string>{{"LANG", "C"}}, std::map<std::string, std::string>{}}) {
    configuration.environment = environment;
    platform::AppEnvironment::setShared(platform::AppEnvironment::create(configuration));
    EXPECT_EQ(info.userDefaultLanguage(), "en");
  }
  configuration.preferredLanguages = std::vector<std::string>{};
  platform::AppEnvironment::setShared(platform::AppEnvironment::create(configuration));
  // An empty preferred-language list is the only case that yields no language.
  EXPECT_EQ(info.userDefaultLanguage(), std::nullopt);
  GWLLibraryMonitor::resetForTesting();
  platform::AppEnvironment::setShared(previous);
}

TEST(Keychain, StoresReplacesAndDeletesItems) {
  foundation_test::ScratchDirectory directory;
  // Items go to a store in a scratch directory; the store is cleared at 349.
  GWLKeychainWrapper::setSecureStore(std::make_shared<platform::SecureStore>(directory.path() / "Keychains"));
  // An empty value or an empty identifier is refused and nothing is stored.
  EXPECT_FALSE(GWLKeychainWrapper::upsertKeychainValue("", "_pfo", "1:123:ios:abc"));
  EXPECT_FALSE(GWLKeychainWrapper::upsertKeychainValue("3", "", "1:123:ios:abc"));
  EXPECT_EQ(GWLKeychainWrapper::keychainValueWithIdentifier("_pfo", "1:123:ios:abc"), std::nullopt);

  EXPECT_TRUE(GWLKeychainWrapper::upsertKeychainValue("3", "_pfo", "1:123:ios:abc"));
  // Upserting an existing identifier replaces its value, so "4" is read back.
  EXPECT_TRUE(GWLKeychainWrapper::upsertKeychainValue("4", "_pfo", "1:123:ios:abc"));
  EXPECT_EQ(GWLKeychainWrapper::keychainValueWithIdentifier("_pfo", "1:123:ios:abc"), "4");
  // Values are scoped by the second argument, so another app sees nothing.
  EXPECT_EQ(GWLKeychainWrapper::keychainValueWithIdentifier("_pfo", "other app"), std::nullopt);
  GWLKeychainWrapper::deleteKeychainValueWithIdentifier("_pfo", "1:123:ios:abc");
  EXPECT_EQ(GWLKeychainWrapper::keychainValueWithIdentifier("_pfo", "1:123:ios:abc"), std::nullopt);
  GWLKeychainWrapper::setSecureStore(nullptr);
}

TEST(NumericUtil, RandomIdentifiersDiffer) {
  // Two equal random 64-bit values are vanishingly unlikely, so equality here signals a broken
  // generator.
  EXPECT_NE(GWLNumericUtil::randomInt64(), GWLNumericUtil::randomInt64());
}

}  // namespace
