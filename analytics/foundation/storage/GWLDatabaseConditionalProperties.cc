/*
 * Persists conditional user properties in the conditional_properties table, one row per name.
 * conditionalUserPropertyFromRow is the single row converter behind every read. Writes flatten a
 * property into a dictionary, including up to three optional event blobs, and upsert it by name.
 * The timed-out, expired, triggered and prefix queries only build a WHERE clause and its values;
 * conditionalUserPropertiesWithCondition runs it, orders by rowid and fails the whole list on the
 * first unreadable row.
 */
#include "analytics/foundation/storage/GWLDatabase.h"

#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/storage/GWLDatabaseInternal.h"
#include "analytics/foundation/values/GWLEvent.h"

using namespace gwl_database;

namespace {

// Passed to upsertDataType together with the name key when a property is written.
constexpr int64_t kConditionalPropertiesLimit = 1000;

// A LIKE pattern that matches `text` literally, with "!" as the escape character.
std::string escapedForLike(const std::string& text) {
  // Each "!", "%" or "_" gets a "!" in front of it: "a_b%" becomes "a!_b!%", and "x!" becomes
  // "x!!".
  std::string escaped;
  for (char c : text) {
    if (c == '!' || c == '%' || c == '_') escaped += '!';
    escaped += c;
  }
  return escaped;
}

}  // namespace

// ============================================================================
// Conditional user properties
// ============================================================================

std::shared_ptr<GWLConditionalUserProperty> GWLDatabase::conditionalUserPropertyFromRow(
    const platform::Dictionary& row, platform::Error* error) {
  // An empty row gives nullptr without setting an error; conditionalUserPropertiesWithCondition
  // then supplies a generic data error.
  if (row.empty()) return nullptr;
  // Columns that are missing or of the wrong type leave the matching field at its default; the
  // numeric fields fall back to 0.
  auto property = std::make_shared<GWLConditionalUserProperty>();
  const platform::Object* name = field(row, "name");
  const platform::Object* origin = field(row, "origin");
  const platform::Object* value = field(row, "value");
  if (name && name->stringValue()) property->name = *name->stringValue();
  if (origin && origin->stringValue()) property->origin = *origin->stringValue();
  // A value of any stored type is handed to GWLValue::valueFromObject, which does the conversion.
  if (value) property->value = GWLValue::valueFromObject(*value);
  property->triggerTimeout = doubleField(row, "trigger_timeout", 0);
  property->timeToLive = doubleField(row, "time_to_live", 0);
  if (const platform::Object* trigger = field(row, "trigger_event_name"); trigger && trigger->stringValue()) {
    property->triggerEventName = *trigger->stringValue();
  }
  // A stored event that cannot be read fails the row, whatever the caller
  // passed for the error.
  const std::pair<const char*, std::shared_ptr<GWLEvent> GWLConditionalUserProperty::*> events[] = {
      {"triggered_event", &GWLConditionalUserProperty::triggeredEvent},
      {"timed_out_event", &GWLConditionalUserProperty::timedOutEvent},
      {"expired_event", &GWLConditionalUserProperty::expiredEvent}};
  // The member pointers let one loop fill the three event fields. An absent column leaves its
  // field null, but a present blob that fails to decode rejects the whole row.
  for (const auto& [column, member] : events) {
    const platform::Object* blob = field(row, column);
    if (!blob) continue;
    // Decoding uses the remote config's value limits.
    auto event = eventFromBlob(*blob, remoteConfig()->valueLimits(), error);
    if (!event) return nullptr;
    (*property).*member = event;
  }
  // Any nonzero integer counts as active; a missing column means inactive.
  property->active = intField(row, "active", 0) != 0;
  property->creationTimestamp = doubleField(row, "creation_timestamp", 0);
  property->triggeredTimestamp = doubleField(row, "triggered_timestamp", 0);
  return property;
}

