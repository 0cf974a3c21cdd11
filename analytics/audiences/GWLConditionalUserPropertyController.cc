/*
 * Runs conditional user properties: stored rows that become user attributes either at once or when
 * an event with their trigger name is logged, and that end by timing out, expiring or being
 * cleared, each optionally sending an event built from a stored template. Requests from any thread
 * check their input, then post a block to the engine's worker queue; each block holds the
 * controller and scheduler weakly and does nothing once the controller is gone. Every worker-queue
 * step runs inside one database transaction, gathers the events it would send, and hands them on
 * only after the transaction commits. A query either runs at once when already on the worker
 * queue, or posts a block and waits on shared state for at most the configured limit. The engine
 * is fetched afresh on each call through the dependencies, and the monitor falls back to the
 * library monitor when none was given.
 */
#include "analytics/audiences/GWLConditionalUserPropertyController.h"

#include <absl/base/thread_annotations.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <utility>

#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLDataTypeValidator.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLLogTexts.h"
#include "analytics/foundation/values/GWLNameTables.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "platform/dispatch/Queue.h"
#include "platform/util/Guarded.h"
#include "platform/util/Mutex.h"

namespace {

// One log line of the controller: code, monitor level and message.
struct LogLine {
  // Passed as the code argument of logWithLevel; `level` goes in as its level argument.
  int64_t code;
  int64_t level;
  const char* message;
};

// Processing a logged event.
constexpr LogLine kNilEvent{10000, 2, "Cannot process nil event for conditional user property"};
constexpr LogLine kTimedOutQueryFailed{10001, 1, "Cannot fetch timed out conditional user properties. Error"};
constexpr LogLine kTimedOut{10002, 7, "Conditional user property has timed out. Name"};
constexpr LogLine kTimedOutDeleteFailed{10003, 1, "Cannot delete timed out condition user property. Name, error"};
constexpr LogLine kExpiredQueryFailed{10004, 1, "Cannot fetch expired conditional user properties. Error"};
constexpr LogLine kExpired{10005, 7, "Conditional user property has expired. Name, expired event"};
constexpr LogLine kExpiredUserPropertyDeleteFailed{
    10006, 1, "Cannot remove conditional user property. Failed to delete the user property. Name, origin, error"};
constexpr LogLine kExpiredDeleteFailed{10007, 1, "Cannot delete expired condition user property. Name, error"};
constexpr LogLine kTriggerQueryFailed{10008, 1,
                                      "Cannot fetch triggering conditional user properties. Event name, error"};
constexpr LogLine kTriggerUserPropertyFailed{
    10009, 1, "Cannot update user property from conditional user property. Name, origin, error"};
constexpr LogLine kTriggerUserPropertyUpdated{10010, 7, "User property updated. Name, origin, value"};
constexpr LogLine kTriggerStoreFailed{10011, 1, "Cannot update conditional user property. Name, origin, error"};

// Requests and their worker-queue steps.
constexpr LogLine kInvalidTriggerTimeout{11000, 2, "Invalid conditional user property trigger timeout"};
constexpr LogLine kInvalidTimeToLive{11001, 2, "Invalid conditional user property time to live"};
constexpr LogLine kNilProperty{11002, 2, "Cannot set nil conditional user property"};
constexpr LogLine kPrefixNotText{
    11003, 2, "Cannot query for conditional user properties. Name prefix is not a string. Class"};
constexpr LogLine kOriginNotText{11004, 2,
                                 "Cannot query for conditional user properties. Origin is not a string. Class"};
constexpr LogLine kQueryDisabled{11005, 3, "Cannot query for conditional user properties. Analytics is disabled"};
constexpr LogLine kQueryFailed{11006, 2,
                               "Cannot query for conditional user properties. Name prefix, origin, error"};
constexpr LogLine kSetDisabled{11007, 3, "Cannot set conditional user property. Analytics is disabled"};
constexpr LogLine kNilPropertyOnWorkerQueue{11008, 2, "Cannot set nil conditional user property on worker queue"};
constexpr LogLine kSetReadFailed{11009, 1, "Cannot query conditional user property. Name, origin, error"};
constexpr LogLine kOriginChanged{
    11010, 5, "Updating a conditional user property with different origin. Name, origin, saved origin"};
constexpr LogLine kSetUserPropertyFailed{
    11011, 1, "Cannot update user property from conditional user property. Name, origin, error"};
constexpr LogLine kSetUserPropertyUpdated{11012, 7, "User property updated. Name, origin"};
constexpr LogLine kStored{11013, 7, "Conditional user property added. Name, origin"};
constexpr LogLine kStoreFailed{11014, 1,
                               "Cannot insert user property from conditional user property. Name, origin, error"};
constexpr LogLine kRemoveDisabled{11015, 3, "Cannot remove conditional user property. Analytics is disabled"};
constexpr LogLine kNilRemoval{11016, 0, "Cannot remove nil conditional user property on worker queue"};
constexpr LogLine kRemoveReadFailed{11017, 1,
                                    "Cannot query conditional user property to remove. Name, origin, error"};
constexpr LogLine kRemoveUnknown{11018, 4, "Cannot remove nonexistent conditional user property. Name, origin"};
constexpr LogLine kRemoveDeleteFailed{11019, 1, "Cannot delete conditional user property. Name, origin, error"};
constexpr LogLine kRemoveUserPropertyFailed{
    11020, 1, "Cannot remove conditional user property. Failed to delete the user property. Name, origin, error"};

template <class... Contexts>
void report(GWLMonitor& monitor, const LogLine& line, const Contexts&... contexts) {
  // Contexts are wrapped in argument order, so the names listed at the end of each message are the
  // order callers must pass them in, e.g. kQueryFailed takes prefix, origin, then error; with no
  // contexts the vector is empty.
  monitor.logWithLevel(line.level, line.code, std::string(line.message),
                       std::vector<GWLLogContext>{GWLLogContext(contexts)...});
}

// Block identifiers of the three requests.
constexpr const char* kSetBlockID = "GWLConditionalUserPropertyController:88";
// Each ID is used both to schedule a block and in the assertion inside that block, so both name
// the same request.
constexpr const char* kClearBlockID = "GWLConditionalUserPropertyController:113";
constexpr const char* kQueryBlockID = "GWLConditionalUserPropertyController:161";

// Both bounds are inclusive: a value exactly equal to the minimum or the maximum passes.
bool isWithinIntervalLimits(double seconds) {
  // Written so that NaN, which compares false both ways, is outside.
  return seconds >= kGWLConditionalUserPropertyMinimumInterval &&
         seconds <= kGWLConditionalUserPropertyMaximumInterval;
}

// A failed database read that answers an object: no object and an error.
bool readFailed(const void* answer, const platform::Error& error) { return !answer && !error.domain.empty(); }

// The event a property logs: the supplied event's name and parameters, the
// property's origin, not public, no previous time.
std::shared_ptr<GWLEvent> eventForProperty(const std::shared_ptr<GWLEvent>& supplied, const std::string& origin,
                                           double timestamp) {
  // With no template the property sends nothing, and every caller skips the push or the write.
  if (!supplied) return nullptr;
  // The timestamp is whatever the caller chose: the trigger time, the deletion time or the current
  // clock.
  return GWLEvent::initWithOrigin(origin, false, supplied->name(), timestamp, 0,
                                  GWLRawParametersFromParameters(supplied->parameters()), supplied->limits());
}

// Lets a property with no value still be named in the trigger log line.
std::string valueForLog(const std::optional<GWLValue>& value) {
  return value ? value->description() : std::string("(nil)");
}

// What a query's caller and its worker block share. The caller may stop
// waiting before the block has run; the block then writes here all the same,
// and the state lives on until both are done with it.
struct QueryState {
  // `done` tells "answered with nil" apart from "not answered yet"; result and error are written
  // together with it under the mutex before the waiter is woken.
  platform::Mutex mutex;
  std::condition_variable_any answered;
  bool done ABSL_GUARDED_BY(mutex) = false;
  std::optional<GWLConditionalUserPropertyControlling::Properties> result ABSL_GUARDED_BY(mutex);
  platform::Error error ABSL_GUARDED_BY(mutex);
};

// The text of a query argument; nullopt for nil. Anything else reports `line`
// with the object's kind and refuses the query.
bool queryText(const std::optional<platform::Object>& argument, GWLMonitor& monitor, const LogLine& line,
               std::optional<std::string>& text) {
  // A nil argument is accepted and leaves `text` as nullopt, which is passed on unchanged to the
  // database query.
  if (!argument) return true;
  if (const std::string* string = argument->stringValue()) {
    text = *string;
    return true;
  }
  // Only the kind of the object is logged, not its contents.
  report(monitor, line, std::string(platform::typeName(argument->type())));
  return false;
}

}  // namespace

