/*
 * Exercises the measurement database (GWLDatabase) against a real SQLite file, through the
 * MeasurementDatabaseTest fixture, whose fake clock is pinned to kNow. Each test opens the
 * database with open(), or first writes an older or broken file with rawSQL. It then drives the
 * database's own API and checks the outcome three ways: through the database's read methods,
 * through raw queries on sqliteStore(), or through the sqlite3 command-line shell. Settings are
 * changed with setSettings and time is moved with clock_. Log output is read by flushing monitor_
 * inside a ScopedCapture, because the monitor writes on its own queue. The event, bundle and hex
 * helpers build the inputs and the SQL blob literals.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>
#include <vector>

#include "DatabaseTestSupport.h"
#include "analytics/foundation/storage/GWLDatabaseRemoteConfigStore.h"
#include "analytics/foundation/storage/GWLRawEventData.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBEventParam.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/GWLPBMeasurementConfig.h"
#include "analytics/wire/NANO.h"
#include "platform/compression/Gzip.h"
#include "platform/core/Log.h"

namespace {

namespace fs = std::filesystem;
using database_test::rawSQL;
using database_test::shell;
using platform::Array;
using platform::Dictionary;
using platform::Object;

// Every stored timestamp in these tests is an offset from this value, in seconds, so day indexes
// and staleness checks come out the same on every run.
constexpr double kNow = 1'700'000'000.0;  // 2023-11-14 22:13:20 UTC

// Builds an event with the given origin (default "app"), a previous timestamp of 0 and default
// value limits, so callers only vary the name, the time and the parameters.
std::shared_ptr<GWLEvent> event(const std::string& name, double timestamp, const Dictionary& parameters = {},
                                const std::string& origin = "app") {
  return GWLEvent::initWithOrigin(origin, false, name, timestamp, 0, parameters, GWLValueLimits{});
}

// An empty appID, a zero endMillis or an empty padding leaves that field unset, which the
// queue-refusal cases depend on. Padding goes into app_version, so a test can grow a bundle to a
// known size, for example 280 characters.
std::shared_ptr<GWLPBMeasurementBundle> bundle(const std::string& appID, int64_t endMillis,
                                               const std::string& padding = "") {
  auto made = GWLPBMeasurementBundle::initWithMessageInfo();
  NANOSetInt32(made, 0, 1);
  if (!appID.empty()) NANOSetString(made, GWLPBMeasurementBundle::Field::app_id, appID);
  if (endMillis) NANOSetInt64(made, GWLPBMeasurementBundle::Field::end_timestamp, endMillis);
  if (!padding.empty()) NANOSetString(made, GWLPBMeasurementBundle::Field::app_version, padding);
  return made;
}

// Writes two uppercase hex digits per byte, high nibble first (a byte of 0x3A gives "3A"), so
// blobs can be spliced into SQL as X'...' literals.
std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Base fixture for every test below. SetUp runs the shared database setup first and then pins the
// clock, so anything the database derives from "now" starts at kNow.
class MeasurementDatabaseTest : public database_test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    clock_->setNow(kNow);
  }
  GWLDatabase& db() { return *database_; }
  // Returns -1 when the row count cannot be read, so a failed count never passes for an empty
  // table.
  int64_t count(const std::string& table) {
    return db().sqliteStore()->rowCountForTableWithName(table).value_or(-1);
  }
};

// ---------------------------------------------------------------------------
// Opening, schema and migration

TEST_F(MeasurementDatabaseTest, FreshDatabaseHasEveryTableAndColumn) {
  // Opening an absent file must create the full current schema, the single metadata row and WAL
  // journaling.
  ASSERT_TRUE(open());
  const std::string listing =
      "SELECT m.name || ':' || group_concat(p.name || ' ' || p.type, ', ') FROM sqlite_master m, "
      "pragma_table_info(m.name) p WHERE m.type = 'table' GROUP BY m.name ORDER BY m.name;";
  const std::string expected =
      "app_metadata:last_bundle_index INTEGER, last_bundle_end_timestamp REAL, last_bundle_start_timestamp REAL, "
      "day INTEGER, daily_conversions_count INTEGER, daily_events_count INTEGER, daily_public_events_count INTEGER, "
      "daily_error_events_count INTEGER, remote_config_data BLOB, remote_config_timestamp REAL, "
      "daily_real_time_conversion_events_count INTEGER, last_delivery_index INTEGER, "
      "daily_real_time_dcu_events_count INTEGER, reset_app_instance_id TEXT\n"
      "audience_filter_values:audience_id INTEGER, current_results BLOB, previous_results BLOB\n"
      "conditional_properties:name TEXT, origin TEXT, value BLOB, creation_timestamp REAL, active INTEGER, "
      "trigger_timeout REAL, triggered_timestamp REAL, time_to_live REAL, trigger_event_name TEXT, "
      "timed_out_event BLOB, triggered_event BLOB, expired_event BLOB\n"
      "event_filters:audience_id INTEGER, filter_id INTEGER, event_name TEXT, data BLOB, session_scoped INTEGER\n"
      "events:name TEXT, lifetime_count INTEGER, current_bundle_count INTEGER, last_fire_timestamp REAL, "
      "last_bundled_timestamp REAL, last_sampled_complex_event_id INTEGER, last_sampling_rate INTEGER, "
      "last_exempt_from_sampling INTEGER, last_bundled_day INTEGER, current_session_count INTEGER\n"
      "main_event_params:event_id INTEGER, children_to_process INTEGER, main_event BLOB\n"
      "odm_values:name TEXT, set_timestamp REAL, value TEXT\n"
      "property_filters:audience_id INTEGER, filter_id INTEGER, property_name TEXT, data BLOB, session_scoped INTEGER\n"
      "purchase_transactions:fingerprint TEXT\n"
      "queue:data BLOB, bundle_end_timestamp REAL, is_realtime INTEGER, retry_count INTEGER, too_large_refusals "
      "INTEGER, too_large_not_before REAL\n"
      "raw_events:name TEXT, timestamp REAL, metadata_fingerprint INTEGER, data BLOB, is_realtime INTEGER\n"
      "raw_events_metadata:metadata_fingerprint INTEGER, metadata BLOB\n"
      "subscriptions:subscription_id TEXT\n"
      "user_attributes:name TEXT, set_timestamp REAL, value BLOB, origin TEXT\n";
  // Runs the query in a separate sqlite3 process, so the check sees only what was committed to the
  // file and not the state of the database's open connection.
  const std::string command = "sqlite3 -batch '" + path() + "' \"" + listing + "\"";
  EXPECT_EQ(shell(command), expected);
  // A new file gets exactly one app_metadata row, at rowid 1, with zero indexes and zero
  // timestamps; the shell prints a REAL zero as 0.0.
  EXPECT_EQ(shell("sqlite3 -batch '" + path() +
                  "' 'SELECT rowid, last_bundle_index, last_delivery_index, last_bundle_start_timestamp, "
                  "last_bundle_end_timestamp FROM app_metadata'"),
            "1|0|0|0.0|0.0\n");
  // The journal mode is stored in the file itself, which is why an outside connection reports wal.
  EXPECT_EQ(shell("sqlite3 -batch '" + path() + "' 'PRAGMA journal_mode'"), "wal\n");
  // A second opening changes nothing.
  ASSERT_TRUE(open());
  EXPECT_EQ(shell(command), expected);
  // Reopening must not add a second metadata row; the database expects exactly one row.
  EXPECT_EQ(count("app_metadata"), 1);
}

// An old-schema file, with fewer columns, an INTEGER timestamp column and no metadata columns
// beyond two, must open with every existing row and value kept.
TEST_F(MeasurementDatabaseTest, OlderVersionMigratesWithoutLosingRows) {
  // The stored blob drops the event name, because the name lives in its own column; the write
  // paths store the same shape, as the record-form test below shows.
  auto stored = event("level_up", kNow - 10, {{"score", Object(12)}});
  auto blob = stored->protoEvent();
  NANOClearField(blob, GWLPBEvent::Field::name);
  const std::string eventHex = hex(*blob->protoBuffer());
  // Queue rows hold gzipped bundle bytes, so the fixture row is gzipped before it is hex-encoded.
  const std::string bundleHex = hex(*platform::gzip(*bundle("1:app", 5000)->protoBuffer()));
  // rawSQL writes the file before the database has ever opened, so the directory has to exist
  // first.
  fs::create_directories(fs::path(path()).parent_path());
  // The rowids 5 and 9 are chosen out of order so the test can see that migration keeps the
  // original rowids rather than renumbering them.
  rawSQL(path(),
         "CREATE TABLE app_metadata (last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp REAL NOT NULL);"
         "INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) VALUES (1, 7, 1234.5);"
         "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, metadata_fingerprint INTEGER NOT "
         "NULL, data BLOB NOT NULL);"
         "INSERT INTO raw_events (rowid, name, timestamp, metadata_fingerprint, data) VALUES (5, 'level_up', " +
             std::to_string(static_cast<int64_t>(kNow) - 10) + ", 42, X'" + eventHex + "'), (9, 'level_up', " +
             std::to_string(static_cast<int64_t>(kNow) - 5) + ", 42, X'" + eventHex +
             "');"
             "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
             "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL);"
             "INSERT INTO events VALUES ('level_up', 3, 2, 1699999990.0);"
             "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL);"
             "INSERT INTO queue VALUES (X'" +
             bundleHex +
             "', 5.0);"
             "CREATE TABLE user_attributes (name TEXT NOT NULL PRIMARY KEY, set_timestamp REAL NOT NULL, value BLOB "
             "NOT NULL);"
             "INSERT INTO user_attributes VALUES ('plan', 1.0, 'pro');");
  platform::Error error;
  // Opening runs the migration; on failure, the error text is printed.
  ASSERT_TRUE(open(&error)) << error.toString();
  auto metadata = db().queryAppMetadata();
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->lastBundleIndex(), 7);
  EXPECT_EQ(metadata->lastBundleEndTimestamp(), 1234.5);
  // The daily-count columns did not exist in the old file, so they read as the current day with
  // zero counts.
  auto counts = db().dailyCounts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->day(), db().currentDayIndex());
  EXPECT_EQ(counts->allEventsCount(), 0);
  auto raw = db().allRawEventsWithError();
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 2u);
  // Rows come back ordered by rowid, with the original ids 5 and 9.
  EXPECT_EQ((*raw)[0]->rowID(), 5);
  EXPECT_EQ((*raw)[1]->rowID(), 9);
  EXPECT_EQ((*raw)[0]->rawEvent()->parameters().at("score"), GWLValue::initWithInt64(12));
  // The migrated timestamp column has the REAL type that the current schema declares.
  EXPECT_EQ(db().sqliteStore()->columnInfoForTableWithName("raw_events")->at("timestamp"), "REAL");
  EXPECT_EQ(db().eventAggregatesWithName("level_up")->lifetimeCount(), 3);
  auto queued = db().queryBundlesWithCountLimit(10, 1 << 20);
  ASSERT_TRUE(queued && queued->size() == 1);
  // retry_count is a new column and is NULL on old rows, so the decoded bundle has no retry_count
  // field at all.
  EXPECT_FALSE(NANOHasField(queued->front().bundle, GWLPBMeasurementBundle::Field::retry_count));
  // Rows written before the column existed keep a NULL retry count, which stays NULL.
  EXPECT_TRUE(db().incrementRetryCounterForBundlesWithIDs({queued->front().rowID}));
  // A value stored as plain text 'pro' in the old table reads back as a string value.
  EXPECT_EQ(db().userAttributeWithName("plan")->value(), *GWLValue::initWithString("pro"));
}

// A queue table with an extra NOT NULL column cannot take the database's inserts. Opening fails
// with code 2 and deletes the file, so the next open starts from a fresh schema.
TEST_F(MeasurementDatabaseTest, UnusableTablesDeleteTheFileForTheNextOpening) {
  fs::create_directories(fs::path(path()).parent_path());
  rawSQL(path(), "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, owner TEXT NOT NULL);");
  platform::Error error;
  EXPECT_FALSE(open(&error));
  EXPECT_EQ(error.code, 2);
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_TRUE(open());
}

// reset() empties every table and rebuilds the metadata row, so an index raised to 4 reads as 0
// again.
TEST_F(MeasurementDatabaseTest, ResetLeavesEveryTableEmpty) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(db().insertRawEvent(event("level_up", kNow), 1, false));
  ASSERT_TRUE(db().updateODMValue("v", "odm1_value", kNow));
  auto metadata = db().queryAppMetadata();
  metadata->increaseLastBundleIndex(4);
  ASSERT_TRUE(db().updateAppMetadata(metadata));
  ASSERT_TRUE(db().reset());
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(count("odm_values"), 0);
  EXPECT_EQ(db().queryAppMetadata()->lastBundleIndex(), 0);
}

// A reset whose old files cannot be deleted (where the journal would lie, a
// directory that is not empty) fails, and each later reset call tries again
// (the same reset's, or a newer one's over it): the failure is reported when
// the caller asks, in one line naming the file that stayed. Once they go,
// the new database is made, recording the newest reset.
TEST_F(MeasurementDatabaseTest, AResetWhoseFilesStayIsReportedWhenTheCallerAsks) {
  // One raw event is written first, so the file holds data when the reset tries to delete it.
  ASSERT_TRUE(open());
  ASSERT_TRUE(db().insertRawEvent(event("level_up", kNow), 1, false));
  // Two app instance IDs: the first three attempts reset with the older one and the last three
  // with the newer one.
  const std::string older = "0123456789ABCDEF0123456789ABCDEF", newer = "FEDCBA9876543210FEDCBA9876543210";
  // A non-empty directory at the journal's path cannot be removed the way a file can, so every
  // reset fails while it is there.
  const fs::path journal = path() + "-journal";
  fs::create_directories(journal / "in the way");
  platform::log::ScopedCapture capture;
  // Collects only the messages with the delete-failure code. The monitor is flushed first, because
  // records it has queued are not in the capture until then.
  auto failures = [&] {
    monitor_->flush();  // the monitor prints on its own queue
    std::vector<std::string> lines;
    for (const auto& record : capture.sink().records()) {
      if (record.code == "I-ACS034019") lines.push_back(record.message);
    }
    return lines;
  };
  // The caller (a reset's progress) asks for the first failure of its episode to be reported, not the rest.
  for (int attempt = 0; attempt < 6; ++attempt) {
    platform::Error error;
    // Only attempt 0 asks for a report. Every attempt must fail, return an error description and
    // leave the database closed.
    EXPECT_FALSE(db().resetForAppInstanceID(attempt < 3 ? older : newer, /*reportDeleteFailure=*/attempt == 0, &error));
    EXPECT_FALSE(error.toString().empty());
    EXPECT_FALSE(db().isOpen());
  }
  const auto reported = failures();
  // Six failures produce one report, because only one call asked for it.
  ASSERT_EQ(reported.size(), 1u) << "once, as asked";
  // The report must name the path that could not be deleted.
  EXPECT_NE(reported[0].find(journal.string()), std::string::npos) << reported[0];
  // The database keeps no count of its own: a caller that asks again is answered again.
  EXPECT_FALSE(db().resetForAppInstanceID(newer, /*reportDeleteFailure=*/true));
  // The extra call that asked for a report added a second line.
  EXPECT_EQ(failures().size(), 2u);

  // With the blocking directory gone, the next reset can delete the old files and build a new
  // database.
  fs::remove_all(journal);
  ASSERT_TRUE(db().resetForAppInstanceID(newer, /*reportDeleteFailure=*/false));
  EXPECT_TRUE(db().isOpen());
  // The newly made database records the ID of the last reset asked for, not the one from the
  // earlier attempts.
  EXPECT_EQ(db().resetAppInstanceID(), newer);
  EXPECT_EQ(count("raw_events"), 0);
  // A successful reset adds no report line.
  EXPECT_EQ(failures().size(), 2u);
}

