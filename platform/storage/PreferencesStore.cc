/*
 * Keeps named preference suites in memory and saves each one to a binary property-list file
 * through a SettingsFileWriter. A process-wide registry maps each resolved suite name to one
 * shared store, built from the configuration copied at the moment of opening. Each store keeps its
 * values as shared immutable objects under its own mutex. storeValue checks the key, the value and
 * the size budget, then calls changed() so the writer schedules a delayed write. That write calls
 * back into writeValues, which snapshots the pointers and encodes them. The writer's callbacks
 * send write failures, recoveries and unreadable-file events to reportWriteState or to the log.
 */
#include "platform/storage/PreferencesStore.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <map>

#include "platform/core/BundleIdentifier.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/storage/Paths.h"
#include "platform/storage/PropertyList.h"

namespace platform {
namespace {

// Subsystem and category under which every log line of this file is written.
constexpr const char* kSubsystem = "platform";
constexpr const char* kCategory = "preferences";

// Puts every error this file makes into kPreferencesErrorDomain; synchronize relies on domains to
// tell the writer's own errors apart from these.
Error preferencesError(int64_t code, std::string description) {
  return Error(kPreferencesErrorDomain, code, std::move(description));
}

// Process-wide state read by every open: the configuration, the suites by resolved name (so one
// name always gives one store), and a default queue made lazily.
struct Registry {
  Mutex mutex;
  PreferencesStore::Configuration configuration ABSL_GUARDED_BY(mutex);
  std::map<std::string, std::shared_ptr<PreferencesStore>> suites ABSL_GUARDED_BY(mutex);
  std::shared_ptr<Queue> defaultQueue ABSL_GUARDED_BY(mutex);
};

// A function-local static is initialized once even under concurrent first calls, so every caller
// gets the same Registry.
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: suites may be used during exit
  return *r;
}

// A '/' would put the file outside the directory (for example "a/b" gives "<dir>/a/b.plist"), and
// a NUL would cut the path short.
bool isValidSuiteName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The key is wrapped in a one-entry dictionary {key: true} and PropertyList is asked to validate
// it. A key is therefore valid exactly when a property-list dictionary accepts it, and
// PropertyList's reason is appended to the error.
bool isValidKey(const std::string& key, Error* error) {
  if (key.empty()) {
    setError(error, preferencesError(PreferencesStore::kInvalidKey, "empty preferences key"));
    return false;
  }
  Error local;
  if (!PropertyList::isValid(Object(Dictionary{{key, true}}), &local)) {
    setError(error, preferencesError(PreferencesStore::kInvalidKey, "invalid preferences key: " + local.description));
    return false;
  }
  return true;
}

}  // namespace

// --- The shared registry ---------------------------------------------------

void PreferencesStore::configure(Configuration configuration) {
  // Only later opens read this; stores already in the registry keep the path, clock, queue and
  // delay they were made with.
  auto& r = registry();
  MutexLock lock(r.mutex);
  r.configuration = std::move(configuration);
}

// The empty name is resolved to the application domain in open().
std::shared_ptr<PreferencesStore> PreferencesStore::standard() { return suite(""); }

std::shared_ptr<PreferencesStore> PreferencesStore::suite(const std::string& name, Error* error) {
  return open(name, error, false);
}

std::shared_ptr<PreferencesStore> PreferencesStore::suiteSettingAsideUnreadableFile(const std::string& name,
                                                                                    Error* error) {
  auto store = open(name, error, true);
  // Opened before by a plain suite() call, it may still keep the file.
  if (store && store->isKeepingUnreadableFile()) (void)store->setAsideUnreadableFile();
  // The result of setting the file aside is ignored. If the move fails, the store is still
  // returned and keeps refusing writes.
  return store;
}

