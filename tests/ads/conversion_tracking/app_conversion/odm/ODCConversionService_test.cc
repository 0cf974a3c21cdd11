// The conversion service: when a run starts, what the store keeps, and how
// every caller is served (once, on the completion queue, in order). The runs
// go to the local collection service's on-device measurement routes on
// loopback; retries run on the manual clock.
#include "ads/conversion_tracking/app_conversion/odm/ODCConversionService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ODCChainTestSupport.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCConversionManager.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCConversionStore.h"
#include "ads/conversion_tracking/app_conversion/odm/ODCError.h"
#include "analytics/attribution/GWLClassRegistry.h"
#include "platform/core/Log.h"
#include "platform/text/PercentEncoding.h"
#ifdef TABULO_HAS_COLLECTION_SERVICE
#include "tests/tools/CollectionServiceProcess.h"
#include "tests/tools/LoopbackHTTP.h"
#endif

namespace {

using namespace std::chrono_literals;

// Ages and match ages in these tests are seconds before the manual clock's now: 604'800 is 7 *
// kDay and 7'776'000 is 90 * kDay.
constexpr double kDay = 86'400;
// Upper bound for every wait on completions or retries, so a test that never gets its event fails
// instead of hanging.
constexpr auto kWait = std::chrono::seconds(30);

// One completion call as a caller saw it.
struct Served {
  std::string caller;
  std::optional<std::string> value;
  std::optional<platform::Error> error;
  // Set from serial_->isCurrent() inside the completion; every test here expects it false.
  bool onSerialQueue = false;
};

// Holds what each test shares: a log capture, a scratch directory for the store, a manual clock,
// and the service's serial queue. Completions are collected into served_ under mutex_.
class ODCConversionServiceTest : public ::testing::Test {
 protected:
  ~ODCConversionServiceTest() override {
    // The destructor body runs before any member is destroyed. Dropping the service and then
    // flushing its queue lets queued work that calls a completion (and so locks mutex_ and writes
    // served_) finish while those members still exist.
    service_.reset();
    serial_->flush();
  }

  // A service whose store lives in the scratch directory, first launched
  // `firstLaunchAge` seconds ago (unless the store already has a launch).
  void Make(double firstLaunchAge, GWLServiceEndpoint endpoint = {"http", "127.0.0.1", 9},
            std::function<std::optional<std::string>()> applicationSupport = nullptr) {
    // The manual clock, the endpoint and the chain's app go into the installation part of the
    // dependencies; the store's directory comes from applicationSupportDirectory.
    ODCConversionService::Dependencies dependencies;
    dependencies.serialQueue = serial_;
    dependencies.applicationSupportDirectory =
        applicationSupport ? applicationSupport : [this] { return std::optional<std::string>(scratch_.path()); };
    // On the manual clock this is exactly firstLaunchAge seconds back, so tests can compare
    // timestamps with ==.
    dependencies.loadDate = clock_->now() - firstLaunchAge;
    dependencies.installation.clock = clock_;
    dependencies.installation.endpoint = endpoint;
    dependencies.installation.app = chain_.app;
    dependencies.installation.environmentInfo =
        std::make_shared<ODCEnvironmentInfo>(ODCEnvironmentInfo::Values{"Model14,5", "17.2", "en-us", 0});
    // Assigning replaces any service from an earlier Make, which is released here.
    service_ = ODCConversionService::create(std::move(dependencies));
  }

