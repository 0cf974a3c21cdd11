/*
 * Implements the methods that scripts can call on an array value. A table from method name to
 * handler is built once in a process-wide evaluator. `evaluateCommand` looks up the name,
 * evaluates the argument expressions in the scope, and passes the resulting values, the array and
 * the scope to the handler. Handlers check argument counts and types and charge native work to the
 * scope's object manager before they copy or scan. They report failures through the error
 * out-parameter, mostly returning undefined. The callback methods (every, some, filter, forEach,
 * map) share `callbackWalk`, and reduce and reduceRight share `fold`. Mutating methods change the
 * array in place through GWLPArrayValue; the others build a new array through GWLPObjectManager.
 */
#include "analytics/audiences/interpreter/GWLPArrayCommandEvaluator.h"

#include <algorithm>
#include <cmath>

#include "analytics/audiences/interpreter/GWLPArguments.h"
#include "analytics/audiences/interpreter/GWLPArrayValue.h"
#include "analytics/audiences/interpreter/GWLPBooleanValue.h"
#include "analytics/audiences/interpreter/GWLPErrors.h"
#include "analytics/audiences/interpreter/GWLPFunctionValue.h"
#include "analytics/audiences/interpreter/GWLPNumberValue.h"
#include "analytics/audiences/interpreter/GWLPObjectManager.h"
#include "analytics/audiences/interpreter/GWLPScope.h"
#include "analytics/audiences/interpreter/GWLPStringValue.h"
#include "analytics/audiences/interpreter/GWLPUndefinedValue.h"
#include "analytics/audiences/interpreter/GWLPValueOperations.h"

