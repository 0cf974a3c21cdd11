/*
 * Registers the analytics library with the core framework and makes the interop connectors that
 * sibling libraries use. Dictionaries from those libraries become conditional user properties or
 * events through a fixed table of field setters; events are checked against CVNConnectorUtils,
 * tagged and passed to CVNAnalytics. Logged events come back through one entry-class listener per
 * connector, made with the first registration and dropped with the last, and go to the per-origin
 * listeners. The two hops run on the connector queue, where parameters are simplified, and then on
 * the main queue, where listeners are called. The listener map and token share mutex_.
 */
#include "analytics/measurement/CVNAnalyticsConnector.h"

#include "analytics/audiences/GWLConditionalUserPropertyController.h"
#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/values/GWLConditionalUserProperty.h"
#include "analytics/measurement/CVNAnalytics.h"
#include "analytics/measurement/CVNConnectorUtils.h"
#include "analytics/measurement/GWLMeasurementOperations.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

namespace {

void debugLine(const std::string& message) {
  platform::log::write(platform::LogLevel::Debug, "com.halcyra.analytics", "[Corvane/Analytics]", "", message);
}

// The campaign-integration marker of the libraries that log "_cmp".
std::optional<std::string> campaignIntegration(const std::string& origin) {
  // Only these four origins get a marker, e.g. "cvm" gives "cvm_integration"; a "_cmp" event from
  // any other origin is logged without "_cis".
  if (origin == "cvm" || origin == "cvl" || origin == "cvi" || origin == "cvr") return origin + "_integration";
  return std::nullopt;
}

// One field of a conditional user property, filled from a dictionary entry
// of the type it needs. Only the fields named here are read.
using FieldSetter = std::function<bool(GWLConditionalUserProperty&, const platform::Object&, const CVNAnalyticsConnector&)>;
using Property = GWLConditionalUserProperty;

// A value that is not a string makes the setter return false and leaves the field untouched, so
// the caller logs the key as wrong-typed.
FieldSetter textField(std::string Property::*field) {
  return [field](Property& property, const platform::Object& value, const CVNAnalyticsConnector&) {
    if (!value.stringValue()) return false;
    property.*field = *value.stringValue();
    return true;
  };
}

// Any number is accepted and stored as a double.
FieldSetter numberField(double Property::*field) {
  return [field](Property& property, const platform::Object& value, const CVNAnalyticsConnector&) {
    if (!value.isNumber()) return false;
    property.*field = *value.numberValue();
    return true;
  };
}

// The setter reports success even when eventFromDictionary gives null, so the field can end up
// null.
FieldSetter eventField(std::shared_ptr<GWLEvent> Property::*field) {
  return [field](Property& property, const platform::Object& value, const CVNAnalyticsConnector& connector) {
    if (!value.dictionaryValue()) return false;
    property.*field = connector.eventFromDictionary(*value.dictionaryValue());
    return true;
  };
}

const std::map<std::string, FieldSetter>& conditionalPropertyFields() {
  // Built once, on first call, and never freed, so the table outlives static destruction. Keys
  // match exactly, case included.
  static const auto* fields = new std::map<std::string, FieldSetter>{
      {"name", textField(&Property::name)},
      {"origin", textField(&Property::origin)},
      {"value",
       [](Property& property, const platform::Object& value, const CVNAnalyticsConnector&) {
         if (!value.stringValue()) return false;
         // The entry is refused unless it is a string and GWLValue accepts it; the property's
         // value then keeps its default.
         auto made = GWLValue::initWithString(*value.stringValue());
         if (!made) return false;
         property.value = std::move(*made);
         return true;
       }},
      {"triggerEventName", textField(&Property::triggerEventName)},
      {"triggerTimeout", numberField(&Property::triggerTimeout)},
      {"timeToLive", numberField(&Property::timeToLive)},
      {"creationTimestamp", numberField(&Property::creationTimestamp)},
      {"triggeredTimestamp", numberField(&Property::triggeredTimestamp)},
      {"active",
       [](Property& property, const platform::Object& value, const CVNAnalyticsConnector&) {
         // Both numbers and booleans count; boolValueOrFalse turns the number into the flag.
         if (!value.isNumberOrBool()) return false;
         property.active = value.boolValueOrFalse();
         return true;
       }},
      {"triggeredEvent", eventField(&Property::triggeredEvent)},
      {"timedOutEvent", eventField(&Property::timedOutEvent)},
      {"expiredEvent", eventField(&Property::expiredEvent)},
  };
  return *fields;
}

}  // namespace

