#include "analytics/measurement/state/GWLResetProgress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <system_error>
#include <utility>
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
constexpr GWLAnalyticsReport kHeldCallsDroppedReport{
    kGWLLevelErrorSampled, 23256,
    "Data loss. Too much was logged while a reset waited to wipe the old data; the rest was dropped. Count"};
constexpr GWLAnalyticsReport kWipeSucceededReport{
    kGWLLevelNotice, 23257, "The reset's wipe succeeded after failing; the old data is gone. App instance ID"};
constexpr GWLAnalyticsReport kHeldCallsLostAtExitReport{
    kGWLLevelErrorSampled, 23258,
    "Data loss. The app ended while a reset waited to wipe the old data; what waited is lost. Count"};

const char* stageName(GWLResetProgress::Stage stage) {
  using Stage = GWLResetProgress::Stage;
  switch (stage) {
    case Stage::kNone: return "none";
    case Stage::kRecorded: return "recorded";
    case Stage::kWipeFailed: return "wipe failed";
    case Stage::kWiped: return "wiped";
    case Stage::kInForce: return "in force";
    case Stage::kSettled: return "settled";
  }
  return "?";
}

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

bool GWLPlatformAppIDChanged(const std::optional<std::string>& current, const std::optional<std::string>& persisted) {
  return current && !current->empty() && persisted && !persisted->empty() && *current != *persisted;
}

GWLResetStartDecision GWLDecideResetAtStart(const GWLResetStartFacts& facts) {
  using Kind = GWLResetStartDecision::Kind;
  GWLResetStartDecision decision;
  // A reset keeps what it already did: settings that hold its ID, and a
  // database it made (which holds only what was logged after it).
  auto finish = [&](const std::optional<std::string>& id, bool fromRecord) {
    decision.kind = Kind::kFinish;
    decision.appInstanceID = id;
    decision.fromRecord = fromRecord;
    decision.clearSettings = !id || facts.settingsID != id;
    decision.deleteDatabase = !id || facts.databaseRecord != id;
  };
  if (!facts.records.empty()) {
    // Several records (a kill while a reset renamed the one before it): the
    // mark, written before the record, names the newest.
    const auto named = std::find(facts.records.begin(), facts.records.end(), facts.markID);
    finish(facts.markID && named != facts.records.end() ? *named : facts.records.front(), true);
    return decision;
  }
  if (facts.markCount >= 1 && facts.markCount <= kGWLMaxResetRetryCount) {
    finish(facts.markID, false);
    if (!decision.clearSettings && !decision.deleteDatabase) {
      // The mark reached the disk after its reset had finished.
      decision.kind = Kind::kMarkOutlived;
    }
    return decision;
  }
  if (facts.appIDChanged) {
    decision.kind = Kind::kWipeForNewAppID;
    decision.clearSettings = true;
    decision.deleteDatabase = true;
  }
  return decision;
}

GWLResetProgress::GWLResetProgress(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), monitor_(dependencies_.monitor) {
  if (dependencies_.settingsFileName.empty()) dependencies_.settingsFileName = kGWLPersistedConfigSuiteName;
}

// ---------------------------------------------------------------------------
// The mark

int64_t GWLResetProgress::retryCount() const {
  return dependencies_.suite ? dependencies_.suite->integerForKey(kGWLResetRetryCountKey) : 0;
}

