/*
 * Converts between three kinds of value: runtime entities (string, number, boolean and statement
 * nodes) and native platform objects become runtime values, and runtime values become native
 * objects. Entity and native-object conversions recurse with a depth counter and stop with a
 * resource-limit error at their limit. The reverse conversion keeps the containers of the current
 * path in a NativeState, so a map or array reached from itself fails instead of recursing forever.
 * Texts handed to native code go out as numbers when they read as ordinary finite numbers, and
 * otherwise keep their characters.
 */
#include "analytics/audiences/interpreter/GWLPRuntimeEntityConverter.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "analytics/audiences/interpreter/GWLPArrayValue.h"
#include "analytics/audiences/interpreter/GWLPBooleanValue.h"
#include "analytics/audiences/interpreter/GWLPErrors.h"
#include "analytics/audiences/interpreter/GWLPLimits.h"
#include "analytics/audiences/interpreter/GWLPMapValue.h"
#include "analytics/audiences/interpreter/GWLPNullValue.h"
#include "analytics/audiences/interpreter/GWLPNumberValue.h"
#include "analytics/audiences/interpreter/GWLPObjectManager.h"
#include "analytics/audiences/interpreter/GWLPStatementValue.h"
#include "analytics/audiences/interpreter/GWLPStringValue.h"
#include "analytics/audiences/interpreter/GWLPUndefinedValue.h"
#include "analytics/audiences/interpreter/GWLPValueOperations.h"

