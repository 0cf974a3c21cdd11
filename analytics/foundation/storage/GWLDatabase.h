// GWLDatabase — the measurement database: one SQLite file,
// "halcyra-gauge-well.sql" in the library's directory under Application
// Support, that keeps everything the engine holds between runs.
//
//   app_metadata            one row (rowid 1): bundle indexes and times, the daily
//                           counters, the stored configuration and its time
//   raw_events_metadata     bundle metadata of raw events, once per fingerprint
//   raw_events              recorded events in recording order
//   events                  aggregates per event name (events_snapshot: a copy
//                           taken around a bundling pass)
//   user_attributes         user properties (at most 1000)
//   queue                   gzip-compressed bundles waiting for upload
//   event_filters, property_filters, audience_filter_values
//                           audience definitions and evaluation results
//   purchase_transactions, subscriptions
//                           purchases already reported (the newest 1000 each)
//   conditional_properties  conditional user properties (at most 1000)
//   main_event_params       main events of complex events
//   odm_values              on-device measurement values (at most 10)
//
// Tables are created, completed with later columns and migrated at every
// opening, and given the indexes the per-event reads use (the real-time raw
// events, the queue's times and real-time bundles, the conditional properties
// waiting for an event). No index is part of a table's validation: a file
// without them (an older one) gains them on opening, and one with them opens
// as any other. Every write is a single statement; a group of writes that must
// succeed or fail together runs inside `performTransaction`, which is
// exclusive and does not nest.
//
// Kept values: what an event's write and the upload schedule after it would
// read, the database keeps instead, so that an event reads no table:
//   - the number of rows of the tables whose size it limits (raw events,
//     their metadata, subscriptions, purchases) or whose emptiness is asked
//     (the queue, the conditional properties: with none stored, an event's
//     conditional processing runs no statement);
//   - the newest raw event's and queued bundle's times (an index on the raw
//     events' time would make every insert write one more page) and how many
//     raw events and bundles are real-time;
//   - the daily counts' columns of the app metadata row;
//   - a copy of every user_attributes row (the event's metadata carries them
//     all) and of every odm_values row;
//   - the event names known to have aggregates, and the metadata
//     fingerprints known to be stored (any other is looked up).
// Each is taken when the database opens or when first needed, moved by every
// statement of the database that writes those rows (a written user property
// is read back by its key into the copy), and put back when a transaction
// rolls back; a write whose effect cannot be told (a generic insert that may
// replace a row, a deletion that may take the newest row) makes the value
// unknown, and it is read again when next needed. Nothing kept is written to
// the file: a process killed mid-transaction leaves nothing to mend. Rows
// written through the store directly, behind the database's back, are
// noticed by the connection's change count (GWLSqliteStore::totalChanges)
// and make every kept value unknown; writes of another connection to the
// same file are not seen. A read that fails now fails only while its value
// is unknown, and a user property that does not read back is reported (by
// the validator) when the copy is read, not at every question.
//
// The stored configuration: `updateRemoteConfig` keeps the encoded
// GWLPBMeasurementConfig and stamps it with the current time,
// `queryMeasurementConfigWithError` answers it (null without error when none
// is stored, null with code 2 when the stored bytes do not decode),
// `updateRemoteConfigSuccessfulTimestamp` moves the stamp after a fetch that
// found the configuration unchanged, and `lastRemoteConfigUpdateTimestamp`
// reads the stamp. The entity tag and last-modified text of the configuration
// download are kept with the persisted settings (GWLPersistedConfig), not here.
//
// The implementation lies in one file per section of the class below
// (GWLDatabase.cc for opening, generic rows, app metadata and the stored
// configuration; GWLDatabaseRawEvents.cc, GWLDatabaseQueue.cc, ... for the
// others), and the kept values' upkeep in GWLDatabaseKeptValues.cc.
//
// The database is used from the worker queue only and takes no lock. Every
// failing operation answers false, nullopt or null and fills `error` (when
// given) with an error of the library's domain; what an operation answers
// never depends on whether the caller passed `error`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/storage/GWLAppMetadata.h"
#include "analytics/foundation/storage/GWLDailyCounts.h"
#include "analytics/foundation/storage/GWLEventAggregates.h"
#include "analytics/foundation/storage/GWLEventFilter.h"
#include "analytics/foundation/storage/GWLFilterResult.h"
#include "analytics/foundation/storage/GWLPropertyFilter.h"
#include "analytics/foundation/storage/GWLSqliteStore.h"
#include "analytics/foundation/values/GWLConditionalUserProperty.h"
#include "platform/core/Error.h"
#include "platform/core/Object.h"

namespace platform {
class Clock;
}
class GWLEvent;
class GWLPBMeasurementBundle;
class GWLPBMeasurementConfig;
class GWLPersistedConfig;
class GWLRawEventData;
class GWLRemoteConfig;
class GWLUserAttribute;
struct GWLValueLimits;

inline constexpr const char* kGWLDatabaseFileName = "halcyra-gauge-well.sql";

