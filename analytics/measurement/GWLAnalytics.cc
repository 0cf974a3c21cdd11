/*
 * Cleans all caller text to valid UTF-8, checks whether this library may start, and sends each
 * public call to one serial worker queue (queue_). A call goes either straight to queue_ or
 * through operationQueue_, which is built over queue_ and releases its held operations when the
 * start runs. Each event takes a backlog place, then takes its timestamp and consent snapshot
 * inside timestampQueue_, so events reach the worker in timestamp order. On the worker,
 * logEventOnSerialQueueWithOrigin passes each event to the engine's entry operations. The
 * collection flags are atomics; the load timestamp, the screen-parameter cache and the observers
 * each have their own mutex; the listener map, interceptor and open-URL listener are changed only
 * on the worker. One process-wide instance, made under a mutex, is also the logger of the
 * library's error events through a weak reference.
 */
#include "analytics/measurement/GWLAnalytics.h"

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLUserDefaults.h"
#include "analytics/foundation/values/GWLDataTypeValidator.h"
#include "analytics/foundation/values/GWLDecimalNumber.h"
#include "analytics/foundation/values/GWLErrorEvents.h"
#include "analytics/foundation/values/GWLEventParameters.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/measurement/GWLAppDelegateInterceptor.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLHalcyraServiceFileUtil.h"
#include "analytics/measurement/GWLIdentifiers.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLLibraryLoad.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/GWLScreenViewReporting.h"
#include "platform/appdelegate/HVUAppDelegateSwizzler.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/HandOffPool.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SynchronousQueue.h"
#include "platform/dispatch/Timer.h"
#include "platform/env/AppEnvironment.h"
#include "platform/net/HVUNetwork.h"
#include "platform/text/BooleanText.h"
#include "platform/text/Utf8.h"
#include "platform/text/Utf8Object.h"

namespace {

// ---- caller text: ill-formed UTF-8 replaced ----

std::string cleanText(const std::string& text) {
  // A valid string is returned as it is; only an invalid one is copied, with its ill-formed
  // sequences replaced.
  return platform::utf8::isValid(text) ? text : platform::utf8::replacingInvalid(text);
}

// An absent value stays absent, so a caller passing no screen name or class still passes none
// after cleaning.
std::optional<std::string> cleanText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return cleanText(*text);
}

// An Object is cleaned through objectReplacingInvalid. A typed array is turned into an Object and
// cleaned the same way, so it comes back as the Object alternative of the variant. Any other typed
// value is returned unchanged.
GWLRawParameter cleanParameter(const GWLRawParameter& parameter) {
  if (const auto* object = std::get_if<platform::Object>(&parameter)) {
    return platform::utf8::objectReplacingInvalid(*object);
  }
  const GWLValue& value = std::get<GWLValue>(parameter);
  // Strings are valid once typed; the elements of an array are kept as given.
  if (const platform::Array* array = value.arrayValue()) {
    return platform::utf8::objectReplacingInvalid(platform::Object(*array));
  }
  return value;
}

// Builds a new map from the cleaned names and values. If two names clean to the same text, emplace
// keeps whichever comes first in the source map's order and drops the other.
std::optional<GWLRawParameters> cleanParameters(const std::optional<GWLRawParameters>& parameters) {
  if (!parameters) return std::nullopt;
  GWLRawParameters cleaned;
  for (const auto& [name, value] : *parameters) cleaned.emplace(cleanText(name), cleanParameter(value));
  return cleaned;
}

// The same, in the form an event call hands them on.
GWLHandedParameters cleanHandedParameters(const GWLRawParameters* parameters) {
  if (!parameters) return std::nullopt;
  GWLHandedParameters::Entries cleaned;
  cleaned.reserve(parameters->size());
  for (const auto& [name, value] : *parameters) cleaned.emplace_back(cleanText(name), cleanParameter(value));
  return GWLHandedParameters(std::move(cleaned));
}

// Adapts an optional map to the pointer overload, where a disengaged optional becomes nullptr.
GWLHandedParameters cleanHandedParameters(const std::optional<GWLRawParameters>& parameters) {
  return cleanHandedParameters(parameters ? &*parameters : nullptr);
}

// ---- values as the platform reads them ----


bool numberBoolValue(const platform::Object& object) {
  // A flag is read first, then a number, so 0.5 reads as true and 0 as false. A string or any
  // other kind reads as false, which is why callers check isNumberOrBool first.
  if (auto flag = object.boolValue()) return *flag;
  if (auto number = object.numberValue()) return *number != 0;
  return false;
}

// The three parameters that carry a screen. addedScreenParametersFor adds nothing when an event
// already holds any of them, and logEventOnSerialQueueWithOrigin moves them out of forwarded
// events.
constexpr const char* kScreenParameterNames[] = {kGWLScreenNameParameter, kGWLScreenClassParameter,
                                                  kGWLScreenIDParameter};

// The text of a raw parameter that is a string, as an object or as a value.
const std::string* stringOf(const GWLRawParameter& parameter) {
  // Returns nullptr for any parameter that is not a string, in either form, so the caller leaves
  // non-string values untouched.
  if (const auto* object = std::get_if<platform::Object>(&parameter)) return object->stringValue();
  return std::get<GWLValue>(parameter).stringValue();
}

// The error event of a refused user property name: 15 for a reserved one, 6 otherwise.
void logUserPropertyNameError(GWLValidatorFailureCode code, const std::string& name) {
  GWLLogErrorEventWithName(code == kGWLValidatorFailureReserved ? kGWLEventErrorUserPropertyNameIsReserved
                                                                : kGWLEventErrorInvalidUserPropertyName,
                           name, kGWLUserPropertyErrorLimit, std::nullopt);
}

// Only looks up the shared engine and never creates one; before initializeSharedInstanceWithAppID
// has run, this is nullptr.
std::shared_ptr<GWLAnalyticsEngine> engine() {
  return GWLMeasurement::hasSharedInstance() ? GWLMeasurement::sharedInstance() : nullptr;
}

// The engine when its components have been started.
std::shared_ptr<GWLAnalyticsEngine> engineIfUp() {
  // An engine that exists but has not yet initialized its components counts as absent here, so
  // callers fall back to their no-engine path.
  auto found = engine();
  return found && found->didInitializeComponents() ? found : nullptr;
}

// Hands the consent unit's effects to the entry class.
class ConsentSink : public GWLAnalyticsConsentSink {
 public:
  // Holds the entry class weakly. The entry class owns this sink and the consent unit it is handed
  // to, so a strong reference would form a cycle.
  explicit ConsentSink(std::weak_ptr<GWLAnalytics> analytics) : analytics_(std::move(analytics)) {}
  void logInternalEvent(const std::string& origin, const std::string& name,
                        const platform::Dictionary& parameters) override {
    // After the entry class is gone, consent effects are dropped without a message.
    if (auto analytics = analytics_.lock()) {
      analytics->logInternalEventWithOrigin(origin, name, GWLRawParametersFromDictionary(parameters));
    }
  }
  void setUserPropertyString(const std::optional<std::string>& value, const std::string& name) override {
    if (auto analytics = analytics_.lock()) {
      // An absent value becomes a null Object, which setUserPropertyString sends down its removal
      // or clearing path.
      analytics->setUserPropertyString(value ? platform::Object(*value) : platform::Object(), name);
    }
  }

 private:
  std::weak_ptr<GWLAnalytics> analytics_;
};

// The process-wide slot for the shared entry class and the mutex that guards it.
struct SharedEntryClass {
  platform::Mutex mutex;
  std::shared_ptr<GWLAnalytics> instance ABSL_GUARDED_BY(mutex);
};

SharedEntryClass& sharedEntryClass() {
  static auto* shared = new SharedEntryClass();  // never destroyed: calls may arrive while the process exits
  return *shared;
}

