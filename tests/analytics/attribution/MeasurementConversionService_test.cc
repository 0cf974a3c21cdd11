// The engine's hook-up of the on-device conversion service, over a test
// engine (real worker queue, database and settings on a manual clock) and a
// service class whose instance, version and answers each test chooses.
#include "analytics/attribution/GWLMeasurementConversionService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "../foundation/FoundationTestSupport.h"
#include "../foundation/values/ValuesTestSupport.h"
#include "OnDeviceMeasurementTestSupport.h"
#include "analytics/attribution/GWLClassRegistry.h"
#include "analytics/foundation/config/GWLRemoteConfigStore.h"
#include "platform/env/AppEnvironment.h"
#include "platform/storage/PropertyList.h"
#include "tests/platform/TestSupport.h"

namespace {

using odm_test::ODMTestEngine;

// The manual clock's starting time in seconds. Stored row times are compared with it exactly.
constexpr double kConversionNow = 1'700'000'000.0;

// A service that answers each fetch from a list (none left: nothing, no
// error), on a queue of its own, and records what the engine told it.
class FakeConversionService : public ODCConversionServiceProtocol {
 public:
  explicit FakeConversionService(int64_t version) : version_(version) {}
  // Records each first-launch time the engine passes in. In the tests below one is recorded per
  // fetch.
  void setFirstLaunchTime(std::optional<double> date) override {
    std::lock_guard<std::mutex> lock(mutex_);
    firstLaunchTimes.push_back(date);
  }
  // Does nothing with aggregate fetches; only the measurement fetch below is used by these tests.
  void fetchAggregateConversionInfoForInteraction(ODCInteractionType, Completion) override {}
  // Takes the next queued answer under the lock, or an empty pair when none are left. The
  // completion is called later on answerQueue, so the engine receives its answer only once that
  // queue is flushed.
  void fetchMeasurementInfoForInteraction(ODCInteractionType interaction, Completion completion) override {
    std::pair<std::optional<std::string>, std::optional<platform::Error>> answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      interactions.push_back(interaction);
      if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
      }
    }
    answerQueue->async([completion = std::move(completion), answer] { completion(answer.first, answer.second); });
  }
  std::string versionString() const override { return "x"; }
  int64_t versionNumber() const override { return version_; }
  void setRequestGate(RequestGate gate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_ = std::move(gate);
  }
  // The count is atomic because the test thread reads and resets it.
  void cancelPendingRequests() override { ++cancels; }
  // What the gate answers now; none set: nullopt.
  std::optional<bool> gate() {
    RequestGate gate;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gate = gate_;
    }
    // The gate is copied under the lock and called outside it, so the gate never runs while mutex_
    // is held.
    return gate ? std::optional<bool>(gate()) : std::nullopt;
  }

  // Where the completions run (a queue of the service's own, not the engine's).
  const std::shared_ptr<platform::SerialQueue> answerQueue = platform::SerialQueue::create("answers");
  // Guards answers, firstLaunchTimes, interactions and gate_. Tests fill answers directly between
  // Updates, when no fetch is running.
  std::mutex mutex_;
  std::deque<std::pair<std::optional<std::string>, std::optional<platform::Error>>> answers;
  std::vector<std::optional<double>> firstLaunchTimes;
  std::vector<ODCInteractionType> interactions;
  std::atomic<int> cancels{0};

 private:
  int64_t version_;
  RequestGate gate_;
};

class FakeServiceClass : public ODCConversionServiceClass {
 public:
  explicit FakeServiceClass(std::shared_ptr<ODCConversionServiceProtocol> instance) : instance_(std::move(instance)) {}
  // A null instance stands for a class whose shared instance does not conform to the protocol.
  std::shared_ptr<ODCConversionServiceProtocol> sharedInstance() const override { return instance_; }

 private:
  std::shared_ptr<ODCConversionServiceProtocol> instance_;
};

// The PSM side, linked or not.
class PSMSide : public GWLOnDeviceMeasurementHooks {
 public:
  bool isGWLPrivateSetMembershipClientLinked() override { return linked; }
  bool linked = false;
};