namespace {

// Declared ahead because statement and entity conversion recurse into each other.
GWLPValueRef convertEntity(const GWLPRuntimeEntity& entity, int depth, platform::Error* error);

GWLPValueRef convertStatement(const GWLPRuntimeEntity& entity, int depth, platform::Error* error) {
  GWLPErrorOut out(error);
  // A statement needs a function name; without one, no value is built.
  if (!entity.functionName) {
    out.fail(kGWLPErrorStatementWithoutName);
    return GWLPUndefined();
  }
  // Only statements check and raise the depth, and leaf entities are built at any depth, so this
  // limits statement nesting to kGWLPMaxEntityDepth levels counted from 0 at the root.
  if (depth >= kGWLPMaxEntityDepth) {
    out.fail(kGWLPErrorResourceLimit);
    return GWLPUndefined();
  }
  GWLPValueList arguments;
  arguments.reserve(entity.value.size());
  for (const auto& argument : entity.value) {
    arguments.push_back(convertEntity(argument, depth + 1, out));
    // The first failing argument abandons the whole statement, and the arguments already converted
    // are dropped.
    if (out.failed()) return GWLPUndefined();
  }
  return std::make_shared<GWLPStatementValue>(*entity.functionName, std::move(arguments));
}

GWLPValueRef convertEntity(const GWLPRuntimeEntity& entity, int depth, platform::Error* error) {
  switch (entity.kind) {
    case kGWLPEntityKindString:
      return GWLPRuntimeEntityConverter::stringValueFromRuntimeEntity(entity);
    case kGWLPEntityKindNumber:
      return GWLPRuntimeEntityConverter::numberValueFromRuntimeEntity(entity);
    case kGWLPEntityKindBoolean:
      return GWLPRuntimeEntityConverter::booleanValueFromRuntimeEntity(entity);
    case kGWLPEntityKindStatement:
      return convertStatement(entity, depth, error);
    default:
      // An unknown kind is an error rather than being skipped.
      platform::setError(error, GWLPRuntimeError(kGWLPErrorUnknownEntityKind));
      return GWLPUndefined();
  }
}

GWLPValueRef fromObject(const platform::Object& object, const GWLPScopeRef& scope, int depth,
                        platform::Error* error) {
  GWLPErrorOut out(error);
  switch (object.type()) {
    case platform::Object::Type::Null:
      return GWLPNullValue::sharedInstance();
    case platform::Object::Type::Bool:
      return GWLPBooleanValue::booleanValueWithBool(*object.boolValue());
    // Integers and doubles both become a double number value, so integers beyond 2^53 lose
    // precision.
    case platform::Object::Type::Int:
    case platform::Object::Type::Double:
      return GWLPNumberValue::make(*object.numberValue());
    case platform::Object::Type::String:
      return GWLPStringValue::make(*object.stringValue());
    case platform::Object::Type::Dictionary: {
      // Only containers check the depth, which counts container nesting from 0 at the root object.
      if (depth >= kGWLPMaxValueDepth) {
        out.fail(kGWLPErrorResourceLimit);
        return GWLPUndefined();
      }
      auto map = GWLPObjectManager::mapValueWithScope(scope);
      // Entries are set in the native dictionary's iteration order, and a failure in any entry
      // discards the map built so far.
      for (const auto& [key, entry] : *object.dictionaryValue()) {
        GWLPValueRef value = fromObject(entry, scope, depth + 1, out);
        if (out.failed()) return GWLPUndefined();
        map->setValue(std::move(value), key);
      }
      return map;
    }
    case platform::Object::Type::Array: {
      if (depth >= kGWLPMaxValueDepth) {
        out.fail(kGWLPErrorResourceLimit);
        return GWLPUndefined();
      }
      GWLPValueList elements;
      elements.reserve(object.arrayValue()->size());
      for (const auto& entry : *object.arrayValue()) {
        elements.push_back(fromObject(entry, scope, depth + 1, out));
        if (out.failed()) return GWLPUndefined();
      }
      auto array = GWLPObjectManager::arrayValueWithArray(std::move(elements), scope, out);
      // A null array means the object manager refused it, with out already set by that call.
      return array ? GWLPValueRef(array) : GWLPUndefined();
    }
    default:
      // Any other native type is an error.
      out.fail(kGWLPErrorUnsupportedNativeValue);
      return GWLPUndefined();
  }
}

// Texts that must keep their characters when handed out: blank text, text
// whose number is not finite, and integers with leading zeros.
bool staysText(const std::string& text, double number) {
  std::string_view trimmed = GWLPTrimWhitespace(text);
  // Whitespace-only text and text that reads as an infinite or NaN number keep their characters.
  if (trimmed.empty() || !std::isfinite(number)) return true;
  if (!trimmed.empty() && (trimmed[0] == '+' || trimmed[0] == '-')) trimmed.remove_prefix(1);
  // After one optional sign, only runs of two or more digits that begin with 0 stay text: "007"
  // and "-01" do, while "0", "0.5" and "10" do not.
  if (trimmed.size() < 2 || trimmed[0] != '0') return false;
  for (char c : trimmed) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether `text` stays text, told from its first byte alone: a text that
// starts with an ASCII letter reads as no number, or as "Infinity", which
// stays text too, so most words a rule hands over need no parsing.
bool startsWithLetter(const std::string& text) {
  if (text.empty()) return false;
  const char first = text[0];
  // Only ASCII letters count; a leading digit, sign, dot, space or non-ASCII byte goes on to full
  // parsing.
  return (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
}

// The containers on the path being converted, to refuse cycles.
struct NativeState {
  // A container is inserted on entry and erased on exit, so a container shared by two siblings is
  // accepted, and only one reached again from inside itself fails.
  std::unordered_set<const GWLPRuntimeValue*> path;
};

platform::Object toObject(const GWLPRuntimeValue& value, NativeState& state, platform::Error* error);

platform::Dictionary toDictionary(const GWLPMapValue& map, NativeState& state, platform::Error* error) {
  GWLPErrorOut out(error);
  platform::Dictionary dictionary;
  // A map already on the path is a cycle; it fails with an argument-type error and an empty
  // dictionary.
  if (state.path.count(&map)) {
    out.fail(kGWLPErrorArgumentType);
    return dictionary;
  }
  // The path size is the current nesting, so more than kGWLPMaxValueDepth nested containers fail
  // before this map is entered.
  if (state.path.size() >= static_cast<size_t>(kGWLPMaxValueDepth)) {
    out.fail(kGWLPErrorResourceLimit);
    return dictionary;
  }
  state.path.insert(&map);
  map.propertyMap().forEach([&](const std::string& name, const GWLPPropertyMap::Entry& entry) {
    // The walk cannot be stopped from inside the callback, so once anything has failed, the
    // remaining entries are skipped one by one.
    if (out.failed()) return;
    platform::Object object = toObject(*entry.value, state, out);
    // Script null converts to a native null, and such entries are left out, so a key that holds
    // null is absent on the native side.
    if (!out.failed() && !object.isNull()) dictionary.emplace(name, std::move(object));
  });
  // The map leaves the path on failure as well as on success.
  state.path.erase(&map);
  return dictionary;
}

platform::Object toObject(const GWLPRuntimeValue& value, NativeState& state, platform::Error* error) {
  GWLPErrorOut out(error);
  switch (value.valueKind()) {
    case GWLPValueKind::Null:
      return platform::Object();
    case GWLPValueKind::Undefined:
      // Undefined becomes an empty string rather than a native null, so undefined entries stay in
      // dictionaries while null ones are dropped.
      return platform::Object(std::string());
    case GWLPValueKind::Map:
      return platform::Object(toDictionary(static_cast<const GWLPMapValue&>(value), state, out));
    case GWLPValueKind::Array: {
      const auto& array = static_cast<const GWLPArrayValue&>(value);
      platform::Array elements;
      if (state.path.count(&array)) {
        out.fail(kGWLPErrorArgumentType);
        return platform::Object(std::move(elements));
      }
      if (state.path.size() >= static_cast<size_t>(kGWLPMaxValueDepth)) {
        out.fail(kGWLPErrorResourceLimit);
        return platform::Object(std::move(elements));
      }
      state.path.insert(&array);
      for (const auto& element : array.allElements()) {
        // Unlike dictionaries, arrays keep null elements, so positions are preserved; on failure
        // the partly filled array is returned with out set.
        elements.push_back(toObject(*element, state, out));
        if (out.failed()) break;
      }
      state.path.erase(&array);
      return platform::Object(std::move(elements));
    }
    case GWLPValueKind::String: {
      const std::string& text = static_cast<const GWLPStringValue&>(value).value();
      // Texts that start with a letter skip parsing and stay text.
      if (startsWithLetter(text)) return platform::Object(text);
      double number = GWLPStringValue::doubleFromString(text);
      // A text that reads as a finite number, and is not a zero-led integer, is handed out as that
      // number instead of as characters.
      if (std::isnan(number) || staysText(text, number)) return platform::Object(text);
      return platform::Object(number);
    }
    default: {
      // Every other kind goes out as its number when that is not NaN, and otherwise as its text.
      double number = value.doubleValueOrError(out);
      if (out.failed()) return platform::Object();
      if (!std::isnan(number)) return platform::Object(number);
      std::string text = value.stringValueOrError(out);
      if (out.failed()) return platform::Object();
      return platform::Object(std::move(text));
    }
  }
}

}  // namespace

GWLPValueRef GWLPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(const GWLPRuntimeEntity& entity,
                                                                       platform::Error* error) {
  // Statement nesting is counted from 0 at the given entity.
  return convertEntity(entity, 0, error);
}

GWLPValueRef GWLPRuntimeEntityConverter::stringValueFromRuntimeEntity(const GWLPRuntimeEntity& entity) {
  // A missing string becomes empty text.
  return GWLPStringValue::make(entity.stringValue.value_or(std::string()));
}

GWLPValueRef GWLPRuntimeEntityConverter::numberValueFromRuntimeEntity(const GWLPRuntimeEntity& entity) {
  // A missing number becomes NaN rather than 0.
  return GWLPNumberValue::make(entity.numberValue.value_or(std::numeric_limits<double>::quiet_NaN()));
}

GWLPValueRef GWLPRuntimeEntityConverter::booleanValueFromRuntimeEntity(const GWLPRuntimeEntity& entity) {
  // A missing boolean becomes false.
  return GWLPBooleanValue::booleanValueWithBool(entity.booleanValue.value_or(false));
}

GWLPValueRef GWLPRuntimeEntityConverter::statementValueFromRuntimeEntity(const GWLPRuntimeEntity& entity,
                                                                         platform::Error* error) {
  // Fails when the entity has no function name, whatever its kind.
  return convertStatement(entity, 0, error);
}

GWLPValueRef GWLPRuntimeEntityConverter::runtimeValueFromNSObject(const platform::Object& object,
                                                                  const GWLPScopeRef& scope,
                                                                  platform::Error* error) {
  return fromObject(object, scope, 0, error);
}

platform::Object GWLPRuntimeEntityConverter::objectFromRuntimeValue(const GWLPRuntimeValue& value,
                                                                    platform::Error* error) {
  // Each top-level call starts with an empty path, so cycle and depth checks cover one conversion
  // only.
  NativeState state;
  return toObject(value, state, error);
}

platform::Dictionary GWLPRuntimeEntityConverter::dictionaryFromMapValue(const GWLPMapValue& map,
                                                                        platform::Error* error) {
  NativeState state;
  return toDictionary(map, state, error);
}
