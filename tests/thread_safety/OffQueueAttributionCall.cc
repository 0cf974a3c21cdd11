// What the attribution layer does with the engine's seam, done wrong: a block
// posted to the worker queue that does not say it runs there writes a campaign
// event and re-arms the upload schedule, and a caller on no queue at all
// reports the stored launch link. g++ compiles this; clang's thread-safety
// analysis must refuse each call (build.thread_safety_refuses_off_queue_attribution_call).
// Compiled by nothing else.
#include <memory>

#include "analytics/attribution/GWLMeasurementDeepLinks.h"
#include "analytics/foundation/config/GWLEngineRef.h"
#include "analytics/foundation/core/GWLScheduler.h"

using TabuloProbeEngine = GWLEngineRef<GWLEngineWriteCalls, GWLEngineNetworkCalls>;

void tabuloWriteCampaignFromAnUnannotatedBlock(GWLScheduler& scheduler, TabuloProbeEngine engine,
                                               std::shared_ptr<GWLEvent> event) {
  scheduler.scheduleOnWorkerQueueBlockID("probe", [engine, event] {
    engine.writes()->writeEventOnWorkerQueue(event);
    engine.uploads()->updateSchedule();
  });
}

void tabuloReportStoredLinkOffTheQueue(GWLMeasurementDeepLinks& deepLinks) {
  deepLinks.reportStoredCampaignEventOnWorkerQueue(std::nullopt);
}
