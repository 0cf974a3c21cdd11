// The event write stage: the handling steps of every event, the conditional
// user properties, the blocklist, and the one exclusive transaction that
// stores an event with its daily counters, its aggregates row and its
// metadata bundle.
#include "analytics/measurement/write/GWLEventWriter.h"

#include <array>
#include <limits>
#include <utility>

#include "analytics/foundation/config/GWLConditionalUserPropertyControlling.h"
#include "analytics/foundation/config/GWLEventEditingRuntime.h"
#include "analytics/foundation/config/GWLOnDeviceMeasurementHooks.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLPurchaseHooks.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDailyCounts.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/storage/GWLEventAggregates.h"
#include "analytics/foundation/values/GWLAnalyticsNames.h"
#include "analytics/foundation/values/GWLErrorEvents.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLLogTexts.h"
#include "analytics/foundation/values/GWLNameTables.h"
#include "analytics/foundation/values/GWLRealtimeEventLimits.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/measurement/state/GWLPreviousFirstOpenCount.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/state/GWLConsentStamping.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "analytics/measurement/state/GWLUploadScheduling.h"
#include "analytics/measurement/user_properties/GWLUserProperties.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/GWLPBOnDeviceMeasurementInfo.h"
#include "analytics/wire/GWLPBOnDeviceMeasurementValue.h"
#include "analytics/wire/GWLPBUserAttribute.h"
#include "platform/dispatch/Clock.h"
#include "platform/env/AppEnvironment.h"
#include "platform/text/BooleanText.h"

namespace {

using Report = GWLAnalyticsReport;

// ---- handling ----
constexpr Report kDisabledReport{kGWLLevelDebug, 23049, "Analytics is disabled. Event not logged"};
constexpr Report kNotSafelistedReport{kGWLLevelWarning, 23174,
                                      "Event dropped. Reason: not in allowlist. Event name, origin"};
constexpr Report kExtendSessionReservedReport{
    kGWLLevelWarning, 23179,
    "extend_session is a reserved parameter. To extend or start a session in the background, set an event "
    "parameter {@'extend_session': @1}"};
constexpr Report kSubscriptionIDNotSavedReport{kGWLLevelErrorSilent, 23181,
                                               "Failed to save subscription ID. Product ID, error"};
constexpr Report kDuplicateSubscriptionReport{
    kGWLLevelWarningSampled, 23182, "Event dropped. Reason: Subscription purchase is a duplicate. Product ID"};
constexpr Report kSubscriptionCleanUpFailedReport{kGWLLevelWarningSilent, 23183,
                                                  "Failed to delete older subscription records. Error"};
constexpr Report kSubscriptionsDeletedReport{kGWLLevelWarningSilent, 23184,
                                             "Deleted older subscription records beyond limit"};
constexpr Report kRolloutsNotStringReport{kGWLLevelErrorSilent, 23190,
                                          "Unable to process corvane feature rollouts, value is not a string."};
constexpr Report kDuplicateRolloutsReport{kGWLLevelVerbose, 23191,
                                          "Feature rollouts value is a duplicate, dropping event"};
constexpr Report kEditingFailedReport{kGWLLevelErrorSampled, 23223, "Event editing failed. Event name"};
// ---- writing ----
constexpr Report kConditionalPropertiesFailedReport{
    kGWLLevelWarningSampled, 23050, "Unable to process conditional user property. Event name, origin"};
constexpr Report kLoggingEventReport{kGWLLevelDebug, 23051, "Logging event: origin, name, params"};
constexpr Report kBlocklistedReport{kGWLLevelWarningSilent, 23052, "Rejected event. Event name"};
constexpr Report kLifetimeValueFailedReport{
    kGWLLevelErrorSampled, 23053, "Cannot record lifetime value of event. Name, currency code, transaction value"};
constexpr Report kDailyCountsReadFailedReport{kGWLLevelErrorSampled, 23054,
                                              "Data loss. Unable to query daily event counts. Error"};
constexpr Report kTooManyEventsReport{kGWLLevelErrorSampled, 23055, "Data loss. Too many events logged. Name, limit"};
constexpr Report kTooManyErrorEventsReport{kGWLLevelErrorSampled, 23056,
                                           "Too many error events logged. Error code, limit"};
constexpr Report kTooManyPublicEventsReport{kGWLLevelErrorSampled, 23057,
                                            "Data loss. Too many public events logged. Name, limit"};
constexpr Report kNoLongerRealtimeReport{
    kGWLLevelWarningSampled, 23060,
    "Too many real-time events. Event is no longer real-time. Event name, parameters"};
constexpr Report kDailyCountsWriteFailedReport{kGWLLevelErrorSampled, 23061,
                                               "Data loss. Unable to update daily event counts. Name, error"};
constexpr Report kAggregatesReadFailedReport{kGWLLevelErrorSampled, 23063, "Cannot query event aggregates. Name, error"};
constexpr Report kEventCountFailedReport{kGWLLevelErrorSampled, 23064, "Cannot query event count. Error"};
constexpr Report kEventNameLimitReport{kGWLLevelErrorSampled, 23065,
                                       "Cannot set event. Reached limit on set events. Name"};
constexpr Report kAggregatesWriteFailedReport{kGWLLevelErrorSampled, 23066,
                                              "Data loss. Cannot record event aggregates. Error"};
constexpr Report kUserPropertiesFailedReport{kGWLLevelErrorSampled, 23067,
                                             "Data loss. Cannot query user properties. Error"};
constexpr Report kMetadataFailedReport{kGWLLevelErrorSampled, 23068, "Data loss. Cannot record event metadata. Error"};
constexpr Report kStorageLimitFailedReport{kGWLLevelErrorSampled, 23069,
                                           "Data loss. Unable to check raw event storage limit. Error"};
constexpr Report kTooManyStoredReport{kGWLLevelWarningSampled, 23070,
                                      "Data loss. Too many events stored on disk. Deleted count"};
constexpr Report kRawEventFailedReport{kGWLLevelErrorSampled, 23071, "Data loss. Cannot record raw event. Error"};
constexpr Report kEventLoggedReport{kGWLLevelDebug, 23072, "Event logged. Event name, event params"};
constexpr Report kDebugRealtimeReport{
    kGWLLevelDebug, 23073, "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters"};
// ---- on-device values ----
constexpr Report kODMValueFailedReport{kGWLLevelWarningSampled, 23287, "Failed to query ODM value. Error"};
constexpr Report kODMSessionValueFailedReport{kGWLLevelWarningSampled, 23288,
                                              "Failed to query ODM session value. Error"};
constexpr Report kODM2ValueFailedReport{kGWLLevelWarningSampled, 23291, "Failed to query ODM value. Error"};
constexpr Report kODMGroupIDFailedReport{kGWLLevelWarningSampled, 23302, "Failed to query ODM group ID. Error"};

// Drops of the daily limits repeat their message once per this many events.
constexpr int64_t kLimitMessageInterval = 1000;

// Names with a meaning here.
constexpr const char* kSafelistedParameter = "ha_safelisted";
constexpr const char* kExtendSessionParameter = "extend_session";
constexpr const char* kSubscriptionIDParameter = "_did";
constexpr const char* kProductIDParameter = "product_id";
constexpr const char* kFeatureRolloutsParameter = "_ffr";
constexpr const char* kSessionIDParameter = kGWLSessionIDProperty;
constexpr const char* kSessionNumberParameter = kGWLSessionNumberProperty;
constexpr const char* kCurrencyParameter = "currency";
constexpr const char* kValueParameter = "value";
constexpr const char* kRolloutSessionStartEventName = "_ssr";
constexpr const char* kAppExceptionEventName = "_ae";
constexpr const char* kSessionStartEventName = kGWLSessionStartEventName;
constexpr const char* kFirstOpenEventName = kGWLFirstOpenEventName;
constexpr const char* kConsentedFirstOpenEventName = kGWLConsentedFirstOpenEventName;
constexpr const char* kCampaignEventName = "_cmp";
constexpr const char* kCampaignDefaultsExcludedPrefix = "vrt_";
constexpr const char* kUserIDProperty = kGWLUserIDProperty;
constexpr const char* kNPAProperty = kGWLNonPersonalizedAdsProperty;
constexpr const char* kPlatformName = "ios";

// The stored on-device values and where each goes in the info message.
constexpr const char* kODM1Value = "odm1_value";
constexpr const char* kODM1SessionValue = "odm1_session_value";
constexpr const char* kODM2Value = "odm2_value";
constexpr const char* kODM1GroupID = "odm1_group_id";

// Worker methods' names for the background-thread check.
constexpr const char* kHandleEventMethod = "handleEventOnWorkerQueue:";
constexpr const char* kWriteEventMethod = "writeEventOnWorkerQueue:";
constexpr const char* kWriteSessionStartMethod = "writeSessionStartEventOnWorkerQueue:";

// A parameter's value, or null.
const GWLValue* parameter(const GWLEvent& event, const char* name) {
  auto found = event.parameters().find(name);
  return found == event.parameters().end() ? nullptr : &found->second;
}

// A parameter for a log line: its text, or nothing.
GWLLogContext parameterContext(const GWLEvent& event, const char* name) {
  const GWLValue* value = parameter(event, name);
  return value ? GWLLogContext(value->description()) : GWLLogContext();
}

// The effective count of an event: 1 plus its array elements, within int32.
int32_t effectiveEventCount(const GWLEvent& event) {
  // For example, an event with three array elements counts as 4. A count at or above the int32
  // maximum is clamped to that maximum, so adding 1 cannot overflow the int32 result.
  const size_t elements = GWLArrayParameterElementCount(&event);
  constexpr auto kMax = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  return elements >= kMax ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(elements + 1);
}

}  // namespace