std::optional<int64_t> GWLDatabase::conditionalUserPropertyCount(platform::Error* error) {
  return keptRowCount(KeptTable::conditionalProperties, error);
}

std::shared_ptr<GWLConditionalUserProperty> GWLDatabase::conditionalUserPropertyWithName(const std::string& name,
                                                                                         platform::Error* error) {
  // The lambda adapts the nullptr-returning converter to the optional-returning form the table
  // helper expects. If several rows match, the first is returned; a failed read or no match gives
  // nullptr.
  auto found = dataTypesFromTableWithName<std::shared_ptr<GWLConditionalUserProperty>>(
      kConditionalProperties, "name", platform::Object(name), error,
      [this](const platform::Dictionary& row,
             platform::Error* error) -> std::optional<std::shared_ptr<GWLConditionalUserProperty>> {
        auto property = conditionalUserPropertyFromRow(row, error);
        if (!property) return std::nullopt;
        return property;
      });
  if (!found || found->empty()) return nullptr;
  return found->front();
}

bool GWLDatabase::updateConditionalUserProperty(const std::shared_ptr<GWLConditionalUserProperty>& property,
                                                platform::Error* error) {
  // Checks run in this order: null property, then name, then origin, then value. Each one fails
  // with a data error before anything is written.
  if (!property) {
    return fail(error, kData, "Received empty conditional user property for getting dictionary representation");
  }
  if (property->name.empty()) {
    return fail(error, kData,
                "Received conditional user property with empty name for getting dictionary representation");
  }
  if (property->origin.empty()) {
    return fail(error, kData,
                "Received conditional user property with empty origin for getting dictionary representation");
  }
  if (!property->value) {
    return fail(error, kData,
                "Received conditional user property with nil value for getting dictionary representation");
  }
  // active is stored as 0 or 1 to match the "active=0" and "active=1" conditions in the queries
  // below; timestamps and durations are stored as doubles.
  platform::Dictionary row = {{"name", property->name},
                              {"origin", property->origin},
                              {"value", objectForColumn(*property->value)},
                              {"creation_timestamp", property->creationTimestamp},
                              {"active", int64_t{property->active ? 1 : 0}},
                              {"trigger_timeout", property->triggerTimeout},
                              {"triggered_timestamp", property->triggeredTimestamp},
                              {"time_to_live", property->timeToLive}};
  // An empty trigger event name is left out of the row rather than stored as an empty string.
  if (!property->triggerEventName.empty()) row.emplace("trigger_event_name", property->triggerEventName);
  const std::pair<const char*, const std::shared_ptr<GWLEvent>*> events[] = {
      {"triggered_event", &property->triggeredEvent},
      {"timed_out_event", &property->timedOutEvent},
      {"expired_event", &property->expiredEvent}};
  // Events that are absent are skipped. A blob that cannot be built aborts the call before the
  // upsert, so no partial row is written.
  for (const auto& [column, event] : events) {
    if (!*event) continue;
    auto blob = eventBlob(**event, false);
    if (!blob) return fail(error, kData, "Cannot create the event blob of a conditional user property");
    row.emplace(column, std::move(*blob));
  }
  return upsertDataType(row, kConditionalProperties, "name", property->name, kConditionalPropertiesLimit, error);
}

bool GWLDatabase::deleteConditionalUserPropertyWithName(const std::string& name, platform::Error* error) {
  if (storeFailed(error, "Database not open")) return false;
  // Deletes by name inside ownWrite; lastChanges is read right after, so the count passed to
  // noteRowsRemoved is this statement's.
  const bool deleted = ownWrite(
      [&] { return store_->deleteRecordFromTableWithName(kConditionalProperties, "name", platform::Object(name), error); });
  if (deleted) noteRowsRemoved(kConditionalProperties, store_->lastChanges());
  return deleted;
}

