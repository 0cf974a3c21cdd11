// The engine's operations run through a small engine of the test's own: a
// real measurement database in the test's data directory, a real worker
// queue, a manual clock, and recorders in place of the write pipeline, the
// event listeners and the later engine steps.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "FailingStatements.h"
#include "MeasurementTestSupport.h"
#include "analytics/foundation/config/testing/GWLEngineCallsStub.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLErrorEvents.h"
#include "analytics/measurement/GWLDefaultIdentitySupport.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurementOperations.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "analytics/measurement/user_properties/GWLUserProperties.h"
#include "platform/dispatch/Queue.h"

namespace measurement_test {

using platform::Dictionary;
using platform::Object;
using platform::PaymentTransaction;
using platform::PaymentTransactionState;
using Util = GWLConsentSettingsUtil;

// The consent questions of the user properties: no consent value is current,
// so every "_npa" written becomes a consent update, recorded as its value
// (1 denied, 0 granted).
class NPARecordingConsent : public GWLConsentDecisions {
 public:
  std::optional<bool> shouldDisableAdPersonalization() override { return std::nullopt; }
  bool foundAdPersonalizationPlistFlag() const override { return false; }
  std::optional<bool> adPersonalizationConsent() const override { return std::nullopt; }
  std::optional<char> adPersonalizationConsentSignal() const override { return std::nullopt; }
  bool hasDefaultAdPersonalizationConsent() const override { return false; }
  void updateConsentSettings(const Dictionary& settings) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const Object& status = settings.at(kGWLConsentTypeAdPersonalization);
    values_.push_back(status.stringValue() && *status.stringValue() == kGWLConsentStatusDenied ? 1 : 0);
  }
  void setAdPersonalizationDiagnosticSource(AdPersonalizationSource) override {}
  void setConsentDefaults(const Dictionary&, const Dictionary&) override {}
  void setRegionalConsentDefaults(const std::optional<Dictionary>&) override {}
  std::vector<int64_t> values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::vector<int64_t> values_;
};

