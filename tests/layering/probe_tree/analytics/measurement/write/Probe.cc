// A stage that looks a collaborator up instead of being handed it.
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
void probe() { (void)GWLEnvironmentInfo::sharedInstance(); }
