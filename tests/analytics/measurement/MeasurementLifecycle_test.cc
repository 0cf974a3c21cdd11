// The engine's life cycle: creation, the collection switch, the start with
// its component block, the wipe-out of the analytics data and the reset on
// request.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <fstream>
#include <mutex>
#include <thread>

#include "MeasurementTestEngine.h"
#include "analytics/foundation/config/GWLDeepLinkHooks.h"
#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAlarm.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "analytics/foundation/storage/GWLEventAggregates.h"
#include "analytics/foundation/storage/GWLRawEventData.h"
#include "analytics/foundation/storage/SizeLimitedDisk.h"
#include "analytics/measurement/state/GWLResetProgress.h"
#include "tests/analytics/measurement/state/ResetProgressTestPeer.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLScreenViewReporter.h"
#include "analytics/measurement/write/GWLEventWriter.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/GWLPBUserAttribute.h"

namespace measurement_test {
namespace {

namespace fs = std::filesystem;

// The mark an earlier process left, written where the resets' progress writes it.
GWLResetProgressTestPeer markOf(GWLAnalytics& analytics) { return GWLResetProgressTestPeer(*analytics.resetProgress()); }

// The raw events the engine stored, oldest first, each as its name, a
// session start's number ("_sno"), and the "_npa" its metadata carried (the
// property as stored when the event was written).
std::vector<std::string> lifecycleRows(GWLMeasurement& engine) {
  std::vector<std::string> rows;
  engine.scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] {
    auto database = engine.database();
    ASSERT_TRUE(database);
    auto stored = database->allRawEventsWithError();
    ASSERT_TRUE(stored);
    for (const auto& row : *stored) {
      std::string text = row->rawEvent()->name();
      const auto& parameters = row->rawEvent()->parameters();
      if (auto found = parameters.find("_sno"); text == "_s" && found != parameters.end()) {
        text += " _sno=" + std::to_string(found->second.int64Value());
      }
      if (auto metadata = database->queryRawEventsMetadataWithFingerprint(row->metadataFingerprint())) {
        for (const auto& attribute : metadata->userAttributes()) {
          if (attribute->name() == "_npa") text += " _npa=" + std::to_string(attribute->intValue());
        }
      }
      rows.push_back(text);
    }
  });
  return rows;
}

// The printed codes up to the reset's last report ("Analytics data has been
// reset"); what the first open after the reset logs follows them.
std::vector<int64_t> upToTheReset(std::vector<int64_t> printed) {
  auto reset = std::find(printed.begin(), printed.end(), 23168);
  if (reset != printed.end()) printed.erase(reset + 1, printed.end());
  return printed;
}

// ---------------------------------------------------------------------------
// Creation

TEST_F(EngineTest, AnEmptyAppIDMakesNoEngine) {
  codes();
  GWLAnalyticsEngineConfiguration configuration;
  EXPECT_EQ(GWLMeasurement::create<TestMeasurement>(configuration, dependencies()), nullptr);
  EXPECT_EQ(codes(), std::vector<int64_t>{23170});
}

TEST_F(EngineTest, TheLibrarysOwnCreationMakesAWorkingEngineOnceThroughTheRegistry) {
  GWLIdentity::resetSharedInstanceForTesting();
  GWLMeasurement::initializeSharedInstanceWithAppID("1:123:ios:abc", true, false, std::nullopt);
  GWLMeasurement::initializeSharedInstanceWithAppID("1:456:ios:def", true, false, std::nullopt);
  auto made = std::dynamic_pointer_cast<GWLMeasurement>(GWLMeasurement::sharedInstance());
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(GWLMeasurement::hasSharedInstance());
  EXPECT_EQ(made->scheduler()->workerQueue()->label(), "com.halcyra.cvna.worker");
  EXPECT_EQ(made->alarm()->name(), "Measurement timer");
  made->scheduler()->workerQueue()->flush();
  EXPECT_TRUE(made->didInitializeComponents());
  EXPECT_NE(made->database(), nullptr);
  EXPECT_EQ(GWLMeasurementRegistry::remoteConfig(), made->engineRemoteConfig());
  made->setEnabled(false);
  made->scheduler()->workerQueue()->flush();
  GWLMeasurementRegistry::resetForTesting(monitor_);
  GWLIdentity::resetSharedInstanceForTesting();
}

// The operations' blocks hold the operations, not the engine: an event hop
// keeps the engine's write pipeline (and with it the engine) until it has run;
// a block posted behind it finds the engine gone once the hop let it go.
TEST_F(EngineTest, OperationsBlocksPendingAsTheEngineGoesNeverReachAFreedEngine) {
  makeEngine();
  auto worker = engine->scheduler();
  std::mutex hold;
  hold.lock();
  worker->scheduleOnWorkerQueueBlockID("test", [&] { std::lock_guard<std::mutex> wait(hold); });
  std::atomic<int> intercepted{0};
  engine->operations().logEventWithOrigin(
      {"app", true, "shop", std::nullopt, 1000, false, false, std::nullopt, nullptr, {}}, true,
      [&](const std::string&, const std::string&, const std::optional<GWLRawParameters>&, double) { ++intercepted; });
  engine->operations().logEventWithOrigin({"auto", false, "_ab", std::nullopt, 1000, false, false, std::nullopt, nullptr, {}}, true,
                             nullptr);
  std::optional<std::string> sessionError;
  engine->operations().sessionIDWithCompletion([&](int64_t, const std::optional<platform::Error>& error) {
    if (error) sessionError = error->description;
  });
  engine->operations().setUserAttribute(GWLUserAttribute::initWithOrigin("app", "p", *GWLValue::initWithString("v"), 1000));
  std::weak_ptr<GWLMeasurement> weak = engine;
  engine.reset();
  EXPECT_FALSE(weak.expired()) << "the event hops hold the engine";
  hold.unlock();
  platform::settleQueues({worker->workerQueue(), analytics_->queue()});
  EXPECT_EQ(intercepted.load(), 1);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(sessionError, "Analytics deallocated");
}

