// The reset's progress on its own: the start's decision as a table of what
// lies on disk, and the stages with their order, driven through a double of
// the engine's steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "analytics/measurement/state/GWLResetProgress.h"
#include "platform/TestTmp.h"
#include "platform/storage/Paths.h"
#include "platform/storage/PreferencesStore.h"
#include "platform/storage/PropertyList.h"
#include "tests/analytics/measurement/state/RecordingResetSteps.h"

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

class ResetProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::PreferencesStore::resetForTesting();
    platform::Paths::setCurrent(platform::Paths::open((tmp_.path() / "data").string()));
    fs::create_directories(directory());
    progress_ = std::make_shared<GWLResetProgress>(GWLResetProgress::Dependencies{
        nullptr, GWLMonitor::create(120500), kGWLDatabaseFileName, kGWLPersistedConfigSuiteName});
  }
  void TearDown() override {
    platform::PreferencesStore::resetForTesting();
    platform::Paths::setCurrent(nullptr);
  }
  static fs::path directory() { return fs::path(GWLMeasurementDirectoryPath(kGWLDatabaseFileName)).parent_path(); }
  static std::string record(const std::string& id) {
    return GWLMeasurementDirectoryPath(kGWLDatabaseFileName) + kGWLResetRecordInfix + id;
  }

  tabulo_test::TestTmp tmp_;
  std::shared_ptr<GWLResetProgress> progress_;
  RecordingResetSteps steps_;
};

// Each step runs from the stage before it and from no other; a refused step
// asks nothing of the engine and changes nothing.
TEST_F(ResetProgressTest, EachStepRefusesACallOutOfOrder) {
  EXPECT_EQ(progress_->stage(), Stage::kNone);
  EXPECT_FALSE(progress_->wipe(steps_));
  EXPECT_FALSE(progress_->putInForce(steps_));
  EXPECT_FALSE(progress_->settle(steps_));
  EXPECT_FALSE(progress_->abandon(X));
  EXPECT_TRUE(steps_.take().empty());

  ASSERT_TRUE(progress_->begin(X));
  EXPECT_EQ(progress_->stage(), Stage::kRecorded);
  EXPECT_TRUE(fs::exists(record(X)));
  EXPECT_TRUE(progress_->holdsUploads());
  EXPECT_FALSE(progress_->putInForce(steps_));
  EXPECT_FALSE(progress_->settle(steps_));
  EXPECT_FALSE(progress_->abandon(Y)) << "another reset's";
  EXPECT_TRUE(steps_.take().empty());

  ASSERT_TRUE(progress_->wipe(steps_));
  EXPECT_EQ(progress_->stage(), Stage::kWiped);
  EXPECT_FALSE(progress_->wipe(steps_));
  EXPECT_FALSE(progress_->settle(steps_));
  EXPECT_FALSE(progress_->abandon(X)) << "the old data is gone already";
  EXPECT_TRUE(progress_->holdsUploads());

  ASSERT_TRUE(progress_->putInForce(steps_));
  EXPECT_EQ(progress_->stage(), Stage::kInForce);
  EXPECT_FALSE(progress_->holdsUploads());
  EXPECT_FALSE(progress_->wipe(steps_));
  EXPECT_FALSE(progress_->putInForce(steps_));

  ASSERT_TRUE(progress_->settle(steps_));
  EXPECT_EQ(progress_->stage(), Stage::kSettled);
  EXPECT_FALSE(progress_->settle(steps_));
  EXPECT_EQ(steps_.take(), (std::vector<std::string>{"delete, made by " + X, "settings will clear", "in force " + X + ", cleared",
                                                     "write settings", "database made"}));
  EXPECT_FALSE(fs::exists(record(X)));
  EXPECT_TRUE(fs::exists(record(kGWLResetRecordSpare))) << "the record is the next reset's spare";
}

