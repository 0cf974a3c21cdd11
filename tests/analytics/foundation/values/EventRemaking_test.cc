// An internal event made of typed parameters, as events read back from
// storage are, takes them as they are when the sanitiser would give them back
// unchanged. Whatever the parameters and limits, that must be the event the
// full making gives, with the same reports, and the event may call itself
// made quietly only when nothing was reported and nothing changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "RandomEvents.h"
#include "ValuesTestSupport.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLEventParameters.h"
#include "analytics/wire/GWLPBEvent.h"

namespace {

using foundation_test::kDefaultLimits;
using foundation_test::RandomEvents;

class EventRemakingTest : public foundation_test::LibraryMonitorTest {};

// The limits the randomised tests pick from: the defaults, tighter ones, and
// ones that keep public values to one code point and no public parameter or
// custom item parameter at all.
const std::vector<GWLValueLimits> kLimitsTried = {kDefaultLimits, {100, 256, 5, 2}, {1, 300, 0, 0}};

std::vector<uint8_t> remadeWireOf(const GWLEvent& event) { return event.protoEvent()->protoBuffer().value_or(std::vector<uint8_t>{}); }

// Equal values, doubles compared bit for bit (so NaN equals itself) down into items.
bool sameRemadeObject(const platform::Object& a, const platform::Object& b) {
  if (a.isDouble() && b.isDouble()) {
    return std::bit_cast<uint64_t>(*a.doubleValue()) == std::bit_cast<uint64_t>(*b.doubleValue());
  }
  if (a.arrayValue() && b.arrayValue()) {
    const auto& x = *a.arrayValue();
    const auto& y = *b.arrayValue();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!sameRemadeObject(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.dictionaryValue() && b.dictionaryValue()) {
    const auto& x = *a.dictionaryValue();
    const auto& y = *b.dictionaryValue();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->first != j->first || !sameRemadeObject(i->second, j->second)) return false;
    }
    return true;
  }
  return a == b;
}

bool sameRemadeParameters(const GWLParameters& a, const GWLParameters& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || x->second.valueType() != y->second.valueType() ||
        !sameRemadeObject(x->second.objectValue(), y->second.objectValue())) {
      return false;
    }
  }
  return true;
}

// Whether the sanitiser itself gives the typed parameters of an internal event back unchanged.
bool sanitiserGivesBackUnchanged(const GWLParameters& given, const std::string& eventName, const GWLValueLimits& limits) {
  auto sanitised = GWLSanitizeEventParameters(GWLRawParametersFromParameters(given), eventName, false, false, limits);
  return sameRemadeParameters(sanitised.value_or(GWLParameters{}), given);
}

TEST_F(EventRemakingTest, TheRuleForKeepingParametersAsTheyAreHoldsAtItsEdges) {
  const GWLValueLimits limits{100, 256, 3, 2};
  auto text = [](size_t count, const std::string& character = "é") {
    std::string made;
    for (size_t i = 0; i < count; ++i) made += character;
    return made;
  };
  auto string = [](const std::string& value) { return *GWLValue::initWithString(value); };
  const GWLValue one = GWLValue::initWithInt64(1);
  struct Row {
    const char* what;
    std::string eventName;
    GWLParameters parameters;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"no parameters", "_custom", {}, true},
      {"a name of 40 characters", "level_up", {{std::string(40, 'n'), one}}, true},
      {"a name of 41 characters", "level_up", {{std::string(41, 'n'), one}}, false},
      {"a name in another script", "level_up", {{"prénom_名前", one}}, true},
      {"a name with a space", "level_up", {{"has space", one}}, false},
      {"an empty name", "level_up", {{"", one}}, false},
      {"an error value at the internal limit", "level_up", {{"_ev", string(text(256))}}, true},
      {"an error value one over it", "level_up", {{"_ev", string(text(257))}}, false},
      {"an error value cut and marked", "level_up", {{"_ev", string(text(256) + "...")}}, true},
      {"an error value as long, not marked", "level_up", {{"_ev", string(text(256) + "!!!")}}, false},
      {"an internal event's text at the limit", "_custom", {{"t", string(text(256, "😀"))}}, true},
      {"an internal event's text one over", "_custom", {{"t", string(text(257))}}, false},
      {"a reserved public name's text one over", "in_app_purchase", {{"t", string(text(257))}}, false},
      {"a public event's text over the internal limit", "level_up", {{"t", string(text(700))}}, true},
      {"as many public names as allowed", "level_up", {{"a", one}, {"b", one}, {"c", one}, {"_x", one}}, true},
      {"one public name more", "level_up", {{"a", one}, {"b", one}, {"c", one}, {"d", one}}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(GWLSanitizerKeepsParameters(row.parameters, row.eventName, limits), row.kept) << row.what;
    EXPECT_EQ(sanitiserGivesBackUnchanged(row.parameters, row.eventName, limits), row.kept) << row.what;
  }
}

