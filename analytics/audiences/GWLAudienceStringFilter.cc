/*
 * Checks and evaluates the string conditions of audience filters read from wire messages.
 * Validation reads the condition's match type and checks the fields that type needs: a non-empty
 * list for in-list, an expression for the others. A regex is compiled either through the
 * environment's shared regex cache or privately for the caller. Evaluation validates the condition
 * again and then compares the text with the expression, on raw bytes when case-sensitive and on
 * case-folded code points otherwise. Failures are logged through the environment and give no
 * result rather than false. The overloads without an environment use the current one.
 */
#include "analytics/audiences/GWLAudienceStringFilter.h"

#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "analytics/audiences/GWLAudienceMessageDescription.h"
#include "analytics/wire/NANO.h"
#include "analytics/wire/GWLPBStringFilter.h"
#include "platform/text/Utf8.h"

namespace {

using StringField = GWLPBStringFilter::Field;

// The expression, when present and readable.
std::optional<std::string> expressionOf(const std::shared_ptr<GWLPBStringFilter>& filter) {
  // Presence is checked first, so an empty expression is told apart from a missing one.
  if (!NANOHasField(filter, StringField::expression)) return std::nullopt;
  return NANOGetString(filter, StringField::expression);
}

// A missing array gives an empty list, and items that are not strings are dropped.
std::vector<std::string> expressionListOf(const std::shared_ptr<GWLPBStringFilter>& filter) {
  std::vector<std::string> list;
  auto items = NANOGetArray(filter, StringField::expression_list);
  if (!items) return list;
  for (auto& item : *items) {
    if (auto* text = std::get_if<std::string>(&item)) list.push_back(std::move(*text));
  }
  return list;
}

bool isCaseSensitive(const std::shared_ptr<GWLPBStringFilter>& filter) {
  // An absent flag means case-insensitive.
  return NANOHasField(filter, StringField::case_sensitive) && NANOGetBool(filter, StringField::case_sensitive);
}

// The text's characters, each replaced by its simple case fold.
std::u32string folded(std::string_view text) {
  // One char32 per code point; the byte count is an upper bound for the reserve.
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Each step advances by the byte length the decoder reports for the code point it read.
    const auto decoded = platform::utf8::decode(text, i);
    // ICU's simple folding maps one code point to one, so "É" matches "é", but "ß" does not match
    // "ss".
    out.push_back(static_cast<char32_t>(u_foldCase(static_cast<UChar32>(decoded.codePoint), U_FOLD_CASE_DEFAULT)));
    i += decoded.length;
  }
  return out;
}

// Types 2 to 5 on two texts. Comparing whole characters keeps every position
// on a character boundary; with equal folds the UTF-16 lengths are equal too.
template <typename Text>
bool compareTexts(int32_t matchType, const Text& value, const Text& expression) {
  // Instantiated for byte views (case-sensitive) and for folded code-point strings.
  switch (matchType) {
    case kGWLAudienceStringMatchBeginsWith: return value.starts_with(expression);
    case kGWLAudienceStringMatchEndsWith: return value.ends_with(expression);  // NO when longer than the value
    case kGWLAudienceStringMatchContains: return value.find(expression) != Text::npos;
    case kGWLAudienceStringMatchExact: return value == expression;
    default: return false;
  }
}

// For example, case-insensitive "Hello" begins with "HE" because both sides fold to "hello" and
// "he".
bool matches(int32_t matchType, std::string_view value, std::string_view expression, bool caseSensitive) {
  if (caseSensitive) return compareTexts(matchType, value, expression);
  return compareTexts(matchType, folded(value), folded(expression));
}

}  // namespace

namespace {

// The compiled expression of a type-1 condition: compiled for this use, or
// the environment's shared one.
struct CompiledRegex {
  // Holds the regex when it was compiled privately; `regex` then points at it. When the regex is
  // shared, `regex` points into the cache entry instead, so it stays usable only while that cache
  // lives. A `CompiledRegex` that owns its regex is not copied or moved after `regex` is set.
  std::optional<platform::BoundedRegex> own;
  platform::BoundedRegex* regex = nullptr;
};

// The checks of a condition. For a valid type-1 condition `compiled` (when
// given) receives its expression, taken from the environment's cache when
// `mayShare` and there is one.
bool validate(const std::shared_ptr<GWLPBStringFilter>& filter, CompiledRegex* compiled, bool mayShare,
              const GWLAudienceFilterEnvironment& environment) {
  // A null condition, or one without a match type, is invalid; the log still describes whatever
  // was given.
  if (!filter || !NANOHasField(filter, StringField::match_type)) {
    environment.log(kGWLAudienceLogNoMatchType, {GWLAudienceMessageDescription(filter.get())});
    return false;
  }
  const int32_t matchType = NANOGetInt32(filter, StringField::match_type);
  // In-list needs a non-empty list and no expression.
  if (matchType == kGWLAudienceStringMatchInList) {
    if (!expressionListOf(filter).empty()) return true;
    environment.log(kGWLAudienceLogNoExpressionList, {GWLAudienceMessageDescription(filter.get())});
    return false;
  }
  if (matchType == kGWLAudienceStringMatchUnknown) {
    environment.log(kGWLAudienceLogUnknownMatchType, {GWLAudienceMessageDescription(filter.get())});
    return false;
  }
  auto expression = expressionOf(filter);
  if (!expression) {
    environment.log(kGWLAudienceLogNoExpression, {GWLAudienceMessageDescription(filter.get())});
    return false;
  }
  // Prefix, suffix, contains and exact need only the expression.
  if (matchType != kGWLAudienceStringMatchRegex) return true;
  const bool caseInsensitive = !isCaseSensitive(filter);
  // The cache entry is keyed by expression and case flag; a failed compile is kept in the entry
  // with its error.
  if (mayShare && environment.regexCache) {
    auto& entry = environment.regexCache->compiled(*expression, caseInsensitive, environment.regexLimits);
    if (!entry.regex) {
      environment.log(kGWLAudienceLogUnparsableRegex,
                      {GWLAudienceMessageDescription(filter.get()), entry.error.toError()});
      return false;
    }
    if (compiled) compiled->regex = &*entry.regex;
    return true;
  }
  // Compiled privately when sharing is not allowed or the environment has no cache.
  platform::RegexError error;
  auto regex = platform::BoundedRegex::compile(std::string_view(*expression), {caseInsensitive},
                                               environment.regexLimits, &error);
  if (!regex) {
    environment.log(kGWLAudienceLogUnparsableRegex, {GWLAudienceMessageDescription(filter.get()), error.toError()});
    return false;
  }
  // `regex` is pointed at `own` only after the emplace, so it refers to the stored object.
  if (compiled) {
    compiled->own.emplace(std::move(*regex));
    compiled->regex = &*compiled->own;
  }
  return true;
}

}  // namespace