// Checks run in order and stop at the first failure; only the two interval checks log here, the
// validator and NaN checks return false without a report of their own.
bool GWLConditionalUserPropertyIsValid(const GWLConditionalUserProperty& property, GWLMonitor& monitor) {
  if (!GWLDataTypeValidator::isValidConditionalUserPropertyOrigin(property.origin)) return false;
  if (!GWLDataTypeValidator::isValidConditionalUserPropertyName(property.name)) return false;
  if (property.value) {
    if (!GWLDataTypeValidator::isValidConditionalUserPropertyValue(&*property.value)) return false;
    // SQLite stores NaN as NULL: the property would come back without a value.
    if (property.value->isDouble() && std::isnan(property.value->doubleValue())) return false;
  }
  // Nor could an active property's triggered time be kept: as NULL it never expires.
  if (property.active && std::isnan(property.triggeredTimestamp)) return false;
  // E.g. a trigger timeout of NaN fails here and is logged with its value; a time to live is never
  // checked if the timeout already failed.
  if (!isWithinIntervalLimits(property.triggerTimeout)) {
    report(monitor, kInvalidTriggerTimeout, property.triggerTimeout);
    return false;
  }
  if (!isWithinIntervalLimits(property.timeToLive)) {
    report(monitor, kInvalidTimeToLive, property.timeToLive);
    return false;
  }
  return true;
}

