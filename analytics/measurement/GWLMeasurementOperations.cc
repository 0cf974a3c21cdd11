#include "analytics/measurement/GWLMeasurementOperations.h"
#include "analytics/measurement/state/GWLPreviousFirstOpenCount.h"
#include "analytics/measurement/write/GWLEventWriter.h"

#include <string_view>
#include <utility>

#include "analytics/attribution/GWLAdExposureReporter.h"
#include "analytics/attribution/GWLInAppPurchaseTransactionReporter.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLMonitorLevels.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLErrorEvents.h"
#include "analytics/foundation/values/GWLLogTexts.h"
#include "analytics/foundation/values/GWLNameTables.h"
#include "analytics/measurement/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLSessionReporter.h"
#include "analytics/foundation/values/GWLAnalyticsNames.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"
#include "platform/text/BooleanText.h"

namespace {

using Report = GWLAnalyticsReport;

// ---- events ----
constexpr Report kNilEventReport{kGWLLevelWarningSampled, 23048, "Attempted to log nil event"};
constexpr Report kEventNotMadeReport{kGWLLevelErrorSampled, 23219,
                                     "Attempted to log nil event. Origin, name, parameters"};
// ---- user properties ----
constexpr Report kNilRemovedPropertyReport{kGWLLevelWarning, 23074, "Attempted to remove nil user property"};
constexpr Report kNilSetPropertyReport{kGWLLevelWarning, 23079, "Attempted to set nil user property"};
// ---- queries ----
constexpr Report kNilAttributeCallbackReport{kGWLLevelError, 23088, "userAttributeWithName callback is nil"};
constexpr Report kAttributeReadFailedReport{kGWLLevelErrorSampled, 23089, "Unable to get user attribute by name. Name"};
constexpr Report kNilPropertiesCallbackReport{kGWLLevelError, 23090,
                                              "Unable to retrieve user properties. Callback is nil"};
constexpr Report kPropertiesReadFailedReport{kGWLLevelErrorSampled, 23091, "Unable to retrieve user properties. Error"};
constexpr Report kInvalidPropertyReport{kGWLLevelWarning, 23092,
                                        "Cannot add invalid public user property name or value."};
constexpr Report kEmptyMaxOriginReport{kGWLLevelError, 23093, "Origin for querying MaxUserProperties cannot be nil"};
constexpr Report kNilMaxCallbackReport{kGWLLevelError, 23094, "MaxUserProperties callback cannot be nil. Origin"};
// ---- purchases ----
constexpr Report kNoFingerprintReport{
    kGWLLevelErrorSilent, 23139,
    "Purchase has nil or empty fingerprint. Purchase will not be checked for duplicates. Product ID"};
constexpr Report kFingerprintNotSavedReport{
    kGWLLevelErrorSampled, 23140,
    "Failed to save purchase fingerprint. Purchase will not be checked for duplicates. Product ID, error"};
constexpr Report kDuplicatePurchaseReport{kGWLLevelWarningSampled, 23141,
                                          "Purchase is a duplicate and will not be reported. Product ID"};

// Descriptions of the session ID query's errors.
constexpr const char* kAnalyticsDeallocated = "Analytics deallocated";
constexpr const char* kAnalyticsDisabled = "Analytics disabled";
constexpr const char* kSessionExpired = "Session expired";
constexpr const char* kSessionIDNotFound = "Session ID not found";

// Names with a meaning here.
constexpr const char* kSessionIDProperty = kGWLSessionIDProperty;

// Worker methods' names for the background-thread check.
constexpr const char* kSetUserDataMethod = "setUserDataOnWorkerQueue";

platform::Dictionary dictionaryFromRawParameters(const GWLRawParameters& parameters) {
  platform::Dictionary dictionary;
  for (const auto& [name, value] : parameters) {
    if (const auto* object = std::get_if<platform::Object>(&value)) {
      dictionary[name] = *object;
    } else {
      dictionary[name] = std::get<GWLValue>(value).objectValue();
    }
  }
  return dictionary;
}

// An ad-exposure event goes to the write pipeline whatever the interceptor says.
bool isAdExposureEvent(const GWLEvent& event) {
  return event.origin() == kGWLOriginInternal || event.name() == kGWLAdExposureEventName ||
         event.name() == kGWLAdUnitExposureEventName;
}

}  // namespace

