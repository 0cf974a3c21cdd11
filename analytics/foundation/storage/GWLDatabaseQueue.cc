/*
 * Stores measurement bundles in the queue table for upload, gzip-compressed, and reads them back
 * decompressed and parsed, oldest row id first, optionally with their events left encoded.
 * Inserting first runs the periodic stale-data sweep, which deletes raw events and bundles dated
 * more than the max queue time from now in either direction. Inserts update the kept row count,
 * the newest bundle end time and the real-time count in place, and deleteRows adjusts them on
 * deletion. This lets isQueuedBundleTableEmpty, containsRealtimeBundlesWithError and
 * queryLatestBundleTime answer from kept values and query the store only when a value is unknown.
 * Retry counts and too-large refusals are kept per row.
 */
#include "analytics/foundation/storage/GWLDatabase.h"

#include <cmath>
#include <limits>
#include <span>

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/storage/GWLDatabaseInternal.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/NANO.h"
#include "platform/compression/Gzip.h"

using namespace gwl_database;

namespace {

// The ceiling of retry_count. The increment below only touches rows under it, and the bundle's
// retry_count field is an int32.
constexpr int32_t kMaxRetryCount = std::numeric_limits<int32_t>::max();

// Queued bundles are compressed at level 1 (libdeflate's fastest): on the
// bundles the engine makes it takes about 0.6 of the instructions and half the
// time zlib's level 3 took (a third of zlib's default level 6's) for output
// 2.4% larger than level 3's, 14% larger than level 6's
// (measurement_bundle_compression_bench; docs/performance.md). Every level
// inflates the same way.
constexpr int kBundleGzipLevel = 1;

// The queue row as the dictionary form writes it (columns in name order).
const GWLStatementID kInsertBundle(
    "INSERT OR REPLACE INTO queue (bundle_end_timestamp, data, is_realtime, retry_count) VALUES (?, ?, ?, ?);");
// Through the partial index of the real-time bundles.
const GWLStatementID kCountRealtimeBundles("SELECT count(1) FROM queue WHERE is_realtime = 1");

// Binds the row ids in order, matching the placeholders rowIDCondition makes for the same count.
platform::Array rowIDValues(const std::vector<int64_t>& rowIDs) {
  platform::Array values;
  for (int64_t id : rowIDs) values.emplace_back(id);
  return values;
}
// For a count of 3 this gives "rowid IN (?,?,?)". A count of 0 still gives one placeholder, so
// callers refuse empty lists or leave the clause out.
std::string rowIDCondition(size_t count) {
  std::string placeholders = "?";
  for (size_t i = 1; i < count; ++i) placeholders += ",?";
  return "rowid IN (" + placeholders + ")";
}

}  // namespace

// ============================================================================
// Upload queue
// ============================================================================

bool GWLDatabase::insertBundle(const GWLPBMeasurementBundle& bundle, bool isRealtime, platform::Error* error) {
  // bytesOf gives none for an empty encoding, so a bundle that encodes to nothing is refused as
  // nil.
  auto bytes = bytesOf(bundle);
  if (!bytes) return fail(error, kArg, "Failed to insert nil bundle");
  return insertEncodedBundle(bundle, *bytes, isRealtime, error);
}