std::shared_ptr<PreferencesStore> PreferencesStore::open(const std::string& name, Error* error,
                                                         bool setAsideUnreadable) {
  auto& r = registry();
  // The configuration is copied under the lock, so a concurrent configure() cannot change it
  // halfway through this open.
  Configuration config;
  {
    MutexLock lock(r.mutex);
    config = r.configuration;
  }

  // Resolved outside the registry's lock: these take locks of their own.
  std::string domain = config.applicationDomain;
  if (domain.empty()) domain = kDefaultBundleIdentifier;
  std::string directory = config.directory;
  // With no configured directory and no current Paths, the path stays empty and the store lives in
  // memory only.
  if (directory.empty()) {
    if (auto paths = Paths::current()) directory = paths->preferencesDirectory();
  }
  std::shared_ptr<Clock> clock = config.clock ? config.clock : Clock::system();

  // For example, with applicationDomain "app.domain", both suite("") and suite("app.domain")
  // resolve to "app.domain" and return the same store.
  const std::string suiteName = name.empty() ? domain : name;
  if (!isValidSuiteName(suiteName)) {
    setError(error, preferencesError(kInvalidSuiteName, "invalid preferences suite name \"" + suiteName + "\""));
    return nullptr;
  }

  // The lock is held across lookup, construction and load, so two concurrent opens of one name
  // cannot build two stores; the second gets the first one's store. A slow file read here blocks
  // every other open.
  MutexLock lock(r.mutex);
  auto it = r.suites.find(suiteName);
  if (it != r.suites.end()) return it->second;
  std::shared_ptr<Queue> queue = config.queue;
  if (!queue) {
    // Made on the first open without a configured queue, then shared by every such suite.
    if (!r.defaultQueue) r.defaultQueue = SerialQueue::create("platform.preferences");
    queue = r.defaultQueue;
  }
  // For example, directory "/d" and suite "s" give "/d/s.plist". An empty path makes makeWriter
  // return null.
  std::string path = directory.empty() ? std::string() : directory + "/" + suiteName + ".plist";
  auto store = std::make_shared<PreferencesStore>(suiteName, path, clock, queue, config.writeDelay);
  store->load(setAsideUnreadable);
  r.suites.emplace(suiteName, store);
  return store;
}

bool PreferencesStore::synchronizeAll() {
  // The stores are copied out under the lock and synchronized after it is released, so disk writes
  // never hold the registry lock.
  std::vector<std::shared_ptr<PreferencesStore>> suites;
  {
    auto& r = registry();
    MutexLock lock(r.mutex);
    for (auto& [name, store] : r.suites) suites.push_back(store);
  }
  bool ok = true;
  // A suite that keeps an unreadable file is not written by design: that is
  // no failure.
  for (auto& store : suites) ok = (store->synchronize() || store->isKeepingUnreadableFile()) && ok;
  return ok;
}

void PreferencesStore::resetForTesting() {
  std::map<std::string, std::shared_ptr<PreferencesStore>> suites;
  std::shared_ptr<Queue> queue;
  {
    auto& r = registry();
    MutexLock lock(r.mutex);
    // The registry is left empty, so the next open builds fresh stores and a fresh default queue.
    // Stores that callers still hold keep working but are no longer returned.
    suites.swap(r.suites);
    queue.swap(r.defaultQueue);
    r.configuration = Configuration{};
  }
  // Dropped outside the lock; pending writes of dropped suites do nothing.
}

// --- One suite ---------------------------------------------------------------

std::shared_ptr<PreferencesStore> PreferencesStore::create(std::string suiteName, std::string filePath,
                                                           std::shared_ptr<Clock> clock, std::shared_ptr<Queue> queue,
                                                           double writeDelay) {
  // This bypasses the registry: nothing ties together two stores made with the same path.
  auto store = std::make_shared<PreferencesStore>(std::move(suiteName), std::move(filePath), std::move(clock),
                                                  std::move(queue), writeDelay);
  store->load();
  return store;
}

PreferencesStore::PreferencesStore(std::string suiteName, std::string filePath, std::shared_ptr<Clock> clock,
                                   std::shared_ptr<Queue> queue, double writeDelay)
    : suiteName_(std::move(suiteName)),
      filePath_(std::move(filePath)),
      clock_(std::move(clock)),
      queue_(std::move(queue)),
      writeDelay_(writeDelay),
      writer_(makeWriter()) {}

// A write under way finishes before the values it copies go away.
PreferencesStore::~PreferencesStore() {
  if (writer_) writer_->close();
}