GWLLogContext GWLMeasurementOperations::errorContext(const platform::Error& error) {
  if (error.domain.empty() && error.code == 0 && error.description.empty()) return GWLLogContext();
  return GWLLogContext(error);
}

GWLMeasurementOperations::GWLMeasurementOperations(Engine& engine, std::shared_ptr<GWLUserProperties> userProperties,
                                                   std::shared_ptr<GWLSessions> sessions)
    : engine_(engine), userProperties_(std::move(userProperties)), sessions_(std::move(sessions)) {}
GWLMeasurementOperations::~GWLMeasurementOperations() = default;

bool GWLMeasurementOperations::post(int line, std::function<void()> block) {
  auto worker = scheduler();
  if (!worker) return false;
  std::string blockID = "GWLMeasurement:" + std::to_string(line);
  // The queue outlives the blocks it runs.
  const platform::Queue* queue = worker->workerQueue().get();
  worker->scheduleOnWorkerQueueBlockID(blockID, [queue, blockID, block = std::move(block)] {
    GWLAssertOnWorkerQueue(queue, blockID);
    block();
  });
  return true;
}

void GWLMeasurementOperations::answer(std::function<void()> block) const {
  if (auto queue = globalQueue()) {
    queue->async(std::move(block));
  } else {
    block();
  }
}

// ---------------------------------------------------------------------------
// Events

void GWLMeasurementOperations::logEventWithOrigin(GWLEventCall call, bool enabled,
                                                  const GWLLogEventInterceptor& interceptor) {
  // The interceptor travels only with a call it may take.
  GWLLogEventInterceptor taking = interceptor && call.isPublicEvent && !call.ignoreInterceptor ? interceptor : nullptr;
  // Strong: an event logged just before the engine goes is still written.
  post(2536, [self = strongSelf(), call = std::move(call), enabled, taking = std::move(taking)]()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) mutable {
    if (!self) return;
    self->logEventOnWorkerQueueWithOrigin(std::move(call), enabled, taking);
  });
}

void GWLMeasurementOperations::logEventOnWorkerQueueWithOrigin(GWLEventCall call, bool enabled,
                                                               const GWLLogEventInterceptor& interceptor) {
  GWLAssertOnWorkerQueue(scheduler().get(), "logEventOnWorkerQueueWithOrigin");
  const std::string& origin = call.origin;
  const std::string& name = call.name;
  std::optional<GWLRawParameters> merged = std::move(call.parameters);
  if (!call.ignoreInterceptor && name != kGWLErrorEventName) merged = engine_.parametersWithAddedDefaultEventParameters(std::move(merged));

  auto config = remoteConfig();
  const GWLValueLimits limits = config ? config->valueLimits() : GWLValueLimits{};
  static const GWLRawParameters kNoParameters;
  const GWLRawParameters& parameters = merged ? *merged : kNoParameters;
  auto event = GWLEvent::initWithOrigin(origin, call.isPublicEvent, name, call.timestamp, 0, parameters, limits);
  if (!event) {
    GWLLogReport(*engineMonitor(), kEventNotMadeReport, origin, GWLEventNameForLog(name),
                 GWLDescriptionForLog(platform::Object(dictionaryFromRawParameters(parameters))));
    return;
  }
  const std::optional<GWLRawParameters>& added = call.addedScreenParameters;
  const bool hasScreenParameters = added && !added->empty();
  if (hasScreenParameters) (void)event->addScreenParameters(*added);  // its own screen parameters win

  if (!(enabled || call.ignoreEnabled) || isAdExposureEvent(*event)) {
    logEventOnWorkerQueue(event, false, call.consent);
    return;
  }
  if (interceptor && call.isPublicEvent && !call.ignoreInterceptor) {
    std::optional<GWLRawParameters> handed = std::move(merged);
    if (hasScreenParameters) {
      GWLRawParameters withScreen = handed.value_or(GWLRawParameters{});
      for (const auto& [key, value] : *added) withScreen[key] = value;
      handed = std::move(withScreen);
    }
    interceptor(origin, name, handed, call.timestamp);
    return;
  }
  logEventOnWorkerQueue(event, true, call.consent);
}

