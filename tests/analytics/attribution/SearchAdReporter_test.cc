// The search-ads attribution reporter on a manual clock and its own worker
// queue, with persisted settings in a data directory of the test's own and an
// engine that records the events it is asked to log. The attribution token is
// scripted; the loopback tests at the end send it to the local collection
// service, whose search-ads route answers from the scenario.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "AdReportingTestSupport.h"
#include "analytics/attribution/GWLSearchAdReporter.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"
#include "platform/net/HTTPURLResponse.h"
#include "platform/storage/PreferencesStore.h"
#ifdef TABULO_HAS_COLLECTION_SERVICE
#include "platform/TestSupport.h"
#include "tests/tools/CollectionServiceProcess.h"
#include "tests/tools/LoopbackHTTP.h"
#endif

namespace {

using attribution_test::LoggedEvent;
using attribution_test::RecordingEngine;

// Seconds in a day, because the manual clock advances in seconds; the daily attempts below are
// spaced by exactly this amount.
constexpr double kOneDay = 86400;
// The first open recorded in SetUp. A logged campaign's click_timestamp is expected to be one
// millisecond earlier, kFirstOpenMilliseconds - 1.
constexpr int64_t kFirstOpenMilliseconds = 1'699'000'000'123;

using attribution_test::number;
using attribution_test::text;

class SearchAdReporterTest : public attribution_test::AdReportingTest {
 protected:
  // The persisted config shares the fixture's manual clock, so lookup timestamps stored by the
  // reporter can be compared with clock_->now().
  void SetUp() override {
    AdReportingTest::SetUp();
    config_ = openPersistedConfig(clock_);
    ASSERT_TRUE(config_);
    // Without a first open, no click_timestamp is logged (see
    // AFirstOpenBelowTwoMillisecondsHasNoClickTimestamp), so the campaign expectations depend on
    // this value.
    config_->setFirstOpenTimestampMilliseconds(kFirstOpenMilliseconds);
  }
  void TearDown() override {
    // Reporters are made and destroyed on the worker queue. The flush then lets anything they
    // posted run before the config it uses is dropped.
    if (reporter_) onWorker([this] { reporter_.reset(); });
    queue_->flush();
    config_.reset();
    AdReportingTest::TearDown();
  }

  // A device with the attribution framework whose token calls fail unless a
  // token is scripted.
  GWLSearchAdReporter::Dependencies dependencies() {
    GWLSearchAdReporter::Dependencies dependencies;
    dependencies.clock = clock_;
    dependencies.monitor = monitor_;
    // The lambda captures its own copy of the shared engine pointer rather than `this`, so the
    // engine lives as long as the dependencies do.
    dependencies.engine = [engine = engine_] { return engine; };
    dependencies.hasAdServices = [] { return true; };
    dependencies.isSimulator = [] { return false; };
    // Counts every token request. While token_ is unset, each call reports an error and returns no
    // token, so that attempt fails before any network call.
    dependencies.attributionToken = [this](platform::Error* error) -> std::optional<std::string> {
      ++tokenCalls_;
      if (!token_) platform::setError(error, platform::Error("test", 1, "no token today"));
      return token_;
    };
    return dependencies;
  }

  // Makes the reporter on the worker queue, enables and starts it, as the engine does.
  bool startReporter(GWLSearchAdReporter::Dependencies with) {
    onWorker([&] {
      reporter_ = GWLSearchAdReporter::initWithWorkerQueue(queue_, config_, with);
      // initWithWorkerQueue returns null when a queue or config is missing, when ten attempts are
      // used up, or when a campaign value is already stored; nothing is enabled or started then.
      if (!reporter_) return;
      reporter_->setSearchAdReporterEnabled(true);
      reporter_->start();
    });
    // reporter_ is read only after sync has returned, so the block has finished writing it.
    return reporter_ != nullptr;
  }
  bool startReporter() { return startReporter(dependencies()); }

