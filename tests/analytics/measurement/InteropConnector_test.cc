// The interop connector: its tables, the nine operations, and listener
// dispatch from GWLAnalyticsQueue through the connector queue to the main queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "EntryClassTestSupport.h"
#include "analytics/foundation/config/GWLConditionalUserPropertyControlling.h"
#include "analytics/foundation/values/GWLConditionalUserProperty.h"
#include "analytics/measurement/CVNAnalytics.h"
#include "analytics/measurement/CVNAnalyticsConnector.h"
#include "analytics/measurement/CVNConnectorUtils.h"

namespace measurement_test {
namespace {

using platform::Dictionary;
using platform::Object;

// Records every messageTriggered call under a mutex so the test thread can read what the main
// queue delivered. When built with a queue, it also checks that each call arrives on that queue.
class RecordingListener : public CVNAnalyticsInteropListener {
 public:
  // A null queue skips the thread check, which suits listeners that the test expects to hear
  // nothing.
  explicit RecordingListener(std::shared_ptr<platform::Queue> main = nullptr) : main_(std::move(main)) {}
  void messageTriggered(const std::string& name, const Dictionary& parameters) override {
    if (main_) {
      EXPECT_TRUE(main_->isCurrent());
    }
    std::lock_guard lock(mutex_);
    heard_.emplace_back(name, parameters);
  }
  // Returns a copy taken under the lock, so callers can iterate it while deliveries continue.
  std::vector<std::pair<std::string, Dictionary>> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  // Keeps only the names, in delivery order, for comparing against expected sequences.
  std::vector<std::string> names() {
    std::vector<std::string> result;
    for (const auto& [name, parameters] : heard()) result.push_back(name);
    return result;
  }

 private:
  std::shared_ptr<platform::Queue> main_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Dictionary>> heard_;
};

// Records each call the connector makes into the conditional-property controller. It answers every
// query with whatever stored holds, whatever the prefix or origin, so any selection in the answer
// comes from the connector.
class RecordingController : public GWLConditionalUserPropertyControlling {
 public:
  void setConditionalUserProperty(const std::shared_ptr<GWLConditionalUserProperty>& property,
                                  const std::string& name) override {
    set.emplace_back(property, name);
  }
  void clearConditionalUserPropertyWithClearEvent(const std::shared_ptr<GWLEvent>& clearEvent,
                                                  const std::string& name) override {
    cleared.emplace_back(clearEvent, name);
  }
  // Logs the prefix and origin as received, so the test can check how the connector wraps them,
  // then returns stored unchanged.
  std::optional<Properties> conditionalUserPropertiesWithNamePrefix(const std::optional<Object>& prefix,
                                                                    const std::optional<Object>& origin) override {
    asked.emplace_back(prefix, origin);
    return stored;
  }
  std::vector<std::pair<std::shared_ptr<GWLConditionalUserProperty>, std::string>> set;
  std::vector<std::pair<std::shared_ptr<GWLEvent>, std::string>> cleared;
  std::vector<std::pair<std::optional<Object>, std::optional<Object>>> asked;
  Properties stored;
};

// Builds the entry class through EntryClassTest, then a connector wired to the recording
// controller, its own serial queue, a main queue that only the test drains, the shared clock and a
// switch for engine existence.
class InteropConnectorTest : public EntryClassTest {
 protected:
  void SetUp() override {
    EntryClassTest::SetUp();
    make();
    start();
    CVNAnalyticsConnector::Dependencies dependencies;
    dependencies.controller = controller_;
    dependencies.mainQueue = listenerMain_;
    dependencies.connectorQueue = connectorQueue_;
    dependencies.clock = clock_;
    // The lambda reads the atomic on every call, so flipping engineExists_ mid-test changes what
    // the connector sees without rebuilding it.
    dependencies.engineExists = [this] { return engineExists_.load(); };
    connector_ = CVNAnalyticsConnector::create(dependencies);
    // Clearing last means each test starts with no engine calls left over from setup.
    engine_->clear();
  }