std::shared_ptr<CVNAnalyticsConnector> CVNAnalyticsConnector::create(Dependencies dependencies) {
  // The constructor is private, so make_shared cannot reach it. A shared_ptr is still required,
  // because dispatch and the listener use weak_from_this.
  return std::shared_ptr<CVNAnalyticsConnector>(new CVNAnalyticsConnector(std::move(dependencies)));
}

CVNAnalyticsConnector::CVNAnalyticsConnector(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
  // Every empty collaborator is replaced here, so later code never checks them for null.
  if (!dependencies_.mainQueue) dependencies_.mainQueue = platform::MainQueue::shared();
  if (!dependencies_.connectorQueue) dependencies_.connectorQueue = connectorQueue();
  if (!dependencies_.clock) dependencies_.clock = platform::Clock::system();
  if (!dependencies_.engineExists) dependencies_.engineExists = [] { return GWLMeasurementRegistry::hasSharedInstance(); };
}

std::shared_ptr<platform::Queue> CVNAnalyticsConnector::connectorQueue() {
  // Heap-allocated and never freed, so the queue survives exit. All connectors share this one
  // serial queue, so parameter simplification keeps the order in which events are logged.
  static const auto* queue = new std::shared_ptr<platform::Queue>(platform::SerialQueue::create(kCVNConnectorQueueLabel));
  return *queue;
}

void CVNAnalyticsConnector::load() {
  platform::CVNApp::registerInternalLibrary(
      kCVNAnalyticsLibraryName, kCVNAnalyticsLibraryVersion, componentsToRegister(), [](const platform::CVNApp& app) {
        // Runs when the core framework configures an app and starts the analytics core with that
        // app's configuration and options.
        CVNAnalytics::startWithConfiguration(app.analyticsConfiguration(), app.options());
      });
}

std::vector<platform::CVNComponent> CVNAnalyticsConnector::componentsToRegister() {
  return {platform::CVNComponent::componentWithProtocol(
      kCVNAnalyticsInteropProtocol,
      [](const platform::CVNApp&) -> std::shared_ptr<void> { return CVNAnalyticsConnector::create(); })};
}

// The injected clock supplies the default timestamp of every event built here.
double CVNAnalyticsConnector::now() const { return dependencies_.clock->now(); }

namespace {
std::shared_ptr<GWLConditionalUserPropertyControlling> controllerOf(
    const std::shared_ptr<GWLConditionalUserPropertyControlling>& injected) {
  // An injected controller takes precedence over the shared one, so tests can observe calls.
  return injected ? injected : GWLConditionalUserPropertyController::sharedInstance();
}
}  // namespace

// ---- conditional user properties ----

void CVNAnalyticsConnector::setConditionalUserProperty(const std::optional<platform::Dictionary>& dictionary) {
  // A null or empty dictionary sets nothing.
  if (!dictionary || dictionary->empty()) return;
  auto property = std::make_shared<GWLConditionalUserProperty>();
  const auto& fields = conditionalPropertyFields();
  // Unknown and wrong-typed keys are logged at debug level and skipped, and the property is set
  // all the same. For example, {"name": "x", "foo": 1} sets a property "x" with every other field
  // at its default.
  for (const auto& [key, value] : *dictionary) {
    auto field = fields.find(key);
    if (field == fields.end()) {
      debugLine("Conditional user property key ignored: " + key);
    } else if (!field->second(*property, value, *this)) {
      debugLine("Conditional user property value of the wrong type ignored: " + key);
    }
  }
  // Stored under property->name, which stays empty when "name" was missing or not a string.
  controllerOf(dependencies_.controller)->setConditionalUserProperty(property, property->name);
}

void CVNAnalyticsConnector::clearConditionalUserProperty(const std::string& name, const std::string& origin,
                                                         const std::string& clearEventName,
                                                         const std::optional<platform::Dictionary>& clearEventParameters) {
  // Without at least one clear-event parameter nothing is cleared.
  if (!clearEventParameters || clearEventParameters->empty()) return;
  // Only the first entry begin() yields goes into the clear event; any further entries are
  // dropped.
  const auto& [key, value] = *clearEventParameters->begin();
  auto clearEvent = eventWithOrigin(origin, clearEventName, {{key, value}});
  // The property cleared is the one the caller names.
  controllerOf(dependencies_.controller)->clearConditionalUserPropertyWithClearEvent(clearEvent, name);
}