// A configuration store whose configuration was stored just now: not expired.
class FreshConfigStore : public GWLRemoteConfigStore {
 public:
  explicit FreshConfigStore(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}
  bool updateRemoteConfig(const GWLPBMeasurementConfig&, platform::Error*) override { return true; }
  std::shared_ptr<GWLPBMeasurementConfig> queryMeasurementConfig(platform::Error*) override { return nullptr; }
  // The last update time is always the clock's now, so a configuration from this store never
  // counts as expired.
  std::optional<double> lastRemoteConfigUpdateTimestamp(platform::Error*) override { return clock_->now(); }

 private:
  std::shared_ptr<platform::Clock> clock_;
};

class ConversionTestEngine : public ODMTestEngine {
 public:
  using ODMTestEngine::ODMTestEngine;
  std::shared_ptr<GWLRemoteConfig> remoteConfig() const override {
    // Returns the fresh configuration when a test has set one, and the engine's usual one
    // otherwise.
    return fresh ? fresh : ODMTestEngine::remoteConfig();
  }
  std::shared_ptr<GWLRemoteConfig> fresh;
};

class MeasurementConversionServiceTest : public foundation_test::LibraryMonitorTest {
 protected:
  void SetUp() override {
    LibraryMonitorTest::SetUp();
    monitor_->setDebugModeEnabled(true);  // level 7 lines are printed too
    clock_ = std::make_shared<platform::ManualClock>(kConversionNow);
    engine_ = std::make_shared<ConversionTestEngine>(monitor_, clock_);
    // The remote feature switch starts on; tests turn it off only where they check that.
    engine_->useSettings({{kGWLSettingAdsOnDeviceConversionFeatureEnabled, "1"}});
    // Builds a hook-up with no Info key, which reads as enabled.
    Make(std::nullopt);
  }
  void TearDown() override {
    // The engine is flushed before the hook-up and engine are released, so no queued work outlives
    // them. The registry is then cleared so a class linked in one test is not seen by the next.
    engine_->flush();
    hookup_.reset();
    engine_.reset();
    GWLClassRegistry<ODCConversionServiceClass>::resetForTesting();
    monitor_->setDebugModeEnabled(false);
    LibraryMonitorTest::TearDown();
  }

