/*
 * Reads and writes per-event-name aggregate counters in the events table and in a snapshot copy of
 * it. One templated converter, aggregatesFrom, works over two column readers: DictionaryColumns
 * for dictionary rows from the full-table read, and ViewColumns for rows read in place in
 * single-name lookups. Both therefore apply the same defaults. Writes use one prepared INSERT OR
 * REPLACE keyed by name and keep kept().aggregateNames, the in-memory set of names known to have a
 * row, in step. The snapshot methods copy events into the snapshot table and back; a restore keeps
 * the current "_f" row when the snapshot lacks a usable one.
 */
#include "analytics/foundation/storage/GWLDatabase.h"

#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/storage/GWLDatabaseInternal.h"

using namespace gwl_database;

namespace {

// A name that does not begin with an underscore sorts below "_" or at "`"
// (the next character) and above: the two ranges let the name's index skip
// the internal names; the LIKE keeps the exact meaning.
const GWLStatementID kCountPublicEventNames(
    "SELECT count(1) FROM events WHERE name NOT LIKE '!_%' ESCAPE '!' AND (name < '_' OR name >= '`')");
// An aggregates row as the dictionary form writes it. Without a last sampled
// complex event the form leaves that column out, which stores NULL, as the
// NULL bound here does.
const GWLStatementID kUpsertAggregates(
    "INSERT OR REPLACE INTO events (current_bundle_count, current_session_count, last_bundled_day, "
    "last_bundled_timestamp, last_exempt_from_sampling, last_fire_timestamp, last_sampled_complex_event_id, "
    "last_sampling_rate, lifetime_count, name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");

}  // namespace

// ============================================================================
// Event aggregates
// ============================================================================

namespace {

// A row's columns as the dictionary form holds them (field, intField,
// doubleField), read from that form or in place.
struct DictionaryColumns {
  // Holds only a reference, so the reader must not outlive the dictionary it wraps.
  const platform::Dictionary& row;
  // An integer column: a double cut to its integer.
  std::optional<int64_t> integer(const char* name) const { return optionalIntField(row, name); }
  // An integer column holding an integer.
  std::optional<int64_t> exactInteger(const char* name) const {
    // Unlike integer, this gives nothing for a double-valued column, so a non-integer
    // last_sampled_complex_event_id is ignored.
    const platform::Object* value = field(row, name);
    return value ? value->intValue() : std::nullopt;
  }
  std::optional<double> number(const char* name) const {
    const platform::Object* value = field(row, name);
    // Only numeric objects count; a text or blob value gives nullopt, and the caller's default
    // applies.
    return value && value->isNumber() ? value->numberValue() : std::nullopt;
  }
  const std::string* text(const char* name) const {
    // Returns a pointer into the dictionary, or nullptr when the column is absent or not a string.
    const platform::Object* value = field(row, name);
    return value ? value->stringValue() : nullptr;
  }
};
// Same interface as DictionaryColumns, over a GWLRowView, so aggregatesFrom can read a row in
// place.
struct ViewColumns {
  const GWLRowView& row;
  std::optional<int64_t> integer(const char* name) const { return optionalIntField(row, name); }
  std::optional<int64_t> exactInteger(const char* name) const { return row.integer(name); }
  std::optional<double> number(const char* name) const { return row.number(name); }
  // The text is copied into a std::string, so the result does not refer into the row.
  std::optional<std::string> text(const char* name) const {
    auto value = row.text(name);
    return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
  }
};

template <class Columns>
std::optional<std::shared_ptr<GWLEventAggregates>> aggregatesFrom(const Columns& row, platform::Error* error) {
  // Only the name is required. A row without a string name fails with a data error.
  const auto name = row.text("name");
  if (!name) {
    GWLSetError(error, kData, "Received empty dictionary for getting event aggregates");
    return std::nullopt;
  }
  // Defaults for missing columns: lifetime and bundle counts -1, session count 0, last fire 0. A
  // row holding only a name passes -1 for both counts, and initWithName decides whether to accept
  // it.
  auto aggregates = GWLEventAggregates::initWithName(
      *name, int32Of(row.integer("lifetime_count").value_or(-1)),
      int32Of(row.integer("current_bundle_count").value_or(-1)),
      int32Of(row.integer("current_session_count").value_or(0)), row.number("last_fire_timestamp").value_or(0));
  // initWithName can refuse the values, which is reported as a state error rather than a data
  // error.
  if (!aggregates) {
    GWLSetError(error, kState, "Failed to initialize event aggregates from dictionary");
    return std::nullopt;
  }
  aggregates->setLastBundledTimestamp(row.number("last_bundled_timestamp").value_or(0));
  // Set only when the column holds an integer; otherwise the ID is left as initWithName made it.
  if (auto id = row.exactInteger("last_sampled_complex_event_id")) aggregates->setLastSampledComplexEventID(*id);
  // A missing sampling rate defaults to 1, a missing exemption flag to false, and a missing
  // bundled day to 0.
  aggregates->setLastSamplingRate(int32Of(row.integer("last_sampling_rate").value_or(1)));
  aggregates->setLastExemptFromSampling(row.integer("last_exempt_from_sampling").value_or(0) != 0);
  aggregates->setLastBundledDay(int32Of(row.integer("last_bundled_day").value_or(0)));
  return aggregates;
}

std::optional<std::shared_ptr<GWLEventAggregates>> aggregatesFromRow(const platform::Dictionary& row,
                                                                     platform::Error* error) {
  return aggregatesFrom(DictionaryColumns{row}, error);
}

}  // namespace

