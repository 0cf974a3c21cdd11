#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <span>
#include <string_view>
#include <thread>
#include <variant>

#include "DatabaseTestSupport.h"
#include "analytics/foundation/storage/GWLSqliteStore.h"
#include "platform/core/Log.h"

namespace {

namespace fs = std::filesystem;
using database_test::rawSQL;

class SqliteStoreTest : public database_test::DatabaseTest {
 protected:
  std::string file() const { return (dir_.path() / "store" / "test.sql").string(); }
  std::unique_ptr<GWLSqliteStore> openStore(platform::Error* error = nullptr) {
    return GWLSqliteStore::initWithDatabasePath(file(), error);
  }
  // A database with one table "items" holding the numbers 1 to `count`.
  void makeItems(int count) {
    auto store = openStore();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->executeSQL("CREATE TABLE items (n INTEGER NOT NULL, label TEXT)"));
    ASSERT_TRUE(store->performTransactionWithError(nullptr, [&] {
      for (int i = 1; i <= count; ++i) {
        if (!store->upsertRecord({{"n", i}, {"label", "item " + std::to_string(i)}}, "items")) return false;
      }
      return true;
    }));
  }
  int64_t itemCount(GWLSqliteStore& store) { return itemCountOf(store, "items"); }
  int64_t itemCountOf(GWLSqliteStore& store, const std::string& table) {
    return store.rowCountForTableWithName(table).value_or(-1);
  }

  foundation_test::ScratchDirectory dir_;
};

TEST_F(SqliteStoreTest, NewPathCreatesDirectoryAndFileInWriteAheadLogMode) {
  auto store = openStore();
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::exists(file()));
  auto mode = store->recordsForQuery("SELECT * FROM pragma_journal_mode", {});
  ASSERT_TRUE(mode && mode->size() == 1);
  EXPECT_EQ(mode->front().begin()->second, platform::Object("wal"));
  auto sync = store->numberForQuery("SELECT * FROM pragma_synchronous", {});
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->intValue(), 1);  // NORMAL
}

// Every byte of page `number` (from 1) of the file inverted.
void invertStorePage(const std::string& path, int64_t number) {
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  std::vector<char> page(4096);
  io.seekg((number - 1) * 4096);
  io.read(page.data(), 4096);
  for (char& c : page) c = static_cast<char>(~c);
  io.seekp((number - 1) * 4096);
  io.write(page.data(), 4096);
}

// Damaged files are replaced by an empty, working database, and the loss is
// reported at error level with the rows the file still showed.
TEST_F(SqliteStoreTest, DamagedFilesReopenAsWorkingDatabasesAndTheLossIsReported) {
  struct Drill {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* held;  // the rows the report names
  };
  const std::vector<Drill> drills = {
      {"random bytes",
       [](const std::string& path) {
         std::mt19937 random(7);
         std::ofstream out(path, std::ios::binary | std::ios::trunc);
         for (int i = 0; i < 8192; ++i) out.put(static_cast<char>(random()));
       },
       "nothing readable"},
      {"bad header",
       [](const std::string& path) {
         std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
         io.write("Not a database!", 16);
       },
       "nothing readable"},
      {"truncated", [](const std::string& path) { fs::resize_file(path, fs::file_size(path) / 3 + 100); },
       "nothing readable"},
      // The schema says the second page is a table b-tree page; its header no longer does.
      {"flipped page", [](const std::string& path) { invertStorePage(path, 2); }, "items ?"},
      // A second table written after the items: its two pages go, the items are still counted.
      {"two bad pages",
       [](const std::string& path) {
         rawSQL(path,
                "CREATE TABLE notes (text TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                "WHERE i < 2) INSERT INTO notes SELECT printf('%.3000c', 'x') FROM n;");
         const auto pages = static_cast<int64_t>(fs::file_size(path) / 4096);
         invertStorePage(path, pages - 1);
         invertStorePage(path, pages);
       },
       "items 2000, notes ?"},
  };
  for (const auto& drill : drills) {
    SCOPED_TRACE(drill.name);
    fs::remove_all(dir_.path() / "store");
    makeItems(2000);
    ASSERT_GT(fs::file_size(file()), 3 * 4096u);
    drill.damage(file());
    platform::log::ScopedCapture capture;
    platform::Error error;
    auto store = openStore(&error);
    ASSERT_TRUE(store) << error.toString();
    EXPECT_FALSE(store->tableExists("items").value_or(true));
    ASSERT_TRUE(store->executeSQL("CREATE TABLE fresh (n INTEGER)"));
    EXPECT_TRUE(store->upsertRecord({{"n", 1}}, "fresh"));
    EXPECT_EQ(store->rowCountForTableWithName("fresh"), 1);
    monitor_->flush();
    std::vector<platform::LogRecord> losses;
    for (const auto& record : capture.sink().records()) {
      if (record.code == "I-ACS034023") losses.push_back(record);
    }
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].level, platform::LogLevel::Error);
    EXPECT_EQ(losses[0].message, std::string("Data loss. Database file deleted and created anew. File, rows held: "
                                             "test.sql, ") + drill.held);
  }
}

