// measurement_soak — the library under an app's steady load, then sent to
// the background, as a program to run by hand (docs/performance.md has its command and figures).
//
// The app's host composition (TabuloHost) reports to a local collection
// service started here, which records every batch. Several threads log
// events through the public class at a steady total rate, in the foreground,
// for a while; a log-event listener hears of each event once its write has
// committed. Then the page is hidden (the app resigns active and enters the
// background, which uploads) and the program waits for the service to have
// every event. It prints, and checks:
//   - the writes keep pace: every logged event is written within a second
//     of the load's end;
//   - the background upload delivers every event exactly once within 30 s;
//   - resident memory stays flat: its largest sample in the load's second
//     half at most 10% (and at most 16 MB) above the largest of its first.
// Exit status 0 when all three hold, 1 otherwise, 2 for a bad command line.
//
//   measurement_soak [--seconds 180] [--rate 200] [--threads 4]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/measurement/CVNAnalytics.h"
#include "analytics/measurement/GWLLibraryLoad.h"
#include "analytics/wire/GWLPBEvent.h"
#include "e2e/E2EHarness.h"
#include "platform/dispatch/Queue.h"
#include "tests/tools/CollectionServiceProcess.h"
#include "tools/tabulo/TabuloHost.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kEventName = "soak_event";
constexpr const char* kThreadParameter = "thread";
constexpr const char* kNumberParameter = "n";
constexpr double kWriteLagBound = 1.0;
constexpr double kDeliveryBound = 30.0;
constexpr double kMemoryGrowthBound = 0.10;
constexpr double kMemoryGrowthBytesBound = 16.0 * 1024 * 1024;

struct Options {
  double seconds = 180;
  double rate = 200;
  int threads = 4;
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i + 1 >= argc) return false;
    const double value = std::atof(argv[++i]);
    if (argument == "--seconds") {
      options.seconds = value;
    } else if (argument == "--rate") {
      options.rate = value;
    } else if (argument == "--threads") {
      options.threads = static_cast<int>(value);
    } else {
      return false;
    }
  }
  return options.seconds > 0 && options.rate > 0 && options.threads > 0;
}

double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Commits the listener heard of, and when the last came.
class Commits {
 public:
  void committed() {
    std::lock_guard lock(mutex_);
    ++count_;
    last_ = SteadyClock::now();
    changed_.notify_all();
  }
  bool waitFor(int64_t count, double seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count_ >= count; });
  }
  int64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  SteadyClock::time_point last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t count_ = 0;
  SteadyClock::time_point last_;
};

Commits& commits() {
  static Commits* instance = new Commits();  // the listener may run while the process exits
  return *instance;
}

// The soak's events the service has recorded: how many arrived, how many distinct.
std::pair<size_t, size_t> delivered(const std::filesystem::path& records) {
  size_t arrived = 0;
  std::set<std::string> distinct;
  for (const auto& logged : e2e::eventsIn(e2e::readRecordedBatches(records))) {
    if (logged.event->name().value_or("") != kEventName) continue;
    ++arrived;
    distinct.insert(e2e::parameter(logged.event, kThreadParameter) + "/" +
                    e2e::parameter(logged.event, kNumberParameter));
  }
  return {arrived, distinct.size()};
}

