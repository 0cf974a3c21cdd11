// The screen-view reporter over a fake engine: screen parameters, the app's
// own "screen_view" events, view controllers made current (directly and
// through the UI layer's appearance), manual screens, the application's life
// and the calls into the session and ad reporters.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "analytics/foundation/config/GWLAdReportingHooks.h"
#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/testing/GWLEngineCallsStub.h"
#include "analytics/foundation/values/GWLScreen.h"
#include "analytics/measurement/GWLScreenViewReporter.h"
#include "analytics/measurement/state/GWLSessionReporting.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/PageViewController.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/UIEnvironment.h"
#include "platform/ui/ViewController.h"
#include "../foundation/values/ValuesTestSupport.h"

namespace measurement_test {
namespace {

using platform::Object;

// A plain view controller whose className() is the name it was built with, so a test can pick the
// class name the reporter sees, module prefix included, as in "Shop.ListViewController".
class NamedController : public platform::ViewController {
 public:
  NamedController(std::shared_ptr<platform::UIEnvironment> environment, std::string name)
      : ViewController(std::move(environment)), name_(std::move(name)) {}
  std::string className() const override { return name_; }

 private:
  std::string name_;
};

// A class of the platform's frameworks, with its superclass's name.
class PlatformController : public NamedController {
 public:
  PlatformController(std::shared_ptr<platform::UIEnvironment> environment, std::string name, std::string superclass)
      : NamedController(std::move(environment), std::move(name)), superclass_(std::move(superclass)) {}
  // Both overrides feed GWLShouldTrackViewController: in the key-window test a platform class
  // named "_UIHidden", or one whose superclass is "_UIHiddenBase", is not tracked, while
  // "UIPublicScreen" over "UIViewController" is.
  bool isPlatformClass() const override { return true; }
  std::string superclassName() const override { return superclass_; }

