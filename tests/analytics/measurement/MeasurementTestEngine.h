// The engine's life-cycle tests: a GWLMeasurement whose later-filled steps
// record that they ran, over the entry class of EntryClassTest, a data
// directory of the test's own, a manual clock, a notification centre and
// background tasks of the test's own, and a database opener that can fail.
// Unless a test says otherwise the installation is a returning one: the
// database the engine opens holds the first open reported at an earlier
// start, so a start logs no first open of its own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EntryClassTestSupport.h"
#include "analytics/foundation/config/GWLExperimentsClient.h"
#include "analytics/foundation/config/GWLInstalledHook.h"
#include "analytics/foundation/config/GWLOnDeviceMeasurementHooks.h"
#include "analytics/foundation/config/GWLSKAdNetworkHooks.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLAnalyticsNames.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/automatic_events/GWLAutomaticEvents.h"
#include "analytics/measurement/state/GWLUploadScheduling.h"
#include "platform/env/BackgroundTasks.h"

namespace measurement_test {

// What the steps that later parts of the engine fill in saw, in order.
class StepLog {
 public:
  void add(const std::string& step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(step);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(steps_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

// The engine's network work as the stages and the engine start it, watched:
// each step is recorded, and handed on to the uploader only with `real` on.
class RecordingUploads : public GWLUploadScheduling {
 public:
  RecordingUploads(std::shared_ptr<GWLUploadScheduling> uploader, std::shared_ptr<StepLog> steps,
                   std::shared_ptr<std::atomic<bool>> real)
      : uploader_(std::move(uploader)), steps_(std::move(steps)), real_(std::move(real)) {}
  void updateSchedule() override { step("updateSchedule", &GWLUploadScheduling::updateSchedule); }
  void uploadData() override { step("uploadData", &GWLUploadScheduling::uploadData); }
  // Not a step of its own: the uploader's choice between the two, which come
  // back here as its follow-ups.
  void uploadDataOrRegisterAlarm() override ABSL_NO_THREAD_SAFETY_ANALYSIS { uploader_->uploadDataOrRegisterAlarm(); }
  void fetchRemoteConfig() override { step("fetchRemoteConfig", &GWLUploadScheduling::fetchRemoteConfig); }

 private:
  void step(const char* name, void (GWLUploadScheduling::*run)()) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    steps_->add(name);
    if (real_->load()) ((*uploader_).*run)();
  }
  const std::shared_ptr<GWLUploadScheduling> uploader_;
  const std::shared_ptr<StepLog> steps_;
  const std::shared_ptr<std::atomic<bool>> real_;
};

// What the engine's tests watch, made before the engine so that its
// dependencies can hand it in.
struct WatchedUploads {
  std::shared_ptr<StepLog> steps = std::make_shared<StepLog>();
  std::shared_ptr<std::atomic<bool>> real = std::make_shared<std::atomic<bool>>(false);
  // The recording schedule the engine was handed (the engine owns it).
  std::shared_ptr<std::weak_ptr<GWLUploadScheduling>> interposed = std::make_shared<std::weak_ptr<GWLUploadScheduling>>();
};

class TestMeasurement : private WatchedUploads, public GWLMeasurement {
 public:
  TestMeasurement(const GWLAnalyticsEngineConfiguration& configuration, Dependencies dependencies)
      : WatchedUploads(), GWLMeasurement(configuration, watched(*this, std::move(dependencies))) {}

  using WatchedUploads::steps;
  // The upload schedule the engine's stages answer to (the recording one).
  std::shared_ptr<GWLUploadScheduling> uploadSchedule() const { return interposed->lock(); }
  // The engine's own uploads, schedule and configuration fetch run (after recording the step).
  std::atomic<bool>& realUploads = *real;

 private:
  // Called before the engine is made: it reads the watch only.
  static Dependencies watched(const WatchedUploads& watch, Dependencies dependencies) {
    dependencies.interposeUploads = [steps = watch.steps, real = watch.real,
                                     interposed = watch.interposed](std::shared_ptr<GWLUploadScheduling> uploader) {
      auto recording = std::make_shared<RecordingUploads>(std::move(uploader), steps, real);
      *interposed = recording;
      return recording;
    };
    return dependencies;
  }
};

// A session reporter that keeps its reporting switch. With `expired`, its
// session has expired and a new one is due whenever asked (the engine then
// starts it); the extensions asked of it are counted.
class RecordingSessionReporter : public GWLSessionReporting {
 public:
  void setReportingEnabled(bool enabled) override { reporting = enabled; }
  bool isSessionExpired() override { return expired.load(); }
  bool extendSession() override {
    ++extensions;
    return !expired.load();
  }
  bool startNewSessionIfDue() override { return expired.load(); }
  std::atomic<bool> reporting{false};
  std::atomic<bool> expired{false};
  std::atomic<int> extensions{0};
};

class RecordingSKAdNetworkHooks : public GWLSKAdNetworkHooks {
 public:
  void fetchSKANCV() override { ++fetches; }
  std::atomic<int> fetches{0};
};


// The engine keeps the seams it is made with. The on-device measurement layer
// takes the engine it serves, so tests install it once the engine exists;
// the engine is handed this stand-in, which calls whichever one is installed
// at the time of each call.
class InstalledOnDeviceHooks : public GWLOnDeviceMeasurementHooks {
 public:
  void checkPSMDependencyOnWorkerQueue()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override { installed()->checkPSMDependencyOnWorkerQueue(); }
  void checkODM2DependencyOnWorkerQueue()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override { installed()->checkODM2DependencyOnWorkerQueue(); }
  void maybeDeleteExpiredPSMValueOnWorkerQueue()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    installed()->maybeDeleteExpiredPSMValueOnWorkerQueue();
  }
  void initiateODMGroupIDProtocol()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override { installed()->initiateODMGroupIDProtocol(); }
  void updateAdsOnDeviceConversionMeasurement()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override { installed()->updateAdsOnDeviceConversionMeasurement(); }
  void resetContexts() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override { installed()->resetContexts(); }
  void initiateODMSessionStartProtocolWithTimestamp(double timestamp)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    installed()->initiateODMSessionStartProtocolWithTimestamp(timestamp);
  }
  std::shared_ptr<GWLPBOnDeviceMeasurementValue> onDeviceMeasurementValueFromRow(
      const platform::Dictionary& row) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    return installed()->onDeviceMeasurementValueFromRow(row);
  }
  void initiateODM1ProtocolWithUserData(const platform::Dictionary& userData)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    installed()->initiateODM1ProtocolWithUserData(userData);
  }
  bool isPSMRequestPostponed()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override { return installed()->isPSMRequestPostponed(); }
  void setIsPSMRequestPostponed(bool postponed)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override { installed()->setIsPSMRequestPostponed(postponed); }
  void retrievePSMResponse()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override { installed()->retrievePSMResponse(); }
  void consentOrCollectionDidChange() override { installed()->consentOrCollectionDidChange(); }
  bool isGWLPrivateSetMembershipClientLinked() override { return installed()->isGWLPrivateSetMembershipClientLinked(); }
  bool isAlphaAppAdsOnDeviceConversionLinked() override { return installed()->isAlphaAppAdsOnDeviceConversionLinked(); }
  bool isHalcyraAdsOnDeviceConversionLinked() override { return installed()->isHalcyraAdsOnDeviceConversionLinked(); }

 private:
  static std::shared_ptr<GWLOnDeviceMeasurementHooks> installed() {
    return GWLInstalledHook<GWLOnDeviceMeasurementHooks>::get();
  }
};

