// GWLConsentDecisions — the consent questions the engine's stages ask about ad
// personalisation, and the consent steps a stage takes: the consent an "_npa"
// value implies, and a configuration's consent defaults and DMA region. The
// engine hands its stages the consent decider (GWLConsentDecider), which
// answers these from the consent state; a stage's tests hand a recording one.
//
// Threads: any (the consent state is under its own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

class GWLPersistedConfig;
class GWLRemoteConfig;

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
  // without one.
  virtual std::optional<bool> shouldDisableAdPersonalization() = 0;
  // The current consent's "ad_personalization" as a signal character ('0'
  // denied, '1' granted), none when it has none.
  virtual std::optional<char> adPersonalizationConsentSignal() const = 0;
  // The diagnostic digit of "ad_personalization".
  virtual void setAdPersonalizationDiagnosticSource(AdPersonalizationSource source) = 0;
  // An "_npa" value (non-zero: disable) becomes the "ad_personalization"
  // consent unless the current consent agrees already; its diagnostic source
  // tells where the wish came from: the persisted settings' (`settings`, may
  // be null) ad-personalisation setting, the Info dictionary, the default
  // consent.
  virtual void updateAdPersonalizationConsentFromNPAValue(int64_t value,
                                                          const std::shared_ptr<GWLPersistedConfig>& settings) = 0;
  // The consent defaults, delegations and regional defaults of `config` (a
  // new or a restored configuration) made the consent state's; a changed
  // ad-personalisation consent asks for the "_npa" refresh of the next bundle.
  virtual void updateConsentSettingsUtilWithRemoteConfig(const GWLRemoteConfig& config) = 0;
  // Whether the configuration's region falls under the DMA.
  virtual void setIsDMARegion(bool isDMARegion) = 0;
};
