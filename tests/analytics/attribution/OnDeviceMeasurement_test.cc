// The engine's on-device measurement runs over a test engine (real worker
// queue, database and settings on a manual clock) with a client class whose
// initialisers each test chooses. Requests go to a closed local port, so each
// one fails at once; the answered queries are in OnDeviceMeasurementLoopback_test.cc.
#include "analytics/attribution/GWLMeasurementOnDeviceMeasurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "../foundation/values/ValuesTestSupport.h"
#include "OnDeviceMeasurementTestSupport.h"
#include "analytics/attribution/GWLClassRegistry.h"
#include "analytics/wire/GWLPBOnDeviceMeasurementValue.h"
#include "platform/env/AppEnvironment.h"

namespace {

using odm_test::FakePSMClient;
using odm_test::FakePSMClientClass;
using odm_test::ODMTestEngine;
using Initializer = GWLPrivateSetMembershipClientInitializer;

// The manual clock's starting time in seconds. At that time the day number, with no midnight
// offset, is 19675.
constexpr double kNow = 1'700'000'000.0;
constexpr double kDay = 86'400.0;

// Each test replaces engine_, odm_ and the client class through Start. The fixture's helpers wait
// for answers so that each expectation sees settled state.
class OnDeviceMeasurementTest : public foundation_test::LibraryMonitorTest {
 public:  // the case tables' arrangements reach in
  void SetUp() override {
    LibraryMonitorTest::SetUp();
    // Every test starts with a class answering all initialisers, registered under the fallback
    // class name.
    Start(std::make_shared<FakePSMClientClass>());
  }
  void TearDown() override {
    // Stop waits for open requests first. Then the class registries and the monitor flags that
    // tests change are reset, so the next test starts from defaults.
    Stop();
    GWLClassRegistry<GWLPrivateSetMembershipClientClass>::resetForTesting();
    GWLClassRegistry<ODCPrivateSetMembershipGroupClientClass>::resetForTesting();
    monitor_->setDebugModeEnabled(false);
    monitor_->setVerboseLoggingEnabled(false);
    LibraryMonitorTest::TearDown();
  }
  void Stop() {
    // Waiting for every request to be answered keeps answers from reaching an engine that has been
    // dropped.
    if (engine_) engine_->waitUntilAnswered();
    odm_.reset();
    engine_.reset();
  }
  // A fresh engine with `clientClass` registered under the conversion
  // layer's name (none: no class) and the feature switched on.
  void Start(std::shared_ptr<FakePSMClientClass> clientClass, const std::string& className = kGWLPSMClientFallbackClassName) {
    Stop();
    GWLClassRegistry<GWLPrivateSetMembershipClientClass>::resetForTesting();
    clientClass_ = clientClass;
    // A null class leaves nothing registered, which is how the "no client class" cases are
    // arranged.
    if (clientClass) GWLClassRegistry<GWLPrivateSetMembershipClientClass>::registerClass(className, clientClass);
    // A fresh clock at kNow each time, so clock advances from an earlier case don't carry over.
    clock_ = std::make_shared<platform::ManualClock>(kNow);
    // The new engine clears the persisted settings and the database when it is constructed, so
    // anything stored before Start is lost.
    engine_ = std::make_shared<ODMTestEngine>(monitor_, clock_);
    engine_->useSettings({{kGWLSettingAdsOnDeviceConversionFeatureEnabled, "1"}});
    GWLMeasurementOnDeviceMeasurement::Dependencies dependencies;
    dependencies.engine = [engine = engine_] { return engine; };
    dependencies.monitor = monitor_;
    dependencies.clock = clock_;
    platform::AppEnvironment::Configuration environment;
    // arguments_ and appStore_ are read here and by the lambda below, so a test sets them before
    // calling Start, as the debug-key cases do.
    environment.arguments = arguments_;
    dependencies.environment = platform::AppEnvironment::create(environment);
    dependencies.isAppStoreInstallation = [this] { return appStore_; };
    odm_ = GWLMeasurementOnDeviceMeasurement::create(dependencies);
    engine_->onWorkerQueue([&] {
      engine_->onQueue();
      // The dependency check runs once per Start on the worker queue. With no class registered it
      // can print a code, which the reports() below drops.
      odm_->checkPSMDependencyOnWorkerQueue();
    });
    // Drops the lines printed while starting, so codes() reports only what the test does next.
    reports();
  }

  // The on-device measurement codes printed since the last call.
  std::vector<int64_t> codes() {
    std::vector<int64_t> found;
    for (const auto& report : reports()) {
      // Keeps only codes in this range and drops the rest of the printed lines.
      if (report.code >= 23225 && report.code <= 23320) found.push_back(report.code);
    }
    return found;
  }
  void userData(const platform::Dictionary& data) {
    // Starts the user-data query on the worker queue and then waits. Requests to the closed port
    // fail at once, so when this returns the failure has been handled.
    engine_->onWorkerQueue([&] {
      engine_->onQueue();
      odm_->initiateODM1ProtocolWithUserData(data);
    });
    engine_->waitUntilAnswered();
  }
  // Null when no client class is registered, as the no-class test checks.
  std::shared_ptr<GWLPSMContext> context() { return odm_->ODM1Context(); }
  std::vector<uint8_t> cachedInput() {
    auto stored = engine_->persistedConfig()->PSMHashedInputData();
    // Gives an empty vector when nothing is cached or the cached object holds no bytes.
    return stored && stored->bytesValue() ? *stored->bytesValue() : std::vector<uint8_t>();
  }
  static std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