TEST_F(EngineTest, CreationLogsTheStartAndKeepsTheFirstLoadTimeOfTheInstallation) {
  codes();
  makeEngine(/*enabledOption=*/false);
  auto printed = reports();
  ASSERT_GE(printed.size(), 3u);
  EXPECT_EQ(printed[0].code, 23007);
  EXPECT_NE(printed[0].message.find("Analytics v.120500000 started"), std::string::npos);
  EXPECT_EQ(printed[1].code, 23008);
  EXPECT_NE(printed[1].message.find("To enable debug logging set the following application argument: "
                                    "-GWLAnalyticsDebugEnabled"),
            std::string::npos);
  EXPECT_EQ(printed[2].code, 23009);

  // No stored load time: the entry class's is taken and stored; later engines
  // keep it until a start has looked at the first open, which clears it.
  EXPECT_EQ(engine->initTimestamp(), 1'600'000'000.0);
  loadTimestamp = 1'700'000'000.0;
  makeEngine();
  EXPECT_EQ(engine->initTimestamp(), 1'600'000'000.0);
  drain();
  loadTimestamp = 1'800'000'000.0;
  makeEngine();
  EXPECT_EQ(engine->initTimestamp(), 1'800'000'000.0);
}

// The start's hints name the argument that switches off what this launch
// switched on, and the one that switches on what is off, also when the
// engine is made while the monitor is still reading the launch arguments
// (here it takes 200 ms over them). Verbose logging keeps debug logging on
// as debug mode does (both raise the logger to the debug level, where
// "Debug logging enabled" prints): with it on, the debug hint never says to
// enable debug logging, and names every argument that turns it off.
TEST_F(EngineTest, TheStartHintsNameTheArgumentThatChangesWhatThisLaunchAskedFor) {
  struct Case {
    std::vector<std::string> launchArguments;
    const char* debugHint;
    const char* verboseHint;
  };
  const Case cases[] = {
      {{},
       "To enable debug logging set the following application argument: -GWLAnalyticsDebugEnabled",
       "To enable verbose logging set the following application argument: -GWLAnalyticsVerboseLoggingEnabled"},
      {{"-CVNDebugEnabled"},
       "To disable debug logging set the following application argument: -noGWLAnalyticsDebugEnabled",
       "To enable verbose logging set the following application argument: -GWLAnalyticsVerboseLoggingEnabled"},
      {{"-GWLAnalyticsVerboseLoggingEnabled"},
       "To disable debug logging set the following application argument: -GWLAnalyticsVerboseLoggingDisabled",
       "To disable verbose logging set the following application argument: -GWLAnalyticsVerboseLoggingDisabled"},
      {{"-CVNDebugEnabled", "-GWLAnalyticsVerboseLoggingEnabled"},
       "To disable debug logging set the following application arguments: -noGWLAnalyticsDebugEnabled "
       "-GWLAnalyticsVerboseLoggingDisabled",
       "To disable verbose logging set the following application argument: -GWLAnalyticsVerboseLoggingDisabled"},
  };
  int suite = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debugHint);
    GWLMonitor::Dependencies monitorDependencies;
    monitorDependencies.monitorUserDefaults = foundation_test::suiteIn(setup_.tmp.path(), "monitor" + std::to_string(suite));
    monitorDependencies.sharedUserDefaults = foundation_test::suiteIn(setup_.tmp.path(), "app" + std::to_string(suite++));
    monitorDependencies.clock = clock_;
    monitorDependencies.installedFromAppStore = false;
    monitorDependencies.launchArguments = c.launchArguments;
    monitorDependencies.hasClass = [](const std::string&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return false;
    };
    auto launchMonitor = GWLMonitor::create(6, logger_, kGWLLibraryVersion, monitorDependencies);
    auto withLaunchMonitor = dependencies();
    withLaunchMonitor.monitor = launchMonitor;
    GWLAnalyticsEngineConfiguration configuration;
    configuration.appID = "1:123:ios:abc";
    auto made = GWLMeasurement::create<TestMeasurement>(configuration, withLaunchMonitor);
    ASSERT_NE(made, nullptr);
    made->scheduler()->workerQueue()->flush();
    launchMonitor->flush();
    std::vector<std::string> hints;
    for (const auto& report : logger_->take()) {
      if (report.code == 23008 || report.code == 23207) hints.push_back(report.message);
    }
    ASSERT_EQ(hints.size(), 2u);
    EXPECT_NE(hints[0].find(c.debugHint), std::string::npos) << hints[0];
    EXPECT_NE(hints[1].find(c.verboseHint), std::string::npos) << hints[1];
    made->setEnabled(false);
    made->scheduler()->workerQueue()->flush();
  }
}

// ---------------------------------------------------------------------------
// The collection switch

TEST_F(EngineTest, ThePersistedStateTheOptionAndDeactivationDecideCollection) {
  struct Case {
    bool deactivated;
    int64_t state;  // 0: never set
    bool option;
    bool enabled;
  };
  const Case cases[] = {
      {false, 0, true, true},  {false, 0, false, false}, {false, 1, true, true}, {false, 1, false, true},
      {false, 2, true, false}, {false, 2, false, false}, {true, 0, true, false}, {true, 0, false, false},
      {true, 1, true, false},  {true, 1, false, false},  {true, 2, true, false}, {true, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "deactivated " << c.deactivated << ", state " << c.state << ", option "
                                      << c.option);
    settings_->setMeasurementEnabledState(c.state);
    makeEngine(c.option, c.deactivated);
    drain();
    EXPECT_EQ(engine->wasEnabledDuringInitialization(), c.enabled);
    EXPECT_EQ(engine->isEnabled(), c.enabled);
    EXPECT_EQ(engine->didInitializeComponents(), c.enabled);
    if (c.deactivated) {
      codes();
      engine->setEnabled(true);
      drain();
      EXPECT_FALSE(engine->isEnabled());
      EXPECT_EQ(codes(), std::vector<int64_t>{23206});
    }
  }
}

TEST_F(EngineTest, WithThePublicClassEnablingPointsToScreenReportingUnlessTheInfoDictionarySwitchesItOff) {
  struct Case {
    std::map<std::string, platform::Object> info;
    bool hint;
  };
  const Case cases[] = {
      {{}, true},
      {{{kGWLAutomaticScreenReportingEnabledInfoKey, platform::Object(false)}}, false},
      {{{kGWLScreenReportingEnabledInfoKey, platform::Object(int64_t{0})},
        {kGWLAutomaticScreenReportingEnabledInfoKey, platform::Object(true)}},
       false},
      {{{kGWLScreenReportingEnabledInfoKey, platform::Object("NO")}}, true},  // not a number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.info.size() << " keys, hint " << c.hint);
    dropEngine();
    auto made = dependencies();
    made.classExists = [](const std::string& name) { return name == "CVNAnalytics"; };
    made.infoDictionaryValue = [info = c.info](const std::string& key) -> std::optional<platform::Object> {
      auto found = info.find(key);
      if (found == info.end()) return std::nullopt;
      return found->second;
    };
    codes();
    GWLAnalyticsEngineConfiguration configuration;
    configuration.appID = "1:123:ios:abc";
    engine = GWLMeasurement::create<TestMeasurement>(configuration, made);
    drain();
    std::vector<int64_t> printed;
    for (const Report& report : reports()) {
      printed.push_back(report.code);
      if (report.code == 23220) {
        EXPECT_NE(report.message.find("set the flag CorvaneAutomaticScreenReportingEnabled to NO (boolean) in the "
                                      "Info.plist"),
                  std::string::npos);
      }
    }
    EXPECT_TRUE(contains(printed, 23012));
    EXPECT_EQ(contains(printed, 23220), c.hint);
  }
}

TEST_F(EngineTest, OnlyTheFirstSwitchStoresTheDeferredCollectionFlag) {
  struct Case {
    bool option;
    bool deactivated;
    std::optional<bool> stored;  // the flag: 1 (true) when the first switch turned collection off
    // After two more switches, which store nothing: a start's first-open
    // step ends deferred collection (the flag becomes 0).
    std::optional<bool> afterSwitches;
  };
  const Case cases[] = {
      {false, false, true, false}, {true, false, false, false}, {true, true, std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "option " << c.option << ", deactivated " << c.deactivated);
    analytics_->setDeferredAnalyticsCollection(std::nullopt);
    makeEngine(c.option, c.deactivated);
    drain();
    EXPECT_EQ(analytics_->deferredAnalyticsCollection(), c.stored);
    engine->setEnabled(!c.option);
    engine->setEnabled(c.option);
    drain();
    EXPECT_EQ(analytics_->deferredAnalyticsCollection(), c.afterSwitches);
  }
}

// A database that cannot be opened (a full disk at the first start) does not
// switch collection off: the start is tried again, later and later, each
// time running the whole block; the events logged meanwhile are reported
// lost by name, and their number once the start succeeds.
TEST_F(EngineTest, ADatabaseThatCannotBeOpenedKeepsCollectionOnAndTheStartIsTriedAgainLater) {
  failingOpenings = 4;                  // two starts of two attempts each
  markOf(*analytics_).setRetryCount(1);    // a reset that did not finish: each block wipes first
  codes();
  makeEngine();
  drain();
  EXPECT_EQ(databaseOpenings, 2);
  EXPECT_TRUE(engine->isEnabled());
  EXPECT_FALSE(engine->didInitializeComponents());
  EXPECT_EQ(engine->database(), nullptr);
  auto printed = codes();
  EXPECT_TRUE(contains(printed, 23017));
  EXPECT_FALSE(contains(printed, 23011));
  EXPECT_FALSE(contains(printed, 23013)) << "collection stays on";
  EXPECT_EQ(analytics_->resetRetryCount(), 0);  // the wipe itself succeeded

  // Events meanwhile: each one lost, by name.
  for (const char* name : {"opened_doc", "saved_doc"}) {
    auto event = GWLEvent::initWithOrigin("app", true, name, clock_->now(), 0, platform::Dictionary{}, GWLValueLimits{});
    onWorker([&] { onQueue(); engine->writer()->handleEventOnWorkerQueue(event); });
  }
  std::vector<std::string> lost;
  for (const auto& report : reports()) {
    if (report.code == 23071) lost.push_back(report.message);
  }
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_NE(lost[0].find("opened_doc"), std::string::npos);
  EXPECT_NE(lost[1].find("saved_doc"), std::string::npos);
  EXPECT_EQ(lost[0].rfind("Data loss.", 0), 0u);

  markOf(*analytics_).setRetryCount(2);
  clock_->advance(kGWLMeasurementStartRetryDelay - 1);
  drain();
  EXPECT_EQ(databaseOpenings, 2) << "not before its time";
  clock_->advance(1);
  drain();
  EXPECT_EQ(databaseOpenings, 4);
  printed = codes();
  EXPECT_TRUE(contains(printed, 23017));
  EXPECT_TRUE(contains(printed, 23171));  // the wipe decision ran again
  EXPECT_EQ(analytics_->resetRetryCount(), 0);
  clock_->advance(2 * kGWLMeasurementStartRetryDelay);  // the delay doubled
  drain();
  EXPECT_EQ(identityRequests, 3);
  EXPECT_EQ(databaseOpenings, 5);
  EXPECT_TRUE(engine->isEnabled());
  EXPECT_TRUE(engine->didInitializeComponents());
  EXPECT_NE(engine->database(), nullptr);
  bool counted = false;
  printed.clear();
  for (const auto& report : reports()) {
    printed.push_back(report.code);
    if (report.code == 23062) {
      counted = true;
      EXPECT_EQ(report.message, "Data loss. Events logged while the database could not be opened. Count: 2");
    }
  }
  EXPECT_TRUE(counted);
  EXPECT_TRUE(contains(printed, 23012));

  // Enabled again later: the block does not run again, and no retry is left.
  clock_->advance(kGWLMeasurementStartRetryMaximumDelay);
  engine->setEnabled(false);
  engine->setEnabled(true);
  drain();
  EXPECT_EQ(identityRequests, 3);
  EXPECT_EQ(databaseOpenings, 5);
}

// Any other failure of the block switches collection off; the next enabling
// runs the whole block again.
TEST_F(EngineTest, AComponentBlockFailingElsewhereSwitchesCollectionOff) {
  const auto identity = identity_;
  identity_ = nullptr;  // the block's first step fails
  codes();
  makeEngine();
  drain();
  EXPECT_FALSE(engine->isEnabled());
  auto printed = codes();
  EXPECT_TRUE(contains(printed, 23011));
  EXPECT_TRUE(contains(printed, 23013));
  EXPECT_FALSE(contains(printed, 23017));
  identity_ = identity;
  engine->setEnabled(true);
  drain();
  EXPECT_TRUE(engine->isEnabled());
  EXPECT_TRUE(engine->didInitializeComponents());
}

// Between the component block's reports and the start's own steps the block
// looks for a stored launch link: there the app changes its ad-personalisation
// wish to allow them, which shows which "_npa" steps came after that point.
class WishChangingLinks : public GWLDeepLinkHooks {
 public:
  explicit WishChangingLinks(std::shared_ptr<GWLPersistedConfig> settings) : settings_(std::move(settings)) {}
  bool hasStoredDeepLink() override {
    settings_->setAllowPersonalizedAds(platform::Object(true));
    return false;
  }

 private:
  std::shared_ptr<GWLPersistedConfig> settings_;
};

TEST_F(EngineTest, TheComponentBlockRunsOnceAndEveryStartRunsItsOwnSteps) {
  // The install's first start, with five session starts counted before the
  // session number was kept, versions seen at an earlier run, an active app
  // whose session is due, and no personalised ads wanted.
  firstOpenReported = false;
  sessionsExpired = true;
  {
    GWLDatabase::Dependencies databaseDependencies;
    databaseDependencies.clock = clock_;
    auto database = GWLDatabase::initWithDatabaseName(kGWLDatabaseFileName, settings_, databaseDependencies);
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->updateEventAggregates(GWLEventAggregates::initWithName("_s", 5, 0, 0, 0)));
  }
  settings_->setAppVersion("0.9");
  settings_->setOSVersion("1.0");
  settings_->setAllowPersonalizedAds(platform::Object(false));
  GWLSetAppActiveProvider([] { return true; });
  GWLInstalledHook<GWLDeepLinkHooks>::install(std::make_shared<WishChangingLinks>(settings_));
  markOf(*analytics_).setNeedsFirstOpen(true);
  // The updates are logged through the entry class, to the engine it finds:
  // here the recording one.
  analytics_->unsuspendOperationQueue();
  (void)GWLMeasurementRegistry::initializeSharedInstance([this] { return engine_; });
  makeEngine();
  drain();
  platform::settleQueues({engine->scheduler()->workerQueue(), analytics_->queue()});
  auto updates = [this] {
    std::vector<std::string> names;
    for (const auto& logged : engine_->events()) names.push_back(logged.name);
    return names;
  };

  // The block: "_npa" (the first open carries it), the session number
  // backfilled (the first open's session carries it), the first open, then
  // the app and OS updates. The start: "_npa" again (now allowing them),
  // the first open a reset asked for (a returning app's: its session only),
  // and the upload schedule.
  const auto rows = lifecycleRows(*engine);
  EXPECT_EQ(rows, (std::vector<std::string>{"_f _npa=1", "_s _sno=5 _npa=1", "_e _npa=1", "_s _sno=5 _npa=0"}));
  EXPECT_EQ(updates(), (std::vector<std::string>{"_au", "_ou"}));
  EXPECT_EQ(settings_->sessionNumber(), 5);
  EXPECT_FALSE(analytics_->needFirstOpenAfterReset());
  EXPECT_TRUE(lastReporter()->reporting);
  const auto steps = engine->steps->take();
  EXPECT_EQ(steps, std::vector<std::string>(rows.size() + 1, "updateSchedule")) << "each stored event, and the start";

  // Off and on again: only the start's own steps run ("_npa" follows the
  // wish; the schedule), not the block's (the app version goes back to one it
  // would report) nor a first open.
  engine->setEnabled(false);
  drain();
  EXPECT_FALSE(lastReporter()->reporting);
  settings_->setAllowPersonalizedAds(platform::Object(false));
  settings_->setAppVersion("0.9");
  engine->setEnabled(true);
  drain();
  platform::settleQueues({engine->scheduler()->workerQueue(), analytics_->queue()});
  EXPECT_EQ(engine->steps->take(), (std::vector<std::string>{"updateSchedule"}));
  std::optional<int64_t> npa;
  onWorker([&] {
    if (auto stored = engine->database()->userAttributeWithName("_npa")) npa = stored->value().int64Value();
  });
  EXPECT_EQ(npa, 1);
  EXPECT_EQ(lifecycleRows(*engine), rows);
  EXPECT_EQ(updates(), (std::vector<std::string>{"_au", "_ou"}));
  EXPECT_TRUE(lastReporter()->reporting);
  GWLInstalledHook<GWLDeepLinkHooks>::resetForTesting();
  GWLSetAppActiveProvider(nullptr);
}

