// The reset's progress on its own: the start's decision as a table of what
// lies on disk, and the stages with their order, driven through a double of
// the engine's steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "analytics/foundation/core/GWLUserDefaults.h"
#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/measurement/state/GWLResetProgress.h"
#include "platform/TestTmp.h"
#include "platform/storage/Paths.h"
#include "platform/storage/PreferencesStore.h"
#include "platform/storage/PropertyList.h"
#include "tests/analytics/foundation/values/ValuesTestSupport.h"
#include "tests/analytics/measurement/state/RecordingResetSteps.h"
#include "tests/analytics/measurement/state/ResetProgressTestPeer.h"

namespace {

namespace fs = std::filesystem;
using Kind = GWLResetStartDecision::Kind;
using Stage = GWLResetProgress::Stage;

const std::string X = "0123456789ABCDEF0123456789ABCDEF";  // the reset's ID
const std::string Y = "FEDCBA9876543210FEDCBA9876543210";  // another reset's
const std::string OLD = "00000000000000000000000000000001";

std::string describe(const GWLResetStartDecision& d) {
  const char* kinds[] = {"none", "finish", "mark outlived", "wipe for new app ID"};
  std::string text = kinds[static_cast<int>(d.kind)];
  if (d.kind == Kind::kNone || d.kind == Kind::kWipeForNewAppID) return text;
  text += " " + d.appInstanceID.value_or("(no ID)");
  if (d.kind == Kind::kMarkOutlived) return text;
  text += d.fromRecord ? ", from its record" : ", from the mark";
  text += d.clearSettings ? ", settings cleared" : ", settings kept";
  text += d.deleteDatabase ? ", database deleted" : ", database kept";
  return text;
}

// record files x mark x settings' ID x database's record (x a new platform
// app ID) -> what the start does.
TEST(ResetStartDecision, FollowsWhatLiesOnDisk) {
  using Records = std::vector<std::optional<std::string>>;
  struct Row {
    Records records;
    int64_t markCount;
    std::optional<std::string> markID, settingsID, databaseRecord;
    bool appIDChanged;
    std::string decision;
  };
  const Row rows[] = {
      // Nothing recorded: nothing happens, unless the platform app ID changed.
      {{}, 0, {}, OLD, {}, false, "none"},
      {{}, 0, {}, OLD, {}, true, "wipe for new app ID"},
      // A record file finishes its reset, keeping what it already did.
      {{X}, 0, {}, OLD, {}, false, "finish " + X + ", from its record, settings cleared, database deleted"},
      {{X}, 0, {}, X, {}, false, "finish " + X + ", from its record, settings kept, database deleted"},
      {{X}, 0, {}, OLD, X, false, "finish " + X + ", from its record, settings cleared, database kept"},
      {{X}, 0, {}, X, X, false, "finish " + X + ", from its record, settings kept, database kept"},
      // A database made by another reset is no part of this one.
      {{X}, 0, {}, X, Y, false, "finish " + X + ", from its record, settings kept, database deleted"},
      // The record wins over the mark and over a new platform app ID.
      {{X}, 1, Y, OLD, {}, true, "finish " + X + ", from its record, settings cleared, database deleted"},
      // Several records (a kill between two resets' renames): the first by name.
      {{X, Y}, 0, {}, OLD, {}, false, "finish " + X + ", from its record, settings cleared, database deleted"},
      // A reset without an ID (analytics storage denied) keeps nothing.
      {{std::nullopt}, 0, {}, {}, {}, false, "finish (no ID), from its record, settings cleared, database deleted"},
      // Without a record, a mark of 1 to 9 finishes its reset the same way.
      {{}, 1, X, OLD, {}, false, "finish " + X + ", from the mark, settings cleared, database deleted"},
      {{}, 9, X, OLD, X, false, "finish " + X + ", from the mark, settings cleared, database kept"},
      {{}, 1, X, X, {}, false, "finish " + X + ", from the mark, settings kept, database deleted"},
      {{}, 1, X, X, X, false, "mark outlived " + X},
      {{}, 1, {}, OLD, {}, false, "finish (no ID), from the mark, settings cleared, database deleted"},
      // A count past its limit asks for nothing any more.
      {{}, 10, X, OLD, {}, false, "none"},
      {{}, 10, X, OLD, {}, true, "wipe for new app ID"},

      // Two resets asked for, A (X) then B (Y), and a kill: what each order
      // of requests and blocks leaves on disk. The newest reset whose call
      // returned is the one finished, and what it did is kept.
      // A asked, killed before its block.
      {{X}, 1, X, OLD, {}, false, "finish " + X + ", from its record, settings cleared, database deleted"},
      // A and B asked (B renamed A's record), killed before either block or
      // between them (A's block refused as older: it did nothing).
      {{Y}, 2, Y, OLD, {}, false, "finish " + Y + ", from its record, settings cleared, database deleted"},
      // Killed inside B's call: its mark written, its record not yet (B never returned).
      {{X}, 2, Y, OLD, {}, false, "finish " + X + ", from its record, settings cleared, database deleted"},
      // B's mark never reached the disk (a full disk), its record did.
      {{Y}, 1, X, OLD, {}, false, "finish " + Y + ", from its record, settings cleared, database deleted"},
      // A settled, then B asked: A's settings and database go.
      {{Y}, 1, Y, X, X, false, "finish " + Y + ", from its record, settings cleared, database deleted"},
      // A in force but not settled (its settings not on disk), then B asked.
      {{Y}, 2, Y, OLD, X, false, "finish " + Y + ", from its record, settings cleared, database deleted"},
      // B in force, its settings on disk, killed before its mark went.
      {{Y}, 2, Y, Y, Y, false, "finish " + Y + ", from its record, settings kept, database kept"},
      // B settled but its mark's removal never reached the disk.
      {{}, 2, Y, Y, Y, false, "mark outlived " + Y},
      // Both records left (a kill in B's rename of an earlier pair): the mark names the newer.
      {{X, Y}, 2, Y, OLD, {}, false, "finish " + Y + ", from its record, settings cleared, database deleted"},
      {{X, Y}, 1, X, OLD, {}, false, "finish " + X + ", from its record, settings cleared, database deleted"},
      // A, then B while analytics storage is denied (no ID: B's mark names none).
      {{std::nullopt}, 2, {}, X, X, false, "finish (no ID), from its record, settings cleared, database deleted"},
  };
  for (const Row& row : rows) {
    GWLResetStartFacts facts;
    facts.records = row.records;
    facts.markCount = row.markCount;
    facts.markID = row.markID;
    facts.settingsID = row.settingsID;
    facts.databaseRecord = row.databaseRecord;
    facts.appIDChanged = row.appIDChanged;
    SCOPED_TRACE(::testing::Message() << "records " << row.records.size() << ", mark " << row.markCount << " "
                                      << row.markID.value_or("-") << ", settings " << row.settingsID.value_or("-")
                                      << ", database " << row.databaseRecord.value_or("-") << ", new app ID "
                                      << row.appIDChanged);
    EXPECT_EQ(describe(GWLDecideResetAtStart(facts)), row.decision);
  }
}

class ResetProgressTest : public foundation_test::LibraryMonitorTest {
 protected:
  void SetUp() override {
    LibraryMonitorTest::SetUp();
    platform::PreferencesStore::resetForTesting();
    platform::Paths::setCurrent(platform::Paths::open((tmp_.path() / "data").string()));
    fs::create_directories(directory());
    suite_ = std::make_shared<GWLUserDefaults>("GWLAnalyticsSuiteName");
    progress_ = std::make_shared<GWLResetProgress>(
        GWLResetProgress::Dependencies{suite_, monitor_, kGWLDatabaseFileName, kGWLPersistedConfigSuiteName});
  }
  void TearDown() override {
    platform::PreferencesStore::resetForTesting();
    platform::Paths::setCurrent(nullptr);
    LibraryMonitorTest::TearDown();
  }
  static fs::path directory() { return fs::path(GWLMeasurementDirectoryPath(kGWLDatabaseFileName)).parent_path(); }
  static std::string record(const std::string& id) {
    return GWLMeasurementDirectoryPath(kGWLDatabaseFileName) + kGWLResetRecordInfix + id;
  }
  // How often `code` was printed since the last look.
  int64_t printed(int64_t code) {
    int64_t count = 0;
    for (const auto& report : reports()) count += report.code == code;
    return count;
  }