// ---- construction ----

namespace {

// The shared controller's engine lookup, as the composition handed it in.
platform::Guarded<GWLConditionalUserPropertyController::EngineLookup>& sharedLookup() {
  // The lookup is read on every engine() call rather than once, so a lookup set after
  // sharedInstance was first made still applies to later calls.
  static auto* shared = new platform::Guarded<GWLConditionalUserPropertyController::EngineLookup>();  // never destroyed, as the shared controller
  return *shared;
}

}  // namespace

std::shared_ptr<GWLConditionalUserPropertyController> GWLConditionalUserPropertyController::sharedInstance() {
  // Never destroyed: posted blocks may still reach it during exit.
  static const auto* shared = new std::shared_ptr<GWLConditionalUserPropertyController>([] {
    Dependencies dependencies;
    // With no lookup set the engine is a default Engine, which every caller tests and treats as
    // absent.
    dependencies.engine = []() -> Engine {
      const EngineLookup lookup = sharedLookup().get();
      return lookup ? lookup() : Engine();
    };
    return create(std::move(dependencies));
  }());
  return *shared;
}

// Replaces any earlier lookup; only engine() calls made after this see the new one.
void GWLConditionalUserPropertyController::setSharedEngineLookup(EngineLookup lookup) { sharedLookup().set(std::move(lookup)); }

std::shared_ptr<GWLConditionalUserPropertyController> GWLConditionalUserPropertyController::create(
    Dependencies dependencies) {
  // Controllers are always owned by a shared_ptr from here, which weak_from_this in the request
  // methods needs to give a usable pointer.
  return std::shared_ptr<GWLConditionalUserPropertyController>(
      new GWLConditionalUserPropertyController(std::move(dependencies)));
}

