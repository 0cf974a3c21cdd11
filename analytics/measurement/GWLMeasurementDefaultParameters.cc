// The engine's default event parameters (kept in the persisted settings,
// merged under every event's own, backfilled into stored events when set
// before the app's first own event); the backfill of a new session's ID is
// the sessions' (GWLSessions).
#include <algorithm>
#include <string>
#include <utility>

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLMonitorLevels.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/storage/GWLRawEventData.h"
#include "analytics/foundation/values/GWLDataTypeValidator.h"
#include "analytics/foundation/values/GWLErrorEvents.h"
#include "analytics/foundation/values/GWLEventParameters.h"
#include "analytics/foundation/values/GWLLogTexts.h"
#include "analytics/measurement/GWLMeasurementOperations.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/write/GWLEventWriter.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/GWLPBUserAttribute.h"
#include "analytics/foundation/values/GWLAnalyticsNames.h"
#include "platform/text/Utf8.h"

namespace {

using Report = GWLAnalyticsReport;

// Reported when a name is not valid UTF-8; the name is skipped.
constexpr Report kInvalidDefaultKeyReport{kGWLLevelWarningSampled, 23212,
                                          "Invalid key in default event parameters. Parameter ignored."};
// Reported when a value is none of null, number, bool or string.
constexpr Report kInvalidDefaultValueReport{kGWLLevelWarningSampled, 23213,
                                            "Invalid key in default event parameters. Parameter ignored."};
// Reported with the name appended when it fails the public event parameter name check.
constexpr Report kInvalidDefaultNameReport{kGWLLevelWarningSampled, 23214, "Invalid default event parameter name. Name"};
// Reported after the kept defaults were cut down to maxPublicEventParams.
constexpr Report kTooManyDefaultsReport{kGWLLevelWarningSampled, 23215,
                                        "Too many default event parameters set. Discarding beyond event parameter limit"};
constexpr Report kDefaultsSetReport{kGWLLevelDebug, 23216, "Updating default event parameters. Parameters"};
// Used instead of the plain update report when stored events were backfilled.
constexpr Report kDefaultsSetWithBackfillReport{kGWLLevelDebug, 23272,
                                                "Updating default event parameters with backfill. Parameters"};

// Error event codes: an array among the defaults; more defaults than an event may carry.
constexpr int64_t kDefaultParameterArrayErrorCode = 27;
// Logged as an error event when defaults are trimmed to the limit.
constexpr int64_t kDefaultParameterLimitErrorCode = 26;

constexpr const char* kHandleDefaultsMethod = "handleSetDefaultEventParametersOnWorkerQueue:";
// An event whose origin starts with this counts as the app's own in shouldBackfillEvents.
constexpr const char* kAppOriginPrefix = "app";
}  // namespace

// ---------------------------------------------------------------------------
// Default event parameters

void GWLMeasurementOperations::setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters) {
  // The parameters are copied into the task. Whether to backfill is decided when the task runs on
  // the worker queue, so it reflects the events stored at that moment. If the operations are gone,
  // nothing happens.
  post(2650, [weak = weakSelf(), parameters]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    auto self = weak.lock();
    if (!self) return;
    const bool backfill = self->shouldBackfillEvents();
    self->handleSetDefaultEventParametersOnWorkerQueue(parameters, backfill);
  });
}

