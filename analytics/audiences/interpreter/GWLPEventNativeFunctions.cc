/*
 * The native methods of an event object in scripts: reading and changing the name, parameters and
 * timestamp of the context's output event. applyWithName looks the name up in a fixed table of six
 * methods and sends unknown names to the map methods of GWLPMapValue. For a known method, it
 * evaluates the arguments, requires their exact count, and then runs the handler against the
 * shared GWLPEventContext. Reads convert event data into runtime values through the context, and
 * writes change the output event in place.
 */
#include "analytics/audiences/interpreter/GWLPEventNativeFunctions.h"

#include <string_view>

#include "analytics/audiences/interpreter/GWLPErrors.h"
#include "analytics/audiences/interpreter/GWLPEventContext.h"
#include "analytics/audiences/interpreter/GWLPNullValue.h"
#include "analytics/audiences/interpreter/GWLPNumberValue.h"
#include "analytics/audiences/interpreter/GWLPObjectManager.h"
#include "analytics/audiences/interpreter/GWLPRuntimeEntityConverter.h"
#include "analytics/audiences/interpreter/GWLPStringValue.h"
#include "analytics/audiences/interpreter/GWLPUndefinedValue.h"
#include "analytics/audiences/interpreter/GWLPValueOperations.h"

namespace {

using NativeHandler = GWLPEventNativeFunctions::Handler;

GWLPValueRef getEventName(GWLPEventContext& context, GWLPValueSpan, const GWLPScopeRef&, platform::Error*) {
  // The name value comes ready-made from the context rather than being built from the event here.
  return context.outputEventNameValue();
}

GWLPValueRef getParamValue(GWLPEventContext& context, GWLPValueSpan values, const GWLPScopeRef& scope,
                           platform::Error* error) {
  GWLPErrorOut out(error);
  std::string storage;
  // Indexing values[0] relies on applyWithName having checked the count. storage gives GWLPTextOf
  // somewhere to keep a text it has to make.
  const std::string* name = GWLPTextOf(*values[0], storage, out);
  if (!name) return GWLPUndefined();
  const platform::Object* value = context.outputEvent().parameterForName(*name);
  // A parameter the event lacks reads as null, not undefined.
  if (!value) return GWLPNullValue::sharedInstance();
  return context.parameterValue(*name, *value, scope, out);
}

GWLPValueRef getParams(GWLPEventContext& context, GWLPValueSpan, const GWLPScopeRef& scope,
                       platform::Error* error) {
  GWLPErrorOut out(error);
  auto map = GWLPObjectManager::mapValueWithScope(scope);
  // Every parameter is converted into one new map; a single failed conversion discards the map and
  // answers undefined.
  for (const auto& [name, value] : context.outputEvent().parameters()) {
    GWLPValueRef converted = context.parameterValue(name, value, scope, out);
    if (out.failed()) return GWLPUndefined();
    map->setValue(std::move(converted), name);
  }
  return map;
}

GWLPValueRef getTimestamp(GWLPEventContext& context, GWLPValueSpan, const GWLPScopeRef&, platform::Error*) {
  return GWLPNumberValue::make(context.outputEvent().timestamp());
}

GWLPValueRef setEventName(GWLPEventContext& context, GWLPValueSpan values, const GWLPScopeRef&,
                          platform::Error* error) {
  GWLPErrorOut out(error);
  // Undefined and null are refused before conversion, so neither can become an event name through
  // stringValueOrError.
  if (values[0]->isUndefined() || values[0]->isNull()) {
    out.fail(kGWLPErrorArgumentType);
    return GWLPUndefined();
  }
  std::string name = values[0]->stringValueOrError(out);
  if (out.failed()) return GWLPUndefined();
  context.outputEvent().setName(name);
  // Answers the stored name as a text value.
  return GWLPStringValue::make(std::move(name));
}

GWLPValueRef setParamValue(GWLPEventContext& context, GWLPValueSpan values, const GWLPScopeRef& scope,
                           platform::Error* error) {
  GWLPErrorOut out(error);
  std::string storage;
  const std::string* name = GWLPTextOf(*values[0], storage, out);
  if (!name) return GWLPUndefined();
  platform::Object value = GWLPRuntimeEntityConverter::objectFromRuntimeValue(*values[1], out);
  if (out.failed()) return GWLPUndefined();
  // A non-null value is charged to the scope's heap for the name's size and reserved as a native
  // value before it is stored; null is stored with no charge.
  if (!value.isNull() && (!GWLPReserveHeap(scope, name->size(), out) || !GWLPReserveNativeValue(scope, value, out))) {
    return GWLPUndefined();
  }
  context.outputEvent().setParameter(std::move(value), *name);
  // Answers the argument exactly as passed, not the converted object.
  return values[1];
}

// One table row: the script-visible name, the exact argument count, and its handler.
struct NativeMethod {
  std::string_view name;
  size_t argumentCount;
  NativeHandler handler;
};

constexpr NativeMethod kNativeMethods[] = {
    {"getEventName", 0, getEventName}, {"getParamValue", 1, getParamValue}, {"getParams", 0, getParams},
    {"getTimestamp", 0, getTimestamp}, {"setEventName", 1, setEventName},   {"setParamValue", 2, setParamValue},
};

const NativeMethod* methodNamed(const std::string& name) {
  for (const NativeMethod& method : kNativeMethods) {
    // A linear search by GWLPSameName over the six rows; the first row that matches wins.
    if (GWLPSameName(method.name, name)) return &method;
  }
  return nullptr;
}

}  // namespace

GWLPValueRef GWLPEventNativeFunctions::applyWithName(const std::string& name, const GWLPValueList& arguments,
                                                     const GWLPScopeRef& scope, platform::Error* error) {
  const NativeMethod* method = methodNamed(name);
  // Names outside the table fall back to the ordinary map methods.
  if (!method) return GWLPMapValue::applyWithName(name, arguments, scope, error);
  // Evaluating the arguments may drop the last other reference to this
  // object; the method needs only the context, so that is what is held.
  const std::shared_ptr<GWLPEventContext> context = eventContext_;
  GWLPErrorOut out(error);
  GWLPValueBuffer values;
  // The count is checked only after evaluation, so argument side effects happen even when the
  // count is wrong. For example, setParamValue called with one argument evaluates it, fails the
  // check against 2, and answers undefined.
  if (!GWLPEvaluateArgumentsInto(arguments, scope, values, out) ||
      !GWLPCheckArgumentCount(values.span(), method->argumentCount, out)) {
    return GWLPUndefined();
  }
  return method->handler(*context, values.span(), scope, out);
}
