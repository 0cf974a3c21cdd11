// crash_drill_driver — the process the crash drill kills. It composes the
// app as tools/tabulo does (TabuloHost, pointed at a collection service, in
// debug mode so that uploads follow about a second after the last event)
// and logs numbered events through the library's public class, in bursts
// with pauses between them so that bundling and uploads happen while it
// runs. A log-event listener hears of each event once the library has done
// its write (the listeners are told after it, in the order of the calls),
// and the number goes to the report pipe. See DrillProtocol.h for the
// command line and KillPoints.h for the points at which it kills itself.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analytics/foundation/core/GWLPaths.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/storage/SizeLimitedDisk.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/measurement/CVNAnalytics.h"
#include "analytics/measurement/GWLLibraryLoad.h"
#include "platform/storage/AtomicFile.h"
#include "e2e/crash_drill/DrillProtocol.h"
#include "e2e/crash_drill/KillPoints.h"
#include "tools/tabulo/TabuloHost.h"

namespace {

using namespace crash_drill;

struct Options {
  std::string dataDirectory;
  std::string service;
  int reportFd = -1;
  int64_t first = 1;
  int64_t round = 0;
  uint64_t seed = 0;
  bool setFirst = false;
  bool final = false;
  std::string consent;  // empty: none set
  // The settings drills: milliseconds from the call to the kill; none: not asked for.
  std::optional<int> resetThenDie;
  std::optional<int> collectionOffThenDie;
  std::optional<int> denyConsentThenDie;
  // The disk is full (every settings file write fails with ENOSPC, and the
  // database's files may not grow by a byte) from just before the choice
  // until this many milliseconds after it returned.
  std::optional<int> diskFullFor;
  // The same for the settings files alone; the database keeps working.
  std::optional<int> settingsFullFor;
  // After the reset, once space has returned, this many more events are
  // logged and written before the kill.
  int64_t eventsAfterReset = 0;
  // The reset's wipe cannot delete the old database's files (a directory
  // lies where its journal would) until this many milliseconds after the
  // call returned; the events after the reset are logged at once.
  std::optional<int> wipeBlockedFor;
  // No inode is free from just before the reset until this many
  // milliseconds after it (no file can be created: the settings files'
  // writes fail with ENOSPC, as does every creation, and the database's
  // files may not grow), and the file made in advance for the reset's record
  // is gone (a cleaner, a restored backup).
  std::optional<int> noInodeFor;
  // After the kill delay, this many more events are logged and written, and
  // the process dies at once.
  int64_t eventsBeforeKill = 0;
  // Two resets queued behind a hold of GWLAnalyticsQueue, events between
  // them, and death between the engine's blocks for the two.
  bool twoResetsThenDie = false;
  bool reportID = false;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--final") {
      options.final = true;
    } else if (argument == "--set-first") {
      options.setFirst = true;
    } else if (argument == "--data-dir" && hasValue) {
      options.dataDirectory = argv[++i];
    } else if (argument == "--service" && hasValue) {
      options.service = argv[++i];
    } else if (argument == "--report-fd" && hasValue) {
      options.reportFd = std::atoi(argv[++i]);
    } else if (argument == "--first" && hasValue) {
      options.first = std::atoll(argv[++i]);
    } else if (argument == "--round" && hasValue) {
      options.round = std::atoll(argv[++i]);
    } else if (argument == "--seed" && hasValue) {
      options.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (argument == "--report-id") {
      options.reportID = true;
    } else if (argument == "--reset-then-die" && hasValue) {
      options.resetThenDie = std::atoi(argv[++i]);
    } else if (argument == "--collection-off-then-die" && hasValue) {
      options.collectionOffThenDie = std::atoi(argv[++i]);
    } else if (argument == "--deny-consent-then-die" && hasValue) {
      options.denyConsentThenDie = std::atoi(argv[++i]);
    } else if (argument == "--disk-full-ms" && hasValue) {
      options.diskFullFor = std::atoi(argv[++i]);
    } else if (argument == "--settings-full-ms" && hasValue) {
      options.settingsFullFor = std::atoi(argv[++i]);
    } else if (argument == "--events-after-reset" && hasValue) {
      options.eventsAfterReset = std::atoll(argv[++i]);
    } else if (argument == "--wipe-blocked-ms" && hasValue) {
      options.wipeBlockedFor = std::atoi(argv[++i]);
    } else if (argument == "--no-inode-ms" && hasValue) {
      options.noInodeFor = std::atoi(argv[++i]);
    } else if (argument == "--two-resets-then-die") {
      options.twoResetsThenDie = true;
    } else if (argument == "--events-before-kill" && hasValue) {
      options.eventsBeforeKill = std::atoll(argv[++i]);
    } else if (argument == "--consent" && hasValue) {
      options.consent = argv[++i];
      if (options.consent != kConsentGranted && options.consent != kConsentDenied) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (options.dataDirectory.empty() || options.service.empty() || options.reportFd < 0) return std::nullopt;
  return options;
}

// The report pipe, and the highest number reported so far.
class Reporter {
 public:
  explicit Reporter(int fd) : fd_(fd) {}
  void line(const std::string& text) {
    const std::string withNewline = text + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    // The test may have stopped reading; the drill goes on regardless.
    (void)!::write(fd_, withNewline.data(), withNewline.size());
  }
  void number(int64_t n) {
    line(std::to_string(n));
    std::lock_guard<std::mutex> lock(mutex_);
    if (n > highest_) highest_ = n;
    changed_.notify_all();
  }
  // Waits (at most `seconds`) until `n` has been reported.
  bool waitFor(int64_t n, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return highest_ >= n; });
  }