bool GWLDatabase::insertEncodedBundle(const GWLPBMeasurementBundle& bundle, std::span<const uint8_t> encoded,
                                      bool isRealtime, platform::Error* error) {
  if (encoded.empty()) return fail(error, kArg, "Failed to insert nil bundle");
  auto& message = const_cast<GWLPBMeasurementBundle&>(bundle);  // the accessors only read here
  auto appID = NANOGetString(message, GWLPBMeasurementBundle::Field::app_id);
  if (!appID || appID->empty()) return fail(error, kArg, "Failed to insert bundle without App ID");
  // end_timestamp is in milliseconds, and the queue stores seconds as a double: 1500 ms is stored
  // as 1.5.
  const int64_t endMillis = NANOGetInt64(message, GWLPBMeasurementBundle::Field::end_timestamp);
  if (endMillis <= 0) return fail(error, kArg, "Failed to insert bundle without valid timestamp");
  // The sweep gives an optional bool. Only none, a failed sweep, stops the insert; false, meaning
  // not due, lets it go on.
  if (!maybeDeleteStaleData(error)) return false;
  const double endTimestamp = static_cast<double>(endMillis) / 1000;
  // A bundle dated outside the window is only logged, not refused; a later sweep may delete it.
  if (std::fabs(now() - endTimestamp) > remoteConfig()->maxQueueTime()) {
    monitor()->logWithLevel(kGWLLevelWarningSampled, kBundleOutsideQueueTimeCode,
                            std::string(kBundleOutsideQueueTimeMessage));
  }
  auto compressed = platform::hvu_dataByGzippingData(encoded, kBundleGzipLevel);
  if (!compressed || compressed->empty()) return fail(error, kState, "Failed to compress bundle");
  monitor()->logWithLevel(kGWLLevelDebug, kSavingBundleCode, std::string(kSavingBundleMessage),
                          std::to_string(compressed->size()));
  // The row's values go straight to the prepared insert, in its column order.
  if (storeFailed(error, "Database not open")) return false;
  // The bound values follow kInsertBundle's column order: end time, compressed bytes, real-time
  // flag as 0 or 1, and the bundle's retry count.
  const bool inserted = ownWrite([&] {
    return store_->upsertRecord(kInsertBundle,
                                {endTimestamp, std::span<const uint8_t>(*compressed), int64_t{isRealtime ? 1 : 0},
                                 int64_t{NANOGetInt32(message, GWLPBMeasurementBundle::Field::retry_count)}},
                                error);
  });
  if (!inserted) return false;
  noteRowsAdded(kQueue, 1);  // no row id given: always a new row
  KeptValues& values = kept();
  // The newest time is raised only when it is known. An unknown time stays unknown for
  // queryLatestBundleTime to read, and a known empty queue takes this bundle's end time.
  if (values.latestBundleTimeKnown) {
    values.latestBundleTime = std::max(values.latestBundleTime.value_or(endTimestamp), endTimestamp);
  }
  // An unknown real-time count stays unknown; only a known one counts the new real-time bundle.
  if (values.realtimeBundleCount && isRealtime) ++*values.realtimeBundleCount;
  return true;
}

// With events kept encoded, the bundle is written with those stored bytes placed in as its events
// field, so they are never decoded. Otherwise the whole message is encoded.
std::optional<std::vector<uint8_t>> GWLQueuedBundle::protoBuffer() const {
  if (!bundle) return std::nullopt;
  if (!encodedEvents) return bundle->protoBuffer();
  return NANOEncodeWithEncodedItems(*bundle, GWLPBMeasurementBundle::Field::events, *encodedEvents);
}

size_t GWLQueuedBundle::eventCount() const {
  // Without encoded events, the count comes from the parsed message, and is 0 when there is no
  // bundle.
  if (!encodedEvents) return bundle ? bundle->eventsCount() : 0;
  size_t count = 0;
  (void)NANOAnyEncodedItem(*encodedEvents, [&](std::span<const uint8_t>) {
    ++count;
    return false;
  });
  return count;
}

