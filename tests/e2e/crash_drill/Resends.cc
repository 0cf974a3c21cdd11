#include "e2e/crash_drill/Resends.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <tuple>

namespace crash_drill {

Resends judgeResends(const std::vector<Arrival>& arrivals, const Runs& runs) {
  // The run an upload time falls in: the last that started at or before it.
  const auto runOf = [&](int64_t millis) {
    return static_cast<ptrdiff_t>(std::upper_bound(runs.starts.begin(), runs.starts.end(), millis) -
                                  runs.starts.begin()) - 1;
  };
  const auto interrupted = [&](const Arrival& arrival) {
    const ptrdiff_t run = runOf(arrival.uploadMillis);
    return run >= 0 && run < static_cast<ptrdiff_t>(runs.leftQueued.size()) &&
           runs.leftQueued[static_cast<size_t>(run)].count(arrival.key) > 0;
  };

  // Each bundle's arrivals in the order they were sent (a held answer may be
  // recorded after the bundle was sent again).
  std::map<std::string, std::vector<const Arrival*>> byKey;
  for (const Arrival& arrival : arrivals) byKey[arrival.key].push_back(&arrival);
  Resends judged;
  for (auto& [key, sent] : byKey) {
    std::sort(sent.begin(), sent.end(), [](const Arrival* a, const Arrival* b) {
      return std::tie(a->uploadMillis, a->file) < std::tie(b->uploadMillis, b->file);
    });
    for (size_t i = 0; i < sent.size(); ++i) {
      const Arrival& arrival = *sent[i];
      const bool cut = interrupted(arrival);
      const bool last = i + 1 == sent.size();
      if (cut) judged.interruptedBatches.insert(arrival.file);
      if (!last) judged.resentBatches.insert(arrival.file);
      if (cut == !last) continue;
      judged.faults.push_back(
          "a bundle sent by run " + std::to_string(runOf(arrival.uploadMillis)) + " in " + arrival.file +
          (last ? " was left queued by that run's kill and never arrived again"
                : " arrived again though that run's kill had not left it queued") +
          " (arrival " + std::to_string(i + 1) + " of " + std::to_string(sent.size()) + "): " + key);
    }
  }
  return judged;
}

}  // namespace crash_drill