  ODCConversionServiceProtocol::Completion Caller(const std::string& name) {
    // Each completion records itself under the lock and wakes WaitForServed; the caller name lets
    // tests check the order of serving.
    return [this, name](std::optional<std::string> value, std::optional<platform::Error> error) {
      std::lock_guard<std::mutex> lock(mutex_);
      served_.push_back({name, std::move(value), std::move(error), serial_->isCurrent()});
      changed_.notify_all();
    };
  }
  // Waits until `count` completions were called, then a little to show there are no more.
  std::vector<Served> WaitForServed(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The EXPECT fails if fewer than `count` completions arrive within kWait; the test still goes
    // on with what arrived.
    EXPECT_TRUE(changed_.wait_for(lock, kWait, [&] { return served_.size() >= count; }));
    // Whatever else was posted with them has run by the time the serial queue
    // and the global queue have both been passed once more.
    lock.unlock();
    serial_->flush();
    platform::ConcurrentQueue::globalDefault()->sync([] {});
    lock.lock();
    return served_;
  }
  bool LoggedCode(const std::string& code) {
    // Matches the exact log code, such as "I-ODC008002", in any record captured since the fixture
    // was made.
    for (const auto& record : log_.sink().records()) {
      if (record.code == code) return true;
    }
    return false;
  }
  // Runs `body` on the serial queue and waits for it.
  void OnQueue(const std::function<void(ODCConversionStore&)>& body) {
    // sync blocks until the body has run, so `body` may capture locals by reference; the store is
    // reached only on the serial queue.
    serial_->sync([&] { body(*service_->conversionStore()); });
  }
  // Waits until a failed attempt has armed its retry on the manual clock.
  bool WaitForRetry() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // pendingCalls counts timers armed on the manual clock. A failed attempt arms one for its
    // retry, so polling every 2 ms detects that the run is waiting.
    while (clock_->pendingCalls() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  platform::log::ScopedCapture log_;
  platform::testing::ScratchDirectory scratch_;
  tabulo::test::ChainFixture chain_;
  // Time moves only when a test calls advance, so retry timers fire exactly when a test chooses
  // and timestamps stay exact.
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<platform::SerialQueue> serial_ = platform::SerialQueue::create("ODCConversionService");
  std::shared_ptr<ODCConversionService> service_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Served> served_;
};

TEST_F(ODCConversionServiceTest, VersionsAndTheLoadDateAsFirstLaunch) {
  Make(3 * kDay);
  EXPECT_EQ(service_->versionString(), "3.2.0");
  EXPECT_EQ(service_->versionNumber(), 30200);
  // No time passes on the manual clock, so the stored first launch is exactly the load date 3 days
  // back.
  OnQueue([&](ODCConversionStore& store) { EXPECT_EQ(store.firstLaunchTimestamp(), clock_->now() - 3 * kDay); });
  // A stored first launch is not replaced by a later load date; setFirstLaunchTime moves it, nothing is ignored.
  service_.reset();
  // The new service opens the same scratch store, so its later load date of 1 day ago does not
  // replace the stored launch.
  Make(1 * kDay);
  OnQueue([&](ODCConversionStore& store) { EXPECT_EQ(store.firstLaunchTimestamp(), clock_->now() - 3 * kDay); });
  service_->setFirstLaunchTime(std::nullopt);
  service_->setFirstLaunchTime(clock_->now() - 5);
  service_->setFirstLaunchTime(std::nullopt);
  OnQueue([&](ODCConversionStore& store) { EXPECT_EQ(store.firstLaunchTimestamp(), clock_->now() - 5); });
}

// No run starts in any of these; each caller is served from the store at once.
TEST_F(ODCConversionServiceTest, NoRunOutsideTheWindowOrAfterAMatch) {
  struct Case {
    const char* name;
    double firstLaunchAge;
    std::optional<double> matchAge;  // none: no match found yet
    std::optional<std::string> stored;
    std::optional<std::string> served;
    const char* logged;
  };
  // The first launch exactly 7 days (604'800 s) ago already counts as outside the window. A match
  // 7'776'001 s ago is one second past 90 days, so its stored value is not served; at exactly
  // 7'776'000 s it still is.
  const Case cases[] = {
      {"first launch exactly 7 days ago", 604'800, std::nullopt, std::nullopt, std::nullopt, "I-ODC008004"},
      {"match 90 days and 1 s ago", 100 * kDay, 7'776'001, "vexa", std::nullopt, "I-ODC008002"},
      {"match exactly 90 days ago", 100 * kDay, 7'776'000, "vexa", "vexa", "I-ODC008002"},
      {"match a day ago, window still open", 2 * kDay, kDay, "vexa", "vexa", "I-ODC008002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the store's directory makes each case start from an empty store; the previous
    // case's service was released at its end.
    std::filesystem::remove_all(scratch_ / "Halcyra");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Completions from the previous case are dropped so that WaitForServed(2) counts only this
      // case's two.
      served_.clear();
    }
    Make(c.firstLaunchAge);
    // Both stored values are seeded on the queue before either fetch, so a case can be served at
    // once without a run.
    OnQueue([&](ODCConversionStore& store) {
      if (c.matchAge) store.setMatchFoundTimestamp(clock_->now() - *c.matchAge);
      store.setMeasurementInfo(c.stored);
      store.setAggregateConversionInfo(c.stored);
    });
    service_->fetchMeasurementInfoForInteraction(ODCInteractionTypeInstallation, Caller("m"));
    service_->fetchAggregateConversionInfoForInteraction(ODCInteractionTypeInstallation, Caller("a"));
    const auto served = WaitForServed(2);
    ASSERT_EQ(served.size(), 2u);
    for (const Served& each : served) {
      EXPECT_EQ(each.value, c.served);
      EXPECT_EQ(each.error, std::nullopt);
      EXPECT_FALSE(each.onSerialQueue);
    }
    EXPECT_TRUE(LoggedCode(c.logged));
    OnQueue([&](ODCConversionStore& store) {
      EXPECT_FALSE(store.odm2RetryCount());  // no run was started
      EXPECT_EQ(store.measurementInfo(), c.served);
      // A match time is never removed; a request that starts no run ends as
      // a run without an error does, which records now when there was none.
      EXPECT_EQ(store.matchFoundTimestamp(), clock_->now() - c.matchAge.value_or(0));
    });
    service_.reset();
  }
}

TEST_F(ODCConversionServiceTest, EachRunRaisesTheStoredCountWhichStaysAtItsBound) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Each pair maps a stored count to the count after one update: none gives 0, -5 gives -4, and
  // both max - 1 and max end at max without wrapping.
  const std::pair<std::optional<int64_t>, int64_t> cases[] = {
      {std::nullopt, 0}, {0, 1}, {-5, -4}, {kMax - 1, kMax}, {kMax, kMax}};
  Make(kDay);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first ? std::to_string(*c.first) : "none");
    OnQueue([&](ODCConversionStore& store) {
      store.setOdm2RetryCount(c.first);
      // The update runs inside OnQueue, that is on the serial queue, where the store it changes is
      // read.
      service_->installationConversionService()->updateODM2RetryCount();
      EXPECT_EQ(store.odm2RetryCount(), c.second);
    });
  }
}

