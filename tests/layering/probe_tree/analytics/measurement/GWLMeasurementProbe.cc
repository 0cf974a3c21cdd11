// An engine file that reaches up to the entry class.
#include "analytics/measurement/GWLAnalytics.h"

void probe() { (void)GWLAnalytics::sharedInstance(); }