  std::shared_ptr<platform::ManualClock> clock_;
  std::shared_ptr<ODMTestEngine> engine_;
  std::shared_ptr<FakePSMClientClass> clientClass_;
  std::shared_ptr<GWLMeasurementOnDeviceMeasurement> odm_;
  std::vector<std::string> arguments_ = {"tabulo"};
  bool appStore_ = false;
  // Built with the fixture, so it exists before SetUp creates the first engine.
  foundation_test::DataDirectory data_;
};

TEST_F(OnDeviceMeasurementTest, TheQueryGateRefusesWithTheFirstFailingCheck) {
  struct Case {
    const char* name;
    std::function<void(OnDeviceMeasurementTest&)> arrange;
    std::vector<int64_t> printed;
  };
  // Each case arranges one refusal on a fresh engine and expects only its own code. The "existing
  // match" cases expect a second code, from the group run that follows.
  const std::vector<Case> cases = {
      {"no client class", [](OnDeviceMeasurementTest& t) { t.Start(nullptr); }, {23233}},
      {"ad storage denied", [](OnDeviceMeasurementTest& t) { t.engine_->setAdStorageDenied(true); }, {23298}},
      {"ad user data denied", [](OnDeviceMeasurementTest& t) { t.engine_->setAdUserDataDenied(true); }, {23316}},
      {"collection off", [](OnDeviceMeasurementTest& t) { t.engine_->setEnabled(false); }, {23317}},
      {"feature off",
       [](OnDeviceMeasurementTest& t) { t.engine_->useSettings({}); }, {23299}},
      {"61 days after the first open",
       [](OnDeviceMeasurementTest& t) {
         // The first open is set 61 days before kNow, in milliseconds. The passing run below uses
         // 59 days, so the limit lies between the two.
         t.engine_->persistedConfig()->setFirstOpenTimestampMilliseconds(int64_t((kNow - 61 * kDay) * 1000));
       },
       {23261}},
      {"request in progress", [](OnDeviceMeasurementTest& t) { t.context()->isPSMRequestInProgress = true; }, {23235}},
      {"three queries this run", [](OnDeviceMeasurementTest& t) { t.context()->PSMStartCount = 3; }, {23236}},
      // A refused e-mail query with a value found before starts the group run (no group class here).
      {"existing match", [](OnDeviceMeasurementTest& t) { t.engine_->setRow(kGWLODM1ValueRowName, "v", kNow); },
       {23237, 23309}},
      {"existing match as a property only",
       [](OnDeviceMeasurementTest& t) { t.engine_->setProperty(kGWLPSMValueProperty, *GWLValue::initWithString("v"), kNow); },
       {23237, 23309}},
      {"retry limit", [](OnDeviceMeasurementTest& t) { t.context()->PSMRetryCount = 5; }, {23238}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(std::make_shared<FakePSMClientClass>());
    c.arrange(*this);
    // Drops lines printed by the arrangement itself, such as the dependency check after
    // Start(nullptr).
    reports();
    userData({{kGWLUserDataEmailAddressKey, "user@example.com"}});
    EXPECT_EQ(codes(), c.printed);
    // A refused query must send nothing.
    EXPECT_EQ(engine_->requestCount(), 0u);
  }

  // With every check passing, the query is sent (and, on a closed port, fails).
  Start(std::make_shared<FakePSMClientClass>());
  engine_->persistedConfig()->setFirstOpenTimestampMilliseconds(int64_t((kNow - 59 * kDay) * 1000));
  userData({{kGWLUserDataEmailAddressKey, "user@example.com"}});
  // This code is the one every test here expects when a query is sent.
  EXPECT_EQ(codes(), (std::vector<int64_t>{23228}));
  EXPECT_EQ(engine_->requestCount(), 1u);
}

TEST_F(OnDeviceMeasurementTest, EachInputKindChecksItsInputAndTheClassFirst) {
  struct Case {
    const char* name;
    std::set<Initializer> responds;
    platform::Dictionary data;
    std::vector<int64_t> printed;
  };
  const auto all = FakePSMClientClass::allInitializers();
  // Returns every initialiser except the ones listed, so each case removes only what it tests.
  auto without = [&](std::initializer_list<Initializer> missing) {
    auto set = all;
    for (auto m : missing) set.erase(m);
    return set;
  };
  // An empty input is refused before any initialiser is called, and a class that lacks the needed
  // initialiser is refused before anything is sent.
  const std::vector<Case> cases = {
      {"empty e-mail", all, {{kGWLUserDataEmailAddressKey, ""}}, {23234}},
      {"empty phone", all, {{kGWLUserDataPhoneNumberKey, ""}}, {23239}},
      {"no phone initialiser", without({Initializer::kPhoneNumber}), {{kGWLUserDataPhoneNumberKey, "+15551234567"}},
       {23262}},
      {"empty hashed e-mail", all, {{kGWLUserDataHashedEmailAddressKey, platform::Bytes{}}}, {23264}},
      {"no hashed initialisers", without({Initializer::kHashedEmailAddress, Initializer::kHashedPhoneNumber}),
       {{kGWLUserDataHashedPhoneNumberKey, bytes("hash")}}, {23265}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(std::make_shared<FakePSMClientClass>(c.responds));
    userData(c.data);
    EXPECT_EQ(codes(), c.printed);
    EXPECT_EQ(engine_->requestCount(), 0u);
  }
}

TEST_F(OnDeviceMeasurementTest, FourQueriesOfARunAreRefusedUnlessDebugModeAllowsTen) {
  // Each query is answered for good (its client dropped), as a completed one would be.
  auto query = [&](int i) {
    userData({{kGWLUserDataEmailAddressKey, "user" + std::to_string(i) + "@example.com"}});
    // Clearing the client on the worker queue ends the query, so the next call is checked against
    // the run's query count and not against a query still under way.
    engine_->onWorkerQueue([&] { context()->PSMClient = nullptr; });
  };
  // Three queries go out. The fourth, below, is refused and sends nothing.
  for (int i = 0; i < 3; ++i) query(i);
  reports();
  query(3);
  EXPECT_EQ(codes(), (std::vector<int64_t>{23236}));
  EXPECT_EQ(engine_->requestCount(), 3u);

  monitor_->setDebugModeEnabled(true);
  // With debug mode on, seven more are sent, bringing the total to ten. The eleventh is then
  // refused like the fourth.
  for (int i = 3; i < 10; ++i) query(i);
  EXPECT_EQ(engine_->requestCount(), 10u);
  reports();
  query(10);
  EXPECT_EQ(codes(), (std::vector<int64_t>{23236}));
  EXPECT_EQ(engine_->requestCount(), 10u);
}

TEST_F(OnDeviceMeasurementTest, UserDataTriesEMailFirstAndTheNextKindOnlyWithoutAClient) {
  struct Case {
    const char* name;
    platform::Dictionary data;
    std::vector<std::string> made;
    std::string sentWith;  // the client's input; empty: nothing sent
    std::string cached;
  };
  // Each case lists the initialiser calls in order, the input of the client that was kept, and the
  // bytes cached afterwards. A client whose input is "unusable" makes none, so the next kind is
  // tried.
  const std::vector<Case> cases = {
      {"e-mail wins; the phone is not even normalised",
       {{kGWLUserDataEmailAddressKey, "user@example.com"}, {kGWLUserDataPhoneNumberKey, "+15551234567"}},
       {"email:user@example.com"}, "user@example.com", "user@example.com"},
      {"an empty e-mail clears the cache and the phone is used",
       {{kGWLUserDataEmailAddressKey, ""}, {kGWLUserDataPhoneNumberKey, "+15551234567"}},
       {"email:", "phone:+15551234567"}, "+15551234567", "+15551234567"},
      {"an address that does not normalise keeps the cache and the phone is tried next",
       {{kGWLUserDataEmailAddressKey, "unusable"}, {kGWLUserDataPhoneNumberKey, "+15551234567"}},
       {"email:unusable", "phone:+15551234567"}, "+15551234567", "+15551234567"},
      {"an address that does not normalise alone: nothing sent, the cache kept",
       {{kGWLUserDataEmailAddressKey, "unusable"}}, {"email:unusable"}, "", "earlier"},
      {"hashed e-mail before hashed phone",
       {{kGWLUserDataHashedEmailAddressKey, bytes("he")}, {kGWLUserDataHashedPhoneNumberKey, bytes("hp")}},
       {"hashed_email:he"}, "he", "he"},
      {"hashed phone alone", {{kGWLUserDataHashedPhoneNumberKey, bytes("hp")}}, {"hashed_phone:hp"}, "hp", "hp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(std::make_shared<FakePSMClientClass>());
    // A cached "earlier" of type 1 is seeded first, so each case shows whether the cache was kept,
    // cleared or replaced.
    engine_->persistedConfig()->setPSMHashedInputData(platform::Object(bytes("earlier")));
    engine_->persistedConfig()->setPSMInputType(1);
    userData(c.data);
    EXPECT_EQ(clientClass_->calls(), c.made);
    // Null when no client was kept, and the empty string then stands for "nothing sent".
    auto client = std::dynamic_pointer_cast<FakePSMClient>(context()->PSMClient);
    EXPECT_EQ(client ? client->input() : std::string(), c.sentWith);
    EXPECT_EQ(engine_->requestCount(), c.sentWith.empty() ? 0u : 1u);
    EXPECT_EQ(cachedInput(), bytes(c.cached));
  }
}

TEST_F(OnDeviceMeasurementTest, TheRequestURLCarriesTheCountFirstOpenSessionAndDebugKey) {
  // 10:00:00.123 UTC on 14 November 2023, and the session ID of a later session.
  constexpr int64_t kFirstOpenMs = 1'699'956'000'123;
  constexpr int64_t kTenOhOne = 1'699'956'060;
  engine_->persistedConfig()->setFirstOpenTimestampMilliseconds(kFirstOpenMs);
  engine_->setProperty(kGWLPSMCountPhoneProperty, GWLValue::initWithInt64(2), kNow);
  engine_->setProperty(kGWLSessionIDProperty, GWLValue::initWithInt64(1'699'999'990), kNow);
  const std::string host = "http://127.0.0.1:1/adconv/app/psm?version=1.1&retry_count=";

  // Builds a separate context, so only the client, the session start and the retry count set here
  // go into the URL. Returns "none" when no URL is made.
  auto url = [&](std::shared_ptr<GWLPrivateSetMembershipClient> client, double sessionStart, int32_t retry = 0) {
    GWLPSMContext context;
    context.PSMClient = std::move(client);
    context.sessionStartTimestamp = sessionStart;
    context.PSMRetryCount = retry;
    std::optional<std::string> made;
    engine_->onWorkerQueue([&] { made = odm_->PSMRequestURL(context); });
    return made.value_or("none");
  };
  // Input types 1 and 2 select the e-mail and phone count parameters, as the first two
  // expectations show.
  auto mail = std::make_shared<FakePSMClient>("a", 1, 14, "http://127.0.0.1:1");
  auto phone = std::make_shared<FakePSMClient>("b", 2, 11, "http://127.0.0.1:1");
  // Both first-open values tried here, with and without the 123 ms, must give this same parameter.
  const std::string firstOpen = "&timestamp_first_open=" + std::to_string(kTenOhOne);
  // The retry count comes first, then the count for the client's input type: 0 for e-mail, since
  // no e-mail count is stored, and 2 for phone.
  EXPECT_EQ(url(mail, 0, 3), host + "3&psm_count=0" + firstOpen);
  EXPECT_EQ(url(phone, 0), host + "0&psm_phone_count=2" + firstOpen);
  // With a session start given, "tss" appears in place of the first-open parameter. Both expected
  // times fit flooring to the minute and adding 60 s: 1'700'000'000 floors to 1'699'999'980, plus
  // 60 is 1'700'000'040.
  EXPECT_EQ(url(mail, kNow), host + "0&psm_count=0&tss=1700000040");
  // A context without a client gives no URL.
  EXPECT_EQ(url(nullptr, 0), "none");

  engine_->persistedConfig()->setFirstOpenTimestampMilliseconds(kFirstOpenMs - 123);
  EXPECT_EQ(url(mail, 0), host + "0&psm_count=0" + firstOpen);

  // The debug key needs all four: debug mode or verbose logging, no store
  // installation, a client that has one and the launch argument.
  const std::string key = "&debug_psm_key=key-a";
  struct Case {
    bool debug, verbose, appStore, argument;
    bool sent;
  };
  // Fields in order: debug, verbose, store installation, launch argument, key sent. Only the first
  // two rows send the key; each remaining row turns off one required condition.
  const Case cases[] = {{true, false, false, true, true},   {false, true, false, true, true},
                        {false, false, false, true, false}, {true, false, true, true, false},
                        {true, false, false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.debug << c.verbose << c.appStore << c.argument);
    arguments_ = c.argument ? std::vector<std::string>{"tabulo", kGWLPSMDebugLaunchArgument}
                            : std::vector<std::string>{"tabulo"};
    appStore_ = c.appStore;
    // Start builds a new engine whose cleared settings drop the first-open time set above. The URL
    // taken with kNow as the session start still has a timestamp.
    Start(std::make_shared<FakePSMClientClass>());
    monitor_->setDebugModeEnabled(c.debug);
    monitor_->setVerboseLoggingEnabled(c.verbose);
    EXPECT_EQ(url(mail, kNow).find(key) != std::string::npos, c.sent);
  }
}

TEST_F(OnDeviceMeasurementTest, FailuresRetryWithDoublingDelaysUntilTheLimit) {
  userData({{kGWLUserDataEmailAddressKey, "user@example.com"}});
  EXPECT_EQ(codes(), (std::vector<int64_t>{23228}));
  std::vector<int32_t> retryCounts;
  // Each delay doubles the one before, starting from 300 s.
  for (double delay : {300.0, 600.0, 1200.0, 2400.0}) {
    SCOPED_TRACE(delay);
    const size_t sent = engine_->requestCount();
    // One second before the retry is due nothing is sent. The last second below triggers exactly
    // one request.
    clock_->advance(delay - 1);
    engine_->waitUntilAnswered();
    EXPECT_EQ(engine_->requestCount(), sent);  // not a second early
    clock_->advance(1);
    engine_->waitUntilAnswered();
    EXPECT_EQ(engine_->requestCount(), sent + 1);
  }
  // Five codes over the four retries: the first four repeat the sent code, and the fifth is a
  // different one.
  EXPECT_EQ(codes(), (std::vector<int64_t>{23228, 23228, 23228, 23228, 23231}));
  // A long wait sends nothing more: five requests in all, the first plus four retries.
  clock_->advance(100'000);
  engine_->waitUntilAnswered();
  EXPECT_EQ(engine_->requestCount(), 5u);
  // Every answer, failed or not, counts for the input type.
  EXPECT_EQ(engine_->property(kGWLPSMCountProperty)->value().int64Value(), 5);
  // The count stays at the limit: user data are refused (23238) until a session start's query resets it.
  engine_->onWorkerQueue([&] { EXPECT_EQ(context()->PSMRetryCount, 5); });
}

TEST_F(OnDeviceMeasurementTest, UserDataTheGateRefusesSendNothingWhateverAnEarlierQueryLeft) {
  struct Case {
    const char* name;
    std::function<void(OnDeviceMeasurementTest&)> arrange;  // after user A's first (failed) request
    int64_t refusal;
  };
  // Each case leaves user A's query in a different state. B's data must then be refused with that
  // state's code, sending nothing and leaving the start count where it was.
  const std::vector<Case> cases = {
      {"A ran out of retries",
       [](OnDeviceMeasurementTest& t) {
         // The same schedule as the retry test, so A's retries are used up.
         for (double delay : {300.0, 600.0, 1200.0, 2400.0}) {
           t.clock_->advance(delay);
           t.engine_->waitUntilAnswered();
         }
       },
       23238},
      {"A waits for its retry and the run's queries are spent",
       [](OnDeviceMeasurementTest& t) { t.engine_->onWorkerQueue([&] { t.context()->PSMStartCount = 3; }); }, 23236},
      {"A is in flight",
       [](OnDeviceMeasurementTest& t) { t.engine_->onWorkerQueue([&] { t.context()->isPSMRequestInProgress = true; }); },
       23235},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(std::make_shared<FakePSMClientClass>());
    userData({{kGWLUserDataEmailAddressKey, "a@example.com"}});
    c.arrange(*this);
    const size_t sent = engine_->requestCount();
    int32_t starts = 0;
    // Read on the worker queue so the comparison below sees the same field before and after.
    engine_->onWorkerQueue([&] { starts = context()->PSMStartCount; });
    reports();
    userData({{kGWLUserDataEmailAddressKey, "b@example.com"}});
    EXPECT_EQ(codes(), (std::vector<int64_t>{c.refusal}));
    EXPECT_EQ(engine_->requestCount(), sent);
    engine_->onWorkerQueue([&] { EXPECT_EQ(context()->PSMStartCount, starts); });
  }
  // The abandoned query's client is gone from the context.
  Start(std::make_shared<FakePSMClientClass>());
  userData({{kGWLUserDataEmailAddressKey, "a@example.com"}});
  // Runs the first case's arrangement again, to check that using up the retries also drops the
  // client.
  cases[0].arrange(*this);
  engine_->onWorkerQueue([&] { EXPECT_FALSE(context()->PSMClient); });
}

// Once a query has started, a refusal (ad storage, ad user data alone, or
// collection switched off) stops it, whichever way its next request would
// leave: the retry is cancelled as soon as the engine reports the change,
// and a retry alarm or a postponed request that comes first finds the
// refusal itself. Nothing more is sent, not even a session start's query;
// granted again, new user data query and retry as usual.
TEST_F(OnDeviceMeasurementTest, ARefusalStopsAStartedQueryAndItsRetries) {
  struct Refusal {
    const char* name;
    std::function<void(ODMTestEngine&, bool)> set;
  };
  // Each refusal is set and cleared through the engine's own flags, so the measurement code sees
  // the change only when it next asks.
  const Refusal refusals[] = {
      {"ad storage denied", [](ODMTestEngine& e, bool refused) { e.setAdStorageDenied(refused); }},
      {"ad user data denied", [](ODMTestEngine& e, bool refused) { e.setAdUserDataDenied(refused); }},
      {"collection off", [](ODMTestEngine& e, bool refused) { e.setEnabled(!refused); }},
  };
  enum class Next { kToldOfTheChange, kRetryAlarm, kPostponedRequest };
  for (const Refusal& refusal : refusals) {
    for (Next next : {Next::kToldOfTheChange, Next::kRetryAlarm, Next::kPostponedRequest}) {
      SCOPED_TRACE(testing::Message() << refusal.name << ", next: " << static_cast<int>(next));
      Start(std::make_shared<FakePSMClientClass>());
      // Without debug mode the expected stop code would not be printed.
      monitor_->setDebugModeEnabled(true);  // the stop's line is a debug line
      userData({{kGWLUserDataEmailAddressKey, "user@example.com"}});  // fails at once: a retry is armed
      ASSERT_EQ(engine_->requestCount(), 1u);
      // The failed first request leaves a retry timer armed, which each route below must stop or
      // find refused.
      engine_->onWorkerQueue([&] { EXPECT_TRUE(context()->PSMRetryAlarm->hasActiveTimer()); });
      reports();
      refusal.set(*engine_, true);
      switch (next) {
        case Next::kToldOfTheChange:
          // The change is announced directly. The flush runs the work it queues before the timer
          // is checked.
          odm_->consentOrCollectionDidChange();
          engine_->flush();
          engine_->onWorkerQueue([&] { EXPECT_FALSE(context()->PSMRetryAlarm->hasActiveTimer()); });
          break;
        case Next::kRetryAlarm:
          // The first retry is due 300 s after the failure, so this advance fires it while the
          // refusal holds.
          clock_->advance(300);
          engine_->waitUntilAnswered();
          break;
        case Next::kPostponedRequest:
          engine_->onWorkerQueue([&] {
            engine_->onQueue();
            // A postponed request is marked, and the retrieval then finds the refusal. The flag
            // must be cleared after that.
            context()->isPSMRequestPostponed = true;
            odm_->retrievePSMResponse();  // as the engine's finished upload does
          });
          engine_->waitUntilAnswered();
          engine_->onWorkerQueue([&] { EXPECT_FALSE(context()->isPSMRequestPostponed); });
          break;
      }
      // Each route prints the same single code.
      EXPECT_EQ(codes(), std::vector<int64_t>{23318});
      engine_->onWorkerQueue([&] { EXPECT_FALSE(context()->PSMClient); });
      // Running through every retry delay sends nothing, because the stopped query left no timer.
      for (double delay : {300.0, 600.0, 1200.0, 2400.0}) {
        clock_->advance(delay);
        engine_->waitUntilAnswered();
      }
      engine_->onWorkerQueue([&] {
        engine_->onQueue();
        // A session start's query is also refused while the refusal holds, so the count stays at
        // 1.
        odm_->initiateODMSessionStartProtocolWithTimestamp(clock_->now());
      });
      engine_->waitUntilAnswered();
      EXPECT_EQ(engine_->requestCount(), 1u);

      refusal.set(*engine_, false);
      userData({{kGWLUserDataEmailAddressKey, "user@example.com"}});
      // Once granted, new user data are sent, and the failure arms a retry again, which fires 300
      // s later.
      EXPECT_EQ(engine_->requestCount(), 2u);
      clock_->advance(300);
      engine_->waitUntilAnswered();
      EXPECT_EQ(engine_->requestCount(), 3u);
    }
  }
}

TEST_F(OnDeviceMeasurementTest, ARequestOutWhenConsentIsDeniedIsNotRetried) {
  monitor_->setDebugModeEnabled(true);
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    odm_->initiateODM1ProtocolWithUserData({{kGWLUserDataEmailAddressKey, "user@example.com"}});
    // The denial is set in the same block, after the request was started, so only the handling of
    // its answer can see it.
    engine_->setAdUserDataDenied(true);  // before its answer is handled
  });
  engine_->waitUntilAnswered();
  EXPECT_EQ(codes(), (std::vector<int64_t>{23225, 23318}));  // initiated, then stopped at its answer
  engine_->onWorkerQueue([&] {
    EXPECT_FALSE(context()->isPSMRequestInProgress);
    EXPECT_FALSE(context()->PSMClient);
    // The alarm may not exist at all, so its absence also counts as stopped.
    EXPECT_FALSE(context()->PSMRetryAlarm && context()->PSMRetryAlarm->hasActiveTimer());
  });
  clock_->advance(300);
  engine_->waitUntilAnswered();
  EXPECT_EQ(engine_->requestCount(), 1u);
}

TEST_F(OnDeviceMeasurementTest, SessionStartsQueryWithTheCachedInputWithoutTheGate) {
  // No cached input yet.
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    odm_->initiateODMSessionStartProtocolWithTimestamp(kNow);
  });
  // Nothing has been cached yet, so the session start prints this code and sends nothing.
  EXPECT_EQ(codes(), (std::vector<int64_t>{23284}));

  engine_->persistedConfig()->setPSMHashedInputData(platform::Object(bytes("cached-hash")));
  // Type 4 is the hashed-phone input type, as the group test's cases show. That is why the client
  // gets the 11-bit prefix and the hashed-phone count goes up.
  engine_->persistedConfig()->setPSMInputType(4);
  // A spent user-data count doesn't stop a session start's query.
  engine_->onWorkerQueue([&] { context()->PSMStartCount = 3; });  // the user-data limit does not apply
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    odm_->initiateODMSessionStartProtocolWithTimestamp(kNow);
  });
  engine_->waitUntilAnswered();
  EXPECT_EQ(engine_->requestCount(), 1u);
  EXPECT_EQ(clientClass_->calls(), (std::vector<std::string>{"cached:cached-hash"}));
  auto client = context()->PSMClient;
  ASSERT_TRUE(client);
  EXPECT_EQ(client->prefixBitLength(), 11);  // the session-start phone prefix
  EXPECT_EQ(engine_->property(kGWLPSMCountHashedPhoneProperty)->value().int64Value(), 1);

  // A class without the cached-input initialiser, and the feature switched off.
  Start(std::make_shared<FakePSMClientClass>(std::set<Initializer>{Initializer::kEmailAddress}));
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    odm_->initiateODMSessionStartProtocolWithTimestamp(kNow);
  });
  EXPECT_EQ(codes(), (std::vector<int64_t>{23283}));
  engine_->useSettings({});
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    odm_->initiateODMSessionStartProtocolWithTimestamp(kNow);
  });
  // With the feature switched off, nothing is printed at all.
  EXPECT_EQ(codes(), std::vector<int64_t>{});
}