// A queued bundle read back: the decoded bundle (its retry count in field 35)
// and the row id of its queue row.
struct GWLQueuedBundle {
  std::shared_ptr<GWLPBMeasurementBundle> bundle;
  int64_t rowID = 0;
  // The bundle's events as the run of their encoded items, when they were
  // read without being decoded (GWLQueuedEvents::Encoded): `bundle` then
  // holds no events of its own. Shared, as the bundle is, by copies of the entry.
  std::shared_ptr<const std::vector<uint8_t>> encodedEvents;

  // The bundle's encoding, its events in their place; nullopt when it does
  // not encode.
  [[nodiscard]] std::optional<std::vector<uint8_t>> protoBuffer() const;
  // How many events the bundle holds, decoded or kept encoded.
  [[nodiscard]] size_t eventCount() const;
};

// How a queued bundle's events are read back: decoded into the bundle, or,
// for a reader that only hands them on (the upload), left as the bytes they
// were stored as whenever those are exactly what encoding their decoding
// would give (a bundle whose bytes are not is decoded whole).
enum class GWLQueuedEvents { Decoded, Encoded };

class GWLDatabase {
 public:
  struct Dependencies {
    std::shared_ptr<platform::Clock> clock;  // the system clock when null
    // The settings in force (maxEventsStored, maxQueueTime,
    // databaseDeleteStaleBundlesInterval); the default configuration when
    // empty or while it answers null.
    std::function<std::shared_ptr<GWLRemoteConfig>()> remoteConfig;
    // The free space the store's log bounds ask (the file system's when empty).
    GWLFreeSpaceFunction freeSpace;
    // The app instance ID of the reset a file made afresh at opening belongs
    // to, recorded in its app metadata row (see resetAppInstanceID); none for
    // a database that no reset makes.
    std::optional<std::string> madeByResetAppInstanceID;
  };
  template <class T>
  using Converter = std::function<std::optional<T>(const platform::Dictionary& row, platform::Error* error)>;

  // Opens the database file `name` in the library's directory; null when the
  // name is empty or the database could not be opened.
  [[nodiscard]] static std::shared_ptr<GWLDatabase> initWithDatabaseName(const std::string& name,
                                                           std::shared_ptr<GWLPersistedConfig> persistedConfig,
                                                           platform::Error* error = nullptr);
  [[nodiscard]] static std::shared_ptr<GWLDatabase> initWithDatabaseName(const std::string& name,
                                                           std::shared_ptr<GWLPersistedConfig> persistedConfig,
                                                           Dependencies dependencies,
                                                           platform::Error* error = nullptr);

  // ---- opening and transactions ----
  // Deletes the files and opens a new, empty database in their place.
  [[nodiscard]] bool reset(platform::Error* error = nullptr) {
    return resetForAppInstanceID(std::nullopt, /*reportDeleteFailure=*/true, error);
  }
  // The same for a reset that chose `appInstanceID`: the new database records
  // it (resetAppInstanceID) in the statement that makes its app metadata row.
  // False when the old files could not all be deleted: the store stays
  // closed, every later operation fails, and only the next call of this one
  // tries to delete them again (the reset does, when it puts its ID in force).
  // That failure is reported (naming the files that stayed) only when
  // `reportDeleteFailure`: the caller knows whether it is the first of its
  // episode (a reset's progress does, GWLResetProgress), the database does not.
  // True once they are gone, even when the new database could not be made (a
  // full disk): that is reported once, and every later operation tries to
  // make it again (deleting what the failed attempt left) until it is made,
  // reported once more; isOpen() tells which.
  [[nodiscard]] bool resetForAppInstanceID(const std::optional<std::string>& appInstanceID, bool reportDeleteFailure,
                                           platform::Error* error = nullptr);
  // Whether the database is open for use (false while a reset's new database waits to be made).
  bool isOpen() const { return store_ != nullptr; }
  // The same, once a reset's new database that waits to be made was tried again.
  [[nodiscard]] bool ensureOpen() { return !storeFailed(nullptr, "Database not open"); }

  // ---- the reset a database was made by ----
  // The app instance ID recorded when a reset made this file, as stored
  // (callers check its form); nullopt when none is recorded (or it cannot be
  // read). Written only when the app metadata row is made.
  [[nodiscard]] std::optional<std::string> resetAppInstanceID();
  // The same in the database file of `name`, read without opening the
  // database for writing; nullopt when there is no such file or record.
  static std::optional<std::string> resetAppInstanceIDInDatabaseNamed(const std::string& name);
  // Opens the database file at `databasePath`, making its tables and its
  // app metadata row (which records `madeByReset` when it is made here).
  [[nodiscard]] bool initializeDatabaseResourcesWithContext(const std::string& context, const std::string& databasePath,
                                              platform::Error* error = nullptr,
                                              const std::optional<std::string>& madeByReset = std::nullopt);
  [[nodiscard]] bool ensureAllTables();
  [[nodiscard]] bool initializeAppMetadata(const std::optional<std::string>& madeByReset = std::nullopt);
  // Runs `block` in one exclusive transaction; false (report 12056, and the
  // store's error in `error`) when it answered false, threw, or the
  // transaction could not begin or commit.
  [[nodiscard]] bool performTransaction(const std::function<bool()>& block, platform::Error* error = nullptr);
  // How many transactions of this database that changed rows have
  // committed (writes that succeeded), and how many times it was opened (a
  // reset opens a new file: row IDs of an earlier opening name other rows).
  uint64_t committedWriteCount() const { return committedWrites_; }
  uint64_t openingCount() const { return openings_; }
  GWLSqliteStore* sqliteStore() const { return store_.get(); }
  // Today's day index: floor((now - midnight offset) / 86400).
  int32_t currentDayIndex() const;

