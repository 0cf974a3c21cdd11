// GWLSqliteStore — the library's only access to SQLite: one connection to one
// database file.
//
// The store opens the file (creating its directory), checks its integrity and,
// when the file is not a database or is damaged, deletes it (with its journal,
// write-ahead log and shared-memory files) and creates it anew, once. Such a
// replacement loses what the file held: it is reported at error level as data
// loss (34023), with the rows of each table that could still be counted. A
// busy or locked file, a full disk or any other failure that says nothing
// about the file's contents fails the opening and leaves the file alone.
//
// It creates, validates and migrates tables from column descriptions, turns
// records (column name to value) into INSERT OR REPLACE and UPDATE statements
// and rows into records, keeps prepared statements in a cache keyed by their
// SQL text, and runs blocks inside exclusive transactions. The texts run most
// often (the transaction statements, and the fixed writes and reads of the
// write paths through GWLStatementID) are prepared once per connection and
// found by a number.
//
// Values passed in and read back are platform::Object: a string (UTF-8 text),
// an integer or boolean (64-bit integer), a double, bytes (a blob) or null.
// Any other kind cannot be bound. A zero-length blob reads back as no value.
//
// The connection runs in write-ahead-log mode with synchronous=NORMAL: a
// committed transaction survives the process being killed at any moment, and
// a power loss can at worst lose the last transactions, never corrupt the file.
//
// The log is kept bounded, so that on a nearly full disk it does not take the
// space the database needs. From kGWLSqliteStoreBackgroundCheckpointFrames
// pages, after a transaction of at most
// kGWLSqliteStoreBackgroundCheckpointLargestWrite pages, it is checkpointed
// into the database on a second connection, on a queue of its own, so that
// the writes do not wait for the checkpoint's file syncs (again after every
// kGWLSqliteStoreBackgroundCheckpointSpacing pages the log grows by); at
// kGWLSqliteStoreCheckpointFrames pages the store's connection waits for
// that checkpoint and checkpoints what it left (or the whole log, after
// larger transactions), so that the log is reused from its start. When the
// file system has less than kGWLSqliteStoreLowSpaceBytes free (asked of the
// free-space function every few pages near that mark, every megabyte or so
// while the disk had ample room), the store's connection checkpoints already
// at kGWLSqliteStoreLowSpaceCheckpointFrames pages, and then the log is cut
// back to nothing. A transaction that failed for a full disk checkpoints and cuts
// the log back at once, and again after the next commit, so the space it held
// returns as soon as the database can take its pages; from then on the
// connection keeps its log that short whatever the file system answers. The
// opening checkpoints a log left behind by an earlier process, and the log
// file never stays larger than kGWLSqliteStoreJournalSizeLimit once reused.
// Checkpoints cost a file sync or two each. An event's transaction writes two
// pages (its row and the day's counters) where a bare row writes one, so the
// log takes twice SQLite's own 1000 pages before its regular checkpoint.
//
// The store takes no lock, and its connection is opened without SQLite's own
// (multi-thread mode): its owner calls it from one serial queue. The
// checkpoints' connection is used on their queue only.
// Operations with an `error` argument fill it (when given) with an error of the
// library's domain: code 1 for a bad argument or query, 2 for a connection that
// is not open or a table or value not in the needed state, 3 for a failure
// SQLite reported or a transaction that could not begin, end or complete.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Object.h"

struct sqlite3;
struct sqlite3_stmt;

// One column description: a name and its definition ("TEXT NOT NULL PRIMARY
// KEY"). The name "PRIMARY KEY" makes the pair a table constraint whose
// definition is the parenthesised list of key columns.
using GWLColumnInfo = std::vector<std::pair<std::string, std::string>>;
// Column name to new definition, for columns whose definition changed.
using GWLModifyColumnInfo = std::map<std::string, std::string>;
// A row filter: the number of rows taken so far and the row; false ends the reading.
using GWLRowFilter = std::function<bool(size_t index, const platform::Dictionary& row)>;

