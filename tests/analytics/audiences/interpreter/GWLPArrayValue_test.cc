// The script array: holes, named properties, "length", its 21 methods, and
// the bounds that keep huge or cyclic arrays from exhausting the process.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "InterpreterTestSupport.h"
#include "analytics/audiences/interpreter/GWLPArrayValue.h"
#include "analytics/audiences/interpreter/GWLPControlValue.h"
#include "analytics/audiences/interpreter/GWLPErrors.h"
#include "analytics/audiences/interpreter/GWLPLimits.h"
#include "analytics/audiences/interpreter/GWLPNumberValue.h"
#include "analytics/audiences/interpreter/GWLPObjectManager.h"
#include "analytics/audiences/interpreter/GWLPRuntime.h"
#include "analytics/audiences/interpreter/GWLPValueOperations.h"

using namespace interpreter_test;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const GWLPValueRef kHole = GWLPArrayValue::emptyValue();

// Each test gets its own runtime, and the fixture's helpers run in that runtime's run scope, so
// instruction counts and heap budgets never carry over from one test to another.
class GWLPArrayValueTest : public ::testing::Test {
 protected:
  // Builds the array through the object manager in `scope_`, so the array belongs to this
  // fixture's runtime.
  std::shared_ptr<GWLPArrayValue> array(GWLPValueList values) {
    return GWLPObjectManager::arrayValueWithArray(std::move(values), scope_);
  }
  // Calls `method` and describes the result, or "error N".
  std::string call(const GWLPValueRef& receiver, const std::string& method, GWLPValueList arguments = {}) {
    platform::Error error;
    // The error is read only through `GWLPFailed`, so a table case can expect either a described
    // value or "error N" and compare both as plain strings.
    GWLPValueRef result = receiver->applyWithName(method, arguments, scope_, &error);
    if (GWLPFailed(error)) return "error " + std::to_string(error.code);
    return Describe(result);
  }
  // Wraps a native lambda as a script function named "cb", for use as a sort comparator, walk
  // callback or fold reducer.
  std::shared_ptr<GWLPFunctionValue> fn(NativeBody body) { return MakeFunction(std::move(body), "cb"); }

  GWLPRuntime runtime_;
  // Declared after `runtime_` because its initializer calls into `runtime_`; member order decides
  // which is built first.
  GWLPScopeRef scope_ = runtime_.getRunScope();
};

TEST_F(GWLPArrayValueTest, IndexKeysAndNamedProperties) {
  auto a = array({});
  platform::Error error;
  // Arguments go value first, then key. Writing index 5 of an empty array makes its length 6 and
  // leaves indexes 0 to 4 as holes.
  ASSERT_TRUE(a->setValue(Str("v"), *Num(5), &error));
  EXPECT_EQ(Describe(a), "[<hole>, <hole>, <hole>, <hole>, <hole>, \"v\"]");
  EXPECT_EQ(Describe(a->valueForProperty(*Str("length"))), "6");
  EXPECT_EQ(Describe(a), "[<hole>, <hole>, <hole>, <hole>, <hole>, \"v\"]");
  // Holes turn into empty text between the commas, so six slots give five commas before "v".
  EXPECT_EQ(a->stringValueOrError(), ",,,,,v");
  // Only slots that hold a value are listed: the five holes and "length" are absent, leaving just
  // "5".
  GWLPValueList names = a->allPropertyNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(Describe(names[0]), "\"5\"");

  auto b = array({Num(10), Num(11)});
  // Numeric keys, and strings whose number is 1 (including "01", "1.0" and " 1 "), are all
  // expected to reach index 1.
  for (const GWLPValueRef& key : {Num(1), Str("1"), Str("01"), Str("1.0"), Str(" 1 ")}) {
    EXPECT_EQ(Describe(b->valueForProperty(*key)), "11") << Describe(key);
  }
  // Not indexes: named properties.
  for (const GWLPValueRef& key : {Num(-1), Num(1.5), Str("x"), Bool(true), Num(4294967295.0), Num(1e21)}) {
    ASSERT_TRUE(b->setValue(Str("named"), *key, &error));
    EXPECT_EQ(b->count(), 2u) << Describe(key);
    EXPECT_EQ(Describe(b->valueForProperty(*key)), "\"named\"") << Describe(key);
    EXPECT_TRUE(b->hasProperty(*key)) << Describe(key);
  }
  EXPECT_FALSE(b->hasProperty(*Num(2)));
  EXPECT_TRUE(b->valueForProperty(*Num(7))->isUndefined());
  // Removing index 0 leaves a hole rather than shifting the array, so `count` is still 2.
  b->removeValueForProperty(*Num(0));
  EXPECT_FALSE(b->hasProperty(*Num(0)));
  EXPECT_TRUE(b->valueForProperty(*Num(0))->isUndefined());
  EXPECT_EQ(b->count(), 2u);
  // None of the calls above may set the shared error.
  EXPECT_FALSE(GWLPFailed(error));
}