TEST_F(EngineTest, TheStartChoosesTheConsentOfTheStrongestStoredSource) {
  using Settings = platform::Dictionary;
  const Settings tcf{{"ad_storage", "denied"}};
  const Settings thirdParty{{"ad_storage", "granted"}};
  const Settings firstPartyStart{{"analytics_storage", "denied"}};
  struct Case {
    std::optional<Settings> tcf;
    std::optional<Settings> thirdParty;
    std::optional<Settings> firstPartyStart;
    int64_t source;
    std::optional<Settings> settings;
  };
  const Case cases[] = {
      {tcf, std::nullopt, std::nullopt, kGWLConsentSourceTCF, tcf},
      {tcf, thirdParty, std::nullopt, kGWLConsentSource3P, thirdParty},  // stored 3P settings keep TCF out
      {std::nullopt, std::nullopt, firstPartyStart, kGWLConsentSource1PRestored, firstPartyStart},
      {std::nullopt, std::nullopt, std::nullopt, kGWLConsentSourceNone, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "expected source " << c.source);
    dropEngine();
    resetConsent();
    analytics_->consent()->clearConsent();
    if (c.tcf) analytics_->consent()->persistConsentSettings(c.tcf, kGWLConsentSourceTCF);
    if (c.thirdParty) analytics_->consent()->persistConsentSettings(c.thirdParty, kGWLConsentSource3P);
    analytics_->consent()->setConsentSettings1PStart(c.firstPartyStart);
    makeEngine();
    drain();
    EXPECT_EQ(consentState().consentSource(), c.source);
    EXPECT_EQ(consentState().consentSettings(), c.settings);
    EXPECT_EQ(analytics_->consent()->consentSettings1PStart(), std::nullopt);  // used once
  }
}

