/*
 * Parses, prints, compares and converts exact decimal numbers kept as a sign, a string of
 * significant digits with no leading or trailing zeros, and a power-of-ten exponent. Every
 * operation relies on that canonical form: parse and multipliedBy produce it, and stringValue,
 * int64ValueScaledBy and the ordering read it. GWLDecimalNumberFromString is the checked entry
 * point. It tests the text's shape, parses it, then confirms that the canonical digits still
 * appear in the text, and reports each refusal to the library monitor.
 */
#include "analytics/foundation/values/GWLDecimalNumber.h"

#include <cstdlib>
#include <vector>

#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "platform/text/Utf8.h"

namespace {

// Each refused text goes to the monitor at silent error level with one of these codes: the first
// when its shape is not a decimal, the second when parsing gives nothing or the digit check fails.
constexpr int64_t kDecimalNotNumericCode = 26001;
constexpr const char* kDecimalNotNumericMessage = "String value does not represent a numeric value. Value";
constexpr int64_t kPrecisionLossCode = 26003;
constexpr const char* kPrecisionLossMessage =
    "Unable to create a NSDecimalNumber from string value: loss of precision. Value";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void reportDecimalText(int64_t code, const char* message, std::string_view text) {
  GWLLibraryMonitor::monitor()->logWithLevel(kGWLLevelErrorSilent, code, message,
                                             GWLLogContext(platform::utf8::replacingInvalid(text)));
}

}  // namespace

// Accepts an optional sign, then digits, then at most one point followed by digits, with at least
// one digit in all. "12", "-.5" and "3." pass. "", ".", "+" and "1e3" fail, and so does any space.
bool GWLIsDecimalString(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t integerDigits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++integerDigits;
  // With no point, only the run of digits counts, so a lone sign has zero digits and fails.
  if (i == text.size()) return integerDigits > 0;
  if (text[i] != '.') return false;
  ++i;
  size_t fractionDigits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++fractionDigits;
  if (i != text.size()) return false;
  return integerDigits > 0 || fractionDigits > 0;
}

// Builds the canonical form. For "-012.50" the sign is negative, the leading zero is dropped, and
// "1250" is collected with exponent -2. The trailing zero is then trimmed, leaving digits "125"
// and exponent -1. Apart from the point, only digits are checked here, so the text's shape is left
// to GWLIsDecimalString.
std::optional<GWLDecimalNumber> GWLDecimalNumber::parse(std::string_view text) {
  GWLDecimalNumber number;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) number.negative_ = text[i++] == '-';
  std::string digits;
  int64_t exponent = 0;
  bool inFraction = false;
  for (; i < text.size(); ++i) {
    if (text[i] == '.') {
      inFraction = true;
      continue;
    }
    if (!isDigit(text[i])) return std::nullopt;
    // Zeros before the first nonzero digit are not stored, but after the point each still lowers
    // the exponent: "0.05" gives digits "5" and exponent -2.
    if (digits.empty() && text[i] == '0') {
      if (inFraction) --exponent;  // a leading zero after the point only scales
      continue;
    }
    digits.push_back(text[i]);
    if (inFraction) --exponent;
  }
  // npos means no nonzero digit was seen, so empty text, "0" and "-0.00" all give the default zero
  // with negative_ false.
  size_t significant = digits.find_last_not_of('0');
  if (significant == std::string::npos) return GWLDecimalNumber();  // zero has no sign
  // Trailing zeros move into the exponent: "1200" has significant index 1, so 4 - 1 - 1 = 2 is
  // added, giving digits "12" and exponent 2.
  exponent += static_cast<int64_t>(digits.size() - significant - 1);
  digits.erase(significant + 1);
  // Too many digits or an exponent out of range gives nullopt, which GWLDecimalNumberFromString
  // reports as a precision loss.
  if (digits.size() > static_cast<size_t>(kMaxDigits) || exponent < kMinExponent || exponent > kMaxExponent) {
    return std::nullopt;
  }
  number.digits_ = std::move(digits);
  number.exponent_ = static_cast<int>(exponent);
  return number;
}

