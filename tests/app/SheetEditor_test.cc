// The sheet editor driven as a user drives it: taps on cells, bar items, menu
// entries, popup controls and alert actions, over a headless UI.
#include "app/SheetEditorViewController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "EditorTestSupport.h"
#include "app/AddCellsPopupViewController.h"
#include "app/CellEditorPopup.h"
#include "app/DocumentLimits.h"
#include "app/HeaderCellPopupViewController.h"
#include "app/SpreadsheetFileJSON.h"
#include "platform/ui/ActivityViewController.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/ColorPickerViewController.h"
#include "platform/ui/ImagePickerController.h"

namespace tabulo {
namespace {

using platform::AlertController;
using platform::IndexPath;
using platform::ViewColor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fixture for driving one open sheet editor. It adds two readers: one for the raw persisted JSON,
// and one for whichever alert is presented at that moment.
class SheetEditorTest : public testing::EditorFixture {
 protected:
  // The raw JSON array stored under "Persisted_Files".
  nlohmann::json storedJSON() const {
    // Reads the persisted entry straight from the recording defaults' disk map rather than through
    // the store, so the tests check the exact JSON that was written.
    auto value = defaults->disk.find(SpreadsheetPersistance::storageKey);
    // A missing key or a non-bytes value gives a JSON null, which lets callers assert `is_array()`
    // instead of crashing. Bytes that are not valid JSON make `parse` throw, which fails the test.
    if (value == defaults->disk.end() || !value->second.bytesValue()) return nullptr;
    const platform::Bytes& bytes = *value->second.bytesValue();
    return nlohmann::json::parse(bytes.begin(), bytes.end());
  }
  // Empty when the top presented controller is not an `AlertController`, so `ASSERT_TRUE(alert())`
  // both finds the alert and checks its type.
  std::shared_ptr<AlertController> alert() const { return presented<AlertController>(); }
};

// Checks the navigation item, the menu tree and the first grid snapshot straight after `open`,
// before any tap.
TEST_F(SheetEditorTest, OpensWithTheTitleBackItemSheetOptionsMenuAndSelectItem) {
  open(document);
  const platform::NavigationItem& item = host->navigationItem();
  EXPECT_EQ(item.title, "Budget");
  EXPECT_TRUE(item.hidesBackButton);
  ASSERT_EQ(item.leftBarButtonItems.size(), 1u);
  EXPECT_EQ(item.leftBarButtonItems[0]->systemImage(), "chevron.left");
  EXPECT_EQ(item.leftBarButtonItems[0]->symbolConfiguration(), (platform::SymbolConfiguration{16, 5}));
  EXPECT_EQ(item.leftBarButtonItems[0]->style(), platform::BarButtonItem::Style::done);
  ASSERT_EQ(item.rightBarButtonItems.size(), 2u);
  EXPECT_EQ(item.rightBarButtonItems[0]->systemImage(), "list.bullet");
  EXPECT_EQ(item.rightBarButtonItems[1], editor->selectionButton());
  EXPECT_EQ(editor->selectionButton()->title(), "Select");
  EXPECT_EQ(editor->selectionButton()->style(), platform::BarButtonItem::Style::plain);

  // The menu is reached through the bar item, which is the same object a renderer would tap.
  const platform::Menu& menu = *item.rightBarButtonItems[0]->menu();
  EXPECT_EQ(menu.title, "Sheet Options");
  EXPECT_EQ(menu.options, platform::Menu::displayInline);
  const platform::ViewNode tree = menu.snapshot("menu", "");
  std::vector<std::string> entries;
  // Flattens the menu snapshot into strings. A top-level entry gets " image" appended only when it
  // has one; nested entries are indented two spaces and must have an image. Example: "File
  // Options" has no image, and "Save" under it becomes "  Save square.and.arrow.down".
  for (const auto& child : tree.children) {
    entries.push_back(*child.text + (child.properties.count("image") ? " " + child.properties.at("image") : ""));
    for (const auto& inner : child.children) entries.push_back("  " + *inner.text + " " + inner.properties.at("image"));
  }
  EXPECT_THAT(entries, ElementsAre("Add Rows arrow.down", "Add Columns arrow.forward", "File Options",
                                   "  Save square.and.arrow.down", "  Export as .CSV tablecells",
                                   "  Export as .PDF doc.plaintext"));
  // `find` walks titles from the top, so the path names the submenu and then the entry.
  const platform::MenuAction* save = menu.find({"File Options", "Save"});
  ASSERT_TRUE(save);
  EXPECT_EQ(save->state, platform::MenuAction::State::off);
  EXPECT_FALSE(save->identifier);

  // The grid shows the default document; the selection bar is hidden.
  const platform::ViewNode screen = navigation->snapshot();
  // Snapshot keys are "row,section". "0,1" is the header row over the first data column, so it
  // reads "A". "4,0" is the number column on row 4, so it reads "4".
  const platform::ViewNode* grid = screen.find("spreadSheetView");
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->properties.at("rows"), "5");
  EXPECT_EQ(grid->find("0,1")->text, "A");
  EXPECT_EQ(grid->find("4,0")->text, "4");
  EXPECT_TRUE(screen.find("selectMenu")->hidden);
  EXPECT_EQ(screen.find("navigationBar")->text, "Budget");
}

// One cell goes through the popup's text field, alignment, both colour pickers and the photo
// picker, then Apply and Save. The test checks the grid, the stored JSON and the reloaded file.
TEST_F(SheetEditorTest, EditsABodyCellWithTextAlignmentColoursAndPhotoThenSaves) {
  open(document);
  // `tap` takes the row first and the section second, and returns what was printed. The log prints
  // the section first, so tap(2, 3) prints "[3, 2]".
  EXPECT_EQ(tap(2, 3), "Selected: [3, 2]!\n");
  auto popup = presented<CellEditorPopup>();
  ASSERT_TRUE(popup);
  // The last presenter record describes how this popup was shown.
  const auto& record = ui.presenter->records().back();
  EXPECT_EQ(record.presentationStyle, platform::ModalPresentationStyle::overCurrentContext);
  EXPECT_EQ(record.transitionStyle, platform::ModalTransitionStyle::crossDissolve);
  EXPECT_TRUE(record.animated);
  EXPECT_FALSE(record.hadCompletion);
  EXPECT_TRUE(popup->cardTextField.isFirstResponder());
  EXPECT_EQ(popup->cardTextField.placeholder, "Cell content");
  EXPECT_EQ(popup->alignLeftImageView.tintColor, ViewColor::link());
  EXPECT_EQ(popup->alignRightImageView.tintColor, ViewColor::black());

  // Text, alignment (with a light haptic tap) and both colours.
  ASSERT_TRUE(popup->performAction("cardTextField", std::string("Total")));
  // Earlier haptic events are cleared so that the assertion sees only the ones caused by this
  // alignment tap.
  ui.haptics->events.clear();
  popup->alignRightTapped();
  EXPECT_THAT(ui.haptics->events, ElementsAre(platform::RecordingHapticEngine::Event{
                                      platform::RecordingHapticEngine::Event::Kind::impact, platform::ImpactStyle::light}));
  EXPECT_EQ(popup->alignRightImageView.tintColor, ViewColor::link());
  EXPECT_EQ(popup->alignLeftImageView.tintColor, ViewColor::black());

  // The text colour picker opens on the popup's current text colour, which is black for a default
  // cell.
  popup->textColorTapped();
  auto picker = std::dynamic_pointer_cast<platform::ColorPickerViewController>(popup->presentedViewController());
  ASSERT_TRUE(picker);
  EXPECT_FALSE(picker->supportsAlpha);
  EXPECT_EQ(picker->selectedColor, ViewColor::black());
  // Two picks arrive before `finish`. The indicator ends at {1,0,0,1}, so the second pick replaced
  // the first, and its 0.2 alpha became 1.
  picker->pick({0.5, 0, 0, 1}, true);
  picker->pick({1, 0, 0, 0.2}, false);  // the last pick counts; alpha is dropped
  ::testing::internal::CaptureStdout();
  // `finish` dismisses the picker from the popup and prints "Finished!". The test checks both.
  picker->finish();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Finished!\n");
  EXPECT_FALSE(popup->presentedViewController());
  EXPECT_EQ(popup->textColorIndicatorView.backgroundColor, (ViewColor{1, 0, 0, 1}));
  // The cell colour picker starts from white, the default cell colour, and its pick is applied as
  // soon as it arrives.
  popup->cellColorTapped();
  picker = std::dynamic_pointer_cast<platform::ColorPickerViewController>(popup->presentedViewController());
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->selectedColor, ViewColor::white());
  picker->pick({0, 0, 1, 1}, false);
  picker->finish();