TEST_F(EngineTest, DisablingCancelsTheUploadAlarmAndClearsAnExpiredLaunchLink) {
  struct ClearingLinks : GWLDeepLinkHooks {
    bool clearExpiredStoredDeepLink(const GWLRemoteConfig&) override {
      ++clears;
      return true;
    }
    std::atomic<int> clears{0};
  };
  auto links = std::make_shared<ClearingLinks>();
  GWLInstalledHook<GWLDeepLinkHooks>::install(links);
  makeEngine();
  drain();
  engine->alarm()->runAfterDelay(60, [] {});
  engine->setEnabled(false);
  drain();
  GWLInstalledHook<GWLDeepLinkHooks>::resetForTesting();
  EXPECT_FALSE(engine->alarm()->hasActiveTimer());
  EXPECT_EQ(links->clears, 1);
}

class RecordingStartLinks : public GWLDeepLinkHooks {
 public:
  bool hasStoredDeepLink() override { return stored; }
  void reportStoredCampaignEventOnWorkerQueue(std::optional<int64_t> clickTimestampInMs,
                                              const std::shared_ptr<const GWLConsentSnapshot>& /*consent*/) override {
    calls.push_back(clickTimestampInMs ? "report " + std::to_string(*clickTimestampInMs) : "report");
  }
  bool shouldAllowRequestDeferredDeepLink() override { return allowed; }
  void requestDeferredDeepLink() override { calls.push_back("request"); }
  bool stored = false;
  bool allowed = false;
  std::vector<std::string> calls;  // worker queue only
};

TEST_F(EngineTest, TheStartReportsAStoredLaunchLinkOrRequestsTheDeferredDeepLinkOnceTheConfigurationIsFresh) {
  struct Case {
    bool stored;
    bool allowed;
    bool freshConfiguration;
    std::vector<std::string> calls;
    bool afterFetch;  // the request waits for the next configuration
  };
  const Case cases[] = {
      {true, true, true, {"report"}, false},   {false, true, true, {"request"}, false},
      {false, true, false, {}, true},          {false, false, true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stored " << c.stored << ", allowed " << c.allowed << ", fresh "
                                      << c.freshConfiguration);
    dropEngine();
    {
      GWLDatabase::Dependencies databaseDependencies;
      databaseDependencies.clock = clock_;
      auto database = GWLDatabase::initWithDatabaseName(kGWLDatabaseFileName, settings_, databaseDependencies);
      ASSERT_TRUE(database);
      ASSERT_TRUE(database->updateRemoteConfigSuccessfulTimestamp(c.freshConfiguration ? clock_->now() : 0));
    }
    auto links = std::make_shared<RecordingStartLinks>();
    links->stored = c.stored;
    links->allowed = c.allowed;
    GWLInstalledHook<GWLDeepLinkHooks>::install(links);
    makeEngine();
    drain();
    GWLInstalledHook<GWLDeepLinkHooks>::resetForTesting();
    ASSERT_TRUE(engine->didInitializeComponents());
    EXPECT_EQ(links->calls, c.calls);
    ASSERT_TRUE(engine->configFetcher());
    EXPECT_EQ(engine->configFetcher()->shouldRequestDeferredDeepLinkAfterConfigFetch(), c.afterFetch);
  }
}

// ---------------------------------------------------------------------------
// The wipe decision and the wipe-out

TEST_F(EngineTest, AResetThatDidNotFinishOrANewPlatformAppIDWipesTheData) {
  struct IDs {
    std::optional<std::string> persisted;
    std::optional<std::string> identity;
  };
  const IDs ids[] = {{std::nullopt, "x"}, {"", "x"}, {"x", "x"}, {"x", "y"}};
  makeEngine(false);
  drain();
  for (int64_t retries : {0, 1, 9, 10}) {
    for (const IDs& pair : ids) {
      SCOPED_TRACE(::testing::Message() << "retries " << retries << ", persisted " << pair.persisted.value_or("(none)")
                                        << ", identity " << *pair.identity);
      markOf(*analytics_).setRetryCount(retries);
      codes();
      const bool changed = pair.persisted && !pair.persisted->empty() && *pair.persisted != *pair.identity;
      const bool unfinished = retries >= 1 && retries <= 9;
      EXPECT_EQ(engine->shouldWipeDataWithAppID("ignored", pair.identity, pair.persisted), unfinished || changed);
      EXPECT_EQ(codes(), changed && !unfinished ? std::vector<int64_t>{23294} : std::vector<int64_t>{});
    }
  }
}