 private:
  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t highest_ = 0;
};

std::atomic<bool> gDiskFull{false};
// The database's directory as a disk of its own (with --disk-full-ms):
// unlimited until the disk fills.
database_test::SizeLimitedDisk* gDatabaseDisk = nullptr;
constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max() / 2;

// How long the disk stays full after the choice (none: it never fills).
std::optional<int> fullFor(const Options& options) {
  if (options.noInodeFor) return options.noInodeFor;
  return options.diskFullFor ? options.diskFullFor : options.settingsFullFor;
}

// The library's directory, where the database, its settings and the reset's records lie.
std::filesystem::path measurementDirectory(const Options& options) {
  return std::filesystem::path(options.dataDirectory) / "Library" / "Application Support" /
         kGWLMeasurementDirectoryName;
}

// Runs `choice` with the disk full, when asked for: its settings writes (and
// with --disk-full-ms every write that would grow the database's files) fail
// as they would with no space left, until space returns that many
// milliseconds after the call.
template <typename Choice>
void onFullDiskIfAsked(const Options& options, Choice&& choice) {
  if (!fullFor(options)) return choice();
  platform::setAtomicWriteFaultForTesting([](const std::string&) { return gDiskFull.load() ? ENOSPC : 0; });
  if (options.noInodeFor) {
    platform::setFileCreationFaultForTesting([](const std::string&) { return gDiskFull.load() ? ENOSPC : 0; });
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(measurementDirectory(options), ec)) {
      if (entry.path().filename().string().ends_with(".reset-spare")) std::filesystem::remove(entry.path(), ec);
    }
  }
  gDiskFull = true;
  if (gDatabaseDisk) gDatabaseDisk->setLimit(0);
  choice();
  std::thread([ms = *fullFor(options)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (gDatabaseDisk) gDatabaseDisk->setLimit(kUnlimited);
    gDiskFull = false;
  }).detach();
}

void logNumbered(int64_t from, int64_t count) {
  for (int64_t n = from; n < from + count; ++n) {
    CVNAnalytics::logEventWithName(kEventName, GWLRawParameters{{kNumberParameter, GWLValue::initWithInt64(n)}});
  }
}

void setProperty(const char* name, const std::string& value) {
  CVNAnalytics::setUserPropertyString(platform::Object(value), name);
}

// Sets analytics and ad storage to `value`, says so once the call has
// returned, and dies `delay` milliseconds later.
[[noreturn]] void changeConsentAndDie(const std::string& value, int delay, Reporter& reporter) {
  CVNAnalytics::setConsent({{"analytics_storage", value}, {"ad_storage", value}});
  reporter.line(std::string(kConsentReport) + " " + value);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  killNow();
}

std::string idText() { return CVNAnalytics::appInstanceID().value_or("(none)"); }