// A snapshot of everything one metadata bundle is built from. The writer compares a fresh snapshot
// with the one behind the kept bundle, and reuses the kept encoded bytes when the two match.
struct GWLEventWriter::MetadataInputs {
  // The stored user properties (immutable objects, so the same objects are
  // the same properties) and the stored "_npa" when it is not among them.
  std::vector<std::shared_ptr<GWLUserAttribute>> attributes;
  std::shared_ptr<GWLUserAttribute> storedNPA;
  bool hasUserID = false;
  // The device facts, with the shared app environment's change count they
  // were read under (the system version and language are its own).
  std::string osVersion;
  std::string deviceModel;
  std::optional<std::string> language;
  int32_t timeZoneOffsetMinutes = 0;
  uint64_t environmentChanges = 0;
  // The identity and consent as the stamping read them; none with
  // `stampedAfresh` when the stamping does not read ahead (the metadata is
  // stamped as it is made, and so never kept).
  std::shared_ptr<const GWLRawEventStampReading> stamp;
  bool stampedAfresh = false;
  // The stored on-device values as the hooks made them, each with its
  // encoding (which the comparison goes by), and the linkage flags; read
  // only for the whole metadata.
  struct OnDeviceValue {
    std::shared_ptr<GWLPBOnDeviceMeasurementValue> value;
    std::vector<uint8_t> bytes;
  };
  bool withOnDevice = false;
  std::array<OnDeviceValue, 4> onDeviceValues;
  int32_t linkage = 0;

  // Attributes compare as vectors of shared_ptr, which compares pointer identity and not contents.
  // The kept bundle therefore survives only while the database hands back the very same attribute
  // objects. environmentChanges is not compared; the OS version and language it guards are
  // compared directly.
  bool sameAs(const MetadataInputs& other) const {
    // A snapshot whose stamp was written while the bundle was being made carries nothing to
    // compare, so it matches nothing and forces a rebuild.
    if (stampedAfresh || other.stampedAfresh) return false;
    if ((stamp == nullptr) != (other.stamp == nullptr) || (stamp && !stamp->sameAs(*other.stamp))) return false;
    if (attributes != other.attributes || storedNPA != other.storedNPA || hasUserID != other.hasUserID) return false;
    if (osVersion != other.osVersion || deviceModel != other.deviceModel || language != other.language ||
        timeZoneOffsetMinutes != other.timeZoneOffsetMinutes) {
      return false;
    }
    if (withOnDevice != other.withOnDevice || linkage != other.linkage) return false;
    for (size_t i = 0; i < onDeviceValues.size(); ++i) {
      // On-device values compare by presence and by encoded bytes. Two separately made value
      // objects with the same encoding count as equal.
      if ((onDeviceValues[i].value == nullptr) != (other.onDeviceValues[i].value == nullptr) ||
          onDeviceValues[i].bytes != other.onDeviceValues[i].bytes) {
        return false;
      }
    }
    return true;
  }
};

// The last bundle made by an event write: its encoded bytes, its resettable device ID, and the
// inputs it came from. It is held in keptMetadata_ and replaced whenever the inputs differ.
struct GWLEventWriter::KeptMetadata {
  MetadataInputs inputs;
  std::vector<uint8_t> bytes;
  std::optional<std::string> advertisingID;
};

// The destructor is defined here, where KeptMetadata is a complete type. The unique_ptr that owns
// the kept metadata needs the complete type to destroy it.
GWLEventWriter::~GWLEventWriter() = default;