  // A PNG photo becomes a JPEG file named by a new UUID.
  popup->addPhotoTapped();
  auto photos = std::dynamic_pointer_cast<platform::ImagePickerController>(popup->presentedViewController());
  ASSERT_TRUE(photos);
  EXPECT_EQ(photos->sourceType, platform::ImagePickerController::SourceType::photoLibrary);
  EXPECT_THAT(photos->mediaTypes, ElementsAre("public.image"));
  // The picked PNG is written into `outputs()`. The popup then keeps only the file name, so the
  // name is joined to `outputs()` again before the file is read.
  photos->pickImage(testing::makePNG(30, 20, 0, 1, 0));
  EXPECT_FALSE(popup->presentedViewController());
  ASSERT_TRUE(popup->imagePath);
  const std::string photo = *popup->imagePath;
  // The name is an upper-case hyphenated UUID with a ".jpg" suffix, as the regex spells out group
  // by group.
  EXPECT_THAT(photo, ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.jpg"));
  const std::string jpeg = testing::readFile(outputs() / photo);
  ASSERT_GE(jpeg.size(), 3u);
  // The written bytes must start with the JPEG start-of-image marker, whatever the format of the
  // picked source.
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");

  ::testing::internal::CaptureStdout();
  // Apply copies every edited field into the working document in one step and dismisses the popup.
  // It prints "Content udpated: " followed by the photo name.
  popup->applyTapped();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Content udpated: " + photo + "\n");
  EXPECT_FALSE(editor->presentedViewController());
  // `contents` is indexed [row][column], so this is row 2, column 3.
  const SpreadsheetCellContent& cell = working().contents[2][3];
  EXPECT_EQ(cell.text, "Total");
  EXPECT_EQ(cell.textAlignment, TextAlignment::right);
  EXPECT_EQ(cell.textColor, (ColorRepresentation{1, 0, 0}));
  EXPECT_EQ(cell.cellColor, (ColorRepresentation{0, 0, 1}));
  EXPECT_EQ(cell.imagePath, photo);
  // Applying changes only the working document. The store stays empty until the Save menu entry
  // runs.
  EXPECT_TRUE(store->loadFiles().empty());  // nothing stored before saving
  EXPECT_EQ(navigation->snapshot().find("2,3")->kind, "imageCell");
  // A screen reader hears the photo as a photo, and where it is.
  EXPECT_EQ(navigation->snapshot().find("2,3")->properties.at("accessibilityLabel"), "Photo, C2");

  // Save is reached through its menu path. It succeeds with a single-action alert, and the editor
  // is left with nothing presented once OK is tapped.
  menu({"File Options", "Save"});
  auto confirmation = alert();
  ASSERT_TRUE(confirmation);
  EXPECT_EQ(confirmation->title(), "Save Spreadsheet");
  EXPECT_EQ(confirmation->message(), "Budget was saved successfuly.");
  ASSERT_EQ(confirmation->actions().size(), 1u);
  EXPECT_EQ(confirmation->actions()[0].title, "OK");
  EXPECT_TRUE(confirmation->tapAction("OK"));
  EXPECT_FALSE(editor->presentedViewController());

  // The store holds one document, with the title and the fixture's creation date. The cell's
  // alignment is encoded as the integer 2 for `right`.
  const nlohmann::json stored = storedJSON();
  ASSERT_TRUE(stored.is_array());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["title"], "Budget");
  EXPECT_EQ(stored[0]["creationDate"], 5000);
  const nlohmann::json& storedCell = stored[0]["contents"][2][3];
  EXPECT_EQ(storedCell["text"], "Total");
  EXPECT_EQ(storedCell["imagePath"], photo);
  EXPECT_EQ(storedCell["textAlignment"], 2);
  // The reloaded file must equal the working document in every field. Only `creationDate` is
  // overwritten, with the value that the stored JSON carries.
  testing::expectIdentical(store->loadFiles()[0], [&] {
    SpreadsheetFile expected = working();
    expected.creationDate = 5000;
    return expected;
  }());
}

// Closing popups without Apply discards every change made in them, including an image picked in
// that session.
TEST_F(SheetEditorTest, CancellingAPopupChangesNothing) {
  open(document);
  const SpreadsheetFile before = working();
  tap(1, 1);
  auto popup = presented<CellEditorPopup>();
  ASSERT_TRUE(popup);
  popup->performAction("cardTextField", std::string("changed"));
  popup->alignCenterTapped();
  popup->addPhotoTapped();
  std::dynamic_pointer_cast<platform::ImagePickerController>(popup->presentedViewController())
      ->pickImage(testing::makePNG(4, 4, 1, 1, 0));
  // `requestDismiss` stands for a tap on the dimmed background. The cell popup treats it as
  // Cancel.
  popup->requestDismiss();  // the dimmed background
  EXPECT_FALSE(editor->presentedViewController());
  EXPECT_EQ(working(), before);

  tap(0, 2);
  auto header = presented<HeaderCellPopupViewController>();
  ASSERT_TRUE(header);
  // A header slider moved to 400 and then cancelled leaves the row height and the column width
  // unchanged.
  header->sliderValueChanged(400);
  header->cancelTapped();
  EXPECT_EQ(working(), before);
}