TEST_F(ODCConversionServiceTest, AStoreThatCannotBeMadeServesError3000OncePerRequest) {
  // The store directory function returns nullopt, so conversionStore() stays empty for the whole
  // test.
  Make(kDay, {"http", "127.0.0.1", 9}, [] { return std::nullopt; });
  EXPECT_FALSE(service_->conversionStore());
  service_->fetchMeasurementInfoForInteraction(ODCInteractionTypeInstallation, Caller("m"));
  service_->fetchAggregateConversionInfoForInteraction(ODCInteractionTypeInstallation, Caller("a"));
  // With no store, the new first launch time has nowhere to go; the test only checks that the call
  // returns.
  service_->setFirstLaunchTime(clock_->now());  // dropped, no crash
  const auto served = WaitForServed(2);
  ASSERT_EQ(served.size(), 2u);
  for (const Served& each : served) {
    EXPECT_EQ(each.value, std::nullopt);
    ASSERT_TRUE(each.error);
    EXPECT_EQ(each.error->domain, kODCErrorDomain);
    EXPECT_EQ(each.error->code, 3000);
    EXPECT_EQ(each.error->description, "Cannot create subdirectories for config plist files.");
    EXPECT_FALSE(each.onSerialQueue);
  }
}

TEST_F(ODCConversionServiceTest, AnUnknownInteractionIsLoggedAndItsCallerServedOnceWithTheError) {
  Make(kDay);
  // Types 1, -3 and 2 are each passed as an unknown interaction type; aggregate fetches answer
  // 8000 and measurement fetches answer 8001.
  service_->fetchAggregateConversionInfoForInteraction(1, Caller("a"));
  service_->fetchMeasurementInfoForInteraction(-3, Caller("m"));
  // With a null completion, the only trace of this call is its log line, checked below.
  service_->fetchMeasurementInfoForInteraction(2, nullptr);  // nobody to serve, nothing breaks
  const auto served = WaitForServed(2);
  ASSERT_EQ(served.size(), 2u);
  std::map<std::string, Served> byCaller;
  // The two completions may arrive in either order, so they are looked up by caller name.
  for (const Served& each : served) byCaller[each.caller] = each;
  ASSERT_TRUE(byCaller["a"].error);
  EXPECT_EQ(byCaller["a"].error->code, 8000);
  EXPECT_EQ(byCaller["a"].error->description, "Skipping aggregate fetch. Unknown ODCInteractionType value 1.");
  ASSERT_TRUE(byCaller["m"].error);
  EXPECT_EQ(byCaller["m"].error->code, 8001);
  EXPECT_EQ(byCaller["m"].error->description, "Skipping measurement fetch. Unknown ODCInteractionType value -3.");
  EXPECT_EQ(byCaller["m"].value, std::nullopt);
  EXPECT_TRUE(log_.sink().contains("Skipping measurement fetch. Unknown ODCInteractionType value 2."));
  // Unknown interactions start no run, so the retry count is never written.
  OnQueue([](ODCConversionStore& store) { EXPECT_FALSE(store.odm2RetryCount()); });
}