// Leaves at `path` the files of a database whose last rows (one user
// property) are still in its write-ahead log, as a process that ended without
// closing it would; and a journal beside them.
void leaveDatabaseWithRowsInItsLog(const std::string& path, const std::shared_ptr<GWLPersistedConfig>& settings,
                                   double now) {
  fs::create_directories(fs::path(path).parent_path());
  const fs::path saved = fs::path(path).parent_path() / "saved";
  fs::create_directories(saved);
  {
    auto database = GWLDatabase::initWithDatabaseName(kGWLDatabaseFileName, settings);
    ASSERT_TRUE(database);
    auto attribute = GWLUserAttribute::initWithOrigin("app", "favourite", GWLValue::initWithInt64(3), now);
    ASSERT_TRUE(database->updateUserAttribute(attribute));
    for (const char* suffix : {"", "-wal"})
      fs::copy_file(path + suffix, saved / (kGWLDatabaseFileName + std::string(suffix)));
  }  // closing folds the log into the file and removes it
  for (const char* suffix : {"", "-wal"}) {
    fs::copy_file(saved / (kGWLDatabaseFileName + std::string(suffix)), path + suffix,
                  fs::copy_options::overwrite_existing);
  }
  fs::remove_all(saved);
  std::ofstream(path + "-journal") << "old journal";
}

TEST_F(EngineTest, ANewPlatformAppIDWipesTheOldDatabaseFilesBeforeTheDatabaseOpens) {
  const std::string path = GWLMeasurementDirectoryPath(kGWLDatabaseFileName);
  leaveDatabaseWithRowsInItsLog(path, settings_, clock_->now());
  // Without the wipe the rows come back from the log.
  {
    auto reopened = GWLDatabase::initWithDatabaseName(kGWLDatabaseFileName, settings_);
    ASSERT_TRUE(reopened);
    ASSERT_EQ(reopened->userAttributeCountForOrigin("app"), 1);
  }
  leaveDatabaseWithRowsInItsLog(path, settings_, clock_->now());
  settings_->setAppIDFromQRX("x");
  settings_->setSessionNumber(7);
  identity_->setAppIDFromQRX("y");
  markOf(*analytics_).setRetryCount(0);
  std::vector<std::string> leftBehind;
  beforeOpening = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      if (fs::exists(path + suffix)) leftBehind.push_back(suffix);
    }
  };
  codes();
  makeEngine();
  drain();
  ASSERT_TRUE(engine->isEnabled());
  EXPECT_EQ(leftBehind, std::vector<std::string>{});  // every file of the old database is gone
  auto printed = codes();
  EXPECT_TRUE(contains(printed, 23294));
  EXPECT_TRUE(contains(printed, 23171));
  EXPECT_FALSE(contains(printed, 23014));
  EXPECT_EQ(engine->state()->snapshot()->previousQRXAppID, "x");
  EXPECT_EQ(settings_->sessionNumber(), 0);     // the settings were cleared
  EXPECT_EQ(settings_->appIDFromQRX(), "y");    // and then took the identity's ID
  EXPECT_EQ(analytics_->resetRetryCount(), 0);  // the wipe finished
  // The database opened afresh in place of the old files: the logged rows are gone.
  std::optional<int64_t> count;
  onWorker([&] { count = engine->database()->userAttributeCountForOrigin("app"); });
  EXPECT_EQ(count, 0);
}

TEST_F(EngineTest, AResetEmptiesTheDatabaseTheSettingsAndTheConfiguration) {
  // The app wants no personalised ads: its Info dictionary says so, which a wipe-out keeps.
  make(with([](Setup& setup) {
    setup.info[kGWLDefaultAllowAdPersonalizationSignalsInfoKey] = platform::Object(false);
  }));
  makeEngine();
  drain();
  ASSERT_TRUE(engine->didInitializeComponents());
  auto database = engine->database();
  const std::string path = GWLMeasurementDirectoryPath(kGWLDatabaseFileName);
  onWorker([&] {
    auto attribute = GWLUserAttribute::initWithOrigin("app", "favourite", GWLValue::initWithInt64(3), clock_->now());
    ASSERT_TRUE(attribute);
    ASSERT_TRUE(database->updateUserAttribute(attribute));
  });
  ASSERT_TRUE(fs::exists(path + "-wal"));
  settings_->setSessionNumber(3);
  engine->engineRemoteConfig()->replaceCachedValues({{kGWLSettingUploadingInterval, "60000"}});
  auto oldReporter = engine->state()->sessionReporter();
  clock_->advance(100);
  loadTimestamp = clock_->now();
  engine->steps->take();
  codes();

  ASSERT_TRUE(reset("NEWID"));
  EXPECT_EQ(upToTheReset(codes()), (std::vector<int64_t>{23171, 23168}));
  EXPECT_EQ(engine->database(), database);  // emptied in place
  std::optional<int64_t> count;
  onWorker([&] { count = database->userAttributeCountForOrigin("app"); });
  EXPECT_EQ(count, 0);
  EXPECT_EQ(settings_->sessionNumber(), 0);
  EXPECT_EQ(settings_->appInstanceID(), "NEWID");
  EXPECT_EQ(engine->engineRemoteConfig()->cachedValueForKey(kGWLSettingUploadingInterval), std::nullopt);
  EXPECT_NE(engine->state()->sessionReporter(), oldReporter);
  EXPECT_TRUE(lastReporter()->reporting);  // follows collection
  EXPECT_EQ(engine->initTimestamp(), loadTimestamp.load());
  // Collection is on: "_npa" (the Info dictionary's wish outlives the wipe),
  // then the first open, at the reset's load time, which it then clears.
  EXPECT_EQ(lifecycleRows(*engine), (std::vector<std::string>{"_f _npa=1", "_e _npa=1"}));
  double firstOpen = 0;
  onWorker([&] { firstOpen = engine->automaticEvents()->firstOpenTimestamp(); });
  EXPECT_EQ(firstOpen, loadTimestamp.load());
  EXPECT_EQ(settings_->loadTimestampValue(), std::nullopt);
}

