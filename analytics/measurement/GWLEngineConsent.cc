#include "analytics/measurement/GWLEngineConsent.h"

#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/measurement/GWLBundleConsent.h"
#include "analytics/measurement/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLTCFClient.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/GWLPBUserAttribute.h"

GWLEngineConsent::GWLEngineConsent(std::shared_ptr<const GWLStateInForce> state) : state_(std::move(state)) {}

bool GWLEngineConsent::stampQueuedBundles(std::vector<GWLQueuedBundle>& queued, const GWLRemoteConfig& config) {
  const auto snapshot = state_->snapshot();
  const auto& id = snapshot->identity;
  const auto& db = snapshot->database;
  if (!id || !db) return false;
  // The TCF strings of the moment become the consent settings first.
  if (snapshot->tcfClient) snapshot->tcfClient->setConsentFromTCFData();
  const std::string signals = GWLConsentSettingsUtil::consentSignals();
  const bool gate = config.gateIDFAOnATTMASEnabled();
  const std::string diagnostics = GWLConsentSettingsUtil::consentDiagnostics();
  const bool adUserDataDenied = GWLConsentSettingsUtil::isAdUserDataDenied();
  std::shared_ptr<GWLPBUserAttribute> storedNPA;
  if (auto npa = db->userAttributeWithName(kGWLBundleNPAPropertyName)) storedNPA = npa->protoUserAttribute();
  const GWLBundleIdentity deviceIdentity = GWLBundleIdentityOf(*id);
  bool refresh = signals.find('0') != std::string::npos;
  for (GWLQueuedBundle& entry : queued) {
    if (!entry.bundle) continue;
    refresh = refresh || GWLBundleHasFirstOpenEvent(*entry.bundle);
    GWLApplyAdIdentifierConsent(*entry.bundle, signals, gate, deviceIdentity, refresh);
    GWLApplyConsentDiagnostics(*entry.bundle, diagnostics, adUserDataDenied, storedNPA, config, refresh);
  }
  return true;
}

void GWLEngineConsent::applyDataControls(GWLPBMeasurementBundle& bundle, const std::vector<std::string>& dataControls) {
  if (auto id = state_->identity()) GWLApplyDataControls(bundle, dataControls, *id);
}

bool GWLEngineConsent::areBundlesCompatible(const GWLPBMeasurementBundle& a, const GWLPBMeasurementBundle& b) const {
  return GWLAreBundlesCompatible(&a, &b);
}
