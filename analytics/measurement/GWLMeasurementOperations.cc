// The operations behind the entry class: the event hop, the default event
// parameters (kept in the persisted settings, merged under every event's own,
// backfilled into stored events when set before the app's first own event),
// the backfill of a new session's ID into the events stored just before the
// session began, user properties, the queries, the ad decisions, the session
// ID, user data and purchases.
#include "analytics/measurement/GWLMeasurementOperations.h"

#include "analytics/measurement/state/GWLResetProgress.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/state/GWLPreviousFirstOpenCount.h"
#include "analytics/measurement/write/GWLEventWriter.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "analytics/attribution/GWLAdExposureReporter.h"
#include "analytics/attribution/GWLInAppPurchaseTransactionReporter.h"
#include "analytics/foundation/config/GWLOnDeviceMeasurementHooks.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLMonitorLevels.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/storage/GWLRawEventData.h"
#include "analytics/foundation/values/GWLAnalyticsNames.h"
#include "analytics/foundation/values/GWLDataTypeValidator.h"
#include "analytics/foundation/values/GWLErrorEvents.h"
#include "analytics/foundation/values/GWLEventParameters.h"
#include "analytics/foundation/values/GWLLogTexts.h"
#include "analytics/foundation/values/GWLNameTables.h"
#include "analytics/measurement/GWLAnalyticsEntry.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/state/GWLSessionReporting.h"
#include "analytics/measurement/state/GWLPreviousFirstOpenCount.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/GWLPBUserAttribute.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"
#include "platform/text/BooleanText.h"
#include "platform/text/Utf8.h"

namespace {

using Report = GWLAnalyticsReport;

// ---- events ----
constexpr Report kNilEventReport{kGWLLevelWarningSampled, 23048, "Attempted to log nil event"};
// Logged when GWLEvent cannot be made from the call; the origin, the name for logs and a
// description of the handed parameters follow the text, and the event is dropped.
constexpr Report kEventNotMadeReport{kGWLLevelErrorSampled, 23219,
                                     "Attempted to log nil event. Origin, name, parameters"};
// ---- user properties ----
constexpr Report kNilRemovedPropertyReport{kGWLLevelWarning, 23074, "Attempted to remove nil user property"};
// Checked before anything is posted, so a null attribute never reaches the worker queue.
constexpr Report kNilSetPropertyReport{kGWLLevelWarning, 23079, "Attempted to set nil user property"};
// ---- queries ----
constexpr Report kNilAttributeCallbackReport{kGWLLevelError, 23088, "userAttributeWithName callback is nil"};
// Logged only when the read returned no attribute and the error carried a domain, code or
// description; an empty result with a blank error is no failure.
constexpr Report kAttributeReadFailedReport{kGWLLevelErrorSampled, 23089, "Unable to get user attribute by name. Name"};
// The query returns before posting, so no worker work is done for a call that has nothing to
// answer.
constexpr Report kNilPropertiesCallbackReport{kGWLLevelError, 23090,
                                              "Unable to retrieve user properties. Callback is nil"};
// The callback still runs after this report, with an empty dictionary.
constexpr Report kPropertiesReadFailedReport{kGWLLevelErrorSampled, 23091, "Unable to retrieve user properties. Error"};
// Only the attribute at fault is skipped; the rest are still returned.
constexpr Report kInvalidPropertyReport{kGWLLevelWarning, 23092,
                                        "Cannot add invalid public user property name or value."};
// Checked before the callback, so a call with an empty origin and no callback logs only this
// report.
constexpr Report kEmptyMaxOriginReport{kGWLLevelError, 23093, "Origin for querying MaxUserProperties cannot be nil"};
// The origin is appended to the text as its one argument.
constexpr Report kNilMaxCallbackReport{kGWLLevelError, 23094, "MaxUserProperties callback cannot be nil. Origin"};
// ---- purchases ----
constexpr Report kNoFingerprintReport{
    kGWLLevelErrorSilent, 23139,
    "Purchase has nil or empty fingerprint. Purchase will not be checked for duplicates. Product ID"};
// Used both when there is no database and when the insert fails; the purchase is passed on
// unchecked.
constexpr Report kFingerprintNotSavedReport{
    kGWLLevelErrorSampled, 23140,
    "Failed to save purchase fingerprint. Purchase will not be checked for duplicates. Product ID, error"};
// The only case in which a purchased transaction is kept back from the callback.
constexpr Report kDuplicatePurchaseReport{kGWLLevelWarningSampled, 23141,
                                          "Purchase is a duplicate and will not be reported. Product ID"};

// ---- default event parameters ----
constexpr Report kInvalidDefaultKeyReport{kGWLLevelWarningSampled, 23212,
                                          "Invalid key in default event parameters. Parameter ignored."};
// Logged for a value that is neither null, number, bool nor string; an array also raises the array
// error event first.
constexpr Report kInvalidDefaultValueReport{kGWLLevelWarningSampled, 23213,
                                            "Invalid key in default event parameters. Parameter ignored."};
// Logged with the rejected name appended, for names that fail the public event parameter name
// check.
constexpr Report kInvalidDefaultNameReport{kGWLLevelWarningSampled, 23214, "Invalid default event parameter name. Name"};
// Logged once per set, after the trimming, not once per discarded name.
constexpr Report kTooManyDefaultsReport{kGWLLevelWarningSampled, 23215,
                                        "Too many default event parameters set. Discarding beyond event parameter limit"};
// Debug report with the final defaults, used when no backfill runs.
constexpr Report kDefaultsSetReport{kGWLLevelDebug, 23216, "Updating default event parameters. Parameters"};
// Debug report for the same defaults, used when they were also written into this run's stored
// events.
constexpr Report kDefaultsSetWithBackfillReport{kGWLLevelDebug, 23272,
                                                "Updating default event parameters with backfill. Parameters"};

// Error event codes: an array among the defaults; more defaults than an event may carry.
constexpr int64_t kDefaultParameterArrayErrorCode = 27;
constexpr int64_t kDefaultParameterLimitErrorCode = 26;

// Name given to the worker-queue check at the start of the defaults handler.
constexpr const char* kHandleDefaultsMethod = "handleSetDefaultEventParametersOnWorkerQueue:";
// Prefix match on a stored event's origin: any origin starting with these letters counts as the
// app's own event when deciding on the defaults backfill.
constexpr const char* kAppOriginPrefix = "app";
// Descriptions of the session ID query's errors.
constexpr const char* kAnalyticsDeallocated = "Analytics deallocated";
constexpr const char* kAnalyticsDisabled = "Analytics disabled";
constexpr const char* kSessionExpired = "Session expired";
constexpr const char* kSessionIDNotFound = "Session ID not found";

// Names with a meaning here.
constexpr const char* kSessionIDProperty = kGWLSessionIDProperty;

// Worker methods' names for the background-thread check.
constexpr const char* kSetUserDataMethod = "setUserDataOnWorkerQueue";

// Turns raw parameters, each holding either a platform object or a GWLValue, into a plain
// dictionary; only the report for an event that could not be made uses it, for its description.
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
  // An internal origin qualifies whatever the name; either ad exposure name qualifies whatever the
  // origin. Such events also skip the event listeners.
  return event.origin() == kGWLOriginInternal || event.name() == kGWLAdExposureEventName ||
         event.name() == kGWLAdUnitExposureEventName;
}

}  // namespace