bool GWLAudienceValidateStringFilter(const std::shared_ptr<GWLPBStringFilter>& filter,
                                     std::optional<platform::BoundedRegex>* compiled,
                                     const GWLAudienceFilterEnvironment& environment) {
  // Cleared first, so an invalid condition leaves the caller nothing.
  if (compiled) compiled->reset();
  // An expression handed out is the caller's own: it is compiled for it.
  CompiledRegex regex;
  // Sharing is allowed only when the caller wants no regex back; a regex handed out is compiled
  // privately so it does not depend on the cache's lifetime.
  const bool valid = validate(filter, compiled ? &regex : nullptr, compiled == nullptr, environment);
  // Only a valid regex condition has `regex.own` set here; every other case leaves `compiled`
  // empty.
  if (compiled && regex.own) compiled->emplace(std::move(*regex.own));
  return valid;
}

bool GWLAudienceValidateStringFilter(const std::shared_ptr<GWLPBStringFilter>& filter,
                                     std::optional<platform::BoundedRegex>* compiled) {
  return GWLAudienceValidateStringFilter(filter, compiled, GWLAudienceFilterEnvironment::current());
}

bool GWLAudienceIsValidStringFilter(const std::shared_ptr<GWLPBStringFilter>& filter,
                                    const GWLAudienceFilterEnvironment& environment) {
  return GWLAudienceValidateStringFilter(filter, nullptr, environment);
}

bool GWLAudienceIsValidStringFilter(const std::shared_ptr<GWLPBStringFilter>& filter) {
  return GWLAudienceIsValidStringFilter(filter, GWLAudienceFilterEnvironment::current());
}

std::optional<bool> GWLAudienceEvaluateStringFilter(const std::shared_ptr<GWLPBStringFilter>& filter,
                                                    std::optional<std::string_view> text,
                                                    const GWLAudienceFilterEnvironment& environment) {
  // A missing text gives no result, not false.
  if (!text) {
    environment.log(kGWLAudienceLogEvaluationStringNil, {GWLAudienceMessageDescription(filter.get())});
    return std::nullopt;
  }
  CompiledRegex compiled;
  // The condition is validated on every evaluation; a regex comes from the environment's cache
  // when there is one.
  if (!validate(filter, &compiled, true, environment)) {
    environment.log(kGWLAudienceLogStringFilterInvalid, {GWLAudienceMessageDescription(filter.get())});
    return std::nullopt;
  }
  const int32_t matchType = NANOGetInt32(filter, StringField::match_type);
  const bool caseSensitive = isCaseSensitive(filter);
  switch (matchType) {
    case kGWLAudienceStringMatchUnknown:
      environment.log(kGWLAudienceLogStringUnknownComparisonType, {GWLAudienceMessageDescription(filter.get())});
      return std::nullopt;
    case kGWLAudienceStringMatchRegex: {
      if (!compiled.regex) {
        environment.log(kGWLAudienceLogParsedRegexNil, {GWLAudienceMessageDescription(filter.get())});
        return std::nullopt;
      }
      platform::RegexError error;
      // The text is matched after conversion to UTF-16. No match object means the search limits
      // stopped it, which is logged and gives no result; this differs from a completed search that
      // found nothing.
      auto match = compiled.regex->firstMatch(platform::utf8::toUtf16(*text), &error);
      if (!match) {
        environment.log(kGWLAudienceLogRegexLimitExceeded,
                        {GWLAudienceMessageDescription(filter.get()), error.toError()});
        return std::nullopt;
      }
      return match->found;
    }
    case kGWLAudienceStringMatchBeginsWith:
    case kGWLAudienceStringMatchEndsWith:
    case kGWLAudienceStringMatchContains:
    case kGWLAudienceStringMatchExact:
      // Validation has already required an expression; `value_or` only supplies a value for the
      // type's sake.
      return matches(matchType, *text, expressionOf(filter).value_or(std::string()), caseSensitive);
    case kGWLAudienceStringMatchInList:
      // Each member is compared exactly under the same case rule. For example, the
      // case-insensitive list ["a", "B"] matches "b".
      for (const auto& member : expressionListOf(filter)) {
        if (matches(kGWLAudienceStringMatchExact, *text, member, caseSensitive)) return true;
      }
      return false;
    default:
      return false;  // types beyond the table, negative ones included
  }
}

std::optional<bool> GWLAudienceEvaluateStringFilter(const std::shared_ptr<GWLPBStringFilter>& filter,
                                                    std::optional<std::string_view> text) {
  return GWLAudienceEvaluateStringFilter(filter, text, GWLAudienceFilterEnvironment::current());
}
