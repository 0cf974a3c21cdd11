/*
 * Stores raw analytics events and the measurement-bundle metadata they share, and reads them back.
 * Metadata bytes are keyed by a 64-bit MD5-derived fingerprint and stored once; each raw_events
 * row holds that fingerprint with the encoded event. Reading rebuilds an event along one of three
 * paths: a scan that keeps the stored parameter bytes as they are, a direct reader of the stored
 * form, or a full wire decode as the last resort. Values kept in kept() (stored fingerprints, the
 * real-time count, the latest time, a row known to exist) spare queries; writes keep them current
 * when known, and reads fill them when unknown.
 */
#include "analytics/foundation/storage/GWLDatabase.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLDataAdditions.h"
#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/storage/GWLDatabaseInternal.h"
#include "analytics/foundation/storage/GWLRawEventData.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLStoredEvent.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBEventParam.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/NANO.h"
#include "platform/text/Utf8.h"

using namespace gwl_database;

namespace {

// Passed as the limit to upsertDataType whenever a new metadata row is stored.
constexpr int64_t kMetadataLimit = 100000;
// Bound to the LIMIT ? of both reads by fingerprint, which order by rowid, so one call yields at
// most the 1000 oldest rows of that fingerprint.
constexpr int64_t kRawEventsPerRead = 1000;

// The raw-event row as the dictionary form writes it (columns in name order).
const GWLStatementID kInsertRawEvent(
    "INSERT OR REPLACE INTO raw_events (data, is_realtime, metadata_fingerprint, name, timestamp) "
    "VALUES (?, ?, ?, ?, ?);");
// Through the partial index of the real-time raw events.
const GWLStatementID kCountRealtimeRawEvents("SELECT count(1) FROM raw_events WHERE is_realtime = 1");

// The scalar value of a wire parameter (string, integer or double), if any.
std::optional<platform::Object> scalarOf(NANOMessageRef param) {
  // The string field is checked first, so a parameter carrying a string is never read as a number;
  // a string field that cannot be read gives nullopt instead of falling through to the numeric
  // fields.
  if (NANOHasField(param, GWLPBEventParam::Field::string_value)) {
    auto text = NANOGetString(param, GWLPBEventParam::Field::string_value);
    if (text) return platform::Object(*text);
    return std::nullopt;
  }
  // Integer wins over double when both are present.
  if (NANOHasField(param, GWLPBEventParam::Field::int_value)) {
    return platform::Object(NANOGetInt64(param, GWLPBEventParam::Field::int_value));
  }
  if (NANOHasField(param, GWLPBEventParam::Field::double_value)) {
    return platform::Object(NANOGetDouble(param, GWLPBEventParam::Field::double_value));
  }
  return std::nullopt;
}

// One item of an array parameter: its named scalar values. Values without a
// name (which the library never writes) are left out.
std::optional<platform::Dictionary> itemFromWire(NANOMessageRef item, platform::Error* error) {
  // A record without message info counts as empty data.
  if (!item.info()) {
    GWLSetError(error, kArg, "Failed to parse empty event params data");
    return std::nullopt;
  }
  // An array item carries its values as nested parameters; an item with none is rejected.
  auto nested = NANOGetMessageRecords(item, GWLPBEventParam::Field::param_value);
  if (!nested || nested->empty()) {
    GWLSetError(error, kState, "Failed to parse invalid event params data");
    return std::nullopt;
  }
  platform::Dictionary values;
  for (NANOMessageInfo* param : *nested) {
    auto name = NANOGetString(param, GWLPBEventParam::Field::name);
    auto value = scalarOf(param);
    // Entries with an empty name or no scalar are dropped; a repeated name keeps the last value
    // read.
    if (name && !name->empty() && value) values.insert_or_assign(*name, std::move(*value));
  }
  return values;
}

// A top-level wire parameter as a typed value.
std::optional<GWLValue> valueFromWire(NANOMessageRef param, platform::Error* error) {
  // scalarOf yields only string, int64 or double, so whatever is neither string nor integer is
  // taken as double.
  if (auto scalar = scalarOf(param)) {
    if (const std::string* text = scalar->stringValue()) return GWLValue::initWithString(*text);
    if (scalar->isInt()) return GWLValue::initWithInt64(*scalar->intValue());
    return GWLValue::initWithDouble(*scalar->doubleValue());
  }
  // Without a scalar, the parameter is read as an array whose items are the nested records.
  auto items = NANOGetMessageRecords(param, GWLPBEventParam::Field::param_value);
  if (!items || items->empty()) {
    GWLSetError(error, kState, "Failed to parse invalid event params data");
    return std::nullopt;
  }
  platform::Array elements;
  for (NANOMessageInfo* item : *items) {
    // Each item's error is discarded: items that fail to parse are dropped, so the array can be
    // shorter than what is stored, or empty if every item fails.
    platform::Error ignored;
    if (auto values = itemFromWire(item, &ignored)) elements.emplace_back(std::move(*values));
  }
  return GWLValue::initWithArray(std::move(elements));
}

}  // namespace

