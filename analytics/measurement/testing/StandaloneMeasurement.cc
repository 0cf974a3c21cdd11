/*
 * Builds a started GWLMeasurement engine that uses no outside services. Its data directory is made
 * the process's current one, and a manual clock set to `now` is shared by the settings, the
 * identity and the engine. The identity comes from a device that reports no advertising
 * identifiers. The engine gets a loopback network and dependencies that find no classes, info
 * values or experiments. The temporary-directory variant picks a per-process directory and records
 * it for removal at exit before delegating. The quiet monitor setup drops log lines and installs
 * one monitor, on its own clock, into the registry and the library monitor. The start runs
 * synchronously on the worker queue.
 */
#include "analytics/measurement/testing/StandaloneMeasurement.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLPlatformIdentitySupport.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/measurement/GWLDefaultIdentitySupport.h"
#include "analytics/measurement/GWLIdentifiers.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"
#include "platform/storage/Paths.h"

namespace measurement_testing {
namespace {

// A device without advertising services.
class NoAdvertisingIdentity : public GWLIdentitySupport {
 public:
  // Every answer says a signal is absent: no consent status, no limited-ad-tracking flag and no
  // resettable device ID.
  bool hasAppDataConsentStatus() const override { return false; }
  int64_t appDataConsentStatus() const override { return 0; }
  bool hasLimitedAdTracking() const override { return false; }
  bool limitedAdTracking() const override { return false; }
  std::optional<std::string> resettableDeviceID() const override { return std::nullopt; }
};

// A log sink that drops every record it is given.
struct DiscardedLog : platform::LogSink {
  void write(const platform::LogRecord&) override {}
};

}  // namespace

StandaloneMeasurement makeStandaloneMeasurementInTemporaryDirectory(const std::string& name, double now,
                                                                    std::shared_ptr<GWLMonitor> monitor,
                                                                    std::shared_ptr<platform::Random> random) {
  // The directories made here go when the program ends; their engines are
  // left to the exit, and a file still open in a removed directory is fine.
  struct Directories {
    std::mutex mutex;
    std::vector<std::filesystem::path> paths;
    // `remove_all` reports errors through `ignored`, so a directory already gone does not throw
    // during static destruction.
    ~Directories() {
      for (const auto& path : paths) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
    }
  };
  // A function-local static: it is built on the first call and destroyed after `main` returns,
  // which removes every recorded directory.
  static Directories made;
  // For example, name "fuzz" in process 4242 gives "<temp>/fuzz.4242". A second call with the same
  // name in the same process reuses that directory and records it again.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / (name + "." + std::to_string(::getpid()));
  // The overload without an error_code throws if the directory cannot be made, before anything is
  // recorded.
  std::filesystem::create_directories(root);
  {
    // Concurrent callers would otherwise push into the vector at the same time.
    std::lock_guard lock(made.mutex);
    made.paths.push_back(root);
  }
  return makeStandaloneMeasurement(root.string(), now, std::move(monitor), std::move(random));
}

std::shared_ptr<GWLMonitor> installQuietBenchmarkMonitor() {
  // Replaces the process-wide log sink with one that writes nothing.
  platform::log::setSink(std::make_shared<DiscardedLog>());
  GWLMonitor::Dependencies monitorDependencies;  // no preferences: nothing is stored
  // The monitor gets a manual clock of its own, apart from any engine's clock.
  monitorDependencies.clock = std::make_shared<platform::ManualClock>();
  auto monitor = GWLMonitor::create(6, nullptr, 1, monitorDependencies);
  // The registry and the library monitor are both reset to this one monitor, so their reports
  // reach the same instance.
  GWLMeasurementRegistry::resetForTesting(monitor);
  GWLLibraryMonitor::resetForTesting(monitor);
  return monitor;
}

StandaloneMeasurement makeStandaloneMeasurement(const std::string& dataDirectory, double now,
                                                std::shared_ptr<GWLMonitor> monitor,
                                                std::shared_ptr<platform::Random> random) {
  // The current paths are set before anything below opens storage, so the settings and the
  // database are made under `dataDirectory`.
  platform::Paths::setCurrent(platform::Paths::open(dataDirectory));
  // One manual clock, starting at `now`, goes to the settings, the identity and the engine and is
  // returned. Advancing it moves all of them together.
  auto clock = std::make_shared<platform::ManualClock>(now);
  auto environment = platform::AppEnvironment::create(platform::AppEnvironment::Configuration{});

  GWLPersistedConfig::Dependencies settingsDependencies;
  settingsDependencies.clock = clock;
  settingsDependencies.monitor = monitor;
  auto settings = GWLPersistedConfig::create(kGWLPersistedConfigSuiteName, settingsDependencies);

  GWLDefaultIdentitySupport::Dependencies supportDependencies;
  supportDependencies.monitor = monitor;
  GWLIdentity::Dependencies identityDependencies;
  // The default support wraps the device without advertising services, so resettable device IDs
  // stay absent.
  identityDependencies.identitySupport =
      GWLDefaultIdentitySupport::create(std::make_shared<NoAdvertisingIdentity>(), supportDependencies);
  identityDependencies.clock = clock;
  identityDependencies.monitor = monitor;
  identityDependencies.environment = environment;
  // No vendor identifier is ever given.
  identityDependencies.identifierForVendor = [] { return std::optional<std::string>(); };
  auto identity = GWLIdentity::initWithPersistedConfig(settings, identityDependencies);

  GWLIdentifiers::Dependencies identifierDependencies;
  // The shared identity and the engine identity are the same object.
  identifierDependencies.sharedIdentity = [identity] { return identity; };
  identifierDependencies.engineIdentity = [identity] { return identity; };
  identifierDependencies.monitor = monitor;

  GWLMeasurement::Dependencies dependencies;
  dependencies.clock = clock;
  dependencies.monitor = monitor;
  dependencies.persistedConfig = settings;
  // The engine is told not to make a network and is handed one on the loopback address.
  dependencies.makeNetwork = false;
  dependencies.network = std::make_shared<platform::HVUNetwork>(std::string("127.0.0.1"));
  dependencies.identity = [identity] { return identity; };
  dependencies.identifiers = std::make_shared<GWLIdentifiers>(identifierDependencies);
  dependencies.experimentManager = [] { return std::shared_ptr<GWLExperimentsManaging>(); };
  dependencies.notificationCenter = platform::NotificationCenter::create();
  dependencies.backgroundTasks = std::make_shared<platform::BackgroundTasks>();
  // No optional class is reported present, and no info dictionary key has a value.
  dependencies.classExists = [](const std::string&) { return false; };
  dependencies.infoDictionaryValue = [](const std::string&) { return std::nullopt; };
  // The load time is the same `now` the clock starts at.
  dependencies.loadTimestamp = [now] { return now; };
  dependencies.globalQueue = platform::ConcurrentQueue::create("global", 1);
  dependencies.environment = environment;
  dependencies.random = std::move(random);

  GWLAnalyticsEngineConfiguration configuration;
  configuration.appID = "1:123:ios:abc";
  configuration.isAnalyticsCollectionEnabled = true;
  auto engine = GWLMeasurement::create(configuration, std::move(dependencies));
  // No engine at all: both members come back null.
  if (!engine) return {};
  bool started = false;
  // A synchronous dispatch, so `started` is set by the time it returns. The assertion checks that
  // the block really runs on the worker queue.
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("StandaloneMeasurement", [&] {
    engine->scheduler()->assertOnWorkerQueue("StandaloneMeasurement");
    started = engine->startMeasurementOnWorkerQueue();
  });
  // A start that reports success but left no database also counts as failed. The clock is still
  // returned.
  if (!started || !engine->database()) return {nullptr, clock};
  return {engine, clock};
}

}  // namespace measurement_testing