// The tapped cell is deselected when its popup closes, whichever way, so a
// merge afterwards takes only the cells picked in selection mode.
TEST_F(SheetEditorTest, APopupClosedWithoutApplyingLeavesItsCellUnselected) {
  open(document);
  // Each entry opens a popup on a cell and closes it without Apply, through a different route.
  // After every entry, the loop below requires that nothing is presented and nothing is selected.
  const std::vector<std::pair<const char*, std::function<void()>>> ways = {
      {"cell popup, Cancel", [&] { tap(1, 1); presented<CellEditorPopup>()->cancelTapped(); }},
      {"cell popup, background", [&] { tap(1, 1); presented<CellEditorPopup>()->requestDismiss(); }},
      {"cell popup after a colour picker", [&] {
         tap(2, 2);
         auto popup = presented<CellEditorPopup>();
         popup->cellColorTapped();
         // Dismissing the colour picker must not count as closing the cell popup, so the cell
         // stays selected until Cancel.
         popup->presentedViewController()->dismiss(true);
         EXPECT_FALSE(editor->spreadSheetView()->indexPathsForSelectedItems().empty()) << "still open";
         popup->cancelTapped();
       }},
      {"header popup, Cancel", [&] { tap(0, 2); presented<HeaderCellPopupViewController>()->cancelTapped(); }},
      {"header popup, background", [&] { tap(3, 0); presented<HeaderCellPopupViewController>()->requestDismiss(); }},
  };
  // `SCOPED_TRACE` labels any failure with the route that was just taken. An `ASSERT` stops the
  // run before the next route starts from a dirty state.
  for (const auto& [what, close] : ways) {
    SCOPED_TRACE(what);
    close();
    ASSERT_FALSE(editor->presentedViewController());
    EXPECT_TRUE(editor->spreadSheetView()->indexPathsForSelectedItems().empty());
  }
  // In selection mode, taps only select. Picking C3 and C4 must merge exactly those two cells,
  // with nothing left over from the popups opened above.
  editor->toggleSelection();
  tap(3, 3);  // C3
  tap(4, 3);  // C4
  editor->mergeCellsTapped();
  EXPECT_THAT(working().mergedRanges, ElementsAre(platform::CellRange({3, 3}, {4, 3})));
}

// Apply keeps the stored photo when nothing new is picked. It stores an empty string when the text
// field has no text at all.
TEST_F(SheetEditorTest, ApplyKeepsTheCellsPhotoUntilANewPickAndTakesAnAbsentTextAsEmpty) {
  document.contents[1][2].text = "x";
  document.contents[1][2].imagePath = "KEEP.jpg";
  open(document);
  tap(1, 2);
  auto popup = presented<CellEditorPopup>();
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->cardTextField.text, "x");
  // Return resigns the text field without applying anything, as the first-responder check shows.
  ASSERT_TRUE(popup->performAction("textFieldShouldReturn"));
  EXPECT_FALSE(popup->cardTextField.isFirstResponder());
  // A null text, as opposed to an empty string, must still apply as "".
  popup->cardTextField.text = std::nullopt;
  popup->applyTapped();
  EXPECT_EQ(working().contents[1][2].text, "");
  EXPECT_EQ(working().contents[1][2].imagePath, "KEEP.jpg");

  // Two picks in a row leave two files; the cell takes the second.
  tap(1, 2);
  popup = presented<CellEditorPopup>();
  std::vector<std::string> names;
  // Each pick writes its own file and replaces `imagePath`. The first file is left on disk and is
  // not deleted.
  for (int i = 0; i < 2; ++i) {
    popup->addPhotoTapped();
    std::dynamic_pointer_cast<platform::ImagePickerController>(popup->presentedViewController())
        ->pickImage(testing::makePNG(2, 2, 1, 0, 1));
    names.push_back(popup->imagePath.value_or(""));
  }
  popup->applyTapped();
  EXPECT_NE(names[0], names[1]);
  EXPECT_TRUE(std::filesystem::exists(outputs() / names[0]));
  EXPECT_TRUE(std::filesystem::exists(outputs() / names[1]));
  EXPECT_EQ(working().contents[1][2].imagePath, names[1]);
}

// Each bad pick leaves the cell's earlier photo in place and shows an alert. When the source could
// not be decoded, no file is written.
TEST_F(SheetEditorTest, PhotosThatCannotBeKeptLeaveThePreviousPhotoAndSaySo) {
  document.contents[1][1].imagePath = "OLD.jpg";
  // The three byte cases are named by their labels. The fourth case uses a valid PNG and makes
  // `outputs()` unusable before the pick instead.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool breakDirectory;
  } cases[] = {
      {"not an image", {'G', 'I', 'F', '8', '9', 'a', 1, 2}, false},
      {"damaged JPEG", {0xFF, 0xD8, 0xFF, 0xE0, 0, 2, 9, 9}, false},
      {"damaged PNG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0}, false},
      {"unwritable outputs", testing::makePNG(4, 4, 0, 0, 1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recreates the outputs directory at the start of each case, because the broken-outputs case
    // removes it afterwards.
    fileSystem->createDirectoriesIfNeeded();
    open(document);
    tap(1, 1);
    auto popup = presented<CellEditorPopup>();
    ASSERT_TRUE(popup);
    // The directory is broken only after the popup is up, so opening the editor and the cell is
    // unaffected.
    if (c.breakDirectory) breakOutputs();
    popup->addPhotoTapped();
    std::dynamic_pointer_cast<platform::ImagePickerController>(popup->presentedViewController())->pickImage(c.bytes);
    // `imagePath` still names the cell's earlier photo after the failed pick.
    EXPECT_EQ(popup->imagePath, "OLD.jpg");
    auto failure = std::dynamic_pointer_cast<AlertController>(popup->presentedViewController());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->title(), "Photo not added");
    EXPECT_THAT(*failure->message(), HasSubstr("keeps its previous one"));
    failure->tapAction("OK");
    // For the undecodable inputs the directory must still be empty. For the broken directory, the
    // path is removed instead of inspected.
    if (!c.breakDirectory) {
      EXPECT_TRUE(std::filesystem::is_empty(outputs()));
    } else {
      std::filesystem::remove(outputs());
    }
    popup->applyTapped();
    EXPECT_EQ(working().contents[1][1].imagePath, "OLD.jpg");
    // Pops the editor so that the next case opens a new one on the unchanged `document`.
    navigation->popViewController(false);
  }
}

// Picker results with no usable image dismiss the picker silently. They show no alert and write no
// file.
TEST_F(SheetEditorTest, PickerResultsWithoutAnImageChangeNothing) {
  open(document);
  tap(1, 1);
  auto popup = presented<CellEditorPopup>();
  // The three results are: an empty info dictionary, a movie media type, and an original-image key
  // whose value is a string rather than an image.
  const std::vector<platform::PickedMediaInfo> results = {
      {},
      {{platform::kImagePickerControllerMediaType, std::string("public.movie")}},
      {{platform::kImagePickerControllerOriginalImage, std::string("not an image")}},
  };
  for (const auto& result : results) {
    popup->addPhotoTapped();
    auto picker = std::dynamic_pointer_cast<platform::ImagePickerController>(popup->presentedViewController());
    ASSERT_TRUE(picker);
    picker->pick(result);
    EXPECT_FALSE(popup->presentedViewController());  // dismissed, no alert
    EXPECT_FALSE(popup->imagePath);
  }
  // Cancelling the picker also dismisses it without changing anything.
  popup->addPhotoTapped();
  std::dynamic_pointer_cast<platform::ImagePickerController>(popup->presentedViewController())->cancel();
  EXPECT_FALSE(popup->presentedViewController());
  EXPECT_TRUE(std::filesystem::is_empty(outputs()));
}

// Colour components are clamped to [0, 1] one at a time. A non-finite component keeps the previous
// value of that channel. Alpha is never taken from the pick.
TEST_F(SheetEditorTest, PickedColourComponentsAreClampedAndNonFiniteOnesIgnored) {
  open(document);
  tap(1, 1);
  auto popup = presented<CellEditorPopup>();
  // Sets a known starting colour so that the cases can show which channels move.
  popup->textColor = {0.25f, 0.5f, 0.75f};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    ViewColor picked;
    ColorRepresentation expected;
  } cases[] = {
      {{1.5, -0.5, 0.5, 1}, {1, 0, 0.5f}},
      {{nan, inf, -inf, 1}, {1, 0, 0.5f}},  // nothing finite: unchanged
      {{0.2, nan, 2, 0}, {0.2f, 0, 1}},
  };
  popup->textColorTapped();
  auto picker = std::dynamic_pointer_cast<platform::ColorPickerViewController>(popup->presentedViewController());
  for (const auto& c : cases) {
    picker->pick(c.picked, true);
    EXPECT_EQ(popup->textColor, c.expected);
    // The indicator's alpha stays 1 for every pick, including the one with alpha 0.
    EXPECT_EQ(popup->textColorIndicatorView.backgroundColor->alpha, 1);
  }
}

