/*
 * Handlers for the control commands: method calls, blocks, statement lists, break, continue,
 * return, if, the conditional, switch, and function declarations and expressions. Each handler
 * receives its arguments as unevaluated statements, evaluates only what it needs, and reports
 * problems through a GWLPErrorOut that wraps the caller's error. On any failure it answers
 * undefined. Break, continue and return leave a handler as control values, for an enclosing loop,
 * switch or function to act on. The constructor registers every handler under its command.
 */
#include "analytics/audiences/interpreter/GWLPControlCommandEvaluator.h"

#include "analytics/audiences/interpreter/GWLPArguments.h"
#include "analytics/audiences/interpreter/GWLPArrayValue.h"
#include "analytics/audiences/interpreter/GWLPBooleanValue.h"
#include "analytics/audiences/interpreter/GWLPControlValue.h"
#include "analytics/audiences/interpreter/GWLPErrors.h"
#include "analytics/audiences/interpreter/GWLPEvaluator.h"
#include "analytics/audiences/interpreter/GWLPFunctionValue.h"
#include "analytics/audiences/interpreter/GWLPObjectManager.h"
#include "analytics/audiences/interpreter/GWLPScope.h"
#include "analytics/audiences/interpreter/GWLPStringValue.h"
#include "analytics/audiences/interpreter/GWLPUndefinedValue.h"
#include "analytics/audiences/interpreter/GWLPValueOperations.h"

namespace {

// Takes (receiver, method name, argument list). The receiver and name are evaluated here, but the
// argument items go to applyWithName still as statements: GWLPEventNativeFunctions, for one,
// evaluates them itself.
GWLPValueRef callMethod(GWLPValueSpan statements, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckArgumentCount(statements, 3, out)) return GWLPUndefined();
  GWLPValueRef receiver = GWLPEvaluate(statements[0], scope, out);
  if (out.failed()) return GWLPUndefined();
  GWLPValueRef method = GWLPEvaluate(statements[1], scope, out);
  if (out.failed()) return GWLPUndefined();
  GWLPStatementList arguments;
  if (!arguments.evaluate(statements[2], scope, out)) return GWLPUndefined();
  // A name that is not a string, or arguments that are not a list, is an argument-type error,
  // raised only after all three evaluations succeeded.
  if (!method->isString() || !arguments.isList()) {
    out.fail(kGWLPErrorArgumentType);
    return GWLPUndefined();
  }
  const std::string& name = static_cast<const GWLPStringValue&>(*method).value();
  // `receiver` and `method` stay held here while the method runs.
  return receiver->applyWithName(name, arguments.statements(), scope, out);
}

// Declarations made by the statements land in a new child scope, so they are not visible in the
// caller's scope afterwards.
GWLPValueRef block(GWLPValueSpan statements, const GWLPScopeRef& scope, platform::Error* error) {
  return GWLPExecuteStatements(statements, scope->createChildScope(), error);
}

// The statements themselves, unevaluated, become the elements of a new array. When the object
// manager returns no array, the result is undefined.
GWLPValueRef statementList(GWLPValueSpan statements, const GWLPScopeRef& scope, platform::Error* error) {
  auto array = GWLPObjectManager::arrayValueWithArray(GWLPValueList(statements.begin(), statements.end()), scope,
                                                      error);
  return array ? GWLPValueRef(array) : GWLPUndefined();
}

// Unlike block, the single argument is first evaluated to a list, and its statements then run in
// the current scope itself.
GWLPValueRef runStatements(GWLPValueSpan statements, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckArgumentCount(statements, 1, out)) return GWLPUndefined();
  GWLPStatementList list;
  if (!list.evaluateList(statements[0], scope, out)) return GWLPUndefined();
  return GWLPEvaluator::executeStatements(list.statements(), scope, out);
}

// Break and continue take no arguments and return the one shared instance, which is why loops can
// recognise a break by comparing pointers.
template <const GWLPValueRef& (*Value)()>
GWLPValueRef control(GWLPValueSpan statements, const GWLPScopeRef&, platform::Error* error) {
  if (!GWLPCheckArgumentCount(statements, 0, error)) return GWLPUndefined();
  return Value();
}

// Takes zero or one argument. The data is undefined both when there is no argument and when
// evaluating it failed, in which case the error stays set in out.
GWLPValueRef returnCommand(GWLPValueSpan statements, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckMaximumArgumentCount(statements, 1, out)) return GWLPUndefined();
  GWLPValueRef data = statements.empty() ? GWLPUndefined() : GWLPEvaluate(statements[0], scope, out);
  return GWLPControlValue::returnValueWithData(out.failed() ? GWLPUndefined() : data);
}