// One row of a query as GWLSqliteStore::visitRowsForQuery hands it to its
// visitor: its columns as the dictionary form holds them (a column without a
// name or a readable value is left out, with the same reports). The store
// fills one view again for each row, and the view reads texts and bytes in
// the statement's own memory, valid only while the visitor runs: a visitor
// that keeps a row copies it. A copy holds its own texts and bytes and is a
// plain value.
class GWLRowView {
 public:
  // The value of the column `name` (of the last such column, as in the
  // dictionary form) as the dictionary form holds it, which may be a null
  // object; nullopt when the row has none. Texts and bytes are copied.
  std::optional<platform::Object> value(std::string_view name) const;
  // The same column's value read in place, without making an object: when
  // it is an integer; a number (an integer as a double); text; bytes (never
  // empty: an empty blob is no readable value). Nullopt when the row has no
  // such column or its value is null or of another kind.
  std::optional<int64_t> integer(std::string_view name) const;
  std::optional<double> number(std::string_view name) const;
  std::optional<std::string_view> text(std::string_view name) const;
  std::optional<std::span<const uint8_t>> bytes(std::string_view name) const;
  // The same reads of the column at `index` in the statement's order, for a
  // reader whose statement fixes its columns and gives each its own name:
  // what the read by that column's name answers, without comparing names. A
  // column past the last, or not read, has no value.
  std::optional<int64_t> integerAt(size_t index) const { return integerOf(at(index)); }
  std::optional<double> numberAt(size_t index) const { return numberOf(at(index)); }
  std::optional<std::string_view> textAt(size_t index) const { return textOf(at(index)); }
  std::optional<std::span<const uint8_t>> bytesAt(size_t index) const { return bytesOf(at(index)); }
  // Whether no column was read.
  bool empty() const;

 private:
  friend class GWLSqliteStore;
  // One column's value as SQLite gives it, its text or bytes in the
  // statement's memory, or in `kept` for a copy's.
  struct Column {
    enum class Kind : uint8_t { null, integer, real, text, bytes };
    std::string name;
    bool read = false;
    Kind kind = Kind::null;
    int64_t integer = 0;
    double real = 0;
    const char* data = nullptr;
    size_t size = 0;
    bool keeps = false;
    std::string kept;

    Column() = default;
    Column(const Column& other);
    Column& operator=(const Column& other);
    Column(Column&&) = default;
    Column& operator=(Column&&) = default;
    std::string_view contents() const { return keeps ? std::string_view(kept) : std::string_view(data, size); }
    platform::Object object() const;
  };
  const Column* column(std::string_view name) const;
  const Column* at(size_t index) const {
    return index < columns_.size() && columns_[index].read ? &columns_[index] : nullptr;
  }
  // A found column's typed reads (none for no column).
  static std::optional<int64_t> integerOf(const Column* found) {
    if (!found || found->kind != Column::Kind::integer) return std::nullopt;
    return found->integer;
  }
  static std::optional<double> numberOf(const Column* found) {
    if (!found) return std::nullopt;
    if (found->kind == Column::Kind::integer) return static_cast<double>(found->integer);
    if (found->kind == Column::Kind::real) return found->real;
    return std::nullopt;
  }
  static std::optional<std::string_view> textOf(const Column* found) {
    if (!found || found->kind != Column::Kind::text) return std::nullopt;
    return found->contents();
  }
  static std::optional<std::span<const uint8_t>> bytesOf(const Column* found) {
    if (!found || found->kind != Column::Kind::bytes) return std::nullopt;
    const std::string_view bytes = found->contents();
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::vector<Column> columns_;
};
// A row visitor: the number of rows taken so far and the row; false ends the reading.
using GWLRowVisitor = std::function<bool(size_t index, const GWLRowView& row)>;

// A fixed SQL text run often, which every store prepares once per connection
// and finds by the number the text was given when it was declared, rather than
// by comparing texts. Declare one per text, at namespace scope:
//   const GWLStatementID kInsertItem("INSERT OR REPLACE INTO items (label, n) VALUES (?, ?);");
class GWLStatementID {
 public:
  explicit GWLStatementID(std::string sql);
  GWLStatementID(const GWLStatementID&) = delete;
  GWLStatementID& operator=(const GWLStatementID&) = delete;
  const std::string& sql() const { return sql_; }
  // Dense from 0 in the order of declaration, process-wide.
  size_t index() const { return index_; }