namespace {

// The stored on-device values and where each goes in the info message, in
// the order they are read.
struct StoredOnDeviceValue {
  // The key the database is asked for this value.
  const char* name;
  // The report to give when the database read fails with an error set.
  const GWLAnalyticsReport* failure;
  // The member of the info message that receives the value. makeMetadata calls it through this
  // pointer-to-member.
  void (GWLPBOnDeviceMeasurementInfo::*set)(const GWLPBOnDeviceMeasurementValue&);
};
// The order matters: index i here, MetadataInputs::onDeviceValues[i] and
// storedOnDeviceValueName(i) all name the same value. The four entries fill the four-slot array
// exactly.
constexpr StoredOnDeviceValue kStoredOnDeviceValues[] = {
    {kODM1Value, &kODMValueFailedReport, &GWLPBOnDeviceMeasurementInfo::setOdm1Value},
    {kODM1SessionValue, &kODMSessionValueFailedReport, &GWLPBOnDeviceMeasurementInfo::setOdm1SessionValue},
    {kODM2Value, &kODM2ValueFailedReport, &GWLPBOnDeviceMeasurementInfo::setOdm2Value},
    {kODM1GroupID, &kODMGroupIDFailedReport, &GWLPBOnDeviceMeasurementInfo::setOdm1GroupId},
};

// The names above as the database is asked for them (with every event's
// metadata), made once.
const std::string& storedOnDeviceValueName(size_t index) {
  // A function-local static is initialised once, even across threads. The strings are built once
  // so that each metadata read does not construct them again from the char pointers.
  static const auto* const names = [] {
    auto* made = new std::array<std::string, std::size(kStoredOnDeviceValues)>();  // lives until exit
    for (size_t i = 0; i < made->size(); ++i) (*made)[i] = kStoredOnDeviceValues[i].name;
    return made;
  }();
  return (*names)[index];
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries

void GWLEventWriter::handleInternalEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event, const Consent& consent) {
  // Non-error events receive the persisted default event parameters before the full handling runs.
  // The listeners are then called with the event whatever the handling did with it, including when
  // it was dropped.
  GWLAssertOnWorkerQueue(context_.scheduler.get(), "handleInternalEventOnWorkerQueue");
  if (!event) return;
  if (!GWLIsErrorEvent(*event)) {
    // Empty parameters are passed in, so the result holds only the stored defaults, or nothing
    // when none are stored.
    std::optional<GWLRawParameters> defaults =
        GWLParametersWithAddedDefaultEventParameters(context_.settings.get(), GWLRawParameters{});
    if (defaults && !defaults->empty()) {
      if (event->name() == kCampaignEventName) {
        // For example, the defaults vrt_a and page leave a "_cmp" event with only page.
        std::erase_if(*defaults, [](const auto& entry) { return entry.first.starts_with(kCampaignDefaultsExcludedPrefix); });
      }
      event->applyParameters(*defaults, true);
    }
  }
  handleEventOnWorkerQueue(event, consent);
  if (context_.eventListeners) context_.eventListeners(event);
}

// Hands storeWithEvent to the first event transaction that writeFilteredEventOnWorkerQueue begins
// during this handling, and reports whether that transaction committed. If the event is dropped
// before any transaction (disabled, not safelisted, duplicate, blocklisted or no database), the
// callback is still pending afterwards and runs on its own here.
bool GWLEventWriter::handleInternalEventWithStoreOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                               const std::function<bool()>& storeWithEvent,
                                                               const Consent& consent) {
  GWLAssertOnWorkerQueue(context_.scheduler.get(), "handleInternalEventWithStoreOnWorkerQueue");
  // The first event transaction of this handling takes it: the event's own
  // (an event's handling writes no other event before it).
  storeWithNextEvent_ = storeWithEvent;
  // Cleared first, so an answer left over from an earlier call cannot be returned.
  storedWithEvent_.reset();
  handleInternalEventOnWorkerQueue(event, consent);
  // The callback was never taken, so it runs outside any event transaction and its own answer is
  // returned.
  if (std::function<bool()> left = std::exchange(storeWithNextEvent_, nullptr)) return left();
  // False when no transaction recorded an answer.
  return std::exchange(storedWithEvent_, std::nullopt).value_or(false);
}

void GWLEventWriter::handleEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& given, const Consent& consent) {
  handleEvent(given, consent, /*switchPassed=*/false);
}

void GWLEventWriter::handleHeldEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& given, const Consent& consent) {
  handleEvent(given, consent, /*switchPassed=*/true);
}

// Runs the handling steps in order. Each step may drop the event, replace it, or write extra
// events before it. switchPassed lets events that were held through a reset skip the enabled
// check, since they passed it when they arrived.
void GWLEventWriter::handleEvent(const std::shared_ptr<GWLEvent>& given, const Consent& consent, bool switchPassed) {
  GWLCheckOnWorkerQueue(context_.scheduler.get(), kHandleEventMethod);
  // While the engine's start waits for its database, every event is lost: counted for its report.
  if (countingEventsWithoutDatabase_ && context_.state->isEnabled() && !context_.state->database()) {
    ++eventsWithoutDatabase_;
  }
  if (!given) return;
  // 1. The collection switch (which an event that waited for a reset's wipe passed when it came).
  if (!switchPassed && !context_.state->isEnabled()) {
    report(kDisabledReport);
    return;
  }
  // 2. The safelist.
  std::shared_ptr<GWLEvent> event = eventAfterSafelistingEvent(given);
  if (!event) return;
  // 3. Background sessions.
  processSessionFromEvent(*event, consent);
  // 4. Subscription purchases reported twice.
  if (GWLIsSubscriptionEvent(*event) && !dedupeSubscriptionEvent(*event)) return;
  // 5. Rollout session starts reported twice.
  if (shouldDropDuplicatedSessionStartWithRolloutEvent(*event)) return;
  // 6. App exceptions carry the rollouts.
  event = appExceptionEventWithCorvaneFeatureRollouts(event);
  // 7. Session starts.
  if (event->name() == kSessionStartEventName) writeSessionStartEventOnWorkerQueue(event, consent);
  // 8. Event editing.
  auto editing = eventEditingRuntime();
  // With no editing program, the event is written as handled and the uploads are asked to
  // reschedule.
  if (!editing) {
    writeEventOnWorkerQueue(event, consent);
    if (context_.uploads) context_.uploads->updateSchedule();
    return;
  }
  GWLEventEditingOutcome outcome = GWLEditEvent(*editing, event, context_.state->config()->valueLimits());
  if (!outcome.succeeded) {
    // The event is kept as it came; nothing it would have created is.
    writeEventOnWorkerQueue(event, consent);
    report(kEditingFailedReport, GWLEventNameForLog(event->name()));
    return;
  }
  // The edited event goes first, then each event the editing created, in the order the outcome
  // lists them.
  writeEventOnWorkerQueue(outcome.event, consent);
  for (const auto& created : outcome.createdEvents) writeEventOnWorkerQueue(created, consent);
  if (context_.uploads) context_.uploads->updateSchedule();
}

// ---------------------------------------------------------------------------
// The handling steps

std::shared_ptr<GWLEvent> GWLEventWriter::eventAfterSafelistingEvent(const std::shared_ptr<GWLEvent>& event) {
  // An empty safelist lets every event through unchanged.
  if (context_.safelist.empty()) return event;
  if (!context_.safelist.contains(event->name())) {
    report(kNotSafelistedReport, GWLEventNameForLog(event->name()), event->origin());
    return nullptr;
  }
  // The marker is set to 1, overwriting any value the event already carried under that name.
  GWLRawParameters parameters = GWLRawParametersFromParameters(event->parameters());
  parameters.insert_or_assign(kSafelistedParameter, GWLValue::initWithInt64(1));
  return event->copyWithParameters(parameters);
}

void GWLEventWriter::countEventsWithoutDatabase() { countingEventsWithoutDatabase_ = true; }

// Returns the count of the window now ending and resets it to zero, so the next window starts from
// nothing.
int64_t GWLEventWriter::endCountingEventsWithoutDatabase() {
  countingEventsWithoutDatabase_ = false;
  return std::exchange(eventsWithoutDatabase_, 0);
}

// Runs only while the app is not active. An "extend_session" value other than the integer 1 is
// reported but does not drop the event. With the integer 1, an expired session starts anew (its
// "_s" event is handled in full first), and a live session is extended.
void GWLEventWriter::processSessionFromEvent(const GWLEvent& event, const Consent& consent) {
  if (GWLIsAppActive()) return;
  const auto& sessions = context_.sessions;
  if (const GWLValue* extend = parameter(event, kExtendSessionParameter)) {
    if (!extend->isInt64() || extend->int64Value() != 1) {
      report(kExtendSessionReservedReport);
    } else if (sessions && sessions->isSessionExpired()) {
      // The sessions make the new session's "_s"; it is written here, as every internal event is.
      if (auto started = sessions->startSessionIfDue(event.timestamp(), true)) {
        handleInternalEventOnWorkerQueue(started, consent);
      }
    } else if (sessions) {
      sessions->extendSession();
    }
  }
  // Checked after the branch above. A background event that leaves the session expired, for
  // example one with no "extend_session", removes the session user properties.
  if (sessions && sessions->isSessionExpired()) sessions->removeSessionUserPropertiesOnWorkerQueue();
}