  // ---- generic row operations ----
  template <class T>
  [[nodiscard]] std::optional<std::vector<T>> allDataTypesFromTableWithName(const std::string& table, int64_t tableLimit,
                                                              platform::Error* error, const Converter<T>& convert);
  template <class T>
  [[nodiscard]] std::optional<std::vector<T>> dataTypesFromTableWithName(const std::string& table, const std::string& columnName,
                                                           const std::optional<platform::Object>& columnValue,
                                                           platform::Error* error, const Converter<T>& convert);
  [[nodiscard]] bool insertDataType(const platform::Dictionary& dataType, const std::string& table,
                      platform::Error* error = nullptr);
  [[nodiscard]] bool upsertDataType(const platform::Dictionary& dataType, const std::string& table, const std::string& columnName,
                      const platform::Object& columnValue, int64_t tableLimit, platform::Error* error = nullptr);
  [[nodiscard]] bool updateDataType(const platform::Dictionary& dataType, const std::string& table, const std::string& columnName,
                      const platform::Object& columnValue, platform::Error* error = nullptr);

  // ---- app metadata and daily counts ----
  [[nodiscard]] std::shared_ptr<GWLAppMetadata> queryAppMetadata(platform::Error* error = nullptr);
  [[nodiscard]] bool updateAppMetadata(const std::shared_ptr<GWLAppMetadata>& metadata, platform::Error* error = nullptr);
  [[nodiscard]] std::optional<GWLDailyCounts> dailyCounts(platform::Error* error = nullptr);
  [[nodiscard]] bool updateDailyCounts(const GWLDailyCounts& counts, platform::Error* error = nullptr);

