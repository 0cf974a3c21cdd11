// GWLConsentDecisions — the consent questions the engine's stages ask about ad
// personalisation, and the few changes they make to the consent state. The
// consent settings and the app's wish live above the stages; the engine
// answers these from them.
//
// Threads: any (the consent state is the process's, under its own lock).
#pragma once

#include <optional>

#include "platform/core/Object.h"

class GWLConsentDecisions {
 public:
  // Where an ad-personalisation consent that "_npa" implied came from (the
  // consent's diagnostic digit).
  enum class AdPersonalizationSource {
    kNone,              // "_npa" went with the setting
    kPersistedSetting,  // the app's setting in the persisted settings
    kInfoDictionary,    // the Info dictionary's default
    kDefaultConsent,    // the default consent
  };

  virtual ~GWLConsentDecisions() = default;

  // The app's ad-personalisation wish: true to disable, false to allow, none
  // without one; and whether the last answer came from the Info dictionary.
  virtual std::optional<bool> shouldDisableAdPersonalization() = 0;
  virtual bool foundAdPersonalizationPlistFlag() const = 0;
  // The ad-personalisation consent in force; the current consent's
  // "ad_personalization" as a signal character ('0' denied, '1' granted),
  // none when it has none; whether the default consent has one.
  virtual std::optional<bool> adPersonalizationConsent() const = 0;
  virtual std::optional<char> adPersonalizationConsentSignal() const = 0;
  virtual bool hasDefaultAdPersonalizationConsent() const = 0;
  // An update of the current consent; the diagnostic digit of "ad_personalization".
  virtual void updateConsentSettings(const platform::Dictionary& settings) = 0;
  virtual void setAdPersonalizationDiagnosticSource(AdPersonalizationSource source) = 0;
  // The configuration's consent defaults and delegations, and its regional
  // defaults (none: no regional defaults).
  virtual void setConsentDefaults(const platform::Dictionary& defaults, const platform::Dictionary& delegations) = 0;
  virtual void setRegionalConsentDefaults(const std::optional<platform::Dictionary>& regional) = 0;
  // The configuration in force's consent settings made current (a new or a
  // restored configuration), and whether its region falls under the DMA.
  virtual void updateConsentSettingsUtilWithRemoteConfig() = 0;
  virtual void setIsDMARegion(bool isDMARegion) = 0;
};