std::shared_ptr<SettingsFileWriter> PreferencesStore::makeWriter() {
  // Without a writer, load and changed do nothing and synchronize answers kNoStorage.
  if (filePath_.empty()) return nullptr;
  SettingsFileWriter::Reports reports;
  // A failure is passed with a count of 0 and a recovery with no error; reportWriteState picks its
  // message by whether an error is present.
  reports.writeFailed = [this](const Error& failure) { reportWriteState(failure, 0); };
  reports.writeRecovered = [this](uint64_t failedWrites) { reportWriteState(std::nullopt, failedWrites); };
  reports.unreadableFileKept = [this](const Error& error) {
    // Kept by design, so a warning; the error's own text names the file when
    // it is the reader's, so the path is given only when it does not.
    std::string reason = error.description;
    // For example, with reason "bad header" and path "/d/s.plist", the log reads "/d/s.plist: bad
    // header".
    if (reason.find(filePath_) == std::string::npos) reason = filePath_ + ": " + reason;
    log::write(LogLevel::Warning, kSubsystem, kCategory, "",
               "Cannot read preferences file (" + reason +
                   "); it is kept as it is, and the suite is not written until it is set aside");
  };
  reports.unreadableFileSetAside = [this](const std::string& copyPath) {
    log::write(LogLevel::Warning, kSubsystem, kCategory, "",
               "Kept the unreadable preferences file " + filePath_ + " as " + copyPath);
  };
  return SettingsFileWriter::create({filePath_, clock_, queue_, writeDelay_, std::move(reports)},
                                    [this](const std::string& path, Error* error) { return writeValues(path, error); });
}

bool PreferencesStore::writeValues(const std::string& path, Error* error) {
  // Only the map of pointers is copied under the lock; the encoding and disk I/O run without it,
  // so setters are not held up by a write.
  SharedDictionary snapshot;
  {
    MutexLock lock(mutex_);
    snapshot = values_;  // pointers: the values are never changed once stored
  }
  // The file is written with mode 0600, readable and writable by its owner only.
  return PropertyList::writeFile(path, snapshot, PropertyListFormat::Binary, 0600, error);
}

void PreferencesStore::load(bool setAsideUnreadable) {
  if (!writer_) return;
  // The writer reads the file. An unreadable one is either kept, refusing writes, or moved aside,
  // depending on the flag.
  Dictionary read = writer_->load(setAsideUnreadable ? SettingsFileWriter::Unreadable::kSetAside
                                                     : SettingsFileWriter::Unreadable::kKeep);
  MutexLock lock(mutex_);
  for (auto& [key, value] : read) {
    // load runs only right after construction, while values_ is still empty; each read value is
    // moved into its own shared object.
    values_.emplace_hint(values_.end(), key, std::make_shared<const Object>(std::move(value)));
  }
}

std::optional<Object> PreferencesStore::objectForKey(const std::string& key) const {
  // objectForKey copies the object out of the shared pointer; use sharedObjectForKey to avoid the
  // copy.
  std::shared_ptr<const Object> value = sharedObjectForKey(key);
  if (!value) return std::nullopt;
  return *value;
}

std::shared_ptr<const Object> PreferencesStore::sharedObjectForKey(const std::string& key) const {
  MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (it != values_.end()) return it->second;
  auto reg = registered_.find(key);
  // A stored value hides the default. A default is copied into a new shared object on each call.
  if (reg != registered_.end()) return std::make_shared<const Object>(reg->second);
  return nullptr;
}

