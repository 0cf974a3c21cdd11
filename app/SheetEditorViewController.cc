/*
 * Implements the sheet editor screen. The constructor wires renderer actions to the tap handlers.
 * viewDidLoad builds the grid view and its data source, and each appearance sets the parent's
 * navigation items. Cell, header and add-cells popups report back through delegate calls that
 * write into the data source, and save and export read the data source's current file. Callbacks
 * capture a weak pointer from self(), so the controller must already be owned by a shared_ptr
 * before its view loads or its items are built. snapshot() describes the screen for a renderer,
 * and every change calls setNeedsSnapshot so that a new description is taken.
 */
#include "app/SheetEditorViewController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "app/CellEditorPopup.h"
#include "app/FileNames.h"
#include "app/HeaderCellPopupViewController.h"
#include "app/ImageCell.h"
#include "app/PickedColor.h"
#include "app/TextCell.h"
#include "platform/ui/AlertController.h"
#include "platform/text/Utf8.h"
#include "platform/ui/NavigationController.h"

namespace tabulo {

namespace {

// The process-wide instances, not owned.
template <typename T>
std::shared_ptr<T> unowned(T& instance) {
  // The aliasing constructor with an empty owner gives a pointer that shares no control block, so
  // releasing it never deletes the instance.
  return std::shared_ptr<T>(std::shared_ptr<void>(), &instance);
}

// Copies the four channels in order; nothing is rescaled.
platform::ViewColor viewColor(const platform::Color& color) { return {color.red, color.green, color.blue, color.alpha}; }

// A size or position in its shortest form ("100", "33.3333").
std::string pointsText(double value) {
  char number[32];
  // %.9g keeps up to nine significant digits and drops trailing zeros: 100.0 prints "100" and 2.5
  // prints "2.5". 32 bytes hold any such output.
  std::snprintf(number, sizeof number, "%.9g", value);
  return number;
}

// Sizes as runs: "20,30*4" for 20, 30, 30, 30, 30.
std::string sizeRuns(const platform::SpreadsheetView& grid, bool rows) {
  const int64_t count = rows ? grid.numberOfRows() : grid.numberOfColumns();
  std::string text;
  // Run-length encodes the sizes. Heights 20, 30, 30 give "20,30*2". The inner loop compares with
  // exact equality, so 30 and 30.0000001 start separate runs.
  for (int64_t i = 0; i < count;) {
    const double size = rows ? grid.rowHeight(i) : grid.columnWidth(i);
    int64_t run = 1;
    while (i + run < count && (rows ? grid.rowHeight(i + run) : grid.columnWidth(i + run)) == size) ++run;
    if (!text.empty()) text += ',';
    text += pointsText(size);
    if (run > 1) text += '*' + std::to_string(run);
    i += run;
  }
  return text;
}

// What a cell of `rect` can show of `text`: about one character per three
// points of width on each line the cell's height holds.
std::string shownText(const std::string& text, const platform::Rect& rect) {
  constexpr double kNarrowestCharacter = 3;
  constexpr double kLineHeight = 14;
  // A rect of 90 by 28 points holds floor(28/14) = 2 lines and ceil(90/3) * 2 + 1 = 61 characters.
  // The clamp keeps the limit between 16 and 65536 even for empty or huge rects, and a height
  // under 14 still counts as one line.
  const double lines = std::max(1.0, std::floor(rect.height / kLineHeight));
  const double characters = std::ceil(rect.width / kNarrowestCharacter) * lines + 1;
  const size_t limit = static_cast<size_t>(std::clamp(characters, 16.0, 65536.0));
  if (text.size() <= limit) return text;  // no more code points than bytes
  return std::string(platform::utf8::truncatedToCodePoints(text, limit));
}

// What a screen reader calls a cell showing a photo: "Photo, B1" for the
// photo of row 1, column B.
std::string photoCellName(const platform::IndexPath& item) {
  // Row 0 and section 0 are the header row and number column, so they carry no place. Section 1 is
  // the first body column and is passed to columnName as index 0.
  if (item.row < 1 || item.section < 1) return kPhotoCellName;
  return std::string(kPhotoCellName) + ", " + columnName(static_cast<size_t>(item.section - 1)) +
         std::to_string(item.row);
}

}  // namespace

SheetEditorViewController::Collaborators SheetEditorViewController::Collaborators::shared() {
  // The store and exporter are wrapped without ownership. The file system and image fetcher are
  // used as their own shared() returns them.
  return {unowned(SpreadsheetPersistance::shared()), unowned(TabuloIO::shared()), platform::FileSystem::shared(),
          ImageFetcher::shared()};
}

SheetEditorViewController::SheetEditorViewController(std::shared_ptr<platform::UIEnvironment> environment,
                                                     const SpreadsheetFile& file, Collaborators collaborators)
    : platform::ViewController(std::move(environment)), viewModel(file), collaborators_(std::move(collaborators)) {
  // Selection mode starts off, so the bar starts hidden.
  selectMenu.hidden = true;
  registerAction("backTapped", [this](const platform::Object&) { backTapped(); });
  registerAction("toggleSelection", [this](const platform::Object&) { toggleSelection(); });
  // The selection bar's controls can only be tapped while the bar is shown.
  registerAction("closeSelectionTapped", [this](const platform::Object&) {
    if (isSelecting_) closeSelectionTapped();
  });
  registerAction("mergeCellsTapped", [this](const platform::Object&) {
    if (isSelecting_) mergeCellsTapped();
  });
  registerAction("saveCurrentSpreadsheet", [this](const platform::Object&) { saveCurrentSpreadsheet(); });
  registerAction("grid.tap", [this](const platform::Object& value) {
    const platform::Object* row = value.find("row");
    const platform::Object* section = value.find("section");
    // A payload that lacks either key, or whose value is not an integer, is ignored.
    if (!spreadSheetView_ || !row || !section || !row->intValue() || !section->intValue()) return;
    spreadSheetView_->tapItem({*row->intValue(), *section->intValue()});
    setNeedsSnapshot();
  });
  // The renderer's view of the grid moved or changed size.
  registerAction("grid.scroll", [this](const platform::Object& value) {
    if (!spreadSheetView_) return;
    // A missing key or a non-number gives nullopt, and any of the four missing drops the whole
    // event.
    auto number = [&](const char* key) { return value.find(key) ? value.find(key)->numberValue() : std::nullopt; };
    auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
    if (!x || !y || !width || !height) return;
    spreadSheetView_->setVisibleRect({*x, *y, *width, *height});
    setNeedsSnapshot();
  });
}

std::shared_ptr<SheetEditorViewController> SheetEditorViewController::self() {
  // weak_from_this is empty unless a shared_ptr owns the controller; then every weak capture made
  // from it is empty and its callbacks do nothing.
  return std::static_pointer_cast<SheetEditorViewController>(weak_from_this().lock());
}

void SheetEditorViewController::viewDidLoad() {
  platform::ViewController::viewDidLoad();
  setupSpreadsheetView();
}

void SheetEditorViewController::viewWillAppear(bool animated) {
  platform::ViewController::viewWillAppear(animated);
  setupNavigationItems();
}

void SheetEditorViewController::setupSpreadsheetView() {
  spreadSheetView_ = std::make_shared<platform::SpreadsheetView>();
  // The data source starts from the view model's originalFile. That file is never written, so
  // later edits live only in the data source.
  spreadsheetDataSource_ = SpreadsheetDataSource::make(spreadSheetView_, viewModel.originalFile,
                                                       collaborators_.fileSystem, collaborators_.imageFetcher);
  std::weak_ptr<SheetEditorViewController> weakSelf = self();
  // A weak capture avoids a cycle: the screen holds the data source, and the data source holds
  // this callback.
  spreadsheetDataSource_->setOnCellSelected([weakSelf](const platform::IndexPath& indexPath) {
    if (auto screen = weakSelf.lock()) screen->handleCellSelection(indexPath);
  });
  setNeedsSnapshot();
}

void SheetEditorViewController::setupNavigationItems() {
  std::weak_ptr<SheetEditorViewController> weakSelf = self();
  // Turns a member function pointer into a plain closure that locks the screen first and does
  // nothing once it is gone.
  auto weakly = [weakSelf](void (SheetEditorViewController::*method)()) {
    return [weakSelf, method] {
      if (auto screen = weakSelf.lock()) ((*screen).*method)();
    };
  };
  auto select = platform::BarButtonItem::withTitle(kSelectItemTitle, platform::BarButtonItem::Style::plain,
                                                   weakly(&SheetEditorViewController::toggleSelection));
  // The item is made anew at every appearance; it stays disabled while selection mode is on.
  select->setEnabled(!isSelecting_);

  // Without a parent no items are set, but the select item is still kept so that
  // toggleSelectionMode can enable and disable it.
  if (auto host = parent()) {
    platform::NavigationItem& item = host->navigationItem();
    item.title = viewModel.originalFile.title;
    item.hidesBackButton = true;
    item.leftBarButtonItems = {platform::BarButtonItem::withImage(
        "chevron.left", platform::SymbolConfiguration{16, 5}, platform::BarButtonItem::Style::done,
        weakly(&SheetEditorViewController::backTapped))};

    // Builds an unchecked menu entry with a title, an image and a handler; the remaining fields
    // keep their empty values.
    auto action = [&](const char* title, const char* image, std::function<void()> handler) {
      return platform::MenuAction{title, image, std::nullopt, std::nullopt, 0, platform::MenuAction::State::off,
                                  std::move(handler)};
    };
    auto addCells = [weakSelf](AddCellsDisplayMode mode) {
      return [weakSelf, mode] {
        if (auto screen = weakSelf.lock()) screen->showAddCells(mode);
      };
    };
    auto fileOptions = std::make_shared<platform::Menu>();
    fileOptions->title = kFileOptionsMenuTitle;
    fileOptions->options = platform::Menu::displayInline;
    fileOptions->children = {
        action(kSaveMenuTitle, "square.and.arrow.down", weakly(&SheetEditorViewController::saveSpreadsheet)),
        action(kExportCSVMenuTitle, "tablecells", weakly(&SheetEditorViewController::exportAsCSV)),
        action(kExportPDFMenuTitle, "doc.plaintext", weakly(&SheetEditorViewController::exportAsPDF)),
    };
    auto menu = std::make_shared<platform::Menu>();
    menu->title = kSheetOptionsMenuTitle;
    menu->options = platform::Menu::displayInline;
    menu->children = {
        action(kAddRowsMenuTitle, "arrow.down", addCells(AddCellsDisplayMode::rows)),
        action(kAddColumnsMenuTitle, "arrow.forward", addCells(AddCellsDisplayMode::columns)),
        fileOptions,
    };
    // The options menu comes first, then the select item.
    item.rightBarButtonItems = {platform::BarButtonItem::withMenu("list.bullet", menu), select};
    host->setNeedsSnapshot();
  }
  selectionButton_ = select;
  setNeedsSnapshot();
}

void SheetEditorViewController::backTapped() { showCloseAlert(); }
void SheetEditorViewController::toggleSelection() { toggleSelectionMode(); }
void SheetEditorViewController::closeSelectionTapped() { toggleSelectionMode(); }

// Leaving selection mode after the merge clears the selection and turns multiple selection off.
void SheetEditorViewController::mergeCellsTapped() {
  if (spreadsheetDataSource_) spreadsheetDataSource_->mergeSelectedCells();
  toggleSelectionMode();
}

void SheetEditorViewController::saveCurrentSpreadsheet() { saveSpreadsheet(); }

const SpreadsheetCellContent* SheetEditorViewController::contentAt(const platform::IndexPath& indexPath) const {
  // Negative indices and a missing data source give null rather than an out-of-range access.
  if (!spreadsheetDataSource_ || indexPath.row < 0 || indexPath.section < 0) return nullptr;
  const auto& contents = spreadsheetDataSource_->file().contents;
  const auto row = static_cast<size_t>(indexPath.row);
  const auto column = static_cast<size_t>(indexPath.section);
  // Rows may differ in length, so the column is checked against that row's own size. The pointer
  // points into the data source's file and holds only until its contents change.
  if (row >= contents.size() || column >= contents[row].size()) return nullptr;
  return &contents[row][column];
}

void SheetEditorViewController::handleCellSelection(const platform::IndexPath& indexPath) {
  // An index path prints as [section, row].
  std::cout << kSelectedMessage << '[' << indexPath.section << ", " << indexPath.row << "]!" << std::endl;
  // The corner cell at (0, 0) opens nothing.
  if (indexPath.row == 0 && indexPath.section == 0) return;
  // While selecting, a tap only adds to the selection, and the screen redraws to show it.
  if (isSelecting_) {
    setNeedsSnapshot();
    return;
  }
  // Both indices nonzero means a body cell. Exactly one zero means the header row or the number
  // column, which open the header editor.
  if (indexPath.row != 0 && indexPath.section != 0) {
    showCellEditor(indexPath);
  } else {
    showHeaderEditor(indexPath);
  }
}

void SheetEditorViewController::presentPopup(const std::shared_ptr<platform::ViewController>& popup) {
  // Presenting over the current context with a cross-dissolve keeps the grid visible under the
  // popup.
  popup->setModalPresentationStyle(platform::ModalPresentationStyle::overCurrentContext);
  popup->setModalTransitionStyle(platform::ModalTransitionStyle::crossDissolve);
  present(popup, true);
}

void SheetEditorViewController::showCellEditor(const platform::IndexPath& indexPath) {
  const SpreadsheetCellContent* content = contentAt(indexPath);
  // An index outside the document's contents opens no popup.
  if (!content) return;
  auto popup = std::make_shared<CellEditorPopup>(environment(), CellEditorPopup::Dependencies{*content, indexPath},
                                                 collaborators_.fileSystem);
  popup->delegate = self();
  presentPopup(popup);
  deselectWhenClosed(popup, indexPath);
}

void SheetEditorViewController::showHeaderEditor(const platform::IndexPath& indexPath) {
  const SpreadsheetCellContent* content = contentAt(indexPath);
  if (!content) return;
  // The data source gives the current height of that row or width of that column, which the popup
  // starts from.
  const float size = spreadsheetDataSource_->headerSize(indexPath);
  auto popup = std::make_shared<HeaderCellPopupViewController>(
      environment(), HeaderCellPopupViewController::Dependencies{*content, size, indexPath});
  popup->delegate = self();
  presentPopup(popup);
  deselectWhenClosed(popup, indexPath);
}

void SheetEditorViewController::deselectWhenClosed(const std::shared_ptr<platform::ViewController>& popup,
                                                   const platform::IndexPath& indexPath) {
  // The tapped cell shows selected while its popup is up. Applying reloads
  // the grid, which clears the selection; cancelling and a tap on the
  // background do not, and a cell left selected would join the next merge
  // without the person having picked it.
  std::weak_ptr<SheetEditorViewController> weakSelf = self();
  const platform::ViewController* shown = popup.get();
  // The handler listens to appearance events of all controllers and picks out this popup by
  // address. The address is only compared and never dereferenced.
  popupClosing_ = platform::ViewController::appearanceEvents().connect(
      [weakSelf, shown, indexPath](const platform::ViewController& controller, platform::AppearanceEvent event) {
        // A colour or photo picker over the popup leaves it presented.
        if (&controller != shown || event != platform::AppearanceEvent::willDisappear ||
            controller.presentingViewController()) {
          return;
        }
        auto screen = weakSelf.lock();
        if (!screen) return;
        // Disconnecting first makes the handler run once, so later appearances of other
        // controllers are not checked.
        screen->popupClosing_.disconnect();
        if (screen->spreadSheetView_) screen->spreadSheetView_->deselectItem(indexPath, true);
        screen->setNeedsSnapshot();
      });
}

void SheetEditorViewController::showAddCells(AddCellsDisplayMode mode) {
  auto popup = std::make_shared<AddCellsPopupViewController>(environment(), mode);
  // The popup opens with its first choice picked.
  popup->selectedIndex = 0;
  popup->delegate = self();
  presentPopup(popup);
}

void SheetEditorViewController::toggleSelectionMode() {
  const bool wasSelecting = isSelecting_;
  isSelecting_ = !isSelecting_;
  // Entering selection mode disables the select item and shows the bar. Leaving it does the
  // reverse and clears the selection, so no cell picked for a merge stays selected.
  if (!wasSelecting) {
    if (selectionButton_) selectionButton_->setEnabled(false);
    selectMenu.hidden = false;
  } else {
    if (selectionButton_) selectionButton_->setEnabled(true);
    selectMenu.hidden = true;
    if (spreadsheetDataSource_) spreadsheetDataSource_->clearSelection();
  }
  // The grid and the data source are set together in setupSpreadsheetView, so checking one covers
  // the other.
  if (spreadsheetDataSource_) spreadSheetView_->setAllowsMultipleSelection(isSelecting_);
  if (auto host = parent()) host->setNeedsSnapshot();
  setNeedsSnapshot();
}

std::string saveFailedMessage(const std::string& title, const std::string& reason) {
  // A title "Budget" with reason "disk full" gives "Budget could not be saved: disk full."; with
  // no reason it gives "Budget could not be saved."
  if (reason.empty()) return title + kSaveFailedMessageSuffix;
  return title + " could not be saved: " + reason + ".";
}

void SheetEditorViewController::presentMessage(const std::string& title, const std::string& message) {
  auto alert = platform::AlertController::make(environment(), title, message, platform::AlertController::Style::alert);
  alert->addAction({kOKActionTitle, platform::AlertAction::Style::defaultStyle, nullptr});
  present(alert, true);
}

void SheetEditorViewController::saveSpreadsheet() {
  if (!spreadsheetDataSource_) return;
  // Saves a copy of the data source's file as it is now, with every edit made so far.
  const SpreadsheetFile file = spreadsheetDataSource_->file();
  std::string reason;
  if (collaborators_.store->saveFile(file, &reason)) {
    presentMessage(kSaveAlertTitle, file.title + kSaveAlertMessageSuffix);
  } else {
    presentMessage(kSaveAlertTitle, saveFailedMessage(file.title, reason));
  }
}

void SheetEditorViewController::close() {
  if (auto host = parent()) {
    // Does nothing when there is no parent or the parent is not on a navigation stack.
    if (auto navigation = host->navigationController()) navigation->popViewController(true);
  }
}

void SheetEditorViewController::showCloseAlert() {
  auto alert = platform::AlertController::make(environment(), kCloseAlertTitle, kCloseAlertMessage,
                                               platform::AlertController::Style::alert);
  std::weak_ptr<SheetEditorViewController> weakSelf = self();
  // Save closes the screen only after the store accepts the file.
  alert->addAction({kCloseAlertSaveTitle, platform::AlertAction::Style::defaultStyle,
                    [weakSelf](const platform::AlertAction&) {
                      auto screen = weakSelf.lock();
                      if (!screen || !screen->spreadsheetDataSource_) return;
                      const SpreadsheetFile file = screen->spreadsheetDataSource_->file();
                      std::string reason;
                      if (screen->collaborators_.store->saveFile(file, &reason)) {
                        screen->close();
                      } else {
                        // Leaving now would drop the edits: stay and say so.
                        screen->presentMessage(kSaveAlertTitle, saveFailedMessage(file.title, reason));
                      }
                    }});
  // Close pops the screen without saving.
  alert->addAction({kCloseAlertCloseTitle, platform::AlertAction::Style::destructive,
                    [weakSelf](const platform::AlertAction&) {
                      if (auto screen = weakSelf.lock()) screen->close();
                    }});
  present(alert, true);
}

void SheetEditorViewController::share(const std::filesystem::path& url) {
  // The completion ignores what the share sheet reports and only prints the console line.
  shareFiles({url}, [](const std::optional<std::string>&, bool, const std::vector<platform::Object>&,
                       const std::optional<platform::Error>&) { std::cout << kSharedMessage << std::endl; });
}

void SheetEditorViewController::exportAsCSV() {
  if (!spreadsheetDataSource_) return;
  std::string error;
  // The exporter gives the written file's path, or nullopt with a message in error, which the
  // alert shows as it is.
  std::optional<std::filesystem::path> url = collaborators_.io->exportCSV(spreadsheetDataSource_->file(), &error);
  if (!url) {
    presentMessage(kExportFailedTitle, error);
    return;
  }
  share(*url);
}

void SheetEditorViewController::exportAsPDF() {
  if (!spreadSheetView_) return;
  platform::Error error;
  std::optional<std::vector<uint8_t>> data = spreadSheetView_->pdfData(&error);
  if (!data) {
    presentMessage(kExportFailedTitle, error.description);
    return;
  }
  // The title is free text: made safe as one file name in the outputs directory.
  const std::filesystem::path url =
      collaborators_.fileSystem->outputsURL() / safeFileName(viewModel.originalFile.title, ".pdf");
  // Any earlier export with the same name is removed first, so a failed write cannot leave an old
  // file behind under the new name.
  collaborators_.fileSystem->deleteFile(url);
  std::ofstream out(url, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
  out.close();
  // The stream state is checked after close, which catches a failed open, write or flush. The
  // partial file is then removed.
  if (!out) {
    collaborators_.fileSystem->deleteFile(url);
    presentMessage(kExportFailedTitle, "The file " + url.filename().string() + " could not be written.");
    return;
  }
  share(url);
}

void SheetEditorViewController::applyCellChanges(const SpreadsheetCellContent& content,
                                                 const platform::IndexPath& indexPath) {
  if (!spreadsheetDataSource_) return;
  spreadsheetDataSource_->updateContent(content, indexPath);
  setNeedsSnapshot();
}

void SheetEditorViewController::applyHeaderChanges(const SpreadsheetCellContent& content,
                                                   const platform::IndexPath& indexPath, float size) {
  if (!spreadsheetDataSource_) return;
  spreadsheetDataSource_->updateContent(content, indexPath);
  SpreadsheetFile& file = spreadsheetDataSource_->file();
  const auto row = static_cast<size_t>(indexPath.row);
  const auto column = static_cast<size_t>(indexPath.section);
  // Section 0 is the number column, so its popup sizes that row; row 0 is the header row, so its
  // popup sizes that column. Each index is checked against its sizes array before it is written.
  if (indexPath.section == 0 && indexPath.row >= 0 && row < file.rowHeights.size()) {
    file.rowHeights[row] = size;
    spreadSheetView_->reloadData();
  }
  if (indexPath.row == 0 && indexPath.section >= 0 && column < file.columnWidths.size()) {
    file.columnWidths[column] = size;
    spreadSheetView_->reloadData();
  }
  setNeedsSnapshot();
}

void SheetEditorViewController::applyAddCells(AddCellsDisplayMode mode, int64_t count) {
  // A negative count is ignored rather than converted to a huge size_t.
  if (!spreadsheetDataSource_ || count < 0) return;
  if (mode == AddCellsDisplayMode::columns) {
    spreadsheetDataSource_->addColumns(static_cast<size_t>(count));
  } else {
    spreadsheetDataSource_->addRows(static_cast<size_t>(count));
  }
  setNeedsSnapshot();
}

platform::ViewNode SheetEditorViewController::snapshot() const {
  // The method is const, but the grid is reached through a shared_ptr, so it can still recycle and
  // produce cells.
  platform::ViewNode node = screenNode(className());
  node.text = viewModel.originalFile.title;
  platform::ViewNode& container = node.add(platform::ViewNode("view", "sheetContainerView"));
  if (spreadSheetView_) {
    platform::SpreadsheetView& grid = *spreadSheetView_;
    platform::ViewNode& gridNode = container.add(platform::ViewNode("grid", "spreadSheetView"));
    gridNode.action = "grid.tap";
    gridNode.properties["rows"] = std::to_string(grid.numberOfRows());
    gridNode.properties["columns"] = std::to_string(grid.numberOfColumns());
    gridNode.properties["frozenRows"] = std::to_string(grid.frozenRows());
    gridNode.properties["frozenColumns"] = std::to_string(grid.frozenColumns());
    gridNode.properties["allowsMultipleSelection"] = grid.allowsMultipleSelection() ? "true" : "false";
    // The whole grid's sizes, so that a renderer can lay out and scroll all of
    // it, and the cells of the part on screen and around it only.
    gridNode.properties["rowHeights"] = sizeRuns(grid, true);
    gridNode.properties["columnWidths"] = sizeRuns(grid, false);
    // What most cells show, given once: cells name only what differs from it.
    gridNode.backgroundColor = platform::ViewColor::white();
    gridNode.textColor = platform::ViewColor::black();
    const platform::Rect& visible = grid.visibleRect();
    platform::ViewNode& viewport = gridNode.add(platform::ViewNode("viewport", "viewport"));
    viewport.action = "grid.scroll";
    viewport.properties["visible"] = pointsText(visible.x) + "," + pointsText(visible.y) + "," +
                                     pointsText(visible.width) + "," + pointsText(visible.height);
    const auto selected = grid.indexPathsForSelectedItems();
    // The margin is a quarter of the larger visible side: a 400 by 800 view takes in cells up to
    // 200 points beyond it.
    const std::vector<platform::IndexPath> items = grid.itemsToShow(std::max(visible.width, visible.height) / 4);
    // Recycles cells outside this list before any cell is asked for, so cells that scrolled away
    // can be reused.
    grid.recycleAllBut(items);
    for (const platform::IndexPath& item : items) {
      platform::ViewNode& cellNode =
          gridNode.add(platform::ViewNode("cell", std::to_string(item.row) + "," + std::to_string(item.section)));
      const platform::Rect rect = grid.rectForItem(item);
      // Only merged blocks give a frame; other cells are placed by the run sizes.
      if (grid.mergedRangeAt(item)) {
        cellNode.properties["frame"] = pointsText(rect.x) + "," + pointsText(rect.y) + "," +
                                       pointsText(rect.width) + "," + pointsText(rect.height);
      }
      cellNode.selected = std::find(selected.begin(), selected.end(), item) != selected.end();
      std::shared_ptr<platform::Cell> cell = grid.cellForItem(item);
      // Without a cell, the node keeps only its name and its selection.
      if (!cell) continue;
      if (cell->backgroundColor() && viewColor(*cell->backgroundColor()) != gridNode.backgroundColor) {
        cellNode.backgroundColor = viewColor(*cell->backgroundColor());
      }
      if (auto text = std::dynamic_pointer_cast<TextCell>(cell)) {
        cellNode.text = shownText(text->label()->text(), rect);
        if (viewColor(text->label()->textColor()) != gridNode.textColor) {
          cellNode.textColor = viewColor(text->label()->textColor());
        }
        // Left alignment is the default, so it adds no property.
        switch (text->label()->textAlignment()) {
          case platform::Label::Alignment::left: break;
          case platform::Label::Alignment::center: cellNode.properties["alignment"] = "center"; break;
          case platform::Label::Alignment::right: cellNode.properties["alignment"] = "right"; break;
        }
      } else if (auto image = std::dynamic_pointer_cast<ImageCell>(cell)) {
        cellNode.kind = "imageCell";
        const SpreadsheetCellContent* content =
            const_cast<SheetEditorViewController*>(this)->contentAt(item);
        // The path is given only when the document names one; hasImage says whether the image has
        // loaded yet.
        if (content && content->imagePath) cellNode.properties["imagePath"] = *content->imagePath;
        cellNode.properties["hasImage"] = image->imageView()->image() ? "true" : "false";
        cellNode.properties["accessibilityLabel"] = photoCellName(item);
      }
    }
  }
  // The bar is always in the snapshot, and its hidden flag follows selectMenu.
  platform::ViewNode& bar = node.add(platform::ViewNode("stack", "selectMenu"));
  bar.hidden = selectMenu.hidden;
  platform::ViewNode& merge = bar.add(platform::ViewNode("button", "mergeCellsTapped"));
  merge.text = "Merge";
  merge.action = "mergeCellsTapped";
  platform::ViewNode& closeButton = bar.add(platform::ViewNode("button", "closeSelectionTapped"));
  closeButton.text = "Close";
  closeButton.action = "closeSelectionTapped";
  return node;
}

}  // namespace tabulo
