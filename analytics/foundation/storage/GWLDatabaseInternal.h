// Shared pieces of the measurement database's implementation, which is split
// into one file per section of GWLDatabase.h: the table names, the error codes
// of its failures, readers of row fields and the stored form of events. Only
// the database's own files include this header.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/storage/GWLSqliteStore.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/NANO.h"
#include "platform/core/Error.h"
#include "platform/core/Object.h"

namespace gwl_database {

inline constexpr int64_t kArg = kGWLErrorCodeInvalidArgument;
inline constexpr int64_t kState = kGWLErrorCodeOperationFailed;
inline constexpr int64_t kData = kGWLErrorCodeStoredData;

// Reports of the database, by code. The texts followed by " (" and a context
// are completed where they are reported.
inline constexpr int64_t kTablesFailedCode = 12002;
inline constexpr const char* kTablesFailedMessage = "Failed to create or validate required database tables";
inline constexpr int64_t kDeleteAfterValidationFailedCode = 12003;
inline constexpr const char* kDeleteAfterValidationFailedMessage =
    "Failed to delete old database file after failed validation. Error";
inline constexpr int64_t kAppMetadataInitFailedCode = 12004;
inline constexpr const char* kAppMetadataInitFailedMessage = "Failed to initialize App Metadata table";
inline constexpr int64_t kAppMetadataQueryFailedCode = 12005;
inline constexpr const char* kAppMetadataQueryFailedMessage = "Failed to query app metadata";
inline constexpr int64_t kAppMetadataUpdateFailedCode = 12006;
inline constexpr const char* kAppMetadataUpdateFailedMessage = "Unable to update the app metadata. Error";
inline constexpr int64_t kBundleOutsideQueueTimeCode = 12016;
inline constexpr const char* kBundleOutsideQueueTimeMessage = "Storing bundle outside of the max uploading time span";
// Reported with the table, the rows older than the max queue time and the rows dated later than it.
inline constexpr int64_t kStaleRowsDeletedCode = 12017;
inline constexpr const char* kStaleRowsDeletedMessage =
    "Data loss. Deleted rows dated more than the max queue time from now. Table, older rows, rows dated ahead";
inline constexpr int64_t kSavingBundleCode = 12018;
inline constexpr const char* kSavingBundleMessage = "Saving bundle. size (bytes)";
inline constexpr int64_t kEnsureTableFailedCode = 12047;
inline constexpr const char* kEnsureTableFailedMessage = "Failed to ensure table. Table, error";
inline constexpr int64_t kRetryLimitReachedCode = 12054;
inline constexpr const char* kRetryLimitReachedMessage =
    "The number of upload retries exceeds the limit. Will remain unchanged.";
// 12056 is reported with the store's error description after this text, or with kDatabaseNotOpenReason.
inline constexpr int64_t kTransactionFailedCode = 12056;
inline constexpr const char* kTransactionFailedMessage = "Transaction failed. ";
inline constexpr const char* kDatabaseNotOpenReason = "Database not open";
inline constexpr int64_t kEventSnapshotTableFailedCode = 12058;
inline constexpr const char* kEventSnapshotTableFailedMessage = "Failed to ensure event snapshot table";
// A reset's new database: not made (a full disk; tried again at each use, reported once), then made.
inline constexpr int64_t kResetDatabaseNotMadeCode = 12059;
inline constexpr const char* kResetDatabaseNotMadeMessage =
    "Data loss. The emptied database could not be made; it is made again at the next write. Error";
inline constexpr int64_t kResetDatabaseMadeCode = 12060;
inline constexpr const char* kResetDatabaseMadeMessage = "The emptied database was made again";
// The context named in the opening's reports for a reset's new database.
inline constexpr const char* kResetContext = "Reset";

inline constexpr const char* kAppMetadata = "app_metadata";
inline constexpr const char* kRawEventsMetadata = "raw_events_metadata";
inline constexpr const char* kRawEvents = "raw_events";
inline constexpr const char* kEvents = "events";
inline constexpr const char* kEventsSnapshot = "events_snapshot";
inline constexpr const char* kUserAttributes = "user_attributes";
inline constexpr const char* kQueue = "queue";
inline constexpr const char* kEventFilters = "event_filters";
inline constexpr const char* kPropertyFilters = "property_filters";
inline constexpr const char* kAudienceFilterValues = "audience_filter_values";
inline constexpr const char* kPurchaseTransactions = "purchase_transactions";
inline constexpr const char* kSubscriptions = "subscriptions";
inline constexpr const char* kConditionalProperties = "conditional_properties";
inline constexpr const char* kMainEventParams = "main_event_params";
inline constexpr const char* kODMValues = "odm_values";

inline std::shared_ptr<GWLMonitor> monitor() { return GWLLibraryMonitor::monitor(); }

[[nodiscard]] inline bool fail(platform::Error* error, int64_t code, const std::string& message) {
  GWLSetError(error, code, message);
  return false;
}

inline const platform::Object* field(const platform::Dictionary& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() || it->second.isNull() ? nullptr : &it->second;
}
// An integer column: a double is cut to its integer; none for NULL or a
// value that is no number.
inline std::optional<int64_t> optionalIntField(const platform::Dictionary& row, const char* name) {
  const platform::Object* value = field(row, name);
  if (!value) return std::nullopt;
  if (value->isDouble()) return static_cast<int64_t>(*value->doubleValue());
  return value->intValue();
}
inline int64_t intField(const platform::Dictionary& row, const char* name, int64_t fallback) {
  return optionalIntField(row, name).value_or(fallback);
}
inline double doubleField(const platform::Dictionary& row, const char* name, double fallback) {
  const platform::Object* value = field(row, name);
  return value && value->isNumber() ? *value->numberValue() : fallback;
}
// The same readings from a row read in place (GWLRowView).
inline std::optional<int64_t> optionalIntField(const GWLRowView& row, std::string_view name) {
  if (auto value = row.integer(name)) return value;
  if (auto value = row.number(name)) return static_cast<int64_t>(*value);
  return std::nullopt;
}
inline int32_t int32Of(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// GWLDatabase::dataTypesFromTableWithName's reading of the rows `query`
// finds, each read in place by `convert` (a GWLRowView and the error, to a
// std::optional<T>) rather than made into a dictionary first: the first row
// converted, or none. The same errors: the store's when the query fails,
// code 2 when rows were found and none converted.
template <class T, class Convert>
[[nodiscard]] std::optional<T> firstConvertedRow(GWLSqliteStore& store, const std::string& query,
                                                 const platform::Array& values, platform::Error* error,
                                                 const Convert& convert) {
  std::optional<T> first;
  size_t rowCount = 0;
  auto visited = store.visitRowsForQuery(
      query, values,
      [&](size_t, const GWLRowView& row) {
        ++rowCount;
        std::optional<T> converted = convert(row, error);
        if (converted && !first) first = std::move(converted);
        return true;
      },
      error);
  if (!visited) return std::nullopt;
  if (rowCount > 0 && !first) {
    platform::setError(error, platform::Error(kGWLErrorDomain, 2, "Failed to initialize data types from dictionaries"));
  }
  return first;
}

[[nodiscard]] inline std::optional<std::vector<uint8_t>> bytesOf(const NANOMessageBase& message) {
  auto bytes = message.protoBuffer();
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// The stored form of an event: its wire message, without the name when asked.
[[nodiscard]] inline std::optional<std::vector<uint8_t>> eventBlob(const GWLEvent& event, bool withoutName) {
  std::vector<uint8_t> written;
  if (event.appendWireForm(written, !withoutName)) return written;
  auto proto = event.protoEvent();
  if (!proto) return std::nullopt;
  if (withoutName) NANOClearField(proto, GWLPBEvent::Field::name);
  return proto->protoBuffer();
}

// The event stored in a blob column, rebuilt under `limits`.
[[nodiscard]] inline std::shared_ptr<GWLEvent> eventFromBlob(const platform::Object& value, const GWLValueLimits& limits,
                                               platform::Error* error) {
  const platform::Bytes* bytes = value.bytesValue();
  if (!bytes) {
    GWLSetError(error, kState, "Failed to convert data to an event. Data must be a NSData instance");
    return nullptr;
  }
  auto proto = GWLPBEvent::initWithBuffer(std::span<const uint8_t>(*bytes));
  if (!proto) {
    GWLSetError(error, kState, "Failed to parse event from data");
    return nullptr;
  }
  auto event = GWLEvent::initWithEventProto(*proto, limits);
  if (!event) GWLSetError(error, kState, "Failed to initialize event from proto data");
  return event;
}

}  // namespace gwl_database
