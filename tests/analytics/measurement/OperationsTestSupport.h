// The engine's operations run over a state of the test's own: a real
// measurement database in the test's data directory, a real worker queue, a
// manual clock, and recorders in place of the write pipeline, the event
// listeners, the ad-personalisation consent and the on-device query.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FailingStatements.h"
#include "MeasurementTestSupport.h"
#include "analytics/foundation/config/GWLOnDeviceMeasurementHooks.h"
#include "analytics/foundation/config/testing/GWLEngineCallsStub.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLErrorEvents.h"
#include "analytics/measurement/GWLDefaultIdentitySupport.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLAnalyticsEntry.h"
#include "analytics/measurement/GWLMeasurementOperations.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/state/GWLSessionReporting.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "analytics/measurement/user_properties/GWLUserProperties.h"
#include "platform/dispatch/Queue.h"

namespace measurement_test {

using platform::Dictionary;
using platform::Object;
using platform::PaymentTransaction;
using platform::PaymentTransactionState;

// The consent questions of the user properties: no consent value is current,
// so every "_npa" written becomes a consent update, recorded as its value
// (1 denied, 0 granted).
class NPARecordingConsent : public GWLConsentDecisions {
 public:
  std::optional<bool> shouldDisableAdPersonalization() override { return std::nullopt; }
  std::optional<char> adPersonalizationConsentSignal() const override { return std::nullopt; }
  void setAdPersonalizationDiagnosticSource(AdPersonalizationSource) override {}
  void updateAdPersonalizationConsentFromNPAValue(int64_t value, const std::shared_ptr<GWLPersistedConfig>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(value != 0 ? 1 : 0);
  }
  void updateConsentSettingsUtilWithRemoteConfig(const GWLRemoteConfig&) override {}
  void setIsDMARegion(bool) override {}
  std::vector<int64_t> values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::vector<int64_t> values_;
};

// What the operations hand on, recorded: the write pipeline (which may
// change every event it is handed, "w" = 1), the entry class's event
// listeners (always some) and the user data for the on-device conversion query.
class OperationsRecorder : public GWLEventHandling,
                           public GWLOnDeviceMeasurementHooks,
                           public GWLAnalyticsEntry {
 public:
  explicit OperationsRecorder(std::shared_ptr<GWLScheduler> scheduler) : scheduler_(std::move(scheduler)) {}

  std::atomic<bool> pipelineChangesEvents{false};

  std::vector<std::shared_ptr<GWLEvent>> written() { return locked(written_); }
  std::vector<std::shared_ptr<const GWLEvent>> notified() { return locked(notified_); }
  std::vector<Dictionary> userData() { return locked(userData_); }
  std::vector<bool> userDataOnWorker() { return locked(userDataOnWorker_); }

  // ---- the write pipeline, the consent, the on-device query ----
  void handleEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                const std::shared_ptr<const GWLConsentSnapshot>&) override {
    if (pipelineChangesEvents) event->parameters().insert_or_assign("w", GWLValue::initWithInt64(1));
    std::lock_guard<std::mutex> lock(mutex_);
    written_.push_back(event);
  }
  void handleHeldEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                    const std::shared_ptr<const GWLConsentSnapshot>& consent) override {
    handleEventOnWorkerQueue(event, consent);
  }
  void initiateODM1ProtocolWithUserData(const Dictionary& userData) override {
    std::lock_guard<std::mutex> lock(mutex_);
    userData_.push_back(userData);
    userDataOnWorker_.push_back(scheduler_->workerQueue()->isCurrent());
  }

  // ---- the entry class: its listeners; nothing else is asked of it ----
  bool hasLogEventListeners() const override { return true; }
  void notifyEventListeners(std::shared_ptr<const GWLEvent> event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    notified_.push_back(std::move(event));
  }
  double loadTimestamp() const override { return 0; }
  // No reset is asked for: no mark is kept (the engine makes its own progress).
  const std::shared_ptr<GWLResetProgress>& resetProgress() const override { return noResets_; }
  std::optional<bool> deferredAnalyticsCollection() const override { return std::nullopt; }
  void setDeferredAnalyticsCollection(const std::optional<bool>&) override {}
  const std::shared_ptr<GWLAnalyticsConsent>& consent() const override { return noConsent_; }
  const std::shared_ptr<GWLAnalyticsConsentSink>& consentSink() const override { return noSink_; }
  void logInternalEventWithOrigin(const std::string&, const std::string&,
                                  const std::optional<GWLRawParameters>&) override {}
  void setInternalUserProperty(const GWLRawParameter&, const std::string&, const std::string&) override {}
  void queueOperationWithBlock(platform::Queue::Block) override {}

 private:
  template <class T>
  std::vector<T> locked(const std::vector<T>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    return values;
  }

  const std::shared_ptr<GWLScheduler> scheduler_;
  const std::shared_ptr<GWLAnalyticsConsent> noConsent_;
  const std::shared_ptr<GWLAnalyticsConsentSink> noSink_;
  const std::shared_ptr<GWLResetProgress> noResets_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<GWLEvent>> written_;
  std::vector<std::shared_ptr<const GWLEvent>> notified_;
  std::vector<Dictionary> userData_;
  std::vector<bool> userDataOnWorker_;
};