// An error with empty domain, zero code and empty description counts as no error and gives a null
// context, which lets the queries tell an empty result from a failed read. A default-made error
// thus never produces a report.
GWLLogContext GWLMeasurementOperations::errorContext(const platform::Error& error) {
  if (error.domain.empty() && error.code == 0 && error.description.empty()) return GWLLogContext();
  return GWLLogContext(error);
}

// Made through make_shared so that shared_from_this and weak_from_this, which every posting method
// uses, have an owner to refer to.
std::shared_ptr<GWLMeasurementOperations> GWLMeasurementOperations::create(Context context) {
  return std::make_shared<GWLMeasurementOperations>(std::move(context));
}

// Every collaborator, from state and events to sessions and user properties, is read through the
// context.
GWLMeasurementOperations::GWLMeasurementOperations(Context context) : context_(std::move(context)) {}
GWLMeasurementOperations::~GWLMeasurementOperations() = default;

// ---- what the operations read ----

std::shared_ptr<GWLDatabase> GWLMeasurementOperations::database() const { return context_.state->database(); }

// May be null; each caller then falls back to default-made GWLValueLimits.
std::shared_ptr<GWLRemoteConfig> GWLMeasurementOperations::remoteConfig() const { return context_.state->config(); }

bool GWLMeasurementOperations::isEnabled() const { return context_.state->isEnabled(); }

// The lower bound, compared with stored event timestamps, for both the backfill decision and the
// defaults backfill.
double GWLMeasurementOperations::initTimestamp() const { return context_.state->initTimestamp(); }

// An injected environment wins; otherwise the shared one is used.
std::shared_ptr<platform::AppEnvironment> GWLMeasurementOperations::environment() const {
  return context_.environment ? context_.environment : platform::AppEnvironment::shared();
}

// With no session reporter the session counts as not expired, so the session ID query goes on to
// the database.
bool GWLMeasurementOperations::isSessionExpired() const {
  auto reporter = context_.state->sessionReporter();
  return reporter && reporter->isSessionExpired();
}