int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A few events, written; then the reset, and death `delay` milliseconds
// after the call returned.
[[noreturn]] void resetAndDie(const Options& options, int delay, Reporter& reporter) {
  logNumbered(options.first, kEventsBeforeReset);
  (void)reporter.waitFor(options.first + kEventsBeforeReset - 1, 30);
  reporter.line(std::string(kIDReport) + " " + idText());
  const std::filesystem::path blocker = measurementDirectory(options) / (std::string(kGWLDatabaseFileName) + "-journal");
  if (options.wipeBlockedFor) std::filesystem::create_directories(blocker / "in the way");
  const int64_t before = wallMillis();
  onFullDiskIfAsked(options, [] { CVNAnalytics::resetAnalyticsData(); });
  reporter.line(std::string(kResetReport) + " " + idText() + " " + std::to_string(before));
  if (options.wipeBlockedFor) {
    std::thread([blocker, ms = *options.wipeBlockedFor] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::error_code ec;
      std::filesystem::remove_all(blocker, ec);
    }).detach();
  }
  int64_t next = options.first + kEventsBeforeReset;
  if (options.eventsAfterReset > 0) {
    // Once space is back (and a little later), more events, written before the
    // kill; with the wipe blocked, at once (they wait for the wipe).
    if (!options.wipeBlockedFor) {
      std::this_thread::sleep_for(std::chrono::milliseconds(fullFor(options).value_or(0) + kAfterSpaceMilliseconds));
    }
    logNumbered(next, options.eventsAfterReset);
    (void)reporter.waitFor(next + options.eventsAfterReset - 1, 30);
    next += options.eventsAfterReset;
    reporter.line(kAfterResetReport);
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (options.eventsBeforeKill > 0) {
    logNumbered(next, options.eventsBeforeKill);
    (void)reporter.waitFor(next + options.eventsBeforeKill - 1, 30);
  }
  killNow();
}

// A few events, written; then, while GWLAnalyticsQueue is held, a reset (A),
// events, a block that kills the process, and a second reset (B), every call
// returned before the queue goes on; then the queue goes on: A's block runs,
// then the events' steps, then the kill, a little later (so that the worker
// has written what came between), before B's block.
[[noreturn]] void twoResetsAndDie(const Options& options, Reporter& reporter) {
  logNumbered(options.first, kEventsBeforeReset);
  (void)reporter.waitFor(options.first + kEventsBeforeReset - 1, 30);
  reporter.line(std::string(kIDReport) + " " + idText());
  auto gate = std::make_shared<std::promise<void>>();
  CVNAnalytics::queueOperationWithBlock([opened = gate->get_future().share()] { opened.wait(); });
  CVNAnalytics::resetAnalyticsData();
  reporter.line(std::string(kFirstResetReport) + " " + idText());
  logNumbered(options.first + kEventsBeforeReset, kEventsBetweenResets);
  CVNAnalytics::queueOperationWithBlock([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kKillAfterFirstResetMilliseconds));
    killNow();
  });
  const int64_t before = wallMillis();
  CVNAnalytics::resetAnalyticsData();
  reporter.line(std::string(kResetReport) + " " + idText() + " " + std::to_string(before));
  gate->set_value();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  killNow();  // not reached: the queued kill comes first
}

// Events in a burst the worker is still writing when collection is switched
// off; death `delay` milliseconds after the call returned.
[[noreturn]] void collectionOffAndDie(const Options& options, int delay, Reporter& reporter) {
  logNumbered(options.first, kEventsBeforeCollectionOff);
  onFullDiskIfAsked(options, [] { CVNAnalytics::setAnalyticsCollectionEnabled(false); });
  reporter.line(kCollectionOffReport);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  killNow();
}

// A few events, written; then analytics and ad storage denied, and death
// `delay` milliseconds after the call returned.
[[noreturn]] void denyConsentAndDie(const Options& options, int delay, Reporter& reporter) {
  logNumbered(options.first, kEventsBeforeReset);
  (void)reporter.waitFor(options.first + kEventsBeforeReset - 1, 30);
  onFullDiskIfAsked(options, [] {
    CVNAnalytics::setConsent({{"analytics_storage", kConsentDenied}, {"ad_storage", kConsentDenied}});
  });
  reporter.line(std::string(kConsentReport) + " " + kConsentDenied);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  killNow();
}

