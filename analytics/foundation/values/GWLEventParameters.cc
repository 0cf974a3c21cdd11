/*
 * Sanitises event parameters. Each raw name is validated and each value is converted to a typed
 * value, then checked against the public or internal rules. Arrays are sanitised element by
 * element as items, and the first problem is recorded as "_err", "_ev" and "_el" in the same
 * dictionary that receives the kept parameters. sanitizeInOrder does the work for a map or an
 * ascending list: it first builds `changes` (errors and converted values), then merges in the
 * untouched typed values, then trims public names over the limit. GWLSanitizerKeepsCheck predicts,
 * without building anything, whether a typed map would come back unchanged.
 */
#include "analytics/foundation/values/GWLEventParameters.h"

#include <algorithm>
#include <set>

#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/values/GWLNameTables.h"
#include "analytics/wire/GWLPBEventParam.h"
#include "analytics/wire/NANO.h"
#include "platform/text/Utf8.h"

namespace {

// Log codes and messages for the library monitor; messages ending in a label get the offending
// type or name as log context.
constexpr int64_t kUnsupportedParameterValueCode = 18015;
constexpr const char* kUnsupportedParameterValueMessage =
    "Event parameter value must be of type NSString, NSNumber or NSArray. Type";
constexpr int64_t kItemCustomParametersCode = 18016;
constexpr const char* kItemCustomParametersMessage = "Item cannot contain custom parameters";
constexpr int64_t kTooManyParametersCode = 18017;
// The "%d" is replaced with std::string::replace in sanitizeInOrder, not by printf-style
// formatting.
constexpr const char* kTooManyParametersMessage = "Event cannot contain more than %d parameters";
constexpr int64_t kMissingCurrencyCode = 18014;
constexpr const char* kMissingCurrencyMessage =
    "Value parameter discarded. You must also supply a 3-letter ISO_4217 currency code in the currency parameter.";
constexpr int64_t kParameterExistsCode = 23156;
constexpr const char* kParameterExistsMessage = "Event parameter already exists. Parameter name";

// Cap, in code points, on the "_ev" text recorded for bad names, values and array errors; longer
// text is cut and marked "...".
constexpr size_t kMaxParameterNameLength = 40;
constexpr const char* kEllipsis = "...";
constexpr const char* kValueParameter = "value";
constexpr const char* kCurrencyParameter = "currency";

std::shared_ptr<GWLMonitor> parametersMonitor() { return GWLLibraryMonitor::monitor(); }

bool hasParameter(const GWLParameters& parameters, const char* name) {
  return parameters.find(name) != parameters.end();
}

// An empty name is not public, so it is neither counted nor trimmed by the limits below.
bool isPublicNameQuiet(std::string_view name) { return !name.empty() && name[0] != '_'; }

// The name as an error value can hold it: text that is not valid UTF-8 has
// its ill-formed bytes replaced.
std::string printable(std::string_view text) { return platform::utf8::replacingInvalid(text); }

// A negative configured limit acts as zero, e.g. -5 gives 0, so every counted public parameter
// would be trimmed.
size_t nonNegative(int32_t setting) { return setting < 0 ? 0 : static_cast<size_t>(setting); }

// A caller's value as a typed one: a typed value where it is (`wasValue`
// true), else converted into `converted` (arrays stay plain, so the
// sanitiser checks them); null when it converts to none.
const GWLValue* typedValue(const GWLRawParameter& raw, std::optional<GWLValue>& converted, bool* wasValue) {
  if (const GWLValue* value = std::get_if<GWLValue>(&raw)) {
    *wasValue = true;
    return value;
  }
  *wasValue = false;
  converted = GWLValue::valueFromObject(std::get<platform::Object>(raw), true);
  return converted ? &*converted : nullptr;
}

// The sanitiser over parameters in ascending order of names, each once: a
// map, or a list known to be so.
template <class Parameters>
std::optional<GWLParameters> sanitizeInOrder(const Parameters& parameters, GWLOptionalText eventName, bool isPublic,
                                             bool isItem, const GWLValueLimits& limits) {
  if (parameters.empty()) return std::nullopt;
  // Reserved or internal event names also get the internal value check on every parameter other
  // than "_ev".
  const bool internalLimits = eventName && GWLDataTypeValidator::isReservedOrInternalEventName(*eventName);

  // `removed` lists names the merge must skip; `changes` collects error parameters and converted
  // values, and its entries win in the merge.
  std::set<std::string> removed;
  GWLParameters changes;
  for (const auto& [name, raw] : parameters) {
    // An invalid name records its error in `changes` and drops only that parameter.
    if (!GWLValidateParameterName(name, isPublic, changes)) {
      removed.insert(name);
      continue;
    }
    bool wasValue = false;
    std::optional<GWLValue> converted;
    const GWLValue* value = typedValue(raw, converted, &wasValue);
    if (!value) {
      removed.insert(name);
      const auto& object = std::get<platform::Object>(raw);
      parametersMonitor()->logWithLevel(kGWLLevelWarning, kUnsupportedParameterValueCode,
                                        kUnsupportedParameterValueMessage,
                                        GWLLogContext(std::string(platform::typeName(object.type()))));
      continue;
    }

    // One failure code is shared by the value checks and array sanitising; a later step may
    // overwrite it, and the last code set is the one reported below.
    GWLValidatorFailureCode failureCode = kGWLValidatorFailureNone;
    bool keep = true;
    if (isPublic && !GWLDataTypeValidator::isValidPublicEventParameterValue(value, limits, &failureCode)) {
      keep = false;
    }
    // "_ev" skips the internal value check. With limit 100, a 103-code-point text ending "..."
    // passes as already cut, while a 104-code-point one is written to `changes` as its first 100
    // code points plus "...", which then replaces the original in the merge.
    if (keep && name == kGWLEventErrorValueParameter) {
      // The library's own error value is cut to the internal limit rather than refused.
      const size_t limit = nonNegative(limits.maxInternalEventParameterValueLength);
      if (const std::string* text = value->stringValue()) {
        const size_t length = platform::utf8::codePointCount(*text);
        if (length > limit && !(length == limit + 3 && text->ends_with(kEllipsis))) {
          GWLSetErrorValueParameters(changes, *text, limit, *text);
        }
      }
    } else if (keep && internalLimits &&
               !GWLDataTypeValidator::isValidInternalEventParameterValue(value, limits, &failureCode)) {
      keep = false;
    }
    // Only values converted from caller objects have their arrays sanitised; values that were
    // already typed pass through as they are.
    if (keep && !wasValue) {
      if (const platform::Array* array = value->arrayValue()) {
        auto sanitized = GWLSanitizeArrayParameter(*array, name, eventName, changes, isItem, isPublic, limits,
                                                   &failureCode);
        if (sanitized) {
          converted = std::move(*sanitized);
          value = &*converted;
        } else {
          keep = false;
        }
      }
    }
    // Example: a 150-code-point string gives "_err" 4, "_ev" its first 40 code points plus "...",
    // and "_el" 150, but only while no "_err" is set.
    if (failureCode == kGWLValidatorFailureTooLong && !hasParameter(changes, kGWLEventErrorParameter)) {
      const std::string* text = value->stringValue();
      GWLRecordParameterError(changes, kGWLEventErrorInvalidParameterValue, name, kMaxParameterNameLength,
                              text ? std::optional<std::string_view>(*text) : std::nullopt);
    }
    // An array whose elements were cut to the maximum is kept but still reports its failure; only
    // the four array codes are mapped to an event error.
    if (value->isArray() && failureCode != kGWLValidatorFailureNone) {
      GWLRecordArrayParameterError(changes, failureCode, name, eventName);
    }
    if (!keep) {
      removed.insert(name);
      continue;
    }
    // Typed values are not copied here; they join in the merge below.
    if (!wasValue) {
      // `value` is the converted one, or the sanitised array that replaced it.
      changes.insert_or_assign(name, std::move(*converted));
    }
  }

  // When every parameter was dropped, the result holds only recorded errors, possibly an empty map
  // rather than nullopt.
  if (removed.size() == parameters.size()) return changes;

  // The kept typed values, under what the checks changed or converted, which
  // win over a typed value of the same name.
  GWLParameters result = std::move(changes);
  auto hint = result.begin();
  for (const auto& [name, raw] : parameters) {
    const GWLValue* value = std::get_if<GWLValue>(&raw);
    if (!value || (!removed.empty() && removed.count(name))) continue;
    // The names come in ascending order: each goes right after the one before.
    hint = std::next(result.try_emplace(hint, name, *value));
  }

  // Items count only custom public names. A limit of 0 means items may carry none (code 23);
  // otherwise the code is 28. Either code is set only when no "_err" exists.
  if (isItem) {
    const size_t limit = nonNegative(limits.maxItemScopedCustomParameters);
    if (GWLCountPublicParameters(result, true) > limit) {
      GWLTrimPublicParameters(result, limit, true);
      GWLSetErrorCodeIfAbsent(result, limit == 0 ? kGWLEventErrorCustomParamsInArrayElement
                                                 : kGWLEventErrorItemScopedCustomParameterLimitReached);
      parametersMonitor()->logWithLevel(kGWLLevelError, kItemCustomParametersCode, kItemCustomParametersMessage);
    }
  } else {
    // Example: a limit of 25 with 27 public names removes the last two in name order; underscore
    // names are neither counted nor removed.
    const size_t limit = nonNegative(limits.maxPublicEventParams);
    if (GWLCountPublicParameters(result) > limit) {
      GWLTrimPublicParameters(result, limit);
      GWLSetErrorCodeIfAbsent(result, kGWLEventErrorParameterLimitReached);
      std::string message = kTooManyParametersMessage;
      message.replace(message.find("%d"), 2, std::to_string(limit));
      parametersMonitor()->logWithLevel(kGWLLevelErrorSampled, kTooManyParametersCode, message);
    }
  }
  return result;
}

}  // namespace

