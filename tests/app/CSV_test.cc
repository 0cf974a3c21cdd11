/*
 * Tests of CSVReader and CSVWriter. They check the grammar case by case, and that UTF-16 input in
 * either byte order reads like its UTF-8 twin. Bytes that are not text must fail with "not text",
 * and unclosed quotes or too many fields must stop the reader with a reason. They also cover
 * strict UTF-8 validation, Windows-1252 conversion, quoting only where told, and a seeded random
 * round trip from writer to reader.
 */
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/CSVReader.h"
#include "app/CSVWriter.h"
#include "app/TextEncoding.h"
#include "platform/text/Utf8.h"
#include "tests/app/Utf16Bytes.h"

namespace tabulo {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Pulls records until next() yields nothing, then checks that the reader did not fail. Every case
// read through here therefore also asserts a clean end, showing the reader's error when it did
// not.
Records readAll(const std::string& bytes, CSVReader::Settings settings = {}) {
  CSVReader reader(bytes, settings);
  Records records;
  while (auto record = reader.next()) records.push_back(*record);
  EXPECT_FALSE(reader.failed()) << reader.error();
  return records;
}

// The cases fix the edges. "" gives no record, but "\n" gives one record with one empty field. A
// final newline adds no record, while a blank line inside gives {""}. A lone CR ends a record like
// CRLF. A quote opens a field only as its first byte, so a leading space keeps it as text. The
// last case must read as the UTF-8 case before it.
TEST(CSVReader, Grammar) {
  const struct {
    const char* input;
    Records records;
  } cases[] = {
      {"", {}},
      {"a", {{"a"}}},
      {"a\n", {{"a"}}},
      {"a,b,c\nd,e,f\n", {{"a", "b", "c"}, {"d", "e", "f"}}},
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a,b\rc,d", {{"a", "b"}, {"c", "d"}}},
      {"a\n\nb", {{"a"}, {""}, {"b"}}},
      {"\n", {{""}}},
      {"a,\n,b", {{"a", ""}, {"", "b"}}},
      {",", {{"", ""}}},
      {" a , b ", {{" a ", " b "}}},
      {"\"a,b\",c", {{"a,b", "c"}}},
      {"\"say \"\"hi\"\"\"", {{"say \"hi\""}}},
      {"\"line\nbreak\",\"cr\r\nlf\"\nnext", {{"line\nbreak", "cr\r\nlf"}, {"next"}}},
      {"\"\"", {{""}}},
      {"\"\",\"\"\n", {{"", ""}}},
      {"ab\"cd\",e", {{"ab\"cd\"", "e"}}},          // a quote inside an unquoted field is text
      {"\"ab\"cd,e", {{"abcd", "e"}}},              // text after a closing quote is kept
      {" \"a\"", {{" \"a\""}}},                     // not trimmed, so not quoted
      {"\xEF\xBB\xBF" "a,b", {{"a", "b"}}},         // byte-order mark dropped
      {"\xEF\xBB\xBF", {}},
      {"caf\xC3\xA9,\xE2\x82\xAC", {{"caf\xC3\xA9", "\xE2\x82\xAC"}}},
      {"caf\xE9,\x80", {{"caf\xC3\xA9", "\xE2\x82\xAC"}}},  // Windows-1252
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.input), c.records) << "input: " << c.input;
}

// The UTF-8 read of each text is the expected result for both byte orders, including the empty
// text. By the failure messages, utf16FileBytes' flag picks little endian when false and big
// endian when true.
TEST(CSVReader, UTF16InEitherByteOrderReadsAsItsUTF8Twin) {
  const char* texts[] = {
      "a,b,c\nd,e,f\n",
      "\"a,b\",\"say \"\"hi\"\"\",\"two\r\nlines\"\r\nx,y\rz",  // quotes, CRLF, CR alone
      "short\na,b,c\n\n",                                        // ragged rows, an empty line
      "caf\xC3\xA9,\xE2\x82\xAC,\xF0\x9F\x98\x80,\xE4\xB8\xAD\xE6\x96\x87\n",  // beyond ASCII, a surrogate pair
      "",
  };
  for (const char* text : texts) {
    const Records expected = readAll(text);
    EXPECT_EQ(readAll(testing::utf16FileBytes(text, false)), expected) << "little endian: " << text;
    EXPECT_EQ(readAll(testing::utf16FileBytes(text, true)), expected) << "big endian: " << text;
  }
}