bool PreferencesStore::storeValue(const std::string& key, std::optional<Object> value, Error* error) {
  Error local;
  // The key and value are checked before taking the lock, so an invalid input never touches
  // values_ and never schedules a write.
  if (!isValidKey(key, &local)) {
    setError(error, local);
    return false;
  }
  if (value && !PropertyList::isValid(*value, &local)) {
    setError(error, preferencesError(kInvalidValue, "invalid preferences value for \"" + key + "\": " +
                                                        local.description));
    return false;
  }
  MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (!value) {
    // Removing a missing key answers true and schedules no write.
    if (it == values_.end()) return true;
    values_.erase(it);
  } else {
    // Storing an equal value is not a change, so no write is scheduled.
    if (it != values_.end() && *it->second == *value) return true;
    // A value that takes no more room than the one it replaces is always let
    // in (a suite read from disk may be near the limit by the bound's measure);
    // the writer still never writes what could not be read back.
    const bool grows = it == values_.end() ||
                       PropertyList::binarySizeBound(*value) > PropertyList::binarySizeBound(*it->second);
    // Memory-only stores have no size budget. A replacement whose bound is not larger skips the
    // check, even when the total already exceeds the limit.
    if (!filePath_.empty() && grows && boundWith(key, &*value) > PropertyList::kMaximumSize) {
      setError(error, preferencesError(kTooLarge, "the value for \"" + key + "\" would make preferences suite " +
                                                      suiteName_ + " larger than " +
                                                      std::to_string(PropertyList::kMaximumSize) + " bytes"));
      return false;
    }
    values_.insert_or_assign(key, std::make_shared<const Object>(std::move(*value)));
  }
  // Called with mutex_ held, as its annotation requires.
  changed();
  return true;
}

size_t PreferencesStore::boundWith(const std::string& key, const Object* value) const {
  // The total starts with the file overhead plus an empty dictionary. Each other entry adds its
  // key's and value's bounds, and `key` is counted once with the new value, or not at all when
  // `value` is null.
  size_t total = PropertyList::kBinaryFileOverhead + PropertyList::binarySizeBound(Object(Dictionary{}));
  for (const auto& [name, stored] : values_) {
    if (name == key) continue;
    total += PropertyList::binarySizeBound(name) + PropertyList::binarySizeBound(*stored);
  }
  if (value) total += PropertyList::binarySizeBound(key) + PropertyList::binarySizeBound(*value);
  return total;
}

bool PreferencesStore::setObject(Object value, const std::string& key, Error* error) {
  // A null Object means removal, so setObject with null on a missing key answers true.
  if (value.isNull()) return storeValue(key, std::nullopt, error);
  return storeValue(key, std::move(value), error);
}

// Errors are discarded: an invalid key simply removes nothing.
void PreferencesStore::removeObjectForKey(const std::string& key) { storeValue(key, std::nullopt, nullptr); }

void PreferencesStore::removeObjectsForKeys(const std::vector<std::string>& keys) {
  MutexLock lock(mutex_);
  bool any = false;
  // This bypasses storeValue, so keys are not validated. The erase sits before "|| any" so that
  // every key is erased, and changed() runs once for all of them, or not at all if none existed.
  for (const auto& key : keys) any = values_.erase(key) > 0 || any;
  if (any) changed();
}

std::vector<std::string> PreferencesStore::keys() const {
  MutexLock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(values_.size());
  // Only values_ is read, so registered defaults are never listed.
  for (const auto& [key, value] : values_) out.push_back(key);
  return out;
}

int64_t PreferencesStore::integerForKey(const std::string& key) const {
  auto value = objectForKey(key);
  // A missing key reads as 0; conversions between kinds are done by Object.
  return value ? value->integerValueOrZero() : 0;
}

double PreferencesStore::doubleForKey(const std::string& key) const {
  auto value = objectForKey(key);
  return value ? value->doubleValueOrZero() : 0.0;
}

bool PreferencesStore::boolForKey(const std::string& key) const {
  auto value = objectForKey(key);
  return value && value->boolValueOrFalse();
}

std::optional<std::string> PreferencesStore::stringForKey(const std::string& key) const {
  auto value = objectForKey(key);
  // A value of another kind answers nullopt rather than being converted.
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}

std::optional<Bytes> PreferencesStore::dataForKey(const std::string& key) const {
  auto value = objectForKey(key);
  if (!value || !value->bytesValue()) return std::nullopt;
  return *value->bytesValue();
}

std::optional<Array> PreferencesStore::arrayForKey(const std::string& key) const {
  auto value = objectForKey(key);
  if (!value || !value->arrayValue()) return std::nullopt;
  return *value->arrayValue();
}

std::optional<Dictionary> PreferencesStore::dictionaryForKey(const std::string& key) const {
  auto value = objectForKey(key);
  if (!value || !value->dictionaryValue()) return std::nullopt;
  return *value->dictionaryValue();
}