std::optional<GWLQueuedBundle> GWLDatabase::queuedBundleFromRow(const platform::Dictionary& row,
                                                                platform::Error* error, GWLQueuedEvents events) {
  if (row.empty()) {
    GWLSetError(error, kData, "Cannot process empty rowData");
    return std::nullopt;
  }
  const platform::Object* data = field(row, "data");
  if (!data || !data->bytesValue() || data->bytesValue()->empty()) {
    GWLSetError(error, kData, "Cannot decompress an empty bundle data");
    return std::nullopt;
  }
  platform::Error inflateError;
  auto inflated = platform::hvu_dataByInflatingGzippedData(*data->bytesValue(), &inflateError);
  if (!inflated || inflated->empty()) {
    // A failed inflate passes on the inflater's description under kState; empty output gets its
    // own text.
    GWLSetError(error, kState, inflated ? "Decompressed bundle data is empty" : inflateError.description);
    return std::nullopt;
  }
  // Events handed on as stored skip their decoding, a bundle's largest cost
  // to read; bytes that are not the codec's own are decoded whole, as below.
  std::shared_ptr<const std::vector<uint8_t>> encodedEvents;
  std::shared_ptr<GWLPBMeasurementBundle> bundle;
  // Encoded is a preference, not a guarantee. If decoding with the items kept encoded fails, the
  // whole message is decoded below and encodedEvents stays null.
  if (events == GWLQueuedEvents::Encoded) {
    std::vector<uint8_t> items;
    bundle = NANODecodeKeepingItemsEncoded<GWLPBMeasurementBundle>(*inflated, GWLPBMeasurementBundle::Field::events,
                                                                   &items);
    if (bundle) encodedEvents = std::make_shared<const std::vector<uint8_t>>(std::move(items));
  }
  if (!bundle) bundle = GWLPBMeasurementBundle::initWithBuffer(std::span<const uint8_t>(*inflated));
  if (!bundle) {
    GWLSetError(error, kState, "Unable to parse bundle from decompressed data");
    return std::nullopt;
  }
  // The row's retry_count replaces the bundle's field only when positive. It is clamped to int32,
  // so 3000000000 becomes 2147483647.
  const int64_t retries = intField(row, "retry_count", 0);
  if (retries > 0) NANOSetInt32(bundle, GWLPBMeasurementBundle::Field::retry_count, int32Of(retries));
  const platform::Object* rowID = field(row, "rowid");
  // The row id is checked only after the data has been parsed; a row without one is still refused.
  if (!rowID || !rowID->intValue()) {
    GWLSetError(error, kData, "Cannot process a queued bundle without row ID");
    return std::nullopt;
  }
  return GWLQueuedBundle{bundle, *rowID->intValue(), std::move(encodedEvents)};
}

std::optional<std::vector<GWLQueuedBundle>> GWLDatabase::queryBundlesWithCountLimit(int64_t countLimit,
                                                                                    int64_t sizeLimit,
                                                                                    platform::Error* error,
                                                                                    GWLQueuedEvents events,
                                                                                    const std::vector<int64_t>& skippedRowIDs) {
  // Rows already handed out can be excluded by id; the clause is left out when there are none.
  const std::string skipped = skippedRowIDs.empty() ? "" : " WHERE NOT " + rowIDCondition(skippedRowIDs.size());
  platform::Array parameters = rowIDValues(skippedRowIDs);
  // The LIMIT placeholder comes after the skipped ids' placeholders, so countLimit is bound last.
  parameters.emplace_back(countLimit);
  auto found = rows("SELECT rowid, data, retry_count FROM queue" + skipped + " ORDER BY rowid ASC LIMIT ?", parameters,
                    error);
  if (!found) return std::nullopt;
  std::vector<GWLQueuedBundle> taken;
  int64_t runningSize = 0;
  for (size_t index = 0; index < found->size(); ++index) {
    auto queued = queuedBundleFromRow((*found)[index], error, events);
    // An unreadable row is passed over. Its error stays set in `error` while the other rows are
    // still returned.
    if (!queued) continue;
    // A bundle's encoded size decides whether it is taken (when others were)
    // and whether any after it may be: the first taken, read last, needs
    // none, and encoding a bundle of many events only to measure it is not free.
    int64_t size = 0;
    if (!taken.empty() || index + 1 < found->size()) {
      auto bytes = queued->bundle->protoBuffer();
      size = bytes ? static_cast<int64_t>(bytes->size()) : 0;
      // Items kept encoded add exactly their own bytes to the bundle's.
      if (bytes && queued->encodedEvents) size += static_cast<int64_t>(queued->encodedEvents->size());
    }
    // With sizeLimit 100 and sizes 60 then 50, the first bundle is taken and the second would make
    // 110, which ends the walk. A first bundle of 150 is still taken, and then nothing after it.
    if (!taken.empty() && runningSize + size > sizeLimit) break;
    taken.push_back(std::move(*queued));
    runningSize += size;
    if (runningSize > sizeLimit) break;
  }
  return taken;
}

