#include "analytics/measurement/state/GWLResetProgress.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLMonitorLevels.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "analytics/foundation/core/GWLUserDefaults.h"
#include "platform/storage/AtomicFile.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kAppInstanceIDLength = 32;

constexpr GWLAnalyticsReport kResetNotRecordedReport{
    kGWLLevelErrorSampled, 23059,
    "Failed to record the reset on disk; nothing is uploaded until it is. Error"};
constexpr GWLAnalyticsReport kDamagedIDReport{
    kGWLLevelWarningSampled, 23226, "A stored app instance ID is not of the library's form; ignored. Where, value"};

// The places a stored ID is read back from, one bit each for its report.
enum DamagePlace : unsigned {
  kMarkPlace = 1u << 0,
  kDatabasePlace = 1u << 1,
  kRecordFilePlace = 1u << 2,
};

// At most this much of a damaged value goes into its report.
constexpr size_t kReportedValueLength = 64;

std::string shortened(const std::string& text) {
  return text.size() <= kReportedValueLength ? text : text.substr(0, kReportedValueLength) + "...";
}

unsigned placeBit(const char* where) {
  const std::string_view place(where);
  if (place == kGWLAppInstanceIDAfterResetKey) return kMarkPlace;
  if (place == "app_metadata.reset_app_instance_id") return kDatabasePlace;
  return kRecordFilePlace;
}

}  // namespace

bool GWLHasAppInstanceIDForm(std::string_view text) {
  return text.size() == kAppInstanceIDLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::optional<std::string> GWLResetProgress::StartDecision::newDatabaseMadeBy() const {
  switch (kind) {
    case Kind::kFinishRecorded:
    case Kind::kWipe:
      return appInstanceID;
    default:
      return std::nullopt;
  }
}

GWLResetProgress::GWLResetProgress(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      monitor_(dependencies_.monitor) {}

// ---------------------------------------------------------------------------
// The mark

int64_t GWLResetProgress::retryCount() const {
  return dependencies_.suite ? dependencies_.suite->integerForKey(kGWLResetRetryCountKey) : 0;
}

void GWLResetProgress::setRetryCount(int64_t count) {
  if (!dependencies_.suite) return;
  if (count <= 0) {
    dependencies_.suite->removeObjectForKey(kGWLResetRetryCountKey);
  } else {
    dependencies_.suite->setInteger(count, kGWLResetRetryCountKey);
  }
}

bool GWLResetProgress::needsFirstOpen() const {
  return dependencies_.suite && dependencies_.suite->boolForKey(kGWLNeedFirstOpenAfterResetKey);
}

void GWLResetProgress::setNeedsFirstOpen(bool need) {
  if (dependencies_.suite) dependencies_.suite->setBool(need, kGWLNeedFirstOpenAfterResetKey);
}

void GWLResetProgress::removeNeedsFirstOpen() {
  if (dependencies_.suite) dependencies_.suite->removeObjectForKey(kGWLNeedFirstOpenAfterResetKey);
}

std::optional<std::string> GWLResetProgress::appInstanceIDAfterReset() const {
  if (!dependencies_.suite) return std::nullopt;
  auto stored = dependencies_.suite->stringForKey(kGWLAppInstanceIDAfterResetKey);
  if (!stored || stored->empty()) return std::nullopt;
  return checkedID(stored, kGWLAppInstanceIDAfterResetKey);
}

void GWLResetProgress::setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID) {
  if (!dependencies_.suite) return;
  dependencies_.suite->setObject(appInstanceID ? platform::Object(*appInstanceID) : platform::Object(),
                                 kGWLAppInstanceIDAfterResetKey);
}

void GWLResetProgress::synchronizeMark() {
  if (dependencies_.suite) (void)dependencies_.suite->synchronize();  // reports its own failure
}

void GWLResetProgress::removeMarkOf(const std::optional<std::string>& appInstanceID) {
  if (!dependencies_.suite) return;
  dependencies_.suite->removeObjectForKey(kGWLResetRetryCountKey);
  if (dependencies_.suite->stringForKey(kGWLAppInstanceIDAfterResetKey) == appInstanceID) {
    dependencies_.suite->removeObjectForKey(kGWLAppInstanceIDAfterResetKey);
  }
  synchronizeMark();
}

bool GWLResetProgress::markAsksForWipe() const {
  const int64_t count = retryCount();
  return count >= 1 && count <= kGWLMaxResetRetryCount;
}

// ---------------------------------------------------------------------------
// The record file

std::string GWLResetProgress::directory() const {
  const std::string database = GWLMeasurementDirectoryPath(dependencies_.databaseName);
  return database.empty() ? std::string() : fs::path(database).parent_path().string();
}

std::string GWLResetProgress::recordPath(const std::optional<std::string>& appInstanceID) const {
  return GWLMeasurementDirectoryPath(dependencies_.databaseName) + kGWLResetRecordInfix +
         appInstanceID.value_or(kGWLResetRecordWithoutID);
}

std::string GWLResetProgress::sparePath() const {
  return GWLMeasurementDirectoryPath(dependencies_.databaseName) + kGWLResetRecordInfix + kGWLResetRecordSpare;
}

std::vector<GWLResetProgress::Record> GWLResetProgress::recordsOnDisk() {
  std::vector<Record> records;
  const std::string folder = directory();
  if (folder.empty()) return records;
  const std::string prefix = dependencies_.databaseName + kGWLResetRecordInfix;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string suffix = name.substr(prefix.size());
    if (suffix == kGWLResetRecordSpare) continue;
    if (suffix == kGWLResetRecordWithoutID) {
      records.push_back({entry.path().string(), std::nullopt});
    } else if (auto id = checkedID(suffix, "reset record file")) {
      records.push_back({entry.path().string(), id});
    } else {
      // A name no reset writes: it records nothing, and goes.
      std::error_code removed;
      fs::remove(entry.path(), removed);
    }
  }
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.path < b.path; });
  return records;
}