// Returns false only when the database confirms the subscription ID was already stored. A missing
// or non-integer ID, no database, or a failed insert all keep the event; a failed insert is
// reported.
bool GWLEventWriter::dedupeSubscriptionEvent(const GWLEvent& event) {
  const GWLValue* subscriptionID = parameter(event, kSubscriptionIDParameter);
  if (!subscriptionID || !subscriptionID->isInt64()) return true;
  auto db = context_.state->database();
  if (!db) return true;
  platform::Error error;
  // The ID is stored as decimal text, so 42 is stored as "42".
  std::optional<bool> inserted = db->insertIfNotDuplicateSubscriptionID(std::to_string(subscriptionID->int64Value()),
                                                                         &error);
  if (!inserted) {
    report(kSubscriptionIDNotSavedReport, parameterContext(event, kProductIDParameter), error);
  } else if (!*inserted) {
    report(kDuplicateSubscriptionReport, parameterContext(event, kProductIDParameter));
    return false;
  }
  // Keeping the table small is housekeeping: when it fails the purchase is
  // still reported.
  platform::Error cleanUpError;
  std::optional<int64_t> deleted = db->deleteSubscriptionsOverLimit(&cleanUpError);
  if (!deleted) {
    report(kSubscriptionCleanUpFailedReport, cleanUpError);
  } else if (*deleted > 0) {
    report(kSubscriptionsDeletedReport, *deleted);
  }
  return true;
}

// Drops a "_ssr" event whose rollouts match the stored ones. For example, stored "a" with
// parameter "a" drops the event, while parameter "b" keeps it and stores "b". With nothing stored,
// a missing or empty parameter drops the event. A non-string parameter keeps the event, is
// reported, and clears what is stored.
bool GWLEventWriter::shouldDropDuplicatedSessionStartWithRolloutEvent(const GWLEvent& event) {
  const auto& settings = context_.settings;
  if (event.name() != kRolloutSessionStartEventName || !settings) return false;
  const std::optional<std::string> stored = settings->corvaneFeatureRollouts();
  const GWLValue* rollouts = parameter(event, kFeatureRolloutsParameter);
  const std::string* text = rollouts ? rollouts->stringValue() : nullptr;
  // With stored "a" and no "_ffr" parameter, text is null, so the event is kept and the stored
  // value is cleared below.
  const bool drop = stored && !stored->empty() ? text && *text == *stored : !rollouts || (text && text->empty());
  if (drop) {
    report(kDuplicateRolloutsReport);
    return true;
  }
  if (text && !text->empty()) {
    settings->setCorvaneFeatureRollouts(*text);
  } else {
    if (rollouts && !text) report(kRolloutsNotStringReport);
    settings->setCorvaneFeatureRollouts(std::nullopt);
  }
  return false;
}

std::shared_ptr<GWLEvent> GWLEventWriter::appExceptionEventWithCorvaneFeatureRollouts(
    const std::shared_ptr<GWLEvent>& event) {
  // The stored rollouts are written into the event in place, replacing any "_ffr" it carried. The
  // same event pointer is returned.
  if (event->name() != kAppExceptionEventName || !context_.settings) return event;
  const std::optional<std::string> stored = context_.settings->corvaneFeatureRollouts();
  if (!stored || stored->empty()) return event;
  // When no string value can be made, the event goes on unchanged.
  if (auto value = GWLValue::initWithString(*stored)) event->parameters().insert_or_assign(kFeatureRolloutsParameter, *value);
  return event;
}

void GWLEventWriter::writeSessionStartEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                         const Consent& consent) {
  // Runs before the session start is written. It backfills the session ID only when the event
  // carries both the ID and the number.
  GWLCheckOnWorkerQueue(context_.scheduler.get(), kWriteSessionStartMethod);
  const GWLValue* sessionID = parameter(*event, kSessionIDParameter);
  const GWLValue* sessionNumber = parameter(*event, kSessionNumberParameter);
  if (sessionID && sessionNumber) {
    if (context_.sessions) context_.sessions->backfillSessionID(*sessionID, *sessionNumber);
  }
  const std::optional<std::string> rollouts =
      context_.settings ? context_.settings->corvaneFeatureRollouts() : std::nullopt;
  auto config = context_.state->config();
  if (rollouts && !rollouts->empty()) {
    GWLRawParameters parameters;
    if (auto value = GWLValue::initWithString(*rollouts)) parameters.emplace(kFeatureRolloutsParameter, *value);
    // The "_ssr" event is stamped with the current clock, not the session start's timestamp. It
    // goes straight to writeEventOnWorkerQueue, so none of the handling steps, its own duplicate
    // check included, apply to it.
    auto rolloutStart = GWLEvent::initWithOrigin(kGWLOriginAuto, false, kRolloutSessionStartEventName, now(), 0,
                                                 parameters, config->valueLimits());
    if (rolloutStart) writeEventOnWorkerQueue(rolloutStart, consent);
  }
  if (config->PSMSessionStartEnabled()) {
    // Starts the on-device session protocol at the session start event's own timestamp.
    context_.onDevice->initiateODMSessionStartProtocolWithTimestamp(event->timestamp());
  }
}

// ---------------------------------------------------------------------------
// Writing

void GWLEventWriter::writeEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event, const Consent& consent) {
  // Writes in this order: the events of the conditional properties the event ended, then the
  // event, then the events it triggered. Each one goes through writeFilteredEventOnWorkerQueue
  // under the same consent.
  GWLCheckOnWorkerQueue(context_.scheduler.get(), kWriteEventMethod);
  if (!event) return;
  // The level is checked first so that the parameter description is built only when the line will
  // be reported.
  if (context_.monitor->wouldReport(kLoggingEventReport.level)) {
    GWLLogReport(*context_.monitor, kLoggingEventReport, event->origin(), GWLEventNameForLog(event->name()),
                 GWLDescriptionForLog(event->parameters()));
  }
  // The conditional user properties advance in the database the event goes
  // to, at this stage's clock; with no database there is nothing to advance.
  const auto& controller = context_.conditionalProperties;
  GWLConditionalUserPropertyControlling::Events ended;
  // Starts as an empty set, so that with no controller there is no failure report and no extra
  // event. A controller with no database yields none, which is reported below while the event
  // itself is still written.
  std::optional<GWLConditionalUserPropertyControlling::Events> triggered =
      GWLConditionalUserPropertyControlling::Events{};
  if (controller) {
    const auto database = context_.state->database();
    // The controller is given a callable rather than a fixed time, so it reads this writer's clock
    // when it needs the time.
    triggered = database ? controller->processEventHandingBackEndedEventsOnWorkerQueue(
                               event, ended, *database, [this] { return now(); })
                         : std::nullopt;
  }
  // The events of the properties the event's processing ended (timed out,
  // expired) go first, under the event's consent.
  for (const auto& endedEvent : ended) {
    // Null entries are skipped.
    if (endedEvent) writeFilteredEventOnWorkerQueue(endedEvent, consent);
  }
  if (!triggered) report(kConditionalPropertiesFailedReport, GWLEventNameForLog(event->name()), event->origin());
  writeFilteredEventOnWorkerQueue(event, consent);
  if (!triggered) return;
  for (const auto& next : *triggered) {
    if (next) writeFilteredEventOnWorkerQueue(next, consent);
  }
}