 private:
  std::string superclass_;
};

// One call into the fake session or ad reporter, with the instance IDs of the screens it carried;
// the defaulted == lets a whole expected vector be compared in one EXPECT_EQ.
struct Call {
  std::string what;
  std::optional<int64_t> previous;
  std::optional<int64_t> next;
  friend bool operator==(const Call&, const Call&) = default;
};

// A null screen becomes nullopt, so the log tells "no screen" apart from any instance ID; the
// first screen's ad change is logged as {nullopt, aID}.
std::optional<int64_t> idOf(const std::shared_ptr<const GWLScreen>& screen) {
  if (!screen) return std::nullopt;
  return screen->instanceID();
}

// One log shared by the session fake and the ad fake, so both sets of calls land in a single
// ordered sequence; the mutex guards the vector because a call may come from a thread other than
// the test's.
class CallLog {
 public:
  void add(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<Call> take() {
    std::lock_guard lock(mutex_);
    // Swapping in an empty vector hands over everything logged so far and leaves the log empty, so
    // the next take() returns only newer calls.
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

class FakeSessionReporter : public GWLSessionReporting {
 public:
  explicit FakeSessionReporter(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void handleAppDidBecomeActive() override { log_->add({"session active", std::nullopt, std::nullopt}); }
  void handleAppWillResignActiveWithScreen(const std::shared_ptr<const GWLScreen>& screen) override {
    log_->add({"session resign", std::nullopt, idOf(screen)});
  }
  void handleScreenDidChangeFromScreen(const std::shared_ptr<const GWLScreen>& previous,
                                       const std::shared_ptr<const GWLScreen>& next) override {
    log_->add({"session change", idOf(previous), idOf(next)});
  }
  // exchange(0) hands out the stored engagement time once and resets it: with freeride set to
  // 1500, the next screen change logs "_et" 1500, and a later cut gets 0.
  int64_t cutFreerideEngagementTimeMillis() override { return freeride.exchange(0); }
  // Atomic because the test writes it while the reporter reads it through the cut above.
  std::atomic<int64_t> freeride{0};

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeAdHooks : public GWLAdReportingHooks {
 public:
  explicit FakeAdHooks(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  // Unlike the session interface, the ad hooks take their screens by value; every handler only
  // appends to the shared log.
  void handleScreenDidChangeFromScreen(std::shared_ptr<const GWLScreen> previous,
                                       std::shared_ptr<const GWLScreen> next) override {
    log_->add({"ad change", idOf(previous), idOf(next)});
  }
  void handleAppDidBecomeActive() override { log_->add({"ad active", std::nullopt, std::nullopt}); }
  void handleAppWillResignActiveWithScreen(std::shared_ptr<const GWLScreen> screen) override {
    log_->add({"ad resign", std::nullopt, idOf(screen)});
  }

 private:
  std::shared_ptr<CallLog> log_;
};

// A copy of one event the reporter handed to logInternalEvent, with lookups that turn a missing
// key into a value no real parameter is expected to have.
struct LoggedEvent {
  std::string origin;
  std::string name;
  std::optional<double> timestamp;
  GWLRawParameters parameters;

  // A missing key gives -1. A present key must hold a GWLValue alternative, or std::get throws.
  int64_t integer(const std::string& key) const {
    auto it = parameters.find(key);
    if (it == parameters.end()) return -1;
    return std::get<GWLValue>(it->second).int64Value();
  }
  // "(none)" marks a missing key and "(not text)" a value with no string, so a failed EXPECT_EQ
  // shows which case happened.
  std::string text(const std::string& key) const {
    auto it = parameters.find(key);
    if (it == parameters.end()) return "(none)";
    const auto* string = std::get<GWLValue>(it->second).stringValue();
    return string ? *string : "(not text)";
  }
  bool has(const std::string& key) const { return parameters.count(key) > 0; }
};

class ScreenViewReporterTest : public foundation_test::LibraryMonitorTest {
 protected:
  // Every dependency is a lambda that reads the fixture's atomics at call time, so a test can turn
  // reporting, the main-thread answer or efficient engagement on and off after the reporter
  // exists.
  void SetUp() override {
    LibraryMonitorTest::SetUp();
    // Turns on verbose logging on the monitor before the reporter is created.
    monitor_->setVerboseLoggingEnabled(true);
    GWLScreenViewReporter::Dependencies dependencies;
    dependencies.monitor = monitor_;
    dependencies.notifications = notifications_;
    dependencies.isScreenReportingEnabled = [this] { return reporting_.load(); };
    dependencies.isMainThread = [this] { return mainThread_.load(); };
    dependencies.engine = [this] {
      GWLScreenViewReporter::EngineState state;
      state.exists = true;
      state.enabled = true;
      state.didInitializeComponents = true;
      state.efficientEngagementReportingEnabled = efficient_.load();
      state.sessionReporter = session_;
      // The 12-character limit is why "Shop.ListViewController" reaches the events as
      // "ListViewCont", and why "Far too long a name" (19 characters) is refused.
      state.limits.maxPublicEventParameterValueLength = 12;
      return state;
    };
    dependencies.logInternalEvent = [this](const std::string& origin, const std::string& name,
                                           std::optional<double> timestamp, const GWLRawParameters& parameters) {
      // The hook runs before the lock is taken, so a hook that waits does not keep the test from
      // reading events_.
      if (beforeLogging_) beforeLogging_();
      std::lock_guard lock(eventsMutex_);
      events_.push_back({origin, name, timestamp, parameters});
    };
    // The lambda holds its own copy of the shared pointer, so the fake outlives any reset of the
    // fixture's member.
    dependencies.adHooks = [hooks = adHooks_] { return hooks; };
    dependencies.application = [application = application_] { return application; };
    // Fixed answer for the key window's root class, which an app screen view without
    // "screen_class" takes when the reporter believes it is on the main thread.
    dependencies.keyWindowRootClassName = [] { return std::optional<std::string>("RootScreen"); };
    // The seed for instance IDs is fixed at 1000; the thread test relies on it when it expects
    // 1000 + 126 from the next increment.
    dependencies.randomInt64 = [] { return int64_t{1000}; };
    reporter_ = GWLScreenViewReporter::create(std::move(dependencies));
    // The reporter is fetched through a lambda at each hook call. The tests show that (true,
    // false) connects, while (false, false) and (true, true) leave the connection unconnected.
    hooks_ = GWLScreenViewReporter::hookViewControllers([this] { return reporter_; }, true, false);
  }

  void TearDown() override {
    // The hooks are cut first, so no view controller event reaches the reporter while the base
    // fixture tears down.
    hooks_.disconnect();
    LibraryMonitorTest::TearDown();
  }

  // A window of the test's application with `root`, made key and visible.
  std::shared_ptr<platform::Window> show(const std::shared_ptr<platform::ViewController>& root) {
    // Each call makes a new window in a new scene, adds it to the test's application, then sets
    // the root and makes the window key. The root's appearance at that last step is what the hooks
    // report.
    auto window = std::make_shared<platform::Window>(std::make_shared<platform::WindowScene>("main"));
    application_->addWindow(window);
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    return window;
  }
  // "(none)" covers both no current screen and a screen without a class name.
  std::string currentClass() {
    auto screen = reporter_->currentScreen();
    return screen && screen->className() ? *screen->className() : "(none)";
  }

  // Each call builds a new object, so two controllers of the same name are still two screens with
  // two instance IDs.
  std::shared_ptr<platform::ViewController> controller(const std::string& className) {
    return std::make_shared<NamedController>(ui_.environment, className);
  }

  // Every event logged so far (waits for the reporter's queue first).
  std::vector<LoggedEvent> events() {
    (void)reporter_->currentScreen();
    // The exchange empties events_, so each call returns only the events logged since the last
    // one.
    std::lock_guard lock(eventsMutex_);
    return std::exchange(events_, {});
  }
  // The reporter's own report codes (the validators' reports left out).
  std::vector<int64_t> codes() {
    std::vector<int64_t> codes;
    for (const auto& report : reports()) {
      // Only codes in [31000, 32000) are kept; reports from other ranges are dropped.
      if (report.code >= 31000 && report.code < 32000) codes.push_back(report.code);
    }
    return codes;
  }
  // Posts the become-active notification. Most tests start with it because, after the app has
  // entered the background, the reporter logs nothing until the next activation.
  void activate() { notifications_->post(platform::kApplicationDidBecomeActiveNotification); }

  // Members are built in declaration order, so notifications_ exists before application_ takes it,
  // and calls_ exists before both fakes are given it.
  platform::UIEnvironment::Headless ui_ = platform::UIEnvironment::makeHeadless();
  std::shared_ptr<platform::NotificationCenter> notifications_ = platform::NotificationCenter::create();
  std::shared_ptr<platform::Application> application_ = std::make_shared<platform::Application>(notifications_);
  platform::Connection hooks_;
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<FakeSessionReporter> session_ = std::make_shared<FakeSessionReporter>(calls_);
  std::shared_ptr<FakeAdHooks> adHooks_ = std::make_shared<FakeAdHooks>(calls_);
  std::atomic<bool> reporting_{true};
  std::atomic<bool> mainThread_{true};
  std::atomic<bool> efficient_{false};
  // Set only by the read-ordering test, which must reset it before the fixture ends.
  std::function<void()> beforeLogging_;  // runs on the reporter's queue before an event is logged
  std::mutex eventsMutex_;
  std::vector<LoggedEvent> events_;
  std::shared_ptr<GWLScreenViewReporter> reporter_;
};

// The name after the last dot is kept: "a.b.C" gives "C" and ".Hidden" gives "Hidden". "A." has
// nothing after its dot and is kept whole; "" stays "".
TEST(ScreenFunctionsTest, StrippedClassNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Shop.ListViewController", "ListViewController"}, {"A.", "A."}, {"NoDot", "NoDot"},
      {"a.b.C", "C"}, {"", ""}, {".Hidden", "Hidden"}};
  for (const auto& [name, stripped] : cases) EXPECT_EQ(GWLStrippedClassName(name), stripped) << name;
}

// The first key decides whenever it holds a bool or number: true beats a second key set to false.
// A string such as "NO" counts as unset, so the result stays enabled. The second key matters only
// when the first is absent.
TEST(ScreenFunctionsTest, ScreenReportingSwitchReadsTheFirstKeyThenTheSecond) {
  struct Case {
    std::map<std::string, Object> info;
    bool enabled;
  };
  const Case cases[] = {
      {{}, true},
      {{{"CorvaneScreenReportingEnabled", Object(false)}}, false},
      {{{"CorvaneScreenReportingEnabled", Object(int64_t{0})}}, false},
      {{{"CorvaneScreenReportingEnabled", Object("NO")}}, true},
      {{{"CorvaneAutomaticScreenReportingEnabled", Object(false)}}, false},
      {{{"CorvaneScreenReportingEnabled", Object(true)}, {"CorvaneAutomaticScreenReportingEnabled", Object(false)}},
       true},
  };
  for (const auto& testCase : cases) {
    bool enabled = GWLIsScreenReportingEnabled([&](const std::string& key) -> std::optional<Object> {
      auto it = testCase.info.find(key);
      if (it == testCase.info.end()) return std::nullopt;
      return it->second;
    });
    // The map's size is the only label for a failing case.
    EXPECT_EQ(enabled, testCase.enabled) << testCase.info.size();
  }
}

class ScreenTextsTest : public foundation_test::LibraryMonitorTest {};

// A screen made automatically has no name: the previous screen's parameters
// and a screen's own leave out a missing or invalid text without a report.
TEST_F(ScreenTextsTest, MissingOrInvalidTextsAreLeftOutWithoutAReport) {
  // With a limit of 4, "List" and "Cart" sit exactly at the limit and are kept, while "Long name"
  // (9 characters) is dropped.
  GWLValueLimits limits;
  limits.maxPublicEventParameterValueLength = 4;
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> className;
    bool nameKept;
    bool classKept;
  };
  const Case cases[] = {
      {std::nullopt, "Cart", false, true},  {"", "Cart", false, true},      {"Long name", "Cart", false, true},
      {"\xff", "Cart", false, true},        {"List", std::nullopt, true, false}, {"List", "", true, false},
      {"List", "Cart", true, true},
  };
  for (const Case& c : cases) {
    // The instance ID 7 goes into "_pi" in every case, whatever happens to the texts.
    auto previous = GWLPreviousScreenParameters(GWLScreen(c.name, c.className, 7), limits);
    EXPECT_EQ(previous.at("_pi").int64Value(), 7);
    EXPECT_EQ(previous.count("_pn") == 1, c.nameKept) << c.name.value_or("(nil)");
    EXPECT_EQ(previous.count("_pc") == 1, c.classKept) << c.className.value_or("(nil)");
    // A screen's own parameters are checked only for the cases with a usable class name.
    if (c.classKept) {
      auto own = GWLScreenParameters(GWLScreen(c.name, c.className, 7), limits, *monitor_);
      EXPECT_EQ(own.count("_sn") == 1, c.nameKept) << c.name.value_or("(nil)");
    }
    // Dropping an empty, too long or invalid name or class adds no report at all.
    EXPECT_TRUE(reports().empty()) << c.name.value_or("(nil)") << " " << c.className.value_or("(nil)");
  }
}

// A → B → A: each change logs one "auto" event whose "_pi"/"_pc" describe the screen just left,
// and the same controller object keeps its instance ID when it comes back.
TEST_F(ScreenViewReporterTest, NavigationMakesScreensCurrentAndCarriesThePreviousOne) {
  activate();
  auto a = controller("Shop.ListViewController");
  auto b = controller("DetailScreen");
  reporter_->setCurrentViewController(a);
  reporter_->setCurrentViewController(b);
  reporter_->setCurrentViewController(a);
  auto logged = events();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].origin, "auto");
  EXPECT_EQ(logged[0].text("_sc"), "ListViewCont");  // cut to the 12-character limit
  // The first screen has no previous screen, so no "_pi" is added.
  EXPECT_FALSE(logged[0].has("_pi"));
  EXPECT_EQ(logged[1].text("_sc"), "DetailScreen");
  EXPECT_EQ(logged[1].integer("_pi"), logged[0].integer("_si"));
  EXPECT_EQ(logged[1].text("_pc"), "ListViewCont");
  // Back to A: A's own screen again, with its old instance ID.
  EXPECT_EQ(logged[2].integer("_si"), logged[0].integer("_si"));
  EXPECT_EQ(logged[2].integer("_pi"), logged[1].integer("_si"));
  auto reportCodes = codes();
  // Returning to an earlier controller must add report 31007.
  EXPECT_NE(std::find(reportCodes.begin(), reportCodes.end(), 31007), reportCodes.end());

  // The same controller again changes nothing.
  reporter_->setCurrentViewController(a);
  EXPECT_TRUE(events().empty());
  reportCodes = codes();
  EXPECT_NE(std::find(reportCodes.begin(), reportCodes.end(), 31006), reportCodes.end());
  EXPECT_EQ(reporter_->screenParameters().at("_si").int64Value(), logged[0].integer("_si"));
}

TEST_F(ScreenViewReporterTest, ManualScreens) {
  activate();
  // With no key window yet there is no stack to name, so no event is logged and the only report is
  // 31003.
  reporter_->setScreenName("Cart", std::nullopt);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(codes(), (std::vector<int64_t>{31003}));

  // The screen goes to the top of the key window's stack.
  auto cart = controller("CartScreen");
  show(cart);
  (void)events();
  (void)codes();
  reporter_->setScreenName("Cart", "Basket");
  auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].text("_sn"), "Cart");
  EXPECT_EQ(logged[0].text("_sc"), "Basket");
  // The previous screen is the automatic one made for the root, so "_pc" is "CartScreen" while
  // "_sc" takes the given "Basket".
  EXPECT_EQ(logged[0].text("_pc"), "CartScreen");
  (void)codes();
  // The same name and class again changes nothing and gives 31004.
  reporter_->setScreenName("Cart", "Basket");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(codes(), (std::vector<int64_t>{31004}));