// ---------------------------------------------------------------------------
// App metadata and daily counts

// The app metadata row as stored values of any kind read: an integer column
// holding a double is cut to its integer, a value that is no number (or a
// missing row's) reads as 0, an index outside 32 bits is held inside them,
// and a negative index makes no metadata (with the data types' error).
TEST_F(MeasurementDatabaseTest, AppMetadataReadsStoredValuesOfAnyKind) {
  // Each case pairs the SET clause applied to the metadata row with the values queryAppMetadata
  // must return for it.
  struct Case {
    const char* set;
    int32_t bundleIndex;
    int32_t deliveryIndex;
    double start;
    double end;
  };
  // Traces: 7.9 and -2.5 truncate toward zero, to 7 and -2. The texts 'seven' and 'late' and the
  // blob X'07' read as 0. NULL reads as 0. The integer 12 in a REAL column reads as 12.0. 1e12 and
  // -1e12 clamp to the int32 limits.
  const std::vector<Case> cases = {
      {"last_bundle_index = 7, last_delivery_index = 3, last_bundle_start_timestamp = 1.5, "
       "last_bundle_end_timestamp = 2.25", 7, 3, 1.5, 2.25},
      {"last_bundle_index = 7.9, last_delivery_index = -2.5", 7, -2, 0, 0},
      {"last_bundle_index = 'seven', last_bundle_end_timestamp = 'late'", 0, 0, 0, 0},
      {"last_bundle_index = X'07', last_delivery_index = NULL, last_bundle_start_timestamp = 12", 0, 0, 12, 0},
      {"last_bundle_index = 1e12, last_delivery_index = -1e12", 2147483647, -2147483648, 0, 0},
  };
  ASSERT_TRUE(open());
  for (const Case& c : cases) {
    // All four columns are zeroed before each case, so a case that sets only some columns is not
    // affected by the case before it.
    ASSERT_TRUE(db().sqliteStore()->executeSQL(
        "UPDATE app_metadata SET last_bundle_index = 0, last_delivery_index = 0, last_bundle_start_timestamp = 0, "
        "last_bundle_end_timestamp = 0"));
    ASSERT_TRUE(db().sqliteStore()->executeSQL(std::string("UPDATE app_metadata SET ") + c.set)) << c.set;
    platform::Error error;
    auto metadata = db().queryAppMetadata(&error);
    ASSERT_TRUE(metadata) << c.set;
    // These conversions are not errors, so the error out-parameter stays untouched (an empty
    // domain).
    EXPECT_TRUE(error.domain.empty()) << c.set;
    EXPECT_EQ(metadata->lastBundleIndex(), c.bundleIndex) << c.set;
    EXPECT_EQ(metadata->lastDeliveryIndex(), c.deliveryIndex) << c.set;
    EXPECT_EQ(metadata->lastBundleStartTimestamp(), c.start) << c.set;
    EXPECT_EQ(metadata->lastBundleEndTimestamp(), c.end) << c.set;
  }
  // A negative bundle index is the one stored value that makes the metadata fail to build.
  ASSERT_TRUE(db().sqliteStore()->executeSQL("UPDATE app_metadata SET last_bundle_index = -3"));
  platform::Error error;
  EXPECT_FALSE(db().queryAppMetadata(&error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.description, "Failed to initialize data types from dictionaries");
}

// The day index is floor((now - offset) / 86400) with a one-hour offset here, so the day changes
// at 01:00 UTC.
TEST_F(MeasurementDatabaseTest, DayIndexTurnsAtTheInstallsMidnightOffset) {
  ASSERT_TRUE(open());
  // kNow is 22:13:20 UTC; with an offset of one hour the day turns at 01:00 UTC.
  const int32_t today = db().currentDayIndex();
  // 1,700,000,000 - 3,600 = 1,699,996,400, and dividing by 86,400 gives 19675 (76,400 seconds into
  // that day).
  EXPECT_EQ(today, static_cast<int32_t>((kNow - 3600) / 86400));
  // 9,999 seconds later, now - offset is exactly 86,399 seconds into day 19675, one second before
  // the change.
  clock_->advance(2 * 3600 + 46 * 60 + 39);  // 00:59:59
  EXPECT_EQ(db().currentDayIndex(), today);
  // One more second reaches 86,400, so the index becomes 19676.
  clock_->advance(1);  // 01:00:00
  EXPECT_EQ(db().currentDayIndex(), today + 1);
}

// Daily counts are stored with the day they belong to and reset on the first increment for a later
// day.
TEST_F(MeasurementDatabaseTest, DailyCountsStartOverOnANewDay) {
  ASSERT_TRUE(open());
  auto counts = db().dailyCounts();
  ASSERT_TRUE(counts);
  const int32_t today = db().currentDayIndex();
  EXPECT_EQ(counts->day(), today);  // the column is NULL on a new database
  // The three kinds of increment are saved together with updateDailyCounts and then read back.
  counts->incrementCountsForCurrentDay(today, true, true, 3);
  counts->incrementErrorEventsCountForCurrentDay(today);
  counts->incrementRealtimeCountsForCurrentDay(today);
  ASSERT_TRUE(db().updateDailyCounts(*counts));
  // The values read back are the ones persisted: one conversion, four events of which three
  // public, one error and one realtime.
  auto read = db().dailyCounts();
  EXPECT_EQ(read->conversionsCount(), 1);
  EXPECT_EQ(read->allEventsCount(), 4);
  EXPECT_EQ(read->publicEventsCount(), 3);
  EXPECT_EQ(read->errorEventsCount(), 1);
  EXPECT_EQ(read->realtimeCount(), 1);
  // The stored day is kept when read on the next day; the first increment resets.
  clock_->advance(86400);
  read = db().dailyCounts();
  EXPECT_EQ(read->day(), today);
  // The first increment with the new day index clears the old counts before counting, leaving
  // exactly this one event.
  read->incrementCountsForCurrentDay(db().currentDayIndex(), false, false);
  EXPECT_EQ(read->day(), today + 1);
  EXPECT_EQ(read->allEventsCount(), 1);
  EXPECT_EQ(read->conversionsCount(), 0);
  EXPECT_EQ(read->errorEventsCount(), 0);
  // Decrementing past zero stays at 0; the count never goes negative.
  read->decrementAllEventsCount();
  read->decrementAllEventsCount();
  EXPECT_EQ(read->allEventsCount(), 0);
}

// upsertDataType's limit counts the rows already in the table. The metadata row at rowid 1 fills a
// limit of 1, so a new key is refused while the existing key can still be updated.
TEST_F(MeasurementDatabaseTest, GenericRowsRespectLimitsAndExistence) {
  ASSERT_TRUE(open());
  platform::Error error;
  EXPECT_FALSE(db().upsertDataType({{"rowid", "2"}, {"last_bundle_index", 1}, {"last_bundle_end_timestamp", 0.0}},
                                   "app_metadata", "rowid", "2", 1, &error));
  EXPECT_EQ(error.description, "Failed to insert data type. Table is full");
  EXPECT_TRUE(db().upsertDataType({{"rowid", "1"}, {"last_bundle_index", 3}, {"last_bundle_end_timestamp", 0.0}},
                                  "app_metadata", "rowid", "1", 1));
  error = {};
  // An update whose key matches no row is an error, not a silent no-op.
  EXPECT_FALSE(db().updateDataType({{"value", "x"}}, "odm_values", "name", "missing", &error));
  EXPECT_EQ(error.description, "Failed to update record. Item doesn't exist");
}

// ---------------------------------------------------------------------------
// Raw events

TEST_F(MeasurementDatabaseTest, RawEventsRoundTrip) {
  // Round-trips a realtime purchase event with nested items and a previous timestamp through the
  // raw_events table and its metadata.
  ASSERT_TRUE(open());
  Array items = {Dictionary{{"item_id", Object("sku1")}, {"price", Object(2.5)}, {"quantity", Object(3)}},
                 Dictionary{{"item_id", Object("sku2")}}};
  auto written = GWLEvent::initWithOrigin("app", false, "purchase", kNow + 0.25, kNow - 1.5,
                                          Dictionary{{"currency", Object("EUR")},
                                                     {"value", Object(9.75)},
                                                     {"count", Object(4)},
                                                     {"items", Object(items)}}, GWLValueLimits{});
  ASSERT_TRUE(written);
  auto metadata = bundle("1:app", 0, "1.0");
  // Inserting the same metadata twice keeps one row, because rows are keyed by a fingerprint that
  // the database derives from the bundle.
  ASSERT_TRUE(db().insertIfNotExistsRawEventMetadata(*metadata));
  ASSERT_TRUE(db().insertIfNotExistsRawEventMetadata(*metadata));
  EXPECT_EQ(count("raw_events_metadata"), 1);
  // There is no fingerprint to process until some raw event refers to one.
  auto next = db().nextMetadataFingerprintToProcess();
  EXPECT_FALSE(next);  // no raw events yet
  // The fingerprint is computed inside the database, so the test reads it from the table instead
  // of recomputing it.
  auto fingerprintRow = db().sqliteStore()->numberForQuery("SELECT metadata_fingerprint FROM raw_events_metadata", {});
  ASSERT_TRUE(fingerprintRow);
  const int64_t print = *fingerprintRow->intValue();
  ASSERT_TRUE(db().queryRawEventsMetadataWithFingerprint(print));
  // This first event is realtime, which is what makes containsRealtimeRawEventsWithError return
  // true below.
  ASSERT_TRUE(db().insertRawEvent(written, print, true));
  ASSERT_TRUE(db().insertRawEvent(event("level_up", kNow), print, false));
  EXPECT_EQ(db().nextMetadataFingerprintToProcess(), print);
  EXPECT_EQ(db().containsRealtimeRawEventsWithError(), true);
  // The latest raw event time is the largest stored timestamp, kNow + 0.25, not the time of the
  // last insert.
  EXPECT_EQ(db().queryLatestRawEventTime(), kNow + 0.25);
  auto read = db().rawEventsWithMetadataFingerprint(print, nullptr, nullptr);
  ASSERT_TRUE(read && read->size() == 2);
  const auto& first = read->front();
  // The purchase was inserted first, into an empty table, so it has rowid 1 and comes first.
  EXPECT_EQ(first->rowID(), 1);
  EXPECT_EQ(first->metadataFingerprint(), print);
  const GWLEvent& back = *first->rawEvent();
  EXPECT_EQ(back.name(), "purchase");
  EXPECT_EQ(back.origin(), "app");
  EXPECT_EQ(back.timestamp(), kNow + 0.25);
  EXPECT_EQ(back.previousTimestamp(), kNow - 1.5);
  EXPECT_EQ(back.parameters(), written->parameters());
  // Deletes every row with a rowid up to and including 1, which leaves only the level_up row.
  ASSERT_TRUE(db().deleteRawEventsWithMaxRowID(1));
  EXPECT_EQ(count("raw_events"), 1);
}

// The write paths bind their rows directly; what they store is the row of the
// record (dictionary) form, column for column.
TEST_F(MeasurementDatabaseTest, WritePathsStoreTheRowsOfTheRecordForm) {
  // The record form stores the event without its name, so the same field is cleared here before
  // the dictionary row is written.
  ASSERT_TRUE(open());
  auto written = event("select_content", kNow + 0.5, Dictionary{{"item_id", Object("doc-1")}, {"cells", Object(25)}});
  auto proto = written->protoEvent();
  NANOClearField(proto, GWLPBEvent::Field::name);
  ASSERT_TRUE(db().insertRawEvent(written, 77, true));
  // Writes the same row through the generic dictionary path, so the two rows can be compared.
  ASSERT_TRUE(db().insertDataType({{"name", "select_content"},
                                   {"timestamp", kNow + 0.5},
                                   {"metadata_fingerprint", 77},
                                   {"data", *proto->protoBuffer()},
                                   {"is_realtime", 1}},
                                  "raw_events"));
  // typeof(timestamp) is selected as well, so the storage class of the two rows is compared too,
  // not just their values.
  auto events = db().sqliteStore()->recordsForQuery(
      "SELECT name, timestamp, typeof(timestamp) AS t, metadata_fingerprint, data, is_realtime FROM raw_events "
      "ORDER BY rowid",
      {});
  ASSERT_TRUE(events && events->size() == 2);
  EXPECT_EQ((*events)[0], (*events)[1]);

  // An end time of kNow*1000 + 250 milliseconds must be stored as kNow + 0.25 seconds in a REAL
  // column.
  auto queued = bundle("1:app", static_cast<int64_t>(kNow) * 1000 + 250);
  // The bundle's retry_count field must be copied into its own column.
  NANOSetInt32(queued, GWLPBMeasurementBundle::Field::retry_count, 5);
  ASSERT_TRUE(db().insertBundle(*queued, true));
  auto row = db().sqliteStore()->recordsForQuery(
      "SELECT data, bundle_end_timestamp, typeof(bundle_end_timestamp) AS t, is_realtime, retry_count FROM queue", {});
  ASSERT_TRUE(row && row->size() == 1);
  const Dictionary& stored = row->front();
  // The data column holds the bundle gzipped; inflating it must give back the exact encoded bytes.
  auto inflated = platform::hvu_dataByInflatingGzippedData(*stored.at("data").bytesValue());
  ASSERT_TRUE(inflated);
  EXPECT_EQ(*inflated, *queued->protoBuffer());
  EXPECT_EQ(stored.at("bundle_end_timestamp"), Object(kNow + 0.25));
  EXPECT_EQ(stored.at("t"), Object("real"));
  EXPECT_EQ(stored.at("is_realtime"), Object(1));
  EXPECT_EQ(stored.at("retry_count"), Object(5));
}

// A stored event blob without an origin cannot become a raw event record: the read fails with code
// 2 and a specific description.
TEST_F(MeasurementDatabaseTest, StoredEventWithoutOriginReadsAsNoRecord) {
  ASSERT_TRUE(open());
  auto proto = GWLPBEvent::initWithMessageInfo();
  NANOSetInt64(proto, GWLPBEvent::Field::timestamp, 1000);
  auto bytes = *proto->protoBuffer();
  ASSERT_TRUE(db().insertDataType({{"name", "x"}, {"timestamp", 1.0}, {"metadata_fingerprint", 1}, {"data", bytes}},
                                  "raw_events"));
  auto row = db().sqliteStore()->recordsForQuery("SELECT rowid, * FROM raw_events", {});
  platform::Error error;
  EXPECT_FALSE(db().rawEventDataFromDictionary(row->front(), &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.description, "Cannot create an event from database. Missing origin parameter");
}

// 1,500 rows are inserted in one transaction; the lambda returns false on any failed insert, which
// rolls the whole batch back.
TEST_F(MeasurementDatabaseTest, RawEventReadsStopAtLimitAndFilter) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(db().performTransaction([&] {
    for (int i = 0; i < 1500; ++i) {
      if (!db().insertRawEvent(event("level_up", kNow + i), 7, false)) return false;
    }
    return true;
  }));
  // A read by fingerprint returns at most 1,000 rows, the lowest rowids first.
  auto all = db().rawEventsWithMetadataFingerprint(7, nullptr, nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1000u);
  EXPECT_EQ(all->back()->rowID(), 1000);
  // The filter receives the row index; returning false at index 4 stops the read with four rows.
  auto four = db().rawEventsWithMetadataFingerprint(7, nullptr, [](size_t index, const Dictionary&) {
    return index < 4;
  });
  ASSERT_TRUE(four);
  EXPECT_EQ(four->size(), 4u);
  // With the stored-events limit set to 5, the deletion over the limit removes 1,496 rows and
  // leaves 4.
  setSettings({{kGWLSettingMaxEventsStored, "5"}});
  EXPECT_EQ(db().deleteRawEventsOverAbsoluteLimit(), 1496);
  EXPECT_EQ(count("raw_events"), 4);
}

// The row visitor reads the rows the dictionary read reads, and a visited
// row gives the raw event (or the failure) its dictionary gives, under the
// limits handed in; a build that changed or checked what it was given is
// not called quiet.
TEST_F(MeasurementDatabaseTest, VisitedRawEventRowsReadAsTheirDictionaries) {
  ASSERT_TRUE(open());
  // The previous timestamp is 5 seconds after the event's own timestamp.
  auto withPrevious = GWLEvent::initWithOrigin("app", false, "late", kNow, kNow + 5, Dictionary{}, GWLValueLimits{});
  auto stored = [&](const std::shared_ptr<GWLEvent>& made) { ASSERT_TRUE(db().insertRawEvent(made, 7, false)); };
  // Five decodable events of different shapes, then a sixth row whose blob is only three bytes and
  // cannot be decoded.
  stored(event("level_up", kNow, {{"level", 3}, {"score", 1.5}, {"item", "sku"}}));
  stored(event("_long", kNow, {{"text", std::string(400, 'x')}, {"n", 1}}));
  stored(event("ad_impression", kNow, {{"value", 1.0}, {"currency", "EUR"}}));
  stored(withPrevious);
  stored(event("view_item_list", kNow, {{"items", Array{Dictionary{{"item_id", "a"}, {"price", 2.5}}}}}));
  ASSERT_TRUE(db().insertDataType({{"name", "bad"}, {"timestamp", kNow}, {"metadata_fingerprint", 7},
                                   {"data", platform::Bytes{0x0a, 0x05, 0x01}}},
                                  "raw_events"));
  // The stored internal value is over a lowered internal limit.
  setSettings({{kGWLSettingMaxPublicEventParameterValueLength, "300"}});
  GWLValueLimits limits = remoteConfig_->valueLimits();
  ASSERT_EQ(limits.maxInternalEventParameterValueLength, 300);

  // The reference results come from the dictionary path and from a plain SQL query with the same
  // columns and order as the visitor.
  auto rows = db().rawEventsWithMetadataFingerprint(7, nullptr, nullptr);
  auto dictionaries = db().sqliteStore()->recordsForQuery(
      "SELECT rowid, name, timestamp, metadata_fingerprint, data FROM raw_events WHERE metadata_fingerprint = 7 "
      "ORDER BY rowid",
      {});
  ASSERT_TRUE(rows && dictionaries);
  std::vector<bool> quiet;
  size_t visited = 0;
  // For each visited row, every column of the row view must equal the dictionary's value. The row
  // and dictionary builders must also agree on the error, on whether a record exists and on its
  // encoded bytes.
  auto taken = db().visitRawEventsWithMetadataFingerprint(7, [&](size_t index, const GWLRowView& row) -> bool {
    EXPECT_EQ(index, visited++);
    const Dictionary& dictionary = (*dictionaries)[index];
    for (const auto& [column, value] : dictionary) {
      auto read = row.value(column);
      EXPECT_TRUE(read && *read == value) << column;
    }
    platform::Error fromRow, fromDictionary;
    bool isQuiet = true;
    auto record = db().rawEventDataFromRow(row, limits, &fromRow, &isQuiet);
    auto expected = db().rawEventDataFromDictionary(dictionary, &fromDictionary);
    EXPECT_EQ(fromRow, fromDictionary);
    EXPECT_EQ(record == nullptr, expected == nullptr);
    if (record && expected) {
      EXPECT_EQ(record->rowID(), expected->rowID());
      EXPECT_EQ(*record->rawEvent()->protoEvent()->protoBuffer(), *expected->rawEvent()->protoEvent()->protoBuffer());
      quiet.push_back(isQuiet);
    }
    // Returning false at index 5 refuses the sixth row, which ends the visit after it has been
    // looked at.
    return index < 5;
  });
  EXPECT_EQ(taken, 5u) << "the sixth row was visited and refused";
  // Only the first and last decodable rows are built quietly; for the second to fourth rows, the
  // build is reported as not quiet.
  EXPECT_EQ(quiet, (std::vector<bool>{true, false, false, false, true}));
  // The undecodable sixth row gives no record, so the dictionary read returns five.
  EXPECT_EQ(rows->size(), 5u) << "the undecodable row has no record";
}

// After a fingerprint's reading, whether the fingerprint still has rows is
// answered from the row the visitor refused while that row is sure to stay,
// and looked up otherwise: the answer is the table's in every case.
TEST_F(MeasurementDatabaseTest, FingerprintLeftAfterAReadIsTheTablesAnswer) {
  // After a visit to fingerprint 7 that takes rows 1 and 2 and refuses row 3, each case changes
  // the table. containsRawEventWithMetadataFingerprint must then give the answer the table itself
  // gives.
  ASSERT_TRUE(open());
  struct Case {
    const char* what;
    std::function<bool()> change;
    bool left;
  };
  // Row 4 carries fingerprint 8, so it never counts toward fingerprint 7.
  const std::vector<Case> cases = {
      {"the rows before the refused one deleted", [&] { return db().deleteRawEventsWithMaxRowID(2); }, true},
      {"the refused row deleted with them", [&] { return db().deleteRawEventsWithMaxRowID(3); }, false},
      {"the refused row deleted behind the database",
       [&] {
         // Row 3 is removed by raw SQL that the database does not see, so a cached answer from the
         // refused row would be wrong.
         return db().sqliteStore()->executeSQL("DELETE FROM raw_events WHERE rowid = 3") &&
                db().deleteRawEventsWithMaxRowID(2);
       },
       false},
      {"the refused row given another fingerprint",
       [&] {
         // Writing rowid 3 again with fingerprint 9 takes the refused row away from fingerprint 7.
         return db().insertDataType({{"rowid", 3}, {"name", "moved"}, {"timestamp", kNow},
                                     {"metadata_fingerprint", 9}, {"data", platform::Bytes{0x0a, 0x00}}},
                                    "raw_events") &&
                db().deleteRawEventsWithMaxRowID(2);
       },
       false},
      {"the deletion rolled back",
       [&] {
         // The lambda returns false, so the deletion of rows up to 3 is rolled back and
         // performTransaction reports failure. Row 3 is still there afterwards.
         return !db().performTransaction([&] { return db().deleteRawEventsWithMaxRowID(3) && false; }) &&
                db().deleteRawEventsWithMaxRowID(2);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Resetting between cases gives rowids 1, 2 and 3 to fingerprint 7 and rowid 4 to fingerprint
    // 8 in every case.
    ASSERT_TRUE(db().reset());
    for (int64_t fingerprint : {7, 7, 7, 8}) ASSERT_TRUE(db().insertRawEvent(event("level_up", kNow), fingerprint, false));
    auto taken = db().visitRawEventsWithMetadataFingerprint(7, [](size_t index, const GWLRowView&) { return index < 2; });
    ASSERT_EQ(taken, 2u);
    ASSERT_TRUE(c.change());
    EXPECT_EQ(db().containsRawEventWithMetadataFingerprint(7), c.left);
    // Cross-checks the expected answer against a direct count.
    EXPECT_EQ(db().sqliteStore()->numberForQuery("SELECT count(*) FROM raw_events WHERE metadata_fingerprint = 7", {})
                      ->intValue()
                      .value_or(-1) > 0,
              c.left);
  }
}

// The raw-event paths the upload and cleanup use one by one: queries by
// fingerprint, the deletion of metadata (by fingerprint, or when no raw event
// uses it), the stale-row deletion and the update of a stored event.
TEST_F(MeasurementDatabaseTest, RawEventMetadataAndStaleRowsGoByTheirOwnPaths) {
  ASSERT_TRUE(open());
  EXPECT_EQ(db().isRawEventsTableEmpty(), true);
  // The two metadata bundles differ only in padding, which is enough to give them different
  // fingerprints.
  ASSERT_TRUE(db().insertIfNotExistsRawEventMetadata(*bundle("1:app", 0, "used")));
  ASSERT_TRUE(db().insertIfNotExistsRawEventMetadata(*bundle("1:app", 0, "unused")));
  auto prints = db().sqliteStore()->recordsForQuery("SELECT metadata_fingerprint FROM raw_events_metadata ORDER BY rowid", {});
  ASSERT_TRUE(prints && prints->size() == 2);
  const int64_t used = *(*prints)[0].at("metadata_fingerprint").intValue();
  const int64_t unused = *(*prints)[1].at("metadata_fingerprint").intValue();
  ASSERT_TRUE(db().insertRawEvent(event("kept", kNow - 10), used, false));
  ASSERT_TRUE(db().insertRawEvent(event("old", kNow - 100), used, false));
  EXPECT_EQ(db().isRawEventsTableEmpty(), false);
  EXPECT_EQ(db().containsRawEventWithMetadataFingerprint(used), true);
  EXPECT_EQ(db().containsRawEventWithMetadataFingerprint(unused), false);

  // Only the metadata row that no raw event refers to is deleted.
  ASSERT_TRUE(db().deleteUnusedRawEventsMetadata());
  EXPECT_EQ(count("raw_events_metadata"), 1);
  EXPECT_TRUE(db().queryRawEventsMetadataWithFingerprint(used));

  platform::Error error;
  // A negative maximum age is rejected as an invalid argument.
  EXPECT_FALSE(db().deleteStaleRawEventsDataOlderThanMaxAge(-1, &error));
  EXPECT_EQ(error.code, kGWLErrorCodeInvalidArgument);
  // With a maximum age of 50 seconds, the event at kNow - 100 is deleted and the one at kNow - 10
  // is kept.
  ASSERT_TRUE(db().deleteStaleRawEventsDataOlderThanMaxAge(50));
  EXPECT_EQ(count("raw_events"), 1);
  EXPECT_EQ(count("raw_events_metadata"), 1) << "its fingerprint is still in use";

  auto stored = db().allRawEventsWithError();
  ASSERT_TRUE(stored && stored->size() == 1);
  // updateRawEvent rewrites the row with the given row ID, here with a new name and timestamp.
  auto renamed = GWLRawEventData::initWithRawEvent(event("renamed", kNow - 5), stored->front()->rowID(), used);
  ASSERT_TRUE(db().updateRawEvent(renamed));
  stored = db().allRawEventsWithError();
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_EQ(stored->front()->rawEvent()->name(), "renamed");
  EXPECT_EQ(stored->front()->rawEvent()->timestamp(), kNow - 5);

  // Deleting metadata by fingerprint leaves the raw events that refer to it in place.
  ASSERT_TRUE(db().deleteRawEventMetadataWithMetadataFingerprint(used));
  EXPECT_EQ(count("raw_events_metadata"), 0);
  EXPECT_EQ(count("raw_events"), 1) << "the raw events stay";
}

// ---------------------------------------------------------------------------
// Upload queue and clean-up

TEST_F(MeasurementDatabaseTest, QueueRefusesIncompleteBundles) {
  // Each incomplete bundle is refused with code 1 and its own description, and nothing reaches the
  // queue.
  ASSERT_TRUE(open());
  struct Case {
    std::shared_ptr<GWLPBMeasurementBundle> bundle;
    const char* description;
  };
  const std::vector<Case> cases = {
      {GWLPBMeasurementBundle::initWithMessageInfo(), "Failed to insert nil bundle"},
      {bundle("", 5000), "Failed to insert bundle without App ID"},
      {bundle("1:app", 0), "Failed to insert bundle without valid timestamp"},
  };
  for (const auto& c : cases) {
    platform::Error error;
    EXPECT_FALSE(db().insertBundle(*c.bundle, false, &error));
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.description, c.description);
  }
  EXPECT_EQ(count("queue"), 0);
}

TEST_F(MeasurementDatabaseTest, QueuedBundlesAreReadOldestFirstWithinTheSizeLimit) {
  ASSERT_TRUE(open());
  const int64_t end = static_cast<int64_t>(kNow) * 1000;
  // Padding makes each bundle about 280 bytes larger, so size limits can be set in multiples of
  // one bundle.
  auto sized = bundle("1:app", end, std::string(280, 'v'));
  const int64_t size = static_cast<int64_t>(sized->protoBuffer()->size());
  // Only the third bundle is realtime.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db().insertBundle(*sized, i == 2));
  // A row whose data do not inflate is skipped.
  ASSERT_TRUE(db().sqliteStore()->upsertRecord(
      {{"rowid", 2}, {"data", platform::Bytes{1, 2, 3}}, {"bundle_end_timestamp", kNow}}, "queue"));
  // Limit 2.5 bundles: row 1 is taken, row 2 is skipped as unreadable, row 3 fits, giving two.
  auto two = db().queryBundlesWithCountLimit(10, 2 * size + size / 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].rowID, 1);
  EXPECT_EQ((*two)[1].rowID, 3);
  // A 10-byte limit is smaller than any bundle, but the first row read is always taken.
  auto one = db().queryBundlesWithCountLimit(10, 10);
  ASSERT_TRUE(one && one->size() == 1);  // the first is always taken
  // Also when it is the only row read, and when the rows after it fit: the
  // last row read is measured against what was taken before it.
  for (const auto& [countLimit, sizeLimit, taken] :
       std::vector<std::tuple<int64_t, int64_t, size_t>>{{1, 10, 1}, {2, 10, 1}, {3, 2 * size, 2}, {3, 2 * size - 1, 1}}) {
    auto read = db().queryBundlesWithCountLimit(countLimit, sizeLimit);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), taken) << countLimit << " rows, " << sizeLimit << " bytes";
    if (!read->empty()) {
      EXPECT_EQ(read->front().rowID, 1);
    }
  }
  EXPECT_EQ(db().containsRealtimeBundlesWithError(), true);
  // The latest bundle time is the end time in seconds: the stored millisecond value divided by
  // 1,000.
  EXPECT_EQ(db().queryLatestBundleTime(), kNow);
  // Retry counts rise by one and stop at the int32 maximum.
  ASSERT_TRUE(db().sqliteStore()->updateRecord({{"retry_count", 3}}, "queue", "rowid", Object(1)));
  ASSERT_TRUE(db().sqliteStore()->updateRecord({{"retry_count", 2147483647}}, "queue", "rowid", Object(3)));
  ASSERT_TRUE(db().incrementRetryCounterForBundlesWithIDs({1, 3}));
  auto retried = db().queryBundlesWithRowIDs({1, 3});
  ASSERT_TRUE(retried && retried->size() == 2);
  EXPECT_EQ(NANOGetInt32((*retried)[0].bundle, GWLPBMeasurementBundle::Field::retry_count), 4);
  EXPECT_EQ(NANOGetInt32((*retried)[1].bundle, GWLPBMeasurementBundle::Field::retry_count), 2147483647);
  // The bundle read earlier, before any retry count was written, still has no retry_count field.
  EXPECT_FALSE(NANOHasField(one->front().bundle, GWLPBMeasurementBundle::Field::retry_count));
  // The deletion list may name row 2, the unreadable row; the queue ends up empty.
  ASSERT_TRUE(db().deleteBundlesWithRowIDs({1, 2, 3}));
  EXPECT_EQ(db().isQueuedBundleTableEmpty(), true);
}