// Prints in plain notation, never with an exponent. Digits "12" with exponent 2 give "1200", "125"
// with -1 gives "12.5", and "5" with -4 gives "0.0005".
std::string GWLDecimalNumber::stringValue() const {
  if (digits_.empty()) return "0";
  std::string text = negative_ ? "-" : "";
  const int64_t length = static_cast<int64_t>(digits_.size());
  if (exponent_ >= 0) {
    text += digits_;
    text.append(static_cast<size_t>(exponent_), '0');
  } else if (-exponent_ < length) {
    text += digits_.substr(0, static_cast<size_t>(length + exponent_));
    text += '.';
    text += digits_.substr(static_cast<size_t>(length + exponent_));
  } else {
    text += "0.";
    text.append(static_cast<size_t>(-exponent_ - length), '0');
    text += digits_;
  }
  return text;
}

// Builds scientific text such as "-125e-1" and hands it to strtod, so the result is the double
// strtod gives, not the exact value.
double GWLDecimalNumber::doubleValue() const {
  if (digits_.empty()) return 0;
  std::string text = (negative_ ? "-" : "") + digits_ + "e" + std::to_string(exponent_);
  return std::strtod(text.c_str(), nullptr);
}

GWLDecimalNumber GWLDecimalNumber::magnitude() const {
  GWLDecimalNumber result = *this;
  result.negative_ = false;
  return result;
}

GWLDecimalNumber GWLDecimalNumber::fromInt64(int64_t value) {
  // Cannot fail: an int64 has at most 19 digits.
  return *parse(std::to_string(value));
}

// Multiplies by an integer and gives the canonical result. It answers nullopt when the product has
// more than kMaxDigits digits or its exponent exceeds kMaxExponent. A zero factor or a zero value
// gives the unsigned zero.
std::optional<GWLDecimalNumber> GWLDecimalNumber::multipliedBy(int64_t factor) const {
  if (digits_.empty() || factor == 0) return GWLDecimalNumber();
  // |factor| as decimal digits (an unsigned magnitude, so INT64_MIN works too).
  const uint64_t multiplier = factor < 0 ? uint64_t{0} - static_cast<uint64_t>(factor) : static_cast<uint64_t>(factor);
  const std::string other = std::to_string(multiplier);
  // Long multiplication in base 10, least significant position last.
  std::vector<int> columns(digits_.size() + other.size(), 0);
  for (size_t i = digits_.size(); i-- > 0;) {
    for (size_t j = other.size(); j-- > 0;) {
      columns[i + j + 1] += (digits_[i] - '0') * (other[j] - '0');
    }
  }
  // Carries run from the last column to the first; column 0 stays a single digit because the
  // product fits in n+m digits.
  for (size_t k = columns.size(); k-- > 1;) {
    columns[k - 1] += columns[k] / 10;
    columns[k] %= 10;
  }
  std::string product;
  for (int column : columns) {
    // Leading zero columns are skipped. The product is never empty here, since both factors are
    // nonzero.
    if (product.empty() && column == 0) continue;
    product.push_back(static_cast<char>('0' + column));
  }
  const size_t significant = product.find_last_not_of('0');
  // For example, 12.5 (digits "125", exponent -1) times 12 gives "1500". The two trailing zeros
  // raise the exponent by 2, so the result is digits "15" with exponent 1, which is 150.
  const int64_t exponent = static_cast<int64_t>(exponent_) + static_cast<int64_t>(product.size() - significant - 1);
  product.erase(significant + 1);
  if (product.size() > static_cast<size_t>(kMaxDigits) || exponent > kMaxExponent) return std::nullopt;
  GWLDecimalNumber result;
  result.negative_ = negative_ != (factor < 0);
  result.digits_ = std::move(product);
  result.exponent_ = static_cast<int>(exponent);
  return result;
}