// The settings are cleared and take the reset's ID in one step, written
// through, once the old database's files are gone and not before.
TEST_F(ResetProgressTest, TheSettingsTakeTheIDOnlyOnceTheOldFilesAreGone) {
  steps_.settings = GWLPersistedConfig::create(kGWLPersistedConfigSuiteName);
  steps_.settings->setAppInstanceID(OLD);
  steps_.settings->setSessionNumber(7);
  ASSERT_TRUE(progress_->begin(X));
  steps_.deletes = false;
  EXPECT_FALSE(progress_->advance(steps_));
  EXPECT_EQ(progress_->stage(), Stage::kRecorded);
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

// A wipe that fails: what is used meanwhile waits, each next use tries the
// wipe again, and once it succeeds what waited runs in order, after the
// reset's own follow-ups. The retry never comes before the reset's own first
// attempt (what is still queued from before the reset meets the old data).
TEST_F(ResetProgressTest, WhatComesWhileTheWipeFailsWaitsAndRunsOnceItSucceeds) {
  auto steps = std::make_shared<RecordingResetSteps>();
  progress_->attach(steps);
  std::vector<std::string> ran;
  ASSERT_TRUE(progress_->begin(X));
  EXPECT_FALSE(progress_->holdUntilWiped([&] { ran.push_back("before the first attempt"); }));
  EXPECT_FALSE(progress_->retry(*steps)) << "the reset's own attempt comes first";
  EXPECT_TRUE(steps->take().empty());

  steps->deletes = false;
  EXPECT_FALSE(progress_->advance(*steps));
  steps->take();
  EXPECT_TRUE(progress_->holdUntilWiped([&] { ran.push_back("first"); }));
  EXPECT_TRUE(progress_->holdUntilWiped([&] { ran.push_back("second"); }));
  EXPECT_EQ(steps->take(), (std::vector<std::string>{"delete, made by " + X, "delete, made by " + X}))
      << "each use tried the wipe again";
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(progress_->holdsUploads());

  steps->deletes = true;
  EXPECT_FALSE(progress_->holdUntilWiped([&] { ran.push_back("third"); }))
      << "the wipe succeeded at this use: it goes on at once";
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(steps->take()[2], "in force " + X + ", cleared") << "the follow-ups before what waited";
  EXPECT_EQ(progress_->stage(), Stage::kSettled);
}

// Past the bound what comes is dropped (counted once); a newer reset drops
// what waited for the older one's wipe: it was logged before the newer
// reset, which would wipe it.
TEST_F(ResetProgressTest, WhatWaitsIsBoundedAndANewerResetDropsIt) {
  RecordingResetSteps steps;
  steps.deletes = false;
  ASSERT_TRUE(progress_->begin(X));
  EXPECT_FALSE(progress_->advance(steps));
  int ran = 0;
  for (size_t i = 0; i < kGWLMaxCallsHeldByReset + 5; ++i) {
    EXPECT_TRUE(progress_->holdUntilWiped([&] { ++ran; }));
  }
  steps.deletes = true;
  EXPECT_TRUE(progress_->retry(steps));
  EXPECT_EQ(ran, static_cast<int>(kGWLMaxCallsHeldByReset));

  steps.deletes = false;
  ASSERT_TRUE(progress_->begin(X));
  EXPECT_FALSE(progress_->advance(steps));
  EXPECT_TRUE(progress_->holdUntilWiped([&] { ran += 1000; }));
  ASSERT_TRUE(progress_->begin(Y));
  steps.deletes = true;
  EXPECT_TRUE(progress_->advance(steps));
  EXPECT_EQ(ran, static_cast<int>(kGWLMaxCallsHeldByReset)) << "the call held for the older reset was dropped";
  EXPECT_TRUE(fs::exists(record(kGWLResetRecordSpare)));
  EXPECT_FALSE(fs::exists(record(X)));
  EXPECT_FALSE(fs::exists(record(Y)));
}

}  // namespace