void GWLResetProgress::setRetryCountLocked(int64_t count) {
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

void GWLResetProgress::setNeedsFirstOpenLocked(bool need) {
  if (dependencies_.suite) dependencies_.suite->setBool(need, kGWLNeedFirstOpenAfterResetKey);
}

void GWLResetProgress::removeNeedsFirstOpen() {
  platform::MutexLock lock(mutex_);
  if (dependencies_.suite) dependencies_.suite->removeObjectForKey(kGWLNeedFirstOpenAfterResetKey);
}

std::optional<std::string> GWLResetProgress::appInstanceIDAfterReset() const {
  if (!dependencies_.suite) return std::nullopt;
  auto stored = dependencies_.suite->stringForKey(kGWLAppInstanceIDAfterResetKey);
  if (!stored || stored->empty()) return std::nullopt;
  return checkedID(stored, kGWLAppInstanceIDAfterResetKey);
}

void GWLResetProgress::setAppInstanceIDAfterResetLocked(const std::optional<std::string>& appInstanceID) {
  if (!dependencies_.suite) return;
  dependencies_.suite->setObject(appInstanceID ? platform::Object(*appInstanceID) : platform::Object(),
                                 kGWLAppInstanceIDAfterResetKey);
}

bool GWLResetProgress::markAsksForWipe() const {
  const int64_t count = retryCount();
  return count >= 1 && count <= kGWLMaxResetRetryCount;
}

void GWLResetProgress::synchronizeMarkLocked() {
  if (dependencies_.suite) (void)dependencies_.suite->synchronize();  // reports its own failure
}

void GWLResetProgress::raiseMarkLocked() {
  setRetryCountLocked(retryCount() + 1);
  setNeedsFirstOpenLocked(true);
}

void GWLResetProgress::removeMarkLocked(const std::optional<std::string>& ownID, bool anyID) {
  if (!dependencies_.suite) return;
  setRetryCountLocked(0);
  const auto markID = dependencies_.suite->stringForKey(kGWLAppInstanceIDAfterResetKey);
  if (markID && (anyID || markID == ownID)) {
    dependencies_.suite->removeObjectForKey(kGWLAppInstanceIDAfterResetKey);
  }
  synchronizeMarkLocked();
}

void GWLResetProgress::markRequestWithoutID() {
  platform::MutexLock lock(mutex_);
  raiseMarkLocked();
  synchronizeMarkLocked();  // the raised count stays, on disk when the disk allows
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

std::string GWLResetProgress::settingsPath() const { return GWLMeasurementPlistPath(dependencies_.settingsFileName); }

std::vector<GWLResetProgress::RecordFile> GWLResetProgress::recordsOnDisk() {
  std::vector<RecordFile> records;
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
  std::sort(records.begin(), records.end(), [](const RecordFile& a, const RecordFile& b) { return a.path < b.path; });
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
  // Each way needs less than the one before it fails for: the record of an
  // unfinished earlier reset becomes this one's (the newer reset wins, and
  // the disk never holds neither), else the file made in advance, else a new
  // empty file (an inode), else the settings file, which the reset wipes
  // anyway (a rename needs neither space nor an inode).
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
  if (!recorded && fs::is_regular_file(settingsPath(), ec)) {
    recorded = platform::renameFileDurably(settingsPath(), target, &failure);
  }
  if (!recorded) {
    platform::setError(error, failure);
    return false;
  }
  // A record made from a file with content (the settings, or a spare an
  // earlier record left) keeps nothing of it: emptied in place, which needs
  // no space. Should a kill come first, the record is emptied when it goes
  // back to being the spare.
  if (fs::file_size(target, ec) > 0) (void)platform::emptyFileDurably(target, nullptr);
  return true;
}

bool GWLResetProgress::recordToSpareLocked(const std::optional<std::string>& appInstanceID) {
  const std::string path = recordPath(appInstanceID);
  std::error_code ec;
  if (fs::file_size(path, ec) > 0 && !platform::emptyFileDurably(path, nullptr)) {
    // Shared with another name, or unwritable: it cannot be the spare.
    return fs::remove(path, ec) || !fs::exists(path, ec);
  }
  platform::Error ignored;
  return platform::renameFileDurably(path, sparePath(), &ignored);
}

void GWLResetProgress::prepareSpare() {
  platform::MutexLock lock(mutex_);
  std::error_code ec;
  if (fs::exists(sparePath(), ec)) return;
  if (directory().empty() || !fs::exists(directory(), ec)) return;
  (void)platform::createEmptyFileDurably(sparePath(), nullptr);  // no inode: the next reset has other ways
}

// ---------------------------------------------------------------------------
// Stages

void GWLResetProgress::enter(Stage stage) {
  stage_ = stage;
  updateHolds();
  checkInvariants();
}

void GWLResetProgress::updateHolds() {
  const bool underWay = stage_ == Stage::kRecorded || stage_ == Stage::kWipeFailed || stage_ == Stage::kWiped ||
                        stage_ == Stage::kInForce;
  const bool held = stage_ == Stage::kRecorded || stage_ == Stage::kWipeFailed || stage_ == Stage::kWiped ||
                    (underWay && reset_.record == Record::kMissing);
  holdsUploads_.store(held, std::memory_order_release);
  // Calls wait while the wipe fails; while a newer reset over a failing one
  // waits for its own attempt, what arrives meanwhile is taken (and dropped).
  holdsCalls_.store(stage_ == Stage::kWipeFailed || (stage_ == Stage::kRecorded && wipeFailing_),
                    std::memory_order_release);
}

void GWLResetProgress::checkInvariants() const {
  // In every build, the release build the crash drills run included: a
  // handful of comparisons, made on a transition under the lock it holds
  // anyway (never on the logging path). A broken invariant ends the process
  // rather than carry a reset on from a state that does not agree with
  // itself; the record on disk has the next start finish the reset.
  const char* broken = nullptr;
  const bool wipedOrFailing = stage_ == Stage::kWipeFailed || stage_ == Stage::kWiped || stage_ == Stage::kInForce;
  if (stage_ != Stage::kNone && generation_ == 0) {
    broken = "a reset under way without a ticket";
  } else if (!held_.empty() && !wipedOrFailing) {
    broken = "calls wait while no wipe fails";
  } else if (dropped_ > 0 && !wipedOrFailing && !wipeFailing_) {
    broken = "calls counted as dropped outside a failing wipe's episode";
  } else if (stage_ == Stage::kWipeFailed && !wipeFailing_) {
    broken = "a failed wipe outside its episode";
  } else if ((stage_ == Stage::kInForce || stage_ == Stage::kSettled || stage_ == Stage::kWiped) && wipeFailing_) {
    broken = "the wipe's episode open after the wipe";
  } else if (stage_ == Stage::kSettled && (reset_.record != Record::kNotNeeded || !reset_.markRemoved)) {
    broken = "settled with its record or its mark left";
  } else if (stage_ == Stage::kNone && reset_.record == Record::kOnDisk) {
    broken = "a record on disk with no reset under way";
  } else if (holdsUploads_.load(std::memory_order_relaxed) !=
             (stage_ == Stage::kRecorded || stage_ == Stage::kWipeFailed || stage_ == Stage::kWiped ||
              (stage_ == Stage::kInForce && reset_.record == Record::kMissing))) {
    broken = "uploads held against the stage";
  }
  if (broken) {
    std::fprintf(stderr, "GWLResetProgress: %s (stage %s)\n", broken, stageName(stage_));
    std::abort();
  }
}

GWLResetProgress::Stage GWLResetProgress::stage() const {
  platform::MutexLock lock(mutex_);
  return stage_;
}

std::optional<std::string> GWLResetProgress::appInstanceID() const {
  platform::MutexLock lock(mutex_);
  return reset_.appInstanceID;
}

bool GWLResetProgress::isNewest(GWLResetTicket ticket) const {
  platform::MutexLock lock(mutex_);
  return ticket.generation == generation_;
}

size_t GWLResetProgress::heldCalls() const {
  platform::MutexLock lock(mutex_);
  return held_.size();
}

std::optional<std::string> GWLResetProgress::databaseMadeBy() const {
  platform::MutexLock lock(mutex_);
  // Before the wipe, a database opened afresh (some old files gone, others
  // not) is no part of the reset: the wipe's retry replaces it.
  if (stage_ != Stage::kWiped && stage_ != Stage::kInForce) return std::nullopt;
  return reset_.appInstanceID;
}

GWLResetProgress::Begun GWLResetProgress::begin(const std::optional<std::string>& appInstanceID) {
  platform::Error error;
  Begun begun;
  std::deque<std::function<void()>> dropped;
  {
    // The mark, then the record, under the lock that orders the resets: a
    // settle of the reset this one takes over from can no longer remove the
    // count raised here, and at every moment the disk holds the record of
    // this reset or of the one before it.
    platform::MutexLock lock(mutex_);
    raiseMarkLocked();
    // The mark names this reset, or none: an earlier reset's ID must not
    // come back once this one is done.
    setAppInstanceIDAfterResetLocked(appInstanceID);
    synchronizeMarkLocked();  // on disk when the disk allows
    ++generation_;
    reset_ = Reset{appInstanceID, true, true, Record::kMissing};
    begun.ticket = GWLResetTicket{generation_};
    begun.recorded = recordLocked(appInstanceID, &error);
    reset_.record = begun.recorded ? Record::kOnDisk : Record::kMissing;
    // What waited for an earlier reset's wipe was logged before this one,
    // which wipes it: it goes. The count dropped past the bound stays with
    // the episode, which goes on through this reset's wipe, and is reported
    // once when it ends.
    dropped = std::exchange(held_, {});
    enter(Stage::kRecorded);
  }
  if (!begun.recorded) GWLLogReport(*monitor_, kResetNotRecordedReport, error);
  return begun;
}

GWLResetStartFacts GWLResetProgress::factsAtStart(const std::optional<std::string>& settingsID, bool appIDChanged) {
  GWLResetStartFacts facts;
  facts.databaseRecord = checkedID(GWLDatabase::resetAppInstanceIDInDatabaseNamed(dependencies_.databaseName),
                                   "app_metadata.reset_app_instance_id");
  {
    platform::MutexLock lock(mutex_);
    for (const auto& record : recordsOnDisk()) facts.records.push_back(record.appInstanceID);
  }
  facts.markCount = retryCount();
  facts.markID = appInstanceIDAfterReset();
  facts.settingsID = settingsID;
  facts.appIDChanged = appIDChanged;
  return facts;
}

bool GWLResetProgress::resume(const GWLResetStartDecision& decision, GWLResetTicket* ticket) {
  using Kind = GWLResetStartDecision::Kind;
  if (decision.kind == Kind::kNone) return false;
  platform::MutexLock lock(mutex_);
  // A reset of this process whose wipe has not happened goes on as it is;
  // one whose ID is in force gives way to what the disk now asks for.
  if (stage_ == Stage::kRecorded || stage_ == Stage::kWipeFailed || stage_ == Stage::kWiped) return false;
  if (decision.kind == Kind::kMarkOutlived) {
    removeMarkLocked(decision.appInstanceID, false);
    return true;
  }
  if (!decision.fromRecord) {
    // The raised count is on disk before the wipe, and removed only once the
    // wiped settings are: a kill at any moment leaves a wipe that is finished
    // or one the next start does again (up to the count's limit).
    setRetryCountLocked(retryCount() + 1);
    synchronizeMarkLocked();
  }
  ++generation_;
  reset_ = Reset{decision.appInstanceID, decision.clearSettings, decision.deleteDatabase,
                 decision.fromRecord ? Record::kOnDisk : Record::kNotNeeded};
  reset_.fromRecord = decision.fromRecord;
  enter(Stage::kRecorded);
  *ticket = GWLResetTicket{generation_};
  return true;
}

void GWLResetProgress::adoptIDAfterReset(GWLPersistedConfig& settings) {
  {
    platform::MutexLock lock(mutex_);
    if (stage_ != Stage::kNone && stage_ != Stage::kSettled) return;  // the reset under way removes it when settled
  }
  auto afterReset = appInstanceIDAfterReset();
  if (!afterReset) return;
  settings.setAppInstanceID(afterReset);  // written through
  // The settings hold it on disk before the mark forgets it.
  if (!settings.synchronizeNow()) return;
  platform::MutexLock lock(mutex_);
  if (stage_ != Stage::kNone && stage_ != Stage::kSettled) return;  // a reset begun meanwhile names its own
  setAppInstanceIDAfterResetLocked(std::nullopt);
  synchronizeMarkLocked();
}

std::optional<GWLResetProgress::StepStart> GWLResetProgress::startStep(std::initializer_list<Stage> from) const {
  platform::MutexLock lock(mutex_);
  if (std::find(from.begin(), from.end(), stage_) == from.end()) return std::nullopt;
  return StepStart{reset_, generation_, wipeFailing_};
}

bool GWLResetProgress::wipe(GWLResetSteps& steps) {
  const auto start = startStep({Stage::kRecorded, Stage::kWipeFailed});
  if (!start) return false;
  const Reset& reset = start->reset;
  const bool deleted = !reset.deleteDatabase || steps.deleteOldDatabase(reset.appInstanceID, !start->failing);
  bool recovered = false;
  {
    platform::MutexLock lock(mutex_);
    if (start->generation != generation_ || (stage_ != Stage::kRecorded && stage_ != Stage::kWipeFailed)) {
      // A newer reset took over while the files were being deleted. When
      // they stayed, the failure was reported (or not, as the episode
      // asked): the episode is open all the same, and the newer reset's own
      // attempt, which meets the same files, goes on in it without a
      // second report.
      if (!deleted && (stage_ == Stage::kRecorded || stage_ == Stage::kWipeFailed) && !wipeFailing_) {
        wipeFailing_ = true;
        updateHolds();
        checkInvariants();
      }
      return false;
    }
    if (!deleted) {
      // Tried again each second; what the app logs meanwhile waits.
      wipeFailing_ = true;
      enter(Stage::kWipeFailed);
      return false;
    }
    recovered = std::exchange(wipeFailing_, false);
    enter(Stage::kWiped);
  }
  if (recovered) GWLLogReport(*monitor_, kWipeSucceededReport, reset.appInstanceID.value_or(""));
  return true;
}

bool GWLResetProgress::putInForce(GWLResetSteps& steps) {
  const auto start = startStep({Stage::kWiped});
  if (!start) return false;
  const Reset& reset = start->reset;
  const uint64_t generation = start->generation;
  if (reset.clearSettings) steps.settingsWillClear();
  {
    platform::MutexLock lock(mutex_);
    if (stage_ != Stage::kWiped || generation != generation_) return false;
    // Cleared and given the reset's ID in one step, before anything can read
    // them without an ID (and draw one of its own): written through.
    if (GWLPersistedConfig* settings = steps.resetSettings()) {
      if (reset.clearSettings) {
        settings->clearValuesTakingAppInstanceID(reset.appInstanceID);
      } else if (settings->appInstanceID() != reset.appInstanceID) {
        settings->setAppInstanceID(reset.appInstanceID);
      }
    }
    enter(Stage::kInForce);
  }
  steps.resetInForce(GWLResetTicket{generation}, reset.appInstanceID, reset.clearSettings);
  runHeldCalls();
  return true;
}

bool GWLResetProgress::settle(GWLResetSteps& steps) {
  std::optional<std::string> id;
  uint64_t generation;
  {
    platform::MutexLock lock(mutex_);
    if (stage_ != Stage::kInForce) return false;
    generation = generation_;
    if (reset_.record == Record::kMissing) {
      if (!recordLocked(reset_.appInstanceID, nullptr)) return false;
      reset_.record = Record::kOnDisk;
      updateHolds();
    }
    id = reset_.appInstanceID;
  }
  if (!steps.writeSettingsNow()) return false;
  // The old data is gone and the settings hold the reset's ID on disk: the
  // mark has nothing left to ask for. A kill before its removal reaches the
  // disk leaves the record, which the next start finishes changing nothing,
  // or a mark that outlived its reset, which wipes nothing. Only while this
  // reset is the newest: a newer one raised the count, and owns it.
  {
    platform::MutexLock lock(mutex_);
    if (stage_ != Stage::kInForce || generation != generation_) return false;
    if (!reset_.markRemoved) removeMarkLocked(reset_.appInstanceID, reset_.fromRecord);
    reset_.markRemoved = true;
  }
  if (!steps.newDatabaseMade()) return false;
  platform::MutexLock lock(mutex_);
  if (stage_ != Stage::kInForce || generation != generation_) return false;
  if (reset_.record == Record::kOnDisk && !recordToSpareLocked(id)) return false;
  reset_.record = Record::kNotNeeded;
  enter(Stage::kSettled);
  return true;
}

bool GWLResetProgress::abandon(GWLResetTicket ticket) {
  platform::MutexLock lock(mutex_);
  if (stage_ != Stage::kRecorded || ticket.generation != generation_) return false;
  if (reset_.record == Record::kOnDisk) (void)recordToSpareLocked(reset_.appInstanceID);
  reset_.record = Record::kNotNeeded;
  enter(Stage::kNone);
  return true;
}

GWLResetOutcome GWLResetProgress::advance(GWLResetSteps& steps, GWLResetTicket ticket) {
  const uint64_t generation = ticket.generation;
  {
    platform::MutexLock lock(mutex_);
    if (generation != generation_) return GWLResetOutcome::kSuperseded;
  }
  bool wiped = true;
  switch (stage()) {
    case Stage::kNone:
    case Stage::kSettled:
      break;
    case Stage::kRecorded:
    case Stage::kWipeFailed:
      if (!wipe(steps)) {
        wiped = false;
        break;
      }
      [[fallthrough]];
    case Stage::kWiped:
      if (!putInForce(steps)) {
        wiped = false;
        break;
      }
      [[fallthrough]];
    case Stage::kInForce:
      (void)settle(steps);  // what it could not do yet is tried again
      break;
  }
  platform::MutexLock lock(mutex_);
  if (generation != generation_) return GWLResetOutcome::kSuperseded;
  if (wiped) return GWLResetOutcome::kWiped;
  return stage_ == Stage::kInForce || stage_ == Stage::kSettled ? GWLResetOutcome::kWiped
                                                                : GWLResetOutcome::kWipeFailed;
}

bool GWLResetProgress::retry(GWLResetSteps& steps) {
  GWLResetTicket underWay;
  {
    platform::MutexLock lock(mutex_);
    if (stage_ == Stage::kRecorded) return false;  // the reset's own attempt comes first
    underWay = GWLResetTicket{generation_};
  }
  (void)advance(steps, underWay);
  const Stage now = stage();
  return now == Stage::kNone || now == Stage::kSettled;
}

bool GWLResetProgress::holdUntilWiped(std::function<void()> call) {
  if (!holdsCalls_.load(std::memory_order_acquire)) return false;
  platform::MutexLock lock(mutex_);
  if (stage_ == Stage::kRecorded && wipeFailing_) return true;  // logged before this reset, which wipes it
  if (stage_ != Stage::kWipeFailed) return false;
  if (held_.size() >= kGWLMaxCallsHeldByReset) {
    ++dropped_;
    return true;
  }
  held_.push_back(std::move(call));
  return true;
}

std::deque<std::function<void()>> GWLResetProgress::takeHeldLocked(int64_t* dropped) {
  *dropped = std::exchange(dropped_, 0);
  return std::exchange(held_, {});
}

void GWLResetProgress::runHeldCalls() {
  // In order, each taken under the lock and run outside it (a call may log,
  // and a newer reset may begin meanwhile: what is left then goes).
  for (;;) {
    std::function<void()> call;
    int64_t dropped = 0;
    {
      platform::MutexLock lock(mutex_);
      if (held_.empty()) {
        dropped = std::exchange(dropped_, 0);
        checkInvariants();
      } else {
        call = std::move(held_.front());
        held_.pop_front();
      }
    }
    if (!call) {
      if (dropped > 0) GWLLogReport(*monitor_, kHeldCallsDroppedReport, dropped);
      return;
    }
    call();
  }
}

int64_t GWLResetProgress::abandonHeldCalls() {
  std::deque<std::function<void()>> lost;
  int64_t dropped = 0;
  {
    platform::MutexLock lock(mutex_);
    lost = takeHeldLocked(&dropped);
    checkInvariants();
  }
  const int64_t count = static_cast<int64_t>(lost.size()) + dropped;
  if (count > 0) GWLLogReport(*monitor_, kHeldCallsLostAtExitReport, count);
  return count;
}

std::optional<std::string> GWLResetProgress::checkedID(const std::optional<std::string>& text,
                                                       const char* where) const {
  if (!text) return std::nullopt;
  if (GWLHasAppInstanceIDForm(*text)) return text;
  const unsigned bit = placeBit(where);
  if ((reportedDamage_.fetch_or(bit) & bit) == 0) GWLLogReport(*monitor_, kDamagedIDReport, where, shortened(*text));
  return std::nullopt;
}
