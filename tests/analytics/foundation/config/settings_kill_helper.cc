// A separate process for the settings tests:
//   settings_kill_helper DIR   opens the library's settings under the data directory DIR, stores the
//                              session number 42 from a thread of its own and asks for a
//                              synchronisation, as the engine does when its background task ends;
//                              then prints "set <settings file>" and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLPersistentDictionary.h"
#include "platform/storage/Paths.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto paths = platform::Paths::open(argv[1]);
  if (!paths) return 1;
  platform::Paths::setCurrent(paths);
  auto config = GWLPersistedConfig::create(kGWLPersistedConfigSuiteName);
  if (!config || !config->dictionary()) return 1;
  std::thread([&config] {
    config->setSessionNumber(42);
    config->synchronizeToDisk();
  }).join();
  std::printf("set %s\n", config->dictionary()->filePath().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