  // A hook-up whose Info dictionary holds `infoValue` under the switch's key (none: absent).
  void Make(std::optional<platform::Object> infoValue) {
    platform::Dictionary info{{"CFBundleIdentifier", "com.halcyra.tabulo"}};
    // The bundle identifier is always written; only the switch's key varies between calls.
    if (infoValue) info[kGWLODM2EnabledInfoKey] = *infoValue;
    const std::string path = scratch_ / "Info.plist";
    ASSERT_TRUE(platform::PropertyList::writeFile(path, platform::Object(info), platform::PropertyListFormat::XML));
    platform::AppEnvironment::Configuration configuration;
    configuration.infoDictionaryPath = path;
    GWLMeasurementConversionService::Dependencies dependencies;
    dependencies.onDeviceMeasurement = psm_;
    // The hook-up reaches the engine through a function holding the engine_ of this moment, so
    // every Make shares the fixture's engine.
    dependencies.engine = [engine = engine_] { return engine; };
    dependencies.monitor = monitor_;
    dependencies.clock = clock_;
    dependencies.environment = platform::AppEnvironment::create(configuration);
    dependencies.mainQueue = main_;
    hookup_ = GWLMeasurementConversionService::create(dependencies);
  }
  // Registers a class whose instance is `service` (null: it does not conform).
  std::shared_ptr<FakeConversionService> Link(int64_t version, bool conforming = true) {
    auto service = std::make_shared<FakeConversionService>(version);
    GWLClassRegistry<ODCConversionServiceClass>::registerClass(
        "ODCConversionService", std::make_shared<FakeServiceClass>(conforming ? service : nullptr));
    // service_ tracks the most recent instance so that Update flushes its answer queue.
    service_ = service;
    return service;
  }
  // The conversion codes printed since the last call.
  std::vector<int64_t> codes() {
    std::vector<int64_t> found;
    for (const auto& report : reports()) {
      // The range 23260 to 23320 holds every conversion code checked below.
      if (report.code >= 23260 && report.code <= 23320) found.push_back(report.code);
    }
    return found;
  }
  // One configuration fetch's update, and the handling of the answer it gets.
  void Update() {
    // The update runs on the worker queue. The answer queue is flushed next so the completion
    // runs, and the engine is flushed last so the work the completion hands back finishes before
    // the test checks rows, properties or events.
    engine_->onWorkerQueue([&] {
      engine_->onQueue();
      hookup_->updateAdsOnDeviceConversionMeasurement();
    });
    if (service_) service_->answerQueue->flush();
    engine_->flush();
  }
  // A configuration stored just now.
  std::shared_ptr<GWLRemoteConfig> FreshConfig() {
    GWLRemoteConfig::Dependencies dependencies;
    dependencies.monitor = monitor_;
    dependencies.clock = clock_;
    freshStore_ = std::make_shared<FreshConfigStore>(clock_);
    // The configuration is built over freshStore_ and the engine's persisted config, with the
    // test's clock.
    return GWLRemoteConfig::initWithAppID("1:1:ios:1", freshStore_, engine_->persistedConfig(), dependencies);
  }
  // Counts _fx events and checks the fixed form of each: auto origin, realtime, and _fxs equal to
  // psm_vrts.
  size_t fxEvents() {
    size_t count = 0;
    for (const auto& event : engine_->events()) {
      if (event->name() != "_fx") continue;
      ++count;
      EXPECT_EQ(event->origin(), "auto");
      EXPECT_TRUE(event->isRealtime());
      auto source = event->parameters().find("_fxs");
      EXPECT_TRUE(source != event->parameters().end() && source->second.stringValue() &&
                  *source->second.stringValue() == "psm_vrts");
    }
    return count;
  }
  std::optional<std::string> property() {
    auto found = engine_->property(kGWLODM2ValueProperty);
    // Returns the property's string value; an absent or non-string property reads as nullopt.
    return found && found->value().stringValue() ? std::optional(*found->value().stringValue()) : std::nullopt;
  }

  foundation_test::DataDirectory data_;
  platform::testing::ScratchDirectory scratch_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::shared_ptr<ConversionTestEngine> engine_;
  std::shared_ptr<PSMSide> psm_ = std::make_shared<PSMSide>();
  std::shared_ptr<platform::MainQueue> main_ = platform::MainQueue::create();
  std::shared_ptr<GWLMeasurementConversionService> hookup_;
  std::shared_ptr<FreshConfigStore> freshStore_;
  std::shared_ptr<FakeConversionService> service_;  // the last one linked
};

