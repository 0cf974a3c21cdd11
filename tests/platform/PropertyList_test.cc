/*
 * Tests the property list reader and writer: every value kind round-trips through both formats
 * with its kind intact, the writer refuses values a property list cannot hold, and the reader
 * returns an error rather than failing on damaged input. The file functions replace the target
 * whole and report POSIX errors for missing paths. The withNul helper builds binary input with a
 * NUL byte planted inside a key or string.
 */
#include "platform/storage/PropertyList.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/TestSupport.h"

namespace platform {
namespace {

Bytes plistBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Every kind, with the values that trip conversions up.
Object everyKind() {
  // Holds the int64_t extremes, a whole-valued double, text outside the Basic Multilingual Plane,
  // empty data and empty containers, each a case where a conversion could change the value or its
  // kind.
  return Dictionary{
      {"bool", true},
      {"false", false},
      {"int", int64_t{42}},
      {"negative", int64_t{-5}},
      {"min", std::numeric_limits<int64_t>::min()},
      {"max", std::numeric_limits<int64_t>::max()},
      {"one", 1.0},
      {"double", 0.1},
      {"string", "héllo ☃ \U0001F600"},
      {"empty", ""},
      {"data", Bytes{0, 1, 2, 255}},
      {"noData", Bytes{}},
      {"array", Array{1, "two", 3.5, Array{}, Dictionary{}}},
      {"dict", Dictionary{{"nested", Dictionary{{"deeper", false}}}}},
      {"date", Date{1'700'000'000.0}},
  };
}

TEST(PropertyList, EveryKindRoundTripsInBothFormats) {
  for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
    Error error;
    auto bytes = PropertyList::serialize(everyKind(), format, &error);
    ASSERT_TRUE(bytes) << error.toString();
    auto back = PropertyList::parse(*bytes, &error);
    ASSERT_TRUE(back) << error.toString();
    EXPECT_EQ(*back, everyKind()) << back->description();
    // Kinds stay apart: 1.0 is no integer and true is no 1.
    EXPECT_TRUE(back->find("one")->isDouble());
    EXPECT_TRUE(back->find("bool")->isBool());
  }
}

TEST(PropertyList, BinaryKeepsFractionsOfDatesAndTopLevelScalars) {
  // Dates with fractions down to a microsecond, both below and above 978307200 s, must come back
  // within 1e-6 s.
  for (double seconds : {1'700'000'000.25, 978'307'200.0 - 999.876544, 0.5, 978'307'200.0 + 1e-6}) {
    auto bytes = PropertyList::serialize(Date{seconds}, PropertyListFormat::Binary);
    ASSERT_TRUE(bytes);
    auto back = PropertyList::parse(*bytes);
    ASSERT_TRUE(back && back->dateValue());
    EXPECT_NEAR(back->dateValue()->secondsSince1970, seconds, 1e-6) << seconds;
  }
  // A single scalar as the whole document is allowed, not only a dictionary or an array.
  for (const Object& scalar : {Object("text"), Object(int64_t{7}), Object(2.5), Object(false)}) {
    auto back = PropertyList::parse(*PropertyList::serialize(scalar, PropertyListFormat::Binary));
    EXPECT_EQ(back, scalar);
  }
}

TEST(PropertyList, RefusesWhatAPropertyListCannotHold) {
  // Nulls at any depth, an embedded NUL, invalid UTF-8 in a key or a string, and dates outside the
  // writer's range are all refused.
  const Object refused[] = {
      Object(nullptr),
      Array{1, nullptr},
      Dictionary{{"k", Dictionary{{"n", nullptr}}}},
      std::string("a\0b", 3),
      Dictionary{{std::string("bad\xff"), 1}},
      "\xc3(",
      Date{-3e9},  // before 1933
      Date{5e9},   // after 2069
  };
  for (const auto& object : refused) {
    Error error;
    EXPECT_FALSE(PropertyList::serialize(object, PropertyListFormat::Binary, &error)) << object.description();
    EXPECT_EQ(error.domain, kPropertyListErrorDomain);
    EXPECT_EQ(error.code, PropertyList::kUnsupportedValue);
  }
}

// A binary property list whose key or string holds a NUL character.
Bytes withNul(const std::string& text) {
  auto bytes = *PropertyList::serialize(Dictionary{{"key", "value"}}, PropertyListFormat::Binary);
  // Finds the text in the serialized bytes and zeroes its second byte, so that "key" becomes "k",
  // NUL, "y".
  auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  at[1] = 0;
  return bytes;
}

TEST(PropertyList, UnreadableInputGivesAnErrorNotACrash) {
  auto good = *PropertyList::serialize(everyKind(), PropertyListFormat::Binary);
  // Empty input, plain text, a bare header, a cut-off binary list, an unterminated XML list, and
  // NUL inside a key and inside a string.
  const Bytes inputs[] = {
      {},
      plistBytes("hello"),
      plistBytes("bplist00"),
      Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),  // truncated
      plistBytes("<?xml version=\"1.0\"?><plist><dict><key>a</key>"),            // unterminated
      withNul("key"),
      withNul("value"),
  };
  for (const auto& input : inputs) {
    Error error;
    EXPECT_FALSE(PropertyList::parse(input, &error)) << input.size();
    EXPECT_EQ(error.domain, kPropertyListErrorDomain);
  }
}

TEST(PropertyList, InvalidUTF8FromOutsideIsReplaced) {
  // The reader does not refuse invalid UTF-8 the way the writer does; it turns each bad sequence
  // into U+FFFD.
  auto parsed = PropertyList::parse(plistBytes(
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k\xff</key><string>a\xc3(b</string></dict></plist>"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, Object(Dictionary{{"k\uFFFD", "a\uFFFD(b"}}));
}

TEST(PropertyList, FilesAreReplacedWhole) {
  testing::ScratchDirectory dir;
  const std::string path = dir / "settings.plist";
  ASSERT_TRUE(PropertyList::writeFile(path, Dictionary{{"v", 1}}));
  ASSERT_TRUE(PropertyList::writeFile(path, Dictionary{{"v", 2}}, PropertyListFormat::XML));
  EXPECT_EQ(PropertyList::readFile(path), Object(Dictionary{{"v", 2}}));
  EXPECT_NE(testing::readFile(path).find("<integer>2</integer>"), std::string::npos);
  // Nothing is left next to it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  Error error;
  EXPECT_FALSE(PropertyList::readFile(dir / "missing.plist", &error));
  // A missing file is a POSIX error, not a property list error.
  EXPECT_EQ(error.domain, kPOSIXErrorDomain);
  EXPECT_EQ(error.code, ENOENT);
  EXPECT_FALSE(PropertyList::writeFile(dir / "no/such/dir.plist", Dictionary{}, PropertyListFormat::Binary, &error));
  EXPECT_EQ(error.code, ENOENT);
}

}  // namespace
}  // namespace platform
