// What the per-event reads rest on: the indexes a database of the previous
// schema gains on opening, and the values the database keeps (row counts for
// the limit deletions, the newest raw event's and bundle's times, what is
// real-time), which must answer what the statements they replace answer
// whatever the writes before them did: its own, rolled back or not, and
// those made through the store behind its back.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DatabaseTestSupport.h"
#include "StatementRecorder.h"
#include "analytics/foundation/core/GWLDataAdditions.h"
#include "analytics/foundation/storage/GWLRawEventData.h"
#include "analytics/foundation/values/GWLConditionalUserProperty.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/NANO.h"

namespace kept_values_test {
namespace {

namespace fs = std::filesystem;
using database_test::rawSQL;

// The fixed time the clock is set to before each test; every timestamp below is an offset from it.
// For example, kNow - 7200 lies two hours before it, so it falls outside the 3600 passed to the
// stale deletions, while kNow - 1000 falls inside.
constexpr double kNow = 1'700'000'000.0;

// Builds a "level_up"-style event with origin "app" at the given time, with no parameters and
// default value limits; insert() and the older-schema rows both start from it.
std::shared_ptr<GWLEvent> event(const std::string& name, double timestamp) {
  return GWLEvent::initWithOrigin("app", false, name, timestamp, 0, platform::Dictionary{}, GWLValueLimits{});
}

// Adds helpers that read each table twice: once through the database's own kept values and once
// straight through its sqlite store. Every expectation compares the two answers. database_,
// clock_, path(), open() and setSettings() come from DatabaseTest.
class KeptValuesTest : public database_test::DatabaseTest {
 protected:
  // The clock is pinned after the base setup, so currentDayIndex and the stale cut-offs are the
  // same on every run.
  void SetUp() override {
    DatabaseTest::SetUp();
    clock_->setNow(kNow);
  }
  // Every test calls open() before the first use.
  GWLDatabase& db() { return *database_; }