platform::Array CVNAnalyticsConnector::conditionalUserProperties(const std::string& origin,
                                                                 const std::string& propertyNamePrefix) {
  platform::Array result;
  auto properties = controllerOf(dependencies_.controller)
                        ->conditionalUserPropertiesWithNamePrefix(platform::Object(propertyNamePrefix),
                                                                  platform::Object(origin));
  if (!properties) return result;
  for (const auto& property : *properties) {
    // Properties without a string value are left out, and each result holds only "name" and
    // "value".
    if (!property || !property->value || !property->value->stringValue()) continue;
    result.emplace_back(platform::Dictionary{{"name", property->name}, {"value", *property->value->stringValue()}});
  }
  return result;
}

// ---- user properties ----

int64_t CVNAnalyticsConnector::maxUserProperties(const std::string& origin) {
  // The limit is the same for every origin: answered here rather than by
  // waiting on GWLAnalyticsQueue, which may be the caller's own queue.
  if (origin.empty() || !dependencies_.engineExists()) return 0;
  // For example, an empty origin gives 0, as does any origin before the engine exists; otherwise
  // every origin gets the same constant.
  return kGWLMaxUserPropertiesPerOrigin;
}

void CVNAnalyticsConnector::getUserPropertiesWithCallback(std::function<void(const platform::Dictionary&)> callback) {
  // Internal properties are requested too, then narrowed to the names the query table allows. The
  // callback runs on the connector queue, and a null callback is tolerated.
  CVNAnalytics::userPropertiesIncludingInternal(
      true, dependencies_.connectorQueue, [callback = std::move(callback)](const platform::Dictionary& properties) {
        platform::Dictionary allowed;
        for (const auto& [name, value] : properties) {
          if (CVNConnectorUtils::isUserPropertyAllowedForQuery(name)) allowed.emplace(name, value);
        }
        if (callback) callback(allowed);
      });
}

void CVNAnalyticsConnector::setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                                      const platform::Object& value) {
  // Both the origin and the property name must pass; a refusal is silent.
  if (!CVNConnectorUtils::isOriginAllowed(origin) || !CVNConnectorUtils::isUserPropertyAllowed(name, origin)) return;
  CVNAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin);
}

// ---- events ----

void CVNAnalyticsConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const std::optional<platform::Dictionary>& parameters) {
  if (!CVNConnectorUtils::isOriginAllowed(origin)) return;
  GWLRawParameters raw = parameters ? GWLRawParametersFromDictionary(*parameters) : GWLRawParameters();
  // The check sees the parameters before the tags below are added, and the tags overwrite entries
  // of the same keys.
  if (!CVNConnectorUtils::shouldLogEventWithName(name, raw)) return;
  if (name == "_cmp") {
    if (auto integration = campaignIntegration(origin)) raw["_cis"] = platform::Object(*integration);
  } else if (name == "_ae" && origin == "wfx") {
    raw["_r"] = platform::Object(int64_t{1});
  }
  CVNAnalytics::logInternalEventWithOrigin(origin, name, raw);
}

// Doubles are tested before int64 and strings; values of any other type are dropped, e.g. {"a":
// 1.5, "b": [1]} gives {"a": 1.5}.
platform::Dictionary CVNAnalyticsConnector::simplifiedParametersFromEventParameters(const GWLParameters& parameters) {
  platform::Dictionary simplified;
  for (const auto& [name, value] : parameters) {
    if (value.isDouble()) {
      simplified.emplace(name, value.doubleValue());
    } else if (value.isInt64()) {
      simplified.emplace(name, value.int64Value());
    } else if (const auto* text = value.stringValue()) {
      simplified.emplace(name, *text);
    }
  }
  return simplified;
}

std::shared_ptr<GWLEvent> CVNAnalyticsConnector::eventFromDictionary(const platform::Dictionary& dictionary) const {
  // Missing or non-string entries become nullopt. The view points into `dictionary`, so it is
  // valid only for the call below.
  auto text = [&](const char* key) -> std::optional<std::string_view> {
    auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->second.stringValue()) return std::nullopt;
    return std::string_view(*found->second.stringValue());
  };
  double timestamp = now();
  // A "timestamp" that is missing or not a number falls back to now(); a "parameters" entry that
  // is not a dictionary is ignored.
  if (auto found = dictionary.find("timestamp"); found != dictionary.end() && found->second.isNumber()) {
    timestamp = *found->second.numberValue();
  }
  platform::Dictionary parameters;
  if (auto found = dictionary.find("parameters"); found != dictionary.end() && found->second.dictionaryValue()) {
    parameters = *found->second.dictionaryValue();
  }
  return GWLEvent::initWithOrigin(text("origin"), false, text("name"), timestamp, 0, parameters, GWLValueLimits());
}