  // Lets the entry class, the connector queue and the main queue run.
  void deliver() {
    // Order matters: settle lets the entry class hand events to the connector queue, the flush
    // lets that queue post work to the main queue, and only the drain runs the listener calls.
    settle();
    connectorQueue_->flush();
    listenerMain_->drain();
  }

  // Events are stamped with the fixture clock's current time and default value limits, so tests
  // can compare timestamps against clock_->now().
  std::shared_ptr<GWLEvent> event(const std::string& origin, const std::string& name, const Dictionary& parameters = {}) {
    return GWLEvent::initWithOrigin(origin, false, name, clock_->now(), 0, parameters, GWLValueLimits{});
  }

  std::shared_ptr<RecordingController> controller_ = std::make_shared<RecordingController>();
  std::shared_ptr<platform::SerialQueue> connectorQueue_ = platform::SerialQueue::create("connector");
  // The main queue as the connector sees it; only the test drains it.
  std::shared_ptr<platform::MainQueue> listenerMain_ = platform::MainQueue::create();
  std::atomic<bool> engineExists_{true};
  std::shared_ptr<CVNAnalyticsConnector> connector_;
};

// Checks the connector tables directly. The origins "app", "auto" and "gw" are refused while "cvm"
// is accepted. isAppOrigin accepts "app" alone or followed by "+", but not a longer word such as
// "apple".
TEST(ConnectorUtilsTest, TablesAndPredicates) {
  for (const char* origin : {"app", "auto", "gw"}) EXPECT_FALSE(CVNConnectorUtils::isOriginAllowed(origin)) << origin;
  EXPECT_TRUE(CVNConnectorUtils::isOriginAllowed("cvm"));
  EXPECT_TRUE(CVNConnectorUtils::isAppOrigin("app"));
  EXPECT_TRUE(CVNConnectorUtils::isAppOrigin("app+kxw"));
  EXPECT_FALSE(CVNConnectorUtils::isAppOrigin("apple"));
  for (const char* name : {"_e", "_f", "_iap", "_s", "_au", ""}) {
    EXPECT_FALSE(CVNConnectorUtils::shouldLogEventWithName(name, std::nullopt)) << name;
  }
  // A "_dbg" parameter blocks logging even for a name that is otherwise allowed, while "_rr" does
  // not.
  EXPECT_FALSE(CVNConnectorUtils::shouldLogEventWithName("go", GWLRawParameters{{"_dbg", Object(1)}}));
  EXPECT_TRUE(CVNConnectorUtils::shouldLogEventWithName("go", GWLRawParameters{{"_rr", Object(1)}}));

  struct Case {
    const char* name;
    const char* origin;
    bool allowed;
  };
  // The cases show that user-property names match exactly and case-sensitively. "_ltv_USD" is
  // refused, but "_ltv_usd" and "x_ltv_USD" pass, and "_cc3" is refused while "_cc33" passes.
  // "_ln" also depends on origin: it is accepted from cvm and cvi but not from wfx.
  for (const Case& test : {Case{"_ln", "cvm", true}, Case{"_ln", "cvi", true}, Case{"_ln", "wfx", false},
                           Case{"_ltv_USD", "cvm", false}, Case{"x_ltv_USD", "cvm", true}, Case{"_ltv_usd", "cvm", true},
                           Case{"_cc3", "cvi", false}, Case{"_cc6", "cvi", true}, Case{"_cc33", "cvi", true},
                           Case{"_id", "cvm", false}, Case{"_sno", "cvm", false}, Case{"", "cvm", false},
                           Case{"level", "cvm", true}}) {
    EXPECT_EQ(CVNConnectorUtils::isUserPropertyAllowed(test.name, test.origin), test.allowed)
        << test.name << " from " << test.origin;
  }
  // The query table is separate from the write table: "_fot" is readable even though it starts
  // with an underscore, while "_sid" is not.
  EXPECT_TRUE(CVNConnectorUtils::isUserPropertyAllowedForQuery("_fot"));
  EXPECT_TRUE(CVNConnectorUtils::isUserPropertyAllowedForQuery("level"));
  EXPECT_FALSE(CVNConnectorUtils::isUserPropertyAllowedForQuery("_sid"));
  EXPECT_FALSE(CVNConnectorUtils::isUserPropertyAllowedForQuery(""));
  EXPECT_TRUE(CVNConnectorUtils::isEventNameAllowedForListenerOrigin("_vs", "wfx"));
  EXPECT_FALSE(CVNConnectorUtils::isEventNameAllowedForListenerOrigin("_vs", "cvi"));
  EXPECT_FALSE(CVNConnectorUtils::isEventNameAllowedForListeners("_exp_set"));
  EXPECT_FALSE(CVNConnectorUtils::isListenerOriginAllowed("cvm"));
  // Each table is built once.
  EXPECT_EQ(&CVNConnectorUtils::hiddenEventNames(), &CVNConnectorUtils::hiddenEventNames());
}

// Each case starts from a cleared engine. A missing logged value means the connector drops the
// event. Otherwise exactly one event arrives, with the same origin and name, never public, and
// with the listed parameters after the connector's additions.
TEST_F(InteropConnectorTest, EventsAreFilteredAndMarkedBeforeTheyReachTheEntryClass) {
  struct Case {
    const char* origin;
    const char* name;
    Dictionary parameters;
    std::optional<Dictionary> logged;  // none: ignored
  };
  // For example, cvl "_cmp" with source x arrives with "_cis" set to "cvl_integration" added, and
  // wfx "_ae" gains "_r" = 1 while cvi "_ae" is left as is. Yet cvm "go" carrying its own "_r" is
  // dropped entirely.
  const std::vector<Case> cases = {
      {"app", "go", {}, std::nullopt},
      {"auto", "go", {}, std::nullopt},
      {"gw", "go", {}, std::nullopt},
      {"cvm", "_e", {}, std::nullopt},
      {"cvm", "_f", {}, std::nullopt},
      {"cvm", "_iap", {}, std::nullopt},
      {"cvm", "_s", {}, std::nullopt},
      {"cvm", "_au", {}, std::nullopt},
      {"cvm", "go", {{"_r", 1}}, std::nullopt},
      {"cvm", "go", {{"_dbg", 1}}, std::nullopt},
      {"cvl", "_cmp", {{"source", "x"}}, Dictionary{{"source", "x"}, {"_cis", "cvl_integration"}}},
      {"cvr", "_cmp", {}, Dictionary{{"_cis", "cvr_integration"}}},
      {"wfx", "_cmp", {}, Dictionary{}},
      {"wfx", "_ae", {}, Dictionary{{"_r", 1}}},
      {"cvi", "_ae", {}, Dictionary{}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.origin) + " " + test.name);
    engine_->clear();
    connector_->logEventWithOrigin(test.origin, test.name, test.parameters);
    settle();
    const auto events = engine_->events();
    if (!test.logged) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].origin, test.origin);
    EXPECT_EQ(events[0].name, test.name);
    EXPECT_FALSE(events[0].isPublicEvent);
    EXPECT_EQ(plain(events[0].parameters), *test.logged);
  }
  engine_->clear();
  // Absent parameters are not a reason to drop: one event is still logged.
  connector_->logEventWithOrigin("cvm", "go", std::nullopt);  // nil parameters
  settle();
  EXPECT_EQ(engine_->events().size(), 1u);
}

