/*
 * Keeps the measurement SQLite database through a GWLSqliteStore. It opens the file, makes the
 * tables, indexes and single app metadata row, and wraps reads and writes of rows, daily counts
 * and the stored remote config. Reads and writes go through storeFailed or performTransaction.
 * When no store is open, both first try to finish a pending reset whose old files are gone but
 * whose new database could not be made. A reset keeps a PendingReset with its path, app instance
 * ID, whether old files remain and whether its failure was logged. Kept values, such as the cached
 * daily counts, are cleared at each opening, restored when a transaction does not commit, and
 * adjusted by each write.
 */
#include "analytics/foundation/storage/GWLDatabase.h"

#include <cmath>
#include <limits>

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLDataAdditions.h"
#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "analytics/foundation/storage/GWLDatabaseInternal.h"
#include "analytics/wire/GWLPBMeasurementConfig.h"
#include "analytics/wire/NANO.h"
#include "platform/dispatch/Clock.h"

using namespace gwl_database;

namespace {

// The daily counts of the app metadata row, written after every event.
const GWLStatementID kUpdateDailyCounts(
    "UPDATE app_metadata SET day=?, daily_conversions_count=?, daily_events_count=?, daily_public_events_count=?, "
    "daily_error_events_count=?, daily_real_time_conversion_events_count=?, daily_real_time_dcu_events_count=? "
    "WHERE rowid=?");

}  // namespace

// ============================================================================
// Opening
// ============================================================================

GWLDatabase::GWLDatabase(std::shared_ptr<GWLPersistedConfig> persistedConfig, Dependencies dependencies)
    : persistedConfig_(std::move(persistedConfig)), dependencies_(std::move(dependencies)) {
  // now() dereferences the clock without a check, so a default system clock is put in when none
  // was given.
  if (!dependencies_.clock) dependencies_.clock = platform::Clock::system();
}

// Opens with default Dependencies: the system clock, no remote config provider and no reset app
// instance ID for a new metadata row.
std::shared_ptr<GWLDatabase> GWLDatabase::initWithDatabaseName(const std::string& name,
                                                               std::shared_ptr<GWLPersistedConfig> persistedConfig,
                                                               platform::Error* error) {
  return initWithDatabaseName(name, std::move(persistedConfig), Dependencies{}, error);
}

// Gives null on an empty name (kArg) or on any opening failure, with the error filled by the
// opening. The database lives in the measurement directory under the given name. A metadata row
// made by this opening records the dependencies' reset app instance ID.
std::shared_ptr<GWLDatabase> GWLDatabase::initWithDatabaseName(const std::string& name,
                                                               std::shared_ptr<GWLPersistedConfig> persistedConfig,
                                                               Dependencies dependencies, platform::Error* error) {
  if (name.empty()) {
    GWLSetError(error, kArg, "Received empty database name in init");
    return nullptr;
  }
  const std::string path = GWLMeasurementDirectoryPath(name);
  std::shared_ptr<GWLDatabase> database(new GWLDatabase(std::move(persistedConfig), std::move(dependencies)));
  if (!database->initializeDatabaseResourcesWithContext(
          "Init", path, error, database->dependencies_.madeByResetAppInstanceID)) {
    return nullptr;
  }
  return database;
}

// Seconds, as currentDayIndex reads them when it divides by 86400.
double GWLDatabase::now() const { return dependencies_.clock->now(); }

// The provider may be absent or may give null; either way the default instance is used, so callers
// never see null from here.
std::shared_ptr<GWLRemoteConfig> GWLDatabase::remoteConfig() const {
  std::shared_ptr<GWLRemoteConfig> config;
  if (dependencies_.remoteConfig) config = dependencies_.remoteConfig();
  return config ? config : GWLRemoteConfig::defaultInstance();
}

// Returns true, with the error set, only when no store is open and none could be made; callers
// then give up. A pending reset whose old files still remain is not retried here.
bool GWLDatabase::storeFailed(platform::Error* error, const char* message) {
  if (store_) return false;
  // A reset whose new database could not be made (a full disk) makes it at
  // the next use, once there is room again. One whose old files could not be
  // deleted is tried again by the reset alone (resetForAppInstanceID), which
  // puts its ID in force in the same step.
  // A deletion that fails here (what the failed attempt left) is reported;
  // the files then remain, and only the reset tries them again.
  if (pendingReset_ && !pendingReset_->filesRemain && finishPendingReset(/*reportDeleteFailure=*/true, nullptr)) {
    return false;
  }
  GWLSetError(error, kState, message);
  return true;
}