  // ---- raw events ----
  [[nodiscard]] bool insertIfNotExistsRawEventMetadata(const GWLPBMeasurementBundle& metadata, platform::Error* error = nullptr);
  // The same for the metadata's encoded bytes: its fingerprint (the low 64
  // bits of their MD5 digest) once it is stored, nullopt on failure.
  [[nodiscard]] std::optional<int64_t> insertIfNotExistsRawEventMetadataBytes(const std::vector<uint8_t>& bytes,
                                                                             platform::Error* error = nullptr);
  [[nodiscard]] std::shared_ptr<GWLPBMeasurementBundle> queryRawEventsMetadataWithFingerprint(int64_t fingerprint,
                                                                                platform::Error* error = nullptr);
  [[nodiscard]] bool deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint, platform::Error* error = nullptr);
  [[nodiscard]] bool deleteUnusedRawEventsMetadata(platform::Error* error = nullptr);
  [[nodiscard]] bool insertRawEvent(const std::shared_ptr<GWLEvent>& event, int64_t metadataFingerprint, bool isRealtime,
                      platform::Error* error = nullptr);
  // Rewrites the event of the record's row (name, time, fingerprint, data);
  // the row keeps the real-time flag it was written with.
  [[nodiscard]] bool updateRawEvent(const std::shared_ptr<GWLRawEventData>& rawEvent, platform::Error* error = nullptr);
  [[nodiscard]] std::optional<std::vector<std::shared_ptr<GWLRawEventData>>> allRawEventsWithError(platform::Error* error = nullptr);
  [[nodiscard]] std::optional<std::vector<std::shared_ptr<GWLRawEventData>>> rawEventsWithMetadataFingerprint(
      int64_t fingerprint, platform::Error* error, const GWLRowFilter& eventFilter);
  [[nodiscard]] std::shared_ptr<GWLRawEventData> rawEventDataFromDictionary(const platform::Dictionary& row,
                                                              platform::Error* error = nullptr);
  // The same, its event built under `limits`: a reader of many rows takes
  // the limits in force once rather than once a row.
  [[nodiscard]] std::shared_ptr<GWLRawEventData> rawEventDataFromDictionary(const platform::Dictionary& row,
                                                                            const GWLValueLimits& limits,
                                                                            platform::Error* error = nullptr);
  // The rows rawEventsWithMetadataFingerprint reads (row-ID order, at most
  // 1000), with the columns a raw event is read from (rowid, name,
  // timestamp, metadata_fingerprint, data), handed to `visit` one at a time
  // without being gathered or decoded (the store's visitRowsForQuery); the
  // number of rows visit took. The row
  // visit refuses is kept as known to be stored, so that whether the
  // fingerprint still has rows once the rows before it are deleted is
  // answered without a search (containsRawEventWithMetadataFingerprint).
  // The positions of those columns in the rows it hands out, for reading
  // them without looking each up by its name (GWLRowView::integerAt etc.).
  enum RawEventColumn : size_t {
    kRawEventRowIDColumn = 0,
    kRawEventNameColumn = 1,
    kRawEventTimestampColumn = 2,
    kRawEventFingerprintColumn = 3,
    kRawEventDataColumn = 4,
  };
  [[nodiscard]] std::optional<size_t> visitRawEventsWithMetadataFingerprint(int64_t fingerprint,
                                                                            const GWLRowVisitor& visit,
                                                                            platform::Error* error = nullptr);
  // The raw event of such a row, read as rawEventDataFromDictionary reads a
  // row, its event built under `limits`. `quiet`, when given, is set when
  // building the event reported nothing for certain: no previous time after
  // its time, no value and currency check, and parameters the sanitiser
  // keeps as they are (GWLEvent::initWithTypedParameters).
  [[nodiscard]] std::shared_ptr<GWLRawEventData> rawEventDataFromRow(const GWLRowView& row, const GWLValueLimits& limits,
                                                                     platform::Error* error = nullptr,
                                                                     bool* quiet = nullptr);
  // nullopt without error when there are no raw events.
  [[nodiscard]] std::optional<int64_t> nextMetadataFingerprintToProcess(platform::Error* error = nullptr);
  [[nodiscard]] std::optional<bool> containsRawEventWithMetadataFingerprint(int64_t fingerprint, platform::Error* error = nullptr);
  [[nodiscard]] std::optional<bool> isRawEventsTableEmpty(platform::Error* error = nullptr);
  [[nodiscard]] std::optional<bool> containsRealtimeRawEventsWithError(platform::Error* error = nullptr);
  [[nodiscard]] std::optional<double> queryLatestRawEventTime(platform::Error* error = nullptr);
  [[nodiscard]] bool deleteRawEventsWithMaxRowID(int64_t rowID, platform::Error* error = nullptr);
  // Keeps the newest maxEventsStored - 1 raw events; answers how many went.
  [[nodiscard]] std::optional<int64_t> deleteRawEventsOverAbsoluteLimit(platform::Error* error = nullptr);
  // Deletes the raw events dated more than `maxAge` seconds from now, older
  // or later (a clock moved), and the metadata left without raw events;
  // reports what went (12017).
  [[nodiscard]] bool deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, platform::Error* error = nullptr);

  // ---- upload queue ----
  [[nodiscard]] bool insertBundle(const GWLPBMeasurementBundle& bundle, bool isRealtime, platform::Error* error = nullptr);
  // insertBundle for a bundle whose encoding the caller made: `encoded` (the
  // bundle's bytes; empty: refused as no bundle) is what is compressed and
  // stored, and `bundle` answers the fields the row and its checks read (app
  // ID, end time, retry count).
  [[nodiscard]] bool insertEncodedBundle(const GWLPBMeasurementBundle& bundle, std::span<const uint8_t> encoded,
                                         bool isRealtime, platform::Error* error = nullptr);
  // The oldest queued bundles, at most `countLimit` and (after the first)
  // `sizeLimit` encoded bytes, leaving out the rows in `skippedRowIDs`.
  [[nodiscard]] std::optional<std::vector<GWLQueuedBundle>> queryBundlesWithCountLimit(
      int64_t countLimit, int64_t sizeLimit, platform::Error* error = nullptr,
      GWLQueuedEvents events = GWLQueuedEvents::Decoded, const std::vector<int64_t>& skippedRowIDs = {});
  [[nodiscard]] std::optional<std::vector<GWLQueuedBundle>> queryBundlesWithRowIDs(
      const std::vector<int64_t>& rowIDs, platform::Error* error = nullptr,
      GWLQueuedEvents events = GWLQueuedEvents::Decoded);
  [[nodiscard]] bool deleteBundlesWithRowIDs(const std::vector<int64_t>& rowIDs, platform::Error* error = nullptr);
  [[nodiscard]] bool incrementRetryCounterForBundlesWithIDs(const std::vector<int64_t>& rowIDs, platform::Error* error = nullptr);
  // The bundles refused as too large on their own (row ID -> refusals so far
  // and the time, seconds since 1970, before which they are not sent again).
  struct TooLargeBundle {
    int32_t refusals = 0;
    double notBefore = 0;
  };
  [[nodiscard]] std::optional<std::map<int64_t, TooLargeBundle>> queryTooLargeBundles(platform::Error* error = nullptr);
  // Records a refusal count with the bundle; false (with the error) when the
  // write fails or the bundle is gone.
  [[nodiscard]] bool setTooLargeRefusals(int64_t rowID, const TooLargeBundle& refusals, platform::Error* error = nullptr);
  [[nodiscard]] std::optional<bool> isQueuedBundleTableEmpty(platform::Error* error = nullptr);
  [[nodiscard]] std::optional<bool> containsRealtimeBundlesWithError(platform::Error* error = nullptr);
  [[nodiscard]] std::optional<double> queryLatestBundleTime(platform::Error* error = nullptr);
  // true when stale data were deleted, false when the last deletion is too
  // recent, nullopt on failure.
  [[nodiscard]] std::optional<bool> maybeDeleteStaleData(platform::Error* error = nullptr);
  // The same for the queued bundles, by their end time.
  [[nodiscard]] bool deleteStaleBundlesOlderThanMaxAge(double maxAge, platform::Error* error = nullptr);

  // ---- event aggregates ----
  [[nodiscard]] std::shared_ptr<GWLEventAggregates> eventAggregatesWithName(const std::string& name,
                                                              platform::Error* error = nullptr);
  [[nodiscard]] std::shared_ptr<GWLEventAggregates> eventAggregatesSnapshotWithName(const std::string& name,
                                                                      platform::Error* error = nullptr);
  // Whether the name has aggregates, as eventAggregatesWithName answers it
  // (nullopt with its error when that fails); a name known to have them reads nothing.
  [[nodiscard]] std::optional<bool> hasEventAggregatesWithName(const std::string& name, platform::Error* error = nullptr);
  [[nodiscard]] std::shared_ptr<GWLEventAggregates> eventAggregatesWithName(const std::string& name, const std::string& table,
                                                              platform::Error* error = nullptr);
  [[nodiscard]] std::optional<std::vector<std::shared_ptr<GWLEventAggregates>>> allEventAggregates(platform::Error* error = nullptr);
  [[nodiscard]] std::optional<int64_t> publicEventCount(platform::Error* error = nullptr);
  [[nodiscard]] bool updateEventAggregates(const std::shared_ptr<GWLEventAggregates>& aggregates, platform::Error* error = nullptr);
  [[nodiscard]] bool clearCurrentSessionCounts(platform::Error* error = nullptr);
  [[nodiscard]] bool deleteAllEventAggregates(platform::Error* error = nullptr);
  [[nodiscard]] bool deleteAllEventAggregatesInSnapshot(platform::Error* error = nullptr);
  [[nodiscard]] bool createEventsSnapshotTable(platform::Error* error = nullptr);
  [[nodiscard]] bool restoreFromEventsSnapshotTable(platform::Error* error = nullptr);

  // ---- user attributes ----
  [[nodiscard]] std::optional<int64_t> publicUserAttributeCount(platform::Error* error = nullptr);
  [[nodiscard]] std::optional<int64_t> userAttributeCountForOrigin(const std::string& origin, platform::Error* error = nullptr);
  [[nodiscard]] std::optional<bool> containsUserAttributeWithName(const std::string& name, platform::Error* error = nullptr);
  [[nodiscard]] std::shared_ptr<GWLUserAttribute> userAttributeWithName(const std::string& name, platform::Error* error = nullptr);
  [[nodiscard]] std::optional<std::vector<std::shared_ptr<GWLUserAttribute>>> allLifetimeValueUserAttributes(
      platform::Error* error = nullptr);
  [[nodiscard]] std::optional<std::vector<std::shared_ptr<GWLUserAttribute>>> userAttributesIncludingInternal(
      bool includeInternal, platform::Error* error = nullptr);
  [[nodiscard]] bool updateUserAttribute(const std::shared_ptr<GWLUserAttribute>& attribute, platform::Error* error = nullptr);
  [[nodiscard]] bool deleteUserAttributeWithName(const std::string& name, platform::Error* error = nullptr);

  // ---- audiences ----
  [[nodiscard]] std::optional<std::map<int32_t, std::shared_ptr<GWLFilterResult>>> allFilterResults(platform::Error* error = nullptr);
  [[nodiscard]] std::optional<std::vector<int32_t>> allAudienceIDs(platform::Error* error = nullptr);
  [[nodiscard]] std::optional<std::vector<std::shared_ptr<GWLEventFilter>>> eventFiltersForEventName(
      const std::string& name, platform::Error* error = nullptr);
  [[nodiscard]] std::optional<std::vector<std::shared_ptr<GWLPropertyFilter>>> propertyFiltersForPropertyName(
      const std::string& name, platform::Error* error = nullptr);
  [[nodiscard]] std::shared_ptr<GWLFilterResult> filterResultForAudienceID(int32_t audienceID, platform::Error* error = nullptr);
  [[nodiscard]] std::optional<std::map<int32_t, std::vector<int32_t>>> allSessionScopedFilters(platform::Error* error = nullptr);
  [[nodiscard]] bool updateEventFilters(const std::vector<std::shared_ptr<GWLEventFilter>>& filters,
                          platform::Error* error = nullptr);
  [[nodiscard]] bool updatePropertyFilters(const std::vector<std::shared_ptr<GWLPropertyFilter>>& filters,
                             platform::Error* error = nullptr);
  [[nodiscard]] bool updateFilterResults(const std::vector<std::shared_ptr<GWLFilterResult>>& results,
                           platform::Error* error = nullptr);
  [[nodiscard]] bool deleteFilterResults(const std::vector<std::shared_ptr<GWLFilterResult>>& results,
                           platform::Error* error = nullptr);
  [[nodiscard]] bool deleteEventFilters(const std::vector<std::shared_ptr<GWLEventFilter>>& filters,
                          platform::Error* error = nullptr);
  [[nodiscard]] bool deletePropertyFilters(const std::vector<std::shared_ptr<GWLPropertyFilter>>& filters,
                             platform::Error* error = nullptr);
  [[nodiscard]] bool deleteAllEventFilters(platform::Error* error = nullptr);
  [[nodiscard]] bool deleteAllPropertyFilters(platform::Error* error = nullptr);

  // ---- stored configuration ----
  [[nodiscard]] bool updateRemoteConfig(const GWLPBMeasurementConfig& config, platform::Error* error = nullptr);
  [[nodiscard]] bool updateRemoteConfigSuccessfulTimestamp(double timestamp, platform::Error* error = nullptr);
  [[nodiscard]] std::shared_ptr<GWLPBMeasurementConfig> queryMeasurementConfigWithError(platform::Error* error = nullptr);
  // nullopt without error when no time is stored.
  [[nodiscard]] std::optional<double> lastRemoteConfigUpdateTimestamp(platform::Error* error = nullptr);

  // ---- purchases and subscriptions ----
  // true: stored as new; false: a duplicate or empty; nullopt: failure.
  [[nodiscard]] std::optional<bool> insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint,
                                                              platform::Error* error = nullptr);
  [[nodiscard]] std::optional<bool> insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID,
                                                         platform::Error* error = nullptr);
  [[nodiscard]] std::optional<int64_t> deleteSubscriptionsOverLimit(platform::Error* error = nullptr);

  // ---- conditional user properties ----
  // How many conditional user properties are stored.
  [[nodiscard]] std::optional<int64_t> conditionalUserPropertyCount(platform::Error* error = nullptr);
  [[nodiscard]] std::shared_ptr<GWLConditionalUserProperty> conditionalUserPropertyWithName(const std::string& name,
                                                                              platform::Error* error = nullptr);
  [[nodiscard]] bool updateConditionalUserProperty(const std::shared_ptr<GWLConditionalUserProperty>& property,
                                     platform::Error* error = nullptr);
  [[nodiscard]] bool deleteConditionalUserPropertyWithName(const std::string& name, platform::Error* error = nullptr);
  using ConditionalUserProperties = std::vector<std::shared_ptr<GWLConditionalUserProperty>>;
  [[nodiscard]] std::optional<ConditionalUserProperties> timedOutConditionalUserPropertiesWithError(platform::Error* error = nullptr);
  [[nodiscard]] std::optional<ConditionalUserProperties> expiredConditionalUserPropertiesWithError(platform::Error* error = nullptr);
  [[nodiscard]] std::optional<ConditionalUserProperties> triggeredConditionalUserPropertiesWithEventName(
      const std::string& eventName, platform::Error* error = nullptr);
  // Names beginning with `prefix` and origins equal to `origin`, both up to
  // ASCII case; "%" and "_" in either match only themselves.
  [[nodiscard]] std::optional<ConditionalUserProperties> conditionalUserPropertiesWithPrefix(
      const std::optional<std::string>& prefix, const std::optional<std::string>& origin,
      platform::Error* error = nullptr);
  [[nodiscard]] std::optional<ConditionalUserProperties> conditionalUserPropertiesWithCondition(
      const std::string& condition, const platform::Array& parameterValues, platform::Error* error = nullptr);

  // ---- complex events ----
  // The main event and its count of children; nullopt without error when none is stored.
  [[nodiscard]] std::optional<std::pair<std::shared_ptr<GWLEvent>, int64_t>> mainEventAndChildCountPairWithEventID(
      int64_t eventID, platform::Error* error = nullptr);
  [[nodiscard]] bool updateComplexEventForAudienceEvaluationWithEventID(int64_t eventID, int64_t childEventCount,
                                                          const std::shared_ptr<GWLEvent>& mainEvent,
                                                          platform::Error* error = nullptr);
  [[nodiscard]] bool deleteComplexEventForAudienceEvaluationWithEventID(int64_t eventID, platform::Error* error = nullptr);

  // ---- on-device measurement values ----
  // A copy of the row (rowid, name, value, set_timestamp); nullopt when none.
  [[nodiscard]] std::optional<platform::Dictionary> ODMValueWithName(const std::string& name, platform::Error* error = nullptr);
  [[nodiscard]] bool updateODMValue(const std::string& value, const std::string& name, double setTimestamp,
                      platform::Error* error = nullptr);
  [[nodiscard]] bool deleteODMValueWithName(const std::string& name, platform::Error* error = nullptr);

  // The measurement value of a user attribute or conditional property: a
  // string, a double, or any other value as a 64-bit integer.
  static platform::Object objectForColumn(const GWLValue& value);

 private:
  GWLDatabase(std::shared_ptr<GWLPersistedConfig> persistedConfig, Dependencies dependencies);
  double now() const;
  std::shared_ptr<GWLRemoteConfig> remoteConfig() const;
  [[nodiscard]] std::optional<std::vector<platform::Dictionary>> rows(const std::string& query, const platform::Array& parameters,
                                                        platform::Error* error);
  [[nodiscard]] std::optional<platform::Object> number(const std::string& query, const platform::Array& parameters,
                                         platform::Error* error);
  [[nodiscard]] std::optional<bool> flag(const std::string& query, const platform::Array& parameters, platform::Error* error);
  [[nodiscard]] bool deleteWhere(const std::string& table, const std::string& condition, const platform::Array& parameters,
                   platform::Error* error);
  // Deletes the rows of `table` whose time in `column` lies more than
  // `maxAge` seconds before or after now, and reports how many of each went
  // (12017); how many went in all.
  [[nodiscard]] std::optional<int64_t> deleteRowsFartherThanMaxAge(const std::string& table, const std::string& column,
                                                                   double maxAge, platform::Error* error);
  [[nodiscard]] std::optional<GWLQueuedBundle> queuedBundleFromRow(const platform::Dictionary& row, platform::Error* error,
                                                                   GWLQueuedEvents events = GWLQueuedEvents::Decoded);
  [[nodiscard]] std::shared_ptr<GWLConditionalUserProperty> conditionalUserPropertyFromRow(const platform::Dictionary& row,
                                                                             platform::Error* error);
  [[nodiscard]] std::optional<bool> insertIfNotDuplicate(const std::string& table, const std::string& column,
                                           const std::string& value, platform::Error* error);
  [[nodiscard]] bool storeFailed(platform::Error* error, const char* message);
  // Creates the per-event read indexes that are missing; a failure is
  // reported (12047) and the opening goes on without that index.
  void ensureAllIndexes();

  // ---- kept values (see the header comment) ----
  enum class KeptTable : size_t {
    rawEvents,
    rawEventsMetadata,
    subscriptions,
    purchaseTransactions,
    queue,
    conditionalProperties,
    count
  };
  // The daily counts' columns of the app metadata row as the counts read
  // them; `day` is none when the column holds no number.
  struct KeptDailyCounts {
    std::optional<int64_t> day;
    int64_t conversions = 0;
    int64_t events = 0;
    int64_t publicEvents = 0;
    int64_t errorEvents = 0;
    int64_t realtimeConversions = 0;
    int64_t realtimeDCUEvents = 0;
  };
  // A user_attributes row: its row id and name, and the user property it
  // reads back as, or the error of reading it.
  struct KeptUserAttribute {
    int64_t rowID = 0;
    std::string name;
    std::shared_ptr<GWLUserAttribute> attribute;
    platform::Error failure;
  };
  using KeptUserAttributes = std::vector<KeptUserAttribute>;  // in row id order
  using KeptODMValues = std::map<std::string, platform::Dictionary>;  // the rows by name
  static constexpr size_t kKeptFingerprints = 4;
  // Copied whole when a transaction begins (to be put back when it rolls
  // back): the tables' copies are shared and replaced, never changed.
  struct KeptValues {
    // By KeptTable; nullopt while unknown.
    std::array<std::optional<int64_t>, static_cast<size_t>(KeptTable::count)> rowCounts;
    // The newest raw event's time while known; none when there are no raw events.
    bool latestRawEventTimeKnown = false;
    std::optional<double> latestRawEventTime;
    // The raw events and the queued bundles marked real-time; nullopt while unknown.
    std::optional<int64_t> realtimeRawEventCount;
    std::optional<int64_t> realtimeBundleCount;
    // The newest queued bundle's end time while known; none when the queue is empty.
    bool latestBundleTimeKnown = false;
    std::optional<double> latestBundleTime;
    // The daily counts while known; none when the app metadata row is missing.
    bool dailyCountsKnown = false;
    std::optional<KeptDailyCounts> dailyCounts;
    // Every user_attributes row, and every odm_values row; null while unknown.
    std::shared_ptr<const KeptUserAttributes> userAttributes;
    std::shared_ptr<const KeptODMValues> odmValues;
    // Names whose events row is known to read back as aggregates (null:
    // none known); any other is looked up.
    std::shared_ptr<const std::set<std::string>> aggregateNames;
    // Metadata fingerprints known to be stored, newest first; any other is looked up.
    std::array<int64_t, kKeptFingerprints> storedFingerprints{};
    size_t storedFingerprintCount = 0;
    // A raw event known to be stored, with its fingerprint: the last row a
    // fingerprint's reading handed over and its visitor refused.
    struct StoredRawEvent {
      int64_t fingerprint = 0;
      int64_t rowID = 0;
    };
    std::optional<StoredRawEvent> storedRawEvent;
  };
  void loadKeptValues();
  // The kept values; all unknown first when rows changed through the store
  // since the database last wrote or looked (a write not of its own).
  KeptValues& kept();
  // Runs `write`, a write of the database's own through the store, and takes
  // the rows it changed as seen; the kept values are moved after it, never
  // inside it. A write that is not the database's own, before it, still makes
  // the kept values unknown.
  template <class Write>
  auto ownWrite(const Write& write) -> decltype(write()) {
    (void)kept();
    auto result = write();
    keptAt_ = store_ ? store_->totalChanges() : 0;
    return result;
  }
  static std::optional<KeptTable> keptTableNamed(const std::string& table);
  // The table's kept count, counted first when unknown.
  [[nodiscard]] std::optional<int64_t> keptRowCount(KeptTable table, platform::Error* error);
  // The count a fixed COUNT statement answers; a failure, never a guess, when
  // it answers no number.
  [[nodiscard]] std::optional<int64_t> countForStatement(const GWLStatementID& statement, platform::Error* error);
  // The number of rows of any table: the kept count for a kept table.
  [[nodiscard]] std::optional<int64_t> rowCount(const std::string& table, platform::Error* error);
  void noteRowsAdded(const std::string& table, int64_t rows);
  void noteRowsRemoved(const std::string& table, int64_t rows);
  // The kept values of a table known to be empty now: no rows, and for the
  // raw events and the queue no newest time and nothing real-time.
  void noteTableEmptied(KeptTable table);
  // After a write to `table` whose rows the database did not see: its kept
  // count when `countUnknown`, and the values kept of its rows' columns (of
  // those in `columns`, or of all when null), become unknown.
  void forgetKeptValues(const std::string& table, bool countUnknown, const platform::Dictionary* columns = nullptr);
  // DELETE FROM table WHERE condition; the number of deleted rows, counted off
  // the table's kept count.
  [[nodiscard]] std::optional<int64_t> deleteRows(const std::string& table, const std::string& condition,
                                                  const platform::Array& parameters, platform::Error* error);
  // Deletes the raw events up to `rowID`; the newest time and the real-time
  // count stay known as far as the rows that go tell.
  [[nodiscard]] std::optional<int64_t> deleteRawEventsUpToRowID(int64_t rowID, platform::Error* error);
  // The same, first asking for the newest row id (one more statement): when
  // every row goes, the table is emptied whole, its rows never visited. For
  // callers that usually take them all, as bundling does.
  [[nodiscard]] std::optional<int64_t> deleteRawEventsUpToRowIDOrAll(int64_t rowID, platform::Error* error);
  // Deletes the oldest rows (by rowid) of a kept table beyond the newest `keep`;
  // answers how many went. Runs no statement while the table holds no more.
  [[nodiscard]] std::optional<int64_t> deleteRowsOverLimit(KeptTable table, int64_t keep, platform::Error* error);
  // The kept copies, read first when unknown; null when they cannot be read.
  const KeptUserAttributes* keptUserAttributes(platform::Error* error);
  const KeptODMValues* keptODMValues(platform::Error* error);
  // After a write of the user property `name`: its rows read again into the kept copy.
  void keepUserAttributeRowsNamed(const std::string& name);
  void keepStoredFingerprint(int64_t fingerprint);
  void keepAggregatesName(const std::string& name);

  // A reset whose files are not yet deleted or whose new database is not yet
  // made: the path, and the reset's ID for the new app metadata row.
  struct PendingReset {
    std::string path;
    std::optional<std::string> appInstanceID;
    bool reported = false;     // the new database's failure to be made was reported
    bool filesRemain = false;  // the old files could not all be deleted
  };
  // Deletes the pending reset's files and makes its new database; false
  // while it cannot. A failed deletion is reported when `reportDeleteFailure`
  // (the caller's episode decides); the new database's making once, and once
  // more when it is made.
  bool finishPendingReset(bool reportDeleteFailure, platform::Error* error);

  std::unique_ptr<GWLSqliteStore> store_;
  std::optional<PendingReset> pendingReset_;
  // Set while a pending reset is tried again: its failure was reported once already.
  bool quietOpening_ = false;
  uint64_t committedWrites_ = 0;
  uint64_t openings_ = 0;
  KeptValues kept_;
  // The connection's total changes (GWLSqliteStore::totalChanges) that the
  // kept values account for.
  int64_t keptAt_ = 0;
  // The last metadata bytes fingerprinted and their fingerprint: events in a
  // row mostly carry the same metadata, and comparing is cheaper than hashing.
  std::vector<uint8_t> lastFingerprintedBytes_;
  int64_t lastFingerprint_ = 0;
  std::shared_ptr<GWLPersistedConfig> persistedConfig_;
  Dependencies dependencies_;
};