namespace {

using ArrayRef = std::shared_ptr<GWLPArrayValue>;
using FunctionRef = std::shared_ptr<GWLPFunctionValue>;

GWLPValueRef number(double value) { return GWLPNumberValue::make(value); }

// Charges `steps` of native work to the run of `scope`.
bool chargeWork(const GWLPScopeRef& scope, size_t steps, platform::Error* error) {
  // Without a scope, or with a scope that has no object manager, nothing is charged and the step
  // succeeds. Otherwise the manager decides, and it may set the error.
  auto manager = scope ? scope->objectManager() : nullptr;
  return !manager || manager->chargeWork(steps, error);
}

// The integer of an argument: GWLPToInteger of its number value.
std::optional<double> integerArgument(const GWLPValueRef& value, GWLPErrorOut& out) {
  double number = value->doubleValueOrError(out);
  // Answers nullopt only when the value cannot be read as a number; that failure is already
  // recorded in `out`.
  if (out.failed()) return std::nullopt;
  return GWLPToInteger(number);
}

// A position counted from the end when negative, clamped to [low, count].
size_t clampedPosition(double position, double low, size_t count) {
  double n = static_cast<double>(count);
  // Worked cases with count 5 and low 0: -2 becomes 3; -9 becomes -4 and is clamped to 0; 7 is
  // clamped to 5. Positions come from `integerArgument`, so the cast drops no fraction.
  if (position < 0) position += n;
  position = std::clamp(position, low, n);
  return static_cast<size_t>(position);
}

// The single function argument of a callback method (error 9, then 10).
FunctionRef callbackOf(const GWLPValueList& values, GWLPErrorOut& out) {
  // Exactly one argument is required, and it must be a function.
  if (!GWLPCheckArgumentCount(values, 1, out)) return nullptr;
  if (!values[0]->isFunction()) {
    out.fail(kGWLPErrorArgumentType);
    return nullptr;
  }
  return std::static_pointer_cast<GWLPFunctionValue>(values[0]);
}

// Calls `function` on (element, index, array) for each present element below
// the count read at the start; `step` answers false to stop. Presence is
// checked again before every call, so a callback that shrinks the array
// only shortens the walk.
template <typename Step>
bool callbackWalk(const ArrayRef& array, const FunctionRef& function, const GWLPScopeRef& scope, GWLPErrorOut& out,
                  Step step) {
  // The count is read once, so elements that a callback appends are never visited.
  const size_t count = array->count();
  for (size_t i = 0; i < count; ++i) {
    GWLPValueRef index = number(static_cast<double>(i));
    bool present = array->hasProperty(*index, out);
    if (out.failed()) return false;
    if (!present) continue;
    GWLPValueRef element = array->valueForProperty(*index, out);
    if (out.failed()) return false;
    // Each call gets the element, its index as a number value, and the array itself.
    GWLPValueRef result = function->invokeWithArguments({element, index, array}, scope, out);
    if (out.failed()) return false;
    // A false answer from `step` stops the walk but still counts as success. Callers tell a
    // failure apart through `out`.
    if (!step(element, i, result)) break;
  }
  return true;
}

// Shared by reduce (forward) and reduceRight (backward). It accepts one or two arguments, and the
// first must be a function.
GWLPValueRef fold(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope,
                  platform::Error* error, bool forward) {
  GWLPErrorOut out(error);
  if (!GWLPCheckMinimumArgumentCount(values, 1, out) || !GWLPCheckMaximumArgumentCount(values, 2, out)) {
    return GWLPUndefined();
  }
  if (!values[0]->isFunction()) {
    out.fail(kGWLPErrorArgumentType);
    return GWLPUndefined();
  }
  auto function = std::static_pointer_cast<GWLPFunctionValue>(values[0]);
  GWLPValueRef accumulator;
  // With no initial value, the accumulator stays null until the first present element fills it.
  // For example, reduce on [1, hole, 3] sets acc = 1, skips index 1, then calls f(1, 3, 2, array).
  if (values.size() == 2) {
    // A control value is rejected as the initial value. Any other value, undefined included, is
    // accepted; for an empty array it is returned unchanged.
    if (values[1]->isControl()) {
      out.fail(kGWLPErrorArgumentType);
      return GWLPUndefined();
    }
    accumulator = values[1];
  }
  const size_t count = array->count();
  for (size_t step = 0; step < count; ++step) {
    // Backward order with count 3 visits indices 2, 1 and 0.
    size_t i = forward ? step : count - 1 - step;
    GWLPValueRef index = number(static_cast<double>(i));
    bool present = array->hasProperty(*index, out);
    if (out.failed()) return GWLPUndefined();
    if (!present) continue;
    GWLPValueRef element = array->valueForProperty(*index, out);
    if (out.failed()) return GWLPUndefined();
    if (!accumulator) {
      accumulator = element;
      continue;
    }
    accumulator = function->invokeWithArguments({accumulator, element, index, array}, scope, out);
    if (out.failed()) return GWLPUndefined();
  }
  // The accumulator is still null only when there was no initial value and no present element, for
  // example [] or an array made only of holes.
  if (!accumulator) {
    out.fail(kGWLPErrorReduceOfEmptyArray);
    return GWLPUndefined();
  }
  return accumulator;
}

GWLPValueRef concatMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope,
                          platform::Error* error) {
  GWLPErrorOut out(error);
  // Concatenation builds a local copy, so the receiving array itself is never changed.
  GWLPArrayValue result(array->elements());
  for (const auto& value : values) {
    if (!result.concat(value, out)) return GWLPUndefined();
  }
  // Work is charged on the final length, after all arguments are appended and before the managed
  // array is made.
  if (!chargeWork(scope, result.count(), out)) return GWLPUndefined();
  auto made = GWLPObjectManager::arrayValueWithArray(result.takeElements(), scope, out);
  return made ? GWLPValueRef(made) : GWLPUndefined();
}

GWLPValueRef everyMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope,
                         platform::Error* error) {
  GWLPErrorOut out(error);
  FunctionRef function = callbackOf(values, out);
  if (!function) return GWLPUndefined();
  bool all = true;
  // Stops at the first falsy result. An empty array answers true, and a failed truth conversion
  // stops the walk and yields undefined.
  callbackWalk(array, function, scope, out, [&](const GWLPValueRef&, size_t, const GWLPValueRef& result) {
    bool truth = result->booleanValueOrError(out);
    if (out.failed()) return false;
    if (!truth) all = false;
    return truth;
  });
  if (out.failed()) return GWLPUndefined();
  return GWLPBooleanValue::booleanValueWithBool(all);
}

GWLPValueRef someMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope,
                        platform::Error* error) {
  GWLPErrorOut out(error);
  FunctionRef function = callbackOf(values, out);
  if (!function) return GWLPUndefined();
  bool any = false;
  // Stops at the first truthy result; an empty array answers false.
  callbackWalk(array, function, scope, out, [&](const GWLPValueRef&, size_t, const GWLPValueRef& result) {
    bool truth = result->booleanValueOrError(out);
    if (out.failed()) return false;
    if (truth) any = true;
    return !truth;
  });
  if (out.failed()) return GWLPUndefined();
  return GWLPBooleanValue::booleanValueWithBool(any);
}