// Closes the open store and keeps its path, or reuses the path of a reset already pending; with
// neither there is nothing to reset. Returns true when the new database was made. It also returns
// true when the old files were deleted but the new database was not made, because the next use
// makes it. It returns false only when files remain or no path is known.
bool GWLDatabase::resetForAppInstanceID(const std::optional<std::string>& appInstanceID, bool reportDeleteFailure,
                                        platform::Error* error) {
  std::string path;
  if (store_) {
    path = store_->databasePath();
    store_->closeDatabase();
    store_.reset();
  } else if (pendingReset_) {
    path = pendingReset_->path;
  } else {
    return fail(error, kState, "Failed to delete database data");
  }
  // A new reset takes the place of any pending one, so the latest app instance ID is the one
  // written into the new metadata row.
  pendingReset_ = PendingReset{path, appInstanceID};
  platform::Error local;
  // The error is filled only when the reset does not finish at once.
  if (finishPendingReset(reportDeleteFailure, &local)) return true;
  platform::setError(error, local);
  // The old files are gone: what is left is making the new database.
  return !pendingReset_->filesRemain;
}

// Requires pendingReset_ to be set, since it is dereferenced unchecked. Returns true only after
// the old files are deleted and a new database is opened with its metadata row. It then clears the
// pending reset, so later uses stop retrying.
bool GWLDatabase::finishPendingReset(bool reportDeleteFailure, platform::Error* error) {
  PendingReset& pending = *pendingReset_;
  // Whatever lies at the path is the old database or what an earlier
  // attempt left: it goes before a new database is made there.
  if (!GWLSqliteStore::deleteDatabaseFilesAtPath(pending.path, reportDeleteFailure)) {
    pending.filesRemain = true;
    return fail(error, kState, "Failed to delete database data");
  }
  pending.filesRemain = false;
  // Later attempts stay quiet: the failure was reported once.
  quietOpening_ = pending.reported;
  platform::Error local;
  const bool made = initializeDatabaseResourcesWithContext(kResetContext, pending.path, &local,
                                                           pending.appInstanceID);
  // Later openings and transactions log again.
  quietOpening_ = false;
  if (!made) {
    store_.reset();  // a connection whose tables or metadata row are missing is no database
    if (!pending.reported) {
      // Only the first failed attempt is logged; pending.reported keeps later ones quiet.
      monitor()->logWithLevel(kGWLLevelErrorSampled, kResetDatabaseNotMadeCode, kResetDatabaseNotMadeMessage, local);
      pending.reported = true;
    }
    platform::setError(error, local);
    return false;
  }
  // The recovery notice is logged only when a failure was logged before, so a reset that works the
  // first time logs nothing.
  if (pending.reported) monitor()->logWithLevel(kGWLLevelNotice, kResetDatabaseMadeCode, kResetDatabaseMadeMessage);
  pendingReset_.reset();
  return true;
}

