#include "analytics/foundation/storage/GWLDatabase.h"

#include <algorithm>

#include "analytics/foundation/storage/GWLDatabaseInternal.h"

using namespace gwl_database;

namespace {

// The tables whose row counts the database keeps, in the order of KeptTable.
constexpr const char* kKeptTableNames[] = {kRawEvents, kRawEventsMetadata, kSubscriptions, kPurchaseTransactions,
                                           kQueue,     kConditionalProperties};

// The columns of the app metadata row that the daily counts read.
constexpr const char* kDailyCountColumns[] = {"day",
                                              "daily_conversions_count",
                                              "daily_events_count",
                                              "daily_public_events_count",
                                              "daily_error_events_count",
                                              "daily_real_time_conversion_events_count",
                                              "daily_real_time_dcu_events_count"};

// What the rows of the raw events up to a row id hold of the kept values:
// the newest time, and how many are real-time. The rows read are those that
// go, which the deletion after it reads anyway.
const GWLStatementID kLeavingRawEvents(
    "SELECT max(timestamp), sum(is_realtime = 1) FROM raw_events WHERE rowid <= ?");
const GWLStatementID kNewestRawEventRowID("SELECT max(rowid) FROM raw_events");
// Without a WHERE clause SQLite empties the table by freeing its pages, never
// visiting a row.
const GWLStatementID kDeleteAllRawEvents("DELETE FROM raw_events");

bool writesColumn(const platform::Dictionary* columns, const char* column) {
  return !columns || columns->count(column) != 0;
}

}  // namespace

// ============================================================================
// Kept values
// ============================================================================

void GWLDatabase::loadKeptValues() {
  // Taken once here; a value that cannot be taken now is taken when first needed.
  kept_ = {};
  keptAt_ = store_ ? store_->totalChanges() : 0;
  if (!store_) return;
  for (size_t table = 0; table < kept_.rowCounts.size(); ++table) {
    kept_.rowCounts[table] = store_->rowCountForTableWithName(kKeptTableNames[table]);
  }
  (void)queryLatestRawEventTime();
  (void)containsRealtimeRawEventsWithError();
  (void)queryLatestBundleTime();
  (void)containsRealtimeBundlesWithError();
  (void)dailyCounts();
  (void)keptUserAttributes(nullptr);
  (void)keptODMValues(nullptr);
}

GWLDatabase::KeptValues& GWLDatabase::kept() {
  if (store_) {
    const int64_t changes = store_->totalChanges();
    if (changes != keptAt_) {
      // Rows changed behind the database's back: nothing kept can be trusted.
      kept_ = {};
      keptAt_ = changes;
    }
  }
  return kept_;
}

std::optional<GWLDatabase::KeptTable> GWLDatabase::keptTableNamed(const std::string& table) {
  static_assert(std::size(kKeptTableNames) == static_cast<size_t>(KeptTable::count));
  for (size_t kept = 0; kept < std::size(kKeptTableNames); ++kept) {
    if (table == kKeptTableNames[kept]) return static_cast<KeptTable>(kept);
  }
  return std::nullopt;
}

std::optional<int64_t> GWLDatabase::keptRowCount(KeptTable table, platform::Error* error) {
  std::optional<int64_t>& count = kept().rowCounts[static_cast<size_t>(table)];
  if (!count) {
    if (storeFailed(error, "Database not open")) return std::nullopt;
    count = store_->rowCountForTableWithName(kKeptTableNames[static_cast<size_t>(table)], error);
  }
  return count;
}

std::optional<int64_t> GWLDatabase::countForStatement(const GWLStatementID& statement, platform::Error* error) {
  if (storeFailed(error, "Database not open")) return std::nullopt;
  platform::Error local;
  auto count = store_->numberForStatement(statement, {}, &local);
  if (!count || !count->intValue()) {
    if (local.domain.empty()) GWLSetError(&local, kData, "Query gave no number");
    platform::setError(error, local);
    return std::nullopt;
  }
  return *count->intValue();
}

std::optional<int64_t> GWLDatabase::rowCount(const std::string& table, platform::Error* error) {
  if (auto kept = keptTableNamed(table)) return keptRowCount(*kept, error);
  if (storeFailed(error, "Database not open")) return std::nullopt;
  return store_->rowCountForTableWithName(table, error);
}