std::optional<GWLParameters> GWLSanitizeEventParameters(const GWLRawParameters& parameters, GWLOptionalText eventName,
                                                        bool isPublic, bool isItem, const GWLValueLimits& limits) {
  return sanitizeInOrder(parameters, eventName, isPublic, isItem, limits);
}

std::optional<GWLParameters> GWLSanitizeEventParameterList(std::span<const GWLRawParameterEntry> parameters,
                                                           GWLOptionalText eventName, bool isPublic, bool isItem,
                                                           const GWLValueLimits& limits) {
  // `!(a < b)` finds the first pair that is equal or descending, so "ascending" also means every
  // name appears once.
  const auto ascending = std::adjacent_find(parameters.begin(), parameters.end(), [](const auto& a, const auto& b) {
                           return !(a.first < b.first);
                         }) == parameters.end();
  if (ascending) return sanitizeInOrder(parameters, eventName, isPublic, isItem, limits);
  GWLRawParameters map;
  // emplace keeps the first of a repeated name, e.g. [("a",1),("a",2)] keeps 1.
  for (const auto& [name, value] : parameters) map.emplace(name, value);
  return sanitizeInOrder(map, eventName, isPublic, isItem, limits);
}

bool GWLSanitizerKeepsParameters(const GWLParameters& parameters, std::string_view eventName,
                                 const GWLValueLimits& limits) {
  GWLSanitizerKeepsCheck check(eventName, limits);
  for (const auto& [name, value] : parameters) {
    const std::string* text = value.stringValue();
    // The empty view is only a placeholder; a null pointer is passed when the value is not a
    // string.
    const std::string_view view = text ? std::string_view(*text) : std::string_view();
    if (!check.keeps(name, text ? &view : nullptr)) return false;
  }
  // The public-name count is only complete once every parameter has passed `keeps`.
  return check.keepsCount();
}