TEST_F(SqliteStoreTest, LockedFileIsNeitherDeletedNorOpened) {
  makeItems(10);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; DELETE FROM items WHERE n = 1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  platform::Error error;
  EXPECT_FALSE(openStore(&error));
  EXPECT_EQ(error.domain, kGWLErrorDomain);
  EXPECT_EQ(error.code, 3);
  EXPECT_TRUE(fs::exists(file()));
  ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  auto store = openStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(itemCount(*store), 10);
}

// A lock another connection holds for a moment (the log's checkpoints run on
// one) is waited for: the write goes through, where it failed at once as
// "database is locked". One held on is still a failure.
TEST_F(SqliteStoreTest, AWriteWaitsForALockHeldForAMoment) {
  makeItems(3);
  auto store = openStore();
  ASSERT_TRUE(store);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  platform::Error error;
  EXPECT_TRUE(store->upsertRecord({{"n", 4}}, "items", &error)) << error.toString();
  release.join();
  EXPECT_EQ(itemCount(*store), 4);

  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(store->upsertRecord({{"n", 5}}, "items", &error));
  EXPECT_NE(error.description.find("locked"), std::string::npos) << error.description;
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(itemCount(*store), 4);
}

TEST_F(SqliteStoreTest, DeletingClosesAndRemovesCompanionFiles) {
  makeItems(3);
  auto store = openStore();
  ASSERT_TRUE(store && store->upsertRecord({{"n", 4}}, "items"));
  for (const char* suffix : {"-journal", "-wal", "-shm"}) std::ofstream(file() + suffix) << "x";
  EXPECT_TRUE(store->closeAndDeleteDatabase());
  EXPECT_EQ(store->sqliteHandle(), nullptr);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(file() + suffix)) << suffix;
  platform::Error error;
  EXPECT_FALSE(store->upsertRecord({{"n", 5}}, "items", &error));
  EXPECT_EQ(error.description, "Upsert record failed. Database not open.");
}

