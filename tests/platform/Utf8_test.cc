/*
 * Tests the UTF-8 helpers: validation, counting code points and UTF-16 units, conversion to and
 * from UTF-16, mapping offsets between the two, truncation and appending single code points, plus
 * replacement of ill-formed text throughout an Object tree. Ill-formed input is read as maximal
 * subparts, each of which becomes one U+FFFD when replaced or counts as one code point when
 * counted. The functions named valid… return nullopt instead of replacing.
 */
#include "platform/text/Utf8.h"
#include "platform/text/Utf8Object.h"

#include <gtest/gtest.h>

namespace platform::utf8 {
namespace {

// The UTF-8 encoding of U+FFFD, the replacement character.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8, ValidTextAndItsLengths) {
  struct Case {
    std::string text;
    size_t codePoints;
    size_t utf16;
  };
  // Each case gives the expected code-point count and UTF-16 length; they differ only where a code
  // point lies above U+FFFF and needs a surrogate pair.
  const Case cases[] = {
      {"", 0, 0},
      {"plain", 5, 5},
      {std::string("nul\0in", 6), 6, 6},
      {"caf\xC3\xA9", 4, 4},                      // 2-byte
      {"\xE2\x82\xAC 5", 3, 3},                   // 3-byte euro sign
      {"\xED\x9F\xBF\xEE\x80\x80", 2, 2},         // U+D7FF and U+E000 around the surrogates
      {"a\xF0\x9F\x98\x80" "b", 3, 4},            // U+1F600 takes two UTF-16 units
      {"\xF4\x8F\xBF\xBF", 1, 2},                 // U+10FFFF, the last code point
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80", 3, 3},     // lowest of each length
      // ASCII runs longer than a word, around and between longer sequences.
      {"twelve bytes\xC3\xA9" "eight by" "\xE2\x82\xAC" "seventeen bytes..", 39, 39},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(isValid(c.text)) << c.text;
    EXPECT_EQ(replacingInvalid(c.text), c.text);
    EXPECT_EQ(codePointCount(c.text), c.codePoints) << c.text;
    EXPECT_EQ(validCodePointCount(c.text), c.codePoints) << c.text;
    EXPECT_EQ(utf16Length(c.text), c.utf16) << c.text;
    EXPECT_EQ(toUtf16(c.text).size(), c.utf16) << c.text;
    EXPECT_EQ(fromUtf16(toUtf16(c.text)), c.text);
    EXPECT_EQ(fromValidUtf16(toUtf16(c.text)), c.text);
  }
}

TEST(Utf8, InvalidSequencesAreRefusedAndReplacedByMaximalSubpart) {
  struct Case {
    const char* what;
    std::string text;
    std::string replaced;
  };
  // A valid prefix cut short is one subpart ("cut 3-byte" gives one U+FFFD), while bytes that can
  // never continue the sequence, as after C0 or after ED A0, each become their own U+FFFD.
  const Case cases[] = {
      {"lone continuation", "a\x80z", "a" + kFFFD + "z"},
      {"overlong 2-byte", "\xC0\xAF", kFFFD + kFFFD},
      {"overlong 3-byte", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", kFFFD + kFFFD + kFFFD + kFFFD},
      {"high surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"low surrogate", "\xED\xBF\xBF", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"F5 lead", "\xF5\x80", kFFFD + kFFFD},
      {"FF byte", "\xFF", kFFFD},
      {"cut 3-byte", "\xE2\x82", kFFFD},
      {"cut 4-byte then ASCII", "\xF0\x9F\x98z", kFFFD + "z"},
      {"cut 2-byte before lead", "\xC3\xC3\xA9", kFFFD + "\xC3\xA9"},
      {"lone continuation between ASCII runs", "nine byte\x80sixteen bytes...", "nine byte" + kFFFD + "sixteen bytes..."},
      {"cut sequence at the end of a run", "eight by\xE2\x82", "eight by" + kFFFD},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(isValid(c.text)) << c.what;
    EXPECT_EQ(validCodePointCount(c.text), std::nullopt) << c.what;
    const std::string replaced = replacingInvalid(c.text);
    EXPECT_EQ(replaced, c.replaced) << c.what;
    EXPECT_TRUE(isValid(replaced)) << c.what;
    // Counting reads invalid input the way replacement does.
    EXPECT_EQ(codePointCount(c.text), codePointCount(replaced)) << c.what;
    EXPECT_EQ(utf16Length(c.text), utf16Length(replaced)) << c.what;
    EXPECT_EQ(fromUtf16(toUtf16(c.text)), replaced) << c.what;
  }
}

TEST(Utf8, LoneSurrogatesInUtf16BecomeReplacementCharactersOrAreRefused) {
  const std::pair<std::u16string, std::string> lone[] = {
      {u"a\xD83D", "a" + kFFFD},
      {std::u16string{0xDE00, 'b'}, kFFFD + "b"},
      {std::u16string{0xD83D, 0xD83D, 0xDE00}, kFFFD + "\xF0\x9F\x98\x80"},
      {std::u16string{0xDE00, 0xD83D}, kFFFD + kFFFD},
  };
  for (const auto& [units, replaced] : lone) {
    EXPECT_EQ(fromUtf16(units), replaced);
    EXPECT_EQ(fromValidUtf16(units), std::nullopt) << replaced;
  }
  EXPECT_EQ(fromUtf16(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
  // A U+FFFD already present in UTF-16 input is well formed and is kept by the validating
  // conversion.
  EXPECT_EQ(fromValidUtf16(u"\xD83D\xDE00\xFFFD"), "\xF0\x9F\x98\x80" + kFFFD);
}

TEST(Utf8, Utf16OffsetsMapToByteOffsetsOnlyAtCharacterBoundaries) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z: bytes 0,1,3,7; UTF-16 units 0,1,2,4
  const std::pair<size_t, size_t> boundaries[] = {{0, 0}, {1, 1}, {2, 3}, {4, 7}, {5, 8}};
  for (auto [unit, byte] : boundaries) {
    EXPECT_EQ(byteOffsetForUtf16Offset(s, unit), byte) << unit;
    EXPECT_EQ(utf16OffsetForByteOffset(s, byte), unit) << byte;
  }
  // UTF-16 offset 3 falls inside the emoji's surrogate pair, and 6 is past the five units.
  EXPECT_EQ(byteOffsetForUtf16Offset(s, 3), std::nullopt) << "between the halves of a surrogate pair";
  EXPECT_EQ(byteOffsetForUtf16Offset(s, 6), std::nullopt) << "beyond the end";
  // Bytes 2, 4, 5 and 6 fall inside multibyte sequences; 9 is past the 8-byte end, which itself
  // maps to 5.
  for (size_t inside : {size_t{2}, size_t{4}, size_t{5}, size_t{6}, size_t{9}}) {
    EXPECT_EQ(utf16OffsetForByteOffset(s, inside), std::nullopt) << inside;
  }
}

TEST(Utf8, TruncationNeverSplitsACharacter) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";
  EXPECT_EQ(truncatedToCodePoints(s, 0), "");
  EXPECT_EQ(truncatedToCodePoints(s, 1), "a");
  EXPECT_EQ(truncatedToCodePoints(s, 2), "a\xC3\xA9");
  EXPECT_EQ(truncatedToCodePoints(s, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(truncatedToCodePoints(s, 4), s);
  EXPECT_EQ(truncatedToCodePoints(s, 100), s);
  // E2 82 is a single cut subpart, so it counts as one code point, and 'a' is the second.
  EXPECT_EQ(truncatedToCodePoints("\xE2\x82" "ab", 2), "\xE2\x82" "a") << "an invalid subpart counts as one";
}

TEST(Utf8, AppendEncodesEveryLengthAndRefusesNonCharacters) {
  std::string out;
  // D800 is a surrogate and 110000 is above U+10FFFF; neither can be encoded, so each is appended
  // as U+FFFD.
  for (char32_t cp : {U'\x41', U'\xE9', U'\x20AC', U'\x1F600', char32_t{0xD800}, char32_t{0x110000}}) append(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + kFFFD + kFFFD);
}

}  // namespace
}  // namespace platform::utf8

namespace platform::utf8 {
namespace {

TEST(Utf8Object, ReplacesIllFormedTextThroughoutATree) {
  const std::string bad = "a\xFF" "b";
  const std::string fixed = "a\xEF\xBF\xBD" "b";
  // Ill-formed text sits in a key, in an array element, and in a nested dictionary's value, so
  // replacement must reach every level.
  Object tree(Dictionary{{bad, Array{Object(bad), Object(1), Object(Dictionary{{"k", Object(bad)}})}},
                         {"bytes", Object(Bytes{0xFF})}});
  ASSERT_FALSE(isValidObject(tree));
  Object cleaned = objectReplacingInvalid(tree);
  EXPECT_TRUE(isValidObject(cleaned));
  EXPECT_EQ(cleaned, Object(Dictionary{{fixed, Array{Object(fixed), Object(1), Object(Dictionary{{"k", Object(fixed)}})}},
                                       {"bytes", Object(Bytes{0xFF})}}));  // bytes are not text
  EXPECT_EQ(objectReplacingInvalid(Object("ok")), Object("ok"));

  // A cleaned key that meets an existing one: the first in the dictionary's order stays.
  Dictionary clash = dictionaryReplacingInvalid({{bad, Object("was ill-formed")}, {fixed, Object("first")}});
  EXPECT_EQ(clash, (Dictionary{{fixed, Object("first")}}));
}

}  // namespace
}  // namespace platform::utf8
