/*
 * Stores experiment snapshots in a SQLite store with three tables of the same shape (pending,
 * activated and launched), each keyed by SDK name. initWithPath opens the file through
 * GWLSqliteStore and makes sure all three tables exist. If that fails, it deletes the file and
 * returns no object. Snapshots are written as encoded protobuf bytes with a timestamp and an
 * optional manual-activation flag, and snapshotFromRow turns rows back into snapshots. Activation
 * splits a pending snapshot into a launched row (experiment ID 0) and an activated row (every
 * other ID), then drops that SDK's pending rows no newer than the activation time. Every data call
 * first asks hasStore, so once the store is gone each call fails with "Database not open".
 */
#include "analytics/foundation/experiments/GWLEDatabase.h"

#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/experiments/GWLEManager.h"
#include "analytics/foundation/experiments/GWLEMonitor.h"
#include "analytics/foundation/storage/GWLSqliteStore.h"
#include "analytics/wire/NANO.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Clock.h"

namespace {

constexpr int64_t kInvalidPathCode = 810000;
constexpr const char* kInvalidPathMessage = "Cannot initialize the database with invalid path";
constexpr int64_t kOpenFailedCode = 810001;
constexpr const char* kOpenFailedMessage = "Failed to open database (%s)";
constexpr int64_t kTablesFailedCode = 810002;
constexpr const char* kTablesFailedMessage = "Failed to create or validate required database tables (%s)";
constexpr int64_t kDeleteAfterValidationCode = 810003;
constexpr const char* kDeleteAfterValidationMessage =
    "Failed to delete old database file after failed validation. Error (%s)";
constexpr int64_t kEnsureTableCode = 810004;
constexpr const char* kEnsureTableMessage = "Failed to ensure table. Table, error";
constexpr int64_t kDeleteDataCode = 810005;
constexpr const char* kDeleteDataMessage = "Failed to delete database data";
constexpr int64_t kReinitializeCode = 810006;
constexpr const char* kReinitializeMessage = "Cannot re-initialize the database";
constexpr int64_t kTransactionFailedCode = 810007;
constexpr const char* kTransactionFailedMessage = "Transaction failed. %s";

constexpr const char* kSDKNameColumn = "sdk_name";
constexpr const char* kSnapshotProtoColumn = "snapshotProto";
constexpr const char* kTimestampColumn = "timestamp";
constexpr const char* kManuallyActivatedColumn = "manually_activated";
// Caps how many rows fetchAllSnapshots reads from a table; rows past this count are not returned.
constexpr long kTableLimit = 100000;

// All three tables use this column set. Because sdk_name is the primary key, each table holds at
// most one row per SDK name.
const GWLColumnInfo& snapshotColumns() {
  // Never destroyed: the experiments' queue may open the table while the process exits.
  static const auto* columns = new GWLColumnInfo{
      {kSDKNameColumn, "TEXT NOT NULL PRIMARY KEY"},
      {kSnapshotProtoColumn, "BLOB NOT NULL"},
      {kTimestampColumn, "REAL NOT NULL"},
      {kManuallyActivatedColumn, "INTEGER"},
  };
  return *columns;
}

std::shared_ptr<GWLEMonitor> monitor() { return GWLEManager::monitor(); }

// The stored form of a row back into a snapshot, or nullopt.
std::optional<GWLESnapshot> snapshotFromRow(const platform::Dictionary& row) {
  auto proto = row.find(kSnapshotProtoColumn);
  // A row with no bytes in the proto column, or with bytes that do not parse, yields nullopt. A
  // missing or non-numeric timestamp becomes 0 instead of failing the row.
  if (proto == row.end() || !proto->second.bytesValue()) return std::nullopt;
  auto message = GWLPBSnapshot::initWithBuffer(*proto->second.bytesValue());
  if (!message) return std::nullopt;
  double timestamp = 0;
  if (auto stamp = row.find(kTimestampColumn); stamp != row.end()) timestamp = stamp->second.numberValue().value_or(0);
  auto snapshot = GWLESnapshot::initWithProtobuf(*message, timestamp);
  if (!snapshot) return std::nullopt;
  // manually_activated is written only for pending rows, so the flag is set only when the column
  // holds a number; any nonzero value counts as true.
  if (auto flag = row.find(kManuallyActivatedColumn); flag != row.end() && flag->second.isNumber()) {
    snapshot->setManuallyActivated(flag->second.numberValue().value_or(0) != 0);
  }
  return snapshot;
}

}  // namespace

GWLEDatabase::GWLEDatabase(std::shared_ptr<platform::Clock> clock)
    : clock_(clock ? std::move(clock) : platform::Clock::system()) {}

