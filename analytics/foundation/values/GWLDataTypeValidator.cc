/*
 * Checks names and values entering the analytics library against presence, UTF-8 validity,
 * code-point length, character and reserved-name rules, and sets an optional failure code. Most
 * refusals also log a coded message to the library monitor. Public name checks are built on the
 * internal ones: isValidString tests presence and length, then a name-character test runs, and
 * public names must also start with a letter and avoid the reserved tables and prefixes. The
 * passes… predicates and isReservedOrInternalEventName answer without reporting. A per-thread
 * table of recent answers lets repeated event names, origins and parameter names skip the full
 * check.
 */
#include "analytics/foundation/values/GWLDataTypeValidator.h"

#include <unicode/uchar.h>

#include <cstring>
#include <string>

#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/values/GWLNameTables.h"
#include "platform/text/Utf8.h"

namespace {

// Codes passed with each report to the library monitor; several refusals share a code and differ
// only in message.
constexpr int64_t kInvalidStringCode = 13000;
constexpr int64_t kMissingStringCode = 13001;
constexpr int64_t kInvalidNameCharacterCode = 13002;
constexpr int64_t kNameMustStartWithLetterCode = 13003;
constexpr int64_t kNilValueCode = 13004;
constexpr int64_t kReservedEventNameCode = 13006;
constexpr int64_t kReservedEventPrefixCode = 13007;
constexpr int64_t kReservedParameterPrefixCode = 13008;
constexpr int64_t kReservedUserPropertyNameCode = 13009;
constexpr int64_t kReservedUserPropertyPrefixCode = 13010;
constexpr int64_t kNotNumericCode = 13011;
constexpr int64_t kNotCurrencyCode = 13012;
constexpr int64_t kInvalidArrayParameterCode = 13013;
constexpr int64_t kInvalidArrayItemCode = 13014;

// Suffixes appended to a subject's text by compose; "%d" and "%@" are filled there.
constexpr const char* kNilSuffix = " is required and can't be nil";
constexpr const char* kNotStringSuffix = " must be of type NSString";
constexpr const char* kEmptySuffix = " is required and can't be empty";
constexpr const char* kTooLongSuffix = " is too long. The maximum supported length is %d";
constexpr const char* kTooShortSuffix = " is too short. The minimum supported length is %d";
constexpr const char* kNameCharactersSuffix = " must contain only letters, numbers, or underscores";
constexpr const char* kStartWithLetterSuffix = " must start with a letter";
constexpr const char* kValueNilSuffix = " cannot be nil";
constexpr const char* kNotNumericSuffix = " must be specified with a numeric type. value";
constexpr const char* kNotCurrencySuffix = " must contain a %d-letter ISO_4217 currency code. value";
constexpr const char* kArrayNameSuffix =
    " is an invalid ecommerce items. The name of array parameters for ecommerce should be \"%@\". Invalid parameter "
    "name";
// Whole messages with no subject text; the name or value goes into the log context instead.
constexpr const char* kReservedEventNameMessage = "Event name is reserved. Ignoring event";
constexpr const char* kReservedEventPrefixMessage = "Event name uses reserved prefix. Ignoring event";
constexpr const char* kReservedParameterPrefixMessage = "Parameter name uses reserved prefix. Ignoring parameter";
constexpr const char* kReservedUserPropertyNameMessage = "User property name is reserved. Ignoring user property";
constexpr const char* kReservedUserPropertyPrefixMessage =
    "User property name uses reserved prefix. Ignoring user property";
constexpr const char* kNestedArrayMessage = "Nested array parameters are not allowed. Name";
constexpr const char* kArrayOnNonEcommerceMessage =
    "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name";
constexpr const char* kTooManyItemsMessage =
    "Array parameter has too many items. The maximum number of supported items is %d. Invalid array size";
constexpr const char* kArrayItemMessage = "Array param must be a dictionary. Parameters";

constexpr std::string_view kItemsParameterName = "items";
// Limit for internal parameter names, shared by the reporting check and the quiet predicate so
// that their kept answers agree.
constexpr int32_t kMaxEventParameterNameLength = 40;
// Counted in UTF-16 units by isValidCurrencyCode, not in bytes or code points.
constexpr int32_t kCurrencyCodeLength = 3;

using FailureCode = GWLValidatorFailureCode;

// Every failure-code output is optional, so each write goes through this null test.
void setFailure(FailureCode* failureCode, FailureCode value) {
  if (failureCode) *failureCode = value;
}

// The subject text followed by the suffix, with "%d" and "%@" filled.
std::string compose(int32_t subject, std::string_view suffix, std::optional<int64_t> number = std::nullopt,
                    std::string_view text = {}) {
  // Only the first "%d" and the first "%@" are replaced. For example,
  // compose(kGWLValidationSubjectEventName, kTooLongSuffix, 40) gives "Event name is too long. The
  // maximum supported length is 40". With no number, a "%d" stays in the text.
  std::string message = std::string(GWLValidationSubjectText(subject)) + std::string(suffix);
  if (number) {
    if (auto at = message.find("%d"); at != std::string::npos) message.replace(at, 2, std::to_string(*number));
  }
  // Runs whether or not text was given; a suffix without "%@" is left as it is.
  if (auto at = message.find("%@"); at != std::string::npos) message.replace(at, 2, text);
  return message;
}

// The same "%d" filling as compose, for the whole messages that carry no subject text.
std::string fill(std::string message, int64_t number) {
  if (auto at = message.find("%d"); at != std::string::npos) message.replace(at, 2, std::to_string(number));
  return message;
}

void report(int64_t level, int64_t code, const std::string& message) {
  GWLLibraryMonitor::monitor()->logWithLevel(level, code, message);
}

void report(int64_t level, int64_t code, const std::string& message, const GWLLogContext& context) {
  GWLLibraryMonitor::monitor()->logWithLevel(level, code, message, context);
}

// Only these two subjects count as values; screen parameter and conditional user property values
// are reported as errors.
bool isValueSubject(int32_t subject) {
  return subject == kGWLValidationSubjectEventParameterValue || subject == kGWLValidationSubjectUserPropertyValue;
}

// Parameter and user property values are logged as warnings, and every other subject as an error.
int64_t levelForSubject(int32_t subject) { return isValueSubject(subject) ? kGWLLevelWarning : kGWLLevelError; }

// The name must already be known to be valid UTF-8; an undecodable sequence still fails, and the
// loop moves forward by each code point's byte length.
bool hasOnlyNameCharacters(std::string_view name) {
  for (size_t offset = 0; offset < name.size();) {
    auto decoded = platform::utf8::decode(name, offset);
    if (!decoded.valid || !GWLDataTypeValidator::isNameCharacter(decoded.codePoint)) return false;
    offset += decoded.length;
  }
  return true;
}

// Answers about names found lately, by rule. A name check answers from the
// name and its rule alone (the rule's length and subject, the library's fixed
// name tables), so a name that passed a rule passes it again, without a
// report and with failure code 0: that answer is taken from here. Only
// passing names are kept for a check: a name a check refuses is checked, and
// reported, each time. Quiet predicates keep both answers. One table per
// thread, so nothing is shared; a name that falls in a taken slot replaces
// the name there.
enum class NameRule : uint8_t {
  // Zero-initialised slots hold kNone, and no lookup asks for kNone, so an empty slot never
  // matches.
  kNone = 0,  // an empty slot
  kPublicEventName,
  kInternalEventName,
  kInternalEventOrigin,
  kPublicEventParameterName,
  kInternalEventParameterName,
  // Unlike the other rules, a refusal is kept here as well, because this predicate has no report
  // that would need repeating.
  kReservedPublicEventName,  // a quiet predicate: both answers kept
};

class KeptNames {
 public:
  // The kept answer, or null.
  static const bool* find(NameRule rule, std::string_view name) {
    // Names over 45 bytes are never kept, so a long but valid multi-byte name, for example 40 code
    // points of two bytes each, is fully checked every time.
    if (name.size() > kMaxBytes) return nullptr;
    const Slot& slot = slots_[slotOf(rule, name)];
    // The rule, length and bytes must all match, so a collision or a shorter prefix of a kept name
    // gives no answer.
    if (slot.rule != rule || slot.size != name.size() || std::memcmp(slot.bytes, name.data(), name.size()) != 0) {
      return nullptr;
    }
    return &slot.answer;
  }
  static bool has(NameRule rule, std::string_view name) { return find(rule, name) != nullptr; }
  // Overwrites whatever the slot held, so two names that hash alike push each other out and are
  // simply checked again.
  static void keep(NameRule rule, std::string_view name, bool answer = true) {
    if (name.size() > kMaxBytes) return;
    Slot& slot = slots_[slotOf(rule, name)];
    slot.rule = rule;
    slot.answer = answer;
    // Cannot overflow, because the size is at most kMaxBytes, which is 45.
    slot.size = static_cast<uint8_t>(name.size());
    std::memcpy(slot.bytes, name.data(), name.size());
  }