TEST_F(GWLPArrayValueTest, SettingLength) {
  struct Case {
    GWLPValueRef length;
    std::string result;  // "error N" or the array
  } cases[] = {
      {Num(2), "[1, 2]"},
      {Num(6), "[1, 2, 3, 4, <hole>, <hole>]"},
      {Str("3"), "[1, 2, 3]"},
      {Num(-1), "error 11"},
      {Num(1.5), "error 11"},
      {Str("x"), "error 11"},
      {Num(4294967295.0), "error 11"},
      {Num(static_cast<double>(kGWLPMaxArraySlots) + 1), "error 19"},
  };
  // Each case gets a fresh four-element array, so one case's truncation cannot change the next
  // case.
  for (const auto& c : cases) {
    auto a = array({Num(1), Num(2), Num(3), Num(4)});
    platform::Error error;
    // A length of 2 truncates and 6 pads with holes. The string "3" is converted to 3. Negative,
    // fractional, non-numeric and 2^32 - 1 lengths fail with 11, and one past the slot cap fails
    // with 19.
    a->setValue(c.length, *Str("length"), &error);
    std::string result = GWLPFailed(error) ? "error " + std::to_string(error.code) : Describe(a);
    EXPECT_EQ(result, c.result) << Describe(c.length);
    // A rejected length must leave all four elements in place.
    if (GWLPFailed(error)) {
      EXPECT_EQ(a->count(), 4u);
    }
  }
}

TEST_F(GWLPArrayValueTest, HugeIndexesAndBudgetsFailCleanly) {
  auto a = array({});
  platform::Error error;
  // Index 2^31 is a real index but lies past the slot cap, so the write fails with the
  // resource-limit error and stores nothing.
  EXPECT_FALSE(a->setValue(Num(1), *Num(2147483648.0), &error));
  EXPECT_EQ(error, GWLPRuntimeError(kGWLPErrorResourceLimit));
  EXPECT_EQ(a->count(), 0u);
  // 2^32 - 1 and above name properties and cost no slots.
  error = {};
  EXPECT_TRUE(a->setValue(Num(1), *Num(4294967295.0), &error));
  EXPECT_EQ(a->count(), 0u);

  // Doubling an array through concat ends at the slot cap, not in exhaustion.
  auto grown = array({Num(1)});
  std::string result;
  // Each concat of the array with itself doubles it (1, 2, 4, ...). Forty rounds would pass 2^40
  // slots, so the cap must stop it first. The loop ends at the first result that starts with
  // "error".
  for (int i = 0; i < 40 && result.rfind("error", 0) != 0; ++i) {
    platform::Error e;
    GWLPValueRef next = grown->applyWithName("concat", {grown}, scope_, &e);
    if (GWLPFailed(e)) {
      result = "error " + std::to_string(e.code);
    } else {
      // `grown` keeps the last array that succeeded, and that array must still fit within the cap.
      grown = std::static_pointer_cast<GWLPArrayValue>(next);
    }
  }
  EXPECT_EQ(result, "error 19");
  EXPECT_LE(grown->count(), kGWLPMaxArraySlots);

  // Many arrays below the cap together exhaust the run's heap budget.
  runtime_.resetInstructionCount();
  auto big = array({});
  // A length of half the cap costs only holes, yet every slice still copies all of those slots.
  ASSERT_TRUE(big->setLength(kGWLPMaxArraySlots / 2));
  std::string budget;
  // Each slice is under the cap, but the copies add up until the run's heap budget fails them,
  // well before 100 rounds.
  for (int i = 0; i < 100 && budget.empty(); ++i) {
    platform::Error e;
    big->applyWithName("slice", {}, scope_, &e);
    if (GWLPFailed(e)) budget = "error " + std::to_string(e.code);
  }
  EXPECT_EQ(budget, "error 19");
  // After a reset the same array slices again, which shows that the budget belongs to a run and
  // not to the array. The holes survive the copy.
  runtime_.resetInstructionCount();
  EXPECT_EQ(call(big, "slice", {Num(0), Num(2)}), "[<hole>, <hole>]");
}

