/*
 * Keeps a property-list dictionary in memory behind one mutex and leaves every disk concern to a
 * platform::SettingsFileWriter. Creation makes the parent directory, builds the object, loads the
 * file through the writer and only then subscribes to the will-terminate notification. Each
 * mutation changes content_ under mutex_ and calls changed() only when something really changed,
 * which tells the writer. The writer later calls writeContent on the dictionary's serial queue,
 * which copies the content under the lock and writes it as a binary property list. Destruction
 * drops the observer, writes pending changes and closes the writer, in that order.
 */
#include "analytics/foundation/config/GWLPersistentDictionary.h"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>

#include "analytics/foundation/core/GWLASLLogger.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/SettingsFileWriter.h"

namespace fs = std::filesystem;

namespace {

// Codes and texts for this dictionary's log lines: warnings for a refused key or value, errors for
// disk trouble, and 43006 at notice level once writing works again. Code 43005 has two texts, one
// naming where the unreadable file went and one saying it stayed where it was.
constexpr int64_t kPersistFailedCode = 43000;
constexpr const char* kPersistFailedMessage = "Cannot persist configs to disk";
constexpr int64_t kInvalidGetKeyCode = 43001;
constexpr const char* kInvalidGetKeyMessage = "Cannot get object for invalid config key.";
constexpr int64_t kInvalidSetKeyCode = 43002;
constexpr const char* kInvalidSetKeyMessage = "Cannot set object for invalid config key.";
constexpr int64_t kInvalidValueCode = 43003;
constexpr const char* kInvalidValueMessage =
    "Cannot set invalid object to config. Must be a string, number, array, dictionary, date, or data. Value %s";
constexpr int64_t kNoDirectoryCode = 43004;
constexpr const char* kNoDirectoryMessage = "Cannot create subdirectories for config plist files.";
constexpr int64_t kUnreadableFileCode = 43005;
constexpr const char* kUnreadableFileMovedMessage = "Cannot read config plist file; moved it aside to %s";
constexpr const char* kUnreadableFileKeptMessage =
    "Cannot read config plist file and cannot move it aside; configs are kept in memory only";

constexpr int64_t kPersistRecoveredCode = 43006;
constexpr const char* kPersistRecoveredMessage = "Configs persisted to disk again after %s failed writes";

// The delayed write's wait after the first unsaved change; a failed write is
// tried again as often.
constexpr double kPersistDelaySeconds = 1.0;

// The message goes through a "%s" format, so a '%' in the text is printed as it is and never read
// as a conversion.
void warn(int64_t code, const char* message) {
  platform::HVUOSLogWarning(kGWLLogSubsystem, kGWLDefaultLogTag, false, GWLMessageCodeString(code), "%s", message);
}

// Takes a std::string so that texts built with formatString can be logged through the same "%s"
// format as the constant ones.
void logError(int64_t code, const std::string& message) {
  platform::HVUOSLogError(kGWLLogSubsystem, kGWLDefaultLogTag, false, GWLMessageCodeString(code), "%s",
                          message.c_str());
}

}  // namespace

// An empty name, or a name the library cannot turn into a plist path, answers null before any
// directory is touched.
std::shared_ptr<GWLPersistentDictionary> GWLPersistentDictionary::create(
    const std::string& fileName, std::shared_ptr<platform::Clock> clock,
    std::shared_ptr<platform::NotificationCenter> center) {
  if (fileName.empty()) return nullptr;
  std::string path = GWLMeasurementPlistPath(fileName);
  if (path.empty()) return nullptr;
  return createAtPath(path, std::move(clock), std::move(center));
}

std::shared_ptr<GWLPersistentDictionary> GWLPersistentDictionary::createAtPath(
    const std::string& path, std::shared_ptr<platform::Clock> clock,
    std::shared_ptr<platform::NotificationCenter> center) {
  if (path.empty()) return nullptr;
  std::error_code ec;
  // create_directories also succeeds when the directory already exists; only a real failure
  // reaches 43004 and gives no dictionary.
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) {
    logError(kNoDirectoryCode, kNoDirectoryMessage);
    return nullptr;
  }
  // The constructor is private, so the shared_ptr is built with new, which make_shared could not
  // reach; a null clock becomes the system clock.
  std::shared_ptr<GWLPersistentDictionary> dictionary(
      new GWLPersistentDictionary(path, clock ? std::move(clock) : platform::Clock::system()));
  // The file's content becomes the starting content; with kSetAside, an unreadable file is moved
  // away, or kept in place when it cannot be moved, as the reports set up in the constructor tell.
  platform::Dictionary read = dictionary->writer_->load(platform::SettingsFileWriter::Unreadable::kSetAside);
  {
    // Before the dictionary is shared, but the content is the mutex's all the same.
    platform::MutexLock lock(dictionary->mutex_);
    dictionary->content_ = std::move(read);
  }
  if (!center) center = platform::NotificationCenter::defaultCenter();
  // The observer holds only a weak pointer, so the subscription never keeps the dictionary alive;
  // once the last owner lets go, lock() yields null and the notification does nothing.
  std::weak_ptr<GWLPersistentDictionary> weakDictionary = dictionary;
  dictionary->terminateObserver_ = center->addObserver(
      platform::kApplicationWillTerminateNotification, nullptr, [weakDictionary](const platform::Notification&) {
        // The process is ending: a failed write is reported by the write itself.
        if (auto strongDictionary = weakDictionary.lock()) (void)strongDictionary->persistToDisk();
      });
  return dictionary;
}