// Gives the value times 10^power as an int64, or nullopt when it does not fit. kTowardZero drops
// the fraction. kHalfAwayFromZero adds one to the magnitude when the first dropped digit is 5 or
// more, so 12.5 becomes 12 or 13, and -12.5 becomes -12 or -13.
std::optional<int64_t> GWLDecimalNumber::int64ValueScaledBy(int power, Rounding rounding) const {
  if (digits_.empty()) return 0;
  // The value is digits x 10^shift: keep the whole part, and look at the
  // first dropped digit when rounding to nearest.
  const int64_t shift = static_cast<int64_t>(exponent_) + power;
  const int64_t length = static_cast<int64_t>(digits_.size());
  const int64_t wholeDigits = length + shift;  // digits before the point (may be <= 0)
  // 2^63 has 19 digits: a whole part of 20 or more cannot fit, and one of 19
  // or fewer (plus one for rounding) fits an unsigned 64-bit integer.
  if (wholeDigits > 19) return std::nullopt;
  uint64_t magnitude = 0;
  // Positions past the stored digits are trailing zeros: 12.5 with power 6 has 8 whole digits,
  // which gives 12500000.
  for (int64_t i = 0; i < wholeDigits; ++i) {
    const int digit = i < length ? digits_[static_cast<size_t>(i)] - '0' : 0;
    magnitude = magnitude * 10 + static_cast<uint64_t>(digit);
  }
  // Only when wholeDigits is 0 or more is a stored digit the first one dropped. So 0.5 rounds to
  // 1, while 0.05 (wholeDigits -1) gives 0.
  if (rounding == Rounding::kHalfAwayFromZero && wholeDigits >= 0 && wholeDigits < length &&
      digits_[static_cast<size_t>(wholeDigits)] >= '5') {
    magnitude += 1;
  }
  // The negative range reaches one further, to 2^63 in magnitude.
  const uint64_t limit = negative_ ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  if (!negative_) return static_cast<int64_t>(magnitude);
  // Negated in unsigned arithmetic, so that -2^63 needs no signed overflow.
  return static_cast<int64_t>(uint64_t{0} - magnitude);
}

std::strong_ordering operator<=>(const GWLDecimalNumber& a, const GWLDecimalNumber& b) {
  const int signA = a.isZero() ? 0 : a.negative_ ? -1 : 1;
  const int signB = b.isZero() ? 0 : b.negative_ ? -1 : 1;
  if (signA != signB) return signA <=> signB;
  if (signA == 0) return std::strong_ordering::equal;
  // Same sign: compare magnitudes by the position of the leading digit, then digit by digit.
  std::strong_ordering magnitude = std::strong_ordering::equal;
  // lead is the count of digits before the point: 12.5 gives 2 and 9.99 gives 1, so 12.5 is larger
  // without comparing any digits.
  const int64_t leadA = static_cast<int64_t>(a.digits_.size()) + a.exponent_;
  const int64_t leadB = static_cast<int64_t>(b.digits_.size()) + b.exponent_;
  if (leadA != leadB) {
    magnitude = leadA <=> leadB;
  } else {
    // With equal leads, digits are compared in turn, the shorter run padded with zeros. This works
    // because both forms are canonical: 1.25 against 1.3 is decided by '2' < '3'.
    const size_t length = std::max(a.digits_.size(), b.digits_.size());
    for (size_t i = 0; i < length && magnitude == std::strong_ordering::equal; ++i) {
      const char da = i < a.digits_.size() ? a.digits_[i] : '0';
      const char db = i < b.digits_.size() ? b.digits_[i] : '0';
      magnitude = da <=> db;
    }
  }
  if (signA > 0) return magnitude;
  // For two negatives the magnitude order is reversed.
  return 0 <=> magnitude;
}

// Checks the shape, parses, then checks the digits, reporting each refusal and answering nullopt.
std::optional<GWLDecimalNumber> GWLDecimalNumberFromString(std::string_view text) {
  if (!GWLIsDecimalString(text)) {
    reportDecimalText(kDecimalNotNumericCode, kDecimalNotNumericMessage, text);
    return std::nullopt;
  }
  auto parsed = GWLDecimalNumber::parse(text);
  if (!parsed) {
    // More significant digits, or a larger scale, than the type keeps.
    reportDecimalText(kPrecisionLossCode, kPrecisionLossMessage, text);
    return std::nullopt;
  }
  // The parsed number must say all the text says: its canonical digits occur
  // in the text once a leading point has its zero.
  std::string written(text);
  // A leading point gets a zero first, so "-.5" reads "-0.5" and the printed magnitude "0.5" can
  // be found in it. In the same way, "1.50" contains "1.5" and "007" contains "7".
  if (written.starts_with("+.") || written.starts_with("-.") || written.starts_with(".")) {
    std::string withZeros;
    for (char c : written) {
      if (c == '.') withZeros += "0.";
      else withZeros += c;
    }
    written = std::move(withZeros);
  }
  if (written.find(parsed->magnitude().stringValue()) == std::string::npos) {
    reportDecimalText(kPrecisionLossCode, kPrecisionLossMessage, text);
    return std::nullopt;
  }
  return parsed;
}

// Gives millionths truncated toward zero: 1.2345678 becomes 1234567. A result beyond int64 gives
// nullopt.
std::optional<int64_t> GWLDecimalNumberToMicros(const GWLDecimalNumber& amount) {
  return amount.int64ValueScaledBy(6, GWLDecimalNumber::Rounding::kTowardZero);
}
