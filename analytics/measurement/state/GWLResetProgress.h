// GWLResetProgress — a reset of the analytics data (the one request by which
// a person asks to be unlinked) carried from the call to its end by one
// object that knows where it stands, and in which order the resets were
// asked for.
//
// The stages of the reset under way (stage()):
//
//   kNone        no reset under way in this process
//   kRecorded    asked for (begin, on the caller's thread, before
//                resetAnalyticsData returns), or found unfinished by the
//                start (resume): its intent is on disk (the record file, and
//                the mark) and the old data is not gone yet. Uploads are held.
//   kWipeFailed  its wipe was tried and the old files could not all be
//                deleted: tried again every second (retry) until it succeeds
//                in the same process. The app's calls that reach the worker
//                queue meanwhile wait in memory (holdUntilWiped).
//   kWiped       the old database's files are deleted
//   kInForce     the settings were cleared and took the reset's ID in one step:
//                what is logged from here on is stored, and sent, under it;
//                what waited is handed on, in the order it came
//   kSettled     the settings are on disk and the new database is made: the
//                record file is the spare again and the mark is removed
//
// Each step refuses a call out of order (it answers false and changes
// nothing): wipe runs from kRecorded or kWipeFailed, putInForce from kWiped,
// settle from kInForce, abandon only before anything was wiped. Every
// transition checks the machine's invariants, in every build (a broken one
// aborts, naming it).
//
// The order of requests: begin hands back the reset's ticket, its place in
// that order. The reset's own first attempt (the engine's reset block)
// passes it; a ticket older than the reset under way is refused
// (kSuperseded), so an older request never does anything over a newer one,
// and a step of an older reset that was running when a newer one began is
// refused once it returns. A newer reset takes over from one under way at
// any stage: what waited for the older one's wipe was logged before the
// newer reset, which wipes it, and goes.
//
// The writes that record a reset are made here and nowhere else: the mark
// (the entry class's suite keys: the retry count, the ID, the first open it
// asks for), the record file, the settings' ID a reset sets
// (GWLPersistedConfig::clearValuesTakingAppInstanceID, or its setter at
// start), and the ID the database records as the reset that made it (handed
// to GWLResetSteps::deleteOldDatabase, and to the start's opening as
// databaseMadeBy()). begin writes the mark first (on disk when the disk
// allows), then the record, both under the lock that orders the resets: at
// every moment the disk holds a record of the newest reset whose call has
// returned (a kill within begin leaves the reset before it, or this one).
// A settle removes the count only while its reset is the newest, and the
// mark's ID only when it is its own.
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
// A wipe that keeps failing is one episode, from its first failed attempt to
// the attempt that succeeds (a newer reset's included): its failure is
// reported once (by the engine's step, 23209), and its end once (23257).
// What waits for it is bounded by kGWLMaxCallsHeldByReset; past that a call
// is dropped at once and counted, and the count reported once when the
// episode ends (23256). Calls that wait hold no place in the bound on events
// between the app and the worker (GWLEventBacklog): they left it.
//
// The start decides in one pure function (GWLDecideResetAtStart) from what
// lies on disk: the record files, the mark, the settings' ID and the
// database's record. Only IDs of the form the library draws them in (32
// upper-case hexadecimal characters) are read back; any other stored text is
// reported once per place and ignored.
//
// Threads: begin, markRequestWithoutID, abandonHeldCalls and the readers on
// any thread; the steps, the start's part and the hold on the engine's
// worker queue (kGWLWorkerQueue). The stage, the record, the mark's writes
// and what waits are guarded by a mutex; the hold and the upload hold are
// atomic, read without it.
#pragma once

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/foundation/core/GWLWorkerQueue.h"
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
// The most calls that wait for a reset's wipe while it keeps failing; past
// it a call is dropped at once and counted (23256, once per episode with the
// count). At most this many of the app's calls stay in memory for it (each
// an event or a property write with its parameters).
inline constexpr size_t kGWLMaxCallsHeldByReset = 10000;

// Whether `text` has the form the library draws app instance IDs in.
bool GWLHasAppInstanceIDForm(std::string_view text);

// A reset asked for: its place in the order of requests (a newer reset's is greater).
struct GWLResetTicket {
  uint64_t generation = 0;
  friend auto operator<=>(const GWLResetTicket&, const GWLResetTicket&) = default;
};

// How a reset's own attempt went.
enum class GWLResetOutcome {
  // The old data is gone and the reset's ID in force (settled, or settling).
  kWiped,
  // The old files could not all be deleted: the wipe is tried again every
  // second, and what is logged meanwhile waits for it.
  kWipeFailed,
  // A newer reset took over before this one was tried: nothing was done for
  // it, and nothing needs to be (not a failure).
  kSuperseded,
  // Not a reset that can be made (an empty ID while analytics storage is allowed).
  kRefused,
};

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