// A queued bundle at the upload cap (10 MiB) of events with many small
// parameters needs several times the decode ceiling decoded whole, so it is
// refused that way; the upload reads it with its events as they were stored,
// also when it reads the bundle alone by its row (a bundle set aside as too
// large), and counts its events without decoding them.
TEST_F(MeasurementDatabaseTest, ABundleAtTheUploadCapIsReadWithItsEventsAsStored) {
  ASSERT_TRUE(open());
  // One event with 25 small integer parameters. A bundle full of such events grows much more when
  // decoded than when stored.
  auto one = GWLPBEvent::initWithMessageInfo();
  NANOSetString(one, GWLPBEvent::Field::name, "e");
  NANOSetInt64(one, GWLPBEvent::Field::timestamp, 1'700'000'000'000);
  for (char name = 'a'; name <= 'y'; ++name) {
    NANOMessageInfo* param = NANOAddMessage(one, GWLPBEvent::Field::params);
    NANOSetString(param, GWLPBEventParam::Field::name, std::string(1, name));
    NANOSetInt64(param, GWLPBEventParam::Field::int_value, 1);
  }
  const std::vector<uint8_t> event = *one->protoBuffer();
  std::vector<uint8_t> events;
  size_t count = 0;
  // Appends the encoded event until the total is just under 10 MiB, leaving room for one more
  // event and 8 bytes; count records how many were appended.
  for (; events.size() < 10 * 1024 * 1024 - event.size() - 8; ++count) {
    ASSERT_TRUE(NANOAppendEncodedMessageItem(GWLPBMeasurementBundle::type(), GWLPBMeasurementBundle::Field::events,
                                             event, events));
  }
  // Builds the bundle from the already encoded items, so the test never has to hold the decoded
  // bundle itself.
  const auto stored = NANOEncodeWithEncodedItems(*bundle("1:app", 5000), GWLPBMeasurementBundle::Field::events, events);
  ASSERT_TRUE(stored);
  // Written directly, gzipped, as row 1, so nothing in the insert path checks its size.
  ASSERT_TRUE(db().sqliteStore()->upsertRecord(
      {{"rowid", 1}, {"data", *platform::gzip(*stored)}, {"bundle_end_timestamp", kNow}}, "queue"));
  auto whole = db().queryBundlesWithRowIDs({1});
  ASSERT_TRUE(whole);
  // A full decode is refused, and the read returns an empty list rather than a failure.
  EXPECT_TRUE(whole->empty()) << "decoded whole, it needs more than a decode may take";
  // Both the count-limited read and the read by row ID, in Encoded mode, keep the events as stored
  // bytes. The event count is taken without decoding, and the buffer must be byte-for-byte what
  // was stored.
  for (auto read : {db().queryBundlesWithCountLimit(10, 10, nullptr, GWLQueuedEvents::Encoded),
                    db().queryBundlesWithRowIDs({1}, nullptr, GWLQueuedEvents::Encoded)}) {
    ASSERT_TRUE(read && read->size() == 1);
    EXPECT_EQ(read->front().eventCount(), count);
    EXPECT_EQ(read->front().protoBuffer(), stored);
  }
}