class EngineTest : public EntryClassTest {
 protected:
  void SetUp() override {
    EntryClassTest::SetUp();
    make();
    GWLInstalledHook<GWLSKAdNetworkHooks>::install(skan_);
  }

  void TearDown() override {
    if (engine) drain();
    engine.reset();
    GWLInstalledHook<GWLSKAdNetworkHooks>::resetForTesting();
    EntryClassTest::TearDown();
  }

  GWLMeasurement::Dependencies dependencies() {
    GWLMeasurement::Dependencies dependencies;
    dependencies.clock = clock_;
    dependencies.monitor = monitor_;
    dependencies.persistedConfig = settings_;
    dependencies.makeNetwork = false;
    // Offline unless a test says otherwise (reachability override), so that no
    // alarm a test's clock fires sends a request the test did not ask for.
    dependencies.network = std::make_shared<platform::HVUNetwork>(std::string("127.0.0.1"));
    dependencies.network->setReachabilityOverrideForTesting(false);
    dependencies.hosts = hosts;
    dependencies.analytics = [analytics = analytics_] { return analytics; };
    dependencies.identity = [this] {
      ++identityRequests;
      return identity_;
    };
    dependencies.identifiers = identifiers_;
    dependencies.experimentManager = [this] { return experiments; };
    dependencies.openDatabase = [this](const std::string& name, const std::shared_ptr<GWLPersistedConfig>& settings,
                                       GWLDatabase::Dependencies databaseDependencies,
                                       platform::Error* error) -> std::shared_ptr<GWLDatabase> {
      if (beforeOpening) beforeOpening();
      if (++databaseOpenings <= failingOpenings) {
        platform::setError(error, platform::Error("test", 1, "the database double fails"));
        return nullptr;
      }
      databaseDependencies.clock = clock_;
      auto database = GWLDatabase::initWithDatabaseName(name, settings, std::move(databaseDependencies), error);
      if (database && firstOpenReported) markFirstOpenReported(*database);
      return database;
    };
    dependencies.sessionReporterFactory = [this](const std::shared_ptr<GWLPersistedConfig>&) {
      auto reporter = std::make_shared<RecordingSessionReporter>();
      reporter->expired = sessionsExpired.load();
      std::lock_guard lock(reportersMutex);
      reporters.push_back(reporter);
      return reporter;
    };
    dependencies.notificationCenter = center_;
    dependencies.backgroundTasks = tasks_;
    dependencies.classExists = [](const std::string&) { return false; };
    dependencies.infoDictionaryValue = [](const std::string&) { return std::nullopt; };
    dependencies.loadTimestamp = [this] { return loadTimestamp.load(); };
    dependencies.globalQueue = global_;
    dependencies.environment = environment_;
    dependencies.seams.onDevice = std::make_shared<InstalledOnDeviceHooks>();
    dependencies.random = samplingRandom;
    return dependencies;
  }

