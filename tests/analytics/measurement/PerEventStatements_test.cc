// Every statement an event runs, from its handling to the upload schedule,
// reads through a key, an index or a value the database keeps: no query plan
// scans a table that grows with the stored backlog, and no statement does
// more work when the backlog is a hundred times larger.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "PipelineTestSupport.h"
#include "analytics/foundation/storage/StatementRecorder.h"
#include "analytics/foundation/values/GWLConditionalUserProperty.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/measurement/GWLLibraryLoad.h"

namespace measurement_test {
namespace {

// The statements one event runs, each named by a text only it contains, and
// what it reads. `wholeTable`: it reads every row by design, of a table whose
// size does not follow the backlog.
struct PerEventStatement {
  const char* text;
  const char* reads;
  bool wholeTable = false;
};

const PerEventStatement kPerEventStatements[] = {
    {"BEGIN EXCLUSIVE", "nothing"},
    {"END TRANSACTION", "nothing"},
    // The subscription de-duplication.
    {"FROM subscriptions WHERE subscription_id =", "the key"},
    {"INSERT OR REPLACE INTO subscriptions", "the key"},
    {"SELECT (SELECT rowid FROM subscriptions", "the oldest rows by row id, as many as go; the kept count"},
    {"DELETE FROM subscriptions WHERE rowid <=", "row ids"},
    // The conditional user properties.
    {"FROM conditional_properties WHERE active=0 and abs", "the waiting properties' index"},
    {"FROM conditional_properties WHERE active=1", "the waiting properties' index"},
    {"FROM conditional_properties WHERE active=0 and trigger_event_name=?", "the waiting properties' index"},
    // The write's transaction.
    {"SELECT rowid, * FROM app_metadata WHERE rowid", "the one row"},
    {"SELECT count(1) FROM app_metadata WHERE rowid", "the one row"},
    {"UPDATE app_metadata", "the one row"},
    {"FROM events WHERE name =", "the name's key"},
    {"FROM events WHERE name NOT LIKE", "the public names of the name's key"},
    {"SELECT count(1) FROM events WHERE name=", "the name's key"},
    {"INSERT OR REPLACE INTO events", "the name's key"},
    {"SELECT rowid, * FROM user_attributes ORDER BY rowid LIMIT 1000",
     "every user property (at most 1000), which the metadata carries", true},
    {"FROM user_attributes WHERE name =", "the name's key"},
    {"FROM odm_values WHERE name =", "the name's key"},
    {"FROM raw_events_metadata WHERE metadata_fingerprint", "the fingerprint's key; the kept count"},
    {"INSERT OR REPLACE INTO raw_events_metadata", "the fingerprint's key"},
    {"SELECT (SELECT rowid FROM raw_events", "the oldest rows by row id, as many as go; the kept count"},
    {"SELECT max(timestamp), sum(is_realtime = 1) FROM raw_events WHERE rowid <=", "the rows that go"},
    {"DELETE FROM raw_events WHERE rowid <=", "row ids"},
    {"INSERT OR REPLACE INTO raw_events (", "nothing"},
    // The upload schedule reads only values the database keeps.
};

const PerEventStatement* entryFor(const std::string& sql) {
  for (const PerEventStatement& entry : kPerEventStatements) {
    if (sql.find(entry.text) != std::string::npos) return &entry;
  }
  return nullptr;
}

using database_test::StatementRecorder;

class PerEventStatementsTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    GWLLibraryLoadResetForTesting();
    GWLLibraryLoad(clock_);  // the library's own conditional user properties
    startShared();
  }
  void TearDown() override {
    PipelineTest::TearDown();
    GWLLibraryLoadResetForTesting();
  }

