// Program conversion, command routing, statement execution and the limits
// that keep a run from hanging or overflowing the stack.
#include "analytics/audiences/interpreter/GWLPEvaluator.h"

#include <gtest/gtest.h>

#include <cmath>

#include "InterpreterTestSupport.h"
#include "analytics/audiences/interpreter/GWLPArguments.h"
#include "analytics/audiences/interpreter/GWLPBitwiseCommandEvaluator.h"
#include "analytics/audiences/interpreter/GWLPCommandRegistrar.h"
#include "analytics/audiences/interpreter/GWLPComparisonCommandEvaluator.h"
#include "analytics/audiences/interpreter/GWLPControlCommandEvaluator.h"
#include "analytics/audiences/interpreter/GWLPControlValue.h"
#include "analytics/audiences/interpreter/GWLPErrors.h"
#include "analytics/audiences/interpreter/GWLPLimits.h"
#include "analytics/audiences/interpreter/GWLPLogicalCommandEvaluator.h"
#include "analytics/audiences/interpreter/GWLPLoopCommandEvaluator.h"
#include "analytics/audiences/interpreter/GWLPMathCommandEvaluator.h"
#include "analytics/audiences/interpreter/GWLPRuntime.h"
#include "analytics/audiences/interpreter/GWLPRuntimeEntityConverter.h"
#include "analytics/audiences/interpreter/GWLPStatementValue.h"
#include "analytics/audiences/interpreter/GWLPVariableCommandEvaluator.h"

using namespace interpreter_test;