// Evaluates the items left to right and answers the last value: for (1, 2) the result is 2.
// Requiring at least one item means result is never empty at the end. A break, continue or return
// inside is an argument-type error.
GWLPValueRef expressionList(GWLPValueSpan statements, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckMinimumArgumentCount(statements, 1, out)) return GWLPUndefined();
  GWLPValueRef result;
  for (const auto& statement : statements) {
    result = GWLPEvaluate(statement, scope, out);
    if (out.failed()) return GWLPUndefined();
    if (result->isControl()) {
      out.fail(kGWLPErrorArgumentType);
      return GWLPUndefined();
    }
  }
  return result;
}

// The function of a declaration or expression: (name statement, parameter
// list, body statements...), closing over `scope`.
std::shared_ptr<GWLPFunctionValue> makeFunction(GWLPValueSpan statements, const GWLPScopeRef& scope,
                                                GWLPErrorOut& out) {
  // A function needs at least a name and a parameter list; its body may be empty.
  if (!GWLPCheckMinimumArgumentCount(statements, 2, out)) return nullptr;
  // The name is the first argument itself, never evaluated.
  std::string name = statements[0]->stringValueOrError(out);
  if (out.failed()) return nullptr;
  GWLPStatementList parameters;
  // The parameter list must evaluate to a list, and each entry must convert to a text. The first
  // entry that fails aborts the whole function.
  if (!parameters.evaluateList(statements[1], scope, out)) return nullptr;
  std::vector<std::string> names;
  for (const auto& parameter : parameters.statements()) {
    names.push_back(parameter->stringValueOrError(out));
    if (out.failed()) return nullptr;
  }
  // The body stays unevaluated; it runs only when the function is called, inside a scope derived
  // from the captured `scope`.
  GWLPValueList body(statements.begin() + 2, statements.end());
  return GWLPObjectManager::functionValueWithFunctionName(std::move(name), std::move(names), std::move(body), scope);
}

// Unlike a declaration, an expression binds no name in the scope; only the value is returned.
GWLPValueRef functionExpression(GWLPValueSpan statements, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  auto function = makeFunction(statements, scope, out);
  return function ? GWLPValueRef(function) : GWLPUndefined();
}

GWLPValueRef functionDeclaration(GWLPValueSpan statements, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  auto function = makeFunction(statements, scope, out);
  if (!function) return GWLPUndefined();
  // The function is bound under its own name in the current scope before it is returned, so later
  // statements can call it by name.
  scope->setValue(function, function->functionName());
  return function;
}

// A branch of `if`: a statement list runs in the current scope (so control
// values pass through); any other value is the result itself.
GWLPValueRef runBranch(const GWLPValueRef& statement, const GWLPScopeRef& scope, GWLPErrorOut& out) {
  GWLPStatementList list;
  if (!list.evaluate(statement, scope, out)) return GWLPUndefined();
  if (list.isList()) return GWLPEvaluator::executeStatements(list.statements(), scope, out);
  return list.value();
}

bool conditionOf(const GWLPValueRef& statement, const GWLPScopeRef& scope, GWLPErrorOut& out) {
  GWLPValueRef value = GWLPEvaluate(statement, scope, out);
  if (out.failed()) return false;
  // Most conditions are comparisons, whose booleans are read in place.
  if (value->isBoolean()) return static_cast<const GWLPBooleanValue&>(*value).value();
  // Any other kind of value goes through its own boolean conversion, which may fail and set out.
  return value->booleanValueOrError(out);
}

GWLPValueRef ifCommand(GWLPValueSpan statements, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  // Takes (condition, then-branch, else-branch), where the else-branch may be absent and so may
  // the then-branch.
  if (!GWLPCheckMinimumArgumentCount(statements, 1, out) || !GWLPCheckMaximumArgumentCount(statements, 3, out)) {
    return GWLPUndefined();
  }
  bool condition = conditionOf(statements[0], scope, out);
  if (out.failed()) return GWLPUndefined();
  // True picks argument 1 and false picks argument 2. With only (condition, then), a false
  // condition gives index 2, which equals the size, so the result is undefined and nothing runs.
  size_t branch = condition ? 1 : 2;
  if (branch >= statements.size()) return GWLPUndefined();
  return runBranch(statements[branch], scope, out);
}