TEST_F(OnDeviceMeasurementTest, ValuesAreStoredOnceAsRowPropertyAndEvent) {
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    // False stores the value in the main row, true in the session row. Only the main value also
    // makes an event.
    odm_->handlePSMValueOnWorkerQueue("v", false);
  });
  EXPECT_EQ(engine_->rowValue(kGWLODM1ValueRowName), "v");
  EXPECT_EQ(engine_->rowSetTime(kGWLODM1ValueRowName), kNow);
  auto property = engine_->property(kGWLPSMValueProperty);
  ASSERT_TRUE(property);
  EXPECT_EQ(*property->value().stringValue(), "v");
  EXPECT_EQ(property->origin(), "auto");
  auto events = engine_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->name(), "_fx");
  EXPECT_EQ(events[0]->origin(), "auto");
  EXPECT_TRUE(events[0]->isRealtime());
  ASSERT_TRUE(events[0]->parameters().count("_fxs"));
  EXPECT_EQ(*events[0]->parameters().at("_fxs").stringValue(), "psm");

  // The same session value twice keeps its set time; a new one renews it.
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    odm_->handlePSMValueOnWorkerQueue("s", true);
  });
  clock_->advance(60);
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    odm_->handlePSMValueOnWorkerQueue("s", true);
  });
  // The repeated "s" keeps its first set time, kNow, although the clock has moved 60 s.
  EXPECT_EQ(engine_->rowSetTime(kGWLODM1SessionValueRowName), kNow);
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    odm_->handlePSMValueOnWorkerQueue("t", true);
  });
  EXPECT_EQ(engine_->rowValue(kGWLODM1SessionValueRowName), "t");
  // A new session value takes the current time, kNow + 60.
  EXPECT_EQ(engine_->rowSetTime(kGWLODM1SessionValueRowName), kNow + 60);
  // The two session values added no event, so the count is still the one from "v".
  EXPECT_EQ(engine_->events().size(), 1u);
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    odm_->handlePSMValueOnWorkerQueue("", false);
  });
  // An empty value adds no event.
  EXPECT_EQ(engine_->events().size(), 1u);
}