std::optional<GWLDatabase::ConditionalUserProperties> GWLDatabase::timedOutConditionalUserPropertiesWithError(
    platform::Error* error) {
  // Selects inactive properties whose trigger window has passed. Created at 100 with timeout 50
  // and now 200: |200−100| = 100 > 50, so it is timed out. Because of abs, a creation time far in
  // the future also qualifies.
  return conditionalUserPropertiesWithCondition("active=0 and abs(? - creation_timestamp) > trigger_timeout", {now()},
                                                error);
}

std::optional<GWLDatabase::ConditionalUserProperties> GWLDatabase::expiredConditionalUserPropertiesWithError(
    platform::Error* error) {
  // Selects active properties whose time to live has run out since they were triggered. Triggered
  // at 10 with time_to_live 5 and now 20: 10 > 5, so it has expired.
  return conditionalUserPropertiesWithCondition("active=1 and abs(? - triggered_timestamp) > time_to_live", {now()},
                                                error);
}

std::optional<GWLDatabase::ConditionalUserProperties> GWLDatabase::triggeredConditionalUserPropertiesWithEventName(
    const std::string& eventName, platform::Error* error) {
  if (eventName.empty()) {
    GWLSetError(error, kArg, "Received nil/empty event name for querying triggered conditional user properties");
    return std::nullopt;
  }
  // Selects inactive properties waiting for this event and still inside their window; the <= makes
  // this the exact complement of the timed-out test for these rows.
  return conditionalUserPropertiesWithCondition(
      "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout", {eventName, now()},
      error);
}

std::optional<GWLDatabase::ConditionalUserProperties> GWLDatabase::conditionalUserPropertiesWithPrefix(
    const std::optional<std::string>& prefix, const std::optional<std::string>& origin, platform::Error* error) {
  std::vector<std::string> terms;
  platform::Array values;
  // Terms and values are appended in the same order so that each value binds to its own "?".
  // Origin comes first, and with no "%" it must match the whole escaped string.
  if (origin && !origin->empty()) {
    terms.push_back("origin LIKE ? ESCAPE '!'");
    values.emplace_back(escapedForLike(*origin));
  }
  if (prefix && !prefix->empty()) {
    // The bound prefix is escaped, and SQL appends "%" to it: prefix "a_" becomes the pattern
    // "a!_%".
    terms.push_back("name LIKE ? || '%' ESCAPE '!'");
    values.emplace_back(escapedForLike(*prefix));
  }
  std::string condition;
  for (const auto& term : terms) condition += (condition.empty() ? "" : " AND ") + term;
  // With neither filter given, a condition that is always true selects every property, since an
  // empty condition is rejected below.
  if (condition.empty()) condition = "1 == 1";
  return conditionalUserPropertiesWithCondition(condition, values, error);
}

std::optional<GWLDatabase::ConditionalUserProperties> GWLDatabase::conditionalUserPropertiesWithCondition(
    const std::string& condition, const platform::Array& parameterValues, platform::Error* error) {
  // The condition text goes into the statement as it is, and parameterValues bind to its "?" marks
  // in order.
  if (condition.empty()) {
    GWLSetError(error, kArg, "Received empty condition for querying a conditional user property");
    return std::nullopt;
  }
  // In the order the properties were stored, whichever index serves the condition.
  auto found = rows("SELECT rowid, * FROM conditional_properties WHERE " + condition + " ORDER BY rowid",
                    parameterValues, error);
  if (!found) return std::nullopt;
  ConditionalUserProperties properties;
  for (const auto& row : *found) {
    // A fresh error per row lets the code tell whether the converter set an error. If it did not
    // (for example on an empty row), a generic data error is filled in before it is passed to the
    // caller.
    platform::Error rowError;
    auto property = conditionalUserPropertyFromRow(row, &rowError);
    if (!property) {
      if (rowError.domain.empty()) GWLSetError(&rowError, kData, "Failed to read a conditional user property");
      platform::setError(error, rowError);
      return std::nullopt;
    }
    properties.push_back(std::move(property));
  }
  return properties;
}