 private:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kMaxBytes = 45;
  struct Slot {
    NameRule rule;
    bool answer;
    uint8_t size;
    char bytes[kMaxBytes];
  };
  // FNV-1a over the rule byte and the name bytes; the high half is folded in before taking the
  // remainder by 64.
  static size_t slotOf(NameRule rule, std::string_view name) {
    uint32_t hash = 2166136261u ^ static_cast<uint8_t>(rule);  // FNV-1a
    for (const char c : name) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    return (hash ^ (hash >> 16)) % kSlots;
  }
  static thread_local Slot slots_[kSlots];  // zero: every slot empty
};

// Static thread-local storage starts zeroed, so each thread begins with all 64 slots empty and
// never sees another thread's answers.
thread_local KeptNames::Slot KeptNames::slots_[KeptNames::kSlots];

// The check's answer, from the kept names when the name passed this rule before.
template <class Check>
bool checkName(NameRule rule, GWLOptionalText name, FailureCode* failureCode, Check check) {
  // A hit sets the failure code to none and returns true without reporting; a miss runs the full
  // reporting check.
  if (name && KeptNames::has(rule, *name)) {
    setFailure(failureCode, kGWLValidatorFailureNone);
    return true;
  }
  // Refusals are not kept, so each repeat of a bad name logs its report again.
  if (!check()) return false;
  // Dereferencing is sound here, because every check passed in refuses a null name through
  // isValidString.
  KeptNames::keep(rule, *name);  // a name that passes is present
  return true;
}

// The nil check of every value rule.
bool validateValueObject(const GWLValue* value, int32_t subject, FailureCode* failureCode) {
  // A null value is reported as a warning whatever the subject, and the failure code is set to
  // missing.
  if (!value) {
    setFailure(failureCode, kGWLValidatorFailureMissing);
    report(kGWLLevelWarning, kNilValueCode, compose(subject, kValueNilSuffix));
    return false;
  }
  return true;
}

}  // namespace

