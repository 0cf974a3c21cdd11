// GWLResetProgress — a reset of the analytics data (the one request by which
// a person asks to be unlinked) carried from the call to its end by one
// object that knows where it stands.
//
// The stages of the reset under way (stage()):
//
//   kNone      no reset under way in this process
//   kRecorded  asked for (begin, on the caller's thread, before
//              resetAnalyticsData returns), or found unfinished by the start
//              (resume): its intent is on disk (the record file, else the
//              mark) and the old data is not gone yet. Uploads are held, and
//              what is logged meanwhile waits in memory (holdUntilWiped).
//   kWiped     the old database's files are deleted
//   kInForce   the settings were cleared and took the reset's ID in one step:
//              what is logged from here on is stored, and sent, under it;
//              what waited is handed on, in the order it came
//   kSettled   the settings are on disk and the new database is made: the
//              record file is the spare again and the mark is removed
//
// Each step refuses a call out of order (it answers false and changes
// nothing): wipe runs from kRecorded, putInForce from kWiped, settle from
// kInForce, abandon only before anything was wiped. advance() runs what
// comes next as far as it goes. A wipe that fails (the old files cannot be
// deleted) stays kRecorded and is tried again, by the engine every second and
// at the next use (holdUntilWiped), until it succeeds in the same process. A
// newer reset (begin) takes over from one under way at any stage; a step of
// the older one that was running meanwhile is refused once it returns.
//
// The work is the engine's (GWLResetSteps); the writes that record a reset
// are made here and nowhere else: the mark (the entry class's suite keys),
// the record file, the settings' ID a reset sets
// (GWLPersistedConfig::clearValuesTakingAppInstanceID, or its setter at
// start), and the ID the database records as the reset that made it (handed
// to GWLResetSteps::deleteOldDatabase, and to the start's opening as
// databaseMadeBy()).
//
// The record file "<database>.reset-<ID>" (kGWLResetRecordWithoutID for a
// reset while analytics storage is denied) lies beside the database. It is
// made by a step that needs no free space and no new inode: the record of an
// earlier unfinished reset, else the file made in advance at each start
// (".reset-spare"), is renamed to it; failing both, an empty file is
// created; failing that too (no inode left), the settings file itself, which
// the reset wipes anyway, is renamed to it. A record that came from a file
// with content is emptied before the call returns. Only a directory that
// takes no change at all leaves the reset without a record (23059): the
// uploads then wait for it, tried again each second.
//
// The start decides in one pure function (GWLDecideResetAtStart) from what
// lies on disk: the record files, the mark, the settings' ID and the
// database's record. Only IDs of the form the library draws them in (32
// upper-case hexadecimal characters) are read back; any other stored text is
// reported once per place and ignored.
//
// Threads: begin on any thread; the rest on the engine's worker queue. The
// stage, the record and what is known of them are guarded by a mutex; the
// upload hold is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/foundation/storage/GWLDatabase.h"
#include "platform/util/Mutex.h"

class GWLMonitor;
class GWLPersistedConfig;
class GWLUserDefaults;

// Keys of the entry class's suite "GWLAnalyticsSuiteName" that belong to resets.
inline constexpr const char* kGWLResetRetryCountKey = "reset_retry_count";
inline constexpr const char* kGWLNeedFirstOpenAfterResetKey = "need_first_open_after_reset";
inline constexpr const char* kGWLAppInstanceIDAfterResetKey = "app_instance_id_after_reset";
// A reset that did not finish is done again at start while its count lies in 1 to 9.
inline constexpr int64_t kGWLMaxResetRetryCount = 9;
// The record file of a reset is the database's name with this and the reset's
// ID (or kGWLResetRecordWithoutID for a reset while analytics storage is
// denied); the file made in advance ends in kGWLResetRecordSpare.
inline constexpr const char* kGWLResetRecordInfix = ".reset-";
inline constexpr const char* kGWLResetRecordWithoutID = "none";
inline constexpr const char* kGWLResetRecordSpare = "spare";
// The most calls that wait for a reset's wipe; past it a call is dropped and
// counted (23256, once per reset). An app event that waits also keeps its
// place in the bound on waiting events (GWLEventBacklog), which is the same.
inline constexpr size_t kGWLMaxCallsHeldByReset = 10000;

