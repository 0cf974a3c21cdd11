/*
 * Tests SpreadsheetDataSource against a recording grid view. Each test fills a SpreadsheetFile and
 * builds the data source with make(), which wires it to the grid and loads it. The test then
 * checks what the grid laid out, which cells it received, and how editing calls change the
 * document and the reload count. Photos live in a temporary directory that backs the platform file
 * system, and the shared ImageFetcher's cache shows when files are read. The fixture's grid can be
 * replaced before make() so a case starts from a fresh view.
 */
#include "app/SpreadsheetDataSource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "GridTestSupport.h"
#include "app/ImageCell.h"
#include "app/TextCell.h"

namespace tabulo {
namespace {

using platform::Color;
using platform::IndexPath;
using platform::Label;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Fill expected on header-row, number-column and corner cells: 235 of 255 on each channel, fully
// opaque.
const Color kHeaderGray{235.0 / 255, 235.0 / 255, 235.0 / 255, 1};

class SpreadsheetDataSourceTest : public ::testing::Test {
 protected:
  // The file is built from the clock, which works only because clock is declared above file;
  // members initialise in declaration order, and fileSystem likewise needs outputs to exist first.
  SpreadsheetDataSourceTest() : file("Sheet", clock) {}

  // Reads grid, file, fileSystem and fetcher at call time, so a case that swaps grid or edits file
  // must do so before calling this.
  std::shared_ptr<SpreadsheetDataSource> make() { return SpreadsheetDataSource::make(grid, file, fileSystem, fetcher); }
  std::filesystem::path photoPath(const std::string& name) const { return outputs.path() / name; }

  platform::ManualClock clock;
  SpreadsheetFile file;
  testing::TemporaryDirectory outputs;
  std::shared_ptr<platform::FileSystem> fileSystem = std::make_shared<platform::FileSystem>(outputs.path());
  std::shared_ptr<ImageFetcher> fetcher = std::make_shared<ImageFetcher>();
  std::shared_ptr<testing::RecordingSpreadsheetView> grid = std::make_shared<testing::RecordingSpreadsheetView>();
};

// The default document is 5 by 5, with a 50-wide number column, a 20-high header row, and one
// frozen row and column.
TEST_F(SpreadsheetDataSourceTest, TellsTheGridTheDefaultDocumentsShape) {
  auto dataSource = make();
  platform::SpreadsheetView& view = *grid;
  EXPECT_EQ(dataSource->numberOfColumns(view), 5);
  EXPECT_EQ(dataSource->numberOfRows(view), 5);
  std::vector<double> widths, heights;
  for (int64_t i = 0; i < 5; ++i) {
    widths.push_back(dataSource->widthForColumn(view, i));
    heights.push_back(dataSource->heightForRow(view, i));
  }
  EXPECT_THAT(widths, ElementsAre(50, 100, 100, 100, 100));
  EXPECT_THAT(heights, ElementsAre(20, 30, 30, 30, 30));
  EXPECT_TRUE(dataSource->mergedCells(view).empty());
  EXPECT_EQ(dataSource->frozenColumns(view), 1);
  EXPECT_EQ(dataSource->frozenRows(view), 1);

  // Making the data source wired and loaded the grid.
  EXPECT_EQ(grid->numberOfRows(), 5);
  EXPECT_EQ(grid->numberOfColumns(), 5);
  EXPECT_EQ(grid->frozenRows(), 1);
  EXPECT_EQ(grid->frozenColumns(), 1);
  // The grid's content size is the sum of the sizes: 50 + 4 x 100 = 450 wide and 20 + 4 x 30 = 140
  // tall.
  EXPECT_EQ(grid->contentWidth(), 450);
  EXPECT_EQ(grid->contentHeight(), 140);
}

// The same styled content goes to the corner, a header-row cell, a number-column cell and a body
// cell. The three header cells replace background and alignment with gray and centre but keep the
// content's text colour. The body cell keeps its own red fill and right alignment.
TEST_F(SpreadsheetDataSourceTest, DrawsHeadersOnGrayCentredAndBodyCellsInTheirOwnLook) {
  SpreadsheetCellContent styled("x");
  styled.textAlignment = TextAlignment::right;
  styled.cellColor = {1, 0, 0};
  styled.textColor = {0, 0.5f, 0};
  for (auto [row, column] : {std::pair{0, 0}, std::pair{0, 2}, std::pair{3, 0}, std::pair{2, 3}}) {
    file.contents[row][column] = styled;
  }
  auto dataSource = make();

  struct Case {
    IndexPath position;
    Color background;
    Label::Alignment alignment;
  };
  const Case cases[] = {
      {{0, 0}, kHeaderGray, Label::Alignment::center},  // corner
      {{0, 2}, kHeaderGray, Label::Alignment::center},  // header row
      {{3, 0}, kHeaderGray, Label::Alignment::center},  // number column
      {{2, 3}, Color{1, 0, 0, 1}, Label::Alignment::right},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.position));
    // cellForItem goes through the grid to the data source, so the cast fails if a text position
    // produced an image cell.
    auto cell = std::dynamic_pointer_cast<TextCell>(grid->cellForItem(c.position));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->backgroundColor(), c.background);
    EXPECT_EQ(cell->label()->textAlignment(), c.alignment);
    // The three-channel text colour comes back with alpha 1, and header cells keep it too.
    EXPECT_EQ(cell->label()->textColor(), (Color{0, 0.5, 0, 1}));
    EXPECT_EQ(cell->label()->text(), "x");
  }
  // An unstyled body cell: black on white, left-aligned.
  auto plain = std::dynamic_pointer_cast<TextCell>(grid->cellForItem({1, 1}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->backgroundColor(), (Color{1, 1, 1, 1}));
  EXPECT_EQ(plain->label()->textAlignment(), Label::Alignment::left);
}

