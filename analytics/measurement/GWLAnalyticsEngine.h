// GWLAnalyticsEngine — the measurement engine as the entry class GWLAnalytics
// calls it: its state, its switch, its reset, and the operations object
// (GWLEntryOperations) that takes the entry class's events, properties and
// queries; and the function that creates the engine.
//
// The engine class GWLMeasurement implements this interface; GWLMeasurement's
// class accessors (GWLMeasurement.h) answer the one engine of the process.
// Every method may be called on GWLAnalyticsQueue (and the state getters on
// any thread); the operations hop onto the engine's worker queue themselves
// and answer through their callbacks on the queues their descriptions name.
//
//   GWLAnalytics                      engine
//   start                             creation (GWLAnalyticsEngineFactory), wasEnabledDuringInitialization
//   collection switch                 setEnabled
//   session timeout                   didInitializeComponents, setSessionTimeoutInterval
//   reset                             resetAnalyticsDataWithAppInstanceID
//   opened URLs, user activities      handleNonFirstOpenEventURL
//   everything else                   entryOperations() (reached once, then called directly):
//     events                            logEventWithOrigin
//     default event parameters          setDefaultEventParameters
//     user properties                   setUserAttribute, removeUserAttribute, shouldDisableAdPersonalization
//     user-property queries             userPropertiesIncludingInternal, maxUserPropertiesForOrigin
//     session ID                        sessionIDWithCompletion
//     user data, purchases              setUserData, filterPurchaseTransactions
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/foundation/values/GWLValue.h"
#include "analytics/measurement/GWLAnalyticsEntry.h"
#include "analytics/measurement/GWLEventBacklog.h"
#include "analytics/measurement/state/GWLResetProgress.h"
#include "platform/core/Error.h"
#include "platform/core/Object.h"
#include "platform/dispatch/HandOffPool.h"
#include "platform/storekit/PaymentQueue.h"

struct GWLConsentSnapshot;

// The app's event interceptor: takes a public event in place of the write
// pipeline (origin, name, parameters with the screen parameters merged over
// them, timestamp). Called on the engine's worker queue.
using GWLLogEventInterceptor = std::function<void(const std::string& origin, const std::string& name,
                                                  const std::optional<GWLRawParameters>& parameters, double timestamp)>;

// Parameters handed from queue to queue without being copied or changed on
// the way: one map may go with many events (the screen's parameters go with
// every event logged while that screen is current). Reads as an optional map:
// none, or a map that is never changed once made.
class GWLSharedRawParameters {
 public:
  GWLSharedRawParameters() = default;
  GWLSharedRawParameters(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): reads as an optional
  GWLSharedRawParameters(GWLRawParameters parameters)  // NOLINT(google-explicit-constructor)
      : shared_(std::make_shared<const GWLRawParameters>(std::move(parameters))) {}
  GWLSharedRawParameters(std::optional<GWLRawParameters> parameters)  // NOLINT(google-explicit-constructor)
      : shared_(parameters ? std::make_shared<const GWLRawParameters>(std::move(*parameters)) : nullptr) {}
  explicit GWLSharedRawParameters(std::shared_ptr<const GWLRawParameters> shared) : shared_(std::move(shared)) {}

  explicit operator bool() const { return shared_ != nullptr; }
  const GWLRawParameters& operator*() const { return *shared_; }
  const GWLRawParameters* operator->() const { return shared_.get(); }
  // A copy of the map, as an optional.
  std::optional<GWLRawParameters> copied() const {
    return shared_ ? std::optional<GWLRawParameters>(*shared_) : std::nullopt;
  }

 private:
  std::shared_ptr<const GWLRawParameters> shared_;
};