// A column whose definition changed: the table is rebuilt once, keeping rows,
// row ids and its primary key.
TEST_F(SqliteStoreTest, MigrationKeepsRowsRowIdsAndConstraints) {
  {
    auto store = openStore();
    ASSERT_TRUE(store);
  }
  rawSQL(file(),
         "CREATE TABLE pairs (a INTEGER NOT NULL, b INTEGER NOT NULL, t INTEGER NOT NULL, note TEXT, "
         "PRIMARY KEY (a, b));"
         "INSERT INTO pairs (rowid, a, b, t, note) VALUES (10, 1, 1, 5, 'x'), (20, 1, 2, 6, NULL);");
  auto store = openStore();
  ASSERT_TRUE(store);
  const GWLColumnInfo elementary = {{"a", "INTEGER NOT NULL"},
                                    {"b", "INTEGER NOT NULL"},
                                    {"t", "INTEGER NOT NULL"},
                                    {"PRIMARY KEY", "(a, b)"}};
  const GWLColumnInfo addOn = {{"note", "TEXT"}, {"extra", "INTEGER"}};
  platform::Error error;
  ASSERT_TRUE(store->ensureTableWithName("pairs", elementary, addOn, {{"t", "REAL NOT NULL"}}, &error))
      << error.toString();
  EXPECT_EQ(store->columnInfoForTableWithName("pairs")->at("t"), "REAL");
  auto rows = store->recordsForQuery("SELECT rowid, a, b, t, note FROM pairs ORDER BY rowid", {});
  ASSERT_TRUE(rows && rows->size() == 2);
  EXPECT_EQ(rows->at(0).at("rowid"), platform::Object(10));
  EXPECT_EQ(rows->at(0).at("t"), platform::Object(5.0));
  EXPECT_EQ(rows->at(0).at("note"), platform::Object("x"));
  EXPECT_EQ(rows->at(1).at("rowid"), platform::Object(20));
  EXPECT_FALSE(store->executeSQL("INSERT INTO pairs (a, b, t) VALUES (1, 2, 7)"));  // primary key kept
  EXPECT_FALSE(store->tableExists("pairs_old").value_or(true));
  // Nothing changes the second time.
  ASSERT_TRUE(store->ensureTableWithName("pairs", elementary, addOn, {{"t", "REAL NOT NULL"}}));
  EXPECT_EQ(store->rowCountForTableWithName("pairs"), 2);
}

TEST_F(SqliteStoreTest, UnknownColumnsValidateOnlyWhenOptional) {
  auto store = openStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE loose (a INTEGER NOT NULL, extra TEXT)"));
  ASSERT_TRUE(store->executeSQL("CREATE TABLE strict (a INTEGER NOT NULL, extra TEXT NOT NULL)"));
  EXPECT_TRUE(store->ensureTableWithName("loose", {{"a", "INTEGER NOT NULL"}}, {}));
  platform::Error error;
  EXPECT_FALSE(store->ensureTableWithName("strict", {{"a", "INTEGER NOT NULL"}}, {}, &error));
  EXPECT_EQ(error.description, "Table contains unknown non-optional columns");
}

TEST_F(SqliteStoreTest, TransactionsRollBackWhateverWentWrong) {
  makeItems(3);
  auto store = openStore();
  ASSERT_TRUE(store);
  platform::Error error;
  // The block answers NO.
  EXPECT_FALSE(store->performTransactionWithError(&error, [&] {
    EXPECT_TRUE(store->upsertRecord({{"n", 4}}, "items"));
    return false;
  }));
  EXPECT_EQ(error.description, "Transaction failed");
  EXPECT_EQ(itemCount(*store), 3);
  // A nested transaction fails without running its block; the outer one commits.
  bool innerRan = false;
  platform::Error inner;
  EXPECT_TRUE(store->performTransactionWithError(nullptr, [&] {
    EXPECT_TRUE(store->upsertRecord({{"n", 4}}, "items"));
    EXPECT_FALSE(store->performTransactionWithError(&inner, [&] { return innerRan = true; }));
    return true;
  }));
  EXPECT_FALSE(innerRan);
  EXPECT_EQ(inner.description, "Failed to begin transaction");
  EXPECT_EQ(itemCount(*store), 4);
  // The commit itself fails (a deferred foreign key is violated): nothing of
  // the block stays, and the connection is usable afterwards.
  ASSERT_TRUE(store->executeSQL("CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(store->executeSQL(
      "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  ASSERT_EQ(sqlite3_exec(store->sqliteHandle(), "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr), SQLITE_OK);
  error = {};
  EXPECT_FALSE(store->performTransactionWithError(&error, [&] {
    return store->upsertRecord({{"n", 5}}, "items") && store->upsertRecord({{"parent_id", 99}}, "child");
  }));
  EXPECT_EQ(error.description, "Failed to end transaction");
  EXPECT_TRUE(sqlite3_get_autocommit(store->sqliteHandle()));
  EXPECT_EQ(itemCount(*store), 4);
  EXPECT_EQ(store->rowCountForTableWithName("child"), 0);
  EXPECT_TRUE(store->performTransactionWithError(nullptr, [&] { return store->upsertRecord({{"n", 6}}, "items"); }));
  EXPECT_EQ(itemCount(*store), 5);
}