// Makes `analytics` the logger of the library's error events.
void installInternalEventLogger(const std::shared_ptr<GWLAnalytics>& analytics) {
  // A null instance clears the logger, so error events stop reaching an entry class that has been
  // replaced.
  if (!analytics) {
    GWLSetInternalEventLogger({});
    return;
  }
  std::weak_ptr<GWLAnalytics> weak = analytics;
  // The weak capture lets the instance be released once it is replaced; error events logged after
  // that are dropped.
  GWLSetInternalEventLogger([weak](const std::string& origin, const std::string& name, const GWLParameters& parameters) {
    if (auto entry = weak.lock()) {
      entry->logInternalEventWithOrigin(origin, name, GWLRawParametersFromParameters(parameters));
    }
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Making

std::shared_ptr<GWLAnalytics> GWLAnalytics::sharedInstance() {
  // Creation and logger installation happen under the same lock. Two threads racing on the first
  // call therefore get the same instance, and the logger is installed once.
  auto& shared = sharedEntryClass();
  platform::MutexLock lock(shared.mutex);
  if (!shared.instance) {
    shared.instance = create();
    installInternalEventLogger(shared.instance);
  }
  return shared.instance;
}

// Replaces the instance and points the error-event logger at the new one; passing null clears
// both.
void GWLAnalytics::setSharedInstanceForTesting(std::shared_ptr<GWLAnalytics> analytics) {
  auto& shared = sharedEntryClass();
  platform::MutexLock lock(shared.mutex);
  shared.instance = std::move(analytics);
  installInternalEventLogger(shared.instance);
}

// The sink and the app-delegate interceptor need a shared pointer to this object, which does not
// exist while the constructor runs. They are attached here, right after the shared_ptr takes
// ownership.
std::shared_ptr<GWLAnalytics> GWLAnalytics::create(Dependencies dependencies) {
  std::shared_ptr<GWLAnalytics> analytics(new GWLAnalytics(std::move(dependencies)));
  analytics->consentSink_ = std::make_shared<ConsentSink>(analytics);
  analytics->consent_->setSink(analytics->consentSink_);
  analytics->appDelegateInterceptor_ = std::make_shared<GWLAppDelegateInterceptor>(analytics);
  return analytics;
}

// Every collaborator falls back to a process default when not injected. defaults_ is resolved
// first because the reset progress and a newly built consent unit are both built on it.
GWLAnalytics::GWLAnalytics(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
  clock_ = dependencies_.clock ? dependencies_.clock : platform::Clock::system();
  monitor_ = dependencies_.monitor ? dependencies_.monitor : GWLMeasurement::monitor();
  // Precedence: injected defaults, then the injected consent unit's defaults, then a new suite
  // named kGWLAnalyticsSuiteName.
  if (dependencies_.defaults) {
    defaults_ = dependencies_.defaults;
  } else if (dependencies_.consent) {
    defaults_ = dependencies_.consent->defaults();
  } else {
    defaults_ = std::make_shared<GWLUserDefaults>(kGWLAnalyticsSuiteName);
  }
  {
    GWLResetProgress::Dependencies resetDependencies;
    resetDependencies.suite = defaults_;
    resetDependencies.monitor = monitor_;
    resetProgress_ = std::make_shared<GWLResetProgress>(std::move(resetDependencies));
  }
  // With an injected consent unit, its own settings are used and any injected consentSettings is
  // ignored.
  if (dependencies_.consent) {
    consent_ = dependencies_.consent;
    consentSettings_ = consent_->settings();
  } else {
    consentSettings_ = dependencies_.consentSettings ? dependencies_.consentSettings
                                                     : GWLConsentSettingsUtil::processInstance();
    GWLAnalyticsConsent::Dependencies consentDependencies;
    consentDependencies.defaults = defaults_;
    consentDependencies.monitor = monitor_;
    consentDependencies.settings = consentSettings_;
    consent_ = std::make_shared<GWLAnalyticsConsent>(consentDependencies);
  }
  notificationCenter_ =
      dependencies_.notificationCenter ? dependencies_.notificationCenter : platform::NotificationCenter::defaultCenter();
  mainQueue_ = dependencies_.mainQueue ? dependencies_.mainQueue : platform::MainQueue::shared();
  globalQueue_ = dependencies_.globalQueue ? dependencies_.globalQueue : platform::ConcurrentQueue::globalDefault();
  paymentQueue_ = dependencies_.paymentQueue ? dependencies_.paymentQueue : platform::PaymentQueue::defaultQueue();
  swizzler_ = dependencies_.appDelegateSwizzler ? dependencies_.appDelegateSwizzler
                                                : platform::HVUAppDelegateSwizzler::sharedInstance();
  eventBacklog_ = dependencies_.eventBacklog ? dependencies_.eventBacklog : GWLEventBacklog::create();
  // queue_ is the serial worker. timestampQueue_ serializes timestamping so events are ordered.
  // operationQueue_ feeds queue_ and can be suspended to hold calls.
  queue_ = platform::SerialQueue::create(kGWLAnalyticsQueueLabel);
  timestampQueue_ = std::make_shared<platform::SynchronousQueue>(kGWLAnalyticsTimestampQueueLabel);
  operationQueue_ = std::make_shared<platform::OperationQueue>(kGWLAnalyticsOperationQueueName, queue_);
  // Precedence: an injected timestamp, then the library's recorded load time, then the clock's
  // current time.
  platform::MutexLock lock(loadTimestampMutex_);
  if (dependencies_.loadTimestamp) {
    loadTimestamp_ = *dependencies_.loadTimestamp;
  } else if (auto loaded = GWLLibraryLoadTimestamp()) {
    loadTimestamp_ = *loaded;
  } else {
    loadTimestamp_ = clock_->now();
  }
}

// Removes the payment observer that startWithAppID adds on the main queue; the call is made even
// when the start never ran.
GWLAnalytics::~GWLAnalytics() { paymentQueue_->removeTransactionObserver(this); }

// ---------------------------------------------------------------------------
// Collaborators and reports

double GWLAnalytics::now() const { return clock_->now(); }

// Resolved on every call rather than kept, as are the persisted config, identity and reporters
// below.
std::shared_ptr<platform::AppEnvironment> GWLAnalytics::environment() const {
  return dependencies_.environment ? dependencies_.environment : platform::AppEnvironment::shared();
}

// The dependency is a factory and is called each time; without one, the shared config is used.
std::shared_ptr<GWLPersistedConfig> GWLAnalytics::persistedConfig() const {
  return dependencies_.persistedConfig ? dependencies_.persistedConfig() : GWLPersistedConfig::sharedInstance();
}

std::shared_ptr<GWLIdentity> GWLAnalytics::identity() const {
  return dependencies_.identity ? dependencies_.identity() : GWLIdentity::sharedInstance();
}

std::shared_ptr<GWLScreenViewReporting> GWLAnalytics::screenViewReporter() const {
  return dependencies_.screenViewReporter ? dependencies_.screenViewReporter : GWLScreenViewReporting::sharedInstance();
}

std::shared_ptr<GWLInAppPurchaseTransactionReporting> GWLAnalytics::purchaseReporter() const {
  return dependencies_.purchaseReporter ? dependencies_.purchaseReporter
                                        : GWLInAppPurchaseTransactionReporting::sharedInstance();
}

// With no environment, every component reads as absent, so no gate in startWithAppID applies.
bool GWLAnalytics::classExists(const std::string& name) const {
  auto found = environment();
  return found && found->hasComponent(name);
}

void GWLAnalytics::report(const GWLAnalyticsReport& report) const {
  GWLLogReport(*monitor_, report);
}

void GWLAnalytics::report(const GWLAnalyticsReport& report, const GWLLogContext& context) const {
  GWLLogReport(*monitor_, report, context);
}

void GWLAnalytics::report(const GWLAnalyticsReport& report, const GWLLogContext& context1,
                          const GWLLogContext& context2) const {
  GWLLogReport(*monitor_, report, context1, context2);
}

// ---------------------------------------------------------------------------
// Start

void GWLAnalytics::startWithAppID(const std::string& appID, const std::string& origin,
                                  const platform::Dictionary& options,
                                  const platform::NotificationSender& configuration) {
  // The app ID, origin and options are cleaned before the gate, so the comparisons and the queued
  // start all see valid UTF-8.
  const std::string cleanAppID = cleanText(appID);
  const std::string cleanOrigin = cleanText(origin);
  const platform::Dictionary cleanOptions = platform::utf8::dictionaryReplacingInvalid(options);

  // The gate, on every call.
  if (classExists(kGWLOlderLibraryClassName)) {
    report(kGWLOlderLibraryReport);
    return;
  }
  // When the public class is present, only a start with origin kGWLOriginCorvane goes on; every
  // other origin is reported and stopped.
  if (classExists(kGWLPublicClassName)) {
    if (cleanOrigin != kGWLOriginCorvane) {
      report(kGWLDeferringToCorvaneReport);
      return;
    }
  } else if (auto app = environment()) {
    auto path = GWLHalcyraServiceFileUtil::halcyraServiceInfoPlistPath(*app);
    if (path && !path->empty()) {
      report(kGWLDeferringToCorvaneLibraryReport);
      return;
    }
  }

  // The log tag, on every call that passed the gate.
  if (!cleanOptions.empty()) {
    // A missing tag entry, a non-string value and an empty string are all reported. For example,
    // options holding only a collection flag give a kGWLInvalidLogTagReport.
    auto tag = cleanOptions.find(kGWLStartOptionLogTag);
    const std::string* text = tag == cleanOptions.end() ? nullptr : tag->second.stringValue();
    if (text && !text->empty()) {
      monitor_->setLogTag(*text);
    } else {
      report(kGWLInvalidLogTagReport);
    }
  }

  // Once per process; a call stopped at the gate has not used the token.
  std::call_once(startOnce_, [&] {
    // Persisted consent is loaded only when no source has set consent yet, so consent set earlier
    // in the process is not overwritten from disk.
    if (consentSettings_->consentSource() == kGWLConsentSourceNone) consent_->loadPersistedConsentSettings();
    notificationCenter_->post(kGWLWillStartNotification);

    // Reset before the options are read, so a start whose options lack the entry leaves collection
    // not deactivated.
    collectionDeactivated_.store(false);
    bool enabled = true;
    std::optional<std::vector<std::string>> safelist;
    if (!cleanOptions.empty()) {
      auto found = cleanOptions.find(kGWLStartOptionCollectionEnabled);
      // Collection defaults to enabled; a present value that is not a number or bool leaves it
      // enabled.
      if (found != cleanOptions.end() && found->second.isNumberOrBool()) enabled = numberBoolValue(found->second);
      found = cleanOptions.find(kGWLStartOptionCollectionDeactivated);
      if (found != cleanOptions.end() && found->second.isNumberOrBool()) {
        collectionDeactivated_.store(numberBoolValue(found->second));
      }
      found = cleanOptions.find(kGWLStartOptionSafelistedEvents);
      // An invalid safelist gives nullopt, which is passed on as having no safelist at all.
      if (found != cleanOptions.end()) safelist = validSafelist(found->second);
      auto consentOnStart = consentSettings_->consentSettingsFromDictionary(cleanOptions);
      // Only a non-empty set of consent settings from the options is applied as the first-party
      // start consent.
      if (!consentOnStart.empty()) consent_->setConsentSettings1PStart(consentOnStart);
    }

    std::weak_ptr<GWLAnalytics> weak = weak_from_this();
    // Values are captured by copy for the worker. Being queued straight onto queue_ before the
    // operation queue is released, the engine start runs before any held call.
    queue_->async([weak, cleanAppID, cleanOrigin, safelist, enabled] {
      if (auto self = weak.lock()) self->startEngineOnSerialQueue(cleanAppID, cleanOrigin, safelist, enabled);
    });
    // Registration of the configuration observer happens only inside this once-only block, so a
    // later start never adds a second observer.
    if (configuration) observeNotificationsForAnalyticsConfiguration(configuration);
    mainQueue_->async([weak] {
      // The observer is added on the main queue; if the entry class is released first, nothing is
      // added.
      if (auto self = weak.lock()) self->paymentQueue_->addTransactionObserver(self);
    });
    // Every call held since launch now reaches GWLAnalyticsQueue, in call
    // order, behind the engine start.
    operationQueue_->setSuspended(false);
  });
}

// The whole list is rejected at the first bad element. For example ["a", 3] reports 3 and gives
// nullopt, while an empty array gives an empty list rather than nullopt.
std::optional<std::vector<std::string>> GWLAnalytics::validSafelist(const platform::Object& value) {
  const platform::Array* array = value.arrayValue();
  if (!array) {
    report(kGWLSafelistNotArrayReport);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const platform::Object& element : *array) {
    const std::string* name = element.stringValue();
    if (!name || !GWLDataTypeValidator::isValidInternalEventName(*name)) {
      report(kGWLInvalidSafelistNameReport, element);
      return std::nullopt;
    }
    names.push_back(*name);
  }
  return names;
}

void GWLAnalytics::startEngineOnSerialQueue(const std::string& appID, const std::string& origin,
                                            const std::optional<std::vector<std::string>>& safelist, bool enabled) {
  // For a kGWLOriginCorvane start, the identity's app ID is written only when it differs from the
  // one given, which avoids a needless write.
  if (origin == kGWLOriginCorvane) {
    if (auto found = identity()) {
      if (found->appIDFromQRX() != std::optional<std::string>(appID)) found->setAppIDFromQRX(appID);
    }
  }
  auto identifiers = dependencies_.identifiers ? dependencies_.identifiers : GWLIdentifiers::sharedInstance();
  identifiers->setOrigin(origin);
  // Read once, so the engine's initialization and the proxy decision below agree even if the flag
  // changes meanwhile.
  const bool deactivated = collectionDeactivated_.load();
  GWLMeasurement::initializeSharedInstanceWithAppID(
      appID, enabled, deactivated, safelist,
      dependencies_.engineFactory ? dependencies_.engineFactory : GWLMeasurement::defaultEngineFactory(),
      weak_from_this());

  // The app-delegate proxy is made only when the swizzler allows it and collection is not
  // deactivated, and always on the main queue. A disabled proxy is reported even for a deactivated
  // start.
  if (swizzler_->isAppDelegateProxyEnabled()) {
    if (!deactivated) {
      mainQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->createAppDelegateProxy();
      });
    }
  } else {
    report(kGWLAppDelegateProxyDisabledReport);
  }

  auto started = engine();
  // The flag follows what the engine chose during initialization; with no engine it becomes false,
  // so later user-data and property calls report and drop.
  collectionEnabled_.store(started && started->wasEnabledDuringInitialization());
  maybeEnableKXWManager();
}

// The tag-manager initializer runs only when the component answers the method. If it answers but
// the lookup returns nothing, that is reported instead.
void GWLAnalytics::maybeEnableKXWManager() {
  auto app = environment();
  if (!app || !app->componentRespondsTo(kGWLTagManagerClassName, kGWLTagManagerInitializeMethod)) return;
  if (auto initialize = app->componentMethod(kGWLTagManagerClassName, kGWLTagManagerInitializeMethod)) {
    initialize();
  } else {
    report(kGWLTagManagerWithoutInitializerReport);
  }
}

// ---------------------------------------------------------------------------
// Queues

void GWLAnalytics::dispatchAsyncOnSerialQueue(Block block) { queue_->async(std::move(block)); }

// Operations added while the queue is suspended wait there, in order, until it is released.
void GWLAnalytics::queueOperationWithBlock(Block block) { operationQueue_->addOperation(std::move(block)); }

void GWLAnalytics::queueOperationWithBlockThenWait(Block block) {
  operationQueue_->addOperation(std::move(block));
  // On GWLAnalyticsQueue itself the pause would hold back the caller's own
  // queue's later calls behind a call made from it: only the operation is added.
  if (isCurrentQueueSerialQueue() || operationQueue_->isSuspended()) return;
  // The caller blocks until every queued operation, this one included, has run on queue_. The
  // queue is then suspended for kGWLAnalyticsUserDataPause, and a timer on queue_ releases it. A
  // second call made within the pause finds the queue suspended and returns without waiting.
  operationQueue_->waitUntilAllOperationsAreFinished();
  operationQueue_->setSuspended(true);
  std::weak_ptr<platform::OperationQueue> held = operationQueue_;
  platform::Timer::schedule(clock_, queue_, kGWLAnalyticsUserDataPause, [held] {
    // Held weakly, so the timer neither keeps the operation queue alive nor touches a destroyed
    // one.
    if (auto operations = held.lock()) operations->setSuspended(false);
  });
}

void GWLAnalytics::unsuspendOperationQueue() { operationQueue_->setSuspended(false); }

bool GWLAnalytics::isCurrentQueueSerialQueue() const { return queue_->isCurrent(); }

// On queue_ itself the block runs at once, so a listener's call takes effect before it returns.
// Anywhere else it goes through the operation queue and waits like any held call.
void GWLAnalytics::runInlineOrQueued(Block block) {
  if (isCurrentQueueSerialQueue()) {
    block();
  } else {
    queueOperationWithBlock(std::move(block));
  }
}

double GWLAnalytics::loadTimestamp() const {
  // Read under the mutex because resetAnalyticsData writes the value from the caller's thread.
  platform::MutexLock lock(loadTimestampMutex_);
  return loadTimestamp_;
}

void GWLAnalytics::setLoadTimestamp(double timestamp) {
  platform::MutexLock lock(loadTimestampMutex_);
  loadTimestamp_ = timestamp;
}

// ---------------------------------------------------------------------------
// Collection

void GWLAnalytics::setAnalyticsEnabled(bool enabled) { setAnalyticsEnabled(enabled, false); }

void GWLAnalytics::setAnalyticsEnabled(bool enabled, bool persistSetting) {
  // What the person chose is on disk when the call returns, as consent is: a
  // kill right after it never turns collection back on. The state is written
  // on the caller's thread and the switch posted under one lock, so two
  // callers leave on disk the state the queue applies last. Events logged
  // before the call are already on the queue and are kept as they were logged.
  platform::MutexLock lock(collectionSwitchMutex_);
  if (persistSetting) {
    // The stored state is 1 for enabled and 2 for disabled. Nothing is written when no persisted
    // config is available.
    if (auto settings = persistedConfig()) settings->setMeasurementEnabledState(enabled ? 1 : 2);
  }
  // Posted straight onto queue_ rather than through the operation queue, so a suspension of that
  // queue does not delay the switch.
  queue_->async([weak = weak_from_this(), enabled] {
    if (auto self = weak.lock()) self->setAnalyticsEnabledOnSerialQueue(enabled);
  });
}

void GWLAnalytics::setAnalyticsEnabledOnSerialQueue(bool enabled) {
  // Collection deactivated for the process: enabling is ignored, disabling goes on.
  if (collectionDeactivated_.load() && enabled) return;
  collectionEnabled_.store(enabled);
  // Without an engine only the flag changes; the engine reads its own state when it is made.
  if (auto found = engine()) found->setEnabled(enabled);
}

void GWLAnalytics::observeNotificationsForAnalyticsConfiguration(const platform::NotificationSender& configuration) {
  // Declared before the lock so that it is destroyed after the lock is released, which drops the
  // old tokens without holding observerMutex_. A null configuration only clears the observers.
  std::vector<platform::ObserverToken> old;  // unregistered outside the lock
  platform::MutexLock lock(observerMutex_);
  old.swap(configurationObservers_);
  if (!configuration) return;
  configurationObservers_.push_back(notificationCenter_->addObserver(
      kGWLConfigurationSetEnabledNotification, configuration, nullptr,
      [weak = weak_from_this()](const platform::Notification& notification) {
        if (auto self = weak.lock()) self->handleSetEnabled(notification);
      }));
}

void GWLAnalytics::handleSetEnabled(const platform::Notification& notification) {
  // The value is looked up under the same key as the notification's name. A missing key is
  // reported with an empty context; a non-number value is reported with the value itself.
  auto found = notification.userInfo.find(kGWLConfigurationSetEnabledNotification);
  if (found == notification.userInfo.end() || !found->second.isNumberOrBool()) {
    report(kGWLSetEnabledWithoutNumberReport,
           found == notification.userInfo.end() ? GWLLogContext() : GWLLogContext(found->second));
    return;
  }
  // Toggled without persisting, so a configuration change does not outlive the process.
  setAnalyticsEnabled(numberBoolValue(found->second), false);
}

// ---------------------------------------------------------------------------
// Screens and sessions

void GWLAnalytics::setScreenName(const std::optional<std::string>& screenName,
                                 const std::optional<std::string>& screenClass) {
  // Screen names are accepted only on the main queue; a call from any other thread is reported and
  // ignored.
  if (!mainQueue_->isCurrent()) {
    report(kGWLScreenNameOffMainThreadReport);
    return;
  }
  screenViewReporter()->setScreenName(cleanText(screenName), cleanText(screenClass));
}

void GWLAnalytics::setSessionTimeoutInterval(double seconds) {
  queue_->async([weak = weak_from_this(), seconds] {
    auto self = weak.lock();
    if (!self) return;
    if (!(seconds >= 0)) {  // negative, or not a number
      self->report(kGWLNegativeSessionTimeoutReport);
      return;
    }
    // With a running engine the interval applies at once. Otherwise it is stored in the persisted
    // config, and when neither exists it is only reported.
    if (auto up = engineIfUp()) {
      up->setSessionTimeoutInterval(seconds);
    } else if (auto settings = self->persistedConfig()) {
      settings->setSessionTimeoutValue(platform::Object(seconds));  // read by the session reporter when it starts
    }
    self->report(kGWLSessionTimeoutSetReport, seconds);
  });
}

void GWLAnalytics::sessionIDWithCompletion(SessionIDCompletion completion) {
  if (!completion) {
    report(kGWLNilSessionIDCompletionReport);
    return;
  }
  // Forwards the answer to the global queue, so the completion never runs on queue_ and cannot
  // hold up the worker.
  SessionIDCompletion wrapper = [global = globalQueue_, completion](int64_t sessionID,
                                                                    const std::optional<platform::Error>& error) {
    global->async([completion, sessionID, error] { completion(sessionID, error); });
  };
  queue_->async([wrapper] {
    if (auto up = engineIfUp()) {
      up->entryOperations().sessionIDWithCompletion(wrapper);
    } else {
      // Without an initialized engine, the answer is a session ID of 0 with an uninitialized
      // error.
      wrapper(0, gwl_errorWithCode(kGWLErrorCodeUninitialized, kGWLAnalyticsUninitializedDescription));
    }
  });
}

// ---------------------------------------------------------------------------
// Identity, user data, reset

std::optional<std::string> GWLAnalytics::appInstanceID() {
  // Denied analytics storage hides the ID, even one made by a reset. A non-empty post-reset ID
  // wins over the identity's; an empty one falls through to the identity.
  if (consentSettings_->isAnalyticsStorageDenied()) return std::nullopt;
  auto afterReset = appInstanceIDAfterReset();
  if (afterReset && !afterReset->empty()) return afterReset;
  auto found = identity();
  return found ? found->appInstanceID() : std::nullopt;
}

void GWLAnalytics::setUserData(const platform::Dictionary& userData) {
  // Cleaned on the caller's thread; the call then waits as described at
  // queueOperationWithBlockThenWait.
  platform::Dictionary copy = platform::utf8::dictionaryReplacingInvalid(userData);
  queueOperationWithBlockThenWait([weak = weak_from_this(), copy] {
    if (auto self = weak.lock()) self->setUserDataOnSerialQueue(copy);
  });
}

void GWLAnalytics::setUserDataOnSerialQueue(const platform::Dictionary& userData) {
  // With collection disabled, the data is reported and dropped; with no engine, it is dropped
  // without a message.
  if (!collectionEnabled_.load()) {
    report(kGWLUserDataWhileDisabledReport);
    return;
  }
  if (auto found = engine()) found->entryOperations().setUserData(userData);
}

void GWLAnalytics::resetAnalyticsData() {
  // The load timestamp is reset on the caller's thread before anything else, so even a reset that
  // fails below leaves the new time.
  setLoadTimestamp(now());
  const std::string random = dependencies_.randomAppInstanceID ? dependencies_.randomAppInstanceID()
                                                               : GWLIdentity::randomAppInstanceID();
  if (random.empty()) {
    // The raised count and the first open stay, for the next start to act on.
    resetProgress_->markRequestWithoutID();
    report(kGWLNoAppInstanceIDReport);
    return;
  }
  std::optional<std::string> appInstanceID = random;
  // Consent is read once, here: the engine judges the reset by the same
  // answer, whatever consent calls come before the worker queue runs it.
  std::shared_ptr<const GWLConsentSnapshot> consent = consentSettings_->snapshot();
  // With storage denied, the reset goes ahead without a new ID, judged by this same snapshot on
  // the worker.
  if (consent->isAnalyticsStorageDenied()) appInstanceID.reset();
  // The mark and the reset's record are on disk before the call returns, the
  // record by a step that needs neither space nor a new inode: a kill from
  // here on leaves a reset the next start finishes under this ID. A record
  // that cannot be made is reported there, and holds the uploads until it
  // is. The ticket orders this request after every earlier one.
  const GWLResetTicket ticket = resetProgress_->begin(appInstanceID).ticket;
  // Queued through the operation queue, so it runs after every event already held there.
  queueOperationWithBlock([weak = weak_from_this(), appInstanceID, consent, ticket] {
    auto self = weak.lock();
    auto found = engine();
    if (!self || !found) return;
    // The wipe is tried again until it succeeds; the mark stays until the
    // reset settles, for a start to act on should a kill come first. A
    // request a newer one took over from needed nothing done: no failure.
    const GWLResetOutcome outcome = found->resetAnalyticsDataWithAppInstanceID(appInstanceID, consent, ticket);
    // Only a failed wipe and a refusal are reported; every other outcome is silent.
    if (outcome == GWLResetOutcome::kWipeFailed || outcome == GWLResetOutcome::kRefused) {
      self->report(kGWLResetFailedReport);
    }
  });
}

// ---------------------------------------------------------------------------
// The suite's keys

std::optional<bool> GWLAnalytics::deferredAnalyticsCollection() const {
  // A missing key gives nullopt. A stored value such as a string is not a number or bool, so it
  // too reads as unset.
  auto stored = defaults_->objectForKey(kGWLDeferredAnalyticsCollectionKey);
  if (!stored || !stored->isNumberOrBool()) return std::nullopt;  // stored data of another kind reads as unset
  return numberBoolValue(*stored);
}

void GWLAnalytics::setDeferredAnalyticsCollection(const std::optional<bool>& deferred) {
  // nullopt stores a null Object, which the getter reads back as nullopt.
  defaults_->setObject(deferred ? platform::Object(*deferred) : platform::Object(), kGWLDeferredAnalyticsCollectionKey);
}

// ---------------------------------------------------------------------------
// Events

void GWLAnalytics::logEventWithName(const std::string& name, const std::optional<GWLRawParameters>& parameters) {
  // A public event with the app's origin, passed on for name checking.
  logEventWithOrigin(kGWLOriginApp, name, parameters);
}

void GWLAnalytics::logEventWithName(const std::string& name, const platform::Dictionary& parameters) {
  // The dictionary is always wrapped in an engaged optional, so an empty dictionary arrives as an
  // empty map rather than as no parameters.
  logEventWithName(name, std::optional<GWLRawParameters>(GWLRawParametersFromDictionary(parameters)));
}

void GWLAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const std::optional<GWLRawParameters>& parameters) {
  logEventWithOrigin(origin, name, parameters ? &*parameters : nullptr);
}

void GWLAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const GWLRawParameters* parameters) {
  // The name is cleaned before it is checked, so the error event and the logged event both carry
  // the cleaned name.
  const std::string checked = cleanText(name);
  GWLValidatorFailureCode code = kGWLValidatorFailureNone;
  if (!GWLDataTypeValidator::isValidPublicEventName(checked, &code)) {
    // The app's call, answered with an error event of the library's: held to
    // the bound as the app's events are (the error event never waits).
    if (!awaitRoomForAppsCall()) return;
    // The error event names the refused event, and the event itself is dropped; a reserved name
    // gives one error event, any other failure the other.
    GWLLogErrorEventWithName(
        code == kGWLValidatorFailureReserved ? kGWLEventErrorEventNameIsReserved : kGWLEventErrorInvalidEventName,
        checked, kGWLEventNameErrorLimit, std::nullopt);
    return;
  }
  // A valid name goes on as a public event made by the app, so it is held to the backlog bound.
  logEventWithOrigin(origin, true, checked, parameters, EventCaller::kApp);
}

bool GWLAnalytics::awaitRoomForAppsCall() {
  // GWLAnalyticsQueue never waits: the events it has yet to hand on hold the places.
  // A call that finds no room is counted as lost, reported by the next event that gets a place.
  return isCurrentQueueSerialQueue() || eventBacklog_->awaitRoomForAppsCall();
}

void GWLAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const std::optional<GWLRawParameters>& parameters) {
  // No public-name check here; the event is logged as non-public under whatever origin is given.
  logEventWithOrigin(origin, false, name, parameters);
}

void GWLAnalytics::logInternalEventConvertingAdEventID(const std::string& origin, const std::string& name,
                                                       const std::optional<GWLRawParameters>& parameters) {
  // Only events with kGWLOriginInternal and parameters are converted. A decimal string ad event ID
  // such as "12345" becomes the int64 12345. A string like "12a" is reported and left as text, and
  // a non-string value is left as it is.
  const std::string checkedOrigin = cleanText(origin);
  std::optional<GWLRawParameters> converted = cleanParameters(parameters);
  if (checkedOrigin == kGWLOriginInternal && converted) {
    auto found = converted->find(kGWLAdEventIDParameter);
    const std::string* text = found == converted->end() ? nullptr : stringOf(found->second);
    if (text) {
      if (GWLIsDecimalString(*text)) {
        found->second = GWLValue::initWithInt64(platform::integerValueOfText(*text));
      } else {
        report(kGWLAdEventIDNotNumberReport);
      }
    }
  }
  logInternalEventWithOrigin(checkedOrigin, name, converted);
}

GWLSharedRawParameters GWLAnalytics::addedScreenParametersFor(const GWLHandedParameters& parameters) {
  // An event that already names any screen parameter gets none added, and nullopt is returned.
  for (const char* name : kScreenParameterNames) {
    if (parameters.contains(name)) return std::nullopt;
  }
  std::shared_ptr<const GWLParameters> screen = screenViewReporter()->sharedScreenParameters();
  // With no screen from the reporter an empty map is used, so the event gets an empty added map
  // rather than nullopt.
  if (!screen) screen = std::make_shared<const GWLParameters>();
  platform::MutexLock lock(screenParametersMutex_);
  // The same map as before holds the same parameters; another is compared.
  if (!screenParametersAdded_ || screen != screenParametersRead_) {
    // A new map with the same contents as the last one keeps the earlier added map, so events
    // share one copy until the screen really changes. Only the pointer kept for the next
    // comparison is updated.
    if (!screenParametersAdded_ || !screenParametersRead_ || *screen != *screenParametersRead_) {
      screenParametersAdded_ = std::make_shared<const GWLRawParameters>(GWLRawParametersFromParameters(*screen));
    }
    screenParametersRead_ = std::move(screen);
  }
  return GWLSharedRawParameters(screenParametersAdded_);
}

void GWLAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const std::optional<GWLRawParameters>& parameters) {
  // Adapts the optional form to the pointer overload, with the caller left at its default.
  logEventWithOrigin(origin, isPublicEvent, name, parameters ? &*parameters : nullptr);
}

void GWLAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const GWLRawParameters* parameters, EventCaller caller) {
  std::string checkedOrigin = cleanText(origin);
  std::string checkedName = cleanText(name);
  GWLHandedParameters copy = cleanHandedParameters(parameters);
  // Screen-view events go to the screen-view reporter instead of the worker. Their parameters are
  // taken out of the copy, an empty map is used when there are none, and the time is taken now.
  if (checkedName == kGWLScreenViewEventName) {
    // The reporter logs the screen view itself, as an event of the library's;
    // the app's call is held to the bound as its other events are.
    if (caller == EventCaller::kApp && !awaitRoomForAppsCall()) return;
    screenViewReporter()->trackScreenWithParameters(copy.takeMap().value_or(GWLRawParameters()), now());
    return;
  }
  // Everything but the time is made before the timestamp queue is entered,
  // so that callers hold it only to read the clock and take their place.
  // A place among the events waiting for the worker: a burst of the app's
  // past the bound waits briefly for one, and an event that finds none is
  // lost and counted. The library's own events take theirs at once: they may
  // come from the worker queue, which would wait for room only it makes. Nor
  // is GWLAnalyticsQueue held up by an app's call made on it (a listener
  // logging): the events it has yet to hand on hold the places.
  std::optional<GWLEventBacklog::Ticket> ticket =
      caller == EventCaller::kApp && !isCurrentQueueSerialQueue() ? eventBacklog_->admit()
                                                                  : std::optional(eventBacklog_->admitAlways());
  // No place in the backlog: the event is dropped here, left to the backlog's lost count.
  if (!ticket) return;
  // The number of events lost so far is reported with the first event that gets a place
  // afterwards.
  if (const int64_t lost = eventBacklog_->takeLost()) report(kGWLEventsLostToBacklogReport, lost);
  auto added = addedScreenParametersFor(copy);
  // The timestamp of 0 and the null consent are placeholders, both filled inside the timestamp
  // queue below.
  GWLEventCall call{std::move(checkedOrigin), isPublicEvent, std::move(checkedName), std::move(copy), 0, false, false,
                    std::move(added), nullptr, std::move(*ticket)};
  // The time is taken and the call put in line under one serial queue, so
  // events reach GWLAnalyticsQueue in timestamp order from whichever threads
  // they come; the hold queue hands them on in that order afterwards. The
  // consent is taken at the same moment: the event is stored under the
  // consent calls made before it, whatever the worker queue's backlog.
  timestampQueue_->sync([&] {
    call.timestamp = now();
    call.consent = consentSettings_->snapshot();
    // In a block of this thread's pool, which GWLAnalyticsQueue gives back
    // (the call is too large for the queue's block to hold inline).
    operationQueue_->enqueue(platform::pooled([weak = weak_from_this(), call = std::move(call)]() mutable {
      if (auto self = weak.lock()) self->logEventOnSerialQueueWithOrigin(std::move(call));
    }));
  });
  // Called after the timestamp queue is left, so other callers are not kept waiting on it while
  // the operation is passed on.
  operationQueue_->handOn();
}

void GWLAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                              const std::optional<GWLRawParameters>& parameters) {
  // Unlike the app's path, this skips the timestamp queue and the backlog bound. The caller's
  // timestamp is kept, and the event's place in line is where it is added to the operation queue.
  auto copy = cleanHandedParameters(parameters);
  auto added = addedScreenParametersFor(copy);
  GWLEventCall call{cleanText(origin), false, cleanText(name), std::move(copy),
                    timestamp,         false, false,           std::move(added), consentSettings_->snapshot(),
                    eventBacklog_->admitAlways()};
  queueOperationWithBlock(platform::pooled([weak = weak_from_this(), call = std::move(call)]() mutable {
    if (auto self = weak.lock()) self->logEventOnSerialQueueWithOrigin(std::move(call));
  }));
}

void GWLAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const std::optional<GWLRawParameters>& parameters, double timestamp,
                                      bool ignoreEnabled, bool ignoreInterceptor) {
  // Carries the caller's timestamp and flags, and adds no screen parameters (nullopt), unlike the
  // other event paths; consent is read when this call is made.
  GWLEventCall call{cleanText(origin), isPublicEvent,     cleanText(name), cleanHandedParameters(parameters),
                    timestamp,         ignoreEnabled,     ignoreInterceptor, std::nullopt,
                    consentSettings_->snapshot(), eventBacklog_->admitAlways()};
  queueOperationWithBlock(platform::pooled([weak = weak_from_this(), call = std::move(call)]() mutable {
    if (auto self = weak.lock()) self->logEventOnSerialQueueWithOrigin(std::move(call));
  }));
}

void GWLAnalytics::logEventOnSerialQueueWithOrigin(GWLEventCall call) {
  // The engine is made once and never released: kept once found, with the
  // operations it takes events through.
  if (!entryOperations_) {
    // Until an engine exists, every event reaching here is dropped, and the lookup is tried again
    // for the next one.
    eventEngine_ = engine();
    if (!eventEngine_) return;  // no engine: dropped without a message
    entryOperations_ = &eventEngine_->entryOperations();
  }
  // An event the tag-management library forwards carries its screen in its parameters.
  if (call.ignoreInterceptor && (!call.addedScreenParameters || call.addedScreenParameters->empty()) &&
      GWLDataTypeValidator::isValidForwardedEventOrigin(call.origin)) {
    GWLRawParameters screen;
    if (call.parameters) {
      // takeMap is engaged here because call.parameters was just found to be present.
      GWLRawParameters parameters = *call.parameters.takeMap();
      for (const char* screenName : kScreenParameterNames) {
        auto found = parameters.find(screenName);
        if (found == parameters.end()) continue;
        screen.insert(*found);
        parameters.erase(found);
      }
      call.parameters = GWLHandedParameters(parameters);
    }
    // Set even when nothing moved, so an event without parameters gets an empty added map.
    call.addedScreenParameters = std::move(screen);
  }
  // The enabled flag is read when the event is handed to the engine, not when it was logged.
  entryOperations_->logEventWithOrigin(std::move(call), collectionEnabled_.load(), logEventInterceptor_);
}

void GWLAnalytics::logTransactionWithProductID(const GWLStoreTransactionValues& transaction) {
  GWLStoreTransactionValues copy = transaction;
  // Each of the five text fields is cleaned in place before the reporter sees the copy.
  for (auto* text : {&copy.productID, &copy.transactionID, &copy.originalTransactionID, &copy.webOrderLineItemID,
                     &copy.environment}) {
    *text = cleanText(*text);
  }
  purchaseReporter()->reportTransactionWithProductID(copy);
}

void GWLAnalytics::setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters) {
  std::optional<platform::Dictionary> copy;
  // nullopt passes through as nullopt. The copy is cleaned on the caller's thread, and the
  // operation waits like any held call; with no engine it is dropped.
  if (parameters) copy = platform::utf8::dictionaryReplacingInvalid(*parameters);
  queueOperationWithBlock([copy] {
    if (auto found = engine()) found->entryOperations().setDefaultEventParameters(copy);
  });
}

// ---------------------------------------------------------------------------
// Opened URLs

void GWLAnalytics::createAppDelegateProxy() {
  // Runs once per instance, whether or not registration succeeds; the registration result is
  // ignored.
  std::call_once(appDelegateProxyOnce_, [&] {
    swizzler_->proxyOriginalDelegate();
    (void)swizzler_->registerAppDelegateInterceptor(appDelegateInterceptor_);
  });
}

void GWLAnalytics::handleOpenURL(const std::string& url) {
  const std::string checked = cleanText(url);
  // The time is taken on the caller's thread, so the open is stamped when it happened rather than
  // when the worker gets to it. Debug mode is handled right away, also on this thread.
  const double timestamp = now();
  GWLMeasurement::handleSVTPDebugModeWithURL(checked);
  queue_->async([weak = weak_from_this(), checked, timestamp] {
    auto self = weak.lock();
    if (!self) return;
    if (auto found = engine()) found->handleNonFirstOpenEventURL(checked, timestamp);
    // The listener is called on queue_ after the engine has handled the URL, and it is also called
    // when there is no engine.
    if (self->openURLListener_) self->openURLListener_(checked);
  });
}

void GWLAnalytics::handleUserActivity(const platform::UserActivity& activity) {
  const double timestamp = now();
  platform::UserActivity copy = activity;
  // The three text fields are cleaned before the copy reaches the worker.
  copy.activityType = cleanText(copy.activityType);
  copy.webpageURL = cleanText(copy.webpageURL);
  copy.referrerURL = cleanText(copy.referrerURL);
  queue_->async([copy, timestamp] {
    auto link = GWLMeasurement::deepLinkFromUserActivity(copy);
    // An activity that yields no link, or an empty one, is ignored.
    if (!link || link->empty()) return;
    if (auto found = engine()) found->handleNonFirstOpenEventURL(*link, timestamp, copy.referrerURL);
  });
}

