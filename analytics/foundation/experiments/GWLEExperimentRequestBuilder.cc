/*
 * Builds the request body for an experiments fetch. SDK properties and the fallback identity are
 * stored under one mutex. request() copies them out, then turns each property into a
 * client-property message outside the lock. These are paired with an app-property message built
 * from app facts read fresh on every call. Properties are keyed by SDK name, so a later property
 * with the same name replaces the earlier one and the request holds at most one client entry per
 * name.
 */
#include "analytics/foundation/experiments/GWLEExperimentRequestBuilder.h"

#include <algorithm>
#include <cctype>

#include "analytics/foundation/experiments/GWLEIdentity.h"
#include "analytics/foundation/experiments/GWLEManager.h"
#include "analytics/foundation/experiments/GWLEMonitor.h"
#include "analytics/foundation/experiments/GWLESDKProperty.h"
#include "analytics/wire/GWLPBClientProperty.h"
#include "analytics/wire/NANO.h"
#include "platform/env/AppEnvironment.h"

namespace {

constexpr int64_t kEmptySDKPropertyCode = 880000;
constexpr const char* kEmptySDKPropertyMessage = "Cannot add an empty SDK property.";
constexpr const char* kPlatformName = "ios";

// Takes the text by value and lowercases it in place. For example, "en-US" becomes "en-us". Each
// char is passed to std::tolower as unsigned char, because passing a negative char value is
// undefined.
std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Queries the shared app environment on each call. Nothing is cached here, so a change in
// preferred languages shows up in the next request.
GWLEExperimentRequestBuilder::AppFacts GWLEExperimentRequestBuilder::AppFacts::system() {
  AppFacts facts;
  auto environment = platform::AppEnvironment::shared();
  facts.bundleIdentifier = environment->bundleIdentifier();
  facts.fromAppStore = platform::AppEnvironment::isFromAppStore();
  facts.preferredLanguages = environment->preferredLanguages();
  return facts;
}

std::shared_ptr<GWLEExperimentRequestBuilder> GWLEExperimentRequestBuilder::sharedInstance() {
  // Never destroyed: the experiments' timers may build a request while the process exits.
  static const auto* instance =
      new std::shared_ptr<GWLEExperimentRequestBuilder>(std::make_shared<GWLEExperimentRequestBuilder>());
  return *instance;
}

// A null function is replaced by AppFacts::system, so appFacts_ is always callable and
// appPropertyProto never calls an empty std::function.
GWLEExperimentRequestBuilder::GWLEExperimentRequestBuilder(std::function<AppFacts()> appFacts)
    : appFacts_(appFacts ? std::move(appFacts) : AppFacts::system) {}

void GWLEExperimentRequestBuilder::addSDKProperty(const std::shared_ptr<GWLESDKProperty>& property) {
  // A null property is reported as a silent error and never reaches the map, so request() can
  // dereference every stored property without a check.
  if (!property) {
    GWLEManager::monitor()->logWithLevel(kGWLLevelErrorSilent, kEmptySDKPropertyCode, kEmptySDKPropertyMessage);
    return;
  }
  platform::MutexLock lock(mutex_);
  clientPropertyBySDKName_[property->name()] = property;
}

void GWLEExperimentRequestBuilder::setIdentity(std::shared_ptr<GWLEIdentity> identity) {
  platform::MutexLock lock(mutex_);
  identity_ = std::move(identity);
}

// The language field is set only when the environment lists at least one language, and it uses the
// first (most preferred) one lowercased. With no languages the field stays unset rather than
// empty.
std::shared_ptr<GWLPBAppProperty> GWLEExperimentRequestBuilder::appPropertyProto() const {
  AppFacts facts = appFacts_();
  auto message = GWLPBAppProperty::initWithMessageInfo();
  NANOSetString(message, GWLPBAppProperty::Field::platform, kPlatformName);
  if (!facts.preferredLanguages.empty()) {
    NANOSetString(message, GWLPBAppProperty::Field::language, lowercased(facts.preferredLanguages.front()));
  }
  NANOSetString(message, GWLPBAppProperty::Field::bundle_id, facts.bundleIdentifier);
  NANOSetBool(message, GWLPBAppProperty::Field::from_app_store, facts.fromAppStore);
  NANOSetInt64(message, GWLPBAppProperty::Field::version, GWLEManager::version());
  return message;
}

// The version field is whatever GWLEManager::version derives from its text, which is 0 when that
// text is under four characters.
std::shared_ptr<GWLPBExperimentRequest> GWLEExperimentRequestBuilder::request() const {
  std::map<std::string, std::shared_ptr<GWLESDKProperty>> properties;
  std::shared_ptr<GWLEIdentity> identity;
  {
    platform::MutexLock lock(mutex_);
    properties = clientPropertyBySDKName_;
    identity = identity_;
  }
  std::vector<NANOValue> clients;
  // The map iterates in SDK-name order, so client entries appear sorted by name. A property whose
  // proto() returns null is left out of the request.
  for (const auto& [name, property] : properties) {
    if (auto client = property->proto(identity.get())) clients.emplace_back(std::shared_ptr<NANOMessageBase>(client));
  }
  auto message = GWLPBExperimentRequest::initWithMessageInfo();
  NANOSetMessage(message, GWLPBExperimentRequest::Field::app_property, appPropertyProto());
  // The repeated field is written only when at least one client property was produced, so a
  // request from a process with no SDKs carries just the app property.
  if (!clients.empty()) NANOSetArray(message, GWLPBExperimentRequest::Field::client_properties, clients);
  return message;
}