GWLConditionalUserPropertyController::GWLConditionalUserPropertyController(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

GWLConditionalUserPropertyController::Engine GWLConditionalUserPropertyController::engine() const {
  return dependencies_.engine ? dependencies_.engine() : Engine();
}

std::shared_ptr<GWLMonitor> GWLConditionalUserPropertyController::monitor() const {
  // A monitor in the dependencies wins; otherwise each call asks for the library monitor.
  return dependencies_.monitor ? dependencies_.monitor : GWLLibraryMonitor::monitor();
}

// ---- requests (any thread) ----

void GWLConditionalUserPropertyController::setConditionalUserProperty(
    const std::shared_ptr<GWLConditionalUserProperty>& property, const std::string& name) {
  auto log = monitor();
  if (!property) {
    report(*log, kNilProperty);
    return;
  }
  // The argument's name overrides the property's own, and the copy is what gets validated, so the
  // name checked is the one that will be stored.
  auto copy = std::make_shared<GWLConditionalUserProperty>(*property);
  copy->name = name;
  if (!GWLConditionalUserPropertyIsValid(*copy, *log)) return;
  auto calls = engine();
  // With no engine or no scheduler the request is dropped without a log line.
  auto scheduler = calls ? calls.storage()->scheduler() : nullptr;
  if (!scheduler) return;
  // The creation time is read when the request is made, not when the worker block runs.
  copy->creationTimestamp = calls.storage()->now();
  std::weak_ptr<GWLConditionalUserPropertyController> weakSelf = weak_from_this();
  std::weak_ptr<GWLScheduler> weakScheduler = scheduler;
  scheduler->scheduleOnWorkerQueueBlockID(kSetBlockID, [weakSelf, weakScheduler, copy] {
    auto self = weakSelf.lock();
    if (!self) return;
    GWLAssertOnWorkerQueue(weakScheduler.lock().get(), kSetBlockID);
    // A property without a value is a removal: the stored row with that name, and its user
    // attribute if active, are deleted.
    if (copy->value) {
      self->setConditionalUserPropertyOnWorkerQueue(copy);
    } else {
      self->removeConditionalUserPropertyOnWorkerQueue(copy);
    }
  });
}

void GWLConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    const std::shared_ptr<GWLEvent>& clearEvent, const std::string& name) {
  // An invalid name drops the request silently.
  if (!GWLDataTypeValidator::isValidConditionalUserPropertyName(name)) return;
  auto request = std::make_shared<GWLConditionalUserProperty>();
  request->name = name;
  // The clear event takes the place of the expired event, so removal sends it with the stored
  // row's origin.
  request->expiredEvent = clearEvent;
  auto calls = engine();
  auto scheduler = calls ? calls.storage()->scheduler() : nullptr;
  if (!scheduler) return;
  std::weak_ptr<GWLConditionalUserPropertyController> weakSelf = weak_from_this();
  std::weak_ptr<GWLScheduler> weakScheduler = scheduler;
  scheduler->scheduleOnWorkerQueueBlockID(kClearBlockID, [weakSelf, weakScheduler, request] {
    auto self = weakSelf.lock();
    if (!self) return;
    GWLAssertOnWorkerQueue(weakScheduler.lock().get(), kClearBlockID);
    self->removeConditionalUserPropertyOnWorkerQueue(request);
  });
}