// The user's request gate is asked before a run starts and before each of its
// requests. A run waiting for its retry ends with 8006 when the gate refuses
// the retry, or at once when cancelled, and sends nothing more; a request
// while refused starts no run (the run count stays); allowed again, the next
// request runs. The configuration goes to a closed port, so every attempt fails.
TEST_F(ODCConversionServiceTest, RefusedRequestsEndTheRunAndStartNone) {
  // Atomic because the gate is called from the service's threads while the test flips it.
  std::atomic<bool> allowed{true};
  Make(kDay, {"http", "127.0.0.1", 1});
  service_->setRequestGate([&] { return allowed.load(); });
  // Counts log records with code I-ODC005005, the test's measure of attempts sent so far.
  auto attempts = [&] {
    size_t count = 0;
    for (const auto& record : log_.sink().records()) count += record.code == "I-ODC005005" ? 1 : 0;
    return count;
  };
  size_t servedSoFar = 0;
  // Waits for one more completion than before and returns the newest. It returns an empty Served
  // when the count is off, so the ASSERT on its error fails rather than indexing out of range.
  auto lastServed = [&]() -> Served {
    const auto served = WaitForServed(++servedSoFar);
    EXPECT_EQ(served.size(), servedSoFar);
    return served.size() == servedSoFar ? served.back() : Served{};
  };
  // The stored count each run is expected to leave: 0 after the first run and 1 after the second.
  int64_t run = 0;
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "refused at the retry");
    allowed = true;
    service_->fetchMeasurementInfoForInteraction(ODCInteractionTypeInstallation, Caller("m"));
    ASSERT_TRUE(WaitForRetry());
    // The flush lets the failed attempt's log line land before attempts() takes the baseline.
    serial_->flush();
    const size_t sent = attempts();
    allowed = false;
    if (cancel) {
      service_->cancelPendingRequests();
      serial_->flush();
      // Cancelling removes the armed retry timer, so later clock advances have nothing to fire.
      EXPECT_EQ(clock_->pendingCalls(), 0u);
    } else {
      // Advancing 60 s fires the armed retry, which now finds the gate closed.
      clock_->advance(60);
    }
    const Served served = lastServed();
    ASSERT_TRUE(served.error);
    EXPECT_EQ(served.error->code, 8006);
    // 4000 s is far past any retry delay used here; an unchanged attempt count shows that the
    // ended run sends nothing more.
    clock_->advance(4000);
    serial_->flush();
    EXPECT_EQ(attempts(), sent);
    OnQueue([&](ODCConversionStore& store) { EXPECT_EQ(store.odm2RetryCount(), run); });
    ++run;
  }
  // A request while the gate refuses is answered 8006 at once, sends nothing, and leaves the count
  // at the 1 written by the second run.
  const size_t sent = attempts();
  service_->fetchAggregateConversionInfoForInteraction(ODCInteractionTypeInstallation, Caller("a"));
  const Served refused = lastServed();
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, 8006);
  EXPECT_EQ(attempts(), sent);
  OnQueue([](ODCConversionStore& store) {
    EXPECT_EQ(store.odm2RetryCount(), 1);
    EXPECT_FALSE(store.matchFoundTimestamp());
  });

  // With the gate open again, this request starts a third run with count 2, and its first attempt
  // is the only new one.
  allowed = true;
  service_->fetchAggregateConversionInfoForInteraction(ODCInteractionTypeInstallation, Caller("b"));
  ASSERT_TRUE(WaitForRetry());
  serial_->flush();
  EXPECT_EQ(attempts(), sent + 1);
  OnQueue([](ODCConversionStore& store) { EXPECT_EQ(store.odm2RetryCount(), 2); });
}