// Applies the blocklist, then stores the event in a single database transaction together with its
// daily counters, its aggregates row, its metadata and the pending store callback.
void GWLEventWriter::writeFilteredEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event, const Consent& consent) {
  GWLAssertOnWorkerQueue(context_.scheduler.get(), "writeFilteredEventOnWorkerQueue");
  if (!event) return;
  auto config = context_.state->config();
  // 1. The blocklist.
  if (config->isEventBlocklisted(event->name())) {
    report(kBlocklistedReport, GWLEventNameForLog(event->name()));
    // Error events never raise the blocked-event error, which keeps an error event from producing
    // another. The error is also not raised when blocklistInternal or blocklistPublic is set.
    if (!config->blocklistInternal() && !config->blocklistPublic() && !GWLIsErrorEvent(*event)) {
      GWLLogErrorEventWithName(kGWLEventErrorEventIsBlocked, event->name(), kGWLEventNameErrorLimit, std::nullopt);
    }
    return;
  }
  // 2. Fresh identifiers for the metadata: the one refresh of the event.
  updateIdentifiers();
  // 3. Conversions by name.
  if (GWLIsDefaultConversionEventName(event->name())) event->setConversion(true);
  // 4. Counters, aggregates, metadata and the raw event together. Every
  // "Data loss" line of an event that is not stored names it.
  auto db = context_.state->database();
  // The store callback is left pending here, so handleInternalEventWithStoreOnWorkerQueue runs it
  // by itself.
  if (!db) {
    report(kRawEventFailedReport, std::string("No database"), GWLEventNameForLog(event->name()));
    return;
  }
  // exchange clears the member, so only the first transaction to reach this point runs the
  // callback. Later writes in the same handling, whether ended, triggered or created events, find
  // nothing.
  std::function<bool()> storeFirst = std::exchange(storeWithNextEvent_, nullptr);
  // Runs inside the transaction. Every false return comes after its own report, except a failed
  // store callback. The daily counts are written back even when the limits drop the event, and
  // true is then returned so those counts are committed with no raw event.
  const auto write = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    if (storeFirst && !storeFirst()) return false;
    if (!updateLifetimeValueWithEvent(*event)) return false;
    const bool isPublicEvent = GWLIsPublicName(event->name());
    platform::Error error;
    std::optional<GWLDailyCounts> counts = db->dailyCounts(&error);
    if (!counts) {
      report(kDailyCountsReadFailedReport, error, GWLEventNameForLog(event->name()));
      return false;
    }
    // The realtime decision is made even for an event that will not be kept, because it may
    // rewrite the event's realtime and debug flags.
    const bool keep = shouldProcessEvent(*event, *counts, isPublicEvent, db.get(), *config);
    const bool realtime = isRealtimeEvent(*event, *counts, *config);
    platform::Error writeError;
    if (!db->updateDailyCounts(*counts, &writeError)) {
      report(kDailyCountsWriteFailedReport, GWLEventNameForLog(event->name()), writeError);
      return false;
    }
    if (!keep) return true;
    return writeEvent(event, isPublicEvent, realtime, *db, *config, consent);
  };
  // The block's answer; none when the transaction could not begin. A block
  // that said no has reported why; a transaction that did not begin, or did
  // not commit what the block wrote (a full disk), lost the event: said here.
  std::optional<bool> answer;
  platform::Error transactionError;
  const bool committed = db->performTransaction(
      [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) { return *(answer = write()); }, &transactionError);
  // Records the transaction's commit for the store callback, including when the limits dropped the
  // event itself.
  if (storeFirst) storedWithEvent_ = committed;
  if (committed) return;
  // No answer means the transaction never began. True but not committed means the writes were
  // lost. False means the block already reported why, so nothing is reported here.
  if (!answer || *answer) report(kRawEventFailedReport, transactionError, GWLEventNameForLog(event->name()));
}

// Non-purchase events pass. A purchase event whose lifetime value cannot be recorded, including
// when there is no database, is reported and fails the whole write, so the event is not stored.
bool GWLEventWriter::updateLifetimeValueWithEvent(const GWLEvent& event) {
  const auto& purchases = context_.purchases;
  if (!purchases->isPurchaseEvent(event)) return true;
  auto db = context_.state->database();
  if (db && purchases->recordLifetimeValueToDatabase(*db, event)) return true;
  GWLLogReport(*context_.monitor, kLifetimeValueFailedReport, GWLEventNameForLog(event.name()),
               parameterContext(event, kCurrencyParameter), parameterContext(event, kValueParameter));
  return false;
}

// A convenience overload that reads the database and config from the state. With no database, the
// counts' own day is taken as today, so no day reset happens.
bool GWLEventWriter::shouldProcessEvent(const GWLEvent& event, GWLDailyCounts& dailyCounts, bool isPublicEvent) {
  return shouldProcessEvent(event, dailyCounts, isPublicEvent, context_.state->database().get(),
                            *context_.state->config());
}

bool GWLEventWriter::shouldProcessEvent(const GWLEvent& event, GWLDailyCounts& dailyCounts, bool isPublicEvent,
                                        GWLDatabase* db, const GWLRemoteConfig& config) {
  // A new day resets the counters before anything is counted against it.
  const int32_t today = db ? db->currentDayIndex() : dailyCounts.day();
  if (dailyCounts.day() != today) dailyCounts.resetWithNewDay(today);
  const bool isErrorEvent = GWLIsErrorEvent(event);
  // Error events raise the error count. Other events raise the counts by their effective count,
  // for example 4 for an event with three array elements.
  auto count = [&] {
    if (isErrorEvent) {
      dailyCounts.incrementErrorEventsCountForCurrentDay(today);
    } else {
      dailyCounts.incrementCountsForCurrentDay(today, isPublicEvent, false, effectiveEventCount(event));
    }
  };

  const int64_t maxEvents = config.maxEventsPerDay();
  // Checked before this event is counted. For example, with a maximum of 500, a count of 500 gives
  // over 0, so the event is dropped and the message is shown.
  const int64_t over = int64_t{dailyCounts.allEventsCount()} - maxEvents;
  if (over >= 0) {
    // Counted all the same: the count keeps rising, which spaces the message.
    if (over % kLimitMessageInterval == 0) {
      report(kTooManyEventsReport, GWLEventNameForLog(event.name()), maxEvents);
    }
    count();
    return false;
  }
  if (isErrorEvent) {
    const int64_t maxErrors = config.maxErrorEventsPerDay();
    // Error events have their own daily limit, checked after the overall one.
    const int64_t errorsOver = int64_t{dailyCounts.errorEventsCount()} - maxErrors;
    if (errorsOver >= 0) {
      if (errorsOver % kLimitMessageInterval == 0) {
        report(kTooManyErrorEventsReport, parameterContext(event, kGWLEventErrorParameter), maxErrors);
      }
      dailyCounts.incrementErrorEventsCountForCurrentDay(today);
      // A dropped error event raises the error count and then takes one off the all-events count.
      dailyCounts.decrementAllEventsCount();
      return false;
    }
  } else if (isPublicEvent) {
    const int64_t maxPublic = config.maxPublicEventsPerDay();
    const int64_t publicOver = int64_t{dailyCounts.publicEventsCount()} - maxPublic;
    if (publicOver >= 0) {
      if (publicOver % kLimitMessageInterval == 0) {
        report(kTooManyPublicEventsReport, GWLEventNameForLog(event.name()), maxPublic);
      }
      // The public-limit error event is logged for each public event dropped here, not only when
      // the message is shown.
      GWLLogErrorEvent(kGWLEventErrorPublicEventLimitReached);
      count();
      // The event is counted as public and then one is taken off the all-events count.
      dailyCounts.decrementAllEventsCount();
      return false;
    }
  }
  count();
  return true;
}