// The start's decision: a record file finishes its reset (the one whose ID
// the mark holds, the mark being written first; else the first in name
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
  // place (a full disk: made at its next use). True once the old files are
  // gone. `reportFailure`: this is the first failure of the episode, which
  // the step reports (later attempts stay quiet).
  [[nodiscard]] virtual bool deleteOldDatabase(const std::optional<std::string>& madeBy, bool reportFailure)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // The settings a reset clears and gives its ID; null: none.
  virtual GWLPersistedConfig* resetSettings() = 0;
  // Just before the settings are cleared: what the engine keeps of them
  // elsewhere goes too (the samples, ad personalisation, conversion contexts).
  virtual void settingsWillClear() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // The old data is gone and the reset of `ticket` in force under
  // `appInstanceID` (`settingsCleared`: the settings were cleared now): the
  // components that start afresh are made, and what a reset on request does
  // next is done.
  virtual void resetInForce(GWLResetTicket ticket, const std::optional<std::string>& appInstanceID,
                            bool settingsCleared) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // Writes the settings now; whether they are on disk.
  [[nodiscard]] virtual bool writeSettingsNow() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // Whether the reset's new database is made (tried again when it is not).
  [[nodiscard]] virtual bool newDatabaseMade() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
};

class GWLResetProgress {
 public:
  enum class Stage { kNone, kRecorded, kWipeFailed, kWiped, kInForce, kSettled };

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

  // What begin did: the reset's ticket, and whether its record is on disk.
  struct Begun {
    GWLResetTicket ticket;
    bool recorded = false;
  };

  explicit GWLResetProgress(Dependencies dependencies);
  GWLResetProgress(const GWLResetProgress&) = delete;
  GWLResetProgress& operator=(const GWLResetProgress&) = delete;

  // ---- the mark: the entry class's suite (any thread) ----
  // It is read here and written only by the steps below (begin, resume,
  // settle, ...), under the lock that orders the resets; tests that need a
  // mark an earlier process left write it through GWLResetProgressTestPeer.
  int64_t retryCount() const;
  bool needsFirstOpen() const;
  // The first open a reset asked for was reported (the start's): the mark no longer asks for it.
  void removeNeedsFirstOpen();
  // The ID the last reset chose, when one of the library's form is stored.
  std::optional<std::string> appInstanceIDAfterReset() const;
  // Whether the mark asks the start for a wipe (a count of 1 to 9).
  bool markAsksForWipe() const;

  // ---- a reset asked for (any thread) ----
  // Writes the mark (the count raised, the first open asked for, the ID, or
  // none: an earlier reset's goes) and records the reset's intent on disk,
  // entering kRecorded (over a reset under way, which this one takes over).
  // The record that could not be made is reported (23059): the uploads then
  // also wait for it, tried again as the reset advances.
  [[nodiscard]] Begun begin(const std::optional<std::string>& appInstanceID);
  // A reset asked for that could not draw an ID: its count and first open
  // are written for the next start to act on; nothing else is begun.
  void markRequestWithoutID();

  // ---- the start (worker queue, before the database opens) ----
  // What lies on disk; `settingsID`: the settings' app instance ID.
  GWLResetStartFacts factsAtStart(const std::optional<std::string>& settingsID, bool appIDChanged)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Takes up the start's decision: a reset to finish or a wipe enters
  // kRecorded (the mark raised and written first when the decision did not
  // come from a record); a mark that outlived its reset is removed. False
  // (nothing changes) while a reset of this process is under way and not in
  // force, or when nothing is to be done. `*ticket`: the ticket of the reset
  // taken up (a finish or a wipe), which the start's attempt passes to advance.
  [[nodiscard]] bool resume(const GWLResetStartDecision& decision, GWLResetTicket* ticket)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The reset whose database a start opening afresh makes (its record): the
  // one under way once its wipe is done; none before it.
  std::optional<std::string> databaseMadeBy() const;
  // The mark's ID left without a reset under way (a count the start no
  // longer acts on): the settings take it, and once that is on disk the mark
  // forgets it.
  void adoptIDAfterReset(GWLPersistedConfig& settings) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Makes the file the next reset renames into its record, when missing.
  void prepareSpare();

