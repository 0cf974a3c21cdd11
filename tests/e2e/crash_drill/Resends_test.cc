// The drill's judgement of bundles received more than once, on small
// histories: a sound run is never failed, whatever kill point interrupted its
// uploads, and an unsound one is never passed.
#include "e2e/crash_drill/Resends.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace crash_drill {
namespace {

// Runs 0 and 1 are killed; run 2 is the clean run.
constexpr int64_t kRun0 = 1000, kRun1 = 2000, kClean = 3000;

struct Case {
  std::string name;
  std::vector<std::set<std::string>> leftQueued;  // by runs 0 and 1
  std::vector<Arrival> arrivals;
  size_t faults;
  std::set<std::string> resent;  // batches holding a bundle that arrived again later
};

TEST(DrillResends, EachArrivalButTheLastIsAnUploadAKillInterrupted) {
  const std::vector<Case> cases = {
      {"sent once and deleted", {{}, {}}, {{"b1", "A", kRun0 + 5}}, 0, {}},
      {"an upload on the wire when an event's write was killed, sent again whole",
       {{"A"}, {}}, {{"b1", "A", kRun0 + 5}, {"b2", "A", kRun1 + 5}}, 0, {"b1"}},
      {"interrupted in two runs, then sent by the clean run",
       {{"A"}, {"A"}}, {{"b1", "A", kRun0 + 5}, {"b2", "A", kRun1 + 5}, {"b3", "A", kClean + 5}}, 0, {"b1", "b2"}},
      {"a held answer recorded after the bundle was sent again (ordered by when they were sent)",
       {{"A"}, {}}, {{"b2", "A", kRun0 + 5}, {"b1", "A", kRun1 + 5}}, 0, {"b2"}},
      {"one interrupted batch of two bundles, one of them sent again by the next run, the other by the clean run",
       {{"A", "B"}, {"B"}}, {{"b1", "A", kRun0 + 5}, {"b1", "B", kRun0 + 5}, {"b2", "A", kRun1 + 5},
                              {"b3", "B", kClean + 5}}, 0, {"b1"}},
      {"sent again though the run's kill left it deleted", {{}, {}},
       {{"b1", "A", kRun0 + 5}, {"b2", "A", kRun1 + 5}}, 1, {"b1"}},
      {"left queued after the service had it, and never sent again", {{"A"}, {}}, {{"b1", "A", kRun0 + 5}}, 1, {}},
      {"sent twice by the clean run", {{}, {}}, {{"b1", "A", kClean + 5}, {"b2", "A", kClean + 9}}, 1, {"b1"}},
      {"queued only by a run that did not send it", {{}, {"A"}},
       {{"b1", "A", kRun0 + 5}, {"b2", "A", kRun1 + 5}}, 2, {"b1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Resends judged = judgeResends(c.arrivals, Runs{{kRun0, kRun1, kClean}, c.leftQueued});
    EXPECT_EQ(judged.faults.size(), c.faults) << ::testing::PrintToString(judged.faults);
    EXPECT_EQ(judged.resentBatches, c.resent);
    if (c.faults == 0) {
      EXPECT_EQ(judged.interruptedBatches, judged.resentBatches);
    }
  }
}

}  // namespace
}  // namespace crash_drill
