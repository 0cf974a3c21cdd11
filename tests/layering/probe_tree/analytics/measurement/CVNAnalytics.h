#pragma once
// The public interface's header: values are fine, the engine is not, nor what
// a value header would bring in beside it.
#include "analytics/foundation/values/GWLValue.h"
#include "analytics/measurement/GWLLogEventListenerToken.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "platform/core/Object.h"