TEST_F(EventRemakingTest, TypedParametersAreMadeAsTheFullMakingMakesThem) {
  RandomEvents random(20240517);
  int takenAsTheyAre = 0;
  int sanitised = 0;
  int quietly = 0;
  for (int i = 0; i < 3000; ++i) {
    const GWLValueLimits& limits = random.pick(kLimitsTried);
    const std::string name = random.eventName();
    const std::string origin = random.origin();
    const double timestamp = random.timestamp();
    const double previous = random.chance(10) ? timestamp + 1 : (random.chance(50) ? timestamp - 5 : 0);
    // Parameters an earlier making left (as a stored event holds them), or any at all.
    GWLParameters given;
    if (random.chance(70)) {
      auto earlier = GWLEvent::initWithOrigin(origin, random.chance(50), name, timestamp, 0,
                                              random.parameters(name, limits), random.pick(kLimitsTried));
      if (earlier) given = earlier->parameters();
      given.erase("_o");
    } else {
      given = random.typedParameters(name, limits);
    }
    (void)reports();

    auto full = GWLEvent::initWithOrigin(origin, false, name, timestamp, previous,
                                         GWLRawParametersFromParameters(given), limits);
    const auto fullReports = reports();
    bool quiet = false;
    auto fast = GWLEvent::initWithTypedParameters(origin, name, timestamp, previous, given, limits, &quiet);
    const auto fastReports = reports();

    ASSERT_EQ(fast == nullptr, full == nullptr) << "event " << i;
    EXPECT_EQ(fastReports, fullReports) << "event " << i;
    const bool kept = GWLSanitizerKeepsParameters(given, name, limits);
    EXPECT_EQ(kept, sanitiserGivesBackUnchanged(given, name, limits)) << "event " << i;
    (void)reports();
    if (!full) continue;
    EXPECT_EQ(remadeWireOf(*fast), remadeWireOf(*full)) << "event " << i;
    EXPECT_TRUE(sameRemadeParameters(fast->parameters(), full->parameters())) << "event " << i;
    (kept ? takenAsTheyAre : sanitised)++;
    if (quiet) {
      ++quietly;
      EXPECT_TRUE(fullReports.empty()) << "event " << i;
      GWLParameters withOrigin = given;
      withOrigin.insert_or_assign("_o", *GWLValue::initWithString(origin));
      EXPECT_TRUE(sameRemadeParameters(full->parameters(), withOrigin)) << "event " << i;
    }
  }
  // The generator reaches both ways of making and quiet events.
  EXPECT_GT(takenAsTheyAre, 1000);
  EXPECT_GT(sanitised, 300);
  EXPECT_GT(quietly, 500);
}

