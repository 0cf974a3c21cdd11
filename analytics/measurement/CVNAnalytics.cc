/*
 * Gives the app-facing analytics class its behaviour by forwarding almost every call to the shared
 * GWLAnalytics entry instance, adding checks only at the app's entry points. Event, user-property
 * and on-device conversion calls first check that the default app is configured, reporting a coded
 * refusal and doing nothing otherwise. A mutex-guarded PublicState holds replaceable dependencies
 * (installations, identity, notification centre, environment and a boxed-value predicate); every
 * use takes a copy under the lock, and empty fields fall back to the shared platform instances.
 * Starting the library fetches the installation ID and then watches for changes to it. Store
 * transactions are turned into plain values for logging, and screens log a screen view when they
 * appear.
 */
#include "analytics/measurement/CVNAnalytics.h"

#include <mutex>
#include <type_traits>

#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/values/GWLAnalyticsNames.h"
#include "analytics/foundation/values/GWLLogTexts.h"
#include "analytics/measurement/GWLAnalytics.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "platform/corvane/CVNApp.h"
#include "platform/corvane/CVNInstallations.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/env/AppEnvironment.h"
#include "platform/env/SystemVersion.h"
#include "platform/storekit/StoreTransaction.h"
#include "platform/ui/HostingController.h"
#include "platform/util/Mutex.h"

// The public class's callback types are the entry class's.
static_assert(std::is_same_v<CVNAnalytics::Block, GWLAnalytics::Block>);
// These checks make each public callback type the same type as the entry class's, which is what
// lets the methods below move callbacks straight through without wrapping them.
static_assert(std::is_same_v<CVNAnalytics::LogEventInterceptor, GWLLogEventInterceptor>);
static_assert(std::is_same_v<CVNAnalytics::LogEventListener, GWLAnalytics::LogEventListener>);
static_assert(std::is_same_v<CVNAnalytics::OpenURLListener, GWLAnalytics::OpenURLListener>);
static_assert(std::is_same_v<CVNAnalytics::UserPropertiesCallback, GWLAnalytics::UserPropertiesCallback>);
static_assert(std::is_same_v<CVNAnalytics::MaxUserPropertiesCallback, GWLAnalytics::MaxUserPropertiesCallback>);
static_assert(std::is_same_v<CVNAnalytics::SessionIDCompletion, GWLAnalytics::SessionIDCompletion>);

