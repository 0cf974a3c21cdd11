// The entry class's tests: an entry class over a recording engine, recording
// reporters, a main queue and a global queue of the test's own, a manual
// clock, and an app environment whose Info dictionary, service file and
// components the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MeasurementTestSupport.h"
#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/measurement/GWLAnalytics.h"
#include "platform/dispatch/OperationQueue.h"
#include "analytics/measurement/GWLAppDelegateInterceptor.h"
#include "analytics/measurement/GWLDefaultIdentitySupport.h"
#include "analytics/measurement/GWLIdentifiers.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/GWLScreenViewReporting.h"
#include "analytics/measurement/testing/RecordingAnalyticsEngine.h"
#include "platform/appdelegate/HVUAppDelegateSwizzler.h"
#include "platform/core/Log.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/dispatch/Queue.h"

namespace measurement_test {

using measurement_testing::RecordingAnalyticsEngine;

// Records calls under a mutex, because the entry class may call it from its own queue, the main
// queue or the global queue while the test reads; each getter returns a copy, so the test never
// holds the lock.
class RecordingScreenViewReporter : public GWLScreenViewReporting {
 public:
  void trackScreenWithParameters(const GWLRawParameters& parameters, double timestamp) override {
    std::lock_guard lock(mutex_);
    tracked_.emplace_back(parameters, timestamp);
  }
  // Answers whatever setCurrent last stored, or empty parameters before the first call.
  GWLParameters screenParameters() override {
    std::lock_guard lock(mutex_);
    return current_;
  }
  // Keeps one pair per call, in call order, with both halves possibly missing.
  void setScreenName(const std::optional<std::string>& name, const std::optional<std::string>& screenClass) override {
    std::lock_guard lock(mutex_);
    manual_.emplace_back(name, screenClass);
  }
  void setCurrent(GWLParameters current) {
    std::lock_guard lock(mutex_);
    current_ = std::move(current);
  }
  std::vector<std::pair<GWLRawParameters, double>> tracked() {
    std::lock_guard lock(mutex_);
    return tracked_;
  }
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> manual() {
    std::lock_guard lock(mutex_);
    return manual_;
  }

 private:
  std::mutex mutex_;
  GWLParameters current_;
  std::vector<std::pair<GWLRawParameters, double>> tracked_;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> manual_;
};

// Same locking and copying pattern as the screen reporter; the payment queue argument is ignored,
// and each call adds one filtered batch.
class RecordingPurchaseReporter : public GWLInAppPurchaseTransactionReporting {
 public:
  void reportTransactionWithProductID(const GWLStoreTransactionValues& transaction) override {
    std::lock_guard lock(mutex_);
    reported_.push_back(transaction);
  }
  void paymentQueue(const std::shared_ptr<platform::PaymentQueue>&,
                    const std::vector<platform::PaymentTransaction>& filtered) override {
    std::lock_guard lock(mutex_);
    filtered_.push_back(filtered);
  }
  std::vector<GWLStoreTransactionValues> reported() {
    std::lock_guard lock(mutex_);
    return reported_;
  }
  std::vector<std::vector<platform::PaymentTransaction>> filtered() {
    std::lock_guard lock(mutex_);
    return filtered_;
  }

 private:
  std::mutex mutex_;
  std::vector<GWLStoreTransactionValues> reported_;
  std::vector<std::vector<platform::PaymentTransaction>> filtered_;
};

// The parameters as plain objects (typed values by their objects).
inline platform::Dictionary plain(const std::optional<GWLRawParameters>& parameters) {
  platform::Dictionary result;
  // Missing parameters come back as an empty dictionary.
  if (!parameters) return result;
  for (const auto& [name, value] : *parameters) {
    if (const auto* object = std::get_if<platform::Object>(&value)) {
      result.emplace(name, *object);
    } else {
      // Any value that is not a plain Object is a GWLValue and is converted with objectValue.
      result.emplace(name, std::get<GWLValue>(value).objectValue());
    }
  }
  return result;
}

// Each make builds a fresh entry class with new environment, swizzler, payment queue, identity and
// identifiers. The recording engine, queues, reporters and settings are fixture fields, so what
// they recorded carries over between makes in one test.
class EntryClassTest : public MeasurementTest {
 protected:
  // Options for make, built with `with`; defaults are filled in where a field is null or empty.
  struct Setup {
    platform::Dictionary info;
    std::optional<std::string> serviceFile;
    std::vector<std::string> components;
    std::map<std::string, platform::AppEnvironment::ComponentMethod> tagManagerMethods;
    bool withTagManager = false;
    // When null, make falls back to the fixture's clock_.
    std::shared_ptr<platform::Clock> clock;  // the manual clock when null
    std::function<std::string()> randomAppInstanceID;
    std::shared_ptr<GWLEventBacklog> eventBacklog;  // one with the default limits when null
    // What the start makes the engine with; the recording engine when empty.
    GWLAnalyticsEngineFactory engineFactory;
  };