std::optional<GWLConditionalUserPropertyControlling::Properties>
GWLConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(
    const std::optional<platform::Object>& prefix, const std::optional<platform::Object>& origin) {
  auto log = monitor();
  std::optional<std::string> prefixText;
  std::optional<std::string> originText;
  // Each argument must be text or nil; any other kind ends the query with nil after logging its
  // kind.
  if (!queryText(prefix, *log, kPrefixNotText, prefixText)) return std::nullopt;
  if (!queryText(origin, *log, kOriginNotText, originText)) return std::nullopt;

  auto calls = engine();
  auto scheduler = calls ? calls.storage()->scheduler() : nullptr;
  // Without a worker queue no answer can come: none is waited for.
  if (!scheduler) return std::nullopt;

  std::optional<Properties> result;
  platform::Error error;
  // isCurrent is asked of the scheduler's own worker queue, so a block of this engine never waits
  // on itself.
  if (scheduler->workerQueue()->isCurrent()) {
    // Called from a worker block: waiting for a block behind this one could
    // only time out, so the query runs here.
    scheduler->assertOnWorkerQueue(kQueryBlockID);
    result = queryOnWorkerQueue(prefixText, originText, error);
  } else {
    // Shared with the block so the block can still write its answer after the caller has given up
    // and returned.
    auto state = std::make_shared<QueryState>();
    std::weak_ptr<GWLConditionalUserPropertyController> weakSelf = weak_from_this();
    std::weak_ptr<GWLScheduler> weakScheduler = scheduler;
    scheduler->scheduleOnWorkerQueueBlockID(kQueryBlockID, [weakSelf, weakScheduler, state, prefixText, originText] {
      std::optional<Properties> answer;
      platform::Error failure;
      // If the controller is gone the block still marks the state done with no answer, so the
      // caller returns nil at once rather than waiting out the deadline.
      if (auto self = weakSelf.lock()) {
        GWLAssertOnWorkerQueue(weakScheduler.lock().get(), kQueryBlockID);
        answer = self->queryOnWorkerQueue(prefixText, originText, failure);
      }
      {
        platform::MutexLock lock(state->mutex);
        state->result = std::move(answer);
        state->error = std::move(failure);
        state->done = true;
      }
      state->answered.notify_all();
    });
    // The limit is in seconds and is clamped at zero; e.g. 0.5 gives a 500 ms wait, while a
    // negative limit, or NaN, which std::max(0.0, NaN) turns into 0.0, leaves only a check of
    // whether the block already answered.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(0.0, dependencies_.queryWaitLimit)));
    platform::MutexLock lock(state->mutex);
    // The predicate runs with the mutex held (the analysis does not follow it into the wait).
    state->answered.wait_until(state->mutex, deadline, [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return state->done; });
    // After a time-out nothing has been answered yet: the result is nil.
    if (!state->done) return std::nullopt;
    result = std::move(state->result);
    error = std::move(state->error);
  }
  // A nil result with no error domain, as when analytics is disabled or there is no database,
  // comes back as nil without another log line.
  if (result) return result;
  if (!error.domain.empty()) {
    report(*log, kQueryFailed, prefixText ? GWLLogContext(*prefixText) : GWLLogContext(),
           originText ? GWLLogContext(*originText) : GWLLogContext(), error);
  }
  return std::nullopt;
}

std::optional<GWLConditionalUserPropertyControlling::Properties>
GWLConditionalUserPropertyController::queryOnWorkerQueue(const std::optional<std::string>& prefix,
                                                         const std::optional<std::string>& origin,
                                                         platform::Error& error) {
  auto calls = engine();
  // Logs a disabled store on every query; a missing database just answers nil.
  if (!calls || !calls.storage()->isEnabled()) {
    report(*monitor(), kQueryDisabled);
    return std::nullopt;
  }
  auto database = calls.storage()->database();
  if (!database) return std::nullopt;
  return database->conditionalUserPropertiesWithPrefix(prefix, origin, &error);
}

// ---- worker queue ----

void GWLConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    const std::shared_ptr<GWLConditionalUserProperty>& property) {
  (void)GWLScheduler::checkOnBackgroundThreadWithMethodName("setConditionalUserPropertyOnWorkerQueue");
  auto log = monitor();
  auto calls = engine();
  // Enablement is checked on the worker queue, so a request accepted earlier is still dropped if
  // storage was disabled since.
  if (!calls || !calls.storage()->isEnabled()) {
    report(*log, kSetDisabled);
    return;
  }
  if (!property) {
    report(*log, kNilPropertyOnWorkerQueue);
    return;
  }
  auto database = calls.storage()->database();
  if (!database) return;

  // The transaction changes origin and timestamps on this copy, leaving the queued request as it
  // was.
  auto p = std::make_shared<GWLConditionalUserProperty>(*property);
  std::shared_ptr<GWLEvent> triggeredEvent;
  const bool committed = database->performTransaction([&] {
    // Cleared at the start of the closure so that only an event set in this run of it can be sent.
    triggeredEvent.reset();
    const std::string nameForLog = GWLUserPropertyNameForLog(p->name);
    platform::Error error;
    auto stored = database->conditionalUserPropertyWithName(p->name, &error);
    // A read failure rolls the transaction back; an absent row just means a new property.
    if (readFailed(stored.get(), error)) {
      report(*log, kSetReadFailed, nameForLog, p->origin, error);
      return false;
    }
    bool activatedNow = false;
    // A different origin is only logged; whether the stored one is kept depends on the row being
    // active.
    if (stored && stored->origin != p->origin) report(*log, kOriginChanged, nameForLog, p->origin, stored->origin);
    // Fields not copied here, such as value, time to live and the timed-out and expired events,
    // come from the new request.
    if (stored && stored->active) {
      // An active property keeps who set it first, when and by which trigger.
      p->origin = stored->origin;
      p->creationTimestamp = stored->creationTimestamp;
      p->triggerEventName = stored->triggerEventName;
      p->triggeredEvent = stored->triggeredEvent;
      p->triggerTimeout = stored->triggerTimeout;
    } else if (p->triggerEventName.empty()) {
      p->active = true;
      p->triggeredTimestamp = p->creationTimestamp;
      activatedNow = true;
    }
    if (p->active) {
      auto attribute =
          p->value ? GWLUserAttribute::initWithOrigin(p->origin, p->name, *p->value, p->triggeredTimestamp) : nullptr;
      platform::Error attributeError;
      if (database->updateUserAttribute(attribute, &attributeError)) {
        report(*log, kSetUserPropertyUpdated, nameForLog, p->origin);
      } else {
        // The property is stored as active all the same.
        report(*log, kSetUserPropertyFailed, nameForLog, p->origin, attributeError);
      }
      // An event goes out only when activation happens in this call, never when an already active
      // property is updated.
      if (activatedNow) triggeredEvent = eventForProperty(p->triggeredEvent, p->origin, p->triggeredTimestamp);
    }
    // Restored after the attribute write so an active row keeps its first triggered time and stays
    // active.
    if (stored && stored->active) {
      p->active = stored->active;
      p->triggeredTimestamp = stored->triggeredTimestamp;
    }
    platform::Error storeError;
    if (!database->updateConditionalUserProperty(p, &storeError)) {
      // Without its row nothing would ever end the user property written
      // above: the whole step is undone and no event goes out.
      report(*log, kStoreFailed, nameForLog, p->origin, storeError);
      return false;
    }
    report(*log, kStored, nameForLog, p->origin);
    return true;
  });
  // Written only after commit and outside the transaction, so a rolled-back step sends nothing.
  if (committed && triggeredEvent) calls.writes()->writeEventOnWorkerQueue(triggeredEvent);
}

void GWLConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    const std::shared_ptr<GWLConditionalUserProperty>& request) {
  (void)GWLScheduler::checkOnBackgroundThreadWithMethodName("removeConditionalUserPropertyOnWorkerQueue:");
  auto log = monitor();
  auto calls = engine();
  if (!calls || !calls.storage()->isEnabled()) {
    report(*log, kRemoveDisabled);
    return;
  }
  if (!request) {
    report(*log, kNilRemoval);
    return;
  }
  auto database = calls.storage()->database();
  if (!database) return;

  std::shared_ptr<GWLEvent> clearEvent;
  const bool committed = database->performTransaction([&] {
    // Cleared for the same reason as in the set path: only an event set in this run is sent.
    clearEvent.reset();
    const std::string nameForLog = GWLUserPropertyNameForLog(request->name);
    platform::Error error;
    auto stored = database->conditionalUserPropertyWithName(request->name, &error);
    if (readFailed(stored.get(), error)) {
      report(*log, kRemoveReadFailed, nameForLog, request->origin, error);
      return false;
    }
    // A missing row is logged but commits with no changes and sends no event.
    if (!stored) {
      report(*log, kRemoveUnknown, nameForLog, request->origin);
      return true;
    }
    if (!database->deleteConditionalUserPropertyWithName(request->name, &error)) {
      report(*log, kRemoveDeleteFailed, nameForLog, stored->origin, error);
      return false;
    }
    // Only an active row has a user attribute to delete; if that delete fails, the row deletion
    // above is rolled back too.
    if (stored->active && !database->deleteUserAttributeWithName(request->name, &error)) {
      report(*log, kRemoveUserPropertyFailed, nameForLog, stored->origin, error);
      return false;
    }
    // The origin comes from the stored row, since a clear request carries none, and the event is
    // stamped with the current clock.
    clearEvent = eventForProperty(request->expiredEvent, stored->origin, calls.storage()->now());
    return true;
  });
  if (committed && clearEvent) calls.writes()->writeEventOnWorkerQueue(clearEvent);
}