void GWLDatabase::noteRowsAdded(const std::string& table, int64_t rows) {
  if (auto which = keptTableNamed(table)) {
    std::optional<int64_t>& count = kept().rowCounts[static_cast<size_t>(*which)];
    if (count) *count += rows;
  }
}

void GWLDatabase::noteRowsRemoved(const std::string& table, int64_t rows) {
  auto which = keptTableNamed(table);
  if (!which) return;
  KeptValues& values = kept();
  std::optional<int64_t>& count = values.rowCounts[static_cast<size_t>(*which)];
  if (!count) return;
  if (*count < rows) {
    // More rows deleted than counted: the count was wrong; it is taken again.
    count.reset();
    return;
  }
  *count -= rows;
  if (*count == 0) noteTableEmptied(*which);
}

void GWLDatabase::noteTableEmptied(KeptTable table) {
  KeptValues& values = kept();
  values.rowCounts[static_cast<size_t>(table)] = 0;
  // An empty table holds no newest time and nothing real-time.
  if (table == KeptTable::rawEvents) {
    values.latestRawEventTimeKnown = true;
    values.latestRawEventTime.reset();
    values.realtimeRawEventCount = 0;
  } else if (table == KeptTable::queue) {
    values.latestBundleTimeKnown = true;
    values.latestBundleTime.reset();
    values.realtimeBundleCount = 0;
  }
}

void GWLDatabase::forgetKeptValues(const std::string& table, bool countUnknown, const platform::Dictionary* columns) {
  KeptValues& values = kept();
  if (countUnknown) {
    if (auto kept = keptTableNamed(table)) values.rowCounts[static_cast<size_t>(*kept)].reset();
  }
  if (table == kRawEvents) {
    values.storedRawEvent.reset();
    if (writesColumn(columns, "timestamp")) values.latestRawEventTimeKnown = false;
    if (writesColumn(columns, "is_realtime")) values.realtimeRawEventCount.reset();
  } else if (table == kQueue) {
    if (writesColumn(columns, "bundle_end_timestamp")) values.latestBundleTimeKnown = false;
    if (writesColumn(columns, "is_realtime")) values.realtimeBundleCount.reset();
  } else if (table == kAppMetadata) {
    for (const char* column : kDailyCountColumns) {
      if (writesColumn(columns, column)) values.dailyCountsKnown = false;
    }
  } else if (table == kUserAttributes) {
    values.userAttributes.reset();
  } else if (table == kODMValues) {
    values.odmValues.reset();
  } else if (table == kEvents) {
    values.aggregateNames.reset();
  } else if (table == kRawEventsMetadata) {
    values.storedFingerprintCount = 0;
  }
}

void GWLDatabase::keepStoredFingerprint(int64_t fingerprint) {
  KeptValues& values = kept();
  auto& stored = values.storedFingerprints;
  const auto end = stored.begin() + static_cast<std::ptrdiff_t>(values.storedFingerprintCount);
  auto found = std::find(stored.begin(), end, fingerprint);
  if (found == end) {
    // The oldest known one is forgotten when there is no more room.
    if (values.storedFingerprintCount < stored.size()) ++values.storedFingerprintCount;
    found = stored.begin() + static_cast<std::ptrdiff_t>(values.storedFingerprintCount - 1);
  }
  std::rotate(stored.begin(), found, found + 1);
  stored.front() = fingerprint;
}

void GWLDatabase::keepAggregatesName(const std::string& name) {
  KeptValues& values = kept();
  if (values.aggregateNames && values.aggregateNames->count(name)) return;
  auto names = values.aggregateNames ? std::make_shared<std::set<std::string>>(*values.aggregateNames)
                                     : std::make_shared<std::set<std::string>>();
  names->insert(name);
  values.aggregateNames = std::move(names);
}

std::optional<int64_t> GWLDatabase::deleteRows(const std::string& table, const std::string& condition,
                                               const platform::Array& parameters, platform::Error* error) {
  if (storeFailed(error, "Database not open")) return std::nullopt;
  auto deleted = ownWrite([&] { return store_->deleteRecordsFromTableWithName(table, condition, parameters, error); });
  if (!deleted || *deleted == 0) return deleted;
  // The rows that went may have held the newest time or been real-time;
  // nothing real-time stays nothing.
  KeptValues& values = kept();
  const std::optional<int64_t> realtimeRawEvents = values.realtimeRawEventCount;
  const std::optional<int64_t> realtimeBundles = values.realtimeBundleCount;
  forgetKeptValues(table, false);
  if (table == kRawEvents && realtimeRawEvents == 0) values.realtimeRawEventCount = 0;
  if (table == kQueue && realtimeBundles == 0) values.realtimeBundleCount = 0;
  noteRowsRemoved(table, *deleted);
  return deleted;
}