TEST_F(SqliteStoreTest, ReadFailingPartWayAnswersFailure) {
  makeItems(5);
  auto store = openStore();
  ASSERT_TRUE(store);
  platform::Error error;
  auto rows = store->recordsForQuery(
      "SELECT n, CASE WHEN n = ? THEN json('not json') ELSE n END AS v FROM items ORDER BY n", {3}, &error);
  EXPECT_FALSE(rows);
  EXPECT_EQ(error.code, 3);
  // The cached statement was handed back and serves the next call.
  auto again = store->recordsForQuery(
      "SELECT n, CASE WHEN n = ? THEN json('not json') ELSE n END AS v FROM items ORDER BY n", {99});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 5u);
}

// A visitor meets the rows and values a filter meets (and makes as many
// sampled reports: the empty blob's, and the one for rows all refused), row by
// row in one view, stops where it says, and a read failing part way fails it too.
TEST_F(SqliteStoreTest, VisitedRowsAreTheRowsAFilterReads) {
  makeItems(5);
  auto store = openStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->executeSQL("ALTER TABLE items ADD COLUMN data BLOB"));
  ASSERT_TRUE(store->executeSQL("UPDATE items SET data = X'0102' WHERE n = 2"));
  ASSERT_TRUE(store->executeSQL("UPDATE items SET data = X'' WHERE n = 3"));  // no readable value
  const std::string query = "SELECT n, label, data, NULL AS missing FROM items ORDER BY n";
  // Sampled reports draw once there is a sample: the first one starts it.
  monitor_->logWithLevel(kGWLLevelWarningSampled, 1, "the first sampled report");
  for (const size_t stop : {size_t{0}, size_t{3}, size_t{9}}) {
    SCOPED_TRACE(stop);
    monitor_->flush();
    const size_t before = setup_.drawBounds().size();
    std::vector<platform::Dictionary> filtered;
    auto rows = store->recordsForQuery(query, {}, nullptr, [&](size_t index, const platform::Dictionary& row) {
      if (index >= stop) return false;
      filtered.push_back(row);
      return true;
    });
    monitor_->flush();
    const size_t afterFilter = setup_.drawBounds().size();
    std::vector<platform::Dictionary> visited;
    auto taken = store->visitRowsForQuery(query, {}, [&](size_t index, const GWLRowView& row) {
      if (index >= stop) return false;
      platform::Dictionary copy;
      for (const char* column : {"n", "label", "data", "missing", "absent"}) {
        if (auto value = row.value(column)) copy.emplace(column, *value);
      }
      visited.push_back(copy);
      return true;
    });
    ASSERT_TRUE(rows && taken);
    EXPECT_EQ(*taken, rows->size());
    EXPECT_EQ(visited, filtered);
    monitor_->flush();
    EXPECT_EQ(setup_.drawBounds().size() - afterFilter, afterFilter - before);
  }
  platform::Error error;
  EXPECT_FALSE(store->visitRowsForQuery(
      "SELECT n, CASE WHEN n = ? THEN json('not json') ELSE n END AS v FROM items ORDER BY n", {3},
      [](size_t, const GWLRowView&) { return true; }, &error));
  EXPECT_EQ(error.code, 3);
}