// An event's parameters as the entry class hands them on from the caller's
// thread: names and values in one block, in the order they were read, made
// into a map again where the event is made (the first of a name kept, as
// when a map is filled in that order). One block where a map takes one per
// parameter: fewer allocations on the caller's thread that another thread
// has to free; and that block comes from the caller's HandOffPool, to which
// the worker queue gives it back. Reads as an optional: none, or the list.
class GWLHandedParameters {
 public:
  using Entry = GWLRawParameterEntry;
  using Entries = std::vector<Entry, platform::HandOffAllocator<Entry>>;

  GWLHandedParameters() = default;
  GWLHandedParameters(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): reads as an optional
  GWLHandedParameters(const GWLRawParameters& parameters)  // NOLINT(google-explicit-constructor)
      : entries_(std::in_place, parameters.begin(), parameters.end()) {}
  GWLHandedParameters(const std::optional<GWLRawParameters>& parameters) {  // NOLINT(google-explicit-constructor)
    if (parameters) entries_.emplace(parameters->begin(), parameters->end());
  }
  explicit GWLHandedParameters(Entries entries) : entries_(std::move(entries)) {}

  explicit operator bool() const { return entries_.has_value(); }
  bool contains(std::string_view name) const {
    if (!entries_) return false;
    for (const auto& entry : *entries_) {
      if (entry.first == name) return true;
    }
    return false;
  }
  // The names and values as they were handed; empty for none.
  std::span<const Entry> entries() const {
    return entries_ ? std::span<const Entry>(*entries_) : std::span<const Entry>();
  }
  // The parameters as a map, moved out of this; none stays none.
  std::optional<GWLRawParameters> takeMap() {
    if (!entries_) return std::nullopt;
    GWLRawParameters map;
    for (auto& entry : *entries_) map.emplace_hint(map.end(), std::move(entry.first), std::move(entry.second));
    entries_.reset();
    return map;
  }

 private:
  std::optional<Entries> entries_;
};

// One event as the entry class hands it on: made on the caller's thread,
// moved from queue to queue up to the worker queue, where it becomes a GWLEvent.
struct GWLEventCall {
  std::string origin;
  bool isPublicEvent = false;
  std::string name;
  GWLHandedParameters parameters;
  double timestamp = 0;
  // Written even while collection is off.
  bool ignoreEnabled = false;
  // Neither the default event parameters nor the interceptor apply (an event
  // another library forwards, which carries its own).
  bool ignoreInterceptor = false;
  // The current screen's parameters, put beside the event's own.
  GWLSharedRawParameters addedScreenParameters;
  // The consent in force when the call was made (taken in call order with
  // the consent calls): what the event's handling stores is stored under it.
  // None: the consent in force when the worker queue gets to it.
  std::shared_ptr<const GWLConsentSnapshot> consent;
  // The call's place in the bound on waiting events, given back when the
  // call is destroyed (once the worker is done with it); none: not counted.
  GWLEventBacklog::Ticket backlogTicket;
};

// What the entry class asks of the engine's operations: made with the engine
// and never changed, reached once (GWLAnalyticsEngine::entryOperations) and
// then called directly, with no frame of the engine between.
class GWLEntryOperations {
 public:
  virtual ~GWLEntryOperations() = default;

