/*
 * Static helpers that reach the one reporter through GWLScreenViewReporter;
 * currentScreenParameters answers an empty map when sharedInstance gives null.
 */
#include "analytics/measurement/GWLScreenViewReporting.h"

#include "analytics/measurement/GWLScreenViewReporter.h"

std::shared_ptr<GWLScreenViewReporting> GWLScreenViewReporting::sharedInstance() {
  return GWLScreenViewReporter::sharedInstance();
}

GWLParameters GWLScreenViewReporting::currentScreenParameters() {
  auto reporter = sharedInstance();
  return reporter ? reporter->screenParameters() : GWLParameters{};
}
