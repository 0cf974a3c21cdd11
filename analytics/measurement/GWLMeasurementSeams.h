// GWLMeasurementSeams — the engine's calls into the layers above it
// (audiences, attribution, ads), each a small interface with do-nothing
// defaults. The engine is handed one implementation of each when it is made
// and keeps them for its life; its code never looks one up.
#pragma once

#include <memory>

class GWLAdReportingHooks;
class GWLAudienceEvaluatorMaker;
class GWLDeepLinkHooks;
class GWLOnDeviceMeasurementHooks;
class GWLPurchaseHooks;
class GWLSKAdNetworkHooks;

struct GWLMeasurementSeams {
  std::shared_ptr<GWLAudienceEvaluatorMaker> audiences;  // the evaluator made at start
  std::shared_ptr<GWLDeepLinkHooks> deepLinks;           // stored and deferred deep links, campaigns
  std::shared_ptr<GWLPurchaseHooks> purchases;           // lifetime value, original app version
  std::shared_ptr<GWLOnDeviceMeasurementHooks> onDevice;  // on-device conversion measurement
  std::shared_ptr<GWLAdReportingHooks> ads;              // the search-ads reporter
  std::shared_ptr<GWLSKAdNetworkHooks> skAdNetwork;      // conversion values

  // The seams the library's load call installed; each interface's do-nothing
  // default where none is installed.
  static GWLMeasurementSeams installed();
  // These seams, each missing one taken from `installed()`.
  GWLMeasurementSeams completed() const;
};