  // Runs the block on the serial worker queue and returns when it is done; reporter methods are
  // called this way throughout.
  void onWorker(const std::function<void()>& block) { queue_->sync(block); }
  // Moves the clock and waits for what the alarm posted to the worker queue.
  void advance(double seconds) {
    clock_->advance(seconds);
    // The alarm only posts its work; the flush makes the attempt, and whatever that attempt posts,
    // finish before the test checks anything.
    queue_->flush();
  }
  // Hands a canned HTTP answer with no network error straight to the reporter, just as a finished
  // request would, without a real request.
  void answer(int status, const std::string& body) {
    platform::HTTPURLResponse response;
    response.statusCode = status;
    const std::vector<uint8_t> bytes(body.begin(), body.end());
    onWorker([&] { reporter_->handleAttributionAnswer(&response, bytes, std::nullopt); });
  }

  // Declared first, so it is destroyed last, after the config and reporter that keep files in it.
  foundation_test::DataDirectory data_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<platform::SerialQueue> queue_ = platform::SerialQueue::create("test.worker");
  std::shared_ptr<RecordingEngine> engine_ = std::make_shared<RecordingEngine>();
  std::shared_ptr<GWLPersistedConfig> config_;
  std::shared_ptr<GWLSearchAdReporter> reporter_;
  // Atomic because the worker queue increments it while the test thread reads it.
  std::atomic<int> tokenCalls_{0};
  // Left empty by default, which makes every scripted attempt fail.
  std::optional<std::string> token_;
};

TEST_F(SearchAdReporterTest, ReportersAreMadeOnlyWhileAttemptsRemainAndNothingIsStored) {
  std::shared_ptr<GWLSearchAdReporter> made;
  onWorker([&] { made = GWLSearchAdReporter::initWithWorkerQueue(nullptr, config_, dependencies()); });
  EXPECT_FALSE(made);
  // A null worker queue makes no reporter and is sampled under its own key; a null persisted
  // config does the same at 294.
  EXPECT_EQ(lastSampledKey(), sampleKey(kGWLSearchAdNoQueue));
  onWorker([&] { made = GWLSearchAdReporter::initWithWorkerQueue(queue_, nullptr, dependencies()); });
  EXPECT_FALSE(made);
  EXPECT_EQ(lastSampledKey(), sampleKey(kGWLSearchAdNoPersistedConfig));

  // Starts the printed record afresh, so printedCodes() inside the loop sees only lines written
  // during that loop.
  reports();
  const struct {
    int64_t attempts;
    std::optional<platform::Object> stored;
    bool made;
    std::vector<int64_t> codes;
  } cases[] = {
      {0, std::nullopt, true, {}},
      {9, std::nullopt, true, {}},
      {10, std::nullopt, false, {}},
      {0, platform::Object(false), false, {kGWLSearchAdAlreadyReportedAtInit.code}},
      {0, platform::Object(true), false, {kGWLSearchAdAlreadyReportedAtInit.code}},
  };
  for (const auto& c : cases) {
    // Each case begins from empty settings, so a retry count or campaign value left by the
    // previous case cannot decide this one.
    config_->clearValues();
    config_->setSearchAdRetryCount(c.attempts);
    if (c.stored) config_->setSearchAdCampaignValue(*c.stored);
    onWorker([&] { made = GWLSearchAdReporter::initWithWorkerQueue(queue_, config_, dependencies()); });
    EXPECT_EQ(made != nullptr, c.made) << c.attempts;
    EXPECT_EQ(printedCodes(), c.codes) << c.attempts;
    onWorker([&] { made.reset(); });
  }
}

TEST_F(SearchAdReporterTest, NothingIsRequestedWithoutTheFrameworkOrInTheSimulator) {
  // The shared app environment is process-wide, so the test saves it here and puts it back at 359.
  const auto previous = platform::AppEnvironment::shared();
  const struct {
    const char* what;
    bool component;
    const char* deviceModel;
    std::vector<int64_t> codes;
    int attempts;
  } cases[] = {
      {"no framework", false, platform::kDefaultDeviceModel, {kGWLSearchAdNoAdServices.code}, 0},
      {"simulator", true, "x86_64", {kGWLSearchAdSimulator.code}, 0},
      // The first attempt, then the next one a day later.
      {"device", true, platform::kDefaultDeviceModel, {kGWLSearchAdScheduling.code, kGWLSearchAdScheduling.code}, 1},
  };
  for (const auto& c : cases) {
    platform::AppEnvironment::Configuration configuration;
    configuration.deviceModel = c.deviceModel;
    auto environment = platform::AppEnvironment::create(configuration);
    // Registering this component is what makes the framework count as present; the device model
    // "x86_64" makes the device count as a simulator.
    if (c.component) environment->registerComponent("AAAttribution");
    platform::AppEnvironment::setShared(environment);
    GWLSearchAdReporter::Dependencies with = dependencies();
    with.hasAdServices = nullptr;  // the app environment's components
    with.isSimulator = nullptr;    // the app environment's device model
    tokenCalls_ = 0;
    reports();
    ASSERT_TRUE(startReporter(with)) << c.what;
    // Fires the first alarm. Only the "device" case gets that far and makes one token call, which
    // fails because no token is scripted.
    advance(0);
    // The reporter's own lines but the failed token of the scripted attempt.
    std::vector<int64_t> codes = printedCodes();
    codes.erase(std::remove_if(codes.begin(), codes.end(),
                               [](int64_t code) {
                                 // Keeps only codes from 32000 to 32099 and drops the token
                                 // failure. In the device case this leaves two Scheduling lines:
                                 // the first attempt and the one re-armed a day later.
                                 return code < 32000 || code > 32099 || code == kGWLSearchAdTokenFailed.code;
                               }),
                codes.end());
    EXPECT_EQ(codes, c.codes) << c.what;
    EXPECT_EQ(tokenCalls_.load(), c.attempts) << c.what;
    onWorker([&] { reporter_.reset(); });
    config_->clearValues();
  }
  platform::AppEnvironment::setShared(previous);
}

TEST_F(SearchAdReporterTest, AttemptsRunDailyAndAtMostTenTimes) {
  ASSERT_TRUE(startReporter());
  // The first run arms the alarm with no delay. Its failed attempt still counts: retry count 1,
  // and the lookup time is set to now.
  advance(0);  // the first attempt fires at once
  EXPECT_EQ(tokenCalls_.load(), 1);
  EXPECT_EQ(config_->searchAdRetryCount(), 1);
  EXPECT_EQ(config_->lastSearchAdLookUpTimestamp(), clock_->now());
  EXPECT_TRUE(printed(kGWLSearchAdTokenFailed));
  // One second before the day is up, nothing fires. At exactly kOneDay, the second attempt runs.
  advance(kOneDay - 1);
  EXPECT_EQ(tokenCalls_.load(), 1);
  advance(1);
  EXPECT_EQ(tokenCalls_.load(), 2);
  for (int attempt = 3; attempt <= 10; ++attempt) {
    advance(kOneDay);
    EXPECT_EQ(tokenCalls_.load(), attempt);
  }
  EXPECT_EQ(config_->searchAdRetryCount(), 10);
  // The tenth attempt exhausts the budget. After that, three more days bring no calls, and
  // rescheduling is refused with AlarmCanceled.
  EXPECT_EQ(lastSampledKey(), sampleKey(kGWLSearchAdTooManyAttempts));
  advance(3 * kOneDay);
  EXPECT_EQ(tokenCalls_.load(), 10);
  onWorker([this] { reporter_->scheduleSearchAdReport(); });
  EXPECT_EQ(lastSampledKey(), sampleKey(kGWLSearchAdAlarmCanceled));
  // The next launch makes no reporter.
  onWorker([this] { reporter_.reset(); });
  // A stored retry count of 10 stops the next launch from making a reporter, as in the cases at
  // 305.
  EXPECT_FALSE(startReporter());
}

TEST_F(SearchAdReporterTest, AnAttemptWaitsADayAfterTheLastOne) {
  // The last lookup was 3 hours ago, so the first attempt waits the remaining 21 hours: nothing at
  // 21h−1s, one call at exactly 21h.
  config_->setLastSearchAdLookUpTimestamp(clock_->now() - 3 * 3600);
  ASSERT_TRUE(startReporter());
  advance(21 * 3600 - 1);
  EXPECT_EQ(tokenCalls_.load(), 0);
  advance(1);
  EXPECT_EQ(tokenCalls_.load(), 1);
  // Scheduling again while armed changes nothing.
  onWorker([this] { reporter_->scheduleSearchAdReport(); });
  EXPECT_EQ(lastSampledKey(), sampleKey(kGWLSearchAdAlreadyScheduled));
  advance(kOneDay);
  EXPECT_EQ(tokenCalls_.load(), 2);
}

TEST_F(SearchAdReporterTest, NoAttemptWhileCollectionIsOff) {
  ASSERT_TRUE(startReporter());
  // Disabling while the alarm is armed makes the alarm fire without calling for a token or
  // counting an attempt, even after two days.
  reporter_->setSearchAdReporterEnabled(false);  // collection switched off with the alarm armed
  advance(0);
  EXPECT_EQ(tokenCalls_.load(), 0);
  EXPECT_EQ(config_->searchAdRetryCount(), 0);
  advance(2 * kOneDay);
  EXPECT_EQ(tokenCalls_.load(), 0);
  // Re-enabling alone does not re-arm. Only the explicit scheduleSearchAdReport makes the next
  // advance(0) call for a token.
  reporter_->setSearchAdReporterEnabled(true);
  onWorker([this] { reporter_->scheduleSearchAdReport(); });
  advance(0);
  EXPECT_EQ(tokenCalls_.load(), 1);
}

TEST_F(SearchAdReporterTest, OnlyABooleanAttributionOfASuccessfulAnswerIsStored) {
  // The expected "_cmp" parameters. The numeric campaignId 1234 is logged as text "1234", and the
  // click is one millisecond before first open.
  const std::vector<std::pair<std::string, GWLValue>> campaignEvent = {
      {"source", text("Apple")}, {"medium", text("search")}, {"campaign", text("1234")}, {"term", text("77")},
      {"click_timestamp", number(kFirstOpenMilliseconds - 1)}};
  const struct {
    const char* what;
    int status;
    std::string body;
    std::optional<platform::Object> stored;  // none: left unset, the next daily attempt runs
    GWLParameters event;                     // empty: no "_cmp"
    std::optional<int64_t> printedCode;
  } cases[] = {
      {"attributed", 200, R"({"attribution": true, "campaignId": 1234, "keywordId": "77", "adId": 5})", true,
       GWLParameters(campaignEvent.begin(), campaignEvent.end()), std::nullopt},
      {"attributed without campaign or keyword", 200, R"({"attribution": true, "campaignId": "", "keywordId": null})",
       true, GWLParameters{{"source", text("Apple")}, {"medium", text("search")},
                           {"click_timestamp", number(kFirstOpenMilliseconds - 1)}},
       std::nullopt},
      {"not attributed", 201, R"({"attribution": false, "campaignId": 1234})", false, {}, std::nullopt},
      {"test data", 200, R"({"attribution": true, "adId": 1234567890, "campaignId": "1234567890"})", std::nullopt, {},
       kGWLSearchAdTestData.code},
      {"server failure with a JSON body", 500, R"({"attribution": false})", std::nullopt, {},
       kGWLSearchAdRequestFailed.code},
      {"not JSON", 200, "<html>", std::nullopt, {}, kGWLSearchAdUnparsableAnswer.code},
      {"empty body", 200, "", std::nullopt, {}, kGWLSearchAdUnparsableAnswer.code},
      {"empty object", 200, "{}", std::nullopt, {}, kGWLSearchAdRequestFailed.code},
      {"attribution as text", 200, R"({"attribution": "true"})", std::nullopt, {}, kGWLSearchAdRequestFailed.code},
      {"not an object", 200, "[true]", std::nullopt, {}, kGWLSearchAdRequestFailed.code},
  };
  for (const auto& c : cases) {
    config_->clearValues();
    // clearValues also erases the first open, so it is set again for the click_timestamp
    // expectation.
    config_->setFirstOpenTimestampMilliseconds(kFirstOpenMilliseconds);
    tokenCalls_ = 0;
    ASSERT_TRUE(startReporter()) << c.what;
    advance(0);
    // Discards the token-failure line from advance(0), so only the line printed for the answer is
    // compared at 464.
    reports();
    answer(c.status, c.body);
    EXPECT_EQ(config_->searchAdCampaignValue(), c.stored) << c.what;
    const std::vector<LoggedEvent> events = engine_->takeEvents();
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty()) << c.what;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.what;
      EXPECT_EQ(events[0].origin, "auto");
      EXPECT_EQ(events[0].name, "_cmp");
      EXPECT_EQ(events[0].parameters, c.event) << c.what;
    }
    if (c.printedCode) {
      EXPECT_EQ(printedCodes(), std::vector<int64_t>{*c.printedCode}) << c.what;
    }
    advance(kOneDay);
    // Any stored value, true or false, ends the attempts at one token call; an unset value lets
    // the next daily attempt run, giving 2.
    EXPECT_EQ(tokenCalls_.load(), c.stored ? 1 : 2) << c.what;
    onWorker([&] { reporter_.reset(); });
  }
}