GWLPValueRef filterMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope,
                          platform::Error* error) {
  GWLPErrorOut out(error);
  FunctionRef function = callbackOf(values, out);
  if (!function) return GWLPUndefined();
  GWLPValueList kept;
  callbackWalk(array, function, scope, out, [&](const GWLPValueRef& element, size_t, const GWLPValueRef& result) {
    bool truth = result->booleanValueOrError(out);
    if (out.failed()) return false;
    // The original element is kept, not the callback's result.
    if (truth) kept.push_back(element);
    return true;
  });
  if (out.failed()) return GWLPUndefined();
  auto made = GWLPObjectManager::arrayValueWithArray(std::move(kept), scope, out);
  return made ? GWLPValueRef(made) : GWLPUndefined();
}

GWLPValueRef forEachMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope,
                           platform::Error* error) {
  GWLPErrorOut out(error);
  FunctionRef function = callbackOf(values, out);
  if (!function) return GWLPUndefined();
  // Walk failures stay recorded in `out`; the method returns undefined either way.
  callbackWalk(array, function, scope, out, [](const GWLPValueRef&, size_t, const GWLPValueRef&) { return true; });
  return GWLPUndefined();
}

GWLPValueRef mapMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope,
                       platform::Error* error) {
  GWLPErrorOut out(error);
  FunctionRef function = callbackOf(values, out);
  if (!function) return GWLPUndefined();
  // The result starts empty, and each mapped value goes to its source index. For [a, hole, c],
  // writing index 2 grows the result to 3 slots and leaves slot 1 unset. A false answer from
  // `setValue` stops the walk.
  auto result = GWLPObjectManager::arrayValueWithScope(scope);
  callbackWalk(array, function, scope, out, [&](const GWLPValueRef&, size_t i, const GWLPValueRef& mapped) {
    return result->setValue(mapped, *number(static_cast<double>(i)), out);
  });
  if (out.failed()) return GWLPUndefined();
  return result;
}

GWLPValueRef hasOwnPropertyMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef&,
                                  platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckArgumentCount(values, 1, out)) return GWLPUndefined();
  // The argument is converted to text first, so a conversion failure is reported even for index
  // keys.
  std::string name = values[0]->stringValueOrError(out);
  if (out.failed()) return GWLPUndefined();
  // "length" always counts as an own property. Any other name answers true only for a present slot
  // or a named property.
  if (name == "length") return GWLPBooleanValue::booleanValueWithBool(true);
  bool has = array->hasProperty(*values[0], out);
  if (out.failed()) return GWLPUndefined();
  return GWLPBooleanValue::booleanValueWithBool(has);
}

GWLPValueRef indexOfMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope,
                           platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckMaximumArgumentCount(values, 2, out)) return GWLPUndefined();
  // Called with no arguments, it searches for undefined.
  GWLPValueRef search = values.empty() ? GWLPUndefined() : values[0];
  const double count = static_cast<double>(array->count());
  double start = 0;
  if (values.size() == 2) {
    auto integer = integerArgument(values[1], out);
    if (!integer) return GWLPUndefined();
    start = *integer;
  }
  // A start at or past the end answers -1 before any work is charged. A negative start counts from
  // the end: -2 with count 5 gives 3, and -9 gives 0.
  if (start >= count) return number(-1);
  if (start < 0) start = std::max(start + count, 0.0);
  // The whole count is charged, whatever the start.
  if (!chargeWork(scope, array->count(), out)) return GWLPUndefined();
  int64_t index = array->indexOfValue(*search, static_cast<size_t>(start), out);
  if (out.failed()) return GWLPUndefined();
  return number(static_cast<double>(index));
}