// The result replaces the persisted defaults whole. With parameters given, the new set starts from
// the saved defaults and each entry is merged in. With nullopt, it starts empty and the loop does
// not run, so the saved defaults are cleared.
void GWLMeasurementOperations::handleSetDefaultEventParametersOnWorkerQueue(
    const std::optional<platform::Dictionary>& parameters, bool backfillEvents) {
  GWLCheckOnWorkerQueue(scheduler().get(), kHandleDefaultsMethod);
  auto monitor = engineMonitor();
  auto settings = persistedConfig();
  auto config = remoteConfig();
  // Without a remote configuration, the default-constructed limits apply.
  const GWLValueLimits limits = config ? config->valueLimits() : GWLValueLimits{};

  platform::Dictionary defaults;
  if (parameters && settings) defaults = settings->defaultEventParameters().value_or(platform::Dictionary{});

  for (const auto& [name, value] : parameters.value_or(platform::Dictionary{})) {
    // Names come in as text; bytes that are not UTF-8 are no text.
    if (!platform::utf8::isValid(name)) {
      GWLLogReport(*monitor, kInvalidDefaultKeyReport);
      continue;
    }
    // Checks run in this order: UTF-8, then value type, then name. An invalid name paired with a
    // null value is therefore reported, not erased.
    if (!value.isNull() && !value.isNumberOrBool() && !value.isString()) {
      // An array is counted as error event 27 and then reported like any other unusable type.
      if (value.isArray()) GWLLogErrorEvent(kDefaultParameterArrayErrorCode);
      GWLLogReport(*monitor, kInvalidDefaultValueReport);
      continue;
    }
    if (!GWLDataTypeValidator::isValidPublicEventParameterName(name)) {
      GWLLogReport(*monitor, kInvalidDefaultNameReport, name);
      continue;
    }
    // Null removes an existing default. This is the only way to drop a single saved default.
    if (value.isNull()) {
      defaults.erase(name);
      continue;
    }
    // The value as given is kept; it only has to make a valid public value.
    const std::optional<GWLValue> converted = GWLValue::valueFromObject(value);
    if (converted && GWLDataTypeValidator::isValidPublicEventParameterValue(&*converted, limits)) {
      defaults.insert_or_assign(name, value);
    }
  }

  // A negative limit clamps to 0, which trims every default.
  const size_t limit = static_cast<size_t>(std::max<int32_t>(limits.maxPublicEventParams, 0));
  // Dummy values of 0 let GWLTrimPublicParameters choose the surviving names; every other name is
  // then erased. For example, with a limit of 25 and 27 defaults, 2 names go.
  if (defaults.size() > limit) {
    // The events' own trimming decides which names stay.
    GWLParameters names;
    for (const auto& entry : defaults) names.emplace(entry.first, GWLValue::initWithInt64(0));
    GWLTrimPublicParameters(names, limit);
    std::erase_if(defaults, [&names](const auto& entry) { return !names.count(entry.first); });
    GWLLogErrorEvent(kDefaultParameterLimitErrorCode);
    GWLLogReport(*monitor, kTooManyDefaultsReport);
  }

  // The description is taken after trimming, so it shows what is actually saved.
  const std::string description = GWLDescriptionForLog(platform::Object(defaults));
  if (backfillEvents) {
    // Only stored events whose timestamp is at or after the init timestamp receive the defaults,
    // written as public parameters.
    const double since = initTimestamp();
    backfillEventsWithParameters(GWLRawParametersFromDictionary(defaults), true,
                                 [since](const GWLRawEventData& row) { return row.rawEvent()->timestamp() >= since; });
    GWLLogReport(*monitor, kDefaultsSetWithBackfillReport, description);
  } else {
    GWLLogReport(*monitor, kDefaultsSetReport, description);
  }
  // Saved last, after the backfill. Without settings nothing is saved, but any backfill has still
  // happened.
  if (settings) settings->setDefaultEventParameters(defaults);
}

// Returns true only when the database holds events and none of those at or after the init
// timestamp has an app origin. A missing database, a failed read or an empty table gives false.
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
  // The database pointer passed on may be null when there is no database.
  GWLBackfillRawEvents(database().get(), *engineMonitor(), parameters, isPublic, eventFilter);
}

std::optional<GWLRawParameters> GWLMeasurementOperations::parametersWithAddedDefaultEventParameters(
    std::optional<GWLRawParameters> parameters) {
  // The persisted configuration may be null here.
  return GWLParametersWithAddedDefaultEventParameters(persistedConfig().get(), std::move(parameters));
}

// ---------------------------------------------------------------------------
// Session ID backfill

double GWLMeasurementOperations::backfillStartTimestampForSessionID(const GWLValue& sessionID) {
  // This and the two session methods below only assert the worker queue and forward to the
  // sessions.
  GWLAssertOnWorkerQueue(scheduler().get(), "backfillStartTimestampForSessionID");
  return sessions_->backfillStartTimestampForSessionID(sessionID);
}

bool GWLMeasurementOperations::shouldBackfillSessionID(const GWLValue& sessionID, double startTimestamp,
                                                       FingerprintToSessionIDExistence& fingerprintToSessionIDExistence,
                                                       const GWLRawEventData& row) {
  GWLAssertOnWorkerQueue(scheduler().get(), "shouldBackfillSessionID");
  return sessions_->shouldBackfillSessionID(sessionID, startTimestamp, fingerprintToSessionIDExistence, row);
}

void GWLMeasurementOperations::backfillSessionID(const GWLValue& sessionID, const GWLValue& sessionNumber) {
  GWLAssertOnWorkerQueue(scheduler().get(), "backfillSessionID");
  sessions_->backfillSessionID(sessionID, sessionNumber);
}