TEST_F(MeasurementConversionServiceTest, TheVersionTellsTheGenerationLinked) {
  struct Case {
    const char* name;
    std::optional<int64_t> version;  // none: no class
    bool conforming;
    bool alpha;
    bool current;
  };
  // Version 10000, and the 0 that a non-conforming instance reads as, count as alpha; 10001 and
  // 30200 count as current. isAdsOnDeviceConversionLinked only asks whether a class is registered,
  // so the non-conforming case still reads true.
  const Case cases[] = {
      {"no class", std::nullopt, true, false, false},
      {"version 10000", 10000, true, true, false},
      {"version 10001", 10001, true, false, true},
      {"this system's service", 30200, true, false, true},
      {"non-conforming instance reads as version 0", 30200, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the registry for each case keeps one case's class from answering for the next.
    GWLClassRegistry<ODCConversionServiceClass>::resetForTesting();
    if (c.version) Link(*c.version, c.conforming);
    // Asked twice: the second answer is the one kept since the registration.
    for (int ask = 0; ask < 2; ++ask) {
      EXPECT_EQ(hookup_->isAlphaAppAdsOnDeviceConversionLinked(), c.alpha);
      EXPECT_EQ(hookup_->isHalcyraAdsOnDeviceConversionLinked(), c.current);
    }
    EXPECT_EQ(GWLMeasurementConversionService::isAdsOnDeviceConversionLinked(), c.version.has_value());
  }
}

TEST_F(MeasurementConversionServiceTest, TheStartCheckTellsWhatIsLinked) {
  struct Case {
    const char* name;
    std::optional<int64_t> version;
    bool psmLinked;
    bool freshConfig;
    std::vector<int64_t> printed;
    bool integrationError;
  };
  // 23278 is printed whenever a service class is linked, whatever its version, and 23279 when none
  // is. 23292 joins 23279 only when the deprecated client is linked without a service. 23280
  // follows when the stored configuration has not expired. The integration error needs both the
  // current service and the deprecated client; the alpha service with the client raises none.
  const Case cases[] = {
      {"current service alone", 30200, false, false, {23278}, false},
      {"current service with the deprecated client", 30200, true, false, {23278}, true},
      {"alpha service with the deprecated client", 10000, true, false, {23278}, false},
      {"no service", std::nullopt, false, false, {23279}, false},
      {"only the deprecated client", std::nullopt, true, false, {23279, 23292}, false},
      {"a configuration that is not expired", 30200, false, true, {23278, 23280}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GWLClassRegistry<ODCConversionServiceClass>::resetForTesting();
    if (c.version) Link(*c.version);
    psm_->linked = c.psmLinked;
    // Each case sets or clears the fresh configuration, so one case's configuration does not carry
    // over to the next.
    engine_->fresh = c.freshConfig ? FreshConfig() : nullptr;
    engine_->onWorkerQueue([&] {
      engine_->onQueue();
      hookup_->checkODM2DependencyOnWorkerQueue();
    });
    EXPECT_EQ(codes(), c.printed);
    // The integration error is reported on the main queue, and the process goes on.
    EXPECT_EQ(main_->drain(), c.integrationError ? 1u : 0u);
    const auto reports = this->reports();
    if (c.integrationError) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].level, 1);
      EXPECT_NE(reports[0].message.find("MeasurementDeprecatedOnDeviceConversionException"), std::string::npos)
          << reports[0].message;
    }
  }
}

TEST_F(MeasurementConversionServiceTest, TheInfoKeyIsReadAsABoolOnlyWhenANumber) {
  Link(30200);
  struct Case {
    const char* name;
    std::optional<platform::Object> value;
    bool enabled;
  };
  // Only numbers and bools are read. 1, true and a missing key enable; 0, 0.0 and false disable.
  // Text such as "NO" is ignored as if the key were absent, which means enabled.
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"text", platform::Object("NO"), true},
      {"0", platform::Object(int64_t{0}), false},
      {"1", platform::Object(int64_t{1}), true},
      {"false", platform::Object(false), false},
      {"true", platform::Object(true), true},
      {"0.0", platform::Object(0.0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Make rewrites Info.plist and builds a new hook-up, so each case reads its own value.
    Make(c.value);
    EXPECT_EQ(hookup_->isODM2EnabledInPlist(), c.enabled);
    // Drains the reports from the plist check, so codes() sees only the switch's own 23277 or
    // 23295.
    reports();
    EXPECT_EQ(hookup_->isAdsOnDeviceConversionEnabled(), c.enabled);
    EXPECT_EQ(codes(), (std::vector<int64_t>{c.enabled ? 23277 : 23295}));
  }
}