  // Saves the log level so TearDown can restore it, and resets the registry and preview headers so
  // nothing left over from another test leaks in.
  void SetUp() override {
    MeasurementTest::SetUp();
    previousLevel_ = platform::log::level();
    platform::HVUSetLoggerLevel(7);  // debug reports print too
    GWLMeasurementRegistry::resetForTesting(monitor_);
    GWLMeasurement::resetSVTPPreviewHeadersForTesting();
  }

  void TearDown() override {
    // Queued work runs to completion before the shared instance is cleared and the entry class is
    // released.
    if (analytics_) settle();
    GWLAnalytics::setSharedInstanceForTesting(nullptr);
    analytics_.reset();
    GWLMeasurementRegistry::resetForTesting(monitor_);
    GWLMeasurement::resetSVTPPreviewHeadersForTesting();
    platform::log::setLevel(previousLevel_);
    MeasurementTest::TearDown();
  }

  // A new entry class (as in a new process: no engine attempt yet), which
  // becomes the logger of the library's error events.
  static Setup with(const std::function<void(Setup&)>& change) {
    // Applies the caller's changes to a default Setup.
    Setup setup;
    change(setup);
    return setup;
  }
  std::shared_ptr<GWLAnalytics> make() { return make(Setup()); }
  std::shared_ptr<GWLAnalytics> make(const Setup& setup) {
    // Lets the previous entry class finish its queued work before the registry is reset under it.
    if (analytics_) settle();
    GWLMeasurementRegistry::resetForTesting(monitor_);
    environment_ = environmentWith(setup.info, setup.serviceFile);
    for (const auto& component : setup.components) environment_->registerComponent(component);
    // The tag manager component is registered under kGWLTagManagerClassName with the methods the
    // test chose.
    if (setup.withTagManager) environment_->registerComponent(kGWLTagManagerClassName, setup.tagManagerMethods);
    swizzler_ = platform::HVUAppDelegateSwizzler::create({environment_, main_});
    paymentQueue_ = platform::PaymentQueue::create(main_);
    identity_ = makeIdentity();
    GWLIdentifiers::Dependencies identifierDependencies;
    // No engine identity is given, only the shared one; the lambda holds its own copy of this
    // identity_ pointer, so a later make does not change what it returns.
    identifierDependencies.engineIdentity = [] { return nullptr; };
    identifierDependencies.sharedIdentity = [identity = identity_] { return identity; };
    identifierDependencies.monitor = monitor_;
    identifierDependencies.adEventIDStart = 1;
    identifiers_ = std::make_shared<GWLIdentifiers>(identifierDependencies);

    GWLAnalytics::Dependencies dependencies;
    dependencies.clock = setup.clock ? setup.clock : clock_;
    dependencies.monitor = monitor_;
    dependencies.defaults = suite_;
    dependencies.persistedConfig = [settings = settings_] { return settings; };
    dependencies.identity = [identity = identity_] { return identity; };
    dependencies.identifiers = identifiers_;
    // A fixed 32-hex-digit ID by default, so app instance IDs are predictable unless the test
    // supplies its own.
    dependencies.randomAppInstanceID = setup.randomAppInstanceID ? setup.randomAppInstanceID : [] {
      return std::string("0123456789ABCDEF0123456789ABCDEF");
    };
    dependencies.environment = environment_;
    dependencies.notificationCenter = center_;
    dependencies.mainQueue = main_;
    dependencies.globalQueue = global_;
    dependencies.paymentQueue = paymentQueue_;
    dependencies.appDelegateSwizzler = swizzler_;
    dependencies.screenViewReporter = screens_;
    dependencies.purchaseReporter = purchases_;
    dependencies.eventBacklog = setup.eventBacklog;
    // Each configuration is recorded under madeMutex_, since the start may call this off the test
    // thread. The test's factory is used when given; otherwise every start gets the same recording
    // engine_.
    dependencies.engineFactory = [this, factory = setup.engineFactory](
                                     const GWLAnalyticsEngineConfiguration& configuration)
        -> std::shared_ptr<GWLAnalyticsEngine> {
      {
        std::lock_guard lock(madeMutex_);
        made_.push_back(configuration);
      }
      if (factory) return factory(configuration);
      return engine_;
    };
    analytics_ = GWLAnalytics::create(dependencies);
    // Code that reaches the entry class through the shared instance gets this one.
    GWLAnalytics::setSharedInstanceForTesting(analytics_);
    return analytics_;
  }

