/*
 * Tests that the app's preference-backed store keeps what it reported saved when the process dies,
 * and refuses what it cannot hold without harming what it has. Each test gets an emptied directory
 * from freshPlist() and reopens the property list with launch() to stand for a new process, so
 * state passes between launches only through the file. Death tests and a spawned helper end with
 * SIGKILL right after a save answers, and the parent then reopens the file to check documents,
 * flags and the counter. Oversized imports, an over-budget file and unreadable bytes are each
 * checked to leave earlier data on disk.
 */
#include "app/PreferencesUserDefaults.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/AppServices.h"
#include "app/DocumentLimits.h"
#include "app/MenuViewModel.h"
#include "app/RelevantActionCounter.h"
#include "app/SettingsViewModel.h"
#include "app/SpreadsheetPersistance.h"
#include "app/UserSettings.h"

namespace tabulo {
namespace {

using ::testing::ElementsAre;

// One "launch": the app's suite opened afresh from its file. No delayed writes
// are scheduled (no queue), so only synchronize() puts bytes on disk.
std::shared_ptr<PreferencesUserDefaults> launch(const std::filesystem::path& plist) {
  // Tests call this again on the same path to stand for a relaunch, so a second call sees only
  // what reached the file.
  return std::make_shared<PreferencesUserDefaults>(
      platform::PreferencesStore::create("app", plist.string(), platform::Clock::system(), nullptr));
}

std::filesystem::path freshPlist(const std::string& name) {
  // TABULO_TEST_TMP, when set, replaces /tmp as the base, and each test name gets its own
  // subdirectory under it.
  const char* base = std::getenv("TABULO_TEST_TMP");
  std::filesystem::path directory = std::filesystem::path(base ? base : "/tmp") / ("defaults-" + name);
  // Removing and recreating the directory drops any plist or side file from an earlier run, which
  // the drill's directory scan depends on.
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  return directory / "app.plist";
}

TEST(PreferencesUserDefaultsDeathTest, AReportedSaveSurvivesTheProcessBeingKilled) {
  // The "threadsafe" style re-runs this test from its start in a new process instead of forking
  // mid-test, which is why the document's uuid is fixed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::filesystem::path plist = freshPlist("killed");
  // The clock starts 60 seconds past the reference date's offset from 1970, so a creation date
  // stored relative to that reference reads back as 60.
  auto clock = std::make_shared<platform::ManualClock>(kReferenceDateOffsetFrom1970 + 60);
  SpreadsheetFile file("Kept", *clock);
  file.uuid = "6B1D6A4E-2F7C-4E55-9C0B-1D2E3F405162";  // the child re-runs this test: same document there
  file.contents[2][2].text = "typed just before the crash";

  // A refused save exits with code 1, which fails EXPECT_EXIT because it expects death by SIGKILL.
  // The kill itself means no destructor or flush runs after saveFile returns.
  EXPECT_EXIT(
      {
        SpreadsheetPersistance store(launch(plist), clock);
        if (!store.saveFile(file)) std::_Exit(1);
        std::raise(SIGKILL);  // nothing is flushed or destroyed after the save answered
      },
      ::testing::KilledBySignal(SIGKILL), "");

  // A separate store opened in the parent over the same file, so it holds only what the child's
  // save put on disk.
  SpreadsheetPersistance reopened(launch(plist), clock);
  auto files = reopened.loadFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].uuid, file.uuid);
  EXPECT_EQ(files[0].contents[2][2].text, "typed just before the crash");
  EXPECT_EQ(files[0].creationDate, 60);
}

// The person turns "Send usage data" off, or back on, and the app is killed
// right after: the switch is on disk when the toggle returns, as the
// library's consent is, so the next launch shows (and obeys) what was chosen.
TEST(PreferencesUserDefaultsDeathTest, TheUsageDataSwitchSurvivesTheProcessBeingKilledAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::filesystem::path plist = freshPlist("usage-switch");
  // Off first, then on: the default is on, so the first round proves turning off persisted, and
  // the second must overwrite the first round's stored false.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "turned on" : "turned off");
    EXPECT_EXIT(
        {
          auto defaults = launch(plist);
          UserSettings settings(defaults);
          SettingsViewModel model(nullptr, defaults);
          model.usageDataToggled(on);
          std::raise(SIGKILL);  // nothing is flushed or destroyed after the toggle returned
        },
        ::testing::KilledBySignal(SIGKILL), "");
    auto defaults = launch(plist);
    UserSettings settings(defaults);
    // Both the raw key and the view model's reading must agree, so the next launch shows and obeys
    // the same choice.
    EXPECT_EQ(defaults->boolForKey(UserSettings::sendUsageDataKey), on);
    EXPECT_EQ(SettingsViewModel(nullptr, defaults).isUsageDataEnabled(), on);
  }
}