// Exactly three arguments; only the chosen operand is evaluated, and its value, control or not, is
// returned unchanged.
GWLPValueRef conditional(GWLPValueSpan statements, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckArgumentCount(statements, 3, out)) return GWLPUndefined();
  bool condition = conditionOf(statements[0], scope, out);
  if (out.failed()) return GWLPUndefined();
  GWLPValueRef value = GWLPEvaluate(statements[condition ? 1 : 2], scope, out);
  return out.failed() ? GWLPUndefined() : value;
}

GWLPValueRef switchCommand(GWLPValueSpan statements, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckArgumentCount(statements, 3, out)) return GWLPUndefined();
  GWLPValueRef discriminant = GWLPEvaluate(statements[0], scope, out);
  if (out.failed()) return GWLPUndefined();
  GWLPStatementList caseList, bodyList;
  // Takes (discriminant, case tests, case bodies); both lists are evaluated. Either one not being
  // a list counts as an argument-count error.
  if (!caseList.evaluate(statements[1], scope, out) || !bodyList.evaluate(statements[2], scope, out)) {
    return GWLPUndefined();
  }
  if (!caseList.isList() || !bodyList.isList()) {
    out.fail(kGWLPErrorArgumentCount);
    return GWLPUndefined();
  }
  const GWLPValueList& cases = caseList.statements();
  const GWLPValueList& bodies = bodyList.statements();
  // A default exists only when there is exactly one more body than cases, and it is the last body.
  // For example, 2 cases and 3 bodies gives the default index 2.
  const bool hasDefault = bodies.size() == cases.size() + 1;

  // Runs one body: answers whether the switch goes on, leaving its result in
  // `result`. A case without a body is a malformed program: error 9.
  GWLPValueRef result = GWLPUndefined();
  auto runBody = [&](size_t i) {
    if (i >= bodies.size()) {
      out.fail(kGWLPErrorArgumentCount);
      return false;
    }
    GWLPValueRef value = GWLPEvaluate(bodies[i], scope, out);
    if (out.failed()) return false;
    if (value->isControl()) {
      // A break ends the switch with undefined. Continue or return becomes the result, so the
      // enclosing loop or function still sees it.
      if (value != GWLPControlValue::breakValue()) result = value;
      return false;
    }
    return true;
  };

  // Cases are tested in order with strict equality until one matches. After that, later bodies run
  // without testing, which is fall-through. Example: a discriminant of 2 with cases [1, 2, 3] runs
  // bodies 1 and 2, then the default, unless one of them yields control.
  bool matched = false;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!matched) {
      GWLPValueRef test = GWLPEvaluate(cases[i], scope, out);
      if (out.failed()) return GWLPUndefined();
      matched = GWLPStrictEquals(*test, *discriminant, out);
      if (out.failed()) return GWLPUndefined();
      if (!matched) continue;
    }
    if (!runBody(i)) return out.failed() ? GWLPUndefined() : result;
  }
  // The default runs both when nothing matched and when a matched case fell through to the end.
  if (hasDefault && !runBody(cases.size())) return out.failed() ? GWLPUndefined() : result;
  // Bodies that finish normally leave no value, so a switch without break, continue or return
  // answers undefined.
  return GWLPUndefined();
}

}  // namespace

// Registered with the Statements argument style, matching handlers that evaluate their own
// arguments.
GWLPControlCommandEvaluator::GWLPControlCommandEvaluator()
    : GWLPHandlerCommandEvaluator(GWLPCommandEvaluatorKind::Control, GWLPArgumentStyle::Statements) {
  setHandler(GWLPCommand::CallMethod, callMethod);
  setHandler(GWLPCommand::Break, control<GWLPControlValue::breakValue>);
  setHandler(GWLPCommand::RunStatements, runStatements);
  setHandler(GWLPCommand::Continue, control<GWLPControlValue::continueValue>);
  setHandler(GWLPCommand::ExpressionList, expressionList);
  setHandler(GWLPCommand::If, ifCommand);
  setHandler(GWLPCommand::Return, returnCommand);
  setHandler(GWLPCommand::Switch, switchCommand);
  setHandler(GWLPCommand::Conditional, conditional);
  setHandler(GWLPCommand::StatementList, statementList);
  setHandler(GWLPCommand::FunctionDeclaration, functionDeclaration);
  setHandler(GWLPCommand::FunctionExpression, functionExpression);
  setHandler(GWLPCommand::Block, block);
}

bool GWLPControlCommandEvaluator::buildsStatementList(GWLPCommand command) const {
  // True only for StatementList, and only while a handler is registered for it.
  return command == GWLPCommand::StatementList && hasHandler(GWLPCommand::StatementList);
}
