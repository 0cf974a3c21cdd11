/*
 * Checks the private set membership helpers only by their results. E-mail and phone normalisation
 * either give a canonical string or refuse with nullopt. The salted PSM input comes out the same
 * whether it is built from clear text or from its SHA-256 digest. Request URLs percent-encode each
 * query value. Each table-driven test streams its input on failure, so the failing row is named.
 */
#include "ads/conversion_tracking/app_conversion/odm/ODCPrivateSetMembershipFunctions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "absl/strings/escaping.h"

namespace {

// Renders a byte vector as lowercase hex so digests can be compared with literal strings.
std::string Hex(const std::vector<uint8_t>& bytes) {
  return absl::BytesToHexString(absl::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST(ODCNormalizeEmailAddress, NormalisesOrRefuses) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  // A nullopt expectation means refusal. At webmail.example the rows show dots dropped,
  // LEGACY-WEBMAIL.example folded into webmail.example and look-alike characters rewritten:
  // Jo1i5.0 becomes jollso and LIZ22 becomes llzzz. The same local part at example.com is only
  // lower-cased. Non-ASCII capitals are lower-cased too. Invalid UTF-8, a second @, a bare
  // localhost, a missing local part and any trailing whitespace are refused.
  const Case cases[] = {
      {"user@example.com", "user@example.com"},
      {"User.Name@Example.COM", "user.name@example.com"},  // dots stay at other domains
      {" user@example.com", std::nullopt},                // lower-cased and split, but \S+ admits no space
      {"John.Q.Doe@LEGACY-WEBMAIL.example", "johnqdoe@webmail.example"},
      {"Jo1i5.0@webmail.example", "jollso@webmail.example"},
      {"Jo1i5.0@example.com", "jo1i5.0@example.com"},
      {"LIZ22@webmail.example", "llzzz@webmail.example"},
      {"a@b@example.com", std::nullopt},
      {"user@localhost", std::nullopt},
      {"no-at-sign.example", std::nullopt},
      {"@example.com", std::nullopt},
      {"", std::nullopt},
      {"\xC3\x89LODIE@EXAMPLE.COM", "\xC3\xA9lodie@example.com"},
      {"bad\xFF@example.com", std::nullopt},
      // A trailing line break is refused like a trailing space.
      {"user@example.com ", std::nullopt},
      {"user@example.com\n", std::nullopt},
      {"user@example.com\r\n", std::nullopt},
      {"user@example.com\xE2\x80\xA8", std::nullopt},  // U+2028
      {"user@example.com\xC2\x85", std::nullopt},      // U+0085
  };
  // EXPECT_EQ on optionals checks both presence and value, so a wrongly accepted input fails as
  // clearly as a wrong normalisation.
  for (const Case& c : cases) EXPECT_EQ(ODCNormalizeEmailAddress(c.input), c.expected) << c.input;
}

TEST(ODCNormalizePhoneNumber, NormalisesToE164OrRefuses) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  // Spaces of any width, parentheses, dashes, dots, slashes and tabs are dropped and a plus is put
  // in front. So (555) 123-4567 gives +5551234567 with no country code added. Refused: a leading
  // zero after the plus or in its place, more than fifteen digits, a lone country digit, a doubled
  // plus, letters, line breaks and digits outside ASCII.
  const Case cases[] = {
      {"(555) 123-4567", "+5551234567"},
      {"+1 (555) 123-4567", "+15551234567"},
      {"555.123/4567\t", "+5551234567"},
      {"+1\xC2\xA0" "555\xE2\x80\x83" "1234567", "+15551234567"},  // no-break space and em space
      {"+44 20 7946 0958", "+442079460958"},
      {"+0044 20 7946 0958", std::nullopt},  // an international prefix written as zeros
      {"0044 20 7946 0958", std::nullopt},
      {"+123456789012345", "+123456789012345"},  // fifteen digits
      {"+1234567890123456", std::nullopt},       // sixteen
      {"+1", std::nullopt},
      {"++15551234567", std::nullopt},
      {"555-CALL-NOW", std::nullopt},
      {"", std::nullopt},
      {"+15551234567\n", std::nullopt},
      {"+15551234567\r\n", std::nullopt},
      {"+15551234567\xE2\x80\xA8", std::nullopt},  // U+2028
      // Digits of other scripts: Arabic-Indic, full-width, Devanagari.
      {"+1\xD9\xA5\xD9\xA5\xD9\xA5\xD9\xA1\xD9\xA2\xD9\xA3", std::nullopt},
      {"+1555\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93", std::nullopt},
      {"+1\xE0\xA5\xAB\xE0\xA5\xAB\xE0\xA5\xAB" "1234567", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ODCNormalizePhoneNumber(c.input), c.expected) << c.input;
}

// The expectations pin the app-salted PSM input to one value whether the helper hashes the clear
// address itself or receives the digest from ODCSHA256OfString, so both entry points agree byte
// for byte.
TEST(ODCPSMHashing, SaltsTheHashWithTheAppIDAlikeFromClearAndHashedInput) {
  const std::vector<uint8_t> hashed = ODCSHA256OfString("user@example.com");
  EXPECT_EQ(Hex(hashed), "b4c9a289323b21a01c3e940f150eb9b8c542587f1abfd8f0e1cc1ffc5e475514");

  const std::string psmInput = "9366b1db4a80fc12ef815eb042e325048a28e1cec00d57cf489176330aca2b94";
  EXPECT_EQ(Hex(ODCPSMInputFromString("user@example.com", "tabulo-app-1")), psmInput);
  ASSERT_TRUE(ODCPSMInputFromHashedInput(hashed, "tabulo-app-1"));
  EXPECT_EQ(Hex(*ODCPSMInputFromHashedInput(hashed, "tabulo-app-1")), psmInput);

  // Only the first 32 bytes count; fewer are refused.
  std::vector<uint8_t> longer = hashed;
  // One trailing extra byte changes nothing, because only the first 32 bytes of a longer digest
  // are read.
  longer.push_back(0x7f);
  EXPECT_EQ(Hex(*ODCPSMInputFromHashedInput(longer, "tabulo-app-1")), psmInput);
  // Thirty-one bytes are too short for a SHA-256 digest and give nullopt rather than an input.
  EXPECT_EQ(ODCPSMInputFromHashedInput(std::span(hashed).first(31), "tabulo-app-1"), std::nullopt);
}

TEST(ODCPSMRequestURL, PercentEncodesEveryQueryValue) {
  // No port is given, so the URL carries none.
  const GWLServiceEndpoint host{"https", "adgroups.example", std::nullopt};
  EXPECT_EQ(ODCPSMRequestURL(host, "/muf/psm/groupids", {{"version", "1.0"}, {"bundle_id", "com.halcyra.tabulo"}}),
            "https://adgroups.example/muf/psm/groupids?version=1.0&bundle_id=com.halcyra.tabulo");
  // Space, &, = and # inside a value are encoded, so the value cannot add a retry_count parameter
  // or start a fragment. Unreserved characters such as - and . pass as they are.
  EXPECT_EQ(ODCPSMRequestURL(host, "/p", {{"bundle_id", "a b&retry_count=9#x"}, {"n", "-1"}}),
            "https://adgroups.example/p?bundle_id=a%20b%26retry_count%3D9%23x&n=-1");
  // A host containing a space yields nullopt instead of a URL.
  EXPECT_EQ(ODCPSMRequestURL({"https", "bad host", std::nullopt}, "/p", {}), std::nullopt);
}

}  // namespace