// Each case must fail on the very first next(), before any record, and give an error naming "not
// text".
TEST(CSVReader, BytesThatAreNotTextGiveNoRecord) {
  const std::pair<const char*, std::string> cases[] = {
      {"a PNG picture", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01", 20)},
      {"NUL bytes", std::string(16, '\0')},
      {"a NUL in a field", std::string("a\0b,c", 5)},
      {"a NUL after the UTF-8 mark", std::string("\xEF\xBB\xBF" "a,\0", 6)},
      {"a NUL in Windows-1252 text", std::string("caf\xE9\0", 5)},
      {"UTF-16 cut inside a unit", std::string("\xFF\xFE" "a\0b", 5)},
      {"UTF-16 with a lone surrogate", std::string("\xFE\xFF\xD8\x3D\0a", 6)},
      {"UTF-16 with a NUL unit", std::string("\xFF\xFE" "a\0\0\0", 6)},
      {"UTF-32", std::string("\xFF\xFE\0\0a\0\0\0", 8)},
  };
  for (const auto& [what, bytes] : cases) {
    CSVReader reader(bytes);
    EXPECT_FALSE(reader.next()) << what;
    EXPECT_TRUE(reader.failed()) << what;
    EXPECT_THAT(reader.error(), ::testing::HasSubstr("not text")) << what;
  }
}

// An unclosed quote ends reading with "never closed", even after good records. Once failed, next()
// keeps returning nothing.
TEST(CSVReader, MalformedInputStopsWithAReason) {
  for (const char* input : {"\"never closed", "a\n\"b,c\nd", "\"ab\"\"", "x,\""}) {
    CSVReader reader(input);
    while (reader.next()) {
    }
    EXPECT_TRUE(reader.failed()) << input;
    EXPECT_THAT(reader.error(), ::testing::HasSubstr("never closed"));
    EXPECT_FALSE(reader.next());
  }
  // By its error text, the second Settings value caps fields per record: the three-field row
  // reads, and the four-field row fails.
  CSVReader wide("a,b,c\na,b,c,d\n", CSVReader::Settings{',', 3});
  EXPECT_TRUE(wide.next());
  EXPECT_FALSE(wide.next());
  EXPECT_THAT(wide.error(), ::testing::HasSubstr("more than 3 fields"));
}

TEST(TextEncoding, ValidatesUTF8Strictly) {
  for (const char* valid : {"", "ascii", "\xC2\x80", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
                            "\xED\x9F\xBF"}) {
    EXPECT_TRUE(platform::utf8::isValid(valid)) << valid;
  }
  for (const char* invalid : {"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                              "\xF5\x80\x80\x80", "\xC3", "\xE2\x82", "abcdefgh\xFF"}) {
    EXPECT_FALSE(platform::utf8::isValid(invalid)) << invalid;
  }
  // Each input byte maps to its own UTF-8 sequence, one to one.
  EXPECT_EQ(windows1252ToUTF8("\x80\x81\x9F\xA0\xFF"), "\xE2\x82\xAC\xC2\x81\xC5\xB8\xC2\xA0\xC3\xBF");
}

// The writer quotes and doubles inner quotes only where the predicate says so for that field
// index. The unquoted "y,z" shows it does no check of its own. Each record ends with "\n", and an
// empty field writes nothing.
TEST(CSVWriter, QuotesOnlyTheFieldsItIsToldTo) {
  CSVWriter writer;
  std::vector<std::string> row = {"plain", "a,b", "say \"hi\"", "cr\r", "lf\n", ""};
  writer.write(row, [&](size_t i) { return CSVWriter::needsQuotes(row[i]); });
  writer.write({"x", "y,z"}, [](size_t) { return false; });
  EXPECT_EQ(writer.text(), "plain,\"a,b\",\"say \"\"hi\"\"\",\"cr\r\",\"lf\n\",\n"
                           "x,y,z\n");
}

// Random records of awkward texts come back identical after writing and reading.
TEST(CSVWriter, RoundTripsThroughTheReader) {
  // The fixed seed repeats the same 300 trials on every run.
  std::mt19937 random(20261210);
  // The pieces include the separator, quotes, CR, LF, CRLF and multi-byte text, so needsQuotes
  // must catch each of them for the round trip to hold.
  const std::string alphabet[] = {"a", "Z", " ", ",", "\"", "\n", "\r", "\r\n", "\xC3\xA9", "\xE2\x82\xAC", "\t", "''"};
  for (int trial = 0; trial < 300; ++trial) {
    Records records(1 + random() % 6);
    for (auto& record : records) {
      record.resize(1 + random() % 5);
      for (auto& field : record) {
        size_t length = random() % 8;
        for (size_t i = 0; i < length; ++i) field += alphabet[random() % std::size(alphabet)];
      }
    }
    CSVWriter writer;
    for (const auto& record : records) {
      writer.write(record, [&](size_t i) { return CSVWriter::needsQuotes(record[i]); });
    }
    // A record of one empty field writes as "\n", which the grammar reads back as {""}, so even
    // that case round-trips.
    ASSERT_EQ(readAll(writer.text()), records) << writer.text();
  }
}

}  // namespace
}  // namespace tabulo
