/*
 * Tests the consent snapshot, which reads TCF keys from a user-defaults store and answers
 * per-purpose questions. It covers which purposes are registered for consent or legitimate
 * interest, how stored objects become numbers, and how publisher restrictions, purpose bits and
 * the library's vendor entry combine into a legal basis and a consent reason. It also covers which
 * of ad storage, ad personalization and ad user data end up granted. Most tests build a snapshot
 * from a GWLTCFDataGenerator, often starting from grantingEverything() and changing one field. The
 * fixture tests instead write keys into an in-memory store and call readFromUserDefaults, which
 * replaces every field, while the enabled switch is fixed when the snapshot is constructed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "analytics/measurement/MeasurementTestSupport.h"
#include "analytics/measurement/consent/TCFTestSupport.h"
#include "analytics/measurement/consent/GWLTCFData.h"
#include "analytics/measurement/consent/GWLTCFRegistration.h"

namespace measurement_test {
namespace {

using platform::Object;

// The registration is one shared instance. Each expected string is built by scanning purposes 0 to
// 11 in order, so it lists the registered IDs in ascending order with a trailing space, e.g. "1 3
// 4 " for consent.
TEST(TCFRegistrationTest, PurposeSets) {
  const GWLTCFRegistration& registration = GWLTCFRegistration::sharedInstance();
  EXPECT_EQ(&registration, &GWLTCFRegistration::sharedInstance());
  std::string consent, legitimate, flexible;
  for (int64_t purpose = 0; purpose <= 11; ++purpose) {
    if (registration.hasConsentForPurposeID(purpose)) consent += std::to_string(purpose) + " ";
    if (registration.hasLegitimateInterestForPurposeID(purpose)) legitimate += std::to_string(purpose) + " ";
    if (registration.hasFlexibleLegitimateInterestForPurposeID(purpose)) flexible += std::to_string(purpose) + " ";
  }
  EXPECT_EQ(consent, "1 3 4 ");
  EXPECT_EQ(legitimate, "2 7 9 10 ");
  EXPECT_EQ(flexible, "2 7 9 10 ");
}

// Each row gives the integer, the bool and the text a stored object must read as. Integers
// truncate toward zero (-4.75 reads as -4, "-4.75") and saturate at the int64 maximum for 1e300.
// NaN and -infinity read as 0, false, "0", and any other nonzero value is true.
TEST(TCFDataTest, NumbersKeepTheirWholeValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // 2^32 + 300 = 4294967596, so this row checks that an integer wider than 32 bits keeps both its
  // value and its text.
  const int64_t beyond32Bits = (int64_t{1} << 32) + 300;
  struct Case {
    Object stored;
    int64_t integer;
    bool flag;
    std::string text;
  } cases[] = {
      {Object(300), 300, true, "300"},
      {Object(beyond32Bits), beyond32Bits, true, "4294967596"},
      {Object(true), 1, true, "1"},
      {Object(false), 0, false, "0"},
      {Object(4.75), 4, true, "4.75"},
      {Object(-4.75), -4, true, "-4.75"},
      {Object(0.25), 0, true, "0.25"},
      {Object(2.0), 2, true, "2"},
      {Object(1e300), std::numeric_limits<int64_t>::max(), true, "1e+300"},
      {Object(nan), 0, false, "0"},
      {Object(-infinity), 0, false, "0"},
  };
  for (const Case& c : cases) {
    auto number = GWLTCFNumber::fromObject(c.stored);
    ASSERT_TRUE(number) << c.stored.description();
    EXPECT_EQ(number->integerValue(), c.integer) << c.stored.description();
    EXPECT_EQ(number->boolValue(), c.flag) << c.stored.description();
    EXPECT_EQ(number->text(), c.text) << c.stored.description();
  }
  // Strings, empty objects, arrays, bytes, dates and dictionaries give no number, even "1", whose
  // text looks numeric.
  for (const Object& notANumber : {Object("1"), Object(), Object(platform::Array{Object(1)}),
                                   Object(platform::Bytes{1}), Object(platform::Date{1}), Object(platform::Dictionary{})}) {
    EXPECT_FALSE(GWLTCFNumber::fromObject(notANumber)) << notANumber.description();
  }
  EXPECT_FALSE(GWLTCFNumber::fromObject(std::nullopt));
}

// For each restriction type and each registered purpose, five bit patterns are tried. The expected
// basis comes from the bases table, and the expected reason from the pattern's reasonByBasis
// indexed by that basis. Trace: restriction "2" with purpose 2 gives basis 3, and the "vendors
// only" pattern's entry 3 is reason 7.
TEST(TCFDataTest, LegalBasisAndConsentReasonByRestrictionPurposeAndBits) {
  const int64_t purposes[] = {1, 2, 3, 4, 7};
  // Legal basis per restriction, for the purposes above.
  const std::pair<std::string, std::array<int64_t, 5>> bases[] = {
      {"", {2, 3, 2, 2, 3}},
      {"0", {0, 0, 0, 0, 0}},
      {"1", {2, 2, 2, 2, 2}},
      {"2", {1, 3, 1, 1, 3}},
  };
  // Which bits are set (the library's vendor bit and the purpose's own bit),
  // and the consent reason that follows for each legal basis 0 to 3.
  struct Bits {
    const char* name;
    bool vendorConsent, purposeConsent, vendorInterest, purposeInterest;
    // Indexed by legal basis 0 to 3. Every row has reason 3 for basis 0 and reason 8 for basis 1,
    // so only bases 2 and 3 depend on which bits are set.
    std::array<int64_t, 4> reasonByBasis;
  } variants[] = {
      {"nothing", false, false, false, false, {3, 8, 4, 5}},
      {"vendors only", true, false, true, false, {3, 8, 6, 7}},
      {"everything", true, true, true, true, {3, 8, 1, 1}},
      {"consent side", true, true, false, false, {3, 8, 1, 5}},
      {"legitimate-interest side", false, false, true, true, {3, 8, 4, 1}},
  };
  for (const auto& [restriction, expected] : bases) {
    for (size_t p = 0; p < 5; ++p) {
      const int64_t purpose = purposes[p];
      // Purpose IDs start at 1 while bit strings index from 0, so purpose 7 sets character 6.
      const size_t bit = static_cast<size_t>(purpose - 1);
      for (const Bits& v : variants) {
        GWLTCFDataGenerator generator;
        // Ten entries with only this purpose's entry filled in; the "" row leaves all ten empty.
        generator.publisherRestrictions = restrictionFor(purpose, restriction);
        generator.vendorConsents = vendorBits(v.vendorConsent);
        generator.vendorLegitimateInterests = vendorBits(v.vendorInterest);
        // Only this purpose's own bit is set in a ten-character string, so no other purpose's bit
        // can change the outcome.
        generator.purposeConsents = v.purposeConsent ? bits(10, {bit}) : bits(10);
        generator.purposeLegitimateInterests = v.purposeInterest ? bits(10, {bit}) : bits(10);
        const GWLTCFData data = generator.generateData();
        SCOPED_TRACE("restriction \"" + restriction + "\", purpose " + std::to_string(purpose) + ", " + v.name);
        const int64_t basis = data.legalBasisCheckFromPurposeID(purpose);
        EXPECT_EQ(basis, expected[p]);
        const int64_t reason = data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purpose);
        EXPECT_EQ(reason, v.reasonByBasis[static_cast<size_t>(expected[p])]);
        // A purpose counts as granted exactly when its consent reason is 1.
        EXPECT_EQ(data.isPurposeGrantedWithRestrictionCheckForPurposeID(purpose), reason == 1);
      }
    }
  }
}

// Even with everything granted, IDs outside both registered sets, including negatives and the
// int64 extremes, get basis 0, reason 3 and restriction type 3.
TEST(TCFDataTest, UnregisteredPurposesHaveNoLegalBasis) {
  const GWLTCFData data = grantingEverything().generateData();
  for (int64_t purpose : {int64_t{0}, int64_t{5}, int64_t{6}, int64_t{8}, int64_t{11}, int64_t{-1},
                          std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(data.legalBasisCheckFromPurposeID(purpose), 0) << purpose;
    EXPECT_EQ(data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purpose), 3) << purpose;
    EXPECT_EQ(data.publisherRestrictionForPurposeID(purpose), 3) << purpose;
  }
}

// Only the exact one-character strings "0", "1" and "2" map to their own type. Anything else maps
// to 3: the empty string, "3", "00", a leading space and non-ASCII bytes.
TEST(TCFDataTest, PublisherRestrictionTypes) {
  const std::pair<std::string, int64_t> types[] = {
      {"0", 0}, {"1", 1}, {"2", 2}, {"", 3}, {"3", 3}, {"00", 3}, {" 1", 3}, {"\xC3\xA9", 3}, {"\xEF\xBF\xBD", 3},
  };
  for (const auto& [text, type] : types) EXPECT_EQ(GWLTCFData::publisherRestrictionTypeFromString(text), type) << text;

  GWLTCFDataGenerator generator;
  EXPECT_EQ(generator.generateData().publisherRestrictionForPurposeID(1), 3);  // no restrictions at all
  // A list with only two entries: purposes past its end read as type 3.
  generator.publisherRestrictions = GWLTCFData::Restrictions{"0", "1"};         // fewer than ten
  const GWLTCFData data = generator.generateData();
  EXPECT_EQ(data.publisherRestrictionForPurposeID(1), 0);
  EXPECT_EQ(data.publisherRestrictionForPurposeID(2), 1);
  EXPECT_EQ(data.publisherRestrictionForPurposeID(3), 3);
}

// Each case starts from grantingEverything, applies one change, then checks the three ad signals.
// For example, policy version 3 or no policy version keeps ad storage and personalization but
// drops ad user data.
TEST(TCFDataTest, Scenarios) {
  struct Case {
    const char* name;
    std::function<void(GWLTCFDataGenerator&)> change;
    bool adStorage, adPersonalization, adUserData;
  } cases[] = {
      {"everything granted", [](GWLTCFDataGenerator&) {}, true, true, true},
      {"vendor consents of 754 characters",
       [](GWLTCFDataGenerator& g) { g.vendorConsents = std::string(754, '1'); }, false, false, false},
      {"policy version 3", [](GWLTCFDataGenerator& g) { g.policyVersion = 3; }, true, true, false},
      {"no policy version", [](GWLTCFDataGenerator& g) { g.policyVersion.reset(); }, true, true, false},
      {"restriction 0 for purpose 1",
       [](GWLTCFDataGenerator& g) { g.publisherRestrictions = restrictionFor(1, "0"); }, false, true, false},
      {"restriction 2 for purpose 1",
       [](GWLTCFDataGenerator& g) { g.publisherRestrictions = restrictionFor(1, "2"); }, false, true, false},
      {"purpose 7 without its legitimate-interest bit",
       [](GWLTCFDataGenerator& g) { g.purposeLegitimateInterests = bits(10); }, true, true, false},
      {"purpose 4 without consent", [](GWLTCFDataGenerator& g) { g.purposeConsents = "1110111111"; }, true, false,
       true},
  };
  for (const Case& c : cases) {
    GWLTCFDataGenerator generator = grantingEverything();
    c.change(generator);
    const GWLTCFData data = generator.generateData();
    EXPECT_EQ(data.isAdStoragePurposeGranted(), c.adStorage) << c.name;
    EXPECT_EQ(data.isAdPersonalizationPurposeGranted(), c.adPersonalization) << c.name;
    EXPECT_EQ(data.isAdUserDataPurposeGranted(), c.adUserData) << c.name;
  }

  const GWLTCFData everything = grantingEverything().generateData();
  // With no restriction, purpose 7 gets basis 3, the same as the default row of the bases table.
  EXPECT_EQ(everything.legalBasisCheckFromPurposeID(7), 3);  // purpose 7 through legitimate interest
  EXPECT_TRUE(everything.canAccessAdUserDataPurpose());

  GWLTCFDataGenerator short754 = grantingEverything();
  short754.vendorConsents = std::string(754, '1');
  // Without the vendor bit, each consent purpose gets reason 4, matching the "nothing" pattern's
  // reason for basis 2.
  for (int64_t purpose : {1, 3, 4}) {
    EXPECT_EQ(short754.generateData().consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purpose), 4);
  }
  GWLTCFDataGenerator denied = grantingEverything();
  // Restriction "0" on purpose 1 gives basis 0 and reason 3, while "2" gives basis 1 and reason 8;
  // both drop ad storage, as in the scenario table.
  denied.publisherRestrictions = restrictionFor(1, "0");
  EXPECT_EQ(denied.generateData().consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(1), 3);
  denied.publisherRestrictions = restrictionFor(1, "2");
  EXPECT_EQ(denied.generateData().legalBasisCheckFromPurposeID(1), 1);
  EXPECT_EQ(denied.generateData().consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(1), 8);
}

// Purpose 1's special treatment applies only with a truthy treatment number and the exact country
// "CH". Purpose 1 is then granted without its consent bit (reason 1), as long as the vendor bit is
// set; without that bit the reason is 4. In every other case, the missing consent bit gives reason
// 6.
TEST(TCFDataTest, PurposeOneTreatmentInSwitzerland) {
  struct Case {
    std::optional<GWLTCFNumber> treatment;
    std::optional<std::string> country;
    bool vendorConsent;
    int64_t reason;
  } cases[] = {
      {1, "CH", true, 1},   // granted with its consent bit 0
      {1, "CH", false, 4},  // the vendor consent is still needed
      {1, "ch", true, 6},   {1, "CHE", true, 6}, {0, "CH", true, 6},
      {std::nullopt, "CH", true, 6}, {1, std::nullopt, true, 6},
  };
  for (const Case& c : cases) {
    GWLTCFDataGenerator generator = grantingEverything();
    // Clearing character 0 removes purpose 1's consent bit, so only the special treatment can
    // grant it.
    generator.purposeConsents = "0111111111";
    generator.isPurposeOneTreatmentEnabled = c.treatment;
    generator.publisherCC = c.country;
    generator.vendorConsents = vendorBits(c.vendorConsent);
    const GWLTCFData data = generator.generateData();
    EXPECT_EQ(data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(1), c.reason)
        << c.country.value_or("(none)");
    // Mirrors the rule: the treatment must be present and truthy, and the country must equal "CH"
    // case-sensitively, so "ch" and "CHE" fail.
    EXPECT_EQ(data.isPurposeOneGrantedWithSpecialTreatment(), c.treatment && c.treatment->boolValue() &&
                                                                  c.country == std::string("CH"));
  }
}

// The vendor entry is the character at UTF-16 index 754, and only the ASCII '1' sets it. A
// four-byte sequence counts as two units, while a two-byte sequence or an ill-formed byte counts
// as one. Trace: the emoji (2 units) plus 752 zeros places "1" at unit 754.
TEST(TCFDataTest, OnlyTheCharacterOneSetsABitCountedInUtf16Units) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string large(1 << 20, 'x');
  // In a one-megabyte string, only the '1' at index 754 matters; the rest are 'x'.
  large[754] = '1';
  struct Case {
    const char* name;
    std::string vendorConsents;
    bool set;
  } cases[] = {
      {"754 ones", std::string(754, '1'), false},
      {"755 ones", std::string(755, '1'), true},
      {"any characters before", std::string(754, 'x') + "1", true},
      {"full-width one", std::string(754, '1') + "\xEF\xBC\x91", false},
      {"replacement character", std::string(754, '1') + "\xEF\xBF\xBD", false},
      {"an emoji counts twice", emoji + std::string(752, '0') + "1", true},
      {"two-byte characters count once", [] {
         // 754 two-byte characters fill units 0 to 753, so the "1" lands on unit 754, although it
         // sits at byte 1508.
         std::string text;
         for (int i = 0; i < 754; ++i) text += "\xC3\xA9";
         return text + "1";
       }(), true},
      {"an ill-formed byte counts once", "\xFF" + std::string(753, '0') + "1", true},
      {"one megabyte", large, true},
      {"one megabyte, ones after the index", std::string(754, '0') + "0" + std::string(1 << 20, '1'), false},
  };
  for (const Case& c : cases) {
    GWLTCFDataGenerator generator;
    generator.vendorConsents = c.vendorConsents;
    generator.vendorLegitimateInterests = c.vendorConsents;
    const GWLTCFData data = generator.generateData();
    EXPECT_EQ(data.hasHalcyraInVendorConsents(), c.set) << c.name;
    EXPECT_EQ(data.hasHalcyraInVendorLegitimateInterests(), c.set) << c.name;
  }
  // A default snapshot has no vendor string at all, which reads as unset.
  EXPECT_FALSE(GWLTCFData().hasHalcyraInVendorConsents());  // no string at all
}

// Valid text stays as it is. A NUL and each ill-formed byte become one replacement character
// apiece, so the three bytes of an encoded surrogate give three.
TEST(TCFDataTest, CleanedTextIsValidUtf8WithoutNulAndKeepsItsUnits) {
  EXPECT_EQ(GWLTCFData::cleanedText("1011"), "1011");
  EXPECT_EQ(GWLTCFData::cleanedText(std::string("1\0" "1", 3)), "1\xEF\xBF\xBD" "1");
  EXPECT_EQ(GWLTCFData::cleanedText("\xFF" "1"), "\xEF\xBF\xBD" "1");
  EXPECT_EQ(GWLTCFData::cleanedText("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate's bytes
}

// Fixture whose read() builds a snapshot over the shared in-memory suite, with an environment from
// the given info dictionary, then reads the stored keys.
class TCFDataReadTest : public MeasurementTest {
 protected:
  GWLTCFData read(const platform::Dictionary& info = {}) {
    GWLTCFData data(defaults_, environmentWith(info));
    data.readFromUserDefaults();
    return data;
  }
  std::shared_ptr<GWLUserDefaults> defaults_ = memorySuite("app");
};

TEST_F(TCFDataReadTest, EnabledSwitchOfTheInfoDictionary) {
  // An absent switch counts as enabled. Booleans and numbers count by being nonzero, and strings
  // or arrays count as disabled even when they spell yes.
  const std::pair<std::optional<Object>, bool> cases[] = {
      {std::nullopt, true},   {Object(true), true},  {Object(false), false},
      {Object(1), true},      {Object(0), false},    {Object(0.0), false},
      {Object(2.5), true},    {Object("YES"), false}, {Object("1"), false},
      {Object(platform::Array{Object(true)}), false},
  };
  for (const auto& [value, enabled] : cases) {
    platform::Dictionary info;
    if (value) info[kGWLTCFDataEnabledInfoKey] = *value;
    EXPECT_EQ(GWLTCFData(defaults_, environmentWith(info)).isTCFDataEnabled(), enabled)
        << (value ? value->description() : "absent");
  }
}

// Each case clears the store and writes one key, so only that key's field may be present. It is
// present only when the stored type matches: numbers (booleans included) for numeric keys, strings
// for text keys. For example, the string "300" under the CMP SDK ID key reads as absent.
TEST_F(TCFDataReadTest, KeysOfTheWrongTypeReadAsAbsent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* key;
    Object stored;
    std::optional<std::string> read;  // the number's text or the string; nullopt: absent
  } cases[] = {
      {kGWLTCFCmpSdkIDKey, Object(300), "300"},
      {kGWLTCFCmpSdkIDKey, Object("300"), std::nullopt},
      {kGWLTCFCmpSdkIDKey, Object(int64_t{10000000000}), "10000000000"},
      {kGWLTCFCmpSdkIDKey, Object(nan), "0"},
      {kGWLTCFCmpSdkIDKey, Object(platform::Array{Object(300)}), std::nullopt},
      {kGWLTCFCmpSdkIDKey, Object(platform::Bytes{1, 2}), std::nullopt},
      {kGWLTCFCmpSdkIDKey, Object(platform::Date{5}), std::nullopt},
      {kGWLTCFGdprAppliesKey, Object(true), "1"},
      {kGWLTCFGdprAppliesKey, Object("1"), std::nullopt},
      {kGWLTCFPolicyVersionKey, Object(4.0), "4"},
      {kGWLTCFEnableAdvertiserConsentModeKey, Object(platform::Dictionary{{"a", Object(1)}}), std::nullopt},
      {kGWLTCFPurposeOneTreatmentKey, Object(1.5), "1.5"},
      {kGWLTCFPurposeConsentsKey, Object("1011"), "1011"},
      {kGWLTCFPurposeConsentsKey, Object(1011), std::nullopt},
      {kGWLTCFPurposeConsentsKey, Object(true), std::nullopt},
      {kGWLTCFVendorConsentsKey, Object(platform::Array{Object("1")}), std::nullopt},
      {kGWLTCFVendorLegitimateInterestsKey, Object(""), ""},
      {kGWLTCFPurposeLegitimateInterestsKey, Object(platform::Bytes{'1'}), std::nullopt},
      {kGWLTCFPublisherCCKey, Object("CH"), "CH"},
      {kGWLTCFPublisherCCKey, Object(41), std::nullopt},
  };
  for (const Case& c : cases) {
    // Clearing first keeps the previous case's key from showing up in this case's other fields.
    defaults_->clearAllData();
    defaults_->setObject(c.stored, c.key);
    const GWLTCFData data = read();
    const std::map<std::string, std::optional<std::string>> fields = {
        {kGWLTCFCmpSdkIDKey, data.cmpSDKID() ? std::optional(data.cmpSDKID()->text()) : std::nullopt},
        {kGWLTCFGdprAppliesKey, data.gdprApplies() ? std::optional(data.gdprApplies()->text()) : std::nullopt},
        {kGWLTCFPolicyVersionKey, data.policyVersion() ? std::optional(data.policyVersion()->text()) : std::nullopt},
        {kGWLTCFEnableAdvertiserConsentModeKey, data.isAdvertiserConsentModeEnabled()
                                                    ? std::optional(data.isAdvertiserConsentModeEnabled()->text())
                                                    : std::nullopt},
        {kGWLTCFPurposeOneTreatmentKey, data.isPurposeOneTreatmentEnabled()
                                            ? std::optional(data.isPurposeOneTreatmentEnabled()->text())
                                            : std::nullopt},
        {kGWLTCFPurposeConsentsKey, data.purposeConsents()},
        {kGWLTCFVendorConsentsKey, data.vendorConsents()},
        {kGWLTCFVendorLegitimateInterestsKey, data.vendorLegitimateInterests()},
        {kGWLTCFPurposeLegitimateInterestsKey, data.purposeLegitimateInterests()},
        {kGWLTCFPublisherCCKey, data.publisherCC()},
    };
    for (const auto& [key, value] : fields) {
      // Every field other than the written key must stay absent.
      EXPECT_EQ(value, key == c.key ? c.read : std::nullopt) << c.key << " = " << c.stored.description();
    }
  }
}

// Each purpose's restriction is the character at UTF-16 index 754 of its own key. A shorter string
// or a non-string gives "", and an index on either half of a surrogate pair gives the replacement
// character. Only purpose 3's key is written here, so entry 2 varies and the other nine stay "".
TEST_F(TCFDataReadTest, RestrictionIsTheCharacterAtIndex754) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string large(1 << 20, 'x');
  large[754] = '2';
  struct Case {
    const char* name;
    std::optional<Object> stored;
    std::string entry;
  } cases[] = {
      {"missing", std::nullopt, ""},
      {"754 characters", Object(std::string(754, '0')), ""},
      {"755 characters", Object(std::string(754, 'x') + "0"), "0"},
      {"longer", Object(std::string(754, 'x') + "1xyz"), "1"},
      {"not ASCII", Object(std::string(754, 'x') + "\xC3\xA9"), "\xC3\xA9"},
      {"an emoji before shifts it", Object(emoji + std::string(752, 'x') + "2"), "2"},
      {"second half of a surrogate pair", Object(std::string(753, 'x') + emoji), "\xEF\xBF\xBD"},
      {"first half of a surrogate pair", Object(std::string(754, 'x') + emoji), "\xEF\xBF\xBD"},
      {"one megabyte", Object(large), "2"},
      {"a number", Object(2), ""},
  };
  for (const Case& c : cases) {
    defaults_->clearAllData();
    if (c.stored) defaults_->setObject(*c.stored, "IABTCF_PublisherRestrictions3");
    const GWLTCFData data = read();
    // After a read, the restrictions list holds ten entries even when no restriction key exists.
    ASSERT_TRUE(data.publisherRestrictions());
    GWLTCFData::Restrictions expected(10);
    expected[2] = c.entry;
    EXPECT_EQ(*data.publisherRestrictions(), expected) << c.name;
  }
  // Each purpose reads its own key.
  defaults_->clearAllData();
  for (int purpose = 1; purpose <= 10; ++purpose) {
    // purpose % 3 gives 1, 2, 0, 1, ... for purposes 1 to 10, which is the expected list.
    defaults_->setObject(Object(std::string(754, 'x') + std::to_string(purpose % 3)),
                         "IABTCF_PublisherRestrictions" + std::to_string(purpose));
  }
  EXPECT_EQ(*read().publisherRestrictions(),
            (GWLTCFData::Restrictions{"1", "2", "0", "1", "2", "0", "1", "2", "0", "1"}));
}

// Reading again after the store is cleared resets each field to absent instead of keeping the old
// values. The info dictionary's false switch keeps its creation-time value.
TEST_F(TCFDataReadTest, ReadingReplacesEveryField) {
  defaults_->setObject(Object("1111111111"), kGWLTCFPurposeConsentsKey);
  defaults_->setObject(Object(4), kGWLTCFPolicyVersionKey);
  GWLTCFData data = read({{kGWLTCFDataEnabledInfoKey, false}});
  EXPECT_EQ(data.purposeConsents(), "1111111111");
  defaults_->clearAllData();
  data.readFromUserDefaults();
  EXPECT_EQ(data.purposeConsents(), std::nullopt);
  EXPECT_EQ(data.policyVersion(), std::nullopt);
  EXPECT_FALSE(data.isTCFDataEnabled());  // read once, at creation

  // A fresh snapshot holds nothing until it reads.
  GWLTCFData fresh(defaults_, environmentWith({}));
  // Before any read, every field is absent, but the snapshot already holds the suite it was given.
  EXPECT_EQ(fresh.publisherRestrictions(), std::nullopt);
  EXPECT_EQ(fresh.userDefaults(), defaults_);
}

}  // namespace
}  // namespace measurement_test