  // A 19-character name over the 12-character limit gives 31001. An empty class with no name gives
  // 31002, in that order.
  reporter_->setScreenName("Far too long a name", std::nullopt);
  reporter_->setScreenName(std::nullopt, "");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(codes(), (std::vector<int64_t>{31001, 31002}));
}

TEST_F(ScreenViewReporterTest, WithAutomaticReportingOffOnlyTheAppsScreenViewsAreLogged) {
  // With automatic reporting off, view controller changes log nothing and a manual name is refused
  // with 31000. The app's own screen views still go through.
  reporting_ = false;
  activate();
  reporter_->setCurrentViewController(controller("ListScreen"));
  EXPECT_TRUE(events().empty());
  reporter_->setScreenName("Cart", std::nullopt);
  EXPECT_EQ(codes().back(), 31000);

  // The app's "screen_name" is moved into "_sn" and its own "item" parameter is kept. The raw keys
  // are gone from the logged event, and the given timestamp reaches the event unchanged.
  reporter_->trackScreenWithParameters({{"screen_name", Object("Cart")}, {"item", Object("pen")}}, 1700000000.5);
  auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].origin, "app");
  EXPECT_EQ(logged[0].timestamp, 1700000000.5);
  // "_mst" is 1 on this app screen view.
  EXPECT_EQ(logged[0].integer("_mst"), 1);
  EXPECT_EQ(logged[0].text("_sn"), "Cart");
  EXPECT_EQ(logged[0].text("_sc"), "RootScreen");  // the key window root's class on the main thread
  EXPECT_EQ(logged[0].text("item"), "pen");
  EXPECT_FALSE(logged[0].has("screen_name"));
  EXPECT_FALSE(logged[0].has("screen_class"));
}

