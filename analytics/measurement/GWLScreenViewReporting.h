// GWLScreenViewReporting — the screen-view reporter as the entry class uses
// it: the app's own "screen_view" events, the current screen's parameters
// that travel with every event, and the manual screen call.
//
// `sharedInstance` answers the reporter's one instance (GWLScreenViewReporter).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "analytics/foundation/values/GWLValue.h"

class GWLScreenViewReporting {
 public:
  virtual ~GWLScreenViewReporting() = default;

  // The reporter's one instance.
  static std::shared_ptr<GWLScreenViewReporting> sharedInstance();
  // The one instance's screenParameters; empty without one.
  static GWLParameters currentScreenParameters();

  // The app's own "screen_view" event with its parameters and time (seconds
  // since 1970); the reporter logs the screen view itself. Any thread.
  virtual void trackScreenWithParameters(const GWLRawParameters& parameters, double timestamp) = 0;
  // The current screen's "_si", "_sc" and "_sn"; empty when there is none. Any thread.
  virtual GWLParameters screenParameters() = 0;
  // The same parameters, shared: a reporter that knows when they cannot have
  // changed answers the same map again, so that a caller may keep what it
  // made of them while the pointer it is handed stays the same. This one
  // makes them anew on each call. Any thread.
  virtual std::shared_ptr<const GWLParameters> sharedScreenParameters() {
    return std::make_shared<const GWLParameters>(screenParameters());
  }
  // The manual screen call; main thread only.
  virtual void setScreenName(const std::optional<std::string>& screenName,
                             const std::optional<std::string>& screenClass) = 0;
};