TEST_F(MeasurementConversionServiceTest, TheSwitchChecksLinkageRemoteConfigAndConsentInOrder) {
  // With no class linked the switch is off and prints no code.
  EXPECT_FALSE(hookup_->isAdsOnDeviceConversionEnabled());  // no class: silently off
  EXPECT_EQ(codes(), std::vector<int64_t>{});
  Link(30200);
  engine_->setAdStorageDenied(true);
  engine_->useSettings({});
  // The remote setting is checked before consent: with the setting off, 23275 is printed even
  // though ad storage is also denied.
  EXPECT_FALSE(hookup_->isAdsOnDeviceConversionEnabled());
  EXPECT_EQ(codes(), std::vector<int64_t>{23275});
  engine_->useSettings({{kGWLSettingAdsOnDeviceConversionFeatureEnabled, "1"}});
  // Only with the setting on does the ad storage denial show, as 23276.
  EXPECT_FALSE(hookup_->isAdsOnDeviceConversionEnabled());
  EXPECT_EQ(codes(), std::vector<int64_t>{23276});
  engine_->setAdStorageDenied(false);
  // With the setting on and consent given, the switch answers true with 23277.
  EXPECT_TRUE(hookup_->isAdsOnDeviceConversionEnabled());
  EXPECT_EQ(codes(), std::vector<int64_t>{23277});
}