// A photo path is resolved inside the outputs directory. A missing file, a file that does not
// decode and a path leading outside all give an image cell with no image.
TEST_F(SpreadsheetDataSourceTest, PhotoCellsReadTheirFileOnceAndShowNothingForABadPhoto) {
  testing::writeBytes(photoPath("wide.jpg"), testing::makeJPEG(40, 20, {255, 0, 0}));
  // A file that exists but cannot be decoded as an image.
  testing::writeBytes(photoPath("corrupt.jpg"), {0xFF, 0xD8, 0xFF, 0xE0, 0x00});
  // Written beside the outputs directory and reachable only through the relative path given to
  // (4,4).
  testing::writeBytes(outputs.path().parent_path() / "outside.jpg", testing::makeJPEG(8, 8, {0, 0, 255}));
  file.contents[0][1].imagePath = "wide.jpg";  // a photo in the header row
  file.contents[2][2].imagePath = "wide.jpg";
  file.contents[3][3].imagePath = "missing.jpg";
  file.contents[3][4].imagePath = "corrupt.jpg";
  file.contents[4][4].imagePath = "../outside.jpg";
  auto dataSource = make();

  for (IndexPath position : {IndexPath{0, 1}, IndexPath{2, 2}}) {
    auto cell = std::dynamic_pointer_cast<ImageCell>(grid->cellForItem(position));
    ASSERT_TRUE(cell);
    ASSERT_TRUE(cell->imageView()->image());
    EXPECT_EQ(cell->imageView()->image()->width(), 40);
    EXPECT_FALSE(cell->backgroundColor());  // an image cell gets no fill
  }
  // Two cells naming one file leave a single cache entry, so the file was decoded once.
  EXPECT_EQ(fetcher->cache().count(), 1u);

  // Once cached, the file is not read again.
  std::filesystem::remove(photoPath("wide.jpg"));
  auto again = std::dynamic_pointer_cast<ImageCell>(grid->cellForItem({2, 2}));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->imageView()->image());

  // The views just shown go back for reuse on reload; a reused image cell
  // whose photo cannot be shown must not keep the earlier photo.
  grid->reloadData();
  for (IndexPath position : {IndexPath{3, 3}, IndexPath{3, 4}, IndexPath{4, 4}}) {
    SCOPED_TRACE(::testing::PrintToString(position));
    auto cell = std::dynamic_pointer_cast<ImageCell>(grid->cellForItem(position));
    ASSERT_TRUE(cell);
    EXPECT_FALSE(cell->imageView()->image());
  }
  // Photos that could not be shown add nothing to the cache.
  EXPECT_EQ(fetcher->cache().count(), 1u);
}

// The corner reports row 0's height (20), not column 0's width (50). A header-row cell reports its
// column's width, a number-column cell its row's height, and a body cell 0.
TEST_F(SpreadsheetDataSourceTest, HeaderSizeIsTheRowHeightOrColumnWidth) {
  auto dataSource = make();
  EXPECT_EQ(dataSource->headerSize({0, 0}), 20);
  EXPECT_EQ(dataSource->headerSize({0, 3}), 100);
  EXPECT_EQ(dataSource->headerSize({2, 0}), 30);
  EXPECT_EQ(dataSource->headerSize({2, 3}), 0);
}