// Starts the store helper on `plist`, lets it answer `saves` saves, then
// kills it, wherever it is in the next save.
void killDuringRepeatedSaves(const std::filesystem::path& plist, int saves) {
  int output[2];
  // The child's stdout is dup'd onto the write end, so each newline the helper prints is read here
  // as one answered save.
  ASSERT_EQ(::pipe(output), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  // The child drops the read end, and the parent closes its copy of the write end after spawning,
  // so read() hits end of file if the helper exits rather than blocking forever.
  posix_spawn_file_actions_addclose(&actions, output[0]);
  // STORE_HELPER_PATH is a compile-time macro naming the helper executable.
  std::string helper = STORE_HELPER_PATH;
  std::string path = plist.string();
  char* argv[] = {helper.data(), path.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, helper.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  int lines = 0;
  char c;
  // Bytes are read one at a time and counting stops at exactly `saves` newlines, so the kill lands
  // somewhere inside the following save.
  while (lines < saves && ::read(output[0], &c, 1) == 1) {
    if (c == '\n') ++lines;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(output[0]);
  // Fewer lines means end of file came first, so the helper exited before it was killed.
  ASSERT_EQ(lines, saves) << "the helper stopped on its own";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(PreferencesUserDefaults, KillingTheAppDuringRepeatedSavesLeavesAReadableStore) {
  std::filesystem::path plist = freshPlist("drill");
  auto clock = std::make_shared<platform::ManualClock>();
  // A fixed seed makes the twelve save counts, each from 1 to 6, the same on every run; a draw of
  // 0 gives one save, a draw of 5 gives six.
  std::mt19937 random(11);
  for (int round = 0; round < 12; ++round) {
    const int saves = 1 + static_cast<int>(random() % 6);
    killDuringRepeatedSaves(plist, saves);
    auto defaults = launch(plist);
    SpreadsheetPersistance store(defaults, clock);
    auto read = store.readFiles();
    ASSERT_FALSE(read.unreadable) << read.reason;
    // The helper's store holds the two documents "Kept" and "Edited", and a killed save must leave
    // neither missing.
    ASSERT_EQ(read.files.size(), 2u) << "round " << round;
    EXPECT_EQ(read.files[0].title, "Kept");
    EXPECT_EQ(read.files[1].title, "Edited");
    const std::string& text = read.files[1].contents[1][1].text;
    ASSERT_TRUE(text.starts_with("save ")) << text;
    // The cell reads "save N", and substr(5) skips "save ". N may exceed the answered count: after
    // 3 answered saves, "save 4" means a fourth finished before the kill, but "save 2" would mean
    // an answered save was lost.
    EXPECT_GE(std::stoi(text.substr(5)), saves) << "a save that answered true was lost";
    // Only the plist itself may remain, so any temporary file a save writes must be gone or
    // renamed over the plist by then.
    for (const auto& entry : std::filesystem::directory_iterator(plist.parent_path())) {
      EXPECT_EQ(entry.path(), plist) << "left behind: " << entry.path();
    }
  }
}

TEST(PreferencesUserDefaults, DataIsMovedThroughTheSuiteNotCopied) {
  std::filesystem::path plist = freshPlist("moved");
  auto defaults = launch(plist);
  // A 1 MiB buffer whose address is recorded before the move, so the stored object's bytes can be
  // checked for sharing that address.
  platform::Bytes data(1 << 20, '7');
  const uint8_t* where = data.data();
  ASSERT_TRUE(defaults->setData(std::move(data), SpreadsheetPersistance::storageKey));
  std::shared_ptr<const platform::Object> stored = defaults->sharedObjectForKey(SpreadsheetPersistance::storageKey);
  ASSERT_TRUE(stored && stored->bytesValue());
  EXPECT_EQ(stored->bytesValue()->data(), where);
  // The same shared object is returned on each lookup, and still after synchronize(), so writing
  // to disk does not replace it.
  EXPECT_EQ(defaults->sharedObjectForKey(SpreadsheetPersistance::storageKey), stored);
  ASSERT_TRUE(defaults->synchronize());
  EXPECT_EQ(defaults->sharedObjectForKey(SpreadsheetPersistance::storageKey), stored);
  EXPECT_EQ(launch(plist)->dataForKey(SpreadsheetPersistance::storageKey), *stored->bytesValue());
}

// The document list over a store on `defaults`, as the app builds it.
struct ListOnDisk {
  // Members are initialised in declaration order, so outputs, fileSystem and clock exist before
  // the initializer list builds defaults, store and model from them.
  explicit ListOnDisk(std::shared_ptr<PreferencesUserDefaults> userDefaults)
      : defaults(std::move(userDefaults)),
        store(std::make_shared<SpreadsheetPersistance>(defaults, clock)),
        model(MenuViewModel::make(AppServices::make(
            store, defaults, std::make_shared<TabuloIO>(fileSystem, clock), std::make_shared<RelevantActionCounter>(),
            platform::UIEnvironment::makeHeadless().environment, std::make_shared<platform::Application>()))) {
    defaults->setBool(true, UserSettings::didShowIntroKey);
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> result;
    // Titles follow the view model's list order, which the tests compare exactly.
    for (const auto& file : model->tabulo) result.push_back(file.title);
    return result;
  }

  testing::TemporaryDirectory outputs;
  std::shared_ptr<platform::FileSystem> fileSystem = std::make_shared<platform::FileSystem>(outputs.path());
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<PreferencesUserDefaults> defaults;
  std::shared_ptr<SpreadsheetPersistance> store;
  std::shared_ptr<MenuViewModel> model;
};

TEST(PreferencesUserDefaults, AnImportTheStoreCannotHoldIsRefusedAndEveryDocumentStays) {
  std::filesystem::path plist = freshPlist("import");
  const std::filesystem::path folder = plist.parent_path();
  {
    ListOnDisk list(launch(plist));
    ASSERT_TRUE(list.store->createFile("Earlier"));
    // 40 MiB in fields each as long as a cell holds.
    const auto fields = [](size_t count, char c) {
      std::string text;
      for (size_t i = 0; i < count; ++i) text += std::string(DocumentLimits::kMaxCellTextBytes, c) + "\n";
      return text;
    };
    std::string big = "big\n" + fields(40, 'x');
    testing::writeFile(folder / "Big.csv", big);
    list.model->openFiles({folder / "Big.csv"});
    ASSERT_FALSE(list.model->alert) << list.model->alert->message;
    ASSERT_EQ(list.titles(), (std::vector<std::string>{"Earlier", "Big"}));

    // An ordinary export of 100,000 rows x 10 columns: more cells than a store holds.
    std::string rows;
    // 100,000 rows of 10 cells makes 1,000,000 cells.
    for (int r = 0; r < 100'000; ++r) rows += "1,2,3,4,5,6,7,8,9,10\n";
    testing::writeFile(folder / "Rows.csv", rows);
    // Fields that fit the import's bounds but not the store beside "Big".
    testing::writeFile(folder / "Field.csv", fields(30, 'y'));
    for (const char* name : {"Rows.csv", "Field.csv"}) {
      // The alert is cleared before each import so the assertions see only that import's alert.
      list.model->alert.reset();
      list.model->openFiles({folder / name});
      ASSERT_TRUE(list.model->alert) << name;
      EXPECT_EQ(list.model->alert->title, "Cannot Import File") << name;
      EXPECT_EQ(list.titles(), (std::vector<std::string>{"Earlier", "Big"})) << name;
    }
    // In the person's words, not the store's.
    EXPECT_THAT(list.model->alert->message,
                ::testing::HasSubstr("Field.csv: your documents are full (Tabulo keeps up to 63 MB of them); delete a "
                                     "document or make one smaller, then try again"));
  }
  // A relaunch reads the file written so far: neither refused import reached it, and both earlier
  // documents are there.
  ListOnDisk restarted(launch(plist));
  restarted.model->onAppear();
  EXPECT_FALSE(restarted.model->alert);
  EXPECT_EQ(restarted.titles(), (std::vector<std::string>{"Earlier", "Big"}));
}

TEST(PreferencesUserDefaults, AStoreOverTheBudgetIsKeptUntouchedUntilThePersonStartsOver) {
  std::filesystem::path plist = freshPlist("over");
  // Written by hand: a property list larger than any the app reads.
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>Persisted_Files</key><data>";
  const std::string tail = "W10=</data></dict></plist>\n";
  // The data element is padded with kMaximumSize newlines, so the whole file is larger than the
  // limit even before the head and tail.
  const std::string bytes = head + std::string(platform::PropertyList::kMaximumSize, '\n') + tail;
  testing::writeFile(plist, bytes);

  ListOnDisk list(launch(plist));
  list.model->onAppear();
  ASSERT_TRUE(list.model->alert);
  EXPECT_EQ(list.model->alert->title, "Cannot Read Documents");
  EXPECT_TRUE(list.model->alert->offersStartOver);
  // The file is named once, in the person's words.
  const std::string& message = list.model->alert->message;
  // find() equal to rfind() means the path occurs at most once; the next check makes it exactly
  // once.
  EXPECT_EQ(message.find(plist.string()), message.rfind(plist.string())) << message;
  EXPECT_NE(message.find(plist.string()), std::string::npos) << message;
  EXPECT_EQ(message.find("bytes"), std::string::npos) << message;
  EXPECT_TRUE(list.model->tabulo.empty());

  // Nothing is written: not a new document, not a flag.
  list.model->dismissAlert();
  list.model->newFileName = "New";
  list.model->createNewFile();
  ASSERT_TRUE(list.model->alert);
  EXPECT_EQ(list.model->alert->title, "Cannot Save Documents");
  // synchronize() fails and the file is byte-identical, so the refused new document and any flag
  // stayed in memory only.
  EXPECT_FALSE(list.defaults->synchronize());
  EXPECT_EQ(std::filesystem::file_size(plist), bytes.size());
  EXPECT_TRUE(testing::readFile(plist) == bytes);

  // Starting over keeps the file whole beside the new store, and says where.
  list.model->startOver();
  ASSERT_TRUE(list.model->alert);
  EXPECT_EQ(list.model->alert->title, "Started Over");
  EXPECT_NE(list.model->alert->message.find(plist.string() + ".corrupt-1"), std::string::npos)
      << list.model->alert->message;
  list.model->dismissAlert();
  // The over-budget file is kept whole under the ".corrupt-1" suffix while a fresh store takes its
  // path.
  EXPECT_TRUE(testing::readFile(plist.string() + ".corrupt-1") == bytes);
  list.model->newFileName = "New";
  list.model->createNewFile();
  EXPECT_FALSE(list.model->alert);
  // A relaunch from the new file shows only the document created after starting over.
  ListOnDisk restarted(launch(plist));
  restarted.model->onAppear();
  EXPECT_EQ(restarted.titles(), std::vector<std::string>{"New"});
}

TEST(PreferencesUserDefaults, FlagsAndCounterAcrossLaunches) {
  std::filesystem::path plist = freshPlist("launches");
  const std::string key = kRelevantActionCountKey;
  std::vector<bool> answers;
  for (int run = 0; run < 3; ++run) {
    auto defaults = launch(plist);
    UserSettings settings(defaults);
    if (run == 0) {
      // The first run sees the defaults, usage data on and intro not shown, and stores the
      // opposite of both for the later runs to read.
      EXPECT_TRUE(defaults->boolForKey(settings.sendUsageDataKey));
      EXPECT_FALSE(defaults->boolForKey(settings.didShowIntroKey));
      defaults->setBool(true, settings.didShowIntroKey);
      defaults->setBool(false, settings.sendUsageDataKey);
    } else {
      EXPECT_TRUE(defaults->boolForKey(settings.didShowIntroKey));
      EXPECT_FALSE(defaults->boolForKey(settings.sendUsageDataKey));
    }
    RelevantActionCounter counter;
    // reached() is called twice per run, six times in all; only the third call, the first after a
    // relaunch, answers true, so the count reached it only through the file, and the key reads 3
    // afterwards.
    answers.push_back(counter.reached(*defaults, key));
    answers.push_back(counter.reached(*defaults, key));
    // Each run writes before it ends, since only synchronize() puts flags and the counter on disk
    // for the next launch.
    ASSERT_TRUE(defaults->synchronize());
  }
  EXPECT_THAT(answers, ElementsAre(false, false, true, false, false, false));
  EXPECT_EQ(launch(plist)->integerForKey(key), 3);
}

TEST(PreferencesUserDefaults, UnreadableDocumentsAreKeptOnDisk) {
  std::filesystem::path plist = freshPlist("unreadable");
  auto clock = std::make_shared<platform::ManualClock>();
  {
    auto defaults = launch(plist);
    // Two bytes that do not parse as stored documents, written and synchronized under the
    // documents key.
    ASSERT_TRUE(defaults->setData({'[', '{'}, SpreadsheetPersistance::storageKey));
    ASSERT_TRUE(defaults->synchronize());
  }
  {
    SpreadsheetPersistance store(launch(plist), clock);
    EXPECT_TRUE(store.readFiles().unreadable);
    // Creating a document still succeeds on a store that was unreadable.
    ASSERT_TRUE(store.createFile("New"));
  }
  auto defaults = launch(plist);
  // The unreadable bytes survive under a side key with suffix ".unreadable.1", while the documents
  // key now loads only the one new document.
  EXPECT_EQ(defaults->dataForKey("Persisted_Files.unreadable.1"), (platform::Bytes{'[', '{'}));
  EXPECT_EQ(SpreadsheetPersistance(defaults, clock).loadFiles().size(), 1u);
}

}  // namespace
}  // namespace tabulo