  // A new engine; the one before goes first (two engines would share the database file).
  std::shared_ptr<TestMeasurement> makeEngine(bool enabledOption = true, bool deactivated = false) {
    dropEngine();
    GWLAnalyticsEngineConfiguration configuration;
    configuration.appID = "1:123:ios:abc";
    configuration.isAnalyticsCollectionEnabled = enabledOption;
    configuration.isAnalyticsCollectionDeactivated = deactivated;
    engine = GWLMeasurement::create<TestMeasurement>(configuration, dependencies());
    return engine;
  }

  void dropEngine() {
    if (!engine) return;
    drain();
    engine.reset();
  }

  // Lets the worker queue run what it was given (and what that posted).
  void drain() { platform::settleQueues({engine->scheduler()->workerQueue(), analytics_->queue()}); }

  // Runs `block` on the worker queue and waits.
  void onWorker(const std::function<void()>& block) {
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", block);
  }
  // Begins a block given to onWorker that calls the engine's worker-queue
  // methods: the block runs on the worker queue (checked in debug builds).
  void onQueue() const ABSL_ASSERT_EXCLUSIVE_LOCK(kGWLWorkerQueue) { engine->scheduler()->assertOnWorkerQueue("test"); }

  // The entry class's reset call, made where it makes it (GWLAnalyticsQueue),
  // under `consent` (none: the consent of the moment), begun as it begins it.
  bool reset(const std::optional<std::string>& appInstanceID,
             std::shared_ptr<const GWLConsentSnapshot> consent = nullptr) {
    const GWLResetTicket ticket = engine->resetProgress()->begin(appInstanceID).ticket;
    bool result = false;
    analytics_->queue()->sync([&] {
      result = engine->resetAnalyticsDataWithAppInstanceID(appInstanceID, consent, ticket) == GWLResetOutcome::kWiped;
    });
    return result;
  }

  // Stores "_fot" where the database holds none: the first open of an
  // earlier start, at the entry class's load time.
  void markFirstOpenReported(GWLDatabase& database) {
    const std::string firstOpenTime = "_fot";
    if (database.containsUserAttributeWithName(firstOpenTime).value_or(true)) return;
    const double time = loadTimestamp.load();
    const int64_t millis = GWLAutomaticEvents::timestampMillisRoundedUpToNextHour(static_cast<int64_t>(time * 1000));
    EXPECT_TRUE(database.updateUserAttribute(
        GWLUserAttribute::initWithOrigin(kGWLOriginAuto, firstOpenTime, GWLValue::initWithInt64(millis), time)));
  }

  std::shared_ptr<RecordingSessionReporter> lastReporter() {
    std::lock_guard lock(reportersMutex);
    return reporters.empty() ? nullptr : reporters.back();
  }

  std::shared_ptr<TestMeasurement> engine;
  // Where the engine's requests go unless a test sets its own: a loopback port
  // nothing listens on, so an upload or configuration fetch that an alarm
  // starts fails at once and never leaves the machine.
  std::optional<GWLServiceHosts> hosts = GWLServiceHosts::local("https", "127.0.0.1", 1);
  std::shared_ptr<GWLExperimentsManaging> experiments;  // none unless a test sets one
  std::shared_ptr<platform::Random> samplingRandom;     // the engine's own unless a test sets one
  std::shared_ptr<platform::BackgroundTasks> tasks_ = std::make_shared<platform::BackgroundTasks>();
  std::shared_ptr<RecordingSKAdNetworkHooks> skan_ = std::make_shared<RecordingSKAdNetworkHooks>();
  std::function<void()> beforeOpening;  // runs on the worker queue before each opening
  std::atomic<int> databaseOpenings{0};
  std::atomic<int> failingOpenings{0};
  std::atomic<int> identityRequests{0};
  // The installation's first open was reported at an earlier start (see markFirstOpenReported).
  std::atomic<bool> firstOpenReported{true};
  // The session reporters made from now on find their session expired (and a new one due).
  std::atomic<bool> sessionsExpired{false};
  std::atomic<double> loadTimestamp{1'600'000'000.0};
  std::mutex reportersMutex;
  std::vector<std::shared_ptr<RecordingSessionReporter>> reporters;
};

}  // namespace measurement_test