TEST_F(OnDeviceMeasurementTest, ValuesExpireAfterNinetyDays) {
  const char* counts[] = {kGWLPSMCountProperty, kGWLPSMCountPhoneProperty, kGWLPSMCountHashedProperty,
                          kGWLPSMCountHashedPhoneProperty};
  auto arrange = [&](double age) {
    // All three rows, the value property and the four count properties are aged together, then the
    // expiry check runs on the worker queue.
    for (const char* row : {kGWLODM1ValueRowName, kGWLODM1SessionValueRowName, kGWLODM1GroupIDRowName}) {
      engine_->setRow(row, "x", kNow - age);
    }
    engine_->setProperty(kGWLPSMValueProperty, *GWLValue::initWithString("p"), kNow - age);
    for (const char* count : counts) engine_->setProperty(count, GWLValue::initWithInt64(1), kNow - age);
    engine_->onWorkerQueue([&] {
      engine_->onQueue();
      odm_->maybeDeleteExpiredPSMValueOnWorkerQueue();
    });
  };
  // At exactly 90 days everything is deleted, both rows and properties.
  arrange(90 * kDay);
  for (const char* row : {kGWLODM1ValueRowName, kGWLODM1SessionValueRowName, kGWLODM1GroupIDRowName}) {
    EXPECT_FALSE(engine_->row(row)) << row;
  }
  EXPECT_FALSE(engine_->property(kGWLPSMValueProperty));
  for (const char* count : counts) EXPECT_FALSE(engine_->property(count)) << count;

  // A day younger everything stays; without the row it is rebuilt from the property.
  arrange(89 * kDay);
  EXPECT_EQ(engine_->rowValue(kGWLODM1GroupIDRowName), "x");
  EXPECT_TRUE(engine_->property(kGWLPSMCountProperty));
  // With the main row removed, the next expiry check rebuilds it from the value property, with the
  // property's value and set time.
  engine_->onWorkerQueue([&] { (void)engine_->database()->deleteODMValueWithName(kGWLODM1ValueRowName); });
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    odm_->maybeDeleteExpiredPSMValueOnWorkerQueue();
  });
  EXPECT_EQ(engine_->rowValue(kGWLODM1ValueRowName), "p");
  EXPECT_EQ(engine_->rowSetTime(kGWLODM1ValueRowName), kNow - 89 * kDay);
}