// Only _ln/cvm and _cc6/cvm reach the engine. The wfx "_ln", "_ltv_USD", "_cc3" and the app-origin
// "level" are all refused, and the recorded order follows the call order.
TEST_F(InteropConnectorTest, UserPropertiesAreBoundedByTheTablesBothWays) {
  connector_->setUserPropertyWithOrigin("cvm", "_ln", Object("7"));
  connector_->setUserPropertyWithOrigin("wfx", "_ln", Object("7"));
  connector_->setUserPropertyWithOrigin("cvm", "_ltv_USD", Object(1));
  connector_->setUserPropertyWithOrigin("cvm", "_cc3", Object("a"));
  connector_->setUserPropertyWithOrigin("cvm", "_cc6", Object("b"));
  connector_->setUserPropertyWithOrigin("app", "level", Object("c"));
  settle();
  std::vector<std::string> set;
  for (const auto& attribute : engine_->setAttributes()) set.push_back(attribute->name() + "/" + attribute->origin());
  EXPECT_EQ(set, (std::vector<std::string>{"_ln/cvm", "_cc6/cvm"}));

  // On the read side, the engine holds four properties, but the callback gets only "_fot" and
  // "level", the two the query table allows.
  engine_->updateAnswers([](auto& answers) {
    answers.userProperties = Dictionary{{"_fot", 1}, {"level", "3"}, {"_sid", 9}, {"_lte", 1}};
  });
  // A promise carries the answer because the callback runs on the connector queue, not on the test
  // thread.
  std::promise<Dictionary> answered;
  connector_->getUserPropertiesWithCallback([&](const Dictionary& properties) {
    EXPECT_TRUE(connectorQueue_->isCurrent());
    answered.set_value(properties);
  });
  deliver();
  EXPECT_EQ(answered.get_future().get(), (Dictionary{{"_fot", 1}, {"level", "3"}}));
  // A null callback must be accepted. Running the queues again shows no pending work fails on it.
  connector_->getUserPropertiesWithCallback(nullptr);  // no callback: nothing to answer
  deliver();
}