// A convenience overload that reads the config from the state.
bool GWLEventWriter::isRealtimeEvent(GWLEvent& event, const GWLDailyCounts& dailyCounts) {
  return isRealtimeEvent(event, dailyCounts, *context_.state->config());
}

bool GWLEventWriter::isRealtimeEvent(GWLEvent& event, const GWLDailyCounts& dailyCounts,
                                     const GWLRemoteConfig& config) {
  const bool debug = context_.monitor->isDebugModeEnabled();
  // In debug mode no event counts as limited, so conversions are always realtime there.
  const bool limited = !debug && GWLIsRealtimeLimitedEvent(event);
  const bool underLimit = dailyCounts.realtimeCount() < config.maxRealtimeEventCountPerDay();
  const bool isConversion = event.isConversion() || config.isEventCustomConversion(event.name());
  // A conversion, by flag or by the config's custom conversion names, is realtime while under the
  // daily realtime count or when its kind is not limited.
  const bool conversionIsRealtime = isConversion && (underLimit || !limited);
  // Without "_r", and outside debug mode, every question below answers no
  // without a report and nothing changes the event: one look-up answers them.
  if (!debug && !event.findParameter(kGWLEventRealtimeParameter)) return conversionIsRealtime;

  // An event flagged realtime whose kind is limited loses the flag, with a report, once the
  // realtime count has reached its maximum.
  if (event.isRealtime() && limited && !underLimit) {
    event.setRealtime(false);
    report(kNoLongerRealtimeReport, GWLEventNameForLog(event.name()), GWLDescriptionForLog(event.parameters()));
  }
  // The same applies to events limited by the separate DCU count, but without a report.
  if (event.isRealtime() && !debug && GWLIsDCURealtimeLimitedEvent(event) &&
      dailyCounts.dcuRealtimeCount() >= config.maxRealtimeDCUEventCountPerDay()) {
    event.setRealtime(false);
  }
  maybeAddDebugAndRealtimeParameters(event);
  // True when either the conversion rule or the event's own flag, as left by the steps above, says
  // realtime.
  return conversionIsRealtime || event.isRealtime();
}

// In debug mode every event is marked realtime and debug, whatever its counts.
void GWLEventWriter::maybeAddDebugAndRealtimeParameters(GWLEvent& event) {
  if (!context_.monitor->isDebugModeEnabled()) return;
  event.setRealtime(true);
  event.setDebug(true);
  report(kDebugRealtimeReport, GWLEventNameForLog(event.name()), GWLDescriptionForLog(event.parameters()));
}

// A convenience overload that reads the database and config from the state. It returns false with
// no report when there is no database.
bool GWLEventWriter::writeEvent(const std::shared_ptr<GWLEvent>& event, bool isPublicEvent, bool isRealtime,
                                const Consent& consent) {
  auto db = context_.state->database();
  if (!db) return false;
  return writeEvent(event, isPublicEvent, isRealtime, *db, *context_.state->config(), consent);
}

// Runs inside the event transaction. Any false return follows its own report and means the event
// was not stored.
bool GWLEventWriter::writeEvent(const std::shared_ptr<GWLEvent>& event, bool isPublicEvent, bool isRealtime,
                                GWLDatabase& database, const GWLRemoteConfig& config, const Consent& consent) {
  GWLDatabase* const db = &database;
  const std::string& name = event->name();

  // 1-2. The name's aggregates; a new name needs room.
  platform::Error error;
  const std::optional<bool> hasAggregates = db->hasEventAggregatesWithName(name, &error);
  if (!hasAggregates) {
    report(kAggregatesReadFailedReport, GWLEventNameForLog(name), error);
    return false;
  }
  // Only public names count toward the name limit; internal names always get an aggregates row.
  // For example, with a limit of 500 and 500 public names stored, a new public name is rejected. A
  // name already present passes.
  if (!*hasAggregates) {
    if (isPublicEvent) {
      platform::Error countError;
      std::optional<int64_t> names = db->publicEventCount(&countError);
      if (!names) {
        report(kEventCountFailedReport, countError);
        return false;
      }
      if (*names >= config.maxEventNameCardinality()) {
        report(kEventNameLimitReport, GWLEventNameForLog(name));
        GWLLogErrorEvent(kGWLEventErrorEventLimitReached);
        return false;
      }
    }
    // The row for a new name starts with four zero values.
    auto aggregates = GWLEventAggregates::initWithName(name, 0, 0, 0, 0);
    platform::Error updateError;
    if (!db->updateEventAggregates(aggregates, &updateError)) {
      report(kAggregatesWriteFailedReport, updateError, GWLEventNameForLog(name));
      return false;
    }
  }

  // 3. The advertising-ID reset property, when the identity says the
  // identifier was reset since it was last set.
  if (context_.consent && context_.userProperties && context_.consent->shouldSetLastAdvertisingIDResetUserProperty()) {
    context_.userProperties->setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  }

  // 4-10. The metadata bundle, made again only when something it is made
  // from reads differently from the last event's (most events in a row carry
  // the same), then room and the raw event.
  std::optional<MetadataInputs> inputs = readMetadataInputs(*db, &name, consent);
  if (!inputs) return false;
  if (!keptMetadata_ || !keptMetadata_->inputs.sameAs(*inputs)) {
    // Dropped before the new bundle is made, so a failed make leaves no stale bundle to be reused
    // by the next event.
    keptMetadata_.reset();
    std::shared_ptr<GWLPBMeasurementBundle> metadata = makeMetadata(*inputs, consent);
    if (!metadata) {
      report(kMetadataFailedReport, std::string("No metadata"), GWLEventNameForLog(name));
      return false;
    }
    auto made = std::make_unique<KeptMetadata>();
    // Empty bytes when the bundle gives no encoding.
    made->bytes = metadata->protoBuffer().value_or(std::vector<uint8_t>{});
    made->advertisingID = metadata->resettableDeviceId();
    made->inputs = std::move(*inputs);
    keptMetadata_ = std::move(made);
  }
  const KeptMetadata& metadata = *keptMetadata_;

  // 7. A first open written without advertising identifier waits for one.
  const std::optional<std::string>& advertisingID = metadata.advertisingID;
  if (const auto& settings = context_.settings) {
    if (advertisingID && !advertisingID->empty()) {
      // An earlier first open stored without an advertising ID has left the flag set. The first
      // later event with a non-empty ID schedules the consented first open, which clears the flag.
      if (settings->unmatchedFirstOpenWithoutIDFA()) logFirstOpenConsentedEvent(event->timestamp());
    } else if (name == kFirstOpenEventName) {
      settings->setUnmatchedFirstOpenWithoutIDFA(true);
    }
  }

  // 8-10. Metadata, room and the raw event: the raw event carries the
  // metadata's fingerprint.
  platform::Error metadataError;
  // Identical bytes map to one stored row. Events written while the bundle is reused therefore
  // share its fingerprint.
  const std::optional<int64_t> fingerprint = db->insertIfNotExistsRawEventMetadataBytes(metadata.bytes, &metadataError);
  if (!fingerprint) {
    report(kMetadataFailedReport, metadataError, GWLEventNameForLog(name));
    return false;
  }
  platform::Error limitError;
  // Room is made before the new row is inserted. The deleted count is only reported, and the event
  // is still stored.
  std::optional<int64_t> deleted = db->deleteRawEventsOverAbsoluteLimit(&limitError);
  if (!deleted) {
    report(kStorageLimitFailedReport, limitError, GWLEventNameForLog(name));
    return false;
  }
  if (*deleted > 0) report(kTooManyStoredReport, *deleted);
  platform::Error rawError;
  if (!db->insertRawEvent(event, *fingerprint, isRealtime, &rawError)) {
    report(kRawEventFailedReport, rawError, GWLEventNameForLog(name));
    return false;
  }

  // 11. The first opens of the app's installations, kept across reinstalls.
  if (name == kFirstOpenEventName) {
    // Read as the automatic events and the consented first open read it.
    const std::optional<std::string> text = GWLPreviousFirstOpenCount(context_.bundleIdentifier);
    const int64_t stored = text ? platform::integerValueOfText(*text) : 0;
    if (stored != std::numeric_limits<int64_t>::max()) {
      GWLSetPreviousFirstOpenCount(context_.bundleIdentifier, std::to_string(stored < 1 ? 1 : stored + 1));
    }
  }

  // 12.
  if (context_.monitor->wouldReport(kEventLoggedReport.level)) {
    report(kEventLoggedReport, GWLEventNameForLog(name), GWLDescriptionForLog(event->parameters()));
  }
  return true;
}

