// The conditional user property controller over a real measurement database,
// its worker queue and a manual clock, with an engine that records what it is
// asked to write (RecordingEngine.h). Lines of the silent monitor levels (2
// and 5) are seen through the health sample, the others as printed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "../foundation/values/ValuesTestSupport.h"
#include "RecordingEngine.h"
#include "analytics/audiences/GWLConditionalUserPropertyController.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "platform/HeldQueue.h"

namespace {

using cup_test::RecordingEngine;
using Properties = GWLConditionalUserPropertyControlling::Properties;

// Manual clock start, in seconds. Creation, trigger and last-set times below are compared against
// it.
constexpr double kStart = 1'700'000'000.0;

// Unwraps the string value. The same helper builds values and also compares stored ones.
GWLValue text(const std::string& value) { return *GWLValue::initWithString(value); }

// An event from origin "sender" with one parameter, why=test. When the controller writes such an
// event, the tests expect the property's origin and the controller's time on it, with the
// parameter kept.
std::shared_ptr<GWLEvent> suppliedEvent(const std::string& name) {
  return GWLEvent::initWithOrigin("sender", false, name, 1, 0, platform::Dictionary{{"why", "test"}},
                                  GWLValueLimits{});
}

// A property of origin "app" with value "v1", waiting for `trigger` (none:
// active at once) for 60 s and living 3600 s.
std::shared_ptr<GWLConditionalUserProperty> property(const std::string& trigger = "") {
  // The name stays empty here; the controller stores under the name argument it is given, not this
  // field.
  auto p = std::make_shared<GWLConditionalUserProperty>();
  p->origin = "app";
  p->value = text("v1");
  p->triggerEventName = trigger;
  p->triggerTimeout = 60;
  p->timeToLive = 3600;
  return p;
}

// Holds the worker queue until released (or destroyed).
class ConditionalUserPropertyTest : public foundation_test::LibraryMonitorTest {
 protected:
  // The registry is reset before the engine is made and again in TearDown, so the shared-instance
  // test starts with no registered engine. The controller gets a 30 s query wait and is handed to
  // the engine.
  void SetUp() override {
    LibraryMonitorTest::SetUp();
    GWLMeasurementRegistry::resetForTesting(monitor_);
    engine_ = std::make_shared<RecordingEngine>(clock_, monitor_);
    ASSERT_TRUE(engine_->database());
    controller_ = makeController(30);
    engine_->setController(controller_);
  }
  void TearDown() override {
    // Flushing first lets every block still posted to the worker queue run while the controller
    // and engine it uses are alive.
    engine_->flush();
    controller_.reset();
    engine_.reset();
    GWLMeasurementRegistry::resetForTesting(monitor_);
    LibraryMonitorTest::TearDown();
  }

  // The engine lookup captures the current engine_ by value. Every controller made here, including
  // a second one with another wait limit, therefore reaches the same engine and database.
  std::shared_ptr<GWLConditionalUserPropertyController> makeController(double waitLimit) {
    GWLConditionalUserPropertyController::Dependencies dependencies;
    dependencies.engine = [engine = engine_] { return engine; };
    dependencies.monitor = monitor_;
    // Bounds how long a query waits for its worker block. A value of 0 makes it give up at once
    // while the queue is held.
    dependencies.queryWaitLimit = waitLimit;
    return GWLConditionalUserPropertyController::create(std::move(dependencies));
  }

  void set(const std::shared_ptr<GWLConditionalUserProperty>& p, const std::string& name) {
    // Posting and then flushing makes the request's effect visible to the reads that follow.
    controller_->setConditionalUserProperty(p, name);
    engine_->flush();
  }
  std::shared_ptr<GWLConditionalUserProperty> stored(const std::string& name) {
    std::shared_ptr<GWLConditionalUserProperty> found;
    // Reads run on the worker queue, after every block posted before them.
    engine_->onWorkerQueue([&] { found = engine_->database()->conditionalUserPropertyWithName(name); });
    return found;
  }
  std::shared_ptr<GWLUserAttribute> userProperty(const std::string& name) {
    std::shared_ptr<GWLUserAttribute> found;
    engine_->onWorkerQueue([&] { found = engine_->database()->userAttributeWithName(name); });
    return found;
  }
  // The codes of the lines printed since the last call.
  std::vector<int64_t> printedCodes() {
    std::vector<int64_t> codes;
    for (const auto& report : reports()) codes.push_back(report.code);
    return codes;
  }
  static bool contains(const std::vector<int64_t>& codes, int64_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }

  foundation_test::DataDirectory data_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(kStart);
  std::shared_ptr<RecordingEngine> engine_;
  std::shared_ptr<GWLConditionalUserPropertyController> controller_;
};

// Both values must lie in (0, 15552000] seconds, that is above zero and at most 180 days. The
// values 0 and 15552000.5, NaN and either infinity are refused, each with its own sampled key.
TEST_F(ConditionalUserPropertyTest, TimeoutAndTimeToLiveLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string timeoutLine = "1E_120500:Invalid conditional user property trigger timeout";
  const std::string ttlLine = "1E_120500:Invalid conditional user property time to live";
  struct Case {
    double timeout, timeToLive;
    bool valid;
    std::string line;
  } cases[] = {
      {0.001, 0.001, true, ""},           {15552000, 15552000, true, ""},  {0, 1, false, timeoutLine},
      {15552000.5, 1, false, timeoutLine}, {nan, 1, false, timeoutLine},    {-inf, 1, false, timeoutLine},
      {1, 0, false, ttlLine},              {1, 15552000.5, false, ttlLine}, {1, nan, false, ttlLine},
      {1, inf, false, ttlLine},
  };
  for (const auto& c : cases) {
    // Clearing the monitoring data makes lastSampledKey reflect only this row, so a valid row must
    // leave it empty.
    monitor_->clearMonitoringData();
    auto p = property();
    p->name = "prop";
    p->triggerTimeout = c.timeout;
    p->timeToLive = c.timeToLive;
    EXPECT_EQ(GWLConditionalUserPropertyIsValid(*p, *monitor_), c.valid) << c.timeout << " " << c.timeToLive;
    EXPECT_EQ(lastSampledKey(), c.line) << c.timeout << " " << c.timeToLive;
  }
}

TEST_F(ConditionalUserPropertyTest, InvalidOriginNameOrValueIsRefusedWithoutALineOfItsOwn) {
  // Each breaker spoils one field of an otherwise valid property. The spoiled fields are an origin
  // with a dash or of 33 characters, a name of 25, a text value of 37 or none, a NaN value, or an
  // active property whose trigger time is NaN.
  const std::function<void(GWLConditionalUserProperty&)> breakers[] = {
      [](auto& p) { p.origin = "with-dash"; },
      [](auto& p) { p.origin = std::string(33, 'o'); },
      [](auto& p) { p.name = std::string(25, 'n'); },
      [](auto& p) { p.value = text(std::string(37, 'v')); },
      [](auto& p) { p.value = text(""); },
      // The database would keep NaN as NULL, a property without a value.
      [](auto& p) { p.value = GWLValue::initWithDouble(std::nan("")); },
      [](auto& p) {
        p.active = true;
        p.triggeredTimestamp = std::nan("");
      },
  };
  for (const auto& breakIt : breakers) {
    monitor_->clearMonitoringData();
    auto p = property();
    p->name = "prop";
    breakIt(*p);
    // Besides failing this check, the controller refuses the property without printing any code in
    // 10000 to 11999 or sampling a key, and nothing is stored.
    EXPECT_FALSE(GWLConditionalUserPropertyIsValid(*p, *monitor_));
    controller_->setConditionalUserProperty(p, p->name);
    engine_->flush();
    for (int64_t code : printedCodes()) EXPECT_TRUE(code < 10000 || code > 11999) << code;
    EXPECT_EQ(lastSampledKey(), "");
  }
  EXPECT_FALSE(stored("prop"));
}

TEST_F(ConditionalUserPropertyTest, SetWithoutTriggerActivatesAtCreationTime) {
  auto p = property();
  // The name argument "prop" wins over this field.
  p->name = "ignored";
  p->triggeredEvent = suppliedEvent("activated");
  {
    // While the worker queue is held the clock moves 5 s, yet the stored times equal kStart.
    // Creation and activation times are taken when the call is made, not when the worker runs.
    platform::testing::HeldQueue blocked(engine_->scheduler()->workerQueue());
    controller_->setConditionalUserProperty(p, "prop");
    clock_->advance(5);  // the worker gets to it later
  }
  engine_->flush();
  EXPECT_FALSE(p->active);  // the caller's object is not changed
  auto s = stored("prop");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->active);
  EXPECT_EQ(s->creationTimestamp, kStart);
  EXPECT_EQ(s->triggeredTimestamp, kStart);
  auto attribute = userProperty("prop");
  ASSERT_TRUE(attribute);
  EXPECT_EQ(attribute->lastSetTimestamp(), kStart);
  EXPECT_EQ(attribute->value(), text("v1"));
  EXPECT_EQ(attribute->origin(), "app");
  // The triggered event takes the full path after the commit: processing it
  // opened a transaction of its own.
  EXPECT_EQ(engine_->takeWrites(), (std::vector<std::string>{"full:activated", "filtered:activated"}));
  EXPECT_EQ(engine_->processingFailures(), 0);
}

