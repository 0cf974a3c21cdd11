/*
 * Answers questions about the app's environment from platform::AppEnvironment and platform::Store:
 * the receipt path and whether it names a sandbox receipt, whether the device model is x86_64 or
 * i386, whether the app counts as installed from the store, and whether the app is active or
 * prewarmed. isFAS builds on isNOD and isASRS, and isASRS builds on appStoreRURL. The app-active
 * answer comes from a provider the host installs with GWLSetAppActiveProvider, kept process-wide.
 */
#include "analytics/foundation/core/GWLAEU.h"

#include <cctype>
#include <mutex>

#include "platform/env/AppEnvironment.h"
#include "platform/storekit/Store.h"
#include "platform/util/Guarded.h"

namespace {

constexpr const char* kSandboxReceiptName = "sandboxReceipt";
constexpr const char* kReceiptURLCheckKey = "CorvaneAppStoreReceiptURLCheckEnabled";
constexpr const char* kSceneManifestKey = "UIApplicationSceneManifest";
constexpr const char* kActivePrewarmVariable = "ActivePrewarm";

// A text's truth value: after blanks, a sign and zeros, it starts with Y, T or a digit 1-9.
bool textIsTrue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  // After the blanks, sign and zeros: " +007" gives true, while "0", "-", "" and "no" give false.
  if (i == text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

platform::Guarded<std::function<bool()>>& appActiveProvider() {
  // Allocated once and never freed, so a call late in process shutdown still finds the provider.
  static auto* provider = new platform::Guarded<std::function<bool()>>();
  return *provider;
}

}  // namespace

std::optional<std::string> GWLAEU::appStoreRURL() {
  const platform::Object* check =
      platform::AppEnvironment::shared()->objectForInfoDictionaryKey(kReceiptURLCheckKey);
  // Only an explicit false turns the lookup off. A number counts as true unless it is zero, and a
  // value that is neither bool nor number leaves enabled empty, so the receipt path is still
  // returned.
  if (check) {
    std::optional<bool> enabled = check->boolValue();
    if (auto number = check->numberValue()) enabled = *number != 0;
    if (enabled == false) return std::nullopt;
  }
  auto store = platform::Store::shared();
  if (!store) return std::nullopt;
  return store->receiptPath();
}

bool GWLAEU::isASRS() {
  auto url = appStoreRURL();
  if (!url) return false;
  auto slash = url->find_last_of('/');
  // A path without a slash is compared whole.
  return url->substr(slash == std::string::npos ? 0 : slash + 1) == kSandboxReceiptName;
}

bool GWLAEU::isNOD() {
  std::string model = deviceModel();
  return model == "x86_64" || model == "i386";
}

bool GWLAEU::isFAS() {
  // The device-model and receipt checks run first, so a sandbox receipt overrides the platform's
  // own answer.
  if (isNOD() || isASRS()) return false;
  return platform::AppEnvironment::isFromAppStore();
}

std::string GWLAEU::deviceModel() { return platform::AppEnvironment::shared()->deviceModel(); }

std::string GWLAEU::systemVersion() { return platform::AppEnvironment::shared()->systemVersion(); }

bool GWLAEU::isAEX() { return false; }

bool GWLAEU::classExists(const std::string& className) {
  return platform::AppEnvironment::shared()->hasComponent(className);
}

bool GWLIsAppActive() {
  // With no provider installed the app reads as inactive.
  const std::function<bool()> provider = appActiveProvider().get();
  return provider ? provider() : false;
}

void GWLSetAppActiveProvider(std::function<bool()> provider) { appActiveProvider().set(std::move(provider)); }

bool GWLIsActivePrewarm() {
  auto value = platform::AppEnvironment::shared()->environmentValue(kActivePrewarmVariable);
  return value && textIsTrue(*value);
}

bool GWLHasSceneManifest() {
  return platform::AppEnvironment::shared()->objectForInfoDictionaryKey(kSceneManifestKey) != nullptr;
}