// ============================================================================
// Raw events
// ============================================================================

bool GWLDatabase::insertIfNotExistsRawEventMetadata(const GWLPBMeasurementBundle& metadata, platform::Error* error) {
  // A bundle that does not serialize is rejected before any fingerprinting or lookup.
  auto bytes = bytesOf(metadata);
  if (!bytes) {
    return fail(error, kData, "Received empty measurement bundle metadata for getting dictionary representation");
  }
  return insertIfNotExistsRawEventMetadataBytes(*bytes, error).has_value();
}

// Returns the fingerprint the raw event rows should reference, whether the metadata was already
// stored or has just been written.
std::optional<int64_t> GWLDatabase::insertIfNotExistsRawEventMetadataBytes(const std::vector<uint8_t>& bytes,
                                                                           platform::Error* error) {
  if (bytes.empty()) {
    GWLSetError(error, kData, "Received empty measurement bundle metadata for getting dictionary representation");
    return std::nullopt;
  }
  // The last bytes and their fingerprint are kept, so identical metadata passed again skips the
  // MD5; the vectors are compared byte by byte.
  if (bytes != lastFingerprintedBytes_) {
    // The unsigned 64-bit digest part is cast to int64_t to fit an integer column; values of 2^63
    // and above become negative.
    lastFingerprint_ = static_cast<int64_t>(gwl_64LSBMD5(bytes));
    lastFingerprintedBytes_ = bytes;
  }
  const int64_t fingerprint = lastFingerprint_;
  // A fingerprint known to be stored is not looked up again.
  const KeptValues& values = kept();
  // Linear search of the first storedFingerprintCount entries of the kept fingerprints.
  const auto known = values.storedFingerprints.begin();
  if (std::find(known, known + static_cast<std::ptrdiff_t>(values.storedFingerprintCount), fingerprint) !=
      known + static_cast<std::ptrdiff_t>(values.storedFingerprintCount)) {
    return fingerprint;
  }
  platform::Error local;
  // flag yields nullopt on a failed query, and otherwise whether a row with this fingerprint
  // exists.
  auto present = flag("SELECT EXISTS (SELECT 1 FROM raw_events_metadata WHERE metadata_fingerprint = ? LIMIT 1)",
                      {fingerprint}, &local);
  if (!present) {
    platform::setError(error, local);
    return std::nullopt;
  }
  if (!*present) {
    // The fingerprint is the table's only key: the other fingerprints known
    // to be stored stay so.
    const auto known = kept().storedFingerprints;
    // Copied before the upsert and written back after it, so whatever upsertDataType does to the
    // kept values, the fingerprints known to be stored survive.
    const size_t knownCount = kept().storedFingerprintCount;
    platform::Dictionary row = {{"metadata_fingerprint", fingerprint}, {"metadata", bytes}};
    if (!upsertDataType(row, kRawEventsMetadata, "metadata_fingerprint", fingerprint, kMetadataLimit, error)) {
      return std::nullopt;
    }
    KeptValues& values = kept();
    values.storedFingerprints = known;
    values.storedFingerprintCount = knownCount;
  }
  // Recorded so the next call with the same fingerprint returns from the search above without a
  // query.
  keepStoredFingerprint(fingerprint);
  return fingerprint;
}

