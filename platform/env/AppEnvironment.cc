/*
 * Builds AppEnvironment instances from a Configuration, reading the Info dictionary from a
 * property-list file only when a path is given, and settles the bundle identifier once, at
 * construction. The process-wide instance sits in a heap object that is never freed and is guarded
 * by one mutex; each setShared bumps a counter so readers can tell when it was replaced. Preferred
 * languages come from the configured environment map, not from the live process environment.
 * Components live in a map under their own mutex, so registering and looking up may happen from
 * any thread.
 */
#include "platform/env/AppEnvironment.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "platform/storage/PropertyList.h"

// The POSIX array of "NAME=value" strings, ended by a null pointer; only processEnvironment reads
// it.
extern char** environ;

namespace platform {
namespace {

std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: other threads may read it while the process exits.
std::shared_ptr<AppEnvironment>& sharedEnvironment() {
  static auto* environment = new std::shared_ptr<AppEnvironment>();
  return *environment;
}

// How many times the shared instance was replaced.
std::atomic<uint64_t>& sharedChanges() {
  // Allocated and never freed, like the shared instance, so the count stays readable while the
  // process exits.
  static auto* changes = new std::atomic<uint64_t>(0);
  return *changes;
}

std::string stringFor(const Dictionary& info, const char* key) {
  auto it = info.find(key);
  // A missing key and a value that is not a string both give an empty string, so callers cannot
  // tell them apart.
  if (it == info.end() || !it->second.stringValue()) return {};
  return *it->second.stringValue();
}

// The language tag of a POSIX locale name: "de_AT.UTF-8@euro" gives "de-AT";
// "C" and "POSIX" give none.
std::optional<std::string> languageTagOfLocale(std::string_view locale) {
  // With neither '.' nor '@' present, find gives npos and substr keeps the whole name.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  std::string tag(locale);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

constexpr const char* kFallbackLanguage = "en";

}  // namespace

AppEnvironment::AppEnvironment(Configuration configuration, Dictionary info)
    : configuration_(std::move(configuration)), info_(std::move(info)) {
  // Precedence: the configured identifier, then the Info dictionary's CFBundleIdentifier, then
  // kDefaultBundleIdentifier.
  bundleIdentifier_ = configuration_.bundleIdentifier;
  if (bundleIdentifier_.empty()) bundleIdentifier_ = stringFor(info_, kCFBundleIdentifierKey);
  if (bundleIdentifier_.empty()) bundleIdentifier_ = kDefaultBundleIdentifier;
}

std::shared_ptr<AppEnvironment> AppEnvironment::create(Configuration configuration, Error* error) {
  Dictionary info;
  // An empty path is no error: the instance gets an empty Info dictionary.
  if (!configuration.infoDictionaryPath.empty()) {
    Error local;
    auto object = PropertyList::readFile(configuration.infoDictionaryPath, &local);
    if (!object) {
      setError(error, local);
      return nullptr;
    }
    if (!object->isDictionary()) {
      setError(error, Error(kPropertyListErrorDomain, PropertyList::kUnreadable,
                            configuration.infoDictionaryPath + " holds no dictionary"));
      return nullptr;
    }
    info = std::move(*object->mutableDictionary());
  }
  // Built with new because the constructor is private and std::make_shared cannot reach it.
  return std::shared_ptr<AppEnvironment>(new AppEnvironment(std::move(configuration), std::move(info)));
}

std::vector<std::string> AppEnvironment::processArguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  // Stops at the first null entry even when argc claims more.
  for (int i = 0; i < argc && argv[i]; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

std::map<std::string, std::string> AppEnvironment::processEnvironment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string item(*entry);
    auto eq = item.find('=');
    // An entry without '=' is skipped; when a name repeats, emplace keeps its first value.
    if (eq == std::string::npos) continue;
    environment.emplace(item.substr(0, eq), item.substr(eq + 1));
  }
  return environment;
}

std::shared_ptr<AppEnvironment> AppEnvironment::shared() {
  std::lock_guard lock(sharedMutex());
  auto& environment = sharedEnvironment();
  // A default Configuration has no Info dictionary path, so this create cannot fail and the result
  // is never null.
  if (!environment) environment = create(Configuration{});
  return environment;
}

void AppEnvironment::setShared(std::shared_ptr<AppEnvironment> environment) {
  std::lock_guard lock(sharedMutex());
  // Passing null makes the next shared() build a fresh default instance.
  sharedEnvironment() = std::move(environment);
  // Under the lock, after the swap: whoever sees the new count gets the new instance.
  sharedChanges().fetch_add(1, std::memory_order_acq_rel);
}

uint64_t AppEnvironment::sharedChangeCount() { return sharedChanges().load(std::memory_order_acquire); }

std::string AppEnvironment::version() const { return stringFor(info_, kCFBundleShortVersionStringKey); }

std::string AppEnvironment::buildVersion() const { return stringFor(info_, kCFBundleVersionKey); }

const Object* AppEnvironment::objectForInfoDictionaryKey(const std::string& key) const {
  auto it = info_.find(key);
  return it == info_.end() ? nullptr : &it->second;
}

AppEnvironment::InstallSource AppEnvironment::installSource() {
#if defined(TABULO_STORE_BUILD) && TABULO_STORE_BUILD
  return InstallSource::Store;
#else
  return InstallSource::Development;
#endif
}

std::optional<std::string> AppEnvironment::environmentValue(const std::string& name) const {
  auto it = configuration_.environment.find(name);
  if (it == configuration_.environment.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> AppEnvironment::preferredLanguages() const {
  // A configured list is returned as given, even when empty; the "en" fallback applies only to
  // lists taken from the environment.
  if (configuration_.preferredLanguages) return *configuration_.preferredLanguages;
  std::vector<std::string> languages;
  const std::string list = environmentValue("LANGUAGE").value_or("");
  // Splits on ':'; the last piece has no ':' after it, so find gives npos and end clamps to the
  // size. For "de_AT.UTF-8:C::fr" this yields {"de-AT", "fr"}: the empty and "C" pieces give no
  // tag.
  for (size_t start = 0; start < list.size();) {
    size_t end = std::min(list.find(':', start), list.size());
    if (auto tag = languageTagOfLocale(std::string_view(list).substr(start, end - start))) {
      languages.push_back(std::move(*tag));
    }
    start = end + 1;
  }
  if (!languages.empty()) return languages;
  // Only the first variable that is set and not empty decides: if it names no language ("C"), the
  // loop breaks to "en" rather than trying the next variable.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto locale = environmentValue(name);
    if (!locale || locale->empty()) continue;
    if (auto tag = languageTagOfLocale(*locale)) return {std::move(*tag)};
    break;
  }
  return {kFallbackLanguage};
}

void AppEnvironment::registerComponent(const std::string& name, std::map<std::string, ComponentMethod> methods) {
  std::lock_guard lock(componentsMutex_);
  // Re-registering replaces the whole method map, dropping methods the new map leaves out.
  components_.insert_or_assign(name, std::move(methods));
}

bool AppEnvironment::hasComponent(const std::string& name) const {
  std::lock_guard lock(componentsMutex_);
  return components_.count(name) != 0;
}

bool AppEnvironment::componentRespondsTo(const std::string& name, const std::string& method) const {
  std::lock_guard lock(componentsMutex_);
  auto component = components_.find(name);
  return component != components_.end() && component->second.count(method) != 0;
}

AppEnvironment::ComponentMethod AppEnvironment::componentMethod(const std::string& name,
                                                                const std::string& method) const {
  std::lock_guard lock(componentsMutex_);
  auto component = components_.find(name);
  if (component == components_.end()) return {};
  auto found = component->second.find(method);
  // Returns a copy of the function, so the caller can run it after the lock is released.
  return found == component->second.end() ? ComponentMethod() : found->second;
}

}  // namespace platform