  // Row ids in ascending order, read straight from the table. The name is pasted into the SQL, so
  // it is only given fixed table names. A failed query records a non-fatal failure and yields an
  // empty list.
  std::vector<int64_t> rowIDs(const std::string& table = "raw_events") {
    std::vector<int64_t> ids;
    auto rows = db().sqliteStore()->recordsForQuery("SELECT rowid FROM " + table + " ORDER BY rowid", {});
    EXPECT_TRUE(rows);
    // value_or keeps the loop valid when the query failed, so the caller compares an empty list
    // instead of crashing.
    for (const auto& row : rows.value_or(std::vector<platform::Dictionary>{})) ids.push_back(*row.at("rowid").intValue());
    return ids;
  }
  // The newest raw-event time as the table says it.
  std::optional<double> tableMax() {
    // MAX over an empty table is NULL, which comes back as no number; the helper turns that into
    // nullopt, the same answer queryLatestRawEventTime gives for no raw events.
    platform::Error error;
    auto max = db().sqliteStore()->numberForQuery("SELECT MAX(timestamp) FROM raw_events", {}, &error);
    // An error with an empty domain means the query did not fail.
    EXPECT_TRUE(error.domain.empty()) << error.toString();
    return max ? max->numberValue() : std::nullopt;
  }
  void insert(double timestamp, bool realtime = false) {
    // Each row gets metadata fingerprint 7. An ASSERT inside a helper returns only from the
    // helper, so the calling test goes on after a failed insert.
    ASSERT_TRUE(db().insertRawEvent(event("level_up", timestamp), 7, realtime));
  }
  void queue(double endTimestamp, bool realtime = false) {
    auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
    NANOSetString(bundle, GWLPBMeasurementBundle::Field::app_id, "1:123:ios:abc");
    // The end time is stored in the bundle in thousandths. For example, kNow - 200 becomes
    // 1699999800000.
    NANOSetInt64(bundle, GWLPBMeasurementBundle::Field::end_timestamp, static_cast<int64_t>(endTimestamp * 1000));
    ASSERT_TRUE(db().insertBundle(*bundle, realtime));
  }
  // A statement's number through the store, as the database ran it before it kept the value.
  std::optional<double> statement(const std::string& sql) {
    platform::Error error;
    // Runs the SQL straight through the store, bypassing whatever value the database keeps for it.
    auto number = db().sqliteStore()->numberForQuery(sql, {}, &error);
    EXPECT_TRUE(error.domain.empty()) << error.toString();
    return number ? number->numberValue() : std::nullopt;
  }
  // The upload schedule's reads against the statements they replace.
  void expectScheduleReadsAsTheirStatements() {
    // Maps a statement's 0 to false and anything else to true. A missing number counts as -1, and
    // so as true. For example, "max(rowid) IS NULL" on an empty queue gives 1, which matches
    // isQueuedBundleTableEmpty answering true.
    const auto flag = [&](const std::string& sql) { return statement(sql).value_or(-1) != 0; };
    // One error is shared by all six reads and checked only at the end, so a failure set by any
    // one of them fails the check.
    platform::Error error;
    EXPECT_EQ(db().isQueuedBundleTableEmpty(&error), flag("SELECT max(rowid) IS NULL FROM queue"));
    EXPECT_EQ(db().isRawEventsTableEmpty(&error), flag("SELECT max(rowid) IS NULL FROM raw_events"));
    EXPECT_EQ(db().containsRealtimeBundlesWithError(&error),
              flag("SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)"));
    EXPECT_EQ(db().containsRealtimeRawEventsWithError(&error),
              flag("SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)"));
    // Both sides are optional<double>, so an empty queue must give nullopt from both.
    EXPECT_EQ(db().queryLatestBundleTime(&error), statement("SELECT MAX(bundle_end_timestamp) FROM queue"));
    EXPECT_EQ(db().queryLatestRawEventTime(&error), tableMax());
    EXPECT_TRUE(error.domain.empty()) << "an empty table is no failure: " << error.toString();
  }
  // Transactions that write and then answer false: nothing they did stays.
  void rolledBack(const std::function<void()>& writes) {
    // Returning false makes performTransaction roll back and answer false. Writes inside may still
    // use EXPECT, and their effects must not survive.
    EXPECT_FALSE(db().performTransaction([&] {
      writes();
      return false;
    }));
  }
  // The limit deletion against the statement it replaces ("rowid IN (SELECT
  // rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)" with
  // maxEventsStored - 1), run first on the same rows and rolled back.
  void expectLimitDeletionAsThePreviousStatement(int maxStored) {
    // The setting only drives deleteRawEventsOverAbsoluteLimit; the older statement below takes
    // its offset from maxStored directly.
    setSettings({{kGWLSettingMaxEventsStored, std::to_string(maxStored)}});
    std::optional<int64_t> expected;
    std::vector<int64_t> expectedLeft;
    rolledBack([&] {
      // LIMIT -1 means no limit in SQLite, so this deletes every row past the newest maxStored - 1
      // by row id. With 14 rows and a limit of 10, the offset is 9: nine rows stay and five go.
      // std::max clamps the offset at 0, so limits of 1 and 0 both delete every row.
      expected = db().sqliteStore()->deleteRecordsFromTableWithName(
          "raw_events", "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
          {int64_t{std::max(maxStored - 1, 0)}});
      // Taken inside the transaction, before the rollback restores the rows, so it lists exactly
      // what the older statement left.
      expectedLeft = rowIDs();
    });
    // A failed deletion yields no count; ASSERT stops here rather than dereferencing it.
    ASSERT_TRUE(expected);
    EXPECT_EQ(db().deleteRawEventsOverAbsoluteLimit(), *expected);
    EXPECT_EQ(rowIDs(), expectedLeft);
    // The deletion must also bring the kept newest time back in line with what the table now
    // holds.
    EXPECT_EQ(db().queryLatestRawEventTime(), tableMax());
  }
};

// ---------------------------------------------------------------------------
// A database of the previous schema

TEST_F(KeptValuesTest, PreviousSchemaGainsTheIndexesAndTheQueuesRefusalColumns) {
  // rawSQL writes the file before the database ever opens it, so the directory has to exist first.
  fs::create_directories(fs::path(path()).parent_path());
  // The tables as the previous version leaves them, with rows.
  auto stored = event("level_up", kNow - 10)->protoEvent();
  // The name field is cleared before serializing, because the name has its own column in
  // raw_events; only the rest goes into the data blob.
  NANOClearField(stored, GWLPBEvent::Field::name);
  const std::vector<uint8_t> bytes = *stored->protoBuffer();
  std::string blob;
  // Hex-encodes the bytes for an X'..' literal: high nibble first, two uppercase digits per byte.
  // For example, 0x5A becomes "5A".
  for (uint8_t byte : bytes) {
    static const char* digits = "0123456789ABCDEF";
    blob += digits[byte >> 4];
    blob += digits[byte & 15];
  }
  // The older schema has no indexes, no refusal columns on queue and no reset_app_instance_id on
  // app_metadata. Its rows are: raw events 3 (real-time, kNow-10) and 8 (kNow-20), one bundle at
  // kNow-30, one property waiting on "upgrade", and two subscriptions.
  rawSQL(path(),
         "CREATE TABLE app_metadata ( last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp REAL NOT NULL, "
         "last_bundle_start_timestamp REAL, day INTEGER, daily_conversions_count INTEGER, daily_events_count INTEGER, "
         "daily_public_events_count INTEGER, daily_error_events_count INTEGER, remote_config_data BLOB, "
         "remote_config_timestamp REAL, daily_real_time_conversion_events_count INTEGER, last_delivery_index INTEGER, "
         "daily_real_time_dcu_events_count INTEGER);"
         "CREATE TABLE raw_events_metadata ( metadata_fingerprint INTEGER NOT NULL PRIMARY KEY, metadata BLOB NOT "
         "NULL);"
         "CREATE TABLE raw_events ( name TEXT NOT NULL, timestamp REAL NOT NULL, metadata_fingerprint INTEGER NOT "
         "NULL, data BLOB NOT NULL, is_realtime INTEGER);"
         "CREATE TABLE events ( name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, current_bundle_count "
         "INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL, last_bundled_timestamp REAL, "
         "last_sampled_complex_event_id INTEGER, last_sampling_rate INTEGER, last_exempt_from_sampling INTEGER, "
         "last_bundled_day INTEGER, current_session_count INTEGER);"
         "CREATE TABLE user_attributes ( name TEXT NOT NULL PRIMARY KEY, set_timestamp REAL NOT NULL, value BLOB NOT "
         "NULL, origin TEXT);"
         "CREATE TABLE queue ( data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, is_realtime INTEGER, "
         "retry_count INTEGER);"
         "CREATE TABLE event_filters ( audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, event_name TEXT NOT "
         "NULL, data BLOB NOT NULL, session_scoped INTEGER, PRIMARY KEY (audience_id, filter_id));"
         "CREATE TABLE property_filters ( audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, property_name TEXT "
         "NOT NULL, data BLOB NOT NULL, session_scoped INTEGER, PRIMARY KEY (audience_id, filter_id));"
         "CREATE TABLE audience_filter_values ( audience_id INTEGER NOT NULL PRIMARY KEY, current_results BLOB, "
         "previous_results BLOB);"
         "CREATE TABLE purchase_transactions ( fingerprint TEXT NOT NULL PRIMARY KEY);"
         "CREATE TABLE subscriptions ( subscription_id TEXT NOT NULL PRIMARY KEY);"
         "CREATE TABLE conditional_properties ( name TEXT NOT NULL PRIMARY KEY, origin TEXT NOT NULL, value BLOB NOT "
         "NULL, creation_timestamp REAL NOT NULL, active INTEGER NOT NULL, trigger_timeout REAL NOT NULL, "
         "triggered_timestamp REAL NOT NULL, time_to_live REAL NOT NULL, trigger_event_name TEXT, timed_out_event "
         "BLOB, triggered_event BLOB, expired_event BLOB);"
         "CREATE TABLE main_event_params ( event_id INTEGER NOT NULL PRIMARY KEY, children_to_process INTEGER NOT "
         "NULL, main_event BLOB NOT NULL);"
         "CREATE TABLE odm_values ( name TEXT NOT NULL PRIMARY KEY, set_timestamp REAL NOT NULL, value TEXT NOT "
         "NULL);"
         "INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) VALUES (1, 4, 0);"
         "INSERT INTO raw_events (rowid, name, timestamp, metadata_fingerprint, data, is_realtime) VALUES "
         "(3, 'level_up', " + std::to_string(kNow - 10) + ", 7, X'" + blob + "', 1), (8, 'level_up', " +
             std::to_string(kNow - 20) + ", 7, X'" + blob + "', 0);"
             "INSERT INTO queue (data, bundle_end_timestamp, is_realtime) VALUES (X'00', " +
             std::to_string(kNow - 30) + ", 0);"
             "INSERT INTO conditional_properties VALUES ('plan', 'app', 'pro', 1, 0, 60, 0, 60, 'upgrade', NULL, "
             "NULL, NULL);"
             "INSERT INTO subscriptions VALUES ('s1'), ('s2');");
  // A snapshot of every table's definition, taken with the sqlite3 shell before the database opens
  // the file, so it can be compared after opening.
  const std::string tables = "SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name";
  auto before = database_test::shell("sqlite3 -batch '" + path() + "' \"" + tables + "\"");

  platform::Error error;
  // Opening is what brings the file up to the current schema.
  ASSERT_TRUE(open(&error)) << error.toString();
  // sql IS NOT NULL leaves out the automatic indexes SQLite makes for primary keys, so only
  // indexes created explicitly are listed.
  auto indexes = db().sqliteStore()->recordsForQuery(
      "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name", {});
  ASSERT_TRUE(indexes);
  std::vector<std::string> named;
  // Each index is named as "table.index", in index-name order, so the list compares as one vector.
  for (const auto& row : *indexes) named.push_back(*row.at("tbl_name").stringValue() + "." + *row.at("name").stringValue());
  // Exactly these four indexes, and no others.
  EXPECT_EQ(named, (std::vector<std::string>{"conditional_properties.conditional_properties_waiting",
                                             "queue.queue_bundle_end_timestamp", "queue.queue_realtime",
                                             "raw_events.raw_events_realtime"}));
  // The tables are as they were (an older version validates them as before:
  // the queue's refusal columns and the reset's recorded ID are nullable
  // columns it does not know), and so are their rows.
  db().sqliteStore()->closeDatabase();
  std::string expected = before;
  const std::string queueEnd = "retry_count INTEGER)";
  ASSERT_NE(expected.find(queueEnd), std::string::npos);
  // The expected definitions are the snapshot with only the two refusal columns appended to queue.
  // The ASSERT_NE above keeps replace from being called with npos.
  expected.replace(expected.find(queueEnd), queueEnd.size(),
                   "retry_count INTEGER, too_large_refusals INTEGER, too_large_not_before REAL)");
  const std::string metadataEnd = "daily_real_time_dcu_events_count INTEGER)";
  ASSERT_NE(expected.find(metadataEnd), std::string::npos);
  // The same for app_metadata: only reset_app_instance_id is appended; every other definition must
  // match the snapshot byte for byte.
  expected.replace(expected.find(metadataEnd), metadataEnd.size(),
                   "daily_real_time_dcu_events_count INTEGER, reset_app_instance_id TEXT)");
  EXPECT_EQ(database_test::shell("sqlite3 -batch '" + path() + "' \"" + tables + "\""), expected);
  // Reopened on a file that is already current, to read the old rows back through the database.
  ASSERT_TRUE(open());
  auto raw = db().allRawEventsWithError();
  ASSERT_TRUE(raw && raw->size() == 2);
  // Row ids survive the upgrade unrenumbered, so the limit deletion and the bundling by maximum
  // row id still see the same order.
  EXPECT_EQ((*raw)[0]->rowID(), 3);
  EXPECT_EQ((*raw)[1]->rowID(), 8);
  // The newest time is row 3's kNow-10, although row 8 has the higher row id: the kept time
  // follows timestamps, not row ids.
  EXPECT_EQ(db().queryLatestRawEventTime(), kNow - 10);
  // Row 3 was inserted with is_realtime 1; the queue's only bundle was inserted with 0.
  EXPECT_EQ(db().containsRealtimeRawEventsWithError(), true);
  EXPECT_EQ(db().queryLatestBundleTime(), kNow - 30);
  EXPECT_EQ(db().containsRealtimeBundlesWithError(), false);
  // The waiting property is still found by its trigger event name after opening.
  auto waiting = db().conditionalUserPropertiesWithCondition("active=0 and trigger_event_name=?", {"upgrade"});
  ASSERT_TRUE(waiting && waiting->size() == 1);
  EXPECT_EQ(waiting->front()->name, "plan");
  // 4 is the last_bundle_index written into app metadata row 1.
  EXPECT_EQ(db().queryAppMetadata()->lastBundleIndex(), 4);
  EXPECT_EQ(rowIDs("subscriptions"), (std::vector<int64_t>{1, 2}));
  // integrity_check prints exactly "ok" when it finds no problem.
  EXPECT_EQ(database_test::shell("sqlite3 -batch '" + path() + "' 'PRAGMA integrity_check'"), "ok\n");
}

// ---------------------------------------------------------------------------
// The raw-event limit

// Each case stores `rows` raw events with a gap before each (stale rows
// deleted through the database) after two that bundling took, the first of
// them dated newest when asked, runs `before`, and compares the deletion with
// the previous statement; then once more with more rows, after reopening.
TEST_F(KeptValuesTest, LimitDeletionDeletesWhatThePreviousStatementDeletes) {
  // Each case has the number of kept rows, the limit, whether the first kept row carries the
  // newest time, and an optional write run before the comparison.
  struct Case {
    const char* what;
    int rows;
    int maxStored;
    bool oldestIsNewest = false;
    std::function<void()> before = nullptr;
  };
  // For example, "at the limit" has 10 rows and a limit of 10, giving offset 9, so one row goes;
  // "above the limit" has 14 rows, so five go.
  const std::vector<Case> cases = {
      {"below the limit", 4, 10},
      {"one fewer than the limit: all stay", 9, 10},
      {"at the limit: the oldest goes", 10, 10},
      {"above the limit: all older ones go", 14, 10},
      {"a limit of one keeps none", 5, 1},
      {"a limit of zero keeps none", 5, 0},
      {"the oldest is the newest in time", 10, 10, true},
      {"after rolled-back inserts", 10, 10, false,
       [this] {
         rolledBack([&] {
           for (int i = 0; i < 3; ++i) insert(kNow + i);
         });
       }},
      {"after a rolled-back deletion", 10, 10, false,
       [this] {
         setSettings({{kGWLSettingMaxEventsStored, "2"}});
         // A limit of 2 gives offset 1 on 10 rows, so 9 rows are deleted inside the rolled-back
         // transaction. The kept count must come back to 10 afterwards.
         rolledBack([&] { EXPECT_EQ(db().deleteRawEventsOverAbsoluteLimit(), 9); });
       }},
      {"after the limit deleted and the store grew again", 12, 10, false,
       [this] {
         setSettings({{kGWLSettingMaxEventsStored, "10"}});
         // 12 rows with a limit of 10 loses 3, leaving 9. The two inserts that follow make 11, so
         // the later comparison expects two more deletions.
         EXPECT_EQ(db().deleteRawEventsOverAbsoluteLimit(), 3);
         insert(kNow - 1);
         insert(kNow - 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case reopens and resets the database, so no case sees rows or kept values left by the
    // one before.
    ASSERT_TRUE(open());
    ASSERT_TRUE(db().reset());
    setSettings({{kGWLSettingMaxQueueTime, "3600000"}});
    // Two rows that the deleteRawEventsWithMaxRowID(2) below removes as if bundled; the row ids
    // after reset must be 1 and 2 for that to hold.
    insert(kNow - 500);
    insert(kNow - 500);
    for (int i = 0; i < c.rows; ++i) {
      insert(kNow - 7200);  // stale
      // Each kept row follows a stale one, so the deletions leave gaps between row ids. With
      // oldestIsNewest, the lowest kept row id carries the newest time, kNow + 100.
      insert(i == 0 && c.oldestIsNewest ? kNow + 100 : kNow - 1000 + i);
    }
    ASSERT_TRUE(db().deleteRawEventsWithMaxRowID(2));
    // Removes the kNow - 7200 rows. For example, with 4 rows, ids 3 to 10 were written
    // alternately, and 4, 6, 8 and 10 are left.
    ASSERT_TRUE(db().deleteStaleRawEventsDataOlderThanMaxAge(3600));
    ASSERT_EQ(rowIDs().size(), static_cast<size_t>(c.rows));
    if (c.before) c.before();
    expectLimitDeletionAsThePreviousStatement(c.maxStored);
    // After the deletion at most maxStored - 1 rows remain, which is within the older statement's
    // offset, so a second call finds nothing to delete.
    EXPECT_EQ(db().deleteRawEventsOverAbsoluteLimit(), 0) << "nothing more goes";

    // Three more rows, then a reopen, so the limit is checked against values the database rebuilds
    // from the file rather than ones it kept while open.
    for (int i = 0; i < 3; ++i) insert(kNow - 2);
    ASSERT_TRUE(open());
    expectLimitDeletionAsThePreviousStatement(c.maxStored);
  }
}

// The subscriptions and purchases keep their newest 1000 the same way.
TEST_F(KeptValuesTest, SubscriptionsKeepTheNewestThousand) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(db().performTransaction([&] {
    for (int i = 0; i < 1003; ++i) {
      // Stops and rolls back on a failed insert or on a duplicate, both of which answer something
      // other than true.
      if (db().insertIfNotDuplicateSubscriptionID("s" + std::to_string(i)) != true) return false;
    }
    return true;
  }));
  // The rolled-back deletion still reports 3, and the count afterwards is 1003 again.
  rolledBack([&] { EXPECT_EQ(db().deleteSubscriptionsOverLimit(), 3); });
  EXPECT_EQ(rowIDs("subscriptions").size(), 1003u);
  EXPECT_EQ(db().deleteSubscriptionsOverLimit(), 3);
  // The three oldest by row id, 1 to 3, are the ones that go.
  EXPECT_EQ(rowIDs("subscriptions").front(), 4);
  EXPECT_EQ(rowIDs("subscriptions").size(), 1000u);
  EXPECT_EQ(db().deleteSubscriptionsOverLimit(), 0);
}

// ---------------------------------------------------------------------------
// The newest raw-event time

TEST_F(KeptValuesTest, NewestRawEventTimeFollowsEveryWrite) {
  // Each step writes and then compares the kept newest time, and the table's own MAX, against the
  // expected value.
  ASSERT_TRUE(open());
  setSettings({{kGWLSettingMaxQueueTime, "3600000"}});
  struct Step {
    const char* what;
    std::function<void()> write;
    std::optional<double> newest;
  };
  const std::vector<Step> steps = {
      {"no raw events", [] {}, std::nullopt},
      {"a first one", [this] { insert(kNow - 100); }, kNow - 100},
      {"an older one", [this] { insert(kNow - 200); }, kNow - 100},
      {"a newer one, rolled back", [this] { rolledBack([&] { insert(kNow); }); }, kNow - 100},
      {"the newest rewritten older",
       [this] {
         // Rewrites row 1, the first insert, to kNow - 300, below row 2's kNow - 200. The kept
         // newest time therefore has to fall, not only rise with new writes.
         auto rewritten = GWLRawEventData::initWithRawEvent(event("level_up", kNow - 300), 1, 7);
         EXPECT_TRUE(db().updateRawEvent(rewritten));
       },
       kNow - 200},
      {"a future one", [this] { insert(kNow + 7200); }, kNow + 7200},
      {"the future one gone as stale",
       [this] { EXPECT_TRUE(db().deleteStaleRawEventsDataOlderThanMaxAge(3600)); }, kNow - 200},
      {"older ones gone by row id",
       [this] {
         insert(kNow - 50);
         EXPECT_TRUE(db().deleteRawEventsWithMaxRowID(1));
       },
       kNow - 50},
      {"the newest gone by row id", [this] { EXPECT_TRUE(db().deleteRawEventsWithMaxRowID(4)); },
       std::nullopt},
      {"reset", [this] {
         insert(kNow);
         // The insert just before reset checks that reset clears the kept time too, not only the
         // table.
         EXPECT_TRUE(db().reset());
       },
       std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    platform::Error error;
    EXPECT_EQ(db().queryLatestRawEventTime(&error), step.newest);
    // An empty table answers nullopt with no error set.
    EXPECT_TRUE(error.domain.empty()) << "no raw events is no failure";
    EXPECT_EQ(tableMax(), step.newest);
  }
}

// A bundling pass that takes every stored raw event deletes them without
// visiting a row: its statements take the same steps for ten rows as for a
// thousand. One that leaves rows behind walks the rows that go.
TEST_F(KeptValuesTest, TakingEveryRawEventVisitsNoRow) {
  ASSERT_TRUE(open());
  setSettings({{kGWLSettingMaxQueueTime, "3600000"}});
  // The steps of the deletion of the rows up to `upTo` of `rows` stored.
  const auto steps = [&](int rows, int64_t upTo) {
    EXPECT_TRUE(db().reset());
    // Times run from kNow minus the row count upward, so even 1000 rows stay inside the hour.
    for (int i = 0; i < rows; ++i) insert(kNow - rows + i, i % 7 == 0);
    database_test::StatementRecorder recorder(db().sqliteStore()->sqliteHandle());
    EXPECT_TRUE(db().deleteRawEventsWithMaxRowID(upTo));
    int total = 0;
    for (const auto& [sql, run] : recorder.take()) total += run;
    expectScheduleReadsAsTheirStatements();
    // std::min handles INT64_MAX: deleting up to it leaves no rows.
    EXPECT_EQ(rowIDs().size(), static_cast<size_t>(rows - std::min<int64_t>(upTo, rows)));
    return total;
  };
  // Taking every row must cost the same for 10 rows as for 1000, whether the bound is the last row
  // id or INT64_MAX.
  EXPECT_EQ(steps(10, 10), steps(1000, 1000));
  EXPECT_EQ(steps(10, INT64_MAX), steps(1000, INT64_MAX));
  // A pass that leaves one row behind costs more with more rows, which shows the recorder does
  // count visited rows, so the equalities above mean something.
  EXPECT_GT(steps(1000, 999), steps(10, 9)) << "the measure sees rows visited";
}

// ---------------------------------------------------------------------------
// The upload schedule's reads

TEST_F(KeptValuesTest, ScheduleReadsAnswerAsTheStatementsTheyReplace) {
  ASSERT_TRUE(open());
  setSettings({{kGWLSettingMaxQueueTime, "3600000"}});
  struct Step {
    const char* what;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"an empty database", [] {}},
      {"a raw event", [this] { insert(kNow - 300); }},
      {"a real-time raw event", [this] { insert(kNow - 400, true); }},
      {"a newer real-time raw event and bundle, rolled back",
       [this] {
         // The real-time rows are newer than everything kept; after the rollback, neither the
         // flags nor the newest times may keep them.
         rolledBack([&] {
           insert(kNow, true);
           queue(kNow, true);
         });
       }},
      {"a bundle and a newer real-time one",
       [this] {
         queue(kNow - 200);
         queue(kNow - 100, true);
       }},
      {"retries counted", [this] { EXPECT_TRUE(db().incrementRetryCounterForBundlesWithIDs({1, 2})); }},
      {"the real-time bundle sent", [this] { EXPECT_TRUE(db().deleteBundlesWithRowIDs({2})); }},
      {"the raw events bundled up to the real-time one", [this] { EXPECT_TRUE(db().deleteRawEventsWithMaxRowID(2)); }},
      {"every raw event bundled, rolled back",
       [this] { rolledBack([&] { EXPECT_TRUE(db().deleteRawEventsWithMaxRowID(INT64_MAX)); }); }},
      {"a future real-time bundle and raw event, then the stale data deleted",
       [this] {
         // Future rows are removed by the stale deletions below, so the real-time flags and newest
         // times must return to what remained before them.
         queue(kNow + 7200, true);
         insert(kNow + 7200, true);
         EXPECT_TRUE(db().deleteStaleBundlesOlderThanMaxAge(3600));
         EXPECT_TRUE(db().deleteStaleRawEventsDataOlderThanMaxAge(3600));
       }},
      {"the oldest raw event, real-time, gone to the limit",
       [this] {
         // Clears the raw events first, so the two inserts are the only rows. A limit of 2 gives
         // offset 1, which deletes the older row id: the real-time one. The flag must then turn
         // false.
         ASSERT_TRUE(db().deleteRawEventsWithMaxRowID(100));
         insert(kNow - 50, true);
         insert(kNow - 60);
         setSettings({{kGWLSettingMaxQueueTime, "3600000"}, {kGWLSettingMaxEventsStored, "2"}});
         EXPECT_EQ(db().deleteRawEventsOverAbsoluteLimit(), 1);
       }},
      {"the last bundle sent", [this] { EXPECT_TRUE(db().deleteBundlesWithRowIDs({1})); }},
      {"real-time rows written through the store",
       [this] {
         // Rows written through the store, bypassing the database's own methods; the kept values
         // must still reflect them.
         GWLSqliteStore& store = *db().sqliteStore();
         ASSERT_TRUE(store.upsertRecord({{"data", platform::Bytes{1}}, {"bundle_end_timestamp", kNow + 5.0},
                                         {"is_realtime", int64_t{1}}},
                                        "queue"));
         ASSERT_TRUE(store.upsertRecord({{"name", "n"}, {"timestamp", kNow + 5.0}, {"metadata_fingerprint", int64_t{7}},
                                         {"data", platform::Bytes{1}}, {"is_realtime", int64_t{1}}},
                                        "raw_events"));
       }},
      {"the tables emptied through the store",
       [this] {
         ASSERT_TRUE(db().sqliteStore()->executeSQL("DELETE FROM queue"));
         ASSERT_TRUE(db().sqliteStore()->executeSQL("DELETE FROM raw_events"));
       }},
      {"rows again, then reopened",
       [this] {
         queue(kNow - 10, true);
         insert(kNow - 20, true);
         // Reopening rebuilds the kept values from the file.
         ASSERT_TRUE(open());
       }},
      {"reset", [this] { EXPECT_TRUE(db().reset()); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    expectScheduleReadsAsTheirStatements();
  }
}

// ---------------------------------------------------------------------------
// What an event's transaction reads

class EventWriteKeptValuesTest : public KeptValuesTest {
 protected:
  // The on-device value names read by key. odm1_group_id is missing until a row for it is written
  // behind the database's back.
  static constexpr const char* kODMNames[] = {"odm1_value", "odm1_session_value", "odm2_value", "odm1_group_id"};
  // Aggregate names covering a row that reads back ("level_up"), one that is absent or present
  // depending on the step ("other"), and one later stored with a lifetime count of -1 ("broken").
  static constexpr const char* kAggregateNames[] = {"level_up", "other", "broken"};
  // The bytes the metadata check stores; written in hex, they are the X'...' literal in that
  // check.
  const std::vector<uint8_t> metadata_ = {0x08, 0x01, 0x52, 0x03, 'i', 'o', 's'};

  std::vector<platform::Dictionary> select(const std::string& sql, const platform::Array& values = {}) {
    auto rows = db().sqliteStore()->recordsForQuery(sql, values);
    EXPECT_TRUE(rows) << sql;
    return rows.value_or(std::vector<platform::Dictionary>{});
  }
  // Property writes go through updateUserAttribute at kNow unless a time is given.
  void property(const std::string& name, const GWLValue& value, double timestamp = kNow) {
    ASSERT_TRUE(db().updateUserAttribute(GWLUserAttribute::initWithOrigin("app", name, value, timestamp)));
  }
  void conditional(const std::string& name) {
    auto property = std::make_shared<GWLConditionalUserProperty>();
    property->name = name;
    property->origin = "app";
    property->value = GWLValue::initWithInt64(1);
    property->creationTimestamp = kNow;
    property->triggerEventName = "upgrade";
    property->triggerTimeout = 60;
    property->timeToLive = 60;
    ASSERT_TRUE(db().updateConditionalUserProperty(property));
  }
  void behind(const std::string& sql) { ASSERT_TRUE(db().sqliteStore()->executeSQL(sql)) << sql; }

  // Each read of an event's transaction against the statement it replaces.
  void expectEventWriteReadsAsTheirStatements() {
    // The daily counts: the app metadata row's columns; a NULL day is today's.
    auto row = select("SELECT * FROM app_metadata WHERE rowid = ?", {"1"});
    platform::Error error;
    auto counts = db().dailyCounts(&error);
    // Counts come back exactly when app metadata row 1 exists; otherwise the error must carry the
    // message checked below.
    ASSERT_EQ(counts.has_value(), !row.empty()) << error.toString();
    if (counts) {
      // A column that is missing or NULL reads as the fallback. The day falls back to the current
      // day index, which changes when the clock moves a day.
      const auto column = [&](const char* name, int64_t fallback) {
        auto found = row.front().find(name);
        return found == row.front().end() || found->second.isNull() ? fallback : *found->second.intValue();
      };
      EXPECT_EQ(counts->day(), column("day", db().currentDayIndex()));
      EXPECT_EQ(counts->conversionsCount(), column("daily_conversions_count", 0));
      EXPECT_EQ(counts->allEventsCount(), column("daily_events_count", 0));
      EXPECT_EQ(counts->publicEventsCount(), column("daily_public_events_count", 0));
      EXPECT_EQ(counts->errorEventsCount(), column("daily_error_events_count", 0));
      EXPECT_EQ(counts->realtimeCount(), column("daily_real_time_conversion_events_count", 0));
      EXPECT_EQ(counts->dcuRealtimeCount(), column("daily_real_time_dcu_events_count", 0));
    } else {
      EXPECT_EQ(error.description, "App metadata row is missing");
    }

    // The user properties: the first 1000 rows by row id (those that read
    // back as properties), and "_npa" by its key.
    const auto asStored = [](const GWLUserAttribute& attribute) {
      // Both sides are compared as the description of each column's value, so a value read back
      // with another type or number does not pass as equal.
      return platform::Object(attribute.name()).description() + " " + platform::Object(attribute.origin()).description() + " " +
             GWLDatabase::objectForColumn(attribute.value()).description() + " " +
             platform::Object(attribute.lastSetTimestamp()).description();
    };
    const auto asRead = [](const platform::Dictionary& row) {
      return row.at("name").description() + " " + row.at("origin").description() + " " +
             row.at("value").description() + " " + row.at("set_timestamp").description();
    };
    platform::Error attributesError;
    auto attributes = db().userAttributesIncludingInternal(true, &attributesError);
    ASSERT_TRUE(attributes);
    std::vector<std::string> kept;
    for (const auto& attribute : *attributes) kept.push_back(asStored(*attribute));
    std::vector<std::string> read;
    // The first 1000 rows by row id, minus those whose value is a blob; these are the rows that
    // read back as properties.
    for (const auto& row : select("SELECT * FROM (SELECT name, origin, value, set_timestamp FROM user_attributes "
                                  "ORDER BY rowid LIMIT 1000) WHERE typeof(value) != 'blob'")) {
      read.push_back(asRead(row));
    }
    EXPECT_EQ(kept, read);
    // The read's error must be set exactly when one of those first 1000 rows holds a blob value.
    EXPECT_EQ(attributesError.domain.empty(),
              statement("SELECT count(1) FROM (SELECT value FROM user_attributes ORDER BY rowid LIMIT 1000) WHERE "
                        "typeof(value) = 'blob'") == 0)
        << "a row that reads as no property leaves its error";
    // "_npa" is found by its key even when it lies beyond the first 1000 rows.
    auto npa = db().userAttributeWithName("_npa");
    auto npaRow = select("SELECT name, origin, value, set_timestamp FROM user_attributes WHERE name = ?", {"_npa"});
    ASSERT_EQ(npa != nullptr, !npaRow.empty());
    if (npa) {
      EXPECT_EQ(asStored(*npa), asRead(npaRow.front()));
    }

    // The on-device values: the rows by their keys.
    for (const char* name : kODMNames) {
      auto rows = select("SELECT rowid, * FROM odm_values WHERE name = ?", {name});
      // The value read must equal the whole row, row id included, or be nullopt when there is no
      // row.
      EXPECT_EQ(db().ODMValueWithName(name), rows.empty() ? std::nullopt : std::optional(rows.front())) << name;
    }

    // The metadata: stored once the insertion answers, whatever went before.
    auto fingerprint = db().insertIfNotExistsRawEventMetadataBytes(metadata_);
    EXPECT_EQ(fingerprint, static_cast<int64_t>(gwl_64LSBMD5(metadata_)));
    EXPECT_EQ(statement("SELECT EXISTS (SELECT 1 FROM raw_events_metadata WHERE metadata_fingerprint = " +
                        std::to_string(fingerprint.value_or(0)) + " AND metadata = X'08015203696F73')"),
              1);

    // The aggregates: whether the name's row reads back, failures as failures.
    for (const char* name : kAggregateNames) {
      platform::Error readError;
      auto aggregates = db().eventAggregatesWithName(name, &readError);
      const std::optional<bool> expected =
          aggregates ? std::optional(true) : readError.domain.empty() ? std::optional(false) : std::nullopt;
      EXPECT_EQ(db().hasEventAggregatesWithName(name), expected) << name;
    }

    // The conditional user properties: how many are stored.
    EXPECT_EQ(db().conditionalUserPropertyCount(), statement("SELECT count(1) FROM conditional_properties"));
  }
};

TEST_F(EventWriteKeptValuesTest, EventWriteReadsAnswerAsTheStatementsTheyReplace) {
  ASSERT_TRUE(open());
  struct Step {
    const char* what;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"a new database", [] {}},
      {"a day later, no day stored", [this] { clock_->setNow(kNow + 86400); }},
      {"the counters written",
       [this] { ASSERT_TRUE(db().updateDailyCounts(GWLDailyCounts(db().currentDayIndex(), 1, 7, 5, 1, 2, 1))); }},
      {"the configuration and bundle indexes written beside them",
       [this] {
         ASSERT_TRUE(db().updateRemoteConfigSuccessfulTimestamp(kNow));
         ASSERT_TRUE(db().updateAppMetadata(GWLAppMetadata::initWithLastBundleIndex(3, 1, kNow, kNow)));
       }},
      {"user properties, one rewritten",
       [this] {
         property("plan", *GWLValue::initWithString("pro"));
         property("_npa", GWLValue::initWithInt64(1));
         // A value and a time of -0.0, and a fractional time below, check that numbers read back
         // as they were written.
         property("score", GWLValue::initWithDouble(-0.0), -0.0);
         property("ratio", GWLValue::initWithDouble(1.0), kNow + 0.25);
         property("plan", *GWLValue::initWithString("max"));
       }},
      {"a user property deleted", [this] { ASSERT_TRUE(db().deleteUserAttributeWithName("score")); }},
      {"on-device values, one deleted",
       [this] {
         ASSERT_TRUE(db().updateODMValue("a", "odm1_value", kNow));
         ASSERT_TRUE(db().updateODMValue("b", "odm2_value", kNow));
         ASSERT_TRUE(db().updateODMValue("c", "odm1_value", kNow + 1));
         ASSERT_TRUE(db().deleteODMValueWithName("odm2_value"));
       }},
      {"aggregates and a conditional property",
       [this] {
         ASSERT_TRUE(db().updateEventAggregates(GWLEventAggregates::initWithName("level_up", 1, 1, 0, kNow)));
         conditional("plan");
         // Writing the same name twice must still leave one property counted.
         conditional("plan");
       }},
      {"all of it again, rolled back",
       [this] {
         // Touches every kind of value; after the rollback, each read must answer as it did before
         // the transaction.
         rolledBack([&] {
           EXPECT_TRUE(db().updateDailyCounts(GWLDailyCounts(db().currentDayIndex(), 9, 9, 9, 9, 9, 9)));
           property("theme", *GWLValue::initWithString("dark"));
           EXPECT_TRUE(db().deleteUserAttributeWithName("plan"));
           EXPECT_TRUE(db().updateODMValue("d", "odm1_group_id", kNow));
           EXPECT_TRUE(db().deleteRawEventMetadataWithMetadataFingerprint(static_cast<int64_t>(gwl_64LSBMD5(metadata_))));
           EXPECT_TRUE(db().updateEventAggregates(GWLEventAggregates::initWithName("other", 1, 1, 0, kNow)));
           EXPECT_TRUE(db().deleteAllEventAggregates());
           conditional("theme");
           EXPECT_TRUE(db().deleteConditionalUserPropertyWithName("plan"));
         });
       }},
      {"the metadata bundled away and unused metadata deleted",
       [this] {
         ASSERT_TRUE(db().deleteRawEventMetadataWithMetadataFingerprint(static_cast<int64_t>(gwl_64LSBMD5(metadata_))));
         ASSERT_TRUE(db().insertIfNotExistsRawEventMetadataBytes(metadata_));
         // No raw event uses the fingerprint, so it is deleted here, and the next check's
         // insertion has to store it once more.
         ASSERT_TRUE(db().deleteUnusedRawEventsMetadata());
       }},
      {"the aggregates snapshot taken, changed and restored",
       [this] {
         ASSERT_TRUE(db().createEventsSnapshotTable());
         ASSERT_TRUE(db().deleteAllEventAggregates());
         ASSERT_TRUE(db().updateEventAggregates(GWLEventAggregates::initWithName("other", 1, 1, 0, kNow)));
         // Restoring the snapshot must bring the aggregates back to what they were when it was
         // taken.
         ASSERT_TRUE(db().restoreFromEventsSnapshotTable());
       }},
      {"the conditional property removed", [this] { ASSERT_TRUE(db().deleteConditionalUserPropertyWithName("plan")); }},
      {"every table written behind the database's back",
       [this] {
         // A NULL day falls back to today; a daily count changed behind the database's back must
         // still be read.
         behind("UPDATE app_metadata SET day = NULL, daily_events_count = 40");
         behind("UPDATE user_attributes SET value = 0 WHERE name = '_npa'");
         behind("INSERT INTO odm_values (name, set_timestamp, value) VALUES ('odm1_group_id', 1, 'g')");
         behind("DELETE FROM raw_events_metadata");
         behind("INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) VALUES "
                "('broken', -1, 0, 0)");
         // A property row written directly to the table, which the conditional property count must
         // include.
         behind("INSERT INTO conditional_properties VALUES ('x', 'app', 1, 0, 0, 60, 0, 60, NULL, NULL, NULL, NULL)");
       }},
      {"more than 1000 user properties, \"_npa\" beyond them",
       [this] {
         ASSERT_TRUE(db().deleteUserAttributeWithName("_npa"));
         std::string values;
         // 1000 rows p0 to p999, with "_npa" written after them, so it lies beyond the first 1000
         // row ids.
         for (int i = 0; i < 1000; ++i) values += (i ? "," : "") + std::string("('p") + std::to_string(i) + "', 1, 'v', 'app')";
         behind("INSERT INTO user_attributes (name, set_timestamp, value, origin) VALUES " + values +
                ", ('_npa', 2, 1, 'app')");
       }},
      {"a row that reads as no user property",
       [this] { behind("UPDATE user_attributes SET value = X'00' WHERE name = 'p3'"); }},
      {"reopened", [this] { ASSERT_TRUE(open()); }},
      {"the app metadata row gone", [this] { behind("DELETE FROM app_metadata"); }},
      {"reset", [this] { ASSERT_TRUE(db().reset()); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    expectEventWriteReadsAsTheirStatements();
  }
}

}  // namespace
}  // namespace kept_values_test