// A session reporter whose session has expired when the test says so.
class ExpiringSessionReporter : public GWLSessionReporting {
 public:
  bool isSessionExpired() override { return expired.load(); }
  std::atomic<bool> expired{false};
};

// The operations under test, made over the test's state and the recorder,
// and at once the engine the layers above call (with do-nothing defaults
// where the operations have no answer).
class TestEngine : public GWLEngineCallsStub<GWLMeasurementEngine>, public GWLMeasurementOperations {
 public:
  TestEngine(const Context& context, std::shared_ptr<OperationsRecorder> recorder,
             std::shared_ptr<NPARecordingConsent> consent)
      : GWLMeasurementOperations(context),
        recorder(std::move(recorder)),
        consent(std::move(consent)),
        state_(context.state) {}

  const std::shared_ptr<OperationsRecorder> recorder;
  // The consent questions of the user properties, which record every "_npa" value.
  const std::shared_ptr<NPARecordingConsent> consent;
  std::vector<std::shared_ptr<GWLEvent>> written() { return recorder->written(); }
  std::vector<std::shared_ptr<const GWLEvent>> notified() { return recorder->notified(); }
  std::vector<int64_t> npaValues() { return consent->values(); }
  std::vector<Dictionary> userData() { return recorder->userData(); }
  std::vector<bool> userDataOnWorker() { return recorder->userDataOnWorker(); }

  // ---- the engine calls the operations answer ----
  std::shared_ptr<GWLRemoteConfig> remoteConfig() const override { return state_->config(); }
  GWLRawParameters paramsWithAddedFirstOpenConsentedEventParams(const GWLRawParameters& parameters)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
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

 private:
  const std::shared_ptr<const GWLStateInForce> state_;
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
    state_.reset();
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
    auto identity = GWLIdentity::initWithPersistedConfig(persisted_, identityDependencies);
    publish([&](GWLStateInForce::Snapshot& snapshot) {
      snapshot.identity = identity;
      snapshot.database = database_;
      snapshot.engineConfig = config_;
      snapshot.sessionReporter = sessions_;
    });
    state_->setEnabled(true);
    auto recorder = std::make_shared<OperationsRecorder>(scheduler_);
    GWLMeasurementOperations::Context context;
    context.scheduler = scheduler_;
    context.state = state_;
    context.settings = persisted_;
    context.monitor = monitor_;
    context.globalQueue = global_;
    context.environment = identityDependencies.environment;
    context.events = recorder;
    context.entry = [recorder]() -> std::shared_ptr<GWLAnalyticsEntry> { return recorder; };
    context.onDevice = recorder;
    context.consentSettings = consentSettings_;
    auto consent = std::make_shared<NPARecordingConsent>();
    GWLUserProperties::Context properties;
    properties.state = state_;
    properties.scheduler = scheduler_;
    properties.settings = persisted_;
    properties.clock = clock_;
    properties.monitor = monitor_;
    properties.consent = consent;
    properties.resetSessionStitchingToken = [identity] { identity->resetSessionStitchingToken(); };
    properties.lastAdvertisingIDResetStored = [identity] {
      identity->setShouldSetLastAdvertisingIDResetUserProperty(false);
    };
    context.userProperties = GWLUserProperties::create(std::move(properties));
    GWLSessions::Context sessions;
    sessions.state = state_;
    sessions.scheduler = scheduler_;
    sessions.settings = persisted_;
    sessions.monitor = monitor_;
    sessions.userProperties = context.userProperties;
    context.sessions = GWLSessions::create(std::move(sessions));
    return std::make_shared<TestEngine>(context, recorder, consent);
  }

  // Changes the state in force on the worker queue, as the engine's life cycle does.
  void publish(const std::function<void(GWLStateInForce::Snapshot&)>& change) {
    scheduler_->workerQueue()->sync([&] {
      onQueue();
      state_->publish(change);
    });
  }
  // With or without the database (none: none was opened).
  void withDatabase(bool with) {
    publish([&](GWLStateInForce::Snapshot& snapshot) { snapshot.database = with ? database_ : nullptr; });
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
  std::shared_ptr<GWLStateInForce> state_ = std::make_shared<GWLStateInForce>();
  std::shared_ptr<ExpiringSessionReporter> sessions_ = std::make_shared<ExpiringSessionReporter>();
  std::shared_ptr<TestEngine> engine_;
  std::mutex eventsMutex_;
  std::vector<LoggedEvent> errorEvents_;
};

}  // namespace measurement_test