std::shared_ptr<GWLEventAggregates> GWLDatabase::eventAggregatesWithName(const std::string& name,
                                                                         platform::Error* error) {
  return eventAggregatesWithName(name, kEvents, error);
}

std::optional<bool> GWLDatabase::hasEventAggregatesWithName(const std::string& name, platform::Error* error) {
  const KeptValues& values = kept();
  // A name already known to have aggregates answers true without a query.
  if (values.aggregateNames && values.aggregateNames->count(name)) return true;
  platform::Error local;
  // The read uses a local error so that a plain "no row" does not touch the caller's error. Only
  // found names are remembered; a false result is not cached.
  auto aggregates = eventAggregatesWithName(name, &local);
  if (aggregates) {
    keepAggregatesName(name);
    return true;
  }
  // nullptr with an empty local error means the row is absent; any domain or code means the read
  // itself failed.
  if (!local.domain.empty() || local.code != 0) {
    platform::setError(error, local);
    return std::nullopt;
  }
  return false;
}

std::shared_ptr<GWLEventAggregates> GWLDatabase::eventAggregatesSnapshotWithName(const std::string& name,
                                                                                 platform::Error* error) {
  // A failed existence check and a missing snapshot table both give nullptr.
  if (storeFailed(error, "Database not open")) return nullptr;
  auto exists = store_->tableExists(kEventsSnapshot, error);
  if (!exists || !*exists) return nullptr;
  return eventAggregatesWithName(name, kEventsSnapshot, error);
}

std::shared_ptr<GWLEventAggregates> GWLDatabase::eventAggregatesWithName(const std::string& name,
                                                                         const std::string& table,
                                                                         platform::Error* error) {
  // The name's rows, their columns read in place.
  if (storeFailed(error, "Database not open")) return nullptr;
  // The table name is concatenated into the SQL; in this file it is only ever kEvents or
  // kEventsSnapshot, while the event name is bound. Only the first converted row is used, and no
  // row or a failed conversion gives nullptr.
  auto found = firstConvertedRow<std::shared_ptr<GWLEventAggregates>>(
      *store_, "SELECT rowid, * FROM " + table + " WHERE name = ?", {platform::Object(name)}, error,
      [](const GWLRowView& row, platform::Error* error) { return aggregatesFrom(ViewColumns{row}, error); });
  return found ? *found : nullptr;
}

std::optional<std::vector<std::shared_ptr<GWLEventAggregates>>> GWLDatabase::allEventAggregates(
    platform::Error* error) {
  // Reads every row in dictionary form, so the defaults of aggregatesFrom apply to each one.
  return allDataTypesFromTableWithName<std::shared_ptr<GWLEventAggregates>>(kEvents, -1, error, aggregatesFromRow);
}

std::optional<int64_t> GWLDatabase::publicEventCount(platform::Error* error) {
  if (storeFailed(error, "Database not open")) return std::nullopt;
  // The count comes back as an object; its intValue is returned, which is empty if the result is
  // not an integer.
  auto count = store_->numberForStatement(kCountPublicEventNames, {}, error);
  if (!count) return std::nullopt;
  return count->intValue();
}

bool GWLDatabase::updateEventAggregates(const std::shared_ptr<GWLEventAggregates>& aggregates,
                                        platform::Error* error) {
  if (!aggregates) {
    return fail(error, kData, "Received empty event aggregates object for getting dictionary representation");
  }
  if (aggregates->name().empty()) {
    return fail(error, kArg, "Received event aggregates object with empty name for getting dictionary representation");
  }
  // Below, the known-names set is saved before forgetKeptValues clears the kept values, and it is
  // put back only after a successful write. On failure, the kept values stay as forgetKeptValues
  // left them.
  if (storeFailed(error, "Database not open")) return false;
  // The name is the table's only key: the row replaces at most the name's
  // own, and the other names known to have aggregates still have them.
  const auto known = kept().aggregateNames;
  forgetKeptValues(kEvents, true);  // a new row or a replaced one
  const auto complexEventID = aggregates->lastSampledComplexEventID();
  // With no complex event ID, monostate binds NULL for that column.
  const GWLBindValue complexEvent =
      complexEventID ? GWLBindValue(int64_t{*complexEventID}) : GWLBindValue(std::monostate());
  const bool written = ownWrite([&] {
    // The bound values follow the column order of kUpsertAggregates exactly, with name last;
    // reordering either side would store values in the wrong columns.
    return store_->upsertRecord(
        kUpsertAggregates,
        {int64_t{aggregates->currentBundleCount()}, int64_t{aggregates->currentSessionCount()},
         int64_t{aggregates->lastBundledDay()}, aggregates->lastBundledTimestamp(),
         int64_t{aggregates->lastExemptFromSampling() ? 1 : 0}, aggregates->lastFireTimestamp(), complexEvent,
         int64_t{aggregates->lastSamplingRate()}, int64_t{aggregates->lifetimeCount()},
         std::string_view(aggregates->name())},
        error);
  });
  if (!written) return false;
  kept().aggregateNames = known;
  // A row of valid aggregates (their name and counts checked when they were
  // made) reads back as aggregates.
  keepAggregatesName(aggregates->name());
  return true;
}

