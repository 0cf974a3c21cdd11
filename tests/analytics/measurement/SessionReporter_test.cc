// The session reporter inside a running engine: session timeouts, engaged
// time, screen changes, the engagement timer on the main queue, reporting
// switched off, and the reporter shared by the main queue and the worker queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "SessionTestSupport.h"
#include "analytics/foundation/config/GWLAdReportingHooks.h"
#include "analytics/foundation/core/GWLAlarm.h"
#include "analytics/foundation/values/GWLScreen.h"

namespace measurement_test {
namespace {

using platform::Dictionary;
using platform::Object;

// Wraps configWith so tests can write settings(monitor_, {...}); every value is a string, for
// example "7200000" for an interval or "1"/"0" for a switch.
std::shared_ptr<GWLRemoteConfig> settings(const std::shared_ptr<GWLMonitor>& monitor,
                                          const std::map<std::string, std::string>& values) {
  return configWith(monitor, values);
}

// Gives the smallest int64 when the parameter is absent, so an expected value such as 0 or 1500
// cannot match a missing parameter; a present value goes through integerValueOrZero.
int64_t intIn(const Dictionary& parameters, const std::string& name) {
  auto found = parameters.find(name);
  return found == parameters.end() ? std::numeric_limits<int64_t>::min() : found->second.integerValueOrZero();
}

// A clock whose uptime a test can move back, which no real uptime does.
class RewindableClock : public platform::Clock {
 public:
  explicit RewindableClock(std::shared_ptr<platform::ManualClock> clock) : clock_(std::move(clock)) {}
  double now() const override { return clock_->now(); }
  // Subtracts the total rewound seconds, so after rewind(2) this uptime reads 2 seconds below the
  // wrapped manual clock's.
  double uptime() const override { return clock_->uptime() - back_.load(); }
  // Adds the rewound seconds back onto the deadline, so after rewind(2) a call due at 100 here is
  // due at 102 on the wrapped clock, the same moment in real terms.
  uint64_t callAt(double deadline, std::function<void()> fire) override {
    return clock_->callAt(deadline + back_.load(), std::move(fire));
  }
  void cancelCall(uint64_t token) override { clock_->cancelCall(token); }
  // Accumulates: rewind(1) twice moves uptime back by 2 in all.
  void rewind(double seconds) { back_ = back_.load() + seconds; }

 private:
  std::shared_ptr<platform::ManualClock> clock_;
  // Total seconds taken off the wrapped uptime; starting at zero, an unrewound clock matches the
  // wrapped one.
  std::atomic<double> back_{0};
};

// ---------------------------------------------------------------------------
// Timeouts

struct TimeoutCase {
  // Case name, printed by PrintTo and turned into the test name.
  const char* what;
  std::optional<double> storedTimeout;  // stored by the entry class before the reporter existed
  double away;                          // seconds in the background
  // Whether coming back after `away` seconds must start a second session.
  bool newSession;
};

// gtest finds this overload by argument-dependent lookup, so a failing case prints as its name
// rather than as raw bytes.
void PrintTo(const TimeoutCase& c, std::ostream* out) { *out << c.what; }

class SessionTimeoutTest : public SessionsTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(SessionTimeoutTest, ANewSessionStartsOnlyAfterTheTimeoutHasPassed) {
  const TimeoutCase& c = GetParam();
  // Without a stored value the reporter uses its default timeout, which the 29 and 31 minute cases
  // place between those two gaps.
  if (c.storedTimeout) settings_->setSessionTimeoutValue(Object(*c.storedTimeout));
  startEngine();
  becomeActive();
  const int64_t number = settings_->sessionNumber();
  const size_t starts = events("_s").size();
  ASSERT_EQ(number, 1) << "the first activation starts the first session";

  resignAndEnterBackground();
  // Exactly 60 seconds away after a 60 second timeout starts nothing, while 61 does: the gap must
  // exceed the timeout, not just reach it.
  clock_->advance(c.away);
  becomeActive();