GWLEDatabase::~GWLEDatabase() = default;

// An empty path is logged and refused before any store is made. A database this returns has an
// open store in which all three tables were ensured.
std::unique_ptr<GWLEDatabase> GWLEDatabase::initWithPath(const std::string& path,
                                                         std::shared_ptr<platform::Clock> clock) {
  if (path.empty()) {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kInvalidPathCode, kInvalidPathMessage);
    return nullptr;
  }
  std::unique_ptr<GWLEDatabase> database(new GWLEDatabase(std::move(clock)));
  if (!database->initializeDatabaseResourcesWithContext("Init", path)) return nullptr;
  return database;
}

// context ("Init" or "Reset") appears only in log messages. databasePath_ is set once the file
// opens and cleared again if table validation fails.
bool GWLEDatabase::initializeDatabaseResourcesWithContext(const std::string& context,
                                                          const std::string& databasePath) {
  platform::Error error;
  sqliteStore_ = GWLSqliteStore::initWithDatabasePath(databasePath, &error);
  if (!sqliteStore_) {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kOpenFailedCode,
                            platform::formatString(kOpenFailedMessage, context.c_str()), GWLLogContext(error));
    return false;
  }
  databasePath_ = databasePath;
  if (!ensureAllTables()) {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kTablesFailedCode,
                            platform::formatString(kTablesFailedMessage, context.c_str()));
    // The file and its companions go together, so the next start begins with a new file.
    if (!sqliteStore_->closeAndDeleteDatabase()) {
      monitor()->logWithLevel(kGWLLevelWarningSampled, kDeleteAfterValidationCode,
                              platform::formatString(kDeleteAfterValidationMessage, context.c_str()));
    }
    // The store is dropped even when deletion failed, so later calls fail at hasStore instead of
    // using a file that did not validate.
    sqliteStore_.reset();
    databasePath_.clear();
    return false;
  }
  return true;
}

// Stops at the first table that cannot be ensured and logs that table's name; tables earlier in
// the list stay as created.
bool GWLEDatabase::ensureAllTables() {
  for (const char* table : {kGWLEPendingSnapshotTable, kGWLEActivatedSnapshotTable, kGWLELaunchedSnapshotTable}) {
    platform::Error error;
    if (!sqliteStore_ || !sqliteStore_->ensureTableWithName(table, snapshotColumns(), {}, {}, &error)) {
      monitor()->logWithLevel(kGWLLevelErrorSampled, kEnsureTableCode, kEnsureTableMessage, GWLLogContext(table),
                              GWLLogContext(error));
      return false;
    }
  }
  return true;
}

// Leaves sqliteStore_ set; reset drops it right after calling this.
void GWLEDatabase::closeAndDelete() {
  if (!sqliteStore_) return;
  if (!sqliteStore_->closeAndDeleteDatabase()) {
    monitor()->logWithLevel(kGWLLevelWarningSampled, kDeleteDataCode, kDeleteDataMessage);
  }
}

// The path is copied first because initializeDatabaseResourcesWithContext assigns and may clear
// databasePath_, so it must not be handed that same string. An empty path, as left by an earlier
// failed table check, logs the re-initialize error without trying to open. After a failed reset
// the object has no store.
void GWLEDatabase::reset() {
  std::string path = databasePath_;
  closeAndDelete();
  sqliteStore_.reset();
  if (path.empty() || !initializeDatabaseResourcesWithContext("Reset", path)) {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kReinitializeCode, kReinitializeMessage);
  }
}

// Empty whenever no store is open, even if an open failure during reset left the old path in
// databasePath_.
std::string GWLEDatabase::databasePath() const { return sqliteStore_ ? databasePath_ : std::string(); }

bool GWLEDatabase::hasStore(platform::Error* error) const {
  if (sqliteStore_) return true;
  GWLSetError(error, kGWLErrorCodeOperationFailed, "Database not open");
  return false;
}

// A missing store and a failed transaction are both logged with the error's description and give
// false; no error object reaches the caller.
bool GWLEDatabase::performTransaction(const std::function<bool()>& block) {
  platform::Error error;
  if (hasStore(&error) && sqliteStore_->performTransactionWithError(&error, block)) return true;
  monitor()->logWithLevel(kGWLLevelErrorSampled, kTransactionFailedCode,
                          platform::formatString(kTransactionFailedMessage, error.description.c_str()));
  return false;
}

