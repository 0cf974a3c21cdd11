#pragma once
// A value header the public interface may include, which reaches the entry class.
#include "analytics/measurement/GWLAnalytics.h"