TEST_F(ConditionalUserPropertyTest, TriggeredEventCarriesThePropertysOriginAndTime) {
  // Triggered by "level_up": until that event is logged, the property is stored inactive and no
  // user property exists.
  auto p = property("level_up");
  p->triggeredEvent = suppliedEvent("leveled");
  set(p, "prop");
  EXPECT_FALSE(stored("prop")->active);
  EXPECT_FALSE(userProperty("prop"));
  clock_->advance(30);
  engine_->logEvent("level_up");
  // Two events are filtered: the trigger itself and then the triggered event. The triggered event
  // takes origin "app" from the property and the trigger time kStart + 30 instead of its own, and
  // keeps its parameters.
  EXPECT_EQ(engine_->filteredEvents().size(), 2u);
  auto written = engine_->filteredEvents().back();
  EXPECT_EQ(written->name(), "leveled");
  EXPECT_EQ(written->origin(), "app");
  EXPECT_EQ(written->timestamp(), kStart + 30);
  EXPECT_EQ(written->parameters().at("why"), text("test"));
  auto s = stored("prop");
  EXPECT_TRUE(s->active);
  EXPECT_EQ(s->triggeredTimestamp, kStart + 30);
  EXPECT_EQ(userProperty("prop")->lastSetTimestamp(), kStart + 30);
}

TEST_F(ConditionalUserPropertyTest, SettingAnActivePropertyAgainKeepsItsActivation) {
  auto first = property("level_up");
  first->triggeredEvent = suppliedEvent("leveled");
  set(first, "prop");
  clock_->advance(10);
  engine_->logEvent("level_up");
  clock_->advance(10);
  // Discards the writes from activation so the update below can be shown to write nothing.
  engine_->takeWrites();
  monitor_->clearMonitoringData();

  // This update differs in every field. The stored activation keeps the origin, creation and
  // trigger times, trigger name, timeout and triggered event of the first property. It takes only
  // the new value and time to live, and samples a warning about the origin.
  auto again = property("other_event");
  again->origin = "other";
  again->value = text("v2");
  again->triggerTimeout = 5;
  again->timeToLive = 100;
  set(again, "prop");
  EXPECT_EQ(lastSampledKey(),
            "1W_120500:Updating a conditional user property with different origin. Name, origin, saved origin");
  auto s = stored("prop");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->active);
  EXPECT_EQ(s->origin, "app");
  EXPECT_EQ(s->creationTimestamp, kStart);
  EXPECT_EQ(s->triggeredTimestamp, kStart + 10);
  EXPECT_EQ(s->triggerEventName, "level_up");
  EXPECT_EQ(s->triggerTimeout, 60);
  ASSERT_TRUE(s->triggeredEvent);
  EXPECT_EQ(s->triggeredEvent->name(), "leveled");
  EXPECT_EQ(s->value, text("v2"));
  EXPECT_EQ(s->timeToLive, 100);
  EXPECT_TRUE(engine_->takeWrites().empty());
}