std::optional<std::vector<GWLESnapshot>> GWLEDatabase::fetchAllSnapshots(const std::string& table,
                                                                         platform::Error* error) {
  platform::Error local;
  if (!hasStore(&local)) {
    platform::setError(error, local);
    return std::nullopt;
  }
  // The table name is pasted into the SQL, and the public fetchers pass only the three table
  // constants. Rows come back in rowid order, at most kTableLimit of them.
  auto rows = sqliteStore_->recordsForQuery(
      "SELECT rowid, * FROM " + table + " ORDER BY rowid LIMIT " + std::to_string(kTableLimit), {}, &local);
  if (!rows) {
    platform::setError(error, local);
    return std::nullopt;
  }
  std::vector<GWLESnapshot> snapshots;
  snapshots.reserve(rows->size());
  for (const auto& row : *rows) {
    auto snapshot = snapshotFromRow(row);
    // One row that cannot be decoded makes the whole fetch return nullopt instead of a partial
    // list.
    if (!snapshot) return std::nullopt;
    snapshots.push_back(std::move(*snapshot));
  }
  return snapshots;
}

std::optional<std::vector<GWLESnapshot>> GWLEDatabase::fetchAllActivatedSnapshots(platform::Error* error) {
  return fetchAllSnapshots(kGWLEActivatedSnapshotTable, error);
}
std::optional<std::vector<GWLESnapshot>> GWLEDatabase::fetchAllPendingSnapshots(platform::Error* error) {
  return fetchAllSnapshots(kGWLEPendingSnapshotTable, error);
}
std::optional<std::vector<GWLESnapshot>> GWLEDatabase::fetchAllLaunchedSnapshots(platform::Error* error) {
  return fetchAllSnapshots(kGWLELaunchedSnapshotTable, error);
}

// Experiment ID 0 goes to the launched table and all other IDs go to the activated table. For
// example, a pending snapshot with IDs 0, 7 and 9 writes a launched row holding experiment 0 and
// an activated row holding 7 and 9, both stamped with timestamp.
bool GWLEDatabase::activateSnapshot(const std::optional<GWLESnapshot>& pendingSnapshot, double timestamp,
                                    platform::Error* error) {
  if (!pendingSnapshot) {
    GWLSetError(error, kGWLErrorCodeInvalidArgument, "Received nil pending snapshot");
    return false;
  }
  std::optional<GWLEExperiment> launched;
  std::vector<GWLEExperiment> activated;
  for (const auto& [id, experiment] : pendingSnapshot->experimentsByExperimentID()) {
    if (id == 0) {
      launched = experiment;
    } else {
      activated.push_back(experiment);
    }
  }
  const std::string& name = pendingSnapshot->SDKName();
  // These writes are separate calls, not one transaction. If the activated write fails, the
  // launched row already written stays.
  if (launched) {
    auto snapshot = GWLESnapshot::initWithSDKName(name, std::vector<GWLEExperiment>{*launched}, timestamp);
    if (!snapshot || !upsertSnapshot(*snapshot->proto(), kGWLELaunchedSnapshotTable, timestamp, std::nullopt, error)) {
      return false;
    }
  }
  if (!activated.empty()) {
    auto snapshot = GWLESnapshot::initWithSDKName(name, activated, timestamp);
    if (!snapshot || !upsertSnapshot(*snapshot->proto(), kGWLEActivatedSnapshotTable, timestamp, std::nullopt, error)) {
      return false;
    }
  }
  // A snapshot fetched after the activation stays pending.
  platform::Error local;
  if (!hasStore(&local)) {
    platform::setError(error, local);
    return false;
  }
  // Removes pending rows for this SDK whose timestamp is at or below the activation time. With an
  // activation at 100, a pending row saved at 100 goes and one saved at 101 stays.
  auto deleted = sqliteStore_->deleteRecordsFromTableWithName(
      kGWLEPendingSnapshotTable, std::string(kSDKNameColumn) + " = ? AND " + kTimestampColumn + " <= ?",
      {platform::Object(name), platform::Object(timestamp)}, &local);
  if (!deleted) platform::setError(error, local);
  return deleted.has_value();
}

// Only this delete rejects an empty SDK name; the pending and launched variants pass it straight
// to the store.
bool GWLEDatabase::deleteActivatedExperimentsOfSDKName(const std::string& SDKName, platform::Error* error) {
  if (SDKName.empty()) {
    GWLSetError(error, kGWLErrorCodeInvalidArgument, "Received empty SDK Name");
    return false;
  }
  return deleteExperimentsOfSDKName(SDKName, kGWLEActivatedSnapshotTable, error);
}

bool GWLEDatabase::deletePendingExperimentsOfSDKName(const std::string& SDKName, platform::Error* error) {
  return deleteExperimentsOfSDKName(SDKName, kGWLEPendingSnapshotTable, error);
}

