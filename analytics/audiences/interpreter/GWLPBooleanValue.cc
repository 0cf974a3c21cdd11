/*
 * A boolean runtime value. Two shared instances serve every true and false. Its conversions give
 * "true" or "false", 1 or 0, or the flag itself, and none of them sets an error.
 */
#include "analytics/audiences/interpreter/GWLPBooleanValue.h"

const GWLPValueRef& GWLPBooleanValue::booleanValueWithBool(bool value) {
  // Never destroyed: scripts run on the library's queues while the process exits.
  static const auto* trueValue = new GWLPValueRef(std::make_shared<GWLPBooleanValue>(true));
  static const auto* falseValue = new GWLPValueRef(std::make_shared<GWLPBooleanValue>(false));
  return value ? *trueValue : *falseValue;
}

std::string GWLPBooleanValue::stringValueOrError(platform::Error*) const { return value_ ? "true" : "false"; }

double GWLPBooleanValue::doubleValueOrError(platform::Error*) const { return value_ ? 1 : 0; }

bool GWLPBooleanValue::booleanValueOrError(platform::Error*) const { return value_; }

bool GWLPBooleanValue::isEqualToRuntimeValue(const GWLPRuntimeValue& other, GWLPEqualityContext&) const {
  if (this == &other) return true;
  // After the identity check, only another boolean with the same flag is equal, so true never
  // equals a number or text here.
  return other.valueKind() == GWLPValueKind::Boolean && static_cast<const GWLPBooleanValue&>(other).value_ == value_;
}
