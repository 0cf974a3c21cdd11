// One run of crash_drill_driver for the drills: the child started with its
// report pipe on descriptor 3 and the kill point (if any) in its
// environment, the pipe read as it goes, each whole line handed to the
// drill's own `takeLine`.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/crash_drill/DrillProtocol.h"
#include "tests/tools/ChildProcess.h"

namespace crash_drill {

class DriverProcess {
 public:
  // `killPoint` empty: the driver runs with no injected kill point.
  DriverProcess(const std::vector<std::string>& arguments, const std::string& killPoint,
                const std::filesystem::path& log)
      : process_(options(arguments, killPoint, log)) {}
  virtual ~DriverProcess() = default;
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  bool started() const { return process_.started(); }
  bool closed() const { return process_.closed(); }

  // Reads reports until `done` holds, the pipe closes (the driver died) or
  // `seconds` pass; answers whether `done` held.
  template <typename Done>
  bool readUntil(Done done, double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || process_.closed()) return false;
      if (process_.readSome(pending_, static_cast<int>(left))) takeLines();
    }
    return true;
  }

  // Sends `signal` (none: only waits) and answers the wait status; -1 when
  // the driver did not end within `seconds`.
  int end(int signal, double seconds) {
    const int status = process_.end(signal, seconds, pending_);
    takeLines();  // what it reported before it died
    return status;
  }

 protected:
  // One report line, without its newline.
  virtual void takeLine(const std::string& line) = 0;

 private:
  static tabulo::test::ChildProcess::Options options(const std::vector<std::string>& arguments,
                                                     const std::string& killPoint,
                                                     const std::filesystem::path& log) {
    tabulo::test::ChildProcess::Options options;
    options.arguments = {CRASH_DRILL_DRIVER_PATH, "--report-fd", "3"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.removedVariables = {kKillVariable};
    if (!killPoint.empty()) options.environment = {std::string(kKillVariable) + "=" + killPoint};
    options.pipeDescriptor = 3;
    options.log = log;
    return options;
  }

  void takeLines() {
    for (size_t newline; (newline = pending_.find('\n')) != std::string::npos; pending_.erase(0, newline + 1)) {
      takeLine(pending_.substr(0, newline));
    }
  }

  tabulo::test::ChildProcess process_;
  std::string pending_;
};

}  // namespace crash_drill