TEST(ODCConversionServiceRegistration, TheClassIsFoundByNameAndTheManagerForwards) {
  platform::testing::ScratchDirectory scratch;
  // Resetting the shared instance and the registry makes the test start with nothing registered;
  // it resets both again at the end for the tests after it.
  ODCConversionService::resetSharedInstanceForTesting();
  GWLClassRegistry<ODCConversionServiceClass>::resetForTesting();
  EXPECT_FALSE(GWLClassRegistry<ODCConversionServiceClass>::classNamed("ODCConversionService"));
  auto clock = std::make_shared<platform::ManualClock>(1'700'000'000.5);
  ODCRegisterConversionService(clock);
  // The second registration, 100 s later, must keep the first load date, 1'700'000'000.5.
  clock->advance(100);
  ODCRegisterConversionService(clock);  // the first load date stays
  EXPECT_EQ(ODCConversionService::processLoadDate(), 1'700'000'000.5);
  auto found = GWLClassRegistry<ODCConversionServiceClass>::classNamed("ODCConversionService");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->respondsToSharedInstance());
  auto instance = found->sharedInstance();
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance, ODCConversionService::sharedInstance());
  EXPECT_EQ(instance->versionNumber(), 30200);
  // The manager's shared instance is the same on each call, and it forwards versionString to the
  // service.
  EXPECT_EQ(ODCConversionManager::sharedInstance(), ODCConversionManager::sharedInstance());
  EXPECT_EQ(ODCConversionManager::sharedInstance()->versionString(), "3.2.0");
  GWLClassRegistry<ODCConversionServiceClass>::resetForTesting();
  ODCConversionService::resetSharedInstanceForTesting();
}

#ifdef TABULO_HAS_COLLECTION_SERVICE

// The JSON fragments are pasted into the scenario file's "odm" object by Start.
constexpr const char* kServiceConfig =
    R"("config": {"matching_id": "bWF0Y2gtMQ", "bucketed_date": "2024-05-01", "prefix_length": 12})";
