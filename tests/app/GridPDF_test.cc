// The grid printed as PDF, read back with poppler-utils (pdfinfo, pdftotext,
// pdftoppm).
#include <fontconfig/fontconfig.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <unordered_map>
#include <sstream>

#include "AppTestSupport.h"
#include "GridTestSupport.h"
#include "TextLibrarySuppressions.h"
#include "app/CellStyle.h"
#include "app/SpreadsheetDataSource.h"
#include "platform/env/AppEnvironment.h"
#include "platform/text/Utf8.h"

namespace tabulo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

// Whether `word` is `letter` followed by digits.
bool numbered(const std::string& word, char letter) {
  return word.size() > 1 && word[0] == letter && std::all_of(word.begin() + 1, word.end(), ::isdigit);
}

// The words of `text`, one blank between each two.
std::string wordsJoined(const std::string& text) {
  std::string result;
  for (const std::string& word : words(text)) result += (result.empty() ? "" : " ") + word;
  return result;
}

// `text` with every run of blanks cut to one blank.
std::string squeezed(const std::string& text) {
  std::string result;
  for (char ch : text) {
    if (ch == ' ' && !result.empty() && result.back() == ' ') continue;
    result.push_back(ch);
  }
  return result;
}

// `text` without the directional marks and embeddings pdftotext puts around
// right-to-left runs.
std::string withoutDirectionalMarks(const std::string& text) {
  std::string result;
  for (size_t offset = 0; offset < text.size();) {
    const platform::utf8::Decoded decoded = platform::utf8::decode(text, offset);
    const char32_t c = decoded.codePoint;
    if (!(c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))) {
      result.append(text, offset, decoded.length);
    }
    offset += decoded.length;
  }
  return result;
}

size_t occurrences(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
  size_t count = 0;
  for (auto it = haystack.begin();
       (it = std::search(it, haystack.end(), needle.begin(), needle.end())) != haystack.end(); ++it) {
    ++count;
  }
  return count;
}

// A word of a PDF as pdftotext -bbox finds it: its page (from 1), the page's
// size and the word's box, in points from the page's top-left corner.
struct PlacedWord {
  size_t page = 0;
  double pageWidth = 0;
  double pageHeight = 0;
  double xMin = 0;
  double yMin = 0;
  double xMax = 0;
  double yMax = 0;
  std::string text;
};

std::vector<PlacedWord> placedWords(const std::filesystem::path& path) {
  const std::string html = testing::run("pdftotext -bbox '" + path.string() + "' -");
  static const std::regex page(R"re(<page width="([-0-9.e]+)" height="([-0-9.e]+)">)re");
  static const std::regex word(
      R"re(<word xMin="([-0-9.e]+)" yMin="([-0-9.e]+)" xMax="([-0-9.e]+)" yMax="([-0-9.e]+)">(.*)</word>)re");
  std::vector<PlacedWord> result;
  size_t pages = 0;
  double width = 0;
  double height = 0;
  std::istringstream in(html);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_search(line, match, page)) {
      ++pages;
      width = std::stod(match[1]);
      height = std::stod(match[2]);
    } else if (std::regex_search(line, match, word)) {
      result.push_back({pages, width, height, std::stod(match[1]), std::stod(match[2]), std::stod(match[3]),
                        std::stod(match[4]), match[5]});
    }
  }
  return result;
}

// Page by page, line by line from the top, each line from the left.
std::vector<PlacedWord> inReadingOrder(std::vector<PlacedWord> placed) {
  std::stable_sort(placed.begin(), placed.end(), [](const PlacedWord& a, const PlacedWord& b) {
    if (a.page != b.page) return a.page < b.page;
    if (std::abs(a.yMin - b.yMin) > 0.5) return a.yMin < b.yMin;
    return a.xMin < b.xMin;
  });
  return placed;
}

std::vector<std::string> wordTexts(const std::vector<PlacedWord>& placed) {
  std::vector<std::string> texts;
  for (const PlacedWord& word : placed) texts.push_back(word.text);
  return texts;
}

// Whether a word lies inside its page's margins, or is the page's number
// below them.
bool insidePrintableArea(const PlacedWord& word) {
  const double margin = platform::SpreadsheetView::kPDFPageMargin;
  constexpr double kTolerance = 0.5;
  if (word.yMin >= word.pageHeight - margin) return word.yMax <= word.pageHeight;
  return word.xMin >= margin - kTolerance && word.xMax <= word.pageWidth - margin + kTolerance &&
         word.yMin >= margin - kTolerance && word.yMax <= word.pageHeight - margin + kTolerance;
}

// Whether any installed font has a glyph for `codePoint`.
bool anyFontHas(char32_t codePoint) {
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* characters = FcCharSetCreate();
  FcCharSetAddChar(characters, codePoint);
  FcPatternAddCharSet(pattern, FC_CHARSET, characters);
  FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* found = FcFontList(nullptr, pattern, fields);
  const bool has = found && found->nfont > 0;
  if (found) FcFontSetDestroy(found);
  FcObjectSetDestroy(fields);
  FcCharSetDestroy(characters);
  FcPatternDestroy(pattern);
  return has;
}

// The inked pixels of part of a rendered page: those darker than mid-gray.
struct Ink {
  int width = 0;
  int height = 0;
  std::vector<bool> pixels;