TEST_F(MeasurementDatabaseTest, StaleDataGoAtMostOncePerInterval) {
  ASSERT_TRUE(open());
  // A maximum queue time of one week (604,800,000 ms) and a cleanup interval of one hour
  // (3,600,000 ms).
  setSettings({{kGWLSettingMaxQueueTime, "604800000"}, {kGWLSettingDatabaseDeleteStaleBundlesInterval, "3600000"}});
  const double week = 604800;
  auto metadata = bundle("1:app", 0, "stale");
  ASSERT_TRUE(db().insertIfNotExistsRawEventMetadata(*metadata));
  const int64_t print = *db().sqliteStore()->numberForQuery("SELECT metadata_fingerprint FROM raw_events_metadata", {})->intValue();
  // One second older than a week, so stale.
  ASSERT_TRUE(db().insertRawEvent(event("old", kNow - week - 1), print, false));
  // Dated a week and a second ahead, also stale: staleness works in both directions.
  ASSERT_TRUE(db().insertRawEvent(event("future", kNow + week + 1), print, false));
  // Two hours within the window, so it is kept, under a different fingerprint.
  ASSERT_TRUE(db().insertRawEvent(event("fresh", kNow - week + 7200), 99, false));
  ASSERT_TRUE(db().sqliteStore()->upsertRecord(
      {{"data", platform::Bytes{1}}, {"bundle_end_timestamp", kNow - week - 1}}, "queue"));
  // Returns true when the cleanup ran.
  EXPECT_EQ(db().maybeDeleteStaleData(), true);
  EXPECT_EQ(count("raw_events"), 1);
  // The only remaining raw event uses fingerprint 99, so the metadata row lost its last user and
  // was deleted.
  EXPECT_EQ(count("raw_events_metadata"), 0);  // no raw event used it any more
  EXPECT_EQ(count("queue"), 0);
  ASSERT_TRUE(db().insertRawEvent(event("old", kNow - week - 1), print, false));
  // Exactly one interval after the last run is not enough: the cleanup is skipped and the stale
  // row stays.
  clock_->advance(3600);
  EXPECT_EQ(db().maybeDeleteStaleData(), false);
  EXPECT_EQ(count("raw_events"), 2);
  // At 3,601 seconds the interval has passed, and the row goes.
  clock_->advance(1);
  EXPECT_EQ(db().maybeDeleteStaleData(), true);
  EXPECT_EQ(count("raw_events"), 1);
}