namespace {

// Each case builds a malformed or partial entity and checks that the converter either fails with
// the listed error and an undefined value, or succeeds with the described text. A missing kind,
// kind 5 and kind 7 all count as unknown. A bad argument, here the second, fails the whole
// statement.
TEST(GWLPRuntimeEntityConverterTest, EntityKinds) {
  GWLPRuntimeEntity kindless;
  GWLPRuntimeEntity kindFive;
  kindFive.kind = 5;
  GWLPRuntimeEntity nameless;
  nameless.kind = kGWLPEntityKindStatement;
  nameless.value.push_back(NumEntity(1));
  GWLPRuntimeEntity emptyString, emptyNumber, emptyBoolean;
  emptyString.kind = kGWLPEntityKindString;
  emptyNumber.kind = kGWLPEntityKindNumber;
  emptyBoolean.kind = kGWLPEntityKindBoolean;
  GWLPRuntimeEntity stringWithNumber = StrEntity("s");
  stringWithNumber.numberValue = 3;
  GWLPRuntimeEntity badSecondArgument = StmtEntity("0", {NumEntity(1), NumEntity(2)});
  // Only the second argument is corrupted, so the statement's own kind and name are valid and the
  // failure has to come from walking its arguments.
  badSecondArgument.value[1].kind = 7;

  struct Case {
    const char* name;
    GWLPRuntimeEntity entity;
    std::string value;  // empty when an error is expected
    int64_t code;
  } cases[] = {
      {"kind absent", kindless, "", kGWLPErrorUnknownEntityKind},
      {"kind 5", kindFive, "", kGWLPErrorUnknownEntityKind},
      {"statement without a name", nameless, "", kGWLPErrorStatementWithoutName},
      {"second argument of kind 7", badSecondArgument, "", kGWLPErrorUnknownEntityKind},
      {"string without its text", emptyString, "\"\"", 0},
      {"number without its double", emptyNumber, "NaN", 0},
      {"boolean without its bool", emptyBoolean, "false", 0},
      {"string that also carries a number", stringWithNumber, "\"s\"", 0},
  };
  // A nonzero code selects the error branch and zero means success is expected, so no case can
  // expect an error numbered zero.
  for (const auto& c : cases) {
    platform::Error error;
    // A number entity without its double converts to NaN rather than failing. A string entity that
    // also carries a number keeps only its text.
    GWLPValueRef value = GWLPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(c.entity, &error);
    if (c.code) {
      EXPECT_EQ(error, GWLPRuntimeError(c.code)) << c.name;
      EXPECT_TRUE(value->isUndefined()) << c.name;
    } else {
      EXPECT_FALSE(GWLPFailed(error)) << c.name;
      EXPECT_EQ(Describe(value), c.value) << c.name;
    }
  }
}

// Conversion does not run statements. The name and both arguments, including the nested statement,
// come back as a statement value equal to one built directly from values.
TEST(GWLPRuntimeEntityConverterTest, StatementsKeepNameAndArgumentsUnevaluated) {
  platform::Error error;
  GWLPValueRef value = GWLPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(
      StmtEntity("add", {StrEntity("a"), StmtEntity("inner", {BoolEntity(true)})}), &error);
  ASSERT_TRUE(value->isStatement());
  EXPECT_TRUE(value->isEqualToRuntimeValue(*Stmt("add", {Str("a"), Stmt("inner", {Bool(true)})})));
  EXPECT_FALSE(GWLPFailed(error));
}

// The number is wrapped in kGWLPMaxEntityDepth + 5 statements named "0", five levels past the
// bound. Conversion must stop with the resource-limit error instead of descending through every
// level.
TEST(GWLPRuntimeEntityConverterTest, NestingBeyondTheBoundFailsCleanly) {
  GWLPRuntimeEntity entity = NumEntity(1);
  for (int i = 0; i < kGWLPMaxEntityDepth + 5; ++i) {
    GWLPRuntimeEntity outer = StmtEntity("0");
    // The tree built so far is moved into the new outer statement, so each pass adds one level on
    // the outside.
    outer.value.push_back(std::move(entity));
    entity = std::move(outer);
  }
  platform::Error error;
  EXPECT_TRUE(GWLPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(entity, &error)->isUndefined());
  EXPECT_EQ(error, GWLPRuntimeError(kGWLPErrorResourceLimit));
}

// Every number from 0 to 66 except 11, 14, 31, 48 and 49 maps to one evaluator family. The lists
// add up to 7 + 8 + 14 + 3 + 8 + 10 + 12 = 62, which is 67 numbers minus those five. 67, one past
// the top, is unrouted too.
TEST(GWLPCommandRegistrarTest, RoutesEveryCommandNumberToItsEvaluator) {
  auto& registrar = GWLPCommandRegistrar::sharedInstance();
  // Command names are decimal texts, so each number is turned into its string before the lookup.
  auto evaluatorOf = [&](int number) { return registrar.evaluatorForCommand(std::to_string(number)).get(); };
  struct Route {
    std::vector<int> numbers;
    // Each check tests the evaluator's dynamic type, so a null evaluator fails every one of them.
    bool (*is)(GWLPCommandEvaluator*);
  } routes[] = {
      {{56, 57, 58, 59, 60, 61, 62},
       [](GWLPCommandEvaluator* e) { return !!dynamic_cast<GWLPBitwiseCommandEvaluator*>(e); }},
      {{12, 18, 19, 20, 21, 23, 24, 29},
       [](GWLPCommandEvaluator* e) { return !!dynamic_cast<GWLPComparisonCommandEvaluator*>(e); }},
      {{2, 4, 5, 6, 9, 13, 22, 36, 38, 39, 46, 50, 51, 53},
       [](GWLPCommandEvaluator* e) { return !!dynamic_cast<GWLPControlCommandEvaluator*>(e); }},
      {{1, 28, 30}, [](GWLPCommandEvaluator* e) { return !!dynamic_cast<GWLPLogicalCommandEvaluator*>(e); }},
      {{42, 47, 54, 55, 63, 64, 65, 66},
       [](GWLPCommandEvaluator* e) { return !!dynamic_cast<GWLPLoopCommandEvaluator*>(e); }},
      {{0, 10, 25, 26, 27, 32, 33, 34, 35, 37},
       [](GWLPCommandEvaluator* e) { return !!dynamic_cast<GWLPMathCommandEvaluator*>(e); }},
      {{3, 7, 8, 15, 16, 17, 40, 41, 43, 44, 45, 52},
       [](GWLPCommandEvaluator* e) { return !!dynamic_cast<GWLPVariableCommandEvaluator*>(e); }},
  };
  int routed = 0;
  for (const auto& route : routes) {
    for (int number : route.numbers) {
      EXPECT_TRUE(route.is(evaluatorOf(number))) << number;
      ++routed;
    }
  }
  // The total catches a number dropped from a list, which the per-number checks alone would not
  // notice.
  EXPECT_EQ(routed, 62);
  for (int number : {11, 14, 31, 48, 49, 67}) EXPECT_EQ(evaluatorOf(number), nullptr) << number;
}

// A name the registrar does not route is looked up in the scope. Only a function value bound there
// is called, and it receives the statement's arguments.
TEST(GWLPCommandRegistrarTest, UnroutedNamesCallTheScriptFunctionOfThatName) {
  RegisterTestCommands();
  GWLPRuntime runtime;
  auto scope = runtime.getRunScope();
  platform::Error error;
  // Unbound names, "31" and the empty name answer undefined without an error.
  for (const char* name : {"31", "", "missing"}) {
    EXPECT_TRUE(GWLPEvaluator::evaluateStatement(Stmt(name), scope, &error)->isUndefined()) << name;
  }
  // Binding "31" shows an unrouted number is an ordinary name. The bound function returns its
  // first argument, so Stmt("31", {Num(8)}) yields 8.
  scope->addValue(MakeFunction([](const GWLPValueList& v, platform::Error*) { return v.at(0); }), "31");
  scope->addValue(MakeFunction([](const GWLPValueList&, platform::Error*) { return Str("empty"); }), "");
  // A bound value that is not a function yields undefined and, as checked below, sets no error.
  scope->addValue(Num(5), "notAFunction");
  EXPECT_EQ(Describe(GWLPEvaluator::evaluateStatement(Stmt("31", {Num(8)}), scope, &error)), "8");
  EXPECT_EQ(Describe(GWLPEvaluator::evaluateStatement(Stmt(""), scope, &error)), "\"empty\"");
  EXPECT_TRUE(GWLPEvaluator::evaluateStatement(Stmt("notAFunction"), scope, &error)->isUndefined());
  EXPECT_FALSE(GWLPFailed(error));
}

// One argument to command "20" fails with the argument-count error. No test commands are needed,
// since the registrar alone routes it.
TEST(GWLPCommandRegistrarTest, ComparisonCommandsNeedExactlyTwoArguments) {
  GWLPRuntime runtime;
  platform::Error error;
  GWLPEvaluator::evaluateStatement(Stmt("20", {Num(1)}), runtime.getRunScope(), &error);
  EXPECT_EQ(error, GWLPRuntimeError(kGWLPErrorArgumentCount));
}

// An empty list yields undefined. Otherwise the statements run in order and the last value is
// returned, unless a control value or an error ends the list early.
TEST(GWLPEvaluatorTest, ExecuteStatementsStopsAtControlValuesAndErrors) {
  RegisterTestCommands();
  GWLPRuntime runtime;
  auto scope = runtime.getRunScope();
  platform::Error error;
  EXPECT_TRUE(GWLPEvaluator::executeStatements({}, scope, &error)->isUndefined());

  // The break comes first, so the declaration after it never runs and "ran" stays undeclared.
  GWLPValueRef result = GWLPEvaluator::executeStatements(
      {Stmt("test.break"), Stmt("test.declare", {Str("ran"), Bool(true)})}, scope, &error);
  EXPECT_EQ(result, GWLPControlValue::breakValue());
  EXPECT_FALSE(scope->hasName("ran"));

  // Plain values count as statements too, and the list's result is the last of them.
  EXPECT_EQ(Describe(GWLPEvaluator::executeStatements({Num(1), Str("last")}, scope, &error)), "\"last\"");
  EXPECT_FALSE(GWLPFailed(error));

  // Calling a method on null fails. The error aborts the list, the result is undefined and the
  // later declaration is skipped.
  result = GWLPEvaluator::executeStatements(
      {Stmt("test.call", {NullValue(), Str("toString")}), Stmt("test.declare", {Str("ran"), Bool(true)})}, scope,
      &error);
  EXPECT_TRUE(result->isUndefined());
  EXPECT_EQ(error, GWLPRuntimeError(kGWLPErrorMethodOfNullOrUndefined));
  EXPECT_FALSE(scope->hasName("ran"));
}

// Each check compares a two-element list with n: exactly n, at least n, or at most n. A failing
// check returns false and sets the argument-count error.
TEST(GWLPArgumentsTest, CountChecksAndEvaluationStopAtTheFirstFailure) {
  GWLPValueList two = {Num(1), Num(2)};
  struct Case {
    bool (*check)(const GWLPValueList&, size_t, platform::Error*);
    size_t n;
    bool ok;
  } cases[] = {
      {GWLPCheckArgumentCount, 2, true},        {GWLPCheckArgumentCount, 1, false},
      {GWLPCheckMinimumArgumentCount, 2, true}, {GWLPCheckMinimumArgumentCount, 3, false},
      {GWLPCheckMaximumArgumentCount, 2, true}, {GWLPCheckMaximumArgumentCount, 1, false},
  };
  for (const auto& c : cases) {
    platform::Error error;
    EXPECT_EQ(c.check(two, c.n, &error), c.ok);
    EXPECT_EQ(GWLPFailed(error), !c.ok);
    if (!c.ok) {
      EXPECT_EQ(error, GWLPRuntimeError(kGWLPErrorArgumentCount));
    }
  }

  GWLPRuntime runtime;
  platform::Error error;
  // The second argument fails. The result then holds only two entries, so the third argument is
  // never evaluated.
  GWLPValueList values =
      GWLPEvaluateArguments({Num(1), Stmt("test.call", {Undef(), Str("x")}), Num(3)}, runtime.getRunScope(), &error);
  EXPECT_EQ(values.size(), 2u);
  EXPECT_EQ(error, GWLPRuntimeError(kGWLPErrorMethodOfNullOrUndefined));
}

// Every evaluation adds one, even for a literal: the count goes 0, then 1, then 3 after two
// arguments, then 4.
TEST(GWLPRuntimeTest, InstructionCounting) {
  GWLPRuntime runtime;
  auto scope = runtime.getRunScope();
  runtime.resetInstructionCount();
  EXPECT_EQ(runtime.getInstructionCount(), 0);
  GWLPEvaluator::evaluateStatement(Num(1), scope);
  EXPECT_EQ(runtime.getInstructionCount(), 1);
  // Arguments that are already values still cost one evaluation each.
  GWLPEvaluateArguments({Num(1), Num(2)}, scope);
  EXPECT_EQ(runtime.getInstructionCount(), 3);
  // The counter is no script variable: declaring the old name changes nothing.
  runtime.initialScope()->addValue(Num(0), "runtime.counter");
  GWLPEvaluator::evaluateStatement(Num(1), scope);
  EXPECT_EQ(runtime.getInstructionCount(), 4);
}

// A read of "x" costs 2: its statement and its name. The computed name costs statement "15", the
// sum and the sum's two texts, so 4 more for 6. A missing name still costs 2, reaching 8, and
// yields undefined.
TEST(GWLPRuntimeTest, VariableReadCostsItsStatementAndItsName) {
  // The same whether the name is a literal text or computed ("x" + "": the
  // sum and its two texts).
  GWLPRuntime runtime;
  auto scope = runtime.getRunScope();
  runtime.initialScope()->addValue(Num(7), "x");
  runtime.resetInstructionCount();
  EXPECT_EQ(Describe(GWLPEvaluator::evaluateStatement(Stmt("15", {Str("x")}), scope)), "7");
  EXPECT_EQ(runtime.getInstructionCount(), 2);
  EXPECT_EQ(Describe(GWLPEvaluator::evaluateStatement(Stmt("15", {Stmt("0", {Str("x"), Str("")})}), scope)), "7");
  EXPECT_EQ(runtime.getInstructionCount(), 6);
  EXPECT_EQ(Describe(GWLPEvaluator::evaluateStatement(Stmt("15", {Str("missing")}), scope)), "undefined");
  EXPECT_EQ(runtime.getInstructionCount(), 8);
}

// "test.loop" with argument 1 never ends on its own. The runtime stops it when the count reaches
// exactly one million, returning undefined with the instruction-limit error.
TEST(GWLPRuntimeTest, ForeverLoopStopsAfterExactlyOneMillionEvaluationsAndTheNextRunWorks) {
  RegisterTestCommands();
  GWLPRuntime runtime;
  runtime.resetInstructionCount();
  platform::Error error;
  GWLPValueRef result = GWLPEvaluator::evaluateStatement(Stmt("test.loop", {Num(1)}), runtime.getRunScope(), &error);
  EXPECT_TRUE(result->isUndefined());
  EXPECT_EQ(error, GWLPRuntimeError(kGWLPErrorInstructionLimit));
  EXPECT_EQ(runtime.getInstructionCount(), 1000000);
  // Every further evaluation of that run fails at once.
  platform::Error again;
  GWLPEvaluator::evaluateStatement(Num(1), runtime.getRunScope(), &again);
  EXPECT_EQ(again, GWLPRuntimeError(kGWLPErrorInstructionLimit));

  // Resetting the count is what lets the same runtime run again, and the next literal costs 1.
  runtime.resetInstructionCount();
  platform::Error next;
  EXPECT_EQ(Describe(GWLPEvaluator::evaluateStatement(Str("fine"), runtime.getRunScope(), &next)), "\"fine\"");
  EXPECT_FALSE(GWLPFailed(next));
  EXPECT_EQ(runtime.getInstructionCount(), 1);
}

// Unbounded recursion through a script function must end with the resource-limit error instead of
// exhausting the native stack.
TEST(GWLPRuntimeTest, DeepRecursionFailsCleanlyAndTheRuntimeStaysUsable) {
  RegisterTestCommands();
  GWLPRuntime runtime;
  platform::Error error;
  // function f() { f(); } f();
  runtime.executeStatements(
      {StmtEntity("test.function", {StrEntity("f"), StrEntity(""), StmtEntity("f")}), StmtEntity("f")}, &error);
  EXPECT_EQ(error, GWLPRuntimeError(kGWLPErrorResourceLimit));

  // Deeply nested statements built in memory hit the evaluation bound too.
  GWLPValueRef nested = Num(1);
  // kGWLPMaxEvaluationDepth + 10 nested blocks go ten levels past the evaluation bound.
  for (int i = 0; i < kGWLPMaxEvaluationDepth + 10; ++i) nested = Stmt("test.block", {nested});
  platform::Error deep;
  GWLPEvaluator::evaluateStatement(nested, runtime.getRunScope(), &deep);
  EXPECT_EQ(deep, GWLPRuntimeError(kGWLPErrorResourceLimit));

  // After both failures the runtime must accept new work. g returns its parameter, so g(3) gives 3
  // with no error.
  runtime.resetInstructionCount();
  platform::Error next;
  // function g(n) { return n; } g(3);
  GWLPValueRef result = runtime.executeStatements(
      {StmtEntity("test.function", {StrEntity("g"), StrEntity("n"),
                                    StmtEntity("test.return", {StmtEntity("test.get", {StrEntity("n")})})}),
       StmtEntity("g", {NumEntity(3)})},
      &next);
  EXPECT_FALSE(GWLPFailed(next)) << next.toString();
  EXPECT_EQ(Describe(result), "3");
}

// Entities are converted and run one after another in the global scope. The result is the value of
// the last statement that ran.
TEST(GWLPRuntimeTest, TopLevelStatementsRunInTheGlobalScopeAndStopAtTheFirstFailure) {
  RegisterTestCommands();
  GWLPRuntime runtime;
  platform::Error error;
  GWLPValueRef result =
      runtime.executeStatements({StmtEntity("test.declare", {StrEntity("a"), NumEntity(1)}), StmtEntity("test.break"),
                                 StmtEntity("test.declare", {StrEntity("b"), NumEntity(2)})},
                                &error);
  // A control value does not stop the top-level list.
  EXPECT_TRUE(runtime.globalScope()->hasName("b"));
  // The final declaration's value, 2, is the list's result.
  EXPECT_EQ(Describe(result), "2");

  // Kind 9 is unknown, so converting the second entity fails. The first entity has already run and
  // declared "c", and the third never runs.
  GWLPRuntimeEntity bad;
  bad.kind = 9;
  result = runtime.executeStatements({StmtEntity("test.declare", {StrEntity("c"), NumEntity(1)}), bad,
                                      StmtEntity("test.declare", {StrEntity("d"), NumEntity(2)})},
                                     &error);
  EXPECT_TRUE(result->isUndefined());
  EXPECT_EQ(error, GWLPRuntimeError(kGWLPErrorUnknownEntityKind));
  EXPECT_TRUE(runtime.globalScope()->hasName("c"));
  EXPECT_FALSE(runtime.globalScope()->hasName("d"));
}

}  // namespace