// The check runs from inside the entry class's serial queue, so the promise is filled only if
// maxUserProperties answers without waiting on that queue.
TEST_F(InteropConnectorTest, TheUserPropertyLimitNeverWaitsEvenOnTheEntryClassQueue) {
  std::promise<std::vector<int64_t>> answers;
  CVNAnalytics::dispatchAsyncOnSerialQueue([&] {
    answers.set_value({connector_->maxUserProperties("cvm"), connector_->maxUserProperties("")});
  });
  settle();
  // "cvm" gets 25 while the engine exists. Once engineExists_ is false, the same origin gets 0.
  EXPECT_EQ(answers.get_future().get(), (std::vector<int64_t>{25, 0}));
  engineExists_ = false;
  EXPECT_EQ(connector_->maxUserProperties("cvm"), 0);
}

// Listeners on the main queue check their thread on each delivery. The replaced listener has no
// queue, because it must never be called.
TEST_F(InteropConnectorTest, ListenersHearOnlyTheEventsMeantForThem) {
  auto wfx = std::make_shared<RecordingListener>(listenerMain_);
  auto cvi = std::make_shared<RecordingListener>(listenerMain_);
  auto replaced = std::make_shared<RecordingListener>();
  connector_->registerAnalyticsListener(replaced, "cvi");
  // Registering an origin that already has a listener replaces it, so replaced hears nothing
  // afterwards.
  connector_->registerAnalyticsListener(cvi, "cvi");  // replaces the first
  connector_->registerAnalyticsListener(wfx, "wfx");
  // "cvm" is refused as a listener origin and a null listener is refused too, which leaves exactly
  // two entries.
  connector_->registerAnalyticsListener(std::make_shared<RecordingListener>(), "cvm");  // not a listener origin
  connector_->registerAnalyticsListener(nullptr, "crash");
  ASSERT_TRUE(connector_->listeners());
  EXPECT_EQ(connector_->listeners()->size(), 2u);
  EXPECT_TRUE(connector_->logEventListener());

  // The expected routing is as follows. The automatic "_vs" reaches wfx only, since cvi is not
  // allowed it. "_other" reaches no one. "purchase" reaches both listeners. "_exp_set" is hidden
  // from all of them. "own" from cvi reaches only the cvi listener.
  CVNAnalytics::notifyEventListeners(event("auto", "_vs", {{"_sn", "Home"}, {"items", platform::Array{}}}));
  CVNAnalytics::notifyEventListeners(event("auto", "_other"));  // automatic, no own listener, not "_vs": dropped
  CVNAnalytics::notifyEventListeners(event("app", "purchase", {{"value", 2.5}, {"count", 3}}));
  CVNAnalytics::notifyEventListeners(event("app", "_exp_set"));
  CVNAnalytics::notifyEventListeners(event("cvi", "own"));
  settle();
  connectorQueue_->flush();
  // After settle and flush, nothing has been heard yet: the connector only posts the calls to the
  // main queue.
  EXPECT_TRUE(wfx->heard().empty());  // delivery happens on the main queue only
  listenerMain_->drain();

  EXPECT_EQ(wfx->names(), (std::vector<std::string>{"_vs", "purchase"}));
  EXPECT_EQ(cvi->names(), (std::vector<std::string>{"purchase", "own"}));
  EXPECT_TRUE(replaced->heard().empty());
  // Simplified: numbers and strings only (the origin travels in "_o").
  EXPECT_EQ(wfx->heard()[0].second.count("items"), 0u);
  EXPECT_EQ(wfx->heard()[0].second.at("_sn"), Object("Home"));
  // Simplification keeps numeric types apart: 2.5 stays a double and 3 stays an integer.
  EXPECT_EQ(wfx->heard()[1].second.at("value"), Object(2.5));
  EXPECT_EQ(wfx->heard()[1].second.at("count"), Object(3));

  // logEventListener stays set while any listener remains. After the last one is removed, both it
  // and listeners() become empty, so the later "after" event reaches neither recorder.
  connector_->unregisterAnalyticsListenerWithOrigin("cvi");
  EXPECT_TRUE(connector_->logEventListener());
  connector_->unregisterAnalyticsListenerWithOrigin("wfx");
  EXPECT_FALSE(connector_->logEventListener());
  EXPECT_FALSE(connector_->listeners());
  CVNAnalytics::notifyEventListeners(event("app", "after"));
  deliver();
  EXPECT_EQ(wfx->names().size(), 2u);
  EXPECT_EQ(cvi->names().size(), 2u);
}