// A view's typed reads answer what its values hold, each for its own kind, its
// reads by position what those by name answer (a column not read in a row
// after one where it was, and a position past the last, included), and a row kept by copying it (the view
// reads the statement's memory, which the next row fills) still holds its own
// texts and bytes after the walk.
TEST_F(SqliteStoreTest, KeptRowsHoldTheirValuesAndTypedReadsAgreeWithThem) {
  makeItems(4);
  auto store = openStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->executeSQL("ALTER TABLE items ADD COLUMN data BLOB"));
  ASSERT_TRUE(store->executeSQL("UPDATE items SET data = CAST(printf('bytes of %d', n * 7) AS BLOB)"));
  // "blank" holds bytes in odd rows and an empty blob, not read, in even ones.
  const std::string query =
      "SELECT n, n / 2.0 AS half, label, data, NULL AS missing, CASE WHEN n % 2 = 0 THEN X'' ELSE data END AS blank "
      "FROM items ORDER BY n";
  auto dictionaries = store->recordsForQuery(query, {});
  ASSERT_TRUE(dictionaries);
  ASSERT_EQ(dictionaries->size(), 4u);

  std::vector<GWLRowView> kept;
  GWLRowView assigned;
  auto taken = store->visitRowsForQuery(query, {}, [&](size_t index, const GWLRowView& row) {
    kept.push_back(row);
    if (index == 1) assigned = row;
    return true;
  });
  ASSERT_EQ(taken, 4u);
  kept.push_back(std::move(assigned));  // a moved copy keeps what it holds

  auto check = [](const GWLRowView& row, const platform::Dictionary& expected) {
    // In the statement's order; "absent" stands past its last column.
    const std::vector<const char*> columns = {"n", "half", "label", "data", "missing", "blank", "absent"};
    for (size_t position = 0; position < columns.size(); ++position) {
      const char* column = columns[position];
      SCOPED_TRACE(column);
      EXPECT_EQ(row.integerAt(position), row.integer(column));
      EXPECT_EQ(row.numberAt(position), row.number(column));
      EXPECT_EQ(row.textAt(position), row.text(column));
      const auto byName = row.bytes(column);
      const auto byPosition = row.bytesAt(position);
      ASSERT_EQ(byPosition.has_value(), byName.has_value());
      if (byName) {
        EXPECT_EQ(byPosition->data(), byName->data());
      }
      const auto found = expected.find(column);
      const std::optional<platform::Object> value = row.value(column);
      ASSERT_EQ(value.has_value(), found != expected.end());
      if (!value) continue;
      EXPECT_EQ(*value, found->second);
      EXPECT_EQ(row.integer(column), value->intValue());
      EXPECT_EQ(row.number(column), value->numberValue());
      const std::string* text = value->stringValue();
      EXPECT_EQ(row.text(column), text ? std::optional<std::string_view>(*text) : std::nullopt);
      const platform::Bytes* bytes = value->bytesValue();
      auto read = row.bytes(column);
      ASSERT_EQ(read.has_value(), bytes != nullptr);
      if (bytes) {
        EXPECT_EQ(platform::Bytes(read->begin(), read->end()), *bytes);
      }
    }
  };
  for (size_t index = 0; index < kept.size(); ++index) {
    SCOPED_TRACE(index);
    check(kept[index], (*dictionaries)[index < 4 ? index : 1]);
  }
}

// A query run again from inside the filter of a running iteration of the same
// text gets a statement of its own; the running one is not reset under it.
TEST_F(SqliteStoreTest, CachedStatementIsNotResetUnderARunningIteration) {
  makeItems(4);
  auto store = openStore();
  ASSERT_TRUE(store);
  const std::string query = "SELECT n FROM items WHERE n >= ? ORDER BY n";
  std::vector<size_t> innerSizes;
  auto rows = store->recordsForQuery(query, {1}, nullptr, [&](size_t, const platform::Dictionary& row) {
    auto inner = store->recordsForQuery(query, {row.at("n")});
    innerSizes.push_back(inner ? inner->size() : 0);
    return true;
  });
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 4u);
  EXPECT_EQ(innerSizes, (std::vector<size_t>{4, 3, 2, 1}));
  // One statement per text stays cached.
  const size_t cached = store->cachedStatementCount();
  (void)store->recordsForQuery(query, {2});
  EXPECT_EQ(store->cachedStatementCount(), cached);
}

// Texts of the write paths are found by their number; the row is the one the
// dictionary form writes, whatever kind each value has.
const GWLStatementID kInsertRow("INSERT OR REPLACE INTO rows (data, label, n, note, weight) VALUES (?, ?, ?, ?, ?);");

// Statements the connection holds prepared.
int preparedStatements(sqlite3* handle) {
  int count = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s; s = sqlite3_next_stmt(handle, s)) ++count;
  return count;
}