std::optional<GWLConditionalUserPropertyControlling::Events>
GWLConditionalUserPropertyController::processEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event) {
  // Called without the writer's store: the engine the composition handed in
  // answers the database and the time, and takes the ended events.
  auto calls = engine();
  // Without an engine or a database nothing is processed; a nil event is logged here only in that
  // case, otherwise the inner method logs it.
  auto database = calls ? calls.storage()->database() : nullptr;
  if (!database) {
    if (!event) report(*monitor(), kNilEvent);
    return std::nullopt;
  }
  Events ended;
  std::optional<Events> triggered =
      processEventHandingBackEndedEventsOnWorkerQueue(event, ended, *database, [&] { return calls.storage()->now(); });
  // Ended events arrive only from a committed pass, and go out through the filtered write;
  // triggered events are left to the caller.
  for (const auto& endedEvent : ended) calls.writes()->writeFilteredEventOnWorkerQueue(endedEvent);
  return triggered;
}

std::optional<GWLConditionalUserPropertyControlling::Events>
GWLConditionalUserPropertyController::processEventHandingBackEndedEventsOnWorkerQueue(
    const std::shared_ptr<GWLEvent>& event, Events& ended, GWLDatabase& database, absl::FunctionRef<double()> now) {
  // Made once: every event passes here, and the name is too long to be built
  // without an allocation.
  static const std::string kMethodName("processEventOnWorkerQueue:");
  (void)GWLScheduler::checkOnBackgroundThreadWithMethodName(kMethodName);
  if (!event) {
    report(*monitor(), kNilEvent);
    return std::nullopt;
  }
  // With no property stored nothing can time out, expire or trigger: the
  // answer is known without a transaction.
  if (database.conditionalUserPropertyCount() == int64_t{0}) return Events{};

  Events endedHere;
  std::optional<Events> triggered;
  // Timed-out and expired rows are deleted before triggers are looked up, so a row ended in this
  // pass cannot also be triggered by this event; any failing step returns false and rolls back the
  // whole pass.
  const bool committed = database.performTransaction([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    endedHere.clear();
    triggered.reset();
    if (!removeTimedOutCUPWithTimedOutEvents(endedHere, database, now)) return false;
    if (!removeExpiredCUPWithExpiredEvents(endedHere, database, now)) return false;
    triggered = updateConditionalUserPropertiesWithEventNameOnWorkerQueue(event->name(), database, now);
    return triggered.has_value();
  });
  if (!committed) return std::nullopt;
  // Gathered locally and appended only after commit, so `ended` never holds events from a
  // rolled-back pass and keeps whatever it already held.
  ended.insert(ended.end(), endedHere.begin(), endedHere.end());
  return triggered;
}

bool GWLConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(Events& events, GWLDatabase& database,
                                                                               absl::FunctionRef<double()> now) {
  (void)GWLScheduler::checkOnBackgroundThreadWithMethodName("removeTimedOutCUPWithTimedOutEvents:");
  auto log = monitor();
  platform::Error error;
  // A nil answer is a failed read and rolls back the caller's transaction.
  auto timedOut = database.timedOutConditionalUserPropertiesWithError(&error);
  if (!timedOut) {
    report(*log, kTimedOutQueryFailed, error);
    return false;
  }
  Events built;
  // Only the row is deleted here, no user attribute; one failed delete ends the loop, and `built`
  // is dropped so `events` is left untouched.
  for (const auto& property : *timedOut) {
    const std::string nameForLog = GWLUserPropertyNameForLog(property->name);
    report(*log, kTimedOut, nameForLog);
    if (!database.deleteConditionalUserPropertyWithName(property->name, &error)) {
      report(*log, kTimedOutDeleteFailed, nameForLog, error);
      return false;
    }
    // The clock is read once per property.
    if (auto event = eventForProperty(property->timedOutEvent, property->origin, now())) {
      built.push_back(std::move(event));
    }
  }
  events.insert(events.end(), built.begin(), built.end());
  return true;
}