void GWLMeasurementOperations::logEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                     bool notifyEventListeners,
                                                     const std::shared_ptr<const GWLConsentSnapshot>& consent) {
  GWLAssertOnWorkerQueue(scheduler().get(), "logEventOnWorkerQueue");
  if (!event) return;
  // The write pipeline may change the event; the listeners see it as it was logged.
  std::shared_ptr<const GWLEvent> copy = notifyEventListeners && hasEventListeners() ? event->copy() : nullptr;
  handleEventOnWorkerQueue(event, consent);
  if (copy) engine_.notifyEventListeners(copy);
}

void GWLMeasurementOperations::logEvent(const std::shared_ptr<GWLEvent>& event) {
  if (!event) {
    GWLLogReport(*engineMonitor(), kNilEventReport);
    return;
  }
  post(2642, [weak = weakSelf(), event]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    if (auto self = weak.lock()) self->handleEventOnWorkerQueue(event);
  });
}

// ---------------------------------------------------------------------------
// First open

GWLParameters GWLMeasurementOperations::firstOpenConsentedEventParams() {
  // The consented first open is the writer's event: its parameters are made there.
  return GWLFirstOpenConsentedEventParams(previousFirstOpenCount(), database().get());
}

GWLRawParameters GWLMeasurementOperations::paramsWithAddedFirstOpenConsentedEventParams(
    const GWLRawParameters& parameters) {
  GWLRawParameters result = GWLRawParametersFromParameters(firstOpenConsentedEventParams());
  for (const auto& [name, value] : parameters) result[name] = value;
  return result;
}

std::optional<std::string> GWLMeasurementOperations::previousFirstOpenCount() const {
  auto env = environment();
  return env ? GWLPreviousFirstOpenCount(env->bundleIdentifier()) : std::nullopt;
}

void GWLMeasurementOperations::setPreviousFirstOpenCount(const std::optional<std::string>& count) {
  if (auto env = environment()) GWLSetPreviousFirstOpenCount(env->bundleIdentifier(), count);
}

// ---------------------------------------------------------------------------
// User properties

void GWLMeasurementOperations::setUserAttribute(const std::shared_ptr<GWLUserAttribute>& attribute) {
  if (!attribute) {
    GWLLogReport(*engineMonitor(), kNilSetPropertyReport);
    return;
  }
  post(3101, [weak = weakSelf(), attribute]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    if (auto self = weak.lock()) self->setUserAttributeOnWorkerQueue(attribute);
  });
}

void GWLMeasurementOperations::removeUserAttribute(const std::shared_ptr<GWLUserAttribute>& attribute) {
  if (!attribute) {
    GWLLogReport(*engineMonitor(), kNilRemovedPropertyReport);
    return;
  }
  post(3056, [weak = weakSelf(), attribute]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    if (auto self = weak.lock()) self->removeUserAttributeOnWorkerQueue(attribute);
  });
}

void GWLMeasurementOperations::setUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute) {
  userProperties_->setUserAttributeOnWorkerQueue(attribute);
}

void GWLMeasurementOperations::removeUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute) {
  userProperties_->removeUserAttributeOnWorkerQueue(attribute);
}

bool GWLMeasurementOperations::setUserPropertyInDatabaseOnWorkerQueue(
    const std::shared_ptr<GWLUserAttribute>& attribute) {
  return userProperties_->setUserPropertyInDatabaseOnWorkerQueue(attribute);
}