std::shared_ptr<GWLPBMeasurementBundle> GWLDatabase::queryRawEventsMetadataWithFingerprint(int64_t fingerprint,
                                                                                           platform::Error* error) {
  // Reads the rows with this fingerprint and parses each metadata blob into a bundle; a row whose
  // blob is missing or does not parse sets the error.
  auto found = dataTypesFromTableWithName<std::shared_ptr<GWLPBMeasurementBundle>>(
      kRawEventsMetadata, "metadata_fingerprint", platform::Object(fingerprint), error,
      [](const platform::Dictionary& row,
         platform::Error* error) -> std::optional<std::shared_ptr<GWLPBMeasurementBundle>> {
        const platform::Object* metadata = field(row, "metadata");
        if (!metadata || !metadata->bytesValue()) {
          GWLSetError(error, kData, "Event metadata should not be empty for getting measurement bundle");
          return std::nullopt;
        }
        auto bundle = GWLPBMeasurementBundle::initWithBuffer(std::span<const uint8_t>(*metadata->bytesValue()));
        if (!bundle) {
          GWLSetError(error, kState, "Unable to parse bundle metadata");
          return std::nullopt;
        }
        return bundle;
      });
  // nullopt means the read or a row's parsing failed, with the error already set; an empty result
  // means no metadata row exists.
  if (!found) return nullptr;
  if (found->empty()) {
    GWLSetError(error, kData, "Received empty dictionary for getting measurement bundle");
    return nullptr;
  }
  // The fingerprint is the table's key, so at most one row is expected; the first is returned.
  return found->front();
}

bool GWLDatabase::deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint, platform::Error* error) {
  // Only the metadata row goes; raw events that reference this fingerprint are left in place.
  return deleteWhere(kRawEventsMetadata, "metadata_fingerprint == ?", {fingerprint}, error);
}

bool GWLDatabase::deleteUnusedRawEventsMetadata(platform::Error* error) {
  // Removes every metadata row no raw event references; when raw_events is empty, every metadata
  // row is removed.
  return deleteWhere(kRawEventsMetadata,
                     "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM raw_events)", {}, error);
}

bool GWLDatabase::insertRawEvent(const std::shared_ptr<GWLEvent>& event, int64_t metadataFingerprint,
                                 bool isRealtime, platform::Error* error) {
  // A null event or an event that does not encode fails before the store is touched.
  if (!event) return fail(error, kArg, "Received empty event for inserting in the database");
  auto data = eventBlob(*event, true);
  if (!data) return fail(error, kData, "Received empty raw event data for getting dictionary representation");
  // The row's values go straight to the prepared insert, in its column order.
  if (storeFailed(error, "Database not open")) return false;
  const bool inserted = ownWrite([&] {
    // Bound in the statement's column order: data, is_realtime as 0 or 1, metadata_fingerprint,
    // name, timestamp.
    return store_->upsertRecord(kInsertRawEvent,
                                {std::span<const uint8_t>(*data), int64_t{isRealtime ? 1 : 0}, metadataFingerprint,
                                 std::string_view(event->name()), event->timestamp()},
                                error);
  });
  if (!inserted) return false;
  noteRowsAdded(kRawEvents, 1);  // no row id given: always a new row
  KeptValues& values = kept();
  // Updated only when the latest time is already known; otherwise queryLatestRawEventTime computes
  // it later. value_or covers a table known to be empty: known time 10.0 and a new event at 12.5
  // give 12.5, one at 8.0 leaves 10.0, and no known time gives 12.5.
  if (values.latestRawEventTimeKnown) {
    values.latestRawEventTime = std::max(values.latestRawEventTime.value_or(event->timestamp()), event->timestamp());
  }
  // A count not yet taken stays unknown, to be counted by containsRealtimeRawEventsWithError.
  if (values.realtimeRawEventCount && isRealtime) ++*values.realtimeRawEventCount;
  return true;
}