 private:
  std::string sql_;
  size_t index_;
};

// A value for one placeholder: NULL, a 64-bit integer, a double, UTF-8 text or
// a blob. Text and blob are the caller's, bound without a copy: they must stay
// alive until the call that binds them returns.
using GWLBindValue = std::variant<std::monostate, int64_t, double, std::string_view, std::span<const uint8_t>>;

inline constexpr const char* kGWLSqliteStoreJournalMode = "WAL";
inline constexpr const char* kGWLSqliteStoreSynchronous = "NORMAL";
// The write-ahead log's bounds (see the header comment); pages of 4 KiB.
inline constexpr int kGWLSqliteStoreCheckpointFrames = 2000;
inline constexpr int kGWLSqliteStoreBackgroundCheckpointFrames = 1000;
inline constexpr int kGWLSqliteStoreBackgroundCheckpointLargestWrite = 8;
inline constexpr int kGWLSqliteStoreBackgroundCheckpointSpacing = 64;
inline constexpr int kGWLSqliteStoreLowSpaceCheckpointFrames = 32;
inline constexpr int64_t kGWLSqliteStoreLowSpaceBytes = int64_t{8} << 20;
// The log of a regular checkpoint fits under the limit: on a disk with room
// a reused log is cut back only after a larger transaction, not at every
// checkpoint (growing it again would cost at each).
inline constexpr int64_t kGWLSqliteStoreJournalSizeLimit = int64_t{8} << 20;

// The bytes free for the app on the file system that holds `path`; nullopt
// when that cannot be told. The default asks the file system.
using GWLFreeSpaceFunction = std::function<std::optional<int64_t>(const std::string& path)>;

class GWLSqliteStore {
 public:
  // Opens (or creates) the database at `path`; null when the path is empty or
  // the opening failed (after one delete-and-reopen when the file was damaged).
  [[nodiscard]] static std::unique_ptr<GWLSqliteStore> initWithDatabasePath(const std::string& path,
                                                              platform::Error* error = nullptr);
  // The same, with the free-space function the log's bounds ask (the file
  // system's when empty).
  [[nodiscard]] static std::unique_ptr<GWLSqliteStore> initWithDatabasePath(const std::string& path,
                                                                            GWLFreeSpaceFunction freeSpace,
                                                                            platform::Error* error = nullptr);
  // What the database file at `path` still shows of its tables, read on a
  // connection of its own that only reads: "table rows" for each table whose
  // rows can be counted and "table ?" for the others, joined by ", "; empty
  // when not even the list of its tables can be read.
  static std::string readableContentsOfDatabaseAtPath(const std::string& path);
  // The first column of the first row `sql` answers in the database file at
  // `path`, as text, read on a connection of its own that only reads; nullopt
  // when there is no such file, row or column, or the value is NULL.
  static std::optional<std::string> readOnlyTextAtPath(const std::string& path, const std::string& sql);
  // Reports at error level, as data loss (34023), that the database file at
  // `path` was deleted while it held `contents` (readableContentsOfDatabaseAtPath).
  static void reportDeletedDatabase(const std::string& path, const std::string& contents);
  ~GWLSqliteStore();
  GWLSqliteStore(const GWLSqliteStore&) = delete;
  GWLSqliteStore& operator=(const GWLSqliteStore&) = delete;

  sqlite3* sqliteHandle() const { return handle_; }
  const std::string& databasePath() const { return databasePath_; }