// ---------------------------------------------------------------------------
// The metadata bundle

std::optional<GWLEventWriter::MetadataInputs> GWLEventWriter::readMetadataInputs(GWLDatabase& db,
                                                                                 const std::string* event,
                                                                                 const Consent& consent) {
  // A null event name means the read is not for an event write, so a failed user-property read
  // returns none without a report.
  MetadataInputs inputs;
  // 4. All user properties, internal ones included.
  platform::Error attributesError;
  auto attributes = db.userAttributesIncludingInternal(true, &attributesError);
  if (!attributes) {
    if (event) report(kUserPropertiesFailedReport, attributesError, GWLEventNameForLog(*event));
    return std::nullopt;
  }
  inputs.attributes = std::move(*attributes);
  readBundleInputs(inputs, &db, consent);
  // 6. The stored on-device values and the linkage flags.
  inputs.withOnDevice = true;
  const auto& onDevice = context_.onDevice;
  for (size_t i = 0; i < std::size(kStoredOnDeviceValues); ++i) {
    const StoredOnDeviceValue& stored = kStoredOnDeviceValues[i];
    platform::Error valueError;
    std::optional<platform::Dictionary> row = db.ODMValueWithName(storedOnDeviceValueName(i), &valueError);
    // A missing row with no error set is silent. Either way the slot stays empty and the bundle
    // carries no value for it.
    if (!row) {
      if (valueError.isSet()) report(*stored.failure, valueError);
      continue;
    }
    if (auto value = onDevice->onDeviceMeasurementValueFromRow(*row)) {
      inputs.onDeviceValues[i].bytes = value->protoBuffer().value_or(std::vector<uint8_t>{});
      inputs.onDeviceValues[i].value = std::move(value);
    }
  }
  // Each linked component sets one bit. For example, the tracking-authorization class together
  // with the bit-two component gives 5.
  if (context_.hasTrackingAuthorizationClass && context_.hasTrackingAuthorizationClass()) inputs.linkage |= 1 << 0;
  if (onDevice->isGWLPrivateSetMembershipClientLinked()) inputs.linkage |= 1 << 1;
  if (onDevice->isAlphaAppAdsOnDeviceConversionLinked()) inputs.linkage |= 1 << 2;
  if (onDevice->isHalcyraAdsOnDeviceConversionLinked()) inputs.linkage |= 1 << 3;
  return inputs;
}

// Fills everything but the attributes and the on-device part, for both the event path and the
// metadata made from given attributes. It reads the kept inputs but never changes them.
void GWLEventWriter::readBundleInputs(MetadataInputs& inputs, GWLDatabase* db, const Consent& consent) {
  bool hasNPA = false;
  for (const auto& attribute : inputs.attributes) {
    if (!attribute) continue;
    hasNPA = hasNPA || attribute->name() == kNPAProperty;
    inputs.hasUserID = inputs.hasUserID || attribute->name() == kUserIDProperty;
  }
  // "_npa" is looked up on its own only when the attributes lack it. With no database it stays
  // absent.
  if (!hasNPA) {
    if (db) inputs.storedNPA = db->userAttributeWithName(kNPAProperty);
  }
  const auto& environment = context_.environment;
  // The system version and language are the shared app environment's, fixed
  // until another one replaces it: those of the kept metadata serve while
  // the count reads the same (a missing language is asked again, and
  // reported, each time).
  inputs.environmentChanges = platform::AppEnvironment::sharedChangeCount();
  const MetadataInputs* kept = keptMetadata_ ? &keptMetadata_->inputs : nullptr;
  // For example, with the change count at 7 both times and a kept language of "en", the kept OS
  // version and language are reused. A count of 8 reads both again, and a kept bundle with no
  // language always reads them again.
  if (kept && kept->language && kept->environmentChanges == inputs.environmentChanges) {
    inputs.osVersion = kept->osVersion;
    inputs.language = kept->language;
  } else {
    inputs.osVersion = environment->deviceOSVersion();
    inputs.language = environment->userDefaultLanguage();
  }
  // The device model and the time zone offset are read every time. The offset is taken at this
  // writer's clock, so a daylight-saving change shows up and forces a new bundle.
  inputs.deviceModel = environment->deviceModel();
  inputs.timeZoneOffsetMinutes = GWLEnvironmentInfo::timeZoneOffsetMinutes(now());
  if (context_.consent) {
    inputs.stamp = context_.consent->readRawEventStamp(inputs.hasUserID, consent);
    // No reading means the stamping must write the bundle directly, so the inputs never match and
    // the bundle is never kept.
    inputs.stampedAfresh = !inputs.stamp;
  }
}