std::optional<std::vector<GWLQueuedBundle>> GWLDatabase::queryBundlesWithRowIDs(const std::vector<int64_t>& rowIDs,
                                                                                platform::Error* error,
                                                                                GWLQueuedEvents events) {
  if (rowIDs.empty()) {
    GWLSetError(error, kData, "Received empty row IDs to process");
    return std::nullopt;
  }
  // No ORDER BY is given, so the result need not follow the order of rowIDs. Ids with no row give
  // nothing.
  auto found = rows("SELECT rowid, data, retry_count FROM queue WHERE " + rowIDCondition(rowIDs.size()),
                    rowIDValues(rowIDs), error);
  if (!found) return std::nullopt;
  std::vector<GWLQueuedBundle> bundles;
  for (const auto& row : *found) {
    // Rows that cannot be read are dropped; the last such error stays in `error`.
    if (auto queued = queuedBundleFromRow(row, error, events)) bundles.push_back(std::move(*queued));
  }
  return bundles;
}

bool GWLDatabase::deleteBundlesWithRowIDs(const std::vector<int64_t>& rowIDs, platform::Error* error) {
  if (rowIDs.empty()) return fail(error, kData, "Received empty row IDs to process");
  return deleteWhere(kQueue, rowIDCondition(rowIDs.size()), rowIDValues(rowIDs), error);
}

bool GWLDatabase::incrementRetryCounterForBundlesWithIDs(const std::vector<int64_t>& rowIDs,
                                                         platform::Error* error) {
  if (rowIDs.empty()) return fail(error, kArg, "Failed to increment retry counter");
  // Only logs when some queued bundle already sits at the ceiling. The increment still runs for
  // the rows below it.
  auto atLimit = flag("SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)", {int64_t{kMaxRetryCount}},
                      error);
  if (!atLimit) return false;
  if (*atLimit) {
    monitor()->logWithLevel(kGWLLevelErrorSampled, kRetryLimitReachedCode, std::string(kRetryLimitReachedMessage));
  }
  platform::Array parameters = rowIDValues(rowIDs);
  parameters.emplace_back(int64_t{kMaxRetryCount});
  if (storeFailed(error, "Database not open")) return false;
  return ownWrite([&] {
    // The "retry_count < ?" condition leaves rows at kMaxRetryCount unchanged. The ceiling is
    // bound after the row ids, in placeholder order.
    return store_->increaseColumn("retry_count", 1, kQueue, rowIDCondition(rowIDs.size()) + " AND retry_count < ?",
                                  parameters, error);
  });
}

std::optional<std::map<int64_t, GWLDatabase::TooLargeBundle>> GWLDatabase::queryTooLargeBundles(
    platform::Error* error) {
  auto found = rows("SELECT rowid, too_large_refusals, too_large_not_before FROM queue WHERE too_large_refusals > 0",
                    {}, error);
  if (!found) return std::nullopt;
  std::map<int64_t, TooLargeBundle> bundles;
  for (const auto& row : *found) {
    const int64_t rowID = intField(row, "rowid", 0);
    const int64_t refusals = intField(row, "too_large_refusals", 0);
    // Rows with a non-positive id or refusal count are skipped. A missing not-before column reads
    // as 0.
    if (rowID <= 0 || refusals <= 0) continue;
    auto notBefore = row.find("too_large_not_before");
    bundles[rowID] = TooLargeBundle{int32Of(refusals),
                                    notBefore == row.end() ? 0.0 : notBefore->second.doubleValueOrZero()};
  }
  return bundles;
}

bool GWLDatabase::setTooLargeRefusals(int64_t rowID, const TooLargeBundle& refusals, platform::Error* error) {
  if (storeFailed(error, "Database not open")) return false;
  const platform::Dictionary record{{"too_large_refusals", int64_t{refusals.refusals}},
                                    {"too_large_not_before", refusals.notBefore}};
  // Writes both columns of the row with this rowid, replacing any earlier refusal state.
  return ownWrite([&] { return store_->updateRecord(record, kQueue, "rowid", platform::Object(rowID), error); });
}

std::optional<bool> GWLDatabase::isQueuedBundleTableEmpty(platform::Error* error) {
  // Answered from the kept queue count, which is taken from the store only when unknown.
  auto count = keptRowCount(KeptTable::queue, error);
  if (!count) return std::nullopt;
  return *count == 0;
}

