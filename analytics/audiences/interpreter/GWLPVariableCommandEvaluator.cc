/*
 * Evaluates the script's variable, property, literal and typeof commands. The constructor binds
 * each command to one handler function. Every handler receives the already-evaluated argument
 * values, the current scope and an optional error. On failure a handler answers undefined and
 * reports the reason through GWLPErrorOut. Handlers that add names to a scope or object first
 * reserve room for the name's length, so any failure happens before anything is stored.
 */
#include "analytics/audiences/interpreter/GWLPVariableCommandEvaluator.h"

#include <map>

#include "analytics/audiences/interpreter/GWLPArguments.h"
#include "analytics/audiences/interpreter/GWLPArrayValue.h"
#include "analytics/audiences/interpreter/GWLPErrors.h"
#include "analytics/audiences/interpreter/GWLPFunctionValue.h"
#include "analytics/audiences/interpreter/GWLPMapValue.h"
#include "analytics/audiences/interpreter/GWLPNullValue.h"
#include "analytics/audiences/interpreter/GWLPNumberValue.h"
#include "analytics/audiences/interpreter/GWLPObjectManager.h"
#include "analytics/audiences/interpreter/GWLPScope.h"
#include "analytics/audiences/interpreter/GWLPStringValue.h"
#include "analytics/audiences/interpreter/GWLPUndefinedValue.h"
#include "analytics/audiences/interpreter/GWLPValueOperations.h"
#include "platform/text/Utf8.h"

namespace {

// The text of a name value, which must be a text value (error 10).
const std::string* nameOf(const GWLPValueRef& value, GWLPErrorOut& out) {
  if (!value->isString()) {
    out.fail(kGWLPErrorArgumentType);
    return nullptr;
  }
  return &static_cast<const GWLPStringValue&>(*value).value();
}

// The property name of a key: a text key's own text (not copied), else its
// text value in `storage`; none on a conversion failure.
const std::string* propertyName(const GWLPValueRef& key, std::string& storage, GWLPErrorOut& out) {
  // A text key is used in place. Any other key, such as the number 3, is converted into `storage`,
  // so the returned pointer is valid only while `storage` lives.
  if (key->isString()) return &static_cast<const GWLPStringValue&>(*key).value();
  storage = key->stringValueOrError(out);
  return out.failed() ? nullptr : &storage;
}

GWLPValueRef assign(GWLPValueSpan values, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  // Assignment takes a name and a value, and it never creates a binding: the name must already be
  // declared in the scope. It answers the assigned value, so an assignment can be used inside a
  // larger expression.
  if (!GWLPCheckArgumentCount(values, 2, out)) return GWLPUndefined();
  const std::string* name = nameOf(values[0], out);
  if (!name) return GWLPUndefined();
  if (!scope->hasName(*name)) {
    out.fail(kGWLPErrorUndeclaredAssignment);
    return GWLPUndefined();
  }
  scope->setValue(values[1], *name);
  return values[1];
}

GWLPValueRef declareVariables(GWLPValueSpan values, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  // Each value is one name, declared as undefined. If a name fails partway through, the names
  // already declared before it stay in the scope.
  for (const auto& value : values) {
    const std::string* name = nameOf(value, out);
    if (!name || !GWLPReserveProperty(scope, name->size(), out)) return GWLPUndefined();
    scope->addValue(GWLPUndefined(), *name);
  }
  return GWLPUndefined();
}

GWLPValueRef declareConstants(GWLPValueSpan values, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  // Values come in name/value pairs. An odd count, such as 3, fails before any constant is added.
  if (values.size() % 2 != 0) {
    out.fail(kGWLPErrorArgumentCount);
    return GWLPUndefined();
  }
  for (size_t i = 0; i < values.size(); i += 2) {
    const std::string* name = nameOf(values[i], out);
    if (!name || !GWLPReserveProperty(scope, name->size(), out)) return GWLPUndefined();
    scope->addImmutableValue(values[i + 1], *name);
  }
  return GWLPUndefined();
}


// A text's "length" in UTF-16 units, or the one unit at an index below it.
GWLPValueRef stringProperty(const std::string& text, const GWLPValueRef& key, GWLPErrorOut& out) {
  // The key is converted to text only to test for "length". The index is then read from the key
  // itself. For example, "héllo" is 6 bytes but has a length of 5, and index 1 answers "é".
  std::string name = key->stringValueOrError(out);
  if (out.failed()) return GWLPUndefined();
  if (name == "length") return GWLPNumberValue::make(double(platform::utf8::utf16Length(text)));
  auto index = GWLPArrayIndexFromValue(*key);
  if (!index) return GWLPUndefined();
  std::u16string units = platform::utf8::toUtf16(text);
  // An index at or past the end answers undefined without an error. For example, index 3 on "abc"
  // does this.
  if (*index >= units.size()) return GWLPUndefined();
  return GWLPStringValue::make(platform::utf8::fromUtf16(std::u16string_view(units).substr(*index, 1)));
}

GWLPValueRef getProperty(GWLPValueSpan values, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckArgumentCount(values, 2, out)) return GWLPUndefined();
  const GWLPValueRef& object = values[0];
  const GWLPValueRef& key = values[1];
  // Kinds other than the four handled here, such as numbers, null and undefined, answer undefined
  // without an error. This differs from setProperty, which refuses null and undefined.
  switch (object->valueKind()) {
    case GWLPValueKind::Array:
      return static_cast<const GWLPArrayValue&>(*object).valueForProperty(*key, out);
    case GWLPValueKind::Map:
    case GWLPValueKind::Function: {
      std::string storage;
      const std::string* name = propertyName(key, storage, out);
      if (!name) return GWLPUndefined();
      return object->isMap() ? static_cast<const GWLPMapValue&>(*object).valueForProperty(*name)
                             : static_cast<const GWLPFunctionValue&>(*object).valueForProperty(*name);
    }
    case GWLPValueKind::String: {
      // Counting units reads the whole text: charged to the run's work budget.
      const std::string& text = static_cast<const GWLPStringValue&>(*object).value();
      // The charge is the text's byte size plus one, so even an empty text costs one unit.
      if (!GWLPChargeWork(scope, text.size() + 1, out)) return GWLPUndefined();
      return stringProperty(text, key, out);
    }
    default:
      return GWLPUndefined();
  }
}

