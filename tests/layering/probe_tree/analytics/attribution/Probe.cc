/*
 * Takes the measurement registry's shared instance and throws the result away.
 */
#include "analytics/foundation/config/GWLMeasurementRegistry.h"

void probe() { (void)GWLMeasurementRegistry::sharedInstance(); }