TEST_F(GWLPArrayValueTest, NativeWorkIsBoundedPerRun) {
  runtime_.resetInstructionCount();
  GWLPValueList numbers;
  // The 1000 number values are shared, and slot i holds i % 1000, so index 999 is the first place
  // 999 appears.
  for (int i = 0; i < 1000; ++i) numbers.push_back(Num(i));
  GWLPValueList values;
  for (size_t i = 0; i < kGWLPMaxArraySlots; ++i) values.push_back(numbers[i % 1000]);
  auto big = array(std::move(values));
  // Sorting the largest array by text costs more than a run may spend.
  EXPECT_EQ(call(big, "sort"), "error 19");
  EXPECT_EQ(Describe(big->valueForProperty(*Num(1))), "1");

  // Searches add up within one run, and the next run starts afresh.
  runtime_.resetInstructionCount();
  std::string result;
  // Searching for "none" never matches, so each call scans every slot. The cost adds up across
  // calls until a call fails with 19.
  for (int i = 0; i < 100 && result.rfind("error", 0) != 0; ++i) result = call(big, "indexOf", {Str("none")});
  EXPECT_EQ(result, "error 19");
  runtime_.resetInstructionCount();
  EXPECT_EQ(call(big, "indexOf", {Num(999)}), "999");
}

TEST_F(GWLPArrayValueTest, Join) {
  // Null, undefined and the hole all join as empty text.
  auto a = array({Num(1), NullValue(), Undef(), kHole, Str("x")});
  struct Case {
    GWLPValueList arguments;
    std::string result;
  } cases[] = {
      {{}, "\"1,,,,x\""},
      {{Undef()}, "\"1x\""},
      {{NullValue()}, "\"1x\""},
      {{Str(" - ")}, "\"1 -  -  -  - x\""},
      {{Num(0)}, "\"10000x\""},
      {{Str(","), Str(",")}, "error 9"},
      {{Stmt("test.break")}, "error 5"},
  };
  // Registered before the table because its last case passes a `Stmt` value as the separator.
  RegisterTestCommands();
  for (const auto& c : cases) EXPECT_EQ(call(a, "join", c.arguments), c.result);
  EXPECT_EQ(call(array({}), "join"), "\"\"");
  EXPECT_EQ(call(a, "toString"), "\"1,,,,x\"");

  // A cyclic array joins itself once; nested arrays join with commas.
  auto cyclic = array({Num(1)});
  // Index 1 is the array itself and index 2 is a nested array.
  cyclic->appendElements({cyclic, array({Num(2), Num(3)})});
  // The self-reference joins as empty text, and the nested array uses commas, not ";". That gives
  // "1" ";" "" ";" "2,3".
  EXPECT_EQ(call(cyclic, "join", {Str(";")}), "\"1;;2,3\"");
  // An array with several elements has no number value. A one-element array takes its element's
  // number, and an empty array gives 0.
  EXPECT_TRUE(std::isnan(cyclic->doubleValueOrError()));
  EXPECT_EQ(array({Num(7)})->doubleValueOrError(), 7);
  EXPECT_EQ(array({})->doubleValueOrError(), 0);
}