// `limits_` is held by reference, so the limits must outlive the check; a negative error-value
// limit acts as zero.
GWLSanitizerKeepsCheck::GWLSanitizerKeepsCheck(std::string_view eventName, const GWLValueLimits& limits)
    : limits_(limits),
      internalLimits_(GWLDataTypeValidator::isReservedOrInternalEventName(eventName)),
      errorValueLimit_(nonNegative(limits.maxInternalEventParameterValueLength)) {}

// Mirrors the sanitiser for a non-public, non-item event: the internal name rule, the "_ev" length
// rule (with its already-cut exemption), the internal text rule for internal event names, then a
// count of public names.
bool GWLSanitizerKeepsCheck::keeps(std::string_view name, const std::string_view* text) {
  if (!GWLDataTypeValidator::passesInternalEventParameterName(name)) return false;
  if (name == kGWLEventErrorValueParameter) {
    if (text) {
      const size_t length = platform::utf8::codePointCount(*text);
      if (length > errorValueLimit_ && !(length == errorValueLimit_ + 3 && text->ends_with(kEllipsis))) return false;
    }
  } else if (internalLimits_ && text && !GWLDataTypeValidator::passesInternalEventParameterText(*text, limits_)) {
    return false;
  }
  if (isPublicNameQuiet(name)) ++publicNames_;
  return true;
}