GWLPValueRef lastIndexOfMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope,
                               platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckMaximumArgumentCount(values, 2, out)) return GWLPUndefined();
  GWLPValueRef search = values.empty() ? GWLPUndefined() : values[0];
  const double count = static_cast<double>(array->count());
  // The default start is the last index. An explicit NaN keeps that default.
  double start = count - 1;
  if (values.size() == 2) {
    double raw = values[1]->doubleValueOrError(out);
    if (out.failed()) return GWLPUndefined();
    if (!std::isnan(raw)) start = GWLPToInteger(raw);
  }
  // Worked cases with count 5: -2 gives 3; -7 gives -2, which answers -1; 9 is clamped to 4. An
  // empty array starts at -1 and answers -1.
  if (start < 0) start += count;
  if (start < 0) return number(-1);
  start = std::min(start, count - 1);
  if (!chargeWork(scope, array->count(), out)) return GWLPUndefined();
  int64_t index = array->lastIndexOfValue(*search, static_cast<int64_t>(start), out);
  if (out.failed()) return GWLPUndefined();
  return number(static_cast<double>(index));
}

GWLPValueRef joinMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef&,
                        platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckMaximumArgumentCount(values, 1, out)) return GWLPUndefined();
  std::string separator = ",";
  if (values.size() == 1) {
    // Undefined or null as the separator joins with nothing between elements; with no argument,
    // "," is used.
    if (values[0]->isUndefined() || values[0]->isNull()) {
      separator.clear();
    } else {
      separator = values[0]->stringValueOrError(out);
      if (out.failed()) return GWLPUndefined();
    }
  }
  std::string text = array->stringValueWithSeparator(separator, out);
  if (out.failed()) return GWLPUndefined();
  return GWLPStringValue::make(std::move(text));
}

GWLPValueRef popMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef&,
                       platform::Error* error) {
  // No work is charged: removing the last slot shifts nothing.
  if (!GWLPCheckArgumentCount(values, 0, error)) return GWLPUndefined();
  return array->removeLastElement();
}

GWLPValueRef shiftMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope,
                         platform::Error* error) {
  GWLPErrorOut out(error);
  // Removing the first element moves every remaining slot, so the whole count is charged.
  if (!GWLPCheckArgumentCount(values, 0, out) || !chargeWork(scope, array->count(), out)) return GWLPUndefined();
  return array->removeFirstElement();
}

GWLPValueRef pushMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef&,
                        platform::Error* error) {
  GWLPErrorOut out(error);
  // Any number of arguments is accepted. The new length is answered; if reservation fails, the
  // array is unchanged and undefined is returned.
  size_t count = array->appendElements(values, out);
  if (out.failed()) return GWLPUndefined();
  return number(static_cast<double>(count));
}

GWLPValueRef unshiftMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope,
                           platform::Error* error) {
  GWLPErrorOut out(error);
  // Prepending moves every existing slot and adds the new ones, so both are charged.
  if (!chargeWork(scope, array->count() + values.size(), out)) return GWLPUndefined();
  size_t count = array->prependElements(values, out);
  if (out.failed()) return GWLPUndefined();
  return number(static_cast<double>(count));
}

GWLPValueRef reverseMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope,
                           platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckArgumentCount(values, 0, out) || !chargeWork(scope, array->count(), out)) return GWLPUndefined();
  // Reverses in place and returns the same array.
  array->reverse();
  return array;
}

GWLPValueRef sliceMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope,
                         platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckMaximumArgumentCount(values, 2, out)) return GWLPUndefined();
  const size_t count = array->count();
  size_t start = 0;
  size_t end = count;
  if (!values.empty()) {
    auto integer = integerArgument(values[0], out);
    if (!integer) return GWLPUndefined();
    // The end is clamped to no less than the start, so `end - start` never underflows. With count
    // 5, slice(-3, -1) gives start 2 and end 4 (two elements); slice(3, 1) gives end 3 and an
    // empty result.
    start = clampedPosition(*integer, 0, count);
  }
  if (values.size() == 2) {
    auto integer = integerArgument(values[1], out);
    if (!integer) return GWLPUndefined();
    end = clampedPosition(*integer, static_cast<double>(start), count);
  }
  if (!chargeWork(scope, end - start, out)) return GWLPUndefined();
  auto made = GWLPObjectManager::subarrayWithArray(*array, start, end - start, scope, out);
  return made ? GWLPValueRef(made) : GWLPUndefined();
}

GWLPValueRef sortMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope,
                        platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckMaximumArgumentCount(values, 1, out)) return GWLPUndefined();
  // Fewer than two elements returns at once, before the comparator's type is checked.
  if (array->count() < 2) return array;
  FunctionRef function;
  if (!values.empty()) {
    // A non-function comparator records an error but still returns the unsorted array.
    if (!values[0]->isFunction()) {
      out.fail(kGWLPErrorArgumentType);
      return array;
    }
    function = std::static_pointer_cast<GWLPFunctionValue>(values[0]);
  }
  // A null function means sorting by the elements' text.
  array->sortUsingFunctionValue(function, scope, out);
  return array;
}