  // ---- connection ----
  // Closes the connection and removes the file with its -journal, -wal and
  // -shm companions. False (report 34019) when one could not be removed.
  [[nodiscard]] bool closeAndDeleteDatabase();
  // Removes the database file at `path` with its companions, as above, for
  // a database no connection has open; `reportFailure` false: quietly.
  [[nodiscard]] static bool deleteDatabaseFilesAtPath(const std::string& path, bool reportFailure = true);
  // The same delete, reporting nothing: false with `failure` naming every
  // file that stayed (the first one's error), for a caller that reports it
  // under its own code.
  [[nodiscard]] static bool deleteDatabaseFilesAtPath(const std::string& path, platform::Error* failure);
  [[nodiscard]] bool openAndValidateDatabase(platform::Error* error = nullptr);
  [[nodiscard]] bool validateDatabaseWithError(platform::Error* error = nullptr);
  void closeDatabase();
  // Returns once no checkpoint is under way or asked for in the background
  // (see the header comment), for a caller whose next step should not share
  // the disk with one.
  void waitForBackgroundCheckpoint();
  void finalizeAndClearStatements();
  // Whether the last failed opening found the file not a database or damaged
  // (the only failures that justify deleting it).
  bool lastOpenFailureWasDamage() const { return lastOpenFailureWasDamage_; }
  // Whether the connection's last failure says nothing about the file's
  // contents: a full disk, a busy, locked or read-only file, an I/O error.
  bool lastFailureWasTransient() const;

  // ---- tables ----
  [[nodiscard]] bool ensureTableWithName(const std::string& table, const GWLColumnInfo& elementaryColumnInfo,
                           const GWLColumnInfo& addOnColumnInfo, platform::Error* error = nullptr);
  [[nodiscard]] bool ensureTableWithName(const std::string& table, const std::string& createSQL,
                           const std::vector<std::string>& requiredColumnNames,
                           const std::vector<std::pair<std::string, std::string>>& addOnColumns,
                           platform::Error* error = nullptr);
  // Creates, validates and, when `modifyColumnInfo` changes a declared type,
  // rebuilds the table keeping its rows, row ids and constraints.
  [[nodiscard]] bool ensureTableWithName(const std::string& table, const GWLColumnInfo& elementaryColumnInfo,
                           const GWLColumnInfo& addOnColumnInfo, const GWLModifyColumnInfo& modifyColumnInfo,
                           platform::Error* error = nullptr);
  [[nodiscard]] std::optional<bool> validateTableWithName(const std::string& table,
                                            const std::vector<std::string>& requiredColumnNames,
                                            const std::vector<std::pair<std::string, std::string>>& addOnColumns,
                                            platform::Error* error = nullptr);
  [[nodiscard]] bool ensureSchemaOfTableWithName(const std::string& table, const GWLColumnInfo& elementaryColumnInfo,
                                   const GWLColumnInfo& addOnColumnInfo, platform::Error* error = nullptr);
  [[nodiscard]] bool dropTableWithName(const std::string& table, platform::Error* error = nullptr);
  [[nodiscard]] bool renameTable(const std::string& oldName, const std::string& newName, platform::Error* error = nullptr);
  // Copies every row; the columns are matched by name, row ids included.
  [[nodiscard]] bool copyContentsFromTable(const std::string& source, const std::string& destination,
                             platform::Error* error = nullptr);
  [[nodiscard]] bool createEmptyTable(const std::string& table, const std::string& source, platform::Error* error = nullptr);
  [[nodiscard]] std::optional<bool> tableExists(const std::string& table, platform::Error* error = nullptr);
  [[nodiscard]] std::optional<int64_t> rowCountForTableWithName(const std::string& table, platform::Error* error = nullptr);
  [[nodiscard]] std::optional<int64_t> rowCountForTableWithName(const std::string& table, const std::string& columnName,
                                                  const std::optional<platform::Object>& columnValue,
                                                  platform::Error* error = nullptr);
  // Column names in table order; nullopt when the table could not be read.
  [[nodiscard]] std::optional<std::vector<std::string>> columnsForTableWithName(const std::string& table,
                                                                  platform::Error* error = nullptr);
  [[nodiscard]] std::optional<std::map<std::string, std::string>> columnInfoForTableWithName(const std::string& table,
                                                                               platform::Error* error = nullptr);