// Subject text that opens the composed messages; an unknown subject reads "Object".
const char* GWLValidationSubjectText(int32_t subject) {
  switch (subject) {
    case kGWLValidationSubjectEventName:
      return "Event name";
    case kGWLValidationSubjectEventOrigin:
      return "Event origin";
    case kGWLValidationSubjectEventParameterName:
      return "Event parameter name";
    case kGWLValidationSubjectEventParameterValue:
      return "Event parameter value";
    case kGWLValidationSubjectUserPropertyName:
      return "User property name";
    case kGWLValidationSubjectUserPropertyValue:
      return "User property value";
    case kGWLValidationSubjectScreenParameterValue:
      return "Screen parameter value";
    case kGWLValidationSubjectConditionalUserPropertyOrigin:
      return "Conditional user property origin";
    case kGWLValidationSubjectConditionalUserPropertyName:
      return "Conditional user property name";
    case kGWLValidationSubjectConditionalUserPropertyValue:
      return "Conditional user property value";
    default:
      return "Object";
  }
}

bool GWLDataTypeValidator::isLetter(char32_t codePoint) {
  // ASCII accepts only a–z and A–Z. Above 0x7F, any code point in the Unicode letter categories
  // passes, for example "é" or "я".
  if (codePoint < 0x80) return (codePoint >= 'a' && codePoint <= 'z') || (codePoint >= 'A' && codePoint <= 'Z');
  return (U_GET_GC_MASK(static_cast<UChar32>(codePoint)) & U_GC_L_MASK) != 0;
}