// A copy, of an event made publicly or internally and changed since (as the
// write path changes events before their listeners' copy is no longer
// theirs), is the event the full making of its parameters gives, reports
// included.
TEST_F(EventRemakingTest, ACopyIsTheEventTheFullMakingOfItsParametersGives) {
  RandomEvents random(20261213);
  int copied = 0;
  for (int i = 0; i < 2000; ++i) {
    const GWLValueLimits& limits = random.pick(kLimitsTried);
    const std::string name = random.eventName();
    auto event = GWLEvent::initWithOrigin(random.origin(), random.chance(50), name, random.timestamp(), 0,
                                          random.parameters(name, limits), limits);
    if (!event) continue;
    if (random.chance(30)) event->setRealtime(random.chance(50));
    if (random.chance(20)) event->setConversion(random.chance(70));
    if (random.chance(30)) event->parameters() = random.typedParameters(name, limits);
    (void)reports();

    auto full = GWLEvent::initWithOrigin(event->origin(), false, event->name(), event->timestamp(),
                                         event->previousTimestamp(), GWLRawParametersFromParameters(event->parameters()),
                                         event->limits());
    const auto fullReports = reports();
    auto copy = event->copy();
    const auto copyReports = reports();

    ASSERT_EQ(copy == nullptr, full == nullptr) << "event " << i;
    EXPECT_EQ(copyReports, fullReports) << "event " << i;
    if (!full) continue;
    EXPECT_EQ(remadeWireOf(*copy), remadeWireOf(*full)) << "event " << i;
    EXPECT_TRUE(sameRemadeParameters(copy->parameters(), full->parameters())) << "event " << i;
    EXPECT_EQ(copy->previousTimestamp(), full->previousTimestamp()) << "event " << i;
    ++copied;
  }
  EXPECT_GT(copied, 1500);
}

// An event that says a copy of it would be itself is, member for member,
// what copy() makes of it, quietly; whatever it says, the copy stays what the
// full making gives (the test above). Events that hold stored bytes, check a
// conversion or carry a previous time after their own never say so.
TEST_F(EventRemakingTest, AnEventThatCopiesAsItselfIsItsOwnCopy) {
  RandomEvents random(20261215);
  int asItself = 0;
  int notItself = 0;
  for (int i = 0; i < 2000; ++i) {
    const GWLValueLimits& limits = random.pick(kLimitsTried);
    const std::string name = random.eventName();
    const double timestamp = random.timestamp();
    auto event = GWLEvent::initWithOrigin(random.origin(), random.chance(50), name, timestamp,
                                          random.chance(10) ? timestamp + 1 : 0, random.parameters(name, limits), limits);
    if (!event) continue;
    if (random.chance(30)) event->setRealtime(random.chance(50));
    if (random.chance(20)) event->parameters() = random.typedParameters(name, limits);
    if (random.chance(10)) event->parameters().erase("_o");
    (void)reports();
    if (!event->copiesAsItself()) {
      ++notItself;
      continue;
    }
    ++asItself;
    EXPECT_FALSE(event->shouldValidateParams()) << "event " << i;
    EXPECT_LE(event->previousTimestamp(), event->timestamp()) << "event " << i;
    auto copy = event->copy();
    ASSERT_TRUE(copy) << "event " << i;
    EXPECT_TRUE(reports().empty()) << "event " << i;
    EXPECT_EQ(remadeWireOf(*copy), remadeWireOf(*event)) << "event " << i;
    EXPECT_TRUE(sameRemadeParameters(copy->parameters(), event->parameters())) << "event " << i;
    EXPECT_EQ(copy->origin(), event->origin());
    EXPECT_EQ(copy->previousTimestamp(), event->previousTimestamp());
  }
  EXPECT_GT(asItself, 500);
  EXPECT_GT(notItself, 300);

  // Stored bytes are not vouched for.
  auto made = GWLEvent::initWithOrigin("app", false, "level_up", 10, 0, GWLRawParameters{}, kDefaultLimits);
  ASSERT_TRUE(made && made->copiesAsItself());
  std::vector<uint8_t> wire;
  ASSERT_TRUE(made->appendWireForm(wire, false));
  auto stored = GWLEvent::initWithStoredParameters("app", "level_up", 10, 0, wire, kDefaultLimits);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->copiesAsItself());
}

