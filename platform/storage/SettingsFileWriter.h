// platform::SettingsFileWriter — the pending write of one settings file.
//
// A settings store (a preferences suite, the library's settings dictionary)
// keeps its values in memory and mirrors them whole to one property-list
// file. The store owns the values; this writer owns everything about getting
// them to the file:
//
// - Versions. The store calls changed() after each change of its content
//   (holding its own lock, so the count moves after the content). A write
//   notes the version it started from and, once the file holds it, that
//   version is written; what is newer stays pending.
// - The delayed write. The first unsaved change arms one write `writeDelay`
//   seconds later on the given queue and clock; later changes ride along
//   instead of pushing it back, so a burst of changes makes one write.
//   write() writes at once (the store's synchronize) and answers whether the
//   file holds what was in memory when it began.
// - Retries. A write that fails (a full disk, an I/O error) keeps its changes
//   pending and is tried again every kRetryInterval seconds while nothing
//   changes, and at each change (after `writeDelay`, when that is sooner),
//   until one succeeds. The failure is reported once when it begins, and the
//   write that succeeds after it once: never at every attempt.
// - An unreadable file. load() reads the file; one that exists but holds no
//   dictionary the reader accepts (damaged, or over PropertyList's size
//   limit) is never written over. With Unreadable::kSetAside it is moved at
//   once to "<file>.corrupt-<n>" (the first n not taken, up to
//   kMaximumSetAsideCopies) and the store starts empty; with
//   Unreadable::kKeep, or when it cannot be moved, it stays where it is and
//   every write is refused (kUnreadableFileKept, no failure reported) until
//   setAsideUnreadableFile() moves it.
//
// The store hands in how to write its content (WriteContent: take a copy
// under the store's own lock, then write it to the path outside that lock)
// and how to report, in its own words (Reports). Files are written atomically
// (temporary file, flush, rename: platform/storage/AtomicFile), so a process
// killed at any moment leaves the old file or the new one; load() removes the
// temporary files such a kill left behind.
//
// Durability: nothing is ever written later than the delayed write or the
// retry says; a store that needs a change on disk before it goes on calls
// write() and looks at the answer.
//
// Threading: every member may be called from any thread. The state is guarded
// by `mutex_`; writes run one at a time under `writeMutex_`, in the order of
// the versions they write, so an older content never lands over a newer one.
// Lock order: writeMutex_, then the store's own lock (inside WriteContent),
// then mutex_ (inside changed()). WriteContent and the reports run with
// writeMutex_ held and mutex_ not held: they must not call write() or close().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Object.h"
#include "platform/util/Mutex.h"

namespace platform {

class Clock;
class Queue;
class Timer;

class SettingsFileWriter : public std::enable_shared_from_this<SettingsFileWriter> {
 public:
  // Error codes in kSettingsFileErrorDomain.
  enum Code : int64_t {
    kUnreadableFileKept = 1,  // the file could not be read when loaded and is not written over
    kCorruptFileKept = 2,     // the unreadable file could not be moved aside
    kNoDictionary = 3,        // the file is a property list, but holds no dictionary
  };

  // How often a failed write is tried again while nothing changes.
  static constexpr double kRetryInterval = 1.0;
  // The most "<file>.corrupt-<n>" copies tried before an unreadable file is kept instead.
  static constexpr int kMaximumSetAsideCopies = 1000;

  // Copies the store's content (under the store's lock) and writes it to
  // `path`, answering whether the file holds it; fills `error` when not.
  using WriteContent = std::function<bool(const std::string& path, Error* error)>;

  // What the store tells a person, each in its own words. Any may be empty.
  struct Reports {
    // A write failed after the last one succeeded: once per run of failures.
    std::function<void(const Error& failure)> writeFailed;
    // The first write that succeeded after `failedWrites` failed ones.
    std::function<void(uint64_t failedWrites)> writeRecovered;
    // The file could not be read (`reason`) and is kept where it is; writes are refused.
    std::function<void(const Error& reason)> unreadableFileKept;
    // The unreadable file was moved to `copyPath`; the store starts afresh.
    std::function<void(const std::string& copyPath)> unreadableFileSetAside;
  };