constexpr const char* kServiceEntries = R"("entries": [
    {"value": "mv-a", "order_key": 5, "kind": 2, "group": "g1"},
    {"value": "", "order_key": 9, "preferred": 1, "group": "g2"},
    {"value": "mv-b", "order_key": 5, "kind": 1, "group": "g1"},
    {"value": "mv-c", "order_key": 1, "group": "g2"}])";
// The answer maps mv_vexa to vexa-1 and mv_aaps to aaps-1. A run stores both values, so the
// measurement and aggregate callers each get their own.
constexpr const char* kAnswer =
    R"("values": ["mv-b", "mv-c"], "answer": {"mv_vexa": "vexa-1", "mv_aaps": "aaps-1"})";

class ODCConversionServiceLoopbackTest : public ODCConversionServiceTest {
 protected:
  // Writes the scenario, starts the collection service with the psm double and a capture
  // directory, and points a new service at the port it listens on.
  void Start(const std::string& odm, double firstLaunchAge) {
    platform::testing::writeFile(directory_ / "scenario.json",
                                 R"({"bundle_id": "com.halcyra.tabulo", "odm": {)" + odm + "}}");
    std::filesystem::create_directories(directory_ / "capture");
    process_ = std::make_unique<tabulo::test::CollectionServiceProcess>(std::vector<std::string>{
        "--psm-double", std::string(TABULO_BINARY_DIR) + "/tools/psm_double", "--attribution",
        directory_ / "scenario.json", "--capture", directory_ / "capture"});
    ASSERT_GT(process_->port(), 0);
    Make(firstLaunchAge, {"http", "127.0.0.1", static_cast<uint16_t>(process_->port())});
  }
  // The captured requests' first lines ("GET /odm/config?…").
  std::vector<std::string> RequestLines() const {
    std::vector<std::string> lines;
    for (const std::string& text : tabulo::test::capturedRequests(directory_ / "capture")) {
      // Keeps the HTTP request line only: each captured text is cut at its first '\r'.
      lines.push_back(text.substr(0, text.find('\r')));
    }
    return lines;
  }
  platform::testing::ScratchDirectory directory_;
  std::unique_ptr<tabulo::test::CollectionServiceProcess> process_;
};

TEST_F(ODCConversionServiceLoopbackTest, TheFirstRequestRunsTheChainAndKeepsBothAnswers) {
  // The run is made 1 day after first launch, inside the window, so the first fetch starts it.
  Start(std::string(kServiceConfig) + "," + kServiceEntries + R"(, "validate": {)" + kAnswer + "}", kDay);
  service_->fetchMeasurementInfoForInteraction(ODCInteractionTypeInstallation, Caller("m"));
  const auto served = WaitForServed(1);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].value, "vexa-1");
  EXPECT_EQ(served[0].error, std::nullopt);
  EXPECT_FALSE(served[0].onSerialQueue);
  const auto lines = RequestLines();
  // A whole run with no failure sends three requests, each with the count 0 and the source of the
  // measurement fetch that started it.
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("&odm2_count=0&"), std::string::npos) << line;
    EXPECT_NE(line.find("&source=vexa"), std::string::npos) << line;
  }
  const double now = clock_->now();
  OnQueue([&](ODCConversionStore& store) {
    // The clock has not moved, so the match time recorded by the run equals this now.
    EXPECT_EQ(store.matchFoundTimestamp(), now);
    EXPECT_EQ(store.measurementInfo(), "vexa-1");
    EXPECT_EQ(store.aggregateConversionInfo(), "aaps-1");
    EXPECT_EQ(store.odm2RetryCount(), 0);
  });
  // Later requests are served from the store; no new run.
  service_->fetchAggregateConversionInfoForInteraction(ODCInteractionTypeInstallation, Caller("a"));
  // The aggregate fetch is answered from the store, and the capture still holds the same three
  // requests.
  EXPECT_EQ(WaitForServed(2).back().value, "aaps-1");
  EXPECT_EQ(RequestLines().size(), 3u);
}