// Reads row 1 of the open database. A read error is dropped. A missing row, a missing or non-text
// value and an empty string all give nullopt.
std::optional<std::string> GWLDatabase::resetAppInstanceID() {
  auto found = rows("SELECT reset_app_instance_id FROM app_metadata WHERE rowid = 1", {}, nullptr);
  if (!found || found->empty()) return std::nullopt;
  const platform::Object* value = field(found->front(), "reset_app_instance_id");
  const std::string* text = value ? value->stringValue() : nullptr;
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

// Reads another database file by name, read-only, without opening a GWLDatabase for it. An empty
// name or empty text gives nullopt, and a failed read passes its nullopt through.
std::optional<std::string> GWLDatabase::resetAppInstanceIDInDatabaseNamed(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto found = GWLSqliteStore::readOnlyTextAtPath(GWLMeasurementDirectoryPath(name),
                                                  "SELECT reset_app_instance_id FROM app_metadata WHERE rowid = 1");
  if (found && found->empty()) return std::nullopt;
  return found;
}

// Opening runs in order: count the attempt, drop kept values that belonged to the previous file,
// open the store, make the tables, make the indexes, make the metadata row, and load the kept
// values. Each later step needs the earlier ones. The context string only labels log entries and
// error messages.
bool GWLDatabase::initializeDatabaseResourcesWithContext(const std::string& context, const std::string& databasePath,
                                                         platform::Error* error,
                                                         const std::optional<std::string>& madeByReset) {
  platform::Error local;
  ++openings_;
  kept_ = {};
  keptAt_ = 0;
  store_.reset();  // the old connection closes before the new one opens
  // A null store here means the file could not be opened; nothing has been created, so there is
  // nothing to delete.
  store_ = GWLSqliteStore::initWithDatabasePath(databasePath, dependencies_.freeSpace, &local);
  if (!store_) {
    platform::setError(error, local);
    return false;
  }
  if (!ensureAllTables()) {
    if (!quietOpening_) {
      monitor()->logWithLevel(kGWLLevelErrorSampled, kTablesFailedCode,
                              std::string(kTablesFailedMessage) + " (" + context + ")");
    }
    // A table that could not be written for a full disk (or a busy, locked,
    // read-only file) may be next time: the file and what it holds stay.
    if (store_->lastFailureWasTransient()) {
      // Dropping the store closes the connection but leaves the file in place for the next
      // opening.
      store_.reset();
      return fail(error, kState, std::string(kTablesFailedMessage) + " (" + context + ")");
    }
    // A file whose tables cannot be made is replaced on the next opening;
    // the store closes first so no connection writes into a removed file.
    // What it held is reported as lost once it is gone.
    const std::string held = GWLSqliteStore::readableContentsOfDatabaseAtPath(databasePath);
    store_->closeDatabase();
    platform::Error deleteError;
    bool deleted = true;
    // The journal, WAL and shared-memory files go with the main file. Only a failure to delete the
    // main file counts and is logged, since the others may not exist.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      const std::string file = databasePath + suffix;
      if (!GWLDeleteFileAtPath(file, &deleteError) && *suffix == '\0') {
        deleted = false;
        monitor()->logWithLevel(kGWLLevelWarningSampled, kDeleteAfterValidationFailedCode,
                                std::string(kDeleteAfterValidationFailedMessage) + " (" + context + ")", deleteError);
      }
    }
    // Reported only when the main file is really gone and something readable was in it.
    if (deleted && !held.empty()) GWLSqliteStore::reportDeletedDatabase(databasePath, held);
    store_.reset();
    return fail(error, kState, std::string(kTablesFailedMessage) + " (" + context + ")");
  }
  // Index failures are logged but never fail the opening.
  ensureAllIndexes();
  if (!initializeAppMetadata(madeByReset)) {
    if (!quietOpening_) {
      monitor()->logWithLevel(kGWLLevelErrorSampled, kAppMetadataInitFailedCode,
                              std::string(kAppMetadataInitFailedMessage) + " (" + context + ")");
    }
    return fail(error, kState, std::string(kAppMetadataInitFailedMessage) + " (" + context + ")");
  }
  // Runs last, after the metadata row is known to exist.
  loadKeptValues();
  return true;
}