  struct Options {
    std::string path;
    // Where delayed writes and retries run. Either null: no delayed write
    // and no retry, only write().
    std::shared_ptr<Clock> clock;
    std::shared_ptr<Queue> queue;
    double writeDelay = 0.1;
    Reports reports;
  };

  enum class Unreadable {
    kKeep,      // keep an unreadable file until setAsideUnreadableFile()
    kSetAside,  // move it aside at once (kept only when it cannot be moved)
  };

  static std::shared_ptr<SettingsFileWriter> create(Options options, WriteContent writeContent);

  SettingsFileWriter(Options options, WriteContent writeContent);
  ~SettingsFileWriter();
  SettingsFileWriter(const SettingsFileWriter&) = delete;
  SettingsFileWriter& operator=(const SettingsFileWriter&) = delete;

  const std::string& path() const { return path_; }

  // Reads the file as the store's first content: its dictionary, or an empty
  // one when there is no file or it cannot be read (see above). Call once,
  // before the first change.
  Dictionary load(Unreadable unreadable);

  // Counts a change of the content and arms the delayed write.
  void changed();
  // Arms the delayed write unless one is armed; counts no change.
  void scheduleWrite();
  // Writes what is pending now. True when the file holds every change counted
  // before the call (at once when nothing is pending); false with the error
  // otherwise, the changes still pending (a failure is reported and retried
  // as above; a kept unreadable file refuses with kUnreadableFileKept).
  [[nodiscard]] bool write(Error* error = nullptr);
  // Ends the writer's work: waits for a write under way, cancels the delayed
  // one, and writes nothing from then on. The store calls it before its
  // content goes away (its destructor).
  void close();

  // Counts the changes (moves on after each, never back).
  uint64_t version() const;
  // Whether the last write failed and its changes wait to be written again.
  bool isWriteFailing() const;

  // Whether the file could not be read when loaded, and why.
  [[nodiscard]] std::optional<Error> loadError() const;
  // Whether the unreadable file is kept where it is, refusing writes.
  bool isKeepingUnreadableFile() const;
  // Moves the unreadable file aside (reported) so that the content may be
  // written, and arms that write; true when there is nothing (left) to keep
  // or it was moved.
  [[nodiscard]] bool setAsideUnreadableFile(Error* error = nullptr);
  // Where the unreadable file was moved, once it has been.
  [[nodiscard]] std::optional<std::string> setAsidePath() const;

 private:
  // Moves the file to the first free "<file>.corrupt-<n>"; `copy` is left
  // empty when the file was gone already.
  bool moveAside(std::optional<std::string>* copy, Error* error) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Arms the write `delay` seconds from now, replacing none.
  void arm(double delay, bool retry) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void armForChange() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  bool timersAllowed() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void writeFromTimer(uint64_t timer);

  const std::string path_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<Queue> queue_;
  const double writeDelay_;
  const Reports reports_;
  const WriteContent writeContent_;

  Mutex writeMutex_;  // one write at a time

  mutable Mutex mutex_;
  uint64_t version_ ABSL_GUARDED_BY(mutex_) = 0;         // counts changes
  uint64_t writtenVersion_ ABSL_GUARDED_BY(mutex_) = 0;  // the version the file holds
  std::shared_ptr<Timer> pendingWrite_ ABSL_GUARDED_BY(mutex_);
  uint64_t pendingTimer_ ABSL_GUARDED_BY(mutex_) = 0;  // names the armed timer, so a fired one can clear itself
  bool pendingIsRetry_ ABSL_GUARDED_BY(mutex_) = false;
  bool writeFailing_ ABSL_GUARDED_BY(mutex_) = false;
  uint64_t failedWrites_ ABSL_GUARDED_BY(mutex_) = 0;  // since the last write that succeeded
  std::optional<Error> loadError_ ABSL_GUARDED_BY(mutex_);
  bool setAside_ ABSL_GUARDED_BY(mutex_) = false;  // the unreadable file was moved (or was gone)
  std::optional<std::string> setAsidePath_ ABSL_GUARDED_BY(mutex_);
  bool closed_ ABSL_GUARDED_BY(mutex_) = false;
};

inline constexpr const char* kSettingsFileErrorDomain = "platform.SettingsFile";

}  // namespace platform