// The entry is reached through a function in the context; no function, or a null entry, means no
// listeners, so no copy of the event is made for them.
bool GWLMeasurementOperations::hasEventListeners() const {
  auto entry = context_.entry ? context_.entry() : nullptr;
  return entry && entry->hasLogEventListeners();
}

void GWLMeasurementOperations::notifyEventListeners(const std::shared_ptr<const GWLEvent>& event) const {
  if (auto entry = context_.entry ? context_.entry() : nullptr) entry->notifyEventListeners(event);
}

// The write pipeline is held weakly; once it is gone the event is dropped without a report. Events
// replayed from the reset hold, which already passed the collection switch, take the held path.
void GWLMeasurementOperations::handleEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                        const std::shared_ptr<const GWLConsentSnapshot>& consent,
                                                        bool switchPassed) {
  auto events = context_.events.lock();
  if (!events) return;
  if (switchPassed) {
    events->handleHeldEventOnWorkerQueue(event, consent);
  } else {
    events->handleEventOnWorkerQueue(event, consent);
  }
}

// Returns false, running nothing, when there is no scheduler; no caller checks it, so the block
// and any callback it would answer are dropped then. Each block asserts it runs on the worker
// queue before it starts.
template <typename F>
bool GWLMeasurementOperations::post(const char* blockID, F block) {
  auto worker = scheduler();
  if (!worker) return false;
  // The queue outlives the blocks it runs.
  const platform::Queue* queue = worker->workerQueue().get();
  worker->scheduleOnWorkerQueueStaticBlockID(blockID, [queue, blockID, block = std::move(block)]() mutable {
    GWLAssertOnWorkerQueue(queue, blockID);
    block();
  });
  return true;
}

// Callbacks go asynchronously to the global queue when there is one; otherwise they run inline on
// the worker thread that answers.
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
  // Strong, the operations and the write pipeline: an event logged just
  // before the engine goes is still written.
  post("GWLMeasurement:2536", [self = shared_from_this(), events = context_.events.lock(), call = std::move(call),
                               enabled, taking = std::move(taking)]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) mutable {
    // Runs the worker half with the interceptor already cleared for calls it may not take.
    self->logEventOnWorkerQueueWithOrigin(std::move(call), enabled, taking);
  });
}

// Chooses between holding the call behind a pending reset and handling it now; either way the
// handling goes through handleLoggedEventOnWorkerQueue.
void GWLMeasurementOperations::logEventOnWorkerQueueWithOrigin(GWLEventCall call, bool enabled,
                                                               const GWLLogEventInterceptor& interceptor) {
  GWLAssertOnWorkerQueue(scheduler().get(), "logEventOnWorkerQueueWithOrigin");
  // With collection disabled, or no reset holding calls, the event is handled at once.
  if (context_.resets && context_.resets->holdsCalls() && context_.state->isEnabled()) {
    // Logged after a reset whose wipe keeps failing: the event waits, and is
    // handled once the reset's ID is in force, judged as it would be now (it
    // passed the collection switch, in call order, and keeps the consent it
    // was logged under). It leaves the bound on events on their way to the
    // worker (the hold has its own), so the app's callers never wait for it.
    call.backlogTicket = GWLEventBacklog::Ticket();
    // Filled only when the call carries no consent and there are consent settings; otherwise it
    // stays as it came.
    if (!call.consent && context_.consentSettings) call.consent = context_.consentSettings->snapshot();
    // Moved into a shared holder so the copyable closure can own it and so it can be taken back if
    // the hold is refused.
    auto held = std::make_shared<GWLEventCall>(std::move(call));
    if (context_.resets->holdUntilWiped(
            [self = shared_from_this(), held, enabled, interceptor]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
              self->handleLoggedEventOnWorkerQueue(std::move(*held), enabled, interceptor, /*switchPassed=*/true);
            })) {
      return;
    }
    // The hold was refused: the call is taken back out of the holder and handled now, with
    // switchPassed false.
    call = std::move(*held);
  }
  handleLoggedEventOnWorkerQueue(std::move(call), enabled, interceptor, /*switchPassed=*/false);
}

