/*
 * Answers the app's data-consent status, whether ad tracking is limited and the resettable device
 * identifier by asking the platform's tracking and identifier managers. Whether each manager class
 * exists is checked once, in the constructor, and each answer falls back to -1, false or nullopt
 * when its class is absent or the platform gives no value.
 */
#include "analytics/foundation/core/GWLPlatformIdentitySupport.h"

#include "analytics/foundation/core/GWLAEU.h"
#include "platform/adsupport/AdvertisingServices.h"

std::shared_ptr<GWLPlatformIdentitySupport> GWLPlatformIdentitySupport::sharedInstance() {
  // Never destroyed: the library's queues may read it while the process exits.
  static const auto* instance =
      new std::shared_ptr<GWLPlatformIdentitySupport>(std::make_shared<GWLPlatformIdentitySupport>());
  return *instance;
}

GWLPlatformIdentitySupport::GWLPlatformIdentitySupport()
    : trackingManagerClass_(GWLAEU::classExists(kGWLTrackingManagerClassName)),
      identifierManager_(GWLAEU::classExists(kGWLIdentifierManagerClassName)) {}

bool GWLPlatformIdentitySupport::hasAppDataConsentStatus() const { return trackingManagerClass_; }

int64_t GWLPlatformIdentitySupport::appDataConsentStatus() const {
  if (!trackingManagerClass_) return -1;
  const auto status = platform::ATTrackingManager::trackingAuthorizationStatus();
  return status ? static_cast<int64_t>(*status) : -1;
}

bool GWLPlatformIdentitySupport::hasLimitedAdTracking() const { return identifierManager_; }

bool GWLPlatformIdentitySupport::limitedAdTracking() const {
  if (!identifierManager_) return false;
  const auto enabled = platform::ASIdentifierManager::isAdvertisingTrackingEnabled();
  // The platform answers the opposite question: tracking enabled gives false, disabled gives true,
  // and an unknown answer counts as not limited.
  return enabled ? !*enabled : false;
}

std::optional<std::string> GWLPlatformIdentitySupport::resettableDeviceID() const {
  if (!identifierManager_) return std::nullopt;
  return platform::ASIdentifierManager::advertisingIdentifier();
}
