// The automatic events stage made on its own, over a database and settings of
// the test's and the real user properties and sessions below it, with a
// double of the layers above that writes the events it is handed and
// records the rest: the first open and the property checks it waits for, and
// an app update.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analytics/foundation/config/GWLDeepLinkHooks.h"
#include "analytics/foundation/config/GWLPurchaseHooks.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/foundation/storage/GWLSqliteStore.h"
#include "analytics/measurement/automatic_events/GWLAutomaticEvents.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/state/GWLPreviousFirstOpenCount.h"
#include "analytics/measurement/user_properties/StageTestSupport.h"
#include "platform/env/AppEnvironment.h"
#include "platform/dispatch/Queue.h"
#include "platform/storekit/SKAdNetwork.h"

namespace {

// 2020-09-13 10:20:05 UTC, and the next full hour in milliseconds.
constexpr double kTwentyPastTen = 1599992405;
// The value the `_fot` property is expected to hold after a first open, while the event itself
// keeps the exact init second.
constexpr int64_t kElevenMillis = 1599994800000;

// The write stage and the entry class. Events are recorded (the store of an
// event with its properties runs in a transaction of its own), and so are
// logged events.
class RecordedEngine : public GWLInternalEventHandling, public GWLEntryCalls {
 public:
  // Records every plain internal event in arrival order; the consent snapshot is ignored.
  void handleInternalEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                        const std::shared_ptr<const GWLConsentSnapshot>& /*consent*/) override {
    events.push_back(event);
  }
  // As the write pipeline does: the store runs inside the event's transaction,
  // and the event is kept exactly when the transaction is (`failingWrite`: it fails).
  bool handleInternalEventWithStoreOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                 const std::function<bool()>& storeWithEvent,
                                                 const std::shared_ptr<const GWLConsentSnapshot>& /*consent*/) override {
    // The store runs first, then `failingWrite` makes the transaction return false. The properties
    // written by `storeWithEvent` are therefore dropped with it, which
    // AFirstOpenWaitsForItsPropertiesToBeStored checks.
    const bool kept = database->performTransaction([&] { return storeWithEvent() && !failingWrite; });
    // Only events whose transaction was kept are recorded, so `events` stays empty after any
    // failed attempt.
    if (kept) events.push_back(event);
    return kept;
  }
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const std::optional<GWLRawParameters>& parameters) override {
    // A missing parameter set is recorded as an empty one, so tests can index `parameters`
    // unconditionally.
    logged.push_back({origin, name, parameters.value_or(GWLRawParameters{})});
  }
  std::optional<bool> deferredAnalyticsCollection() const override { return deferred; }
  // Clearing with nullopt stores false. The first-open test sees `deferred` go from true to false
  // this way.
  void setDeferredAnalyticsCollection(const std::optional<bool>& value) override { deferred = value.value_or(false); }

  struct Logged {
    std::string origin;
    std::string name;
    GWLRawParameters parameters;
  };

  // Must be set before the store variant is called; SetUp assigns the fixture's database.
  std::shared_ptr<GWLDatabase> database;
  bool failingWrite = false;
  // Read through `context.appVersion` on each call, so a test can change it between runs; nullopt
  // means no running version.
  std::optional<std::string> version;
  bool deferred = false;

  std::vector<std::shared_ptr<GWLEvent>> events;
  std::vector<Logged> logged;
};

class RecordedDeepLinks : public GWLDeepLinkHooks {
 public:
  // The first-open test expects one click equal to the init time in milliseconds minus one
  // (1599992404999).
  void reportStoredCampaignEventOnWorkerQueue(std::optional<int64_t> clickTimestampInMs,
                                              const std::shared_ptr<const GWLConsentSnapshot>& /*consent*/) override {
    clicks.push_back(clickTimestampInMs);
  }
  std::vector<std::optional<int64_t>> clicks;
};

class RecordedAdNetwork : public platform::SKAdNetworkRegistering {
 public:
  // Counts calls so tests can check the registration happens once per first open and not again.
  void registerAppForAdNetworkAttribution() override { ++registrations; }
  int registrations = 0;
};

// Used both as the environment's bundle identifier and as the key for
// GWLSetPreviousFirstOpenCount, so the stage finds the count the test stores.
constexpr const char* kBundleIdentifier = "org.tabulo.automatic-events-test";

