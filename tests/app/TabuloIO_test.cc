/*
 * Tests TabuloIO's CSV import and export against a temporary directory whose Documents/Outputs
 * folder receives exports. Import reads a path and accepts UTF-8 with or without a leading mark,
 * or UTF-16 in either byte order. It builds a new document with a lettered header row and a
 * numbered column prepended, and refuses empty, binary, unterminated or non-regular files and
 * anything over its limits. Export writes the whole contents, header row and number column
 * included, under a sanitised name in the outputs folder, replacing an earlier export and naming
 * the step that failed. The last case covers isPlainFileName.
 */
#include "app/TabuloIO.h"

#include "app/SpreadsheetFileJSON.h"

#include <sys/stat.h>

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/FileNames.h"
#include "platform/text/Utf8.h"
#include "tests/app/Utf16Bytes.h"

namespace tabulo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::gridTexts;
using testing::readFile;
using testing::writeFile;

using Grid = std::vector<std::vector<std::string>>;

class TabuloIOTest : public ::testing::Test {
 protected:
  // Creates the outputs folder up front; exports fail without it, as the instances rooted at a
  // missing folder show.
  TabuloIOTest() { fileSystem->createDirectoriesIfNeeded(); }

  // Writes the bytes to a file of that name in the temporary directory and imports it, so the
  // document's title comes from name.
  std::optional<SpreadsheetFile> importText(const std::string& name, const std::string& bytes,
                                            std::string* error = nullptr) {
    std::filesystem::path path = directory.path() / name;
    writeFile(path, bytes);
    return io.importCSV(path, error);
  }

  std::vector<std::string> outputs() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fileSystem->outputsURL())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testing::TemporaryDirectory directory;
  std::shared_ptr<platform::FileSystem> fileSystem =
      std::make_shared<platform::FileSystem>(directory.path() / "Documents" / "Outputs");
  // The clock stands 7 past kReferenceDateOffsetFrom1970 and imports record 7, so creation dates
  // count from that reference rather than from 1970.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kReferenceDateOffsetFrom1970 + 7);
  TabuloIO io{fileSystem, clock};
};