// Whether `text` has the form the library draws app instance IDs in.
bool GWLHasAppInstanceIDForm(std::string_view text);

// What a start finds on disk about resets, before the database opens.
struct GWLResetStartFacts {
  // The IDs of the reset record files, in name order (none: a reset without one).
  std::vector<std::optional<std::string>> records;
  // The mark: the suite's count and ID (the ID only when of the library's form).
  int64_t markCount = 0;
  std::optional<std::string> markID;
  // The settings' app instance ID.
  std::optional<std::string> settingsID;
  // The reset that made the database file (none when it records none).
  std::optional<std::string> databaseRecord;
  // Both platform app IDs are non-empty and differ.
  bool appIDChanged = false;
};

// What a start does about resets.
struct GWLResetStartDecision {
  enum class Kind {
    kNone,
    // A reset that did not finish: finished now, under `appInstanceID`.
    kFinish,
    // The mark outlived its reset (the settings hold its ID and the database
    // was made by it): the mark goes, nothing is wiped.
    kMarkOutlived,
    // The platform app ID changed: everything goes, under no reset's ID.
    kWipeForNewAppID,
  };
  Kind kind = Kind::kNone;
  std::optional<std::string> appInstanceID;
  // Found by its record file (else by the mark, which is raised before the wipe).
  bool fromRecord = false;
  // The settings do not hold the reset's ID yet: they are cleared.
  bool clearSettings = false;
  // The database was not made by the reset: its files are deleted.
  bool deleteDatabase = false;
  bool operator==(const GWLResetStartDecision&) const = default;
};

// The start's decision: a record file finishes its reset (the first, in name
// order), else a mark of count 1 to 9 does (unless it outlived its reset),
// else a new platform app ID wipes everything. A reset keeps what it already
// did: settings that hold its ID, a database it made (which holds only what
// was logged since). Pure: it reads nothing but `facts`.
GWLResetStartDecision GWLDecideResetAtStart(const GWLResetStartFacts& facts);

// Whether the platform app ID changed: both are non-empty and differ.
bool GWLPlatformAppIDChanged(const std::optional<std::string>& current, const std::optional<std::string>& persisted);

// The work of a reset, which the engine does (on its worker queue) when the
// reset's progress asks for it.
class GWLResetSteps {
 public:
  virtual ~GWLResetSteps() = default;
  // Deletes the old database's files; where a store is open on them it is
  // closed first and the new database, recording `madeBy`, made in their
  // place (a full disk: made at its next use). True once the old files are gone.
  virtual bool deleteOldDatabase(const std::optional<std::string>& madeBy) = 0;
  // The settings a reset clears and gives its ID; null: none.
  virtual GWLPersistedConfig* resetSettings() = 0;
  // Just before the settings are cleared: what the engine keeps of them
  // elsewhere goes too (the samples, ad personalisation, conversion contexts).
  virtual void settingsWillClear() = 0;
  // The old data is gone and the reset's ID in force (`settingsCleared`: the
  // settings were cleared now): the components that start afresh are made,
  // and what a reset on request does next is done.
  virtual void resetInForce(const std::optional<std::string>& appInstanceID, bool settingsCleared) = 0;
  // Writes the settings now; whether they are on disk.
  virtual bool writeSettingsNow() = 0;
  // Whether the reset's new database is made (tried again when it is not).
  virtual bool newDatabaseMade() = 0;
};

class GWLResetProgress {
 public:
  enum class Stage { kNone, kRecorded, kWiped, kInForce, kSettled };