  Ink(const testing::PPM& image, int left, int top, int w, int h) : width(w), height(h) {
    pixels.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        auto [r, g, b] = image.at(left + x, top + y);
        pixels[static_cast<size_t>(y) * w + x] = (r + g + b) / 3 < 160;
      }
    }
  }
  bool at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  size_t count() const { return static_cast<size_t>(std::count(pixels.begin(), pixels.end(), true)); }
  bool columnInked(int x) const {
    for (int y = 0; y < height; ++y) {
      if (at(x, y)) return true;
    }
    return false;
  }
  // The bounds of the ink: left, top, right, bottom (inclusive); none without ink.
  std::optional<std::array<int, 4>> bounds() const {
    std::optional<std::array<int, 4>> box;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if (!at(x, y)) continue;
        if (!box) box = std::array<int, 4>{x, y, x, y};
        (*box)[0] = std::min((*box)[0], x);
        (*box)[1] = std::min((*box)[1], y);
        (*box)[2] = std::max((*box)[2], x);
        (*box)[3] = std::max((*box)[3], y);
      }
    }
    return box;
  }
  // The bounds of each run of inked pixel rows (a line of text), top down.
  std::vector<std::array<int, 4>> lineBounds() const {
    std::vector<std::array<int, 4>> lines;
    bool inLine = false;
    for (int y = 0; y < height; ++y) {
      int left = width, right = -1;
      for (int x = 0; x < width; ++x) {
        if (!at(x, y)) continue;
        left = std::min(left, x);
        right = std::max(right, x);
      }
      if (right < 0) {
        inLine = false;
        continue;
      }
      if (!inLine) lines.push_back({left, y, right, y});
      inLine = true;
      auto& line = lines.back();
      line = {std::min(line[0], left), line[1], std::max(line[2], right), y};
    }
    return lines;
  }
  // Whether the ink's last `pixelsAPoint` x 4 columns (4 points) hold only
  // dots on one line, as an ellipsis ends a text, not the letters of one.
  bool endsInDots(double pixelsAPoint) const {
    std::optional<std::array<int, 4>> box = bounds();
    if (!box) return false;
    int top = height, bottom = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = std::max(0, (*box)[2] - static_cast<int>(4 * pixelsAPoint)); x <= (*box)[2]; ++x) {
        if (!at(x, y)) continue;
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    return bottom - top <= 2.5 * pixelsAPoint;
  }
  // Whether the ink is a missing-glyph box: a thin frame around its bounds,
  // all four sides inked, with a clear ring inside it (the box's hex digits
  // stand apart from the frame). Letters with a frame of strokes (日) have
  // strokes that meet it from inside.
  bool isMissingGlyphBox() const {
    std::optional<std::array<int, 4>> box = bounds();
    if (!box) return false;
    auto [left, top, right, bottom] = *box;
    if (right - left < 6 || bottom - top < 6) return false;
    auto framed = [&](int x0, int y0, int x1, int y1) {  // a full line of ink
      for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
          if (!at(x, y)) return false;
        }
      }
      return true;
    };
    if (!framed(left, top, right, top) || !framed(left, bottom, right, bottom) || !framed(left, top, left, bottom) ||
        !framed(right, top, right, bottom)) {
      return false;
    }
    // Each side's thickness on its own: where the box falls between pixels,
    // one side's line may take two rows of them and the other's one.
    const int most = std::min(right - left, bottom - top) / 3;
    int l = left + 1, t = top + 1, r = right - 1, b = bottom - 1;
    while (t - top < most && framed(left, t, right, t)) ++t;
    while (bottom - b < most && framed(left, b, right, b)) --b;
    while (l - left < most && framed(l, top, l, bottom)) ++l;
    while (right - r < most && framed(r, top, r, bottom)) --r;
    auto clear = [&](int x0, int y0, int x1, int y1) {
      for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
          if (at(x, y)) return false;
        }
      }
      return true;
    };
    return clear(l, t, r, t) && clear(l, b, r, b) && clear(l, t, l, b) && clear(r, t, r, b);
  }
};

class GridPDFTest : public ::testing::Test {
 protected:
  GridPDFTest() : file("Sheet", clock) {}

  // Renders `file` on `paper` (or the locale's paper), writes the PDF to the
  // temporary directory, and reads its layout with the lines of `linesOf`.
  std::filesystem::path render(std::optional<platform::PaperSize> paper = std::nullopt,
                               const std::vector<platform::IndexPath>& linesOf = {}) {
    auto grid = std::make_shared<platform::SpreadsheetView>();
    if (paper) grid->setPDFPageSize(*paper);
    auto dataSource = SpreadsheetDataSource::make(grid, file, fileSystem, std::make_shared<ImageFetcher>());
    platform::Error error;
    layout = grid->pdfLayout(linesOf, &error);
    EXPECT_TRUE(layout) << error.toString();
    std::optional<std::vector<uint8_t>> data = grid->pdfData(&error);
    EXPECT_TRUE(data) << error.toString();
    pdf = data.value_or(std::vector<uint8_t>{});
    std::filesystem::path path = directory.path() / "grid.pdf";
    testing::writeBytes(path, pdf);
    return path;
  }

  static std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

  // The text of each page, as pdftotext lays it out.
  static std::vector<std::string> pageTexts(const std::filesystem::path& path) {
    std::string all = testing::run("pdftotext -layout " + quoted(path) + " -");
    std::vector<std::string> pages;
    std::istringstream in(all);
    for (std::string page; std::getline(in, page, '\f');) pages.push_back(page);
    if (!pages.empty() && words(pages.back()).empty()) pages.pop_back();  // after the last form feed
    return pages;
  }

  // Where the grid's (row, column) cell lies on the first page, in points,
  // its rows as tall as they print.
  platform::Rect cellRect(size_t row, size_t column) const {
    auto height = [&](size_t r) { return layout ? layout->rowHeights.at(r) : file.rowHeights[r]; };
    double x = platform::SpreadsheetView::kPDFPageMargin;
    double y = platform::SpreadsheetView::kPDFPageMargin;
    for (size_t c = 0; c < column; ++c) x += file.columnWidths[c];
    for (size_t r = 0; r < row; ++r) y += height(r);
    return {x, y, file.columnWidths[column], height(row)};
  }

