// CVNAnalytics — the library's public class. The app reaches the analytics
// core only through it, the core framework starts the library through it,
// and the maker's sibling libraries reach it through it and the interop
// connector (CVNAnalyticsConnector).
//
// Almost every method hands its arguments unchanged to the entry class
// (GWLAnalytics). What this class adds:
//   - events, string user properties and on-device conversion data are
//     refused until the core framework's default app is configured;
//   - event parameters are searched for values the app's language could not
//     bridge (reported, the event is logged all the same);
//   - hashed e-mail addresses and phone numbers given as 64 hexadecimal
//     characters become 32 bytes;
//   - the start the core framework calls while it configures itself;
//   - the installation identifier handed to the identity, again on each change.
//
// Beside it stand the exported `CVNA` subclasses, under which sibling
// libraries name core classes, and `CVNLogTransaction` and
// `LoggedAnalyticsModifier` for the app's UI layer.
//
// No state apart from the shared instance and the installation-ID
// observation; every method may be called from any thread.
//
// This header names only what its declarations need (the values they take,
// the public constants, declarations of the classes they point to); the
// entry class and the engine stay in CVNAnalytics.cc, so that including it
// builds nothing of them. The layering check fails once its includes reach
// the engine again.
#pragma once

#include <absl/functional/any_invocable.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "analytics/attribution/GWLStoreTransactionValues.h"
#include "analytics/foundation/values/GWLValue.h"
#include "analytics/measurement/GWLLogEventListenerToken.h"
#include "platform/appdelegate/UserActivity.h"
#include "platform/core/Error.h"
#include "platform/core/Object.h"

namespace platform {
class AppEnvironment;
class CVNAnalyticsConfiguration;
class CVNInstallations;
class HostingController;
class NotificationCenter;
class Queue;
struct CVNOptions;
struct StoreTransaction;
}  // namespace platform
class GWLConditionalUserProperty;
class GWLConditionalUserPropertyController;
class GWLEvent;
class GWLIdentifiers;
class GWLIdentity;
class GWLMeasurement;
class GWLScreenViewReporter;
class GWLUserAttribute;

// The class the platform boxes values in that have no platform counterpart.
// Looked up as an app-environment component.
inline constexpr const char* kCVNBoxedValueClassName = "__SwiftValue";
inline constexpr const char* kCVNConsentKey = "consent_settings_3p";
inline constexpr const char* kCVNUserDataEmailKey = "email_address";
inline constexpr const char* kCVNUserDataPhoneKey = "phone_number";
inline constexpr const char* kCVNUserDataHashedEmailKey = "hashed_email_address";
inline constexpr const char* kCVNUserDataHashedPhoneKey = "hashed_phone_number";

// Reports the unbridged value and nothing else, so that a debugger can stop here.
void __CVNANALYTICS_UNBRIDGEABLE_SWIFT_VALUE_ERROR__();
// Whether `object` holds (as itself, a dictionary key or value, or an array
// element, at any depth) an instance `isInstance` accepts.
bool CVNContainsObjectOfClass(const platform::Object& object, const std::function<bool(const platform::Object&)>& isInstance);
// Whether the parameters hold a boxed value; false while no boxed class exists.
bool CVNHasUnbridgeableSwiftValue(const std::optional<GWLRawParameters>& parameters);
bool CVNHasUnbridgeableSwiftValue(const GWLRawParameters* parameters);
// 64 hexadecimal characters as 32 bytes; none when any character is no
// hexadecimal digit or the length is not 64.
std::optional<platform::Bytes> CVNDataFromHexString(const platform::Bytes& text);

class CVNAnalytics {
 public:
  // The entry class's callback types under the public class's names (the
  // same types: CVNAnalytics.cc checks that they stay so), so that callers
  // need not include the entry class's header.
  using Block = absl::AnyInvocable<void()>;
  using LogEventInterceptor = std::function<void(const std::string& origin, const std::string& name,
                                                 const std::optional<GWLRawParameters>& parameters, double timestamp)>;
  using LogEventListener = std::function<void(const std::shared_ptr<const GWLEvent>& event)>;
  using OpenURLListener = std::function<void(const std::string& url)>;
  using UserPropertiesCallback = std::function<void(const platform::Dictionary& properties)>;
  using MaxUserPropertiesCallback = std::function<void(int32_t maxUserProperties)>;
  using SessionIDCompletion = std::function<void(int64_t sessionID, const std::optional<platform::Error>& error)>;

  // Collaborators; each empty one is the process's own.
  struct Dependencies {
    std::shared_ptr<platform::AppEnvironment> environment;
    std::shared_ptr<platform::NotificationCenter> notificationCenter;
    std::function<std::shared_ptr<platform::CVNInstallations>()> installations;
    std::function<std::shared_ptr<GWLIdentity>()> identity;
    // Whether an object is an instance of the boxed class (present only where
    // that class is registered as a component).
    std::function<bool(const platform::Object&)> isBoxedValue;
  };
  // Tests: replaces the collaborators (empty ones: the process's own).
  static void setDependenciesForTesting(Dependencies dependencies);