// Merges the defaults, builds the event, then sends it to the pipeline without listeners, to the
// interceptor instead of the pipeline, or to the pipeline with listeners, in that order of checks.
void GWLMeasurementOperations::handleLoggedEventOnWorkerQueue(GWLEventCall call, bool enabled,
                                                              const GWLLogEventInterceptor& interceptor,
                                                              bool switchPassed) {
  const std::string& origin = call.origin;
  const std::string& name = call.name;
  // The handed parameters become a map where one is needed: with the default
  // event parameters under them, for the interceptor, or for a report. The
  // event itself is made from them as they were handed.
  std::optional<GWLRawParameters> merged;
  // Error events and calls that skip the interceptor get no defaults. Example: defaults {a:1, b:2}
  // and own {b:5, c:3} give {a:1, b:5, c:3}, the call's own values winning.
  if (!call.ignoreInterceptor && name != kGWLErrorEventName) {
    merged = parametersWithAddedDefaultEventParameters(std::nullopt);  // the defaults, when there are any
    if (merged) {
      // Without a map from the call, the merged map holds the defaults alone.
      if (std::optional<GWLRawParameters> own = call.parameters.takeMap()) {
        for (auto& [key, value] : *own) merged->insert_or_assign(key, std::move(value));
      }
    }
  }
  // Records whether a map exists yet; takeMerged builds one from the handed parameters only on the
  // paths that need it, and only if the merge made none.
  const bool mapped = merged.has_value();
  auto takeMerged = [&] {
    if (!mapped) merged = call.parameters.takeMap();
  };

  auto config = remoteConfig();
  const GWLValueLimits limits = config ? config->valueLimits() : GWLValueLimits{};
  // A merged map builds the event from the map; otherwise the parameter list is used as handed,
  // keeping its entries as given.
  auto event = mapped ? GWLEvent::initWithOrigin(origin, call.isPublicEvent, name, call.timestamp, 0, *merged, limits)
                      : GWLEvent::initWithOriginAndParameterList(origin, call.isPublicEvent, name, call.timestamp, 0,
                                                                 call.parameters.entries(), limits);
  // The parameters become a map here only so the report can describe them.
  if (!event) {
    takeMerged();
    GWLLogReport(*engineMonitor(), kEventNotMadeReport, origin, GWLEventNameForLog(name),
                 GWLDescriptionForLog(platform::Object(dictionaryFromRawParameters(merged.value_or(GWLRawParameters{})))));
    return;
  }
  const GWLSharedRawParameters& added = call.addedScreenParameters;
  const bool hasScreenParameters = added && !added->empty();
  if (hasScreenParameters) (void)event->addScreenParameters(*added);  // its own screen parameters win

  // Collection off, unless the call ignores that, or an ad exposure event: it goes to the pipeline
  // with no listeners and no interceptor.
  if (!(enabled || call.ignoreEnabled) || isAdExposureEvent(*event)) {
    logEventOnWorkerQueue(event, false, call.consent, switchPassed);
    return;
  }
  // The interceptor takes the event in place of the pipeline; the event just made is discarded and
  // nothing is written here.
  if (interceptor && call.isPublicEvent && !call.ignoreInterceptor) {
    takeMerged();
    std::optional<GWLRawParameters> handed = std::move(merged);
    // In the map the interceptor gets, the added screen parameters overwrite same-named ones:
    // handed {k:"A"} with added {k:"B"} gives k "B".
    if (hasScreenParameters) {
      GWLRawParameters withScreen = handed.value_or(GWLRawParameters{});
      for (const auto& [key, value] : *added) withScreen[key] = value;
      handed = std::move(withScreen);
    }
    // The map is nullopt when there were neither handed nor screen parameters.
    interceptor(origin, name, handed, call.timestamp);
    return;
  }
  logEventOnWorkerQueue(event, true, call.consent, switchPassed);
}

void GWLMeasurementOperations::logEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                     bool notifyEventListeners,
                                                     const std::shared_ptr<const GWLConsentSnapshot>& consent,
                                                     bool switchPassed) {
  GWLAssertOnWorkerQueue(scheduler().get(), "logEventOnWorkerQueue");
  if (!event) return;
  // The write pipeline may change the event; the listeners see a copy of it
  // as it was logged. When that copy would be the event itself, member for
  // member, none is made in advance: the event is watched, and a copy is made
  // only at its first change, or when something besides this call still holds
  // it; otherwise the listeners are handed the event, which nothing can change
  // any more.
  const bool notify = notifyEventListeners && hasEventListeners();
  // A watched event is not copied unless it changes; events that would not copy as themselves are
  // copied before the pipeline sees them.
  const bool watched = notify && event->copiesAsItself();
  std::shared_ptr<const GWLEvent> heard = notify && !watched ? event->copy() : nullptr;
  if (watched) {
    GWLEvent::ChangeWatch watch(*event);
    handleEventOnWorkerQueue(event, consent, switchPassed);
    // Holds the copy taken at the first change, or null if the pipeline left the event unchanged.
    heard = watch.keptBeforeChange();
    // A use count of one means only this call holds the event, so it goes to the listeners as is;
    // if the pipeline kept another reference the count is at least two and a copy is made.
    if (!heard) heard = event.use_count() == 1 ? event : std::make_shared<const GWLEvent>(*event);
  } else {
    handleEventOnWorkerQueue(event, consent, switchPassed);
  }
  // Listeners hear the event only after the pipeline has handled it.
  if (heard) this->notifyEventListeners(heard);
}