  // The ink inside the (row, column) cell of `image`, rendered at `scale`
  // pixels a point, less `inset` pixels along its edges (the grid's lines).
  Ink cellInk(const testing::PPM& image, double scale, size_t row, size_t column, int inset) const {
    const platform::Rect cell = cellRect(row, column);
    return Ink(image, static_cast<int>(cell.x * scale) + inset, static_cast<int>(cell.y * scale) + inset,
               static_cast<int>(cell.width * scale) - 2 * inset, static_cast<int>(cell.height * scale) - 2 * inset);
  }

  platform::ManualClock clock;
  SpreadsheetFile file;
  std::optional<platform::SpreadsheetView::PDFLayout> layout;
  testing::TemporaryDirectory directory;
  std::shared_ptr<platform::FileSystem> fileSystem = std::make_shared<platform::FileSystem>(directory.path());
  std::vector<uint8_t> pdf;
};

TEST_F(GridPDFTest, DefaultGridPrintsOnOnePageOfTheLocalesPaperWithItsNumber) {
  file.contents[2][2].text = "Total";
  file.contents[3][4].text = "42";
  file.contents[3][4].textAlignment = TextAlignment::right;
  std::filesystem::path path = render();
  std::string info = squeezed(testing::run("pdfinfo " + quoted(path)));
  EXPECT_THAT(info, HasSubstr("Pages: 1\n"));
  EXPECT_THAT(info, HasSubstr("Page size: 595.276 x 841.89 pts (A4)"));  // no locale set: A4
  EXPECT_THAT(words(testing::run("pdftotext -layout " + quoted(path) + " -")),
              ElementsAre("A", "B", "C", "D", "1", "2", "Total", "3", "42", "4", "1"));

  // Where the locale's paper is US Letter, so is the page's.
  std::shared_ptr<platform::AppEnvironment> previous = platform::AppEnvironment::shared();
  platform::AppEnvironment::Configuration american;
  american.environment = {{"LANG", "en_US.UTF-8"}};
  platform::AppEnvironment::setShared(platform::AppEnvironment::create(american));
  path = render();
  platform::AppEnvironment::setShared(previous);
  EXPECT_THAT(squeezed(testing::run("pdfinfo " + quoted(path))), HasSubstr("Page size: 612 x 792 pts (letter)"));
}

TEST_F(GridPDFTest, MergedBlockIsDrawnOnceAndPhotosAreEmbeddedAsTheirJPEGBytes) {
  std::vector<uint8_t> red = testing::makeJPEG(20, 20, {255, 0, 0});
  testing::writeBytes(directory.path() / "red.jpg", red);
  file.contents[1][1].text = "Merged";
  file.contents[1][1].textAlignment = TextAlignment::center;
  file.contents[1][4].cellColor = {0, 0, 1};
  file.contents[3][3].imagePath = "red.jpg";
  file.contents[4][1].imagePath = "red.jpg";
  file.mergedRanges = {platform::CellRange({1, 1}, {2, 2})};
  std::filesystem::path path = render();

  // The photo shown twice is embedded once, byte for byte.
  EXPECT_EQ(occurrences(pdf, red), 1u);
  EXPECT_THAT(words(testing::run("pdftotext " + quoted(path) + " -")), ::testing::Contains("Merged"));

  // Rasterised at 144 dpi: 2 pixels per point; the grid starts inside the margin.
  testing::run("pdftoppm -r 144 " + quoted(path) + " " + quoted(directory.path() / "ppm"));
  testing::PPM image = testing::readPPM(directory.path() / "ppm-1.ppm");
  ASSERT_EQ(image.width, 1191);
  ASSERT_EQ(image.height, 1684);
  auto at = [&](double x, double y) {
    const double margin = platform::SpreadsheetView::kPDFPageMargin;
    return image.at(static_cast<int>((margin + x) * 2), static_cast<int>((margin + y) * 2));
  };
  EXPECT_TRUE(testing::near(at(10, 10), {235, 235, 235}));   // corner gray
  EXPECT_TRUE(testing::near(at(150, 25), {255, 255, 255}));  // no column line inside the block
  EXPECT_TRUE(testing::near(at(100, 50), {255, 255, 255}));  // no row line inside the block
  EXPECT_TRUE(testing::near(at(400, 25), {0, 0, 255}));      // body fill
  EXPECT_TRUE(testing::near(at(300, 95), {255, 0, 0}));      // the photo, fitted in its cell
  EXPECT_TRUE(testing::near(at(260, 95), {255, 255, 255}));  // beside the fitted photo
}

// A phone's portrait photo is stored on its side with an orientation tag: the
// PDF shows it turned as the tag says, fitted whole into its cell, where it
// stays when a long text beside it makes its row taller.
TEST_F(GridPDFTest, APhotoIsTurnedAsItsOrientationTagSays) {
  // 40 x 20 stored: red on the left half, blue on the right.
  std::vector<uint8_t> photo = testing::makeJPEG(40, 20, {255, 0, 0}, std::array<uint8_t, 3>{0, 0, 255});
  // An EXIF segment after the start-of-image marker: big-endian, one entry,
  // orientation 6 (shown turned a quarter clockwise: the left half on top).
  const std::vector<uint8_t> exif = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,
                                     0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
  photo.insert(photo.begin() + 2, exif.begin(), exif.end());
  testing::writeBytes(directory.path() / "portrait.jpg", photo);
  file.columnWidths[1] = 120;
  file.rowHeights[1] = 120;
  file.contents[1][1].imagePath = "portrait.jpg";
  file.contents[1][2].text = std::string(400, 'x');
  std::filesystem::path path = render();
  ASSERT_TRUE(layout);
  EXPECT_GT(layout->rowHeights[1], 200);
  testing::run("pdftoppm -r 144 -f 1 -l 1 " + quoted(path) + " " + quoted(directory.path() / "page"));
  testing::PPM image = testing::readPPM(directory.path() / "page-1.ppm");
  const platform::Rect cell = cellRect(1, 1);
  auto at = [&](double x, double y) {
    return image.at(static_cast<int>((cell.x + x) * 2), static_cast<int>((cell.y + y) * 2));
  };
  // Shown 20 wide and 40 high, scaled to the cell's height less its insets
  // (116 points): 58 wide, centred.
  EXPECT_TRUE(testing::near(at(60, 20), {255, 0, 0}));      // the left half, on top
  EXPECT_TRUE(testing::near(at(60, 100), {0, 0, 255}));     // the right half, below
  EXPECT_TRUE(testing::near(at(15, 60), {255, 255, 255}));  // beside the upright photo
  EXPECT_TRUE(testing::near(at(105, 60), {255, 255, 255}));
}