// Logs at `rate` events a second until `stop`, on a fixed schedule (a late
// event does not move the ones after it).
void logSteadily(int thread, double rate, const std::atomic<bool>& stop, std::atomic<int64_t>& logged) {
  const auto interval = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / rate));
  auto next = SteadyClock::now();
  for (int64_t n = 0; !stop.load(); ++n) {
    CVNAnalytics::logEventWithName(kEventName, GWLRawParameters{{kThreadParameter, GWLValue::initWithInt64(thread)},
                                                                {kNumberParameter, GWLValue::initWithInt64(n)},
                                                                {"screen", *GWLValue::initWithString("sheet_editor")},
                                                                {"action", *GWLValue::initWithString("edit_cell")}});
    logged.fetch_add(1);
    next += interval;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--seconds S] [--rate EVENTS_PER_SECOND] [--threads N]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("measurement_soak." + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "records");

  tabulo::test::CollectionServiceProcess service(
      {"--record", (root / "records").string(), "--max-seconds", std::to_string(options.seconds + 900)});
  if (service.port() == 0) {
    std::fprintf(stderr, "the collection service did not start\n");
    return 1;
  }

  GWLLibraryLoad();
  // A phone always has a preferred language.
  tabulo_host::TabuloHost host({{"tabulo", "--data-dir", (root / "data").string(), "--collection-service",
                                 service.url("")},
                                {{"LANG", "en_US.UTF-8"}},
                                TABULO_BINARY_DIR "/tools/Info.plist",
                                ""});
  if (auto status = host.open()) return *status;
  (void)CVNAnalytics::addLogEventListener([](const std::shared_ptr<const GWLEvent>& event) {
    if (event->name() == kEventName) commits().committed();
  });

  bool passed = false;
  std::thread runner;
  const int status = host.run([&](tabulo_host::TabuloHost& running) {
    runner = std::thread([&] {
      std::printf("soak: %d threads, %.0f events/s in all, %.0f s in the foreground\n", options.threads,
                  options.rate, options.seconds);
      std::atomic<bool> stop{false};
      std::atomic<int64_t> logged{0};
      std::vector<std::thread> loggers;
      for (int t = 0; t < options.threads; ++t) {
        loggers.emplace_back(logSteadily, t, options.rate / options.threads, std::cref(stop), std::ref(logged));
      }
      const auto start = SteadyClock::now();
      std::vector<double> firstHalf;
      std::vector<double> secondHalf;
      for (int second = 1; second <= static_cast<int>(options.seconds); ++second) {
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        const double resident = residentBytes();
        (second * 2 <= options.seconds ? firstHalf : secondHalf).push_back(resident);
        if (second % 30 == 0) {
          std::printf("soak: %4d s  logged %lld  written %lld  resident %.1f MB\n", second,
                      static_cast<long long>(logged.load()), static_cast<long long>(commits().count()),
                      resident / 1e6);
          std::fflush(stdout);
        }
      }
      stop = true;
      for (auto& logger : loggers) logger.join();
      const auto loadEnd = SteadyClock::now();
      const int64_t total = logged.load();

      // 1. The writes kept pace.
      const bool written = commits().waitFor(total, 60);
      const double lag = written ? std::max(0.0, std::chrono::duration<double>(commits().last() - loadEnd).count())
                                 : since(loadEnd);
      std::printf("soak: logged %lld; the last written %.3f s after the load's end (%s)\n",
                  static_cast<long long>(total), lag, written ? "all written" : "NOT all written within 60 s");

      // 2. The background upload delivers every event once.
      const auto background = SteadyClock::now();
      platform::MainQueue::shared()->async([&running] { running.setPageVisible(false); });
      std::pair<size_t, size_t> arrived{0, 0};
      while (since(background) < kDeliveryBound * 4) {
        arrived = delivered(root / "records");
        if (arrived.second >= static_cast<size_t>(total)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      const double delivery = since(background);
      std::printf("soak: in the background, %zu of %lld events arrived (%zu distinct) in %.2f s\n", arrived.first,
                  static_cast<long long>(total), arrived.second, delivery);

      // 3. Memory stayed flat.
      const double early = firstHalf.empty() ? 0 : *std::max_element(firstHalf.begin(), firstHalf.end());
      const double late = secondHalf.empty() ? 0 : *std::max_element(secondHalf.begin(), secondHalf.end());
      std::printf("soak: resident memory, largest sample of the first half %.1f MB, of the second half %.1f MB\n",
                  early / 1e6, late / 1e6);

      const bool kept = written && lag <= kWriteLagBound;
      const bool once = arrived.first == static_cast<size_t>(total) && arrived.second == static_cast<size_t>(total) &&
                        delivery <= kDeliveryBound;
      const bool flat = late <= early * (1 + kMemoryGrowthBound) && late - early <= kMemoryGrowthBytesBound;
      std::printf("soak: writes kept pace: %s; delivered once within %.0f s: %s; memory flat: %s\n",
                  kept ? "yes" : "NO", kDeliveryBound, once ? "yes" : "NO", flat ? "yes" : "NO");
      passed = kept && once && flat;
      platform::MainQueue::shared()->async([&running] { running.terminate(); });
    });
  });
  if (runner.joinable()) runner.join();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status == 0 && passed ? 0 : 1;
}
