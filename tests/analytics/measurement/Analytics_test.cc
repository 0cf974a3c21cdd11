/*
 * Exercises the measurement entry class through the EntryClassTest fixture. Each test calls
 * make(), optionally customised through with(), then start(), and checks the recording engine,
 * settings, screen and purchase reporters, and the codes that were printed or sampled. Calls made
 * before start() wait on the operation queue and reach the engine only after start() has made it,
 * so most checks follow settle(). codes() is called once to drop what was printed earlier, so the
 * next codes() holds only what the step under test printed. The reset tests also drive
 * GWLResetProgress by hand and inject file-system faults through platform hooks, which are cleared
 * right after the call they target.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>

#include "EntryClassTestSupport.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/measurement/GWLLibraryLoad.h"
#include "analytics/measurement/state/GWLResetProgress.h"
#include "tests/analytics/measurement/state/ResetProgressTestPeer.h"
#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "tests/analytics/measurement/state/RecordingResetSteps.h"
#include "platform/storage/AtomicFile.h"
#include "platform/storage/PropertyList.h"
#include "platform/text/Utf8.h"

namespace measurement_test {
namespace {

using platform::Array;
using platform::Dictionary;
using platform::Object;

// Builds the expected engine call text for a setUserData call, describing the dictionary through
// Object, for comparison with entries of engine_->calls().
std::string userDataCall(const Dictionary& data) { return "setUserData " + Object(data).description(); }

// A minimal property-list service file with a single app ID string; the passing gate case that
// carries it still expects the engine's appID "1:123:ios:abc", so the file's own ID never reaches
// the engine here.
const std::string kServiceFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>HALCYRA_APP_ID</key>"
    "<string>1:1:ios:1</string></dict></plist>\n";

// ---------------------------------------------------------------------------
// Start

TEST_F(EntryClassTest, TheStartGateRefusesOrDefers) {
  // Each case picks the component classes that exist, the start origin and whether the service
  // file is present; a nonzero code must be printed, and then no engine is made and the operation
  // queue stays suspended.
  struct Case {
    std::vector<std::string> components;
    std::string origin;
    bool serviceFile;
    int64_t code;  // 0: passes
  } cases[] = {
      {{"CVNADatabase", "CVNAnalytics"}, "cz", false, 25029},
      {{"CVNADatabase"}, "app", false, 25029},
      {{"CVNAnalytics"}, "app", false, 25026},
      {{"CVNAnalytics"}, "cz", true, 0},  // the public class is there: the service file does not matter
      {{}, "cz", true, 25027},
      {{}, "app", false, 0},
  };
  for (const auto& c : cases) {
    // Labels failures with the origin and the first component, so cases with equal origins can be
    // told apart.
    SCOPED_TRACE(c.origin + (c.components.empty() ? "" : " " + c.components.front()));
    // A fresh fixture per case, so one case's printed codes, queue state and engine cannot leak
    // into the next.
    make(with([&](Setup& s) { s.serviceFile = c.serviceFile ? std::optional<std::string>(kServiceFile) : std::nullopt; s.components = c.components; }));
    // Drops the codes printed while the fixture was built, so printed holds only what start()
    // emitted.
    codes();
    start({{kGWLStartOptionLogTag, "<Test>"}}, c.origin);
    const auto printed = codes();
    if (c.code) {
      EXPECT_TRUE(contains(printed, c.code));
      // A refused start makes no engine and leaves calls held on the suspended operation queue,
      // which is what lets a later start deliver them.
      EXPECT_TRUE(made().empty());
      EXPECT_TRUE(analytics_->operationQueue()->isSuspended());
    } else {
      // A passing start must print none of the three gate codes, make exactly one engine and
      // resume the operation queue.
      EXPECT_FALSE(contains(printed, 25026) || contains(printed, 25027) || contains(printed, 25029));
      ASSERT_EQ(made().size(), 1u);
      EXPECT_EQ(made()[0].appID, "1:123:ios:abc");
      EXPECT_EQ(made()[0].entry.lock(), analytics_);  // the engine reaches the entry class that started it
      EXPECT_FALSE(analytics_->operationQueue()->isSuspended());
    }
    // Cleared so the size check of the next case counts only the engine that case made.
    made_.clear();
  }
}

TEST_F(EntryClassTest, AStartStoppedAtTheGateLeavesTheStartForALaterOne) {
  // Only CVNAnalytics is present, so origin "app" is refused (code 25026 in the table above); the
  // event logged first is held, not dropped.
  make(with([&](Setup& s) { s.components = {"CVNAnalytics"}; }));
  analytics_->logEventWithName("held", Dictionary{});
  start({{kGWLStartOptionLogTag, "<Test>"}}, "app");
  EXPECT_TRUE(made().empty());
  EXPECT_TRUE(engine_->events().empty());

  // The same instance then passes with origin "cz", and the event held since before the refused
  // start reaches the engine.
  start({{kGWLStartOptionLogTag, "<Test>"}}, "cz");
  ASSERT_EQ(made().size(), 1u);
  EXPECT_EQ(identity_->appIDFromQRX(), "1:123:ios:abc");  // "cz" keeps the platform app ID
  EXPECT_EQ(identifiers_->origin(), "cz");
  ASSERT_EQ(engine_->events().size(), 1u);
  EXPECT_EQ(engine_->events()[0].name, "held");
}

TEST_F(EntryClassTest, ALaterStartChangesOnlyTheLogTag) {
  make();
  // The first start fixes the app ID; the second, with "app-2", only replaces the log tag, so
  // made() keeps one engine built with "app-1".
  start({{kGWLStartOptionLogTag, "<One>"}}, "cz", "app-1");
  start({{kGWLStartOptionLogTag, "<Two>"}}, "cz", "app-2");
  EXPECT_EQ(monitor_->logTag(), "<Two>");
  ASSERT_EQ(made().size(), 1u);
  EXPECT_EQ(made()[0].appID, "app-1");
  EXPECT_EQ(identity_->appIDFromQRX(), "app-1");

  // Neither an empty string nor a non-string tag replaces the current one; each only feeds the
  // health sample.
  for (const Object& tag : {Object(""), Object(7)}) {
    start({{kGWLStartOptionLogTag, tag}});
    EXPECT_EQ(sampled(), kGWLInvalidLogTagReport.message);  // level 2: sampled, never printed
    EXPECT_EQ(monitor_->logTag(), "<Two>");
  }
  // Options with no log tag at all still make no second engine.
  start({{"other", 1}});
  EXPECT_EQ(sampled(), kGWLInvalidLogTagReport.message);
  EXPECT_EQ(made().size(), 1u);
}

TEST_F(EntryClassTest, StartOptionsAreReadOnceAndTheWillStartNotificationPosted) {
  make();
  // Counts posts of the will-start notification, whose userInfo must be empty.
  int willStart = 0;
  auto observer = center_->addObserver(kGWLWillStartNotification, nullptr, [&](const platform::Notification& n) {
    EXPECT_TRUE(n.userInfo.empty());
    ++willStart;
  });
  // Set before start so the engine start() builds answers that collection was off at
  // initialization.
  engine_->updateAnswers([](auto& a) { a.wasEnabledDuringInitialization = false; });
  start({{kGWLStartOptionLogTag, "<Test>"},
         {kGWLStartOptionCollectionEnabled, false},
         {kGWLStartOptionCollectionDeactivated, 1},
         {"ad_storage", "denied"},
         {"analytics_storage", "granted"}});
  // A second start posts nothing and reads none of its options: made()[0] keeps collection
  // disabled and willStart stays 1.
  start({{kGWLStartOptionCollectionEnabled, true}});
  EXPECT_EQ(willStart, 1);
  ASSERT_EQ(made().size(), 1u);
  EXPECT_FALSE(made()[0].isAnalyticsCollectionEnabled);
  EXPECT_TRUE(made()[0].isAnalyticsCollectionDeactivated);
  // No safelist option was given, so the engine gets std::nullopt, not an empty list.
  EXPECT_FALSE(made()[0].safelistedEvents.has_value());
  EXPECT_TRUE(analytics_->collectionDeactivated());
  EXPECT_FALSE(analytics_->collectionEnabled());  // the engine's answer
  // Only the consent keys among the options reach the first-party start consent; the library's own
  // option keys are left out.
  EXPECT_EQ(analytics_->consent()->consentSettings1PStart(),
            (Dictionary{{"ad_storage", "denied"}, {"analytics_storage", "granted"}}));
  EXPECT_FALSE(swizzler_->isProxyInstalled());  // deactivated: no app-delegate proxy
}

TEST_F(EntryClassTest, TheSafelistMustBeAnArrayOfInternalEventNames) {
  // value is the safelist option as given; a nonzero code must be printed; safelist is what the
  // engine receives.
  struct Case {
    Object value;
    int64_t code;
    std::optional<std::vector<std::string>> safelist;
  } cases[] = {
      {Object("_e"), 25034, std::nullopt},
      {Object(Array{"_e", "bad name"}), 25035, std::nullopt},
      {Object(Array{"_e", 5}), 25035, std::nullopt},
      {Object(Array{"_e", "purchase"}), 0, std::vector<std::string>{"_e", "purchase"}},
      {Object(Array{}), 0, std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.description());
    make();
    codes();
    start({{kGWLStartOptionLogTag, "<Test>"}, {kGWLStartOptionSafelistedEvents, c.value}});
    if (c.code) {
      EXPECT_TRUE(contains(codes(), c.code));
    }
    // Every case, valid or not, makes one engine; the second and third cases show that one bad
    // element discards the whole list, while the empty array is kept as an empty list, unlike
    // std::nullopt.
    ASSERT_EQ(made().size(), 1u);
    EXPECT_EQ(made()[0].safelistedEvents, c.safelist);
    made_.clear();
  }
}

TEST_F(EntryClassTest, TheTagManagerIsStartedWhenItCanBe) {
  int started = 0;
  // The tag manager's initialize method is found and called exactly once during start.
  make(with([&](Setup& s) { s.tagManagerMethods = {{kGWLTagManagerInitializeMethod, [&] { ++started; }}}; s.withTagManager = true; }));
  start();
  EXPECT_EQ(started, 1);

  // With the method entry present but holding an empty function, start cannot call it and samples
  // a report instead.
  make(with([&](Setup& s) { s.tagManagerMethods = {{kGWLTagManagerInitializeMethod, {}}}; s.withTagManager = true; }));
  start();
  EXPECT_EQ(sampled(), kGWLTagManagerWithoutInitializerReport.message);
}

TEST_F(EntryClassTest, TheLoadTimestampIsTheLibrarysLoadTime) {
  // The load time is process-wide, so it is cleared before and after the test; otherwise an
  // earlier GWLLibraryLoad call would win the first-call rule checked below.
  GWLLibraryLoadResetForTesting();
  auto early = std::make_shared<platform::ManualClock>(1000.0);
  GWLLibraryLoad(early);
  GWLLibraryLoad(std::make_shared<platform::ManualClock>(2000.0));  // only the first call counts
  EXPECT_EQ(GWLLibraryLoadTimestamp(), 1000.0);
  make();
  // A new entry class takes the library load time; setLoadTimestamp then overrides it for this
  // instance only.
  EXPECT_EQ(analytics_->loadTimestamp(), 1000.0);
  analytics_->setLoadTimestamp(1500.0);
  EXPECT_EQ(analytics_->loadTimestamp(), 1500.0);
  GWLLibraryLoadResetForTesting();
}

// ---------------------------------------------------------------------------
// Events

TEST_F(EntryClassTest, EventsBeforeStartKeepTheirCallTimesAndArriveInOrderAfterTheEngineStart) {
  make();
  // Nothing has started, so each call keeps its own call time: event i is stamped t0 + i, e.g.
  // event_3 gets t0 + 3 although it reaches the engine only after start().
  const double t0 = clock_->now();
  for (int i = 0; i < 5; ++i) {
    // Three threads take turns; the clock moves a second between calls.
    std::thread([&, i] { analytics_->logEventWithName("event_" + std::to_string(i), Dictionary{{"i", i}}); }).join();
    clock_->advance(1);
  }
  settle();
  // Five held operations, one per logEventWithName call, and nothing yet in the engine.
  EXPECT_EQ(analytics_->operationQueue()->operationCount(), 5u);
  EXPECT_TRUE(engine_->events().empty());

  start();
  const auto events = engine_->events();
  ASSERT_EQ(events.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(events[i].name, "event_" + std::to_string(i));
    EXPECT_EQ(events[i].timestamp, t0 + i);
    EXPECT_EQ(events[i].origin, "app");
    EXPECT_TRUE(events[i].isPublicEvent);
    EXPECT_TRUE(events[i].enabled);  // the collection flag once the engine was made
    EXPECT_EQ(plain(events[i].parameters), (Dictionary{{"i", i}}));
  }
}

// A clock that moves a millisecond at every reading.
class TickingClock : public platform::ManualClock {
 public:
  // Each reading returns a new time: reading n (counted from 0) is 1'700'000'000 + n/1000, so the
  // third reading gives 1'700'000'000.002. fetch_add keeps concurrent readings distinct, and the
  // counter is mutable because now() is const.
  double now() const override { return 1'700'000'000.0 + 0.001 * static_cast<double>(ticks_.fetch_add(1)); }

 private:
  // Starts at 0, so the first reading is exactly 1'700'000'000.
  mutable std::atomic<int64_t> ticks_{0};
};

TEST_F(EntryClassTest, EventsFromManyThreadsReachTheEngineInTimestampOrder) {
  // Every event time comes from the ticking clock, so no two events share one; 4 threads of 50
  // events give the 200 checked below.
  make(with([&](Setup& s) { s.clock = std::make_shared<TickingClock>(); }));
  start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) analytics_->logEventWithName("thread_" + std::to_string(t), Dictionary{{"i", i}});
    });
  }
  for (auto& thread : threads) thread.join();
  settle();
  const auto events = engine_->events();
  ASSERT_EQ(events.size(), 200u);
  // Strictly rising timestamps show that the engine receives events in the order their times were
  // taken, although four threads raced.
  for (size_t i = 1; i < events.size(); ++i) EXPECT_LT(events[i - 1].timestamp, events[i].timestamp);
}

TEST_F(EntryClassTest, ScreenViewsGoToTheReporterAndEventsCarryTheCurrentScreen) {
  make();
  // Sets the screen that events logged from now on copy into their added screen parameters.
  screens_->setCurrent({{"_si", GWLValue::initWithInt64(7)}, {"_sn", *GWLValue::initWithString("Menu")}});
  analytics_->logEventWithName("screen_view", Dictionary{{"screen_name", "Editor"}});
  // A screen_view goes straight to the screen reporter with its parameters and the current time,
  // so it neither waits for start() nor shows up among the engine's events.
  EXPECT_EQ(analytics_->operationQueue()->operationCount(), 0u);  // never through the queues
  ASSERT_EQ(screens_->tracked().size(), 1u);
  EXPECT_EQ(plain(screens_->tracked()[0].first), (Dictionary{{"screen_name", "Editor"}}));
  EXPECT_EQ(screens_->tracked()[0].second, clock_->now());

  // These and the two events below are all logged before start; each takes the screen current at
  // its call, not at delivery.
  analytics_->logEventWithName("plain", Dictionary{});
  analytics_->logEventWithName("own_screen", Dictionary{{"_sc", "Mine"}});
  analytics_->logEventWithName("same_screen", Dictionary{});
  // Events logged after the screen changed carry the new one, and those
  // logged before keep theirs.
  screens_->setCurrent({{"_si", GWLValue::initWithInt64(8)}});
  analytics_->logEventWithName("next_screen", Dictionary{});
  screens_->setCurrent({});
  analytics_->logEventWithName("no_screen", Dictionary{});
  start();
  const auto events = engine_->events();
  // Five events: the screen_view is not among them.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(plain(events[0].addedScreenParameters), (Dictionary{{"_si", 7}, {"_sn", "Menu"}}));
  EXPECT_FALSE(events[1].addedScreenParameters.has_value());  // the event names its own screen
  EXPECT_EQ(plain(events[2].addedScreenParameters), (Dictionary{{"_si", 7}, {"_sn", "Menu"}}));
  EXPECT_EQ(plain(events[3].addedScreenParameters), (Dictionary{{"_si", 8}}));
  // An empty current screen still adds an empty dictionary, unlike events[1], which adds nothing.
  EXPECT_EQ(plain(events[4].addedScreenParameters), Dictionary{});
}

TEST_F(EntryClassTest, RefusedEventNamesBecomeErrorEvents) {
  make();
  start();
  // One character longer than the 40 the error event keeps; the expected _ev below is those 40 'a'
  // followed by "...".
  const std::string longName(41, 'a');
  analytics_->logEventWithName("corvane_thing", Dictionary{});
  analytics_->logEventWithName(longName, Dictionary{});
  analytics_->logEventWithName("", Dictionary{});
  settle();
  EXPECT_EQ(errorEvents(), (std::vector<Dictionary>{{{"_err", 13}, {"_ev", "corvane_thing"}},
                                                     {{"_err", 2}, {"_ev", std::string(40, 'a') + "..."}},
                                                     {{"_err", 2}, {"_ev", ""}}}));
  EXPECT_EQ(engine_->events().size(), 3u);  // only the error events
}

TEST_F(EntryClassTest, InternalEventsSkipTheNameCheckAndForwardedEventsCarryTheirScreen) {
  make();
  start();
  // Logged as internal with the auto origin, so the underscore name is not refused and the event
  // is not public.
  analytics_->logInternalEventWithOrigin("auto", "_s", GWLRawParameters{{"_sid", GWLValue::initWithInt64(5)}});
  analytics_->logInternalEventWithOrigin("auto", "_vs", 123.0, GWLRawParameters{});
  // A forwarded event with an explicit timestamp of 456; its _sn parameter is moved out of the
  // parameters into addedScreenParameters, leaving only k.
  analytics_->logEventWithOrigin("gtm+kxw", false, "fwd", GWLRawParameters{{"_sn", Object("S")}, {"k", Object(1)}},
                                 456.0, false, true);
  settle();
  const auto events = engine_->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_FALSE(events[0].isPublicEvent);
  EXPECT_EQ(events[1].timestamp, 123.0);
  EXPECT_EQ(events[2].timestamp, 456.0);
  EXPECT_TRUE(events[2].ignoreInterceptor);
  EXPECT_EQ(plain(events[2].parameters), (Dictionary{{"k", 1}}));
  EXPECT_EQ(plain(events[2].addedScreenParameters), (Dictionary{{"_sn", "S"}}));
}

TEST_F(EntryClassTest, AdEventIDTextBecomesAnInteger) {
  // origin and text of the _aeid parameter, the value the engine must receive, and whether the
  // not-a-number report is sampled.
  struct Case {
    std::string origin;
    std::string text;
    Object expected;
    bool reported;
  } cases[] = {
      {"gw", "123", Object(123), false},
      {"gw", "-42", Object(-42), false},
      {"gw", "99999999999999999999", Object(std::numeric_limits<int64_t>::max()), false},
      {"gw", "-99999999999999999999", Object(std::numeric_limits<int64_t>::min()), false},
      {"auto", "123", Object("123"), false},
      {"gw", "12a", Object("12a"), true},  // last: its report stays the last sampled one
  };
  // The 20-digit texts overflow int64 and are clamped to its max and min; with origin "auto"
  // nothing is converted; "12a" stays text and is reported.
  make();
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.text);
    // Counting the events first lets each case check exactly one new event in the engine it shares
    // with the other cases.
    const size_t before = engine_->events().size();
    analytics_->logInternalEventConvertingAdEventID(c.origin, "_xa", GWLRawParameters{{"_aeid", Object(c.text)}});
    settle();
    const auto events = engine_->events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(plain(events.back().parameters).at("_aeid"), c.expected);
    // No earlier case may have sampled that report; since "12a" comes last, it is the only case
    // expected to match.
    EXPECT_EQ(sampled() == kGWLAdEventIDNotNumberReport.message, c.reported);
  }
}

TEST_F(EntryClassTest, CallerTextThatIsNotUTF8IsReplaced) {
  make();
  start();
  // Invalid bytes in the event name, a parameter key, a nested array string and a nested
  // dictionary key must all be replaced.
  analytics_->logInternalEventWithOrigin(
      "auto", "_x\xC0", GWLRawParameters{{"k\xFF", Object(Array{Object("v\xFE"), Object(Dictionary{{"n\xFF", 1}})})}});
  // Two names that read the same once cleaned: the first in name order is kept.
  analytics_->logEventWithName("twice", GWLRawParameters{{"k\xFF", Object(1)}, {"k\xFE", Object(2)}});
  analytics_->setUserPropertyString(Object("v\xFF"), "prop");
  analytics_->setDefaultEventParameters(Dictionary{{"d\xFF", "x\xFF"}});
  settle();
  // The three-byte sequence every invalid byte above is expected to become.
  const std::string r = "\xEF\xBF\xBD";
  const auto events = engine_->events();
  // Two events only: the user property and default parameters reach the engine as calls, not
  // events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "_x" + r);
  EXPECT_EQ(plain(events[0].parameters),
            (Dictionary{{"k" + r, Array{Object("v" + r), Object(Dictionary{{"n" + r, 1}})}}}));
  // Keys "k\xFE" and "k\xFF" both clean to "k" + r; as 0xFE sorts before 0xFF, the value 2 is kept
  // and 1 is dropped.
  EXPECT_EQ(plain(events[1].parameters), (Dictionary{{"k" + r, 2}}));
  EXPECT_TRUE(contains(engine_->calls(), "setUserAttribute prop=v" + r + " (app)"));
  EXPECT_TRUE(contains(engine_->calls(), "setDefaultEventParameters " + Object(Dictionary{{"d" + r, "x" + r}}).description()));
}

// ---------------------------------------------------------------------------
// User properties

TEST_F(EntryClassTest, UserPropertiesAreCheckedOnTheCallersThread) {
  make();
  start();
  codes();
  // A 32-character origin is accepted and shows up as the origin of the engine call below; the
  // 33-character one is refused.
  analytics_->setInternalUserProperty(Object("v"), "prop", std::string(32, 'o'));
  analytics_->setInternalUserProperty(Object("v"), "prop2", std::string(33, 'o'));
  // Read without settle: the origin check has already run on the caller's thread when the call
  // returns.
  EXPECT_EQ(sampled(), kGWLInvalidPropertyOriginReport.message);
  // An empty origin leads to no engine call and no error event.
  analytics_->setInternalUserProperty(Object("v"), "prop3", "");
  analytics_->setUserPropertyString(Object(5), "p");
  analytics_->setUserID(Object(5));
  analytics_->setUserPropertyString(Object("v"), "corvane_p");    // reserved: 15
  analytics_->setUserPropertyString(Object("v"), "1abc");         // invalid: 6
  analytics_->setUserPropertyString(Object(std::string(37, 'x')), "long");  // too long: 7
  analytics_->setInternalUserProperty(Object("v"), "bad name", "app");      // invalid internal name: 6
  // Numbers reach the engine with the auto origin; true is passed on as 1, while text is not a
  // number and yields nothing.
  analytics_->setUserAttributeNumber(Object(2.5), "score");
  analytics_->setUserAttributeNumber(Object(true), "flag");
  analytics_->setUserAttributeNumber(Object("x"), "text");  // not a number: nothing
  // Setting the user ID writes _id, and a nil user ID removes it; a nil value for a named property
  // removes that property.
  analytics_->setUserID(Object("u1"));
  analytics_->setUserID(Object());
  analytics_->setUserPropertyString(Object(), "gone");
  analytics_->removeUserAttributeForName("_internal");  // not a public name: nothing
  settle();
  // The entry class prints only these two codes for all the wrong calls above; the name and length
  // problems become error events instead.
  EXPECT_EQ(entryCodes(), (std::vector<int64_t>{25003, 25004}));
  // _el carries the length of the refused value, 37 characters.
  EXPECT_EQ(errorEvents(), (std::vector<Dictionary>{{{"_err", 15}, {"_ev", "corvane_p"}},
                                                     {{"_err", 6}, {"_ev", "1abc"}},
                                                     {{"_err", 7}, {"_ev", "long"}, {"_el", 37}},
                                                     {{"_err", 6}, {"_ev", "bad name"}}}));
  EXPECT_EQ(engine_->calls(), (std::vector<std::string>{"setUserAttribute prop=v (" + std::string(32, 'o') + ")",
                                                        "setUserAttribute score=2.5 (auto)",
                                                        "setUserAttribute flag=1 (auto)",
                                                        "setUserAttribute _id=u1 (app)",
                                                        "removeUserAttribute _id",
                                                        "removeUserAttribute _lair",
                                                        "removeUserAttribute gone"}));
}

TEST_F(EntryClassTest, AllowPersonalizedAdsIsKeptAndDecidesNPA) {
  make();
  // The engine answers that ad personalisation should be disabled, so the stored "NO" becomes
  // _npa=1.
  engine_->updateAnswers([](auto& a) { a.shouldDisableAdPersonalization = true; });
  start();
  // The value is kept in the settings as a boolean, "NO" becoming false, besides reaching the
  // engine.
  analytics_->setUserPropertyString(Object("NO"), kGWLAllowPersonalizedAdsProperty);
  settle();
  EXPECT_EQ(settings_->allowPersonalizedAds(), Object(false));
  EXPECT_EQ(engine_->calls(), std::vector<std::string>{"setUserAttribute _npa=1 (auto)"});

  // Nil clears the setting and an ad-personalisation consent; no decision removes "_npa".
  consentState().setConsentSettings(Dictionary{{"ad_personalization", "granted"}});
  // Back to the default answers, under which nil leads to removal of _npa.
  engine_->updateAnswers([](auto& a) { a = RecordingAnalyticsEngine::Answers(); });
  analytics_->setUserPropertyString(Object(), kGWLAllowPersonalizedAdsProperty);
  settle();
  EXPECT_FALSE(settings_->allowPersonalizedAds().has_value());
  EXPECT_FALSE(consentState().adPersonalization().has_value());
  EXPECT_EQ(engine_->calls().back(), "removeUserAttribute _npa");

  analytics_->setUserPropertyString(Object(Array{}), kGWLAllowPersonalizedAdsProperty);  // no boolean in it
  // Checked on the caller's thread: the code is printed without settle.
  EXPECT_TRUE(contains(codes(), 25003));
}

TEST_F(EntryClassTest, AllowPersonalizedAdsWhileCollectionIsOffIsStillStored) {
  make();
  engine_->updateAnswers([](auto& a) { a.wasEnabledDuringInitialization = false; a.shouldDisableAdPersonalization = true; });
  start();
  codes();
  // With collection off, "YES" is still stored as true, but the engine gets no call and 25033 is
  // printed.
  analytics_->setUserPropertyString(Object("YES"), kGWLAllowPersonalizedAdsProperty);
  settle();
  EXPECT_EQ(codes(), std::vector<int64_t>{25033});
  EXPECT_EQ(settings_->allowPersonalizedAds(), Object(true));
  EXPECT_TRUE(engine_->calls().empty());
}

TEST_F(EntryClassTest, TheConsentUnitHandsItsEffectsToTheEntryClass) {
  make();
  start();
  // Denying ad personalisation through the consent unit stores allowPersonalizedAds as false in
  // the entry class's settings.
  analytics_->consent()->setConsent(Dictionary{{"ad_personalization", "denied"}});
  // The consent sink's internal event reaches the engine as a non-public event with its parameters
  // unchanged.
  analytics_->consentSink()->logInternalEvent("auto", "_tcf", Dictionary{{"_tcfd", "abc"}});
  settle();
  EXPECT_EQ(settings_->allowPersonalizedAds(), Object(false));  // "allow_personalized_ads" = "NO"
  ASSERT_EQ(engine_->events().size(), 1u);
  EXPECT_EQ(engine_->events()[0].name, "_tcf");
  EXPECT_FALSE(engine_->events()[0].isPublicEvent);
  EXPECT_EQ(plain(engine_->events()[0].parameters), (Dictionary{{"_tcfd", "abc"}}));
}

// ---------------------------------------------------------------------------
// Collection, sessions, reset

TEST_F(EntryClassTest, EnablingWhileDeactivatedPersistsButIsIgnored) {
  make();
  // Collection off at initialization and deactivated at start, so enabling must not switch it on.
  engine_->updateAnswers([](auto& a) { a.wasEnabledDuringInitialization = false; });
  start({{kGWLStartOptionCollectionDeactivated, true}});
  // The second argument asks for persistence; the state is written synchronously, as the check
  // before settle shows.
  analytics_->setAnalyticsEnabled(true, true);
  EXPECT_EQ(settings_->measurementEnabledState(), 1) << "stored when the call returns";
  settle();
  EXPECT_EQ(settings_->measurementEnabledState(), 1);
  EXPECT_FALSE(analytics_->collectionEnabled());
  EXPECT_TRUE(engine_->calls().empty());

  // A persisted disable moves the stored state from 1 to 2 and reaches the engine as setEnabled 0;
  // the unpersisted enable after it changes neither.
  analytics_->setAnalyticsEnabled(false, true);
  analytics_->setAnalyticsEnabled(true);  // not persisted
  settle();
  EXPECT_EQ(settings_->measurementEnabledState(), 2);
  EXPECT_EQ(engine_->calls(), std::vector<std::string>{"setEnabled 0"});
}

TEST_F(EntryClassTest, TheConfigurationObjectSwitchesCollection) {
  make();
  engine_->updateAnswers([](auto& a) { a.wasEnabledDuringInitialization = false; });
  // Any shared object can be the sender; only posts whose sender is this same object are observed.
  auto configuration = std::make_shared<int>(0);
  start({{kGWLStartOptionLogTag, "<Test>"}}, "cz", "app", configuration);
  center_->post(kGWLConfigurationSetEnabledNotification, {{kGWLConfigurationSetEnabledNotification, true}},
                configuration);
  center_->post(kGWLConfigurationSetEnabledNotification, {{kGWLConfigurationSetEnabledNotification, false}},
                std::make_shared<int>(0));  // another sender: not observed
  settle();
  EXPECT_TRUE(analytics_->collectionEnabled());
  EXPECT_EQ(engine_->calls(), std::vector<std::string>{"setEnabled 1"});
  EXPECT_EQ(settings_->measurementEnabledState(), 0);  // not persisted

  codes();
  // A string instead of a boolean is refused with 25000, printed at once.
  center_->post(kGWLConfigurationSetEnabledNotification, {{kGWLConfigurationSetEnabledNotification, "NO"}},
                configuration);
  EXPECT_EQ(codes(), std::vector<int64_t>{25000});
  analytics_->observeNotificationsForAnalyticsConfiguration(nullptr);  // stops observing
  center_->post(kGWLConfigurationSetEnabledNotification, {{kGWLConfigurationSetEnabledNotification, false}},
                configuration);
  settle();
  // After observation stops, the false post makes no second call, so setEnabled 1 stays the only
  // engine call.
  EXPECT_EQ(engine_->calls().size(), 1u);
}

TEST_F(EntryClassTest, SessionTimeoutGoesToTheEngineOnceItIsUpElseToTheSettings) {
  make();
  codes();
  // Kept in the settings as a double while no engine exists.
  analytics_->setSessionTimeoutInterval(30);  // no engine yet
  settle();
  EXPECT_EQ(settings_->sessionTimeoutValue(), Object(30.0));
  // A negative and a NaN interval are both refused; these two calls print the three codes checked
  // below, and the stored 30 stays.
  for (double bad : {-1.0, std::nan("")}) {
    analytics_->setSessionTimeoutInterval(bad);
    settle();
  }
  EXPECT_EQ(codes(), (std::vector<int64_t>{25059, 25060, 25060}));
  EXPECT_EQ(settings_->sessionTimeoutValue(), Object(30.0));

  // The engine exists but reports its components as not initialized, so 40 still goes to the
  // settings.
  engine_->updateAnswers([](auto& a) { a.didInitializeComponents = false; });
  start();
  analytics_->setSessionTimeoutInterval(40);  // the engine exists but is not up
  settle();
  EXPECT_EQ(settings_->sessionTimeoutValue(), Object(40.0));
  // Once the engine reports itself up, 45 is handed to it as sessionTimeout 45.
  engine_->updateAnswers([](auto& a) { a = RecordingAnalyticsEngine::Answers(); });
  analytics_->setSessionTimeoutInterval(45);
  settle();
  EXPECT_EQ(engine_->calls(), std::vector<std::string>{"sessionTimeout 45"});
}

TEST_F(EntryClassTest, SessionIDAnswersOnTheGlobalQueue) {
  make();
  std::promise<std::pair<int64_t, std::optional<platform::Error>>> uninitialized;
  // The completion must run on the global queue; the promise lets the test thread block until it
  // does.
  analytics_->sessionIDWithCompletion([&](int64_t id, const std::optional<platform::Error>& error) {
    EXPECT_TRUE(global_->isCurrent());
    uninitialized.set_value({id, error});
  });
  auto answer = uninitialized.get_future().get();
  // Before start the answer is 0 together with error code 13 and the text "Analytics
  // uninitialized".
  EXPECT_EQ(answer.first, 0);
  ASSERT_TRUE(answer.second);
  EXPECT_EQ(answer.second->code, 13);
  EXPECT_EQ(answer.second->description, "Analytics uninitialized");

  engine_->updateAnswers([](auto& a) { a.sessionID = 1'700'000'000; });
  start();
  std::promise<int64_t> up;
  analytics_->sessionIDWithCompletion([&](int64_t id, const std::optional<platform::Error>&) { up.set_value(id); });
  EXPECT_EQ(up.get_future().get(), 1'700'000'000);

  codes();
  // A nil completion prints 25050 at once.
  analytics_->sessionIDWithCompletion(nullptr);
  EXPECT_EQ(codes(), std::vector<int64_t>{25050});
}

TEST_F(EntryClassTest, ResetKeepsItsKeysUntilTheEngineHasReset) {
  make();
  // Advancing first makes the reset's new load timestamp differ from the one taken at make().
  clock_->advance(10);
  analytics_->resetAnalyticsData();
  EXPECT_EQ(analytics_->loadTimestamp(), clock_->now());
  EXPECT_EQ(analytics_->resetRetryCount(), 1);
  EXPECT_TRUE(analytics_->needFirstOpenAfterReset());
  // The new app instance ID is chosen at once and is also what appInstanceID() answers, with no
  // engine yet.
  EXPECT_EQ(analytics_->appInstanceIDAfterReset(), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(analytics_->appInstanceID(), "0123456789ABCDEF0123456789ABCDEF");
  // The pending-reset mark and the chosen ID are on disk when the call returns,
  // before the engine can wipe anything.
  const std::string file = (app_.path() / (std::string(kGWLAnalyticsSuiteName) + ".plist")).string();
  // Reads the suite's plist straight from disk, so the checks show the values were written, not
  // only held in memory.
  auto onDisk = [&](const char* key) {
    auto content = platform::PropertyList::readFile(file);
    const platform::Object* found = content ? content->find(key) : nullptr;
    return found ? std::optional(*found) : std::nullopt;
  };
  EXPECT_EQ(onDisk(kGWLResetRetryCountKey), platform::Object(int64_t{1}));
  EXPECT_EQ(onDisk(kGWLAppInstanceIDAfterResetKey), platform::Object("0123456789ABCDEF0123456789ABCDEF"));
  // The reset record's path is the database path, the record infix and the new ID.
  EXPECT_TRUE(std::filesystem::exists(GWLMeasurementDirectoryPath(kGWLDatabaseFileName) + kGWLResetRecordInfix +
                                      "0123456789ABCDEF0123456789ABCDEF"))
      << "the reset's record is on disk";

  // The engine fails: the keys stay for its next start.
  engine_->updateAnswers([](auto& a) { a.resetOutcome = GWLResetOutcome::kWipeFailed; });
  codes();
  start();
  EXPECT_EQ(engine_->calls(), std::vector<std::string>{"reset 0123456789ABCDEF0123456789ABCDEF"});
  // A failed wipe prints 25037 and keeps the retry count at 1 for the engine's next attempt.
  EXPECT_EQ(codes(), std::vector<int64_t>{25037});
  EXPECT_EQ(analytics_->resetRetryCount(), 1);

  // A request a newer one took over from needed nothing done: no error.
  engine_->updateAnswers([](auto& a) { a.resetOutcome = GWLResetOutcome::kSuperseded; });
  // Each reset request raises the retry count by one: 1 above, 2 here, 3 below.
  analytics_->resetAnalyticsData();
  settle();
  EXPECT_EQ(codes(), std::vector<int64_t>{});
  EXPECT_EQ(analytics_->resetRetryCount(), 2);

  // It succeeds: the keys go once the reset settles (the progress's step,
  // which removes the count and the ID it handed over).
  engine_->updateAnswers([](auto& a) { a = RecordingAnalyticsEngine::Answers(); });
  analytics_->resetAnalyticsData();
  settle();
  EXPECT_EQ(analytics_->resetRetryCount(), 3) << "kept until the reset settles";
  GWLAssertOnWorkerQueue(static_cast<const platform::Queue*>(nullptr), "test");
  RecordingResetSteps steps;
  // The test peer gives the newest ticket, so the progress can be advanced by hand with recording
  // steps instead of the engine.
  const GWLResetTicket newest = GWLResetProgressTestPeer(*analytics_->resetProgress()).newestTicket();
  // Advancing with the newest ticket wipes and settles the reset; settling removes the count from
  // memory, the suite and the file, and the handed-over ID, while needFirstOpenAfterReset stays
  // true.
  EXPECT_EQ(analytics_->resetProgress()->advance(steps, newest), GWLResetOutcome::kWiped);
  EXPECT_EQ(analytics_->resetProgress()->stage(), GWLResetProgress::Stage::kSettled);
  EXPECT_EQ(analytics_->resetRetryCount(), 0);
  EXPECT_FALSE(suite_->objectForKey(kGWLResetRetryCountKey).has_value());
  EXPECT_FALSE(onDisk(kGWLResetRetryCountKey)) << "the finished reset is on disk too";
  EXPECT_FALSE(analytics_->appInstanceIDAfterReset().has_value());
  EXPECT_TRUE(analytics_->needFirstOpenAfterReset());
}

// On a disk full to the last byte (every file write fails), the reset's
// record is still made before the call returns: the file made in advance is
// renamed to carry the new ID. With that file gone and no inode free (no
// file can be created), the settings file, which the reset wipes, is renamed
// to it and emptied. Where not even a rename can be made, the call says so
// (23059) and the uploads wait for the record as well as for the wipe.
TEST_F(EntryClassTest, AResetIsRecordedBeforeTheCallReturnsOrSaysItCouldNotBe) {
  // spare says prepareSpare was called; the three faults are errno values that the injected hooks
  // return for every path, 0 meaning none; recorded is whether the record must exist after the
  // call.
  struct Case {
    const char* name;
    bool spare;         // the file made in advance is there
    int writeFault;     // every file write fails with it
    int creationFault;  // every creation fails with it
    int renameFault;    // every rename or creation fails with it
    bool recorded;
  };
  const std::string record = GWLMeasurementDirectoryPath(kGWLDatabaseFileName) + kGWLResetRecordInfix +
                             "0123456789ABCDEF0123456789ABCDEF";
  const std::string settingsFile = GWLMeasurementPlistPath(kGWLPersistedConfigSuiteName);
  // Traced for the second case: with no spare and ENOSPC for writes and creations, the settings
  // file is renamed to the record, so spare || !recorded is false, the settings file is gone and
  // 23059 is not printed.
  for (const Case& c : {Case{"a full disk", true, ENOSPC, 0, 0, true},
                        Case{"no inode free, the spare missing", false, ENOSPC, ENOSPC, 0, true},
                        Case{"no change possible", true, EIO, 0, EIO, false}}) {
    SCOPED_TRACE(c.name);
    make();
    std::filesystem::create_directories(std::filesystem::path(record).parent_path());
    // A non-empty settings file, so the rename case can show that the record keeps none of its
    // content.
    std::ofstream(settingsFile) << "the settings, with the old app instance ID";
    if (c.spare) analytics_->resetProgress()->prepareSpare();
    // The hooks are set only around the reset call and cleared right after it, before any check or
    // cleanup, so every other file operation of the test and of later cases runs normally.
    platform::setAtomicWriteFaultForTesting([&](const std::string&) { return c.writeFault; });
    platform::setFileCreationFaultForTesting([&](const std::string&) { return c.creationFault; });
    platform::setDurableRenameFaultForTesting([&](const std::string&) { return c.renameFault; });
    codes();
    analytics_->resetAnalyticsData();
    const auto reported = codes();
    platform::setAtomicWriteFaultForTesting(nullptr);
    platform::setFileCreationFaultForTesting(nullptr);
    platform::setDurableRenameFaultForTesting(nullptr);
    // In the third case neither writes nor renames work: no record, the settings file stays, and
    // 23059 is printed.
    EXPECT_EQ(std::filesystem::exists(record), c.recorded);
    if (c.recorded) {
      EXPECT_EQ(std::filesystem::file_size(record), 0u) << "the record keeps nothing of what it was made from";
    }
    EXPECT_EQ(std::filesystem::exists(settingsFile), c.spare || !c.recorded);
    EXPECT_EQ(contains(reported, 23059), !c.recorded);
    auto resets = analytics_->resetProgress();
    // In every case uploads wait at least until the wipe.
    EXPECT_TRUE(resets->holdsUploads()) << "until the reset has wiped the data";
    GWLAssertOnWorkerQueue(static_cast<const platform::Queue*>(nullptr), "test");
    RecordingResetSteps steps;
    // After the wipe and putInForce, uploads are released only where the record was made; where it
    // was not, they keep waiting for it.
    ASSERT_TRUE(resets->wipe(steps));
    ASSERT_TRUE(resets->putInForce(steps));
    EXPECT_EQ(resets->holdsUploads(), !c.recorded);
    // Removes both files so the next case starts with neither a record nor a settings file.
    std::filesystem::remove(record);
    std::filesystem::remove(settingsFile);
  }
}

TEST_F(EntryClassTest, ResetWhileStorageIsDeniedHandsOverNoID) {
  make();
  start();
  // With analytics storage denied, the reset hands the engine no ID and keeps none.
  consentState().setConsentSettings(Dictionary{{"analytics_storage", "denied"}});
  analytics_->resetAnalyticsData();
  settle();
  EXPECT_EQ(engine_->calls(), std::vector<std::string>{"reset none"});
  EXPECT_FALSE(analytics_->appInstanceIDAfterReset().has_value());
  EXPECT_FALSE(analytics_->appInstanceID().has_value());

  // An ID generator returning empty text stops the reset with 25039 after the retry count has been
  // raised.
  make(with([&](Setup& s) { s.randomAppInstanceID = [] { return std::string(); }; }));
  start();
  codes();
  const int64_t before = analytics_->resetRetryCount();  // the earlier reset's, not settled by the double
  analytics_->resetAnalyticsData();
  settle();
  EXPECT_EQ(codes(), std::vector<int64_t>{25039});
  EXPECT_EQ(analytics_->resetRetryCount(), before + 1);  // the steps before the ID stay
  EXPECT_TRUE(analytics_->needFirstOpenAfterReset());
  EXPECT_EQ(engine_->calls(), std::vector<std::string>{"reset none"});  // nothing more
}

// ---------------------------------------------------------------------------
// Queries and listeners

TEST_F(EntryClassTest, UserPropertyQueriesAnswerOnTheGivenQueue) {
  make();
  auto caller = platform::SerialQueue::create("caller");
  std::vector<std::string> answers;  // the caller queue's
  // Makes a callback tagged with what; it accepts the caller queue or the main queue, since the
  // call without a queue is answered as well.
  auto record = [&](const std::string& what) {
    return [&, what](const Dictionary& properties) {
      EXPECT_TRUE(caller->isCurrent() || main_->isCurrent());
      answers.push_back(what + " " + Object(properties).description());
    };
  };
  // Collection off at initialization; the engine would answer p=v once collection is enabled.
  engine_->updateAnswers([](auto& a) { a.wasEnabledDuringInitialization = false; a.userProperties = Dictionary{{"p", "v"}}; });
  start();
  // A nil callback only samples a report and answers nothing.
  analytics_->userPropertiesIncludingInternal(true, caller, nullptr);
  settle();
  EXPECT_EQ(sampled(), kGWLNilUserPropertiesCallbackReport.message);
  // A nil queue samples a report and still gets an empty answer.
  analytics_->userPropertiesIncludingInternal(true, nullptr, record("no queue"));
  settle();
  EXPECT_EQ(sampled(), kGWLNilUserPropertiesQueueReport.message);
  analytics_->userPropertiesIncludingInternal(true, caller, record("disabled"));
  settle();
  // Waits for the answers posted to the caller queue before they are read.
  caller->flush();
  EXPECT_EQ(sampled(), kGWLUserPropertiesWhileDisabledReport.message);
  analytics_->setAnalyticsEnabled(true);
  // With collection on, includingInternal false reaches the engine as userProperties 0, and the
  // engine's properties are answered.
  analytics_->userPropertiesIncludingInternal(false, caller, record("enabled"));
  settle();
  caller->flush();
  EXPECT_EQ(answers, (std::vector<std::string>{"no queue {}", "disabled {}",
                                              "enabled " + Object(Dictionary{{"p", "v"}}).description()}));
  EXPECT_TRUE(contains(engine_->calls(), "userProperties 0"));
}

TEST_F(EntryClassTest, LimitQueriesAreCheckedOnTheCallersThreadAndAlwaysAnswered) {
  make();
  auto caller = platform::SerialQueue::create("caller");
  std::vector<int32_t> answers;
  auto record = [&](int32_t count) {
    EXPECT_TRUE(caller->isCurrent());
    answers.push_back(count);
  };
  // Argument checks run on the caller's thread: each sampled report is readable without settle,
  // and none of these three calls answers.
  analytics_->maxUserPropertiesForOrigin("", caller, record);
  EXPECT_EQ(sampled(), kGWLEmptyMaxUserPropertiesOriginReport.message);
  analytics_->maxUserPropertiesForOrigin("gw", nullptr, record);
  EXPECT_EQ(sampled(), kGWLNilMaxUserPropertiesQueueReport.message);
  analytics_->maxUserPropertiesForOrigin("gw", caller, nullptr);
  EXPECT_EQ(sampled(), kGWLNilMaxUserPropertiesCallbackReport.message);

  // Without an engine the answer is 0, once; and the properties, while collecting, none.
  make();
  start({{kGWLStartOptionLogTag, "<Test>"}}, "cz", "");  // an empty app ID makes no engine
  analytics_->maxUserPropertiesForOrigin("gw", caller, record);
  analytics_->setAnalyticsEnabled(true);
  int propertyAnswers = 0;
  analytics_->userPropertiesIncludingInternal(true, caller, [&](const Dictionary& properties) {
    EXPECT_TRUE(properties.empty());
    ++propertyAnswers;
  });
  settle();
  caller->flush();
  // A single 0: the three refused calls above added nothing to answers.
  EXPECT_EQ(answers, std::vector<int32_t>{0});
  EXPECT_EQ(propertyAnswers, 1);

  make();
  start();
  analytics_->maxUserPropertiesForOrigin("gw", caller, record);
  settle();
  caller->flush();
  // With an engine the answer is 25, appended after the earlier 0.
  EXPECT_EQ(answers, (std::vector<int32_t>{0, 25}));
}

TEST_F(EntryClassTest, ListenersRegisterInQueueOrderAndReportBadTokens) {
  make();
  // A nil listener gets no token.
  EXPECT_FALSE(analytics_->addLogEventListener(nullptr).has_value());
  EXPECT_EQ(sampled(), kGWLNilListenerReport.message);
  analytics_->removeLogEventListener(std::nullopt);
  EXPECT_EQ(sampled(), kGWLNilListenerTokenReport.message);

  std::vector<std::string> heard;
  auto event = GWLEvent::initWithOrigin("app", true, "heard", 1.0, 0.0, Dictionary{}, GWLValueLimits{});
  ASSERT_TRUE(event);
  auto token = analytics_->addLogEventListener([&](const std::shared_ptr<const GWLEvent>& e) { heard.push_back(e->name()); });
  ASSERT_TRUE(token.has_value());  // at once, before start
  // Notifying from the serial queue before start reaches no listener, since the registration is
  // still waiting.
  analytics_->dispatchAsyncOnSerialQueue([&] { analytics_->notifyEventListenersOnSerialQueue(event); });
  settle();
  EXPECT_TRUE(heard.empty());  // the registration waits for the start

  start();
  analytics_->notifyEventListeners(event);
  settle();
  EXPECT_EQ(heard, std::vector<std::string>{"heard"});

  // The first removal succeeds; the second, with the same token, samples the unknown-token report,
  // and the removed listener hears nothing more.
  analytics_->removeLogEventListener(token);
  settle();
  analytics_->removeLogEventListener(token);
  settle();
  EXPECT_EQ(sampled(), kGWLUnknownListenerTokenReport.message);
  analytics_->notifyEventListeners(event);
  settle();
  EXPECT_EQ(heard.size(), 1u);

  make();
  start();
  // On a fresh instance with no listener ever added, removing any token samples a report different
  // from the unknown-token one.
  analytics_->removeLogEventListener(GWLLogEventListenerToken{99});
  settle();
  EXPECT_EQ(sampled(), kGWLNoListenersReport.message);
}

TEST_F(EntryClassTest, CallsBackIntoTheEntryClassFromItsQueueNeverDeadlock) {
  make();
  start();
  auto caller = platform::SerialQueue::create("caller");
  std::promise<int32_t> limit;
  bool done = false;
  // The listener runs on the serial queue and calls back into the entry class, including adding
  // and removing a listener and a reset.
  analytics_->addLogEventListener([&](const std::shared_ptr<const GWLEvent>&) {
    ASSERT_TRUE(analytics_->isCurrentQueueSerialQueue());
    analytics_->logEventWithName("from_listener", Dictionary{});
    analytics_->setUserData(Dictionary{{"email_address", "a@example.com"}});
    analytics_->setLogEventInterceptor(nullptr);
    auto inner = analytics_->addLogEventListener([](const std::shared_ptr<const GWLEvent>&) {});
    analytics_->removeLogEventListener(inner);
    analytics_->setAnalyticsEnabled(true);
    analytics_->resetAnalyticsData();
    // Waiting here for a limit answer, as a sibling library's connector does, still gets one.
    analytics_->maxUserPropertiesForOrigin("gw", caller, [&](int32_t count) { limit.set_value(count); });
    EXPECT_EQ(limit.get_future().get(), 25);
    done = true;
  });
  settle();
  analytics_->notifyEventListeners(GWLEvent::initWithOrigin("app", true, "go", 1.0, 0.0, Dictionary{}, GWLValueLimits{}));
  settle();
  EXPECT_TRUE(done);
  EXPECT_FALSE(analytics_->operationQueue()->isSuspended());  // setUserData from the queue held nothing back
  EXPECT_TRUE(contains(engine_->calls(), userDataCall({{"email_address", "a@example.com"}})));
}

// ---------------------------------------------------------------------------
// User data and the half-second pause

TEST_F(EntryClassTest, SetUserDataHandsOnTheQueuedCallsThenHoldsLaterOnesForHalfASecond) {
  make();
  start();
  // Calls queued before it are handed on at once, leaving the operation queue empty and suspended.
  analytics_->setUserData(Dictionary{{"email_address", "a@example.com"}});
  // Every call queued before it is on GWLAnalyticsQueue already; later ones wait.
  EXPECT_TRUE(analytics_->operationQueue()->isSuspended());
  EXPECT_EQ(analytics_->operationQueue()->operationCount(), 0u);
  analytics_->logEventWithName("later", Dictionary{});
  analytics_->setUserData(Dictionary{{"phone_number", "+15550000"}});  // inside the pause: only queued
  settle();
  EXPECT_EQ(engine_->calls(), std::vector<std::string>{userDataCall({{"email_address", "a@example.com"}})});
  EXPECT_TRUE(engine_->events().empty());

  // At 0.49 seconds the pause still holds; the extra 0.01 reaches 0.5 and releases the held event
  // and the second setUserData, which becomes the last engine call.
  clock_->advance(0.49);
  settle();
  EXPECT_TRUE(engine_->events().empty());
  clock_->advance(0.01);
  settle();
  ASSERT_EQ(engine_->events().size(), 1u);
  EXPECT_EQ(engine_->calls().back(), userDataCall({{"phone_number", "+15550000"}}));
}

TEST_F(EntryClassTest, UserDataWhileCollectionIsOffIsNotSet) {
  make();
  engine_->updateAnswers([](auto& a) { a.wasEnabledDuringInitialization = false; });
  start();
  codes();
  // With collection off, setUserData prints 25044 after the pause and makes no engine call.
  analytics_->setUserData(Dictionary{{"email_address", "a@example.com"}});
  clock_->advance(0.5);
  settle();
  EXPECT_EQ(codes(), std::vector<int64_t>{25044});
  EXPECT_TRUE(engine_->calls().empty());
}

// ---------------------------------------------------------------------------
// Opened URLs, purchases, screens

TEST_F(EntryClassTest, OpenedURLsAndUserActivitiesReachTheLibraryThroughTheAppDelegate) {
  make();
  start();
  // start() installs the app-delegate proxy when collection is not deactivated.
  EXPECT_TRUE(swizzler_->isProxyInstalled());
  std::vector<std::string> listened;
  analytics_->setOpenURLListener([&](const std::string& url) { listened.push_back(url); });
  const std::string url = "tabulo://open?svtp_debug_enable=1&svtp_preview_key=preview-1";
  const double now = clock_->now();
  // The proxied handlers run on the main queue, and each returns false.
  main_->async([&] {
    EXPECT_FALSE(swizzler_->openURL(url));
    // A web-browsing activity reaches the engine like an opened URL, with its referrer; the other
    // activity type is ignored.
    EXPECT_FALSE(swizzler_->continueUserActivity(
        {platform::kUserActivityTypeBrowsingWeb, "https://x.example/p", "https://ref.example/"}));
    EXPECT_FALSE(swizzler_->continueUserActivity({"com.example.other", "https://x.example/q", std::nullopt}));
  });
  settle();
  // The opened URL has no referrer, shown as "none"; both calls carry the receipt time, the
  // unadvanced clock's now.
  EXPECT_EQ(engine_->calls(),
            (std::vector<std::string>{"url " + url + " none @" + Object(now).description(),
                                      "url https://x.example/p https://ref.example/ @" + Object(now).description()}));
  EXPECT_EQ(listened, std::vector<std::string>{url});  // not for user activities
  // The opened URL's query also turned server-side preview on, with its preview key as the header
  // value.
  EXPECT_EQ(GWLMeasurement::SVTPPreviewHeaders(), (GWLMeasurement::Headers{{"X-Kxw-Server-Preview", "preview-1"}}));

  int finished = 0;
  // The background-session completion handler is called exactly once.
  main_->async([&] { swizzler_->handleEventsForBackgroundURLSession("session-1", [&] { ++finished; }); });
  settle();
  EXPECT_EQ(finished, 1);
}

TEST_F(EntryClassTest, TheAppCanTurnTheAppDelegateProxyOff) {
  // The Info entry set to false keeps the proxy off and makes start() print 25036.
  make(with([&](Setup& s) { s.info = {{"CorvaneAppDelegateProxyEnabled", false}}; }));
  codes();
  start();
  EXPECT_TRUE(contains(codes(), 25036));
  EXPECT_FALSE(swizzler_->isProxyInstalled());
}

TEST_F(EntryClassTest, PurchasesPassTheEngineFilterToTheReporterWhileCollecting) {
  make();
  engine_->updateAnswers([](auto& a) { a.wasEnabledDuringInitialization = false; });
  start();
  // start() registers exactly one payment-queue observer.
  EXPECT_EQ(paymentQueue_->observerCount(), 1u);
  platform::PaymentTransaction bought;
  bought.transactionIdentifier = "t1";
  bought.transactionState = platform::PaymentTransactionState::Purchased;
  bought.payment = {"pro", 1};
  platform::PaymentTransaction failed = bought;
  failed.transactionState = platform::PaymentTransactionState::Failed;
  // One purchased and one failed transaction; with collection off both are dropped before the
  // engine.
  paymentQueue_->updateTransactions({bought, failed});
  settle();
  EXPECT_TRUE(engine_->calls().empty());  // collection off: dropped

  analytics_->setAnalyticsEnabled(true);
  paymentQueue_->updateTransactions({bought, failed});
  settle();
  // The engine filter sees both transactions, and only the purchased one reaches the reporter.
  EXPECT_TRUE(contains(engine_->calls(), "filter 2"));
  EXPECT_EQ(purchases_->filtered(), std::vector<std::vector<platform::PaymentTransaction>>{{bought}});

  GWLStoreTransactionValues values;
  values.productID = "pro";
  values.transactionID = "t2";
  values.paymentQuantity = 1;
  // A transaction logged directly reaches the reporter at once, without settle.
  analytics_->logTransactionWithProductID(values);
  EXPECT_EQ(purchases_->reported(), std::vector<GWLStoreTransactionValues>{values});
}

TEST_F(EntryClassTest, TheManualScreenIsTakenOnTheMainQueueOnly) {
  make();
  codes();
  // Called off the main thread: 25025 is printed and the screen is not taken.
  std::thread([&] { analytics_->setScreenName("Off", "Main"); }).join();  // not the main thread
  EXPECT_EQ(codes(), std::vector<int64_t>{25025});
  // On the main queue the screen name is taken.
  main_->async([&] { analytics_->setScreenName("Menu", std::nullopt); });
  main_->drain();
  ASSERT_EQ(screens_->manual().size(), 1u);
  EXPECT_EQ(screens_->manual()[0].first, "Menu");
}

// ---------------------------------------------------------------------------
// The engine class's accessors and URL services

TEST_F(EntryClassTest, TheEngineIsMadeOnceAndAnEmptyAppIDMakesNone) {
  int calls = 0;
  // Counts engine constructions and returns the fixture's recording engine.
  auto factory = [&](const GWLAnalyticsEngineConfiguration&) {
    ++calls;
    return engine_;
  };
  EXPECT_FALSE(GWLMeasurement::hasSharedInstance());
  // An empty app ID ends initialisation for good, so the following call with "app" makes no
  // engine.
  GWLMeasurement::initializeSharedInstanceWithAppID("", true, false, std::nullopt, factory);
  GWLMeasurement::initializeSharedInstanceWithAppID("app", true, false, std::nullopt, factory);
  EXPECT_EQ(calls, 0);  // the first attempt had no app ID: final
  EXPECT_FALSE(GWLMeasurement::hasSharedInstance());
  EXPECT_EQ(GWLMeasurement::sharedInstance(), nullptr);

  // Clearing the registry allows a new first attempt.
  GWLMeasurementRegistry::resetForTesting(monitor_);
  GWLMeasurement::initializeSharedInstanceWithAppID("app", false, true, std::vector<std::string>{"_e"}, factory);
  // Only the first call with an app ID makes the engine; "other" is ignored, so calls stays 1.
  GWLMeasurement::initializeSharedInstanceWithAppID("other", true, false, std::nullopt, factory);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(GWLMeasurement::hasSharedInstance());
  EXPECT_EQ(GWLMeasurement::sharedInstance(), engine_);
  EXPECT_EQ(GWLMeasurement::monitor(), monitor_);
  EXPECT_EQ(GWLMeasurementRegistry::remoteConfig(), GWLRemoteConfig::defaultInstance());  // the engine has none yet
}

TEST_F(EntryClassTest, TheServerSideTaggingSwitchReadsTheQuery) {
  struct Case {
    // The cases run in order and share state, so each URL changes the headers left by the previous
    // one.
    std::string url;
    std::optional<GWLMeasurement::Headers> headers;
  } cases[] = {
      {"tabulo://x?svtp_debug_enable=1&svtp_preview_key=abc#frag", GWLMeasurement::Headers{{"X-Kxw-Server-Preview", "abc"}}},
      {"tabulo://x?svtp_debug_enable=1", std::nullopt},
      {"tabulo://x?svtp_debug_enable=1&svtp_preview_key=k2", GWLMeasurement::Headers{{"X-Kxw-Server-Preview", "k2"}}},
      {"tabulo://x?svtp_debug_enable=2", GWLMeasurement::Headers{{"X-Kxw-Server-Preview", "k2"}}},  // unchanged
      {"tabulo://x", GWLMeasurement::Headers{{"X-Kxw-Server-Preview", "k2"}}},
      {"tabulo://x?svtp_debug_enable=0&svtp_preview_key=k3", std::nullopt},
      // A key that would add a header line is refused: debug mode on, no headers.
      {"tabulo://x?svtp_debug_enable=1&svtp_preview_key=a%0D%0AX-Evil:1", std::nullopt},
  };
  // Traced: the third URL sets k2, "=2" and a URL without a query leave it, and "=0" clears it
  // even with a key present.
  for (const auto& c : cases) {
    GWLMeasurement::handleSVTPDebugModeWithURL(c.url);
    EXPECT_EQ(GWLMeasurement::SVTPPreviewHeaders(), c.headers) << c.url;
  }
  // No activity, or a web activity with an empty URL, gives no deep link; otherwise its URL is
  // returned unchanged.
  EXPECT_FALSE(GWLMeasurement::deepLinkFromUserActivity(std::nullopt));
  EXPECT_FALSE(GWLMeasurement::deepLinkFromUserActivity(
      platform::UserActivity{platform::kUserActivityTypeBrowsingWeb, std::string(), std::nullopt}));
  EXPECT_EQ(GWLMeasurement::deepLinkFromUserActivity(
                platform::UserActivity{platform::kUserActivityTypeBrowsingWeb, "https://x.example/", std::nullopt}),
            "https://x.example/");
}

}  // namespace
}  // namespace measurement_test