  // ---- records ----
  [[nodiscard]] bool upsertRecord(const platform::Dictionary& record, const std::string& table, platform::Error* error = nullptr);
  // The same write for a record whose columns are fixed: `statement` is its
  // INSERT OR REPLACE text and `values` the record's values in the text's
  // column order; no dictionary and no text is built. The statement is
  // reset and its bindings cleared before the call returns. Failures as for
  // the dictionary form (a statement that does not prepare or bind gives code
  // 3 under "prepare statement" or "bind values").
  [[nodiscard]] bool upsertRecord(const GWLStatementID& statement, std::initializer_list<GWLBindValue> values,
                    platform::Error* error = nullptr);
  [[nodiscard]] bool updateRecord(const platform::Dictionary& record, const std::string& table, const std::string& columnName,
                    const std::optional<platform::Object>& columnValue, platform::Error* error = nullptr);
  [[nodiscard]] bool updateAllRecordsInTableWithName(const std::string& table, const std::string& columnName,
                                       const std::optional<platform::Object>& columnValue,
                                       platform::Error* error = nullptr);
  [[nodiscard]] bool increaseColumn(const std::string& column, int64_t amount, const std::string& table,
                      const std::string& condition, const platform::Array& parameterValues,
                      platform::Error* error = nullptr);
  [[nodiscard]] bool deleteRecordFromTableWithName(const std::string& table, const std::string& columnName,
                                     const std::optional<platform::Object>& columnValue,
                                     platform::Error* error = nullptr);
  // The number of deleted rows.
  [[nodiscard]] std::optional<int64_t> deleteRecordsFromTableWithName(const std::string& table, const std::string& condition,
                                                        const platform::Array& parameterValues,
                                                        platform::Error* error = nullptr);
  [[nodiscard]] bool deleteAllRecordsFromTableWithName(const std::string& table, platform::Error* error = nullptr);

  // ---- queries ----
  // The rows of a SELECT; nullopt when it could not run or failed part way.
  [[nodiscard]] std::optional<std::vector<platform::Dictionary>> recordsForQuery(const std::string& query,
                                                                   const platform::Array& parameterValues,
                                                                   platform::Error* error = nullptr);
  [[nodiscard]] std::optional<std::vector<platform::Dictionary>> recordsForQuery(const std::string& query,
                                                                   const platform::Array& parameterValues,
                                                                   platform::Error* error,
                                                                   const GWLRowFilter& filter);
  // The rows of a SELECT as recordsForQuery with a filter reads them, handed
  // to `visit` one at a time in one view instead of being gathered in
  // dictionaries. The number of rows visit took; nullopt when the query could
  // not run or failed part way.
  [[nodiscard]] std::optional<size_t> visitRowsForQuery(const std::string& query, const platform::Array& parameterValues,
                                                        const GWLRowVisitor& visit, platform::Error* error = nullptr);
  // The number in the first column of the first row; nullopt without error
  // when that value is NULL.
  [[nodiscard]] std::optional<platform::Object> numberForQuery(const std::string& query, const platform::Array& parameterValues,
                                                 platform::Error* error = nullptr);