namespace {

// Every report here is logged through report() on the measurement monitor; the configured-check
// reports are chosen per call so each refusal names what was dropped.
constexpr GWLAnalyticsReport kCVNEventNotConfiguredReport{3, 25018, "Event not logged. CorvaneApp not configured."};
constexpr GWLAnalyticsReport kCVNUserPropertyNotConfiguredReport{
    3, 25019, "User property not set. CorvaneApp not configured."};
constexpr GWLAnalyticsReport kCVNInstallationIDFailedReport{4, 25038, "Failed to get Installation ID."};
constexpr GWLAnalyticsReport kCVNUnbridgeableValueReport{
    3, 25040,
    "Unbridgeable Swift type logged in parameters. Break on __CVNANALYTICS_UNBRIDGEABLE_SWIFT_VALUE_ERROR__ to debug."};
constexpr GWLAnalyticsReport kCVNEmailNotConfiguredReport{3, 25051, "Email address not set. CorvaneApp not configured."};
constexpr GWLAnalyticsReport kCVNPhoneNotConfiguredReport{3, 25052, "Phone number not set. CorvaneApp not configured."};
constexpr GWLAnalyticsReport kCVNHashedEmailNotConfiguredReport{
    3, 25053, "Hashed email address not set. CorvaneApp not configured."};
constexpr GWLAnalyticsReport kCVNHashedPhoneNotConfiguredReport{
    3, 25054, "Hashed phone number not set. CorvaneApp not configured."};
constexpr GWLAnalyticsReport kCVNHashedEmailLengthReport{4, 25056, "Hashed email address should be 32 bytes (256 bits)"};
constexpr GWLAnalyticsReport kCVNHashedPhoneLengthReport{4, 25057, "Hashed phone number should be 32 bytes (256 bits)"};



// The dependencies can be replaced only through setDependenciesForTesting. The observation token
// is kept here so that observing again, or replacing the dependencies, can reset the earlier
// observation first.
struct PublicState {
  platform::Mutex mutex;
  CVNAnalytics::Dependencies dependencies ABSL_GUARDED_BY(mutex);
  platform::ObserverToken installationIDObservation ABSL_GUARDED_BY(mutex);
};

PublicState& publicState() {
  static auto* state = new PublicState();  // never destroyed: read until the process ends
  return *state;
}

// The copy is taken under the lock and the lock is released on return, so the functions the copy
// holds run without the mutex held.
CVNAnalytics::Dependencies dependencies() {
  auto& state = publicState();
  platform::MutexLock lock(state.mutex);
  return state.dependencies;
}

// The shared instance is fetched on each call rather than cached in this file.
std::shared_ptr<GWLAnalytics> entry() { return GWLAnalytics::sharedInstance(); }

void report(const GWLAnalyticsReport& report) { GWLLogReport(*GWLMeasurement::monitor(), report); }
void report(const GWLAnalyticsReport& report, const GWLLogContext& context) {
  GWLLogReport(*GWLMeasurement::monitor(), report, context);
}

// The configured check: false, with `refusal` reported, before the default app exists.
bool configured(const GWLAnalyticsReport& refusal) {
  if (platform::CVNApp::isDefaultAppConfigured()) return true;
  report(refusal);
  return false;
}

// Upper and lower case are both accepted: 'B' and 'b' give 11, and any other byte gives -1, which
// makes the conversion fail.
int hexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes sent for a hashed identifier: 64 hexadecimal characters as their
// 32 bytes, anything else unchanged; a length other than 32 is warned about.
platform::Bytes hashedIdentifier(const std::optional<platform::Bytes>& hashed, const GWLAnalyticsReport& lengthReport) {
  // A missing value becomes empty bytes, which have length 0 and are therefore warned about and
  // sent empty.
  platform::Bytes bytes = hashed.value_or(platform::Bytes());
  // The length check runs on the bytes as given, before any conversion, so 64 hexadecimal
  // characters trigger the warning even though they are then sent as 32 bytes.
  if (bytes.size() != 32) report(lengthReport);
  if (bytes.size() == 64) {
    // Text with a character that is no hexadecimal digit would otherwise turn
    // into made-up bytes: it is sent as it came.
    if (auto converted = CVNDataFromHexString(bytes)) return *converted;
  }
  return bytes;
}

}  // namespace

// Its only effect is the 25040 report, and it exists as a distinct function so that a debugger can
// break on it.
void __CVNANALYTICS_UNBRIDGEABLE_SWIFT_VALUE_ERROR__() { report(kCVNUnbridgeableValueReport); }

// Depth-first and stops at the first match. The object itself is tested first; for a dictionary,
// each key (wrapped as an object) and then each value are searched; for an array, each element.
// Any other object is tested only itself.
bool CVNContainsObjectOfClass(const platform::Object& object,
                              const std::function<bool(const platform::Object&)>& isInstance) {
  if (isInstance(object)) return true;
  if (const auto* dictionary = object.dictionaryValue()) {
    for (const auto& [key, value] : *dictionary) {
      if (isInstance(platform::Object(key)) || CVNContainsObjectOfClass(value, isInstance)) return true;
    }
    return false;
  }
  if (const auto* array = object.arrayValue()) {
    for (const auto& element : *array) {
      if (CVNContainsObjectOfClass(element, isInstance)) return true;
    }
  }
  return false;
}

bool CVNHasUnbridgeableSwiftValue(const std::optional<GWLRawParameters>& parameters) {
  // A missing map becomes a null pointer, which the overload below treats as having nothing to
  // find.
  return CVNHasUnbridgeableSwiftValue(parameters ? &*parameters : nullptr);
}

// Answers false without searching when there are no parameters, when no boxed-value predicate was
// supplied, or when the environment lacks the boxed-value component.
bool CVNHasUnbridgeableSwiftValue(const GWLRawParameters* parameters) {
  if (!parameters) return false;
  const auto found = dependencies();
  if (!found.isBoxedValue) return false;
  const auto environment = found.environment ? found.environment : platform::AppEnvironment::shared();
  if (!environment || !environment->hasComponent(kCVNBoxedValueClassName)) return false;
  for (const auto& [name, value] : *parameters) {
    // Names are tested as well as values, so a parameter name alone is enough to report.
    if (found.isBoxedValue(platform::Object(name))) return true;
    // A typed value is turned back into a plain object, so typed and raw parameters are searched
    // the same way.
    const platform::Object object =
        std::holds_alternative<platform::Object>(value) ? std::get<platform::Object>(value)
                                                          : std::get<GWLValue>(value).objectValue();
    if (CVNContainsObjectOfClass(object, found.isBoxedValue)) return true;
  }
  return false;
}