TEST_F(TabuloIOTest, ImportMakesANewDocumentFromTheRecords) {
  auto file = importText("data.csv", "name,age,city\n Ann , 3 ,\"Rome, IT\"\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->title, "data");
  EXPECT_EQ(file->creationDate, 7);
  EXPECT_EQ(file->uuid.size(), 36u);
  // Fields keep their spaces and lose only the enclosing quotes. The prepended header row is 20
  // high and the number column 50 wide, as in a new document.
  EXPECT_EQ(gridTexts(*file), (Grid{{"", "A", "B", "C"}, {"1", "name", "age", "city"}, {"2", " Ann ", " 3 ", "Rome, IT"}}));
  EXPECT_THAT(file->rowHeights, ElementsAre(20, 30, 30));
  EXPECT_THAT(file->columnWidths, ElementsAre(50, 100, 100, 100));

  // Shorter records are padded to the widest record's 3 fields. LF and CRLF both end a record, a
  // blank line becomes an empty record, and a last line without a newline still counts: 4 records
  // plus the header row.
  auto ragged = importText("r.csv", "a\nb,c,d\r\n\ne");
  ASSERT_TRUE(ragged);
  EXPECT_EQ(gridTexts(*ragged),
            (Grid{{"", "A", "B", "C"}, {"1", "a", "", ""}, {"2", "b", "c", "d"}, {"3", "", "", ""}, {"4", "e", "", ""}}));
  EXPECT_EQ(ragged->rowHeights.size(), 5u);
}

TEST_F(TabuloIOTest, TitleIsTheFileNameWithoutItsExtension) {
  // The title drops only the last extension, keeping inner dots, and a name without one stays
  // whole.
  const std::pair<const char*, const char*> cases[] = {
      {"Budget 2024.csv", "Budget 2024"}, {"report.final.csv", "report.final"}, {"plain", "plain"},
      {"caf\xE9.csv", "caf\xC3\xA9"},
  };
  for (auto [name, title] : cases) {
    auto file = importText(name, "x");
    ASSERT_TRUE(file) << name;
    EXPECT_EQ(file->title, title);
  }
}

// The same text saved as UTF-8 (with and without its mark) and as UTF-16 in
// either byte order gives the same document.
TEST_F(TabuloIOTest, UTF16FilesGiveTheDocumentsOfTheirUTF8Twins) {
  // A lone CR also ends a record, splitting rows 3 and 4. Doubled quotes inside a quoted field
  // become one quote. The last field holds a character outside the basic plane, which UTF-16
  // stores as a surrogate pair.
  const std::u16string text = u"Name,City,\"Note, quoted\"\r\nZo\u00EB,K\u00F6ln,\"\"\"hi\"\"\"\r\n\u5317\u4EAC\rsmile,\U0001F600";
  const std::string utf8 = platform::utf8::fromUtf16(text);
  const std::string little = testing::utf16FileBytes(utf8, false);
  const std::string big = testing::utf16FileBytes(utf8, true);
  auto twin = importText("Cities.csv", utf8);
  ASSERT_TRUE(twin);
  EXPECT_EQ(gridTexts(*twin), (Grid{{"", "A", "B", "C"},
                                    {"1", "Name", "City", "Note, quoted"},
                                    {"2", "Zo\xC3\xAB", "K\xC3\xB6ln", "\"hi\""},
                                    {"3", "\xE5\x8C\x97\xE4\xBA\xAC", "", ""},
                                    {"4", "smile", "\xF0\x9F\x98\x80", ""}}));
  // The UTF-8 with its mark, the little-endian form and the big-endian form must each give the
  // same title and grid as the plain UTF-8 import.
  for (const std::string& bytes : {"\xEF\xBB\xBF" + utf8, little, big}) {
    std::string error;
    auto file = importText("Cities.csv", bytes, &error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->title, "Cities");
    EXPECT_EQ(gridTexts(*file), gridTexts(*twin));
  }
}

TEST_F(TabuloIOTest, ImportRefusesWhatItCannotRead) {
  std::string error;
  // An empty file, and one holding only a byte order mark of either encoding, yields no record.
  EXPECT_FALSE(importText("empty.csv", "", &error));
  EXPECT_THAT(error, HasSubstr("no record"));
  EXPECT_FALSE(importText("bom.csv", "\xEF\xBB\xBF", &error));
  EXPECT_FALSE(importText("bom16.csv", "\xFE\xFF", &error));
  EXPECT_THAT(error, HasSubstr("no record"));
  // The explicit length keeps the embedded NUL bytes, where construction from a plain char pointer
  // would stop at the first one.
  EXPECT_FALSE(importText("photo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), &error));
  EXPECT_THAT(error, HasSubstr("not text"));
  EXPECT_FALSE(importText("zeros.csv", std::string(4096, '\0'), &error));
  EXPECT_THAT(error, HasSubstr("not text"));
  // A quote opened and never closed runs to the end of the file.
  EXPECT_FALSE(importText("open.csv", "a,\"b\nc", &error));
  EXPECT_THAT(error, HasSubstr("never closed"));
  EXPECT_FALSE(io.importCSV(directory.path() / "missing.csv", &error));
  EXPECT_THAT(error, HasSubstr("cannot open"));
  // A directory and a FIFO are both refused by type, before their contents are read.
  EXPECT_FALSE(io.importCSV(directory.path(), &error));
  EXPECT_THAT(error, HasSubstr("not a regular file"));
  std::filesystem::path fifo = directory.path() / "pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(io.importCSV(fifo, &error));  // no writer: must not block
  EXPECT_THAT(error, HasSubstr("not a regular file"));
}

TEST_F(TabuloIOTest, ImportLimitsRefuseHostileFiles) {
  // Limits: 64 bytes of file, 4 records, 3 fields per record, 15 cells in the padded grid counting
  // the header row and number column, and 8 bytes of text per field.
  TabuloIO limited(fileSystem, clock,
                   CSVImportLimits{.maxBytes = 64, .maxRows = 4, .maxColumns = 3, .maxCells = 15, .maxTextBytes = 8});
  // Limits are inclusive: 4 records of 2 fields make a 5 x 3 grid of exactly 15 cells and pass. A
  // 3-field record among 1-field ones pads to 4 x 4 = 16. The text limit measures a field after
  // unquoting, not its 10 quoted bytes, and errors count fields and rows from 1.
  const struct {
    const char* bytes;
    const char* reason;  // empty: accepted
  } cases[] = {
      {"a,b\nc,d\ne,f\ng,h", ""},                 // 4 records: a grid of 5 x 3 cells
      {"a\nb\nc\nd\ne", "more than 4 rows"},
      {"a,b,c,d", "more than 3 fields"},
      {"a,b,c\nd\ne", "more than 15 cells"},       // padded: 4 x 4
      {"a\nb\nc,d,e", "more than 15 cells"},
      {"0123456789012345678901234567890123456789012345678901234567890123456789", "larger than the 64 bytes Tabulo can import"},
      {"a,\"1234\"\"56\"\nb", ""},                  // a field of 8 bytes once unquoted
      {"a\nb,123456789", "field 2 of row 2 is longer than the 8 bytes a cell can hold"},
  };
  for (const auto& c : cases) {
    std::filesystem::path path = directory.path() / "limits.csv";
    writeFile(path, c.bytes);
    std::string error;
    auto file = limited.importCSV(path, &error);
    // An empty reason marks a case that must import.
    if (*c.reason == '\0') {
      EXPECT_TRUE(file) << c.bytes << ": " << error;
    } else {
      EXPECT_FALSE(file) << c.bytes;
      EXPECT_THAT(error, HasSubstr(c.reason)) << c.bytes;
    }
  }
}

TEST_F(TabuloIOTest, AnImportThatWouldNotFitTheStoreIsRefused) {
  // The same number of bytes and cells; control characters take six bytes
  // each in the store's JSON.
  std::filesystem::path plain = directory.path() / "plain.csv";
  std::filesystem::path control = directory.path() / "control.csv";
  writeFile(plain, std::string(300, 'a'));
  writeFile(control, std::string(300, '\x01'));
  std::optional<size_t> plainSize = SpreadsheetFileJSON::encodedSize(*io.importCSV(plain));
  ASSERT_TRUE(plainSize);
  // The cap sits 100 bytes above the plain file's encoded size. The control file, at six bytes per
  // character, needs about 300 x 5 = 1500 bytes more and is refused.
  TabuloIO limited(fileSystem, clock, CSVImportLimits{.maxEncodedBytes = *plainSize + 100});
  EXPECT_TRUE(limited.importCSV(plain));
  std::string error;
  EXPECT_FALSE(limited.importCSV(control, &error));
  EXPECT_THAT(error, HasSubstr("all documents share"));

  // The store's own bounds: a file of more cells than a store can hold, a
  // field longer than a cell holds (the editor could not apply it again).
  std::filesystem::path longField = directory.path() / "long.csv";
  // A field of exactly kMaxCellTextBytes imports and one byte more is refused, so this bound is
  // inclusive.
  writeFile(longField, "a," + std::string(DocumentLimits::kMaxCellTextBytes, 'x'));
  EXPECT_TRUE(io.importCSV(longField, &error)) << error;
  writeFile(longField, "a," + std::string(DocumentLimits::kMaxCellTextBytes + 1, 'x'));
  EXPECT_FALSE(io.importCSV(longField, &error));
  EXPECT_THAT(error, HasSubstr("longer than the 1 MB a cell can hold"));

  std::filesystem::path wide = directory.path() / "wide.csv";
  // Each newline is an empty record of a number cell plus one field, so kMaxCells / 2 records make
  // kMaxCells cells, and the header row takes the total past the bound.
  writeFile(wide, std::string(DocumentLimits::kMaxCells / 2, '\n'));  // empty records: 2 cells each
  EXPECT_FALSE(io.importCSV(wide, &error));
  EXPECT_THAT(error, HasSubstr("cells"));
}

TEST_F(TabuloIOTest, ExportOfTheDefaultGrid) {
  SpreadsheetFile file("Budget", *clock);
  auto location = io.exportCSV(file);
  ASSERT_TRUE(location);
  EXPECT_EQ(*location, fileSystem->outputsURL() / "Budget.csv");
  // Every row of contents is written, header row and number column included, with empty cells left
  // empty, LF line ends and a final newline.
  EXPECT_EQ(readFile(*location), ",A,B,C,D\n1,,,,\n2,,,,\n3,,,,\n4,,,,\n");

  file.contents[1][1].text = "changed";
  ASSERT_TRUE(io.exportCSV(file));
  EXPECT_THAT(outputs(), ElementsAre("Budget.csv"));  // replaced, no temporary left
  EXPECT_THAT(readFile(*location), HasSubstr("1,changed,,,\n"));
}

TEST_F(TabuloIOTest, ExportQuotesOnlyTextsThatNeedIt) {
  SpreadsheetFile file("q", *clock);
  file.contents[1][1].text = "a,b";
  file.contents[1][2].text = "say \"hi\"";
  file.contents[2][1].text = "two\nlines";
  file.contents[2][2].text = "it's fine";
  file.contents[0][0].text = "\xEF\xBB\xBF" "corner";
  // Only texts holding a comma, quote or line break are quoted, with inner quotes doubled. A text
  // starting with the UTF-8 mark is quoted too, so a later import does not strip it as the file's
  // mark.
  EXPECT_EQ(TabuloIO::csvText(file),
            "\"\xEF\xBB\xBF" "corner\",A,B,C,D\n1,\"a,b\",\"say \"\"hi\"\"\",,\n2,\"two\nlines\",it's fine,,\n3,,,,\n4,,,,\n");
}

// Exporting and importing gives the document back inside a new header row and
// number column, every text identical.
TEST_F(TabuloIOTest, ExportThenImportKeepsEveryText) {
  // A fixed seed gives the same 40 documents on every run. The pieces mix separators, quotes,
  // every line-end form, a space, a two-byte character and the mark to exercise quoting.
  std::mt19937 random(5);
  const std::string pieces[] = {"a", ",", "\"", "\n", "\r", "\r\n", " ", "\xC3\xA9", "\xEF\xBB\xBF", "x"};
  for (int trial = 0; trial < 40; ++trial) {
    SpreadsheetFile file("round trip", *clock);
    for (int i = 0, rows = static_cast<int>(random() % 4); i < rows; ++i) file.appendRow();
    for (int i = 0, columns = static_cast<int>(random() % 4); i < columns; ++i) file.appendColumn();
    for (auto& row : file.contents) {
      for (auto& cell : row) {
        cell.text.clear();
        for (size_t n = random() % 6; n > 0; --n) cell.text += pieces[random() % std::size(pieces)];
      }
    }
    auto location = io.exportCSV(file);
    ASSERT_TRUE(location);
    auto imported = io.importCSV(*location);
    ASSERT_TRUE(imported) << TabuloIO::csvText(file);
    // The import adds its own header row and number column, so original row r sits at r + 1 behind
    // the number r + 1, and the original headers and numbers come back as plain text.
    ASSERT_EQ(imported->contents.size(), file.contents.size() + 1);
    for (size_t r = 0; r < file.contents.size(); ++r) {
      std::vector<std::string> expected = {std::to_string(r + 1)};
      for (const auto& cell : file.contents[r]) expected.push_back(cell.text);
      ASSERT_EQ(testing::rowTexts(imported->contents[r + 1]), expected) << TabuloIO::csvText(file);
    }
  }
}

TEST_F(TabuloIOTest, ExportNamesAreSafeAndTheTitleIsKept) {
  // Both kinds of path separator and control characters become underscores, and an empty or
  // dot-only title becomes Untitled. Names are cut to 200 bytes before .csv: 199 x's plus a
  // two-byte character would be 201, so the whole character is dropped rather than split.
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/passwd", ".._.._etc_passwd.csv"},
      {"a\\b", "a_b.csv"},
      {"tab\there\x7f", "tab_here_.csv"},
      {"", "Untitled.csv"},
      {".", "Untitled.csv"},
      {"..", "Untitled.csv"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC.csv"},
      {"c1\xC2\x85" "control", "c1_control.csv"},
      {std::string(300, 'x'), std::string(200, 'x') + ".csv"},
      {std::string(199, 'x') + "\xC3\xA9", std::string(199, 'x') + ".csv"},  // cut at a character boundary
  };
  for (const auto& [title, name] : cases) {
    SpreadsheetFile file(title, *clock);
    auto location = io.exportCSV(file);
    ASSERT_TRUE(location) << title;
    EXPECT_EQ(location->parent_path(), fileSystem->outputsURL());
    EXPECT_EQ(location->filename().string(), name);
    EXPECT_TRUE(std::filesystem::exists(*location));
    // Only the file name is sanitised; the document's title stays as given.
    EXPECT_EQ(file.title, title);
  }
}

TEST_F(TabuloIOTest, ExportReportsFailure) {
  // This outputs folder never exists, so creating the export file fails.
  platform::FileSystem missing(directory.path() / "never-made");
  TabuloIO broken(std::make_shared<platform::FileSystem>(missing), clock);
  std::string error;
  EXPECT_FALSE(broken.exportCSV(SpreadsheetFile("x", *clock), &error));
  EXPECT_THAT(error, HasSubstr("outputs directory"));

  // A directory where the export should go: the rename fails, nothing is left behind.
  std::filesystem::create_directory(fileSystem->outputsURL() / "Taken.csv");
  EXPECT_FALSE(io.exportCSV(SpreadsheetFile("Taken", *clock), &error));
  // Only the directory remains; the temporary export was removed after the rename failed.
  EXPECT_THAT(outputs(), ElementsAre("Taken.csv"));
  EXPECT_TRUE(std::filesystem::is_directory(fileSystem->outputsURL() / "Taken.csv"));
}

// Each message names the failing step, then the system's error text after a colon.
TEST_F(TabuloIOTest, ExportFailuresSayWhichStepFailed) {
  platform::FileSystem missing(directory.path() / "never-made");
  TabuloIO broken(std::make_shared<platform::FileSystem>(missing), clock);
  std::string error;
  EXPECT_FALSE(broken.exportCSV(SpreadsheetFile("x", *clock), &error));
  EXPECT_EQ(error, "cannot create a file in the outputs directory: No such file or directory");

  std::filesystem::create_directory(fileSystem->outputsURL() / "Taken.csv");
  EXPECT_FALSE(io.exportCSV(SpreadsheetFile("Taken", *clock), &error));
  EXPECT_EQ(error, "cannot move the export in place: Is a directory");
}

// Accepted names include a leading dot, spaces and UTF-8. Refused names: empty, . and .., either
// separator, a newline, a byte that is not valid UTF-8, an embedded NUL kept by the explicit
// length, and a 256-byte name.
TEST(FileNames, PlainFileNames) {
  for (const char* name : {"photo.jpg", "0F3C2B1A-1111-4222-8333-444455556666.jpg", ".hidden", "a b", "\xC3\xA9.jpg"}) {
    EXPECT_TRUE(isPlainFileName(name)) << name;
  }
  for (std::string name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                           std::string("/etc/passwd"), std::string("..\\x"), std::string("a\nb"),
                           std::string("\xFF"), std::string("a\0b", 3), std::string(256, 'x')}) {
    EXPECT_FALSE(isPlainFileName(name)) << name;
  }
}

}  // namespace
}  // namespace tabulo