TEST_F(ScreenViewReporterTest, AppScreenViewsOffTheMainThreadTakeTheCurrentClass) {
  activate();
  reporter_->setCurrentViewController(controller("ListScreen"));
  (void)events();
  // Off the main thread the key window is not asked, so the class comes from the current screen
  // "ListScreen". That screen is also the previous one, so "_pc" is "ListScreen" too.
  mainThread_ = false;
  reporter_->trackScreenWithParameters({{"screen_name", Object("Cart")}}, 5);
  auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].text("_sc"), "ListScreen");
  EXPECT_EQ(logged[0].text("_pc"), "ListScreen");

  // Refused texts.
  reporter_->trackScreenWithParameters({{"screen_name", Object("")}}, 5);
  reporter_->trackScreenWithParameters({{"screen_class", Object(int64_t{3})}}, 5);
  EXPECT_TRUE(events().empty());
  auto reportCodes = codes();
  EXPECT_NE(std::find(reportCodes.begin(), reportCodes.end(), 31027), reportCodes.end());
  EXPECT_NE(std::find(reportCodes.begin(), reportCodes.end(), 31028), reportCodes.end());
}

// The app's screen view is logged on the reporter's queue after the call
// returns; a read of the screen that follows on the same thread comes after
// it, as the entry class's next event must.
TEST_F(ScreenViewReporterTest, AReadAfterTheAppsScreenViewComesAfterItIsLogged) {
  activate();
  // Off the main thread, so the screen views below are not taken from the key window.
  mainThread_ = false;
  reporter_->trackScreenWithParameters({{"screen_name", Object("List")}, {"screen_class", Object("ListScreen")}}, 1);
  (void)events();

  // Counts hand-offs to queues by label, so the test can see whether the read waited on the
  // reporter's queue.
  platform::HandOffCounter counter;
  std::atomic<bool> readReturned{false};
  // The screen view is logged once the read below waits for the queue (or has returned without it).
  beforeLogging_ = [&counter, &readReturned] {
    while (counter.byLabel()[kGWLScreenViewReporterQueueLabel].waited == 0 && !readReturned) {
      std::this_thread::yield();
    }
  };
  reporter_->trackScreenWithParameters({{"screen_name", Object("Cart")}, {"screen_class", Object("CartScreen")}}, 2);
  // This read returns only once the pending "Cart" screen view has been logged, so its "_si"
  // matches that event's.
  auto parameters = reporter_->screenParameters();
  std::vector<LoggedEvent> loggedBeforeTheRead;
  {
    // Snapshot taken before readReturned is set, so it shows exactly what was logged by the time
    // the read returned.
    std::lock_guard lock(eventsMutex_);
    loggedBeforeTheRead = events_;
  }
  readReturned = true;
  (void)events();
  // Cleared before the assertions, which may return early, so later events are logged without
  // waiting.
  beforeLogging_ = nullptr;
  ASSERT_EQ(loggedBeforeTheRead.size(), 1u);
  EXPECT_EQ(loggedBeforeTheRead[0].text("_sn"), "Cart");
  EXPECT_EQ(loggedBeforeTheRead[0].text("_pn"), "List");
  EXPECT_EQ(*parameters.at("_sn").stringValue(), "Cart");
  EXPECT_EQ(parameters.at("_si").int64Value(), loggedBeforeTheRead[0].integer("_si"));

  // Nothing pending: the screen is read without the queue.
  counter.reset();
  EXPECT_EQ(*reporter_->screenParameters().at("_sn").stringValue(), "Cart");
  std::optional<std::string> name;
  reporter_->getScreenName(&name, nullptr);
  EXPECT_EQ(name, "Cart");
  // With nothing pending, both reads answer without any hand-off to the reporter's queue.
  EXPECT_EQ(counter.byLabel()[kGWLScreenViewReporterQueueLabel].total(), 0u);
}

