/*
 * Registers the interpreter's math commands on a handler-based evaluator that receives values, not
 * expressions. Each command is a free function that checks its argument count, reads its operands
 * left to right, and returns a new number value, or undefined with the error set. Subtract,
 * multiply, divide and modulo share one template and differ only in the double operation they
 * apply. Add first looks at the operand kinds, so string-like operands are joined as text under
 * the run's text budget. FirstOfTwo and Identity return one of their arguments unchanged.
 */
#include "analytics/audiences/interpreter/GWLPMathCommandEvaluator.h"

#include <cmath>

#include "analytics/audiences/interpreter/GWLPArguments.h"
#include "analytics/audiences/interpreter/GWLPErrors.h"
#include "analytics/audiences/interpreter/GWLPNumberValue.h"
#include "analytics/audiences/interpreter/GWLPObjectManager.h"
#include "analytics/audiences/interpreter/GWLPStringValue.h"
#include "analytics/audiences/interpreter/GWLPUndefinedValue.h"
#include "analytics/audiences/interpreter/GWLPValueOperations.h"

namespace {

// A command over the number values of two operands, read in order.
template <double (*Operation)(double, double)>
GWLPValueRef arithmetic(GWLPValueSpan values, const GWLPScopeRef&, platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckArgumentCount(values, 2, out)) return GWLPUndefined();
  double left = values[0]->doubleValueOrError(out);
  // The right operand is read only after the left one succeeded, so when both fail, the error
  // reported is the left one's.
  if (out.failed()) return GWLPUndefined();
  double right = values[1]->doubleValueOrError(out);
  if (out.failed()) return GWLPUndefined();
  return GWLPNumberValue::make(Operation(left, right));
}

double subtract(double a, double b) { return a - b; }
double multiply(double a, double b) { return a * b; }
// Plain IEEE division raises no error: 1/0 gives infinity and 0/0 gives NaN.
double divide(double a, double b) { return a / b; }
// fmod is the remainder of the truncated quotient: the dividend's sign, NaN
// for a zero divisor or an infinite dividend, the dividend itself for an
// infinite divisor.
double modulo(double a, double b) { return std::fmod(a, b); }

GWLPValueRef negate(GWLPValueSpan values, const GWLPScopeRef&, platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckArgumentCount(values, 1, out)) return GWLPUndefined();
  double value = values[0]->doubleValueOrError(out);
  if (out.failed()) return GWLPUndefined();
  // Negating 0 gives -0, and negating NaN gives NaN.
  return GWLPNumberValue::make(-value);
}

GWLPValueRef firstOfTwo(GWLPValueSpan values, const GWLPScopeRef&, platform::Error* error) {
  if (!GWLPCheckArgumentCount(values, 2, error)) return GWLPUndefined();
  // Returns the first value object itself once exactly two values are present; the second is only
  // counted.
  return values[0];
}

GWLPValueRef identity(GWLPValueSpan values, const GWLPScopeRef&, platform::Error* error) {
  if (!GWLPCheckArgumentCount(values, 1, error)) return GWLPUndefined();
  return values[0];
}

// Texts when either operand is string-like, else the IEEE sum.
GWLPValueRef add(GWLPValueSpan values, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckArgumentCount(values, 2, out)) return GWLPUndefined();
  // One string-like operand is enough, so a number next to a text is turned into text and joined,
  // not summed.
  if (GWLPIsStringLike(*values[0]) || GWLPIsStringLike(*values[1])) {
    std::string text = values[0]->stringValueOrError(out);
    if (out.failed()) return GWLPUndefined();
    std::string second = values[1]->stringValueOrError(out);
    if (out.failed()) return GWLPUndefined();
    // The joined size is admitted against the scope's text budget before the append, so an
    // over-long result fails without being built.
    if (!GWLPReserveText(scope, text.size() + second.size(), out)) return GWLPUndefined();
    text += second;
    return GWLPStringValue::make(std::move(text));
  }
  double left = values[0]->doubleValueOrError(out);
  if (out.failed()) return GWLPUndefined();
  double right = values[1]->doubleValueOrError(out);
  if (out.failed()) return GWLPUndefined();
  return GWLPNumberValue::make(left + right);
}

}  // namespace

GWLPMathCommandEvaluator::GWLPMathCommandEvaluator()
    : GWLPHandlerCommandEvaluator(GWLPCommandEvaluatorKind::Math, GWLPArgumentStyle::Values) {
  // Add gets its own handler for the text case; the four other binary operations are instances of
  // the arithmetic template.
  setHandler(GWLPCommand::Add, add);
  setHandler(GWLPCommand::Subtract, arithmetic<subtract>);
  setHandler(GWLPCommand::Multiply, arithmetic<multiply>);
  setHandler(GWLPCommand::Divide, arithmetic<divide>);
  setHandler(GWLPCommand::Modulo, arithmetic<modulo>);
  setHandler(GWLPCommand::Negate, negate);
  setHandler(GWLPCommand::FirstOfTwo, firstOfTwo);
  setHandler(GWLPCommand::Identity, identity);
}