  tabulo_test::TestTmp tmp_;
  std::shared_ptr<GWLUserDefaults> suite_;
  std::shared_ptr<GWLResetProgress> progress_;
  RecordingResetSteps steps_;
};

// Each step runs from the stage before it and from no other; a refused step
// asks nothing of the engine and changes nothing.
TEST_F(ResetProgressTest, EachStepRefusesACallOutOfOrder) {
  GWLAssertOnWorkerQueue(nullptr, "test");
  EXPECT_EQ(progress_->stage(), Stage::kNone);
  EXPECT_FALSE(progress_->wipe(steps_));
  EXPECT_FALSE(progress_->putInForce(steps_));
  EXPECT_FALSE(progress_->settle(steps_));
  EXPECT_FALSE(progress_->abandon(GWLResetTicket{}));
  EXPECT_TRUE(steps_.take().empty());

  const auto begun = progress_->begin(X);
  ASSERT_TRUE(begun.recorded);
  EXPECT_EQ(progress_->stage(), Stage::kRecorded);
  EXPECT_TRUE(fs::exists(record(X)));
  EXPECT_TRUE(progress_->holdsUploads());
  EXPECT_FALSE(progress_->putInForce(steps_));
  EXPECT_FALSE(progress_->settle(steps_));
  EXPECT_FALSE(progress_->abandon(GWLResetTicket{begun.ticket.generation - 1})) << "an older reset's";
  EXPECT_FALSE(progress_->retry(steps_)) << "the reset's own attempt comes first";
  EXPECT_TRUE(steps_.take().empty());

  steps_.deletes = false;
  EXPECT_FALSE(progress_->wipe(steps_));
  EXPECT_EQ(progress_->stage(), Stage::kWipeFailed);
  EXPECT_TRUE(progress_->holdsCalls());
  EXPECT_FALSE(progress_->putInForce(steps_));
  EXPECT_FALSE(progress_->abandon(begun.ticket)) << "tried already";
  steps_.deletes = true;
  ASSERT_TRUE(progress_->wipe(steps_));
  EXPECT_EQ(progress_->stage(), Stage::kWiped);
  EXPECT_FALSE(progress_->holdsCalls());
  EXPECT_FALSE(progress_->wipe(steps_));
  EXPECT_FALSE(progress_->settle(steps_));
  EXPECT_TRUE(progress_->holdsUploads());

  ASSERT_TRUE(progress_->putInForce(steps_));
  EXPECT_EQ(progress_->stage(), Stage::kInForce);
  EXPECT_FALSE(progress_->holdsUploads());
  EXPECT_FALSE(progress_->wipe(steps_));
  EXPECT_FALSE(progress_->putInForce(steps_));

  ASSERT_TRUE(progress_->settle(steps_));
  EXPECT_EQ(progress_->stage(), Stage::kSettled);
  EXPECT_FALSE(progress_->settle(steps_));
  EXPECT_EQ(steps_.take(), (std::vector<std::string>{"delete, made by " + X, "delete, made by " + X,
                                                     "settings will clear", "in force " + X + ", cleared",
                                                     "write settings", "database made"}));
  EXPECT_FALSE(fs::exists(record(X)));
  EXPECT_TRUE(fs::exists(record(kGWLResetRecordSpare))) << "the record is the next reset's spare";
  EXPECT_EQ(suite_->objectForKey(kGWLResetRetryCountKey), std::nullopt) << "the mark went with the settle";
}

// The machine's invariants are checked in every build, the release build the
// crash drills run included: a stage entered without a reset's ticket, or a
// failed wipe outside its episode, ends the process naming what broke.
TEST_F(ResetProgressTest, ABrokenInvariantAbortsInEveryBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GWLResetProgressTestPeer(*progress_).enterOutOfOrder(Stage::kRecorded),
               "a reset under way without a ticket \\(stage recorded\\)");
  (void)progress_->begin(X);
  EXPECT_DEATH(GWLResetProgressTestPeer(*progress_).enterOutOfOrder(Stage::kWipeFailed),
               "a failed wipe outside its episode");
  EXPECT_EQ(progress_->stage(), Stage::kRecorded) << "this process goes on as it was";
}