// Rewrites name, timestamp, fingerprint and encoded data of the row with the record's rowid.
bool GWLDatabase::updateRawEvent(const std::shared_ptr<GWLRawEventData>& rawEvent, platform::Error* error) {
  if (!rawEvent || !rawEvent->rawEvent()) {
    return fail(error, kData, "Received empty raw event data for getting dictionary representation");
  }
  const GWLEvent& event = *rawEvent->rawEvent();
  auto data = eventBlob(event, true);
  if (!data) return fail(error, kData, "Received empty raw event data for getting dictionary representation");
  // The row's real-time flag stays: it was decided when the event was written
  // (a conversion is real-time without carrying "_r"), and a rewrite that
  // adds parameters does not change it.
  platform::Dictionary row = {{"name", event.name()},
                              {"timestamp", event.timestamp()},
                              {"metadata_fingerprint", rawEvent->metadataFingerprint()},
                              {"data", std::move(*data)}};
  // The rowid selects the row; is_realtime is absent from the dictionary and so is left unchanged.
  return updateDataType(row, kRawEvents, "rowid", rawEvent->rowID(), error);
}

namespace {

// The columns a raw event is read from, as the reading takes them (nullopt:
// absent, NULL or of another kind; the name's text and the time's number
// read as empty and 0).
struct RawEventFields {
  // Each optional is nullopt when the column is absent, NULL or of another kind; the checks in
  // rawEventDataFromFields report which one is missing.
  std::optional<int64_t> rowID;
  std::optional<std::span<const uint8_t>> data;
  std::optional<int64_t> fingerprint;
  std::string_view name;
  double timestamp = 0;
};

// The parts of stored bytes as the codec reads them: decoded as a wire
// event, each parameter converted. Nullopt, with `error` set, when the bytes
// do not decode or a parameter cannot be read.
std::optional<GWLStoredEventParts> storedEventPartsThroughTheCodec(std::span<const uint8_t> bytes,
                                                                platform::Error* error) {
  // The wire event is only read here: one message per thread is decoded
  // again for each row, in the memory it took for the rows before.
  thread_local std::shared_ptr<GWLPBEvent> decoded;
  // The thread's message is created on the first call and reused after that; a failed reuse decode
  // leaves the object in place for the next row.
  bool read = false;
  if (decoded) {
    read = decoded->decodeReusingMemory(bytes);
  } else {
    decoded = GWLPBEvent::initWithBuffer(bytes);
    read = decoded != nullptr;
  }
  if (!read) {
    GWLSetError(error, kData, "Failed to parse event from data");
    return std::nullopt;
  }
  NANOMessageRef message(*decoded);
  GWLStoredEventParts parts;
  // The previous timestamp is stored in milliseconds and divided by 1000 by the caller.
  parts.previousMillis = NANOGetInt64(message, GWLPBEvent::Field::previous_timestamp);
  auto params = NANOGetMessageRecords(message, GWLPBEvent::Field::params);
  // An event without parameters gives parts with an empty map and no origin, which the caller then
  // rejects for the missing origin.
  for (NANOMessageInfo* param : params.value_or(std::vector<NANOMessageInfo*>{})) {
    auto paramName = NANOGetString(param, GWLPBEventParam::Field::name);
    // The origin parameter is moved into parts.origin and kept out of the parameter map; it has to
    // be a string.
    if (paramName && *paramName == kGWLEventOriginParameter) {
      auto text = NANOHasField(param, GWLPBEventParam::Field::string_value)
                      ? NANOGetString(param, GWLPBEventParam::Field::string_value)
                      : std::nullopt;
      if (!text) {
        GWLSetError(error, kState, "Cannot create an event from database. Origin parameter is not a string");
        return std::nullopt;
      }
      parts.origin = *text;
      continue;
    }
    // Every parameter apart from the origin needs a non-empty name.
    if (!paramName || paramName->empty()) {
      GWLSetError(error, kArg, "Event parameter name is empty");
      return std::nullopt;
    }
    // The detailed error from valueFromWire is replaced by the general parse message below.
    auto value = valueFromWire(param, error);
    if (!value) {
      GWLSetError(error, kState, "Failed to parse event params data");
      return std::nullopt;
    }
    // A repeated parameter name keeps the last value.
    parts.parameters.insert_or_assign(std::move(*paramName), std::move(*value));
  }
  return parts;
}

// The raw event of a row's fields; `limits` gives the value limits when the
// event is built.
template <class Limits>
std::shared_ptr<GWLRawEventData> rawEventDataFromFields(const RawEventFields& row, const Limits& limits,
                                                        platform::Error* error, bool* quiet) {
  // The required columns are checked in the order rowid, data, fingerprint, and the first one
  // missing is reported.
  if (!row.rowID) {
    GWLSetError(error, kArg, "Unable to find row ID in the database dictionary");
    return nullptr;
  }
  if (!row.data) {
    GWLSetError(error, kArg, "Unable to find event data in the database dictionary");
    return nullptr;
  }
  if (!row.fingerprint) {
    GWLSetError(error, kArg, "Unable to find event metadata in the database dictionary");
    return nullptr;
  }
  const std::span<const uint8_t> bytes = *row.data;
  // The limits are fetched once and used by whichever path builds the event.
  const GWLValueLimits& valueLimits = limits();
  // Bytes whose parameters the making would keep exactly as they stand make
  // an event that holds them, decoded only if something asks for the map.
  if (auto scan = GWLScanStoredEvent(bytes, row.name, valueLimits)) {
    // Milliseconds to seconds: 1500 becomes 1.5.
    const double previous = static_cast<double>(scan->previousMillis) / 1000;
    auto event = GWLEvent::initWithStoredParameters(scan->origin, row.name, row.timestamp, previous,
                                                    bytes.first(scan->parametersSize), valueLimits);
    auto record = event ? GWLRawEventData::initWithRawEvent(std::move(event), *row.rowID, *row.fingerprint) : nullptr;
    if (!record) GWLSetError(error, kState, "Failed to initialize raw event data from dictionary");
    // quiet is true unless the event's time is earlier than its previous time: timestamp 10.0 with
    // previous 12.0 gives false.
    if (record && quiet) *quiet = !(row.timestamp < previous);
    return record;
  }
  // The direct reader of the stored form is tried first; the full wire decode runs only when it
  // fails, and its error is the one reported.
  auto parts = GWLReadStoredEvent(bytes);
  if (!parts) {
    parts = storedEventPartsThroughTheCodec(bytes, error);
    if (!parts) return nullptr;
  }
  // An origin that is missing or empty rejects the row on both slower paths.
  if (!parts->origin || parts->origin->empty()) {
    GWLSetError(error, kState, "Cannot create an event from database. Missing origin parameter");
    return nullptr;
  }
  const double previous = static_cast<double>(parts->previousMillis) / 1000;
  bool made = false;
  // made reports whether the event kept exactly the parameters passed; it decides both the stored
  // size below and quiet.
  auto event = GWLEvent::initWithTypedParameters(*parts->origin, row.name, row.timestamp, previous,
                                                 std::move(parts->parameters), valueLimits, &made);
  // Made from exactly the parameters read, which the stored bytes hold as
  // the encoder writes them: the event's parameters are those bytes.
  if (event && made && parts->encodedParametersSize > 0) {
    event->setStoredParametersSize(parts->encodedParametersSize);
  }
  auto record = event ? GWLRawEventData::initWithRawEvent(std::move(event), *row.rowID, *row.fingerprint) : nullptr;
  if (!record) GWLSetError(error, kState, "Failed to initialize raw event data from dictionary");
  // On this path quiet follows made, not the time comparison of the scan path.
  if (record && quiet) *quiet = made;
  return record;
}


}  // namespace