bool GWLSanitizerKeepsCheck::keepsCount() const { return publicNames_ <= nonNegative(limits_.maxPublicEventParams); }

// With `isItem` false, the public parameter limit applies rather than the custom-item one.
std::optional<GWLParameters> GWLSanitizeParameters(const GWLRawParameters& parameters, bool isPublic,
                                                   const GWLValueLimits& limits) {
  return GWLSanitizeEventParameters(parameters, std::nullopt, isPublic, false, limits);
}

bool GWLValidateParameterName(std::string_view name, bool isPublic, GWLParameters& errors) {
  GWLValidatorFailureCode failureCode = kGWLValidatorFailureNone;
  // The public rule holds the internal one: a name that passes it passes both.
  const bool valid = isPublic ? GWLDataTypeValidator::isValidPublicEventParameterName(name, &failureCode)
                              : GWLDataTypeValidator::isValidInternalEventParameterName(name, &failureCode);
  if (valid) return true;
  // A failed check that gives no failure code records nothing, and an existing "_err" is never
  // replaced.
  if (failureCode != kGWLValidatorFailureNone && !hasParameter(errors, kGWLEventErrorParameter)) {
    const std::string text = printable(name);
    // Example: a 45-code-point name records "_ev" as its first 40 code points plus "..." and "_el"
    // 45; a 10-code-point name records only "_ev".
    const bool tooLong = platform::utf8::codePointCount(text) > kMaxParameterNameLength;
    GWLRecordParameterError(errors,
                            failureCode == kGWLValidatorFailureReserved ? kGWLEventErrorParameterNameIsReserved
                                                                        : kGWLEventErrorInvalidParameterName,
                            text, kMaxParameterNameLength,
                            tooLong ? std::optional<std::string_view>(text) : std::nullopt);
  }
  return false;
}

std::optional<GWLValue> GWLSanitizeArrayParameter(const platform::Array& array, std::string_view name,
                                                  GWLOptionalText eventName, GWLParameters& errors, bool isNested,
                                                  bool isPublic, const GWLValueLimits& limits,
                                                  GWLValidatorFailureCode* failureCode) {
  // A local code lets the validator's verdict decide the path even when the caller passes a null
  // `failureCode`.
  GWLValidatorFailureCode code = kGWLValidatorFailureNone;
  size_t count = array.size();
  if (!GWLDataTypeValidator::isValidArrayParamForEvent(eventName, name, count, isNested, &code)) {
    if (failureCode) *failureCode = code;
    // Only the too-many-items failure keeps the array, cut to its first kGWLMaxArrayParameterItems
    // elements; every other failure refuses it.
    if (code != kGWLValidatorFailureTooManyArrayItems) return std::nullopt;
    count = static_cast<size_t>(kGWLMaxArrayParameterItems);
  } else if (failureCode) {
    *failureCode = code;
  }
  platform::Array items;
  // Element checks write to the caller's failure code, so a bad element can change the code
  // reported for the whole array.
  for (size_t index = 0; index < count; ++index) {
    const platform::Object& element = array[index];
    if (!GWLDataTypeValidator::isValidArrayParamItem(element, failureCode)) {
      // Example: a bad element at index 3 of "items" records "items[3]" as the error value, and
      // later elements are still checked.
      std::string elementName = std::string(name) + "[" + std::to_string(index) + "]";
      GWLRecordParameterError(errors, kGWLEventErrorInvalidParameterValue, elementName, kMaxParameterNameLength,
                              std::nullopt);
      continue;
    }
    // The element's dictionary is dereferenced without a check, so isValidArrayParamItem must only
    // accept elements that have one.
    auto item = GWLSanitizeEventParameters(GWLRawParametersFromDictionary(*element.dictionaryValue()), eventName,
                                           isPublic, true, limits);
    // An element that sanitises to nullopt is dropped. Errors found inside an element stay in that
    // element's dictionary, not the event's.
    if (item) items.emplace_back(GWLDictionaryFromParameters(*item));
  }
  return GWLValue::initWithArray(std::move(items));
}

