// What one event costs the measurement database with 100 and with 100,000
// stored raw events (and 50 queued bundles): the two must cost the same.
//
//   BM_ScheduleReads        the upload schedule's reads after each event
//                           (queue and raw events empty?, newest raw event and
//                           bundle, real-time bundle or raw event waiting?)
//   BM_LimitDeletion        the raw-event limit's deletion and the raw event's
//                           insert, in one transaction; the second argument is
//                           maxEventsStored (the store's size: each event then
//                           deletes the oldest; 100,000 is the default)
//   BM_EventWrite           the database's part of one event's write, in one
//                           transaction as the pipeline runs it (daily counts
//                           read and written, the name's aggregates, the user
//                           properties and "_npa", the four on-device values,
//                           the metadata, the limit, the raw event), then the
//                           schedule's reads; the store at its limit
//   BM_PreviousStatements   the statements the reads and the limit deletion
//                           ran before (the newest time by MAX over the table,
//                           the real-time rows without their index, the limit
//                           by "ORDER BY rowid DESC LIMIT -1 OFFSET ?")
//   BM_EventWriteSmallVsLarge  BM_EventWrite on both stores interleaved in
//                           batches: large/small is the 100,000 store's time
//                           per event over the 100 store's (1.0: the same)
//   BM_IndexCostOnInsert    bare SQLite inserts, one transaction per row, into
//                           raw_events and queue without and with each index
//                           an index on the columns read would add, interleaved
//                           in batches: microseconds per insert of each
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/NANO.h"
#include "bench/analytics/foundation/ScratchDirectory.h"
#include "platform/dispatch/Clock.h"
#include "platform/storage/Paths.h"

namespace {

namespace fs = std::filesystem;

constexpr double kStart = 1'700'000'000.0;
constexpr int kQueuedBundles = 50;

const fs::path& scratch() { return bench_support::scratchDirectory("per_event_bench"); }

std::shared_ptr<GWLEvent> makeEvent(const std::string& name, double timestamp, int64_t n) {
  return GWLEvent::initWithOrigin("app", true, name, timestamp, 0,
                                  platform::Dictionary{{"content_type", "sheet"},
                                                       {"item_id", "doc-" + std::to_string(n % 50)},
                                                       {"cells", int64_t{25}}},
                                  GWLValueLimits{});
}

// A measurement database holding `rawEvents` raw events (one second apart,
// one metadata bundle), kQueuedBundles bundles, five user properties and
// "_npa", and the aggregates of the events' name; its limit is the store's
// size unless given.
struct Store {
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kStart);
  std::shared_ptr<GWLRemoteConfig> config = std::make_shared<GWLRemoteConfig>();
  std::shared_ptr<GWLDatabase> db;
  std::shared_ptr<GWLPBMeasurementBundle> metadata;
  int64_t written = 0;

  Store(const std::string& name, int64_t rawEvents) {
    scratch();
    GWLDatabase::Dependencies dependencies;
    dependencies.clock = clock;
    dependencies.remoteConfig = [config = config] { return config; };
    db = GWLDatabase::initWithDatabaseName(name, nullptr, dependencies);
    if (!db) return;
    setLimit(rawEvents);
    metadata = GWLPBMeasurementBundle::initWithMessageInfo();
    NANOSetString(metadata, GWLPBMeasurementBundle::Field::app_id, "1:123:ios:abc");
    NANOSetString(metadata, GWLPBMeasurementBundle::Field::app_version, "4.2");
    const bool filled = db->performTransaction([&] {
      if (!db->insertIfNotExistsRawEventMetadata(*metadata)) return false;
      for (int64_t n = 0; n < rawEvents; ++n) {
        if (!db->insertRawEvent(makeEvent("select_content", kStart - static_cast<double>(rawEvents - n), n), 42,
                                false)) {
          return false;
        }
      }
      for (int i = 0; i < kQueuedBundles; ++i) {
        auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
        NANOSetString(bundle, GWLPBMeasurementBundle::Field::app_id, "1:123:ios:abc");
        NANOSetInt64(bundle, GWLPBMeasurementBundle::Field::end_timestamp, static_cast<int64_t>(kStart) * 1000 - i);
        if (!db->insertBundle(*bundle, false)) return false;
      }
      for (const char* property : {"_npa", "plan", "theme", "sheets", "locale", "_sno"}) {
        auto attribute = GWLUserAttribute::initWithOrigin("app", property, *GWLValue::initWithString("v"), kStart);
        if (!db->updateUserAttribute(attribute)) return false;
      }
      return db->updateEventAggregates(GWLEventAggregates::initWithName("select_content", 1, 1, 1, kStart));
    });
    if (!filled) db.reset();
  }
  void setLimit(int64_t maxStored) { config->replaceCachedValues({{kGWLSettingMaxEventsStored, std::to_string(maxStored)}}); }

  std::shared_ptr<GWLEvent> nextEvent() {
    clock->advance(0.001);
    return makeEvent("select_content", clock->now(), ++written);
  }
};