  // Raw events and their metadata up to these numbers, the store at its
  // raw-event limit (each event deletes the oldest), and the aggregates as
  // the first round found them (every name new).
  void storeBacklog(int rawEvents, int metadata) {
    onWorker([&] {
      auto db = pipeline->database();
      ASSERT_TRUE(db->performTransaction([&] {
        for (int64_t i = countOf("raw_events_metadata"); i < metadata; ++i) {
          auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
          NANOSetString(bundle, GWLPBMeasurementBundle::Field::app_version, "backlog " + std::to_string(i));
          if (!db->insertIfNotExistsRawEventMetadata(*bundle)) return false;
        }
        for (int64_t i = countOf("raw_events"); i < rawEvents; ++i) {
          auto stored = GWLEvent::initWithOrigin("app", true, "backlog", clock_->now() - 3600 + i * 0.01, 0,
                                                 platform::Dictionary{{"n", i}}, GWLValueLimits{});
          if (!db->insertRawEvent(stored, 7, false)) return false;
        }
        return true;
      }));
      ASSERT_TRUE(db->deleteAllEventAggregates());
    });
    pipeline->engineRemoteConfig()->replaceCachedValues({{kGWLSettingMaxEventsStored, std::to_string(rawEvents)}});
  }
  void storeBundles(int bundles) {
    onWorker([&] {
      auto db = pipeline->database();
      ASSERT_TRUE(db->performTransaction([&] {
        for (int i = 0; i < bundles; ++i) {
          auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
          NANOSetString(bundle, GWLPBMeasurementBundle::Field::app_id, "1:123:ios:abc");
          NANOSetInt64(bundle, GWLPBMeasurementBundle::Field::end_timestamp,
                       static_cast<int64_t>(clock_->now() * 1000) - 1000 * i);
          if (!db->insertBundle(*bundle, false)) return false;
        }
        return true;
      }));
    });
  }
  int64_t countOf(const std::string& table) {
    return pipeline->database()->sqliteStore()->rowCountForTableWithName(table).value_or(0);
  }

  // The statements of one round, with their steps: with the queue empty, an
  // event of a new public name; with `bundles` queued, a subscription event;
  // each handled and followed by the schedule. A user property of the round
  // makes the round's metadata new.
  std::vector<std::pair<std::string, int>> runRound(int bundles) {
    ++round_;
    onWorker([&] {
      auto db = pipeline->database();
      ASSERT_TRUE(db->updateUserAttribute(GWLUserAttribute::initWithOrigin("app", "round", GWLValue::initWithInt64(round_), 1)));
      // The bundles sent, as the database deletes them (a deletion behind its
      // back would make it read again what it keeps).
      auto queued = db->sqliteStore()->recordsForQuery("SELECT rowid FROM queue", {});
      ASSERT_TRUE(queued);
      std::vector<int64_t> rowIDs;
      for (const auto& row : *queued) rowIDs.push_back(*row.at("rowid").intValue());
      if (!rowIDs.empty()) {
        ASSERT_TRUE(db->deleteBundlesWithRowIDs(rowIDs));
      }
    });
    std::unique_ptr<StatementRecorder> recorder;
    onWorker([&] { recorder = std::make_unique<StatementRecorder>(pipeline->database()->sqliteStore()->sqliteHandle()); });
    const auto take = [&] {
      std::vector<std::pair<std::string, int>> runs;
      onWorker([&] { runs = recorder->take(); });
      return runs;
    };
    handleAndSchedule(event("level_up", {{"level", int64_t{3}}}));
    auto runs = take();
    storeBundles(bundles);
    (void)take();  // the bundles' own
    handleAndSchedule(event("_assc", {{"_did", int64_t{100000 + round_}}, {"product_id", "monthly"}}, "auto"));
    for (auto& run : take()) runs.push_back(std::move(run));
    onWorker([&] { recorder.reset(); });
    return runs;
  }

  void handleAndSchedule(const std::shared_ptr<GWLEvent>& next) {
    onWorker([&] {
      onQueue();
      pipeline->writer()->handleEventOnWorkerQueue(next);
      pipeline->GWLMeasurement::updateSchedule();
    });
    drain();
  }

  // Subscriptions at their limit of 1000; conditional properties that wait,
  // none of them for the rounds' events.
  void storeSubscriptionsAndWaitingProperties() {
    onWorker([&] {
      auto db = pipeline->database();
      ASSERT_TRUE(db->performTransaction([&] {
        for (int i = 0; i < 1000; ++i) {
          if (db->insertIfNotDuplicateSubscriptionID("backlog " + std::to_string(i)) != true) return false;
        }
        for (int i = 0; i < 20; ++i) {
          auto property = std::make_shared<GWLConditionalUserProperty>();
          property->name = "waiting_" + std::to_string(i);
          property->origin = "app";
          property->value = GWLValue::initWithInt64(i);
          property->creationTimestamp = clock_->now();
          property->triggerEventName = "never_" + std::to_string(i);
          property->triggerTimeout = 3600;
          property->timeToLive = 3600;
          property->active = i % 2 == 1;
          property->triggeredTimestamp = property->active ? clock_->now() : 0;
          if (!db->updateConditionalUserProperty(property)) return false;
        }
        return true;
      }));
    });
  }