// The operations over the test's state: the test's engine is at once the
// engine the layers above call (with do-nothing defaults), the operations
// under test, and the engine those operations ask. Their peers, the user
// properties and the sessions, read the same state, published into a state
// in force of the test's own.
class TestEngine : public GWLEngineCallsStub<GWLMeasurementEngine>,
                   public GWLMeasurementOperations,
                   public GWLMeasurementOperations::Engine,
                   public std::enable_shared_from_this<TestEngine> {
 public:
  struct State {
    std::shared_ptr<GWLScheduler> scheduler;
    std::shared_ptr<GWLDatabase> database;
    std::shared_ptr<GWLPersistedConfig> persistedConfig;
    std::shared_ptr<GWLRemoteConfig> remoteConfig;
    std::shared_ptr<GWLIdentity> identity;
    std::shared_ptr<GWLMonitor> monitor;
    std::shared_ptr<platform::SerialQueue> globalQueue;
    std::shared_ptr<platform::AppEnvironment> environment;
    std::shared_ptr<platform::Clock> clock;
  };

  explicit TestEngine(State state) : TestEngine(state, makePeers(state)) {}

  // Collection on or off; the database there or not (none: every database call fails).
  void setCollectionEnabled(bool enabled) { peers_.inForce->setEnabled(enabled); }
  void setWithDatabase(bool with) {
    withDatabase_ = with;
    publishState();
  }
  std::atomic<bool> sessionExpired{false};
  std::atomic<double> initTime{0};
  // The write pipeline changes every event it is handed ("w" = 1).
  std::atomic<bool> pipelineChangesEvents{false};

  std::vector<std::shared_ptr<GWLEvent>> written() { return locked(written_); }
  std::vector<int64_t> npaValues() { return peers_.consent->values(); }
  std::vector<std::shared_ptr<const GWLEvent>> notified() { return locked(notified_); }
  std::vector<Dictionary> userData() { return locked(userData_); }
  std::vector<bool> userDataOnWorker() { return locked(userDataOnWorker_); }

  // ---- the engine's state ----
  std::weak_ptr<GWLMeasurementOperations::Engine> engineForBlocks() override { return shared_from_this(); }
  // The operations' own answers, not the stub's do-nothing ones.
  std::optional<GWLRawParameters> parametersWithAddedDefaultEventParameters(
      std::optional<GWLRawParameters> parameters) override {
    return GWLMeasurementOperations::parametersWithAddedDefaultEventParameters(std::move(parameters));
  }
  GWLRawParameters paramsWithAddedFirstOpenConsentedEventParams(const GWLRawParameters& parameters) override {
    return GWLMeasurementOperations::paramsWithAddedFirstOpenConsentedEventParams(parameters);
  }
  void setUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    GWLMeasurementOperations::setUserAttributeOnWorkerQueue(attribute);
  }
  void removeUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    GWLMeasurementOperations::removeUserAttributeOnWorkerQueue(attribute);
  }
  std::shared_ptr<GWLScheduler> scheduler() const override { return state_.scheduler; }
  std::shared_ptr<GWLDatabase> database() const override { return withDatabase_ ? state_.database : nullptr; }
  std::shared_ptr<GWLPersistedConfig> persistedConfig() const override { return state_.persistedConfig; }
  std::shared_ptr<GWLRemoteConfig> remoteConfig() const override { return state_.remoteConfig; }
  std::shared_ptr<GWLIdentity> identity() const override { return state_.identity; }
  bool isEnabled() const override { return peers_.inForce->isEnabled(); }
  double now() const override { return state_.clock->now(); }
  std::shared_ptr<GWLMonitor> engineMonitor() const override { return state_.monitor; }
  std::shared_ptr<platform::Queue> globalQueue() const override { return state_.globalQueue; }
  std::shared_ptr<platform::AppEnvironment> environment() const override { return state_.environment; }
  void handleEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                const std::shared_ptr<const GWLConsentSnapshot>&) override {
    if (pipelineChangesEvents) event->parameters().insert_or_assign("w", GWLValue::initWithInt64(1));
    std::lock_guard<std::mutex> lock(mutex_);
    written_.push_back(event);
  }
  double initTimestamp() const override { return initTime.load(); }
  bool isSessionExpired() const override { return sessionExpired.load(); }
  void notifyEventListeners(const std::shared_ptr<const GWLEvent>& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    notified_.push_back(event);
  }
  bool hasEventListeners() const override { return true; }
  void initiateODM1ProtocolWithUserData(const Dictionary& userData) override {
    std::lock_guard<std::mutex> lock(mutex_);
    userData_.push_back(userData);
    userDataOnWorker_.push_back(state_.scheduler->workerQueue()->isCurrent());
  }

 private:
  // The operations' peers, made before the operations (a base class) are.
  struct Peers {
    std::shared_ptr<GWLStateInForce> inForce = std::make_shared<GWLStateInForce>();
    std::shared_ptr<NPARecordingConsent> consent = std::make_shared<NPARecordingConsent>();
    std::shared_ptr<GWLUserProperties> userProperties;
    std::shared_ptr<GWLSessions> sessions;
  };
  static Peers makePeers(const State& state) {
    Peers peers;
    GWLUserProperties::Context properties;
    properties.state = peers.inForce;
    properties.scheduler = state.scheduler;
    properties.settings = state.persistedConfig;
    properties.clock = state.clock;
    properties.monitor = state.monitor;
    properties.consent = peers.consent;
    properties.resetSessionStitchingToken = [identity = state.identity] { identity->resetSessionStitchingToken(); };
    properties.lastAdvertisingIDResetStored = [identity = state.identity] {
      identity->setShouldSetLastAdvertisingIDResetUserProperty(false);
    };
    peers.userProperties = GWLUserProperties::create(std::move(properties));
    GWLSessions::Context sessions;
    sessions.state = peers.inForce;
    sessions.scheduler = state.scheduler;
    sessions.settings = state.persistedConfig;
    sessions.monitor = state.monitor;
    sessions.userProperties = peers.userProperties;
    peers.sessions = GWLSessions::create(std::move(sessions));
    return peers;
  }
  TestEngine(const State& state, Peers peers)
      : GWLMeasurementOperations(static_cast<GWLMeasurementOperations::Engine&>(*this), peers.userProperties,
                                 peers.sessions),
        state_(state),
        peers_(std::move(peers)) {
    peers_.inForce->setEnabled(true);
    publishState();
  }

  // The test is the only thread that publishes, and no worker block runs meanwhile.
  void publishState() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    peers_.inForce->publish([this](GWLStateInForce::Snapshot& snapshot) {
      snapshot.database = withDatabase_ ? state_.database : nullptr;
      snapshot.engineConfig = state_.remoteConfig;
      snapshot.identity = state_.identity;
    });
  }

  template <class T>
  std::vector<T> locked(const std::vector<T>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    return values;
  }

  State state_;
  bool withDatabase_ = true;
  Peers peers_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<GWLEvent>> written_;
  std::vector<std::shared_ptr<const GWLEvent>> notified_;
  std::vector<Dictionary> userData_;
  std::vector<bool> userDataOnWorker_;
};

struct LoggedEvent {
  std::string origin;
  std::string name;
  GWLParameters parameters;
};