std::shared_ptr<GWLEvent> CVNAnalyticsConnector::eventWithOrigin(const std::string& origin, const std::string& eventName,
                                                                 const platform::Dictionary& params) const {
  auto event = GWLEvent::initWithOrigin(origin, false, eventName, now(), 0, params, GWLValueLimits());
  // Null when the event cannot be built, and clearConditionalUserProperty passes that null on
  // unchanged.
  return event ? event->copy() : nullptr;
}

// ---- listeners ----

void CVNAnalyticsConnector::registerAnalyticsListener(Listener listener, const std::string& origin) {
  // Null listeners and origins the listener table refuses are ignored.
  if (!listener || !CVNConnectorUtils::isListenerOriginAllowed(origin)) return;
  platform::MutexLock lock(mutex_);
  if (logEventListener_) {
    (*listeners_)[origin] = std::move(listener);
    return;
  }
  // The first registration creates the map and the single entry-class listener. The listener holds
  // the connector weakly, so it never keeps the connector alive.
  listeners_ = std::map<std::string, Listener>{{origin, std::move(listener)}};
  // Adding the entry-class listener never waits, so it may happen under the lock.
  logEventListener_ = CVNAnalytics::addLogEventListener(
      [weak = weak_from_this()](const std::shared_ptr<const GWLEvent>& event) {
        if (auto self = weak.lock()) self->dispatch(event);
      });
}

void CVNAnalyticsConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
  // Unregistering an unknown origin does nothing; removing the last origin removes the entry-class
  // listener and clears both fields.
  platform::MutexLock lock(mutex_);
  if (!listeners_) return;
  listeners_->erase(origin);
  if (!listeners_->empty()) return;
  CVNAnalytics::removeLogEventListener(logEventListener_);
  logEventListener_.reset();
  listeners_.reset();
}

std::optional<GWLLogEventListenerToken> CVNAnalyticsConnector::logEventListener() const {
  // Returns a copy taken under the lock; the caller holds no lock afterwards.
  platform::MutexLock lock(mutex_);
  return logEventListener_;
}

std::optional<std::map<std::string, CVNAnalyticsConnector::Listener>> CVNAnalyticsConnector::listeners() const {
  platform::MutexLock lock(mutex_);
  return listeners_;
}

void CVNAnalyticsConnector::dispatch(const std::shared_ptr<const GWLEvent>& event) {
  // The lookup tries the event's own origin first. A non-app origin without a listener falls back
  // to the "wfx" listener when the name is allowed for "wfx". An app origin without one leaves
  // target empty, and the event is then broadcast to every listener.
  if (!event || !CVNConnectorUtils::isEventNameAllowedForListeners(event->name())) return;
  const std::string origin = event->origin();
  Listener target;
  {
    platform::MutexLock lock(mutex_);
    if (listeners_) {
      if (auto found = listeners_->find(origin); found != listeners_->end()) target = found->second;
    }
    if (!target && !CVNConnectorUtils::isAppOrigin(origin)) {
      if (!CVNConnectorUtils::isEventNameAllowedForListenerOrigin(event->name(), "wfx") || !listeners_) return;
      auto found = listeners_->find("wfx");
      if (found == listeners_->end()) return;
      target = found->second;
    }
  }
  // The name and parameters travel on as copies: the event stays the entry class's.
  dependencies_.connectorQueue->async([weak = weak_from_this(), name = event->name(), parameters = event->parameters(),
                                       target, main = dependencies_.mainQueue] {
    auto simplified = simplifiedParametersFromEventParameters(parameters);
    main->async([weak, name, simplified = std::move(simplified), target] {
      if (target) {
        target->messageTriggered(name, simplified);
        return;
      }
      auto self = weak.lock();
      if (!self) return;  // a connector that is gone has no listeners
      // The broadcast reads the map as it is at delivery time. It iterates a copy, so a listener
      // may register or unregister while being called without taking mutex_ twice.
      for (const auto& [origin, listener] : self->listeners().value_or(std::map<std::string, Listener>())) {
        listener->messageTriggered(name, simplified);
      }
    });
  });
}