  // The start the public class makes: origin "cz", the given options.
  void start(const platform::Dictionary& options = {{kGWLStartOptionLogTag, "<Test>"}},
             const std::string& origin = kGWLOriginCorvane, const std::string& appID = "1:123:ios:abc",
             const platform::NotificationSender& configuration = nullptr) {
    analytics_->startWithAppID(appID, origin, options, configuration);
    // Settles right away, so the start's effects are visible when this returns.
    settle();
  }

  // Lets every queue involved run what it was given, and what that posted.
  void settle() { platform::settleQueues({analytics_->queue(), main_, global_}); }

  // Returns a copy taken under the lock.
  std::vector<GWLAnalyticsEngineConfiguration> made() {
    std::lock_guard lock(madeMutex_);
    return made_;
  }

  // The error events ("_err", origin "auto") the engine received, as plain parameters.
  std::vector<platform::Dictionary> errorEvents() {
    std::vector<platform::Dictionary> result;
    for (const auto& event : engine_->events()) {
      // Only non-public "_err" events from origin "auto" count; an app event with the same name
      // does not.
      if (event.name == "_err" && event.origin == "auto" && !event.isPublicEvent) result.push_back(plain(event.parameters));
    }
    return result;
  }

  // The codes of the entry class's own printed reports (250xx) since the last call.
  std::vector<int64_t> entryCodes() {
    std::vector<int64_t> result;
    for (int64_t code : codes()) {
      // Keeps codes from 25000 to 25999 and drops the rest.
      if (code >= 25000 && code < 26000) result.push_back(code);
    }
    return result;
  }

  // The text of the last report that fed the health sample (levels 1, 2, 4, 5).
  std::string sampled() {
    // The key holds a prefix before the first colon; for "x:text" this returns "text", and a key
    // with no colon gives an empty string.
    const std::string key = lastSampledKey();
    const size_t colon = key.find(':');
    return colon == std::string::npos ? std::string() : key.substr(colon + 1);
  }

  std::shared_ptr<GWLIdentity> makeIdentity() {
    GWLIdentity::Dependencies dependencies;
    GWLDefaultIdentitySupport::Dependencies supportDependencies;
    supportDependencies.monitor = monitor_;
    supportDependencies.resettableDeviceIDWait = std::chrono::seconds(10);  // the fake answers at once
    dependencies.identitySupport =
        GWLDefaultIdentitySupport::create(platformIdentity_, supportDependencies);
    dependencies.clock = clock_;
    dependencies.monitor = monitor_;
    // The identity sees a configuration with no settings, so every setting it reads is at its
    // default.
    dependencies.remoteConfig = [config = configWith(monitor_, {})] { return config; };
    dependencies.environment = environment_;
    // A fixed vendor identifier, so identity values are repeatable.
    dependencies.identifierForVendor = [] { return std::optional<std::string>("11111111-2222-4333-8444-555555555555"); };
    // The identity reads and writes the same persisted settings as the entry class.
    return GWLIdentity::initWithPersistedConfig(settings_, dependencies);
  }

  // Replaced in SetUp with the level in force when the test started.
  platform::LogLevel previousLevel_ = platform::LogLevel::Notice;
  // The defaults suite lives under app_'s directory, so each test gets its own.
  std::shared_ptr<GWLUserDefaults> suite_ = foundation_test::suiteIn(app_.path(), kGWLAnalyticsSuiteName);
  std::shared_ptr<GWLPersistedConfig> settings_ = persistedConfig();
  std::shared_ptr<platform::MainQueue> main_ = platform::MainQueue::create();
  std::shared_ptr<platform::ConcurrentQueue> global_ = platform::ConcurrentQueue::create("global", 2);
  std::shared_ptr<platform::NotificationCenter> center_ = platform::NotificationCenter::create();
  std::shared_ptr<RecordingScreenViewReporter> screens_ = std::make_shared<RecordingScreenViewReporter>();
  std::shared_ptr<RecordingPurchaseReporter> purchases_ = std::make_shared<RecordingPurchaseReporter>();
  // Shared by every make that has no engine factory, so its event record covers every start in the
  // test.
  std::shared_ptr<RecordingAnalyticsEngine> engine_ = std::make_shared<RecordingAnalyticsEngine>();
  std::shared_ptr<platform::AppEnvironment> environment_;
  std::shared_ptr<platform::HVUAppDelegateSwizzler> swizzler_;
  std::shared_ptr<platform::PaymentQueue> paymentQueue_;
  std::shared_ptr<GWLIdentity> identity_;
  // The platform's advertising services under the identities made here.
  std::shared_ptr<FakePlatformIdentity> platformIdentity_ = std::make_shared<FakePlatformIdentity>();
  std::shared_ptr<GWLIdentifiers> identifiers_;
  std::shared_ptr<GWLAnalytics> analytics_;
  // Guards made_, which the engine factory writes and made() reads.
  std::mutex madeMutex_;
  std::vector<GWLAnalyticsEngineConfiguration> made_;
};

}  // namespace measurement_test
