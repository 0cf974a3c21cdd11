// One engine per fuzz process: a standalone engine in a temporary directory
// (removed at exit), logging to the quiet library monitor, with this app's ID
// from the configuration service, its requests kept on this machine; made on
// first use and kept until the process ends.
#pragma once

#include <memory>
#include <string>

#include "analytics/foundation/config/GWLServiceHosts.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/testing/StandaloneMeasurement.h"
#include "fuzz/analytics/foundation/QuietLibraryMonitor.h"

namespace fuzz_support {

// Points every service at a loopback port where nothing listens, before an
// engine starts: its uploads and fetches fail at once, as they would offline,
// without looking up the service hosts' names on whatever resolver the machine
// has (a lookup leaves the resolver's state on the network's thread, which the
// leak check counts against the input that ran meanwhile).
inline void keepRequestsOnThisMachine() {
  if (GWLServiceHosts::chosenForProcess()) return;
  GWLServiceHosts::setForProcess(GWLServiceHosts::local("http", "127.0.0.1", 9));
}

inline std::shared_ptr<GWLMeasurement> makeQuietStandaloneEngine(const std::string& name, double now,
                                                                  const std::string& appID) {
  installQuietLibraryMonitor();
  keepRequestsOnThisMachine();
  auto engine =
      measurement_testing::makeStandaloneMeasurementInTemporaryDirectory(name, now, GWLLibraryMonitor::monitor()).engine;
  check(engine != nullptr);
  engine->identity()->setAppIDFromQRX(appID);
  return engine;
}

}  // namespace fuzz_support
