// GWLConsentStamping — the identity, consent and data controls stamped on what
// the engine stores and sends, in one place: each raw event's metadata as it
// is written, and the bundles an upload sends. The consent settings, the identity and the TCF
// client live above the stages; the engine's consent object answers from them.
//
// Threads: the worker queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "analytics/foundation/core/GWLWorkerQueue.h"

class GWLPBMeasurementBundle;
class GWLRemoteConfig;
struct GWLConsentSnapshot;
struct GWLQueuedBundle;

// What a raw event's metadata is stamped with, read at one moment: the app's
// identity, the session stitching token, the identifiers and the consent.
// Stamping is a function of the reading alone, so two equal readings stamp
// the same fields. Immutable once read.
class GWLRawEventStampReading {
 public:
  virtual ~GWLRawEventStampReading() = default;
  // Writes what was read into `bundle`.
  virtual void stamp(GWLPBMeasurementBundle& bundle) const = 0;
  // Whether `other` read the same (and so stamps the same).
  virtual bool sameAs(const GWLRawEventStampReading& other) const = 0;
};

class GWLConsentStamping {
 public:
  virtual ~GWLConsentStamping() = default;
  // The identity whose identifiers are stamped, as the writer asks it for
  // each event before the event's metadata is made: a refresh of the
  // identifiers that fell due is posted (once per event, by the writer), and
  // whether the advertising identifier was reset since the "_lair" property
  // was last set. Without an identity: nothing to refresh, no reset.
  virtual void updateIdentifiers() {}
  virtual bool shouldSetLastAdvertisingIDResetUserProperty() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    return false;
  }
  // What stampRawEventMetadata would stamp now, read with the same effects
  // (the identity's session stitching token moves on as it does there), for
  // a caller that keeps what it made from an equal reading (the same object
  // again while nothing it reads has changed). Null: this stamping does not
  // read ahead; each metadata is stamped afresh.
  virtual std::shared_ptr<const GWLRawEventStampReading> readRawEventStamp(
      bool /*hasUserID*/, const std::shared_ptr<const GWLConsentSnapshot>& /*consent*/)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    return nullptr;
  }
  // A raw event's metadata, as it is written: the app's identity, the session
  // stitching token, the identifiers under `consent`, the consent of the call
  // the event came from (the consent in force when the event was logged, not
  // when it is written; none: the consent of the moment), and the consent
  // diagnostics. Nothing without an identity but the diagnostics. The
  // identity's identifiers are read as they stand: the writer refreshes them
  // once for each event, before its metadata is made.
  virtual void stampRawEventMetadata(GWLPBMeasurementBundle& bundle, bool hasUserID,
                                     const std::shared_ptr<const GWLConsentSnapshot>& consent)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // The consent of the moment applied to the queued bundles (`config` is the
  // configuration in force): the current signals overwrite a bundle's own
  // when they deny something, or from the first bundle holding a first open
  // on. False, with nothing changed, when the engine has no identity or
  // database yet.
  virtual bool stampQueuedBundles(std::vector<GWLQueuedBundle>& queued, const GWLRemoteConfig& config)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) = 0;
  // The configuration's data controls applied to a bundle about to be sent.
  virtual void applyDataControls(GWLPBMeasurementBundle& bundle, const std::vector<std::string>& dataControls) = 0;
  // Whether two bundles carry the same consent and may travel in one batch.
  virtual bool areBundlesCompatible(const GWLPBMeasurementBundle& a, const GWLPBMeasurementBundle& b) const = 0;
};