TEST_F(ScreenViewReporterTest, InTheBackgroundNothingIsLoggedUntilTheNextActivation) {
  // Right at launch, before any activation, the app's screen view is accepted.
  reporter_->trackScreenWithParameters({{"screen_name", Object("Launch")}}, 1);
  EXPECT_EQ(events().size(), 1u);

  activate();
  notifications_->post(platform::kApplicationDidEnterBackgroundNotification);
  // In the background the current screen parameters read as empty.
  EXPECT_TRUE(reporter_->screenParameters().empty());
  (void)codes();
  reporter_->trackScreenWithParameters({{"screen_name", Object("Cart")}}, 2);
  // An app screen view in the background is refused with 31026. A controller made current is not
  // logged and gives 31013.
  EXPECT_EQ(codes(), (std::vector<int64_t>{31026}));
  auto list = controller("ListScreen");
  reporter_->setCurrentViewController(list);
  EXPECT_TRUE(events().empty());
  auto reportCodes = codes();
  EXPECT_NE(std::find(reportCodes.begin(), reportCodes.end(), 31013), reportCodes.end());

  // The screen made current meanwhile is logged on activation.
  activate();
  auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].text("_sc"), "ListScreen");
  // The controller made current in the background is logged on activation. Its previous screen is
  // "Launch", because the refused "Cart" never became a screen.
  EXPECT_EQ(logged[0].text("_pn"), "Launch");
  EXPECT_EQ(reporter_->screenParameters().at("_sc"), *GWLValue::initWithString("ListScreen"));
}

// The shared map is kept only while the screen and the app's activity stay:
// each change gives a map equal to screenParameters() at that moment.
TEST_F(ScreenViewReporterTest, SharedScreenParametersFollowTheScreenAndTheAppsActivity) {
  activate();
  reporter_->trackScreenWithParameters({{"screen_name", Object("Cart")}, {"screen_class", Object("CartScreen")}}, 1);
  // The shared map equals screenParameters(). While nothing changes, the same pointer comes back,
  // so holders can compare pointers.
  auto cart = reporter_->sharedScreenParameters();
  EXPECT_EQ(*cart, reporter_->screenParameters());
  EXPECT_EQ(*cart->at("_sn").stringValue(), "Cart");
  EXPECT_EQ(reporter_->sharedScreenParameters(), cart);  // nothing changed: the same map

  // Another screen of the same name and class is another screen ("_si").
  reporter_->trackScreenWithParameters({{"screen_name", Object("Cart")}, {"screen_class", Object("CartScreen")}}, 2);
  auto again = reporter_->sharedScreenParameters();
  EXPECT_EQ(*again, reporter_->screenParameters());
  // Same name and class, yet a new "_si": each app screen view is a new screen, and a new map is
  // made.
  EXPECT_NE(again->at("_si"), cart->at("_si"));

  reporter_->setCurrentViewController(controller("ListScreen"));
  auto list = reporter_->sharedScreenParameters();
  EXPECT_EQ(*list, reporter_->screenParameters());
  EXPECT_EQ(list->at("_sc"), *GWLValue::initWithString("ListScreen"));

  // In the background events carry no screen; back in front, the screen again.
  notifications_->post(platform::kApplicationDidEnterBackgroundNotification);
  // In the background the shared map is empty. On activation it becomes equal to the saved
  // ListScreen map again.
  EXPECT_TRUE(reporter_->sharedScreenParameters()->empty());
  activate();
  EXPECT_EQ(*reporter_->sharedScreenParameters(), *list);
}

TEST_F(ScreenViewReporterTest, TellsTheSessionAndAdReporters) {
  // Efficient engagement reporting is turned on for this test.
  efficient_ = true;
  activate();
  auto a = controller("AScreen");
  auto b = controller("BScreen");
  reporter_->setCurrentViewController(a);
  int64_t aID = reporter_->currentScreen()->instanceID();
  // Set before switching to B, so the cut happens on the change and B's event carries "_et" 1500
  // while A's has none.
  session_->freeride = 1500;
  reporter_->setCurrentViewController(b);
  int64_t bID = reporter_->currentScreen()->instanceID();
  notifications_->post(platform::kApplicationWillResignActiveNotification);
  auto logged = events();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_FALSE(logged[0].has("_et"));
  EXPECT_EQ(logged[1].integer("_et"), 1500);
  // Activation reaches the session reporter before the ad hooks. The first screen reaches only the
  // ad hooks (nullopt → aID); each later change goes to the session reporter and then the ad
  // hooks; resignation passes the current screen B to both.
  EXPECT_EQ(calls_->take(), (std::vector<Call>{{"session active", std::nullopt, std::nullopt},
                                               {"ad active", std::nullopt, std::nullopt},
                                               {"ad change", std::nullopt, aID},
                                               {"session change", aID, bID},
                                               {"ad change", aID, bID},
                                               {"session resign", std::nullopt, bID},
                                               {"ad resign", std::nullopt, bID}}));
  // Resigning active still counts as active; only entering the background makes isAppActive()
  // false.
  EXPECT_TRUE(reporter_->isAppActive());  // until the app enters the background
  notifications_->post(platform::kApplicationDidEnterBackgroundNotification);
  EXPECT_FALSE(reporter_->isAppActive());
}