// A property waiting for "_ai" is triggered by "ad_impression" only while no stored property waits
// for "ad_impression" itself. Once "public" does, "internal" stays inactive.
TEST_F(ConditionalUserPropertyTest, AdImpressionTriggersUnderscoreAiOnlyWhenNothingWaitsForItself) {
  set(property("_ai"), "alone");
  engine_->logEvent("ad_impression");
  EXPECT_TRUE(stored("alone")->active);

  set(property("ad_impression"), "public");
  set(property("_ai"), "internal");
  engine_->logEvent("ad_impression");
  EXPECT_TRUE(stored("public")->active);
  EXPECT_FALSE(stored("internal")->active);
}

TEST_F(ConditionalUserPropertyTest, OneEventEndsTimedOutAndExpiredPropertiesAndTriggersInOrder) {
  // Three properties are set up. One times out 10 s after creation, waiting for an event that is
  // never logged. One is active at once and lives 10 s. The last waits up to 1000 s for "tap".
  auto waiting = property("never");
  waiting->triggerTimeout = 10;
  waiting->timedOutEvent = suppliedEvent("timed_out");
  set(waiting, "waiting");
  auto living = property();
  living->timeToLive = 10;
  living->expiredEvent = suppliedEvent("expired");
  set(living, "living");
  auto trigger = property("tap");
  trigger->triggerTimeout = 1000;
  trigger->triggeredEvent = suppliedEvent("triggered");
  set(trigger, "trigger");
  engine_->takeWrites();

  // The limits themselves still hold.
  clock_->advance(10);
  engine_->logEvent("other");
  EXPECT_EQ(engine_->takeWrites(), (std::vector<std::string>{"full:other", "filtered:other"}));
  EXPECT_TRUE(stored("waiting") && stored("living"));

  // One second later, the single "tap" event writes in order: its full write, the timed-out and
  // expired events, the filtered tap, then the triggered event. The timed-out event carries the
  // processing time kStart + 11, not kStart + 10 when the wait ended, and the expired event
  // carries origin "app".
  clock_->advance(1);
  engine_->logEvent("tap");
  EXPECT_EQ(engine_->filteredEvents().at(0)->timestamp(), kStart + 11);
  EXPECT_EQ(engine_->filteredEvents().at(1)->origin(), "app");
  EXPECT_EQ(engine_->takeWrites(), (std::vector<std::string>{"full:tap", "filtered:timed_out", "filtered:expired",
                                                             "filtered:tap", "filtered:triggered"}));
  EXPECT_FALSE(stored("waiting"));
  EXPECT_FALSE(stored("living"));
  // Expiry also removes the user property that the living property had set.
  EXPECT_FALSE(userProperty("living"));
  EXPECT_TRUE(stored("trigger")->active);
  EXPECT_TRUE(userProperty("trigger"));
}

TEST_F(ConditionalUserPropertyTest, RemovalsWriteTheClearEventWithTheStoredOrigin) {
  set(property(), "active");
  set(property("later"), "waiting");
  engine_->takeWrites();

  // A set request without a value removes.
  auto removal = property();
  // The request's origin "remover" is not used: the clear event is written with the stored origin
  // "app".
  removal->origin = "remover";
  removal->value.reset();
  removal->expiredEvent = suppliedEvent("cleared");
  set(removal, "active");
  EXPECT_FALSE(stored("active"));
  EXPECT_FALSE(userProperty("active"));
  EXPECT_EQ(engine_->filteredEvents().at(0)->origin(), "app");
  EXPECT_EQ(engine_->takeWrites(), (std::vector<std::string>{"full:cleared", "filtered:cleared"}));

  // Clearing a waiting property that was never activated still writes its clear event, both full
  // and filtered.
  controller_->clearConditionalUserPropertyWithClearEvent(suppliedEvent("gone"), "waiting");
  engine_->flush();
  EXPECT_FALSE(stored("waiting"));
  EXPECT_EQ(engine_->takeWrites(), (std::vector<std::string>{"full:gone", "filtered:gone"}));
  // Drains earlier lines so the count below sees only the two calls that follow.
  printedCodes();

  // An unknown name changes nothing and says so; an invalid one is not even posted.
  controller_->clearConditionalUserPropertyWithClearEvent(suppliedEvent("gone"), "unknown");
  controller_->clearConditionalUserPropertyWithClearEvent(suppliedEvent("gone"), "in-valid");
  engine_->flush();
  auto codes = printedCodes();
  // Only the unknown name prints 11018. The invalid name is refused before posting, so it adds no
  // second line.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 11018), 1);
  EXPECT_TRUE(engine_->takeWrites().empty());
}

