// GWLResetProgress — where a reset of the analytics data stands, and every
// write that records it.
//
// A reset moves through four steps, each recorded before the next one can
// be relied on:
//
//   intent recorded   the record file "<database>.reset-<ID>" lies beside the
//                     database (made by renaming a file made in advance, the
//                     record of an earlier unfinished reset, or, failing
//                     both, by creating it: no step needs free space), on the
//                     caller's thread before resetAnalyticsData returns
//   wipe done         the old database files are deleted and the settings
//                     cleared (the engine's wipe-out); until then nothing is
//                     uploaded
//   new ID in force   the settings hold the reset's ID, and the new database,
//                     made by the reset, records it (app_metadata)
//   settings on disk  the settings file is written and the new database is
//                     made: the record file goes back to being the one made
//                     in advance for the next reset
//
// A start that finds a record file finishes that reset before the database
// opens: the settings are cleared and take its ID unless they hold it
// already, and the database files are deleted unless the database was made
// by that reset (then it holds only what was logged since, which is kept).
// Without a record file, the entry class's mark (the suite's
// "reset_retry_count" with "app_instance_id_after_reset") still redoes a
// reset that did not finish, unless the mark outlived its reset (written to
// disk late, after the reset had finished): its ID in the settings and in
// the database's record. Only IDs of the form the library draws them in
// (32 upper-case hexadecimal characters) are read back; any other stored
// text is reported once and ignored.
//
// When the record file can be neither renamed nor created (a directory that
// takes no change at all), the reset call reports so (23059), the wipe goes
// on, and nothing is uploaded until the record is on disk: the engine tries
// it again every second.
//
// The suite's reset keys, the settings' ID a reset sets, and the record file
// are written here and nowhere else.
//
// Threads: any thread. The record file and what is known of it are guarded
// by a mutex; the upload hold is atomic. The start's decision and the steps
// after the wipe run on the engine's worker queue.
#pragma once

#include <atomic>
#include <cstdint>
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

// Whether `text` has the form the library draws app instance IDs in.
bool GWLHasAppInstanceIDForm(std::string_view text);

class GWLResetProgress {
 public:
  struct Dependencies {
    // Where the mark lives (the entry class's suite); none: no mark is kept.
    std::shared_ptr<GWLUserDefaults> suite;
    std::shared_ptr<GWLMonitor> monitor;  // where its reports go (required)
    // The record files lie beside this database in the library's directory.
    std::string databaseName = kGWLDatabaseFileName;
  };

  // What a start does about resets, decided before the database opens.
  struct StartDecision {
    enum class Kind {
      kNone,
      // A recorded reset: finish it under `appInstanceID`.
      kFinishRecorded,
      // The mark asks for a wipe (a reset that did not finish), or the platform
      // app ID changed; `appInstanceID` is the mark's ID when it has one.
      kWipe,
      // The mark outlived its reset: removed, nothing wiped.
      kMarkOutlivedItsReset,
    };
    Kind kind = Kind::kNone;
    std::optional<std::string> appInstanceID;
    // kFinishRecorded: the settings hold the reset's ID already, and the
    // database at the name was made by that reset.
    bool settingsDone = false;
    bool databaseDone = false;
    // The reset the database a start makes afresh belongs to (its record).
    std::optional<std::string> newDatabaseMadeBy() const;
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
  // The reset of `appInstanceID` finished: its mark goes.
  void removeMarkOf(const std::optional<std::string>& appInstanceID);
  // Whether the mark asks the start for a wipe (a count of 1 to 9).
  bool markAsksForWipe() const;

  // ---- a reset asked for ----
  // Records the reset's intent on disk and holds the uploads until its wipe
  // is done; false (reported, 23059) when the record could not be made, in
  // which case the uploads also wait for it. Any thread.
  bool recordIntent(const std::optional<std::string>& appInstanceID);
  // Whether the reset of `appInstanceID` is recorded on disk. Any thread.
  bool isRecorded(const std::optional<std::string>& appInstanceID) const;
  // Whether uploads must wait: a reset asked for has not wiped the stored
  // data yet, or its record is not on disk yet. Any thread.
  bool holdsUploads() const { return awaitsWipe_.load(std::memory_order_acquire) || awaitsRecord_.load(); }

  // ---- the engine's steps (worker queue) ----
  // The wipe is done (the old data is gone).
  void wipeDone();
  // The reset's ID becomes the settings' (written through by the settings).
  void putInForce(GWLPersistedConfig& settings, const std::optional<std::string>& appInstanceID);
  // A reset that was refused (nothing wiped): its record and its hold go.
  void abandon(const std::optional<std::string>& appInstanceID);
  // Tries again to record a reset whose record could not be made; true once
  // it is on disk (the uploads may go).
  bool retryRecord();
  // The reset's settings are on disk and its database is made: the record
  // file goes back to waiting for the next reset.
  void settled();
  // Whether a record file lies on disk (a reset not yet settled).
  bool hasRecord() const;

  // ---- the start (worker queue, before the database opens) ----
  // Reads the record files, the mark, the settings' ID and the database's
  // record, and decides. `appIDChanged` is asked only when no reset decides
  // (it reports the change itself).
  StartDecision decideAtStart(const std::optional<std::string>& settingsAppInstanceID,
                              const std::function<bool()>& appIDChanged);
  // Makes the file the next reset renames into its record, when missing.
  void prepareSpare();

 private:
  std::string directory() const;
  std::string recordPath(const std::optional<std::string>& appInstanceID) const;
  std::string sparePath() const;
  // The record files on disk, with their IDs (none for a reset without one);
  // damaged names are reported and removed.
  struct Record {
    std::string path;
    std::optional<std::string> appInstanceID;
  };
  std::vector<Record> recordsOnDisk() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  bool recordLocked(const std::optional<std::string>& appInstanceID, platform::Error* error)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // `text` read back from `where`, when it has the library's form; any other
  // text is reported, once per place and process.
  std::optional<std::string> checkedID(const std::optional<std::string>& text, const char* where) const;

  Dependencies dependencies_;
  std::shared_ptr<GWLMonitor> monitor_;
  mutable platform::Mutex mutex_;
  // The reset whose record lies on disk (its ID, or none for a reset without one).
  std::optional<std::optional<std::string>> recorded_ ABSL_GUARDED_BY(mutex_);
  // The reset whose record could not be made.
  std::optional<std::optional<std::string>> unrecorded_ ABSL_GUARDED_BY(mutex_);
  std::atomic<bool> awaitsWipe_{false};
  std::atomic<bool> awaitsRecord_{false};
  // Places whose damaged ID was reported (one bit each).
  mutable std::atomic<unsigned> reportedDamage_{0};
};