// ---------------------------------------------------------------------------
// Queries

void GWLMeasurementOperations::userAttributeWithName(const std::string& name, UserAttributeCallback callback) {
  if (!callback) {
    GWLLogReport(*engineMonitor(), kNilAttributeCallbackReport);
    return;
  }
  post(3242, [weak = weakSelf(), name, callback = std::move(callback)]()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<GWLUserAttribute> attribute;
    if (auto db = self->database()) {
      platform::Error error;
      attribute = db->userAttributeWithName(name, &error);
      if (!attribute && !errorContext(error).isNull()) {
        GWLLogReport(*self->engineMonitor(), kAttributeReadFailedReport, GWLUserPropertyNameForLog(name));
      }
    }
    self->answer([callback, attribute] { callback(attribute); });
  });
}

void GWLMeasurementOperations::userPropertiesIncludingInternal(bool includingInternal,
                                                               UserPropertiesCallback callback) {
  if (!callback) {
    GWLLogReport(*engineMonitor(), kNilPropertiesCallbackReport);
    return;
  }
  post(3297, [weak = weakSelf(), includingInternal, callback = std::move(callback)]()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    auto self = weak.lock();
    if (!self) return;
    auto monitor = self->engineMonitor();
    platform::Dictionary properties;
    platform::Error error;
    auto db = self->database();
    auto attributes = db ? db->userAttributesIncludingInternal(includingInternal, &error) : std::nullopt;
    if (!attributes) {
      GWLLogReport(*monitor, kPropertiesReadFailedReport, errorContext(error));
    } else {
      for (const auto& attribute : *attributes) {
        if (!attribute || attribute->name().empty()) {
          GWLLogReport(*monitor, kInvalidPropertyReport);
          continue;
        }
        const GWLValue& value = attribute->value();
        if (value.isString()) {
          properties[attribute->name()] = *value.stringValue();
        } else if (value.isDouble()) {
          properties[attribute->name()] = value.doubleValue();
        } else if (value.isInt64()) {
          properties[attribute->name()] = value.int64Value();
        }
      }
    }
    self->answer([callback, properties = std::move(properties)] { callback(properties); });
  });
}

void GWLMeasurementOperations::maxUserPropertiesForOrigin(const std::string& origin,
                                                          MaxUserPropertiesCallback callback) {
  auto monitor = engineMonitor();
  if (origin.empty()) {
    GWLLogReport(*monitor, kEmptyMaxOriginReport);
    return;
  }
  if (!callback) {
    GWLLogReport(*monitor, kNilMaxCallbackReport,
                          origin);
    return;
  }
  answer([callback = std::move(callback)] { callback(kGWLMaxUserPropertiesPerOrigin); });
}

bool GWLMeasurementOperations::hasUserPropertyUserIDOnWorkerQueue() {
  return userProperties_->hasUserPropertyUserIDOnWorkerQueue();
}

// ---------------------------------------------------------------------------
// Ad decisions

std::optional<bool> GWLMeasurementOperations::shouldDisableAdPersonalization() {
  if (auto settings = persistedConfig()) {
    if (auto allowed = settings->allowPersonalizedAds()) {
      if (auto flag = allowed->boolValue()) return !*flag;
      if (auto number = allowed->numberValue()) return *number == 0;
    }
  }
  if (auto current = GWLConsentSettingsUtil::consentSettings();
      current && current->count(kGWLConsentTypeAdPersonalization)) {
    if (auto granted = GWLConsentSettingsUtil::adPersonalization()) return !*granted;
  }
  if (auto env = environment()) {
    if (const platform::Object* flag =
            env->objectForInfoDictionaryKey(kGWLDefaultAllowAdPersonalizationSignalsInfoKey)) {
      if (flag->isBool() || flag->isNumber()) {
        foundAdPersonalizationPlistFlag_.store(true);
        const bool allow = flag->isBool() ? *flag->boolValue() : flag->numberValue().value_or(0) != 0;
        return !allow;
      }
      return false;
    }
  }
  if (auto defaults = GWLConsentSettingsUtil::defaultSettings()) {
    auto found = defaults->find(kGWLConsentTypeAdPersonalization);
    if (found != defaults->end() && found->second.stringValue()) {
      std::string value = *found->second.stringValue();
      for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (value == kGWLConsentStatusDenied) return true;
      if (value == kGWLConsentStatusGranted) return false;
    }
  }
  return std::nullopt;
}