// Takes a ready-made event straight to the pipeline: no defaults, screen parameters, interceptor
// or listeners, and the pipeline call's consent and switchPassed are left to its defaults.
void GWLMeasurementOperations::logEvent(const std::shared_ptr<GWLEvent>& event) {
  if (!event) {
    GWLLogReport(*engineMonitor(), kNilEventReport);
    return;
  }
  post("GWLMeasurement:2642", [weak = weak_from_this(), event]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    if (auto self = weak.lock()) self->handleEventOnWorkerQueue(event);
  });
}

// ---------------------------------------------------------------------------
// Default event parameters

void GWLMeasurementOperations::setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters) {
  // The backfill decision is made on the worker, right before the handler, so it sees every event
  // stored by earlier queued blocks.
  post("GWLMeasurement:2650", [weak = weak_from_this(), parameters]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    auto self = weak.lock();
    if (!self) return;
    const bool backfill = self->shouldBackfillEvents();
    self->handleSetDefaultEventParametersOnWorkerQueue(parameters, backfill);
  });
}

// Validates each given entry, merges it over the saved defaults, trims to the public parameter
// limit, backfills if asked, logs and saves.
void GWLMeasurementOperations::handleSetDefaultEventParametersOnWorkerQueue(
    const std::optional<platform::Dictionary>& parameters, bool backfillEvents) {
  GWLCheckOnWorkerQueue(scheduler().get(), kHandleDefaultsMethod);
  auto monitor = engineMonitor();
  auto settings = persistedConfig();
  auto config = remoteConfig();
  const GWLValueLimits limits = config ? config->valueLimits() : GWLValueLimits{};

  platform::Dictionary defaults;
  // A nullopt argument starts from nothing and so clears every saved default; an empty dictionary
  // keeps the saved ones, which are saved back unchanged. Without settings both start empty.
  if (parameters && settings) defaults = settings->defaultEventParameters().value_or(platform::Dictionary{});

  for (const auto& [name, value] : parameters.value_or(platform::Dictionary{})) {
    // Names come in as text; bytes that are not UTF-8 are no text.
    if (!platform::utf8::isValid(name)) {
      GWLLogReport(*monitor, kInvalidDefaultKeyReport);
      continue;
    }
    // Null passes the type check here so that it can remove a default further down.
    if (!value.isNull() && !value.isNumberOrBool() && !value.isString()) {
      if (value.isArray()) GWLLogErrorEvent(kDefaultParameterArrayErrorCode);
      GWLLogReport(*monitor, kInvalidDefaultValueReport);
      continue;
    }
    if (!GWLDataTypeValidator::isValidPublicEventParameterName(name)) {
      GWLLogReport(*monitor, kInvalidDefaultNameReport, name);
      continue;
    }
    // Null removes the saved default of that name: saved {a:1} with given {a:null} leaves {}.
    if (value.isNull()) {
      defaults.erase(name);
      continue;
    }
    // The value as given is kept; it only has to make a valid public value.
    const std::optional<GWLValue> converted = GWLValue::valueFromObject(value);
    // A value that fails conversion or validation is dropped without a report, and a saved default
    // of the same name stays.
    if (converted && GWLDataTypeValidator::isValidPublicEventParameterValue(&*converted, limits)) {
      defaults.insert_or_assign(name, value);
    }
  }

  // A negative limit counts as zero, so every default is trimmed away. Example: 27 defaults under
  // a limit of 25 leave the 25 names GWLTrimPublicParameters keeps.
  const size_t limit = static_cast<size_t>(std::max<int32_t>(limits.maxPublicEventParams, 0));
  if (defaults.size() > limit) {
    // The events' own trimming decides which names stay.
    GWLParameters names;
    // Each name gets the same placeholder value; only which names survive is read back.
    for (const auto& entry : defaults) names.emplace(entry.first, GWLValue::initWithInt64(0));
    GWLTrimPublicParameters(names, limit);
    std::erase_if(defaults, [&names](const auto& entry) { return !names.count(entry.first); });
    GWLLogErrorEvent(kDefaultParameterLimitErrorCode);
    GWLLogReport(*monitor, kTooManyDefaultsReport);
  }

  // Describes the defaults after trimming, which are also what is backfilled and saved.
  const std::string description = GWLDescriptionForLog(platform::Object(defaults));
  if (backfillEvents) {
    // Only stored events from this run, with a timestamp at or after the init timestamp, receive
    // the defaults, as public parameters.
    const double since = initTimestamp();
    backfillEventsWithParameters(GWLRawParametersFromDictionary(defaults), true,
                                 [since](const GWLRawEventData& row) { return row.rawEvent()->timestamp() >= since; });
    GWLLogReport(*monitor, kDefaultsSetWithBackfillReport, description);
  } else {
    GWLLogReport(*monitor, kDefaultsSetReport, description);
  }
  // Saved last; without settings nothing is kept, although a backfill may already have run.
  if (settings) settings->setDefaultEventParameters(defaults);
}