std::shared_ptr<GWLRawEventData> GWLDatabase::rawEventDataFromDictionary(const platform::Dictionary& row,
                                                                         platform::Error* error) {
  // Takes the value limits from the current remote config at every call.
  return rawEventDataFromDictionary(row, remoteConfig()->valueLimits(), error);
}

std::shared_ptr<GWLRawEventData> GWLDatabase::rawEventDataFromDictionary(const platform::Dictionary& row,
                                                                         const GWLValueLimits& limits,
                                                                         platform::Error* error) {
  if (row.empty()) {
    GWLSetError(error, kArg, "Received empty dictionary for getting raw event data");
    return nullptr;
  }
  const platform::Object* rowID = field(row, "rowid");
  const platform::Object* data = field(row, "data");
  const platform::Object* fingerprint = field(row, "metadata_fingerprint");
  const platform::Object* name = field(row, "name");
  const platform::Object* timestamp = field(row, "timestamp");
  RawEventFields fields;
  // Columns that are missing or of another kind leave the field empty; a timestamp stored as an
  // integer is accepted too, since isNumber covers it.
  if (rowID) fields.rowID = rowID->intValue();
  if (data && data->bytesValue()) fields.data = std::span<const uint8_t>(*data->bytesValue());
  if (fingerprint) fields.fingerprint = fingerprint->intValue();
  if (name && name->stringValue()) fields.name = *name->stringValue();
  if (timestamp && timestamp->isNumber()) fields.timestamp = *timestamp->numberValue();
  // The limits are wrapped in a lambda to fit the template; quiet is not asked for here.
  return rawEventDataFromFields(fields, [&] { return limits; }, error, nullptr);
}