TEST_F(OnDeviceMeasurementTest, WithoutAClientClassAFormerUserIsToldOnceAndNothingStarts) {
  Start(nullptr);
  EXPECT_EQ(codes(), std::vector<int64_t>{});
  // A stored phone count marks an earlier user. Without a class, the dependency check then prints
  // a code.
  engine_->setProperty(kGWLPSMCountPhoneProperty, GWLValue::initWithInt64(3), kNow);
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    odm_->checkPSMDependencyOnWorkerQueue();
  });
  EXPECT_EQ(codes(), (std::vector<int64_t>{23254}));
  // No client class means no context is made.
  EXPECT_FALSE(context());
  EXPECT_FALSE(odm_->isGWLPrivateSetMembershipClientLinked());

  Start(std::make_shared<FakePSMClientClass>());
  EXPECT_TRUE(context());
  // A class registered under the fallback name doesn't count as linked. Only
  // kGWLPSMClientClassName does.
  EXPECT_FALSE(odm_->isGWLPrivateSetMembershipClientLinked());  // the conversion layer's class
  Start(std::make_shared<FakePSMClientClass>(), kGWLPSMClientClassName);
  EXPECT_TRUE(odm_->isGWLPrivateSetMembershipClientLinked());
  // The answer follows each later registration and removal of the class.
  GWLClassRegistry<GWLPrivateSetMembershipClientClass>::registerClass(kGWLPSMClientClassName, nullptr);
  EXPECT_FALSE(odm_->isGWLPrivateSetMembershipClientLinked());
  GWLClassRegistry<GWLPrivateSetMembershipClientClass>::registerClass(kGWLPSMClientClassName, clientClass_);
  EXPECT_TRUE(odm_->isGWLPrivateSetMembershipClientLinked());
}