// The settings are cleared and take the reset's ID in one step, written
// through, once the old database's files are gone and not before.
TEST_F(ResetProgressTest, TheSettingsTakeTheIDOnlyOnceTheOldFilesAreGone) {
  GWLAssertOnWorkerQueue(nullptr, "test");
  steps_.settings = GWLPersistedConfig::create(kGWLPersistedConfigSuiteName);
  steps_.settings->setAppInstanceID(OLD);
  steps_.settings->setSessionNumber(7);
  const auto ticket = progress_->begin(X).ticket;
  steps_.deletes = false;
  EXPECT_EQ(progress_->advance(steps_, ticket), GWLResetOutcome::kWipeFailed);
  EXPECT_EQ(progress_->stage(), Stage::kWipeFailed);
  EXPECT_EQ(steps_.settings->appInstanceID(), OLD) << "the old data is still there: so is its ID";
  EXPECT_EQ(steps_.settings->sessionNumber(), 7);

  steps_.deletes = true;
  EXPECT_TRUE(progress_->retry(steps_));
  EXPECT_EQ(progress_->stage(), Stage::kSettled);
  EXPECT_EQ(steps_.settings->appInstanceID(), X);
  EXPECT_EQ(steps_.settings->sessionNumber(), 0);
  auto onDisk = platform::PropertyList::readFile(GWLMeasurementPlistPath(kGWLPersistedConfigSuiteName));
  const platform::Object* stored = onDisk ? onDisk->find(kGWLPersistedConfigAppInstanceIdKey) : nullptr;
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, platform::Object(X)) << "on disk";
}

