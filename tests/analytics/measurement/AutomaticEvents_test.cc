// The engine's automatic events and internal user properties: first open,
// the session at launch, updates, the stored launch link, "_npa" with the
// consent it implies, the legacy "_hbraid" property, the session-number
// backfill and the removal of the session properties.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <limits>
#include <map>

#include "SessionTestSupport.h"
#include "analytics/attribution/GWLStoredDeepLink.h"
#include "analytics/foundation/core/GWLAlarm.h"
#include "analytics/foundation/core/GWLKeychainWrapper.h"
#include "analytics/foundation/storage/GWLEventAggregates.h"
#include "analytics/measurement/consent/GWLConsentDecider.h"
#include "analytics/measurement/automatic_events/GWLAutomaticEvents.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/state/GWLPreviousFirstOpenCount.h"
#include "analytics/measurement/user_properties/GWLUserProperties.h"
#include "analytics/wire/GWLPBAdCampaignInfo.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "platform/storekit/SKAdNetwork.h"
#include "platform/text/BooleanText.h"

namespace measurement_test {
namespace {

using platform::Dictionary;
using platform::Object;

// 2020-09-13 10:20:05 UTC and the full hours around it.
constexpr double kTwentyPastTen = 1599992405;
constexpr double kTen = 1599991200;
constexpr int64_t kElevenMillis = 1599994800000;

// Looks up one event parameter and gives an empty Object when it is absent, so a test can assert
// absence with the same EXPECT_EQ it uses for values.
Object at(const Dictionary& parameters, const std::string& name) {
  auto found = parameters.find(name);
  return found == parameters.end() ? Object() : found->second;
}

// SQL that makes the database refuse a statement on one user property.
std::string refusing(const char* when, const char* name) {
  // Skips the name's first character in the trigger name, so refusing("INSERT", "_fot") creates
  // refuse_INSERT_fot, the exact name the later DROP TRIGGER statements use. A DELETE trigger must
  // test OLD.name because a deleted row has no NEW; INSERT and UPDATE triggers test NEW.name.
  // RAISE(ABORT) fails the engine's statement and so makes its write fail.
  return std::string("CREATE TRIGGER refuse_") + when + "_" + (name + 1) + " BEFORE " + when +
         " ON user_attributes WHEN " + (std::string(when) == "DELETE" ? "OLD" : "NEW") + ".name = '" + name +
         "' BEGIN SELECT RAISE(ABORT, 'refused'); END";
}

// Adds to the session fixture the two setups these tests need before a start: a seeded keychain
// count and a replaced app environment.
class AutomaticEventsTest : public SessionsTest {
 protected:
  void setKeychainCount(const std::string& count) {
    // The count is stored as text under the app's bundle identifier and has to be in place before
    // startEngine, because the first open reads it. An ASSERT here returns only from this helper,
    // so the calling test goes on running after a failure.
    ASSERT_TRUE(GWLKeychainWrapper::upsertKeychainValue(count, kGWLPreviousFirstOpenCountKeychainIdentifier,
                                                        environment_->bundleIdentifier()));
  }
  // An app environment with this Info dictionary, environment and system
  // version, for the process while the engine runs.
  void useEnvironment(const Dictionary& info, const std::map<std::string, std::string>& variables,
                      const std::string& systemVersion = "17.0") {
    // The Info dictionary is written as an XML property list in the app directory, and the
    // environment reads it from there by path.
    const std::string infoPath = (app_.path() / "SharedInfo.plist").string();
    ASSERT_TRUE(platform::PropertyList::writeFile(infoPath, Object(info), platform::PropertyListFormat::XML));
    platform::AppEnvironment::Configuration configuration;
    configuration.infoDictionaryPath = infoPath;
    configuration.environment = variables;
    configuration.systemVersion = systemVersion;
    // Later starts of the engine see this environment in place of the one the fixture built, so
    // call this before the startEngine it is meant for.
    sharedEnvironment = platform::AppEnvironment::create(configuration);
    ASSERT_TRUE(sharedEnvironment);
  }
};

// ---------------------------------------------------------------------------
// First open

struct FirstOpenCase {
  // Names the instance, both in test names and in gtest's printouts.
  const char* what;
  // A nullopt leaves the keychain without an entry; otherwise this text is written before the
  // first start.
  std::optional<std::string> keychainCount;
  // Handed to purchaseHooks->sameVersion. With false and no keychain entry, the first open counts
  // as an update rather than a first install ("_fi" 0).
  bool sameVersion;
  int64_t firstInstall;  // "_fi", also 1 - "_uwa"
  int64_t previousFirstOpens;  // "_pfo"
};

// Makes gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const FirstOpenCase& c, std::ostream* out) { *out << c.what; }

class FirstOpenTest : public AutomaticEventsTest, public ::testing::WithParamInterface<FirstOpenCase> {};

TEST_P(FirstOpenTest, TheFirstStartReportsTheFirstOpen) {
  const FirstOpenCase& c = GetParam();
  if (c.keychainCount) setKeychainCount(*c.keychainCount);
  purchaseHooks->sameVersion = c.sameVersion;
  // The load time dates the first open. Its rounded form becomes "_fot": 10:20:05 becomes 11:00,
  // which is kElevenMillis.
  loadTimestamp = kTwentyPastTen;
  startEngine();

  const auto opens = events("_f");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(eventTimes("_f"), std::vector<double>{kTwentyPastTen});
  // "_uwa" always mirrors "_fi". A fresh install gives 1 - 1 = 0, and the update case gives 1 - 0
  // = 1.
  EXPECT_EQ(at(opens[0], "_uwa"), Object(1 - c.firstInstall));
  EXPECT_EQ(at(opens[0], "_pfo"), Object(c.previousFirstOpens));
  EXPECT_EQ(at(opens[0], "_et"), Object()) << "efficient engagement reporting is off";
  EXPECT_EQ(intProperty("_fi"), c.firstInstall);
  EXPECT_EQ(intProperty("_fot"), kElevenMillis);
  EXPECT_EQ(property("_fot")->lastSetTimestamp(), kTwentyPastTen);
  // Unlike "_fot", the settings keep the exact load time in milliseconds: 1599992405 * 1000 =
  // 1599992405000.
  EXPECT_EQ(settings_->firstOpenTimestampMilliseconds(), static_cast<int64_t>(kTwentyPastTen * 1000));
  EXPECT_EQ(eventTimes("_e"), std::vector<double>{kTwentyPastTen}) << "with its first engagement";
  EXPECT_EQ(at(events("_e")[0], "_et"), Object(int64_t{1}));
  EXPECT_TRUE(events("_s").empty()) << "the app is not active";
  // The engine uses the load timestamp up at the first open, so it is gone once the start ends.
  EXPECT_FALSE(settings_->loadTimestampValue().has_value());

  // The second start gives no new "_f", because the stored first open marks this install as
  // already reported.
  startEngine();
  EXPECT_EQ(events("_f").size(), 1u) << "once per install";
  // Storing "_f" counted one more first open; a count below 1 counts as 0.
  const int64_t before = c.keychainCount ? platform::integerValueOfText(*c.keychainCount) : 0;
  // Worked values: keychain "3" becomes "4", "0" becomes "1", and no entry becomes "1".
  EXPECT_EQ(GWLKeychainWrapper::keychainValueWithIdentifier(kGWLPreviousFirstOpenCountKeychainIdentifier,
                                                            environment_->bundleIdentifier()),
            std::to_string(std::max<int64_t>(before, 0) + 1));
}

// Reinstall shows that a keychain count gives "_fi" 1 and "_pfo" 3 even though the version
// differs. CountBelowOne shows that "0" reports "_pfo" 0.
INSTANTIATE_TEST_SUITE_P(
    Installs, FirstOpenTest,
    ::testing::Values(FirstOpenCase{"FreshInstall", std::nullopt, true, 1, 0},
                      FirstOpenCase{"UpdatedBeforeTheFirstStart", std::nullopt, false, 0, 0},
                      FirstOpenCase{"Reinstall", "3", false, 1, 3},
                      FirstOpenCase{"CountBelowOne", "0", true, 1, 0}),
    [](const ::testing::TestParamInfo<FirstOpenCase>& info) { return info.param.what; });

TEST(FirstOpenTime, RoundsUpToTheNextFullHour) {
  // Rounding always moves up to the next hour, even from an exact hour. 10:00:00 becomes 11:00:00,
  // 0 becomes 3600000, and a value just below the int64 maximum clamps to the maximum instead of
  // overflowing.
  const std::pair<int64_t, int64_t> cases[] = {
      {static_cast<int64_t>(kTwentyPastTen * 1000), kElevenMillis},
      {static_cast<int64_t>(kTen * 1000), kElevenMillis},
      {0, 3600000},
      {std::numeric_limits<int64_t>::max() - 1, std::numeric_limits<int64_t>::max()},
  };
  for (auto [milliseconds, expected] : cases) {
    EXPECT_EQ(GWLAutomaticEvents::timestampMillisRoundedUpToNextHour(milliseconds), expected) << milliseconds;
  }
}

TEST_F(AutomaticEventsTest, AFirstOpenAtAFullHourIsDatedAnHourLater) {
  loadTimestamp = kTen;
  startEngine();
  // kTen is already a full hour, so the first open is dated kTen + 3600 s, the same 11:00 as a
  // load at 10:20.
  EXPECT_EQ(intProperty("_fot"), kElevenMillis);
}

TEST_F(AutomaticEventsTest, AFirstOpenWhoseTimeCannotBeStoredIsTriedAgainAtTheNextStart) {
  startEngine([](GWLDatabase& database) {
    // The start hook installs the trigger on the database before the start steps write, so the
    // first open's "_fot" insert fails.
    ASSERT_TRUE(database.sqliteStore()->executeSQL(refusing("INSERT", "_fot")));
  });
  EXPECT_TRUE(events("_f").empty());
  EXPECT_EQ(intProperty("_fot"), std::nullopt);
  EXPECT_EQ(intProperty("_fi"), std::nullopt) << "stored with the first open, or not at all";
  const auto printed = codes();
  // The failure is reported through the printed diagnostic code 23021.
  EXPECT_NE(std::find(printed.begin(), printed.end(), 23021), printed.end());
  EXPECT_EQ(settings_->firstOpenTimestampMilliseconds(), 0);

  startEngine([](GWLDatabase& database) {
    // The trigger is dropped before the second start, so the retried first open can be stored.
    ASSERT_TRUE(database.sqliteStore()->executeSQL("DROP TRIGGER refuse_INSERT_fot"));
  });
  EXPECT_EQ(events("_f").size(), 1u);
  EXPECT_TRUE(intProperty("_fot").has_value());
}

// The first open's time and flag are kept exactly when the first open is:
// a write of "_f" that does not happen (here refused; a process killed
// before its commit alike) leaves neither, so the next start reports it.
TEST_F(AutomaticEventsTest, AFirstOpenNotStoredLeavesNoFirstOpenTimeAndIsReportedAtTheNextStart) {
  startEngine([](GWLDatabase& database) {
    // This time only the "_f" row in raw_events is refused. The "_fot" and "_fi" writes go through
    // the same transaction and are undone with it.
    ASSERT_TRUE(database.sqliteStore()->executeSQL(
        "CREATE TRIGGER refuse_first_open BEFORE INSERT ON raw_events WHEN NEW.name = '_f' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  });
  EXPECT_TRUE(events("_f").empty());
  EXPECT_EQ(intProperty("_fot"), std::nullopt);
  EXPECT_EQ(intProperty("_fi"), std::nullopt);
  EXPECT_EQ(settings_->firstOpenTimestampMilliseconds(), 0);
  EXPECT_TRUE(events("_e").empty()) << "nothing of the first open's follow-up either";

  startEngine([](GWLDatabase& database) {
    ASSERT_TRUE(database.sqliteStore()->executeSQL("DROP TRIGGER refuse_first_open"));
  });
  EXPECT_EQ(events("_f").size(), 1u);
  EXPECT_TRUE(intProperty("_fot").has_value());
  EXPECT_TRUE(intProperty("_fi").has_value());
}

TEST_F(AutomaticEventsTest, AnActiveAppStartsItsSessionAtTheFirstOpen) {
  active = true;
  loadTimestamp = kTwentyPastTen;
  // Both settings are switched on together, so that one start shows each of them: "_et" on "_f",
  // and no separate "_e".
  startEngine({}, configWith(monitor_, {{kGWLSettingEfficientEngagementReportingEnabled, "1"},
                                        {kGWLSettingRedundantEngagementRemovalEnabled, "1"}}));
  const auto starts = events("_s");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(eventTimes("_s"), std::vector<double>{kTwentyPastTen});
  // A first session is number 1. Its ID is the load time in whole seconds, 1599992405, and "_aib"
  // is absent because the app is in the foreground.
  EXPECT_EQ(at(starts[0], "_sno"), Object(int64_t{1}));
  EXPECT_EQ(at(starts[0], "_sid"), Object(static_cast<int64_t>(kTwentyPastTen)));
  EXPECT_EQ(at(starts[0], "_aib"), Object());
  EXPECT_EQ(intProperty("_sno"), 1);
  EXPECT_EQ(intProperty("_sid"), static_cast<int64_t>(kTwentyPastTen));
  EXPECT_EQ(at(events("_f")[0], "_et"), Object(int64_t{1})) << "efficient engagement reporting marks the first open";
  EXPECT_TRUE(events("_e").empty()) << "redundant engagement removal drops the first engagement";
}

// The first open is real-time, and stays so when the launch session's ID is
// written into its stored row: an app whose last upload was a minute ago
// sends it 15 s after it, not an hour after that upload.
TEST_F(AutomaticEventsTest, TheLaunchSessionJoiningTheFirstOpenKeepsItRealtime) {
  active = true;
  // The load time equals the clock, so the "_sid" joined to "_f" is this same second.
  loadTimestamp = clock_->now();
  // A recent successful upload would normally hold a non-real-time send back until an hour after
  // it. Here "_f" is expected 15 s after now.
  settings_->setLastSuccessfulUploadTimestamp(clock_->now() - 60);
  startEngine();  // offline: nothing is scheduled yet
  const auto opens = events("_f");
  ASSERT_EQ(opens.size(), 1u);
  ASSERT_EQ(at(opens[0], "_sid"), Object(static_cast<int64_t>(clock_->now()))) << "joined by the launch session";

  measurement->network()->setReachabilityOverrideForTesting(true);
  (void)measurement->network()->isNetworkConnected();  // back online: the engine schedules again
  settleAll();
  // The scheduled alarm time shows which rule applied: now + 15 for real-time rather than the
  // upload time + 3600.
  const std::optional<double> next = measurement->alarm()->scheduledTimestamp();
  ASSERT_TRUE(next);
  EXPECT_DOUBLE_EQ(*next, clock_->now() + 15);
}

// The app becomes active while the engine starts, after the first-open step
// looked at its state and before the components are ready: nobody told the
// session reporter, and the engine starts the launch session itself.
TEST_F(AutomaticEventsTest, AnActivationDuringTheStartStillStartsTheLaunchSession) {
  // The hook is asked for a stored link just after the first-open step. It sets the fixture's
  // active flag at that point and answers false, so no campaign is reported.
  struct ActivatingLinks : GWLDeepLinkHooks {
    std::atomic<bool>* active;
    explicit ActivatingLinks(std::atomic<bool>* flag) : active(flag) {}
    bool hasStoredDeepLink() override {  // asked just after the first-open step
      active->store(true);
      return false;
    }
  };
  // Installed before startEngine, so the engine meets this hook during its start.
  GWLInstalledHook<GWLDeepLinkHooks>::install(std::make_shared<ActivatingLinks>(&active));
  startEngine();
  ASSERT_EQ(events("_f").size(), 1u);
  EXPECT_EQ(events("_s").size(), 1u);
  EXPECT_EQ(intProperty("_sno"), 1);
}

TEST_F(AutomaticEventsTest, TheAdNetworkRegistrationFollowsTheInfoDictionary) {
  startEngine();
  auto registration = platform::SKAdNetwork::defaultInstance()->lastRegistration();
  ASSERT_TRUE(registration);
  // With the default Info dictionary, the engine registers with the ad network once during the
  // start.
  EXPECT_EQ(registration->at(platform::kSKAdNetworkRegistrationCountKey), Object(int64_t{1}));
}

TEST_F(AutomaticEventsTest, AnOptedOutAppIsNotRegisteredWithTheAdNetwork) {
  // The fixture is rebuilt with the Info key set to false, then its operation queue is unsuspended
  // so that the start can run, as after every make here.
  make(with([](Setup& setup) { setup.info[kGWLRegistrationWithAdNetworkEnabledInfoKey] = false; }));
  analytics_->unsuspendOperationQueue();
  startEngine();
  EXPECT_FALSE(platform::SKAdNetwork::defaultInstance()->lastRegistration());
  const auto printed = codes();
  // Skipping the registration is reported through code 23217.
  EXPECT_NE(std::find(printed.begin(), printed.end(), 23217), printed.end());
}

// ---------------------------------------------------------------------------
// Sessions at launch

TEST_F(AutomaticEventsTest, APrewarmedSceneLaunchStartsTheSessionWhenTheSceneConnects) {
  // This start takes the first open, so the start after it counts as a later launch.
  startEngine();  // the first open
  // The scene manifest and ActivePrewarm=1 describe a prewarmed launch. The session then waits for
  // a scene to connect instead of starting with the engine.
  useEnvironment({{"UIApplicationSceneManifest", Dictionary{}}}, {{"ActivePrewarm", "1"}});
  // An hour is more than the 1801 s the expiry test below uses, so no session from the first start
  // is still alive.
  clock_->advance(3600);
  startEngine();
  EXPECT_TRUE(events("_s").empty()) << "not at engine start";
  center_->post(platform::kSceneWillConnectNotification);
  // The second post checks that later scenes start nothing more.
  center_->post(platform::kSceneWillConnectNotification);
  const auto starts = events("_s");
  ASSERT_EQ(starts.size(), 1u) << "once, for the first scene";
  // The session is dated to the engine's init time, not to the moment the scene connected.
  EXPECT_EQ(eventTimes("_s"), std::vector<double>{measurement->initTimestamp()});
}

// A scene that connects while the engine registers its observer (here on the
// registering thread, at the moment the observer is in place) starts the
// session all the same: no second scene comes to start it.
TEST_F(AutomaticEventsTest, ASceneConnectingWhileTheObserverIsRegisteredStartsTheSession) {
  startEngine();  // the first open
  useEnvironment({{"UIApplicationSceneManifest", Dictionary{}}}, {{"ActivePrewarm", "1"}});
  clock_->advance(3600);
  // Posts the notification from inside registration, at the moment its observer is added.
  center_->setObserverAddedHookForTesting([this](const std::string& name) {
    if (name == platform::kSceneWillConnectNotification) center_->post(name);
  });
  startEngine();
  // Cleared so that later observer registrations do not post again.
  center_->setObserverAddedHookForTesting(nullptr);
  EXPECT_EQ(eventTimes("_s"), std::vector<double>{measurement->initTimestamp()});
}

TEST_F(AutomaticEventsTest, ALaterStartWithAnExpiredSessionRemovesTheSessionProperties) {
  active = true;
  startEngine();
  active = false;
  ASSERT_TRUE(intProperty("_sno").has_value());
  // 1801 s without activity expires the session started at the first launch.
  clock_->advance(1801);
  startEngine();
  // An inactive start that finds the session expired removes both "_sid" and "_sno".
  EXPECT_FALSE(intProperty("_sid").has_value());
  EXPECT_FALSE(intProperty("_sno").has_value());
}

TEST_F(AutomaticEventsTest, ASessionStartedInTheBackgroundIsMarkedSo) {
  startEngine();
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"0", false}};
  // "1" allows the background mark and "0" withholds it. The clock advances 1801 s before each
  // pair, so the earlier session has expired.
  for (auto [allowed, marked] : cases) {
    useConfig(configWith(monitor_, {{kGWLSettingAppInBackgroundParameterEnabled, allowed}}));
    clock_->advance(1801);
    const size_t before = events("_s").size();
    onWorker([&] {
      // onQueue runs before the call, on the worker, as every worker-queue entry in this file
      // does.
      onQueue();
      measurement->automaticEvents()->reportSessionStartOnWorkerQueueWithTimestamp(clock_->now(), true);
    });
    const auto starts = events("_s");
    ASSERT_EQ(starts.size(), before + 1);
    EXPECT_EQ(at(starts.back(), "_aib"), marked ? Object(int64_t{1}) : Object());
    onWorker([&] {
      onQueue();
      measurement->automaticEvents()->reportSessionStartOnWorkerQueueWithTimestamp(clock_->now(), true);
    });
    // The same timestamp again falls within the session just started, so no "_s" is added.
    EXPECT_EQ(events("_s").size(), before + 1) << "no second session while the first is alive";
  }
}

TEST(SessionStartEvent, CarriesTheScreenOrTheBackgroundMark) {
  const GWLParameters screen{{"_si", GWLValue::initWithInt64(7)}, {"_sn", *GWLValue::initWithString("Sheet")}};
  // The session ID comes from the timestamp cut to whole seconds: 1700000000.75 gives 1700000000.
  auto foreground = GWLSessionStartEvent(GWLValue::initWithInt64(4), false, 1700000000.75, screen, GWLValueLimits{});
  ASSERT_TRUE(foreground);
  EXPECT_EQ(foreground->name(), "_s");
  EXPECT_EQ(foreground->origin(), "auto");
  EXPECT_EQ(foreground->timestamp(), 1700000000.75);
  EXPECT_EQ(foreground->parameters().at("_sid"), GWLValue::initWithInt64(1700000000));
  EXPECT_EQ(foreground->parameters().at("_sno"), GWLValue::initWithInt64(4));
  EXPECT_EQ(foreground->parameters().at("_si"), GWLValue::initWithInt64(7));
  EXPECT_EQ(foreground->parameters().count("_aib"), 0u);

  auto background = GWLSessionStartEvent(GWLValue::initWithInt64(4), true, 1700000000.75, screen, GWLValueLimits{});
  ASSERT_TRUE(background);
  EXPECT_EQ(background->parameters().at("_aib"), GWLValue::initWithInt64(1));
  // Background starts carry "_aib" 1 and drop the screen parameters that foreground starts copy.
  EXPECT_EQ(background->parameters().count("_si"), 0u);
}

TEST_F(AutomaticEventsTest, ASessionNumberOfZeroIsBackfilledFromTheSessionStarts) {
  startEngine([](GWLDatabase& database) {
    // A lifetime "_s" count of 5 with a stored session number of 0 makes the start backfill the
    // number to 5.
    ASSERT_TRUE(database.updateEventAggregates(GWLEventAggregates::initWithName("_s", 5, 0, 0, 0)));
  });
  EXPECT_EQ(settings_->sessionNumber(), 5);

  settings_->setSessionNumber(9);
  // A nonzero number (9) is left alone.
  onWorker([&] { onQueue(); measurement->sessions()->backfillSessionNumber(); });
  EXPECT_EQ(settings_->sessionNumber(), 9) << "only a number of 0 is backfilled";
}

TEST_F(AutomaticEventsTest, SessionPropertiesGoTogetherOrNotAtAll) {
  startEngine();
  onWorker([&] {
    auto db = measurement->database();
    for (const char* name : {"_sid", "_sno", "_se"}) {
      // All three session properties are written, so the removal has something to delete for each.
      ASSERT_TRUE(db->updateUserAttribute(GWLUserAttribute::initWithOrigin("auto", name, GWLValue::initWithInt64(1), 1)));
    }
    // Deleting "_sno" aborts. The removal runs as one transaction, so the earlier deletes are
    // undone too.
    ASSERT_TRUE(db->sqliteStore()->executeSQL(refusing("DELETE", "_sno")));
  });
  // The removal's report is never printed; the transaction's own failure report follows it.
  sampleOnlyTheNextReport();
  onWorker([&] { onQueue(); measurement->sessions()->removeSessionUserPropertiesOnWorkerQueue(); });
  EXPECT_TRUE(intProperty("_sid").has_value()) << "rolled back";
  EXPECT_TRUE(intProperty("_se").has_value());
  EXPECT_NE(lastSampledKey().find("Failed to remove session number user property on session expiration"),
            std::string::npos);

  // With the trigger dropped, the same removal deletes all three properties.
  onWorker([&] { ASSERT_TRUE(measurement->database()->sqliteStore()->executeSQL("DROP TRIGGER refuse_DELETE_sno")); });
  onWorker([&] { onQueue(); measurement->sessions()->removeSessionUserPropertiesOnWorkerQueue(); });
  for (const char* name : {"_sid", "_sno", "_se"}) EXPECT_FALSE(intProperty(name).has_value()) << name;
}

// ---------------------------------------------------------------------------
// Updates

TEST_F(AutomaticEventsTest, UpdatesAreReportedAtTheFirstStartAfterThem) {
  // A start of the app at this version on this system.
  auto startAt = [this](const char* appVersion, const char* systemVersion) {
    // Each start rebuilds the engine with the given app version and system version, so the stored
    // versions can be compared with the current ones.
    stopEngine();
    make(with([appVersion](Setup& setup) { setup.info[platform::kCFBundleShortVersionStringKey] = appVersion; }));
    analytics_->unsuspendOperationQueue();
    useEnvironment({}, {}, systemVersion);
    startEngine();
  };
  // The first start only records the versions. There is nothing earlier to report an update from.
  startAt("1.0", "16.4");
  EXPECT_TRUE(events("_au").empty());
  EXPECT_TRUE(events("_ou").empty());
  EXPECT_EQ(settings_->appVersion(), "1.0");
  EXPECT_EQ(settings_->osVersion(), "16.4");

  startAt("1.1", "17.0");
  ASSERT_EQ(events("_au").size(), 1u);
  // "_au" carries the previous app version and "_ou" the previous system version, both read from
  // the settings before they are overwritten.
  EXPECT_EQ(at(events("_au")[0], "_pv"), Object("1.0"));
  ASSERT_EQ(events("_ou").size(), 1u);
  EXPECT_EQ(at(events("_ou")[0], "_po"), Object("16.4"));

  // Unchanged versions report nothing more.
  startAt("1.1", "17.0");
  EXPECT_EQ(events("_au").size(), 1u) << "reported once";
  EXPECT_EQ(events("_ou").size(), 1u);
}

// ---------------------------------------------------------------------------
// The stored launch link

TEST_F(AutomaticEventsTest, TheStoredLaunchLinkBecomesTheFirstOpensCampaign) {
  struct Case {
    double age;
    bool expired;
  };
  // 604801 s is one second past seven days (604800 s), and makes the link expired. 3600 s keeps it
  // fresh.
  for (const Case& c : {Case{604801, true}, Case{3600, false}}) {
    SCOPED_TRACE(c.age);
    stopEngine();
    // Settings and fixture are rebuilt, and the database is reset in the start hook, so each case
    // begins as a first open without the previous case's rows.
    settings_->clearValues();
    make();
    analytics_->unsuspendOperationQueue();
    const double storedAt = clock_->now();
    GWLStoreDeepLink(*sharedDefaults, "tabulo://open?utm_source=news&utm_medium=email&utm_campaign=spring",
                     std::string("https://www.halcyra.com/search?q=sheets"), *clock_);
    clock_->advance(c.age);
    loadTimestamp = clock_->now();
    startEngine([](GWLDatabase& database) { ASSERT_TRUE(database.reset()); });

    // A campaign whose click time is only coarsely known is logged as expired.
    const auto campaigns = events(c.expired ? "_cmpx" : "_cmp");
    ASSERT_EQ(campaigns.size(), 1u);
    const Dictionary& campaign = campaigns[0];
    if (c.expired) {
      EXPECT_EQ(at(campaign, "source"), Object("(not set)"));
      EXPECT_EQ(at(campaign, "medium"), Object("(not set)"));
      EXPECT_EQ(at(campaign, "_cc"), Object(int64_t{1}));
      EXPECT_EQ(at(campaign, "campaign"), Object());
    } else {
      EXPECT_EQ(at(campaign, "source"), Object("news"));
      EXPECT_EQ(at(campaign, "_cc"),
                Object(static_cast<int64_t>(storedAt * 1000) / 3600000 * 3600000 - 3600000));
    }
    // The referrer reaches the campaign step only with a fresh link; a search site's makes it a search campaign.
    EXPECT_EQ(storedEvents(c.expired ? "_cmpx" : "_cmp")[0]->origin(), c.expired ? "auto" : "hs");
    // In both cases the click time is one millisecond before the load time, which puts it just
    // before the first open.
    EXPECT_EQ(at(campaign, "click_timestamp"), Object(static_cast<int64_t>(loadTimestamp * 1000) - 1));
    // The stored link, its time and its referrer are all removed after the report, whichever case
    // applied.
    for (const char* key : {kGWLStoredDeepLinkKey, kGWLStoredDeepLinkTimestampKey, kGWLStoredDeepLinkReferrerKey}) {
      EXPECT_FALSE(sharedDefaults->objectForKey(key).has_value()) << key;
    }
  }
}

// A reset's first open is stored under the consent the reset was asked for
// under, though the app changed it before the worker queue got to the reset;
// so is the stored launch link reported with it as its campaign.
TEST_F(AutomaticEventsTest, AResetsFirstOpenAndItsLaunchLinkAreStoredUnderTheResetsConsent) {
  startEngine();
  GWLStoreDeepLink(*sharedDefaults, "tabulo://open?utm_source=news&utm_medium=email&utm_campaign=spring",
                   std::nullopt, *clock_);
  // The snapshot is taken while both storages are granted, and the denial follows. The reset must
  // carry the snapshot, not the current state.
  consentState().setConsentSettings(Dictionary{{"ad_storage", "granted"}, {"analytics_storage", "granted"}});
  const auto askedUnder = consentState().snapshot();
  consentState().setConsentSettings(Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "denied"}});
  bool wiped = false;
  // A reset ticket is begun first; the reset call on the queue takes it together with the new app
  // instance ID.
  const GWLResetTicket ticket = measurement->resetProgress()->begin("NEWID").ticket;
  analytics_->queue()->sync([&] {
    wiped = measurement->resetAnalyticsDataWithAppInstanceID("NEWID", askedUnder, ticket) == GWLResetOutcome::kWiped;
  });
  ASSERT_TRUE(wiped);
  settleAll();

  // Keyed by event name, so for each name the last row read gives the metadata.
  std::map<std::string, std::shared_ptr<GWLPBMeasurementBundle>> metadata;
  onWorker([&] {
    platform::Error error;
    auto rows = measurement->database()->allRawEventsWithError(&error);
    ASSERT_TRUE(rows) << error.toString();
    for (const auto& row : *rows) {
      metadata[row->rawEvent()->name()] =
          measurement->database()->queryRawEventsMetadataWithFingerprint(row->metadataFingerprint());
    }
  });
  for (const char* name : {"_f", "_cmp"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(metadata[name]);
    // "G111" is the signal string both rows carry. It comes from the granted snapshot even though
    // denial was set before the reset ran.
    EXPECT_EQ(metadata[name]->consentSignals(), "G111");
    EXPECT_EQ(metadata[name]->appInstanceId(), "NEWID");
  }
  EXPECT_FALSE(sharedDefaults->objectForKey(kGWLStoredDeepLinkKey).has_value()) << "reported once";
}

// ---------------------------------------------------------------------------
// Ad personalisation

TEST_F(AutomaticEventsTest, TheAppsAdPersonalizationSettingBecomesNPA) {
  // A persisted setting of false is the only ad-personalisation input here, so "_npa" becomes 1
  // and consent follows it.
  settings_->setAllowPersonalizedAds(Object(false));
  startEngine();
  EXPECT_EQ(intProperty("_npa"), 1);
  EXPECT_EQ(consentState().adPersonalization(), false) << "no consent was set: the setting gives it";
  EXPECT_EQ(consentState().consentDiagnostics().back(), '5') << "from the persisted setting";

  // As in a new process whose app no longer sets anything: no consent.
  consentState().clearAllSettings();
  settings_->setAllowPersonalizedAds(Object());
  (void)codes();
  onWorker([&] { onQueue(); measurement->userProperties()->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  EXPECT_FALSE(intProperty("_npa").has_value());
  // With neither a setting nor a consent, the refresh removes "_npa" and prints exactly code
  // 23180.
  EXPECT_EQ(codes(), std::vector<int64_t>{23180});
}

TEST_F(AutomaticEventsTest, AnExistingConsentIsNotOverriddenByTheSetting) {
  // A granted consent together with an agreeing setting of true gives "_npa" 0, and the consent
  // stays as it was.
  consentState().setConsentSettings(Dictionary{{kGWLConsentTypeAdPersonalization, "granted"}});
  settings_->setAllowPersonalizedAds(Object(true));
  startEngine();
  EXPECT_EQ(intProperty("_npa"), 0);
  EXPECT_EQ(consentState().adPersonalization(), true);

  // An NPA of 1 disagrees with the granted consent, so the decider overwrites it with denied.
  measurement->consentDecider()->updateAdPersonalizationConsentFromNPAValue(1, measurement->persistedConfig());
  EXPECT_EQ(consentState().adPersonalization(), false) << "a disagreeing value replaces it";
}

TEST_F(AutomaticEventsTest, AConfigurationChangingAdPersonalizationAsksForAnNPARefresh) {
  startEngine();
  EXPECT_FALSE(measurement->operations().shouldUpdateNPAUserProperty());
  // These constants set the type and status numbers in the remote configuration's consent
  // defaults. The assertion below checks that they become the ad-personalisation type, denied.
  constexpr int32_t kAdPersonalizationType = 4;
  constexpr int32_t kDenied = 2;
  useConfig(configWith(monitor_, {}, {{kAdPersonalizationType, kDenied}}));
  onWorker([&] { measurement->consentDecider()->updateConsentSettingsUtilWithRemoteConfig(*measurement->remoteConfig()); });
  EXPECT_EQ(consentState().defaultSettings(),
            (Dictionary{{kGWLConsentTypeAdPersonalization, kGWLConsentStatusDenied}}));
  EXPECT_TRUE(measurement->operations().shouldUpdateNPAUserProperty());

  // The flag is cleared by hand, so the second identical update shows whether it would set the
  // flag again.
  measurement->operations().setShouldUpdateNPAUserProperty(false);
  onWorker([&] { measurement->consentDecider()->updateConsentSettingsUtilWithRemoteConfig(*measurement->remoteConfig()); });
  EXPECT_FALSE(measurement->operations().shouldUpdateNPAUserProperty()) << "the same defaults change nothing";
}

// ---------------------------------------------------------------------------
// The legacy click identifier, first-open time, file attributes

TEST_F(AutomaticEventsTest, TheLegacyClickIdentifierMovesIntoTheCampaignBuffer) {
  startEngine([](GWLDatabase& database) {
    // The property's set time, 1650000000.5 s, becomes the campaign timestamp in milliseconds,
    // 1650000000500.
    ASSERT_TRUE(database.updateUserAttribute(
        GWLUserAttribute::initWithOrigin("auto", "_hbraid", *GWLValue::initWithString("braid-1"), 1650000000.5)));
  });
  EXPECT_FALSE(property("_hbraid"));
  auto buffer = settings_->adCampaignInfoBuffer();
  ASSERT_TRUE(buffer && buffer->bytesValue());
  auto info = GWLPBAdCampaignInfo::initWithBuffer(*buffer->bytesValue());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->hbraid(), "braid-1");
  EXPECT_EQ(info->campaignTimestamp(), 1650000000500);
}

TEST_F(AutomaticEventsTest, AStoredCampaignBufferIsKept) {
  auto stored = GWLPBAdCampaignInfo::initWithMessageInfo();
  stored->setHclid("click");
  // A buffer already stored takes priority: the legacy value is not merged into it, but the
  // property is deleted all the same.
  settings_->setAdCampaignInfoBuffer(Object(*stored->protoBuffer()));
  startEngine([](GWLDatabase& database) {
    ASSERT_TRUE(database.updateUserAttribute(
        GWLUserAttribute::initWithOrigin("auto", "_hbraid", *GWLValue::initWithString("braid-1"), 1)));
  });
  auto info = GWLPBAdCampaignInfo::initWithBuffer(*settings_->adCampaignInfoBuffer()->bytesValue());
  EXPECT_EQ(info->hclid(), "click");
  EXPECT_FALSE(info->hasHbraid());
  EXPECT_FALSE(property("_hbraid")) << "the legacy property goes either way";
}

TEST_F(AutomaticEventsTest, TheFirstOpenTimestampIsThatOfFOTElseTheEarliestProperty) {
  loadTimestamp = kTwentyPastTen;
  startEngine();
  double answer = 0;
  // The answer is the last-set time of "_fot" (the load time), not its rounded hour value.
  onWorker([&] { answer = measurement->automaticEvents()->firstOpenTimestamp(); });
  EXPECT_EQ(answer, kTwentyPastTen);

  onWorker([&] {
    auto db = measurement->database();
    ASSERT_TRUE(db->deleteUserAttributeWithName("_fot"));
    // With "_fot" deleted, the earliest set time among the remaining properties is used. The
    // properties from the start were set at the load time, so "early" at 5 s wins.
    ASSERT_TRUE(db->updateUserAttribute(GWLUserAttribute::initWithOrigin("app", "early", GWLValue::initWithInt64(1), 5)));
    answer = measurement->automaticEvents()->firstOpenTimestamp();
  });
  EXPECT_EQ(answer, 5);

  onWorker([&] {
    // With no properties at all, the answer is 0 and a report is sampled.
    ASSERT_TRUE(measurement->database()->sqliteStore()->executeSQL("DELETE FROM user_attributes"));
    answer = measurement->automaticEvents()->firstOpenTimestamp();
  });
  EXPECT_EQ(answer, 0);
  EXPECT_NE(lastSampledKey().find("Cannot extract first open timestamp"), std::string::npos);
}

TEST_F(AutomaticEventsTest, FileAttributesAnswerForFilesThatExist) {
  startEngine();
  const auto file = app_.path() / "attributes.txt";
  // Five bytes are written, so the reported size is 5.
  std::ofstream(file) << "12345";
  auto attributes = measurement->automaticEvents()->fileAttributesForPath(file.string());
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->at("NSFileSize"), Object(int64_t{5}));
  EXPECT_EQ(attributes->at("NSFileType"), Object("NSFileTypeRegular"));
  EXPECT_TRUE(attributes->at("NSFileModificationDate").isDate());

  EXPECT_FALSE(measurement->automaticEvents()->fileAttributesForPath(""));
  // An empty path and a missing file both give no attributes; the missing one samples a report.
  EXPECT_FALSE(measurement->automaticEvents()->fileAttributesForPath((app_.path() / "missing").string()));
  EXPECT_NE(lastSampledKey().find("Unable to read attributes of path"), std::string::npos);
}

}  // namespace
}  // namespace measurement_test
