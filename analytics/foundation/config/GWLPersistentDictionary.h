// GWLPersistentDictionary — an in-memory dictionary mirrored to a
// property-list file in the library's directory.
//
// The content is read once when the dictionary is made and is the single
// source of truth while the process runs. A change schedules one write of the
// whole content a second later on the dictionary's own queue; further changes
// in that second join it, and setting a value equal to the stored one
// schedules nothing. That delayed write is what puts most changes on disk.
// `synchronize` (the settings' request when the app resigns active, when the
// engine's background task ends, and a second after a burst of typed writes)
// writes pending changes at once, as do the host's shutdown (the
// will-terminate notification) and dropping the dictionary. A write that
// fails (no space, an I/O error) keeps the changes pending and is tried
// again every second until one succeeds; the failure is reported once (43000)
// and the write that succeeds after it once (43006). A caller that
// needs a change on disk before it goes on (a durability point) calls
// `persistToDisk` itself.
//
// Files are written atomically (temporary file, flush, rename), so a crash
// leaves the old file or the new one. A file that exists but cannot be read
// is moved aside to "<file>.corrupt-<n>" (43005) and the dictionary starts
// empty; when it cannot be moved, the dictionary keeps its content in memory
// only and never overwrites the file. The file's pending write, its retries
// and the unreadable file are a platform::SettingsFileWriter's; the
// dictionary keeps the content and reports in its own words.
//
// Threading: any thread. Each access to the content is one step under the
// dictionary's mutex; the delayed writes run on its own serial queue
// "GWLPersistentDictionary", from a copy taken under the mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Object.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/util/Mutex.h"

namespace platform {
class Clock;
class SerialQueue;
class SettingsFileWriter;
}  // namespace platform

class GWLPersistentDictionary : public std::enable_shared_from_this<GWLPersistentDictionary> {
 public:
  // The dictionary of `<library directory>/<fileName>.plist`; null for an
  // empty name, without a data directory, or when the library's directory
  // cannot be made (error 43004). Writes wait on `clock` (the system clock
  // when null); `center` (the default center when null) tells of the host's shutdown.
  static std::shared_ptr<GWLPersistentDictionary> create(const std::string& fileName,
                                                         std::shared_ptr<platform::Clock> clock = nullptr,
                                                         std::shared_ptr<platform::NotificationCenter> center = nullptr);
  // The same for a file at `path`.
  static std::shared_ptr<GWLPersistentDictionary> createAtPath(const std::string& path,
                                                               std::shared_ptr<platform::Clock> clock = nullptr,
                                                               std::shared_ptr<platform::NotificationCenter> center = nullptr);
  // Writes a pending change at once.
  ~GWLPersistentDictionary();

  // The stored value; nullopt for an empty key (warning 43001) or no value.
  [[nodiscard]] std::optional<platform::Object> objectForKey(const std::string& key) const;
  // Stores a copy of `value`; a null value removes the key. Refuses an empty
  // key (43002) and a value a property list cannot hold (43003).
  void setObject(const platform::Object& value, const std::string& key);
  void removeObjectForKey(const std::string& key);
  // Reads and, when needed, stores in one step under the dictionary's lock:
  // the value stored under `key` when `keep` accepts it, else `make()`,
  // which is stored (as setObject would; a null value is answered without
  // being stored) and answered. Two callers never both make a value. `make`
  // must not call back into the dictionary.
  [[nodiscard]] platform::Object objectForKeyOrStore(const std::string& key,
                                                     const std::function<bool(const platform::Object&)>& keep,
                                                     const std::function<platform::Object()>& make);

  // The stored number's value; 0 when the stored value is no number.
  int64_t integerForKey(const std::string& key) const;
  float floatForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  bool boolForKey(const std::string& key) const;
  // The stored value when it is of that kind, else nullopt.
  [[nodiscard]] std::optional<std::string> stringForKey(const std::string& key) const;
  [[nodiscard]] std::optional<platform::Object> numberForKey(const std::string& key) const;
  [[nodiscard]] std::optional<platform::Array> arrayForKey(const std::string& key) const;
  [[nodiscard]] std::optional<platform::Dictionary> dictionaryForKey(const std::string& key) const;

  void setInteger(int64_t value, const std::string& key);
  void setFloat(float value, const std::string& key);
  void setDouble(double value, const std::string& key);
  void setBool(bool value, const std::string& key);

  // Removes everything.
  void clearAllData();
  // Removes every value but `value` under `key`, in one step (nothing is
  // ever read with one of them gone and the other not yet there).
  void replaceAllDataWith(const std::string& key, platform::Object value);
  // Schedules the delayed write unless one is pending.
  void schedulePersistToDisk();
  // Writes the content now; answers whether the file holds it (true at once
  // when it already holds this content or a later one).
  [[nodiscard]] bool persistToDisk();
  // Writes pending changes now (nothing when there are none); a failure is
  // reported (43000, once) and the write is tried again a second later.
  void synchronize();

  // Moves on with every change of the content, after the change: a reader
  // that reads the count, then values, and later finds the same count, has
  // read values that still hold.
  uint64_t changeCount() const;

  const std::string& filePath() const { return filePath_; }
  // Where an unreadable file found at creation was moved, if one was.
  [[nodiscard]] std::optional<std::string> setAsidePath() const;
  // Waits until the delayed writes that are due have run (tests).
  void flush();

 private:
  GWLPersistentDictionary(std::string path, std::shared_ptr<platform::Clock> clock);
  // Counts a change of the content and arms the delayed write; called
  // after the change, under the same lock, so the count moves after it.
  void changed() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Copies the content and writes it to `path` (the writer's WriteContent).
  bool writeContent(const std::string& path, platform::Error* error);

  const std::string filePath_;
  const std::shared_ptr<platform::Clock> clock_;
  std::shared_ptr<platform::SerialQueue> serialQueue_;
  platform::ObserverToken terminateObserver_;

  mutable platform::Mutex mutex_;
  platform::Dictionary content_ ABSL_GUARDED_BY(mutex_);

  // The pending write, its retries and the unreadable file; counts the
  // changes. Made last: it calls back into the members above.
  std::shared_ptr<platform::SettingsFileWriter> writer_;
};