// The writer is made last because its reports and its write callback use filePath_, clock_,
// serialQueue_ and content_, which must already exist. The callback captures this, which is why
// the destructor closes the writer before the members go away.
GWLPersistentDictionary::GWLPersistentDictionary(std::string path, std::shared_ptr<platform::Clock> clock)
    : filePath_(std::move(path)),
      clock_(std::move(clock)),
      serialQueue_(platform::SerialQueue::create("GWLPersistentDictionary")) {
  platform::SettingsFileWriter::Reports reports;
  reports.writeFailed = [](const platform::Error&) { logError(kPersistFailedCode, kPersistFailedMessage); };
  // The writer passes the number of writes that failed before this one succeeded, e.g. "after 3
  // failed writes".
  reports.writeRecovered = [](uint64_t failedWrites) {
    platform::HVUOSLogBasic(static_cast<int>(platform::LogLevel::Notice), kGWLLogSubsystem, kGWLDefaultLogTag, false,
                            GWLMessageCodeString(kPersistRecoveredCode),
                            platform::formatString(kPersistRecoveredMessage, std::to_string(failedWrites).c_str()));
  };
  reports.unreadableFileKept = [](const platform::Error&) {
    logError(kUnreadableFileCode, kUnreadableFileKeptMessage);
  };
  // The writer answers the path it moved the unreadable file to, and that path goes into the 43005
  // text.
  reports.unreadableFileSetAside = [](const std::string& copyPath) {
    logError(kUnreadableFileCode, platform::formatString(kUnreadableFileMovedMessage, copyPath.c_str()));
  };
  writer_ = platform::SettingsFileWriter::create(
      {filePath_, clock_, serialQueue_, kPersistDelaySeconds, std::move(reports)},
      [this](const std::string& path, platform::Error* error) { return writeContent(path, error); });
}

GWLPersistentDictionary::~GWLPersistentDictionary() {
  // The observer is dropped first, so a will-terminate notification cannot start a write while the
  // object is being torn down.
  terminateObserver_.reset();
  (void)writer_->write();  // a pending change, at once; reports its own failure
  writer_->close();        // a write under way finishes before the content goes away
}

// The copy is taken under mutex_ and the disk write runs outside it, so setters on other threads
// never wait for file I/O.
bool GWLPersistentDictionary::writeContent(const std::string& path, platform::Error* error) {
  platform::Dictionary snapshot;
  {
    platform::MutexLock lock(mutex_);
    snapshot = content_;
  }
  return platform::PropertyList::writeFile(path, platform::Object(std::move(snapshot)),
                                           platform::PropertyListFormat::Binary, error);
}

// Answers a copy of the stored object. An empty key is refused with a warning before the lock is
// taken.
std::optional<platform::Object> GWLPersistentDictionary::objectForKey(const std::string& key) const {
  if (key.empty()) {
    warn(kInvalidGetKeyCode, kInvalidGetKeyMessage);
    return std::nullopt;
  }
  platform::MutexLock lock(mutex_);
  auto it = content_.find(key);
  if (it == content_.end()) return std::nullopt;
  return it->second;
}

// Both checks run before the lock. An empty key or a value a property list cannot hold is refused
// with a warning and nothing changes; a null value means removal.
void GWLPersistentDictionary::setObject(const platform::Object& value, const std::string& key) {
  if (key.empty()) {
    warn(kInvalidSetKeyCode, kInvalidSetKeyMessage);
    return;
  }
  if (!value.isNull() && !platform::PropertyList::isValid(value)) {
    platform::HVUOSLogWarning(kGWLLogSubsystem, kGWLDefaultLogTag, false, GWLMessageCodeString(kInvalidValueCode),
                              kInvalidValueMessage, value.description().c_str());
    return;
  }
  platform::MutexLock lock(mutex_);
  auto it = content_.find(key);
  // Removing an absent key, or storing a value equal to the stored one, returns before changed(),
  // so neither moves changeCount nor schedules a write.
  if (value.isNull()) {
    if (it == content_.end()) return;
    content_.erase(it);
  } else {
    if (it != content_.end() && it->second == value) return;
    content_[key] = value;
  }
  // Still under the lock, so the writer's count moves only after the content has changed.
  changed();
}

// A null object routes removal through setObject's checks and its rule that no change means no
// write.
void GWLPersistentDictionary::removeObjectForKey(const std::string& key) { setObject(platform::Object(), key); }