// The corner cell logs the tap but opens nothing. A header cell opens the header popup, which
// sizes that column or row.
TEST_F(SheetEditorTest, CornerTapOpensNothingAndHeaderTapsOpenTheHeaderPopup) {
  open(document);
  EXPECT_EQ(tap(0, 0), "Selected: [0, 0]!\n");
  EXPECT_FALSE(editor->presentedViewController());

  // A column header: the width from 50 to 1000.
  EXPECT_EQ(tap(0, 3), "Selected: [3, 0]!\n");
  auto header = presented<HeaderCellPopupViewController>();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->sliderView.minimumValue, 50);
  EXPECT_EQ(header->sliderView.maximumValue, 1000);
  EXPECT_EQ(header->sliderView.value, 100);
  EXPECT_EQ(header->magnitudeLabel.text, "Width: 100");
  EXPECT_EQ(header->cardTextField.text, "C");
  // A screen reader hears what the slider sets, and the size as the label shows it.
  auto sliderReads = [&header] {
    const platform::ViewNode slider = *header->snapshot().find("sliderView");
    return std::make_pair(slider.properties.at("accessibilityLabel"), slider.properties.at("accessibilityValue"));
  };
  EXPECT_EQ(sliderReads(), std::make_pair(std::string("Column width"), std::string("100")));
  // The label shows 123, the integer part of the value. The full 123.9 is what gets applied below.
  ASSERT_TRUE(header->performAction("sliderValueChanged", 123.9));
  EXPECT_EQ(header->magnitudeLabel.text, "Width: 123");
  EXPECT_EQ(sliderReads(), std::make_pair(std::string("Column width"), std::string("123")));
  header->performAction("cardTextField", std::string("Cost"));
  header->applyTapped();
  EXPECT_FALSE(editor->presentedViewController());
  EXPECT_EQ(working().columnWidths[3], 123.9f);
  EXPECT_EQ(working().contents[0][3].text, "Cost");
  // Apply updates the live grid's width at once, without waiting for a reload.
  EXPECT_FLOAT_EQ(editor->spreadSheetView()->columnWidth(3), 123.9f);  // shown at once

  // A row header: the height from 20 to 400; applying without moving keeps it.
  tap(3, 0);
  header = presented<HeaderCellPopupViewController>();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->sliderView.minimumValue, 20);
  EXPECT_EQ(header->sliderView.maximumValue, 400);
  EXPECT_EQ(header->magnitudeLabel.text, "Height: 30");
  EXPECT_EQ(sliderReads(), std::make_pair(std::string("Row height"), std::string("30")));
  header->alignCenterTapped();
  header->applyTapped();
  EXPECT_EQ(working().rowHeights[3], 30);
  EXPECT_EQ(working().contents[3][0].textAlignment, TextAlignment::center);
  tap(2, 0);
  header = presented<HeaderCellPopupViewController>();
  // The slider clamps 1e9 to its 400 maximum before the value reaches the document.
  header->sliderValueChanged(1e9f);  // the slider keeps its range
  header->applyTapped();
  EXPECT_EQ(working().rowHeights[2], 400);
  EXPECT_FLOAT_EQ(editor->spreadSheetView()->rowHeight(2), 400);

  // Saving writes the fractional width and the clamped height unchanged.
  menu({"File Options", "Save"});
  alert()->tapAction("OK");
  const SpreadsheetFile stored = store->loadFiles().at(0);
  EXPECT_EQ(stored.columnWidths[3], 123.9f);
  EXPECT_EQ(stored.rowHeights[2], 400);
}

