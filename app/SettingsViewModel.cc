#include "app/SettingsViewModel.h"

#include "app/AppConsole.h"
#include "app/BoxwellAnalytics.h"

namespace tabulo {

SettingsViewModel::SettingsViewModel(std::shared_ptr<platform::URLOpener> urlOpener,
                                     std::shared_ptr<UserDefaults> userDefaults)
    : urlOpener_(std::move(urlOpener)), userDefaults_(std::move(userDefaults)) {
  isUsageDataEnabled_ = userDefaults_->boolForKey(UserSettings::sendUsageDataKey);
}

void SettingsViewModel::setUsageDataEnabled(bool enabled) {
  if (enabled == isUsageDataEnabled_) return;
  isUsageDataEnabled_ = enabled;
  changed_.emit();
}

void SettingsViewModel::refresh() { setUsageDataEnabled(userDefaults_->boolForKey(UserSettings::sendUsageDataKey)); }

void SettingsViewModel::usageDataToggled(bool isOn) {
  printLine(std::string(kToggledMessage) + (isOn ? "true" : "false"));
  userDefaults_->setBool(isOn, UserSettings::sendUsageDataKey);
  // Written through: what the person chose is on disk when the toggle
  // returns, so a kill right after it cannot undo it. A failed write stays
  // pending in the store, tried again until it lands.
  (void)userDefaults_->synchronize();
}

void SettingsViewModel::openMoreApps() {
  BoxwellAnalytics::logEvent(*userDefaults_, kDeveloperTappedEvent);
  if (urlOpener_) urlOpener_->openURL(kMoreAppsURL, nullptr);
}

void SettingsViewModel::openPrivacyPolicy() {
  if (urlOpener_) urlOpener_->openURL(kPrivacyPolicyURL, nullptr);
}

}  // namespace tabulo