TEST_F(OnDeviceMeasurementTest, AWipeOutStartsFreshContextsAndStopsTheOldRetry) {
  userData({{kGWLUserDataEmailAddressKey, "user@example.com"}});
  auto old = context();
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    // A wipe-out replaces both contexts. The old context's retry must not fire afterwards.
    odm_->resetContexts();
  });
  EXPECT_NE(context(), old);
  EXPECT_TRUE(odm_->ODM1GroupContext());
  engine_->onWorkerQueue([&] { EXPECT_EQ(context()->PSMStartCount, 0); });
  clock_->advance(300);
  engine_->waitUntilAnswered();
  // The retry due at 300 s from the old query sends nothing.
  EXPECT_EQ(engine_->requestCount(), 1u);

  // The answer to a request sent before a wipe-out leaves the fresh context
  // (here with a request of its own in flight) and the counts alone.
  engine_->onWorkerQueue([&] { (void)engine_->database()->deleteUserAttributeWithName(kGWLPSMCountProperty); });
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    odm_->initiateODM1ProtocolWithUserData({{kGWLUserDataEmailAddressKey, "user@example.com"}});
    odm_->resetContexts();
    // The fresh context is marked in progress, so the flag still being set below shows the old
    // answer didn't touch it.
    context()->isPSMRequestInProgress = true;
  });
  engine_->waitUntilAnswered();
  EXPECT_EQ(engine_->requestCount(), 2u);
  engine_->onWorkerQueue([&] { EXPECT_TRUE(context()->isPSMRequestInProgress); });
  EXPECT_FALSE(engine_->property(kGWLPSMCountProperty));
  // 600 s covers the first retry's 300 s delay.
  clock_->advance(600);  // no retry of the wiped data's failed request
  engine_->waitUntilAnswered();
  EXPECT_EQ(engine_->requestCount(), 2u);
}