TEST_F(SqliteStoreTest, UpsertByStatementIDWritesTheDictionaryFormsRow) {
  auto store = openStore();
  ASSERT_TRUE(store && store->executeSQL("CREATE TABLE rows (data BLOB, label TEXT, n INTEGER NOT NULL, note TEXT, "
                                         "weight REAL)"));
  const platform::Bytes data = {1, 2, 3};
  ASSERT_TRUE(store->upsertRecord(
      {{"data", data}, {"label", ""}, {"n", 7}, {"note", platform::Object()}, {"weight", 2.5}}, "rows"));
  {
    const std::string label;  // empty text stays text, not NULL
    ASSERT_TRUE(store->upsertRecord(kInsertRow, {std::span<const uint8_t>(data), std::string_view(label), int64_t{7},
                                                 std::monostate{}, 2.5}));
  }
  const std::string columns =
      "SELECT data, label, typeof(label) AS label_type, n, note, weight, typeof(weight) AS weight_type FROM rows";
  auto rows = store->recordsForQuery(columns + " ORDER BY rowid", {});
  ASSERT_TRUE(rows && rows->size() == 2);
  EXPECT_EQ((*rows)[0], (*rows)[1]);
  EXPECT_EQ((*rows)[1].at("label_type"), platform::Object("text"));

  // Prepared once per connection: later writes add no statement.
  const int prepared = preparedStatements(store->sqliteHandle());
  ASSERT_TRUE(store->upsertRecord(kInsertRow, {std::monostate{}, std::string_view("x"), int64_t{8},
                                               std::string_view("note"), 1.0}));
  EXPECT_EQ(preparedStatements(store->sqliteHandle()), prepared);

  // Nothing of a call stays bound for the next: a shorter list leaves the
  // remaining placeholders NULL.
  {
    platform::Bytes transient = {9, 9};
    ASSERT_TRUE(store->upsertRecord(kInsertRow, {std::span<const uint8_t>(transient), std::string_view("y"),
                                                 int64_t{9}, std::string_view("kept?"), 4.0}));
  }
  ASSERT_TRUE(store->upsertRecord(kInsertRow, {std::monostate{}, std::string_view("z"), int64_t{10}}));
  auto last = store->recordsForQuery("SELECT note, weight FROM rows WHERE n = ?", {10});
  ASSERT_TRUE(last && last->size() == 1);
  EXPECT_EQ(last->front().at("note"), platform::Object());
  EXPECT_EQ(last->front().at("weight"), platform::Object());
}