TEST_F(ConditionalUserPropertyTest, CollectionOffRefusesEveryRequest) {
  set(property(), "kept");
  // With collection off, the set, the clear and the query are all refused, each printing a code,
  // and the query gives no answer rather than an empty list.
  engine_->enabled = false;
  // Drops the lines printed by the first set, before collection went off.
  reports();
  set(property(), "new");
  controller_->clearConditionalUserPropertyWithClearEvent(nullptr, "kept");
  EXPECT_FALSE(controller_->conditionalUserPropertiesWithNamePrefix(std::nullopt, std::nullopt));
  engine_->flush();
  auto codes = printedCodes();
  EXPECT_TRUE(contains(codes, 11007) && contains(codes, 11015) && contains(codes, 11005));
  EXPECT_FALSE(stored("new"));
  // The property stored before collection went off is left in place.
  EXPECT_TRUE(stored("kept"));
}

TEST_F(ConditionalUserPropertyTest, QueryByPrefixAndOrigin) {
  set(property(), "alpha_one");
  set(property("x"), "Alpha2");
  auto other = property();
  other->origin = "other";
  set(other, "beta");

  // Sorts the names so the comparison does not depend on the order of the answer; byte order puts
  // "Alpha2" before "alpha_one".
  auto names = [](const std::optional<Properties>& found) {
    std::vector<std::string> names;
    for (const auto& p : *found) names.push_back(p->name);
    std::sort(names.begin(), names.end());
    return names;
  };
  auto all = controller_->conditionalUserPropertiesWithNamePrefix(std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(names(all), (std::vector<std::string>{"Alpha2", "alpha_one", "beta"}));
  auto alpha = controller_->conditionalUserPropertiesWithNamePrefix(platform::Object("alpha"), std::nullopt);
  // The prefix match ignores case, so "alpha" finds "Alpha2" too.
  EXPECT_EQ(names(alpha), (std::vector<std::string>{"Alpha2", "alpha_one"}));
  // "_" matches only itself.
  auto underscore = controller_->conditionalUserPropertiesWithNamePrefix(platform::Object("alpha_"), std::nullopt);
  EXPECT_EQ(names(underscore), (std::vector<std::string>{"alpha_one"}));
  // An empty prefix matches every name, leaving the origin to select "beta".
  auto byOrigin = controller_->conditionalUserPropertiesWithNamePrefix(platform::Object(""), platform::Object("other"));
  EXPECT_EQ(names(byOrigin), (std::vector<std::string>{"beta"}));
  auto none = controller_->conditionalUserPropertiesWithNamePrefix(platform::Object("zeta"), std::nullopt);
  // A prefix that matches nothing gives an empty list, not a missing answer.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A prefix or origin that is not a string gives no answer and samples an error naming which of
  // the two it was.
  EXPECT_FALSE(controller_->conditionalUserPropertiesWithNamePrefix(platform::Object(int64_t{5}), std::nullopt));
  EXPECT_EQ(lastSampledKey(),
            "1E_120500:Cannot query for conditional user properties. Name prefix is not a string. Class");
  EXPECT_FALSE(controller_->conditionalUserPropertiesWithNamePrefix(std::nullopt, platform::Object(true)));
  EXPECT_EQ(lastSampledKey(), "1E_120500:Cannot query for conditional user properties. Origin is not a string. Class");
}

TEST_F(ConditionalUserPropertyTest, FailingStoreLeavesNoUserPropertyRowOrEvent) {
  // A full table refuses a new name.
  engine_->onWorkerQueue([&] {
    ASSERT_TRUE(engine_->database()->performTransaction([&] {
      for (int n = 0; n < 1000; ++n) {
        auto p = property("never");
        p->name = "filler" + std::to_string(n);
        p->creationTimestamp = kStart;
        if (!engine_->database()->updateConditionalUserProperty(p)) return false;
      }
      return true;
    }));
  });
  reports();
  auto p = property();
  p->triggeredEvent = suppliedEvent("activated");
  set(p, "fresh");
  // The new name is refused with 11014, and neither a user property nor the triggered event is
  // written.
  EXPECT_TRUE(contains(printedCodes(), 11014));
  EXPECT_FALSE(stored("fresh"));
  EXPECT_FALSE(userProperty("fresh"));
  EXPECT_TRUE(engine_->takeWrites().empty());
  // A name already stored is still replaced.
  set(property(), "filler7");
  // The filled table does not stop a set under an existing name, which replaces that row and
  // activates at once.
  EXPECT_TRUE(stored("filler7")->active);
}

TEST_F(ConditionalUserPropertyTest, FailedUserPropertyWriteStillActivates) {
  // Fills the user property table with 1000 attributes in one transaction, in the same way.
  engine_->onWorkerQueue([&] {
    ASSERT_TRUE(engine_->database()->performTransaction([&] {
      for (int n = 0; n < 1000; ++n) {
        auto attribute = GWLUserAttribute::initWithOrigin("app", "u" + std::to_string(n), text("x"), kStart);
        if (!engine_->database()->updateUserAttribute(attribute)) return false;
      }
      return true;
    }));
  });
  reports();
  set(property(), "at_once");
  // The user property write fails, printing 11011, yet the conditional property is still stored
  // active.
  EXPECT_TRUE(contains(printedCodes(), 11011));
  EXPECT_TRUE(stored("at_once")->active);

  auto triggered = property("go");
  triggered->triggeredEvent = suppliedEvent("went");
  set(triggered, "on_trigger");
  engine_->takeWrites();
  // On the trigger path the failure prints 10009 instead. Activation still happens, and the
  // triggered event is written after the trigger.
  engine_->logEvent("go");
  EXPECT_TRUE(contains(printedCodes(), 10009));
  EXPECT_TRUE(stored("on_trigger")->active);
  EXPECT_EQ(engine_->takeWrites(), (std::vector<std::string>{"full:go", "filtered:go", "filtered:went"}));
}

TEST_F(ConditionalUserPropertyTest, QueryFromAWorkerBlockRunsAtOnce) {
  set(property(), "prop");
  std::optional<Properties> answer;
  // Called from inside a worker block, the query returns its answer within that block.
  engine_->onWorkerQueue([&] { answer = controller_->conditionalUserPropertiesWithNamePrefix(std::nullopt, std::nullopt); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), 1u);
}

TEST_F(ConditionalUserPropertyTest, QueryGivesUpAtTheWaitLimitAndItsLateBlockRunsClean) {
  set(property(), "prop");
  // A wait limit of 0 makes this controller's query give up while the worker is held.
  auto impatient = makeController(0);
  {
    platform::testing::HeldQueue blocked(engine_->scheduler()->workerQueue());
    EXPECT_FALSE(impatient->conditionalUserPropertiesWithNamePrefix(std::nullopt, std::nullopt));
  }
  engine_->flush();  // the late block answers into the state its caller left
  // After the late block has run, the regular controller still answers with the one stored
  // property.
  auto answer = controller_->conditionalUserPropertiesWithNamePrefix(std::nullopt, std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), 1u);
}

