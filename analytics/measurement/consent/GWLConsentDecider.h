// GWLConsentDecider — the consent questions the engine's stages ask, answered
// from the consent state it is handed, and the consent steps of the engine's
// start and of a new configuration: a configuration's consent defaults into
// the consent state, the consent an "_npa" value implies, the TCF strings of
// the moment as the consent settings. The engine makes one with its consent
// state and hands it to the stages that read consent (the user properties,
// the configuration fetch).
//
// Threads: any; what it changes is the consent state's, under that state's
// lock, and it calls out (the app's wish, the TCF client, the "_npa" refresh
// request) with no lock held.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "analytics/measurement/consent/GWLConsentDecisions.h"

class GWLAnalyticsConsent;
class GWLConsentSettingsUtil;
class GWLTCFClient;

class GWLConsentDecider : public GWLConsentDecisions {
 public:
  struct Dependencies {
    // The consent state the answers come from and the steps change (required).
    std::shared_ptr<GWLConsentSettingsUtil> settings;
    // The app's ad-personalisation wish (true: disable; none without one),
    // and whether the last answer came from the Info dictionary; none: no
    // wish, not from the Info dictionary.
    std::function<std::optional<bool>()> shouldDisableAdPersonalization;
    std::function<bool()> foundAdPersonalizationPlistFlag;
    // The TCF client in force; none before the engine's start made one.
    std::function<std::shared_ptr<GWLTCFClient>()> tcfClient;
    // Asks for the "_npa" refresh of the next bundle.
    std::function<void()> requestNPAUpdate;
  };

  explicit GWLConsentDecider(Dependencies dependencies);

  std::optional<bool> shouldDisableAdPersonalization() override;
  std::optional<char> adPersonalizationConsentSignal() const override;
  void setAdPersonalizationDiagnosticSource(AdPersonalizationSource source) override;
  void updateAdPersonalizationConsentFromNPAValue(int64_t value,
                                                  const std::shared_ptr<GWLPersistedConfig>& settings) override;
  void updateConsentSettingsUtilWithRemoteConfig(const GWLRemoteConfig& config) override;
  void setIsDMARegion(bool isDMARegion) override;

  // The TCF strings of the moment become the consent settings (nothing
  // without a TCF client).
  void tcfClientSetConsentFromData();
  // The consent of the engine's start: of the TCF settings, the Info
  // dictionary's defaults, the start options' settings and the 3P settings
  // kept by `persisted` (the entry class's consent unit), the first that is
  // there and whose source may replace the one in force becomes the current
  // settings with its source, and is persisted. A consent of the app's own
  // (source 30 or 40) clears the persisted consent instead when the public
  // class is present (`publicClassPresent`, asked only then).
  void setProspectiveConsentSettings(GWLAnalyticsConsent& persisted, const std::function<bool()>& publicClassPresent);

 private:
  const Dependencies dependencies_;
};
