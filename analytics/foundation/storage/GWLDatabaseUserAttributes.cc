/*
 * Stores user attributes (user properties) in the user_attributes table and answers reads about
 * them, partly from the table and partly from a copy of all its rows held in memory.
 * keptUserAttributes reads the whole table once, in rowid order, into kept().userAttributes. Name
 * lookups and listings are then answered from that copy. After a successful write or delete,
 * keepUserAttributeRowsNamed reads again only the rows of the changed name and puts them into a
 * fresh copy. Counts, the existence check and the lifetime-value list query the table directly,
 * and userAttributeFromRow turns each row into a GWLUserAttribute. A limit of 1000 rows bounds
 * both new names and listings.
 */
#include "analytics/foundation/storage/GWLDatabase.h"

#include <algorithm>

#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/storage/GWLDatabaseInternal.h"
#include "analytics/foundation/values/GWLDataTypeValidator.h"
#include "analytics/foundation/values/GWLNameTables.h"
#include "analytics/foundation/values/GWLUserAttribute.h"

using namespace gwl_database;

namespace {

// The table's capacity. updateUserAttribute refuses a new name once the kept copy holds this many
// rows, and userAttributesIncludingInternal lists at most this many.
constexpr int64_t kUserAttributesLimit = 1000;

// Counts rows whose name does not start with an underscore. '!' is the LIKE escape, so '!_'
// matches a literal underscore rather than any single character; for example "_fot" is left out
// and "level" is counted.
const GWLStatementID kCountPublicUserAttributes(
    "SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'");
// Rows whose name starts with the literal "_ltv_" (both underscores escaped), newest set_timestamp
// first.
const GWLStatementID kLifetimeValueUserAttributes(
    "SELECT * FROM user_attributes WHERE name LIKE '!_ltv!_%' ESCAPE '!' ORDER BY set_timestamp DESC");

}  // namespace

// ============================================================================
// User attributes
// ============================================================================

namespace {
// Fails with kData on an empty row, and with kState when name is missing or not text, when value
// is missing or GWLValue::valueFromObject cannot convert it, or when initWithOrigin answers null.
// A missing or non-text origin becomes an empty string, and a missing set_timestamp becomes 0.
std::optional<std::shared_ptr<GWLUserAttribute>> userAttributeFromRow(const platform::Dictionary& row,
                                                                      platform::Error* error) {
  if (row.empty()) {
    GWLSetError(error, kData, "Received empty dictionary for getting user property");
    return std::nullopt;
  }
  const platform::Object* name = field(row, "name");
  const platform::Object* origin = field(row, "origin");
  const platform::Object* stored = field(row, "value");
  // A missing column and an unconvertible value both leave value empty, so both take the same
  // error below.
  auto value = stored ? GWLValue::valueFromObject(*stored) : std::nullopt;
  if (!name || !name->stringValue() || !value) {
    GWLSetError(error, kState, "Failed to initialize user property from dictionary");
    return std::nullopt;
  }
  auto attribute =
      GWLUserAttribute::initWithOrigin(origin && origin->stringValue() ? *origin->stringValue() : std::string(),
                                       *name->stringValue(), *value, doubleField(row, "set_timestamp", 0));
  if (!attribute) {
    GWLSetError(error, kState, "Failed to initialize user property from dictionary");
    return std::nullopt;
  }
  return attribute;
}
}  // namespace

// ---- the kept copy ----

const GWLDatabase::KeptUserAttributes* GWLDatabase::keptUserAttributes(platform::Error* error) {
  // The copy is built only while none is kept; once set it is answered as is until something
  // resets it, as keepUserAttributeRowsNamed does when its own read fails.
  KeptValues& values = kept();
  if (!values.userAttributes) {
    // Ordered by rowid, so the copy stays sorted by row id, which the upper_bound insert in
    // keepUserAttributeRowsNamed and the first-1000 cut in userAttributesIncludingInternal rely
    // on. A failed read keeps nothing, so the next call reads again.
    auto found = rows("SELECT rowid, * FROM user_attributes ORDER BY rowid", {}, error);
    if (!found) return nullptr;
    auto copy = std::make_shared<KeptUserAttributes>();
    copy->reserve(found->size());
    for (const auto& row : *found) {
      KeptUserAttribute entry;
      entry.rowID = intField(row, "rowid", 0);
      const platform::Object* name = field(row, "name");
      if (name && name->stringValue()) entry.name = *name->stringValue();
      // Every row gets an entry, even one that reads as no attribute: it keeps its name and the
      // reading's error in failure, so userAttributeWithName still finds the name and can fail for
      // it.
      if (auto attribute = userAttributeFromRow(row, &entry.failure)) entry.attribute = std::move(*attribute);
      copy->push_back(std::move(entry));
    }
    values.userAttributes = std::move(copy);
  }
  return values.userAttributes.get();
}