// While no property is stored an event's processing runs no statement (the
// database keeps the count); with one stored it reads, and answers, as ever.
TEST_F(ConditionalUserPropertyTest, ProcessingRunsNoStatementWhileNoPropertyIsStored) {
  struct Statements {
    // Trace callback that adds one to the int passed as context for each statement and returns 0.
    static int traced(unsigned, void* context, void*, void*) {
      ++*static_cast<int*>(context);
      return 0;
    }
  };
  // Resets the count, installs the trace on the database handle, processes one event and removes
  // the trace. All of it runs in one worker block, so only that processing is counted.
  const auto process = [&](const std::string& name, int& statements) {
    std::optional<GWLConditionalUserPropertyControlling::Events> answer;
    engine_->onWorkerQueue([&] {
      engine_->onQueue();
      sqlite3* handle = engine_->database()->sqliteStore()->sqliteHandle();
      statements = 0;
      sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &Statements::traced, &statements);
      answer = controller_->processEventOnWorkerQueue(suppliedEvent(name));
      sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    });
    return answer;
  };
  // Starts at -1, so a block that never ran could not pass the zero check.
  int statements = -1;
  auto answer = process("tap", statements);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->empty());
  EXPECT_EQ(statements, 0);

  // A property waiting up to 10 s for "tap". With it stored, processing another event reads the
  // database but answers nothing, and "tap" answers with its triggered event.
  auto waiting = property("tap");
  waiting->triggerTimeout = 10;
  waiting->triggeredEvent = suppliedEvent("triggered");
  set(waiting, "waiting");
  answer = process("other", statements);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->empty());
  EXPECT_GT(statements, 0);
  answer = process("tap", statements);
  ASSERT_TRUE(answer && answer->size() == 1);
  EXPECT_EQ(answer->front()->name(), "triggered");

  // Gone again once it expires; and a property stored behind the database's
  // back is seen.
  clock_->advance(7200);
  // 7200 s passes the 3600 s time to live, so this processing removes the property, and the one
  // after runs no statement again.
  answer = process("other", statements);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(stored("waiting"));
  answer = process("other", statements);
  EXPECT_EQ(statements, 0);
  // A row inserted directly with SQL, bypassing the database's own writes, is still read on the
  // next processing. It counts as created long ago, so it has timed out and is removed.
  engine_->onWorkerQueue([&] {
    ASSERT_TRUE(engine_->database()->sqliteStore()->executeSQL(
        "INSERT INTO conditional_properties VALUES ('late', 'app', 'v', 0, 0, 60, 0, 60, 'tap', NULL, NULL, NULL)"));
  });
  answer = process("tap", statements);
  EXPECT_GT(statements, 0);
  EXPECT_FALSE(stored("late")) << "created long ago: timed out";
}

