// GWLEngineConsent — the engine's consent stamping: each raw event's metadata
// under the consent of the call being handled, and the bundles an upload
// sends under the consent of the moment, with the data controls and which
// bundles may travel together. It reads the identity, the database, the
// configuration and the TCF client from the state in force, the session
// number from the persisted settings, and the consent settings from the
// consent state it is handed. It keeps the consent of the call being handled.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analytics/measurement/state/GWLConsentStamping.h"

class GWLConsentSettingsUtil;
struct GWLConsentSnapshot;
class GWLPersistedConfig;
class GWLSessions;
class GWLStateInForce;

class GWLEngineConsent : public GWLConsentStamping {
 public:
  GWLEngineConsent(std::shared_ptr<const GWLStateInForce> state, std::shared_ptr<GWLPersistedConfig> settings,
                   std::shared_ptr<GWLSessions> sessions, std::shared_ptr<GWLConsentSettingsUtil> consentSettings);
  ~GWLEngineConsent() override;

  // Runs `block` with `consent` as the consent of the call being handled (an
  // event logged, a reset); the one before is back however the block ends.
  void withConsentOfCall(std::shared_ptr<const GWLConsentSnapshot> consent, const std::function<void()>& block)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  void stampRawEventMetadata(GWLPBMeasurementBundle& bundle, bool hasUserID)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  // What stampRawEventMetadata stamps, read: the identity (its fixed fields
  // by the identity itself), whether the app came from the store, the
  // platform app ID, the installation ID, the session stitching token (asked
  // for with the session number, the session's expiry and `hasUserID`), the
  // identifiers and the consent of the call being handled, and the
  // configuration's ad-identifier gate, DMA region and core platform services.
  // The same reading object comes back for as long as nothing it was read
  // from has changed: the identity, persisted settings and consent settings
  // each count their changes, the configuration publishes a new snapshot,
  // and what the time decides (a due refresh of the identifiers, the
  // session's expiry, the token's lifetime) is checked on every call.
  std::shared_ptr<const GWLRawEventStampReading> readRawEventStamp(bool hasUserID)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;

  bool stampQueuedBundles(std::vector<GWLQueuedBundle>& queued, const GWLRemoteConfig& config)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  void applyDataControls(GWLPBMeasurementBundle& bundle, const std::vector<std::string>& dataControls) override;
  bool areBundlesCompatible(const GWLPBMeasurementBundle& a, const GWLPBMeasurementBundle& b) const override;

 private:
  struct RawEventStamp;
  // The last reading with what it was read under.
  struct KeptStamp;

  const std::shared_ptr<const GWLStateInForce> state_;
  const std::shared_ptr<GWLPersistedConfig> settings_;
  const std::shared_ptr<GWLSessions> sessions_;
  const std::shared_ptr<GWLConsentSettingsUtil> consentSettings_;
  std::shared_ptr<const GWLConsentSnapshot> consentOfCall_ ABSL_GUARDED_BY(kGWLWorkerQueue);
  // The last reading and what it was read under; none before the first or
  // while a reading cannot be kept.
  std::unique_ptr<KeptStamp> keptStamp_ ABSL_GUARDED_BY(kGWLWorkerQueue);
};
