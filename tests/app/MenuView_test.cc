/*
 * Tests the app's menu screen through the AppShellTest fixture: each test seeds the store, calls
 * launch(), then drives the menu by action ids such as "bar.right.0", "newFile.title" or "delete"
 * and checks three things, namely the snapshot tree, the model's fields and what the store and
 * defaults hold afterwards. The cases cover the empty state, the new-file alert, CSV import
 * through the document picker and through the WebHost upload route, deletion by offsets, opening a
 * file in the editor and saving on the way back, and alerts for unreadable, unimportable or
 * unwritable data. The FileCellTest cases check a row's layout and how formattedDate and
 * timeLocale follow the locale.
 */
#include "app/MenuView.h"

#include <cmath>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/FileCell.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/AlertController.h"
#include "platform/env/LocaleDate.h"
#include "platform/ui/web/WebHost.h"

#include "tests/app/AppShellTestSupport.h"
#include "tests/platform/TestSupport.h"

namespace tabulo::testing {
namespace {

// setIntroShown() runs in the constructor, so it comes before any test's launch(); okButton()
// gives null when the tree holds no "newFileAlert" node.
class MenuViewTest : public AppShellTest {
 protected:
  MenuViewTest() { setIntroShown(); }

  platform::ViewNode screen() { return menu().snapshot(); }
  const platform::ViewNode* okButton(const platform::ViewNode& tree) {
    const platform::ViewNode* alert = tree.find("newFileAlert");
    return alert ? alert->find("ok") : nullptr;
  }
};

// With nothing stored, the tree has the empty-state title and hint and no "files" node, while the
// import button and the navigation title are still present.
TEST_F(MenuViewTest, AnEmptyStoreShowsTheEmptyStateAndTheImportButton) {
  launch();
  platform::ViewNode tree = screen();
  ASSERT_NE(tree.find("emptyTitle"), nullptr);
  EXPECT_EQ(tree.find("emptyTitle")->text, "No Tabulo");
  EXPECT_EQ(tree.find("emptyHint")->text, "Tap the '+' button to create a new file");
  EXPECT_EQ(tree.find("files"), nullptr);
  EXPECT_EQ(tree.find("import")->text, "Import .CSV");
  EXPECT_EQ(menu().navigationItem().title, "Tabulo");
}

// One file is stored first, so the test can check that the new one is appended after it rather
// than put before it.
TEST_F(MenuViewTest, CreatingAFileEnablesOKOnlyForATitleAndAppendsTheFile) {
  ASSERT_TRUE(store->createFile("First"));
  launch();
  ASSERT_TRUE(menu().performAction("bar.right.0"));  // "plus"
  platform::ViewNode tree = screen();
  ASSERT_NE(okButton(tree), nullptr);
  EXPECT_EQ(tree.find("newFileAlert")->text, "Create new Spreadsheet");
  EXPECT_EQ(tree.find("newFileAlert")->find("title")->placeholder, "Title");
  EXPECT_FALSE(okButton(tree)->enabled);

  struct Step {
    std::string typed;
    bool enabled;
  };
  // Each step replaces the whole field text rather than appending, since "B" then "Budget" ends
  // with the title "Budget". A lone space counts as a title and enables OK; only the empty text
  // disables it.
  for (const Step& step : {Step{" ", true}, Step{"", false}, Step{"B", true}, Step{"Budget", true}}) {
    SCOPED_TRACE(step.typed);
    menu().performAction("newFile.title", platform::Object(step.typed));
    EXPECT_EQ(okButton(screen())->enabled, step.enabled);
  }
  ASSERT_TRUE(menu().performAction("newFile.ok"));

  EXPECT_EQ(titles(), (std::vector<std::string>{"First", "Budget"}));
  // After OK, the model's name field is cleared and the alert is closed, so reopening it shows an
  // empty field with OK disabled again.
  EXPECT_EQ(model().newFileName, "");
  EXPECT_FALSE(menu().isAlertButtonActive());
  EXPECT_EQ(screen().find("newFileAlert"), nullptr);
  menu().performAction("bar.right.0");
  EXPECT_EQ(screen().find("newFileAlert")->find("title")->text, "");
  EXPECT_FALSE(okButton(screen())->enabled);
  // "OK" does nothing while it is disabled.
  menu().performAction("newFile.ok");
  // The count staying at 2 shows that the tap on the disabled OK was ignored.
  EXPECT_EQ(store->loadFiles().size(), 2u);
}

// The picker is set up for single-selection CSV import. Even so, it is handed two paths, and only
// the first becomes a file, titled by its name without the ".csv" extension.
TEST_F(MenuViewTest, ImportTakesOnlyTheFirstPickedFile) {
  launch();
  ASSERT_TRUE(menu().performAction("import"));
  auto picker = menu().presentedDocPicker();
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->documentTypes(), std::vector<std::string>{"public.comma-separated-values-text"});
  EXPECT_FALSE(picker->allowsMultipleSelection());
  EXPECT_EQ(picker->mode(), platform::DocumentPickerViewController::Mode::import);