// Bursts of events with pauses between them, until the process is killed.
void logUntilKilled(const Options& options, Reporter& reporter) {
  std::mt19937_64 random(options.seed);
  auto between = [&](int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(random); };
  if (options.setFirst) setProperty(kFirstProperty, kFirstValue);
  setProperty(kRoundProperty, std::to_string(options.round));
  const std::optional<int> consentDelay = consentKillDelayMilliseconds();
  // With the consent point, the consent changes after this many bursts.
  const int64_t burstsBeforeConsent = between(0, 2);
  for (int64_t n = options.first, bursts = 0;; ++bursts) {
    if (consentDelay && !options.consent.empty() && bursts == burstsBeforeConsent) {
      changeConsentAndDie(options.consent, *consentDelay, reporter);
    }
    const int64_t burst = between(1, 30);
    // One value a burst, so that a burst's events share their metadata and
    // go into one bundle; the test hears of it before the events.
    reporter.line(std::string(kLastProperty) + " " + std::to_string(n));
    setProperty(kLastProperty, std::to_string(n));
    for (int64_t i = 0; i < burst; ++i, ++n) {
      CVNAnalytics::logEventWithName(kEventName, GWLRawParameters{{kNumberParameter, GWLValue::initWithInt64(n)}});
      std::this_thread::sleep_for(std::chrono::microseconds(between(0, 3000)));
    }
    if (!reporter.waitFor(n - 1, 30)) {
      std::fprintf(stderr, "crash_drill_driver: event %lld was not written within 30 s\n", static_cast<long long>(n - 1));
    }
    // Mostly short pauses; now and then one long enough for an upload.
    std::this_thread::sleep_for(std::chrono::milliseconds(between(0, 1) ? between(0, 300) : between(900, 2500)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: crash_drill_driver --data-dir DIR --service URL --report-fd FD [--first N] [--round R] [--set-first]"
                 " [--seed S] [--final] [--consent granted|denied] [--report-id] [--reset-then-die MS]"
                 " [--collection-off-then-die MS] [--deny-consent-then-die MS] [--disk-full-ms MS]"
                 " [--settings-full-ms MS] [--events-after-reset N] [--wipe-blocked-ms MS] [--no-inode-ms MS]"
                 " [--events-before-kill N] [--two-resets-then-die]\n");
    return 2;
  }
  const char* kill = std::getenv(kKillVariable);
  if (!installKillPoint(kill ? kill : "")) return 2;

  // A full disk for the database too: its directory becomes a disk of its
  // own before the library opens anything there.
  std::optional<database_test::SizeLimitedDisk> databaseDisk;
  if (options->diskFullFor || options->noInodeFor) {
    databaseDisk.emplace(measurementDirectory(*options), kUnlimited);
    gDatabaseDisk = &*databaseDisk;
  }

  GWLLibraryLoad();
  std::vector<std::string> arguments = {"tabulo",       "--data-dir",          options->dataDirectory,
                                        "--collection-service", options->service, "-CVNAnalyticsDebugEnabled"};
  tabulo_host::TabuloHost host({arguments, {}, TABULO_BINARY_DIR "/tools/Info.plist", ""});
  if (auto status = host.open()) return *status;

  // Never destroyed: the library's queues may still tell the listener of an
  // event while the process exits.
  static Reporter& reporter = *new Reporter(options->reportFd);
  (void)CVNAnalytics::addLogEventListener([](const std::shared_ptr<const GWLEvent>& event) {
    if (event->name() == kDoneEventName) return reporter.line("done");
    if (event->name() != kEventName) return;
    const auto found = event->parameters().find(kNumberParameter);
    if (found != event->parameters().end()) reporter.number(found->second.int64Value());
  });

  std::thread logger;
  const int status = host.run([&](tabulo_host::TabuloHost&) {
    reporter.line("ready");
    if (options->reportID) reporter.line(std::string(kIDReport) + " " + idText());
    if (options->resetThenDie) {
      logger = std::thread([&] { resetAndDie(*options, *options->resetThenDie, reporter); });
      return;
    }
    if (options->twoResetsThenDie) {
      logger = std::thread([&] { twoResetsAndDie(*options, reporter); });
      return;
    }
    if (options->denyConsentThenDie) {
      logger = std::thread([&] { denyConsentAndDie(*options, *options->denyConsentThenDie, reporter); });
      return;
    }
    if (options->collectionOffThenDie) {
      logger = std::thread([&] { collectionOffAndDie(*options, *options->collectionOffThenDie, reporter); });
      return;
    }
    if (options->final) {
      if (options->setFirst) setProperty(kFirstProperty, kFirstValue);
      CVNAnalytics::logEventWithName(kDoneEventName, std::nullopt);
      return;
    }
    logger = std::thread([&] { logUntilKilled(*options, reporter); });
  });
  // Only a final run ends by itself (on SIGTERM); a logging run is killed.
  if (logger.joinable()) logger.detach();
  return status;
}