// `magnitudeText` truncates toward zero and saturates to the int64 range. For example, 123.9 gives
// 123, -2.5 gives -2, 1e30 and infinity give the int64 maximum, and NaN gives 0.
TEST(MagnitudeTextTest, DropsTheFractionAndSaturates) {
  const struct {
    float size;
    std::string text;
  } cases[] = {
      {123.9f, "Width: 123"},
      {-2.5f, "Width: -2"},
      {1e30f, "Width: 9223372036854775807"},
      {-1e30f, "Width: -9223372036854775808"},
      {std::numeric_limits<float>::infinity(), "Width: 9223372036854775807"},
      {std::numeric_limits<float>::quiet_NaN(), "Width: 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(magnitudeText(kWidthLabelFormat, c.size), c.text) << c.size;
  EXPECT_EQ(magnitudeText(kHeightLabelFormat, 30), "Height: 30");
}

// Merge and Close both leave selection mode and clear the selection. Only Merge changes
// `mergedRanges`.
TEST_F(SheetEditorTest, SelectionModeMergesOrClosesAndAlwaysClearsTheSelection) {
  open(document);
  editor->toggleSelection();
  EXPECT_TRUE(editor->isSelecting());
  // While selecting, the Select item is disabled and the selection bar is visible.
  EXPECT_FALSE(editor->selectionButton()->isEnabled());
  EXPECT_FALSE(navigation->snapshot().find("selectMenu")->hidden);
  EXPECT_TRUE(editor->spreadSheetView()->allowsMultipleSelection());
  // The Select item made at a new appearance is disabled too.
  host->beginAppearanceTransition(true, false);
  host->endAppearanceTransition();
  EXPECT_FALSE(editor->selectionButton()->isEnabled());
  // Triggering the disabled right item through the navigation controller reports failure.
  EXPECT_FALSE(navigation->performAction("bar.right.1"));

  EXPECT_EQ(tap(1, 1), "Selected: [1, 1]!\n");
  EXPECT_EQ(tap(2, 3), "Selected: [3, 2]!\n");
  // A header tap while selecting opens no popup.
  tap(0, 2);
  EXPECT_FALSE(editor->presentedViewController());  // taps only select
  EXPECT_TRUE(navigation->performAction("mergeCellsTapped"));
  // The merged range runs from (1,1) to (2,3). It does not reach row 0, so the header cell tapped
  // at (0,2) is left out of the merge.
  EXPECT_THAT(working().mergedRanges, ElementsAre(platform::CellRange({1, 1}, {2, 3})));
  EXPECT_FALSE(editor->isSelecting());
  EXPECT_TRUE(editor->selectionButton()->isEnabled());
  EXPECT_TRUE(editor->spreadSheetView()->indexPathsForSelectedItems().empty());
  EXPECT_FALSE(editor->spreadSheetView()->allowsMultipleSelection());
  EXPECT_TRUE(navigation->snapshot().find("selectMenu")->hidden);
  // The hidden bar's controls cannot be reached.
  EXPECT_TRUE(navigation->performAction("mergeCellsTapped"));
  EXPECT_FALSE(editor->isSelecting());

  // Re-enters selection mode through the bar item itself, which shows that Merge re-enabled it.
  EXPECT_TRUE(navigation->performAction("bar.right.1"));  // "Select"
  tap(3, 3);
  tap(4, 4);
  // Close drops the two picked cells without merging, so the single earlier range remains.
  editor->closeSelectionTapped();
  EXPECT_FALSE(editor->isSelecting());
  EXPECT_TRUE(editor->spreadSheetView()->indexPathsForSelectedItems().empty());
  EXPECT_EQ(working().mergedRanges.size(), 1u);
}

// Applied edits reload the grid and leave nothing selected, so the later merge sees only the cells
// picked in selection mode.
TEST_F(SheetEditorTest, AMergeAfterAnAppliedEditTakesOnlyTheCellsSelectedThen) {
  open(document);
  // Every edit that reloads the grid leaves nothing selected behind it.
  const std::vector<std::pair<const char*, std::function<void()>>> edits = {
      {"cell text", [&] {
         tap(1, 2);  // B1
         auto popup = presented<CellEditorPopup>();
         ASSERT_TRUE(popup);
         ASSERT_TRUE(popup->performAction("cardTextField", std::string("keep me")));
         popup->applyTapped();
       }},
      {"column header", [&] {
         tap(0, 3);
         auto popup = presented<HeaderCellPopupViewController>();
         ASSERT_TRUE(popup);
         popup->applyTapped();
       }},
      {"added rows", [&] {
         tap(4, 4);
         presented<CellEditorPopup>()->cancelTapped();
         // `applyAddCells` is called directly, with the rows mode and count 1, after the popup on
         // (4,4) is cancelled.
         editor->applyAddCells(AddCellsDisplayMode::rows, 1);
       }},
  };
  for (const auto& [what, edit] : edits) {
    SCOPED_TRACE(what);
    edit();
    ASSERT_FALSE(editor->presentedViewController());
    EXPECT_TRUE(editor->spreadSheetView()->indexPathsForSelectedItems().empty());
  }
  EXPECT_EQ(working().contents[1][2].text, "keep me");

  editor->toggleSelection();
  // A2 and B2 sit at row 2, columns 1 and 2.
  tap(2, 1);  // A2
  tap(2, 2);  // B2
  editor->mergeCellsTapped();
  EXPECT_THAT(working().mergedRanges, ElementsAre(platform::CellRange({2, 1}, {2, 2})));
  // B1 is still a cell of its own, showing its text.
  EXPECT_FALSE(editor->spreadSheetView()->mergedRangeAt({1, 2}));
  const platform::ViewNode screen = navigation->snapshot();
  ASSERT_TRUE(screen.find("1,2"));
  EXPECT_EQ(screen.find("1,2")->text, "keep me");
}

// The byte bound applies to new or changed text only. A stored text longer than the bound may be
// applied again unchanged.
TEST_F(SheetEditorTest, ATextLongerThanACellHoldsIsRefusedWithAnAlertAndTheEditorKeepsIt) {
  // The bound is counted in bytes, not characters.
  const size_t bound = DocumentLimits::kMaxCellTextBytes;
  // This text is written into the document before opening, so it bypasses the editor's check.
  document.contents[3][3].text = std::string(bound + 10, 'o');  // stored before the bound
  open(document);
  // bound - 1 ASCII bytes followed by a two-byte UTF-8 character come to bound + 1 bytes.
  const std::string tooLong = std::string(bound - 1, 'x') + "\xC3\xA9";  // one byte too many
  const std::string longest(bound, 'y');
  struct Case {
    const char* what;
    IndexPath position;
    std::string text;
    bool applied;
  };
  const Case cases[] = {
      {"body cell, one byte too many", {1, 1}, tooLong, false},
      {"body cell, the bound", {1, 1}, longest, true},
      {"column header, one byte too many", {0, 2}, tooLong, false},
      {"row header, the bound", {2, 0}, longest, true},
      {"a stored longer text, unchanged", {3, 3}, document.contents[3][3].text, true},
      {"a stored longer text, changed", {3, 3}, document.contents[3][3].text + "!", false},
  };
  // The cases cover both popup kinds through the `CellFormatPopup` base: body cells, column
  // headers and row headers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SpreadsheetFile before = working();
    // `IndexPath` here holds the row and the section, and `tap` takes them in that order.
    tap(c.position.row, c.position.section);
    auto popup = std::dynamic_pointer_cast<CellFormatPopup>(editor->presentedViewController());
    ASSERT_TRUE(popup);
    ASSERT_TRUE(popup->performAction("cardTextField", c.text));
    ASSERT_TRUE(popup->performAction("applyTapped"));
    // An accepted text closes the popup and lands in the same [row][column] slot.
    if (c.applied) {
      EXPECT_FALSE(editor->presentedViewController());
      EXPECT_EQ(working().contents[c.position.row][c.position.section].text, c.text);
      continue;
    }
    // Nothing changed; the popup is still up, with the text, under the alert.
    EXPECT_EQ(working(), before);
    // A refused Apply leaves the popup presented by the editor and presents the alert from the
    // popup. Tapping OK returns to the popup with its text kept, both in the field and in its
    // snapshot.
    ASSERT_EQ(editor->presentedViewController(), popup);
    auto refusal = std::dynamic_pointer_cast<AlertController>(popup->presentedViewController());
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->title(), "Text too long");
    EXPECT_EQ(*refusal->message(), "A cell holds at most 1 MB of text, and this text is longer. Shorten it, then "
                                   "apply again.");
    ASSERT_TRUE(refusal->tapAction("OK"));
    EXPECT_EQ(editor->presentedViewController(), popup);
    EXPECT_EQ(popup->cardTextField.text, c.text);
    EXPECT_EQ(popup->snapshot().find("cardTextField")->text, c.text);
    // The case then closes with Cancel, so the next case starts from the same document.
    popup->cancelTapped();
    EXPECT_EQ(working(), before);
  }
}