GWLPValueRef setProperty(GWLPValueSpan values, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckArgumentCount(values, 3, out)) return GWLPUndefined();
  const GWLPValueRef& object = values[0];
  const GWLPValueRef& value = values[2];
  // Only null and undefined are errors. Numbers, texts and booleans fall through to the end, which
  // answers the value without storing it.
  if (object->isNull() || object->isUndefined()) {
    out.fail(kGWLPErrorPropertyOfNullOrUndefined);
    return GWLPUndefined();
  }
  if (object->isArray()) {
    // The value is the result even when the store fails (the error says why).
    static_cast<GWLPArrayValue&>(*object).setValue(value, *values[1], out);
    return value;
  }
  if (object->isMap() || object->isFunction()) {
    std::string storage;
    const std::string* name = propertyName(values[1], storage, out);
    // Room for the name is reserved before the store. A failed reservation leaves the object
    // unchanged.
    if (!name || !GWLPReserveProperty(scope, name->size(), out)) return GWLPUndefined();
    if (object->isMap()) {
      static_cast<GWLPMapValue&>(*object).setValue(value, *name);
    } else {
      static_cast<GWLPFunctionValue&>(*object).setValue(value, *name);
    }
  }
  return value;
}

GWLPValueRef createArray(GWLPValueSpan values, const GWLPScopeRef& scope, platform::Error* error) {
  // The object manager may refuse the array, for example when a limit is reached. It sets the
  // error itself, and the handler answers undefined.
  auto array = GWLPObjectManager::arrayValueWithArray(GWLPValueList(values.begin(), values.end()), scope, error);
  return array ? GWLPValueRef(array) : GWLPUndefined();
}