// A clock moved by more than the max queue time either way makes stored rows
// stale; they go as the rule says, and the loss is told: how many rows of
// each table, and whether they were older or dated ahead.
TEST_F(MeasurementDatabaseTest, StaleDataDeletedAfterAClockMoveIsReportedWithItsRows) {
  ASSERT_TRUE(open());
  setSettings({{kGWLSettingMaxQueueTime, "604800000"}, {kGWLSettingDatabaseDeleteStaleBundlesInterval, "3600000"}});
  const double day = 86400;
  ASSERT_TRUE(db().insertRawEvent(event("a", kNow), 1, false));
  ASSERT_TRUE(db().insertRawEvent(event("b", kNow), 1, false));
  // The bundle ends at kNow (milliseconds), like the two raw events.
  ASSERT_TRUE(db().insertBundle(*bundle("1:app", static_cast<int64_t>(kNow * 1000)), false));
  // Runs one deletion under a log capture and returns the warning lines with the data-loss code.
  // Each one must be at warning level.
  const auto reported = [&](const std::function<void()>& deletion) {
    platform::log::ScopedCapture capture;
    deletion();
    monitor_->flush();
    std::vector<std::string> lines;
    for (const auto& record : capture.sink().records()) {
      if (record.code == "I-ACS012017") {
        EXPECT_EQ(record.level, platform::LogLevel::Warning);
        lines.push_back(record.message);
      }
    }
    return lines;
  };
  const std::string text = "Data loss. Deleted rows dated more than the max queue time from now. Table, older rows, "
                           "rows dated ahead: ";

  // Eight days ahead, every row is more than a week old: 2 raw events and 1 bundle, all counted as
  // older.
  clock_->setNow(kNow + 8 * day);  // the clock moved a week and a day ahead
  EXPECT_EQ(reported([&] { EXPECT_EQ(db().maybeDeleteStaleData(), true); }),
            (std::vector<std::string>{text + "raw_events, 2, 0", text + "queue, 1, 0"}));
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(count("queue"), 0);

  // This row is dated eight days ahead of kNow. Moving the clock back a day makes it nine days in
  // the future, so it is counted as dated ahead.
  ASSERT_TRUE(db().insertRawEvent(event("c", kNow + 8 * day), 1, false));
  clock_->setNow(kNow - day);  // and back, to before the first events
  EXPECT_EQ(reported([&] { EXPECT_EQ(db().maybeDeleteStaleData(), true); }),
            std::vector<std::string>{text + "raw_events, 0, 1"});
  // Nothing stale: nothing said.
  clock_->advance(2 * 3600);
  EXPECT_TRUE(reported([&] { EXPECT_EQ(db().maybeDeleteStaleData(), true); }).empty());
}