// Every page of a long or wide grid is a sheet of paper that shows the header
// row and the number column, and each cell on exactly one page beside its own
// row number and under its own column letters. A long grid keeps the paper
// upright, a wide one takes it turned: each on the fewer pages.
TEST_F(GridPDFTest, LongAndWideGridsBreakBetweenLinesWithTheHeadersOnEveryPage) {
  const struct {
    const char* name;
    size_t rows;     // with the header row
    size_t columns;  // with the number column
    size_t pages;
    const char* pageSize;
  } cases[] = {
      // 841.89 - 2 x 36 of margins - 20 of header row: 24 rows of 30 a page
      // (turned, 16).
      {"1,000 rows", 1000, 3, 42, "595.276 x 841.89 pts (A4)"},
      // Turned, 841.89 - 2 x 36 - 50 of number column: 7 columns of 100 a
      // page (upright, 4: 50 pages).
      {"200 columns", 4, 200, 29, "841.89 x 595.276 pts (A4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> rows(c.rows - 1, std::vector<std::string>(c.columns - 1));
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t col = 0; col < rows[r].size(); ++col) {
        rows[r][col] = "r" + std::to_string(r + 1) + "c" + std::to_string(col + 1);
      }
    }
    file = SpreadsheetFile("Large", rows, clock);
    std::filesystem::path path = render();

    const std::string info = squeezed(testing::run("pdfinfo -f 1 -l 100000 " + quoted(path)));
    EXPECT_THAT(info, HasSubstr("Pages: " + std::to_string(c.pages) + "\n"));
    std::smatch size;
    std::string rest = info;
    size_t sized = 0;
    while (std::regex_search(rest, size, std::regex("Page \\d+ size: ([^\\n]*)"))) {
      EXPECT_EQ(size[1], c.pageSize);
      ++sized;
      rest = size.suffix();
    }
    EXPECT_EQ(sized, c.pages);

    std::map<std::string, std::string> letterOfColumn;
    for (size_t col = 1; col < c.columns; ++col) letterOfColumn[std::to_string(col)] = file.contents[0][col].text;
    const std::vector<std::string> pages = pageTexts(path);
    ASSERT_EQ(pages.size(), c.pages);
    std::map<std::string, size_t> cellsSeen;
    const std::regex cellText("r(\\d+)c(\\d+)");
    for (size_t p = 0; p < pages.size(); ++p) {
      std::vector<std::string> tokens = words(pages[p]);
      ASSERT_FALSE(tokens.empty());
      EXPECT_EQ(tokens.back(), std::to_string(p + 1)) << "the page number ends page " << p + 1;
      tokens.pop_back();
      std::set<std::string> numbers, letters;
      std::vector<std::string> cells;
      for (const std::string& token : tokens) {
        if (std::regex_match(token, cellText)) {
          cells.push_back(token);
        } else if (std::all_of(token.begin(), token.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
          numbers.insert(token);
        } else {
          letters.insert(token);
        }
      }
      EXPECT_FALSE(cells.empty()) << "page " << p + 1;
      for (const std::string& cell : cells) {
        std::smatch parts;
        std::regex_match(cell, parts, cellText);
        ++cellsSeen[cell];
        EXPECT_TRUE(numbers.count(parts[1])) << cell << " without its row number on page " << p + 1;
        EXPECT_TRUE(letters.count(letterOfColumn[parts[2]])) << cell << " without its letters on page " << p + 1;
      }
    }
    EXPECT_EQ(cellsSeen.size(), (c.rows - 1) * (c.columns - 1));
    EXPECT_TRUE(std::all_of(cellsSeen.begin(), cellsSeen.end(), [](const auto& seen) { return seen.second == 1; }))
        << "a cell printed on two pages";
  }
}

