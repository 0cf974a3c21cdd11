/*
 * Tests how raw parameters are sanitised and how events are built, changed, copied and carried to
 * the wire form and back. The sanitiser takes raw values, an event name, a kind and limits, and
 * gives back typed parameters. Only the first problem it finds is recorded, as `_err`, `_ev` and
 * `_el` parameters. `GWLEvent` builders first check the origin and name, then sanitise, then add
 * `_o`; setters, screen parameters and copies reuse the limits the event was built with. Every
 * fixture takes the library's reports and last sampled key from `LibraryMonitorTest`. Each test
 * clears stale reports before comparing, so one row's reports never spill into the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ValuesTestSupport.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/values/GWLErrorEvents.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLEventParameters.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBEventParam.h"
#include "analytics/wire/NANO.h"

namespace {

using foundation_test::kDefaultLimits;
using foundation_test::Report;
using foundation_test::text;
using platform::Array;
using platform::Dictionary;
using platform::Object;

// Each call to the fixture's `reports()` returns what the library reported since the previous
// call; the tests below rely on that to read one row's reports at a time.
class EventTest : public foundation_test::LibraryMonitorTest {};

// Typed int64 value, so that expected values compare equal to what the sanitiser stores.
GWLValue integer(int64_t value) { return GWLValue::initWithInt64(value); }

// Builds `count` item dictionaries whose ids run from sku0 upward; for example, itemsOf(3) gives
// sku0, sku1 and sku2.
Array itemsOf(size_t count) {
  Array items;
  for (size_t i = 0; i < count; ++i) items.emplace_back(Dictionary{{"item_id", Object("sku" + std::to_string(i))}});
  return items;
}

// Names in the map's own iteration order, so every expected name list in the tables must be
// written in that order.
std::vector<std::string> namesOf(const GWLParameters& parameters) {
  std::vector<std::string> names;
  for (const auto& entry : parameters) names.push_back(entry.first);
  return names;
}

// The three error parameters, as text for readable failures.
std::string errorsOf(const GWLParameters& parameters) {
  std::string result;
  // A missing parameter prints as "-", so a row also fails when an error parameter that should be
  // absent is present; each part ends with a space, as in `errors()`.
  for (const char* name : {"_err", "_ev", "_el"}) {
    auto found = parameters.find(name);
    result += std::string(name) + "=" + (found == parameters.end() ? "-" : found->second.description()) + " ";
  }
  return result;
}

// Builds the text `errorsOf` gives from the expected parts; for example, errors(4, "v", 501) gives
// "_err=4 _ev=v _el=501 ", and errors(std::nullopt) means none of the three may be present.
std::string errors(std::optional<int64_t> code, std::optional<std::string> value = std::nullopt,
                   std::optional<int64_t> length = std::nullopt) {
  return "_err=" + (code ? std::to_string(*code) : "-") + " _ev=" + value.value_or("-") +
         " _el=" + (length ? std::to_string(*length) : "-") + " ";
}

TEST_F(EventTest, SanitiserTable) {
  struct Row {
    const char* what;
    const char* eventName;
    bool isPublic;
    GWLRawParameters input;
    std::vector<std::string> kept;  // every name of the result
    // An empty string skips the error comparison for that row.
    std::string errors;
    // Extra checks on the sanitised result, for rows whose outcome is more than a list of names.
    std::function<void(const GWLParameters&)> more = nullptr;
  };
  // One underscore name that does not count as public, plus 101 public names, p000 through p100;
  // only the first hundred in name order may stay.
  GWLRawParameters manyPublic{{"_x", Object(1)}};
  std::vector<std::string> firstHundred;
  for (int i = 0; i <= 100; ++i) {
    char name[8];
    // Zero padding makes name order match number order, so "p100" sorts last and is the one
    // dropped; unpadded, "p100" would sort before "p11".
    std::snprintf(name, sizeof name, "p%03d", i);
    manyPublic.emplace(name, Object(i));
    if (i < 100) firstHundred.push_back(name);
  }
  // The expected result puts `_err` and `_x` before the p-names, following the map's order; the
  // row expects `_err` 5 with no `_ev`.
  std::vector<std::string> hundredKept = firstHundred;
  hundredKept.insert(hundredKept.begin(), {"_err", "_x"});
  // Five items, with element 3 replaced by a string; the row expects that element dropped, four
  // left, and `_ev` naming it as "items[3]".
  Array withBadElement = itemsOf(5);
  withBadElement[3] = Object("not an item");
  // Two standard item parameters plus 30 custom ones, c10 through c39; two-digit suffixes keep
  // name order equal to number order.
  Dictionary crowdedItem{{"price", Object(1.5)}, {"quantity", Object(2)}};
  for (int i = 0; i < 30; ++i) crowdedItem.emplace("c" + std::to_string(10 + i), Object(i));
  // Each text is one unit over a limit the rows test: a 41-character name and a 501-character
  // public value; the 600-character error value is cut to 500.
  const std::string longName(41, 'n');
  const std::string longText(501, 't');
  const std::string longError(600, 'e');

  const Row rows[] = {
      {"reserved prefix on a public event", "tap", true, {{"ha_x", Object(1)}, {"ok", Object(2)}}, {"_err", "_ev", "ok"},
       errors(14, "ha_x")},
      {"reserved prefix on an internal event", "tap", false, {{"ha_x", Object(1)}}, {"ha_x"}, errors(std::nullopt)},
      {"41-character name", "tap", true, {{longName, Object(1)}}, {"_el", "_err", "_ev"},
       errors(3, std::string(40, 'n') + "...", 41)},
      {"public value one character too long", "tap", true, {{"v", Object(longText)}}, {"_el", "_err", "_ev"},
       errors(4, "v", 501)},
      {"empty public value", "tap", true, {{"v", Object("")}}, {"v"}, errors(std::nullopt)},
      {"only the first problem is recorded", "tap", true, {{"1a", Object(1)}, {"b-c", Object(2)}},
       {"_err", "_ev"}, errors(3, "1a")},
      {"name that is not valid UTF-8", "tap", true, {{"a\xFF", Object(1)}}, {"_err", "_ev"},
       errors(3, "a\xEF\xBF\xBD")},
      {"value of an unsupported kind", "tap", true, {{"b", Object(platform::Bytes{1})}, {"ok", Object(1)}}, {"ok"},
       errors(std::nullopt)},
      {"string value that is not valid UTF-8", "tap", true, {{"s", Object("\xC3")}}, {}, errors(std::nullopt)},
      {"250 items on a purchase keep 200", "purchase", true, {{"items", Object(itemsOf(250))}},
       {"_err", "_ev", "items"}, errors(17, "items"),
       [](const GWLParameters& result) { EXPECT_EQ(result.at("items").arrayValue()->size(), 200u); }},
      {"array not named items", "purchase", true, {{"goods", Object(itemsOf(1))}}, {"_err", "_ev"},
       errors(20, "goods")},
      {"array on a custom event", "tap", true, {{"items", Object(itemsOf(1))}}, {"_err", "_ev"}, errors(21, "tap")},
      {"array inside an item", "purchase", true,
       {{"items", Object(Array{Dictionary{{"nested", Object(itemsOf(1))}, {"item_id", Object("a")}}})}},
       {"items"}, errors(std::nullopt),
       [](const GWLParameters& result) {
         // The nested array is taken out of the item, and the item carries its own `_err` 22 and
         // `_ev` naming the key, while the event itself records no error.
         const Dictionary& item = *result.at("items").arrayValue()->at(0).dictionaryValue();
         EXPECT_EQ(item, (Dictionary{{"_err", Object(22)}, {"_ev", Object("nested")}, {"item_id", Object("a")}}));
       }},
      {"element that is no dictionary", "purchase", true, {{"items", Object(withBadElement)}},
       {"_err", "_ev", "items"}, errors(4, "items[3]"),
       [](const GWLParameters& result) { EXPECT_EQ(result.at("items").arrayValue()->size(), 4u); }},
      {"101 public parameters", "tap", false, manyPublic, hundredKept, errors(5)},
      {"too many custom item parameters", "purchase", true, {{"items", Object(Array{crowdedItem})}}, {"items"},
       errors(std::nullopt),
       [](const GWLParameters& result) {
         const Dictionary& item = *result.at("items").arrayValue()->at(0).dictionaryValue();
         EXPECT_EQ(item.size(), 2u + 27u + 1u) << "standard parameters stay, 27 custom ones, the error";
         EXPECT_EQ(item.at("_err"), Object(28));
         // Counting 27 custom names from c10 ends at c36, so c36 is the last kept and c37 the
         // first dropped.
         EXPECT_TRUE(item.count("c36") && !item.count("c37"));
       }},
      {"library error value is cut", "_err", false, {{"_ev", text(longError)}}, {"_el", "_ev"}, "",
       [&](const GWLParameters& result) {
         // The library's own error value keeps 500 characters plus "...", while `_el` holds the
         // original length of 600; this row leaves `errors` empty because `_err` is not expected.
         EXPECT_EQ(*result.at("_ev").stringValue(), std::string(500, 'e') + "...");
         EXPECT_EQ(result.at("_el"), integer(600));
       }},
      {"typed arrays are kept unchecked", "tap", false, {{"items", *GWLValue::initWithArray(itemsOf(1))}},
       {"items"}, errors(std::nullopt)},
  };
  for (const Row& row : rows) {
    auto result = GWLSanitizeEventParameters(row.input, row.eventName, row.isPublic, false, kDefaultLimits);
    ASSERT_TRUE(result) << row.what;
    EXPECT_EQ(namesOf(*result), row.kept) << row.what;
    if (!row.errors.empty()) {
      EXPECT_EQ(errorsOf(*result), row.errors) << row.what;
    }
    if (row.more) row.more(*result);
    // Clears this row's reports so that they do not reach the next row or the fixture.
    reports();
  }
  // An empty parameter map gives no result at all, rather than an empty map.
  EXPECT_FALSE(GWLSanitizeEventParameters({}, "tap", true, false, kDefaultLimits));
}

// The event-less sanitiser also keeps going after dropping a value, and it reports each drop.
TEST_F(EventTest, SanitiserReportsWhatItDrops) {
  EXPECT_TRUE(GWLSanitizeParameters({{"b", Object(platform::Bytes{1})}}, true, kDefaultLimits));
  GWLRawParameters many;
  for (int i = 0; i < 101; ++i) many.emplace("p" + std::to_string(1000 + i), Object(i));
  EXPECT_TRUE(GWLSanitizeParameters(many, true, kDefaultLimits));
  auto got = reports();
  // Exactly three reports arrive, in order: one whose code alone is checked, then the
  // unsupported-kind report, then the count report.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].code, 35001);
  EXPECT_EQ(got[1], (Report{3, 18015, "Event parameter value must be of type NSString, NSNumber or NSArray. Type: bytes"}));
  EXPECT_EQ(got[2], (Report{1, 18017, "Event cannot contain more than 100 parameters"}));
}

// Building depends on origin and name alone here; the parameters are empty and the limits are the
// defaults.
TEST_F(EventTest, OriginsAndNamesDecideWhetherAnEventIsBuilt) {
  struct Row {
    GWLOptionalText origin;
    bool isPublic;
    GWLOptionalText name;
    bool built;
  };
  const std::string longOrigin(33, 'o');
  // The rows show that a "+" origin is accepted after a leading name but not at the start, that a
  // dash or 33 characters refuses an origin, and that reserved or underscore names build only as
  // internal events.
  const Row rows[] = {
      {"app", true, "tap", true},          {"auto", false, "_f", true},
      {"gtm+kxw", true, "tap", true},      {std::nullopt, false, "tap", false},
      {"", false, "tap", false},           {"+kxw", false, "tap", false},
      {"a-b", false, "tap", false},        {longOrigin, false, "tap", false},
      {"app", true, "first_open", false},  {"app", false, "first_open", true},
      {"app", true, "_tap", false},        {"app", false, "_tap", true},
      {"app", false, std::nullopt, false}, {"app", true, "screen_view", true},
  };
  for (const Row& row : rows) {
    auto event = GWLEvent::initWithOrigin(row.origin, row.isPublic, row.name, 10, 0, Dictionary{}, kDefaultLimits);
    EXPECT_EQ(event != nullptr, row.built) << row.origin.value_or("(nil)") << " " << row.name.value_or("(nil)");
    if (event) {
      // Each built event carries its origin as a text `_o` parameter.
      EXPECT_EQ(event->parameters().at("_o"), text(std::string(*row.origin)));
    }
  }
}

// An origin and name that passed their checks pass again quietly; an event
// that differs from the last one built in its origin, its name or its kind
// (an internal pass does not answer a public event) is checked again, and
// refused with its report each time.
TEST_F(EventTest, AnEventDifferingFromTheLastBuiltInOneOfOriginNameOrKindIsCheckedAgain) {
  // Each row is built in sequence, so whether it is checked again depends on the row before it.
  struct Row {
    GWLOptionalText origin;
    bool isPublic;
    GWLOptionalText name;
    std::vector<Report> reports;  // none: built
  };
  const Report badOrigin{0, 13002, "Event origin must contain only letters, numbers, or underscores: a-p"};
  const Report badName{0, 13002, "Event name must contain only letters, numbers, or underscores: ta-p"};
  const Report internalName{0, 13003, "Event name must start with a letter: _tap"};
  const Report nilName{0, 13001, "Event name is required and can't be nil"};
  const Row rows[] = {
      {"app", true, "tap", {}},          {"app", true, "tap", {}},
      {"a-p", true, "tap", {badOrigin}}, {"a-p", true, "tap", {badOrigin}},
      {"app", true, "tap", {}},          {"app", true, "ta-p", {badName}},
      {"app", true, "tap", {}},          {"app", true, std::nullopt, {nilName}},
      {"app", false, "_tap", {}},        {"app", true, "_tap", {internalName}},
      {"app", false, "_tap", {}},        {"app", true, "_tap", {internalName}},
      // A public pass answers an internal event of the same origin and name,
      // and is still there for the next public one.
      {"app", true, "tap", {}},          {"app", false, "tap", {}},
      {"app", true, "tap", {}},          {"a-p", false, "tap", {badOrigin}},
  };
  (void)reports();
  int index = 0;
  for (const Row& row : rows) {
    auto event = GWLEvent::initWithOrigin(row.origin, row.isPublic, row.name, 10, 0, Dictionary{}, kDefaultLimits);
    EXPECT_EQ(event != nullptr, row.reports.empty()) << "row " << index;
    // A repeated refused pair reports again; a repeated accepted pair reports nothing, since it
    // passes quietly.
    EXPECT_EQ(reports(), row.reports) << "row " << index;
    ++index;
  }
}

// A previous time after the event's own time still builds; it is kept as given, and only a warning
// is sampled.
TEST_F(EventTest, OriginParameterAndTimestamps) {
  auto event = GWLEvent::initWithOrigin("app", true, "tap", 5, 9, Dictionary{{"ok", Object(1)}}, kDefaultLimits);
  ASSERT_TRUE(event);
  EXPECT_EQ(lastSampledKey(), "1W_120500:Event created with previous timestamp after current timestamp");
  EXPECT_EQ(event->previousTimestamp(), 9);
  // An `_o` given by the caller is replaced by the real origin.
  auto internal = GWLEvent::initWithOrigin("auto", false, "_s", 5, 0, Dictionary{{"_o", Object("fake")}}, kDefaultLimits);
  EXPECT_EQ(internal->parameters().at("_o"), text("auto"));
  // Copies are rebuilt as internal events with their own name.
  auto copy = event->copyWithPreviousTimestamp(1);
  EXPECT_EQ(copy->previousTimestamp(), 1);
  // The copy's parameters are exactly those of the source event.
  EXPECT_EQ(copy->parameters(), event->parameters());
  auto withParameters = event->copyWithParameters({{"_r", integer(1)}});
  // The `_r` parameter, given as an int64, is what makes the copy real-time.
  EXPECT_TRUE(withParameters->isRealtime());
}

// Setting the previous time in place gives what the copy with that time
// gives, reports included, for internal events as bundling has them: built
// from typed values that the sanitiser changes, then marked as conversions
// and real-time.
TEST_F(EventTest, APreviousTimeSetInPlaceIsTheCopyWithThatTime) {
  // `change` runs after building, to mark the event as bundling does; a null value means no
  // change.
  struct Row {
    const char* what;
    const char* origin;
    const char* name;
    Dictionary parameters;
    std::function<void(GWLEvent&)> change;
  };
  const std::string tooLong(600, 'x');
  Array items = itemsOf(2);
  const Row rows[] = {
      {"a value over the internal limit", "app", "_x", {{"long", Object(tooLong)}, {"n", Object(1)}}, nullptr},
      {"an error value cut", "app", "level_up", {{"_ev", Object(std::string(700, 'e'))}}, nullptr},
      {"a value that is not a number", "app", "ad_impression", {{"value", Object("abc")}, {"currency", Object("EUR")}},
       nullptr},
      {"a conversion in real time", "app", "purchase", {{"value", Object(5.0)}, {"currency", Object("USD")}},
       [](GWLEvent& event) {
         event.setConversion(true);
         event.setRealtime(true);
       }},
      {"a conversion refused", "app", "_iap", {{"currency", Object("USD")}},
       [](GWLEvent& event) { event.setConversion(true); }},
      {"a conversion taken back", "auto", "signup", {{"value", Object(1.0)}, {"currency", Object("USD")}},
       [](GWLEvent& event) {
         event.setConversion(true);
         event.setConversion(false);
       }},
      {"items", "app", "view_item_list", {{"items", Object(items)}}, nullptr},
  };
  for (const Row& row : rows) {
    // Previous time 1 is before the event's time of 10 and 20 is after it, so both the quiet path
    // and the warning path are compared.
    for (const double previous : {1.0, 20.0}) {
      SCOPED_TRACE(std::string(row.what) + (previous > 10 ? ", after the event" : ", before the event"));
      // Typed values, as a copy and an event read back from the database are built from.
      GWLRawParameters typed;
      // Values are turned into typed ones first, so that building runs the typed-value path that
      // copies and stored events take.
      for (const auto& [name, value] : row.parameters) typed.emplace(name, *GWLValue::valueFromObject(value, true));
      // Builds two equal events, so that the copy and the in-place setter start from the same
      // state.
      auto build = [&] {
        auto event = GWLEvent::initWithOrigin(row.origin, false, row.name, 10, 0, typed, kDefaultLimits);
        if (event && row.change) row.change(*event);
        return event;
      };
      auto copied = build();
      auto inPlace = build();
      ASSERT_TRUE(copied && inPlace);
      // Clears the building reports, so the comparisons below see only what the copy and the
      // setter report.
      reports();
      // Logging a silent marker resets the last sampled key; without it, a key left by building
      // could make the copy and the setter look alike when neither sampled anything.
      monitor_->logWithLevel(kGWLLevelWarningSilent, 1, "before");
      auto copy = copied->copyWithPreviousTimestamp(previous);
      ASSERT_TRUE(copy);
      const std::vector<Report> copyReports = reports();
      const std::string copySampled = lastSampledKey();
      monitor_->logWithLevel(kGWLLevelWarningSilent, 1, "before");
      inPlace->setPreviousTimestamp(previous);
      EXPECT_EQ(reports(), copyReports);
      EXPECT_EQ(lastSampledKey(), copySampled);
      EXPECT_EQ(inPlace->previousTimestamp(), previous);
      EXPECT_EQ(inPlace->parameters(), copy->parameters());
      // The wire bytes must match too, not just the parameter maps.
      EXPECT_EQ(*inPlace->protoEvent()->protoBuffer(), *copy->protoEvent()->protoBuffer());
    }
  }
}

// An `_c` of 1 asks for a conversion, which the rows show is granted for "app" only with a numeric
// value and a three-letter currency; "US" fails with 19.
TEST_F(EventTest, ConversionsNeedANumericValueAndACurrency) {
  struct Row {
    const char* name;
    const char* origin;
    Dictionary parameters;
    bool conversion;
    std::string errors;
    bool keepsValue;
  };
  const Row rows[] = {
      {"in_app_purchase", "app", {{"_c", Object(1)}}, false, errors(18, "value"), false},
      {"in_app_purchase", "app", {{"_c", Object(1)}, {"value", Object(3)}, {"currency", Object("US")}}, false,
       errors(19, "currency"), false},
      {"in_app_purchase", "app", {{"_c", Object(1)}, {"value", Object(3)}, {"currency", Object("EUR")}}, true,
       errors(std::nullopt), true},
      {"in_app_purchase", "auto", {{"_c", Object(1)}}, true, errors(std::nullopt), false},
      {"ad_impression", "app", {{"value", Object("lots")}}, false, errors(18, "value"), false},
      {"tap", "app", {{"value", Object("lots")}}, false, errors(std::nullopt), true},
  };
  for (const Row& row : rows) {
    auto event = GWLEvent::initWithOrigin(row.origin, false, row.name, 1, 0, row.parameters, kDefaultLimits);
    ASSERT_TRUE(event) << row.name;
    EXPECT_EQ(event->isConversion(), row.conversion) << row.name << " " << row.parameters.size();
    EXPECT_EQ(errorsOf(event->parameters()), row.errors) << row.name << " " << row.parameters.size();
    EXPECT_EQ(event->parameters().count("value") == 1, row.keepsValue) << row.name << " " << row.parameters.size();
  }

  auto event = GWLEvent::initWithOrigin("app", false, "purchase", 1, 0,
                                        Dictionary{{"_c", Object(1)}, {"value", Object(2.5)}, {"currency", Object("usd")}}, kDefaultLimits);
  // Turning the conversion off records `_err` 10; turning it back on removes the error parameter
  // again.
  event->setConversion(false);
  EXPECT_FALSE(event->isConversion());
  EXPECT_EQ(event->parameters().at("_err"), integer(10));
  event->setConversion(true);
  EXPECT_TRUE(event->isConversion());
  EXPECT_FALSE(event->parameters().count("_err"));
}

TEST_F(EventTest, FlagsAndExtraParameters) {
  // `_r` given as a string is not taken as real-time, and an error is sampled.
  auto event = GWLEvent::initWithOrigin("app", false, "tap", 1, 0, Dictionary{{"_r", Object("yes")}, {"a", Object(1)}}, kDefaultLimits);
  EXPECT_FALSE(event->isRealtime());
  EXPECT_EQ(lastSampledKey(), "1E_120500:Realtime parameter must be an int64. Event name");
  event->setRealtime(true);
  event->setDebug(true);
  EXPECT_TRUE(event->isRealtime() && event->isDebug());
  event->setDebug(false);
  // Clearing debug removes `_dbg` instead of storing a false value.
  EXPECT_FALSE(event->parameters().count("_dbg"));

  // Existing names win; arrays are refused since no event name is known.
  event->applyParameters({{"a", Object(2)}, {"b", Object(3)}, {"items", Object(itemsOf(1))}}, true);
  EXPECT_EQ(event->parameters().at("a"), integer(1));
  EXPECT_EQ(event->parameters().at("b"), integer(3));
  // With no event name known, `_ev` holds "(nil)".
  EXPECT_EQ(errorsOf(event->parameters()), errors(21, "(nil)"));
}

// Built limits narrower than the defaults show that later changes and copies keep the event's own
// limits.
TEST_F(EventTest, LimitsGivenAtBuildingStayWithTheEvent) {
  GWLValueLimits limits;
  limits.maxPublicEventParameterValueLength = 100;
  limits.maxPublicEventParams = 2;
  const std::string long101(101, 'x');
  auto event = GWLEvent::initWithOrigin("app", true, "tap", 1, 0,
                                        Dictionary{{"a", Object(1)}, {"b", Object(2)}, {"c", Object(3)}}, limits);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->limits(), limits);
  EXPECT_FALSE(event->parameters().count("c")) << "two public parameters kept";
  // Later changes apply the same limits: a public value of 101 characters is refused.
  event->applyParameters({{"long", Object(long101)}}, true);
  EXPECT_FALSE(event->parameters().count("long"));
  // A 101-character screen class is over this event's limit of 100, so the screen parameters are
  // refused as a whole.
  EXPECT_FALSE(event->addScreenParameters({{"_si", Object(7)}, {"_sc", Object(long101)}}));
  // Copies keep them: still two public parameters at most.
  auto copy = event->copyWithParameters({{"a", Object(1)}, {"b", Object(2)}, {"d", Object(4)}});
  EXPECT_EQ(copy->limits(), limits);
  // Three public names are offered to the copy, but only two stay under the kept limit.
  EXPECT_EQ(GWLCountPublicParameters(copy->parameters()), 2u);
  // The default limits accept what these refuse.
  auto wider = GWLEvent::initWithOrigin("app", true, "tap", 1, 0,
                                        Dictionary{{"long", Object(long101)}, {"c", Object(3)}}, kDefaultLimits);
  EXPECT_TRUE(wider->parameters().count("long") && wider->parameters().count("c"));
  reports();
}

TEST_F(EventTest, ScreenParameters) {
  struct Row {
    const char* what;
    GWLRawParameters screen;
    bool added;
  };
  const Row rows[] = {
      {"all three", {{"_si", Object(7)}, {"_sc", Object("Grid")}, {"_sn", text("Sheet")}}, true},
      {"id only", {{"_si", integer(7)}}, true},
      {"nothing", {}, false},
      {"no id", {{"_sc", Object("Grid")}}, false},
      {"id that is no number", {{"_si", Object("7")}}, false},
      {"class that is no string", {{"_si", Object(7)}, {"_sc", Object(3)}}, false},
      {"empty class", {{"_si", Object(7)}, {"_sc", Object("")}}, false},
      {"name too long", {{"_si", Object(7)}, {"_sn", Object(std::string(501, 'n'))}}, false},
  };
  for (const Row& row : rows) {
    auto event = GWLEvent::initWithOrigin("app", false, "tap", 1, 0, Dictionary{}, kDefaultLimits);
    EXPECT_EQ(event->addScreenParameters(row.screen), row.added) << row.what;
    EXPECT_EQ(GWLHasScreenParameters(event->parameters()), row.added) << row.what;
    if (row.added) {
      // Once screen parameters are present, a second add is refused.
      EXPECT_FALSE(event->addScreenParameters(row.screen)) << "second time: " << row.what;
    }
  }
  // Only four reports arrive over all rows, so not every refusal reports; the second is the
  // invalid-class report and the fourth has code 16004.
  auto got = reports();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], (Report{3, 16003, "Received invalid screen class: "}));
  EXPECT_EQ(got[3].code, 16004);
}

// The screen's names sit among names that share their first letters
// ("_sd", "_sid", "_sno"): they are found there, and go in there.
TEST_F(EventTest, ScreenParametersAmongNamesLikeThem) {
  const Dictionary neighbours{{"_s", Object(1)},   {"_sd", Object(2)}, {"_sid", Object(3)},
                              {"_sno", Object(4)}, {"_sz", Object(5)}, {"sheet", Object("B")}};
  struct Row {
    const char* what;
    GWLRawParameters screen;
    // Typed values expected after adding; plain ints and strings come out as their typed forms.
    std::vector<std::pair<std::string, GWLValue>> added;
  };
  const Row rows[] = {
      {"all three",
       {{"_si", Object(7)}, {"_sc", Object("Grid")}, {"_sn", text("Sheet")}},
       {{"_sc", text("Grid")}, {"_si", integer(7)}, {"_sn", text("Sheet")}}},
      {"no class", {{"_si", integer(7)}, {"_sn", Object("Sheet")}}, {{"_si", integer(7)}, {"_sn", text("Sheet")}}},
      {"no name", {{"_si", Object(7)}, {"_sc", text("Grid")}}, {{"_sc", text("Grid")}, {"_si", integer(7)}}},
  };
  for (const Row& row : rows) {
    auto event = GWLEvent::initWithOrigin("app", false, "tap", 1, 0, neighbours, kDefaultLimits);
    ASSERT_TRUE(event);
    // The expected result is the parameters before adding plus the screen ones, so no neighbour
    // may change or go missing.
    GWLParameters expected = event->parameters();
    EXPECT_FALSE(GWLHasScreenParameters(expected)) << row.what;
    for (const auto& [name, value] : row.added) expected.emplace(name, value);
    EXPECT_TRUE(event->addScreenParameters(row.screen)) << row.what;
    EXPECT_EQ(event->parameters(), expected) << row.what;
    // Keeping just one of the added names shows that each of the three alone counts as screen
    // parameters among the look-alike names.
    for (const auto& [name, value] : row.added) {
      GWLParameters one = event->parameters();
      for (const auto& [other, unused] : row.added) {
        if (other != name) one.erase(other);
      }
      EXPECT_TRUE(GWLHasScreenParameters(one)) << row.what << ": " << name;
      // The event itself still holds all the added names, so each repeated add is refused.
      EXPECT_FALSE(event->addScreenParameters(row.screen)) << row.what;
    }
  }
  EXPECT_TRUE(reports().empty());
}

TEST_F(EventTest, WireFormAndBack) {
  // Price is a double and quantity an int, so both value fields of the wire form are exercised.
  Dictionary item{{"item_id", Object("sku1")}, {"price", Object(9.99)}, {"quantity", Object(2)}};
  auto event = GWLEvent::initWithOrigin("app", true, "purchase", 1.5, 0,
                                        Dictionary{{"currency", Object("EUR")},
                                                   {"value", Object(19.98)},
                                                   {"count", Object(int64_t{1} << 40)},
                                                   {"items", Object(Array{item})}}, kDefaultLimits);
  ASSERT_TRUE(event);
  auto proto = event->protoEvent();
  EXPECT_EQ(NANOGetString(proto, GWLPBEvent::Field::name), "purchase");
  // Seconds become milliseconds on the wire, so 1.5 becomes 1500.
  EXPECT_EQ(NANOGetInt64(proto, GWLPBEvent::Field::timestamp), 1500);
  // A previous time of zero writes no field at all.
  EXPECT_FALSE(NANOHasField(proto, GWLPBEvent::Field::previous_timestamp));
  auto params = *NANOGetMessageArray<GWLPBEventParam>(proto, GWLPBEvent::Field::params);
  ASSERT_EQ(params.size(), 5u);  // _o, count, currency, items, value
  // Wire parameters follow name order, so "items" is the fourth one.
  EXPECT_EQ(NANOGetString(params[3], GWLPBEventParam::Field::name), "items");
  auto elements = *NANOGetMessageArray<GWLPBEventParam>(params[3], GWLPBEventParam::Field::param_value);
  ASSERT_EQ(elements.size(), 1u);
  // Array elements are nameless wire parameters, with their own fields nested in `param_value`.
  EXPECT_FALSE(NANOHasField(elements[0], GWLPBEventParam::Field::name));
  auto itemParams = *NANOGetMessageArray<GWLPBEventParam>(elements[0], GWLPBEventParam::Field::param_value);
  ASSERT_EQ(itemParams.size(), 3u);
  // Item fields also follow name order (item_id, price, quantity), so index 1 is the price and
  // index 2 the quantity.
  EXPECT_EQ(NANOGetDouble(itemParams[1], GWLPBEventParam::Field::double_value), 9.99);
  EXPECT_EQ(NANOGetInt64(itemParams[2], GWLPBEventParam::Field::int_value), 2);

  // Through bytes and back: scalars survive exactly, the item array is lost.
  auto bytes = proto->protoBuffer();
  ASSERT_TRUE(bytes);
  auto decoded = GWLPBEvent::initWithBuffer(*bytes);
  ASSERT_TRUE(decoded);
  auto back = GWLEvent::initWithEventProto(*decoded, kDefaultLimits);
  ASSERT_TRUE(back);
  // The array parameter has no type that reading back knows, so it is dropped with a sampled
  // warning rather than refusing the event.
  EXPECT_EQ(lastSampledKey(),
            "1W_120500:Unknown event parameter type from converting an event proto into GWLEvent instance. Event "
            "param name");
  EXPECT_EQ(back->origin(), "app");
  EXPECT_EQ(back->name(), "purchase");
  EXPECT_EQ(back->timestamp(), 1.5);
  GWLParameters expected = event->parameters();
  expected.erase("items");
  EXPECT_EQ(back->parameters(), expected);

  auto later = event->copyWithPreviousTimestamp(0.25);
  // 0.25 seconds becomes 250 milliseconds.
  EXPECT_EQ(NANOGetInt64(later->protoEvent(), GWLPBEvent::Field::previous_timestamp), 250);
}

TEST_F(EventTest, WireEventsWithoutAReadableOriginAreRefused) {
  // Builds a wire event with a nameless parameter first and an `_o` parameter that `fill` sets, so
  // skipping the nameless one must not lose the origin.
  auto withOrigin = [](std::function<void(const std::shared_ptr<GWLPBEventParam>&)> fill) {
    auto proto = GWLPBEvent::initWithMessageInfo();
    NANOSetString(proto, GWLPBEvent::Field::name, "tap");
    auto param = GWLPBEventParam::initWithMessageInfo();
    NANOSetString(param, GWLPBEventParam::Field::name, "_o");
    if (fill) fill(param);
    auto nameless = GWLPBEventParam::initWithMessageInfo();
    NANOSetInt64(nameless, GWLPBEventParam::Field::int_value, 1);
    NANOSetArray(proto, GWLPBEvent::Field::params,
                 std::vector<NANOValue>{std::shared_ptr<NANOMessageBase>(nameless), std::shared_ptr<NANOMessageBase>(param)});
    return proto;
  };
  EXPECT_TRUE(GWLEvent::initWithEventProto(
      *withOrigin([](auto& param) { NANOSetString(param, GWLPBEventParam::Field::string_value, "app"); }), kDefaultLimits));
  // The nameless parameter is skipped, with a sampled error, and the event still builds.
  EXPECT_EQ(lastSampledKey(), "1E_120500:Ignoring parameter. Parameter name is nil. Event name");
  // A numeric origin is refused rather than turned into text.
  EXPECT_FALSE(GWLEvent::initWithEventProto(
      *withOrigin([](auto& param) { NANOSetInt64(param, GWLPBEventParam::Field::int_value, 3); }), kDefaultLimits));
  EXPECT_EQ(lastSampledKey(),
            "1E_120500:Cannot create an event from event proto. Origin parameter is not a string. Event name");
  // Without "_o" the origin is missing and the event is refused.
  auto bare = GWLPBEvent::initWithMessageInfo();
  NANOSetString(bare, GWLPBEvent::Field::name, "tap");
  EXPECT_FALSE(GWLEvent::initWithEventProto(*bare, kDefaultLimits));
  // A wire event with no name and no parameters is refused as well.
  EXPECT_FALSE(GWLEvent::initWithEventProto(*GWLPBEvent::initWithMessageInfo(), kDefaultLimits));
}

TEST_F(EventTest, NameAndParameterHelpers) {
  EXPECT_TRUE(GWLIsPublicName("tap"));
  EXPECT_FALSE(GWLIsPublicName("_tap"));
  EXPECT_FALSE(GWLIsPublicName(""));
  // An empty name is not public, and it is sampled as an error.
  EXPECT_EQ(lastSampledKey(), "1E_120500:Cannot check the name. Name is empty");
  GWLParameters parameters{{"_sn", text("a")}, {"vrt_x", integer(1)}, {"x", integer(2)}};
  EXPECT_EQ(namesOf(GWLScreenParametersFromParameters(parameters)), (std::vector<std::string>{"_sn"}));
  // Only names with the "vrt_" prefix are removed; others stay in order.
  EXPECT_EQ(namesOf(GWLRemoveVrtPrefixedParameters(parameters)), (std::vector<std::string>{"_sn", "x"}));
  auto event = GWLEvent::initWithOrigin("auto", false, "_iap", 1, 0, Dictionary{{"subscription", Object(1)}}, kDefaultLimits);
  EXPECT_TRUE(GWLIsSubscriptionEvent(*event));
  EXPECT_FALSE(GWLIsErrorEvent(*event));
  // A null event counts as zero elements.
  EXPECT_EQ(GWLArrayParameterElementCount(nullptr), 0u);
  auto purchase = GWLEvent::initWithOrigin("app", true, "purchase", 1, 0, Dictionary{{"items", Object(itemsOf(3))}}, kDefaultLimits);
  EXPECT_EQ(GWLArrayParameterElementCount(purchase.get()), 3u);
}

}  // namespace

namespace {

// Captures every internal event logged, so that the error-event calls can be checked directly.
class ErrorEventTest : public foundation_test::LibraryMonitorTest {
 protected:
  void SetUp() override {
    LibraryMonitorTest::SetUp();
    GWLSetInternalEventLogger([this](const std::string& origin, const std::string& name, const GWLParameters& p) {
      logged.push_back({origin, name, p});
    });
  }
  void TearDown() override {
    // The logger captures `this`, so it is removed before the fixture goes; otherwise a later log
    // would write into a destroyed vector.
    GWLSetInternalEventLogger(nullptr);
    LibraryMonitorTest::TearDown();
  }
  struct Logged {
    std::string origin;
    std::string name;
    GWLParameters parameters;
  };
  std::vector<Logged> logged;
};

TEST_F(ErrorEventTest, ErrorEventsCarryCodeNameAndLength) {
  // Code 0 logs nothing at all.
  GWLLogErrorEvent(0);
  GWLLogErrorEventWithName(0, "x", 40, std::nullopt);
  EXPECT_TRUE(logged.empty());
  GWLLogErrorEvent(13);
  // A 45-character name with a limit of 40 becomes its first 40 characters plus "...", with no
  // length.
  GWLLogErrorEventWithName(2, std::string(45, 'n'), 40, std::nullopt);
  // Under code 7, the value's length of 5 is recorded even though it is within the limit.
  GWLLogErrorEventWithName(7, "prop", 24, "short");
  // A limit of 3 cuts the name to "pro..." and records the value's length, 10.
  GWLLogErrorEventWithName(6, "prop", 3, "long value");
  // Under code 6, the same value and limit as the code 7 call give no length.
  GWLLogErrorEventWithName(6, "prop", 24, "short");
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[0].origin, "auto");
  EXPECT_EQ(logged[0].name, "_err");
  EXPECT_EQ(errorsOf(logged[0].parameters), errors(13));
  EXPECT_EQ(errorsOf(logged[1].parameters), errors(2, std::string(40, 'n') + "..."));
  EXPECT_EQ(errorsOf(logged[2].parameters), errors(7, "prop", 5));
  EXPECT_EQ(errorsOf(logged[3].parameters), errors(6, "pro...", 10));
  EXPECT_EQ(errorsOf(logged[4].parameters), errors(6, "prop"));
}

}  // namespace

namespace {

class EditableEventTest : public foundation_test::LibraryMonitorTest {};

TEST_F(EditableEventTest, InterpreterSeesPublicNamesAndPlainValues) {
  // The item expected to survive: the nested "deep" array and the stray string element are gone.
  Dictionary item{{"item_id", Object("a")}, {"price", Object(2.5)}};
  auto event = GWLEvent::initWithOrigin("auto", false, "_s", 7, 3,
                                        GWLRawParameters{{"n", Object(1)},
                                                         {"items", *GWLValue::initWithArray(Array{
                                                                       Dictionary{{"item_id", Object("a")},
                                                                                  {"price", Object(2.5)},
                                                                                  {"deep", Object(itemsOf(1))}},
                                                                       Object("stray")})}}, kDefaultLimits);
  GWLEditableEvent edited = event->editEvent();
  // The editable form shows the public name, not the internal "_s".
  EXPECT_EQ(edited.name, "session_start");
  EXPECT_EQ(edited.timestamp, 7);
  // Parameters come out as plain values, with the typed items array cleaned of the nested array
  // and the non-dictionary element.
  EXPECT_EQ(edited.parameters, (Dictionary{{"_o", Object("auto")}, {"items", Object(Array{item})}, {"n", Object(1)}}));

  // Going back maps the public name to "_s" again and takes the origin from `_o`; the previous
  // time of 3 is not carried, so it returns as 0.
  auto back = GWLEvent::eventFromEditEvent(edited, kDefaultLimits);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name(), "_s");
  EXPECT_EQ(back->origin(), "auto");
  EXPECT_EQ(back->previousTimestamp(), 0);
  edited.parameters.erase("_o");
  edited.name = "custom";
  // Without `_o`, the rebuilt event gets the origin "app".
  auto custom = GWLEvent::eventFromEditEvent(edited, kDefaultLimits);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->origin(), "app");
  EXPECT_EQ(custom->name(), "custom");
}

}  // namespace