class AutomaticEventsTest : public stage_test::StageTest {
 protected:
  void SetUp() override {
    // The base fixture supplies state_, scheduler_, settings_, monitor_, userProperties_,
    // database_ and clock_, which everything below uses.
    StageTest::SetUp();
    // Reports the app as not active; TearDown resets the provider so it does not carry into later
    // tests.
    GWLSetAppActiveProvider([] { return false; });
    // This init time becomes the first-open event's timestamp and the stored first-open time
    // (times 1000).
    state_->setInitTimestamp(kTwentyPastTen);
    GWLSessions::Context sessions;
    sessions.state = state_;
    sessions.scheduler = scheduler_;
    sessions.settings = settings_;
    sessions.monitor = monitor_;
    sessions.userProperties = userProperties_;
    // Sessions are built first because the automatic events context takes them.
    sessions_ = GWLSessions::create(std::move(sessions));
    engine_->database = database_;
    platform::AppEnvironment::Configuration environment;
    environment.bundleIdentifier = kBundleIdentifier;
    environment_ = platform::AppEnvironment::create(environment);
    // Stops SetUp if the environment can't be created, since the stage's environment callback
    // would hand out null.
    ASSERT_TRUE(environment_);
    GWLAutomaticEvents::Context context;
    context.state = state_;
    context.settings = settings_;
    context.scheduler = scheduler_;
    context.notificationCenter = platform::NotificationCenter::create();
    context.clock = clock_;
    context.monitor = monitor_;
    context.purchases = std::make_shared<GWLPurchaseHooks>();  // not the version first installed
    context.deepLinks = deepLinks_;
    context.adNetwork = adNetwork_;
    context.environmentInfo = GWLEnvironmentInfo::sharedInstance();
    context.environment = [environment = environment_] { return environment; };
    context.sessions = sessions_;
    context.userProperties = userProperties_;
    context.writer = engine_;
    // Hands out the same recorded engine as the entry class, so deferred-collection reads and
    // clears land on `engine_->deferred`.
    context.entry = [engine = engine_]() -> std::shared_ptr<GWLEntryCalls> { return engine; };
    context.appVersion = [engine = engine_] { return engine->version; };
    // Registration is always allowed, so a kept first open must register once.
    context.shouldAllowAdNetworkRegistration = [] { return true; };
    stage_ = GWLAutomaticEvents::create(std::move(context));
  }
  void TearDown() override {
    GWLSetAppActiveProvider(nullptr);
    StageTest::TearDown();
  }