// Columns and texts to pages, paper and lines: a grid too wide for the page
// prints on the paper turned when it fits there, one page across, is scaled
// down when it overflows the paper (turned or not) by a third at most, and
// else breaks between columns on whichever paper takes fewer pages. Read back
// from the PDF, every cell prints once under its column's letters, and a
// text wraps within its column, every word of it once and in order, its row
// grown to hold its lines.
TEST_F(GridPDFTest, AWideGridTurnsThePaperBeforeItBreaksAndEveryTextPrintsWhole) {
  const std::string heating = "Heating was high this month";
  const std::string twoLines = "First line\nsecond line";
  std::string note;  // 300 characters: words of four letters and a full stop
  for (int i = 1; note.size() < 295; ++i) note += (note.empty() ? "w" : " w") + std::to_string(100 + i).substr(1);
  note += " end.";
  ASSERT_EQ(note.size(), 300u);
  const char* upright = "595.276 x 841.89 pts (A4)";
  const char* turned = "841.89 x 595.276 pts (A4)";
  const struct {
    const char* name;
    size_t columns;  // body columns of 100 points, beside the number column of 50
    std::optional<platform::PaperSize> paper;
    std::string text;  // of the first body cell
    size_t pages;
    const char* pageSize;
    size_t lineCount;
    std::vector<std::string> lines;  // the text as it prints, where told
  } cases[] = {
      // A4's printable width is 523.28: 550 overflows it; turned, 769.89 holds it.
      {"5 columns on A4, turned", 5, std::nullopt, heating, 1, turned, 3, {"Heating was", "high this", "month"}},
      // A square page gains nothing turned: 550 is scaled down to 528.
      {"5 columns on a square page, scaled", 5, platform::PaperSize{600, 600}, heating, 1, "600 x 600 pts", 3,
       {"Heating was", "high this", "month"}},
      {"6 columns on A4, turned; a line break", 6, std::nullopt, twoLines, 1, turned, 2, {"First line", "second line"}},
      // 750: more than a third over the upright width, within the turned one.
      {"7 columns on A4, turned, one page", 7, std::nullopt, twoLines, 1, turned, 2, {"First line", "second line"}},
      // 2,050: 7 columns a turned page (3 pages), 4 an upright one (5 pages).
      {"20 columns on A4, turned, broken", 20, std::nullopt, heating, 3, turned, 3, {"Heating was", "high this", "month"}},
      // 300 characters in a column of 100: two words a line.
      {"3 columns on A4, upright; 300 characters", 3, std::nullopt, note, 1, upright, 38, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> rows(2, std::vector<std::string>(c.columns));
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t col = 0; col < c.columns; ++col) rows[r][col] = "r" + std::to_string(r + 1) + "c" + std::to_string(col + 1);
    }
    rows[0][0] = c.text;
    file = SpreadsheetFile("Wide", rows, clock);
    std::filesystem::path path = render(c.paper, {{1, 1}});
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->pages, c.pages);
    const std::vector<std::string>& lines = layout->lines.at(0);
    EXPECT_EQ(lines.size(), c.lineCount);
    if (!c.lines.empty()) {
      EXPECT_THAT(lines, ElementsAreArray(c.lines));
    }
    std::string joined;
    for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
    EXPECT_EQ(words(joined), words(c.text));

    const std::string info = squeezed(testing::run("pdfinfo " + quoted(path)));
    EXPECT_THAT(info, HasSubstr("Pages: " + std::to_string(c.pages) + "\n"));
    EXPECT_THAT(info, HasSubstr(std::string("Page size: ") + c.pageSize));

    const std::vector<PlacedWord> placed = placedWords(path);
    std::map<std::string, size_t> seen;
    const std::regex cellText("r(\\d+)c(\\d+)");
    for (const PlacedWord& word : placed) {
      std::smatch parts;
      if (!std::regex_match(word.text, parts, cellText)) continue;
      ++seen[word.text];
      const std::string letter = file.contents[0][std::stoul(parts[2])].text;
      EXPECT_TRUE(std::any_of(placed.begin(), placed.end(),
                              [&](const PlacedWord& other) { return other.page == word.page && other.text == letter; }))
          << word.text << " without its column's letter on page " << word.page;
    }
    EXPECT_EQ(seen.size(), 2 * c.columns - 1);
    for (const auto& [cell, times] : seen) EXPECT_EQ(times, 1u) << cell;

    // The text's words, read back in order, are its own; none lies outside
    // the page's printable area; the next row starts below its last line.
    const std::vector<std::string> expected = words(c.text);
    const std::set<std::string> own(expected.begin(), expected.end());
    std::vector<PlacedWord> text;
    std::copy_if(placed.begin(), placed.end(), std::back_inserter(text),
                 [&](const PlacedWord& word) { return own.count(word.text) > 0; });
    EXPECT_EQ(wordTexts(inReadingOrder(text)), expected);
    for (const PlacedWord& word : placed) EXPECT_TRUE(insidePrintableArea(word)) << word.text;
    double textBottom = 0;
    for (const PlacedWord& word : text) textBottom = std::max(textBottom, word.yMax);
    // Its row holds its lines (each as tall as a word's box, scaled or not,
    // to within what pdftotext rounds) between the cell's insets.
    ASSERT_FALSE(text.empty());
    const double lineHeight = (text[0].yMax - text[0].yMin) / layout->scale;
    const auto lineCount = static_cast<double>(lines.size());
    EXPECT_NEAR(layout->rowHeights[1], lineCount * lineHeight + 2 * kCellVerticalInset, lineCount * 0.02);
    for (const PlacedWord& word : placed) {
      if (word.page == 1 && word.text.rfind("r2c", 0) == 0) {
        EXPECT_GE(word.yMin, textBottom - 0.5) << word.text;
      }
    }

    // The grid's right edge (its light gray line included) stays out of the
    // right margin; a scaled one reaches it.
    testing::run("pdftoppm -r 72 -f 1 -l 1 " + quoted(path) + " " + quoted(directory.path() / "fit"));
    testing::PPM image = testing::readPPM(directory.path() / "fit-1.ppm");
    const int margin = static_cast<int>(platform::SpreadsheetView::kPDFPageMargin);
    int right = -1;
    for (int y = 0; y < image.height - margin; ++y) {  // above the page number
      for (int x = right + 1; x < image.width; ++x) {
        auto [r, g, b] = image.at(x, y);
        if ((r + g + b) / 3 < 250) right = x;
      }
    }
    EXPECT_LE(right, image.width - margin + 1);
    if (c.pages == 1 && c.paper) {
      EXPECT_GE(right, image.width - margin - 2);
    }
  }
}