// A group client class that records the clients it makes; their fetches answer nothing.
class FakeGroupClientClass : public ODCPrivateSetMembershipGroupClientClass {
 public:
  class Client : public ODCPrivateSetMembershipGroupClientProtocol {
   public:
    explicit Client(std::vector<uint8_t> input) : input_(std::move(input)) {}
    std::vector<uint8_t> hashedInput() const override { return input_; }
    // This client reports a fixed 22-bit prefix of its own. The test checks the prefix passed to
    // the initialiser instead.
    int32_t prefixBitLength() const override { return 22; }
    int64_t inputType() const override { return 1; }
    void fetchGroupIDWithNetwork(const std::shared_ptr<platform::HVUNetwork>&, Completion) override {}

   private:
    std::vector<uint8_t> input_;
  };
  explicit FakeGroupClientClass(bool responds = true) : responds_(responds) {}
  bool respondsToInitWithHashedInput() const override { return responds_; }
  std::shared_ptr<ODCPrivateSetMembershipGroupClientProtocol> initWithHashedInput(std::span<const uint8_t> input,
                                                                                  int64_t, const std::string&,
                                                                                  int32_t prefix) const override {
    // Atomic because the worker queue writes these counters and the test thread reads them.
    ++made;
    lastPrefix = prefix;
    return std::make_shared<Client>(std::vector<uint8_t>(input.begin(), input.end()));
  }
  mutable std::atomic<int> made{0};
  mutable std::atomic<int32_t> lastPrefix{0};

 private:
  bool responds_;
};

