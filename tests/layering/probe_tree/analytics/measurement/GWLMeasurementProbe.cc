// An engine file that reaches up to the entry class and looks up a seam itself.
#include "analytics/measurement/GWLAnalytics.h"

void probe() { (void)GWLAnalytics::sharedInstance(); }
#include "analytics/foundation/config/GWLInstalledHook.h"
