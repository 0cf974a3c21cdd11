/*
 * Implements the consent decisions over a GWLConsentSettingsUtil shared with the engine; most
 * methods dereference `settings` unchecked, so it must be set. Ad-personalisation answers are read
 * from that state's current settings. An "_npa" value or a configuration's defaults are written
 * back into the state, together with a diagnostic source digit for ad personalisation. TCF calls
 * go to whatever client the callback returns at that moment. The start-up step picks one persisted
 * source by priority, then sets it and persists it through the GWLAnalyticsConsent it is given.
 */
#include "analytics/measurement/consent/GWLConsentDecider.h"

#include <map>
#include <string>
#include <utility>

#include "analytics/foundation/config/GWLConsentNames.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/measurement/consent/GWLAnalyticsConsent.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"
#include "analytics/measurement/consent/GWLTCFClient.h"

namespace {

// Absent and empty count alike, so an empty persisted dictionary never wins a choice.
bool isEmpty(const std::optional<platform::Dictionary>& settings) { return !settings || settings->empty(); }

platform::Dictionary dictionaryOf(const std::map<std::string, std::string>& settings) {
  platform::Dictionary result;
  for (const auto& [name, value] : settings) result.emplace(name, value);
  return result;
}

}  // namespace

GWLConsentDecider::GWLConsentDecider(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

std::optional<bool> GWLConsentDecider::shouldDisableAdPersonalization() {
  // Without a callback the answer is "no wish".
  return dependencies_.shouldDisableAdPersonalization ? dependencies_.shouldDisableAdPersonalization() : std::nullopt;
}

std::optional<char> GWLConsentDecider::adPersonalizationConsentSignal() const {
  auto current = dependencies_.settings->consentSettings();
  if (!current) return std::nullopt;
  auto found = current->find(kGWLConsentTypeAdPersonalization);
  if (found == current->end()) return std::nullopt;
  // None when there are no current settings or no ad-personalisation entry; otherwise the signal
  // character of the stored value.
  return GWLConsentSignalCharacter(found->second);
}

void GWLConsentDecider::setAdPersonalizationDiagnosticSource(AdPersonalizationSource source) {
  // Starts from the no-source digit, which also covers any value outside the listed cases.
  int64_t digit = kGWLConsentDiagnosticNone;
  switch (source) {
    case AdPersonalizationSource::kNone:
      digit = kGWLConsentDiagnosticNone;
      break;
    case AdPersonalizationSource::kPersistedSetting:
      digit = kGWLConsentDiagnosticSource10Or30;
      break;
    case AdPersonalizationSource::kInfoDictionary:
      digit = kGWLConsentDiagnosticSource20;
      break;
    case AdPersonalizationSource::kDefaultConsent:
      digit = kGWLConsentDiagnosticDefault;
      break;
  }
  dependencies_.settings->setDiagnosticSource(digit, kGWLConsentTypeAdPersonalization);
}

void GWLConsentDecider::updateAdPersonalizationConsentFromNPAValue(
    int64_t value, const std::shared_ptr<GWLPersistedConfig>& settings) {
  // Any nonzero value means disable. When the current signal already says the same ('0' with
  // disable, '1' with enable), nothing is written and the diagnostic stays. Example: value 1 with
  // signal '1' writes "denied".
  const bool disable = value != 0;
  if (const std::optional<char> signal = adPersonalizationConsentSignal()) {
    if ((disable && *signal == '0') || (!disable && *signal == '1')) return;
  }
  dependencies_.settings->updateSettings(platform::Dictionary{
      {kGWLConsentTypeAdPersonalization, disable ? kGWLConsentStatusDenied : kGWLConsentStatusGranted}});
  // Evaluated only when both earlier sources are ruled out.
  const auto hasDefaultConsent = [&] {
    const auto defaults = dependencies_.settings->defaultSettings();
    return defaults && defaults->count(kGWLConsentTypeAdPersonalization) > 0;
  };
  // Sources are tried in order: the persisted setting, then the Info dictionary flag, then a
  // default. When none applies, the diagnostic digit is left as it was.
  if (settings && settings->allowPersonalizedAds()) {
    setAdPersonalizationDiagnosticSource(AdPersonalizationSource::kPersistedSetting);
  } else if (dependencies_.foundAdPersonalizationPlistFlag && dependencies_.foundAdPersonalizationPlistFlag()) {
    setAdPersonalizationDiagnosticSource(AdPersonalizationSource::kInfoDictionary);
  } else if (hasDefaultConsent()) {
    setAdPersonalizationDiagnosticSource(AdPersonalizationSource::kDefaultConsent);
  }
}

void GWLConsentDecider::updateConsentSettingsUtilWithRemoteConfig(const GWLRemoteConfig& config) {
  GWLConsentSettingsUtil& state = *dependencies_.settings;
  const std::optional<bool> before = state.adPersonalization();
  const auto defaults = config.consentDefaults();
  const auto delegations = config.consentDelegations();
  // Defaults and delegations are replaced together, and only when at least one is non-empty; two
  // empty lists keep the previous ones. Regional defaults, by contrast, are always replaced, and
  // an empty list clears them.
  if (!defaults.empty() || !delegations.empty()) {
    state.setDefaultSettings(dictionaryOf(defaults));
    state.setDelegatedSettings(dictionaryOf(delegations));
  }
  const auto regional = config.regionalDefaults();
  state.setRegionalDefaults(regional.empty() ? std::nullopt
                                             : std::optional<platform::Dictionary>(dictionaryOf(regional)));
  const std::optional<bool> after = state.adPersonalization();
  // A refresh is requested only when the answer exists and changed. For example, none to false
  // requests one, while true to none does not.
  if (after && after != before && dependencies_.requestNPAUpdate) dependencies_.requestNPAUpdate();
}

void GWLConsentDecider::setIsDMARegion(bool isDMARegion) {
  // Nothing happens without a callback or while it returns no client.
  if (auto tcf = dependencies_.tcfClient ? dependencies_.tcfClient() : nullptr) tcf->setIsDMARegion(isDMARegion);
}

void GWLConsentDecider::tcfClientSetConsentFromData() {
  if (auto tcf = dependencies_.tcfClient ? dependencies_.tcfClient() : nullptr) tcf->setConsentFromTCFData();
}

void GWLConsentDecider::setProspectiveConsentSettings(GWLAnalyticsConsent& persisted,
                                                      const std::function<bool()>& publicClassPresent) {
  GWLConsentSettingsUtil& state = *dependencies_.settings;
  // The source in force is read once, before any choice.
  const int64_t source = state.consentSource();
  const auto settings3P = persisted.consentSettings3P();
  const auto settings1PStart = persisted.consentSettings1PStart();
  const std::optional<platform::Dictionary> settingsPlist = state.consentSettingsFromPlist();
  const auto settingsTCF = persisted.consentSettingsTCF();

  std::optional<platform::Dictionary> chosen;
  int64_t chosenSource = kGWLConsentSource3P;
  // TCF wins only when it may replace the source in force and either no 3P settings exist or TCF
  // is already in force.
  if (!isEmpty(settingsTCF) && state.isConsentSourceHigherPriority(kGWLConsentSourceTCF) &&
      (isEmpty(settings3P) || source == kGWLConsentSourceTCF)) {
    chosen = settingsTCF;
    chosenSource = kGWLConsentSourceTCF;
  } else if (!isEmpty(settingsPlist) && state.isConsentSourceHigherPriority(kGWLConsentSourceInfoDictionary)) {
    chosen = settingsPlist;
    chosenSource = kGWLConsentSourceInfoDictionary;
  } else if (publicClassPresent() && (source == kGWLConsentSource1PRestored || source == kGWLConsentSource1P)) {
    persisted.clearConsent();
    return;
  } else if (!isEmpty(settings1PStart) && state.isConsentSourceHigherPriority(kGWLConsentSource1PRestored)) {
    chosen = settings1PStart;
    chosenSource = kGWLConsentSource1PRestored;
  } else {
    chosen = settings3P;
    chosenSource = kGWLConsentSource3P;
  }
  // This repeats the priority test because the 3P fallback was never checked. The state is changed
  // before persisting, so the suite holds only settings the state accepted.
  if (isEmpty(chosen) || !state.isConsentSourceHigherPriority(chosenSource)) return;
  state.setConsentSettings(chosen);
  state.setConsentSource(chosenSource);
  persisted.persistConsentSettings(chosen, chosenSource);
}