void GWLAnalytics::setOpenURLListener(OpenURLListener listener) {
  // Set on queue_, so an open handled before this block keeps the old listener and one handled
  // after it gets the new one.
  queue_->async([weak = weak_from_this(), listener = std::move(listener)] {
    if (auto self = weak.lock()) self->openURLListener_ = listener;
  });
}

void GWLAnalytics::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       const std::function<void()>& completionHandler) {
  // The identifier is passed on unchanged, without cleaning.
  platform::HVUNetwork::handleEventsForBackgroundURLSessionID(identifier, completionHandler);
}

// ---------------------------------------------------------------------------
// User properties

void GWLAnalytics::setUserPropertyString(const platform::Object& value, const std::string& name) {
  const std::string checkedName = cleanText(name);
  const platform::Object checkedValue = platform::utf8::objectReplacingInvalid(value);
  // This property is handled before both the null check and the name check, so a null value
  // reaches setPersonalizedAdsOnSerialQueue and clears the setting rather than removing an
  // attribute.
  if (checkedName == kGWLAllowPersonalizedAdsProperty) {
    // Only text and numbers carry a boolean; any other kind is refused here.
    if (!checkedValue.isNull() && !checkedValue.isString() && !checkedValue.isNumberOrBool()) {
      report(kGWLUserPropertyNotStringReport, checkedValue);
      return;
    }
    queueOperationWithBlock([weak = weak_from_this(), checkedValue] {
      if (auto self = weak.lock()) self->setPersonalizedAdsOnSerialQueue(checkedValue);
    });
    return;
  }
  // A null value removes the property through the public path, which drops an invalid name without
  // an error event.
  if (checkedValue.isNull()) {
    removeUserAttributeForName(checkedName);
    return;
  }
  GWLValidatorFailureCode code = kGWLValidatorFailureNone;
  if (!GWLDataTypeValidator::isValidPublicUserAttributeName(checkedName, &code)) {
    logUserPropertyNameError(code, checkedName);
    return;
  }
  const std::string* text = checkedValue.stringValue();
  // A value that is not a string, a number for example, is reported and not set.
  if (!text) {
    report(kGWLUserPropertyNotStringReport, checkedValue);
    return;
  }
  auto typed = GWLValue::initWithString(*text);
  // A string that GWLValue cannot hold is dropped without a message.
  if (!typed) return;
  // A value that is too long logs an error event carrying the text; any other failure is silent.
  if (GWLDataTypeValidator::isValidPublicUserAttributeValue(&*typed, &code)) {
    setInternalUserProperty(*typed, checkedName, kGWLOriginApp);
  } else if (code == kGWLValidatorFailureTooLong) {
    GWLLogErrorEventWithName(kGWLEventErrorUserPropertyValueTooLong, checkedName, kGWLUserPropertyErrorLimit, *text);
  }
}

void GWLAnalytics::setPersonalizedAdsOnSerialQueue(const platform::Object& value) {
  // With collection disabled, the persisted setting and consent are still updated; only the engine
  // step below is skipped.
  const bool enabled = collectionEnabled_.load();
  if (!enabled) report(kGWLPersonalizedAdsWhileDisabledReport);
  if (auto settings = persistedConfig()) {
    platform::Object allowed;
    // The string "true" goes through booleanValueOfText, a number through numberBoolValue (0 reads
    // as false), and a null value leaves allowed null, which clears the stored choice.
    if (const std::string* text = value.stringValue()) {
      allowed = platform::Object(platform::booleanValueOfText(*text));
    } else if (!value.isNull()) {
      allowed = platform::Object(numberBoolValue(value));
    }
    settings->setAllowPersonalizedAds(allowed);
  }
  // A null value also unsets ad personalization in the consent settings, but only when it is
  // currently set.
  if (value.isNull() && consentSettings_->adPersonalization()) consentSettings_->unsetAdPersonalization();
  if (!enabled) return;
  auto found = engine();
  if (!found) return;
  const std::optional<bool> disable = found->entryOperations().shouldDisableAdPersonalization();
  // The attribute's value is 1 only when the engine says to disable personalization. An engaged
  // answer, true or false, sets the attribute; nullopt removes it.
  auto attribute = GWLUserAttribute::initWithOrigin(kGWLOriginAuto, kGWLNonPersonalizedAdsProperty,
                                                    GWLValue::initWithInt64(disable && *disable ? 1 : 0), now());
  if (disable) {
    found->entryOperations().setUserAttribute(attribute);
  } else {
    found->entryOperations().removeUserAttribute(attribute);
  }
}

void GWLAnalytics::setUserID(const platform::Object& userID) {
  const platform::Object checked = platform::utf8::objectReplacingInvalid(userID);
  // A null ID removes both the user ID and the last-advertising-ID-reset property. A non-string is
  // reported, and a string goes through the internal setter with the app's origin.
  if (checked.isNull()) {
    removeInternalUserAttributeForName(kGWLUserIDProperty);
    removeInternalUserAttributeForName(kGWLLastAdvertisingIDResetProperty);
  } else if (checked.isString()) {
    setInternalUserProperty(checked, kGWLUserIDProperty, kGWLOriginApp);
  } else {
    report(kGWLUserIDNotStringReport, checked);
  }
}

void GWLAnalytics::removeUserAttributeForName(const std::string& name) {
  const std::string checked = cleanText(name);
  // An invalid name is ignored without a report or an error event.
  if (GWLDataTypeValidator::isValidPublicUserAttributeName(checked)) removeInternalUserAttributeForName(checked);
}

void GWLAnalytics::setUserAttributeNumber(const platform::Object& value, const std::string& name) {
  const std::string checkedName = cleanText(name);
  GWLValidatorFailureCode code = kGWLValidatorFailureNone;
  if (!GWLDataTypeValidator::isValidPublicUserAttributeName(checkedName, &code)) {
    logUserPropertyNameError(code, checkedName);
    return;
  }
  std::optional<GWLValue> typed;
  // The first reading that succeeds wins: double, then integer, then bool as 1 or 0. A value that
  // reads as none of them is dropped without a message, and every set here carries kGWLOriginAuto.
  if (auto real = value.doubleValue()) {
    typed = GWLValue::initWithDouble(*real);
  } else if (auto integer = value.intValue()) {
    typed = GWLValue::initWithInt64(*integer);
  } else if (auto flag = value.boolValue()) {
    typed = GWLValue::initWithInt64(*flag ? 1 : 0);
  }
  if (typed) setInternalUserProperty(*typed, checkedName, kGWLOriginAuto);
}

void GWLAnalytics::setInternalUserProperty(const GWLRawParameter& value, const std::string& name,
                                           const std::string& origin) {
  const std::string checkedName = cleanText(name);
  const std::string checkedOrigin = cleanText(origin);
  const GWLRawParameter checkedValue = cleanParameter(value);
  GWLValidatorFailureCode code = kGWLValidatorFailureNone;
  // Checked against the internal rules, so names that the public setters refuse as reserved can
  // pass here.
  if (!GWLDataTypeValidator::isValidInternalUserAttributeName(checkedName, &code)) {
    GWLLogErrorEventWithName(kGWLEventErrorInvalidUserPropertyName, checkedName, kGWLUserPropertyErrorLimit,
                             std::nullopt);
    return;
  }
  // The origin is counted in code points and must be from 1 to kGWLMaxUserPropertyOriginLength
  // long; an empty origin is refused.
  const size_t originLength = platform::utf8::codePointCount(checkedOrigin);
  if (originLength == 0 || originLength > kGWLMaxUserPropertyOriginLength) {
    report(kGWLInvalidPropertyOriginReport, checkedOrigin, checkedName);
    return;
  }
  const auto* object = std::get_if<platform::Object>(&checkedValue);
  // A null Object removes the property instead of setting it.
  if (object && object->isNull()) {
    removeInternalUserAttributeForName(checkedName);
    return;
  }
  // An Object that GWLValue cannot represent gives nullopt and is dropped without a message.
  std::optional<GWLValue> typed = object ? GWLValue::valueFromObject(*object) : std::get<GWLValue>(checkedValue);
  if (!typed) return;
  if (GWLDataTypeValidator::isValidInternalUserAttributeValue(&*typed, checkedName, &code)) {
    // The attribute is stamped on the caller's thread, then queued; with no engine when it runs,
    // it is dropped.
    auto attribute = GWLUserAttribute::initWithOrigin(checkedOrigin, checkedName, *typed, now());
    queueOperationWithBlock([attribute] {
      if (auto found = engine()) found->entryOperations().setUserAttribute(attribute);
    });
  } else if (code == kGWLValidatorFailureTooLong) {
    // The error event carries the text of a string or the description of a number; for any other
    // kind it carries no text.
    std::optional<std::string> text;
    if (const std::string* string = typed->stringValue()) {
      text = *string;
    } else if (typed->isInt64() || typed->isDouble()) {
      text = typed->description();
    }
    GWLLogErrorEventWithName(kGWLEventErrorUserPropertyValueTooLong, checkedName, kGWLUserPropertyErrorLimit, text);
  }
}

