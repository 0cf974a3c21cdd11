// The calls of OffQueueAttributionCall.cc made as the attribution layer makes
// them: the posted block first asserts that it runs on the worker queue,
// naming its block ID, and the direct call comes from a method that requires it. clang's thread-safety analysis
// accepts both. Compiled by nothing else.
#include <memory>

#include "analytics/attribution/GWLMeasurementDeepLinks.h"
#include "analytics/foundation/config/GWLEngineRef.h"
#include "analytics/foundation/core/GWLScheduler.h"

using TabuloProbeEngine = GWLEngineRef<GWLEngineWriteCalls, GWLEngineNetworkCalls>;

void tabuloWriteCampaignFromAnAssertingBlock(const std::shared_ptr<GWLScheduler>& scheduler, TabuloProbeEngine engine,
                                             std::shared_ptr<GWLEvent> event) {
  scheduler->scheduleOnWorkerQueueBlockID("probe", [scheduler, engine, event] {
    scheduler->assertOnWorkerQueue("probe");
    engine.writes()->writeEventOnWorkerQueue(event);
    engine.uploads()->updateSchedule();
  });
}

void tabuloReportStoredLinkOnTheQueue(GWLMeasurementDeepLinks& deepLinks)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
  deepLinks.reportStoredCampaignEventOnWorkerQueue(std::nullopt);
}