TEST_F(OnDeviceMeasurementTest, TheGroupRunChecksInOrderAndLeavesTheDayOfAPhoneInput) {
  struct Case {
    const char* name;
    std::function<void(OnDeviceMeasurementTest&)> arrange;
    // The check is on the sampled line, because the group run's refusals are reported through
    // sampled lines and not as codes.
    std::string sampled;  // the last sampled line's text (levels 4 and 5 are sampled)
  };
  auto registerGroup = [](bool responds) {
    GWLClassRegistry<ODCPrivateSetMembershipGroupClientClass>::registerClass(
        kGWLPSMGroupClientClassName, std::make_shared<FakeGroupClientClass>(responds));
  };
  auto cache = [](OnDeviceMeasurementTest& t, int64_t type) {
    t.engine_->persistedConfig()->setPSMHashedInputData(platform::Object(bytes("hash")));
    t.engine_->persistedConfig()->setPSMInputType(type);
  };
  // The cases follow the order of the checks. Consent is checked first, even when nothing is
  // cached.
  const std::vector<Case> cases = {
      {"consent first, even without input",
       [](OnDeviceMeasurementTest& t) { t.engine_->setAdStorageDenied(true); }, kGWLGroupAdStorageDeniedLine.message},
      {"ad user data denied",
       [&](OnDeviceMeasurementTest& t) {
         cache(t, 1);
         registerGroup(true);
         t.engine_->setAdUserDataDenied(true);
       },
       kGWLGroupRefusedLine.message},
      {"feature off", [&](OnDeviceMeasurementTest& t) { cache(t, 1); t.engine_->useSettings({}); },
       kGWLGroupFeatureDisabledLine.message},
      {"no class", [&](OnDeviceMeasurementTest& t) { cache(t, 1); }, kGWLGroupUnsupportedLine.message},
      {"class without the initialiser",
       [&](OnDeviceMeasurementTest& t) { cache(t, 1); registerGroup(false); }, kGWLGroupUnsupportedLine.message},
      {"no cached input", [&](OnDeviceMeasurementTest&) { registerGroup(true); }, kGWLGroupNoCachedInputLine.message},
      {"phone input", [&](OnDeviceMeasurementTest& t) { cache(t, 2); registerGroup(true); },
       kGWLGroupPhoneUnsupportedLine.message},
      {"hashed phone input", [&](OnDeviceMeasurementTest& t) { cache(t, 4); registerGroup(true); },
       kGWLGroupPhoneUnsupportedLine.message},
      {"queried today",
       [&](OnDeviceMeasurementTest& t) {
         cache(t, 3);
         registerGroup(true);
         // 19675 is the day number of kNow with no offset (1'700'000'000 / 86'400 = 19675.9), so
         // the run counts as already queried today.
         t.engine_->persistedConfig()->setPSMCurrentDay(platform::Object(int64_t{19675}));
       },
       kGWLGroupDailyCapLine.message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GWLClassRegistry<ODCPrivateSetMembershipGroupClientClass>::resetForTesting();
    Start(std::make_shared<FakePSMClientClass>());
    // A stored day of 7 lets each refusal be checked for leaving the day unchanged.
    engine_->persistedConfig()->setPSMCurrentDay(platform::Object(int64_t{7}));
    c.arrange(*this);
    const auto dayBefore = engine_->persistedConfig()->PSMCurrentDay();
    engine_->onWorkerQueue([&] {
      engine_->onQueue();
      odm_->initiateODMGroupIDProtocol();
    });
    EXPECT_NE(lastSampledKey().find(c.sampled), std::string::npos) << lastSampledKey();
    EXPECT_EQ(engine_->persistedConfig()->PSMCurrentDay(), dayBefore);
  }

  // Every check passing: the day is cleared and a client made with the group prefix.
  auto group = std::make_shared<FakeGroupClientClass>();
  GWLClassRegistry<ODCPrivateSetMembershipGroupClientClass>::registerClass(kGWLPSMGroupClientClassName, group);
  Start(std::make_shared<FakePSMClientClass>());
  cache(*this, 3);
  engine_->persistedConfig()->setPSMCurrentDay(platform::Object(int64_t{7}));
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    odm_->initiateODMGroupIDProtocol();
  });
  // Passing every check clears the stored day and makes one client with the 22-bit group prefix.
  // The query then stays in progress, since the fetch never completes.
  EXPECT_FALSE(engine_->persistedConfig()->PSMCurrentDay());
  EXPECT_EQ(group->made.load(), 1);
  EXPECT_EQ(group->lastPrefix.load(), 22);
  engine_->onWorkerQueue([&] { EXPECT_TRUE(odm_->ODM1GroupContext()->isPSMRequestInProgress); });
}

TEST_F(OnDeviceMeasurementTest, DaysTurnAtTheInstallsOwnOffsetFromMidnight) {
  Stop();
  // The new engine's offset is 3'600'000 ms (one hour), so each day starts at 01:00 UTC.
  engine_ = std::make_shared<ODMTestEngine>(monitor_, clock_, 3'600'000);
  GWLMeasurementOnDeviceMeasurement::Dependencies dependencies;
  dependencies.engine = [engine = engine_] { return engine; };
  dependencies.monitor = monitor_;
  dependencies.clock = clock_;
  odm_ = GWLMeasurementOnDeviceMeasurement::create(dependencies);
  // 1'700'009'999 - 3'600 = 1'700'006'399, which is one second short of 19676 × 86'400 =
  // 1'700'006'400. One second later the day turns to 19676.
  clock_->setNow(1'700'009'999);  // 00:59:59 UTC
  EXPECT_EQ(odm_->currentDayNumber(), 19675);
  clock_->setNow(1'700'010'000);
  EXPECT_EQ(odm_->currentDayNumber(), 19676);
}

TEST(OnDeviceMeasurementValueFromRow, ConvertsRowsWithBothFields) {
  auto value = GWLOnDeviceMeasurementValueFromRow(
      {{"name", "odm1_value"}, {"value", "v"}, {"set_timestamp", 1'700'000'000.1239}});
  ASSERT_TRUE(value);
  // The set timestamp is stored in seconds and read back in milliseconds with the fraction
  // dropped: 0.1239 s becomes 123 ms, not 124.
  EXPECT_EQ(value->setTimestamp(), 1'700'000'000'123);
  EXPECT_EQ(value->value(), "v");
  // A row missing either the value or the set timestamp gives no value.
  EXPECT_FALSE(GWLOnDeviceMeasurementValueFromRow({{"value", "v"}}));
  EXPECT_FALSE(GWLOnDeviceMeasurementValueFromRow({{"set_timestamp", 1.0}}));
}

}  // namespace