// True only when events are stored and none from this run has an app origin. An empty store or a
// failed read gives false; stored events since init with internal origins alone give true.
bool GWLMeasurementOperations::shouldBackfillEvents() {
  auto db = database();
  if (!db) return false;
  auto rows = db->allRawEventsWithError();
  if (!rows || rows->empty()) return false;
  const double since = initTimestamp();
  for (const auto& row : *rows) {
    const GWLEvent& event = *row->rawEvent();
    if (event.timestamp() >= since && event.origin().starts_with(kAppOriginPrefix)) return false;
  }
  return true;
}

void GWLMeasurementOperations::backfillEventsWithParameters(const GWLRawParameters& parameters, bool isPublic,
                                                            const RawEventFilter& eventFilter) {
  // The database may be null; it is handed on as a raw pointer without a check here.
  GWLBackfillRawEvents(database().get(), *engineMonitor(), parameters, isPublic, eventFilter);
}

std::optional<GWLRawParameters> GWLMeasurementOperations::parametersWithAddedDefaultEventParameters(
    std::optional<GWLRawParameters> parameters) {
  // The persisted config may be null and is handed on as a raw pointer; with the nullopt argument,
  // as the event path passes, the result is the defaults or nothing.
  return GWLParametersWithAddedDefaultEventParameters(persistedConfig().get(), std::move(parameters));
}

// ---------------------------------------------------------------------------
// Session ID backfill

double GWLMeasurementOperations::backfillStartTimestampForSessionID(const GWLValue& sessionID) {
  // Worker queue only; the sessions collaborator is dereferenced without a check, so the context
  // must carry one.
  GWLAssertOnWorkerQueue(scheduler().get(), "backfillStartTimestampForSessionID");
  return context_.sessions->backfillStartTimestampForSessionID(sessionID);
}

bool GWLMeasurementOperations::shouldBackfillSessionID(const GWLValue& sessionID, double startTimestamp,
                                                       FingerprintToSessionIDExistence& fingerprintToSessionIDExistence,
                                                       const GWLRawEventData& row) {
  GWLAssertOnWorkerQueue(scheduler().get(), "shouldBackfillSessionID");
  // The map is passed by non-const reference, so what one call records in it is seen by the next
  // call given the same map.
  return context_.sessions->shouldBackfillSessionID(sessionID, startTimestamp, fingerprintToSessionIDExistence, row);
}

void GWLMeasurementOperations::backfillSessionID(const GWLValue& sessionID, const GWLValue& sessionNumber) {
  // Same precondition: worker queue and a sessions collaborator in the context.
  GWLAssertOnWorkerQueue(scheduler().get(), "backfillSessionID");
  context_.sessions->backfillSessionID(sessionID, sessionNumber);
}

// ---------------------------------------------------------------------------
// First open

GWLParameters GWLMeasurementOperations::firstOpenConsentedEventParams() {
  // The consented first open is the writer's event: its parameters are made there.
  return GWLFirstOpenConsentedEventParams(previousFirstOpenCount(), database().get());
}

// The caller's parameters overwrite the first-open ones: base {x:1} with given {x:2} gives x 2.
GWLRawParameters GWLMeasurementOperations::paramsWithAddedFirstOpenConsentedEventParams(
    const GWLRawParameters& parameters) {
  GWLRawParameters result = GWLRawParametersFromParameters(firstOpenConsentedEventParams());
  for (const auto& [name, value] : parameters) result[name] = value;
  return result;
}

// Stored per bundle identifier; without an environment there is no count.
std::optional<std::string> GWLMeasurementOperations::previousFirstOpenCount() const {
  auto env = environment();
  return env ? GWLPreviousFirstOpenCount(env->bundleIdentifier()) : std::nullopt;
}

void GWLMeasurementOperations::setPreviousFirstOpenCount(const std::optional<std::string>& count) {
  // Without an environment nothing is stored.
  if (auto env = environment()) GWLSetPreviousFirstOpenCount(env->bundleIdentifier(), count);
}

// ---------------------------------------------------------------------------
// User properties

void GWLMeasurementOperations::setUserAttribute(const std::shared_ptr<GWLUserAttribute>& attribute) {
  if (!attribute) {
    GWLLogReport(*engineMonitor(), kNilSetPropertyReport);
    return;
  }
  // Held weakly: if the operations are gone when the block runs, the write is dropped.
  post("GWLMeasurement:3101", [weak = weak_from_this(), attribute]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    if (auto self = weak.lock()) self->setUserAttributeOnWorkerQueue(attribute);
  });
}