class MeasurementOperationsTest : public MeasurementTest {
 protected:
  void SetUp() override {
    MeasurementTest::SetUp();
    monitor_->setDebugModeEnabled(true);  // level 7 lines are printed too
    GWLSetInternalEventLogger([this](const std::string& origin, const std::string& name, const GWLParameters& p) {
      std::lock_guard<std::mutex> lock(eventsMutex_);
      errorEvents_.push_back({origin, name, p});
    });
    persisted_ = persistedConfig();
    GWLDatabase::Dependencies dependencies;
    dependencies.clock = clock_;
    dependencies.remoteConfig = [this] { return config_; };
    database_ = GWLDatabase::initWithDatabaseName(kGWLDatabaseFileName, persisted_, dependencies);
    ASSERT_TRUE(database_);
    engine_ = makeEngine({});
    reports();  // what the set-up printed
  }
  // A write behind the database's back: what it keeps of the stored rows
  // (the user properties among them) is unknown until it reads them again,
  // so that a read made to fail fails the next question.
  void forgetWhatTheDatabaseKeeps() {
    ASSERT_TRUE(database_->sqliteStore()->executeSQL("UPDATE app_metadata SET day = day"));
  }
  void TearDown() override {
    engine_.reset();
    scheduler_.reset();
    database_.reset();
    GWLSetInternalEventLogger(nullptr);
    monitor_->setDebugModeEnabled(false);
    MeasurementTest::TearDown();
  }

  std::shared_ptr<TestEngine> makeEngine(const Dictionary& info) {
    GWLIdentity::Dependencies identityDependencies;
    GWLDefaultIdentitySupport::Dependencies supportDependencies;
    supportDependencies.monitor = monitor_;
    identityDependencies.identitySupport =
        GWLDefaultIdentitySupport::create(std::make_shared<FakePlatformIdentity>(), supportDependencies);
    identityDependencies.clock = clock_;
    identityDependencies.monitor = monitor_;
    identityDependencies.remoteConfig = [this] { return config_; };
    identityDependencies.environment = environmentWith(info);
    identityDependencies.identifierForVendor = [] { return std::optional<std::string>("V"); };
    TestEngine::State state;
    state.scheduler = scheduler_;
    state.database = database_;
    state.persistedConfig = persisted_;
    state.remoteConfig = config_;
    state.identity = GWLIdentity::initWithPersistedConfig(persisted_, identityDependencies);
    state.monitor = monitor_;
    state.globalQueue = global_;
    state.environment = identityDependencies.environment;
    state.clock = clock_;
    return std::make_shared<TestEngine>(state);
  }

  // Runs `work` on the worker queue and waits for it.
  template <class F>
  auto onWorker(F work) {
    decltype(work()) result{};
    scheduler_->workerQueue()->sync([&] { result = work(); });
    return result;
  }
  // Begins a block given to onWorker that calls the operations' worker-queue methods.
  void onQueue() const ABSL_ASSERT_EXCLUSIVE_LOCK(kGWLWorkerQueue) { scheduler_->assertOnWorkerQueue("test"); }
  // Waits until the worker queue and then the global queue have run what was posted.
  void drain() {
    scheduler_->workerQueue()->flush();
    global_->flush();
  }

  std::shared_ptr<GWLUserAttribute> attribute(const std::string& origin, const std::string& name, GWLValue value) {
    return GWLUserAttribute::initWithOrigin(origin, name, std::move(value), clock_->now());
  }
  std::shared_ptr<GWLUserAttribute> text(const std::string& origin, const std::string& name, const std::string& v) {
    return attribute(origin, name, *GWLValue::initWithString(v));
  }
  bool set(const std::shared_ptr<GWLUserAttribute>& property) {
    return onWorker([&] { onQueue(); return engine_->setUserPropertyInDatabaseOnWorkerQueue(property); });
  }
  bool stored(const std::string& name) { return database_->containsUserAttributeWithName(name).value_or(false); }
  std::vector<int64_t> errorEventCodes() {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    std::vector<int64_t> codes;
    for (const auto& event : errorEvents_) codes.push_back(event.parameters.at("_err").int64Value());
    errorEvents_.clear();
    return codes;
  }

  std::shared_ptr<GWLPersistedConfig> persisted_;
  std::shared_ptr<GWLRemoteConfig> config_ = configWith(monitor_, {});
  std::shared_ptr<GWLScheduler> scheduler_ = std::make_shared<GWLScheduler>("test.worker", monitor_);
  std::shared_ptr<platform::SerialQueue> global_ = platform::SerialQueue::create("test.global");
  std::shared_ptr<GWLDatabase> database_;
  std::shared_ptr<TestEngine> engine_;
  std::mutex eventsMutex_;
  std::vector<LoggedEvent> errorEvents_;
};

}  // namespace measurement_test