// The record forms keep their statements too: an update or a delete keyed by
// a column is prepared once per connection and reused with its new values.
TEST_F(SqliteStoreTest, KeyedUpdatesAndDeletesArePreparedOncePerConnection) {
  auto store = openStore();
  ASSERT_TRUE(store && store->executeSQL("CREATE TABLE rows (label TEXT PRIMARY KEY, n INTEGER)"));
  for (const char* label : {"a", "b", "c"}) ASSERT_TRUE(store->upsertRecord({{"label", label}, {"n", 0}}, "rows"));
  ASSERT_TRUE(store->updateRecord({{"n", 1}}, "rows", "label", platform::Object("a")));
  ASSERT_TRUE(store->deleteRecordFromTableWithName("rows", "label", platform::Object("b")));
  const auto kept = [&] {
    std::vector<std::string> texts;
    for (sqlite3_stmt* s = sqlite3_next_stmt(store->sqliteHandle(), nullptr); s;
         s = sqlite3_next_stmt(store->sqliteHandle(), s)) {
      texts.emplace_back(sqlite3_sql(s));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  const auto prepared = kept();
  EXPECT_EQ(std::count(prepared.begin(), prepared.end(), "UPDATE rows SET n=? WHERE label=?"), 1);
  EXPECT_EQ(std::count(prepared.begin(), prepared.end(), "DELETE FROM rows WHERE label=?"), 1);
  ASSERT_TRUE(store->updateRecord({{"n", 2}}, "rows", "label", platform::Object("c")));
  ASSERT_TRUE(store->deleteRecordFromTableWithName("rows", "label", platform::Object("a")));
  EXPECT_EQ(kept(), prepared);
  auto rows = store->recordsForQuery("SELECT label, n FROM rows", {});
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->front().at("label"), platform::Object("c"));
  EXPECT_EQ(rows->front().at("n"), platform::Object(int64_t{2}));
}

TEST_F(SqliteStoreTest, UpsertByStatementIDFailuresLeaveTheStatementUsable) {
  auto store = openStore();
  ASSERT_TRUE(store && store->executeSQL("CREATE TABLE rows (data BLOB, label TEXT, n INTEGER NOT NULL, note TEXT, "
                                         "weight REAL)"));
  // A NULL where the column refuses it fails the step; a sixth value has no placeholder.
  const auto expectFailure = [&](const std::string& operation, std::initializer_list<GWLBindValue> values) {
    SCOPED_TRACE(operation);
    platform::Error error;
    EXPECT_FALSE(store->upsertRecord(kInsertRow, values, &error));
    EXPECT_EQ(error.code, 3);
    EXPECT_NE(error.description.find("\"" + operation + "\""), std::string::npos) << error.description;
    EXPECT_TRUE(store->upsertRecord(kInsertRow, {std::monostate{}, std::monostate{}, int64_t{1}}));
  };
  expectFailure("execute statement",
                {std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}});
  expectFailure("bind values", {std::monostate{}, std::monostate{}, int64_t{1}, std::monostate{}, 1.0, int64_t{6}});
  EXPECT_EQ(itemCountOf(*store, "rows"), 2);
  platform::Error error;
  EXPECT_FALSE(store->upsertRecord(kInsertRow, {}, &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.description, "Received empty record for upsert");

  // Closed, the store says so; reopened, the statements (and the transaction
  // statements) are prepared anew on the new connection.
  ASSERT_TRUE(store->performTransactionWithError(nullptr, [&] {
    return store->upsertRecord(kInsertRow, {std::monostate{}, std::monostate{}, int64_t{2}});
  }));
  store->closeDatabase();
  error = {};
  EXPECT_FALSE(store->upsertRecord(kInsertRow, {std::monostate{}, std::monostate{}, int64_t{3}}, &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.description, "Upsert record failed. Database not open.");
  ASSERT_TRUE(store->openAndValidateDatabase());
  EXPECT_TRUE(store->performTransactionWithError(nullptr, [&] {
    return store->upsertRecord(kInsertRow, {std::monostate{}, std::monostate{}, int64_t{3}});
  }));
  EXPECT_EQ(itemCountOf(*store, "rows"), 4);
}

// The reads and writes of fixed statements answer what the text forms answer
// for the same SQL, and the connection's change counts follow every write.
TEST_F(SqliteStoreTest, FixedStatementsAnswerAsTheirTextForms) {
  static const GWLStatementID kCount("SELECT count(1) FROM items WHERE n > ?");
  static const GWLStatementID kLabel("SELECT label FROM items WHERE n = ?");
  static const GWLStatementID kRows("SELECT n, label FROM items WHERE n <= ? ORDER BY n");
  static const GWLStatementID kPair("SELECT max(n), sum(n = ?) FROM items WHERE n > ?");
  static const GWLStatementID kRelabel("UPDATE items SET label = ? WHERE n >= ?");
  makeItems(5);
  auto store = openStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->numberForStatement(kCount, {int64_t{2}}), store->numberForQuery("SELECT count(1) FROM items WHERE n > ?", {2}));
  platform::Error error;
  EXPECT_FALSE(store->numberForStatement(kLabel, {int64_t{3}}, &error)) << "text is no number";
  EXPECT_EQ(error.description, "Found result that was not numeric");
  error = {};
  EXPECT_FALSE(store->numberForStatement(kLabel, {int64_t{9}}, &error)) << "no row";
  EXPECT_NE(error.description.find("\"query numeric result\""), std::string::npos) << error.description;
  EXPECT_EQ(store->recordsForStatement(kRows, {int64_t{3}}),
            store->recordsForQuery("SELECT n, label FROM items WHERE n <= ? ORDER BY n", {3}));
  EXPECT_EQ(store->firstRowForStatement(kPair, {int64_t{4}, int64_t{2}}),
            (std::vector<platform::Object>{int64_t{5}, int64_t{1}}));
  EXPECT_EQ(store->firstRowForStatement(kPair, {int64_t{4}, int64_t{9}}),
            (std::vector<platform::Object>{platform::Object(), platform::Object()}))
      << "an aggregate over no rows gives a row of NULLs";
  EXPECT_EQ(store->firstRowForStatement(kLabel, {int64_t{9}}), std::vector<platform::Object>{}) << "no row";

  const int64_t before = store->totalChanges();
  EXPECT_EQ(store->runStatement(kRelabel, {std::string_view("late"), int64_t{4}}), 2);
  EXPECT_EQ(store->lastChanges(), 2);
  ASSERT_TRUE(store->upsertRecord({{"n", 6}}, "items"));
  EXPECT_EQ(store->lastInsertRowID(), 6);
  EXPECT_EQ(store->runStatement(kRelabel, {std::string_view("none"), int64_t{99}}), 0);
  EXPECT_EQ(store->totalChanges(), before + 3);
  error = {};
  EXPECT_FALSE(store->runStatement(kRelabel, {std::string_view("x"), int64_t{1}, int64_t{2}}, &error));
  EXPECT_NE(error.description.find("\"bind values\""), std::string::npos) << error.description;
  EXPECT_EQ(store->recordsForStatement(kRows, {int64_t{9}})->size(), 6u) << "nothing stays bound";

  store->closeDatabase();
  error = {};
  EXPECT_FALSE(store->recordsForStatement(kRows, {int64_t{9}}, &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(store->totalChanges(), 0);
}

TEST_F(SqliteStoreTest, BoundValuesOutliveTheirSourceBuffers) {
  auto store = openStore();
  ASSERT_TRUE(store && store->executeSQL("CREATE TABLE blobs (k INTEGER, b BLOB)"));
  const std::string query = "SELECT count(1) FROM blobs WHERE b = ?";
  {
    platform::Array values = {platform::Bytes{1, 2, 3}};
    sqlite3_stmt* statement = store->statementForQuery(query, values);
    ASSERT_TRUE(statement);
    values.clear();  // the caller's buffer goes before the statement runs
    values.shrink_to_fit();
    ASSERT_TRUE(store->upsertRecord({{"k", 1}, {"b", platform::Bytes{1, 2, 3}}}, "blobs"));
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 1);
    store->cleanUpStatement(statement, query);
  }
}

TEST_F(SqliteStoreTest, ArgumentAndStatementErrors) {
  auto store = openStore();
  ASSERT_TRUE(store);
  makeItems(0);
  struct Case {
    const char* name;
    std::function<bool(platform::Error*)> run;
    int64_t code;
    const char* description;
  };
  const std::vector<Case> cases = {
      {"two statements", [&](platform::Error* e) { return store->executeSQL("DELETE FROM items; DELETE FROM items", e); },
       1, "Query contained more than one SQL statement."},
      {"pragma as select",
       [&](platform::Error* e) { return store->recordsForQuery("PRAGMA table_info(items)", {}, e).has_value(); }, 1,
       "Received invalid select query"},
      {"increase text column",
       [&](platform::Error* e) { return store->increaseColumn("label", 1, "items", "n = 1", {}, e); }, 1,
       "Column type is not integer."},
      {"increase missing column",
       [&](platform::Error* e) { return store->increaseColumn("nope", 1, "items", "n = 1", {}, e); }, 1,
       "Invalid column or table name"},
      {"array value",
       [&](platform::Error* e) { return store->upsertRecord({{"n", platform::Array{1}}}, "items", e); }, 1,
       "Failed to bind parameter of unexpected type to upsert statement"},
      {"placeholder without parameters",
       [&](platform::Error* e) { return store->recordsForQuery("SELECT n FROM items WHERE n = ?", {}, e).has_value(); },
       1, "Received empty parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Error error;
    EXPECT_FALSE(c.run(&error));
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.description, c.description);
  }
  // Statements that were refused changed nothing, and a MAX over no rows is no number and no error.
  platform::Error error;
  EXPECT_FALSE(store->numberForQuery("SELECT MAX(n) FROM items", {}, &error));
  EXPECT_TRUE(error.domain.empty());
}

}  // namespace