  // The database refuses to store the property of that name.
  void refuse(const std::string& name) {
    // A temporary trigger aborts any insert into user_attributes with that name. Only one with
    // this name can exist, so callers drop it first with refuseNothing.
    ASSERT_TRUE(database_->sqliteStore()->executeSQL(
        "CREATE TEMP TRIGGER refuse_property BEFORE INSERT ON user_attributes WHEN NEW.name = '" + name +
        "' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  // The result is ignored; IF EXISTS makes this harmless when no trigger was made.
  void refuseNothing() { (void)database_->sqliteStore()->executeSQL("DROP TRIGGER IF EXISTS refuse_property"); }

  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const auto& event : engine_->events) names.push_back(event->name());
    return names;
  }

  std::shared_ptr<RecordedEngine> engine_ = std::make_shared<RecordedEngine>();
  std::shared_ptr<RecordedDeepLinks> deepLinks_ = std::make_shared<RecordedDeepLinks>();
  std::shared_ptr<RecordedAdNetwork> adNetwork_ = std::make_shared<RecordedAdNetwork>();
  std::shared_ptr<platform::AppEnvironment> environment_;
  std::shared_ptr<GWLSessions> sessions_;
  std::shared_ptr<GWLAutomaticEvents> stage_;
};

TEST_F(AutomaticEventsTest, TheFirstOpenIsWrittenOnceWithItsProperties) {
  // A stored count of earlier first opens; it should surface as `_pfo` 3 and make `_fi` 1.
  GWLSetPreviousFirstOpenCount(kBundleIdentifier, "3");  // a reinstall
  onWorker([&] {
    onQueue();
    // The previous app ID published here should appear as the `_pqrx` parameter.
    state_->publish([](GWLStateInForce::Snapshot& snapshot) { snapshot.previousQRXAppID = "1:9:ios:old"; });
  });
  // Deferred collection on; the first open should report `_dac` 1 and then clear it.
  engine_->deferred = true;
  onWorker([&] { onQueue(); stage_->reportFirstOpenOnWorkerQueue(); });

  EXPECT_EQ(storedProperty("_fi"), 1) << "a count of earlier first opens makes it a first install";
  EXPECT_EQ(storedProperty("_fot"), kElevenMillis);
  ASSERT_EQ(eventNames(), (std::vector<std::string>{"_f", "_e"}));
  const GWLParameters& open = engine_->events[0]->parameters();
  EXPECT_EQ(engine_->events[0]->timestamp(), kTwentyPastTen);
  EXPECT_EQ(open.at("_pfo"), GWLValue::initWithInt64(3));
  EXPECT_EQ(open.at("_uwa"), GWLValue::initWithInt64(0));
  EXPECT_EQ(open.at("_dac"), GWLValue::initWithInt64(1));
  EXPECT_EQ(open.at("_pqrx"), *GWLValue::initWithString("1:9:ios:old"));
  EXPECT_EQ(engine_->events[1]->parameters().at("_et"), GWLValue::initWithInt64(1));
  EXPECT_FALSE(engine_->deferred);
  EXPECT_EQ(settings_->firstOpenTimestampMilliseconds(), static_cast<int64_t>(kTwentyPastTen * 1000));
  EXPECT_EQ(deepLinks_->clicks, (std::vector<std::optional<int64_t>>{int64_t{1599992404999}}));
  EXPECT_EQ(adNetwork_->registrations, 1);

  // A later start (at another time) writes nothing again.
  state_->setInitTimestamp(kTwentyPastTen + 7200);
  onWorker([&] { onQueue(); stage_->reportFirstOpenOnWorkerQueue(); });
  EXPECT_EQ(engine_->events.size(), 2u) << "once per install";
  EXPECT_EQ(storedProperty("_fot"), kElevenMillis);
  // The last-set time is still the first start's, proving the property was not written again.
  EXPECT_EQ(storedAttribute("_fot")->lastSetTimestamp(), kTwentyPastTen);
  EXPECT_EQ(adNetwork_->registrations, 1);
}

// The first open and its two properties are kept together or not at all: a
// property refused, or the event's own write failing, leaves none of them.
TEST_F(AutomaticEventsTest, AFirstOpenWaitsForItsPropertiesToBeStored) {
  const struct {
    const char* refused;
    bool failingWrite;
  } cases[] = {{"_fi", false}, {"_fot", false}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.refused) + (c.failingWrite ? "the event's write fails" : ""));
    refuseNothing();
    // Tests for a non-empty name so the write-failure case installs no trigger.
    if (*c.refused) refuse(c.refused);
    engine_->failingWrite = c.failingWrite;
    onWorker([&] { onQueue(); stage_->reportFirstOpenOnWorkerQueue(); });
    // The recorder is never cleared, so these checks also confirm that no earlier case left an
    // event behind.
    EXPECT_TRUE(engine_->events.empty());
    EXPECT_EQ(storedProperty("_fot"), std::nullopt);
    EXPECT_EQ(storedProperty("_fi"), std::nullopt);
    EXPECT_EQ(settings_->firstOpenTimestampMilliseconds(), 0);
    EXPECT_TRUE(deepLinks_->clicks.empty());
    EXPECT_EQ(adNetwork_->registrations, 0);
  }

  // With the trigger gone and writes working, the same stage must succeed, showing that failed
  // attempts left no "already done" mark.
  refuseNothing();
  engine_->failingWrite = false;
  onWorker([&] { onQueue(); stage_->reportFirstOpenOnWorkerQueue(); });
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"_f", "_e"})) << "the next start tries again";
  EXPECT_EQ(storedProperty("_fi"), 0) << "not the version first installed, no earlier first open";
  EXPECT_EQ(engine_->events[0]->parameters().at("_uwa"), GWLValue::initWithInt64(1));
}

TEST_F(AutomaticEventsTest, AnAppUpdateIsLoggedWithThePreviousVersion) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> running;
    std::optional<std::string> loggedPrevious;
  };
  // The cases run in order on one fixture, but each sets its stored version explicitly, so none
  // depends on the one before.
  const Case cases[] = {
      {std::nullopt, "1.0", std::nullopt},  // the very first run only stores its version
      {"1.0", "1.1", "1.0"},
      {"1.1", "1.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running.value_or("none"));
    settings_->setAppVersion(c.stored);
    engine_->version = c.running;
    engine_->logged.clear();
    onWorker([&] { onQueue(); stage_->reportAppUpdateOnWorkerQueue(); });
    // Whether or not an update is logged, the stored version always ends up as the running one.
    EXPECT_EQ(settings_->appVersion(), c.running);
    if (!c.loggedPrevious) {
      EXPECT_TRUE(engine_->logged.empty());
      continue;
    }
    ASSERT_EQ(engine_->logged.size(), 1u);
    EXPECT_EQ(engine_->logged[0].origin, "auto");
    EXPECT_EQ(engine_->logged[0].name, "_au");
    // The logged `_pv` parameter carries the version stored before this run.
    EXPECT_EQ(engine_->logged[0].parameters.at("_pv"), GWLRawParameter(platform::Object(*c.loggedPrevious)));
  }
}

}  // namespace