Store& store(int64_t rawEvents) {
  static std::map<int64_t, std::unique_ptr<Store>> stores;
  auto& made = stores[rawEvents];
  if (!made) made = std::make_unique<Store>("per_event_" + std::to_string(rawEvents) + ".sql", rawEvents);
  return *made;
}

bool scheduleReads(GWLDatabase& db) {
  return db.isQueuedBundleTableEmpty() && db.isRawEventsTableEmpty() && db.queryLatestRawEventTime() &&
         db.queryLatestBundleTime() && db.containsRealtimeBundlesWithError() &&
         db.containsRealtimeRawEventsWithError();
}

bool eventWrite(Store& s) {
  GWLDatabase& db = *s.db;
  auto event = s.nextEvent();
  const bool committed = db.performTransaction([&] {
    auto counts = db.dailyCounts();
    if (!counts) return false;
    counts->incrementCountsForCurrentDay(db.currentDayIndex(), true, false);
    if (!db.updateDailyCounts(*counts) || !db.eventAggregatesWithName(event->name())) return false;
    if (!db.userAttributesIncludingInternal(true)) return false;
    (void)db.userAttributeWithName("_npa");
    for (const char* value : {"odm1_value", "odm1_session_value", "odm2_value", "odm1_group_id"}) {
      (void)db.ODMValueWithName(value);
    }
    return db.insertIfNotExistsRawEventMetadata(*s.metadata) && db.deleteRawEventsOverAbsoluteLimit() &&
           db.insertRawEvent(event, 42, false);
  });
  return committed && scheduleReads(db);
}