// A delegate that ignores every call, used only to fill the slot.
class NullDelegate : public GWLScreenViewReporterDelegate {
 public:
  void viewControllerDidAppear(const platform::ViewController&, bool) override {}
  void viewControllerDidDisappear(const platform::ViewController&) override {}
};

TEST_F(ScreenViewReporterTest, APerformanceDelegateIsNotOverridden) {
  auto first = std::make_shared<NullDelegate>();
  auto second = std::make_shared<NullDelegate>();
  reporter_->setCorvanePerfDelegate(first);
  // A second delegate does not replace the first: the first stays and report 31016 is the only
  // code. Passing nullptr does clear the slot.
  reporter_->setCorvanePerfDelegate(second);
  EXPECT_EQ(reporter_->corvanePerfDelegate(), first);
  EXPECT_EQ(codes(), (std::vector<int64_t>{31016}));
  reporter_->setCorvanePerfDelegate(nullptr);
  EXPECT_EQ(reporter_->corvanePerfDelegate(), nullptr);
  first.reset();  // held weakly
}

TEST_F(ScreenViewReporterTest, InstanceIDsAreNeitherLostNorRepeatedAcrossThreads) {
  // Four threads each log 25 app screen views while the test thread makes 25 new controllers
  // current: 4 × 25 + 25 = 125 screens.
  activate();
  mainThread_ = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 25; ++i) reporter_->trackScreenWithParameters({{"screen_name", Object("S")}}, 1);
    });
  }
  for (int i = 0; i < 25; ++i) reporter_->setCurrentViewController(controller("Main"));
  for (auto& thread : threads) thread.join();
  std::set<int64_t> ids;
  for (const auto& event : events()) ids.insert(event.integer("_si"));
  // 125 distinct "_si" values mean no ID was repeated or lost. With the seed 1000 and 125 IDs
  // already given, the next increment returns 1126.
  EXPECT_EQ(ids.size(), 125u);
  EXPECT_EQ(reporter_->incrementScreenInstanceID(), 1000 + 126);
}

TEST_F(ScreenViewReporterTest, OnlyTheKeyWindowsControllersAreTrackedAndHiddenPlatformClassesNever) {
  auto key = controller("KeyScreen");
  auto other = controller("OtherScreen");
  // A second window in another scene whose root even loads its view. It never becomes key, so its
  // controller is not tracked.
  auto window = std::make_shared<platform::Window>(std::make_shared<platform::WindowScene>("other"));
  application_->addWindow(window);
  window->setRootViewController(other);
  other->loadViewIfNeeded();
  show(key);
  // "Shop._PrivateScreen" is the app's own class, so an underscore after the module prefix does
  // not stop tracking.
  auto appOwn = controller("Shop._PrivateScreen");
  auto hidden = std::make_shared<PlatformController>(ui_.environment, "_UIHidden", "UIViewController");
  auto hiddenBase = std::make_shared<PlatformController>(ui_.environment, "UIPublicScreen", "_UIHiddenBase");
  auto plainPlatform = std::make_shared<PlatformController>(ui_.environment, "UIPublicScreen", "UIViewController");
  for (const std::shared_ptr<platform::ViewController>& child :
       std::vector<std::shared_ptr<platform::ViewController>>{appOwn, hidden, hiddenBase, plainPlatform}) {
    key->addChild(child);
  }

  // Tracked: the key window's root, the app's own child and a platform class with a public
  // superclass. Not tracked: the other window's root, both underscore platform classes and a
  // controller outside any window.
  const std::pair<std::shared_ptr<platform::ViewController>, bool> cases[] = {
      {key, true},           {other, false},        {appOwn, true},
      {hidden, false},       {hiddenBase, false},   {plainPlatform, true},
      {controller("NotInAWindow"), false},
  };
  for (const auto& [viewController, tracked] : cases) {
    EXPECT_EQ(GWLShouldTrackViewController(*viewController, *application_), tracked) << viewController->className();
  }
  // The platform's own classes answer for objects of exactly their class only.
  EXPECT_TRUE(platform::NavigationController(ui_.environment).isPlatformClass());
  EXPECT_FALSE(key->isPlatformClass());
  EXPECT_EQ(key->superclassName(), "UIViewController");
}

TEST_F(ScreenViewReporterTest, NavigationThroughTheUILayerCarriesThePreviousScreen) {
  activate();
  auto a = controller("Shop.ListScreen");
  auto b = controller("DetailScreen");
  auto navigation = std::make_shared<platform::NavigationController>(ui_.environment);
  navigation->setRoot(a);
  // Showing the navigation controller logs one event, for its root, with the module prefix
  // stripped from the class.
  show(navigation);
  auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].text("_sc"), "ListScreen");
  const int64_t aID = logged[0].integer("_si");

  (void)reports();
  navigation->pushViewController(b, true);
  logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].text("_sc"), "DetailScreen");
  EXPECT_EQ(logged[0].integer("_pi"), aID);
  EXPECT_EQ(logged[0].text("_pc"), "ListScreen");
  // The list screen had no name, so no "_pn" is logged.
  EXPECT_FALSE(logged[0].has("_pn"));
  // The previous screen's missing name is no error.
  for (const auto& report : reports()) EXPECT_GT(report.level, 1) << report.code << " " << report.message;
  const int64_t bID = logged[0].integer("_si");

  (void)navigation->popViewController(true);
  logged = events();
  ASSERT_EQ(logged.size(), 1u);
  // Popping back to A reuses A's instance ID, and the screen just left, B, becomes "_pi".
  EXPECT_EQ(logged[0].integer("_si"), aID);  // A's own screen again
  EXPECT_EQ(logged[0].integer("_pi"), bID);

  // A manual screen names the top of the stack; pushing over it keeps it current.
  reporter_->setScreenName("Lists", std::nullopt);
  logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].text("_sn"), "Lists");
  EXPECT_EQ(logged[0].text("_sc"), "ListScreen");
}