bool GWLDataTypeValidator::isNameCharacter(char32_t codePoint) {
  if (codePoint < 0x80) {
    return (codePoint >= 'a' && codePoint <= 'z') || (codePoint >= 'A' && codePoint <= 'Z') ||
           (codePoint >= '0' && codePoint <= '9') || codePoint == '_';
  }
  // Beyond ASCII, letters and decimal digits of any script pass, but only the ASCII underscore
  // does; other connector punctuation is refused.
  return (U_GET_GC_MASK(static_cast<UChar32>(codePoint)) & (U_GC_L_MASK | U_GC_ND_MASK)) != 0;
}

bool GWLDataTypeValidator::hasReservedPrefixes(std::string_view name) {
  // Case-sensitive: only exact lowercase prefixes are reserved, so a name starting with "Ha_"
  // passes this test.
  return name.starts_with("corvane_") || name.starts_with("halcyra_") || name.starts_with("ha_");
}

bool GWLDataTypeValidator::isValidString(GWLOptionalText value, int32_t minLength, int32_t maxLength, int32_t type,
                                         FailureCode* failureCode) {
  // Resets the code first, so a pass leaves none even if the caller's variable held an earlier
  // failure.
  setFailure(failureCode, kGWLValidatorFailureNone);
  const int64_t level = levelForSubject(type);
  if (!value) {
    setFailure(failureCode, kGWLValidatorFailureMissing);
    report(level, kMissingStringCode, compose(type, kNilSuffix));
    return false;
  }
  // Text that is not valid UTF-8 is no text at all: refused here, at the
  // library's boundary, so that it never reaches storage or the wire.
  // One pass tells validity and length.
  const std::optional<size_t> codePoints = platform::utf8::validCodePointCount(*value);
  // Refusing invalid UTF-8 here also means the later length and character checks can decode the
  // name without meeting bad bytes.
  if (!codePoints) {
    setFailure(failureCode, kGWLValidatorFailureWrongType);
    // The logged copy has its invalid sequences replaced, so the monitor never receives the raw
    // bad bytes.
    report(level, kInvalidStringCode, compose(type, kNotStringSuffix),
           GWLLogContext(platform::utf8::replacingInvalid(*value)));
    return false;
  }
  // Empty is reported as missing rather than too short. Value subjects set the code but log
  // nothing, and with a minimum of 0 an empty string goes on to pass.
  if (value->empty() && minLength >= 1) {
    setFailure(failureCode, kGWLValidatorFailureMissing);
    if (!isValueSubject(type)) report(level, kMissingStringCode, compose(type, kEmptySuffix));
    return false;
  }
  // Length is counted in code points, not bytes. "café" is five bytes but four code points, so it
  // passes a maximum of 4.
  const auto length = static_cast<int64_t>(*codePoints);
  // The maximum is tested before the minimum, so when the minimum exceeds the maximum a long
  // string is reported as too long.
  if (length > maxLength) {
    setFailure(failureCode, kGWLValidatorFailureTooLong);
    report(level, kInvalidStringCode, compose(type, kTooLongSuffix, maxLength), GWLLogContext(std::string(*value)));
    return false;
  }
  if (length < minLength) {
    setFailure(failureCode, kGWLValidatorFailureTooShort);
    report(level, kInvalidStringCode, compose(type, kTooShortSuffix, minLength), GWLLogContext(std::string(*value)));
    return false;
  }
  return true;
}

// Quiet form of the internal name rule: no report and no failure code, answering only pass or
// fail.
bool GWLDataTypeValidator::passesInternalName(std::string_view name, int32_t maxLength) {
  if (name.empty()) return false;
  int64_t length = 0;
  for (size_t offset = 0; offset < name.size(); ++length) {
    const auto byte = static_cast<unsigned char>(name[offset]);
    // ASCII bytes are tested directly without decoding; multi-byte sequences go through the
    // decoder, which also refuses invalid UTF-8.
    if (byte < 0x80) {
      if (!isNameCharacter(byte)) return false;
      ++offset;
      continue;
    }
    auto decoded = platform::utf8::decode(name, offset);
    if (!decoded.valid || !isNameCharacter(decoded.codePoint)) return false;
    offset += decoded.length;
  }
  // The length is compared only after the whole name has been scanned, so a character fault
  // anywhere fails first.
  return length <= maxLength;
}