void GWLDatabase::keepUserAttributeRowsNamed(const std::string& name) {
  KeptValues& values = kept();
  // With no copy kept there is nothing to patch; the next keptUserAttributes reads the whole table
  // anyway.
  if (!values.userAttributes) return;
  platform::Error local;
  auto found = rows("SELECT rowid, * FROM user_attributes WHERE name = ?", {name}, &local);
  if (!found) {
    values.userAttributes.reset();  // read whole when next needed
    return;
  }
  // The name's old entries are dropped and its current rows added. That one step covers an update
  // (a row replaced), an insert (a row added) and a delete (no row found), leaving the copy
  // matching the table for that name.
  auto copy = std::make_shared<KeptUserAttributes>(*values.userAttributes);
  std::erase_if(*copy, [&](const KeptUserAttribute& entry) { return entry.name == name; });
  for (const auto& row : *found) {
    KeptUserAttribute entry;
    entry.rowID = intField(row, "rowid", 0);
    entry.name = name;
    if (auto attribute = userAttributeFromRow(row, &entry.failure)) entry.attribute = std::move(*attribute);
    // A written row takes a new row id, the table's largest as a rule.
    auto at = std::upper_bound(copy->begin(), copy->end(), entry.rowID,
                               [](int64_t rowID, const KeptUserAttribute& kept) { return rowID < kept.rowID; });
    // Example: entries with row ids 3, 7 and 9 and a row read with id 12 put it last; a row id of
    // 8 would go between 7 and 9.
    copy->insert(at, std::move(entry));
  }
  values.userAttributes = std::move(copy);
}

// Read from the table through the prepared kCountPublicUserAttributes, not from the kept copy. A
// failed store or a non-numeric answer gives nullopt.
std::optional<int64_t> GWLDatabase::publicUserAttributeCount(platform::Error* error) {
  if (storeFailed(error, "Database not open")) return std::nullopt;
  auto count = store_->numberForStatement(kCountPublicUserAttributes, {}, error);
  if (!count) return std::nullopt;
  return count->intValue();
}

std::optional<int64_t> GWLDatabase::userAttributeCountForOrigin(const std::string& origin, platform::Error* error) {
  // An empty origin is refused with kArg before any query runs.
  if (origin.empty()) {
    GWLSetError(error, kArg, "Received empty user property origin for count query");
    return std::nullopt;
  }
  auto count = number("SELECT count(1) FROM user_attributes WHERE origin = ?", {origin}, error);
  if (!count) return std::nullopt;
  return count->intValue();
}

std::optional<bool> GWLDatabase::containsUserAttributeWithName(const std::string& name, platform::Error* error) {
  if (name.empty()) {
    GWLSetError(error, kArg, "Received empty user property name for exists query");
    return std::nullopt;
  }
  // EXISTS answers 0 or 1 and LIMIT 1 stops at the first match; the table is asked, not the kept
  // copy.
  return flag("SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)", {name}, error);
}

std::shared_ptr<GWLUserAttribute> GWLDatabase::userAttributeWithName(const std::string& name,
                                                                     platform::Error* error) {
  // The row of the name in the kept copy, as the rows by column answer it.
  const KeptUserAttributes* kept = keptUserAttributes(error);
  if (!kept) return nullptr;
  // The first entry with the name, in rowid order, answers. An entry whose row did not read as an
  // attribute gives an error (kGWLErrorDomain, code 2) and null.
  for (const KeptUserAttribute& entry : *kept) {
    if (entry.name != name) continue;
    if (entry.attribute) return entry.attribute;
    platform::setError(error, platform::Error(kGWLErrorDomain, 2, "Failed to initialize data types from dictionaries"));
    return nullptr;
  }
  // A name with no entry gives null and sets no error.
  return nullptr;
}

std::optional<std::vector<std::shared_ptr<GWLUserAttribute>>> GWLDatabase::allLifetimeValueUserAttributes(
    platform::Error* error) {
  // Read from the table, not the kept copy. Unlike userAttributesIncludingInternal, one row that
  // fails to read fails the whole list with that row's error.
  if (storeFailed(error, "Database not open")) return std::nullopt;
  auto found = store_->recordsForStatement(kLifetimeValueUserAttributes, {}, error);
  if (!found) return std::nullopt;
  std::vector<std::shared_ptr<GWLUserAttribute>> attributes;
  for (const auto& row : *found) {
    auto attribute = userAttributeFromRow(row, error);
    if (!attribute) return std::nullopt;
    attributes.push_back(std::move(*attribute));
  }
  return attributes;
}