  // ---- the steps (worker queue), each refusing a call out of order ----
  // kRecorded or kWipeFailed -> kWiped (the old database's files go, when the
  // reset has any to delete), else -> kWipeFailed.
  [[nodiscard]] bool wipe(GWLResetSteps& steps) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // kWiped -> kInForce: the settings cleared, taking the reset's ID, in one
  // step; then the engine's follow-ups, then what waited.
  [[nodiscard]] bool putInForce(GWLResetSteps& steps) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // kInForce -> kSettled: once the record and the settings are on disk the
  // mark goes; once the new database is made too, the record becomes the
  // spare again.
  [[nodiscard]] bool settle(GWLResetSteps& steps) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // kRecorded -> kNone: the reset of `ticket` refused before anything was wiped.
  [[nodiscard]] bool abandon(GWLResetTicket ticket) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The reset's own first attempt: the steps that come next, as far as they
  // go, for the reset of `ticket` (begin's, or resume's for the start that
  // took it up). An older ticket does nothing (kSuperseded).
  [[nodiscard]] GWLResetOutcome advance(GWLResetSteps& steps, GWLResetTicket ticket)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The tries after it (the engine's timer); true when nothing is left to do
  // (kNone or kSettled). Nothing runs before the reset's own first attempt,
  // so that what was logged before the reset and still waits on the worker
  // queue meets the old data, which that attempt then removes.
  [[nodiscard]] bool retry(GWLResetSteps& steps) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // While the wipe keeps failing (kWipeFailed): `call` waits (true: taken,
  // it runs once the reset is in force, after what waited before it) or,
  // past kGWLMaxCallsHeldByReset, is dropped at once and counted (true). A
  // call that reaches the worker queue after a newer reset began over the
  // failing one, before that reset's own attempt, was logged before it and
  // is dropped (true: the newer reset wipes it anyway). False: nothing
  // waits, the caller goes on.
  [[nodiscard]] bool holdUntilWiped(std::function<void()> call) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The app ends (its will-terminate notification) while calls wait for the
  // wipe: they are lost with the process, and reported once with their
  // count (23258, those dropped past the bound included). The reset itself
  // is finished by the next start. Any thread.
  // Answers that count.
  int64_t abandonHeldCalls();

  // ---- where it stands (any thread) ----
  Stage stage() const;
  // Whether `ticket` is the newest reset's (no reset was asked for since).
  bool isNewest(GWLResetTicket ticket) const;
  // The reset under way (or the last one, settled); none before any.
  std::optional<std::string> appInstanceID() const;
  // Whether calls that reach the worker queue now are taken by
  // holdUntilWiped: one read.
  bool holdsCalls() const { return holdsCalls_.load(std::memory_order_acquire); }
  // Whether uploads must wait: a reset has not wiped the old data yet, or
  // its record is not on disk yet.
  bool holdsUploads() const { return holdsUploads_.load(std::memory_order_acquire); }
  // The calls waiting for the wipe now (tests, benchmarks).
  size_t heldCalls() const;

 private:
  friend class GWLResetProgressTestPeer;

  // The mark's writes (not synchronized: synchronizeMarkLocked). A count of
  // 0 or less removes the key.
  void setRetryCountLocked(int64_t count) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void setNeedsFirstOpenLocked(bool need) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void setAppInstanceIDAfterResetLocked(const std::optional<std::string>& appInstanceID)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // Where the reset's record is.
  enum class Record { kNotNeeded, kOnDisk, kMissing };
  struct Reset {
    std::optional<std::string> appInstanceID;
    bool clearSettings = true;
    bool deleteDatabase = true;
    Record record = Record::kNotNeeded;
    bool markRemoved = false;
    // Taken up by the start from its record file: whatever ID the mark holds
    // is no newer reset's (the mark is written first), and goes with it.
    bool fromRecord = false;
  };

  // What a step starts from: the reset under way, when it stands at one of
  // `from`, and its generation (checked again before the step changes the stage).
  struct StepStart {
    Reset reset;
    uint64_t generation = 0;
    bool failing = false;  // the episode's wipe failed already
  };
  std::optional<StepStart> startStep(std::initializer_list<Stage> from) const;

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
  // The mark's count raised (and the first open asked for), written now.
  void raiseMarkLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Writes the suite now (a failure is reported by the suite, and the write
  // stays pending there).
  void synchronizeMarkLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A reset is done with its mark: the count goes, and the ID when it is
  // `ownID` (`anyID`: whatever it is, for a reset taken up from its record).
  void removeMarkLocked(const std::optional<std::string>& ownID, bool anyID) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void enter(Stage stage) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void updateHolds() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Aborts, naming the stage, when the machine's state does not agree with itself (every build).
  void checkInvariants() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Takes what waits (and the count dropped past the bound), ending the hold's episode.
  std::deque<std::function<void()>> takeHeldLocked(int64_t* dropped) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Hands on what waited for the wipe, then reports what was dropped (worker queue, no lock held).
  void runHeldCalls() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // `text` read back from `where`, when it has the library's form; any other
  // text is reported, once per place and process.
  std::optional<std::string> checkedID(const std::optional<std::string>& text, const char* where) const;

  Dependencies dependencies_;
  std::shared_ptr<GWLMonitor> monitor_;
  mutable platform::Mutex mutex_;
  Stage stage_ ABSL_GUARDED_BY(mutex_) = Stage::kNone;
  Reset reset_ ABSL_GUARDED_BY(mutex_);
  // Raised by each begin and resume: a step of the reset it took over from,
  // and an older ticket, are refused.
  uint64_t generation_ ABSL_GUARDED_BY(mutex_) = 0;
  // The wipe failed and has not succeeded since (a newer reset's included):
  // the episode its failure and its end are reported once for.
  bool wipeFailing_ ABSL_GUARDED_BY(mutex_) = false;
  std::atomic<bool> holdsUploads_{false};
  std::atomic<bool> holdsCalls_{false};
  // What waits for the wipe, and how much was dropped past the bound.
  std::deque<std::function<void()>> held_ ABSL_GUARDED_BY(mutex_);
  int64_t dropped_ ABSL_GUARDED_BY(mutex_) = 0;
  // Places whose damaged ID was reported (one bit each).
  mutable std::atomic<unsigned> reportedDamage_{0};
};