TEST_F(ScreenViewReporterTest, SelectedTabsFirstPagesAndPresentedControllersBecomeCurrent) {
  activate();
  auto first = controller("FirstTab");
  auto second = controller("SecondTab");
  auto tabs = std::make_shared<platform::TabBarController>(ui_.environment);
  tabs->setViewControllers({first, second});
  show(tabs);
  // The tab bar is not current itself: the selected tab is, and changing the selection moves the
  // current screen.
  EXPECT_EQ(currentClass(), "FirstTab");
  tabs->setSelectedIndex(1);
  EXPECT_EQ(currentClass(), "SecondTab");

  auto pages = std::make_shared<platform::PageViewController>(ui_.environment);
  pages->setViewControllers({controller("PageOne"), controller("PageTwo")});
  // A presented page view controller makes its first page current. Dismissing it returns to the
  // tab that presented it.
  second->present(pages, true);
  EXPECT_EQ(currentClass(), "PageOne");
  second->dismiss(true);
  EXPECT_EQ(currentClass(), "SecondTab");

  second->present(controller("Sheet"), true);
  EXPECT_EQ(currentClass(), "Sheet");
  second->dismiss(true);
  EXPECT_EQ(currentClass(), "SecondTab");

  // A manually named screen lower in the stack wins over what is presented above it.
  reporter_->setScreenName("Settings", std::nullopt);
  (void)events();
  second->present(controller("Overlay"), true);
  EXPECT_TRUE(events().empty());
  std::optional<std::string> name;
  reporter_->getScreenName(&name, nullptr);
  EXPECT_EQ(name, "Settings");
}

TEST_F(ScreenViewReporterTest, AContainerWithAScreenAnswersForAChildWhoseSiblingIsHidden) {
  activate();
  auto tabs = std::make_shared<platform::TabBarController>(ui_.environment);
  // An empty tab bar is itself current, under its class name cut to 12 characters.
  show(tabs);  // nothing shown below it: the bottom entry becomes current
  EXPECT_EQ(currentClass(), "UITabBarCont");
  (void)events();
  // Adding children later neither changes the current screen nor logs an event.
  tabs->setViewControllers({controller("FirstTab"), controller("SecondTab")});
  EXPECT_EQ(currentClass(), "UITabBarCont");
  EXPECT_TRUE(events().empty());
}

TEST_F(ScreenViewReporterTest, WhenAWindowResignsKeyTheNewKeyWindowsScreenBecomesCurrent) {
  activate();
  auto a = controller("AScreen");
  auto first = show(a);
  const int64_t aID = reporter_->currentScreen()->instanceID();
  // Showing a second window makes it key, so its root "BScreen" becomes current and the first
  // window is no longer key.
  auto second = show(controller("BScreen"));
  EXPECT_EQ(currentClass(), "BScreen");
  EXPECT_FALSE(first->isKeyWindow());
  (void)events();

  // Making the first window key again logs A with its old "_si" and B as the previous class.
  first->makeKeyAndVisible();  // A is already visible: no appearance, only the resign of the second window
  auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].integer("_si"), aID);
  EXPECT_EQ(logged[0].text("_pc"), "BScreen");
}

// Writes one line per call: "appear <class>" with " tracked" appended when the reporter tracks it,
// and "disappear <class>".
class RecordingDelegate : public GWLScreenViewReporterDelegate {
 public:
  void viewControllerDidAppear(const platform::ViewController& controller, bool tracked) override {
    lines.push_back("appear " + controller.className() + (tracked ? " tracked" : ""));
  }
  void viewControllerDidDisappear(const platform::ViewController& controller) override {
    lines.push_back("disappear " + controller.className());
  }
  std::vector<std::string> lines;
};

TEST_F(ScreenViewReporterTest, TheDelegateHearsEveryAppearanceAndWhetherItWasTracked) {
  activate();
  auto delegate = std::make_shared<RecordingDelegate>();
  reporter_->setCorvanePerfDelegate(delegate);
  auto root = controller("RootScreen");
  show(root);
  // The hidden platform class is reported to the delegate but never made current.
  root->present(std::make_shared<PlatformController>(ui_.environment, "_UIHidden", "UIViewController"), true);
  EXPECT_EQ(currentClass(), "RootScreen");  // the hidden class is never current
  root->dismiss(true);
  // The delegate hears the hidden class's appearance without " tracked" and its disappearance. It
  // hears no further appearance of RootScreen after the dismissal.
  EXPECT_EQ(delegate->lines,
            (std::vector<std::string>{"appear RootScreen tracked", "appear _UIHidden", "disappear _UIHidden"}));
}

TEST_F(ScreenViewReporterTest, NothingIsHookedWhenReportingIsOffOrAnOlderLibraryIsPresent) {
  // The fixture's hooks are cut first, so only the two attempts below can react to the UI.
  hooks_.disconnect();
  platform::log::ScopedCapture capture;
  platform::log::setLevel(platform::LogLevel::Debug);
  auto off = GWLScreenViewReporter::hookViewControllers([this] { return reporter_; }, false, false);
  auto older = GWLScreenViewReporter::hookViewControllers([this] { return reporter_; }, true, true);
  EXPECT_FALSE(off.connected());
  EXPECT_FALSE(older.connected());
  std::vector<platform::LogRecord> records;
  for (const auto& record : capture.sink().records()) {
    // Only log records whose code starts with "I-ACS03600" are kept, so exactly the two attempts'
    // messages are checked.
    if (record.code.starts_with("I-ACS03600")) records.push_back(record);
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].code, "I-ACS036001");
  EXPECT_EQ(records[0].level, platform::LogLevel::Info);
  EXPECT_EQ(records[0].message,
            "Analytics screen reporting is disabled. UIViewController transitions will not be logged.");
  EXPECT_EQ(records[1].code, "I-ACS036005");
  EXPECT_EQ(records[1].level, platform::LogLevel::Warning);

  // With neither hook connected, showing a controller logs nothing and leaves no current screen.
  activate();
  show(controller("RootScreen"));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(reporter_->currentScreen(), nullptr);
}