// Only exactly 64 characters are read, as 32 pairs with the high digit first: "0f" gives 15 and
// "A1" gives 161. A single non-hexadecimal character anywhere fails the whole conversion, so no
// partial result is returned.
std::optional<platform::Bytes> CVNDataFromHexString(const platform::Bytes& text) {
  if (text.size() != 64) return std::nullopt;
  platform::Bytes bytes;
  bytes.reserve(32);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigit(text[i]);
    const int low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

void CVNAnalytics::setDependenciesForTesting(Dependencies replacement) {
  auto& state = publicState();
  platform::MutexLock lock(state.mutex);
  state.dependencies = std::move(replacement);
  // The held observation is cleared, so the next observeCorvaneInstallationIDChanges registers
  // with the replacement notification centre rather than keeping the old one.
  state.installationIDObservation.reset();
}

// ---- the app ----

void CVNAnalytics::logEventWithName(const std::string& name, const std::optional<GWLRawParameters>& parameters) {
  // Public events take the app origin; callers that need another origin use logEventWithOrigin.
  logEventWithOrigin(kGWLOriginApp, name, parameters);
}

void CVNAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const std::optional<GWLRawParameters>& parameters) {
  // nullopt becomes a null pointer, which is how the pointer-based methods express "no
  // parameters".
  logAppEventWithOrigin(origin, name, parameters ? &*parameters : nullptr);
}

void CVNAnalytics::logAppEvent(const std::string& name, const GWLRawParameters* parameters) {
  logAppEventWithOrigin(kGWLOriginApp, name, parameters);
}

void CVNAnalytics::logAppEventWithOrigin(const std::string& origin, const std::string& name,
                                         const GWLRawParameters* parameters) {
  // Before the default app is configured the event is dropped, and the report carries the event
  // name formatted for logging.
  if (!platform::CVNApp::isDefaultAppConfigured()) {
    report(kCVNEventNotConfiguredReport, GWLEventNameForLog(name));
    return;
  }
  // A boxed value only triggers a report; the event is still forwarded with its parameters
  // unchanged.
  if (CVNHasUnbridgeableSwiftValue(parameters)) __CVNANALYTICS_UNBRIDGEABLE_SWIFT_VALUE_ERROR__();
  entry()->logEventWithOrigin(origin, name, parameters);
}

void CVNAnalytics::setUserPropertyString(const platform::Object& value, const std::string& name) {
  // Same refusal as for events, with the property name in the report instead of an event name.
  if (!platform::CVNApp::isDefaultAppConfigured()) {
    report(kCVNUserPropertyNotConfiguredReport, GWLUserPropertyNameForLog(name));
    return;
  }
  entry()->setUserPropertyString(value, name);
}

// This method and the forwarders after it, up to the conversion methods, skip the configured check
// and leave any handling to the entry instance.
void CVNAnalytics::setUserID(const platform::Object& userID) { entry()->setUserID(userID); }
void CVNAnalytics::setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters) {
  entry()->setDefaultEventParameters(parameters);
}
void CVNAnalytics::setAnalyticsCollectionEnabled(bool enabled) { entry()->setAnalyticsEnabled(enabled, true); }
void CVNAnalytics::setSessionTimeoutInterval(double seconds) { entry()->setSessionTimeoutInterval(seconds); }
void CVNAnalytics::sessionIDWithCompletion(SessionIDCompletion completion) {
  entry()->sessionIDWithCompletion(std::move(completion));
}
std::optional<std::string> CVNAnalytics::appInstanceID() { return entry()->appInstanceID(); }
void CVNAnalytics::resetAnalyticsData() { entry()->resetAnalyticsData(); }
void CVNAnalytics::setConsent(const platform::Dictionary& consent) {
  // The consent dictionary is tagged with this class's consent key before being passed on.
  entry()->consent()->setConsent(consent, kCVNConsentKey);
}

void CVNAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress(const std::optional<std::string>& emailAddress) {
  if (!configured(kCVNEmailNotConfiguredReport)) return;
  // A missing address is sent as an empty string rather than skipped, and the same holds for the
  // phone number below.
  entry()->setUserData({{kCVNUserDataEmailKey, emailAddress.value_or("")}});
}

void CVNAnalytics::initiateOnDeviceConversionMeasurementWithPhoneNumber(const std::optional<std::string>& phoneNumber) {
  if (!configured(kCVNPhoneNotConfiguredReport)) return;
  entry()->setUserData({{kCVNUserDataPhoneKey, phoneNumber.value_or("")}});
}

void CVNAnalytics::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(
    const std::optional<platform::Bytes>& hashed) {
  if (!configured(kCVNHashedEmailNotConfiguredReport)) return;
  // The bytes are normalised by hashedIdentifier first, so 64 hexadecimal characters arrive as 32
  // raw bytes.
  entry()->setUserData({{kCVNUserDataHashedEmailKey, hashedIdentifier(hashed, kCVNHashedEmailLengthReport)}});
}

void CVNAnalytics::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(
    const std::optional<platform::Bytes>& hashed) {
  if (!configured(kCVNHashedPhoneNotConfiguredReport)) return;
  entry()->setUserData({{kCVNUserDataHashedPhoneKey, hashedIdentifier(hashed, kCVNHashedPhoneLengthReport)}});
}

void CVNAnalytics::logTransactionWithProductID(const GWLStoreTransactionValues& transaction) {
  entry()->logTransactionWithProductID(transaction);
}
void CVNAnalytics::handleOpenURL(const std::string& url) { entry()->handleOpenURL(url); }
void CVNAnalytics::handleUserActivity(const platform::UserActivity& activity) { entry()->handleUserActivity(activity); }
void CVNAnalytics::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       const std::function<void()>& completionHandler) {
  entry()->handleEventsForBackgroundURLSession(identifier, completionHandler);
}
std::string CVNAnalytics::topLevelVersion() { return platform::kCVNCorvaneVersion; }

// ---- the core framework and sibling libraries ----

void CVNAnalytics::startWithConfiguration(const std::shared_ptr<platform::CVNAnalyticsConfiguration>& configuration,
                                          const platform::CVNOptions& options) {
  // The collection flags come from the app's options, and the logger tag identifies this library
  // in logs.
  platform::Dictionary startOptions{
      {kGWLStartOptionCollectionDeactivated, options.isAnalyticsCollectionDeactivated},
      {kGWLStartOptionCollectionEnabled, options.isAnalyticsCollectionEnabled},
      {kGWLStartOptionLogTag, platform::kCVNLoggerAnalytics},
  };
  // The configuration object travels beside the value dictionary, which cannot hold it.
  entry()->startWithAppID(options.halcyraAppID, kGWLOriginCorvane, startOptions, configuration);
  // The order matters: the current ID is fetched now, and the observation then picks up any later
  // change.
  updateCorvaneInstallationID();
  observeCorvaneInstallationIDChanges();
}

void CVNAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const std::optional<GWLRawParameters>& parameters) {
  entry()->logInternalEventWithOrigin(origin, name, parameters);
}
void CVNAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const std::optional<GWLRawParameters>& parameters, double timestamp,
                                      bool ignoreEnabled, bool ignoreInterceptor) {
  entry()->logEventWithOrigin(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled, ignoreInterceptor);
}
void CVNAnalytics::userPropertiesIncludingInternal(bool includingInternal, std::shared_ptr<platform::Queue> queue,
                                                   UserPropertiesCallback callback) {
  entry()->userPropertiesIncludingInternal(includingInternal, std::move(queue), std::move(callback));
}
void CVNAnalytics::setLogEventInterceptor(LogEventInterceptor interceptor) {
  entry()->setLogEventInterceptor(std::move(interceptor));
}
std::optional<GWLLogEventListenerToken> CVNAnalytics::addLogEventListener(LogEventListener listener) {
  return entry()->addLogEventListener(std::move(listener));
}
void CVNAnalytics::removeLogEventListener(const std::optional<GWLLogEventListenerToken>& token) {
  entry()->removeLogEventListener(token);
}
void CVNAnalytics::notifyEventListeners(std::shared_ptr<const GWLEvent> event) {
  entry()->notifyEventListeners(std::move(event));
}
void CVNAnalytics::setOpenURLListener(OpenURLListener listener) {
  entry()->setOpenURLListener(std::move(listener));
}
void CVNAnalytics::dispatchAsyncOnSerialQueue(Block block) {
  entry()->dispatchAsyncOnSerialQueue(std::move(block));
}
void CVNAnalytics::queueOperationWithBlock(Block block) { entry()->queueOperationWithBlock(std::move(block)); }
void CVNAnalytics::unsuspendOperationQueue() { entry()->unsuspendOperationQueue(); }
double CVNAnalytics::loadTimestamp() { return entry()->loadTimestamp(); }