// Zeroes current_session_count on every row. The kept names are untouched because no row is added
// or removed.
bool GWLDatabase::clearCurrentSessionCounts(platform::Error* error) {
  if (storeFailed(error, "Database not open")) return false;
  return ownWrite([&] {
    return store_->updateAllRecordsInTableWithName(kEvents, "current_session_count", platform::Object(int64_t{0}),
                                                   error);
  });
}

bool GWLDatabase::deleteAllEventAggregates(platform::Error* error) {
  if (storeFailed(error, "Database not open")) return false;
  // The kept values are forgotten before the delete, since every name loses its row.
  forgetKeptValues(kEvents, false);
  return ownWrite([&] { return store_->deleteAllRecordsFromTableWithName(kEvents, error); });
}

bool GWLDatabase::deleteAllEventAggregatesInSnapshot(platform::Error* error) {
  if (storeFailed(error, "Database not open")) return false;
  // Empties only the snapshot; the events table and its kept names are unchanged.
  return ownWrite([&] { return store_->deleteAllRecordsFromTableWithName(kEventsSnapshot, error); });
}

bool GWLDatabase::createEventsSnapshotTable(platform::Error* error) {
  if (storeFailed(error, "Database not open")) return false;
  // A failed existence check returns false with the store's error and without the warning log.
  auto exists = store_->tableExists(kEventsSnapshot, error);
  if (!exists) return false;
  // A snapshot table that cannot be dropped fails here with the drop's error:
  // the creation after it could only report that the table already exists.
  if ((*exists && !store_->dropTableWithName(kEventsSnapshot, error)) ||
      !store_->createEmptyTable(kEventsSnapshot, kEvents, error)) {
    monitor()->logWithLevel(kGWLLevelWarningSampled, kEventSnapshotTableFailedCode,
                            std::string(kEventSnapshotTableFailedMessage));
    return false;
  }
  // The copy runs only after the snapshot table has been recreated empty, so it holds exactly the
  // current events rows.
  return ownWrite([&] { return store_->copyContentsFromTable(kEvents, kEventsSnapshot, error); });
}

bool GWLDatabase::restoreFromEventsSnapshotTable(platform::Error* error) {
  if (storeFailed(error, "Database not open")) return false;
  auto exists = store_->tableExists(kEventsSnapshot, error);
  if (!exists) return false;
  // A missing or empty snapshot is a successful no-op that leaves events as it is.
  if (!*exists) return true;
  auto count = store_->rowCountForTableWithName(kEventsSnapshot, error);
  if (!count) return false;
  if (*count == 0) return true;
  platform::Error readError;
  // The current "_f" row is read before the copy replaces the table. A missing "_f" with no error
  // is fine; only a read failure aborts, and it does so before anything changes.
  auto currentFirstOpen = eventAggregatesWithName("_f", &readError);
  if (!currentFirstOpen && !readError.domain.empty()) {
    platform::setError(error, readError);
    return false;
  }
  forgetKeptValues(kEvents, false);
  // The delete and the copy share one ownWrite; && skips the copy if the delete fails.
  const bool restored = ownWrite([&] {
    return store_->deleteAllRecordsFromTableWithName(kEvents, error) &&
           store_->copyContentsFromTable(kEventsSnapshot, kEvents, error);
  });
  if (!restored) return false;
  auto snapshotFirstOpen = eventAggregatesWithName("_f", kEventsSnapshot, &readError);
  // If the snapshot had no "_f" row, or one with lifetime count 0, the pre-restore "_f" is written
  // back. For example, a current "_f" with lifetime 3 and a snapshot without "_f" leave "_f" with
  // lifetime 3 after the restore.
  if ((!snapshotFirstOpen || snapshotFirstOpen->lifetimeCount() == 0) && currentFirstOpen &&
      !updateEventAggregates(currentFirstOpen, error)) {
    return false;
  }
  // The snapshot is emptied only after events has been restored and "_f" settled, so a failure
  // earlier leaves it available.
  return ownWrite([&] { return store_->deleteAllRecordsFromTableWithName(kEventsSnapshot, error); });
}
