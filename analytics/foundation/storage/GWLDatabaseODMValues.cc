/*
 * Keeps on-device measurement values as rows of the odm_values table, keyed by name, each holding
 * a value and the time it was set. Reads are served from a copy of the whole table held in the
 * kept values. The copy is made the first time it is needed and is dropped here whenever a row is
 * deleted. Updates go through upsertDataType keyed on the name. Empty names, and empty values on
 * update, are refused with the invalid-argument code before the store is used.
 */
#include "analytics/foundation/storage/GWLDatabase.h"

#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/storage/GWLDatabaseInternal.h"

using namespace gwl_database;

namespace {

// Passed to upsertDataType as the row limit for odm_values.
constexpr int64_t kODMValuesLimit = 10;

}  // namespace

// ============================================================================
// On-device measurement values
// ============================================================================

const GWLDatabase::KeptODMValues* GWLDatabase::keptODMValues(platform::Error* error) {
  KeptValues& values = kept();
  if (!values.odmValues) {
    // A failed read returns null with the store's error and keeps nothing, so the next call reads
    // the table again.
    auto found = rows("SELECT rowid, * FROM odm_values", {}, error);
    if (!found) return nullptr;
    auto copy = std::make_shared<KeptODMValues>();
    for (auto& row : *found) {
      const platform::Object* name = field(row, "name");
      // Rows whose name is NULL or not a string are left out. emplace keeps the first row of a
      // name if two share it.
      if (name && name->stringValue()) copy->emplace(*name->stringValue(), std::move(row));
    }
    values.odmValues = std::move(copy);
  }
  // The pointer stays valid only until the kept copy is reset, by forgetKeptValues or by kept()
  // seeing the store's change count move.
  return values.odmValues.get();
}

std::optional<platform::Dictionary> GWLDatabase::ODMValueWithName(const std::string& name, platform::Error* error) {
  if (name.empty()) {
    GWLSetError(error, kArg, "Received ODM value with empty name for query");
    return std::nullopt;
  }
  // The row of the name in the kept copy of the table (at most ten rows).
  const KeptODMValues* kept = keptODMValues(error);
  if (!kept) return std::nullopt;
  auto found = kept->find(name);
  // Absence gives none without setting an error, so callers tell it from a failure by the error.
  if (found == kept->end()) return std::nullopt;
  return found->second;
}

bool GWLDatabase::updateODMValue(const std::string& value, const std::string& name, double setTimestamp,
                                 platform::Error* error) {
  if (value.empty()) return fail(error, kArg, "Received empty ODM value for update");
  if (name.empty()) return fail(error, kArg, "Received ODM value with empty name for update");
  return upsertDataType({{"name", name}, {"value", value}, {"set_timestamp", setTimestamp}}, kODMValues, "name", name,
                        kODMValuesLimit, error);
}

bool GWLDatabase::deleteODMValueWithName(const std::string& name, platform::Error* error) {
  if (name.empty()) return fail(error, kArg, "Received ODM value with empty name for delete");
  if (storeFailed(error, "Database not open")) return false;
  const bool deleted =
      ownWrite([&] { return store_->deleteRecordFromTableWithName(kODMValues, "name", platform::Object(name), error); });
  if (deleted) forgetKeptValues(kODMValues, false);  // read again when next needed
  return deleted;
}