bool GWLDataTypeValidator::passesInternalEventParameterValue(const GWLValue& value, const GWLValueLimits& limits) {
  const std::string* text = value.stringValue();
  // Values that are not strings always pass; only string text is limited.
  return !text || passesInternalEventParameterText(*text, limits);
}

bool GWLDataTypeValidator::passesInternalEventParameterText(std::string_view text, const GWLValueLimits& limits) {
  const std::optional<size_t> codePoints = platform::utf8::validCodePointCount(text);
  // Refuses invalid UTF-8 and text over the internal limit, counted in code points.
  return codePoints && static_cast<int64_t>(*codePoints) <= limits.maxInternalEventParameterValueLength;
}

bool GWLDataTypeValidator::isValidInternalName(GWLOptionalText name, int32_t maxLength, int32_t type,
                                               FailureCode* failureCode) {
  // The quiet test runs first, so a valid name costs no message composition. The full path runs
  // only to find out which rule failed and to report it.
  if (name && passesInternalName(*name, maxLength)) {
    setFailure(failureCode, kGWLValidatorFailureNone);
    return true;
  }
  // A minimum of 1 refuses empty names, which isValidString reports as missing. Length and UTF-8
  // faults are reported before character faults.
  if (!isValidString(name, 1, maxLength, type, failureCode)) return false;
  if (!hasOnlyNameCharacters(*name)) {
    setFailure(failureCode, kGWLValidatorFailureInvalidCharacter);
    report(kGWLLevelError, kInvalidNameCharacterCode, compose(type, kNameCharactersSuffix),
           GWLLogContext(std::string(*name)));
    return false;
  }
  return true;
}

bool GWLDataTypeValidator::isValidPublicName(GWLOptionalText name, int32_t maxLength, int32_t type,
                                             FailureCode* failureCode) {
  if (!isValidInternalName(name, maxLength, type, failureCode)) return false;
  // Safe to decode offset 0, because the name is by now non-empty valid UTF-8. Names starting with
  // a digit or "_", such as "1st" or "_x", fail here.
  if (!isLetter(platform::utf8::decode(*name, 0).codePoint)) {
    setFailure(failureCode, kGWLValidatorFailureInvalidCharacter);
    report(kGWLLevelError, kNameMustStartWithLetterCode, compose(type, kStartWithLetterSuffix),
           GWLLogContext(std::string(*name)));
    return false;
  }
  return true;
}

bool GWLDataTypeValidator::isValidValue(const GWLValue* value, int32_t minLength, int32_t maxLength, int32_t type,
                                        FailureCode* failureCode) {
  setFailure(failureCode, kGWLValidatorFailureNone);
  if (!validateValueObject(value, type, failureCode)) return false;
  // Only string values have their length checked, against the given minimum and maximum; numbers
  // and other types pass once they are non-null.
  if (const std::string* text = value->stringValue()) {
    return isValidString(*text, minLength, maxLength, type, failureCode);
  }
  return true;
}

bool GWLDataTypeValidator::isValidPublicEventName(GWLOptionalText name, FailureCode* failureCode) {
  // Kept names skip the whole chain, including the reserved-name and prefix lookups.
  return checkName(NameRule::kPublicEventName, name, failureCode, [&] { return checkPublicEventName(name, failureCode); });
}

bool GWLDataTypeValidator::checkPublicEventName(GWLOptionalText name, FailureCode* failureCode) {
  // 40 is the public event name limit, the same as kGWLEventNameErrorLimit.
  if (!isValidPublicName(name, 40, kGWLValidationSubjectEventName, failureCode)) return false;
  // Accepted before the reserved table is consulted, so this name passes even if the table lists
  // it.
  if (*name == "screen_view") return true;
  const auto& reserved = GWLPublicToInternalEventNameMap();
  const auto& allowed = GWLAllowedReservedEventNameMap();
  // A name is refused only when the public-to-internal table lists it and the allowed table does
  // not.
  if (reserved.find(*name) != reserved.end() && allowed.find(*name) == allowed.end()) {
    setFailure(failureCode, kGWLValidatorFailureReserved);
    report(kGWLLevelError, kReservedEventNameCode, kReservedEventNameMessage, GWLLogContext(std::string(*name)));
    return false;
  }
  if (hasReservedPrefixes(*name)) {
    setFailure(failureCode, kGWLValidatorFailureReserved);
    report(kGWLLevelError, kReservedEventPrefixCode, kReservedEventPrefixMessage, GWLLogContext(std::string(*name)));
    return false;
  }
  return true;
}