TEST_F(MeasurementDatabaseTest, StaleBundlesAreThoseFartherThanTheMaxAgeEitherWay) {
  ASSERT_TRUE(open());
  for (double end : {kNow - 1000, kNow - 10, kNow + 1000}) {
    ASSERT_TRUE(db().sqliteStore()->upsertRecord({{"data", platform::Bytes{1}}, {"bundle_end_timestamp", end}}, "queue"));
  }
  platform::Error error;
  // A negative age is rejected before anything is deleted; all three rows remain.
  EXPECT_FALSE(db().deleteStaleBundlesOlderThanMaxAge(-1, &error));
  EXPECT_EQ(error.code, kGWLErrorCodeInvalidArgument);
  EXPECT_EQ(count("queue"), 3);
  // With 100 seconds, both the row 1,000 seconds old and the row 1,000 seconds ahead go; only the
  // row at kNow - 10 stays.
  ASSERT_TRUE(db().deleteStaleBundlesOlderThanMaxAge(100));
  auto left = db().sqliteStore()->recordsForQuery("SELECT bundle_end_timestamp FROM queue", {});
  ASSERT_TRUE(left && left->size() == 1);
  EXPECT_EQ(left->front().at("bundle_end_timestamp"), Object(kNow - 10));
}

// ---------------------------------------------------------------------------
// Event aggregates

// One name's aggregates (read in place) are what the reading of all of them
// (read into dictionaries) gives for that name, whatever kind of value each
// column holds: a double cut to its integer, what is no number read as the
// column's default, a row whose counts the aggregates refuse read as none.
TEST_F(MeasurementDatabaseTest, OneNamesAggregatesAreThoseOfTheReadingOfAll) {
  ASSERT_TRUE(open());
  // The rows hold every column as integers, reals, texts, NULLs, blobs and out-of-range numbers.
  const std::vector<std::string> rows = {
      "('plain', 3, 2, 1, 100.5, 90.25, 7, 4, 1, 19000)",
      "('reals', 3.9, 2.5, 1.5, 100, 90, 7.5, 4.75, 0.5, 19000.9)",
      "('texts', 'three', 'two', 'one', 'late', 'later', 'seven', 'four', 'yes', 'day')",
      "('nulls', 1, 1, NULL, 5, NULL, NULL, NULL, NULL, NULL)",
      "('blobs', X'03', 2, X'01', X'05', 1, X'07', X'04', X'01', X'02')",
      "('wide', 1e12, -1e12, 5000000000, 1, 1, 9000000000, 1e12, 2, -1e12)",
  };
  for (const std::string& row : rows) {
    ASSERT_TRUE(db().sqliteStore()->executeSQL(
        "INSERT INTO events (name, lifetime_count, current_bundle_count, current_session_count, "
        "last_fire_timestamp, last_bundled_timestamp, last_sampled_complex_event_id, last_sampling_rate, "
        "last_exempt_from_sampling, last_bundled_day) VALUES " + row))
        << row;
  }
  auto all = db().allEventAggregates();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);  // "texts" and "blobs" hold no lifetime count, "wide" a negative bundle count
  auto describe = [](const GWLEventAggregates& a) {
    return a.name() + " " + std::to_string(a.lifetimeCount()) + " " + std::to_string(a.currentBundleCount()) + " " +
           std::to_string(a.currentSessionCount()) + " " + std::to_string(a.lastFireTimestamp()) + " " +
           std::to_string(a.lastBundledTimestamp()) + " " +
           (a.lastSampledComplexEventID() ? std::to_string(*a.lastSampledComplexEventID()) : "none") + " " +
           std::to_string(a.lastSamplingRate()) + " " + std::to_string(a.lastExemptFromSampling()) + " " +
           std::to_string(a.lastBundledDay());
  };
  // For each name, the single read must exist exactly when the full read contains it, and must
  // describe the same values; "absent" was never inserted.
  for (const char* name : {"plain", "reals", "texts", "nulls", "blobs", "wide", "absent"}) {
    auto inAll = std::find_if(all->begin(), all->end(), [&](const auto& a) { return a && a->name() == name; });
    platform::Error error;
    auto one = db().eventAggregatesWithName(name, &error);
    ASSERT_EQ(one != nullptr, inAll != all->end()) << name;
    if (one) {
      EXPECT_EQ(describe(*one), describe(**inAll));
      EXPECT_TRUE(error.domain.empty()) << name;
    }
  }
  // The integer 7 is read as a sampled complex event ID, but the real 7.5 in "reals" reads as
  // none.
  EXPECT_TRUE(db().eventAggregatesWithName("plain")->lastSampledComplexEventID());
  EXPECT_FALSE(db().eventAggregatesWithName("reals")->lastSampledComplexEventID());
  // The lifetime count of 3.9 truncates to 3.
  EXPECT_EQ(db().eventAggregatesWithName("reals")->lifetimeCount(), 3);
}

// The row updateEventAggregates writes is the one the dictionary form of the
// same aggregates writes (each column's value and type), with and without a
// last sampled complex event, and a written name's row goes to the table's end.
TEST_F(MeasurementDatabaseTest, AnAggregatesRowIsTheDictionaryFormsRow) {
  ASSERT_TRUE(open());
  // Runs once without a sampled complex event ID and once with -42, to compare the row written in
  // each case.
  for (const std::optional<int64_t> complexEventID : {std::optional<int64_t>(), std::optional<int64_t>(-42)}) {
    auto aggregates = GWLEventAggregates::initWithName("written", 7, 3, 2, kNow + 0.5);
    aggregates->setLastBundledTimestamp(kNow - 0.25);
    aggregates->setLastSamplingRate(9);
    aggregates->setLastExemptFromSampling(true);
    aggregates->setLastBundledDay(20457);
    aggregates->setLastSampledComplexEventID(complexEventID);
    // Starting each round from an empty table fixes the rowid order below.
    ASSERT_TRUE(db().deleteAllEventAggregates());
    Dictionary row = {{"name", "dictionary"},
                      {"lifetime_count", int64_t{7}},
                      {"current_bundle_count", int64_t{3}},
                      {"last_fire_timestamp", kNow + 0.5},
                      {"last_bundled_timestamp", kNow - 0.25},
                      {"last_sampling_rate", int64_t{9}},
                      {"last_exempt_from_sampling", int64_t{1}},
                      {"last_bundled_day", int64_t{20457}},
                      {"current_session_count", int64_t{2}}};
    if (complexEventID) row.emplace("last_sampled_complex_event_id", *complexEventID);
    // The first write, then the dictionary row, then a second write of the same name; the second
    // write replaces the first row, so "written" ends up after "dictionary".
    ASSERT_TRUE(db().updateEventAggregates(aggregates));
    ASSERT_TRUE(db().insertDataType(row, "events"));
    ASSERT_TRUE(db().updateEventAggregates(aggregates));  // replaced: now after "dictionary"
    std::string columns;
    for (const char* column : {"lifetime_count", "current_bundle_count", "current_session_count",
                               "last_fire_timestamp", "last_bundled_timestamp", "last_sampled_complex_event_id",
                               "last_sampling_rate", "last_exempt_from_sampling", "last_bundled_day"}) {
      // Each column is selected next to its typeof, so the comparison also checks the storage
      // class.
      columns += std::string(columns.empty() ? "" : ", ") + column + ", typeof(" + column + ") AS t_" + column;
    }
    auto rows = db().sqliteStore()->recordsForQuery("SELECT name, " + columns + " FROM events ORDER BY rowid", {});
    ASSERT_TRUE(rows && rows->size() == 2);
    EXPECT_EQ((*rows)[0].at("name"), Object("dictionary"));
    EXPECT_EQ((*rows)[1].at("name"), Object("written"));
    (*rows)[0].erase("name");
    (*rows)[1].erase("name");
    EXPECT_EQ((*rows)[0], (*rows)[1]) << complexEventID.value_or(0);
    // Without an ID the column is NULL; with one it is an integer.
    EXPECT_EQ((*rows)[1].at("t_last_sampled_complex_event_id"), Object(complexEventID ? "integer" : "null"));
  }
}

TEST_F(MeasurementDatabaseTest, SnapshotRestoresAggregatesButKeepsANewFirstOpen) {
  ASSERT_TRUE(open());
  auto levelUp = GWLEventAggregates::initWithName("level_up", 5, 2, 1, kNow);
  ASSERT_TRUE(db().updateEventAggregates(levelUp));
  // Restoring with no snapshot yet succeeds and changes nothing.
  EXPECT_TRUE(db().restoreFromEventsSnapshotTable());  // no snapshot yet
  // The snapshot records level_up with a lifetime count of 5.
  ASSERT_TRUE(db().createEventsSnapshotTable());
  levelUp->incrementLifetimeCount();
  ASSERT_TRUE(db().updateEventAggregates(levelUp));
  // _f and _s exist only after the snapshot.
  ASSERT_TRUE(db().updateEventAggregates(GWLEventAggregates::initWithName("_f", 1, 1, 1, kNow)));
  ASSERT_TRUE(db().updateEventAggregates(GWLEventAggregates::initWithName("_s", 1, 1, 1, kNow)));
  // Of the three names now stored, only level_up is counted as public.
  EXPECT_EQ(db().publicEventCount(), 1);
  // The restore puts level_up back to 5, keeps _f, drops _s and empties the snapshot.
  ASSERT_TRUE(db().restoreFromEventsSnapshotTable());
  EXPECT_EQ(db().eventAggregatesWithName("level_up")->lifetimeCount(), 5);
  EXPECT_TRUE(db().eventAggregatesWithName("_f"));
  EXPECT_FALSE(db().eventAggregatesWithName("_s"));
  EXPECT_EQ(count("events_snapshot"), 0);
  // Session counts are set to 0 without removing any row.
  ASSERT_TRUE(db().clearCurrentSessionCounts());
  EXPECT_EQ(db().eventAggregatesWithName("level_up")->currentSessionCount(), 0);
}

