/*
 * Stores and reads audience filters and their results in three tables: event filters, property
 * filters and audience filter values. Reads pass each row through a converter that checks the
 * required columns and builds a shared GWLEventFilter, GWLPropertyFilter or GWLFilterResult; a
 * failing converter sets a data error and yields nothing. Writes check each object, turn it into a
 * dictionary row and upsert it in its own ownWrite call, stopping at the first failure, so rows
 * already written before a bad entry stay written. Deletions by key build a SQL condition from the
 * integer audience and filter IDs and hand it to deleteWhere.
 */
#include "analytics/foundation/storage/GWLDatabase.h"

#include <set>

#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/storage/GWLDatabaseInternal.h"
#include "analytics/wire/GWLPBEventFilter.h"
#include "analytics/wire/GWLPBPropertyFilter.h"
#include "analytics/wire/NANO.h"

using namespace gwl_database;

// ============================================================================
// Audiences
// ============================================================================

namespace {
// Converts an audience filter values row into a GWLFilterResult. Only audience_id is required; the
// two result blobs are each optional.
std::optional<std::shared_ptr<GWLFilterResult>> filterResultFromRow(const platform::Dictionary& row,
                                                                    platform::Error* error) {
  const platform::Object* audienceID = field(row, "audience_id");
  // intValue yields an optional, so only a missing or non-integer audience_id fails here; an ID of
  // 0 still passes.
  if (row.empty() || !audienceID || !audienceID->intValue()) {
    GWLSetError(error, kData, "Received empty dictionary for getting filter result");
    return std::nullopt;
  }
  // Reads a blob column as an owned byte vector, giving nullopt when the column is absent or holds
  // something other than bytes. A NULL previous_results therefore becomes "no previous results",
  // not an error.
  auto bytes = [&](const char* name) -> std::optional<std::vector<uint8_t>> {
    const platform::Object* value = field(row, name);
    if (value && value->bytesValue()) return *value->bytesValue();
    return std::nullopt;
  };
  return std::make_shared<GWLFilterResult>(int32Of(*audienceID->intValue()), bytes("current_results"),
                                           bytes("previous_results"));
}

// Shared conversion for event and property filter rows, which differ only in their name column,
// error text and message field numbers. All four columns (audience_id, filter_id, the name column,
// data) must be present and of the right type, or the row fails with emptyMessage.
template <class Filter, class Message>
std::optional<std::shared_ptr<Filter>> filterFromRow(const platform::Dictionary& row, platform::Error* error,
                                                     const char* nameColumn, const char* emptyMessage,
                                                     int32_t sessionField, int32_t dynamicField,
                                                     int32_t sequenceField) {
  const platform::Object* audienceID = field(row, "audience_id");
  const platform::Object* filterID = field(row, "filter_id");
  const platform::Object* name = field(row, nameColumn);
  const platform::Object* data = field(row, "data");
  if (row.empty() || !audienceID || !audienceID->intValue() || !filterID || !filterID->intValue() || !name ||
      !name->stringValue() || !data || !data->bytesValue()) {
    GWLSetError(error, kData, emptyMessage);
    return std::nullopt;
  }
  // The three flags are decoded from the serialized data, not from the session_scoped column; that
  // column serves only the SQL query in allSessionScopedFilters. If data does not parse, all three
  // flags are false, yet the row still succeeds and keeps its raw bytes.
  auto message = Message::initWithBuffer(std::span<const uint8_t>(*data->bytesValue()));
  const bool session = message && NANOGetBool(message, sessionField);
  const bool dynamic = message && NANOGetBool(message, dynamicField);
  const bool sequence = message && NANOGetBool(message, sequenceField);
  return std::make_shared<Filter>(int32Of(*audienceID->intValue()), int32Of(*filterID->intValue()),
                                  *name->stringValue(), *data->bytesValue(), session, dynamic, sequence);
}

// Binds the shared converter to the event_name column and the GWLPBEventFilter field numbers.
std::optional<std::shared_ptr<GWLEventFilter>> eventFilterFromRow(const platform::Dictionary& row,
                                                                  platform::Error* error) {
  return filterFromRow<GWLEventFilter, GWLPBEventFilter>(
      row, error, "event_name", "Received empty dictionary for getting event filter",
      GWLPBEventFilter::Field::session_scoped, GWLPBEventFilter::Field::dynamic, GWLPBEventFilter::Field::sequence);
}

// Binds the shared converter to the property_name column and the GWLPBPropertyFilter field
// numbers.
std::optional<std::shared_ptr<GWLPropertyFilter>> propertyFilterFromRow(const platform::Dictionary& row,
                                                                        platform::Error* error) {
  return filterFromRow<GWLPropertyFilter, GWLPBPropertyFilter>(
      row, error, "property_name", "Received empty dictionary for getting property filter",
      GWLPBPropertyFilter::Field::session_scoped, GWLPBPropertyFilter::Field::dynamic,
      GWLPBPropertyFilter::Field::sequence);
}
}  // namespace