// A wipe that keeps failing is one episode: its failure is reported once
// (the steps are asked to report only the first), however many tries and
// resets it takes, and its end once. What the app logs meanwhile waits,
// untouched by the tries, and runs in order once the wipe succeeds, after
// the reset's own follow-ups. Nothing is tried before the reset's own first
// attempt (what is still queued from before the reset meets the old data).
TEST_F(ResetProgressTest, AWipeThatKeepsFailingIsOneEpisodeAndWhatWaitsRunsOnceItSucceeds) {
  GWLAssertOnWorkerQueue(nullptr, "test");
  std::vector<std::string> ran;
  const auto ticket = progress_->begin(X).ticket;
  EXPECT_FALSE(progress_->holdUntilWiped([&] { ran.push_back("before the first attempt"); }));
  EXPECT_FALSE(progress_->retry(steps_)) << "the reset's own attempt comes first";
  EXPECT_TRUE(steps_.take().empty());

  steps_.deletes = false;
  EXPECT_EQ(progress_->advance(steps_, ticket), GWLResetOutcome::kWipeFailed);
  EXPECT_TRUE(progress_->holdUntilWiped([&] { ran.push_back("first"); }));
  EXPECT_TRUE(progress_->holdUntilWiped([&] { ran.push_back("second"); }));
  EXPECT_EQ(steps_.take(), (std::vector<std::string>{"delete, made by " + X})) << "a use tries nothing";
  for (int second = 0; second < 600; ++second) EXPECT_FALSE(progress_->retry(steps_));
  EXPECT_EQ(steps_.failuresReported, 1) << "once for the episode";
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(progress_->holdsUploads());
  EXPECT_EQ(printed(23257), 0);

  steps_.take();
  steps_.deletes = true;
  EXPECT_TRUE(progress_->retry(steps_));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(steps_.take()[2], "in force " + X + ", cleared") << "the follow-ups before what waited";
  EXPECT_EQ(progress_->stage(), Stage::kSettled);
  EXPECT_EQ(printed(23257), 1) << "the end of the episode, once";
  EXPECT_FALSE(progress_->holdUntilWiped([&] { ran.push_back("after"); }));
}