TEST_F(SpreadsheetDataSourceTest, AddingRowsAndColumnsGrowsTheDocumentAndReloadsOnce) {
  auto dataSource = make();
  int64_t reloads = grid->reloadCount();

  dataSource->addRows(2);
  EXPECT_EQ(grid->reloadCount(), reloads + 1);
  // New rows get the next row number as text in column 0 and a height of 30.
  EXPECT_EQ(dataSource->file().contents[5][0].text, "5");
  EXPECT_EQ(dataSource->file().contents[6][0].text, "6");
  EXPECT_THAT(dataSource->file().rowHeights, ElementsAre(20, 30, 30, 30, 30, 30, 30));
  EXPECT_EQ(grid->numberOfRows(), 7);

  dataSource->addColumns(1);
  EXPECT_EQ(grid->reloadCount(), reloads + 2);
  // A new column gets the next letter as its header, here E after D, and a width of 100.
  EXPECT_EQ(dataSource->file().contents[0][5].text, "E");
  EXPECT_EQ(dataSource->file().columnWidths.back(), 100);
  EXPECT_EQ(grid->numberOfColumns(), 6);

  SpreadsheetFile before = dataSource->file();
  dataSource->addRows(0);
  dataSource->addColumns(0);
  // A count of zero still reloads once per call, hence two more reloads, yet leaves the document
  // equal to before.
  EXPECT_EQ(grid->reloadCount(), reloads + 4);
  EXPECT_EQ(dataSource->file(), before);
}