void GWLMeasurementOperations::removeUserAttribute(const std::shared_ptr<GWLUserAttribute>& attribute) {
  if (!attribute) {
    GWLLogReport(*engineMonitor(), kNilRemovedPropertyReport);
    return;
  }
  post("GWLMeasurement:3056", [weak = weak_from_this(), attribute]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    if (auto self = weak.lock()) self->removeUserAttributeOnWorkerQueue(attribute);
  });
}

// Returns true only when the write was taken into the reset hold; false means the caller writes
// now.
bool GWLMeasurementOperations::holdPropertyWrite(const std::shared_ptr<GWLUserAttribute>& attribute, bool removal) {
  // Set or removed after a reset whose wipe keeps failing: it waits too,
  // past the collection switch as it stands now, in call order.
  if (!context_.resets || !context_.resets->holdsCalls() || !context_.state->isEnabled()) return false;
  // The closure keeps the user properties collaborator, not the operations, and calls the direct
  // database set or delete, ignoring their result.
  return context_.resets->holdUntilWiped(
      [properties = context_.userProperties, attribute, removal]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
        if (removal) {
          properties->deleteUserAttributeOnWorkerQueue(attribute);
        } else {
          (void)properties->setUserPropertyInDatabaseOnWorkerQueue(attribute);
        }
      });
}

void GWLMeasurementOperations::setUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute) {
  // A null attribute skips the hold and goes to the user properties as it is.
  if (attribute && holdPropertyWrite(attribute, /*removal=*/false)) return;
  context_.userProperties->setUserAttributeOnWorkerQueue(attribute);
}

void GWLMeasurementOperations::removeUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute) {
  if (attribute && holdPropertyWrite(attribute, /*removal=*/true)) return;
  context_.userProperties->removeUserAttributeOnWorkerQueue(attribute);
}

// Writes without going through the reset hold.
bool GWLMeasurementOperations::setUserPropertyInDatabaseOnWorkerQueue(
    const std::shared_ptr<GWLUserAttribute>& attribute) {
  return context_.userProperties->setUserPropertyInDatabaseOnWorkerQueue(attribute);
}

// ---------------------------------------------------------------------------
// Queries

void GWLMeasurementOperations::userAttributeWithName(const std::string& name, UserAttributeCallback callback) {
  // Without a callback nothing is posted, as there would be no one to answer.
  if (!callback) {
    GWLLogReport(*engineMonitor(), kNilAttributeCallbackReport);
    return;
  }
  post("GWLMeasurement:3242", [weak = weak_from_this(), name, callback = std::move(callback)]()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<GWLUserAttribute> attribute;
    // With no database the callback gets a null attribute and no report is made.
    if (auto db = self->database()) {
      platform::Error error;
      attribute = db->userAttributeWithName(name, &error);
      if (!attribute && !errorContext(error).isNull()) {
        GWLLogReport(*self->engineMonitor(), kAttributeReadFailedReport, GWLUserPropertyNameForLog(name));
      }
    }
    // The callback runs on the global queue when there is one.
    self->answer([callback, attribute] { callback(attribute); });
  });
}

void GWLMeasurementOperations::userPropertiesIncludingInternal(bool includingInternal,
                                                               UserPropertiesCallback callback) {
  if (!callback) {
    GWLLogReport(*engineMonitor(), kNilPropertiesCallbackReport);
    return;
  }
  post("GWLMeasurement:3297", [weak = weak_from_this(), includingInternal, callback = std::move(callback)]()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    auto self = weak.lock();
    if (!self) return;
    auto monitor = self->engineMonitor();
    platform::Dictionary properties;
    platform::Error error;
    auto db = self->database();
    // Nullopt both when there is no database and when the read fails; with no database the error
    // stays blank and the report carries a null context.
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
        // Only string, double and int64 values are returned; values of other types are dropped
        // without a report.
        if (value.isString()) {
          properties[attribute->name()] = *value.stringValue();
        } else if (value.isDouble()) {
          properties[attribute->name()] = value.doubleValue();
        } else if (value.isInt64()) {
          properties[attribute->name()] = value.int64Value();
        }
      }
    }
    // The callback always runs, with an empty dictionary after a failed read.
    self->answer([callback, properties = std::move(properties)] { callback(properties); });
  });
}

// Answers with a fixed constant without going to the worker queue; the origin is only checked for
// emptiness.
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
  return context_.userProperties->hasUserPropertyUserIDOnWorkerQueue();
}

// ---------------------------------------------------------------------------
// Ad decisions