// The Add Rows and Add Columns entries open the same popup class, each in its own mode. Add,
// Cancel and the background each close it.
TEST_F(SheetEditorTest, AddsRowsAndColumnsThroughThePopup) {
  open(document);
  menu({"Add Rows"});
  auto rows = presented<AddCellsPopupViewController>();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->displayMode, AddCellsDisplayMode::rows);
  EXPECT_EQ(rows->headerTitleLabel.text, "Add Rows");
  EXPECT_EQ(rows->messageLabel.text, "Select how many rows to add");
  EXPECT_EQ(ui.presenter->records().back().transitionStyle, platform::ModalTransitionStyle::crossDissolve);
  // The selected index is 0, and segment 0 adds one row. The new row is numbered "5" and gets the
  // default height of 30.
  rows->addTapped();  // the first segment: one row
  EXPECT_FALSE(editor->presentedViewController());
  ASSERT_EQ(working().contents.size(), 6u);
  EXPECT_EQ(working().contents[5][0].text, "5");
  EXPECT_EQ(working().rowHeights.back(), 30);

  menu({"Add Columns"});
  auto columns = presented<AddCellsPopupViewController>();
  ASSERT_TRUE(columns);
  EXPECT_EQ(columns->headerTitleLabel.text, "Add Columns");
  EXPECT_EQ(columns->messageLabel.text, "Select how many columns to add");
  // Unknown action names report failure.
  EXPECT_FALSE(columns->performAction("nothing"));
  // An out-of-range segment index is ignored, so index 0 stays selected.
  columns->performAction("segmentChanged", int64_t{99});  // no such segment
  EXPECT_EQ(columns->selectedIndex, 0);
  columns->performAction("segmentChanged", int64_t{2});
  columns->addTapped();
  // Segment 2 adds three columns here, taking the count from 5 to 8. The new columns are lettered
  // E to G, each 100 wide beside the 50-wide number column.
  EXPECT_EQ(working().columnCount(), 8u);
  EXPECT_THAT(testing::rowTexts(working().contents[0]), ElementsAre("", "A", "B", "C", "D", "E", "F", "G"));
  EXPECT_THAT(working().columnWidths, ElementsAre(50, 100, 100, 100, 100, 100, 100, 100));
  EXPECT_EQ(editor->spreadSheetView()->numberOfColumns(), 8);

  // Neither Cancel nor the background adds anything, even after a segment change.
  menu({"Add Rows"});
  presented<AddCellsPopupViewController>()->performAction("segmentChanged", int64_t{3});
  presented<AddCellsPopupViewController>()->cancelTapped();
  menu({"Add Rows"});
  presented<AddCellsPopupViewController>()->requestDismiss();
  EXPECT_EQ(working().contents.size(), 6u);
}

// The back item asks before leaving. Save writes the file and pops the screen. Close pops it
// without writing. A failed save keeps the screen and shows a failure alert.
TEST_F(SheetEditorTest, CloseAlertSavesAndLeavesClosesWithoutSavingOrStaysWhenTheSaveFails) {
  // The document is stored before the loop, so each choice is compared with a known stored
  // version.
  ASSERT_TRUE(store->addFile(document));
  const std::vector<SpreadsheetFile> before = store->loadFiles();
  for (const std::string choice : {"Save", "Close", "Save failing"}) {
    SCOPED_TRACE(choice);
    // Each pass opens a fresh editor on the original document and makes the same edit, so that
    // there is something unsaved to ask about.
    open(document);
    tap(1, 1);
    presented<CellEditorPopup>()->performAction("cardTextField", std::string("edited"));
    presented<CellEditorPopup>()->applyTapped();
    ASSERT_TRUE(navigation->performAction("bar.left.0"));  // the back item
    auto question = alert();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->title(), "Save current document");
    EXPECT_EQ(question->message(), "Do you want to save before closing the document?");
    ASSERT_EQ(question->actions().size(), 2u);
    EXPECT_EQ(question->actions()[0].title, "Save");
    EXPECT_EQ(question->actions()[0].style, platform::AlertAction::Style::defaultStyle);
    EXPECT_EQ(question->actions()[1].title, "Close");
    EXPECT_EQ(question->actions()[1].style, platform::AlertAction::Style::destructive);

    // A failing synchronize makes the store's write fail. It is set only for the failing pass and
    // is reset once that pass is handled.
    defaults->failSynchronize = choice == "Save failing";
    question->tapAction(choice == "Close" ? "Close" : "Save");
    if (choice == "Save failing") {
      EXPECT_EQ(navigation->topViewController(), host);
      auto failure = alert();
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message(),
                "Budget could not be saved: the documents could not be written to disk; check that it has room, then "
                "try again.");
      failure->tapAction("OK");
      defaults->failSynchronize = false;
      // The pop is done by hand because a failed save leaves the editor on top.
      navigation->popViewController(false);
      continue;
    }
    EXPECT_NE(navigation->topViewController(), host);
    EXPECT_FALSE(editor->presentedViewController());  // no second alert
    EXPECT_EQ(navigation->history().back().kind, platform::NavigationController::Step::Kind::pop);
    EXPECT_TRUE(navigation->history().back().animated);
    const auto stored = store->loadFiles();
    ASSERT_EQ(stored.size(), 1u);
    // Only Save changes the stored cell. Close leaves the version stored before the loop.
    EXPECT_EQ(stored[0].contents[1][1].text, choice == "Save" ? "edited" : before[0].contents[1][1].text);
    if (choice == "Save") {
      // Restores the stored files, so the later passes compare against the original document.
      ASSERT_TRUE(store->saveFiles(before));
    }
  }
}

// A save that fails from the menu reuses the Save title and explains that the write to disk
// failed.
TEST_F(SheetEditorTest, AFailedSaveShowsAFailureAlert) {
  open(document);
  defaults->failSynchronize = true;
  menu({"File Options", "Save"});
  auto failure = alert();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->title(), "Save Spreadsheet");
  EXPECT_EQ(failure->message(),
            "Budget could not be saved: the documents could not be written to disk; check that it has room, then try "
            "again.");
}

// Exports are written from the working document, including edits that were applied but not saved.
// Each export is named from the title.
TEST_F(SheetEditorTest, ExportsReachTheShareSheetWithTheUnsavedState) {
  open(document);
  tap(1, 1);
  presented<CellEditorPopup>()->performAction("cardTextField", std::string("unsaved"));
  presented<CellEditorPopup>()->applyTapped();

  menu({"File Options", "Export as .CSV"});
  auto sheet = presented<platform::ActivityViewController>();
  ASSERT_TRUE(sheet);
  EXPECT_THAT(sheet->activityItems(), ElementsAre(outputs() / "Budget.csv"));
  EXPECT_THAT(sheet->excludedActivityTypes, ElementsAre(platform::kActivityTypeAssignToContact));
  // On a phone the share sheet's popover has no source rect.
  EXPECT_FALSE(sheet->popoverPresentationController().sourceRect);  // a phone
  EXPECT_THAT(testing::readFile(outputs() / "Budget.csv"), HasSubstr("1,unsaved"));
  ::testing::internal::CaptureStdout();
  // The completion prints "Shared!" and closes the sheet, whether the share was cancelled or
  // completed.
  sheet->finish(std::nullopt, false);  // cancelled
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Shared!\n");
  EXPECT_FALSE(editor->presentedViewController());

  menu({"File Options", "Export as .PDF"});
  sheet = presented<platform::ActivityViewController>();
  ASSERT_TRUE(sheet);
  EXPECT_THAT(sheet->activityItems(), ElementsAre(outputs() / "Budget.pdf"));
  const std::string first = testing::readFile(outputs() / "Budget.pdf");
  EXPECT_EQ(first.substr(0, 5), "%PDF-");
  ::testing::internal::CaptureStdout();
  sheet->finish(std::string("com.apple.UIKit.activity.AirDrop"), true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Shared!\n");

  // A second export replaces the file; the name keeps the title at opening.
  testing::writeFile(outputs() / "Budget.pdf", "stale");
  menu({"File Options", "Export as .PDF"});
  EXPECT_EQ(testing::readFile(outputs() / "Budget.pdf").substr(0, 5), "%PDF-");
  presented<platform::ActivityViewController>()->finish(std::nullopt, false);
}

// On a pad, the popover points at a zero-sized rect at the centre of the editor's bounds. For
// 800×600 that is (400, 300, 0, 0).
TEST_F(SheetEditorTest, OnAPadTheShareSheetPointsAtTheMiddleOfTheScreen) {
  ui.environment->idiom = platform::UserInterfaceIdiom::pad;
  open(document);
  editor->setViewBounds({0, 0, 800, 600});
  menu({"File Options", "Export as .CSV"});
  auto sheet = presented<platform::ActivityViewController>();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->popoverPresentationController().sourceRect, (platform::ViewRect{400, 300, 0, 0}));
  EXPECT_EQ(sheet->popoverPresentationController().sourceView.lock(), editor);
}