  picker->pick({writeCSV("Sales.csv", "q,amount\nQ1,10\n"), writeCSV("Costs.csv", "a\n")});

  EXPECT_EQ(titles(), std::vector<std::string>{"Sales"});
  EXPECT_FALSE(model().shouldShowDocPicker);
  EXPECT_EQ(menu().presentedViewController(), nullptr);
  EXPECT_EQ(menu().presentedDocPicker(), nullptr);
}

// Cancelling dismisses the picker; picking an empty list adds no file and raises no alert.
TEST_F(MenuViewTest, CancellingOrPickingNothingImportsNothing) {
  launch();
  menu().performAction("import");
  menu().presentedDocPicker()->cancel();
  EXPECT_FALSE(model().shouldShowDocPicker);
  EXPECT_EQ(menu().presentedViewController(), nullptr);

  menu().performAction("import");
  menu().presentedDocPicker()->pick({});
  EXPECT_TRUE(model().tabulo.empty());
  EXPECT_FALSE(model().alert.has_value());
}

TEST_F(MenuViewTest, AFileThatDoesNotImportIsReportedAndChangesNothing) {
  ASSERT_TRUE(store->createFile("Kept"));
  launch();
  // The synchronize count is taken after launch, so the check at the end shows that no failed
  // import wrote to the defaults.
  const int writes = defaults->synchronizeCount;
  // A picture picked by mistake, and a file of NUL bytes: not text.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29);
  // Each entry pairs a path with a phrase that the alert message must contain along with the
  // file's name; "missing.csv" is never written.
  const std::pair<std::filesystem::path, std::string> files[] = {
      {directory.path() / "missing.csv", "cannot open"},
      {writeCSV("empty.csv", ""), "no record"},
      {writeCSV("bad.csv", "\"open\n"), "never closed"},
      {writeCSV("photo.png", png), "not text"},
      {writeCSV("zeros.csv", std::string(64, '\0')), "not text"},
  };
  for (const auto& [path, reason] : files) {
    SCOPED_TRACE(path.string());
    model().openFiles({path});
    ASSERT_TRUE(model().alert.has_value());
    EXPECT_EQ(model().alert->title, "Cannot Import File");
    EXPECT_NE(model().alert->message.find(path.filename().string()), std::string::npos);
    EXPECT_NE(model().alert->message.find(reason), std::string::npos) << model().alert->message;
    ASSERT_NE(screen().find("errorAlert"), nullptr);
    // The alert is dismissed before the next entry, so each round sees only its own alert.
    menu().performAction("errorAlert.ok");
    EXPECT_EQ(screen().find("errorAlert"), nullptr);
  }
  EXPECT_EQ(storedTitles(), std::vector<std::string>{"Kept"});
  EXPECT_EQ(defaults->synchronizeCount, writes);
}

// The browser's upload route, as the page uses it: the import button, then
// the picked file's bytes under the name the person picked.
TEST_F(MenuViewTest, AFileUploadedThroughTheBrowserIsTitledWithTheNameItWasPickedBy) {
  launch();
  auto mainQueue = platform::MainQueue::create();
  mainQueue->drain();  // this thread runs the main queue
  // The root controller is given as a callback, so the host reads the app's current root when it
  // needs it.
  platform::WebHost::Configuration configuration;
  configuration.mainQueue = mainQueue;
  configuration.notificationCenter = platform::NotificationCenter::create();
  configuration.rootController = [this] { return root(); };
  configuration.inboxDirectory = directory.path() / "Inbox";
  configuration.token = "secret";
  platform::WebHost host(configuration);
  // Only "/api/tree" is sent as GET; every request carries the same token header as the
  // configuration and a loopback host header.
  auto send = [&](const std::string& path, std::map<std::string, std::string> query, std::string body) {
    platform::WebHost::Request request;
    request.method = path == "/api/tree" ? "GET" : "POST";
    request.path = path;
    request.query = std::move(query);
    request.body = std::move(body);
    request.headers = {{"host", "127.0.0.1:0"}, {"x-tabulo-token", "secret"}};
    return host.handle(request);
  };
  // The page's import button, named by its path of ids in the tree the page
  // last drew, as the page sends a tap.
  auto tapImport = [&] {
    const auto shown = nlohmann::json::parse(send("/api/tree", {}, {}).body);
    // Depth-first search that pushes each child's id and pops it on backtracking, so on success
    // `path` lists the ids from below the root down to "import"; for root → list → import it holds
    // ["list", "import"].
    std::function<bool(const nlohmann::json&, nlohmann::json&)> pathTo = [&](const nlohmann::json& node,
                                                                          nlohmann::json& path) {
      for (const auto& child : node.value("children", nlohmann::json::array())) {
        path.push_back(child["id"]);
        if (child["id"] == "import" || pathTo(child, path)) return true;
        path.erase(path.size() - 1);
      }
      return false;
    };
    nlohmann::json path = nlohmann::json::array();
    EXPECT_TRUE(pathTo(shown["screens"].back()["node"], path));
    // The action carries the version and the topmost screen's id from the same tree response the
    // path was found in.
    const nlohmann::json action = {{"version", shown["version"]},
                                   {"screen", shown["screens"].back()["id"]},
                                   {"node", path}};
    return send("/api/action", {}, action.dump());
  };

  // The names hold an ampersand, a comma, apostrophes, brackets, braces and multibyte UTF-8, and
  // each expected title is the name without ".csv".
  const std::pair<const char*, const char*> names[] = {
      {"Sales & Marketing.csv", "Sales & Marketing"},
      {"Budget, 2024.csv", "Budget, 2024"},
      {"O'Brien's list.csv", "O'Brien's list"},
      {"R\xC3\xA9sum\xC3\xA9 [final] {v2}.csv", "R\xC3\xA9sum\xC3\xA9 [final] {v2}"},
  };
  std::vector<std::string> expected;
  for (auto [name, title] : names) {
    SCOPED_TRACE(name);
    const auto tapped = tapImport();
    ASSERT_EQ(tapped.status, 200);
    // A "refused" field must be absent or empty for the tap to count.
    ASSERT_EQ(nlohmann::json::parse(tapped.body).value("refused", ""), "");
    auto picker = menu().presentedDocPicker();
    ASSERT_NE(picker, nullptr);
    // The upload names the open picker by its identity in the "screen" query and gives the picked
    // name separately; the body is the CSV text.
    ASSERT_EQ(send("/api/upload", {{"screen", std::to_string(picker->identity())}, {"name", name}},
                   "q,amount\nQ1,10\n").status,
              200);
    expected.push_back(title);
    // `expected` grows by one each round, so the titles must list every upload so far, in order.
    EXPECT_EQ(titles(), expected);
    EXPECT_FALSE(model().alert.has_value());
  }
  EXPECT_EQ(storedTitles(), expected);
}

// The two "Same" titles show that deletion goes by offset, not by title.
TEST_F(MenuViewTest, DeletingSeveralRowsRemovesExactlyThoseDocumentsInOneWrite) {
  for (const char* title : {"A", "Same", "C", "Same"}) ASSERT_TRUE(store->createFile(title));
  launch();
  std::vector<SpreadsheetFile> before = model().tabulo;
  const int writes = defaults->synchronizeCount;

  // Offsets come unordered: 3 and 0 remove "A" and the second "Same", leaving before[1] and
  // before[2], with a single synchronize.
  ASSERT_TRUE(menu().performAction("delete", platform::Object(platform::Array{int64_t{3}, int64_t{0}})));

  EXPECT_EQ(defaults->synchronizeCount, writes + 1);
  std::vector<SpreadsheetFile> after = store->loadFiles();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].uuid, before[1].uuid);
  EXPECT_EQ(after[1].uuid, before[2].uuid);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Same", "C"}));

  // Offsets past the end are ignored; deleting the rest shows the empty state.
  menu().performAction("delete", platform::Object(platform::Array{int64_t{0}, int64_t{1}, int64_t{7}}));
  // Of the three offsets only 0 and 1 exist; 7 is past the end.
  EXPECT_TRUE(store->loadFiles().empty());
  EXPECT_NE(screen().find("emptyTitle"), nullptr);
}

