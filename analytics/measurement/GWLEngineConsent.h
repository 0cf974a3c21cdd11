// GWLEngineConsent — the engine's consent stamping of the bundles an upload
// sends: the consent of the moment over the queued bundles, the data
// controls, and which bundles may travel together. It reads the identity,
// the database and the TCF client from the state in force and the consent
// settings from GWLConsentSettingsUtil.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "analytics/measurement/state/GWLConsentStamping.h"

class GWLStateInForce;

class GWLEngineConsent : public GWLConsentStamping {
 public:
  explicit GWLEngineConsent(std::shared_ptr<const GWLStateInForce> state);

  bool stampQueuedBundles(std::vector<GWLQueuedBundle>& queued, const GWLRemoteConfig& config)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  void applyDataControls(GWLPBMeasurementBundle& bundle, const std::vector<std::string>& dataControls) override;
  bool areBundlesCompatible(const GWLPBMeasurementBundle& a, const GWLPBMeasurementBundle& b) const override;

 private:
  const std::shared_ptr<const GWLStateInForce> state_;
};