std::shared_ptr<GWLRawEventData> GWLDatabase::rawEventDataFromRow(const GWLRowView& row, const GWLValueLimits& limits,
                                                                  platform::Error* error, bool* quiet) {
  if (row.empty()) {
    GWLSetError(error, kArg, "Received empty dictionary for getting raw event data");
    return nullptr;
  }
  // The row's columns stand where the reading's statement puts them.
  const RawEventFields fields{row.integerAt(kRawEventRowIDColumn), row.bytesAt(kRawEventDataColumn),
                              row.integerAt(kRawEventFingerprintColumn),
                              row.textAt(kRawEventNameColumn).value_or(std::string_view()),
                              row.numberAt(kRawEventTimestampColumn).value_or(0)};
  return rawEventDataFromFields(fields, [&] { return limits; }, error, quiet);
}

std::optional<std::vector<std::shared_ptr<GWLRawEventData>>> GWLDatabase::allRawEventsWithError(
    platform::Error* error) {
  // Read once for the whole table rather than once per row.
  const GWLValueLimits limits = remoteConfig()->valueLimits();
  return allDataTypesFromTableWithName<std::shared_ptr<GWLRawEventData>>(
      kRawEvents, remoteConfig()->maxEventsStored(), error,
      [this, &limits](const platform::Dictionary& row,
                      platform::Error* error) -> std::optional<std::shared_ptr<GWLRawEventData>> {
        auto record = rawEventDataFromDictionary(row, limits, error);
        if (!record) return std::nullopt;
        return record;
      });
}

std::optional<std::vector<std::shared_ptr<GWLRawEventData>>> GWLDatabase::rawEventsWithMetadataFingerprint(
    int64_t fingerprint, platform::Error* error, const GWLRowFilter& eventFilter) {
  if (storeFailed(error, "Database not open")) return std::nullopt;
  // Without a filter every row is accepted.
  auto found = store_->recordsForQuery(
      "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
      {fingerprint, kRawEventsPerRead}, error,
      eventFilter ? eventFilter : [](size_t, const platform::Dictionary&) { return true; });
  if (!found) return std::nullopt;
  std::vector<std::shared_ptr<GWLRawEventData>> records;
  const GWLValueLimits limits = remoteConfig()->valueLimits();
  for (const auto& row : *found) {
    // Rows that fail to convert are skipped, and the error holds the last failure.
    if (auto record = rawEventDataFromDictionary(row, limits, error)) records.push_back(std::move(record));
  }
  // nullopt only when rows were read and none converted; no rows at all gives an empty vector.
  if (!found->empty() && records.empty()) return std::nullopt;
  return records;
}

std::optional<size_t> GWLDatabase::visitRawEventsWithMetadataFingerprint(int64_t fingerprint,
                                                                         const GWLRowVisitor& visit,
                                                                         platform::Error* error) {
  if (storeFailed(error, "Database not open")) return std::nullopt;
  // The rowid of the row the visitor declined, if any.
  std::optional<int64_t> refused;
  // The columns a raw event is read from, and no other, in the order of RawEventColumn.
  auto taken = store_->visitRowsForQuery(
      "SELECT rowid, name, timestamp, metadata_fingerprint, data FROM raw_events WHERE metadata_fingerprint = ? "
      "ORDER BY rowid ASC LIMIT ?",
      {fingerprint, kRawEventsPerRead},
      [&](size_t index, const GWLRowView& row) {
        // When the visitor returns false for a row, that row's id is remembered, so the
        // fingerprint is known to have a stored row.
        if (visit(index, row)) return true;
        refused = row.integerAt(kRawEventRowIDColumn);
        return false;
      },
      error);
  // Read after the visit: the visitor may write (and so move what is kept).
  if (taken && refused) kept().storedRawEvent = KeptValues::StoredRawEvent{fingerprint, *refused};
  return taken;
}

