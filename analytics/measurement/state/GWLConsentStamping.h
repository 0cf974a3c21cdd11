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
  // What stampRawEventMetadata would stamp now, read with the same effects
  // (the identity's session stitching token moves on as it does there), for
  // a caller that keeps what it made from an equal reading (the same object
  // again while nothing it reads has changed). Null: this stamping does not
  // read ahead; each metadata is stamped afresh.
  virtual std::shared_ptr<const GWLRawEventStampReading> readRawEventStamp(bool /*hasUserID*/)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    return nullptr;
  }
  // A raw event's metadata, as it is written: the app's identity, the session
  // stitching token, the identifiers under the consent of the call being
  // handled (the consent in force when the event was logged, not when it is
  // written) and the consent diagnostics. Nothing without an identity but the
  // diagnostics.
  virtual void stampRawEventMetadata(GWLPBMeasurementBundle& bundle, bool hasUserID)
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