TEST_F(MeasurementDatabaseTest, AggregatesAndTheirSnapshotAreReadAndEmptiedApart) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(db().updateEventAggregates(GWLEventAggregates::initWithName("level_up", 5, 2, 1, kNow)));
  // Before the snapshot table exists, a read from it finds nothing rather than failing the test's
  // expectations.
  EXPECT_FALSE(db().eventAggregatesSnapshotWithName("level_up")) << "no snapshot table yet";
  ASSERT_TRUE(db().createEventsSnapshotTable());
  auto snapshot = db().eventAggregatesSnapshotWithName("level_up");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->lifetimeCount(), 5);

  // Emptying the snapshot leaves the live aggregates alone, and the reverse is checked next.
  ASSERT_TRUE(db().deleteAllEventAggregatesInSnapshot());
  EXPECT_FALSE(db().eventAggregatesSnapshotWithName("level_up"));
  EXPECT_TRUE(db().eventAggregatesWithName("level_up")) << "the aggregates themselves stay";
  ASSERT_TRUE(db().deleteAllEventAggregates());
  EXPECT_FALSE(db().eventAggregatesWithName("level_up"));
  EXPECT_EQ(count("events"), 0);
}

// A snapshot table that cannot be dropped (another connection holds the write
// lock) stops the snapshot there, reported as a table that could not be made
// (12058), and fails with the drop's error.
TEST_F(MeasurementDatabaseTest, ASnapshotTableThatCannotBeDroppedIsReported) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(db().createEventsSnapshotTable());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  // A second connection takes the write lock with BEGIN IMMEDIATE, so the database's own
  // connection cannot drop the snapshot table.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    // Every sampled report replaces the one before: the health sample shows the last one.
    std::lock_guard<std::mutex> lock(setup_.draws->mutex);
    setup_.draws->answers.assign(100, 0);
  }
  platform::Error error;
  // The failure carries the drop's error, whose description mentions the lock.
  EXPECT_FALSE(db().createEventsSnapshotTable(&error));
  EXPECT_NE(error.description.find("locked"), std::string::npos) << error.description;
  monitor_->flush();
  // The monitor's health sample keeps the last sampled report as its third element.
  auto sample = setup_.monitorDefaults->arrayForKey(kGWLMonitorHealthMonitorKey);
  ASSERT_TRUE(sample && sample->size() >= 3);
  EXPECT_EQ((*sample)[2], Object("1W_120500:Failed to ensure event snapshot table"));
  // Once the other connection releases its lock, the snapshot table can be made again.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(db().createEventsSnapshotTable());
}

// ---------------------------------------------------------------------------
// User attributes, purchases, configuration, conditional properties, ODM values

TEST_F(MeasurementDatabaseTest, UserAttributesAreLimitedToAThousandNames) {
  ASSERT_TRUE(open());
  // 1,000 attributes are written in one transaction, filling the table to its limit.
  ASSERT_TRUE(db().performTransaction([&] {
    for (int i = 0; i < 1000; ++i) {
      auto attribute = GWLUserAttribute::initWithOrigin("app", "p" + std::to_string(i), GWLValue::initWithInt64(0), kNow);
      if (!db().updateUserAttribute(attribute)) return false;
    }
    return true;
  }));
  platform::Error error;
  // A new name beyond the limit is refused with code 2.
  EXPECT_FALSE(db().updateUserAttribute(
      GWLUserAttribute::initWithOrigin("app", "another", GWLValue::initWithInt64(1), kNow), &error));
  EXPECT_EQ(error.code, 2);
  // Changing an existing name is still allowed when the table is full.
  EXPECT_TRUE(db().updateUserAttribute(GWLUserAttribute::initWithOrigin("app", "p7", GWLValue::initWithDouble(2.5), kNow)));
  EXPECT_EQ(db().userAttributeWithName("p7")->value(), GWLValue::initWithDouble(2.5));
  EXPECT_EQ(db().publicUserAttributeCount(), 1000);
}

TEST_F(MeasurementDatabaseTest, UserAttributeQueriesByNamePattern) {
  ASSERT_TRUE(open());
  // Five names: two without a leading underscore, two starting with _ltv, and _id.
  for (const char* name : {"a", "_ltv_USD", "_ltvX", "_id", "plan"}) {
    ASSERT_TRUE(db().updateUserAttribute(
        GWLUserAttribute::initWithOrigin("app", name, *GWLValue::initWithString("v"), kNow)));
  }
  // Only "a" and "plan" are counted as public.
  EXPECT_EQ(db().publicUserAttributeCount(), 2);
  // Of the two _ltv names, only _ltv_USD is returned as a lifetime value attribute; _ltvX is not.
  auto ltv = db().allLifetimeValueUserAttributes();
  ASSERT_TRUE(ltv && ltv->size() == 1);
  EXPECT_EQ(ltv->front()->name(), "_ltv_USD");
  auto visible = db().userAttributesIncludingInternal(false);
  ASSERT_TRUE(visible);
  EXPECT_EQ(visible->size(), 2u);
  EXPECT_EQ(db().userAttributesIncludingInternal(true)->size(), 5u);
}

TEST_F(MeasurementDatabaseTest, UserAttributeCountsByOriginAndExistence) {
  ASSERT_TRUE(open());
  for (auto [origin, name] : std::vector<std::pair<std::string, std::string>>{
           {"app", "color"}, {"app", "size"}, {"auto", "_fot"}}) {
    ASSERT_TRUE(db().updateUserAttribute(GWLUserAttribute::initWithOrigin(origin, name, GWLValue::initWithInt64(1), kNow)));
  }
  EXPECT_EQ(db().userAttributeCountForOrigin("app"), 2);
  EXPECT_EQ(db().userAttributeCountForOrigin("auto"), 1);
  EXPECT_EQ(db().userAttributeCountForOrigin("other"), 0);
  EXPECT_EQ(db().containsUserAttributeWithName("size"), true);
  EXPECT_EQ(db().containsUserAttributeWithName("shape"), false);
  platform::Error error;
  // An empty origin or name is refused with nullopt and an invalid-argument code, instead of
  // returning a count of 0 or false.
  EXPECT_EQ(db().userAttributeCountForOrigin("", &error), std::nullopt) << "a refusal is not a count of 0";
  EXPECT_EQ(error.code, kGWLErrorCodeInvalidArgument);
  EXPECT_EQ(db().containsUserAttributeWithName("", &error), std::nullopt);
}

TEST_F(MeasurementDatabaseTest, PurchasesAreRecordedOnce) {
  ASSERT_TRUE(open());
  // An empty fingerprint is never recorded; a duplicate returns false.
  EXPECT_EQ(db().insertIfNotDuplicatePurchaseFingerprint(""), false);
  EXPECT_EQ(db().insertIfNotDuplicatePurchaseFingerprint("p0"), true);
  EXPECT_EQ(db().insertIfNotDuplicatePurchaseFingerprint("p0"), false);
  // Adding p1 to p1000 pushes the table past its 1,000-row limit, so the oldest fingerprint, p0,
  // is removed.
  ASSERT_TRUE(db().performTransaction([&] {
    for (int i = 1; i <= 1000; ++i) {
      if (db().insertIfNotDuplicatePurchaseFingerprint("p" + std::to_string(i)) != true) return false;
    }
    return true;
  }));
  EXPECT_EQ(count("purchase_transactions"), 1000);
  // p0 is no longer stored, so recording it again succeeds.
  EXPECT_EQ(db().insertIfNotDuplicatePurchaseFingerprint("p0"), true);  // the oldest one went
  EXPECT_EQ(db().insertIfNotDuplicateSubscriptionID(""), false);
  EXPECT_EQ(db().insertIfNotDuplicateSubscriptionID("s1"), true);
  EXPECT_EQ(db().insertIfNotDuplicateSubscriptionID("s1"), false);
  // With one subscription stored, nothing is over the limit and nothing is deleted.
  EXPECT_EQ(db().deleteSubscriptionsOverLimit(), 0);
}

// A look-up that fails is never taken for "not recorded yet", with or
// without an error out-parameter.
TEST_F(MeasurementDatabaseTest, FailedLookUpIsNotAbsent) {
  ASSERT_TRUE(open());
  // Renaming the table makes every purchase look-up fail, which is what this test needs.
  ASSERT_TRUE(db().sqliteStore()->executeSQL("ALTER TABLE purchase_transactions RENAME TO elsewhere"));
  platform::Error error;
  // The failure returns nullopt with code 3, never false ("already recorded") and never true
  // ("inserted").
  EXPECT_EQ(db().insertIfNotDuplicatePurchaseFingerprint("p1", &error), std::nullopt);
  EXPECT_EQ(error.code, 3);
  EXPECT_EQ(db().insertIfNotDuplicatePurchaseFingerprint("p1"), std::nullopt);
  // Subscriptions use their own table, which the rename does not touch.
  EXPECT_EQ(db().insertIfNotDuplicateSubscriptionID("s1"), true);
  // The failed look-ups wrote nothing into the renamed table.
  EXPECT_EQ(db().sqliteStore()->rowCountForTableWithName("elsewhere"), 0);
}

TEST_F(MeasurementDatabaseTest, DatabaseServesAsTheRemoteConfigurationStore) {
  ASSERT_TRUE(open());
  // The store wraps the shared database_ pointer.
  GWLDatabaseRemoteConfigStore store(database_);
  platform::Error error;
  // With no stored config, the query returns nothing and sets no error.
  EXPECT_FALSE(store.queryMeasurementConfig(&error));
  EXPECT_TRUE(error.domain.empty());
  // Through the store, a missing timestamp reads as 0.0; the database's own method returns nullopt
  // (see the next test).
  EXPECT_EQ(store.lastRemoteConfigUpdateTimestamp(&error), 0.0);
  auto config = GWLPBMeasurementConfig::initWithMessageInfo();
  NANOSetInt64(config, GWLPBMeasurementConfig::Field::version, 7);
  NANOSetString(config, GWLPBMeasurementConfig::Field::app_id, "1:123:ios:abc");
  ASSERT_TRUE(store.updateRemoteConfig(*config));
  // The update stamps the config with the clock's current time.
  EXPECT_EQ(store.lastRemoteConfigUpdateTimestamp(), kNow);
  auto stored = store.queryMeasurementConfig();
  ASSERT_TRUE(stored);
  EXPECT_EQ(NANOGetInt64(stored, GWLPBMeasurementConfig::Field::version), 7);
}