TEST_F(SearchAdReporterTest, AFirstOpenBelowTwoMillisecondsHasNoClickTimestamp) {
  const struct {
    int64_t firstOpen;
    std::optional<int64_t> clickTimestamp;
  } cases[] = {{0, std::nullopt}, {1, std::nullopt}, {2, 1}};
  for (const auto& c : cases) {
    config_->clearValues();
    config_->setFirstOpenTimestampMilliseconds(c.firstOpen);
    ASSERT_TRUE(startReporter());
    // Logs directly with attribution true, skipping the token and the answer, so only the click
    // timestamp is under test.
    onWorker([this] { reporter_->logCampaignEventWithSearchAdCampaign(true, "c", "t"); });
    const auto events = engine_->takeEvents();
    ASSERT_EQ(events.size(), 1u);
    const auto click = events[0].parameters.find("click_timestamp");
    if (c.clickTimestamp) {
      ASSERT_NE(click, events[0].parameters.end());
      EXPECT_EQ(click->second, number(*c.clickTimestamp));
    } else {
      EXPECT_EQ(click, events[0].parameters.end()) << c.firstOpen;
      EXPECT_EQ(lastSampledKey(), sampleKey(kGWLSearchAdNoClickTimestamp));
    }
    onWorker([&] { reporter_.reset(); });
  }
}

