// The directory a database benchmark keeps its files in: made once per
// process under the system's temporary directory, named after the program and
// its process, set as the platform's current paths (so the measurement
// database lands there), with a quiet library monitor that stores nothing.
// It is removed at exit: each run would leave megabytes of database files
// behind otherwise.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "platform/dispatch/Clock.h"
#include "platform/storage/Paths.h"

namespace bench_support {

// `program` names the directory; the first call decides it.
inline const std::filesystem::path& scratchDirectory(const std::string& program) {
  namespace fs = std::filesystem;
  static const fs::path root = [&] {
    fs::path dir = fs::temp_directory_path() / (program + "." + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    platform::Paths::setCurrent(platform::Paths::open(dir.string()));
    GWLMonitor::Dependencies dependencies;  // no preferences: nothing is stored
    dependencies.clock = std::make_shared<platform::ManualClock>();
    GWLMeasurementRegistry::resetForTesting(GWLMonitor::create(6, nullptr, kGWLLibraryVersion, dependencies));
    return dir;
  }();
  // Made after `root`, so gone (with the directory) before it at exit.
  static const struct Remover {
    fs::path dir;
    ~Remover() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } remover{root};
  return root;
}

}  // namespace bench_support