std::optional<int64_t> GWLDatabase::deleteRawEventsUpToRowIDOrAll(int64_t rowID, platform::Error* error) {
  if (storeFailed(error, "Database not open")) return std::nullopt;
  // A pass that bundled every stored raw event takes them all: the table is
  // emptied whole, and what the kept values lose needs no reading.
  // A look that fails leaves the deletion to the statement by row id, which
  // reports its own failure.
  platform::Error newestError;
  const std::optional<platform::Object> newest = store_->numberForStatement(kNewestRawEventRowID, {}, &newestError);
  if (!newest || !newest->intValue() || *newest->intValue() > rowID) return deleteRawEventsUpToRowID(rowID, error);
  auto deleted = ownWrite([&] { return store_->runStatement(kDeleteAllRawEvents, {}, error); });
  if (!deleted) return deleted;
  forgetKeptValues(kRawEvents, false);
  noteTableEmptied(KeptTable::rawEvents);
  return deleted;
}

std::optional<int64_t> GWLDatabase::deleteRawEventsUpToRowID(int64_t rowID, platform::Error* error) {
  if (storeFailed(error, "Database not open")) return std::nullopt;
  // What the kept values lose is read over the rows that go.
  KeptValues& values = kept();
  const bool latestKnown = values.latestRawEventTimeKnown;
  const std::optional<double> latest = values.latestRawEventTime;
  const std::optional<int64_t> realtime = values.realtimeRawEventCount;
  std::optional<std::vector<platform::Object>> leaving;
  if ((latestKnown && latest) || realtime.value_or(0) > 0) {
    platform::Error local;
    leaving = store_->firstRowForStatement(kLeavingRawEvents, {rowID}, &local);
    if (leaving && leaving->size() != 2) leaving.reset();
  }
  const std::optional<KeptValues::StoredRawEvent> stored = values.storedRawEvent;
  auto deleted = deleteRows(kRawEvents, "rowid <= ?", {rowID}, error);
  // A raw event known to be stored after the rows that went stays.
  if (deleted && stored && stored->rowID > rowID) kept().storedRawEvent = stored;
  if (!deleted || !leaving) return deleted;
  // The newest time stays when the rows that went are all older.
  const std::optional<double> leavingNewest = (*leaving)[0].numberValue();
  if (latestKnown && latest && (!leavingNewest || *leavingNewest < *latest)) {
    values.latestRawEventTimeKnown = true;
    values.latestRawEventTime = latest;
  }
  const int64_t leavingRealtime = (*leaving)[1].intValue().value_or(0);
  if (realtime && *realtime >= leavingRealtime) values.realtimeRawEventCount = *realtime - leavingRealtime;
  return deleted;
}

std::optional<int64_t> GWLDatabase::deleteRowsOverLimit(KeptTable table, int64_t keep, platform::Error* error) {
  auto count = keptRowCount(table, error);
  if (!count) return std::nullopt;
  if (*count <= keep) return int64_t{0};
  // The count - keep oldest rows go: those up to the row id of the last of
  // them. They all lie at or below the newest row id less `keep` (the newest
  // `keep` rows take that many ids above them), which makes the walk to it a
  // range from the oldest row.
  const std::string name = kKeptTableNames[static_cast<size_t>(table)];
  platform::Error local;
  auto lastGoing = number("SELECT (SELECT rowid FROM " + name + " WHERE rowid <= (SELECT max(rowid) FROM " + name +
                              ") - ? ORDER BY rowid LIMIT 1 OFFSET ?)",
                          {keep, *count - keep - 1}, &local);
  if (!lastGoing || !lastGoing->intValue()) {
    if (!local.domain.empty()) {
      platform::setError(error, local);
      return std::nullopt;
    }
    // Fewer rows than counted: nothing goes, and the count is taken again.
    kept().rowCounts[static_cast<size_t>(table)].reset();
    return int64_t{0};
  }
  const int64_t upTo = *lastGoing->intValue();
  if (table == KeptTable::rawEvents) return deleteRawEventsUpToRowID(upTo, error);
  return deleteRows(name, "rowid <= ?", {upTo}, error);
}