bool GWLConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(Events& events, GWLDatabase& database,
                                                                             absl::FunctionRef<double()> now) {
  (void)GWLScheduler::checkOnBackgroundThreadWithMethodName("removeExpiredCUPWithExpiredEvents:");
  auto log = monitor();
  platform::Error error;
  auto expired = database.expiredConditionalUserPropertiesWithError(&error);
  if (!expired) {
    report(*log, kExpiredQueryFailed, error);
    return false;
  }
  Events built;
  for (const auto& property : *expired) {
    const std::string nameForLog = GWLUserPropertyNameForLog(property->name);
    report(*log, kExpired, nameForLog,
           property->expiredEvent ? GWLLogContext(GWLEventNameForLog(property->expiredEvent->name()))
                                  : GWLLogContext());
    // The attribute goes first, then the row; either failure returns false and the caller rolls
    // back both.
    if (!database.deleteUserAttributeWithName(property->name, &error)) {
      report(*log, kExpiredUserPropertyDeleteFailed, nameForLog, property->origin, error);
      return false;
    }
    if (!database.deleteConditionalUserPropertyWithName(property->name, &error)) {
      report(*log, kExpiredDeleteFailed, nameForLog, error);
      return false;
    }
    // Same as for timed-out rows: only rows deleted in this loop add events, and only if `events`
    // is reached.
    if (auto event = eventForProperty(property->expiredEvent, property->origin, now())) {
      built.push_back(std::move(event));
    }
  }
  events.insert(events.end(), built.begin(), built.end());
  return true;
}

std::optional<GWLConditionalUserPropertyControlling::Events>
GWLConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
    const std::string& eventName, GWLDatabase& database, absl::FunctionRef<double()> now) {
  (void)GWLScheduler::checkOnBackgroundThreadWithMethodName(
      "updateConditionalUserPropertiesBasedOnEventNameOnWorkerQueue:");
  auto log = monitor();
  platform::Error error;
  // A nil answer ends the pass with nil, which rolls back the timed-out and expired deletions done
  // before it.
  auto triggered = database.triggeredConditionalUserPropertiesWithEventName(eventName, &error);
  if (!triggered) {
    report(*log, kTriggerQueryFailed, GWLEventNameForLog(eventName), error);
    return std::nullopt;
  }
  if (triggered->empty()) {
    // "ad_impression" also triggers what waits for "_ai", when nothing waits
    // for the public name itself.
    const auto& alternatives = GWLAllowedReservedEventNameMap();
    if (auto alternative = alternatives.find(eventName); alternative != alternatives.end()) {
      // If the alternative read fails its error is dropped and the empty list stands, so the pass
      // still succeeds with no events.
      auto other = database.triggeredConditionalUserPropertiesWithEventName(alternative->second, &error);
      if (other) triggered = std::move(other);
    }
  }
  Events events;
  for (const auto& property : *triggered) {
    // One reading per property is shared by the attribute, the event and the triggered time, so
    // all three agree.
    const double at = now();
    const std::string nameForLog = GWLUserPropertyNameForLog(property->name);
    // A property with no value passes a null attribute to the update.
    auto attribute = property->value
                         ? GWLUserAttribute::initWithOrigin(property->origin, property->name, *property->value, at)
                         : nullptr;
    platform::Error attributeError;
    if (database.updateUserAttribute(attribute, &attributeError)) {
      report(*log, kTriggerUserPropertyUpdated, nameForLog, property->origin, valueForLog(property->value));
    } else {
      // The property becomes active all the same.
      report(*log, kTriggerUserPropertyFailed, nameForLog, property->origin, attributeError);
    }
    if (auto event = eventForProperty(property->triggeredEvent, property->origin, at)) {
      events.push_back(std::move(event));
    }
    // The row becomes active with the triggered time even if the attribute write above failed.
    property->active = true;
    property->triggeredTimestamp = at;
    platform::Error storeError;
    // A failed store returns nil, which makes the caller roll back every attribute written in this
    // pass.
    if (!database.updateConditionalUserProperty(property, &storeError)) {
      report(*log, kTriggerStoreFailed, nameForLog, property->origin, storeError);
      return std::nullopt;
    }
  }
  return events;
}
