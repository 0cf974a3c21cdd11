// The crash drill's judgement of the bundles the service received more than
// once. A bundle is sent again exactly when a kill interrupted the upload that
// carried it: the run's driver sent it (the upload time it carries falls in
// that run), the service took it, and the database the run's kill left still
// queued it. So each arrival of a bundle but its last is such an upload, and
// its last is not: every other arrival of a bundle is a fault, and so is an
// interrupted upload whose bundles never arrived again. The clean run at the
// end is never interrupted.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace crash_drill {

// A bundle as the service recorded it.
struct Arrival {
  std::string file;  // the batch file, numbered in the order the service took the batches
  std::string key;   // what identifies the bundle (its events)
  int64_t uploadMillis = 0;  // when the driver sent it (wall clock)
};

// The drill's runs: when each started (wall-clock milliseconds, ascending; the
// clean run last) and, for each killed run, the keys of the bundles its kill
// left queued.
struct Runs {
  std::vector<int64_t> starts;
  std::vector<std::set<std::string>> leftQueued;
};

struct Resends {
  std::set<std::string> interruptedBatches;  // batches holding an upload a kill interrupted
  std::set<std::string> resentBatches;       // batches holding a bundle that arrived again later
  std::vector<std::string> faults;           // one sentence each; none for a sound run
};

Resends judgeResends(const std::vector<Arrival>& arrivals, const Runs& runs);

}  // namespace crash_drill