TEST_F(MeasurementConversionServiceTest, AValueIsStoredOnceAndKeptUntilEmptyOrSwitchedOff) {
  auto service = Link(30200);
  // First open is stored in milliseconds, while the service is handed seconds: 1699999000500 ms
  // becomes 1699999000.5.
  engine_->persistedConfig()->setFirstOpenTimestampMilliseconds(int64_t{1'699'999'000'500});
  service->answers = {{"v1", std::nullopt}, {"v1", std::nullopt}};
  // The first fetch stores v1 as a row at the current time and as the property, and logs one _fx
  // event.
  Update();
  EXPECT_EQ(engine_->rowValue(kGWLODM2ValueRowName), "v1");
  EXPECT_EQ(engine_->rowSetTime(kGWLODM2ValueRowName), kConversionNow);
  EXPECT_EQ(property(), "v1");
  EXPECT_EQ(fxEvents(), 1u);
  EXPECT_EQ(codes(), std::vector<int64_t>{23277});
  clock_->advance(10);
  Update();  // the same value: nothing changes
  EXPECT_EQ(engine_->rowSetTime(kGWLODM2ValueRowName), kConversionNow);
  EXPECT_EQ(fxEvents(), 1u);
  // 23282 marks an unchanged answer. The row's set time stays at the first store rather than the
  // clock's later time.
  EXPECT_EQ(codes(), (std::vector<int64_t>{23277, 23282}));
  // Both fetches ask for interaction 0, and each fetch passes the first-launch time again.
  EXPECT_EQ(service->interactions, (std::vector<ODCInteractionType>{0, 0}));
  ASSERT_EQ(service->firstLaunchTimes.size(), 2u);
  EXPECT_EQ(service->firstLaunchTimes[0], 1'699'999'000.5);

  // An error keeps the stored value.
  service->answers = {{std::nullopt, platform::Error(kODCConversionServiceClassName, 3000, "no store")}};
  // The error is logged as 23269, and neither the row nor the property is touched.
  Update();
  EXPECT_EQ(codes(), (std::vector<int64_t>{23277, 23269}));
  EXPECT_EQ(engine_->rowValue(kGWLODM2ValueRowName), "v1");
  EXPECT_EQ(property(), "v1");

  // Switched off remotely: removed at the next fetch, without asking the service.
  engine_->useSettings({});
  Update();
  // With the setting off the switch logs 23275, and the stored value is removed with 23281. The
  // service gets no new interaction, so the count is still 3.
  EXPECT_EQ(codes(), (std::vector<int64_t>{23275, 23281}));
  EXPECT_FALSE(engine_->row(kGWLODM2ValueRowName));
  EXPECT_EQ(property(), std::nullopt);
  EXPECT_EQ(service->interactions.size(), 3u);

  // An empty answer removes a value too.
  engine_->useSettings({{kGWLSettingAdsOnDeviceConversionFeatureEnabled, "1"}});
  service->answers = {{"v2", std::nullopt}, {"", std::nullopt}};
  // v2 is stored and brings a second _fx event. The next Update's empty answer removes it with
  // 23281, and the removal logs no _fx event.
  Update();
  EXPECT_EQ(property(), "v2");
  Update();
  EXPECT_EQ(codes(), (std::vector<int64_t>{23277, 23277, 23281}));
  EXPECT_FALSE(engine_->row(kGWLODM2ValueRowName));
  EXPECT_EQ(property(), std::nullopt);
  EXPECT_EQ(fxEvents(), 2u);
}

// The service's requests carry the device's facts to an ad service: they
// leave only while collection is on and neither ad storage nor ad user data
// is denied. The engine asks for no fetch otherwise, hands the service the
// same test for each of its own requests (its retries included), and cancels
// the service's run when a change refuses them. Granted again, fetches resume.
TEST_F(MeasurementConversionServiceTest, TheServicesRequestsLeaveOnlyWhileThePersonAllowsThem) {
  auto service = Link(30200);
  service->answers = {{"v1", std::nullopt}};
  Update();
  EXPECT_EQ(service->interactions.size(), 1u);
  // After a granted fetch, the gate held by the service answers true.
  EXPECT_EQ(service->gate(), true);
  // A change that refuses nothing cancels nothing.
  hookup_->consentOrCollectionDidChange();
  EXPECT_EQ(service->cancels.load(), 0);
  struct Refusal {
    const char* name;
    std::function<void(bool)> set;
    std::vector<int64_t> printed;  // by the fetch that is refused
    bool valueKept;
  };
  // Denying ad storage also switches the feature off (23276), so the value is removed (23281).
  // Denying ad user data or turning collection off keeps the switch on (23277), but the fetch is
  // refused with 23320 and the stored value stays.
  const Refusal refusals[] = {
      {"ad storage denied", [&](bool refused) { engine_->setAdStorageDenied(refused); }, {23276, 23281}, false},
      {"ad user data denied", [&](bool refused) { engine_->setAdUserDataDenied(refused); }, {23277, 23320}, true},
      {"collection off", [&](bool refused) { engine_->setEnabled(!refused); }, {23277, 23320}, true},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // The count is reset so each refusal is checked for exactly one cancel.
    service->cancels = 0;
    refusal.set(true);
    // The gate reads the current state itself, so it answers false before any change notice
    // arrives.
    EXPECT_EQ(service->gate(), false);
    hookup_->consentOrCollectionDidChange();
    EXPECT_EQ(service->cancels.load(), 1);
    const size_t asked = service->interactions.size();
    // Discards earlier codes so the comparison covers only the refused fetch.
    codes();
    Update();
    // No interaction is added, because the refused fetch never reaches the service.
    EXPECT_EQ(service->interactions.size(), asked);
    EXPECT_EQ(codes(), refusal.printed);
    EXPECT_EQ(property().has_value(), refusal.valueKept);

    refusal.set(false);
    EXPECT_EQ(service->gate(), true);
    service->answers = {{"v1", std::nullopt}};
    // Granting again reopens the gate, and the next Update asks the service once more. v1 is
    // stored again, even in the case where the ad storage denial had removed it.
    Update();
    EXPECT_EQ(service->interactions.size(), asked + 1);
    EXPECT_EQ(property(), "v1");
  }
}

TEST_F(MeasurementConversionServiceTest, ANonConformingServiceLogs23268AndRemovesTheValue) {
  Link(30200, false);
  // A stale value is set as both row and property, 100 seconds in the past, before the update.
  engine_->setRow(kGWLODM2ValueRowName, "old", kConversionNow - 100);
  engine_->setProperty(kGWLODM2ValueProperty, *GWLValue::initWithString("old"), kConversionNow - 100);
  Update();
  // The switch is on (23277), the instance fails the protocol check (23268), and the stale value
  // is removed (23281). conversionService() then returns nothing.
  EXPECT_EQ(codes(), (std::vector<int64_t>{23277, 23268, 23281}));
  EXPECT_FALSE(engine_->row(kGWLODM2ValueRowName));
  EXPECT_EQ(property(), std::nullopt);
  EXPECT_FALSE(hookup_->conversionService());
}

}  // namespace