// Loads every filter result row and keys it by audience ID. A failed read returns nullopt rather
// than an empty map.
std::optional<std::map<int32_t, std::shared_ptr<GWLFilterResult>>> GWLDatabase::allFilterResults(
    platform::Error* error) {
  auto all = allDataTypesFromTableWithName<std::shared_ptr<GWLFilterResult>>(kAudienceFilterValues, -1, error,
                                                                             filterResultFromRow);
  if (!all) return std::nullopt;
  std::map<int32_t, std::shared_ptr<GWLFilterResult>> results;
  // If two rows carry the same audience ID, the one met later in the list replaces the earlier one
  // in the map.
  for (auto& result : *all) results[result->audienceID()] = result;
  return results;
}

// UNION merges the two filter tables and drops duplicates, so an audience with both event and
// property filters is listed once.
std::optional<std::vector<int32_t>> GWLDatabase::allAudienceIDs(platform::Error* error) {
  auto found =
      rows("SELECT audience_id FROM event_filters UNION SELECT audience_id FROM property_filters", {}, error);
  if (!found) return std::nullopt;
  std::vector<int32_t> ids;
  for (const auto& row : *found) {
    const platform::Object* id = field(row, "audience_id");
    // One row without an integer ID fails the whole call and no partial list is returned, unlike
    // allSessionScopedFilters, which skips such rows.
    if (!id || !id->intValue()) {
      GWLSetError(error, kArg, "Received nil audience ID for querying all audience IDs");
      return std::nullopt;
    }
    ids.push_back(int32Of(*id->intValue()));
  }
  return ids;
}

// An empty name is rejected as an argument error before any query. Otherwise every row whose
// event_name equals name is converted by eventFilterFromRow.
std::optional<std::vector<std::shared_ptr<GWLEventFilter>>> GWLDatabase::eventFiltersForEventName(
    const std::string& name, platform::Error* error) {
  if (name.empty()) {
    GWLSetError(error, kArg, "Received empty event name for getting event filters");
    return std::nullopt;
  }
  return dataTypesFromTableWithName<std::shared_ptr<GWLEventFilter>>(kEventFilters, "event_name",
                                                                     platform::Object(name), error, eventFilterFromRow);
}

// Same as eventFiltersForEventName, over property_name and the property filters table.
std::optional<std::vector<std::shared_ptr<GWLPropertyFilter>>> GWLDatabase::propertyFiltersForPropertyName(
    const std::string& name, platform::Error* error) {
  if (name.empty()) {
    GWLSetError(error, kArg, "Received empty property name for getting property filters");
    return std::nullopt;
  }
  return dataTypesFromTableWithName<std::shared_ptr<GWLPropertyFilter>>(
      kPropertyFilters, "property_name", platform::Object(name), error, propertyFilterFromRow);
}

// A failed read and an absent row both give nullptr. If several rows match, only the first one
// returned is used.
std::shared_ptr<GWLFilterResult> GWLDatabase::filterResultForAudienceID(int32_t audienceID, platform::Error* error) {
  auto found = dataTypesFromTableWithName<std::shared_ptr<GWLFilterResult>>(
      kAudienceFilterValues, "audience_id", platform::Object(int64_t{audienceID}), error, filterResultFromRow);
  if (!found || found->empty()) return nullptr;
  return found->front();
}

