/*
 * Adapts a platform::PreferencesStore to the UserDefaults interface. Reads, writes, registered
 * defaults and synchronize pass straight to the held store. setObject turns a store error into a
 * reason string, rewording the store's too-large error as a message that names the document
 * budget. The unreadable-storage queries report the store's file path only while the store is
 * keeping an unreadable file. standard() builds one shared instance on first use and falls back to
 * a store made by create() when the platform has no standard suite.
 */
#include "app/PreferencesUserDefaults.h"

#include "app/DocumentLimits.h"
#include "platform/dispatch/Clock.h"
#include "platform/storage/PropertyList.h"

namespace tabulo {

PreferencesUserDefaults::PreferencesUserDefaults(std::shared_ptr<platform::PreferencesStore> store)
    : store_(std::move(store)) {}

std::shared_ptr<PreferencesUserDefaults> PreferencesUserDefaults::standard() {
  // A function-local static is initialized once, even when several threads call standard() at the
  // same time, so every caller gets the same instance.
  static const std::shared_ptr<PreferencesUserDefaults> instance = [] {
    std::shared_ptr<platform::PreferencesStore> store = platform::PreferencesStore::standard();
    // Without a usable suite the values stay in memory, and every save says it
    // did not reach the disk.
    if (!store) store = platform::PreferencesStore::create("standard", "", platform::Clock::system(), nullptr);
    return std::make_shared<PreferencesUserDefaults>(std::move(store));
  }();
  return instance;
}

std::optional<platform::Object> PreferencesUserDefaults::objectForKey(const std::string& key) const {
  return store_->objectForKey(key);
}

std::shared_ptr<const platform::Object> PreferencesUserDefaults::sharedObjectForKey(const std::string& key) const {
  return store_->sharedObjectForKey(key);
}

bool PreferencesUserDefaults::setObject(platform::Object value, const std::string& key, std::string* reason) {
  platform::Error error;
  if (store_->setObject(std::move(value), key, &error)) return true;
  // A caller that passes no reason only learns that the write failed, and the message is never
  // built.
  if (!reason) return false;
  if (error.domain == platform::kPreferencesErrorDomain && error.code == platform::PreferencesStore::kTooLarge) {
    // The documents are what fills the store; say so in the person's words.
    // The same bound the document picker tells (storeCapacityText).
    *reason = "your documents are full (Tabulo keeps up to " + megabytesText(DocumentLimits::kStoreBudget) +
              " of them); delete a document or make one smaller, then try again";
  } else {
    *reason = error.description;
  }
  return false;
}

std::optional<std::string> PreferencesUserDefaults::unreadableStorage() const {
  if (!store_->isKeepingUnreadableFile()) return std::nullopt;
  std::optional<platform::Error> error = store_->loadError();
  // Gives "path: description", or "path: unreadable" when the store has no load error to report.
  return store_->filePath() + ": " + (error ? error->description : std::string("unreadable"));
}

bool PreferencesUserDefaults::setAsideUnreadableStorage() { return store_->setAsideUnreadableFile(); }

std::optional<std::string> PreferencesUserDefaults::unreadableStorageFile() const {
  if (!store_->isKeepingUnreadableFile()) return std::nullopt;
  return store_->filePath();
}

std::optional<std::string> PreferencesUserDefaults::setAsideStorageFile() const {
  // Passes the store's answer through unchanged, whether or not a file is being kept as
  // unreadable.
  return store_->corruptFileCopyPath();
}

void PreferencesUserDefaults::registerDefaults(const platform::Dictionary& defaults) {
  store_->registerDefaults(defaults);
}

bool PreferencesUserDefaults::synchronize() { return store_->synchronize(); }

}  // namespace tabulo