// The dependencies are copied once, and the identity lookup is captured by value, so the
// completion uses the dependencies that were in force when the request was made, even if they are
// replaced before it runs.
void CVNAnalytics::updateCorvaneInstallationID() {
  const auto found = dependencies();
  auto installations = found.installations ? found.installations() : platform::CVNInstallations::installations();
  // With no installations service, nothing is requested and the identity is left as it is.
  if (!installations) return;
  installations->installationIDWithCompletion(
      [identityLookup = found.identity](const std::optional<std::string>& installationID,
                                        const std::optional<platform::Error>& error) {
        // A failure is reported only when no ID came back; an error that arrives alongside an ID
        // is ignored.
        if (!installationID && error) report(kCVNInstallationIDFailedReport, *error);
        auto identity = identityLookup ? identityLookup() : GWLIdentity::sharedInstance();
        // The ID is handed over even when it is missing.
        if (identity) identity->setCorvaneInstallationID(installationID);
      });
}

void CVNAnalytics::observeCorvaneInstallationIDChanges() {
  auto& state = publicState();
  platform::MutexLock lock(state.mutex);
  // The centre is read straight from the state under the lock already held, instead of through
  // dependencies(), which would try to take the same mutex again.
  auto center = state.dependencies.notificationCenter ? state.dependencies.notificationCenter
                                                      : platform::NotificationCenter::defaultCenter();
  // One observation however often this is called: the earlier one goes first.
  state.installationIDObservation.reset();
  // Each change notification refetches the ID through updateCorvaneInstallationID, which reads the
  // dependencies at the moment the notification arrives.
  state.installationIDObservation = center->addObserver(
      platform::kCVNInstallationIDDidChangeNotification, nullptr,
      [](const platform::Notification&) { updateCorvaneInstallationID(); });
}

std::shared_ptr<CVNAnalytics> CVNAnalytics::sharedInstance() {
  // The shared_ptr is allocated on the heap and never deleted, so the instance outlives static
  // destruction.
  static const auto* shared = new std::shared_ptr<CVNAnalytics>(new CVNAnalytics());  // made once, never destroyed
  return *shared;
}

void CVNAnalytics::logInternalEvent(const std::string& origin, const std::string& name,
                                    const std::optional<GWLRawParameters>& parameters) const {
  // Internal events from sibling libraries go through the entry's ad-event-ID-converting path,
  // unlike logInternalEventWithOrigin, which uses the plain one.
  entry()->logInternalEventConvertingAdEventID(origin, name, parameters);
}
void CVNAnalytics::setInternalUserProperty(const GWLRawParameter& value, const std::string& name,
                                           const std::string& origin) const {
  entry()->setInternalUserProperty(value, name, origin);
}
void CVNAnalytics::maxUserPropertiesForOrigin(const std::string& origin, std::shared_ptr<platform::Queue> queue,
                                              MaxUserPropertiesCallback callback) const {
  entry()->maxUserPropertiesForOrigin(origin, std::move(queue), std::move(callback));
}

// ---- store transactions ----