// Groups the IDs of session-scoped filters by audience, using the 0/1 session_scoped column that
// the update methods write. UNION keeps a given (audience, filter) pair once across both tables.
// For example, rows (5,1), (5,2) and (7,1) give {5: [1, 2], 7: [1]}.
std::optional<std::map<int32_t, std::vector<int32_t>>> GWLDatabase::allSessionScopedFilters(platform::Error* error) {
  auto found = rows(
      "SELECT audience_id, filter_id FROM event_filters WHERE session_scoped = 1 UNION SELECT audience_id, filter_id "
      "FROM property_filters WHERE session_scoped = 1",
      {}, error);
  if (!found) return std::nullopt;
  std::map<int32_t, std::vector<int32_t>> filters;
  for (const auto& row : *found) {
    const platform::Object* audienceID = field(row, "audience_id");
    const platform::Object* filterID = field(row, "filter_id");
    // Rows without integer IDs are skipped silently rather than failing the query.
    if (!audienceID || !filterID || !audienceID->intValue() || !filterID->intValue()) continue;
    filters[int32Of(*audienceID->intValue())].push_back(int32Of(*filterID->intValue()));
  }
  return filters;
}

// An empty list is an argument error. Each filter is checked just before its own upsert, so if the
// third filter is bad, the first two are already stored when the call fails.
bool GWLDatabase::updateEventFilters(const std::vector<std::shared_ptr<GWLEventFilter>>& filters,
                                     platform::Error* error) {
  if (filters.empty()) return fail(error, kArg, "Received empty event filters to update");
  if (storeFailed(error, "Database not open")) return false;
  for (const auto& filter : filters) {
    if (!filter) return fail(error, kData, "Received empty event filter for getting dictionary representation");
    if (filter->eventName().empty()) {
      return fail(error, kData, "Received event filter with empty event name for getting dictionary representation");
    }
    if (filter->data().empty()) {
      return fail(error, kData, "Received event filter with empty data for getting dictionary representation");
    }
    // session_scoped is written as 0 or 1 so that the WHERE session_scoped = 1 query can select
    // these rows.
    platform::Dictionary row = {{"audience_id", int64_t{filter->audienceID()}},
                                {"filter_id", int64_t{filter->filterID()}},
                                {"event_name", filter->eventName()},
                                {"data", filter->data()},
                                {"session_scoped", int64_t{filter->isSessionScoped() ? 1 : 0}}};
    // Upsert keyed by the table's own key; error receives the store's failure, and the loop stops
    // there.
    if (!ownWrite([&] { return store_->upsertRecord(row, kEventFilters, error); })) return false;
  }
  return true;
}

bool GWLDatabase::updatePropertyFilters(const std::vector<std::shared_ptr<GWLPropertyFilter>>& filters,
                                        platform::Error* error) {
  // Same rules and partial-write behaviour as updateEventFilters, over property_name and the
  // property filters table.
  if (filters.empty()) return fail(error, kArg, "Received empty property filters to update");
  if (storeFailed(error, "Database not open")) return false;
  for (const auto& filter : filters) {
    if (!filter) return fail(error, kData, "Received empty property filter for getting dictionary representation");
    if (filter->propertyName().empty()) {
      return fail(error, kData,
                  "Received property filter with empty property name for getting dictionary representation");
    }
    if (filter->data().empty()) {
      return fail(error, kData, "Received property filter with empty data for getting dictionary representation");
    }
    platform::Dictionary row = {{"audience_id", int64_t{filter->audienceID()}},
                                {"filter_id", int64_t{filter->filterID()}},
                                {"property_name", filter->propertyName()},
                                {"data", filter->data()},
                                {"session_scoped", int64_t{filter->isSessionScoped() ? 1 : 0}}};
    if (!ownWrite([&] { return store_->upsertRecord(row, kPropertyFilters, error); })) return false;
  }
  return true;
}