bool GWLCheckValueAndCurrency(GWLParameters& parameters, bool requireValue, const GWLValueLimits& limits) {
  auto value = parameters.find(kValueParameter);
  // A missing "value" passes when it is not required; when it is required, the numeric check
  // receives null.
  if (!requireValue && value == parameters.end()) return true;
  const size_t limit = nonNegative(limits.maxInternalEventParameterValueLength);
  if (!GWLDataTypeValidator::isValidNumericValue(value == parameters.end() ? nullptr : &value->second)) {
    // A non-numeric "value" is removed and reported as 18 with "_ev" "value"; the currency is not
    // checked then.
    if (value != parameters.end()) parameters.erase(value);
    GWLRecordParameterError(parameters, kGWLEventErrorValueIsNotNumeric, kValueParameter, limit, std::nullopt);
    return false;
  }
  auto currency = parameters.find(kCurrencyParameter);
  if (!GWLDataTypeValidator::isValidCurrencyCode(currency == parameters.end() ? nullptr : &currency->second)) {
    // An invalid currency removes "value" but leaves "currency", and records 19 with "_ev"
    // "currency".
    parametersMonitor()->logWithLevel(kGWLLevelWarning, kMissingCurrencyCode, kMissingCurrencyMessage);
    parameters.erase(kValueParameter);
    GWLRecordParameterError(parameters, kGWLEventErrorCurrencyCodeIsMissingOrInvalid, kCurrencyParameter, limit,
                            std::nullopt);
    return false;
  }
  return true;
}

size_t GWLCountPublicParameters(const GWLParameters& parameters, bool customItemOnly) {
  return static_cast<size_t>(std::count_if(parameters.begin(), parameters.end(), [&](const auto& entry) {
    return isPublicNameQuiet(entry.first) && !(customItemOnly && GWLIsStandardItemParameterName(entry.first));
  }));
}

void GWLTrimPublicParameters(GWLParameters& parameters, size_t limit, bool customItemOnly) {
  size_t count = GWLCountPublicParameters(parameters, customItemOnly);
  // erase returns the element after the erased one, and the next --it steps to the one before it,
  // so the walk continues backward. Example: with limit 2 and names "_o", "a", "b", "c", only "c"
  // is removed.
  for (auto it = parameters.end(); count > limit && it != parameters.begin();) {
    --it;
    if (isPublicNameQuiet(it->first) && !(customItemOnly && GWLIsStandardItemParameterName(it->first))) {
      it = parameters.erase(it);
      --count;
    }
  }
}

bool GWLHasScreenParameters(const GWLParameters& parameters) {
  // "_sc" < "_si" < "_sn": one search, then the few names from the first to the last.
  static const std::string first(kGWLScreenClassParameter);
  // Names that sort between "_sc" and "_sn", e.g. "_se", are visited but ignored.
  for (auto it = parameters.lower_bound(first); it != parameters.end() && it->first <= kGWLScreenNameParameter; ++it) {
    if (it->first == kGWLScreenClassParameter || it->first == kGWLScreenIDParameter ||
        it->first == kGWLScreenNameParameter) {
      return true;
    }
  }
  return false;
}

GWLParameters GWLScreenParametersFromParameters(const GWLParameters& parameters) {
  GWLParameters screen;
  for (const char* name : {kGWLScreenNameParameter, kGWLScreenClassParameter, kGWLScreenIDParameter}) {
    if (auto found = parameters.find(name); found != parameters.end()) screen.insert(*found);
  }
  return screen;
}