void runOn(benchmark::State& state, Store& s, const std::function<bool(Store&)>& step) {
  if (!s.db) {
    state.SkipWithError("cannot fill the database");
    return;
  }
  for (auto _ : state) {
    if (!step(s)) {
      state.SkipWithError("a statement failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ScheduleReads(benchmark::State& state) {
  runOn(state, store(state.range(0)), [](Store& s) { return scheduleReads(*s.db); });
}
BENCHMARK(BM_ScheduleReads)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_LimitDeletion(benchmark::State& state) {
  Store& s = store(state.range(0));
  s.setLimit(state.range(1));
  runOn(state, s, [](Store& s) {
    auto event = s.nextEvent();
    return s.db->performTransaction(
        [&] { return s.db->deleteRawEventsOverAbsoluteLimit() && s.db->insertRawEvent(event, 42, false); });
  });
  // Below its limit the store grew: back to its size, for the next run.
  s.setLimit(state.range(0) + 1);
  if (s.db && !s.db->deleteRawEventsOverAbsoluteLimit()) state.SkipWithError("cannot trim the store");
  s.setLimit(state.range(0));
}
BENCHMARK(BM_LimitDeletion)->Args({100, 100000})->Args({100, 100})->Args({100000, 100000})->Unit(benchmark::kMicrosecond);

void BM_EventWrite(benchmark::State& state) { runOn(state, store(state.range(0)), eventWrite); }
BENCHMARK(BM_EventWrite)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

// On stores of their own: the previous limit deletion goes behind the kept count.
void BM_PreviousStatements(benchmark::State& state) {
  static std::map<int64_t, std::unique_ptr<Store>> previous;
  auto& made = previous[state.range(0)];
  if (!made) made = std::make_unique<Store>("previous_" + std::to_string(state.range(0)) + ".sql", state.range(0));
  runOn(state, *made, [](Store& s) {
    GWLSqliteStore& sql = *s.db->sqliteStore();
    const bool read = sql.numberForQuery("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}) &&
                      sql.numberForQuery("SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {}) &&
                      sql.numberForQuery("SELECT MAX(timestamp) FROM raw_events", {}) &&
                      sql.numberForQuery("SELECT MAX(bundle_end_timestamp) FROM queue NOT INDEXED", {}) &&
                      sql.numberForQuery("SELECT EXISTS (SELECT 1 FROM queue NOT INDEXED WHERE is_realtime = 1 LIMIT 1)",
                                         {}) &&
                      sql.numberForQuery(
                          "SELECT EXISTS (SELECT 1 FROM raw_events NOT INDEXED WHERE is_realtime = 1 LIMIT 1)", {});
    auto event = s.nextEvent();
    return read && s.db->performTransaction([&] {
      return sql.deleteRecordsFromTableWithName(
                 "raw_events", "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
                 {int64_t{s.config->maxEventsStored() - 1}}) &&
             s.db->insertRawEvent(event, 42, false);
    });
  });
}
BENCHMARK(BM_PreviousStatements)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_EventWriteSmallVsLarge(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Store& small = store(100);
  Store& large = store(100000);
  if (!small.db || !large.db) {
    state.SkipWithError("cannot fill the databases");
    return;
  }
  constexpr int kBatch = 16;
  Clock::duration smallTime{}, largeTime{};
  int64_t events = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int k = 0; k < kBatch; ++k) {
      if (!eventWrite(small)) state.SkipWithError("a statement failed");
    }
    const auto t1 = Clock::now();
    for (int k = 0; k < kBatch; ++k) {
      if (!eventWrite(large)) state.SkipWithError("a statement failed");
    }
    const auto t2 = Clock::now();
    smallTime += t1 - t0;
    largeTime += t2 - t1;
    events += kBatch;
  }
  const double smallUs = std::chrono::duration<double, std::micro>(smallTime).count() / static_cast<double>(events);
  const double largeUs = std::chrono::duration<double, std::micro>(largeTime).count() / static_cast<double>(events);
  state.counters["small_us"] = smallUs;
  state.counters["large_us"] = largeUs;
  state.counters["large/small"] = largeUs / smallUs;
}
BENCHMARK(BM_EventWriteSmallVsLarge)->Unit(benchmark::kMillisecond);

// A bare SQLite file with one table (and `indexes`), one prepared insert and
// the transaction's statements, under the store's journal settings.
class BareTable {
 public:
  BareTable(const std::string& name, const char* table, const char* indexes, const char* insert) {
    const std::string path = (scratch() / name).string();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    sqlite3_open(path.c_str(), &db_);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, table, nullptr, nullptr, nullptr);
    sqlite3_exec(db_, indexes, nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, insert, -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_, "BEGIN EXCLUSIVE TRANSACTION", -1, &begin_, nullptr);
    sqlite3_prepare_v2(db_, "END TRANSACTION", -1, &end_, nullptr);
  }
  ~BareTable() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(begin_);
    sqlite3_finalize(end_);
    sqlite3_close(db_);
  }
  BareTable(const BareTable&) = delete;
  BareTable& operator=(const BareTable&) = delete;

  bool ok() const { return insert_ && begin_ && end_; }
  // One row (a name or blob, a time, a blob) in a transaction of its own.
  bool insert(double time, const std::vector<uint8_t>& blob) {
    if (!run(begin_)) return false;
    sqlite3_bind_double(insert_, 1, time);
    sqlite3_bind_blob(insert_, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    return run(insert_) && run(end_);
  }

 private:
  static bool run(sqlite3_stmt* statement) {
    const int result = sqlite3_step(statement);
    sqlite3_reset(statement);
    return result == SQLITE_DONE;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* end_ = nullptr;
};

void BM_IndexCostOnInsert(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const char* rawTable =
      "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp REAL NOT NULL, metadata_fingerprint INTEGER NOT NULL, "
      "data BLOB NOT NULL, is_realtime INTEGER)";
  const char* rawInsert =
      "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
      "VALUES ('select_content', ?1, 42, ?2, 0)";
  const char* queueTable =
      "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, is_realtime INTEGER, "
      "retry_count INTEGER)";
  const char* queueInsert = "INSERT INTO queue (data, bundle_end_timestamp, is_realtime, retry_count) VALUES (?2, ?1, 0, 0)";
  struct Variant {
    const char* label;
    std::unique_ptr<BareTable> table;
    std::vector<uint8_t> row;
    Clock::duration time{};
  };
  Variant variants[] = {
      {"raw_events", std::make_unique<BareTable>("bare-raw.sql", rawTable, "", rawInsert), std::vector<uint8_t>(120, 7)},
      {"raw_events+timestamp",
       std::make_unique<BareTable>("bare-raw-time.sql", rawTable, "CREATE INDEX t ON raw_events (timestamp)", rawInsert),
       std::vector<uint8_t>(120, 7)},
      {"raw_events+realtime",
       std::make_unique<BareTable>("bare-raw-realtime.sql", rawTable,
                                   "CREATE INDEX r ON raw_events (is_realtime) WHERE is_realtime = 1", rawInsert),
       std::vector<uint8_t>(120, 7)},
      {"queue", std::make_unique<BareTable>("bare-queue.sql", queueTable, "", queueInsert),
       std::vector<uint8_t>(2000, 7)},
      {"queue+time+realtime",
       std::make_unique<BareTable>("bare-queue-indexed.sql", queueTable,
                                   "CREATE INDEX t ON queue (bundle_end_timestamp); "
                                   "CREATE INDEX r ON queue (is_realtime) WHERE is_realtime = 1",
                                   queueInsert),
       std::vector<uint8_t>(2000, 7)},
  };
  for (const Variant& v : variants) {
    if (!v.table->ok()) {
      state.SkipWithError("cannot make the tables");
      return;
    }
  }
  constexpr int kBatch = 16;
  int64_t rows = 0;
  for (auto _ : state) {
    for (Variant& v : variants) {
      const auto t0 = Clock::now();
      for (int k = 0; k < kBatch; ++k) {
        if (!v.table->insert(kStart + static_cast<double>(rows + k), v.row)) state.SkipWithError("insert failed");
      }
      v.time += Clock::now() - t0;
    }
    rows += kBatch;
  }
  for (const Variant& v : variants) {
    state.counters[std::string(v.label) + "_us"] =
        std::chrono::duration<double, std::micro>(v.time).count() / static_cast<double>(rows);
  }
}
BENCHMARK(BM_IndexCostOnInsert)->Unit(benchmark::kMillisecond);

}  // namespace
