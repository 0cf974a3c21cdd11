// A reset asked for through the entry class and carried out by a started
// engine, while its wipe keeps failing (where the old database's journal
// would lie, a directory that is not empty) and when resets come one after
// another: the app's calls never wait on it, the log says each thing once,
// what was logged before the newest reset never survives it, and what waited
// is judged as it was when the app logged it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "MeasurementTestEngine.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "analytics/foundation/storage/GWLRawEventData.h"
#include "analytics/measurement/state/GWLResetProgress.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"

namespace measurement_test {
namespace {

namespace fs = std::filesystem;
using Stage = GWLResetProgress::Stage;

class ResetOnRequestTest : public EngineTest {
 protected:
  // The entry class, started, with a started engine of this fixture's; each
  // reset draws an ID of its own.
  void startWithEngine() {
    make(with([this](Setup& s) {
      s.randomAppInstanceID = [] { return GWLIdentity::randomAppInstanceID(); };
      s.engineFactory = [this](const GWLAnalyticsEngineConfiguration& configuration) {
        engine = GWLMeasurement::create<TestMeasurement>(configuration, dependencies());
        return engine;
      };
    }));
    start();
    settleAll();
    ASSERT_TRUE(engine && engine->didInitializeComponents());
    (void)analytics_->addLogEventListener([this](const std::shared_ptr<const GWLEvent>& event) {
      std::lock_guard lock(heardMutex_);
      heard_.push_back(event->name());
    });
    settleAll();
    reports();
  }

  // Every queue involved, until nothing moves.
  void settleAll() {
    for (int round = 0; round < 2; ++round) {
      settle();
      drain();
    }
  }

  static fs::path journal() { return GWLMeasurementDirectoryPath(kGWLDatabaseFileName) + "-journal"; }
  // The old database's files cannot be deleted while a directory lies where its journal would.
  void blockTheWipe() { fs::create_directories(journal() / "in the way"); }
  void unblockTheWipe() { fs::remove_all(journal()); }

  void logApp(const std::string& name, int64_t n = 0) {
    analytics_->logEventWithName(name, GWLRawParameters{{"n", GWLValue::initWithInt64(n)}});
  }

  // The reports printed since the last look that a console shows as errors (levels 0 and 1).
  static std::vector<Report> errorsIn(const std::vector<Report>& printed) {
    std::vector<Report> errors;
    std::copy_if(printed.begin(), printed.end(), std::back_inserter(errors),
                 [](const Report& report) { return report.level <= 1; });
    return errors;
  }
  // The text of the first report of `code` ("" when none).
  static std::string textOf(const std::vector<Report>& printed, int64_t code) {
    auto found = std::find_if(printed.begin(), printed.end(), [code](const Report& report) { return report.code == code; });
    return found == printed.end() ? std::string() : found->message;
  }
  static int64_t count(const std::vector<Report>& printed, int64_t code) {
    return std::count_if(printed.begin(), printed.end(), [code](const Report& report) { return report.code == code; });
  }

  // The app's events stored, each as its name and the app instance ID its metadata holds.
  std::vector<std::pair<std::string, std::string>> storedAppEvents() {
    std::vector<std::pair<std::string, std::string>> found;
    onWorker([&] {
      auto database = engine->database();
      auto stored = database->allRawEventsWithError();
      ASSERT_TRUE(stored);
      for (const auto& row : *stored) {
        const std::string& name = row->rawEvent()->name();
        if (name.starts_with("_")) continue;
        auto metadata = database->queryRawEventsMetadataWithFingerprint(row->metadataFingerprint());
        found.emplace_back(name, metadata ? metadata->appInstanceId().value_or("(none)") : "(no metadata)");
      }
    });
    return found;
  }

  std::vector<std::string> heard() {
    std::lock_guard lock(heardMutex_);
    return heard_;
  }

