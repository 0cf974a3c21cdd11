/*
 * Holds the library's fixed purpose registration as three sets filled by the constructor; each
 * query is a set membership test, so any purpose not listed, including zero or a negative ID,
 * answers false.
 */
#include "analytics/measurement/consent/GWLTCFRegistration.h"

const GWLTCFRegistration& GWLTCFRegistration::sharedInstance() {
  // A function-local static is built once, on the first call, and C++ makes that first
  // initialisation thread-safe.
  static const GWLTCFRegistration registration;
  return registration;
}

GWLTCFRegistration::GWLTCFRegistration()
    : consentPurposes_{1, 3, 4},
      legitimateInterestPurposes_{2, 7, 9, 10},
      flexibleLegitimateInterestPurposes_{2, 7, 9, 10} {}

bool GWLTCFRegistration::hasConsentForPurposeID(int64_t purposeID) const {
  return consentPurposes_.count(purposeID) != 0;
}

bool GWLTCFRegistration::hasLegitimateInterestForPurposeID(int64_t purposeID) const {
  return legitimateInterestPurposes_.count(purposeID) != 0;
}

bool GWLTCFRegistration::hasFlexibleLegitimateInterestForPurposeID(int64_t purposeID) const {
  return flexibleLegitimateInterestPurposes_.count(purposeID) != 0;
}