// Builds a fresh bundle from the inputs and writes nothing to the database. It returns null only
// when the empty bundle cannot be made.
std::shared_ptr<GWLPBMeasurementBundle> GWLEventWriter::makeMetadata(const MetadataInputs& inputs,
                                                                    const Consent& consent) {
  auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
  if (!bundle) return nullptr;
  bundle->setProtocolVersion(1);

  std::vector<std::shared_ptr<GWLPBUserAttribute>> properties;
  // One slot more than the attributes, for the separately read "_npa".
  properties.reserve(inputs.attributes.size() + 1);
  for (const auto& attribute : inputs.attributes) {
    if (!attribute) continue;
    if (auto proto = attribute->protoUserAttribute()) properties.push_back(std::move(proto));
  }
  if (inputs.storedNPA) {
    if (auto proto = inputs.storedNPA->protoUserAttribute()) properties.push_back(std::move(proto));
  }
  if (!properties.empty()) bundle->setUserAttributes(properties);

  bundle->setPlatform(kPlatformName);
  bundle->setOsVersion(inputs.osVersion);
  bundle->setDeviceModel(inputs.deviceModel);
  if (inputs.language) bundle->setUserDefaultLanguage(*inputs.language);
  bundle->setTimeZoneOffsetMinutes(inputs.timeZoneOffsetMinutes);
  bundle->setLibraryVersion(context_.libraryVersion);

  // The app's identity, and the identifiers and consent state of the moment.
  if (inputs.stamp) {
    inputs.stamp->stamp(*bundle);
  } else if (context_.consent) {
    context_.consent->stampRawEventMetadata(*bundle, inputs.hasUserID, consent);
  }
  if (!inputs.withOnDevice) return bundle;

  auto info = GWLPBOnDeviceMeasurementInfo::initWithMessageInfo();
  bool hasValue = false;
  for (size_t i = 0; i < std::size(kStoredOnDeviceValues); ++i) {
    if (const auto& value = inputs.onDeviceValues[i].value) {
      ((*info).*kStoredOnDeviceValues[i].set)(*value);
      hasValue = true;
    }
  }
  // The info is attached only when some value was found, while the linkage flags are always set,
  // even when they are zero.
  if (hasValue) bundle->setOnDeviceMeasurementInfo(*info);
  bundle->setOnDeviceConversionFlags(inputs.linkage);
  return bundle;
}

// Makes a bundle from the given attributes, with identifiers refreshed first and no on-device
// part. It neither uses nor replaces the kept bundle, and works without a database.
std::shared_ptr<GWLPBMeasurementBundle> GWLEventWriter::createRawEventMetadataWithUserAttributes(
    const std::vector<std::shared_ptr<GWLUserAttribute>>& userAttributes, const Consent& consent) {
  updateIdentifiers();
  MetadataInputs inputs;
  inputs.attributes = userAttributes;
  readBundleInputs(inputs, context_.state->database().get(), consent);
  return makeMetadata(inputs, consent);
}

// Makes a full bundle, on-device part included, for use outside an event write. Failures give null
// without a report, and the kept bundle is left as it is.
std::shared_ptr<GWLPBMeasurementBundle> GWLEventWriter::rawEventMetadataMadeNow(const Consent& consent) {
  auto db = context_.state->database();
  if (!db) return nullptr;
  updateIdentifiers();
  std::optional<MetadataInputs> inputs = readMetadataInputs(*db, nullptr, consent);
  return inputs ? makeMetadata(*inputs, consent) : nullptr;
}

void GWLEventWriter::updateIdentifiers() {
  if (context_.consent) context_.consent->updateIdentifiers();
}

// The flag is cleared at once, and the parameters are read now, before the write runs later on the
// worker queue.
void GWLEventWriter::logFirstOpenConsentedEvent(double timestamp) {
  if (context_.settings) context_.settings->setUnmatchedFirstOpenWithoutIDFA(false);
  GWLRawParameters parameters = GWLRawParametersFromParameters(firstOpenConsentedEventParams());
  // The block holds this writer until it has run.
  context_.scheduler->scheduleOnWorkerQueueBlockID(
      "GWLMeasurement:1025", [self = shared_from_this(), timestamp, parameters] {
        GWLAssertOnWorkerQueue(self->context_.scheduler.get(), "GWLMeasurement:1025");
        auto consented = GWLEvent::initWithOrigin(kGWLOriginAuto, false, kConsentedFirstOpenEventName, timestamp, 0,
                                                  parameters, self->context_.state->config()->valueLimits());
        if (!consented) return;
        consented->setRealtime(true);
        // The event bypasses the handling steps and goes straight to the conditional properties
        // and the filtered write.
        self->writeEventOnWorkerQueue(consented);
      });
}

GWLParameters GWLEventWriter::firstOpenConsentedEventParams() const {
  return GWLFirstOpenConsentedEventParams(GWLPreviousFirstOpenCount(context_.bundleIdentifier),
                                          context_.state->database().get());
}

// The context's factory, when set, takes precedence over the configuration's own program.
std::shared_ptr<GWLEventEditingRuntime> GWLEventWriter::eventEditingRuntime() const {
  // The program belongs to the engine's configuration: none before the start made it.
  auto config = context_.state->engineConfig();
  if (!config) return nullptr;
  return context_.eventEditing ? context_.eventEditing(*config) : config->eventEditing();
}

// ---------------------------------------------------------------------------
// Parameters the writer adds

std::optional<GWLRawParameters> GWLParametersWithAddedDefaultEventParameters(const GWLPersistedConfig* settings,
                                                                             std::optional<GWLRawParameters> parameters) {
  const std::optional<platform::Dictionary> defaults = settings ? settings->defaultEventParameters() : std::nullopt;
  if (!defaults || defaults->empty()) return parameters;
  GWLRawParameters merged = GWLRawParametersFromDictionary(*defaults);
  if (parameters) {
    for (auto& [name, value] : *parameters) merged.insert_or_assign(name, std::move(value));
  }
  return merged;
}

GWLParameters GWLFirstOpenConsentedEventParams(const std::optional<std::string>& previousFirstOpenCount,
                                               GWLDatabase* database) {
  // For example, "3" gives 2, while "1" or no stored count gives 0.
  const int64_t count = previousFirstOpenCount ? platform::integerValueOfText(*previousFirstOpenCount) : 0;
  const int64_t previousFirstOpens = count >= 2 ? count - 1 : 0;
  int64_t uninstalledWithoutApp = 0;
  if (database) {
    if (auto firstInstall = database->userAttributeWithName(kGWLFirstOpenAfterInstallProperty)) {
      const GWLValue& value = firstInstall->value();
      // Only a number below 1 sets the flag. A value of any other type leaves it 0.
      const bool below1 = value.isDouble() ? value.doubleValue() < 1 : value.isInt64() && value.int64Value() < 1;
      if (below1) uninstalledWithoutApp = 1;
    }
  }
  return {{kGWLPreviousFirstOpenCountParameter, GWLValue::initWithInt64(previousFirstOpens)},
          {kGWLUpdatedWithoutAppParameter, GWLValue::initWithInt64(uninstalledWithoutApp)}};
}

// ---------------------------------------------------------------------------
// Making and reporting

std::shared_ptr<GWLEventWriter> GWLEventWriter::create(Context context) {
  // The writer is made only through a shared_ptr, so shared_from_this in
  // logFirstOpenConsentedEvent has an owner to share.
  return std::shared_ptr<GWLEventWriter>(new GWLEventWriter(std::move(context)));
}

GWLEventWriter::GWLEventWriter(Context context) : context_(std::move(context)) {}

// Every timestamp this writer makes comes from the context's clock, which can be replaced.
double GWLEventWriter::now() const { return context_.clock->now(); }

// These overloads pass through to the monitor with zero, one or two context values.
void GWLEventWriter::report(const GWLAnalyticsReport& line) const { GWLLogReport(*context_.monitor, line); }

void GWLEventWriter::report(const GWLAnalyticsReport& line, const GWLLogContext& context) const {
  GWLLogReport(*context_.monitor, line, context);
}

void GWLEventWriter::report(const GWLAnalyticsReport& line, const GWLLogContext& context1,
                            const GWLLogContext& context2) const {
  GWLLogReport(*context_.monitor, line, context1, context2);
}