// The episode's one report in every order of requests: a newer reset asked
// for before the older one's attempt, while its delete runs (the older one's
// step then finds itself superseded), or after it failed; each goes on in
// the same episode, its failure reported once and its end once.
TEST_F(ResetProgressTest, AFailingWipeIsReportedOnceInEveryOrderOfRequests) {
  GWLAssertOnWorkerQueue(nullptr, "test");
  enum class Order { kOne, kTwoBeforeTheAttempt, kTwoDuringTheDelete, kTwoAfterTheFailure };
  const struct {
    const char* name;
    Order order;
  } rows[] = {
      {"reset", Order::kOne},
      {"reset; reset, both asked before the first attempt", Order::kTwoBeforeTheAttempt},
      {"reset; reset, the second asked while the first one's delete runs", Order::kTwoDuringTheDelete},
      {"reset; reset, the second asked once the first one's wipe failed", Order::kTwoAfterTheFailure},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    progress_ = std::make_shared<GWLResetProgress>(
        GWLResetProgress::Dependencies{suite_, monitor_, kGWLDatabaseFileName, kGWLPersistedConfigSuiteName});
    steps_ = RecordingResetSteps{};
    steps_.deletes = false;
    reports();
    const auto first = progress_->begin(X).ticket;
    std::optional<GWLResetTicket> second;
    switch (row.order) {
      case Order::kOne:
        EXPECT_EQ(progress_->advance(steps_, first), GWLResetOutcome::kWipeFailed);
        break;
      case Order::kTwoBeforeTheAttempt:
        second = progress_->begin(Y).ticket;
        EXPECT_EQ(progress_->advance(steps_, first), GWLResetOutcome::kSuperseded);
        break;
      case Order::kTwoDuringTheDelete:
        steps_.onDelete = [&] {
          steps_.onDelete = nullptr;
          second = progress_->begin(Y).ticket;
        };
        EXPECT_EQ(progress_->advance(steps_, first), GWLResetOutcome::kSuperseded);
        ASSERT_TRUE(second);
        EXPECT_TRUE(progress_->holdsCalls()) << "what reaches the worker before the newer reset's attempt is older";
        break;
      case Order::kTwoAfterTheFailure:
        EXPECT_EQ(progress_->advance(steps_, first), GWLResetOutcome::kWipeFailed);
        second = progress_->begin(Y).ticket;
        break;
    }
    if (second) {
      EXPECT_EQ(progress_->advance(steps_, *second), GWLResetOutcome::kWipeFailed);
    }
    for (int attempt = 0; attempt < 5; ++attempt) EXPECT_FALSE(progress_->retry(steps_));
    EXPECT_EQ(progress_->stage(), Stage::kWipeFailed);
    EXPECT_EQ(steps_.failuresReported, 1) << "once for the episode";
    steps_.deletes = true;
    EXPECT_TRUE(progress_->retry(steps_));
    EXPECT_EQ(progress_->stage(), Stage::kSettled);
    EXPECT_EQ(printed(23257), 1) << "its end, once";
    EXPECT_EQ(progress_->appInstanceID(), row.order == Order::kOne ? X : Y);
  }
}

// Past the bound what comes is dropped at once and counted, and the count
// reported once when the episode ends. A newer reset drops what waited for
// the older one's wipe (it was logged before the newer reset, which wipes
// it), and what reaches the worker queue before the newer reset's own
// attempt too; the failure goes on as one episode.
TEST_F(ResetProgressTest, WhatWaitsIsBoundedAndANewerResetDropsIt) {
  GWLAssertOnWorkerQueue(nullptr, "test");
  steps_.deletes = false;
  EXPECT_EQ(progress_->advance(steps_, progress_->begin(X).ticket), GWLResetOutcome::kWipeFailed);
  int ran = 0;
  for (size_t i = 0; i < kGWLMaxCallsHeldByReset + 5; ++i) {
    EXPECT_TRUE(progress_->holdUntilWiped([&] { ++ran; }));
  }
  EXPECT_EQ(progress_->heldCalls(), kGWLMaxCallsHeldByReset);
  EXPECT_EQ(printed(23256), 0) << "reported when the episode ends";
  steps_.deletes = true;
  EXPECT_TRUE(progress_->retry(steps_));
  EXPECT_EQ(ran, static_cast<int>(kGWLMaxCallsHeldByReset));
  auto found = reports();
  ASSERT_EQ(std::count_if(found.begin(), found.end(), [](const auto& r) { return r.code == 23256; }), 1);

  // A newer reset over a failing one: the episode goes on through it, and
  // what was dropped past the bound in it is reported once, when it ends.
  steps_.deletes = false;
  EXPECT_EQ(progress_->advance(steps_, progress_->begin(X).ticket), GWLResetOutcome::kWipeFailed);
  for (size_t i = 0; i < kGWLMaxCallsHeldByReset + 3; ++i) {
    EXPECT_TRUE(progress_->holdUntilWiped([&] { ran += 1000; }));
  }
  const auto newer = progress_->begin(Y).ticket;
  EXPECT_EQ(progress_->heldCalls(), 0u);
  EXPECT_EQ(printed(23256), 0) << "the episode goes on";
  EXPECT_TRUE(progress_->holdUntilWiped([&] { ran += 1000; })) << "logged before the newer reset: dropped";
  EXPECT_EQ(progress_->retry(steps_), false) << "the newer reset's own attempt comes first";
  steps_.failuresReported = 0;
  EXPECT_EQ(progress_->advance(steps_, newer), GWLResetOutcome::kWipeFailed);
  EXPECT_EQ(steps_.failuresReported, 0) << "the same episode";
  steps_.deletes = true;
  EXPECT_TRUE(progress_->retry(steps_));
  EXPECT_EQ(ran, static_cast<int>(kGWLMaxCallsHeldByReset)) << "the calls held for the older reset were dropped";
  found = reports();
  ASSERT_EQ(std::count_if(found.begin(), found.end(), [](const auto& r) { return r.code == 23256; }), 1);
  const auto dropped = std::find_if(found.begin(), found.end(), [](const auto& r) { return r.code == 23256; });
  EXPECT_TRUE(dropped->message.ends_with(": 3")) << dropped->message;
  EXPECT_TRUE(fs::exists(record(kGWLResetRecordSpare)));
  EXPECT_FALSE(fs::exists(record(X)));
  EXPECT_FALSE(fs::exists(record(Y)));
}