bool GWLMeasurementOperations::shouldAllowAdNetworkRegistration() const {
  if (auto env = environment()) {
    if (const platform::Object* flag = env->objectForInfoDictionaryKey(kGWLRegistrationWithAdNetworkEnabledInfoKey)) {
      if (flag->isBool()) return *flag->boolValue();
      if (flag->isNumber()) return flag->numberValue().value_or(0) != 0;
    }
  }
  return true;
}

void GWLMeasurementOperations::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
  userProperties_->setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
}

// ---------------------------------------------------------------------------
// Session ID, user data, purchases

void GWLMeasurementOperations::sessionIDWithCompletion(SessionIDCompletion completion) {
  if (!completion) return;
  post(3450, [weak = weakSelf(), completion = std::move(completion)]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    auto fail = [&completion](const char* description) {
      completion(0, gwl_errorWithCode(kGWLSessionIDErrorCode, description));
    };
    auto self = weak.lock();
    if (!self) return fail(kAnalyticsDeallocated);
    if (!self->isEnabled()) return fail(kAnalyticsDisabled);
    if (self->isSessionExpired()) return fail(kSessionExpired);
    auto db = self->database();
    auto stored = db ? db->userAttributeWithName(kSessionIDProperty) : nullptr;
    if (!stored) return fail(kSessionIDNotFound);
    completion(stored->value().int64Value(), std::nullopt);
  });
}

void GWLMeasurementOperations::setUserData(const platform::Dictionary& userData) {
  post(3457, [weak = weakSelf(), userData]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    if (auto self = weak.lock()) self->setUserDataOnWorkerQueue(userData);
  });
}

void GWLMeasurementOperations::setUserDataOnWorkerQueue(const platform::Dictionary& userData) {
  GWLCheckOnWorkerQueue(scheduler().get(), kSetUserDataMethod);
  engine_.initiateODM1ProtocolWithUserData(userData);
}

void GWLMeasurementOperations::filterPurchaseTransactions(const std::vector<platform::PaymentTransaction>& transactions,
                                                          PurchasesCallback callback) {
  post(3935, [weak = weakSelf(), transactions, callback]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    auto self = weak.lock();
    if (!self) return;
    auto monitor = self->engineMonitor();
    auto db = self->database();
    std::vector<platform::PaymentTransaction> passing;
    for (const auto& transaction : transactions) {
      if (transaction.transactionState != platform::PaymentTransactionState::Purchased) continue;
      const std::string& productID = transaction.payment.productIdentifier;
      auto fingerprint = GWLInAppPurchaseTransactionReporter::transactionFingerprint(&transaction);
      if (!fingerprint || fingerprint->empty()) {
        GWLLogReport(*monitor, kNoFingerprintReport,
                              productID);
        passing.push_back(transaction);
        continue;
      }
      platform::Error error;
      auto isNew = db ? db->insertIfNotDuplicatePurchaseFingerprint(*fingerprint, &error) : std::nullopt;
      if (!isNew) {
        GWLLogReport(*monitor, kFingerprintNotSavedReport, productID, errorContext(error));
        passing.push_back(transaction);
      } else if (*isNew) {
        passing.push_back(transaction);
      } else {
        GWLLogReport(*monitor, kDuplicatePurchaseReport, productID);
      }
    }
    if (callback) self->answer([callback, passing = std::move(passing)] { callback(passing); });
  });
}