GWLParameters GWLRemoveVrtPrefixedParameters(const GWLParameters& parameters) {
  GWLParameters kept;
  for (const auto& entry : parameters) {
    // The prefix test is case-sensitive, so "VRT_x" is kept.
    if (!entry.first.starts_with("vrt_")) kept.insert(entry);
  }
  return kept;
}

bool GWLEventParamsContainName(const std::vector<std::shared_ptr<GWLPBEventParam>>& wireParams,
                               std::string_view name) {
  for (const auto& param : wireParams) {
    // A linear scan that reports only the first match, through a sampled warning.
    if (NANOGetString(param, GWLPBEventParam::Field::name) == name) {
      parametersMonitor()->logWithLevel(kGWLLevelWarningSampled, kParameterExistsCode, kParameterExistsMessage,
                                        GWLLogContext(std::string(name)));
      return true;
    }
  }
  return false;
}

void GWLSetErrorCodeIfAbsent(GWLParameters& errors, int64_t code) {
  // Unlike GWLRecordParameterError, only an existing "_err" blocks this; "_ev" and "_el" are not
  // consulted.
  errors.try_emplace(kGWLEventErrorParameter, GWLValue::initWithInt64(code));
}

void GWLRecordParameterError(GWLParameters& errors, int64_t code, std::optional<std::string_view> value,
                             size_t maxLength, std::optional<std::string_view> lengthSource) {
  // Any one of the three error parameters blocks the whole record, so the first error found keeps
  // all its parts together.
  if (hasParameter(errors, kGWLEventErrorValueParameter) || hasParameter(errors, kGWLEventErrorLengthParameter) ||
      hasParameter(errors, kGWLEventErrorParameter)) {
    return;
  }
  errors.insert_or_assign(kGWLEventErrorParameter, GWLValue::initWithInt64(code));
  GWLSetErrorValueParameters(errors, value, maxLength, lengthSource);
}

void GWLSetErrorValueParameters(GWLParameters& errors, std::optional<std::string_view> value, size_t maxLength,
                                std::optional<std::string_view> lengthSource) {
  if (hasParameter(errors, kGWLEventErrorValueParameter) || hasParameter(errors, kGWLEventErrorLengthParameter)) return;
  // The value is made printable before it is measured and cut; `lengthSource` is measured as
  // given.
  std::string text = value ? printable(*value) : std::string("(nil)");
  // Example: with maxLength 40, a 50-code-point text becomes its first 40 code points plus "...",
  // 43 in all.
  if (platform::utf8::codePointCount(text) > maxLength) {
    text = std::string(platform::utf8::truncatedToCodePoints(text, maxLength)) + kEllipsis;
  }
  errors.insert_or_assign(kGWLEventErrorValueParameter, *GWLValue::initWithString(text));
  if (lengthSource) {
    const auto length = platform::utf8::codePointCount(*lengthSource);
    errors.insert_or_assign(kGWLEventErrorLengthParameter, GWLValue::initWithInt64(static_cast<int64_t>(length)));
  }
}

void GWLRecordArrayParameterError(GWLParameters& errors, GWLValidatorFailureCode validatorCode,
                                  std::string_view name, GWLOptionalText eventName) {
  int64_t code = kGWLEventErrorNone;
  std::optional<std::string_view> value = name;
  switch (validatorCode) {
    case kGWLValidatorFailureArrayOnNonEcommerceEvent:
      code = kGWLEventErrorInvalidArrayParamEventName;
      // The event name becomes the error value; a missing event name is recorded as "(nil)".
      value = eventName;
      break;
    case kGWLValidatorFailureArrayNameNotItems:
      code = kGWLEventErrorInvalidArrayParamName;
      break;
    case kGWLValidatorFailureTooManyArrayItems:
      code = kGWLEventErrorTooManyExtraParamEvents;
      break;
    case kGWLValidatorFailureNestedArray:
      code = kGWLEventErrorInvalidArrayParamNesting;
      break;
    default:
      // Any other validator code records nothing.
      return;
  }
  GWLRecordParameterError(errors, code, value, kMaxParameterNameLength, std::nullopt);
}