// When the outputs directory cannot be written, each export shows an "Export failed" alert. No
// activity controller is recorded as presented.
TEST_F(SheetEditorTest, AFailedExportShowsAnErrorAndNoShareSheet) {
  for (const std::string entry : {"Export as .CSV", "Export as .PDF"}) {
    SCOPED_TRACE(entry);
    open(document);
    breakOutputs();
    menu({"File Options", entry});
    auto failure = alert();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->title(), "Export failed");
    EXPECT_FALSE(failure->message()->empty());
    for (const auto& record : ui.presenter->records()) EXPECT_NE(record.controllerClass, "UIActivityViewController");
    failure->tapAction("OK");
    // Restores the directory and pops the editor before the next entry.
    std::filesystem::remove(outputs());
    fileSystem->createDirectoriesIfNeeded();
    navigation->popViewController(false);
  }
}

// Bar items, menu handlers, the data source and an open popup can outlive the editor. Callbacks
// that reach them afterwards must save nothing, export nothing and print nothing.
TEST_F(SheetEditorTest, CallbacksArrivingAfterTheScreenIsGoneDoNothing) {
  ASSERT_TRUE(store->addFile(document));
  const std::vector<SpreadsheetFile> before = store->loadFiles();
  open(document);
  // Strong references are taken before the editor is released, so the test can fire the callbacks
  // later.
  const auto menuItem = host->navigationItem().rightBarButtonItems[0];
  const auto backItem = host->navigationItem().leftBarButtonItems[0];
  const auto dataSource = editor->spreadsheetDataSource();
  tap(1, 1);
  auto popup = presented<CellEditorPopup>();
  ASSERT_TRUE(popup);
  popup->performAction("cardTextField", std::string("late"));

  // The screen goes while its popup is up.
  std::weak_ptr<SheetEditorViewController> gone = editor;
  // The host and the test's own reference are released. The weak pointer then confirms that
  // nothing else keeps the editor alive.
  navigation->popViewController(true);
  host.reset();
  editor.reset();
  ASSERT_TRUE(gone.expired());

  popup->applyTapped();  // no delegate: only dismisses
  menuItem->menu()->find({"File Options", "Save"})->handler();
  menuItem->menu()->find({"Add Rows"})->handler();
  menuItem->menu()->find({"File Options", "Export as .PDF"})->handler();
  backItem->tap();
  ::testing::internal::CaptureStdout();
  // A grid selection after the editor is gone prints no "Selected" line.
  dataSource->didSelectItemAt(*dataSource->spreadsheetView(), {2, 2});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(store->loadFiles(), before);
  EXPECT_TRUE(std::filesystem::is_empty(outputs()));
}

// Alert actions are copied, so their handlers can run after the alert, the host and the editor
// have all been released.
TEST_F(SheetEditorTest, CloseAlertActionsAfterTheScreenIsGoneDoNothing) {
  open(document);
  editor->backTapped();
  auto question = alert();
  ASSERT_TRUE(question);
  const platform::AlertAction save = question->actions()[0];
  const platform::AlertAction close = question->actions()[1];
  std::weak_ptr<SheetEditorViewController> gone = editor;
  navigation->popViewController(false);
  host.reset();
  editor.reset();
  question.reset();
  ASSERT_TRUE(gone.expired());
  save.handler(save);
  close.handler(close);
  // Neither handler saves anything or pops further: the root controller is all that is left.
  EXPECT_TRUE(store->loadFiles().empty());
  EXPECT_EQ(navigation->viewControllers().size(), 1u);
}

// Snapshots serialize to JSON that a renderer can read. The renderer's taps come back through
// `performAction` paths that reach the same handlers as direct calls.
TEST_F(SheetEditorTest, SnapshotIsJSONARendererCanDrive) {
  open(document);
  tap(2, 2);
  presented<CellEditorPopup>()->performAction("cardTextField", std::string("x"));
  presented<CellEditorPopup>()->alignCenterTapped();
  const nlohmann::json popup = nlohmann::json::parse(editor->topPresentedViewController()->snapshot().toJSON());
  EXPECT_EQ(popup["properties"]["class"], "CellEditorPopup");
  const nlohmann::json tree = nlohmann::json::parse(navigation->snapshot().toJSON());
  EXPECT_EQ(tree["children"][0]["kind"], "navigationBar");
  // The renderer sends taps back by action name.
  int changes = 0;
  // `changed()` fires when the editor's state changes. The connection is kept alive for the rest
  // of the test by holding the `Connection`.
  platform::Connection connection = editor->changed().connect([&] { ++changes; });
  ASSERT_TRUE(editor->topPresentedViewController()->performAction("applyTapped"));
  EXPECT_GT(changes, 0);
  EXPECT_EQ(working().contents[2][2].textAlignment, TextAlignment::center);
  ::testing::internal::CaptureStdout();
  // A grid tap carries the row and the section in a dictionary, and logs the same line as `tap`.
  ASSERT_TRUE(navigation->performAction("grid.tap", platform::Dictionary{{"row", int64_t{0}}, {"section", int64_t{0}}}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Selected: [0, 0]!\n");
  // The path is: right bar item 0, its menu, entry 2 ("File Options"), child 0 ("Save").
  ASSERT_TRUE(navigation->performAction("bar.right.0.menu.2.0"));  // "Save"
  EXPECT_EQ(alert()->message(), "Budget was saved successfuly.");
}

}  // namespace
}  // namespace tabulo