  struct Dependencies {
    // Where the mark lives (the entry class's suite); none: no mark is kept.
    std::shared_ptr<GWLUserDefaults> suite;
    std::shared_ptr<GWLMonitor> monitor;  // where its reports go (required)
    // The record files lie beside this database in the library's directory.
    std::string databaseName = kGWLDatabaseFileName;
    // The settings' file in that directory (a property list of this name):
    // what a record is made from when nothing else can be.
    std::string settingsFileName;
  };

  explicit GWLResetProgress(Dependencies dependencies);
  GWLResetProgress(const GWLResetProgress&) = delete;
  GWLResetProgress& operator=(const GWLResetProgress&) = delete;

  // ---- the mark: the entry class's suite ----
  int64_t retryCount() const;
  // A count of 0 or less removes the key.
  void setRetryCount(int64_t count);
  bool needsFirstOpen() const;
  void setNeedsFirstOpen(bool need);
  void removeNeedsFirstOpen();
  // The ID the last reset chose, when one of the library's form is stored.
  std::optional<std::string> appInstanceIDAfterReset() const;
  void setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID);
  // Writes the suite now (a failure is reported by the suite, and the write
  // stays pending there).
  void synchronizeMark();
  // The reset of `appInstanceID` finished: its count goes, and its ID when
  // the mark holds that one.
  void removeMarkOf(const std::optional<std::string>& appInstanceID);
  // Whether the mark asks the start for a wipe (a count of 1 to 9).
  bool markAsksForWipe() const;

  // ---- a reset asked for (any thread) ----
  // Writes the mark now and records the reset's intent on disk, entering
  // kRecorded (over a reset under way, which this one takes over). False
  // (reported, 23059) when the record file could not be made: the uploads
  // then also wait for it, tried again as the reset advances.
  bool begin(const std::optional<std::string>& appInstanceID);

  // ---- the start (worker queue, before the database opens) ----
  // What lies on disk; `settingsID`: the settings' app instance ID.
  GWLResetStartFacts factsAtStart(const std::optional<std::string>& settingsID, bool appIDChanged);
  // Takes up the start's decision: a reset to finish or a wipe enters
  // kRecorded (the mark raised and written first when the decision did not
  // come from a record); a mark that outlived its reset is removed. False
  // (nothing changes) while a reset under way has not wiped yet, or when
  // nothing is to be done.
  bool resume(const GWLResetStartDecision& decision);
  // The reset whose database a start opening afresh makes (its record): the
  // one under way once its wipe is done; none before it.
  std::optional<std::string> databaseMadeBy() const;
  // The mark's ID left without a reset under way (a count the start no
  // longer acts on): the settings take it, and once that is on disk the mark
  // forgets it.
  void adoptIDAfterReset(GWLPersistedConfig& settings);
  // Makes the file the next reset renames into its record, when missing.
  void prepareSpare();

  // ---- the steps (worker queue), each refusing a call out of order ----
  // kRecorded -> kWiped: the old database's files go (when the reset has any to delete).
  bool wipe(GWLResetSteps& steps);
  // kWiped -> kInForce: the settings cleared, taking the reset's ID, in one
  // step; then the engine's follow-ups, then what waited.
  bool putInForce(GWLResetSteps& steps);
  // kInForce -> kSettled: once the record and the settings are on disk the
  // mark goes; once the new database is made too, the record becomes the
  // spare again.
  bool settle(GWLResetSteps& steps);
  // kRecorded -> kNone: a reset refused before anything was wiped.
  bool abandon(const std::optional<std::string>& appInstanceID);
  // Runs the steps that come next; true when nothing is left to do (kNone or
  // kSettled). The reset's own first attempt: the engine's reset block, or
  // the start that took it up.
  bool advance(GWLResetSteps& steps);
  // The same for the tries after it (the engine's timer, the next use):
  // nothing before the reset's own first attempt has run, so that what was
  // logged before the reset and still waits on the worker queue meets the
  // old data, which the wipe then removes.
  bool retry(GWLResetSteps& steps);
  // The engine that does the steps at the next use (holdUntilWiped).
  void attach(std::weak_ptr<GWLResetSteps> steps);
  // At the next use of the data, once the reset's wipe was tried and failed:
  // it is tried again; when it still fails, `call` waits (true: taken, it
  // runs once the reset is in force, after what waited before it) or, past
  // kGWLMaxCallsHeldByReset, is dropped (true, counted). False: nothing
  // waits, the caller goes on. A newer reset drops what waited (it would
  // wipe it). Worker queue.
  bool holdUntilWiped(std::function<void()> call);

  // ---- where it stands (any thread) ----
  Stage stage() const;
  // The reset under way (or the last one, settled); none before any.
  std::optional<std::string> appInstanceID() const;
  // Whether calls wait for the wipe (holdUntilWiped would take one): one read.
  bool holdsCalls() const { return holdsCalls_.load(std::memory_order_acquire); }
  // Whether uploads must wait: a reset has not wiped the old data yet, or
  // its record is not on disk yet.
  bool holdsUploads() const { return holdsUploads_.load(std::memory_order_acquire); }

 private:
  // Where the reset's record is.
  enum class Record { kNotNeeded, kOnDisk, kMissing };
  struct Reset {
    std::optional<std::string> appInstanceID;
    bool clearSettings = true;
    bool deleteDatabase = true;
    Record record = Record::kNotNeeded;
    bool markRemoved = false;
  };

  // What a step starts from: the reset under way, when it stands at `from`,
  // and its generation (checked again before the step changes the stage).
  struct StepStart {
    Reset reset;
    uint64_t generation = 0;
  };
  std::optional<StepStart> startStep(Stage from) const;

  std::string directory() const;
  std::string recordPath(const std::optional<std::string>& appInstanceID) const;
  std::string sparePath() const;
  std::string settingsPath() const;
  struct RecordFile {
    std::string path;
    std::optional<std::string> appInstanceID;
  };
  // The record files on disk, with their IDs; damaged names are reported and removed.
  std::vector<RecordFile> recordsOnDisk() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  bool recordLocked(const std::optional<std::string>& appInstanceID, platform::Error* error)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The record file goes back to being the spare; false when it could not.
  bool recordToSpareLocked(const std::optional<std::string>& appInstanceID) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void enter(Stage stage) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void updateUploadHold() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Hands on what waited for the wipe (worker queue, no lock held).
  void runHeldCalls();
  // `text` read back from `where`, when it has the library's form; any other
  // text is reported, once per place and process.
  std::optional<std::string> checkedID(const std::optional<std::string>& text, const char* where) const;

  Dependencies dependencies_;
  std::shared_ptr<GWLMonitor> monitor_;
  mutable platform::Mutex mutex_;
  Stage stage_ ABSL_GUARDED_BY(mutex_) = Stage::kNone;
  Reset reset_ ABSL_GUARDED_BY(mutex_);
  // Raised by each begin: a step of the reset it took over from is refused.
  uint64_t generation_ ABSL_GUARDED_BY(mutex_) = 0;
  std::atomic<bool> holdsUploads_{false};
  // The reset's own first attempt at its wipe has run (its generation's).
  bool attempted_ ABSL_GUARDED_BY(mutex_) = false;
  // That attempt failed and the wipe has not happened yet: calls wait (read
  // before the lock on each use).
  std::atomic<bool> holdsCalls_{false};
  // What waits for the wipe, and how much was dropped past the bound (worker queue).
  std::deque<std::function<void()>> held_ ABSL_GUARDED_BY(mutex_);
  int64_t dropped_ ABSL_GUARDED_BY(mutex_) = 0;
  std::weak_ptr<GWLResetSteps> steps_ ABSL_GUARDED_BY(mutex_);
  // Places whose damaged ID was reported (one bit each).
  mutable std::atomic<unsigned> reportedDamage_{0};
};