// Each table is made from its base columns, then gets any added columns it lacks and any column
// type changes. The first table that fails is logged with its name and stops the loop, so the
// tables after it are not checked.
bool GWLDatabase::ensureAllTables() {
  if (!store_) return false;
  // Each filter table's primary key spans two columns, so it is passed as a pseudo-column named
  // PRIMARY KEY with the key list as its type.
  const std::string key = "(audience_id, filter_id)";
  const std::vector<std::pair<std::string, GWLColumnInfo>> elementary = {
      {kAppMetadata, {{"last_bundle_index", "INTEGER NOT NULL"}, {"last_bundle_end_timestamp", "REAL NOT NULL"}}},
      {kRawEventsMetadata, {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}}},
      {kRawEvents,
       {{"name", "TEXT NOT NULL"},
        {"timestamp", "INTEGER NOT NULL"},
        {"metadata_fingerprint", "INTEGER NOT NULL"},
        {"data", "BLOB NOT NULL"}}},
      {kEvents,
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"lifetime_count", "INTEGER NOT NULL"},
        {"current_bundle_count", "INTEGER NOT NULL"},
        {"last_fire_timestamp", "REAL NOT NULL"}}},
      {kUserAttributes,
       {{"name", "TEXT NOT NULL PRIMARY KEY"}, {"set_timestamp", "REAL NOT NULL"}, {"value", "BLOB NOT NULL"}}},
      {kQueue, {{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}}},
      {kEventFilters,
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"event_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"PRIMARY KEY", key}}},
      {kPropertyFilters,
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"property_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"PRIMARY KEY", key}}},
      {kAudienceFilterValues,
       {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"}, {"current_results", "BLOB"}, {"previous_results", "BLOB"}}},
      {kPurchaseTransactions, {{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}},
      {kSubscriptions, {{"subscription_id", "TEXT NOT NULL PRIMARY KEY"}}},
      {kConditionalProperties,
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"origin", "TEXT NOT NULL"},
        {"value", "BLOB NOT NULL"},
        {"creation_timestamp", "REAL NOT NULL"},
        {"active", "INTEGER NOT NULL"},
        {"trigger_timeout", "REAL NOT NULL"},
        {"triggered_timestamp", "REAL NOT NULL"},
        {"time_to_live", "REAL NOT NULL"},
        {"trigger_event_name", "TEXT"},
        {"timed_out_event", "BLOB"},
        {"triggered_event", "BLOB"},
        {"expired_event", "BLOB"}}},
      {kMainEventParams,
       {{"event_id", "INTEGER NOT NULL PRIMARY KEY"},
        {"children_to_process", "INTEGER NOT NULL"},
        {"main_event", "BLOB NOT NULL"}}},
      {kODMValues,
       {{"name", "TEXT NOT NULL PRIMARY KEY"}, {"set_timestamp", "REAL NOT NULL"}, {"value", "TEXT NOT NULL"}}},
  };
  // These columns have no NOT NULL, so rows already in an older file read them as null. The reads
  // here default such values: a missing day becomes today, and a missing count or index becomes
  // zero.
  const std::map<std::string, GWLColumnInfo> addOns = {
      {kAppMetadata,
       {{"last_bundle_start_timestamp", "REAL"},
        {"day", "INTEGER"},
        {"daily_conversions_count", "INTEGER"},
        {"daily_events_count", "INTEGER"},
        {"daily_public_events_count", "INTEGER"},
        {"daily_error_events_count", "INTEGER"},
        {"remote_config_data", "BLOB"},
        {"remote_config_timestamp", "REAL"},
        {"daily_real_time_conversion_events_count", "INTEGER"},
        {"last_delivery_index", "INTEGER"},
        {"daily_real_time_dcu_events_count", "INTEGER"},
        {"reset_app_instance_id", "TEXT"}}},
      {kRawEvents, {{"is_realtime", "INTEGER"}}},
      {kEvents,
       {{"last_bundled_timestamp", "REAL"},
        {"last_sampled_complex_event_id", "INTEGER"},
        {"last_sampling_rate", "INTEGER"},
        {"last_exempt_from_sampling", "INTEGER"},
        {"last_bundled_day", "INTEGER"},
        {"current_session_count", "INTEGER"}}},
      {kUserAttributes, {{"origin", "TEXT"}}},
      // A bundle the server refused as too large on its own: how often, and
      // when it may be sent again (seconds since 1970); kept with the bundle
      // so that its count survives a restart.
      {kQueue,
       {{"is_realtime", "INTEGER"},
        {"retry_count", "INTEGER"},
        {"too_large_refusals", "INTEGER"},
        {"too_large_not_before", "REAL"}}},
      {kEventFilters, {{"session_scoped", "INTEGER"}}},
      {kPropertyFilters, {{"session_scoped", "INTEGER"}}},
  };
  // The raw event timestamp is stored as REAL rather than the INTEGER of its base column.
  const std::map<std::string, GWLModifyColumnInfo> modify = {{kRawEvents, {{"timestamp", "REAL NOT NULL"}}}};
  for (const auto& [table, columns] : elementary) {
    auto addOn = addOns.find(table);
    auto changes = modify.find(table);
    platform::Error error;
    if (!store_->ensureTableWithName(table, columns, addOn == addOns.end() ? GWLColumnInfo{} : addOn->second,
                                     changes == modify.end() ? GWLModifyColumnInfo{} : changes->second, &error)) {
      monitor()->logWithLevel(kGWLLevelErrorSampled, kEnsureTableFailedCode, std::string(kEnsureTableFailedMessage),
                              table, error);
      return false;
    }
  }
  return true;
}

void GWLDatabase::ensureAllIndexes() {
  if (!store_) return;
  // What each event's write and the upload schedule read: whether a
  // real-time raw event or bundle waits (partial indexes: only the few
  // real-time rows are in them, so other inserts do not touch them), the
  // newest bundle (bundling queues bundles, no event does), and the
  // conditional properties waiting for an event's name or timing out. The
  // newest raw event's time is a kept value instead: an index on it would add
  // a page to every event's commit. The indexes are not part of any table's
  // validation: without one the reads give the same answers, scanning.
  struct Index {
    const char* table;
    const char* sql;
  };
  static constexpr Index kIndexes[] = {
      {kRawEvents, "CREATE INDEX IF NOT EXISTS raw_events_realtime ON raw_events (is_realtime) WHERE is_realtime = 1"},
      {kQueue, "CREATE INDEX IF NOT EXISTS queue_bundle_end_timestamp ON queue (bundle_end_timestamp)"},
      {kQueue, "CREATE INDEX IF NOT EXISTS queue_realtime ON queue (is_realtime) WHERE is_realtime = 1"},
      {kConditionalProperties,
       "CREATE INDEX IF NOT EXISTS conditional_properties_waiting ON conditional_properties (active, "
       "trigger_event_name)"},
  };
  // IF NOT EXISTS makes repeat openings cheap. A failed index is logged, and the loop goes on to
  // the next.
  for (const Index& index : kIndexes) {
    platform::Error error;
    if (!store_->executeSQL(index.sql, &error)) {
      monitor()->logWithLevel(kGWLLevelErrorSampled, kEnsureTableFailedCode, std::string(kEnsureTableFailedMessage),
                              std::string(index.table), error);
    }
  }
}

// Runs in one transaction. An existing row is kept as it is, and a failed query fails the opening.
// Only a missing row with no error leads to inserting row 1 with zero indexes and timestamps.
bool GWLDatabase::initializeAppMetadata(const std::optional<std::string>& madeByReset) {
  return performTransaction([this, &madeByReset] {
    platform::Error error;
    if (queryAppMetadata(&error)) return true;
    // queryAppMetadata leaves the error unset when the row is simply absent; any set domain means
    // the query itself failed.
    if (!error.domain.empty()) {
      if (!quietOpening_) monitor()->logWithLevel(kGWLLevelErrorSampled, kAppMetadataQueryFailedCode,
                              std::string(kAppMetadataQueryFailedMessage));
      return false;
    }
    auto metadata = GWLAppMetadata::initWithLastBundleIndex(0, 0, 0, 0);
    platform::Dictionary row = {{"rowid", "1"},
                                {"last_bundle_index", int64_t{0}},
                                {"last_delivery_index", int64_t{0}},
                                {"last_bundle_start_timestamp", 0.0},
                                {"last_bundle_end_timestamp", 0.0}};
    // The reset that made this file, in the statement that makes the row: a
    // database that exists was made under it whole or not at all.
    if (madeByReset) row["reset_app_instance_id"] = *madeByReset;
    // A table limit of 1 means row 1 can be inserted only into an empty table. If some other row
    // is there, the insert fails as "Table is full".
    if (!upsertDataType(row, kAppMetadata, "rowid", "1", 1, &error)) {
      if (!quietOpening_) monitor()->logWithLevel(kGWLLevelErrorSampled, kAppMetadataUpdateFailedCode,
                              std::string(kAppMetadataUpdateFailedMessage), error);
      return false;
    }
    return true;
  });
}

// When no store is open, a pending reset whose files are gone is finished first, so a reset's new
// database appears at the next transaction. With still no store, the failure is logged and
// reported as not open.
bool GWLDatabase::performTransaction(const std::function<bool()>& block, platform::Error* transactionError) {
  platform::Error error;
  // A reset's new database that could not be made is made at the next use.
  if (!store_ && pendingReset_ && !pendingReset_->filesRemain) {
    (void)finishPendingReset(/*reportDeleteFailure=*/true, nullptr);
  }
  if (!store_) {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kTransactionFailedCode,
                            std::string(kTransactionFailedMessage) + kDatabaseNotOpenReason);
    GWLSetError(transactionError, kState, kDatabaseNotOpenReason);
    return false;
  }
  bool committed = false;
  // A rolled-back transaction takes its rows back, and so the kept values.
  const KeptValues before = kept();
  const int64_t changesBefore = store_->totalChanges();
  try {
    committed = store_->performTransactionWithError(&error, block);
  } catch (...) {
    error = gwl_errorWithCode(kData, "Transaction failed");
  }
  if (!committed) {
    kept_ = before;
    // The kept values go back to their state before the block, and keptAt_ moves to the store's
    // current change count; with no store it is zero.
    keptAt_ = store_ ? store_->totalChanges() : 0;
    if (!quietOpening_) monitor()->logWithLevel(kGWLLevelErrorSampled, kTransactionFailedCode,
                            std::string(kTransactionFailedMessage) + error.description);
    platform::setError(transactionError, error);
    return false;
  }
  // Only a transaction that changed rows counts as a committed write, so read-only blocks leave
  // committedWrites_ alone.
  if (store_->totalChanges() != changesBefore) ++committedWrites_;
  return true;
}

