/*
 * Implements the script null as one process-wide shared value. It reads as the text "null", the
 * number 0 and false. Any method call on it is a runtime error, and it equals only values whose
 * kind is Null.
 */
#include "analytics/audiences/interpreter/GWLPNullValue.h"

#include "analytics/audiences/interpreter/GWLPErrors.h"
#include "analytics/audiences/interpreter/GWLPUndefinedValue.h"

const GWLPValueRef& GWLPNullValue::sharedInstance() {
  // Never destroyed: scripts run on the library's queues while the process exits.
  static const auto* instance = new GWLPValueRef(std::make_shared<GWLPNullValue>());
  return *instance;
}

std::string GWLPNullValue::stringValueOrError(platform::Error*) const { return "null"; }

double GWLPNullValue::doubleValueOrError(platform::Error*) const { return 0; }

bool GWLPNullValue::booleanValueOrError(platform::Error*) const { return false; }

GWLPValueRef GWLPNullValue::applyWithName(const std::string&, const GWLPValueList&, const GWLPScopeRef&,
                                          platform::Error* error) {
  // The error is set, and the result is undefined rather than null.
  platform::setError(error, GWLPRuntimeError(kGWLPErrorMethodOfNullOrUndefined));
  return GWLPUndefinedValue::sharedInstance();
}

bool GWLPNullValue::isEqualToRuntimeValue(const GWLPRuntimeValue& other, GWLPEqualityContext&) const {
  return other.valueKind() == GWLPValueKind::Null;
}
