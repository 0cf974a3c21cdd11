/*
 * Keeps the previous first-open count as a keychain string under one item identifier, scoped to
 * the bundle identifier, with a read and a write that either stores or deletes.
 */
#include "analytics/measurement/state/GWLPreviousFirstOpenCount.h"

#include "analytics/foundation/core/GWLKeychainWrapper.h"

std::optional<std::string> GWLPreviousFirstOpenCount(const std::string& bundleIdentifier) {
  return GWLKeychainWrapper::keychainValueWithIdentifier(kGWLPreviousFirstOpenCountKeychainIdentifier,
                                                         bundleIdentifier);
}

void GWLSetPreviousFirstOpenCount(const std::string& bundleIdentifier, const std::optional<std::string>& count) {
  // None deletes the item instead of storing something empty; the upsert's result is discarded.
  if (count) {
    (void)GWLKeychainWrapper::upsertKeychainValue(*count, kGWLPreviousFirstOpenCountKeychainIdentifier,
                                                  bundleIdentifier);
  } else {
    GWLKeychainWrapper::deleteKeychainValueWithIdentifier(kGWLPreviousFirstOpenCountKeychainIdentifier,
                                                          bundleIdentifier);
  }
}