// The delivery is already posted to the main queue when connector_ is reset. Draining afterwards
// must call nothing, so delivery depends on the connector still existing when the main queue runs.
TEST_F(InteropConnectorTest, AConnectorThatIsGoneDeliversNothing) {
  auto listener = std::make_shared<RecordingListener>();
  connector_->registerAnalyticsListener(listener, "cvi");
  CVNAnalytics::notifyEventListeners(event("app", "go"));
  settle();
  connectorQueue_->flush();
  connector_.reset();
  listenerMain_->drain();
  EXPECT_TRUE(listener->heard().empty());
}

// Absent and empty dictionaries are ignored without any controller call.
TEST_F(InteropConnectorTest, ConditionalPropertiesAreReadThroughTheirFieldTable) {
  connector_->setConditionalUserProperty(std::nullopt);
  connector_->setConditionalUserProperty(Dictionary{});
  EXPECT_TRUE(controller_->set.empty());

  // Fields of the wrong type are skipped and keep their defaults. The mistyped triggeredTimestamp
  // stays 0, the string timedOutEvent yields no event, and unknownKey is ignored. Nested
  // dictionaries become events, timeToLive keeps its fraction, and an event without a timestamp
  // takes the clock's current time.
  connector_->setConditionalUserProperty(Dictionary{
      {"name", "tier"},
      {"origin", "cvm"},
      {"value", "gold"},
      {"triggerEventName", "buy"},
      {"triggerTimeout", 60},
      {"timeToLive", 3600.5},
      {"creationTimestamp", 1700000000},
      {"active", true},
      {"triggeredEvent", Dictionary{{"origin", "cvm"}, {"name", "fired"}, {"timestamp", 12}, {"parameters", Dictionary{{"a", 1}}}}},
      {"timedOutEvent", "not a dictionary"},
      {"expiredEvent", Dictionary{{"origin", "cvm"}, {"name", "gone"}}},
      {"unknownKey", 1},
      {"triggeredTimestamp", "mistyped"},
  });
  ASSERT_EQ(controller_->set.size(), 1u);
  const auto& [property, name] = controller_->set[0];
  EXPECT_EQ(name, "tier");
  EXPECT_EQ(property->origin, "cvm");
  ASSERT_TRUE(property->value);
  EXPECT_EQ(*property->value->stringValue(), "gold");
  EXPECT_EQ(property->triggerEventName, "buy");
  EXPECT_EQ(property->triggerTimeout, 60);
  EXPECT_EQ(property->timeToLive, 3600.5);
  EXPECT_EQ(property->creationTimestamp, 1700000000);
  EXPECT_EQ(property->triggeredTimestamp, 0);
  EXPECT_TRUE(property->active);
  ASSERT_TRUE(property->triggeredEvent);
  EXPECT_EQ(property->triggeredEvent->name(), "fired");
  EXPECT_EQ(property->triggeredEvent->timestamp(), 12);
  EXPECT_EQ(property->triggeredEvent->parameters().at("a"), GWLValue::initWithInt64(1));
  EXPECT_FALSE(property->timedOutEvent);
  ASSERT_TRUE(property->expiredEvent);
  EXPECT_EQ(property->expiredEvent->timestamp(), clock_->now());  // no timestamp: now

  // A number is no value for the property.
  connector_->setConditionalUserProperty(Dictionary{{"name", "n"}, {"value", 5}});
  // The numeric value is dropped, but the property is still passed to the controller; back() is
  // that second recorded call.
  EXPECT_FALSE(controller_->set.back().first->value);
}