  // ---- fixed statements (GWLStatementID) ----
  // Runs the INSERT, UPDATE or DELETE text of `statement` with `values` bound
  // to its placeholders in order: the number of rows it changed. The
  // statement is reset and its bindings cleared before the call returns; a
  // failure gives code 3 under "prepare statement", "bind values" or
  // "execute statement".
  [[nodiscard]] std::optional<int64_t> runStatement(const GWLStatementID& statement,
                                                    std::initializer_list<GWLBindValue> values,
                                                    platform::Error* error = nullptr);
  // The number in the first column of the first row of the SELECT text of
  // `statement`, as numberForQuery answers it (nullopt without error when
  // that value is NULL); the statement is reset before the call returns.
  [[nodiscard]] std::optional<platform::Object> numberForStatement(const GWLStatementID& statement,
                                                                   std::initializer_list<GWLBindValue> values,
                                                                   platform::Error* error = nullptr);
  // The rows of the SELECT text of `statement`, read as recordsForQuery reads
  // them; nullopt when it could not run or failed part way.
  [[nodiscard]] std::optional<std::vector<platform::Dictionary>> recordsForStatement(
      const GWLStatementID& statement, std::initializer_list<GWLBindValue> values, platform::Error* error = nullptr);
  // The first row the SELECT text of `statement` gives, one value per column
  // as valueAtColumn reads it (a column without a value reads as null); an
  // empty vector when it gives no row. Failures as for runStatement.
  [[nodiscard]] std::optional<std::vector<platform::Object>> firstRowForStatement(
      const GWLStatementID& statement, std::initializer_list<GWLBindValue> values, platform::Error* error = nullptr);
  // The rows inserted, updated or deleted by this connection since it opened
  // (SQLite's total changes), by whatever statement, and by its last
  // finished INSERT, UPDATE or DELETE; the row id of its last insert. 0 while closed.
  int64_t totalChanges() const;
  int64_t lastChanges() const;
  int64_t lastInsertRowID() const;

  // ---- transactions and statements ----
  // Runs `block` inside BEGIN EXCLUSIVE ... END; rolls back when the block
  // answers false or throws (the exception is thrown on) and when the commit
  // fails. Transactions do not nest. The three statements are prepared once
  // per connection.
  [[nodiscard]] bool performTransactionWithError(platform::Error* error, const std::function<bool()>& block);
  [[nodiscard]] bool beginTransaction();
  [[nodiscard]] bool endTransaction();
  [[nodiscard]] bool rollbackTransaction();

  [[nodiscard]] sqlite3_stmt* statementForQuery(const std::string& query, platform::Error* error = nullptr);
  [[nodiscard]] sqlite3_stmt* statementForQuery(const std::string& query, const platform::Array& parameterValues,
                                  platform::Error* error = nullptr);
  // Hands back a statement from statementForQuery: a cached one is reset and
  // its bindings cleared, any other finalized.
  void cleanUpStatement(sqlite3_stmt* statement, const std::string& query);
  [[nodiscard]] sqlite3_stmt* prepareSQL(const std::string& sql, platform::Error* error = nullptr);
  [[nodiscard]] bool executeSQL(const std::string& sql, platform::Error* error = nullptr);
  // Steps once and finalizes the statement.
  [[nodiscard]] bool executeSQLStatement(sqlite3_stmt* statement, platform::Error* error = nullptr);
  [[nodiscard]] sqlite3_stmt* upsertStatementForRecord(const platform::Dictionary& record, const std::string& table,
                                         platform::Error* error = nullptr);
  [[nodiscard]] sqlite3_stmt* updateStatementForRecord(const platform::Dictionary& record, const std::string& table,
                                         const std::string& columnName,
                                         const std::optional<platform::Object>& columnValue,
                                         platform::Error* error = nullptr);
  // Values are copied into the statement, so they may go before it runs.
  [[nodiscard]] bool bindValues(const platform::Array& values, sqlite3_stmt* statement, platform::Error* error = nullptr);
  [[nodiscard]] static std::optional<platform::Object> valueAtColumn(int column, sqlite3_stmt* statement);
  [[nodiscard]] std::optional<std::string> lastErrorMessage() const;
  [[nodiscard]] std::optional<std::string> errorDescriptionForDatabaseOperation(const std::string& operation) const;
  std::string monitorContextForDatabaseOperation(const std::string& operation) const;
  void setDatabaseError(platform::Error* error, const std::string& operation) const;

  // Number of statements in the cache (tests).
  size_t cachedStatementCount() const { return statementCache_.size(); }