TEST_F(EngineTest, AResetWithAnEmptyAppInstanceIDNeedsAnalyticsStorageDenied) {
  makeEngine();
  drain();
  codes();
  EXPECT_FALSE(reset(""));
  EXPECT_FALSE(reset(std::nullopt));
  EXPECT_EQ(codes(), (std::vector<int64_t>{23167, 23167}));

  consentState().updateSettings({{"analytics_storage", "denied"}}, kGWLConsentSource1P);
  EXPECT_TRUE(reset(std::nullopt));
  EXPECT_EQ(upToTheReset(codes()), (std::vector<int64_t>{23218, 23171, 23168}));

  // The reset is judged by the consent it was asked under, not by a consent
  // call that came before the worker queue got to it.
  const auto deniedWhenAsked = consentState().snapshot();
  consentState().updateSettings({{"analytics_storage", "granted"}}, kGWLConsentSource1P);
  EXPECT_TRUE(reset(std::nullopt, deniedWhenAsked));
  EXPECT_EQ(upToTheReset(codes()), (std::vector<int64_t>{23218, 23171, 23168}));
  const auto grantedWhenAsked = consentState().snapshot();
  consentState().updateSettings({{"analytics_storage", "denied"}}, kGWLConsentSource1P);
  EXPECT_FALSE(reset(std::nullopt, grantedWhenAsked));
  EXPECT_EQ(codes(), (std::vector<int64_t>{23167}));
}

TEST_F(EngineTest, AResetOnTheWorkerQueueRunsInline) {
  makeEngine();
  drain();
  bool wiped = false;
  onWorker([&] {
    const GWLResetTicket ticket = engine->resetProgress()->begin("NEWID").ticket;
    wiped = engine->resetAnalyticsDataWithAppInstanceID("NEWID", nullptr, ticket) == GWLResetOutcome::kWiped;
  });
  EXPECT_TRUE(wiped);
  EXPECT_EQ(settings_->appInstanceID(), "NEWID");
}

// The old database's files cannot all be deleted (where its journal would
// lie, a directory that is not empty): the reset fails, the uploads stay
// held (what is stored is the old ID's), and its ID is not taken.
TEST_F(EngineTest, ADatabaseThatCannotBeDeletedFailsTheReset) {
  makeEngine();
  drain();
  const std::string journal = GWLMeasurementDirectoryPath(kGWLDatabaseFileName) + "-journal";
  fs::create_directories(fs::path(journal) / "in the way");
  codes();
  const std::string id = GWLIdentity::randomAppInstanceID();
  EXPECT_FALSE(reset(id));
  EXPECT_TRUE(contains(codes(), 23209));
  EXPECT_NE(settings_->appInstanceID(), id);
  EXPECT_TRUE(engine->resetProgress()->holdsUploads());
  fs::remove_all(journal);
}

// What the tests below find on disk.
std::string recordFile(const std::string& id) {
  return GWLMeasurementDirectoryPath(kGWLDatabaseFileName) + kGWLResetRecordInfix + id;
}

class ResetTest : public EngineTest {
 protected:
  // A user property in the engine's database: the data a wipe removes.
  void storeProperty() {
    onWorker([&] {
      auto attribute = GWLUserAttribute::initWithOrigin("app", "favourite", GWLValue::initWithInt64(3), clock_->now());
      ASSERT_TRUE(attribute && engine->database()->updateUserAttribute(attribute));
    });
  }
  std::optional<int64_t> storedProperties() {
    std::optional<int64_t> count;
    onWorker([&] { count = engine->database()->userAttributeCountForOrigin("app"); });
    return count;
  }
  // What a kill leaves of a reset to a new ID: when `databaseMadeByReset`, the
  // reset ran (its database records it); a user property stored after it;
  // settings holding the new ID or still the old one. Answers {old ID, new ID}.
  std::pair<std::string, std::string> leaveResetBehind(bool settingsHoldID, bool databaseMadeByReset) {
    makeEngine();
    drain();
    const std::string oldID = settings_->appInstanceID().value_or("");
    const std::string id = GWLIdentity::randomAppInstanceID();
    if (databaseMadeByReset) {
      EXPECT_TRUE(reset(id));
      drain();
    }
    storeProperty();
    settings_->setAppInstanceID(settingsHoldID ? id : oldID);
    return {oldID, id};
  }
  // Writes `text` as the database file's reset record, as damage would.
  void damageDatabaseRecord(const std::string& text) {
    auto store = GWLSqliteStore::initWithDatabasePath(GWLMeasurementDirectoryPath(kGWLDatabaseFileName));
    ASSERT_TRUE(store);
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    ASSERT_TRUE(store->executeSQL("UPDATE app_metadata SET reset_app_instance_id = '" + quoted + "' WHERE rowid = 1"));
  }
};

// A start that finds a reset's record on disk (a kill before its settings
// and database settled) finishes it before the database opens: settings that
// do not hold its ID yet are cleared and take it; a database the reset did
// not make is deleted; one it made holds only what came after it, and stays.
TEST_F(ResetTest, AStartFinishesAResetRecordedOnDiskKeepingWhatCameAfterIt) {
  struct Case {
    bool settingsHoldID;
    bool databaseMadeByReset;
  };
  for (const Case& c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "settings hold the ID " << c.settingsHoldID << ", database made by the reset "
                                      << c.databaseMadeByReset);
    const std::string id = leaveResetBehind(c.settingsHoldID, c.databaseMadeByReset).second;
    settings_->setDiversionKey("before the kill");
    dropEngine();
    std::ofstream(recordFile(id)).close();
    codes();
    makeEngine();
    drain();
    ASSERT_TRUE(engine->didInitializeComponents());
    EXPECT_TRUE(contains(codes(), 23224));
    EXPECT_EQ(settings_->appInstanceID(), id);
    EXPECT_EQ(identity_->appInstanceID(), id);
    EXPECT_EQ(settings_->diversionKey().has_value(), c.settingsHoldID) << "settings cleared only when they lacked the ID";
    EXPECT_EQ(storedProperties(), c.databaseMadeByReset ? 1 : 0);
    std::optional<std::string> madeBy;
    onWorker([&] { madeBy = engine->database()->resetAppInstanceID(); });
    EXPECT_EQ(madeBy, id) << "the database belongs to the reset";
    EXPECT_FALSE(fs::exists(recordFile(id))) << "settled";
    EXPECT_TRUE(fs::exists(recordFile(kGWLResetRecordSpare))) << "the next reset's record is made in advance";
  }
}

// The entry class's mark (count 1 and the reset's ID) reached the disk after
// its reset had finished: the settings hold its ID and the database was made
// by it, so the events since are kept. Any other mark finishes the reset,
// keeping what it already did: a database it made holds only what was logged
// under its ID, and stays.
TEST_F(ResetTest, AMarkThatOutlivedItsResetWipesNothing) {
  struct Case {
    bool settingsHoldID;
    bool databaseMadeByReset;
  };
  for (const Case& c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message() << "settings hold the ID " << c.settingsHoldID << ", database made by the reset "
                                      << c.databaseMadeByReset);
    const std::string id = leaveResetBehind(c.settingsHoldID, c.databaseMadeByReset).second;
    markOf(*analytics_).setRetryCount(1);
    markOf(*analytics_).setAppInstanceIDAfterReset(id);
    dropEngine();
    codes();
    makeEngine();
    drain();
    const bool outlived = c.settingsHoldID && c.databaseMadeByReset;
    const auto printed = codes();
    EXPECT_EQ(contains(printed, 23211), outlived);
    EXPECT_EQ(contains(printed, 23171), !outlived);
    EXPECT_EQ(storedProperties(), c.databaseMadeByReset ? 1 : 0);
    EXPECT_EQ(settings_->appInstanceID(), id);
    EXPECT_EQ(analytics_->resetRetryCount(), 0);
    EXPECT_EQ(analytics_->appInstanceIDAfterReset(), std::nullopt);
  }
}