// These setters have no error out-parameter, so a refused store (invalid key, or too large) is
// silently dropped.
void PreferencesStore::setInteger(int64_t value, const std::string& key) { storeValue(key, Object(value), nullptr); }
void PreferencesStore::setDouble(double value, const std::string& key) { storeValue(key, Object(value), nullptr); }
void PreferencesStore::setBool(bool value, const std::string& key) { storeValue(key, Object(value), nullptr); }
bool PreferencesStore::setString(std::string value, const std::string& key, Error* error) {
  return storeValue(key, Object(std::move(value)), error);
}
bool PreferencesStore::setData(Bytes value, const std::string& key, Error* error) {
  return storeValue(key, Object(std::move(value)), error);
}
bool PreferencesStore::setArray(Array value, const std::string& key, Error* error) {
  return storeValue(key, Object(std::move(value)), error);
}
bool PreferencesStore::setDictionary(Dictionary value, const std::string& key, Error* error) {
  return storeValue(key, Object(std::move(value)), error);
}

void PreferencesStore::registerDefaults(const Dictionary& defaults) {
  MutexLock lock(mutex_);
  // A later registration replaces an earlier one for the same key. Nothing is scheduled, since
  // defaults are never written.
  for (const auto& [key, value] : defaults) registered_.insert_or_assign(key, value);
}

void PreferencesStore::changed() {
  if (writer_) writer_->changed();
}

void PreferencesStore::setWriteReportHandler(WriteReportHandler handler) {
  MutexLock lock(mutex_);
  writeReportHandler_ = std::move(handler);
}

bool PreferencesStore::isWriteFailing() const { return writer_ && writer_->isWriteFailing(); }

void PreferencesStore::reportWriteState(const std::optional<Error>& failure, uint64_t failedWrites) {
  // The handler is copied under the lock and called after it is released, so a handler that reads
  // values or replaces the handler does not deadlock on mutex_.
  WriteReportHandler handler;
  {
    MutexLock lock(mutex_);
    handler = writeReportHandler_;
  }
  // A handler replaces both log lines entirely and does not receive the failedWrites count.
  if (handler) return handler(failure);
  if (failure) {
    log::write(LogLevel::Error, kSubsystem, kCategory, "",
               "Cannot write preferences suite " + suiteName_ + ": " + failure->toString() +
                   "; the changes are kept and the write is tried again");
  } else {
    log::write(LogLevel::Notice, kSubsystem, kCategory, "",
               "Preferences suite " + suiteName_ + " written again after " + std::to_string(failedWrites) +
                   " failed writes");
  }
}

bool PreferencesStore::synchronize(Error* error) {
  if (!writer_) {
    setError(error, preferencesError(kNoStorage, "preferences suite " + suiteName_ + " has no file"));
    return false;
  }
  Error local;
  // The writer answers true also when nothing was pending.
  if (writer_->write(&local)) return true;
  // Only the writer's kUnreadableFileKept is translated into this domain; any other writer error
  // is passed on unchanged.
  if (local.domain == kSettingsFileErrorDomain && local.code == SettingsFileWriter::kUnreadableFileKept) {
    local = preferencesError(kUnreadableFileKept,
                             "preferences file " + filePath_ + " could not be read and is kept; it is not written over");
  }
  setError(error, local);
  return false;
}

bool PreferencesStore::setAsideUnreadableFile(Error* error) {
  // A memory-only store has no file to set aside, so it answers true.
  if (!writer_) return true;
  Error local;
  if (writer_->setAsideUnreadableFile(&local)) return true;
  // The writer's text is kept, but the error is given the code kCorruptFileKept in this domain.
  setError(error, preferencesError(kCorruptFileKept, local.description));
  return false;
}

bool PreferencesStore::isKeepingUnreadableFile() const { return writer_ && writer_->isKeepingUnreadableFile(); }

bool PreferencesStore::loadFailed() const { return writer_ && writer_->loadError().has_value(); }

std::optional<Error> PreferencesStore::loadError() const {
  return writer_ ? writer_->loadError() : std::nullopt;
}

std::optional<std::string> PreferencesStore::corruptFileCopyPath() const {
  return writer_ ? writer_->setAsidePath() : std::nullopt;
}

}  // namespace platform