// The current results must be present and non-empty, while previous results are optional. Checks
// run per entry, so earlier entries are already written when a later one fails.
bool GWLDatabase::updateFilterResults(const std::vector<std::shared_ptr<GWLFilterResult>>& results,
                                      platform::Error* error) {
  if (results.empty()) return fail(error, kArg, "Received empty filter results to update");
  if (storeFailed(error, "Database not open")) return false;
  for (const auto& result : results) {
    if (!result) return fail(error, kData, "Received empty filter result for getting dictionary representation");
    if (!result->currentResults() || result->currentResults()->empty()) {
      return fail(error, kData, "Received filter result with empty data for getting dictionary representation");
    }
    platform::Dictionary row = {{"audience_id", int64_t{result->audienceID()}},
                                {"current_results", *result->currentResults()}};
    const auto& previous = result->previousResults();
    // Absent or empty previous results are stored as a default platform::Object, not as bytes, so
    // reading the row back gives no previous results rather than an empty vector.
    row.emplace("previous_results", previous && !previous->empty() ? platform::Object(*previous) : platform::Object());
    if (!ownWrite([&] { return store_->upsertRecord(row, kAudienceFilterValues, error); })) return false;
  }
  return true;
}

// Collects the audience IDs into a std::set, which removes duplicates and sorts them; results with
// IDs 9, 3 and 9 give "audience_id IN (3,9)". A null entry fails before anything is deleted.
bool GWLDatabase::deleteFilterResults(const std::vector<std::shared_ptr<GWLFilterResult>>& results,
                                      platform::Error* error) {
  if (results.empty()) return fail(error, kArg, "Received empty filter results to delete");
  std::set<int32_t> ids;
  for (const auto& result : results) {
    if (!result) return fail(error, kArg, "Received unknown type to delete filter result");
    ids.insert(result->audienceID());
  }
  std::string list;
  // Comma-joins the IDs; they are integers from to_string, so the list needs no quoting or
  // binding.
  for (int32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  return deleteWhere(kAudienceFilterValues, "audience_id IN (" + list + ")", {}, error);
}

namespace {
// Builds an OR of (audience_id=A AND filter_id=F) terms. Filters (1,2) and (1,3) give
// "(audience_id=1 AND filter_id=2) OR (audience_id=1 AND filter_id=3)". A null entry returns
// nullopt so the caller deletes nothing; duplicate filters just repeat a term.
template <class Filter>
std::optional<std::string> filterKeyCondition(const std::vector<std::shared_ptr<Filter>>& filters) {
  std::string condition;
  for (const auto& filter : filters) {
    if (!filter) return std::nullopt;
    condition += (condition.empty() ? "" : " OR ") + std::string("(audience_id=") +
                 std::to_string(filter->audienceID()) + " AND filter_id=" + std::to_string(filter->filterID()) + ")";
  }
  return condition;
}
}  // namespace

bool GWLDatabase::deleteEventFilters(const std::vector<std::shared_ptr<GWLEventFilter>>& filters,
                                     platform::Error* error) {
  // The empty check must come first: an empty list would otherwise yield an empty condition string
  // for deleteWhere.
  if (filters.empty()) return fail(error, kArg, "Received empty event filters to delete");
  auto condition = filterKeyCondition(filters);
  if (!condition) return fail(error, kArg, "Received unknown type to delete event filter");
  return deleteWhere(kEventFilters, *condition, {}, error);
}

bool GWLDatabase::deletePropertyFilters(const std::vector<std::shared_ptr<GWLPropertyFilter>>& filters,
                                        platform::Error* error) {
  // Same as deleteEventFilters, over the property filters table.
  if (filters.empty()) return fail(error, kArg, "Received empty property filters to delete");
  auto condition = filterKeyCondition(filters);
  if (!condition) return fail(error, kArg, "Received unknown type to delete property filter");
  return deleteWhere(kPropertyFilters, *condition, {}, error);
}

// Clears the whole table through the store directly inside ownWrite, with no per-row condition.
bool GWLDatabase::deleteAllEventFilters(platform::Error* error) {
  if (storeFailed(error, "Database not open")) return false;
  return ownWrite([&] { return store_->deleteAllRecordsFromTableWithName(kEventFilters, error); });
}

// Same as deleteAllEventFilters, for the property filters table.
bool GWLDatabase::deleteAllPropertyFilters(platform::Error* error) {
  if (storeFailed(error, "Database not open")) return false;
  return ownWrite([&] { return store_->deleteAllRecordsFromTableWithName(kPropertyFilters, error); });
}