void GWLAnalytics::removeInternalUserAttributeForName(const std::string& name) {
  // Removal is keyed by name; the empty origin and the double 0 only fill the attribute. The time
  // is read when the operation runs on the worker.
  queueOperationWithBlock([weak = weak_from_this(), checked = cleanText(name)] {
    auto self = weak.lock();
    auto found = engine();
    if (!self || !found) return;
    found->entryOperations().removeUserAttribute(
        GWLUserAttribute::initWithOrigin(std::string(), checked, GWLValue::initWithDouble(0), self->now()));
  });
}

void GWLAnalytics::userPropertiesIncludingInternal(bool includingInternal, std::shared_ptr<platform::Queue> queue,
                                                   UserPropertiesCallback callback) {
  // Every check runs inside the block. A missing callback is reported and never answered. A
  // missing queue is reported and answered with an empty dictionary on the main queue. With
  // collection disabled, the answer is an empty dictionary on the given queue.
  runInlineOrQueued([weak = weak_from_this(), includingInternal, queue, callback] {
    auto self = weak.lock();
    if (!self) return;
    if (!callback) {
      self->report(kGWLNilUserPropertiesCallbackReport);
      return;
    }
    if (!queue) {
      self->report(kGWLNilUserPropertiesQueueReport);
      self->mainQueue_->async([callback] { callback(platform::Dictionary()); });
      return;
    }
    if (!self->collectionEnabled_.load()) {
      self->report(kGWLUserPropertiesWhileDisabledReport);
      queue->async([callback] { callback(platform::Dictionary()); });
      return;
    }
    auto found = engine();
    if (!found) {
      // No engine to ask: an empty answer rather than none, so that a waiting caller goes on.
      queue->async([callback] { callback(platform::Dictionary()); });
      return;
    }
    // The engine's answer is forwarded to the caller's queue, so the callback never runs on
    // queue_.
    found->entryOperations().userPropertiesIncludingInternal(includingInternal, [queue, callback](const platform::Dictionary& properties) {
      queue->async([callback, properties] { callback(properties); });
    });
  });
}

void GWLAnalytics::maxUserPropertiesForOrigin(const std::string& origin, std::shared_ptr<platform::Queue> queue,
                                              MaxUserPropertiesCallback callback) {
  // Unlike userPropertiesIncludingInternal, these checks run on the caller's thread, and a refused
  // call is never answered.
  const std::string checked = cleanText(origin);
  if (checked.empty()) {
    report(kGWLEmptyMaxUserPropertiesOriginReport);
    return;
  }
  if (!queue) {
    report(kGWLNilMaxUserPropertiesQueueReport, checked);
    return;
  }
  if (!callback) {
    report(kGWLNilMaxUserPropertiesCallbackReport, checked);
    return;
  }
  runInlineOrQueued([checked, queue, callback] {
    auto found = engine();
    if (!found) {
      // No engine to ask: 0, once, rather than no answer that a caller would wait for.
      queue->async([callback] { callback(0); });
      return;
    }
    // The engine's count is passed to the caller's queue; the callback runs once per call.
    found->entryOperations().maxUserPropertiesForOrigin(checked, [queue, callback](int32_t count) {
      queue->async([callback, count] { callback(count); });
    });
  });
}

// ---------------------------------------------------------------------------
// Interceptor and listeners

void GWLAnalytics::setLogEventInterceptor(GWLLogEventInterceptor interceptor) {
  // On queue_ it applies at once; otherwise it goes through the operation queue and takes effect
  // only for events queued after it.
  runInlineOrQueued([weak = weak_from_this(), interceptor = std::move(interceptor)] {
    if (auto self = weak.lock()) self->logEventInterceptor_ = interceptor;
  });
}

std::optional<GWLLogEventListenerToken> GWLAnalytics::addLogEventListener(LogEventListener listener) {
  if (!listener) {
    report(kGWLNilListenerReport);
    return std::nullopt;
  }
  // Tokens come from an atomic counter, so each is distinct within this instance. The count is
  // raised on the caller's thread, before the entry is added on the worker.
  const GWLLogEventListenerToken token{nextListenerToken_.fetch_add(1)};
  auto registered = std::make_shared<const LogEventListener>(std::move(listener));
  logEventListenerCount_.fetch_add(1, std::memory_order_acq_rel);
  runInlineOrQueued([weak = weak_from_this(), token, registered] {
    auto self = weak.lock();
    if (!self) return;
    // The map is made on the first registration, which is why removal reports a missing map
    // separately from an unknown token.
    if (!self->logEventListeners_) self->logEventListeners_.emplace();
    (*self->logEventListeners_)[token] = registered;
  });
  return token;
}

void GWLAnalytics::removeLogEventListener(const std::optional<GWLLogEventListenerToken>& token) {
  if (!token) {
    report(kGWLNilListenerTokenReport);
    return;
  }
  // Removal is always queued, never run inline. The count is lowered only when an entry was really
  // erased, so a repeated or unknown token leaves it unchanged.
  queueOperationWithBlock([weak = weak_from_this(), token = *token] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->logEventListeners_) {
      self->report(kGWLNoListenersReport);
    } else if (self->logEventListeners_->erase(token) == 0) {
      self->report(kGWLUnknownListenerTokenReport);
    } else {
      self->logEventListenerCount_.fetch_sub(1, std::memory_order_acq_rel);
    }
  });
}

void GWLAnalytics::notifyEventListeners(std::shared_ptr<const GWLEvent> event) {
  // A listener added later did not exist when the event was written: it is
  // not told of it, whether or not the notification was posted.
  if (!hasLogEventListeners()) return;
  // Queued behind the operations already held, so listeners are told of events in the order the
  // calls were made.
  queueOperationWithBlock([weak = weak_from_this(), event = std::move(event)] {
    if (auto self = weak.lock()) self->notifyEventListenersOnSerialQueue(event);
  });
}

void GWLAnalytics::notifyEventListenersOnSerialQueue(const std::shared_ptr<const GWLEvent>& event) {
  if (!logEventListeners_ || !event) return;
  // A listener may add or remove listeners while it runs: call the ones registered now.
  std::vector<std::shared_ptr<const LogEventListener>> listeners;
  listeners.reserve(logEventListeners_->size());
  for (const auto& entry : *logEventListeners_) listeners.push_back(entry.second);
  // Each listener is held by its own shared pointer, so one removed while the loop runs is still
  // valid for this call.
  for (const auto& listener : listeners) (*listener)(event);
}

// ---------------------------------------------------------------------------
// Purchases

void GWLAnalytics::paymentQueue(const std::shared_ptr<platform::PaymentQueue>& queue,
                                const std::vector<platform::PaymentTransaction>& updatedTransactions) {
  // The transactions are copied into the operation. They are dropped without a report when
  // collection is disabled or there is no engine; the kept ones go to the purchase reporter with
  // the original queue.
  queueOperationWithBlock([weak = weak_from_this(), queue, transactions = updatedTransactions] {
    auto self = weak.lock();
    if (!self || !self->collectionEnabled_.load()) return;  // collection off: the transactions are dropped
    auto found = engine();
    if (!found) return;
    found->entryOperations().filterPurchaseTransactions(
        transactions, [reporter = self->purchaseReporter(), queue](const std::vector<platform::PaymentTransaction>& kept) {
          reporter->paymentQueue(queue, kept);
        });
  });
}