// A stored ID that is not of the form the library draws (32 upper-case
// hexadecimal characters) is reported once and ignored: as the database's
// record it wipes nothing and becomes no one's ID; as the mark's ID the mark
// still redoes its reset, under an ID of the library's own.
TEST_F(ResetTest, ADamagedStoredIDIsReportedOnceAndIgnored) {
  const std::string damaged[] = {"garbage", "12345", "0E2F/../x", std::string(5000, 'A'),
                                 "0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDE"};
  int reported = 0;
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text.substr(0, 40));
    makeEngine();
    drain();
    storeProperty();
    const auto id = settings_->appInstanceID();
    dropEngine();
    damageDatabaseRecord(text);
    codes();
    makeEngine();
    drain();
    auto printed = codes();
    reported += static_cast<int>(std::count(printed.begin(), printed.end(), 23226));
    EXPECT_FALSE(contains(printed, 23171)) << "nothing wiped";
    EXPECT_EQ(storedProperties(), 1);
    EXPECT_EQ(settings_->appInstanceID(), id);

    markOf(*analytics_).setRetryCount(1);
    markOf(*analytics_).setAppInstanceIDAfterReset(text);
    EXPECT_EQ(analytics_->appInstanceID(), id) << "the app never sees the damaged text";
    dropEngine();
    makeEngine();
    drain();
    printed = codes();
    reported += static_cast<int>(std::count(printed.begin(), printed.end(), 23226));
    EXPECT_TRUE(contains(printed, 23171)) << "the mark's count still redoes its reset";
    EXPECT_NE(settings_->appInstanceID().value_or(text), text);
    EXPECT_TRUE(GWLHasAppInstanceIDForm(settings_->appInstanceID().value_or("")));
  }
  EXPECT_EQ(reported, 2) << "once for the database's record, once for the mark";
}

// The old database's files cannot be deleted when the reset comes (where its
// journal would lie, a directory that is not empty) and can a second later:
// the wipe is tried again every second until it succeeds (a use of the data
// meanwhile tries nothing: it waits). Meanwhile the settings keep the old ID (no ID of their own is
// drawn), uploads are held, and the events and the property logged after the
// reset wait; once the wipe succeeds the reset's ID is in force, its first
// open stored, and what waited is stored under that ID in the order it came,
// with uploads free. A start after a kill keeps all of it.
TEST_F(ResetTest, AWipeThatFailsOnceIsTriedAgainAndKeepsWhatWasLoggedMeanwhile) {
  for (const bool loggedBeforeTheTry : {false, true}) {
    SCOPED_TRACE(loggedBeforeTheTry ? "an event logged before the next try" : "nothing logged before the next try");
    makeEngine();
    drain();
    storeProperty();  // the old data
    const std::string oldID = settings_->appInstanceID().value_or("");
    const std::string journal = GWLMeasurementDirectoryPath(kGWLDatabaseFileName) + "-journal";
    fs::create_directories(fs::path(journal) / "in the way");
    const std::string id = GWLIdentity::randomAppInstanceID();
    codes();
    EXPECT_FALSE(reset(id));
    EXPECT_TRUE(contains(codes(), 23209));
    auto resets = engine->resetProgress();
    EXPECT_TRUE(resets->holdsUploads());
    EXPECT_EQ(settings_->appInstanceID(), oldID);
    auto log = [&](const char* name) {
      engine->operations().logEventWithOrigin(
          {"app", true, name, std::nullopt, clock_->now(), false, false, std::nullopt, nullptr, {}}, true, nullptr);
    };
    log("after_reset_1");
    engine->operations().setUserAttribute(
        GWLUserAttribute::initWithOrigin("app", "colour", *GWLValue::initWithString("green"), clock_->now()));
    log("after_reset_2");
    drain();
    EXPECT_EQ(settings_->appInstanceID(), oldID) << "no ID drawn while the settings wait for the wipe";
    EXPECT_TRUE(resets->holdsUploads());

    fs::remove_all(journal);
    if (loggedBeforeTheTry) {
      log("after_space");
      drain();
      EXPECT_EQ(resets->stage(), GWLResetProgress::Stage::kWipeFailed) << "a use tries nothing: the timer does";
    }
    clock_->advance(1);
    drain();
    EXPECT_EQ(resets->stage(), GWLResetProgress::Stage::kSettled);
    EXPECT_FALSE(resets->holdsUploads());
    EXPECT_EQ(settings_->appInstanceID(), id);
    EXPECT_TRUE(contains(codes(), 23168));
    std::vector<std::string> expected = {"_f", "after_reset_1", "after_reset_2"};
    if (loggedBeforeTheTry) expected.push_back("after_space");
    std::vector<std::string> names;
    onWorker([&] {
      auto database = engine->database();
      auto stored = database->allRawEventsWithError();
      ASSERT_TRUE(stored);
      for (const auto& row : *stored) {
        if (row->rawEvent()->name() == "_e" || row->rawEvent()->name() == "_s") continue;
        names.push_back(row->rawEvent()->name());
        auto metadata = database->queryRawEventsMetadataWithFingerprint(row->metadataFingerprint());
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->appInstanceId(), id) << row->rawEvent()->name();
      }
      EXPECT_EQ(database->userAttributeCountForOrigin("app"), 1) << "the property set after the reset, alone";
      EXPECT_EQ(database->resetAppInstanceID(), id);
    });
    EXPECT_EQ(names, expected);

    // A kill, and the next start: the reset stands, and what came after it is kept.
    dropEngine();
    codes();
    makeEngine();
    drain();
    const auto printed = codes();
    EXPECT_FALSE(contains(printed, 23171)) << "nothing wiped";
    EXPECT_FALSE(contains(printed, 23224));
    EXPECT_EQ(settings_->appInstanceID(), id);
    EXPECT_EQ(storedProperties(), 1);
    const auto rows = lifecycleRows(*engine);
    EXPECT_NE(std::find_if(rows.begin(), rows.end(), [](const std::string& row) { return row.starts_with("after_reset_2"); }),
              rows.end());
    dropEngine();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(GWLMeasurementDirectoryPath(kGWLDatabaseFileName) + suffix);
  }
}