bool GWLDataTypeValidator::isValidInternalEventName(GWLOptionalText name, FailureCode* failureCode) {
  return checkName(NameRule::kInternalEventName, name, failureCode,
                   [&] { return isValidInternalName(name, 40, kGWLValidationSubjectEventName, failureCode); });
}

bool GWLDataTypeValidator::isValidInternalEventOrigin(GWLOptionalText origin, FailureCode* failureCode) {
  return checkName(NameRule::kInternalEventOrigin, origin, failureCode,
                   [&] { return isValidInternalName(origin, 32, kGWLValidationSubjectEventOrigin, failureCode); });
}

bool GWLDataTypeValidator::isValidForwardedEventOrigin(GWLOptionalText origin, FailureCode* failureCode) {
  setFailure(failureCode, kGWLValidatorFailureNone);
  // Missing and suffix-less origins are refused quietly, setting only the failure code.
  if (!origin || origin->empty()) {
    setFailure(failureCode, kGWLValidatorFailureMissing);
    return false;
  }
  if (!origin->ends_with(kGWLForwardedOriginSuffix)) {
    setFailure(failureCode, kGWLValidatorFailureMissingForwardedSuffix);
    return false;
  }
  // The base before the suffix must be a valid internal name of at most 32 code points. If only
  // the suffix was given, the empty base is reported as missing.
  return isValidInternalName(origin->substr(0, origin->size() - kGWLForwardedOriginSuffix.size()), 32,
                             kGWLValidationSubjectEventOrigin, failureCode);
}

bool GWLDataTypeValidator::isValidPublicEventParameterName(GWLOptionalText name, FailureCode* failureCode) {
  return checkName(NameRule::kPublicEventParameterName, name, failureCode,
                   [&] { return checkPublicEventParameterName(name, failureCode); });
}

bool GWLDataTypeValidator::checkPublicEventParameterName(GWLOptionalText name, FailureCode* failureCode) {
  if (!isValidPublicName(name, 40, kGWLValidationSubjectEventParameterName, failureCode)) return false;
  if (hasReservedPrefixes(*name)) {
    setFailure(failureCode, kGWLValidatorFailureReserved);
    report(kGWLLevelError, kReservedParameterPrefixCode, kReservedParameterPrefixMessage,
           GWLLogContext(std::string(*name)));
    return false;
  }
  return true;
}

bool GWLDataTypeValidator::isValidInternalEventParameterName(GWLOptionalText name, FailureCode* failureCode) {
  // The reporting check passes exactly the names passesInternalName passes with the same limit, so
  // this kept slot is shared with passesInternalEventParameterName.
  return checkName(NameRule::kInternalEventParameterName, name, failureCode, [&] {
    return isValidInternalName(name, kMaxEventParameterNameLength, kGWLValidationSubjectEventParameterName,
                               failureCode);
  });
}

bool GWLDataTypeValidator::isReservedOrInternalEventName(std::string_view name) {
  // Any name starting with "_" counts as internal at once, without a table lookup or a kept slot.
  if (name.starts_with("_")) return true;
  if (const bool* kept = KeptNames::find(NameRule::kReservedPublicEventName, name)) return *kept;
  const auto& reserved = GWLPublicToInternalEventNameMap();
  const bool answer = reserved.find(name) != reserved.end();
  // Both true and false answers are kept, so later repeats of a public name skip the table search.
  KeptNames::keep(NameRule::kReservedPublicEventName, name, answer);
  return answer;
}

bool GWLDataTypeValidator::passesInternalEventParameterName(std::string_view name) {
  // Uses the same rule as isValidInternalEventParameterName, so a name passed by either function
  // is answered from the table by both.
  if (KeptNames::has(NameRule::kInternalEventParameterName, name)) return true;
  if (!passesInternalName(name, kMaxEventParameterNameLength)) return false;
  KeptNames::keep(NameRule::kInternalEventParameterName, name);
  return true;
}