TEST_F(MenuViewTest, OpeningADocumentAndReturningAfterASaveShowsItLast) {
  for (const char* title : {"A", "B", "C"}) ASSERT_TRUE(store->createFile(title));
  // The real editor is needed here so that the hosted controller is a SheetEditorViewController.
  realEditor = true;
  launch();
  ASSERT_TRUE(menu().performAction("row.1"));

  ASSERT_EQ(openedInEditor.size(), 1u);
  EXPECT_EQ(openedInEditor[0].title, "B");
  EXPECT_EQ(model().selectedFile->uuid, model().tabulo[1].uuid);
  EXPECT_TRUE(model().shouldShowCurrentFile);
  auto host = std::dynamic_pointer_cast<platform::HostingController>(app->navigation()->topViewController());
  ASSERT_NE(host, nullptr);
  auto editor = std::dynamic_pointer_cast<SheetEditorViewController>(host->hosted());
  ASSERT_NE(editor, nullptr);
  EXPECT_FALSE(menu().isVisible());

  // Edit a cell, then leave through the back item and save on the way.
  SpreadsheetCellContent content = editor->spreadsheetDataSource()->file().contents[1][1];
  content.text = "edited";
  ::testing::internal::CaptureStdout();
  editor->spreadsheetDataSource()->updateContent(content, {1, 1});
  ::testing::internal::GetCapturedStdout();
  // Advancing the clock by 60 seconds is what lets the save's creationDate be later than the
  // opened file's, as checked below.
  clock->advance(60);
  // The back item is on the navigation controller; it brings up a question alert on the editor,
  // and "Save" saves and returns to the menu.
  ASSERT_TRUE(app->navigation()->performAction("bar.left.0"));
  auto question = std::dynamic_pointer_cast<platform::AlertController>(editor->presentedViewController());
  ASSERT_NE(question, nullptr);
  ASSERT_TRUE(question->tapAction("Save"));

  EXPECT_EQ(app->navigation()->topViewController(), app->menuView());
  EXPECT_FALSE(model().shouldShowCurrentFile);
  // The saved file moves to the end: A, C, B.
  EXPECT_EQ(titles(), (std::vector<std::string>{"A", "C", "B"}));
  EXPECT_EQ(model().tabulo.back().contents[1][1].text, "edited");
  EXPECT_GT(model().tabulo.back().creationDate, openedInEditor[0].creationDate);
  // The row shows the time of the save.
  EXPECT_EQ(screen().find(model().tabulo.back().uuid)->find("date")->text,
            FileCell::formattedDate(model().tabulo.back().creationDate));
  // With three files, "row.3" is past the end and the action reports failure.
  EXPECT_FALSE(menu().performAction("row.3"));
}