template <class T>
[[nodiscard]] std::optional<std::vector<T>> GWLDatabase::allDataTypesFromTableWithName(const std::string& table,
                                                                         int64_t tableLimit, platform::Error* error,
                                                                         const Converter<T>& convert) {
  if (!convert) {
    platform::setError(error, platform::Error(kGWLErrorDomain, 1,
                                              "Received nil block to get all data types"));
    return std::nullopt;
  }
  auto found = rows("SELECT rowid, * FROM " + table + " ORDER BY rowid LIMIT " + std::to_string(tableLimit), {},
                    error);
  if (!found) return std::nullopt;
  std::vector<T> objects;
  for (const auto& row : *found) {
    if (auto object = convert(row, error)) objects.push_back(std::move(*object));
  }
  return objects;
}

template <class T>
[[nodiscard]] std::optional<std::vector<T>> GWLDatabase::dataTypesFromTableWithName(const std::string& table,
                                                                      const std::string& columnName,
                                                                      const std::optional<platform::Object>& columnValue,
                                                                      platform::Error* error,
                                                                      const Converter<T>& convert) {
  const char* problem = table.empty()        ? "Received empty table name to create data type from table"
                        : columnName.empty() ? "Received empty column name to create data type from table"
                        : !columnValue       ? "Received nil column value to create data type from table"
                                             : nullptr;
  if (problem) {
    platform::setError(error, platform::Error(kGWLErrorDomain, 1, problem));
    return std::nullopt;
  }
  if (!convert) {
    platform::setError(error, platform::Error(kGWLErrorDomain, 2,
                                              "Received nil block to create data type from table"));
    return std::nullopt;
  }
  auto found = rows("SELECT rowid, * FROM " + table + " WHERE " + columnName + " = ?", {*columnValue}, error);
  if (!found) return std::nullopt;
  std::vector<T> objects;
  for (const auto& row : *found) {
    if (auto object = convert(row, error)) objects.push_back(std::move(*object));
  }
  if (!found->empty() && objects.empty()) {
    platform::setError(error, platform::Error(kGWLErrorDomain, 2,
                                              "Failed to initialize data types from dictionaries"));
    return std::nullopt;
  }
  return objects;
}