GWLPValueRef createObject(GWLPValueSpan values, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  // Keys and values alternate. Keys are converted to text, unlike declaration names, which must
  // already be text. A failure partway through discards the partly built map.
  if (values.size() % 2 != 0) {
    out.fail(kGWLPErrorArgumentCount);
    return GWLPUndefined();
  }
  auto map = GWLPObjectManager::mapValueWithScope(scope);
  for (size_t i = 0; i < values.size(); i += 2) {
    std::string name = values[i]->stringValueOrError(out);
    if (out.failed() || !GWLPReserveProperty(scope, name.size(), out)) return GWLPUndefined();
    map->setValue(values[i + 1], name);
  }
  return map;
}

GWLPValueRef typeOf(GWLPValueSpan values, const GWLPScopeRef&, platform::Error* error) {
  // Kinds missing from the table, such as null, arrays and maps, answer "object". Both the table
  // and the fallback are created once and never freed, like the shared undefined.
  if (!GWLPCheckArgumentCount(values, 1, error)) return GWLPUndefined();
  // Texts never change and compare by their text: each answer is made once.
  static const auto* const answers = new std::map<GWLPValueKind, GWLPValueRef>{
      {GWLPValueKind::Boolean, GWLPStringValue::make("boolean")},
      {GWLPValueKind::Function, GWLPStringValue::make("function")},
      {GWLPValueKind::Number, GWLPStringValue::make("number")},
      {GWLPValueKind::String, GWLPStringValue::make("string")},
      {GWLPValueKind::Undefined, GWLPStringValue::make("undefined")},
  };
  static const auto* const object = new GWLPValueRef(GWLPStringValue::make("object"));
  auto it = answers->find(values[0]->valueKind());
  return it == answers->end() ? *object : it->second;
}

GWLPValueRef undefinedLiteral(GWLPValueSpan, const GWLPScopeRef&, platform::Error*) { return GWLPUndefined(); }

GWLPValueRef nullLiteral(GWLPValueSpan, const GWLPScopeRef&, platform::Error*) {
  return GWLPNullValue::sharedInstance();
}

}  // namespace

// Each command is bound to exactly one handler, and a command that is not listed here gets no
// handler from this evaluator.
GWLPVariableCommandEvaluator::GWLPVariableCommandEvaluator()
    : GWLPHandlerCommandEvaluator(GWLPCommandEvaluatorKind::Variable, GWLPArgumentStyle::Values) {
  setHandler(GWLPCommand::Assign, assign);
  setHandler(GWLPCommand::CreateArray, createArray);
  setHandler(GWLPCommand::CreateObject, createObject);
  setHandler(GWLPCommand::GetVariable, GWLPGetVariable);
  setHandler(GWLPCommand::GetProperty, getProperty);
  setHandler(GWLPCommand::Typeof, typeOf);
  setHandler(GWLPCommand::DeclareVariables, declareVariables);
  setHandler(GWLPCommand::SetProperty, setProperty);
  setHandler(GWLPCommand::UndefinedLiteral, undefinedLiteral);
  setHandler(GWLPCommand::NullLiteral, nullLiteral);
  setHandler(GWLPCommand::DeclareConstants, declareConstants);
}

// This function is defined outside the anonymous namespace, so it can be reached from beyond this
// file. It takes exactly one text name and answers whatever the scope's valueForName gives for
// that name.
GWLPValueRef GWLPGetVariable(GWLPValueSpan values, const GWLPScopeRef& scope, platform::Error* error) {
  GWLPErrorOut out(error);
  if (!GWLPCheckArgumentCount(values, 1, out)) return GWLPUndefined();
  const std::string* name = nameOf(values[0], out);
  return name ? scope->valueForName(*name) : GWLPUndefined();
}