 private:
  // Reads the value of `column` into `cell` as valueAtColumn reads it,
  // without copying a text or blob; false when valueAtColumn has no value.
  [[nodiscard]] static bool readColumn(int column, sqlite3_stmt* statement, GWLRowView::Column& cell);
  GWLSqliteStore(std::string path, GWLFreeSpaceFunction freeSpace);
  // SQLite's call after each commit with the pages the log holds: the log's bounds.
  static int logCommitted(void* store, sqlite3* handle, const char* database, int frames);
  void checkpointLogIfDue(int frames);
  // Checkpoints the log into the database and truncates it; best effort.
  void checkpointAndTruncateLog();
  // Checkpoints on a connection and a queue of their own (see the .cc).
  class BackgroundCheckpoints;
  // After a transaction failed with `resultCode`: when the disk was full, the
  // log is checkpointed and cut back now and after the next commit.
  void noteWriteFailure(int resultCode);
  [[nodiscard]] bool isOpen(platform::Error* error, const char* message) const;
  // Walks the rows of a statement; false when a step failed.
  [[nodiscard]] bool readRows(sqlite3_stmt* statement, const GWLRowFilter& filter, std::vector<platform::Dictionary>& rows);
  // Steps `statement` through its rows, read into one view that each row
  // fills again, and hands each to `take(taken, view)` until it answers false;
  // the number of rows taken, or nullopt when a step failed. Reports a column
  // without a name or a readable value, and rows that were all turned down.
  template <typename Take>
  [[nodiscard]] std::optional<size_t> walkRows(sqlite3_stmt* statement, Take&& take);
  // The prepared statement of a SELECT text, or null with `error` set when
  // the store is closed or the text is no SELECT.
  [[nodiscard]] sqlite3_stmt* selectStatement(const std::string& query, const platform::Array& parameterValues,
                                              platform::Error* error);
  [[nodiscard]] bool migrateTable(const std::string& table, const GWLColumnInfo& elementary, const GWLColumnInfo& addOn,
                    platform::Error* error);

  struct CachedStatement {
    sqlite3_stmt* statement = nullptr;
    bool inUse = false;
  };

  // The prepared statement of `id` on this connection, prepared on first use.
  [[nodiscard]] sqlite3_stmt* statementForID(const GWLStatementID& id, platform::Error* error);
  // Steps the statement of `id` once and resets it; true when it finished (SQLITE_DONE).
  [[nodiscard]] bool runStatementForID(const GWLStatementID& id);
  // The statement of `id` with `values` bound, ready to step; null (its
  // bindings cleared) when it does not prepare or a value does not bind.
  [[nodiscard]] sqlite3_stmt* boundStatementForID(const GWLStatementID& id, std::initializer_list<GWLBindValue> values,
                                                  platform::Error* error);

  sqlite3* handle_ = nullptr;
  std::map<std::string, CachedStatement> statementCache_;
  // Indexed by GWLStatementID::index(); null until first used on this connection.
  std::vector<sqlite3_stmt*> statementsByID_;
  std::string databasePath_;
  bool inTransaction_ = false;
  bool lastOpenFailureWasDamage_ = false;
  GWLFreeSpaceFunction freeSpace_;
  // The log's pages when the free space was last asked, and how many more it
  // may take before the next question; whether the next commit checkpoints
  // whatever the free space.
  int framesAtLastLook_ = 0;
  int framesBetweenLooks_ = 0;
  bool checkpointAtNextCommit_ = false;
  // The log's pages after the last commit.
  int framesAtLastCommit_ = 0;
  // The log's pages when a checkpoint in the background was last asked for.
  int framesAtLastAsk_ = 0;
  // A transaction of this connection failed for a full disk.
  bool diskWasFull_ = false;
  // Made when the log first reaches kGWLSqliteStoreBackgroundCheckpointFrames;
  // closed before the connection.
  std::unique_ptr<BackgroundCheckpoints> backgroundCheckpoints_;
};