 private:
  std::mutex heardMutex_;
  std::vector<std::string> heard_;
};

// A burst of the app's events past the bound on what waits for a failing
// wipe: no call waits for a place among the events on their way to the
// worker (what waits for the wipe holds none), so none comes near the
// backlog's quarter-second wait (the slowest call of a release build stays
// under 50 ms: reset_fault_driver measures it; here the bound is the wait
// itself, which a loaded machine under sanitizers cannot reach by chance);
// what is past the bound is dropped at once, reported once with its count
// when the wipe succeeds, and what waited is stored under the reset's ID.
TEST_F(ResetOnRequestTest, ABurstPastTheHoldsBoundNeverWaitsAndIsReportedOnce) {
  startWithEngine();
  blockTheWipe();
  analytics_->resetAnalyticsData();
  const auto id = analytics_->appInstanceID();
  settleAll();
  ASSERT_EQ(engine->resetProgress()->stage(), Stage::kWipeFailed);
  reports();

  constexpr int64_t kPast = 70;
  const int64_t burst = static_cast<int64_t>(kGWLMaxCallsHeldByReset) + kPast;
  std::chrono::steady_clock::duration slowest{};
  for (int64_t n = 0; n < burst; ++n) {
    const auto before = std::chrono::steady_clock::now();
    logApp("burst", n);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
  }
  settleAll();
  EXPECT_LT(slowest, std::chrono::duration<double>(GWLEventBacklog::kGWLBacklogWaitSeconds));
  EXPECT_EQ(analytics_->eventBacklog()->waits(), 0) << "no call waited for a place";
  EXPECT_EQ(analytics_->eventBacklog()->waiting(), 0) << "what waits for the wipe holds no place";
  EXPECT_EQ(engine->resetProgress()->heldCalls(), kGWLMaxCallsHeldByReset);
  EXPECT_EQ(count(reports(), 23256), 0) << "reported when the episode ends";

  unblockTheWipe();
  clock_->advance(1);
  settleAll();
  ASSERT_EQ(engine->resetProgress()->stage(), Stage::kSettled);
  const auto printed = reports();
  ASSERT_EQ(count(printed, 23256), 1);
  EXPECT_TRUE(textOf(printed, 23256).ends_with(": " + std::to_string(kPast))) << textOf(printed, 23256);
  const auto stored = storedAppEvents();
  EXPECT_EQ(static_cast<int64_t>(stored.size()), static_cast<int64_t>(kGWLMaxCallsHeldByReset));
  EXPECT_TRUE(std::all_of(stored.begin(), stored.end(), [&](const auto& event) { return event.second == id; }));
}

// A wipe that fails for ten seconds (on the manual clock), with the app
// logging all the while: a handful of error lines in all, each said once (the
// delete failure with its file, the wipe's failure, the entry class's, once
// per request), not once per try or per file; and once the wipe succeeds it
// says so once. In every order of requests (see the instantiation below).
struct RequestOrder {
  const char* name;
  int resets;  // asked for one after another, nothing between them
};
void PrintTo(const RequestOrder& order, std::ostream* out) { *out << order.name; }

class OncePerEpisodeTest : public ResetOnRequestTest, public ::testing::WithParamInterface<RequestOrder> {};

TEST_P(OncePerEpisodeTest, AWipeFailingForTenSecondsSaysSoOnce) {
  const int resets = GetParam().resets;
  startWithEngine();
  blockTheWipe();
  for (int n = 0; n < resets; ++n) analytics_->resetAnalyticsData();
  const auto id = analytics_->appInstanceID();
  settleAll();
  std::vector<Report> printed;
  for (int second = 0; second < 10; ++second) {
    for (int n = 0; n < 80; ++n) logApp("meanwhile", second * 80 + n);
    clock_->advance(1);
    settleAll();
    const auto now = reports();
    printed.insert(printed.end(), now.begin(), now.end());
  }
  EXPECT_EQ(engine->resetProgress()->stage(), Stage::kWipeFailed);
  const auto errors = errorsIn(printed);
  EXPECT_LE(errors.size(), 3u + static_cast<size_t>(resets - 1)) << ::testing::PrintToString(errors);
  EXPECT_EQ(count(errors, 34019), 1) << "the delete failure";
  EXPECT_EQ(count(errors, 23209), 1) << "the wipe's failure";
  // The entry class's, once per request whose own attempt failed (one a
  // newer request took over from before it was tried needed nothing done).
  EXPECT_GE(count(errors, 25037), 1);
  EXPECT_LE(count(errors, 25037), resets);
  EXPECT_NE(textOf(errors, 34019).find("-journal"), std::string::npos) << "names the file: " << textOf(errors, 34019);

  unblockTheWipe();
  clock_->advance(1);
  settleAll();
  const auto after = reports();
  EXPECT_EQ(count(after, 23257), 1) << "the wipe succeeded, said once";
  EXPECT_EQ(count(after, 23168), 1);
  EXPECT_TRUE(errorsIn(after).empty()) << ::testing::PrintToString(errorsIn(after));
  EXPECT_EQ(engine->resetProgress()->stage(), Stage::kSettled);
  EXPECT_EQ(settings_->appInstanceID(), id) << "the newest reset's ID";
  EXPECT_EQ(storedAppEvents().size(), 800u) << "what waited is kept";
}

// One reset; and two with nothing between them, the second asked for while
// the first one's attempt is deleting, before it ran or after it failed (the
// queues decide which).
INSTANTIATE_TEST_SUITE_P(Orders, OncePerEpisodeTest,
                         ::testing::Values(RequestOrder{"reset", 1}, RequestOrder{"reset_reset", 2}),
                         [](const ::testing::TestParamInfo<RequestOrder>& info) { return std::string(info.param.name); });

// Two resets asked for with nothing between them: both complete, the second's
// ID holds, and no error is logged (the first, refused as older, needed
// nothing done).
TEST_F(ResetOnRequestTest, TwoResetsInARowLogNoError) {
  startWithEngine();
  const auto oldID = settings_->appInstanceID();
  analytics_->resetAnalyticsData();
  const auto first = analytics_->appInstanceID();
  analytics_->resetAnalyticsData();
  const auto second = analytics_->appInstanceID();
  ASSERT_NE(first, second);
  settleAll();
  const auto printed = reports();
  EXPECT_TRUE(errorsIn(printed).empty()) << ::testing::PrintToString(errorsIn(printed));
  EXPECT_EQ(count(printed, 23168), 1) << "one reset's follow-ups: the newer's";
  EXPECT_EQ(engine->resetProgress()->stage(), Stage::kSettled);
  EXPECT_EQ(settings_->appInstanceID(), second);
  EXPECT_NE(settings_->appInstanceID(), oldID);
  EXPECT_EQ(analytics_->resetRetryCount(), 0);
  EXPECT_EQ(analytics_->appInstanceIDAfterReset(), std::nullopt);
  EXPECT_EQ(analytics_->appInstanceID(), second);
}

// What waits for a failing wipe is judged by the collection switch as it was
// when the app logged it, as it would have been stored at once had the wipe
// not failed: an event logged while collection was on is stored (and told to
// the listeners) though collection was switched off before the wipe
// succeeded; one logged after the switch is not, nor is a property set then.
TEST_F(ResetOnRequestTest, WhatWaitsIsJudgedAsWhenItWasLogged) {
  startWithEngine();
  blockTheWipe();
  analytics_->resetAnalyticsData();
  settleAll();
  logApp("while_on");
  analytics_->setUserPropertyString(platform::Object("green"), "colour");
  settleAll();
  analytics_->setAnalyticsEnabled(false);
  settleAll();
  logApp("while_off");
  analytics_->setUserPropertyString(platform::Object("blue"), "colour");
  settleAll();

  unblockTheWipe();
  clock_->advance(1);
  settleAll();
  ASSERT_EQ(engine->resetProgress()->stage(), Stage::kSettled);
  const auto stored = storedAppEvents();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, "while_on");
  EXPECT_EQ(stored[0].second, settings_->appInstanceID().value_or("?"));
  const auto names = heard();
  EXPECT_EQ(std::count(names.begin(), names.end(), "while_on"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "while_off"), 0);
  std::optional<std::string> colour;
  onWorker([&] {
    if (auto attribute = engine->database()->userAttributeWithName("colour")) {
      if (const std::string* text = attribute->value().stringValue()) colour = *text;
    }
  });
  EXPECT_EQ(colour, "green");
}

// The app ends (its will-terminate notification) while calls wait for a
// failing wipe: they are lost with the process, and reported lost once with
// their count; the reset itself is left for the next start to finish.
TEST_F(ResetOnRequestTest, TheAppEndingWhileCallsWaitReportsThemLost) {
  startWithEngine();
  blockTheWipe();
  analytics_->resetAnalyticsData();
  settleAll();
  for (int n = 0; n < 3; ++n) logApp("waiting", n);
  settleAll();
  reports();
  center_->post(platform::kApplicationWillTerminateNotification);
  const auto printed = reports();
  ASSERT_EQ(count(printed, 23258), 1);
  EXPECT_TRUE(textOf(printed, 23258).ends_with(": 3")) << textOf(printed, 23258);
  EXPECT_EQ(engine->resetProgress()->heldCalls(), 0u);
  EXPECT_TRUE(fs::exists(GWLMeasurementDirectoryPath(kGWLDatabaseFileName) + kGWLResetRecordInfix +
                         analytics_->appInstanceID().value_or("?")))
      << "the record stays for the next start";
  unblockTheWipe();
}

}  // namespace
}  // namespace measurement_test