// The main loop on a thread of its own drives the UI; other threads log the
// app's screen views, read the screen parameters and post the application's
// notifications; the logged events go on to a worker queue that reads them.
TEST_F(ScreenViewReporterTest, MainQueueReporterQueueAndWorkerQueueOnThreads) {
  // Off the main thread, so every app screen view takes its class from the current screen.
  mainThread_ = false;
  auto main = platform::MainQueue::create();
  auto worker = platform::SerialQueue::create("worker");
  std::atomic<int> workerEvents{0};
  // Events forwarded to the worker queue as the entry class would.
  auto forward = [this, worker, &workerEvents] {
    for (auto& event : events()) {
      worker->async([event = std::move(event), &workerEvents] {
        if (event.has("_si")) workerEvents.fetch_add(1);
      });
    }
  };
  std::thread mainThread([main] { main->run(); });
  activate();
  auto navigation = std::make_shared<platform::NavigationController>(ui_.environment);
  // Runs on the main loop's thread and waits, so the root screen is shown before the other threads
  // start.
  main->sync([&] {
    navigation->setRoot(controller("ListScreen"));
    show(navigation);
  });
  std::thread appThread([this] {
    for (int i = 0; i < 20; ++i) {
      reporter_->trackScreenWithParameters({{"screen_name", Object("Cart")}}, 1);
      (void)reporter_->screenParameters();
    }
  });
  // Only resign and become-active are posted, never background, so the reporter keeps accepting
  // screen views throughout.
  std::thread lifeThread([this] {
    for (int i = 0; i < 10; ++i) {
      notifications_->post(platform::kApplicationWillResignActiveNotification);
      activate();
    }
  });
  for (int i = 0; i < 20; ++i) {
    // Each iteration queues a push, a manual name and a pop on the main loop, while the test
    // thread forwards whatever has been logged so far.
    main->async([&] {
      navigation->pushViewController(controller("DetailScreen"), true);
      reporter_->setScreenName("Detail", std::nullopt);
      (void)navigation->popViewController(true);
    });
    forward();
  }
  appThread.join();
  lifeThread.join();
  // An empty sync waits for every block queued on the main loop before it is stopped, so none is
  // dropped.
  main->sync([] {});
  main->stop();
  mainThread.join();
  forward();
  // Waits for the worker to count every forwarded event. The 20 app screen views plus the root's
  // screen view give more than 20.
  worker->sync([] {});
  EXPECT_GT(workerEvents.load(), 20);
}

// A reporter made without an engine of its own reads the state the
// registry's engine handed over (here limits short enough to refuse a long
// screen name, 31001), and the defaults once that engine has taken it back.
TEST_F(ScreenViewReporterTest, WithoutAnEngineOfItsOwnTheRegistrysHandedStateIsRead) {
  // An engine stub whose remote config is null.
  class Engine : public GWLEngineCallsStub<> {
   public:
    std::shared_ptr<GWLRemoteConfig> remoteConfig() const override { return nullptr; }
  };
  auto engine = std::make_shared<Engine>();
  // Resets the registry so this test's engine is the shared instance; it is reset again at the end
  // so later tests do not see it.
  GWLMeasurementRegistry::resetForTesting(monitor_);
  ASSERT_EQ(GWLMeasurementRegistry::initializeSharedInstance([&] { return engine; }), engine);
  // The state handed to the registry's engine: it exists, and its parameter values are limited to
  // 12 characters.
  GWLScreenViewReporter::handEngineState(engine.get(), [](GWLScreenViewReporter::EngineState& state) {
    state.exists = true;
    state.limits.maxPublicEventParameterValueLength = 12;
  });

  // No engine lambda is set, so the reporter falls back on the state handed to the registry's
  // engine.
  GWLScreenViewReporter::Dependencies dependencies;
  dependencies.monitor = monitor_;
  dependencies.notifications = platform::NotificationCenter::create();
  dependencies.isScreenReportingEnabled = [] { return true; };
  dependencies.isMainThread = [] { return true; };
  dependencies.logInternalEvent = [](const std::string&, const std::string&, std::optional<double>,
                                     const GWLRawParameters&) {};
  dependencies.adHooks = [] { return std::shared_ptr<GWLAdReportingHooks>(); };
  dependencies.application = [application = application_] { return application; };
  auto reporter = GWLScreenViewReporter::create(std::move(dependencies));
  auto refused = [&] {
    auto reported = codes();
    return std::find(reported.begin(), reported.end(), 31001) != reported.end();
  };
  (void)codes();
  // 19 characters against the handed limit of 12 is refused with 31001.
  reporter->setScreenName("Far too long a name", std::nullopt);
  EXPECT_TRUE(refused());

  // Once the engine takes its state back, the reporter reads defaults, and the same 19-character
  // name is no longer refused.
  GWLScreenViewReporter::takeBackEngineState(engine.get());
  reporter->setScreenName("Far too long a name", std::nullopt);
  EXPECT_FALSE(refused());
  GWLMeasurementRegistry::resetForTesting(monitor_);
}

}  // namespace
}  // namespace measurement_test
