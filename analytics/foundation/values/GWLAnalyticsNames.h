// The origins, names and length limits that the entry class GWLAnalytics, the
// engine and the engine's stages use.
#pragma once

#include <cstddef>

// Origins.
inline constexpr const char* kGWLOriginApp = "app";
inline constexpr const char* kGWLOriginAuto = "auto";
inline constexpr const char* kGWLOriginCorvane = "cz";
inline constexpr const char* kGWLOriginInternal = "gw";

// Names with a meaning to the entry class and the engine.
inline constexpr const char* kGWLScreenViewEventName = "screen_view";
inline constexpr const char* kGWLAdEventIDParameter = "_aeid";
inline constexpr const char* kGWLUserIDProperty = "_id";
inline constexpr const char* kGWLLastAdvertisingIDResetProperty = "_lair";
inline constexpr const char* kGWLNonPersonalizedAdsProperty = "_npa";
inline constexpr const char* kGWLFirstOpenEventName = "_f";
// The first open logged again once an advertising identifier is known.
inline constexpr const char* kGWLConsentedFirstOpenEventName = "_fx";
inline constexpr const char* kGWLFirstOpenAfterInstallProperty = "_fi";
inline constexpr const char* kGWLSessionEngagementProperty = "_se";
inline constexpr const char* kGWLPreviousFirstOpenCountParameter = "_pfo";
inline constexpr const char* kGWLUpdatedWithoutAppParameter = "_uwa";

// Length limits given with the library's error events.
inline constexpr size_t kGWLEventNameErrorLimit = 40;
inline constexpr size_t kGWLUserPropertyErrorLimit = 24;
// The longest origin of an internal user property.
inline constexpr size_t kGWLMaxUserPropertyOriginLength = 32;