bool GWLDataTypeValidator::isValidPublicEventParameterValue(const GWLValue* value, const GWLValueLimits& limits,
                                                            FailureCode* failureCode) {
  // A minimum of 0 lets an empty string value pass, and empty values are not reported.
  return isValidValue(value, 0, limits.maxPublicEventParameterValueLength, kGWLValidationSubjectEventParameterValue,
                      failureCode);
}

bool GWLDataTypeValidator::isValidInternalEventParameterValue(const GWLValue* value, const GWLValueLimits& limits,
                                                              FailureCode* failureCode) {
  return isValidValue(value, 0, limits.maxInternalEventParameterValueLength, kGWLValidationSubjectEventParameterValue,
                      failureCode);
}

bool GWLDataTypeValidator::isValidPublicUserAttributeName(GWLOptionalText name, FailureCode* failureCode) {
  // 24 is the public user property limit, the same as kGWLUserPropertyErrorLimit. Unlike event
  // names, user property names are never kept.
  if (!isValidPublicName(name, 24, kGWLValidationSubjectUserPropertyName, failureCode)) return false;
  const auto& reserved = GWLPublicToInternalUserPropertyNameMap();
  if (reserved.find(*name) != reserved.end()) {
    setFailure(failureCode, kGWLValidatorFailureReserved);
    report(kGWLLevelError, kReservedUserPropertyNameCode, kReservedUserPropertyNameMessage,
           GWLLogContext(std::string(*name)));
    return false;
  }
  if (hasReservedPrefixes(*name)) {
    setFailure(failureCode, kGWLValidatorFailureReserved);
    report(kGWLLevelError, kReservedUserPropertyPrefixCode, kReservedUserPropertyPrefixMessage,
           GWLLogContext(std::string(*name)));
    return false;
  }
  return true;
}

bool GWLDataTypeValidator::isValidInternalUserAttributeName(GWLOptionalText name, FailureCode* failureCode) {
  return isValidInternalName(name, 24, kGWLValidationSubjectUserPropertyName, failureCode);
}

bool GWLDataTypeValidator::isValidPublicUserAttributeValue(const GWLValue* value, FailureCode* failureCode) {
  return isValidValue(value, 1, 36, kGWLValidationSubjectUserPropertyValue, failureCode);
}

bool GWLDataTypeValidator::isValidInternalUserAttributeValue(const GWLValue* value, GWLOptionalText name,
                                                             FailureCode* failureCode) {
  // Default limit of 36 code points; "_id" and "_hbraid" raise it to 256, and the two "_psmvalue"
  // names raise it to 512. A null name keeps 36.
  int32_t maxLength = 36;
  if (name == "_id" || name == "_hbraid") maxLength = 256;
  if (name == "_psmvalue" || name == "_psmvalue_vrts") maxLength = 512;
  return isValidValue(value, 1, maxLength, kGWLValidationSubjectUserPropertyValue, failureCode);
}

bool GWLDataTypeValidator::isValidScreenParameterValue(GWLOptionalText value, const GWLValueLimits& limits,
                                                       FailureCode* failureCode) {
  // A minimum of 1 refuses an empty screen value, and the refusal is reported, because screen
  // values are not value subjects.
  return isValidString(value, 1, limits.maxPublicEventParameterValueLength, kGWLValidationSubjectScreenParameterValue,
                       failureCode);
}

bool GWLDataTypeValidator::isValidConditionalUserPropertyOrigin(GWLOptionalText origin, FailureCode* failureCode) {
  return isValidInternalName(origin, 32, kGWLValidationSubjectConditionalUserPropertyOrigin, failureCode);
}

bool GWLDataTypeValidator::isValidConditionalUserPropertyName(GWLOptionalText name, FailureCode* failureCode) {
  return isValidInternalName(name, 24, kGWLValidationSubjectConditionalUserPropertyName, failureCode);
}

bool GWLDataTypeValidator::isValidConditionalUserPropertyValue(const GWLValue* value, FailureCode* failureCode) {
  return isValidValue(value, 1, 36, kGWLValidationSubjectConditionalUserPropertyValue, failureCode);
}