// The flag is set after launch but before the tap, and settings receive false, so its value is
// read when settings are opened.
TEST_F(MenuViewTest, SettingsAreBuiltWhenFollowedWithTheUsageDataFlagOfThatMoment) {
  launch();
  EXPECT_TRUE(settingsOpenedWith.empty());
  defaults->setBool(false, UserSettings::sendUsageDataKey);
  ASSERT_TRUE(menu().performAction("bar.left.0"));
  EXPECT_EQ(settingsOpenedWith, std::vector<bool>{false});
}

TEST_F(MenuViewTest, AnUnreadableStoreIsReportedNotShownAsEmpty) {
  // Bytes that are not JSON are stored under the storage key before launch.
  defaults->setData(platform::Bytes{'n', 'o', 't', ' ', 'j', 's', 'o', 'n'}, SpreadsheetPersistance::storageKey);
  launch();
  ASSERT_TRUE(model().alert.has_value());
  EXPECT_EQ(model().alert->title, "Cannot Read Documents");
  EXPECT_NE(screen().find("errorAlert"), nullptr);
  menu().performAction("errorAlert.ok");

  // Said once, not at every return to the list.
  menu().performAction("bar.left.0");
  // Going to settings and back must not raise the alert a second time.
  goBack();
  EXPECT_FALSE(model().alert.has_value());

  // A new document sets the unreadable value aside instead of writing over it.
  menu().performAction("bar.right.0");
  menu().performAction("newFile.title", platform::Object("New"));
  menu().performAction("newFile.ok");
  EXPECT_EQ(titles(), std::vector<std::string>{"New"});
  // The unreadable value is kept under the backup prefix with the suffix "1".
  EXPECT_TRUE(defaults->objectForKey(std::string(SpreadsheetPersistance::backupKeyPrefix) + "1").has_value());
}