std::optional<bool> GWLDatabase::containsRealtimeBundlesWithError(platform::Error* error) {
  // The kept count; counted (through the real-time bundles' index) only when unknown.
  KeptValues& values = kept();
  if (!values.realtimeBundleCount) {
    // countForStatement sets kData when the query gives no number, so an unknown count is never
    // stored as 0.
    values.realtimeBundleCount = countForStatement(kCountRealtimeBundles, error);
    if (!values.realtimeBundleCount) return std::nullopt;
  }
  return *values.realtimeBundleCount > 0;
}

std::optional<double> GWLDatabase::queryLatestBundleTime(platform::Error* error) {
  // The kept time; read (through the times' index) only when unknown.
  KeptValues& values = kept();
  if (values.latestBundleTimeKnown) return values.latestBundleTime;
  platform::Error local;
  // An empty queue gives a NULL max without an error. It is kept as a known absent time, so an
  // empty queue is not queried again.
  auto latest = number("SELECT MAX(bundle_end_timestamp) FROM queue", {}, &local);
  if (!local.domain.empty()) {
    platform::setError(error, local);
    return std::nullopt;
  }
  values.latestBundleTimeKnown = true;
  values.latestBundleTime = latest ? latest->numberValue() : std::nullopt;
  return values.latestBundleTime;
}

std::optional<bool> GWLDatabase::maybeDeleteStaleData(platform::Error* error) {
  const double current = now();
  // Without a persisted config the last sweep reads as 0 and is never recorded, so each call whose
  // time is farther than the interval from 0 sweeps.
  const double last = persistedConfig_ ? persistedConfig_->lastDeleteStaleBundlesTimestamp() : 0;
  auto config = remoteConfig();
  // The distance is taken either way, so a clock set back by more than the interval also starts a
  // sweep.
  if (std::fabs(current - last) <= config->databaseDeleteStaleBundlesInterval()) return false;
  const double maxAge = config->maxQueueTime();
  // Raw events go first. If either deletion fails, the time is not recorded and the sweep is due
  // again on the next call.
  if (!deleteStaleRawEventsDataOlderThanMaxAge(maxAge, error) || !deleteStaleBundlesOlderThanMaxAge(maxAge, error)) {
    return std::nullopt;
  }
  if (persistedConfig_) persistedConfig_->setLastDeleteStaleBundlesTimestamp(current);
  return true;
}

bool GWLDatabase::deleteStaleBundlesOlderThanMaxAge(double maxAge, platform::Error* error) {
  if (maxAge < 0) return fail(error, kArg, "Cannot delete stale bundles after negative time period");
  // Any count, 0 included, is success; only a failed deletion is false.
  return deleteRowsFartherThanMaxAge(kQueue, "bundle_end_timestamp", maxAge, error).has_value();
}

std::optional<int64_t> GWLDatabase::deleteRowsFartherThanMaxAge(const std::string& table, const std::string& column,
                                                                double maxAge, platform::Error* error) {
  // |time - now| > maxAge, as two deletions: the rows that aged out, and the
  // rows dated that far ahead, which a clock moved back leaves behind.
  const double current = now();
  // With now 1000 and maxAge 100, a row at 850 goes here (150 > 100), one at 1150 goes in the
  // second deletion, and one at 1100 stays, since exactly 100 is not more.
  auto older = deleteRows(table, "cast(? as REAL) - " + column + " > cast(? as REAL)", {current, maxAge}, error);
  if (!older) return std::nullopt;
  auto ahead = deleteRows(table, column + " - cast(? as REAL) > cast(? as REAL)", {current, maxAge}, error);
  // What went is told even when the second deletion failed.
  if (*older + ahead.value_or(0) > 0) {
    monitor()->logWithLevel(kGWLLevelWarningSampled, kStaleRowsDeletedCode, std::string(kStaleRowsDeletedMessage),
                            table, *older, ahead.value_or(0));
  }
  // A failed second deletion gives none, though the first deletion's rows are gone and were
  // logged.
  if (!ahead) return std::nullopt;
  return *older + *ahead;
}