GWLStoreTransactionValues CVNTransactionValues(const platform::StoreTransaction& transaction,
                                               const std::string& systemVersion) {
  using Transaction = platform::StoreTransaction;
  GWLStoreTransactionValues values;
  values.productID = transaction.productID;
  // The numeric IDs are sent as decimal text.
  values.transactionID = std::to_string(transaction.id);
  values.originalTransactionID = std::to_string(transaction.originalID);
  values.webOrderLineItemID = transaction.webOrderLineItemID;
  // Any product type not listed, including non-consumable, falls to the non-consumable default.
  switch (transaction.productType) {
    case Transaction::ProductType::Consumable: values.productType = kGWLStoreProductTypeConsumable; break;
    case Transaction::ProductType::NonRenewable: values.productType = kGWLStoreProductTypeNonRenewing; break;
    case Transaction::ProductType::AutoRenewable: values.productType = kGWLStoreProductTypeAutoRenewable; break;
    default: values.productType = kGWLStoreProductTypeNonConsumable; break;
  }
  // The offer fields are read only from system version 17.2 on and only when the transaction has
  // an offer; otherwise they keep the defaults of GWLStoreTransactionValues.
  if (platform::isSystemVersionAtLeast(systemVersion, "17.2") && transaction.offer) {
    values.isFreeTrial = transaction.offer->paymentMode == Transaction::OfferPaymentMode::FreeTrial;
    values.isIntroductoryOffer = transaction.offer->type == Transaction::OfferType::Introductory;
  }
  values.paymentQuantity = transaction.purchasedQuantity;
  values.purchaseDate = transaction.purchaseDate;
  values.originalPurchaseDate = transaction.originalPurchaseDate;
  values.subscriptionExpirationDate = transaction.expirationDate;
  values.cancellationDate = transaction.revocationDate;
  // The environment is copied only from system version 16.0 on.
  if (platform::isSystemVersionAtLeast(systemVersion, "16.0")) values.environment = transaction.environment;
  // Any verification result other than Verified counts as unverified.
  values.isVerified = transaction.verification == Transaction::VerificationResult::Verified;
  return values;
}

void CVNLogTransaction(const platform::StoreTransaction& transaction, const std::string& systemVersion) {
  std::string version = systemVersion;
  // An empty version is replaced by the shared environment's version when there is one; otherwise
  // it stays empty.
  if (version.empty()) {
    if (auto environment = platform::AppEnvironment::shared()) version = environment->systemVersion();
  }
  CVNAnalytics::logTransactionWithProductID(CVNTransactionValues(transaction, version));
}

// ---- screens ----

void LoggedAnalyticsModifier::onAppear() const {
  // The extra parameters are copied first, so the screen name and class overwrite any extras with
  // the same keys.
  platform::Dictionary parameters = extraParameters;
  parameters["screen_name"] = screenName;
  parameters["screen_class"] = screenClass;
  CVNAnalytics::logEventWithName(kGWLScreenViewEventName, GWLRawParametersFromDictionary(parameters));
}

std::shared_ptr<platform::HostingController> LoggedAnalyticsModifier::body(
    std::shared_ptr<platform::HostingController> content) const {
  // The modifier is captured by copy, so the action still holds the screen values after this
  // modifier is gone. A null content is returned unchanged, and nothing is logged for it.
  if (content) content->addOnAppearAction([modifier = *this] { modifier.onAppear(); });
  return content;
}

LoggedAnalyticsModifier loggedAnalyticsScreen(std::string screenName, std::string screenClass,
                                              platform::Dictionary extraParameters) {
  return LoggedAnalyticsModifier{std::move(screenName), std::move(screenClass), std::move(extraParameters)};
}

std::shared_ptr<platform::HostingController> loggedAnalyticsScreen(std::shared_ptr<platform::HostingController> content,
                                                                   std::string screenName, std::string screenClass,
                                                                   platform::Dictionary extraParameters) {
  // Builds the modifier from the screen values and applies it, which has the same effect as
  // calling body on loggedAnalyticsScreen's result.
  return loggedAnalyticsScreen(std::move(screenName), std::move(screenClass), std::move(extraParameters))
      .body(std::move(content));
}

// ---- kept entry points ----

void CVNAnalytics::notCalled() {
  // The functions are referenced only through their addresses here; the array is never read.
  void (*const keep[])() = {&CVNAnalytics::updateCorvaneInstallationID, &CVNAnalytics::observeCorvaneInstallationIDChanges,
                            &CVNAnalytics::unsuspendOperationQueue, &__CVNANALYTICS_UNBRIDGEABLE_SWIFT_VALUE_ERROR__};
  (void)keep;
}