GWLPValueRef spliceMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope,
                          platform::Error* error) {
  GWLPErrorOut out(error);
  // With no arguments, the array is untouched and a new empty array is returned.
  if (values.empty()) return GWLPObjectManager::arrayValueWithScope(scope);
  const size_t count = array->count();
  auto startInteger = integerArgument(values[0], out);
  if (!startInteger) return GWLPUndefined();
  size_t start = clampedPosition(*startInteger, 0, count);
  // With count 5, splice(1, 10, x) clamps deleteCount to 4, removes four elements, leaves [a0, x],
  // and returns the removed four.
  size_t deleteCount = count - start;
  if (values.size() >= 2) {
    auto integer = integerArgument(values[1], out);
    if (!integer) return GWLPUndefined();
    deleteCount = static_cast<size_t>(std::clamp(*integer, 0.0, static_cast<double>(count - start)));
  }
  GWLPValueList inserted;
  if (values.size() > 2) inserted.assign(values.begin() + 2, values.end());
  // All existing slots plus the inserted ones are charged, because the tail moves.
  if (!chargeWork(scope, count + inserted.size(), out)) return GWLPUndefined();
  GWLPValueList removed = array->spliceFrom(start, deleteCount, inserted, out);
  if (out.failed()) return GWLPUndefined();
  auto made = GWLPObjectManager::arrayValueWithArray(std::move(removed), scope, out);
  return made ? GWLPValueRef(made) : GWLPUndefined();
}

GWLPValueRef toStringMethod(const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef&,
                            platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckArgumentCount(values, 0, out)) return GWLPUndefined();
  // Produces the same text as join with ",".
  std::string text = array->stringValueOrError(out);
  if (out.failed()) return GWLPUndefined();
  return GWLPStringValue::make(std::move(text));
}

}  // namespace

GWLPArrayCommandEvaluator::GWLPArrayCommandEvaluator() {
  // The table is built once and only read afterwards. reduce and reduceRight differ only in the
  // direction flag passed to `fold`.
  handlers_ = {
      {"concat", concatMethod},
      {"every", everyMethod},
      {"filter", filterMethod},
      {"forEach", forEachMethod},
      {"hasOwnProperty", hasOwnPropertyMethod},
      {"indexOf", indexOfMethod},
      {"join", joinMethod},
      {"lastIndexOf", lastIndexOfMethod},
      {"map", mapMethod},
      {"pop", popMethod},
      {"push", pushMethod},
      {"reduce",
       [](const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope, platform::Error* error) {
         return fold(array, values, scope, error, true);
       }},
      {"reduceRight",
       [](const ArrayRef& array, const GWLPValueList& values, const GWLPScopeRef& scope, platform::Error* error) {
         return fold(array, values, scope, error, false);
       }},
      {"reverse", reverseMethod},
      {"shift", shiftMethod},
      {"slice", sliceMethod},
      {"some", someMethod},
      {"sort", sortMethod},
      {"splice", spliceMethod},
      {"toString", toStringMethod},
      {"unshift", unshiftMethod},
  };
}

GWLPArrayCommandEvaluator& GWLPArrayCommandEvaluator::sharedInstance() {
  // Created on the first call (a function-local static, initialized once) and never destroyed.
  static GWLPArrayCommandEvaluator* instance = new GWLPArrayCommandEvaluator();
  return *instance;
}

GWLPValueRef GWLPArrayCommandEvaluator::evaluateCommand(const std::string& name,
                                                        const std::shared_ptr<GWLPArrayValue>& array,
                                                        const GWLPValueList& arguments, const GWLPScopeRef& scope,
                                                        platform::Error* error) {
  GWLPErrorOut out(error);
  // An unknown name fails before the arguments are evaluated, so their expressions never run.
  auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    out.fail(kGWLPErrorNoSuchMethod);
    return GWLPUndefined();
  }
  // Arguments are evaluated in the caller's scope. If any evaluation fails, the handler is not
  // called.
  GWLPValueList values = GWLPEvaluateArguments(arguments, scope, out);
  if (out.failed()) return GWLPUndefined();
  return it->second(array, values, scope, out);
}