TEST_F(ODCConversionServiceLoopbackTest, RequestsDuringARunShareItAndAreServedAggregateFirstInArrivalOrder) {
  // The validation fails once, so the run waits for its retry on the manual clock.
  Start(std::string(kServiceConfig) + "," + kServiceEntries + R"(, "validate": {)" + kAnswer + R"(, "fail_statuses": [500]})",
        kDay);
  service_->fetchMeasurementInfoForInteraction(ODCInteractionTypeInstallation, Caller("m1"));
  ASSERT_TRUE(WaitForRetry());
  service_->fetchAggregateConversionInfoForInteraction(ODCInteractionTypeInstallation, Caller("a1"));
  service_->fetchMeasurementInfoForInteraction(ODCInteractionTypeInstallation, Caller("m2"));
  service_->fetchAggregateConversionInfoForInteraction(ODCInteractionTypeInstallation, Caller("a2"));
  // The flush makes the three later fetches reach the service; none is served while the run waits
  // on its retry.
  serial_->flush();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_TRUE(served_.empty());
  }
  // Firing the retry lets the run finish. Aggregate callers are served before measurement callers,
  // and each kind in arrival order.
  clock_->advance(60);
  const auto served = WaitForServed(4);
  ASSERT_EQ(served.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a1", "aaps-1"}, {"a2", "aaps-1"}, {"m1", "vexa-1"}, {"m2", "vexa-1"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(served[i].caller, expected[i].first);
    EXPECT_EQ(served[i].value, expected[i].second);
  }
  const auto lines = RequestLines();
  // The three requests of the chain plus the one retried validation: the later callers started no
  // run of their own.
  ASSERT_EQ(lines.size(), 4u);  // one configuration: one run
  EXPECT_NE(lines.back().find("&source=vexa"), std::string::npos) << "the source the run began with";
}

TEST_F(ODCConversionServiceLoopbackTest, AFailedRunStillCountsAndTheNextRequestRunsWithTheNextCount) {
  // A configuration that is no dictionary: every attempt fails.
  Start(R"("config": 5)", kDay);
  service_->fetchAggregateConversionInfoForInteraction(ODCInteractionTypeInstallation, Caller("a"));
  // The delays double from 60 s, and each advance fires the retry that is waiting. After the fifth
  // retry fails, the run ends with 2001, having sent 1 + 5 = 6 requests.
  for (double delay : {60, 120, 240, 480, 960}) {
    ASSERT_TRUE(WaitForRetry());
    clock_->advance(delay);
  }
  auto served = WaitForServed(1);
  ASSERT_EQ(served.size(), 1u);
  ASSERT_TRUE(served[0].error);
  EXPECT_EQ(served[0].error->code, 2001);
  EXPECT_EQ(served[0].value, std::nullopt);
  OnQueue([](ODCConversionStore& store) {
    // The failed run used count 0 and stays counted; no match time is recorded.
    EXPECT_EQ(store.odm2RetryCount(), 0);
    EXPECT_FALSE(store.matchFoundTimestamp());
  });
  auto lines = RequestLines();
  ASSERT_EQ(lines.size(), 6u);
  // The source is aaps because an aggregate fetch started this run.
  EXPECT_NE(lines.front().find("&odm2_count=0&source=aaps"), std::string::npos) << lines.front();

  // The next request starts a new run with count 1; its first attempt is the seventh request and
  // fails again, so the run waits for its retry.
  service_->fetchAggregateConversionInfoForInteraction(ODCInteractionTypeInstallation, Caller("b"));
  ASSERT_TRUE(WaitForRetry());
  OnQueue([](ODCConversionStore& store) { EXPECT_EQ(store.odm2RetryCount(), 1); });
  lines = RequestLines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines.back().find("&odm2_count=1&"), std::string::npos) << lines.back();
}

#endif  // TABULO_HAS_COLLECTION_SERVICE

}  // namespace