// The merged block is the bounding box of the selected body cells in any order. Cells in row 0 or
// column 0 are dropped first; if none remain, the merge returns false and does not reload.
TEST_F(SpreadsheetDataSourceTest, MergesTheBlockSpannedByTheSelectedBodyCells) {
  using platform::CellRange;
  struct Case {
    const char* name;
    std::vector<IndexPath> selected;
    std::optional<CellRange> block;
  };
  const Case cases[] = {
      {"two corners", {{1, 1}, {2, 3}}, CellRange({1, 1}, {2, 3})},
      {"corners given the other way", {{2, 1}, {1, 3}}, CellRange({1, 1}, {2, 3})},
      {"header cells ignored", {{0, 2}, {3, 1}}, CellRange({3, 1}, {3, 1})},
      {"only header cells", {{0, 2}, {2, 0}, {0, 0}}, std::nullopt},
      {"nothing selected", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh grid per case keeps earlier selections and merges out, and the make() below binds to
    // it.
    grid = std::make_shared<testing::RecordingSpreadsheetView>();
    auto dataSource = make();
    grid->setAllowsMultipleSelection(true);
    for (IndexPath position : c.selected) grid->tapItem(position);
    int64_t reloads = grid->reloadCount();

    EXPECT_EQ(dataSource->mergeSelectedCells(), c.block.has_value());
    if (c.block) {
      EXPECT_THAT(dataSource->file().mergedRanges, ElementsAre(*c.block));
      EXPECT_EQ(grid->reloadCount(), reloads + 1);
    } else {
      EXPECT_TRUE(dataSource->file().mergedRanges.empty());
      EXPECT_EQ(grid->reloadCount(), reloads);
    }
  }
}

TEST_F(SpreadsheetDataSourceTest, MergingRefusesABlockOverlappingAnExistingOne) {
  auto dataSource = make();
  grid->setAllowsMultipleSelection(true);
  grid->tapItem({1, 1});
  grid->tapItem({2, 2});
  ASSERT_TRUE(dataSource->mergeSelectedCells());
  // The grid now reports the whole block for any cell inside it.
  EXPECT_EQ(grid->mergedRangeAt({2, 2}), platform::CellRange({1, 1}, {2, 2}));

  // The merge's reload left nothing selected; the same cells again (both now
  // inside the block, which is selected at (1, 1)), and a block that shares one cell.
  EXPECT_FALSE(dataSource->mergeSelectedCells());
  grid->tapItem({1, 1});
  grid->tapItem({2, 2});
  EXPECT_FALSE(dataSource->mergeSelectedCells());
  dataSource->clearSelection();
  grid->tapItem({2, 2});  // inside the block: selects the block at (1, 1)
  grid->tapItem({3, 3});
  int64_t reloads = grid->reloadCount();
  // The block (1,1) with (3,3) would span (1,1)-(3,3) and overlap the stored block, so nothing is
  // stored and nothing reloads.
  EXPECT_FALSE(dataSource->mergeSelectedCells());
  EXPECT_EQ(dataSource->file().mergedRanges.size(), 1u);
  EXPECT_EQ(grid->reloadCount(), reloads);

  // A block beside it is fine.
  dataSource->clearSelection();
  grid->tapItem({3, 3});
  grid->tapItem({4, 4});
  // (3,3)-(4,4) shares no cell with (1,1)-(2,2), so it is stored as a second range.
  EXPECT_TRUE(dataSource->mergeSelectedCells());
  EXPECT_EQ(dataSource->file().mergedRanges.size(), 2u);
}

// Stored ranges reach the grid unfiltered, three of them from mergedCells. The grid lays out only
// those that do not overlap an earlier one, so the middle range is dropped.
TEST_F(SpreadsheetDataSourceTest, StoredOverlappingRangesLoadAndTheFirstWins) {
  file.mergedRanges = {platform::CellRange({1, 1}, {2, 2}), platform::CellRange({2, 2}, {3, 3}),
                       platform::CellRange({3, 3}, {4, 4})};
  auto dataSource = make();
  EXPECT_EQ(dataSource->mergedCells(*grid).size(), 3u);
  EXPECT_THAT(grid->laidOutMergedCells(),
              ElementsAre(platform::CellRange({1, 1}, {2, 2}), platform::CellRange({3, 3}, {4, 4})));
  // (2,2) belongs to the first block: x 50 and y 20 skip column 0 and row 0, width 200 spans two
  // 100-wide columns, and height 60 spans two 30-high rows.
  EXPECT_EQ(grid->rectForItem({2, 2}), (platform::Rect{50, 20, 200, 60}));
}

TEST_F(SpreadsheetDataSourceTest, UpdatingAPhotoCellWithoutAPhotoTurnsItBackIntoText) {
  testing::writeBytes(photoPath("photo.jpg"), testing::makeJPEG(8, 8, {0, 0, 255}));
  auto dataSource = make();
  SpreadsheetCellContent withPhoto("ignored");
  withPhoto.imagePath = "photo.jpg";

  ::testing::internal::CaptureStdout();
  // Content with a photo path turns the cell into an image cell; its text is not shown.
  dataSource->updateContent(withPhoto, {2, 3});
  EXPECT_TRUE(std::dynamic_pointer_cast<ImageCell>(grid->cellForItem({2, 3})));

  SpreadsheetCellContent text("hello");
  text.textAlignment = TextAlignment::center;
  text.cellColor = {0, 1, 0};
  int64_t reloads = grid->reloadCount();
  dataSource->updateContent(text, {2, 3});
  // Each update prints one line with the content's photo path, or nil when it has none.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Content udpated: photo.jpg\nContent udpated: nil\n");

  EXPECT_EQ(grid->reloadCount(), reloads + 1);
  EXPECT_EQ(dataSource->file().contents[2][3], text);
  auto cell = std::dynamic_pointer_cast<TextCell>(grid->cellForItem({2, 3}));
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->label()->text(), "hello");
  EXPECT_EQ(cell->backgroundColor(), (Color{0, 1, 0, 1}));
  // Replacing a photo with text leaves the photo file on disk.
  EXPECT_TRUE(std::filesystem::exists(photoPath("photo.jpg")));
}

// Every tap reaches the callback in tap order, header cells included.
TEST_F(SpreadsheetDataSourceTest, SelectionsReachTheEditorAndClearSelectionDeselectsAnimated) {
  auto dataSource = make();
  std::vector<IndexPath> reported;
  dataSource->setOnCellSelected([&](const IndexPath& position) { reported.push_back(position); });
  grid->setAllowsMultipleSelection(true);
  for (IndexPath position : {IndexPath{1, 1}, IndexPath{0, 2}, IndexPath{3, 4}}) grid->tapItem(position);
  EXPECT_THAT(reported, ElementsAre(IndexPath{1, 1}, IndexPath{0, 2}, IndexPath{3, 4}));

  int64_t reloads = grid->reloadCount();
  // clearSelection deselects each selected item with animation, without a reload.
  dataSource->clearSelection();
  EXPECT_THAT(grid->deselected, UnorderedElementsAre(std::pair{IndexPath{1, 1}, true}, std::pair{IndexPath{0, 2}, true},
                                                     std::pair{IndexPath{3, 4}, true}));
  EXPECT_TRUE(grid->indexPathsForSelectedItems().empty());
  EXPECT_EQ(grid->reloadCount(), reloads);
}

}  // namespace
}  // namespace tabulo
