/*
 * Copies each field unchanged into the full GWLTCFData constructor, so the snapshot has no user
 * defaults and reading it again finds nothing.
 */
#include "analytics/measurement/consent/GWLTCFDataGenerator.h"

GWLTCFData GWLTCFDataGenerator::generateData() const {
  return GWLTCFData(isTCFDataEnabled, isAdvertiserConsentModeEnabled, vendorConsents, vendorLegitimateInterests,
                    cmpSDKID, gdprApplies, policyVersion, purposeConsents, purposeLegitimateInterests,
                    publisherRestrictions, isPurposeOneTreatmentEnabled, publisherCC);
}