TEST_F(MeasurementDatabaseTest, ConfigurationBlobIsStoredWithItsTime) {
  ASSERT_TRUE(open());
  platform::Error error;
  EXPECT_FALSE(db().queryMeasurementConfigWithError(&error));
  EXPECT_TRUE(error.domain.empty());
  EXPECT_EQ(db().lastRemoteConfigUpdateTimestamp(), std::nullopt);
  auto config = GWLPBMeasurementConfig::initWithMessageInfo();
  NANOSetInt64(config, GWLPBMeasurementConfig::Field::version, 12);
  NANOSetString(config, GWLPBMeasurementConfig::Field::app_id, "1:123:ios:abc");
  // The first config is stored and stamped with kNow.
  ASSERT_TRUE(db().updateRemoteConfig(*config));
  EXPECT_EQ(db().lastRemoteConfigUpdateTimestamp(), kNow);
  auto withoutApp = GWLPBMeasurementConfig::initWithMessageInfo();
  NANOSetInt64(withoutApp, GWLPBMeasurementConfig::Field::version, 13);
  // A config without an app ID is refused, and the config stored before it stays.
  EXPECT_FALSE(db().updateRemoteConfig(*withoutApp, &error));
  EXPECT_EQ(error.description, "Missing Halcyra app ID in measurement configuration");
  auto stored = db().queryMeasurementConfigWithError();
  ASSERT_TRUE(stored);
  EXPECT_EQ(NANOGetInt64(stored, GWLPBMeasurementConfig::Field::version), 12);
  // The success timestamp can be moved on its own, without writing a new config.
  ASSERT_TRUE(db().updateRemoteConfigSuccessfulTimestamp(kNow + 60));
  EXPECT_EQ(db().lastRemoteConfigUpdateTimestamp(), kNow + 60);
  // Replacing the blob with bytes that do not parse makes the read fail with code 2.
  ASSERT_TRUE(db().sqliteStore()->updateRecord({{"remote_config_data", platform::Bytes{0xff, 0xff, 0xff}}},
                                               "app_metadata", "rowid", Object(1)));
  error = {};
  EXPECT_FALSE(db().queryMeasurementConfigWithError(&error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.description, "Remote config data is corrupted");
}

TEST_F(MeasurementDatabaseTest, ConditionalPropertiesByTimeAndPrefix) {
  ASSERT_TRUE(open());
  // Each property is created at kNow with a 5-second trigger timeout and a timed-out event
  // attached.
  auto make = [&](const std::string& name, const std::string& origin) {
    auto property = std::make_shared<GWLConditionalUserProperty>();
    property->name = name;
    property->origin = origin;
    property->value = *GWLValue::initWithString("on");
    property->triggerEventName = "level_up";
    property->triggerTimeout = 5;
    property->timeToLive = 100;
    property->creationTimestamp = kNow;
    property->timedOutEvent = event("timed_out", kNow);
    return property;
  };
  for (const auto& [name, origin] : std::vector<std::pair<std::string, std::string>>{
           {"promo_a", "app"}, {"PROMO_b", "App"}, {"promoXa", "app"}, {"my_promo", "app"}, {"pro%mo", "auto"}}) {
    ASSERT_TRUE(db().updateConditionalUserProperty(make(name, origin)));
  }
  auto names = [](const std::optional<GWLDatabase::ConditionalUserProperties>& properties) {
    std::vector<std::string> result;
    for (const auto& p : properties.value_or(GWLDatabase::ConditionalUserProperties{})) result.push_back(p->name);
    std::sort(result.begin(), result.end());
    return result;
  };
  EXPECT_EQ(names(db().conditionalUserPropertiesWithPrefix(std::nullopt, std::nullopt)).size(), 5u);
  // Prefix matching ignores case and treats "_" as a literal character: promoXa does not match
  // "promo_".
  EXPECT_EQ(names(db().conditionalUserPropertiesWithPrefix("promo_", std::nullopt)),
            (std::vector<std::string>{"PROMO_b", "promo_a"}));
  // "%" is also literal, so only "pro%mo" matches.
  EXPECT_EQ(names(db().conditionalUserPropertiesWithPrefix("pro%", std::nullopt)), (std::vector<std::string>{"pro%mo"}));
  // No stored origin is "_pp", so nothing matches.
  EXPECT_EQ(names(db().conditionalUserPropertiesWithPrefix(std::nullopt, "_pp")), std::vector<std::string>{});
  // The origin also matches without regard to case. "my_promo" fails the prefix and "pro%mo" has
  // another origin.
  EXPECT_EQ(names(db().conditionalUserPropertiesWithPrefix("promo", "APP")),
            (std::vector<std::string>{"PROMO_b", "promoXa", "promo_a"}));
  // Before the timeout, all five are still waiting for their trigger event.
  EXPECT_EQ(names(db().triggeredConditionalUserPropertiesWithEventName("level_up")).size(), 5u);
  // After 10 seconds, past the 5-second timeout, all five are timed out and none is waiting for a
  // trigger any more.
  clock_->advance(10);
  EXPECT_EQ(names(db().timedOutConditionalUserPropertiesWithError()).size(), 5u);
  EXPECT_TRUE(names(db().triggeredConditionalUserPropertiesWithEventName("level_up")).empty());
  auto read = db().conditionalUserPropertyWithName("promo_a");
  ASSERT_TRUE(read && read->timedOutEvent);
  EXPECT_EQ(read->timedOutEvent->name(), "timed_out");
  EXPECT_EQ(read->value, *GWLValue::initWithString("on"));
  // An event blob that cannot be read fails the whole answer.
  ASSERT_TRUE(db().sqliteStore()->updateRecord({{"expired_event", platform::Bytes{0xff, 0xff}}},
                                               "conditional_properties", "name", Object("my_promo")));
  EXPECT_FALSE(db().conditionalUserPropertiesWithPrefix(std::nullopt, std::nullopt));
}

TEST_F(MeasurementDatabaseTest, OnDeviceMeasurementValuesAreLimitedToTen) {
  ASSERT_TRUE(open());
  // Nine values plus odm1_value fill the ten rows the table allows.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(db().updateODMValue("v", "odm_" + std::to_string(i), kNow));
  ASSERT_TRUE(db().updateODMValue("first", "odm1_value", kNow));
  platform::Error error;
  // An eleventh name is refused with the table-full description.
  EXPECT_FALSE(db().updateODMValue("v", "odm2_value", kNow, &error));
  EXPECT_EQ(error.description, "Failed to insert data type. Table is full");
  // Overwriting an existing name is allowed and updates both the value and the timestamp.
  ASSERT_TRUE(db().updateODMValue("second", "odm1_value", kNow + 1));
  auto row = db().ODMValueWithName("odm1_value");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("value"), Object("second"));
  EXPECT_EQ(row->at("set_timestamp"), Object(kNow + 1));
  ASSERT_TRUE(db().deleteODMValueWithName("odm1_value"));
  EXPECT_FALSE(db().ODMValueWithName("odm1_value"));
}

TEST_F(MeasurementDatabaseTest, AudienceFiltersAndResults) {
  ASSERT_TRUE(open());
  auto filter = [](int32_t audience, int32_t id, bool sessionScoped) {
    return std::make_shared<GWLEventFilter>(audience, id, "level_up", std::vector<uint8_t>{8, 1}, sessionScoped,
                                            false, false);
  };
  platform::Error error;
  // The second filter, which has empty data, fails with code 3, but the first row written in the
  // same call stays.
  EXPECT_FALSE(db().updateEventFilters(
      {filter(1, 1, true), std::make_shared<GWLEventFilter>(1, 2, "level_up", std::vector<uint8_t>{}, false, false,
                                                            false)},
      &error));
  EXPECT_EQ(error.code, 3);
  EXPECT_EQ(count("event_filters"), 1);  // the first row stays
  ASSERT_TRUE(db().updateEventFilters({filter(2, 1, false)}));
  // Audience 2's filter for the same event joins the one already stored.
  EXPECT_EQ(db().eventFiltersForEventName("level_up")->size(), 2u);
  auto scoped = db().allSessionScopedFilters();
  ASSERT_TRUE(scoped);
  // Only audience 1's filter 1 is session scoped.
  EXPECT_EQ(*scoped, (std::map<int32_t, std::vector<int32_t>>{{1, {1}}}));
  EXPECT_EQ(db().allAudienceIDs(), (std::vector<int32_t>{1, 2}));
  ASSERT_TRUE(db().updateFilterResults({std::make_shared<GWLFilterResult>(1, std::vector<uint8_t>{1}, std::nullopt),
                                        std::make_shared<GWLFilterResult>(2, std::vector<uint8_t>{2}, std::vector<uint8_t>{3})}));
  // A filter result written without previous results reads back with none.
  EXPECT_FALSE(db().filterResultForAudienceID(1)->previousResults());
  // The same key listed twice is accepted, and audience 1's result is deleted.
  ASSERT_TRUE(db().deleteFilterResults({std::make_shared<GWLFilterResult>(1, std::nullopt, std::nullopt),
                                        std::make_shared<GWLFilterResult>(1, std::nullopt, std::nullopt)}));
  EXPECT_EQ(db().allFilterResults()->size(), 1u);
  // Filters are deleted by their audience and filter IDs, so audience 1's filter remains.
  ASSERT_TRUE(db().deleteEventFilters({filter(2, 1, false)}));
  EXPECT_EQ(count("event_filters"), 1);

  // Property filters go by their (audience, filter) keys; an empty list is refused, not a deletion of nothing.
  auto propertyFilter = [](int32_t audience, int32_t id) {
    return std::make_shared<GWLPropertyFilter>(audience, id, "tier", std::vector<uint8_t>{8, 1}, false, false, false);
  };
  // Two filters of audience 1 and one of audience 2, all for the property "tier".
  ASSERT_TRUE(db().updatePropertyFilters({propertyFilter(1, 1), propertyFilter(1, 2), propertyFilter(2, 1)}));
  ASSERT_TRUE(db().deletePropertyFilters({propertyFilter(1, 2), propertyFilter(2, 1)}));
  auto left = db().propertyFiltersForPropertyName("tier");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0]->audienceID(), 1);
  EXPECT_EQ((*left)[0]->filterID(), 1);
  platform::Error emptyError;
  // An empty list is refused with an invalid-argument code and deletes nothing.
  EXPECT_FALSE(db().deletePropertyFilters({}, &emptyError));
  EXPECT_EQ(emptyError.code, kGWLErrorCodeInvalidArgument);
  EXPECT_EQ(count("property_filters"), 1);
}

TEST_F(MeasurementDatabaseTest, ComplexEventsRoundTrip) {
  ASSERT_TRUE(open());
  // An event ID that was never stored has no pair.
  EXPECT_FALSE(db().mainEventAndChildCountPairWithEventID(3));
  // Stores the main event with 4 children to process, keyed by event ID 3.
  ASSERT_TRUE(db().updateComplexEventForAudienceEvaluationWithEventID(3, 4, event("level_up", kNow)));
  auto pair = db().mainEventAndChildCountPairWithEventID(3);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first->name(), "level_up");
  EXPECT_EQ(pair->second, 4);
  // After deletion, the same ID reads as absent again.
  ASSERT_TRUE(db().deleteComplexEventForAudienceEvaluationWithEventID(3));
  EXPECT_FALSE(db().mainEventAndChildCountPairWithEventID(3));
}

}  // namespace