// A text taller than a page goes on over the pages after it, whole lines at
// a time: read back page by page, every character of it comes back once and
// in order, no line lies across a page's edge, every page it runs over but
// its last is full, and the cells beside and below it print once. Below it,
// the lines of a merged block's text cross its rows' edges: the page breaks
// at the top of a line instead.
TEST_F(GridPDFTest, ATextTallerThanAPageGoesOnOverTheNextPagesWithNoLineCutLostOrRepeated) {
  std::string tall = "START";
  while (tall.size() < 9997) tall += "abcdefghij"[tall.size() % 10];
  tall += "END";
  std::string blockText;  // three hundred numbered words
  for (int i = 1; i <= 300; ++i) blockText += (i > 1 ? " b" : "b") + std::to_string(1000 + i).substr(1);
  std::vector<std::vector<std::string>> rows(40, std::vector<std::string>(3));
  rows[0][0] = tall;
  rows[0][1] = "n1";
  rows[1][0] = "n2";
  rows[2][1] = blockText;
  file = SpreadsheetFile("Tall", rows, clock);
  file.mergedRanges = {platform::CellRange({3, 2}, {39, 3})};
  std::filesystem::path path = render(std::nullopt, {{1, 1}});
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->paper.width, platform::PaperSize::a4.width);  // three columns: upright
  EXPECT_THAT(squeezed(testing::run("pdfinfo " + quoted(path))),
              HasSubstr("Pages: " + std::to_string(layout->pages) + "\n"));

  const std::vector<PlacedWord> placed = inReadingOrder(placedWords(path));
  for (const PlacedWord& word : placed) EXPECT_TRUE(insidePrintableArea(word)) << word.text << " on page " << word.page;
  // Column A's body, where the tall text prints: its lines are its only
  // words there without digits.
  const platform::Rect columnA = cellRect(1, 1);
  const double headerBottom = cellRect(1, 1).y - 0.5;
  std::string readBack;
  std::map<size_t, size_t> linesOnPage;
  std::map<std::string, size_t> others;
  for (const PlacedWord& word : placed) {
    const bool inColumnA = word.xMin >= columnA.x && word.xMin < columnA.maxX() && word.yMin > headerBottom;
    if (inColumnA && std::none_of(word.text.begin(), word.text.end(), ::isdigit)) {
      readBack += word.text;
      ++linesOnPage[word.page];
    } else if (numbered(word.text, 'n') || numbered(word.text, 'b')) {
      ++others[word.text];
    }
  }
  EXPECT_EQ(readBack, tall);
  size_t linesSeen = 0;
  for (const auto& [page, lines] : linesOnPage) linesSeen += lines;
  EXPECT_EQ(linesSeen, layout->lines[0].size());
  ASSERT_GT(linesOnPage.size(), 10u);
  // 841.89 - 72 of margins - 20 of header row, in lines of 14 points set
  // 16.3 apart: 46 lines (45 on the first, under the cell's inset).
  for (auto page = linesOnPage.begin(); std::next(page) != linesOnPage.end(); ++page) {
    EXPECT_GE(page->second, 45u) << "page " << page->first;
  }
  std::vector<std::string> blockWords;
  for (const PlacedWord& word : placed) {
    if (numbered(word.text, 'b')) blockWords.push_back(word.text);
  }
  EXPECT_EQ(blockWords, words(blockText));
  EXPECT_EQ(others["n1"], 1u);
  EXPECT_EQ(others["n2"], 1u);
  for (const auto& [word, times] : others) EXPECT_EQ(times, 1u) << word;
}

// A row taller than a page goes on over the pages after it: the number
// column shows its number on every one of them, as far below the header row
// as it stands below the row's top on the first, and every other row's
// number once.
TEST_F(GridPDFTest, ARowContinuedOnALaterPageShowsItsNumberThereToo) {
  std::string tall;
  for (int i = 1; i <= 600; ++i) tall += (i > 1 ? " w" : "w") + std::to_string(1000 + i).substr(1);
  std::vector<std::vector<std::string>> rows(3, std::vector<std::string>(2));
  rows[0][0] = "short";
  rows[1][0] = tall;
  rows[2][0] = "after";
  file = SpreadsheetFile("Continued", rows, clock);
  std::filesystem::path path = render();
  ASSERT_TRUE(layout);
  ASSERT_GE(layout->pages, 3u);
  const platform::Rect numbers = cellRect(2, 0);
  const double bodyTop = cellRect(1, 0).y;  // below the header row
  std::map<size_t, std::vector<PlacedWord>> numbersOnPage;
  for (const PlacedWord& word : inReadingOrder(placedWords(path))) {
    if (word.xMin >= numbers.x && word.xMax <= numbers.maxX() && word.yMin > bodyTop - 0.5 &&
        word.yMin < word.pageHeight - platform::SpreadsheetView::kPDFPageMargin) {
      numbersOnPage[word.page].push_back(word);
    }
  }
  ASSERT_EQ(numbersOnPage.size(), layout->pages);
  ASSERT_THAT(wordTexts(numbersOnPage[1]), ElementsAre("1", "2"));
  const double below = numbersOnPage[1][1].yMin - numbers.y;  // from the row's top
  for (size_t page = 2; page <= layout->pages; ++page) {
    const std::vector<PlacedWord>& shown = numbersOnPage[page];
    ASSERT_FALSE(shown.empty()) << "page " << page;
    EXPECT_EQ(shown[0].text, "2") << "page " << page;
    EXPECT_NEAR(shown[0].yMin - bodyTop, below, 0.5) << "page " << page;
    const std::vector<std::string> expected =
        page < layout->pages ? std::vector<std::string>{"2"} : std::vector<std::string>{"2", "3"};
    EXPECT_EQ(wordTexts(shown), expected) << "page " << page;
  }
}

