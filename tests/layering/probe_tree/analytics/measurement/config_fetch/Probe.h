// A stage of the engine that reaches into the engine it is part of.
#include "analytics/measurement/GWLMeasurement.h"