// A start that finds a reset's record cannot delete all the old files (the
// journal's place is taken until the database opens): it goes on (23208)
// and tries the wipe again at the database's first use, which replaces the
// database the start opened with the reset's own; the reset's ID is then in
// force and the reset settles.
TEST_F(ResetTest, AStartWhoseWipeFailsTriesItAgainOnceTheDatabaseOpens) {
  const std::string id = leaveResetBehind(/*settingsHoldID=*/false, /*databaseMadeByReset=*/false).second;
  dropEngine();
  std::ofstream(recordFile(id)).close();
  const std::string journal = GWLMeasurementDirectoryPath(kGWLDatabaseFileName) + "-journal";
  fs::create_directories(fs::path(journal) / "in the way");
  std::optional<std::string> openedFor = id;
  beforeOpening = [&] {
    fs::remove_all(journal);
    openedFor = engine->resetProgress()->databaseMadeBy();
  };
  codes();
  makeEngine();
  drain();
  ASSERT_TRUE(engine->didInitializeComponents());
  auto printed = codes();
  EXPECT_TRUE(contains(printed, 23224));
  EXPECT_TRUE(contains(printed, 23208));
  // Before the database opens the files go by the same delete as after; its
  // failure is said once, as the wipe-out's own (the retry at the first use
  // stays quiet).
  EXPECT_EQ(std::count(printed.begin(), printed.end(), 23014), 1);
  EXPECT_FALSE(contains(printed, 34019));
  EXPECT_EQ(openedFor, std::nullopt) << "the database opened before the wipe is not the reset's";
  EXPECT_EQ(engine->resetProgress()->stage(), GWLResetProgress::Stage::kSettled);
  EXPECT_FALSE(engine->resetProgress()->holdsUploads());
  EXPECT_EQ(settings_->appInstanceID(), id);
  EXPECT_EQ(storedProperties(), 0) << "the old data is gone";
  std::optional<std::string> madeBy;
  onWorker([&] { madeBy = engine->database()->resetAppInstanceID(); });
  EXPECT_EQ(madeBy, id);
  EXPECT_FALSE(fs::exists(recordFile(id)));
}

// The reset's new database could not be made (no byte of room): the reset
// stands (the old data is gone, the new ID in force), events meanwhile are
// lost, and the first write once space returns makes the database, recording
// the reset. Each is reported once; the record settles once all is on disk.
TEST_F(ResetTest, AResetWhoseDatabaseCannotBeMadeMakesItAtTheNextWriteOnceSpaceReturns) {
  makeEngine();
  drain();
  storeProperty();
  const std::string id = GWLIdentity::randomAppInstanceID();
  database_test::SizeLimitedDisk disk(fs::path(GWLMeasurementDirectoryPath(kGWLDatabaseFileName)).parent_path(), 0);
  codes();
  ASSERT_TRUE(reset(id));
  EXPECT_EQ(settings_->appInstanceID(), id);
  auto database = engine->database();
  EXPECT_FALSE(database->isOpen());
  auto logEvent = [&](const char* name) {
    auto event = GWLEvent::initWithOrigin("app", true, name, clock_->now(), 0, platform::Dictionary{}, GWLValueLimits{});
    onWorker([&] { onQueue(); engine->writer()->handleEventOnWorkerQueue(event); });
  };
  for (const char* name : {"while_full_1", "while_full_2", "while_full_3"}) logEvent(name);
  clock_->advance(1);
  drain();
  EXPECT_TRUE(fs::exists(recordFile(id))) << "not settled without its database";

  disk.setLimit(std::numeric_limits<int64_t>::max() / 2);
  logEvent("after_space");
  const auto printed = codes();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), 12059), 1);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), 12060), 1);
  EXPECT_TRUE(database->isOpen());
  EXPECT_EQ(storedProperties(), 0) << "the old data stays gone";
  const auto rows = lifecycleRows(*engine);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "after_space"), rows.end());
  std::optional<std::string> madeBy;
  onWorker([&] { madeBy = database->resetAppInstanceID(); });
  EXPECT_EQ(madeBy, id);
  clock_->advance(1);
  drain();
  EXPECT_FALSE(fs::exists(recordFile(id))) << "settled once its database was made";
  dropEngine();  // its connection was opened through the disk, which goes first
}

// ---------------------------------------------------------------------------
// Experiments

class FakeExperimentsClient : public GWLExperimentsClient {
 public:
  bool activateLatestSnapshot(platform::Error* /*error*/) override {
    ++activations;
    return pending.exchange(false);
  }
  std::optional<platform::Object> experimentFlag(const std::string& /*name*/) const override { return std::nullopt; }
  std::atomic<int> activations{0};
  std::atomic<bool> pending{false};
};

class FakeExperimentsManager : public GWLExperimentsManaging {
 public:
  std::shared_ptr<GWLExperimentsClient> registerSDKProperty(const std::string& SDKName, int64_t version,
                                                            std::weak_ptr<GWLExperimentsObserver> observer) override {
    registered.emplace_back(SDKName, version);
    this->observer = std::move(observer);
    return client;
  }
  std::vector<int32_t> experimentIDs() override { return {}; }
  void reset() override { ++resets; }

  std::shared_ptr<FakeExperimentsClient> client = std::make_shared<FakeExperimentsClient>();
  std::vector<std::pair<std::string, int64_t>> registered;
  std::weak_ptr<GWLExperimentsObserver> observer;
  std::atomic<int> resets{0};
};

TEST_F(EngineTest, AnAnnouncedSnapshotIsActivatedOnceAndExperimentsAreFetchedOnlyWhileEnabled) {
  auto manager = std::make_shared<FakeExperimentsManager>();
  experiments = manager;
  (void)GWLMeasurementRegistry::initializeSharedInstance([this] { return makeEngine(); });
  drain();
  auto config = engine->engineRemoteConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(manager->registered, (std::vector<std::pair<std::string, int64_t>>{{"gauge_well", 120500}}));
  EXPECT_EQ(manager->client->activations, 1);  // the latest snapshot, at creation

  auto observer = manager->observer.lock();
  ASSERT_TRUE(observer);
  manager->client->pending = true;
  observer->clientDidReceiveNewSnapshot(*manager->client);
  EXPECT_TRUE(config->activateNewSnapshot());
  EXPECT_FALSE(config->activateNewSnapshot());
  EXPECT_EQ(manager->client->activations, 2);

  EXPECT_TRUE(observer->shouldFetchExperimentsForClient(*manager->client));
  engine->setEnabled(false);
  drain();
  EXPECT_FALSE(observer->shouldFetchExperimentsForClient(*manager->client));
  engine->setEnabled(true);
  drain();
  EXPECT_TRUE(observer->shouldFetchExperimentsForClient(*manager->client));

  // A wipe-out resets the configuration and with it the experiments.
  ASSERT_TRUE(reset("NEWID"));
  EXPECT_EQ(manager->resets, 1);
}

// ---------------------------------------------------------------------------
// What the attribution layer asks of the engine

TEST_F(EngineTest, TheIdentityAndConsentAnswersComeFromTheStartsIdentityAndTheConsentInForce) {
  makeEngine(false);
  drain();
  EXPECT_EQ(engine->appInstanceID(), std::nullopt);  // no identity before the start
  EXPECT_EQ(engine->appleConsentStatus(), 0);
  engine->setEnabled(true);
  drain();
  ASSERT_NE(engine->identity(), nullptr);
  EXPECT_EQ(engine->appInstanceID(), identity_->appInstanceID());
  EXPECT_EQ(engine->appID(), identity_->appID());
  EXPECT_EQ(engine->appleConsentStatus(), static_cast<int64_t>(identity_->appleConsentStatus()));

  consentState().updateSettings({{"ad_storage", "denied"}, {"ad_personalization", "granted"}},
                                         kGWLConsentSource1P);
  EXPECT_TRUE(engine->isAdStorageDenied());
  EXPECT_FALSE(engine->isAdUserDataDenied());
  EXPECT_EQ(engine->adPersonalization(), consentState().adPersonalization());
  EXPECT_EQ(engine->consentSignals(), consentState().consentSignals());
}

}  // namespace
}  // namespace measurement_test