TEST_F(MenuViewTest, AChangeTheStoreCannotWriteIsReported) {
  launch();
  // With synchronize failing, the store's write inside createNewFile fails and the model raises an
  // alert.
  defaults->failSynchronize = true;
  model().newFileName = "Lost?";
  model().createNewFile();
  ASSERT_TRUE(model().alert.has_value());
  EXPECT_EQ(model().alert->title, "Cannot Save Documents");
}

// An empty title and a zero date still give a full row; formattedDate gives an empty string for
// NaN and for 1e300.
TEST(FileCellTest, ShowsTitleAndSaveTimeOnOneLineEach) {
  SpreadsheetFile file;
  file.uuid = "U";
  file.title = "";
  file.creationDate = 0;
  platform::ViewNode row = FileCell{file}.body();
  EXPECT_EQ(row.find("title")->text, "");
  EXPECT_EQ(row.find("title")->properties.at("lineLimit"), "1");
  EXPECT_EQ(row.find("date")->properties.at("lineLimit"), "1");
  EXPECT_EQ(row.find("icon")->properties.at("systemImage"), "doc.plaintext");
  EXPECT_EQ(row.find("chevron")->properties.at("systemImage"), "chevron.right");
  EXPECT_EQ(FileCell::formattedDate(std::nan("")), "");
  EXPECT_EQ(FileCell::formattedDate(1e300), "");
}

// The row's date takes the form of the device's locale, in the local zone;
// without a locale, the American one. 2026-12-15 16:02:52 UTC, read in Berlin.
TEST(FileCellTest, TheDateTakesTheLocalesShortDateAndMediumTime) {
  // The time zone is switched for this test only while `saved` is held.
  platform::testing::SavedTimeZone saved;
  platform::testing::SavedTimeZone::use("Europe/Berlin");
  constexpr double kMoment = 819043372;  // seconds since 2001
  const struct {
    const char* locale;
    const char* text;
  } cases[] = {
      {"de_DE.UTF-8", "15.12.26, 17:02:52"},
      {"de-AT", "15.12.26, 17:02:52"},
      {"en_GB.UTF-8", "15/12/2026, 17:02:52"},
      {"fr_FR", "15/12/2026 17:02:52"},
      {"", "12/15/26, 5:02:52 PM"},
      {"C.UTF-8", "12/15/26, 5:02:52 PM"},
      {"POSIX", "12/15/26, 5:02:52 PM"},
  };
  // Locales are tried with and without an encoding suffix and in hyphen form; the empty, "C.UTF-8"
  // and "POSIX" locales all fall back to the American form.
  for (const auto& c : cases) EXPECT_EQ(FileCell::formattedDate(kMoment, c.locale), c.text) << c.locale;
  EXPECT_EQ(FileCell::formattedDate(std::nan(""), "de_DE"), "");

  // The time category wins over the language; the whole of LC_ALL over both.
  EXPECT_EQ(platform::timeLocale({{"LANG", "en_US.UTF-8"}, {"LC_TIME", "de_DE.UTF-8"}}), "de_DE");
  EXPECT_EQ(platform::timeLocale({{"LC_ALL", "fr_FR"}, {"LC_TIME", "de_DE"}}), "fr_FR");
  EXPECT_EQ(platform::timeLocale({{"LANG", "C.UTF-8"}}), "");
  EXPECT_EQ(platform::timeLocale({}), "");
}

}  // namespace
}  // namespace tabulo::testing
