// GWLUserProperties — the writes of user properties, a stage of the engine:
// one property's checks and write (the per-origin limits, a changed "_id",
// "_npa" handed to the ad-personalisation consent), removals, the
// last-advertising-ID-reset property "_lair", and "_npa" following the app's
// ad-personalisation wish, with the flag that asks the next bundle to
// refresh it.
//
// Made once by the engine over the state in force (database, configuration,
// collection switch), the settings, clock and monitor, the consent questions
// and the identity's two calls the writes make. It holds nothing above it.
//
// Threads: every method but the flag's runs on the worker queue, which owns
// the database, so a property's existence check, limit check and write never
// interleave with another property write. The flag is atomic.
//
// Failures are log lines. A database call that answers failure counts as a
// failure whether or not it filled its error; without a database every call
// counts as failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/measurement/consent/GWLConsentDecisions.h"
#include "analytics/measurement/state/GWLEngineServices.h"

class GWLMonitor;
class GWLPersistedConfig;
class GWLScheduler;
class GWLStateInForce;
class GWLUserAttribute;
namespace platform {
class Clock;
}

// The most user properties one non-public origin may hold (a fixed number, not a setting).
inline constexpr int32_t kGWLMaxUserPropertiesPerOrigin = 25;

class GWLUserProperties {
 public:
  struct Context : GWLEngineServices {
    // Of the services: the state in force, scheduler, clock, monitor and
    // settings (none: no persisted ad-personalisation setting).
    std::shared_ptr<GWLConsentDecisions> consent;
    // The identity's: a changed or removed "_id" resets the session stitching
    // token; a stored "_lair" clears the identity's wish for it.
    std::function<void()> resetSessionStitchingToken;
    std::function<void()> lastAdvertisingIDResetStored;
  };

  static std::shared_ptr<GWLUserProperties> create(Context context);
  GWLUserProperties(const GWLUserProperties&) = delete;
  GWLUserProperties& operator=(const GWLUserProperties&) = delete;

  // Nothing while collection is off (23081 / 23076).
  void setUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  void removeUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The removal past the collection switch (which a removal that waited for a
  // reset's wipe passed when it came).
  void deleteUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // setUserAttributeOnWorkerQueue, answering whether the property is stored.
  bool storeUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The checks and the write of one property: a changed "_id" resets the
  // session stitching token and removes "_lair"; "_npa" is handed to the
  // ad-personalisation consent; a new name must fit its origin's limit
  // (`maxPublicUserProperties` for public names, 25 per non-public origin).
  // Answers whether the property is stored.
  bool setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Whether "_id" is stored (a failed query counts as NO).
  bool hasUserPropertyUserIDOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Sets "_lair" = 1 (origin "auto", now) when "_id" is stored and "_lair" is
  // not, and once it is stored clears the identity's flag. An unanswered
  // question writes nothing.
  void setLastAdvertisingIDResetUserPropertyOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // "_npa" follows the app's ad-personalisation wish: set (1 to disable, 0
  // to allow) when it changed, deleted when the wish is gone (23180,
  // diagnostic none); without a current consent value the wish also becomes
  // the "ad_personalization" consent (23172, 23173 on failures).
  void setPersonalizedAdsUserPropertyOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // Whether the next bundle refreshes "_npa" first. Any thread.
  bool shouldUpdateNPAUserProperty() const { return shouldUpdateNPAUserProperty_.load(); }
  void setShouldUpdateNPAUserProperty(bool value) { shouldUpdateNPAUserProperty_.store(value); }

 private:
  explicit GWLUserProperties(Context context);
  // Whether the name is stored: true, false, or none when the question failed.
  std::optional<bool> containsUserAttribute(const std::string& name) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  const Context context_;
  std::atomic<bool> shouldUpdateNPAUserProperty_{false};
};
