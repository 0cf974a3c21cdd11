/*
 * Both managers give answers only while the shared app environment lists their component;
 * otherwise every getter returns none, whatever was set. Setters and reset work whether or not the
 * component is present. One process-wide state behind one mutex holds the identifier answers and
 * the tracking status. Setters replace them whole, and reset restores empty answers or no status.
 */
#include "platform/adsupport/AdvertisingServices.h"

#include <cctype>

#include "platform/env/AppEnvironment.h"
#include "platform/util/Mutex.h"

namespace platform {
namespace {

struct AdvertisingState {
  Mutex mutex;
  ASIdentifierManager::Answers identifier ABSL_GUARDED_BY(mutex);
  std::optional<ATTrackingAuthorizationStatus> tracking ABSL_GUARDED_BY(mutex);
};

// Never destroyed: queue threads may still ask while the process exits.
AdvertisingState& advertisingState() {
  static AdvertisingState* shared = new AdvertisingState();
  return *shared;
}

bool present(const char* component) {
  auto environment = AppEnvironment::shared();
  // When there is no shared environment, the component counts as absent, just as it does when the
  // environment lacks it.
  return environment && environment->hasComponent(component);
}

// The canonical upper-case form of an 8-4-4-4-12 hexadecimal UUID; none for
// other text.
std::optional<std::string> canonicalUUID(const std::string& text) {
  // The dashes sit at 8, 13, 18 and 23, and every other character must be hex;
  // "abcdef01-2345-6789-abcd-ef0123456789" becomes "ABCDEF01-2345-6789-ABCD-EF0123456789", while
  // 35 characters or a misplaced dash give none.
  if (text.size() != 36) return std::nullopt;
  std::string canonical = text;
  for (size_t i = 0; i < canonical.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const unsigned char c = static_cast<unsigned char>(canonical[i]);
    if (dash ? c != '-' : !std::isxdigit(c)) return std::nullopt;
    canonical[i] = static_cast<char>(std::toupper(c));
  }
  return canonical;
}

}  // namespace

bool ASIdentifierManager::isPresent() { return present(kASIdentifierManagerComponentName); }

std::optional<std::string> ASIdentifierManager::advertisingIdentifier() {
  if (!isPresent()) return std::nullopt;
  std::optional<std::string> identifier;
  {
    MutexLock lock(advertisingState().mutex);
    identifier = advertisingState().identifier.advertisingIdentifier;
  }
  return identifier ? canonicalUUID(*identifier) : std::nullopt;
}

std::optional<bool> ASIdentifierManager::isAdvertisingTrackingEnabled() {
  if (!isPresent()) return std::nullopt;
  MutexLock lock(advertisingState().mutex);
  return advertisingState().identifier.isAdvertisingTrackingEnabled;
}

void ASIdentifierManager::setAnswers(Answers answers) {
  MutexLock lock(advertisingState().mutex);
  advertisingState().identifier = std::move(answers);
}

// This empties the identifier answers and leaves the tracking status as it was.
void ASIdentifierManager::reset() { setAnswers({}); }

bool ATTrackingManager::isPresent() { return present(kATTrackingManagerComponentName); }

std::optional<ATTrackingAuthorizationStatus> ATTrackingManager::trackingAuthorizationStatus() {
  if (!isPresent()) return std::nullopt;
  MutexLock lock(advertisingState().mutex);
  return advertisingState().tracking;
}

void ATTrackingManager::setTrackingAuthorizationStatus(std::optional<ATTrackingAuthorizationStatus> status) {
  MutexLock lock(advertisingState().mutex);
  advertisingState().tracking = status;
}

void ATTrackingManager::reset() { setTrackingAuthorizationStatus(std::nullopt); }

}  // namespace platform