// Sideways too: a text in a column wider than a page, or in a merged block
// that a break between columns cuts, wraps within the widest part of it that
// one page shows and prints there: no word crosses a page's edge, and every
// word prints once, in order.
TEST_F(GridPDFTest, ATextWiderThanAPageWrapsWithinThePartOfItOnePageShows) {
  std::string wide;
  std::string blockText;
  for (int i = 1; i <= 150; ++i) wide += (i > 1 ? " x" : "x") + std::to_string(1000 + i).substr(1);
  for (int i = 1; i <= 80; ++i) blockText += (i > 1 ? " y" : "y") + std::to_string(1000 + i).substr(1);
  std::vector<std::vector<std::string>> rows(2, std::vector<std::string>(12));
  rows[0][0] = wide;
  rows[1][3] = blockText;
  file = SpreadsheetFile("Wide", rows, clock);
  file.columnWidths[1] = 1000;                                    // wider than either way of the paper
  file.mergedRanges = {platform::CellRange({2, 4}, {2, 9})};  // 600 points, cut between columns
  std::filesystem::path path = render();
  ASSERT_TRUE(layout);
  EXPECT_GT(layout->pages, 2u);

  const std::vector<PlacedWord> placed = inReadingOrder(placedWords(path));
  std::vector<std::string> xs, ys;
  for (const PlacedWord& word : placed) {
    EXPECT_TRUE(insidePrintableArea(word)) << word.text << " on page " << word.page;
    if (numbered(word.text, 'x')) xs.push_back(word.text);
    if (numbered(word.text, 'y')) ys.push_back(word.text);
  }
  EXPECT_EQ(xs, words(wide));
  EXPECT_EQ(ys, words(blockText));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A field of /proc/self/status ("VmRSS", "VmHWM"), in bytes; 0 when absent.
size_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// The largest inputs print whole, and printing one holds at most three times
// the PDF's bytes (the document as it grows) and 16 MiB besides: a cell of
// 1 MiB in one word (the slowest text to wrap: every line is broken inside
// it), the 50,000 rows of five short fields the document store holds, and
// 1,000 columns. (Memory is not measured under the sanitizers, which keep
// their own.)
TEST_F(GridPDFTest, TheLargestSheetsPrintWholeWithinTheirMemoryBound) {
  std::string oneWord = "START";
  while (oneWord.size() < (1u << 20) - 3) oneWord += "abcdefghij"[oneWord.size() % 10];
  oneWord += "END";
  auto grid = [](size_t rows, size_t columns) {
    std::vector<std::vector<std::string>> cells(rows, std::vector<std::string>(columns));
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < columns; ++c) cells[r][c] = "r" + std::to_string(r + 1) + "c" + std::to_string(c + 1);
    }
    return cells;
  };
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> rows;
  } cases[] = {
      {"a cell of 1 MiB", {{oneWord}}},
      {"50,000 rows", grid(50'000, 5)},
      {"1,000 columns", grid(50, 1'000)},
  };
  render();  // the fonts loaded and the text libraries' caches filled first
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file = SpreadsheetFile("Large", c.rows, clock);
    auto view = std::make_shared<platform::SpreadsheetView>();
    auto dataSource = SpreadsheetDataSource::make(view, file, fileSystem, std::make_shared<ImageFetcher>());
    if (!(std::ofstream("/proc/self/clear_refs") << "5")) GTEST_SKIP() << "the peak memory cannot be reset here";
    const size_t before = statusBytes("VmRSS");
    platform::Error error;
    std::optional<std::vector<uint8_t>> printed = view->pdfData(&error);
    const size_t peak = statusBytes("VmHWM");
    ASSERT_TRUE(printed) << error.toString();
    EXPECT_LE(peak - std::min(peak, before), 3 * printed->size() + (16u << 20)) << printed->size() << " bytes of PDF";

    pdf = std::move(*printed);
    const std::filesystem::path path = directory.path() / "large.pdf";
    testing::writeBytes(path, pdf);
    const std::vector<std::string> read = words(testing::run("pdftotext " + quoted(path) + " -"));
    if (c.rows.size() == 1) {
      // Its lines, between the column's letter and the page numbers.
      std::string readBack;
      for (const std::string& word : read) {
        if (word != "A" && std::none_of(word.begin(), word.end(), ::isdigit)) readBack += word;
      }
      EXPECT_EQ(readBack, oneWord);
    } else {
      std::unordered_map<std::string, size_t> seen;
      for (const std::string& word : read) {
        if (word[0] == 'r' && word.find('c') != std::string::npos) ++seen[word];
      }
      EXPECT_EQ(seen.size(), c.rows.size() * c.rows[0].size());
      EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& cell) { return cell.second == 1; }));
    }
  }
}
#endif

