// The previous first-open count: how many first opens the app's earlier
// installs stored, kept as text in the keychain for the app's bundle
// identifier, so that it outlives the app's data. The first open counts it up;
// the first-open parameters read it.
#pragma once

#include <optional>
#include <string>

// Keychain item of the previous first-open count.
inline constexpr const char* kGWLPreviousFirstOpenCountKeychainIdentifier = "_pfo";

// The count stored for the app of `bundleIdentifier`; none when nothing is stored.
std::optional<std::string> GWLPreviousFirstOpenCount(const std::string& bundleIdentifier);
// Stores `count` for the app of `bundleIdentifier`, or deletes the item for none.
void GWLSetPreviousFirstOpenCount(const std::string& bundleIdentifier, const std::optional<std::string>& count);
