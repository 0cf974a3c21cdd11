// reset_fault_driver — the app's event calls while a reset's wipe keeps
// failing, with the library composed and started as the app's host starts it
// (TabuloHost), every event logged through the public class CVNAnalytics.
//
// After a few events (written), a directory is put where the measurement
// database's journal would lie, so that the reset's wipe cannot delete the
// old files, and the analytics data is reset. Then, with the wipe failing
// all the while:
//   1. a burst of --burst calls (default 10,070: past the 10,000 that wait
//      for the wipe), each call timed;
//   2. --seconds seconds (default 60) of calls paced at --rate a second
//      (default 80), each timed, as an app logging steadily would.
// The library's error-level log records are counted from the reset call to
// the end of the steady phase (a log sink of the driver's, in place of the
// console's). Then the directory goes, and the host shuts down.
//
// The same source builds against the tree before a change (it uses only the
// public class and the host), so the two can be run side by side, in turns:
//   reset_fault_driver --data-dir /tmp/DIR [--burst N] [--seconds S] [--rate R]
// It prints one line per phase:
//   burst calls=N p50_us=.. p99_us=.. max_us=.. seconds=..
//   steady calls=N calls_per_s=.. p50_us=.. p99_us=.. max_us=..
//   errors lines=N per_minute=.. codes=CODE:COUNT,...
//   memory peak_rss_mb=.. rss_anon_mb=.. (the process's, at the end of the steady phase)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/foundation/core/GWLPaths.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/measurement/CVNAnalytics.h"
#include "analytics/measurement/GWLLibraryLoad.h"
#include "platform/core/Log.h"
#include "tools/tabulo/TabuloHost.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string dataDirectory;
  int64_t burst = 10070;
  double seconds = 60;
  double rate = 80;
};

// Counts the error records (and their codes) while counting is on; writes nothing.
class ErrorCounter : public platform::LogSink {
 public:
  void write(const platform::LogRecord& record) override {
    if (record.level != platform::LogLevel::Error || !counting_.load()) return;
    std::lock_guard lock(mutex_);
    ++lines_;
    ++codes_[record.code];
  }
  void setCounting(bool counting) { counting_ = counting; }
  int64_t lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string codes() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [code, count] : codes_) text += (text.empty() ? "" : ",") + code + ":" + std::to_string(count);
    return text.empty() ? "-" : text;
  }

 private:
  std::atomic<bool> counting_{false};
  std::mutex mutex_;
  int64_t lines_ = 0;
  std::map<std::string, int64_t> codes_;
};

// The events the library has written (its log-event listener hears each after the write).
class Written {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int64_t count, double seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t count_ = 0;
};

struct Latencies {
  std::vector<double> micros;
  double quantile(double q) const {
    if (micros.empty()) return 0;
    std::vector<double> sorted = micros;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
  }
  double max() const { return micros.empty() ? 0 : *std::max_element(micros.begin(), micros.end()); }
};

void logOne(int64_t n) {
  CVNAnalytics::logEventWithName("fault_event", GWLRawParameters{{"n", GWLValue::initWithInt64(n)}});
}

// A "VmHWM:"-style line of /proc/self/status, in megabytes (-1 when missing).
double statusMegabytes(const std::string& field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  double megabytes = -1;
  while (std::fgets(line, sizeof line, status)) {
    const std::string text = line;
    if (text.rfind(field + ":", 0) == 0) megabytes = std::atof(text.c_str() + field.size() + 1) / 1024;
  }
  std::fclose(status);
  return megabytes;
}

double timedCall(int64_t n) {
  const auto before = Clock::now();
  logOne(n);
  return std::chrono::duration<double, std::micro>(Clock::now() - before).count();
}