// Hebrew and Arabic read from the right with Arabic letters joined, emoji and
// every other script are set in an installed font that has them, and a text
// too long for its cell wraps, never cut: every line keeps to the side its
// alignment names.
TEST_F(GridPDFTest, TextInEveryScriptIsLaidOutAsALabelShowsIt) {
  const std::string hebrew = "שלום עולם";
  const std::string arabic = "مرحبا بالعالم";
  const std::string joined = "بيت";  // three letters that join on both sides
  const std::string emoji = "😀👍🎉";
  const std::string longText = "Beginning of a note far too long for its cell, whose end nobody sees";
  const std::vector<std::string> phrases = {hebrew, arabic, joined, emoji, "日本語のテキスト", "한국어 텍스트"};
  const std::vector<std::pair<std::string, char32_t>> noFontHasThem = {{"\u0378", 0x378}, {"\U0010FFFD", 0x10FFFD}};
  for (const auto& [text, codePoint] : noFontHasThem) ASSERT_FALSE(anyFontHas(codePoint)) << text;

  // Column B: the phrases, the long text left- then right-aligned, one
  // character of the phrases a row, then characters no font has.
  std::vector<std::vector<std::string>> rows;
  for (const std::string& phrase : phrases) rows.push_back({phrase});
  rows.push_back({longText});
  rows.push_back({longText});
  const size_t longRow = phrases.size() + 1;
  std::vector<std::pair<std::string, char32_t>> characters;
  std::set<char32_t> seen;
  for (const std::string& phrase : phrases) {
    for (size_t offset = 0; offset < phrase.size();) {
      platform::utf8::Decoded decoded = platform::utf8::decode(phrase, offset);
      if (decoded.codePoint != U' ' && seen.insert(decoded.codePoint).second) {
        characters.emplace_back(phrase.substr(offset, decoded.length), decoded.codePoint);
      }
      offset += decoded.length;
    }
  }
  const size_t firstCharacterRow = longRow + 2;
  for (const auto& character : characters) rows.push_back({character.first});
  for (const auto& character : noFontHasThem) rows.push_back({character.first});
  file = SpreadsheetFile("Scripts", rows, clock);
  file.columnWidths[1] = 200;
  file.contents[longRow + 1][1].textAlignment = TextAlignment::right;
  std::filesystem::path path = render(platform::PaperSize{400, 1800});  // one page

  // The text of every cell comes back in logical order.
  const std::string text = withoutDirectionalMarks(testing::run("pdftotext -layout " + quoted(path) + " -"));
  for (const std::string& phrase : phrases) EXPECT_THAT(text, HasSubstr(phrase));
  EXPECT_THAT(wordsJoined(text), HasSubstr(wordsJoined(longText) + " 8 " + wordsJoined(longText)));
  EXPECT_THAT(text, Not(HasSubstr("…")));

  // At 288 dpi, 4 pixels a point: the inside of column B's cells.
  constexpr double kScale = 4;
  testing::run("pdftoppm -r 288 " + quoted(path) + " " + quoted(directory.path() / "page"));
  testing::PPM image = testing::readPPM(directory.path() / "page-1.ppm");
  auto inkOf = [&](size_t row) { return cellInk(image, kScale, row, 1, 4); };

  // The reference boxes are found as boxes; every character of the phrases
  // has an installed font, and none is drawn as a box.
  for (size_t i = 0; i < noFontHasThem.size(); ++i) {
    EXPECT_TRUE(inkOf(firstCharacterRow + characters.size() + i).isMissingGlyphBox()) << noFontHasThem[i].first;
  }
  for (size_t i = 0; i < characters.size(); ++i) {
    EXPECT_TRUE(anyFontHas(characters[i].second)) << "no installed font has " << characters[i].first;
    const Ink ink = inkOf(firstCharacterRow + i);
    EXPECT_GT(ink.count(), 10u) << characters[i].first;
    EXPECT_FALSE(ink.isMissingGlyphBox()) << characters[i].first << " is drawn as a missing-glyph box";
  }

  // Joined Arabic letters are one run of ink from the first to the last.
  const Ink word = inkOf(3);
  std::optional<std::array<int, 4>> wordBounds = word.bounds();
  ASSERT_TRUE(wordBounds);
  for (int x = (*wordBounds)[0]; x <= (*wordBounds)[2]; ++x) {
    EXPECT_TRUE(word.columnInked(x)) << "the letters of " << joined << " stand apart at column " << x;
  }

  // Hebrew, aligned left, reads from the right but keeps to the left side.
  std::optional<std::array<int, 4>> hebrewBounds = inkOf(1).bounds();
  ASSERT_TRUE(hebrewBounds);
  EXPECT_LT((*hebrewBounds)[0], 8 * kScale);

  // The long text takes three lines, each from the left when aligned left,
  // each to the right edge when aligned right.
  for (const auto& [row, alignment] : {std::pair{longRow, "left"}, std::pair{longRow + 1, "right"}}) {
    SCOPED_TRACE(alignment);
    const Ink ink = inkOf(row);
    const std::vector<std::array<int, 4>> lines = ink.lineBounds();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& [left, top, right, bottom] : lines) {
      if (row == longRow) {
        EXPECT_LE(left, 6 * kScale);
      } else {
        EXPECT_GE(right, ink.width - 6 * kScale);
      }
    }
  }
}

// A header's text shrinks to fit its cell (a row number of five digits in
// the number column) where a body cell's text wraps.
TEST_F(GridPDFTest, HeaderTextShrinksToFitWhereABodyTextWraps) {
  file.contents[1][0].text = "12345";
  file.contents[1][1].text = "12345678901234";
  std::filesystem::path path = render(std::nullopt, {{1, 0}, {1, 1}});
  ASSERT_TRUE(layout);
  EXPECT_THAT(layout->lines, ElementsAre(ElementsAre("12345"), ElementsAre("1234567890", "1234")));
  constexpr double kScale = 4;  // 288 dpi
  testing::run("pdftoppm -r 288 -f 1 -l 1 " + quoted(path) + " " + quoted(directory.path() / "page"));
  testing::PPM image = testing::readPPM(directory.path() / "page-1.ppm");
  const Ink header = cellInk(image, kScale, 1, 0, 2);
  std::optional<std::array<int, 4>> digits = header.bounds();
  ASSERT_TRUE(digits);
  EXPECT_FALSE(header.endsInDots(kScale));
  EXPECT_GT((*digits)[0], 0);  // the whole number inside its cell
  EXPECT_LT((*digits)[2], header.width - 1);
  EXPECT_EQ(cellInk(image, kScale, 1, 1, 2).lineBounds().size(), 2u);
}

}  // namespace
}  // namespace tabulo
