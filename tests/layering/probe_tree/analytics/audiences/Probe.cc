/*
 * Calls the registry's remote configuration and keeps the address of its shared-instance lookup.
 */
#include "analytics/foundation/config/GWLMeasurementRegistry.h"

void probe() { (void)GWLMeasurementRegistry::remoteConfig(); }
auto lookup = &GWLMeasurementRegistry::sharedInstance;