std::optional<std::vector<std::shared_ptr<GWLUserAttribute>>> GWLDatabase::userAttributesIncludingInternal(
    bool includeInternal, platform::Error* error) {
  // The first 1000 rows of the kept copy, as every row of a reading of the
  // table in row id order; a row that reads as no property is left out, and
  // its reading's error stays.
  const KeptUserAttributes* kept = keptUserAttributes(error);
  if (!kept) return std::nullopt;
  std::vector<std::shared_ptr<GWLUserAttribute>> all;
  // Example: 1200 kept entries give the first 1000 by row id, and 40 entries give all 40.
  const size_t taken = std::min(kept->size(), static_cast<size_t>(kUserAttributesLimit));
  all.reserve(taken);
  for (size_t i = 0; i < taken; ++i) {
    const KeptUserAttribute& entry = (*kept)[i];
    if (entry.attribute) {
      all.push_back(entry.attribute);
    } else {
      // Each unreadable entry overwrites the error, so the last one's stays while the list is
      // still returned.
      platform::setError(error, entry.failure);
    }
  }
  if (includeInternal) return all;
  const auto& internalNames = GWLPublicToInternalUserPropertyNameMap();
  std::vector<std::shared_ptr<GWLUserAttribute>> visible;
  for (auto& attribute : all) {
    const std::string& name = attribute->name();
    // Left out: names with a leading underscore, names with a reserved prefix by
    // GWLDataTypeValidator, and keys of the public-to-internal name map. The filter runs after the
    // 1000-row cut, so fewer than 1000 may come back even when more public rows exist.
    if (name.starts_with("_") || GWLDataTypeValidator::hasReservedPrefixes(name) || internalNames.count(name)) continue;
    visible.push_back(std::move(attribute));
  }
  return visible;
}

bool GWLDatabase::updateUserAttribute(const std::shared_ptr<GWLUserAttribute>& attribute, platform::Error* error) {
  // Checked in order: a null attribute and an empty origin (kData), then an empty name and an
  // empty text value (kArg); a value that is not text skips the last check.
  if (!attribute) return fail(error, kData, "Received empty user property for getting dictionary representation");
  if (attribute->origin().empty()) {
    return fail(error, kData, "Received user property with empty origin for getting dictionary representation");
  }
  if (attribute->name().empty()) {
    return fail(error, kArg, "Received user property with empty name for getting dictionary representation");
  }
  const std::string* text = attribute->value().stringValue();
  if (text && text->empty()) return fail(error, kArg, "Received empty string value for user property");
  platform::Dictionary row = {{"origin", attribute->origin()},
                              {"name", attribute->name()},
                              {"value", objectForColumn(attribute->value())},
                              {"set_timestamp", attribute->lastSetTimestamp()}};
  const std::string& name = attribute->name();
  platform::Error local;
  // The copy's reading error is kept local; without a copy the write still goes ahead through
  // upsertDataType below.
  const KeptUserAttributes* kept = keptUserAttributes(&local);
  // Falls back to upsertDataType with the name as key and the same 1000-row limit.
  if (!kept) return upsertDataType(row, kUserAttributes, "name", name, kUserAttributesLimit, error);
  // The keyed upsert (upsertDataType) with the kept copy's counts.
  const bool present =
      std::any_of(kept->begin(), kept->end(), [&](const KeptUserAttribute& entry) { return entry.name == name; });
  // Example: with 1000 entries, a new name gives "Table is full", while a name already present is
  // replaced even at the limit.
  if (!present && static_cast<int64_t>(kept->size()) >= kUserAttributesLimit) {
    return fail(error, kState, "Failed to insert data type. Table is full");
  }
  // upsertRecord writes INSERT OR REPLACE inside ownWrite. On failure the kept copy is left
  // unchanged.
  if (!ownWrite([&] { return store_->upsertRecord(row, kUserAttributes, error); })) return false;
  // Only after a successful write: the name's rows are read again so the copy matches the table.
  keepUserAttributeRowsNamed(name);
  return true;
}

bool GWLDatabase::deleteUserAttributeWithName(const std::string& name, platform::Error* error) {
  if (storeFailed(error, "Database not open")) return false;
  const bool deleted = ownWrite(
      [&] { return store_->deleteRecordFromTableWithName(kUserAttributes, "name", platform::Object(name), error); });
  // The copy is refreshed only when the delete succeeded; the name's rows read afterwards are
  // none, so its entries leave the copy.
  if (deleted) keepUserAttributeRowsNamed(name);
  return deleted;
}