std::optional<int64_t> GWLDatabase::nextMetadataFingerprintToProcess(platform::Error* error) {
  // Without GROUP BY the aggregate always returns exactly one row, and SQLite takes the bare
  // fingerprint column from the row with the smallest rowid, the oldest event. On an empty table
  // that column is NULL.
  auto found = rows("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", {}, error);
  if (!found) return std::nullopt;
  if (found->size() != 1) {
    GWLSetError(error, kState, "Only one event metadata should be processed");
    return std::nullopt;
  }
  const platform::Object* fingerprint = field(found->front(), "metadata_fingerprint");
  // NULL, the empty-table case, returns nullopt without setting an error.
  if (!fingerprint || !fingerprint->intValue()) return std::nullopt;
  return *fingerprint->intValue();
}

std::optional<bool> GWLDatabase::containsRawEventWithMetadataFingerprint(int64_t fingerprint,
                                                                         platform::Error* error) {
  // A row kept by visitRawEventsWithMetadataFingerprint proves the fingerprint has events, so no
  // query is needed.
  const auto& known = kept().storedRawEvent;
  if (known && known->fingerprint == fingerprint) return true;
  return flag("SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)", {fingerprint},
              error);
}

std::optional<bool> GWLDatabase::isRawEventsTableEmpty(platform::Error* error) {
  // Relies on the kept row count of raw_events; a failure to get it passes through as nullopt.
  auto count = keptRowCount(KeptTable::rawEvents, error);
  if (!count) return std::nullopt;
  return *count == 0;
}

std::optional<bool> GWLDatabase::containsRealtimeRawEventsWithError(platform::Error* error) {
  // The kept count; counted (through the real-time rows' index) only when unknown.
  KeptValues& values = kept();
  // Counted once, then kept current by insertRawEvent for each real-time insert.
  if (!values.realtimeRawEventCount) {
    values.realtimeRawEventCount = countForStatement(kCountRealtimeRawEvents, error);
    if (!values.realtimeRawEventCount) return std::nullopt;
  }
  return *values.realtimeRawEventCount > 0;
}

std::optional<double> GWLDatabase::queryLatestRawEventTime(platform::Error* error) {
  // The kept time; read (the whole table: no index on the time) only when unknown.
  KeptValues& values = kept();
  // Known can still mean nullopt: a table found empty has no latest time.
  if (values.latestRawEventTimeKnown) return values.latestRawEventTime;
  platform::Error local;
  auto latest = number("SELECT MAX(timestamp) FROM raw_events", {}, &local);
  // number gives nullopt both on failure and on a NULL MAX from an empty table, so only the error
  // domain tells them apart.
  if (!local.domain.empty()) {
    platform::setError(error, local);
    return std::nullopt;
  }
  values.latestRawEventTimeKnown = true;
  // An empty table stores a known nullopt; insertRawEvent then takes the first inserted time.
  values.latestRawEventTime = latest ? latest->numberValue() : std::nullopt;
  return values.latestRawEventTime;
}

bool GWLDatabase::deleteRawEventsWithMaxRowID(int64_t rowID, platform::Error* error) {
  // Only success or failure is returned; the value produced by deleteRawEventsUpToRowIDOrAll is
  // dropped.
  return deleteRawEventsUpToRowIDOrAll(rowID, error).has_value();
}

std::optional<int64_t> GWLDatabase::deleteRawEventsOverAbsoluteLimit(platform::Error* error) {
  // The newest maxEventsStored - 1 raw events stay, every older one goes: the
  // rows beyond that many by the kept count, oldest first.
  const int64_t keep = std::max<int64_t>(int64_t{remoteConfig()->maxEventsStored()} - 1, 0);
  return deleteRowsOverLimit(KeptTable::rawEvents, keep, error);
}

bool GWLDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, platform::Error* error) {
  // Rejected before any deletion.
  if (maxAge < 0) return fail(error, kArg, "Cannot delete stale raw events given negative time period");
  auto deleted = deleteRowsFartherThanMaxAge(kRawEvents, "timestamp", maxAge, error);
  if (!deleted) return false;
  // Unreferenced metadata is cleared only when raw events were actually deleted.
  return *deleted == 0 || deleteUnusedRawEventsMetadata(error);
}