  // The plan's lines that scan a table, through the store.
  std::vector<std::string> scans(const std::string& sql) {
    std::vector<std::string> found;
    onWorker([&] {
      auto* store = pipeline->database()->sqliteStore();
      sqlite3_stmt* plan = store->prepareSQL("EXPLAIN QUERY PLAN " + sql);
      ASSERT_TRUE(plan) << sql;
      while (sqlite3_step(plan) == SQLITE_ROW) {
        const std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
        // The one-row table of the app metadata may be scanned.
        if (detail.starts_with("SCAN ") && !detail.starts_with("SCAN CONSTANT ROW") &&
            !detail.starts_with("SCAN app_metadata")) {
          found.push_back(detail);
        }
      }
      sqlite3_finalize(plan);
    });
    return found;
  }

  int64_t round_ = 0;
};

TEST_F(PerEventStatementsTest, NoneScansAGrowingTableOrDoesMoreWorkWithALargerBacklog) {
  storeSubscriptionsAndWaitingProperties();

  storeBacklog(100, 10);
  const auto small = runRound(3);
  storeBacklog(10000, 1000);
  const auto large = runRound(300);

  std::map<std::string, std::vector<int>> smallSteps;
  std::map<std::string, std::vector<int>> largeSteps;
  for (const auto& [sql, steps] : small) smallSteps[sql].push_back(steps);
  for (const auto& [sql, steps] : large) largeSteps[sql].push_back(steps);
  ASSERT_FALSE(smallSteps.empty());

  for (const auto& [sql, steps] : largeSteps) {
    SCOPED_TRACE(sql);
    const PerEventStatement* entry = entryFor(sql);
    ASSERT_TRUE(entry) << "a statement the table does not name";
    if (!entry->wholeTable) {
      EXPECT_EQ(scans(sql), std::vector<std::string>{}) << entry->reads;
    }
    EXPECT_EQ(steps, smallSteps[sql]) << "the same work with a hundred times the backlog";
  }
  for (const auto& [sql, steps] : smallSteps) EXPECT_TRUE(largeSteps.count(sql)) << sql;
  EXPECT_EQ(smallSteps.size(), largeSteps.size()) << "the same statements";
  // Each event deleted the oldest raw event and subscription, as the limits say.
  EXPECT_EQ(count("raw_events"), 10000);
  EXPECT_EQ(count("subscriptions"), 1000);
}

// Once events of a kind have been written, the next ones run only statements
// the connection had prepared before them: none is prepared anew per event.
TEST_F(PerEventStatementsTest, NoStatementIsPreparedAnewPerEvent) {
  storeSubscriptionsAndWaitingProperties();
  storeBacklog(100, 10);
  int64_t subscription = 0;
  const auto round = [&] {
    handleAndSchedule(event("level_up", {{"level", int64_t{3}}}));
    handleAndSchedule(event("_assc", {{"_did", ++subscription}, {"product_id", "monthly"}}, "auto"));
  };
  round();
  round();

  std::set<sqlite3_stmt*> prepared;
  std::map<sqlite3_stmt*, std::string> ran;
  std::mutex mutex;
  struct Tracer {
    static int traced(unsigned, void* context, void* statement, void*) {
      auto* self = static_cast<std::pair<std::map<sqlite3_stmt*, std::string>*, std::mutex*>*>(context);
      auto* stmt = static_cast<sqlite3_stmt*>(statement);
      std::lock_guard<std::mutex> lock(*self->second);
      const char* sql = sqlite3_sql(stmt);
      (*self->first)[stmt] = sql ? sql : "";
      return 0;
    }
  };
  std::pair<std::map<sqlite3_stmt*, std::string>*, std::mutex*> context{&ran, &mutex};
  onWorker([&] {
    sqlite3* handle = pipeline->database()->sqliteStore()->sqliteHandle();
    for (sqlite3_stmt* statement = sqlite3_next_stmt(handle, nullptr); statement;
         statement = sqlite3_next_stmt(handle, statement)) {
      prepared.insert(statement);
    }
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &Tracer::traced, &context);
  });
  round();
  onWorker([&] { sqlite3_trace_v2(pipeline->database()->sqliteStore()->sqliteHandle(), 0, nullptr, nullptr); });

  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_GE(ran.size(), 4u) << "the transactions' statements, the counters' update, the raw events' insert";
  for (const auto& [statement, sql] : ran) EXPECT_TRUE(prepared.count(statement)) << "prepared for the event: " << sql;
}

}  // namespace
}  // namespace measurement_test