bool GWLResetProgress::recordLocked(const std::optional<std::string>& appInstanceID, platform::Error* error) {
  const std::string folder = directory();
  if (folder.empty()) {
    platform::setError(error, platform::posixError(ENOENT, "no data directory for the reset's record"));
    return false;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string target = recordPath(appInstanceID);
  // The record of an unfinished earlier reset becomes this one's (the newer
  // reset wins); else the file made in advance; else a new, empty file.
  auto earlier = recordsOnDisk();
  bool recorded = false;
  platform::Error failure;
  if (!earlier.empty()) {
    recorded = platform::renameFileDurably(earlier.front().path, target, &failure);
    if (recorded) {
      for (size_t i = 1; i < earlier.size(); ++i) {
        if (earlier[i].path != target) fs::remove(earlier[i].path, ec);
      }
    }
  } else if (fs::exists(sparePath(), ec)) {
    recorded = platform::renameFileDurably(sparePath(), target, &failure);
  }
  if (!recorded) recorded = platform::createEmptyFileDurably(target, &failure);
  if (!recorded) {
    platform::setError(error, failure);
    return false;
  }
  recorded_ = appInstanceID;
  return true;
}

bool GWLResetProgress::recordIntent(const std::optional<std::string>& appInstanceID) {
  awaitsWipe_.store(true, std::memory_order_release);
  platform::Error error;
  bool recorded;
  {
    platform::MutexLock lock(mutex_);
    recorded = recordLocked(appInstanceID, &error);
    if (recorded) {
      unrecorded_.reset();
    } else {
      unrecorded_ = appInstanceID;
    }
    awaitsRecord_.store(!recorded);
  }
  if (!recorded) GWLLogReport(*monitor_, kResetNotRecordedReport, error);
  return recorded;
}

bool GWLResetProgress::isRecorded(const std::optional<std::string>& appInstanceID) const {
  platform::MutexLock lock(mutex_);
  return recorded_ && *recorded_ == appInstanceID;
}

bool GWLResetProgress::retryRecord() {
  platform::MutexLock lock(mutex_);
  if (!unrecorded_) return true;
  if (!recordLocked(*unrecorded_, nullptr)) return false;
  unrecorded_.reset();
  awaitsRecord_.store(false);
  return true;
}

bool GWLResetProgress::hasRecord() const {
  platform::MutexLock lock(mutex_);
  return recorded_.has_value() || unrecorded_.has_value();
}

void GWLResetProgress::wipeDone() { awaitsWipe_.store(false, std::memory_order_release); }

void GWLResetProgress::putInForce(GWLPersistedConfig& settings, const std::optional<std::string>& appInstanceID) {
  settings.setAppInstanceID(appInstanceID);
}

void GWLResetProgress::abandon(const std::optional<std::string>& appInstanceID) {
  {
    platform::MutexLock lock(mutex_);
    if (recorded_ && *recorded_ == appInstanceID) {
      platform::Error ignored;
      if (platform::renameFileDurably(recordPath(appInstanceID), sparePath(), &ignored)) recorded_.reset();
    }
    if (unrecorded_ && *unrecorded_ == appInstanceID) unrecorded_.reset();
    awaitsRecord_.store(unrecorded_.has_value());
  }
  wipeDone();
}

void GWLResetProgress::settled() {
  platform::MutexLock lock(mutex_);
  if (!recorded_) return;
  // Back to the file made in advance; left as it is, it is finished again
  // (changing nothing) at the next start.
  platform::Error ignored;
  if (platform::renameFileDurably(recordPath(*recorded_), sparePath(), &ignored)) recorded_.reset();
}

void GWLResetProgress::prepareSpare() {
  platform::MutexLock lock(mutex_);
  std::error_code ec;
  if (fs::exists(sparePath(), ec)) return;
  if (directory().empty() || !fs::exists(directory(), ec)) return;
  (void)platform::createEmptyFileDurably(sparePath(), nullptr);  // a full disk: the next reset creates its record
}

// ---------------------------------------------------------------------------
// The start

GWLResetProgress::StartDecision GWLResetProgress::decideAtStart(
    const std::optional<std::string>& settingsAppInstanceID, const std::function<bool()>& appIDChanged) {
  StartDecision decision;
  const auto databaseRecord = checkedID(GWLDatabase::resetAppInstanceIDInDatabaseNamed(dependencies_.databaseName),
                                        "app_metadata.reset_app_instance_id");
  std::vector<Record> records;
  {
    platform::MutexLock lock(mutex_);
    records = recordsOnDisk();
    if (!records.empty()) recorded_ = records.front().appInstanceID;
  }
  if (!records.empty()) {
    // A reset recorded but not settled: finished now, under its ID.
    const auto& id = records.front().appInstanceID;
    decision.kind = StartDecision::Kind::kFinishRecorded;
    decision.appInstanceID = id;
    decision.settingsDone = id && settingsAppInstanceID == id;
    decision.databaseDone = id && databaseRecord == id;
    return decision;
  }
  if (markAsksForWipe()) {
    const auto markID = appInstanceIDAfterReset();
    if (markID && settingsAppInstanceID == markID && databaseRecord == markID) {
      // The mark reached the disk after its reset had finished: the settings
      // hold its ID and the database was made by it.
      decision.kind = StartDecision::Kind::kMarkOutlivedItsReset;
      decision.appInstanceID = markID;
      return decision;
    }
    decision.kind = StartDecision::Kind::kWipe;
    decision.appInstanceID = markID;
    return decision;
  }
  if (appIDChanged && appIDChanged()) decision.kind = StartDecision::Kind::kWipe;
  return decision;
}

std::optional<std::string> GWLResetProgress::checkedID(const std::optional<std::string>& text,
                                                       const char* where) const {
  if (!text) return std::nullopt;
  if (GWLHasAppInstanceIDForm(*text)) return text;
  const unsigned bit = placeBit(where);
  if ((reportedDamage_.fetch_or(bit) & bit) == 0) GWLLogReport(*monitor_, kDamagedIDReport, where, shortened(*text));
  return std::nullopt;
}