// The lock is held across keep and make, which is what stops two callers from both making a value.
// It is also why make must not call back into the dictionary, since that would take mutex_ again.
platform::Object GWLPersistentDictionary::objectForKeyOrStore(const std::string& key,
                                                              const std::function<bool(const platform::Object&)>& keep,
                                                              const std::function<platform::Object()>& make) {
  if (key.empty()) {
    warn(kInvalidGetKeyCode, kInvalidGetKeyMessage);
    // With an empty key, make() still runs, without the lock, and its value is answered without
    // being stored.
    return make();
  }
  platform::MutexLock lock(mutex_);
  auto it = content_.find(key);
  // Example: keep rejects a stored 1, make returns 2, and 2 is stored and answered. Had make
  // returned 1 again, the equality check below would skip the change.
  if (it != content_.end() && keep(it->second)) return it->second;
  platform::Object value = make();
  // A null made value is answered but nothing is stored, and the existing entry stays, even one
  // that keep rejected.
  if (value.isNull()) return value;
  // An invalid made value is still answered to the caller, but it is never stored.
  if (!platform::PropertyList::isValid(value)) {
    platform::HVUOSLogWarning(kGWLLogSubsystem, kGWLDefaultLogTag, false, GWLMessageCodeString(kInvalidValueCode),
                              kInvalidValueMessage, value.description().c_str());
    return value;
  }
  if (it != content_.end() && it->second == value) return value;
  content_[key] = value;
  changed();
  return value;
}

int64_t GWLPersistentDictionary::integerForKey(const std::string& key) const {
  auto value = objectForKey(key);
  // A missing value gives 0; otherwise the object's own integerValueOrZero decides.
  return value ? value->integerValueOrZero() : 0;
}

float GWLPersistentDictionary::floatForKey(const std::string& key) const {
  // Read as a double through doubleForKey and then narrowed, so the same default of 0 applies.
  return static_cast<float>(doubleForKey(key));
}

double GWLPersistentDictionary::doubleForKey(const std::string& key) const {
  auto value = objectForKey(key);
  return value ? value->doubleValueOrZero() : 0.0;
}

bool GWLPersistentDictionary::boolForKey(const std::string& key) const {
  auto value = objectForKey(key);
  // A missing value is false without consulting the object.
  return value && value->boolValueOrFalse();
}

std::optional<std::string> GWLPersistentDictionary::stringForKey(const std::string& key) const {
  auto value = objectForKey(key);
  // Answers nothing when the key is absent or the stored value is no string; the string is copied
  // out.
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}

std::optional<platform::Object> GWLPersistentDictionary::numberForKey(const std::string& key) const {
  auto value = objectForKey(key);
  // Booleans count as numbers here, so a stored true is answered as well.
  if (!value || !value->isNumberOrBool()) return std::nullopt;
  return value;
}

std::optional<platform::Array> GWLPersistentDictionary::arrayForKey(const std::string& key) const {
  auto value = objectForKey(key);
  if (!value || !value->arrayValue()) return std::nullopt;
  return *value->arrayValue();
}

std::optional<platform::Dictionary> GWLPersistentDictionary::dictionaryForKey(const std::string& key) const {
  auto value = objectForKey(key);
  if (!value || !value->dictionaryValue()) return std::nullopt;
  return *value->dictionaryValue();
}

// The typed setters go through setObject, so the same refusals apply, and setting the same value
// twice in a row schedules nothing the second time.
void GWLPersistentDictionary::setInteger(int64_t value, const std::string& key) { setObject(value, key); }

void GWLPersistentDictionary::setFloat(float value, const std::string& key) { setObject(value, key); }

void GWLPersistentDictionary::setDouble(double value, const std::string& key) { setObject(value, key); }

void GWLPersistentDictionary::setBool(bool value, const std::string& key) { setObject(value, key); }

void GWLPersistentDictionary::clearAllData() {
  platform::MutexLock lock(mutex_);
  // An already empty dictionary changes nothing, so no write is scheduled.
  if (content_.empty()) return;
  content_.clear();
  changed();
}

void GWLPersistentDictionary::replaceAllDataWith(const std::string& key, platform::Object value) {
  // Clearing and inserting happen under one hold of the lock. changed() runs even when the content
  // ends up as it was; a null value leaves the dictionary empty.
  platform::MutexLock lock(mutex_);
  content_.clear();
  if (!value.isNull()) content_[key] = std::move(value);
  changed();
}

// Runs with mutex_ held, so the writer's version moves while the content change is still
// exclusive.
void GWLPersistentDictionary::changed() { writer_->changed(); }

// The count is the writer's version, which each changed() call advances.
uint64_t GWLPersistentDictionary::changeCount() const { return writer_->version(); }

std::optional<std::string> GWLPersistentDictionary::setAsidePath() const { return writer_->setAsidePath(); }

void GWLPersistentDictionary::schedulePersistToDisk() { writer_->scheduleWrite(); }

// A failure is reported (once) and the write tried again by the writer; a
// file that could not be read or moved aside refuses the write by design.
bool GWLPersistentDictionary::persistToDisk() { return writer_->write(); }

// The result is dropped; reporting the failure and retrying it are left to the writer.
void GWLPersistentDictionary::synchronize() { (void)writer_->write(); }

// Waits for work already queued on the serial queue; it does not itself start a write.
void GWLPersistentDictionary::flush() { serialQueue_->flush(); }