  // ---- events ----
  // Hands one event to the worker queue: `enabled` is the entry class's
  // collection flag, `interceptor` its event interceptor (or none).
  virtual void logEventWithOrigin(GWLEventCall call, bool enabled, const GWLLogEventInterceptor& interceptor) = 0;
  // The default event parameters; none clears them all, a null value removes its name.
  virtual void setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters) = 0;

  // ---- user properties ----
  // A null attribute is refused with a report.
  virtual void setUserAttribute(const std::shared_ptr<GWLUserAttribute>& attribute) = 0;
  virtual void removeUserAttribute(const std::shared_ptr<GWLUserAttribute>& attribute) = 0;
  // The stored user properties (name -> string or number); the callback runs on a global queue.
  virtual void userPropertiesIncludingInternal(bool includingInternal,
                                               std::function<void(const platform::Dictionary&)> callback) = 0;
  // The most user properties the origin may hold; the callback runs on a global queue.
  virtual void maxUserPropertiesForOrigin(const std::string& origin, std::function<void(int32_t)> callback) = 0;
  // YES to turn ad personalisation off, NO to allow it, none for no decision. Any thread.
  virtual std::optional<bool> shouldDisableAdPersonalization() = 0;

  // ---- sessions ----
  // (session ID, error): 0 and an error of code 13 when there is none.
  using SessionIDCompletion = std::function<void(int64_t sessionID, const std::optional<platform::Error>& error)>;
  virtual void sessionIDWithCompletion(SessionIDCompletion completion) = 0;

  // ---- user data, purchases ----
  // User data for on-device conversion measurement (one entry: an e-mail
  // address, a phone number, or a hashed one).
  virtual void setUserData(const platform::Dictionary& userData) = 0;
  // The purchased transactions that are not duplicates, in their order; the
  // callback runs on a global queue.
  virtual void filterPurchaseTransactions(
      const std::vector<platform::PaymentTransaction>& transactions,
      std::function<void(const std::vector<platform::PaymentTransaction>&)> callback) = 0;
};

// What the entry class hands to the engine's creation.
struct GWLAnalyticsEngineConfiguration {
  std::string appID;
  bool isAnalyticsCollectionEnabled = true;
  bool isAnalyticsCollectionDeactivated = false;
  // Events that pass the safelist; none when the start options gave no valid list.
  std::optional<std::vector<std::string>> safelistedEvents;
  // The entry class that starts the engine: where internal events, listener
  // notices and the background upload go. Held weakly; none for an engine
  // started without one (tests, tools).
  std::weak_ptr<GWLAnalyticsEntry> entry;
};

class GWLAnalyticsEngine : public GWLMeasurementEngine {
 public:
  // ---- state ----
  // Whether collection was on once the engine was made (the persisted state
  // and the start options decide).
  virtual bool wasEnabledDuringInitialization() const = 0;
  // Whether the engine's components have been started once (its worker
  // block at start has completed). Any thread.
  virtual bool didInitializeComponents() const = 0;
  // Switches collection on or off (posted to the worker queue).
  virtual void setEnabled(bool enabled) = 0;

  // ---- the operations ----
  // Where events, properties and queries go (any thread): the same object for
  // as long as the engine lives, which the entry class keeps (with the engine).
  virtual GWLEntryOperations& entryOperations() = 0;

  // ---- sessions ----
  // Seconds of inactivity that end a session (not negative, a number).
  virtual void setSessionTimeoutInterval(double seconds) = 0;

  // ---- reset ----
  // Wipes the analytics data and takes the new app instance ID (none while
  // analytics storage is denied); blocks until the worker queue has tried it.
  // `consent` is the consent in force when the reset was asked for, which
  // chose the ID: the reset is judged, and what it stores is stored, under it
  // (none: the consent in force when the worker queue gets to it). `ticket`:
  // the request's place in the order of resets, as the reset's progress
  // handed it back when the caller began the reset (GWLResetProgress::begin,
  // which wrote its mark and record with `appInstanceID`); a request older
  // than the reset under way does nothing (kSuperseded).
  [[nodiscard]] virtual GWLResetOutcome resetAnalyticsDataWithAppInstanceID(
      const std::optional<std::string>& appInstanceID, std::shared_ptr<const GWLConsentSnapshot> consent,
      GWLResetTicket ticket) = 0;

  // ---- opened URLs ----
  // A URL that opened the running app, handled as a deep link; never called
  // on the worker queue.
  virtual void handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds,
                                          const std::optional<std::string>& referrerURL) = 0;
  void handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds) {
    handleNonFirstOpenEventURL(url, eventTimestampInSeconds, std::nullopt);
  }
};

// Creates the engine for the entry class's start; null leaves the process
// without an engine.
using GWLAnalyticsEngineFactory =
    std::function<std::shared_ptr<GWLAnalyticsEngine>(const GWLAnalyticsEngineConfiguration& configuration)>;