namespace tabulo::testing {
namespace {

// Fixture for sheets too large to snapshot in full. The tests bound the JSON size and check which
// cells appear around the visible rect.
class LargeSheetTest : public EditorFixture {
 protected:
  // 50,000 records of 5 fields: a grid of 50,001 rows and 6 columns.
  static SpreadsheetFile largeDocument() {
    // 50,000 records of 5 fields. With the header row and the number column, this gives a grid of
    // 50,001 rows and 6 columns.
    std::vector<std::vector<std::string>> rows(50'000, std::vector<std::string>(5));
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < 5; ++c) rows[r][c] = "r" + std::to_string(r + 1) + "c" + std::to_string(c + 1);
    }
    // Record 49,999, field 0, ends up at grid row 50,000, column 1.
    rows[49'999][0] = std::string(100'000, 'w');  // one long text near the end
    return SpreadsheetFile("Large", rows, platform::ManualClock());
  }
  std::string screenJSON() { return navigation->snapshot().toJSON(); }
  const platform::ViewNode* gridOf(const platform::ViewNode& screen) { return screen.find("spreadSheetView"); }
};

// The snapshot holds only a window of cells, but it still reports every row and column size in
// run-length form. "20,30*50000" means one 20-high header row followed by 50,000 rows of 30.
TEST_F(LargeSheetTest, TheGridReachesTheRendererAsAWindowAroundWhatItShows) {
  open(largeDocument());
  const std::string first = screenJSON();
  EXPECT_LT(first.size(), 200'000u);
  platform::ViewNode screen = navigation->snapshot();
  const platform::ViewNode* grid = gridOf(screen);
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->properties.at("rows"), "50001");
  EXPECT_EQ(grid->properties.at("columns"), "6");
  EXPECT_EQ(grid->properties.at("rowHeights"), "20,30*50000");
  EXPECT_EQ(grid->properties.at("columnWidths"), "50,100*5");
  ASSERT_TRUE(grid->find("1,1"));
  EXPECT_EQ(grid->find("1,1")->text, "r1c1");
  // Row 40,000 lies far outside the first window, so its cell is absent.
  EXPECT_FALSE(grid->find("40000,1"));

  // The page scrolls near the end: those cells come, with the header row and
  // the number column beside them; the start goes.
  const double bottom = 20 + 30 * 49'990;
  ASSERT_TRUE(editor->performAction(
      "grid.scroll", platform::Dictionary{{"x", 0.0}, {"y", bottom}, {"width", 1000.0}, {"height", 600.0}}));
  const std::string scrolled = screenJSON();
  EXPECT_LT(scrolled.size(), 200'000u);
  screen = navigation->snapshot();
  grid = gridOf(screen);
  ASSERT_TRUE(grid->find("49995,2"));
  EXPECT_EQ(grid->find("49995,2")->text, "r49995c2");
  // The header row and the number column appear for the visible range even though row 0 and column
  // 0 are far away.
  EXPECT_EQ(grid->find("0,3")->text, "C");         // header row
  EXPECT_EQ(grid->find("49995,0")->text, "49995");  // number column
  EXPECT_EQ(grid->find("0,0")->text, "");           // corner
  EXPECT_FALSE(grid->find("1,1"));
  // A long text is cut to what its cell can show; the document keeps it whole.
  const platform::ViewNode* longCell = grid->find("50000,1");
  ASSERT_TRUE(longCell);
  // The snapshot shortens the 100,000-byte text to under 200 characters. The document itself still
  // holds all of it.
  EXPECT_LT(longCell->text->size(), 200u);
  EXPECT_EQ(working().contents[50000][1].text.size(), 100'000u);
  EXPECT_EQ(editor->spreadSheetView()->visibleRect(), (platform::Rect{0, bottom, 1000, 600}));

  // A tap there answers as small a screen.
  tap(49'995, 2);
  ASSERT_TRUE(presented<CellEditorPopup>());
}

// A wide sheet of 100 × 1,000 and the tall one are measured at opening and at the same reported
// view. The wide JSON must stay within three times the tall one, and under fixed caps.
TEST_F(LargeSheetTest, AWideSheetIsWindowedAcrossItsColumnsAndAnswersAsSmallAsATallOne) {
  // 100 records of 1,000 fields beside 50,000 records of 5, at the view the
  // page has as it opens and at one it reports.
  std::vector<std::vector<std::string>> rows(100, std::vector<std::string>(1'000));
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) rows[r][c] = "r" + std::to_string(r + 1) + "c" + std::to_string(c + 1);
  }
  const SpreadsheetFile wide("Wide", rows, platform::ManualClock());
  const platform::Dictionary pageView{{"x", 0.0}, {"y", 0.0}, {"width", 1000.0}, {"height", 600.0}};
  open(largeDocument());
  const size_t tallOpened = screenJSON().size();
  ASSERT_TRUE(editor->performAction("grid.scroll", pageView));
  const size_t tallShown = screenJSON().size();
  // The tall editor is popped before the wide sheet is opened in a fresh editor.
  navigation->popViewController(false);

  open(wide);
  const size_t wideOpened = screenJSON().size();
  ASSERT_TRUE(editor->performAction("grid.scroll", pageView));
  const size_t wideShown = screenJSON().size();
  SCOPED_TRACE("tall " + std::to_string(tallOpened) + ", " + std::to_string(tallShown) + "; wide " +
               std::to_string(wideOpened) + ", " + std::to_string(wideShown));
  EXPECT_LT(wideOpened, tallOpened * 3);
  EXPECT_LT(wideShown, tallShown * 3);
  EXPECT_LT(wideOpened, 100'000u);
  EXPECT_LT(wideShown, 50'000u);

  // Scrolled to the far right and bottom: the cells there come, with their
  // column letters and row numbers; the first columns go.
  const double right = 50 + 100 * 990, bottom = 20 + 30 * 90;
  ASSERT_TRUE(editor->performAction(
      "grid.scroll", platform::Dictionary{{"x", right}, {"y", bottom}, {"width", 1000.0}, {"height", 600.0}}));
  EXPECT_LT(screenJSON().size(), 50'000u);
  const platform::ViewNode screen = navigation->snapshot();
  const platform::ViewNode* grid = gridOf(screen);
  ASSERT_TRUE(grid);
  ASSERT_TRUE(grid->find("100,1000"));
  EXPECT_EQ(grid->find("100,1000")->text, "r100c1000");
  ASSERT_TRUE(grid->find("0,1000"));
  // The header text in the snapshot may be shortened, so the test only requires it to be a prefix
  // of the stored text.
  EXPECT_TRUE(working().contents[0][1000].text.starts_with(grid->find("0,1000")->text.value_or("-")));
  EXPECT_EQ(grid->find("95,0")->text, "95");
  // Column 5 lies far left of the window, so neither its body cell nor its header is in the
  // snapshot.
  EXPECT_FALSE(grid->find("95,5"));
  EXPECT_FALSE(grid->find("0,5"));
}

// Scroll values that do not form a sane rectangle are clamped. x stays at 0 or more, the width at
// 1 or more, and the height within `kMaxVisibleSide`. This holds even for a dictionary that
// carries only x.
TEST_F(LargeSheetTest, AViewThatIsNoRectangleIsKeptInBounds) {
  open(largeDocument());
  for (const auto& value : {platform::Dictionary{{"x", -5.0}, {"y", 1e300}, {"width", 0.0}, {"height", 1e9}},
                            platform::Dictionary{{"x", 1.0}}}) {
    editor->performAction("grid.scroll", value);
    const platform::Rect& visible = editor->spreadSheetView()->visibleRect();
    EXPECT_GE(visible.x, 0);
    EXPECT_GE(visible.width, 1);
    EXPECT_LE(visible.height, platform::SpreadsheetView::kMaxVisibleSide);
    // The clamped window keeps the snapshot bounded, even with the huge y and height given.
    EXPECT_LT(screenJSON().size(), 400'000u);
  }
}

}  // namespace
}  // namespace tabulo::testing