bool GWLEDatabase::deleteLaunchedExperimentSDKName(const std::string& SDKName, platform::Error* error) {
  return deleteExperimentsOfSDKName(SDKName, kGWLELaunchedSnapshotTable, error);
}

// Removes the row whose sdk_name equals SDKName in the given table. error is written only on
// failure.
bool GWLEDatabase::deleteExperimentsOfSDKName(const std::string& SDKName, const std::string& tableName,
                                              platform::Error* error) {
  platform::Error local;
  bool ok = hasStore(&local) &&
            sqliteStore_->deleteRecordFromTableWithName(tableName, kSDKNameColumn, platform::Object(SDKName), &local);
  if (!ok) platform::setError(error, local);
  return ok;
}

// The cutoff is the injected clock's now minus kGWLEStaleSnapshotAge. With now at 1000 and an age
// of 100, activated rows stamped 900 or earlier are removed.
bool GWLEDatabase::deleteStaleActivatedSnapshots(platform::Error* error) {
  platform::Error local;
  bool ok = hasStore(&local) &&
            sqliteStore_
                ->deleteRecordsFromTableWithName(kGWLEActivatedSnapshotTable, std::string(kTimestampColumn) + " <= ?",
                                                 {platform::Object(clock_->now() - kGWLEStaleSnapshotAge)}, &local)
                .has_value();
  if (!ok) platform::setError(error, local);
  return ok;
}

// Each snapshot keeps its own timestamp and manual flag. The loop stops at the first failure, and
// snapshots before it stay written.
bool GWLEDatabase::upsertPendingExperimentSnapshots(const std::vector<GWLESnapshot>& snapshots,
                                                    platform::Error* error) {
  for (const auto& snapshot : snapshots) {
    if (!upsertSnapshot(*snapshot.proto(), kGWLEPendingSnapshotTable, snapshot.timestamp(),
                        snapshot.manuallyActivated(), error)) {
      return false;
    }
  }
  return true;
}

bool GWLEDatabase::activatePendingSnapshotsAutomatically(platform::Error* error) {
  platform::Error local;
  if (!hasStore(&local)) {
    platform::setError(error, local);
    return false;
  }
  // Rows whose client activates them itself are left for the client.
  auto rows = sqliteStore_->recordsForQuery(
      std::string("SELECT rowid,* FROM ") + kGWLEPendingSnapshotTable + " WHERE NOT " + kManuallyActivatedColumn +
          " = ? ORDER BY rowid",
      {platform::Object(true)}, &local);
  if (!rows) {
    platform::setError(error, local);
    return false;
  }
  // Each row is activated with its own stored timestamp, then that SDK's pending row is deleted by
  // name whatever its timestamp. The first failure stops the loop and leaves later rows pending.
  for (const auto& row : *rows) {
    auto snapshot = snapshotFromRow(row);
    if (!snapshot) {
      GWLSetError(error, kGWLErrorCodeOperationFailed, "Received an invalid snapshot from database");
      return false;
    }
    if (!activateSnapshot(snapshot, snapshot->timestamp(), error) ||
        !deletePendingExperimentsOfSDKName(snapshot->SDKName(), error)) {
      return false;
    }
  }
  return true;
}

bool GWLEDatabase::upsertSnapshot(const GWLPBSnapshot& snapshot, const std::string& tableName, double timestamp,
                                  std::optional<bool> manuallyActivated, platform::Error* error) {
  platform::Error local;
  if (!hasStore(&local)) {
    platform::setError(error, local);
    return false;
  }
  // The cast lets protoBuffer and NANOGetString be called on the message the caller passed as
  // const.
  auto& message = const_cast<GWLPBSnapshot&>(snapshot);
  auto bytes = message.protoBuffer();
  if (!bytes) {
    GWLSetError(error, kGWLErrorCodeInvalidArgument, "Cannot encode the snapshot");
    return false;
  }
  platform::Dictionary record;
  // The key column is read from the message being stored, so the row's sdk_name always matches its
  // encoded bytes.
  if (auto name = NANOGetString(message, GWLPBSnapshot::Field::sdk_name)) record[kSDKNameColumn] = *name;
  record[kTimestampColumn] = timestamp;
  record[kSnapshotProtoColumn] = platform::Object(std::move(*bytes));
  // Activation writes pass nullopt, so their records leave this column out; when given, it is
  // stored as the integer 1 or 0.
  if (manuallyActivated) record[kManuallyActivatedColumn] = static_cast<int64_t>(*manuallyActivated ? 1 : 0);
  bool ok = sqliteStore_->upsertRecord(record, tableName, &local);
  if (!ok) platform::setError(error, local);
  return ok;
}