// The day index is days since the epoch, shifted by the persisted midnight offset. For example,
// now 176400 with offset 3600 gives floor(172800 / 86400) = 2. The result is clamped to the int32
// range, and NaN fails the first test and gives the minimum.
int32_t GWLDatabase::currentDayIndex() const {
  const double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0;
  const double day = std::floor((now() - offset) / 86400.0);
  if (!(day >= std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (day > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(day);
}

// ============================================================================
// Generic row operations
// ============================================================================

std::optional<std::vector<platform::Dictionary>> GWLDatabase::rows(const std::string& query,
                                                                   const platform::Array& parameters,
                                                                   platform::Error* error) {
  // Gives nullopt when no store could be opened. Otherwise the store's records pass through, and
  // its errors land in the caller's error.
  if (storeFailed(error, "Database not open")) return std::nullopt;
  return store_->recordsForQuery(query, parameters, error);
}

std::optional<platform::Object> GWLDatabase::number(const std::string& query, const platform::Array& parameters,
                                                    platform::Error* error) {
  if (storeFailed(error, "Database not open")) return std::nullopt;
  return store_->numberForQuery(query, parameters, error);
}

// True for any nonzero integer; a number that has no integer value reads as false. A missing
// number with no error from the query gets its own kData error, so callers can tell a failure from
// false.
std::optional<bool> GWLDatabase::flag(const std::string& query, const platform::Array& parameters,
                                      platform::Error* error) {
  platform::Error local;
  auto answer = number(query, parameters, &local);
  if (!answer) {
    if (local.domain.empty()) GWLSetError(&local, kData, "Query gave no number");
    platform::setError(error, local);
    return std::nullopt;
  }
  return answer->intValue().value_or(0) != 0;
}

// Only success is kept; the count of deleted rows is dropped.
bool GWLDatabase::deleteWhere(const std::string& table, const std::string& condition,
                              const platform::Array& parameters, platform::Error* error) {
  return deleteRows(table, condition, parameters, error).has_value();
}

// Checked in order: table name, empty record, open store. The first failure decides the error
// code.
bool GWLDatabase::insertDataType(const platform::Dictionary& dataType, const std::string& table,
                                 platform::Error* error) {
  if (table.empty()) return fail(error, kArg, "Received empty table name for inserting");
  if (dataType.empty()) return fail(error, kState, "Failed to insert empty record");
  if (storeFailed(error, "Database not open")) return false;
  // A record may replace a row of its key: what it did to the count is unknown.
  forgetKeptValues(table, true);
  return ownWrite([&] { return store_->upsertRecord(dataType, table, error); });
}

// A tableLimit of -1 means no limit. Otherwise an existing key is always replaced, but a new key
// is refused when the table already holds tableLimit rows or the limit is below 1. For example,
// with limit 1 and row "1" present, upserting key "1" replaces it, while key "2" finds 1 >= 1 and
// fails as full.
bool GWLDatabase::upsertDataType(const platform::Dictionary& dataType, const std::string& table,
                                 const std::string& columnName, const platform::Object& columnValue,
                                 int64_t tableLimit, platform::Error* error) {
  if (dataType.empty()) return fail(error, kArg, "Received empty data type to upsert");
  if (table.empty()) return fail(error, kArg, "Received empty table name for checking upsert");
  if (storeFailed(error, "Database not open")) return false;
  if (tableLimit == -1) {
    forgetKeptValues(table, true);  // a new row or a replaced one
    return ownWrite([&] { return store_->upsertRecord(dataType, table, error); });
  }
  auto keyed = store_->rowCountForTableWithName(table, columnName, columnValue, error);
  if (!keyed) return false;
  if (*keyed == 0) {
    auto all = rowCount(table, error);
    if (!all) return false;
    if (tableLimit < 1 || *all >= tableLimit) return fail(error, kState, "Failed to insert data type. Table is full");
  }
  forgetKeptValues(table, false);  // the record's values (a raw event's time) are not seen
  if (!ownWrite([&] { return store_->upsertRecord(dataType, table, error); })) return false;
  // The key is the table's: a new key is a new row, a present one is replaced.
  if (*keyed == 0) noteRowsAdded(table, 1);
  return true;
}

// Fails with kState when no row has the key, so it never inserts. The record is passed on so that
// only what its columns may change is forgotten.
bool GWLDatabase::updateDataType(const platform::Dictionary& dataType, const std::string& table,
                                 const std::string& columnName, const platform::Object& columnValue,
                                 platform::Error* error) {
  if (dataType.empty()) return fail(error, kArg, "Received empty data type to update");
  if (table.empty()) return fail(error, kArg, "Received empty table name for updating");
  if (storeFailed(error, "Database not open")) return false;
  auto keyed = store_->rowCountForTableWithName(table, columnName, columnValue, error);
  if (!keyed) return false;
  if (*keyed == 0) return fail(error, kState, "Failed to update record. Item doesn't exist");
  forgetKeptValues(table, false, &dataType);  // the row stays; the values of its columns may change
  return ownWrite([&] { return store_->updateRecord(dataType, table, columnName, columnValue, error); });
}

// Text is checked first, then double; anything else is stored as a 64-bit integer.
platform::Object GWLDatabase::objectForColumn(const GWLValue& value) {
  if (const std::string* text = value.stringValue()) return *text;
  if (value.isDouble()) return value.doubleValue();
  return value.int64Value();
}

// ============================================================================
// App metadata and daily counts
// ============================================================================

std::shared_ptr<GWLAppMetadata> GWLDatabase::queryAppMetadata(platform::Error* error) {
  // The row of rowid "1", its columns read in place.
  if (storeFailed(error, "Database not open")) return nullptr;
  // Missing indexes read as 0 and are narrowed with int32Of, and missing timestamps read as 0. An
  // empty row is a kData error.
  auto found = firstConvertedRow<std::shared_ptr<GWLAppMetadata>>(
      *store_, std::string("SELECT rowid, * FROM ") + kAppMetadata + " WHERE rowid = ?", {platform::Object("1")}, error,
      [](const GWLRowView& row, platform::Error* error) -> std::optional<std::shared_ptr<GWLAppMetadata>> {
        if (row.empty()) {
          GWLSetError(error, kData, "Received empty dictionary for getting app metadata");
          return std::nullopt;
        }
        auto metadata = GWLAppMetadata::initWithLastBundleIndex(
            int32Of(optionalIntField(row, "last_bundle_index").value_or(0)),
            int32Of(optionalIntField(row, "last_delivery_index").value_or(0)),
            row.number("last_bundle_start_timestamp").value_or(0), row.number("last_bundle_end_timestamp").value_or(0));
        if (!metadata) return std::nullopt;
        return metadata;
      });
  // A missing row gives null without touching the error, which initializeAppMetadata relies on to
  // tell "make the row" from "the query failed".
  return found ? *found : nullptr;
}

// Written with updateDataType, so the metadata row must already exist; this never creates it.
bool GWLDatabase::updateAppMetadata(const std::shared_ptr<GWLAppMetadata>& metadata, platform::Error* error) {
  if (!metadata) return fail(error, kData, "Received empty app metadata for getting dictionary representation");
  platform::Dictionary row = {{"rowid", "1"},
                              {"last_bundle_index", int64_t{metadata->lastBundleIndex()}},
                              {"last_delivery_index", int64_t{metadata->lastDeliveryIndex()}},
                              {"last_bundle_start_timestamp", metadata->lastBundleStartTimestamp()},
                              {"last_bundle_end_timestamp", metadata->lastBundleEndTimestamp()}};
  return updateDataType(row, kAppMetadata, "rowid", "1", error);
}

// The row is read only while the counts are unknown; after that, counts come from the kept values.
// A missing row is also remembered, so later calls give the same error without reading again.
std::optional<GWLDailyCounts> GWLDatabase::dailyCounts(platform::Error* error) {
  const int32_t today = currentDayIndex();
  // The kept columns; the row (rowid 1) is read only when they are unknown.
  KeptValues& values = kept();
  if (!values.dailyCountsKnown) {
    auto found = rows("SELECT rowid, * FROM app_metadata WHERE rowid = ?", {platform::Object("1")}, error);
    if (!found) return std::nullopt;
    values.dailyCountsKnown = true;
    values.dailyCounts.reset();
    if (!found->empty()) {
      const platform::Dictionary& row = found->front();
      values.dailyCounts = KeptDailyCounts{optionalIntField(row, "day"),
                                           intField(row, "daily_conversions_count", 0),
                                           intField(row, "daily_events_count", 0),
                                           intField(row, "daily_public_events_count", 0),
                                           intField(row, "daily_error_events_count", 0),
                                           intField(row, "daily_real_time_conversion_events_count", 0),
                                           intField(row, "daily_real_time_dcu_events_count", 0)};
    }
  }
  if (!values.dailyCounts) {
    GWLSetError(error, kState, "App metadata row is missing");
    return std::nullopt;
  }
  const KeptDailyCounts& kept = *values.dailyCounts;
  // A row whose day was never written takes today's index, so its zero counts read as today's.
  return GWLDailyCounts(int32Of(kept.day.value_or(today)), int32Of(kept.conversions), int32Of(kept.events),
                        int32Of(kept.publicEvents), int32Of(kept.errorEvents), int32Of(kept.realtimeConversions),
                        int32Of(kept.realtimeDCUEvents));
}

// Checks that row 1 exists only while the kept values are unknown. A remembered missing row fails
// at once.
bool GWLDatabase::updateDailyCounts(const GWLDailyCounts& counts, platform::Error* error) {
  // The keyed update of the app metadata row (updateDataType), through a
  // statement prepared once: the row must exist, which the kept counts tell.
  if (storeFailed(error, "Database not open")) return false;
  const KeptValues& before = kept();
  if (!before.dailyCountsKnown) {
    auto keyed = store_->rowCountForTableWithName(kAppMetadata, "rowid", platform::Object("1"), error);
    if (!keyed) return false;
    if (*keyed == 0) return fail(error, kState, "Failed to update record. Item doesn't exist");
  } else if (!before.dailyCounts) {
    return fail(error, kState, "Failed to update record. Item doesn't exist");
  }
  const KeptDailyCounts written{counts.day(),          counts.conversionsCount(),  counts.allEventsCount(),
                                counts.publicEventsCount(), counts.errorEventsCount(), counts.realtimeCount(),
                                counts.dcuRealtimeCount()};
  const auto updated = ownWrite([&] {
    return store_->runStatement(kUpdateDailyCounts,
                                {*written.day, written.conversions, written.events, written.publicEvents,
                                 written.errorEvents, written.realtimeConversions, written.realtimeDCUEvents,
                                 int64_t{1}},
                                error);
  });
  if (!updated) return false;
  KeptValues& values = kept();
  // The kept counts are trusted only when exactly one row changed; otherwise the next dailyCounts
  // reads the row again. The written values are kept either way.
  values.dailyCountsKnown = *updated == 1;
  values.dailyCounts = written;
  return true;
}

// ============================================================================
// Stored configuration
// ============================================================================

bool GWLDatabase::updateRemoteConfig(const GWLPBMeasurementConfig& config, platform::Error* error) {
  // The config must serialize and carry a non-empty app ID. It is stored as bytes, stamped with
  // the current time.
  auto bytes = bytesOf(config);
  if (!bytes) return fail(error, kArg, "Invalid measurement config data");
  // The reader takes a non-const message, so constness is cast away for the read.
  auto appID = NANOGetString(const_cast<GWLPBMeasurementConfig&>(config), GWLPBMeasurementConfig::Field::app_id);
  if (!appID || appID->empty()) return fail(error, kArg, "Missing Halcyra app ID in measurement configuration");
  platform::Dictionary row = {{"remote_config_data", std::move(*bytes)}, {"remote_config_timestamp", now()}};
  return updateDataType(row, kAppMetadata, "rowid", "1", error);
}

// Only the timestamp changes; the stored config bytes stay.
bool GWLDatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp, platform::Error* error) {
  return updateDataType({{"remote_config_timestamp", timestamp}}, kAppMetadata, "rowid", "1", error);
}

// No row, or no or empty bytes, gives null with no error. Only bytes that fail to parse set an
// error.
std::shared_ptr<GWLPBMeasurementConfig> GWLDatabase::queryMeasurementConfigWithError(platform::Error* error) {
  auto found = rows("SELECT remote_config_data FROM app_metadata LIMIT 1", {}, error);
  if (!found || found->empty()) return nullptr;
  const platform::Object* data = field(found->front(), "remote_config_data");
  if (!data || !data->bytesValue() || data->bytesValue()->empty()) return nullptr;
  auto config = GWLPBMeasurementConfig::initWithBuffer(std::span<const uint8_t>(*data->bytesValue()));
  if (!config) GWLSetError(error, kState, "Remote config data is corrupted");
  return config;
}

// Gives nullopt when the query fails, when the value is absent, or when it has no numeric value.
std::optional<double> GWLDatabase::lastRemoteConfigUpdateTimestamp(platform::Error* error) {
  auto timestamp = number("SELECT remote_config_timestamp FROM app_metadata LIMIT 1", {}, error);
  if (!timestamp) return std::nullopt;
  return timestamp->numberValue();
}