std::optional<bool> GWLMeasurementOperations::shouldDisableAdPersonalization() {
  // Precedence: the saved allow flag, then the current consent setting, then the Info.plist flag,
  // then the default consent, else nullopt. The first source that decides wins.
  if (auto settings = persistedConfig()) {
    if (auto allowed = settings->allowPersonalizedAds()) {
      // Saved false or 0 disables personalization; true or any nonzero number enables it.
      if (auto flag = allowed->boolValue()) return !*flag;
      if (auto number = allowed->numberValue()) return *number == 0;
    }
  }
  // The consent settings are dereferenced without a check here; only a current setting that names
  // ad personalization is consulted, and a nullopt answer falls through.
  if (auto current = context_.consentSettings->consentSettings();
      current && current->count(kGWLConsentTypeAdPersonalization)) {
    if (auto granted = context_.consentSettings->adPersonalization()) return !*granted;
  }
  if (auto env = environment()) {
    // A present flag of any type ends the search: bool or number decides, and any other type
    // returns false without reading the default consent.
    if (const platform::Object* flag =
            env->objectForInfoDictionaryKey(kGWLDefaultAllowAdPersonalizationSignalsInfoKey)) {
      if (flag->isBool() || flag->isNumber()) {
        // Atomic store, set true whenever a usable plist flag is read.
        foundAdPersonalizationPlistFlag_.store(true);
        // A number counts as allowing when nonzero: 0 gives allow false, so personalization is
        // disabled.
        const bool allow = flag->isBool() ? *flag->boolValue() : flag->numberValue().value_or(0) != 0;
        return !allow;
      }
      return false;
    }
  }
  if (auto defaults = context_.consentSettings->defaultSettings()) {
    auto found = defaults->find(kGWLConsentTypeAdPersonalization);
    if (found != defaults->end() && found->second.stringValue()) {
      std::string value = *found->second.stringValue();
      // ASCII lower-casing makes differently cased spellings compare alike; a value matching
      // neither status falls through to nullopt.
      for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (value == kGWLConsentStatusDenied) return true;
      if (value == kGWLConsentStatusGranted) return false;
    }
  }
  return std::nullopt;
}

// Only a bool or number flag can refuse registration; an absent flag or one of another type allows
// it.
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
  context_.userProperties->setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
}

// ---------------------------------------------------------------------------
// Session ID, user data, purchases

void GWLMeasurementOperations::sessionIDWithCompletion(SessionIDCompletion completion) {
  // Without a completion nothing is posted.
  if (!completion) return;
  post("GWLMeasurement:3450", [weak = weak_from_this(), completion = std::move(completion)]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    // Each failure answers with session ID 0 and an error with the session ID code and one of the
    // descriptions above.
    auto fail = [&completion](const char* description) {
      completion(0, gwl_errorWithCode(kGWLSessionIDErrorCode, description));
    };
    auto self = weak.lock();
    // The completion is owned by the block, so it is still called, with an error, after the
    // operations are gone.
    if (!self) return fail(kAnalyticsDeallocated);
    if (!self->isEnabled()) return fail(kAnalyticsDisabled);
    if (self->isSessionExpired()) return fail(kSessionExpired);
    auto db = self->database();
    // No database is answered as session ID not found.
    auto stored = db ? db->userAttributeWithName(kSessionIDProperty) : nullptr;
    if (!stored) return fail(kSessionIDNotFound);
    // The stored value is read as int64, on the worker thread rather than through answer.
    completion(stored->value().int64Value(), std::nullopt);
  });
}

void GWLMeasurementOperations::setUserData(const platform::Dictionary& userData) {
  // Held weakly: the user data is dropped if the operations are gone.
  post("GWLMeasurement:3457", [weak = weak_from_this(), userData]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    if (auto self = weak.lock()) self->setUserDataOnWorkerQueue(userData);
  });
}

void GWLMeasurementOperations::setUserDataOnWorkerQueue(const platform::Dictionary& userData) {
  GWLCheckOnWorkerQueue(scheduler().get(), kSetUserDataMethod);
  // Without on-device hooks the call does nothing.
  if (context_.onDevice) context_.onDevice->initiateODM1ProtocolWithUserData(userData);
}

void GWLMeasurementOperations::filterPurchaseTransactions(const std::vector<platform::PaymentTransaction>& transactions,
                                                          PurchasesCallback callback) {
  // Runs the whole filter even without a callback, so fingerprints are still recorded.
  post("GWLMeasurement:3935", [weak = weak_from_this(), transactions, callback]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    auto self = weak.lock();
    if (!self) return;
    auto monitor = self->engineMonitor();
    auto db = self->database();
    std::vector<platform::PaymentTransaction> passing;
    for (const auto& transaction : transactions) {
      // Transactions in any other state are dropped without a report.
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
      // Nullopt means no database or a failed insert; true means the fingerprint is new and now
      // stored; false means it was stored before. Two copies of one purchase in a batch give true,
      // then false.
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
    // The surviving transactions reach the callback in their input order.
    if (callback) self->answer([callback, passing = std::move(passing)] { callback(passing); });
  });
}