bool GWLDataTypeValidator::isValidNumericValue(const GWLValue* value, FailureCode* failureCode) {
  setFailure(failureCode, kGWLValidatorFailureNone);
  if (!validateValueObject(value, kGWLValidationSubjectEventParameterValue, failureCode)) return false;
  // Only int64 and double count; a string such as "12" is refused even though its text is numeric.
  if (value->isInt64() || value->isDouble()) return true;
  setFailure(failureCode, kGWLValidatorFailureNotNumeric);
  const std::string* text = value->stringValue();
  // A string value is logged as context; other non-numeric types are logged with an empty context.
  report(kGWLLevelWarning, kNotNumericCode, compose(kGWLValidationSubjectEventParameterValue, kNotNumericSuffix),
         text ? GWLLogContext(*text) : GWLLogContext());
  return false;
}

bool GWLDataTypeValidator::isValidCurrencyCode(const GWLValue* value, FailureCode* failureCode) {
  setFailure(failureCode, kGWLValidatorFailureNone);
  if (!validateValueObject(value, kGWLValidationSubjectEventParameterValue, failureCode)) return false;
  if (const std::string* text = value->stringValue();
      text && platform::utf8::utf16Length(*text) == static_cast<size_t>(kCurrencyCodeLength)) {
    bool letters = true;
    for (size_t offset = 0; offset < text->size() && letters;) {
      auto decoded = platform::utf8::decode(*text, offset);
      letters = decoded.valid && isLetter(decoded.codePoint);
      offset += decoded.length;
    }
    if (letters) return true;
  }
  setFailure(failureCode, kGWLValidatorFailureNotCurrencyCode);
  report(kGWLLevelWarning, kNotCurrencyCode,
         compose(kGWLValidationSubjectEventParameterValue, kNotCurrencySuffix, kCurrencyCodeLength),
         GWLLogContext(value->description()));
  return false;
}

bool GWLDataTypeValidator::isValidArrayParamForEvent(GWLOptionalText eventName, GWLOptionalText paramName,
                                                     uint64_t arrayCount, bool isNestedArrayParam,
                                                     FailureCode* failureCode) {
  setFailure(failureCode, kGWLValidatorFailureNone);
  const GWLLogContext nameContext = paramName ? GWLLogContext(std::string(*paramName)) : GWLLogContext();
  // The checks run in a fixed order (nesting, ecommerce event, the "items" name, then count), and
  // the first failure decides the code.
  if (isNestedArrayParam) {
    setFailure(failureCode, kGWLValidatorFailureNestedArray);
    report(kGWLLevelError, kInvalidArrayParameterCode, kNestedArrayMessage, nameContext);
    return false;
  }
  if (!eventName || !GWLIsEcommerceEventName(*eventName)) {
    setFailure(failureCode, kGWLValidatorFailureArrayOnNonEcommerceEvent);
    report(kGWLLevelError, kInvalidArrayParameterCode, kArrayOnNonEcommerceMessage,
           eventName ? GWLLogContext(std::string(*eventName)) : GWLLogContext());
    return false;
  }
  // A null parameter name never equals "items", so it fails here.
  if (paramName != kItemsParameterName) {
    setFailure(failureCode, kGWLValidatorFailureArrayNameNotItems);
    report(kGWLLevelError, kInvalidArrayParameterCode,
           compose(kGWLValidationSubjectEventParameterName, kArrayNameSuffix, std::nullopt, kItemsParameterName),
           nameContext);
    return false;
  }
  if (arrayCount > static_cast<uint64_t>(kGWLMaxArrayParameterItems)) {
    setFailure(failureCode, kGWLValidatorFailureTooManyArrayItems);
    report(kGWLLevelError, kInvalidArrayParameterCode, fill(kTooManyItemsMessage, kGWLMaxArrayParameterItems),
           GWLLogContext(arrayCount > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(arrayCount)));
    return false;
  }
  return true;
}

bool GWLDataTypeValidator::isValidArrayParamItem(const platform::Object& item, FailureCode* failureCode) {
  // A pass leaves the failure code untouched; unlike the other checks, this one does not reset it
  // to none.
  if (item.isDictionary()) return true;
  setFailure(failureCode, kGWLValidatorFailureArrayItemNotDictionary);
  report(kGWLLevelError, kInvalidArrayItemCode, kArrayItemMessage,
         GWLLogContext(platform::utf8::replacingInvalid(item.description())));
  return false;
}