TEST_F(GWLPArrayValueTest, IndexOfAndLastIndexOf) {
  // The array has length 6. "1" never equals 1, the hole at 3 never matches undefined, and NaN
  // matches nothing.
  auto a = array({Num(1), Str("1"), Undef(), kHole, Num(1), Num(kNaN)});
  struct Case {
    const char* method;
    GWLPValueList arguments;
    std::string result;
  } cases[] = {
      {"indexOf", {Num(1)}, "0"},
      {"indexOf", {Num(1), Num(1)}, "4"},
      {"indexOf", {Num(1), Num(10)}, "-1"},
      {"indexOf", {Num(1), Num(-1)}, "-1"},
      {"indexOf", {Num(1), Num(-2)}, "4"},
      {"indexOf", {Num(1), Num(-100)}, "0"},
      {"indexOf", {Num(kNaN)}, "-1"},
      {"indexOf", {Undef()}, "2"},
      {"indexOf", {}, "2"},
      {"indexOf", {Str("1")}, "1"},
      {"indexOf", {Num(1), Num(1), Num(1)}, "error 9"},
      {"lastIndexOf", {Num(1)}, "4"},
      {"lastIndexOf", {Num(1), Num(kNaN)}, "4"},
      {"lastIndexOf", {Num(1), Num(3)}, "0"},
      {"lastIndexOf", {Num(1), Num(-3)}, "0"},
      {"lastIndexOf", {Num(1), Num(-7)}, "-1"},
      {"lastIndexOf", {Num(1), Num(100)}, "4"},
      {"lastIndexOf", {Undef()}, "2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(a, c.method, c.arguments), c.result) << c.method << " " << c.arguments.size();
  }
  EXPECT_EQ(call(array({}), "lastIndexOf", {Num(1)}), "-1");
}

TEST_F(GWLPArrayValueTest, SliceAndSplice) {
  // Each case builds a fresh ["a", "b", hole, "d"], so the cases that mutate it stay independent.
  auto abc = [&] { return array({Str("a"), Str("b"), kHole, Str("d")}); };
  struct Case {
    const char* method;
    GWLPValueList arguments;
    std::string result;
    std::string after;  // the receiver afterwards
  } cases[] = {
      {"slice", {}, "[\"a\", \"b\", <hole>, \"d\"]", ""},
      {"slice", {Num(-2)}, "[<hole>, \"d\"]", ""},
      {"slice", {Num(1), Undef()}, "[]", ""},
      {"slice", {Num(3), Num(1)}, "[]", ""},
      {"slice", {Num(1), Num(-1)}, "[\"b\", <hole>]", ""},
      {"slice", {Num(-std::numeric_limits<double>::infinity())}, "[\"a\", \"b\", <hole>, \"d\"]", ""},
      {"splice", {}, "[]", "[\"a\", \"b\", <hole>, \"d\"]"},
      {"splice", {Num(-1)}, "[\"d\"]", "[\"a\", \"b\", <hole>]"},
      {"splice", {Num(1), Num(2)}, "[\"b\", <hole>]", "[\"a\", \"d\"]"},
      {"splice", {Num(10), Num(1), Str("x")}, "[]", "[\"a\", \"b\", <hole>, \"d\", \"x\"]"},
      {"splice", {Num(1), Num(-5)}, "[]", "[\"a\", \"b\", <hole>, \"d\"]"},
      {"splice", {Num(1), Num(1), Str("x"), Str("y")}, "[\"b\"]", "[\"a\", \"x\", \"y\", <hole>, \"d\"]"},
  };
  for (const auto& c : cases) {
    auto a = abc();
    EXPECT_EQ(call(a, c.method, c.arguments), c.result) << c.method << " " << c.arguments.size();
    // Slice cases leave `after` empty, because slice must not change its receiver.
    if (!c.after.empty()) {
      EXPECT_EQ(Describe(a), c.after) << c.method << " " << c.arguments.size();
    }
  }
}

TEST_F(GWLPArrayValueTest, SortOrders) {
  auto a = array({Num(10), Undef(), Num(9), kHole, Num(1), Str("b")});
  // Without a comparator, values are ordered as text ("1" < "10" < "9" < "b"). Undefined comes
  // after them and holes come last.
  EXPECT_EQ(call(a, "sort"), "[1, 10, 9, \"b\", undefined, <hole>]");

  auto numeric = fn([](const GWLPValueList& v, platform::Error*) {
    return Num(v[0]->doubleValueOrError() - v[1]->doubleValueOrError());
  });
  auto b = array({Num(10), Num(9), kHole, Undef(), Num(-1), Num(9)});
  EXPECT_EQ(call(b, "sort", {numeric}), "[-1, 9, 9, 10, undefined, <hole>]");

  auto zero = fn([](const GWLPValueList&, platform::Error*) { return Num(0); });
  // A comparator that always answers 0 keeps the original order.
  EXPECT_EQ(call(array({Num(3), Num(1), Num(2)}), "sort", {zero}), "[3, 1, 2]");

  // A one-element array returns before any comparison, so a comparator that is not a function is
  // only rejected (10) once there are two elements.
  EXPECT_EQ(call(array({Num(1)}), "sort", {Num(5)}), "[1]");
  EXPECT_EQ(call(array({Num(2), Num(1)}), "sort", {Num(5)}), "error 10");
  EXPECT_EQ(call(array({Num(2), Num(1)}), "sort", {zero, zero}), "error 9");

  auto failing = fn([](const GWLPValueList&, platform::Error* error) {
    platform::setError(error, GWLPRuntimeError(kGWLPErrorArgumentType));
    return Undef();
  });
  // An error set inside the comparator ends the sort, and the call reports 10.
  EXPECT_EQ(call(array({Num(2), Num(1)}), "sort", {failing}), "error 10");
}

TEST_F(GWLPArrayValueTest, SortSurvivesInconsistentAndMutatingComparators) {
  std::shared_ptr<GWLPArrayValue> a = array({});
  // 200 elements with values 0 to 16.
  for (int i = 0; i < 200; ++i) a->appendElements({Num(i % 17)});
  int calls = 0;
  // Random answers, and the array shrinks and grows while it is sorted.
  auto chaotic = fn([&](const GWLPValueList&, platform::Error*) {
    ++calls;
    // Every 7th call cuts the array to 3 elements and every 11th call appends "late". Answers
    // cycle through -1, 0 and 1 without any consistent order.
    if (calls % 7 == 0) a->setLength(3);
    if (calls % 11 == 0) a->appendElements({Str("late")});
    return Num((calls * 7919) % 3 - 1.0);
  });
  platform::Error error;
  a->applyWithName("sort", {chaotic}, scope_, &error);
  EXPECT_FALSE(GWLPFailed(error));
  // The sort must finish without an error and is expected to leave at least the original 200
  // elements.
  EXPECT_GE(a->count(), 200u);
  EXPECT_GT(calls, 0);
}

TEST_F(GWLPArrayValueTest, CallbackWalks) {
  auto a = array({Num(1), kHole, Num(3)});
  auto isOdd = fn([](const GWLPValueList& v, platform::Error*) {
    return Bool(std::fmod(v[0]->doubleValueOrError(), 2) != 0);
  });
  auto isTwo = fn([](const GWLPValueList& v, platform::Error*) { return Bool(v[0]->doubleValueOrError() == 2); });
  auto twice = fn([](const GWLPValueList& v, platform::Error*) { return Num(v[0]->doubleValueOrError() * 2); });
  // Returns the second argument, which is the element's index.
  auto indexOfElement = fn([](const GWLPValueList& v, platform::Error*) { return v[1]; });
  struct Case {
    GWLPValueRef receiver;
    const char* method;
    GWLPValueList arguments;
    std::string result;
  } cases[] = {
      {a, "every", {isOdd}, "true"},
      {a, "some", {isTwo}, "false"},
      {a, "filter", {isOdd}, "[1, 3]"},
      {a, "map", {twice}, "[2, <hole>, 6]"},
      {array({Num(1), kHole}), "map", {twice}, "[2]"},
      {a, "map", {indexOfElement}, "[0, <hole>, 2]"},
      {a, "forEach", {isOdd}, "undefined"},
      {array({}), "every", {isTwo}, "true"},
      {array({}), "some", {isTwo}, "false"},
      {a, "forEach", {isOdd, isOdd}, "error 9"},
      {a, "filter", {Num(1)}, "error 10"},
      {a, "map", {}, "error 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.receiver, c.method, c.arguments), c.result) << c.method;

  // A callback that empties the array ends the walk; "every" stops at false.
  int visits = 0;
  auto b = array({Num(1), Num(2), Num(3)});
  auto shrink = fn([&](const GWLPValueList&, platform::Error*) {
    ++visits;
    // Cutting the length to 0 on the first visit leaves nothing more to visit, so the walk ends
    // after one call.
    b->setLength(0);
    return Bool(true);
  });
  EXPECT_EQ(call(b, "forEach", {shrink}), "undefined");
  EXPECT_EQ(visits, 1);
  visits = 0;
  // Answers true and then false, so "every" stops after the second visit.
  auto falseOnSecond = fn([&](const GWLPValueList&, platform::Error*) { return Bool(++visits < 2); });
  EXPECT_EQ(call(array({Num(1), Num(2), Num(3)}), "every", {falseOnSecond}), "false");
  EXPECT_EQ(visits, 2);
}

TEST_F(GWLPArrayValueTest, Folds) {
  auto subtract = fn([](const GWLPValueList& v, platform::Error*) {
    return Num(v[0]->doubleValueOrError() - v[1]->doubleValueOrError());
  });
  int calls = 0;
  auto counting = fn([&](const GWLPValueList& v, platform::Error*) {
    ++calls;
    return v[0];
  });
  struct Case {
    GWLPValueRef receiver;
    const char* method;
    GWLPValueList arguments;
    std::string result;
  } cases[] = {
      {array({Num(1), Num(2), Num(3)}), "reduceRight", {subtract}, "0"},  // (3 - 2) - 1
      {array({Num(1), Num(2), Num(3)}), "reduce", {subtract}, "-4"},
      {array({Num(1), kHole, Num(3)}), "reduce", {subtract, Num(10)}, "6"},
      {array({kHole, kHole}), "reduce", {subtract}, "error 8"},
      {array({}), "reduce", {subtract}, "error 8"},
      {array({}), "reduce", {counting, Str("init")}, "\"init\""},
      {array({Num(1)}), "reduce", {Num(1)}, "error 10"},
      {array({Num(1)}), "reduce", {subtract, GWLPControlValue::breakValue()}, "error 10"},
      {array({Num(1)}), "reduceRight", {}, "error 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.receiver, c.method, c.arguments), c.result) << c.method;
  EXPECT_EQ(calls, 0);
}

TEST_F(GWLPArrayValueTest, EndsAndOrder) {
  auto a = array({kHole, Num(2), kHole});
  // pop drops the trailing hole and shift drops the leading one. Both return undefined, leaving
  // [2].
  EXPECT_EQ(call(a, "pop"), "undefined");
  EXPECT_EQ(Describe(a), "[<hole>, 2]");
  EXPECT_EQ(call(a, "shift"), "undefined");
  // push with no arguments changes nothing and returns the length, 1. Then 3, 4 and the unshifted
  // 0, 1 make [0, 1, 2, 3, 4].
  EXPECT_EQ(call(a, "push"), "1");
  EXPECT_EQ(call(a, "push", {Num(3), Num(4)}), "3");
  EXPECT_EQ(call(a, "unshift", {Num(0), Num(1)}), "5");
  EXPECT_EQ(call(a, "reverse"), "[4, 3, 2, 1, 0]");
  EXPECT_EQ(call(a, "pop", {Num(1)}), "error 9");
  EXPECT_EQ(call(array({}), "pop"), "undefined");
  EXPECT_EQ(call(array({}), "shift"), "undefined");
  // Array arguments are spread one level deep with their holes kept, and the receiver is left
  // unchanged.
  EXPECT_EQ(call(a, "concat", {Num(9), array({kHole, Num(8)})}), "[4, 3, 2, 1, 0, 9, <hole>, 8]");
  EXPECT_EQ(call(a, "concat", {GWLPControlValue::breakValue()}), "error 10");
  EXPECT_EQ(Describe(a), "[4, 3, 2, 1, 0]");
  EXPECT_EQ(call(a, "hasOwnProperty", {Str("length")}), "true");
  EXPECT_EQ(call(a, "hasOwnProperty", {Num(4)}), "true");
  EXPECT_EQ(call(a, "hasOwnProperty", {Num(5)}), "false");
  // flat is not one of the array's methods.
  EXPECT_EQ(call(a, "flat"), "error 17");
}

TEST_F(GWLPArrayValueTest, NamedPropertiesShadowMethods) {
  auto a = array({Num(1)});
  // A named property takes precedence over the method of the same name, so "push" calls this
  // function and appends nothing.
  a->setValue(fn([](const GWLPValueList&, platform::Error*) { return Str("mine"); }), *Str("push"));
  a->setValue(Num(3), *Str("pop"));
  EXPECT_EQ(call(a, "push", {Num(2)}), "\"mine\"");
  // A shadowing "pop" that is not a function fails with 17, the same error as a missing method.
  EXPECT_EQ(call(a, "pop"), "error 17");
  EXPECT_EQ(a->count(), 1u);
}

TEST_F(GWLPArrayValueTest, EqualityIsStructuralOnlyUnderIsEqual) {
  auto x = array({Num(1), kHole});
  auto y = array({Num(1), kHole});
  // The equality is structural, yet the two arrays are not strictly equal. A hole does not equal
  // undefined, and the lengths must match.
  EXPECT_TRUE(x->isEqualToRuntimeValue(*y));
  EXPECT_FALSE(GWLPStrictEquals(*x, *y));
  EXPECT_FALSE(x->isEqualToRuntimeValue(*array({Num(1), Undef()})));
  EXPECT_FALSE(x->isEqualToRuntimeValue(*array({Num(1)})));
}

TEST_F(GWLPArrayValueTest, SweptArraysAreEmpty) {
  auto a = array({Num(1)});
  a->setValue(Num(2), *Str("name"));
  // After collection, an array no scope holds is emptied of both its elements and its named
  // properties, even though this test still holds a reference to it.
  runtime_.collectGarbage();  // held only here, not by any scope
  EXPECT_EQ(a->count(), 0u);
  EXPECT_FALSE(a->hasProperty(*Str("name")));
}

}  // namespace
