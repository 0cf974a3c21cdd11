// GWLEngineServices — what the engine hands every stage it makes: the state
// in force, the persisted settings, the worker queue's owner and the queue
// itself, the clock, the monitor and the library's version.
//
// Each stage's Context begins with these and then names the peers only that
// stage works with, so the engine fills the shared part in one place and a
// stage's test fills only what it reads. A stage reads the fields it needs
// and leaves the others alone; what a null field means is the stage's to
// say, with these defaults:
// - state: none means nothing is open (no database, the default
//   configuration);
// - settings: none means nothing is kept between launches;
// - workerQueue: none means the stage does not check that it runs there
//   (debug builds check it otherwise).
#pragma once

#include <cstdint>
#include <memory>

class GWLMonitor;
class GWLPersistedConfig;
class GWLScheduler;
class GWLStateInForce;
namespace platform {
class Clock;
class Queue;
}  // namespace platform

struct GWLEngineServices {
  std::shared_ptr<const GWLStateInForce> state;
  std::shared_ptr<GWLPersistedConfig> settings;
  std::shared_ptr<GWLScheduler> scheduler;
  std::shared_ptr<platform::Queue> workerQueue;
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<GWLMonitor> monitor;
  // Written into what the library sends.
  int64_t libraryVersion = 0;
};

// A stage's Context with the engine's services filled in, its own peers left
// for the caller.
template <class StageContext>
StageContext GWLStageContext(const GWLEngineServices& services) {
  StageContext context;
  static_cast<GWLEngineServices&>(context) = services;
  return context;
}
