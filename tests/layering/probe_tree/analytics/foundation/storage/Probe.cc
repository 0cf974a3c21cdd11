/*
 * Returns the registry's remote configuration from a function whose return type is deduced.
 */
#include "analytics/foundation/config/GWLMeasurementRegistry.h"

auto config() { return GWLMeasurementRegistry::remoteConfig(); }