// Absent or empty clear-event parameters mean no clear call. Otherwise the event takes the given
// origin and name and is passed with the property name.
TEST_F(InteropConnectorTest, ClearingNamesThePropertyAndNeedsClearEventParameters) {
  connector_->clearConditionalUserProperty("tier", "cvm", "cleared", std::nullopt);
  connector_->clearConditionalUserProperty("tier", "cvm", "cleared", Dictionary{});
  EXPECT_TRUE(controller_->cleared.empty());

  connector_->clearConditionalUserProperty("tier", "cvm", "cleared", Dictionary{{"b", 2}, {"a", "x"}});
  ASSERT_EQ(controller_->cleared.size(), 1u);
  EXPECT_EQ(controller_->cleared[0].second, "tier");
  const auto& clearEvent = controller_->cleared[0].first;
  ASSERT_TRUE(clearEvent);
  EXPECT_EQ(clearEvent->origin(), "cvm");
  EXPECT_EQ(clearEvent->name(), "cleared");
  // "a" is kept even though "b" was written first, so "first" follows the dictionary's own key
  // order, not insertion order.
  EXPECT_EQ(clearEvent->parameters().count("a"), 1u);  // the first key only
  EXPECT_EQ(clearEvent->parameters().count("b"), 0u);
}

// Of the four stored properties, only those whose value is a string are answered, as name/value
// dictionaries. The integer-valued "a" and the valueless "c" are left out, while "b", which does
// not share the prefix, is still returned.
TEST_F(InteropConnectorTest, QueriesAnswerNamedPropertiesWithStringValues) {
  auto property = [](std::string name, std::optional<GWLValue> value) {
    auto made = std::make_shared<GWLConditionalUserProperty>();
    made->name = std::move(name);
    made->value = std::move(value);
    return made;
  };
  controller_->stored = {property("b", GWLValue::initWithString("two")), property("a", GWLValue::initWithInt64(1)),
                         property("c", std::nullopt), property("a2", GWLValue::initWithString("one"))};
  auto answered = connector_->conditionalUserProperties("cvm", "a");
  EXPECT_EQ(answered, (platform::Array{Object(Dictionary{{"name", "b"}, {"value", "two"}}),
                                       Object(Dictionary{{"name", "a2"}, {"value", "one"}})}));
  ASSERT_EQ(controller_->asked.size(), 1u);
  // The prefix and origin reach the controller wrapped as Objects, in that order.
  EXPECT_EQ(controller_->asked[0].first, Object("a"));
  EXPECT_EQ(controller_->asked[0].second, Object("cvm"));
}

// Loading the connector registers the library entry under its name, with exactly one component,
// which exposes the CVNAnalyticsInterop protocol.
TEST_F(InteropConnectorTest, TheLibraryRegistersOneInteropComponent) {
  CVNAnalyticsConnector::load();
  const auto libraries = platform::CVNApp::registeredLibraries();
  auto found = std::find_if(libraries.begin(), libraries.end(),
                            [](const auto& library) { return library.name == "corvane-analytics"; });
  ASSERT_NE(found, libraries.end());
  EXPECT_EQ(found->version, "12.5.0");
  ASSERT_EQ(found->components.size(), 1u);
  EXPECT_EQ(found->components[0].protocol(), "CVNAnalyticsInterop");
}

}  // namespace
}  // namespace measurement_test