void run(const Options& options, ErrorCounter& errors, Written& written) {
  for (int64_t n = 0; n < 10; ++n) logOne(n);
  if (!written.waitFor(10, 60)) std::fprintf(stderr, "reset_fault_driver: the first events were not written\n");

  const std::filesystem::path blocker = std::filesystem::path(options.dataDirectory) / "Library" /
                                        "Application Support" / kGWLMeasurementDirectoryName /
                                        (std::string(kGWLDatabaseFileName) + "-journal") / "in the way";
  std::filesystem::create_directories(blocker);
  errors.setCounting(true);
  const auto failingSince = Clock::now();
  CVNAnalytics::resetAnalyticsData();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the reset's own attempt fails meanwhile

  Latencies burst;
  const auto burstStart = Clock::now();
  for (int64_t n = 0; n < options.burst; ++n) burst.micros.push_back(timedCall(1000000 + n));
  const double burstSeconds = std::chrono::duration<double>(Clock::now() - burstStart).count();
  std::printf("burst calls=%lld p50_us=%.1f p99_us=%.1f max_us=%.1f seconds=%.3f\n",
              static_cast<long long>(options.burst), burst.quantile(0.5), burst.quantile(0.99), burst.max(),
              burstSeconds);

  Latencies steady;
  const auto steadyStart = Clock::now();
  const auto steadyEnd = steadyStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.rate));
  auto next = steadyStart;
  for (int64_t n = 0; Clock::now() < steadyEnd; ++n) {
    std::this_thread::sleep_until(next);
    steady.micros.push_back(timedCall(2000000 + n));
    next += interval;
  }
  const double steadySeconds = std::chrono::duration<double>(Clock::now() - steadyStart).count();
  errors.setCounting(false);
  const double failingSeconds = std::chrono::duration<double>(Clock::now() - failingSince).count();
  std::printf("steady calls=%zu calls_per_s=%.1f p50_us=%.1f p99_us=%.1f max_us=%.1f\n", steady.micros.size(),
              static_cast<double>(steady.micros.size()) / steadySeconds, steady.quantile(0.5), steady.quantile(0.99),
              steady.max());
  std::printf("errors lines=%lld per_minute=%.1f seconds=%.1f codes=%s\n", static_cast<long long>(errors.lines()),
              static_cast<double>(errors.lines()) * 60 / failingSeconds, failingSeconds, errors.codes().c_str());
  std::printf("memory peak_rss_mb=%.1f rss_anon_mb=%.1f\n", statusMegabytes("VmHWM"), statusMegabytes("RssAnon"));
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(blocker.parent_path(), ec);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--data-dir" && hasValue) {
      options.dataDirectory = argv[++i];
    } else if (argument == "--burst" && hasValue) {
      options.burst = std::atoll(argv[++i]);
    } else if (argument == "--seconds" && hasValue) {
      options.seconds = std::atof(argv[++i]);
    } else if (argument == "--rate" && hasValue) {
      options.rate = std::atof(argv[++i]);
    } else {
      options.dataDirectory.clear();
      break;
    }
  }
  if (options.dataDirectory.empty() || options.rate <= 0) {
    std::fprintf(stderr, "usage: reset_fault_driver --data-dir DIR [--burst N] [--seconds S] [--rate R]\n");
    return 2;
  }
  auto errors = std::make_shared<ErrorCounter>();
  platform::log::setSink(errors);

  GWLLibraryLoad();
  // A port where nothing listens: no upload leaves the machine.
  std::vector<std::string> arguments = {"tabulo", "--data-dir", options.dataDirectory, "--collection-service",
                                        "http://127.0.0.1:9"};
  tabulo_host::TabuloHost host({arguments, {}, TABULO_BINARY_DIR "/tools/Info.plist", ""});
  if (auto status = host.open()) return *status;
  // Never destroyed: the library's queues may still call the listener as the process exits.
  static Written& written = *new Written();
  (void)CVNAnalytics::addLogEventListener([](const std::shared_ptr<const GWLEvent>& event) {
    if (event->name() == "fault_event") written.add();
  });
  std::thread driver;
  const int status = host.run([&](tabulo_host::TabuloHost& running) {
    driver = std::thread([&options, errors, &running] {
      run(options, *errors, written);
      running.terminate();
    });
  });
  if (driver.joinable()) driver.join();
  return status;
}