// The order of requests: each begin hands back a newer ticket; an older
// ticket's attempt does nothing and says so (no failure), however far the
// newer reset has come, and a settle removes the count only while its reset
// is the newest. The mark names the newest reset, or none.
TEST_F(ResetProgressTest, AnOlderRequestIsRefusedAndNeverUndoesANewerOne) {
  GWLAssertOnWorkerQueue(nullptr, "test");
  const auto older = progress_->begin(X).ticket;
  const auto newer = progress_->begin(Y).ticket;
  EXPECT_LT(older, newer);
  EXPECT_EQ(progress_->retryCount(), 2);
  EXPECT_EQ(progress_->appInstanceIDAfterReset(), Y);
  EXPECT_FALSE(fs::exists(record(X)));
  EXPECT_TRUE(fs::exists(record(Y))) << "the newer reset took the older one's record";

  EXPECT_EQ(progress_->advance(steps_, older), GWLResetOutcome::kSuperseded);
  EXPECT_TRUE(steps_.take().empty()) << "nothing done for the older request";
  EXPECT_EQ(progress_->stage(), Stage::kRecorded);
  EXPECT_TRUE(fs::exists(record(Y)));

  // A step of the older reset still running when the newer one begins is
  // refused once it returns: the newer one's count and record stay.
  const auto third = progress_->begin(X).ticket;
  ASSERT_TRUE(progress_->wipe(steps_));
  ASSERT_TRUE(progress_->putInForce(steps_));
  steps_.settingsWritten = true;
  std::optional<GWLResetTicket> fourth;
  RecordingResetSteps racing;
  racing.onWrite = [&] { fourth = progress_->begin(Y).ticket; };
  EXPECT_FALSE(progress_->settle(racing));
  EXPECT_EQ(progress_->retryCount(), 4) << "the count the newest reset raised stays";
  EXPECT_TRUE(fs::exists(record(Y)));
  EXPECT_EQ(progress_->advance(steps_, third), GWLResetOutcome::kSuperseded);
  EXPECT_EQ(progress_->advance(steps_, *fourth), GWLResetOutcome::kWiped);
  EXPECT_EQ(progress_->stage(), Stage::kSettled);
  EXPECT_EQ(progress_->retryCount(), 0);
  EXPECT_EQ(progress_->appInstanceIDAfterReset(), std::nullopt);

  // A reset without an ID (analytics storage denied) leaves no earlier ID in the mark.
  (void)progress_->begin(X);
  (void)progress_->begin(std::nullopt);
  EXPECT_EQ(progress_->appInstanceIDAfterReset(), std::nullopt);
  EXPECT_TRUE(fs::exists(record(kGWLResetRecordWithoutID)));
}

// The app ends while calls wait for a failing wipe: they are reported lost,
// once, with their count (those dropped past the bound included).
TEST_F(ResetProgressTest, WhatWaitsWhenTheAppEndsIsReportedLost) {
  GWLAssertOnWorkerQueue(nullptr, "test");
  EXPECT_EQ(progress_->abandonHeldCalls(), 0);
  steps_.deletes = false;
  EXPECT_EQ(progress_->advance(steps_, progress_->begin(X).ticket), GWLResetOutcome::kWipeFailed);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(progress_->holdUntilWiped([] {}));
  reports();
  EXPECT_EQ(progress_->abandonHeldCalls(), 3);
  auto found = reports();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].code, 23258);
  EXPECT_EQ(progress_->abandonHeldCalls(), 0) << "once";
  EXPECT_EQ(progress_->stage(), Stage::kWipeFailed) << "the reset itself goes on (or the next start finishes it)";
}

}  // namespace