TEST_F(ConditionalUserPropertyTest, ProcessingWithoutAnEventAnswersNothing) {
  // The answer starts as an empty list, so a missing answer afterwards shows the call returned
  // nothing for a null event.
  std::optional<GWLConditionalUserPropertyControlling::Events> answer = GWLConditionalUserPropertyControlling::Events{};
  engine_->onWorkerQueue([&] {
    engine_->onQueue();
    answer = controller_->processEventOnWorkerQueue(nullptr);
  });
  EXPECT_FALSE(answer);
  EXPECT_EQ(lastSampledKey(), "1E_120500:Cannot process nil event for conditional user property");
}

TEST_F(ConditionalUserPropertyTest, SharedInstanceReachesTheRegistrysEngine) {
  // The lookup the library's load call hands the shared controller.
  GWLConditionalUserPropertyController::setSharedEngineLookup([] { return GWLMeasurementRegistry::sharedInstance(); });
  auto shared = GWLConditionalUserPropertyController::sharedInstance();
  EXPECT_EQ(shared, GWLConditionalUserPropertyController::sharedInstance());
  // Before an engine exists nothing is posted and nothing is waited for.
  EXPECT_FALSE(shared->conditionalUserPropertiesWithNamePrefix(std::nullopt, std::nullopt));
  // SetUp reset the registry, so no engine exists yet. The query above gave no answer, and this
  // "early" set is dropped rather than kept for later.
  shared->setConditionalUserProperty(property(), "early");

  // Once the registry returns this fixture's engine, the shared controller's set and query reach
  // it, and only "later" is stored.
  GWLMeasurementRegistry::initializeSharedInstance([this] { return engine_; });
  shared->setConditionalUserProperty(property(), "later");
  engine_->flush();
  EXPECT_FALSE(stored("early"));
  EXPECT_TRUE(stored("later"));
  auto all = shared->conditionalUserPropertiesWithNamePrefix(std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

}  // namespace
