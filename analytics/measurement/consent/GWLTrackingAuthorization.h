// GWLTrackingAuthorization — the platform's tracking-authorisation status
// codes, as the identity reads them and the consent rules of a bundle decide
// on them.
#pragma once

#include <cstdint>

inline constexpr uint64_t kGWLAppleConsentStatusRestricted = 1;
inline constexpr uint64_t kGWLAppleConsentStatusDenied = 2;
inline constexpr uint64_t kGWLAppleConsentStatusAuthorized = 3;
inline constexpr uint64_t kGWLAppleConsentStatusNotDetermined = 4;
inline constexpr uint64_t kGWLAppleConsentStatusUnavailable = 5;
inline constexpr uint64_t kGWLAppleConsentStatusNoIdentifierManager = 6;
