// GWLEngineConsent — the engine's consent stamping: each raw event's metadata
// under the consent of the call the event came from, and the bundles an upload
// sends under the consent of the moment, with the data controls and which
// bundles may travel together. It reads the identity, the database, the
// configuration and the TCF client from the state in force, the session
// number from the persisted settings, and the consent settings from the
// consent state it is handed. The consent of the call an event came from is
// handed in with each metadata to stamp.
#pragma once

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

  // The identity in force's (none: nothing).
  void updateIdentifiers() override;
  bool shouldSetLastAdvertisingIDResetUserProperty() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;

  void stampRawEventMetadata(GWLPBMeasurementBundle& bundle, bool hasUserID,
                             const std::shared_ptr<const GWLConsentSnapshot>& consent)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  // What stampRawEventMetadata stamps, read: the identity (its fixed fields
  // by the identity itself), whether the app came from the store, the
  // platform app ID, the installation ID, the session stitching token (asked
  // for with the session number, the session's expiry and `hasUserID`), the
  // identifiers and `consent` (GWLConsentSettingsUtil::consentInForceFor it),
  // and the configuration's ad-identifier gate, DMA region and core platform
  // services.
  // The same reading object comes back for as long as nothing it was read
  // from has changed: the identity, persisted settings and consent settings
  // each count their changes, the configuration publishes a new snapshot,
  // and what the time decides (the session's expiry, the token's lifetime)
  // is checked on every call. A due refresh of the identifiers is the
  // caller's to post first (the writer does, once for each event): it moves
  // the identity's count.
  std::shared_ptr<const GWLRawEventStampReading> readRawEventStamp(
      bool hasUserID, const std::shared_ptr<const GWLConsentSnapshot>& consent)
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
  // The last reading and what it was read under; none before the first or
  // while a reading cannot be kept.
  std::unique_ptr<KeptStamp> keptStamp_ ABSL_GUARDED_BY(kGWLWorkerQueue);
};