TEST_F(SearchAdReporterTest, RacingAnswersLogOneCampaign) {
  ASSERT_TRUE(startReporter());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Four threads log at once, off the worker queue. Exactly one event is recorded, true is
    // stored, and a refused caller leaves AlreadyTracked as the last sample.
    threads.emplace_back([this, i] { reporter_->logCampaignEventWithSearchAdCampaign(true, std::to_string(i), "t"); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(engine_->takeEvents().size(), 1u);
  EXPECT_EQ(config_->searchAdCampaignValue(), platform::Object(true));
  EXPECT_EQ(lastSampledKey(), sampleKey(kGWLSearchAdAlreadyTracked));
}

TEST(SearchAdAnswer, MembersAreReadAsText) {
  platform::HTTPURLResponse ok;
  // 299 is still treated as success: each case below reads as kAccepted.
  ok.statusCode = 299;
  const struct {
    std::string body;
    std::optional<std::string> campaign;
    std::optional<std::string> term;
  } cases[] = {
      {R"({"attribution": true, "campaignId": 42, "keywordId": "k"})", "42", "k"},
      {R"({"attribution": true, "campaignId": -7, "keywordId": 1.5})", "-7", "1.5"},
      {R"({"attribution": true, "campaignId": true, "keywordId": false})", "1", "0"},
      {R"({"attribution": true, "campaignId": [1], "keywordId": {}})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> body(c.body.begin(), c.body.end());
    const GWLSearchAdAnswer answer = GWLReadSearchAdAnswer(&ok, body, std::nullopt);
    EXPECT_EQ(answer.kind, GWLSearchAdAnswer::Kind::kAccepted) << c.body;
    EXPECT_EQ(answer.campaign, c.campaign) << c.body;
    EXPECT_EQ(answer.term, c.term) << c.body;
  }
  // No answer at all, or a network error, is a failed attempt.
  EXPECT_EQ(GWLReadSearchAdAnswer(nullptr, {}, std::nullopt).kind, GWLSearchAdAnswer::Kind::kFailed);
  const platform::Error timedOut("com.halcyra.HVUNetwork.ErrorDomain", 4, "timed out");
  // A network error makes the attempt fail even with a 2xx response, and the answer carries that
  // error unchanged.
  const GWLSearchAdAnswer failed = GWLReadSearchAdAnswer(&ok, {}, timedOut);
  EXPECT_EQ(failed.kind, GWLSearchAdAnswer::Kind::kFailed);
  EXPECT_EQ(failed.error, timedOut);
}

#ifdef TABULO_HAS_COLLECTION_SERVICE

// One request as the collection service captured it.
struct Captured {
  // The first line of the captured head; every later head line goes into headerLines.
  std::string requestLine;
  std::vector<std::string> headerLines;
  std::string body;
};

class SearchAdLoopbackTest : public SearchAdReporterTest {
 protected:
  // The scenario wraps the given JSON under "search_ads". Scripting token "tok-1" makes each
  // attempt reach the service.
  void Serve(const std::string& searchAds) {
    platform::testing::writeFile(scratch_ / "scenario.json", R"({"search_ads": )" + searchAds + "}");
    std::filesystem::create_directories(scratch_ / "capture");
    service_ = std::make_unique<tabulo::test::CollectionServiceProcess>(
        std::vector<std::string>{"--attribution", scratch_ / "scenario.json", "--capture", scratch_ / "capture"});
    // A fatal assertion in this void helper returns only from Serve, so the test goes on with no
    // token set.
    ASSERT_GT(service_->port(), 0);
    token_ = "tok-1";
  }
  // This hides the base dependencies() but does not override it. startReporter() with no argument
  // still builds the base set without the endpoint, so loopback tests pass dependencies()
  // explicitly.
  GWLSearchAdReporter::Dependencies dependencies() {
    GWLSearchAdReporter::Dependencies with = SearchAdReporterTest::dependencies();
    with.endpoint = GWLServiceEndpoint{"http", "127.0.0.1", static_cast<uint16_t>(service_->port())};
    return with;
  }
  // Each captured request is split at the first blank line. For "POST /api/v1/ HTTP/1.1\r\nA:
  // b\r\n\r\ntok-1", the body is "tok-1", and the head gives one request line and one header.
  std::vector<Captured> requests() const {
    std::vector<Captured> out;
    for (const std::string& text : tabulo::test::capturedRequests(scratch_ / "capture")) {
      const size_t headEnd = text.find("\r\n\r\n");
      Captured captured;
      captured.body = text.substr(headEnd + 4);
      size_t start = 0;
      while (start < headEnd) {
        const size_t end = text.find("\r\n", start);
        // The last header's CRLF begins at headEnd, so end equals headEnd there. The min keeps the
        // blank line out of the headers.
        const std::string line = text.substr(start, std::min(end, headEnd) - start);
        if (captured.requestLine.empty()) {
          captured.requestLine = line;
        } else {
          captured.headerLines.push_back(line);
        }
        // Skips the two CRLF bytes. Once start passes headEnd, the loop ends.
        start = end + 2;
      }
      out.push_back(std::move(captured));
    }
    return out;
  }
  // Waits until a printed report of `line` arrives.
  bool waitForPrinted(const GWLAttributionLogLine& line) {
    return waitUntil([&] { return printed(line); });
  }

  platform::testing::ScratchDirectory scratch_;
  std::unique_ptr<tabulo::test::CollectionServiceProcess> service_;
};

TEST_F(SearchAdLoopbackTest, TheTokenGoesOutAndTheCampaignIsLoggedOnce) {
  Serve(R"({"answer": {"attribution": true, "campaignId": 1234, "keywordId": 77, "adId": 5}})");
  ASSERT_TRUE(startReporter(dependencies()));
  advance(0);
  // The answer arrives off the worker queue, so the test waits for the event and then flushes,
  // letting the stored value be written before it is read.
  ASSERT_TRUE(engine_->waitForEvents(1));
  queue_->flush();
  const auto events = engine_->takeEvents();
  EXPECT_EQ(events[0].name, "_cmp");
  EXPECT_EQ(events[0].parameters.at("campaign"), text("1234"));
  EXPECT_EQ(events[0].parameters.at("term"), text("77"));
  EXPECT_EQ(config_->searchAdCampaignValue(), platform::Object(true));

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].requestLine, "POST /api/v1/ HTTP/1.1");
  EXPECT_EQ(sent[0].body, "tok-1");
  auto hasHeader = [&](const std::string& line) {
    return std::find(sent[0].headerLines.begin(), sent[0].headerLines.end(), line) != sent[0].headerLines.end();
  };
  EXPECT_TRUE(hasHeader("Content-Type: text/plain"));
  EXPECT_TRUE(hasHeader("cache-control: no-cache"));
  // 5 is the byte length of the token "tok-1", which is the whole body.
  EXPECT_TRUE(hasHeader("Content-Length: 5"));

  // Accepted: no further attempt, and no reporter at the next launch.
  advance(2 * kOneDay);
  EXPECT_EQ(tokenCalls_.load(), 1);
  onWorker([this] { reporter_.reset(); });
  EXPECT_FALSE(startReporter(dependencies()));
}

TEST_F(SearchAdLoopbackTest, AServerFailureIsRetriedADayLater) {
  // The first request is answered with 500 and the next with the answer, so two requests are
  // captured by the end.
  Serve(R"({"answer": {"attribution": true, "campaignId": 9}, "fail_statuses": [500]})");
  ASSERT_TRUE(startReporter(dependencies()));
  advance(0);
  ASSERT_TRUE(waitForPrinted(kGWLSearchAdRequestFailed));
  queue_->flush();
  EXPECT_EQ(config_->searchAdCampaignValue(), std::nullopt);
  EXPECT_TRUE(engine_->takeEvents().empty());
  advance(kOneDay);
  ASSERT_TRUE(engine_->waitForEvents(1));
  EXPECT_EQ(engine_->takeEvents()[0].parameters.at("campaign"), text("9"));
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(SearchAdLoopbackTest, TwoAnswersInFlightLogOneCampaign) {
  Serve(R"({"answer": {"attribution": true, "campaignId": 9}})");
  ASSERT_TRUE(startReporter(dependencies()));
  onWorker([this] {
    // Two requests with different tokens both go out. The second answer to arrive is refused with
    // AlreadyTracked, so only one campaign is logged.
    reporter_->requestAttributionPayloadWithToken("tok-1");
    reporter_->requestAttributionPayloadWithToken("tok-2");
  });
  ASSERT_TRUE(waitUntil([this] { return lastSampledKey() == sampleKey(kGWLSearchAdAlreadyTracked); }));
  queue_->flush();
  EXPECT_EQ(engine_->takeEvents().size(), 1u);
  EXPECT_EQ(requests().size(), 2u);
}

// The library's load call makes the reporters' dependencies before the host
// program points the process at a local service; the reporter made at the
// engine's start must still ask that service.
TEST_F(SearchAdLoopbackTest, WithoutAnEndpointTheProcessHostsChosenAfterTheDependenciesAreUsed) {
  Serve(R"({"answer": {"attribution": true, "campaignId": 1234}})");
  // Built with no endpoint and before the process hosts change, so the request must take its host
  // from the process setting at send time.
  const GWLSearchAdReporter::Dependencies madeAtLoad = SearchAdReporterTest::dependencies();
  GWLServiceHosts::setForProcess(GWLServiceHosts::local("http", "127.0.0.1", static_cast<uint16_t>(service_->port())));
  // Restores the process hosts on every exit, including when an ASSERT below returns from the test
  // early.
  struct Restore {
    ~Restore() { GWLServiceHosts::setForProcess(std::nullopt); }
  } restore;

  ASSERT_TRUE(startReporter(madeAtLoad));
  advance(0);
  ASSERT_TRUE(engine_->waitForEvents(1));
  queue_->flush();
  EXPECT_EQ(engine_->takeEvents()[0].parameters.at("campaign"), text("1234"));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].requestLine, "POST /api/v1/ HTTP/1.1");
}

#endif  // TABULO_HAS_COLLECTION_SERVICE

}  // namespace