// A watched event keeps itself as it stood at its first change, whichever
// change it is, and only then: what the listeners of a logged event get when
// the write path changes it after they were promised it as logged.
TEST_F(EventRemakingTest, AWatchedEventKeepsItselfAsItStoodAtItsFirstChange) {
  using Change = void (*)(GWLEvent&);
  const std::vector<std::pair<const char*, Change>> changes = {
      {"realtime", [](GWLEvent& e) { e.setRealtime(true); }},
      {"debug", [](GWLEvent& e) { e.setDebug(true); }},
      {"previous time", [](GWLEvent& e) { e.setPreviousTimestamp(5); }},
      {"parameters", [](GWLEvent& e) { e.parameters().insert_or_assign("w", GWLValue::initWithInt64(1)); }},
      {"applied", [](GWLEvent& e) { e.applyParameters(GWLRawParameters{{"x", platform::Object(2)}}, false); }},
      {"screen", [](GWLEvent& e) { (void)e.addScreenParameters(GWLRawParameters{{"_si", platform::Object(int64_t{3})}}); }},
      {"assigned", [](GWLEvent& e) { e = *GWLEvent::initWithOrigin("auto", false, "_s", 20, 0, GWLRawParameters{}, kDefaultLimits); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    auto event = GWLEvent::initWithOrigin("app", true, "level_up", 10, 0,
                                          GWLRawParameters{{"level", platform::Object(int64_t{4})}}, kDefaultLimits);
    ASSERT_TRUE(event);
    const std::vector<uint8_t> before = remadeWireOf(*event);
    std::shared_ptr<const GWLEvent> kept;
    {
      GWLEvent::ChangeWatch watch(*event);
      // Reading is no change.
      (void)std::as_const(*event).parameters();
      (void)event->isRealtime();
      EXPECT_FALSE(watch.keptBeforeChange());
      change(*event);
      kept = watch.keptBeforeChange();
      ASSERT_TRUE(kept);
      event->parameters().insert_or_assign("second", GWLValue::initWithInt64(2));  // a second change keeps nothing more
      EXPECT_EQ(watch.keptBeforeChange(), kept);
    }
    EXPECT_NE(remadeWireOf(*event), before);  // every change tried shows in the wire form
    EXPECT_EQ(remadeWireOf(*kept), before);
    EXPECT_EQ(kept->previousTimestamp(), 0);
    // The kept copy is watched by nothing, and neither is the event once its watch is gone.
    event->setDebug(true);
    EXPECT_EQ(remadeWireOf(*kept), before);
  }
}

// An event made of its parameters as a caller hands them on (a list of names
// and values) is the event made of their map, reports included: a list in
// the map's order is read as it stands, any other (names out of order, a
// name twice, where the map keeps the first) through the map.
TEST_F(EventRemakingTest, AnEventMadeOfAParameterListIsTheEventOfItsMap) {
  RandomEvents random(20261214);
  int inOrder = 0;
  int outOfOrder = 0;
  for (int i = 0; i < 3000; ++i) {
    const GWLValueLimits& limits = random.pick(kLimitsTried);
    const std::string name = random.eventName();
    const std::string origin = random.origin();
    const bool isPublic = random.chance(60);
    const double timestamp = random.timestamp();
    // Plain values as a caller gives them, or typed ones as the entry class hands them on.
    std::vector<GWLRawParameterEntry> list;
    if (random.chance(50)) {
      for (auto& [key, value] : random.parameters(name, limits)) list.emplace_back(key, value);
    } else {
      for (auto& [key, value] : random.typedParameters(name, limits)) list.emplace_back(key, value);
    }
    const bool ordered = random.chance(50) || list.size() < 2;
    if (!ordered) {
      if (random.chance(50)) list.push_back(list[random.below(list.size())]);
      std::shuffle(list.begin(), list.end(), std::mt19937_64(random.below(1000)));
    }
    GWLRawParameters map;
    for (const auto& [key, value] : list) map.emplace(key, value);
    (void)reports();

    auto fromMap = GWLEvent::initWithOrigin(origin, isPublic, name, timestamp, 0, map, limits);
    const auto mapReports = reports();
    auto fromList = GWLEvent::initWithOriginAndParameterList(origin, isPublic, name, timestamp, 0, list, limits);
    const auto listReports = reports();

    ASSERT_EQ(fromList == nullptr, fromMap == nullptr) << "event " << i;
    EXPECT_EQ(listReports, mapReports) << "event " << i;
    if (!fromMap) continue;
    EXPECT_TRUE(sameRemadeParameters(fromList->parameters(), fromMap->parameters())) << "event " << i;
    EXPECT_EQ(remadeWireOf(*fromList), remadeWireOf(*fromMap)) << "event " << i;
    (ordered ? inOrder : outOfOrder)++;
  }
  EXPECT_GT(inOrder, 1000);
  EXPECT_GT(outOfOrder, 700);
}

}  // namespace