  const auto sessionStarts = events("_s");
  if (c.newSession) {
    ASSERT_EQ(sessionStarts.size(), starts + 1);
    EXPECT_EQ(intIn(sessionStarts.back(), "_sno"), number + 1);
    // The session id is the wall time of the start, truncated to whole seconds.
    EXPECT_EQ(intIn(sessionStarts.back(), "_sid"), static_cast<int64_t>(clock_->now()));
    // The new number and id are also kept as the user properties _sno and _sid.
    EXPECT_EQ(intProperty("_sno"), number + 1);
    EXPECT_EQ(intProperty("_sid"), static_cast<int64_t>(clock_->now()));
  } else {
    EXPECT_EQ(sessionStarts.size(), starts);
    EXPECT_EQ(settings_->sessionNumber(), number);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, SessionTimeoutTest,
    ::testing::Values(TimeoutCase{"exactly the timeout", 60, 60, false},
                      TimeoutCase{"a second more", 60, 61, true},
                      TimeoutCase{"29 minutes with the default", std::nullopt, 29 * 60, false},
                      TimeoutCase{"31 minutes with the default", std::nullopt, 31 * 60, true}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) {
      // gtest test names allow only letters, digits and underscores, so "a second more" becomes
      // "a_second_more".
      std::string name = info.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST_F(SessionsTest, AStoredTimeoutIsUsedOnceAndOnlyWhenItIsAFiniteNumber) {
  struct Case {
    Object stored;
    double timeout;
    bool negativeReport;
  };
  // 60 is taken as is. -5 is clamped to 0 and reported as 33001. NaN, infinity and the string
  // "600" are ignored in favour of the 1800 second default, without a report.
  const Case cases[] = {
      {Object(60.0), 60, false},
      {Object(-5.0), 0, true},
      {Object(std::nan("")), 1800, false},
      {Object(std::numeric_limits<double>::infinity()), 1800, false},
      {Object("600"), 1800, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.description());
    settings_->setSessionTimeoutValue(c.stored);
    (void)codes();
    // Each reporter is built directly over the same settings, not through the engine.
    auto made = GWLSessionReporter::initWithPersistedConfig(settings_, reporterDependencies());
    EXPECT_EQ(made->timeoutSessionInterval(), c.timeout);
    EXPECT_FALSE(settings_->sessionTimeoutValue().has_value()) << "the stored value goes, used or not";
    EXPECT_EQ(sessionCodes(), c.negativeReport ? std::vector<int64_t>{33001} : std::vector<int64_t>{});
    // The first reporter removed the stored value, so a second reporter over the same settings
    // falls back to the default.
    auto next = GWLSessionReporter::initWithPersistedConfig(settings_, reporterDependencies());
    EXPECT_EQ(next->timeoutSessionInterval(), 1800) << "the next reporter takes the default";
  }
}

TEST_F(SessionsTest, ANegativeTimeoutEndsEverySessionThatGoesQuiet) {
  startEngine();
  becomeActive();
  (void)codes();
  // A negative timeout is reported once as 33001 and stored as 0.
  reporter()->setTimeoutSessionInterval(-1);
  EXPECT_EQ(sessionCodes(), std::vector<int64_t>{33001});
  EXPECT_EQ(reporter()->timeoutSessionInterval(), 0);
  resignAndEnterBackground();
  EXPECT_FALSE(reporter()->isSessionExpired()) << "no time has passed";
  // With a timeout of 0, any elapsed time at all, here half a second, is enough to expire the
  // session.
  clock_->advance(0.5);
  EXPECT_TRUE(reporter()->isSessionExpired());
  EXPECT_EQ(settings_->lastSessionActivityClockTime(), 0) << "expiry clears the last activity";
  // An expired session cannot be extended back to life.
  EXPECT_FALSE(reporter()->extendSession());
  EXPECT_TRUE(reporter()->isSessionExpired()) << "and stays expired until a new session starts";
}

TEST_F(SessionsTest, ANewTimeoutAppliesAfterTheOldOneHadItsSay) {
  startEngine();
  becomeActive();
  resignAndEnterBackground();
  // 1900 seconds is past the 1800 second default. Raising the timeout to 3600 afterwards does not
  // revive the session.
  clock_->advance(1900);
  reporter()->setTimeoutSessionInterval(3600);
  EXPECT_TRUE(reporter()->isSessionExpired()) << "the session ran out under the old timeout";
}

TEST_F(SessionsTest, ABackgroundEventExtendsALiveSessionOnly) {
  startEngine();
  becomeActive();
  resignAndEnterBackground();
  clock_->advance(1000);
  // 1000 seconds is inside the 1800 second default, so the session is extended and its last
  // activity moves to now.
  EXPECT_TRUE(reporter()->extendSession());
  EXPECT_EQ(settings_->lastSessionActivityClockTime(), clock_->now());
  clock_->advance(1000);
  // This is 2000 seconds after backgrounding but only 1000 after the extension, so the session is
  // still live.
  EXPECT_TRUE(reporter()->extendSession()) << "measured from the extension";
  clock_->advance(1801);
  // 1801 seconds after the last extension, the session has run out.
  EXPECT_FALSE(reporter()->extendSession());
}

// ---------------------------------------------------------------------------
// Engagement

TEST_F(SessionsTest, EngagedTimeIsReportedInWholeMillisecondsAndCapped) {
  // The timer would report first at its interval: set above the longest span.
  startEngine({}, settings(monitor_, {{kGWLSettingSessionEventUserEngagementInterval, "7200000"}}));
  // Pairs of seconds engaged and expected _et. 5000 seconds is capped at 3600000 ms (one hour),
  // 0.4 s gives 400, 0.0004 s (0.4 ms) gives 0, and 1.5 s gives 1500. The interval of 7200000 ms,
  // two hours, keeps the timer from firing within 5000 seconds.
  const std::pair<double, int64_t> cases[] = {{5000, 3600000}, {0.4, 400}, {0.0004, 0}, {1.5, 1500}};
  // Each span is its own activation and resignation; the newest _e carries that span.
  for (auto [span, expected] : cases) {
    SCOPED_TRACE(span);
    becomeActive();
    clock_->advance(span);
    resignAndEnterBackground();
    const auto engagements = events("_e");
    ASSERT_FALSE(engagements.empty());
    EXPECT_EQ(intIn(engagements.back(), "_et"), expected);
  }
}

TEST_F(SessionsTest, ANegativeEngagementSpanReportsZero) {
  startEngine();
  // Only the app-active answer is switched; this fresh reporter never hears
  // handleAppDidBecomeActive.
  active = true;
  auto clock = std::make_shared<RewindableClock>(clock_);
  auto dependencies = reporterDependencies();
  dependencies.clock = clock;
  // A second reporter over the same settings, reading the rewindable clock instead of the
  // engine's.
  auto rewound = GWLSessionReporter::initWithPersistedConfig(settings_, dependencies);
  rewound->setReportingEnabled(true);
  const size_t before = events("_e").size();
  // Moving uptime back 2 seconds makes the engagement span negative. The reporter reports 33004
  // and still stores an _e, with 0 as its time.
  clock->rewind(2);
  (void)codes();
  EXPECT_EQ(rewound->logEngagementEventAndReturnTimeWithScreen(nullptr, false), 0);
  EXPECT_EQ(sessionCodes(), std::vector<int64_t>{33004});
  const auto engagements = events("_e");
  ASSERT_EQ(engagements.size(), before + 1);
  EXPECT_EQ(intIn(engagements.back(), "_et"), 0);
}

TEST_F(SessionsTest, NothingIsReportedWhileTheAppIsNotActive) {
  startEngine();
  // Reporting is on but the app is not active, so both calls below bail out.
  reporter()->setReportingEnabled(true);
  const size_t engagements = events("_e").size();
  const size_t starts = events("_s").size();
  (void)codes();
  EXPECT_EQ(reporter()->logEngagementEventAndReturnTimeWithScreen(nullptr, false), 0);
  reporter()->logSessionStartEvent();
  // 33006 comes from the engagement call and 33005 from the session start, in call order.
  EXPECT_EQ(sessionCodes(), (std::vector<int64_t>{33006, 33005}));
  EXPECT_EQ(events("_e").size(), engagements);
  EXPECT_EQ(events("_s").size(), starts);
}

struct ScreenCase {
  const char* what;
  // Value of the efficient engagement reporting setting.
  bool efficient;
  // Value of the redundant engagement removal setting.
  bool redundantRemoval;
  // Whether leaving the screen stores an _e.
  bool reported;
  // Whether that _e carries the _fr parameter.
  bool freeride;
};

void PrintTo(const ScreenCase& c, std::ostream* out) { *out << c.what; }

class ScreenChangeTest : public SessionsTest, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(ScreenChangeTest, LeavingAScreenReportsItsEngagementAfterASecond) {
  const ScreenCase& c = GetParam();
  startEngine({}, settings(monitor_, {{kGWLSettingEfficientEngagementReportingEnabled, c.efficient ? "1" : "0"},
                                      {kGWLSettingRedundantEngagementRemovalEnabled, c.redundantRemoval ? "1" : "0"}}));
  // The name, class and id given here come back as _sn, _sc and _si.
  auto sheet = std::make_shared<const GWLScreen>("Sheet", "SheetViewController", 42);
  auto list = std::make_shared<const GWLScreen>("List", "MenuViewController", 43);
  becomeActive();
  const size_t before = events("_e").size();

  // Half a second after activation is below the one second threshold, so no event is stored.
  clock_->advance(0.5);
  reporter()->handleScreenDidChangeFromScreen(sheet, list);
  EXPECT_EQ(events("_e").size(), before) << "half a second is no engagement";

  clock_->advance(1.0);
  reporter()->handleScreenDidChangeFromScreen(nullptr, list);
  EXPECT_EQ(events("_e").size(), before) << "no screen was left";
  // 1.5 s after activation in all. The half-second change stored nothing and did not restart the
  // count, so _et is 1500.
  reporter()->handleScreenDidChangeFromScreen(sheet, list);
  const auto engagements = events("_e");
  // Only the case with both settings on stores nothing.
  if (!c.reported) {
    EXPECT_EQ(engagements.size(), before);
    return;
  }
  ASSERT_EQ(engagements.size(), before + 1);
  const Dictionary& e = engagements.back();
  EXPECT_EQ(intIn(e, "_et"), 1500);
  EXPECT_EQ(intIn(e, "_si"), 42);
  EXPECT_EQ(e.at("_sc"), Object("SheetViewController"));
  EXPECT_EQ(e.at("_sn"), Object("Sheet"));
  // _fr appears only when efficient reporting is on and redundant removal is off.
  EXPECT_EQ(e.count("_fr"), c.freeride ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Settings, ScreenChangeTest,
                         ::testing::Values(ScreenCase{"Plain", false, false, true, false},
                                           ScreenCase{"Efficient", true, false, true, true},
                                           ScreenCase{"EfficientWithoutRedundant", true, true, false, false},
                                           ScreenCase{"RedundantRemovalAlone", false, true, true, false}),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) { return info.param.what; });

TEST_F(SessionsTest, TheFreerideCutCountsFromTheLastCut) {
  startEngine({}, settings(monitor_, {{kGWLSettingEfficientEngagementReportingEnabled, "1"}}));
  becomeActive();
  clock_->advance(2.5);
  // 2.5 s since activation gives 2500; the next cut counts only the 0.25 s since this one.
  EXPECT_EQ(reporter()->cutFreerideEngagementTimeMillis(), 2500);
  clock_->advance(0.25);
  EXPECT_EQ(reporter()->cutFreerideEngagementTimeMillis(), 250);

  // The new configuration has no efficient reporting setting, so there is nothing to cut.
  useConfig(settings(monitor_, {}));
  clock_->advance(1);
  EXPECT_EQ(reporter()->cutFreerideEngagementTimeMillis(), 0) << "nothing to cut without efficient reporting";
}

TEST_F(SessionsTest, WithReportingOffActivationAfterTheTimeoutReportsNothing) {
  startEngine();
  becomeActive();
  const int64_t number = settings_->sessionNumber();
  const size_t starts = events("_s").size();
  const size_t engagements = events("_e").size();
  reporter()->setReportingEnabled(false);
  resignAndEnterBackground();
  // 1801 seconds is past the 1800 second default, yet with reporting off no new session is
  // counted.
  clock_->advance(1801);
  becomeActive();
  EXPECT_EQ(events("_s").size(), starts);
  EXPECT_EQ(events("_e").size(), engagements);
  EXPECT_EQ(settings_->sessionNumber(), number);
  EXPECT_TRUE(reporter()->userEngagementTimer()->hasActiveTimer()) << "the timer runs on, to no effect";
}

// ---------------------------------------------------------------------------
// The engagement timer

TEST_F(SessionsTest, TheTimerAnnouncesItselfBeforeEachReport) {
  startEngine();
  becomeActive();
  std::vector<size_t> seenAtNotification;
  // Runs on the main queue each time the timer fires, before the reporter hands on that firing's
  // _e.
  auto token = center_->addObserver(kGWLSessionReporterEngagementTimerDidFire, nullptr,
                                    [&](const platform::Notification&) {
                                      // Whatever the reporter handed on so far is stored by now.
                                      analytics_->queue()->flush();
                                      // Counts _e rows directly on the worker queue, after the
                                      // analytics queue was flushed, so the count reflects only
                                      // what was stored before this notification.
                                      size_t count = 0;
                                      onWorker([&] {
                                        const auto rows = measurement->database()->allRawEventsWithError();
                                        for (const auto& row : rows.value()) count += row->rawEvent()->name() == "_e";
                                      });
                                      seenAtNotification.push_back(count);
                                    });
  const size_t before = events("_e").size();
  // Each hour triggers one firing at the default interval; settling lets that firing's report
  // reach the database.
  for (int hour = 0; hour < 2; ++hour) {
    clock_->advance(3600);
    settleAll();
  }
  // At each notification the database holds one fewer _e than after it, so the announcement comes
  // before the report.
  EXPECT_EQ(seenAtNotification, (std::vector<size_t>{before, before + 1}));
  const auto engagements = events("_e");
  ASSERT_EQ(engagements.size(), before + 2);
  EXPECT_EQ(intIn(engagements[before], "_et"), 3600000);
  EXPECT_EQ(intIn(engagements[before + 1], "_et"), 3600000);

  resignAndEnterBackground();
  EXPECT_FALSE(reporter()->userEngagementTimer()->hasActiveTimer()) << "resigning stops the timer";
}

TEST_F(SessionsTest, AnIntervalOfZeroArmsNoTimer) {
  startEngine({}, settings(monitor_, {{kGWLSettingSessionEventUserEngagementInterval, "0"}}));
  becomeActive();
  EXPECT_FALSE(reporter()->userEngagementTimer()->hasActiveTimer());
  const size_t before = events("_e").size();
  clock_->advance(3600);
  // drain returns the number of tasks it ran, and with no timer armed that number is zero.
  EXPECT_EQ(main_->drain(), 0u) << "nothing loops on the main queue";
  EXPECT_EQ(events("_e").size(), before);

  resignAndEnterBackground();
  const auto engagements = events("_e");
  ASSERT_EQ(engagements.size(), before + 1) << "resigning still reports the engagement";
  // The full hour is still reported when the app resigns, capped at 3600000 ms.
  EXPECT_EQ(intIn(engagements.back(), "_et"), 3600000);
}

TEST_F(SessionsTest, SwitchingReportingOnArmsTheTimerOnlyForAnActiveApp) {
  startEngine();
  // A reporter the engine does not own, so the timer seen below is only its own.
  auto made = GWLSessionReporter::initWithPersistedConfig(settings_, reporterDependencies());
  // The app is not active yet, so enabling reporting arms nothing.
  made->setReportingEnabled(true);
  EXPECT_FALSE(made->userEngagementTimer()->hasActiveTimer());
  active = true;
  // Now the app is active, and enabling reporting again arms the timer; disabling it below disarms
  // it.
  made->setReportingEnabled(true);
  EXPECT_TRUE(made->userEngagementTimer()->hasActiveTimer());
  made->setReportingEnabled(false);
  EXPECT_FALSE(made->userEngagementTimer()->hasActiveTimer());
}

TEST_F(SessionsTest, TheEngineMakesASessionReporterByDefault) {
  GWLMeasurement::Dependencies made = dependencies();
  // With no factory set, the engine must build its own reporter.
  made.sessionReporterFactory = nullptr;
  GWLAnalyticsEngineConfiguration configuration;
  configuration.appID = "1:123:ios:abc";
  auto plain = GWLMeasurement::create(configuration, made);
  plain->setEnabled(true);
  // Lets the worker queue finish starting the engine before the reporter's type is checked.
  plain->scheduler()->workerQueue()->flush();
  // Checks the concrete type rather than only that a reporter exists.
  EXPECT_TRUE(std::dynamic_pointer_cast<GWLSessionReporter>(plain->state()->sessionReporter()));
  plain->scheduler()->workerQueue()->flush();
}

// ---------------------------------------------------------------------------
// One reporter, two threads

TEST_F(SessionsTest, TheTimerAndTheWorkerQueueShareOneReporter) {
  // The interval is in milliseconds: 1000 fires the timer every second, so each advance(1) below
  // gives the main thread a report to make while the worker queue uses the same reporter.
  startEngine({}, settings(monitor_, {{kGWLSettingSessionEventUserEngagementInterval, "1000"}}));
  active = true;
  auto shared = reporter();
  shared->handleAppDidBecomeActive();
  const int64_t number = settings_->sessionNumber();
  // The main queue runs on its own thread until stop, so timer firings overlap the worker's calls.
  std::thread mainThread([this] { main_->run(); });

  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    measurement->scheduler()->workerQueue()->async([shared] {
      (void)shared->isSessionExpired();
      (void)shared->shouldStartNewSession();
      (void)shared->extendSession();
      // Each of the 200 worker tasks counts one new session, so the number must rise by exactly
      // 200.
      shared->updatePropertiesForNewSessionStart();
      (void)shared->sessionNumberProperty();
    });
    clock_->advance(1);
  }
  measurement->scheduler()->workerQueue()->flush();
  // Stops the main loop only after the worker queue has run every task.
  main_->stop();
  mainThread.join();
  settleAll();
  EXPECT_EQ(settings_->sessionNumber(), number + kRounds) << "no count is lost";
  EXPECT_GT(events("_e").size(), 0u);
}

TEST_F(SessionsTest, OfTwoCallersAskingAtOnceOnlyOneStartsTheSession) {
  // The worker queue (a background event) and the main thread (an activation)
  // both find a session due; the check and the count are one step, so each
  // timed-out gap starts exactly one session.
  startEngine();
  auto shared = reporter();
  const int64_t number = settings_->sessionNumber();
  constexpr int kRounds = 200;
  std::atomic<int> started{0};
  for (int round = 0; round < kRounds; ++round) {
    // Moves past the current timeout so that exactly one new session is due in each round.
    clock_->advance(shared->timeoutSessionInterval() + 1);
    std::atomic<bool> go{false};
    // Both threads spin until `go`, so their calls to startNewSessionIfDue land as close together
    // as possible.
    auto claim = [&] {
      while (!go.load()) {
      }
      if (shared->startNewSessionIfDue()) started.fetch_add(1);
    };
    std::thread first(claim), second(claim);
    go.store(true);
    first.join();
    second.join();
  }
  // Over 200 rounds each due session was started by exactly one of the two threads, never by both
  // or by neither.
  EXPECT_EQ(started.load(), kRounds);
  EXPECT_EQ(settings_->sessionNumber(), number + kRounds);
  EXPECT_FALSE(shared->startNewSessionIfDue()) << "nothing is due right after a start";
}

}  // namespace
}  // namespace measurement_test