  // ---- the app ----
  static void logEventWithName(const std::string& name, const std::optional<GWLRawParameters>& parameters);
  // The same for parameters handed as a map: read where they are, where the
  // overload above would first copy them into an optional. (A template, so
  // that a braced list still goes to the overload above.)
  template <class Parameters>
    requires std::same_as<std::remove_cvref_t<Parameters>, GWLRawParameters>
  static void logEventWithName(const std::string& name, Parameters&& parameters) {
    logAppEvent(name, &parameters);
  }
  static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                 const std::optional<GWLRawParameters>& parameters);
  static void setUserPropertyString(const platform::Object& value, const std::string& name);
  static void setUserID(const platform::Object& userID);
  static void setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters);
  static void setAnalyticsCollectionEnabled(bool enabled);
  static void setSessionTimeoutInterval(double seconds);
  static void sessionIDWithCompletion(SessionIDCompletion completion);
  static std::optional<std::string> appInstanceID();
  static void resetAnalyticsData();
  static void setConsent(const platform::Dictionary& consent);
  static void initiateOnDeviceConversionMeasurementWithEmailAddress(const std::optional<std::string>& emailAddress);
  static void initiateOnDeviceConversionMeasurementWithPhoneNumber(const std::optional<std::string>& phoneNumber);
  static void initiateOnDeviceConversionMeasurementWithHashedEmailAddress(const std::optional<platform::Bytes>& hashed);
  static void initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(const std::optional<platform::Bytes>& hashed);
  static void logTransactionWithProductID(const GWLStoreTransactionValues& transaction);
  static void handleOpenURL(const std::string& url);
  static void handleUserActivity(const platform::UserActivity& activity);
  static void handleEventsForBackgroundURLSession(const std::string& identifier,
                                                  const std::function<void()>& completionHandler);
  static std::string topLevelVersion();

  // ---- the core framework and sibling libraries ----
  static void startWithConfiguration(const std::shared_ptr<platform::CVNAnalyticsConfiguration>& configuration,
                                     const platform::CVNOptions& options);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const std::optional<GWLRawParameters>& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const std::optional<GWLRawParameters>& parameters, double timestamp,
                                 bool ignoreEnabled, bool ignoreInterceptor);
  static void userPropertiesIncludingInternal(bool includingInternal, std::shared_ptr<platform::Queue> queue,
                                              UserPropertiesCallback callback);
  static void setLogEventInterceptor(LogEventInterceptor interceptor);
  static std::optional<GWLLogEventListenerToken> addLogEventListener(LogEventListener listener);
  static void removeLogEventListener(const std::optional<GWLLogEventListenerToken>& token);
  static void notifyEventListeners(std::shared_ptr<const GWLEvent> event);
  static void setOpenURLListener(OpenURLListener listener);
  static void dispatchAsyncOnSerialQueue(Block block);
  static void queueOperationWithBlock(Block block);
  static void unsuspendOperationQueue();
  static double loadTimestamp();
  static void updateCorvaneInstallationID();
  static void observeCorvaneInstallationIDChanges();

  static std::shared_ptr<CVNAnalytics> sharedInstance();
  // The instance form of logInternalEventWithOrigin: for origin "gw" a
  // numeric "_aeid" becomes an integer.
  void logInternalEvent(const std::string& origin, const std::string& name,
                                  const std::optional<GWLRawParameters>& parameters) const;
  void setInternalUserProperty(const GWLRawParameter& value, const std::string& name, const std::string& origin) const;
  void maxUserPropertiesForOrigin(const std::string& origin, std::shared_ptr<platform::Queue> queue,
                                  MaxUserPropertiesCallback callback) const;

  // Keeps the linker from dropping the entry points nothing in the library calls.
  static void notCalled();

 private:
  CVNAnalytics() = default;
  // The app's event, its parameters read where they are (none: no parameters).
  static void logAppEvent(const std::string& name, const GWLRawParameters* parameters);
  static void logAppEventWithOrigin(const std::string& origin, const std::string& name,
                                    const GWLRawParameters* parameters);
};

// The exported names: core classes under the public prefix. None adds state
// or behaviour, so each is the core class itself, declared here only: a
// caller that uses one includes the core class's own header.
using CVNAMeasurement = GWLMeasurement;
using CVNAScreenViewReporter = GWLScreenViewReporter;
using CVNAEvent = GWLEvent;
using CVNAValue = GWLValue;
using CVNAUserAttribute = GWLUserAttribute;
using CVNAIdentifiers = GWLIdentifiers;
using CVNAConditionalUserProperty = GWLConditionalUserProperty;
using CVNAConditionalUserPropertyController = GWLConditionalUserPropertyController;
// CVNAAdExposureReporter (analytics/attribution/CVNAAdExposureReporter.h) is
// a subclass of its own, made with
// GWLAdExposureReporter::create<CVNAAdExposureReporter>(), so that ad
// libraries keep a reporter under the public name.

// Logs a store transaction the app received from the newer store interface.
// `systemVersion`: the platform version (the app environment's when empty).
void CVNLogTransaction(const platform::StoreTransaction& transaction, const std::string& systemVersion = {});
// The values CVNLogTransaction hands on.
GWLStoreTransactionValues CVNTransactionValues(const platform::StoreTransaction& transaction,
                                               const std::string& systemVersion);

// A hosted screen's "screen_view" logging: `body` gives the hosted screen an
// on-appear action, which the UI layer runs each time the screen appears
// (nothing runs on disappearing).
struct LoggedAnalyticsModifier {
  std::string screenName;
  std::string screenClass;
  platform::Dictionary extraParameters;

  // Logs "screen_view" through the public class with the extra parameters,
  // "screen_name" and "screen_class" replacing entries of the same keys.
  void onAppear() const;
  // The content with this modifier's on-appear action added.
  std::shared_ptr<platform::HostingController> body(std::shared_ptr<platform::HostingController> content) const;
};

LoggedAnalyticsModifier loggedAnalyticsScreen(std::string screenName, std::string screenClass,
                                              platform::Dictionary extraParameters = {});
// The hosted screen `content`, modified to log "screen_view" each time it appears.
std::shared_ptr<platform::HostingController> loggedAnalyticsScreen(std::shared_ptr<platform::HostingController> content,
                                                                   std::string screenName, std::string screenClass,
                                                                   platform::Dictionary extraParameters = {});
