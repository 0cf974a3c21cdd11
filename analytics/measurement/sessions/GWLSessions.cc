// Sessions as the engine keeps them: expiry, extension, a new session when
// due, the session properties and the session-number backfill.
#include "analytics/measurement/sessions/GWLSessions.h"

#include <string>
#include <utility>

#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/core/GWLMilliseconds.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/storage/GWLEventAggregates.h"
#include "analytics/foundation/storage/GWLRawEventData.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/GWLPBUserAttribute.h"
#include "analytics/foundation/values/GWLAnalyticsNames.h"
#include "analytics/foundation/values/GWLEventParameters.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/measurement/state/GWLSessionReporting.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "analytics/measurement/user_properties/GWLUserProperties.h"

namespace {

using Report = GWLAnalyticsReport;

constexpr Report kSessionAggregatesReport{kGWLLevelErrorSampled, 23063,
                                          "Unable to query event aggregates. Name, error"};
// Each removal report goes with the property whose delete failed in
// removeSessionUserPropertiesOnWorkerQueue; a closed database logs the session ID report, since
// nothing can be removed.
constexpr Report kSessionIDRemoveFailedReport{
    kGWLLevelErrorSilent, 23177, "Failed to remove session ID user property on session expiration. Error"};
constexpr Report kSessionNumberRemoveFailedReport{
    kGWLLevelErrorSilent, 23178, "Failed to remove session number user property on session expiration. Error"};
constexpr Report kSessionEngagementRemoveFailedReport{
    kGWLLevelErrorSilent, 23192,
    "Failed to remove session user engagement user property on session expiration. Error"};

// The backfill reports: a read of all raw events that failed, then one summary with the count of
// rewrites that failed.
constexpr Report kBackfillReadFailedReport{
    kGWLLevelErrorSampled, 23270, "Unable to backfill events with default event parameters. Fetch failed. Error"};
constexpr Report kBackfillUpdateFailedReport{
    kGWLLevelErrorSampled, 23271,
    "Unable to backfill some events with default event parameters. Update failed. Count, last error"};
// Logged by shouldBackfillSessionID when a row's metadata cannot be read, including when there is
// no database.
constexpr Report kSessionMetadataReadFailedReport{kGWLLevelErrorSampled, 23273,
                                                  "Unable to backfill session ID. Fetch metadata failed. Error"};

// Without a stored first open, events this many seconds before a session's start join it.
constexpr double kSessionBackfillLeadTime = 15;

// A session ID (its start time in seconds) as a number.
double secondsOf(const GWLValue& value) {
  // GWLSessionStartEvent stores the ID as an int64, but a double is accepted too; for example,
  // int64 1000 reads as 1000.0.
  return value.isInt64() ? static_cast<double>(value.int64Value()) : value.doubleValue();
}

// A database call's error for a log line: the one it filled, else none.
GWLLogContext errorContext(const platform::Error& error) {
  // An error with no domain, no code and no description counts as unset, so the report goes out
  // without an error context rather than with an empty one.
  if (error.domain.empty() && error.code == 0 && error.description.empty()) return GWLLogContext();
  return GWLLogContext(error);
}

}  // namespace

void GWLBackfillRawEvents(GWLDatabase* database, GWLMonitor& monitor, const GWLRawParameters& parameters,
                          bool isPublic, const std::function<bool(const GWLRawEventData& row)>& eventFilter) {
  // Empty parameters return before any read, so nothing is logged or rewritten.
  if (parameters.empty()) return;
  platform::Error readError;
  // A null database is handled as a failed read: rows is empty and readError stays unset, so the
  // report goes out without an error context.
  auto rows = database ? database->allRawEventsWithError(&readError) : std::nullopt;
  if (!rows) {
    GWLLogReport(monitor, kBackfillReadFailedReport, errorContext(readError));
    return;
  }
  int64_t failures = 0;
  platform::Error lastError;
  for (const auto& row : *rows) {
    // Without a filter, every row passes.
    if (eventFilter && !eventFilter(*row)) continue;
    row->rawEvent()->applyParameters(parameters, isPublic);
    platform::Error error;
    // A rewrite that did not happen counts, whether or not an error came back.
    if (!database->updateRawEvent(row, &error)) {
      ++failures;
      // Only a filled error replaces lastError, so a later failure that comes back without an
      // error keeps an earlier real one for the report.
      if (!errorContext(error).isNull()) lastError = error;
    }
  }
  // One report covers the whole pass; for example, 3 failed rewrites log count 3 and the last
  // filled error.
  if (failures > 0) GWLLogReport(monitor, kBackfillUpdateFailedReport, failures, errorContext(lastError));
}

std::shared_ptr<GWLEvent> GWLSessionStartEvent(const GWLValue& sessionNumber, bool startedInBackground,
                                               double timestamp, const GWLParameters& screenParameters,
                                               const GWLValueLimits& limits) {
  GWLRawParameters parameters;
  // The session ID is the start timestamp as an int64, the value secondsOf later reads back when
  // backfilling.
  parameters[kGWLSessionIDProperty] = GWLValue::initWithInt64(GWLInt64FromDouble(timestamp));
  parameters[kGWLSessionNumberProperty] = sessionNumber;
  if (startedInBackground) {
    parameters[kGWLAppInBackgroundParameter] = GWLValue::initWithInt64(1);
  } else {
    // emplace never overwrites, so a screen parameter with the same name as a session parameter
    // cannot replace the session ID or number set above.
    for (const auto& [name, value] : screenParameters) parameters.emplace(name, value);
  }
  return GWLEvent::initWithOrigin(std::string(kGWLOriginAuto), false, std::string(kGWLSessionStartEventName), timestamp,
                                  0, parameters, limits);
}

std::shared_ptr<GWLSessions> GWLSessions::create(Context context) {
  // The constructor is private, so create is the only way to build one.
  return std::shared_ptr<GWLSessions>(new GWLSessions(std::move(context)));
}

GWLSessions::GWLSessions(Context context) : context_(std::move(context)) {}

bool GWLSessions::isSessionExpired() const {
  auto reporter = context_.state->sessionReporter();
  // Without a reporter there is no session to expire, so the answer is false.
  return reporter && reporter->isSessionExpired();
}

void GWLSessions::extendSession() {
  GWLAssertOnWorkerQueue(context_.scheduler.get(), "extendSession");
  // The reporter's answer is discarded; without a reporter nothing happens.
  if (auto reporter = context_.state->sessionReporter()) (void)reporter->extendSession();
}

std::shared_ptr<GWLEvent> GWLSessions::startSessionIfDue(double timestamp, bool appInBackground) {
  GWLCheckOnWorkerQueue(context_.scheduler.get(), "reportSessionStartOnWorkerQueue");
  auto reporter = context_.state->sessionReporter();
  // startNewSessionIfDue both decides and records the new session, so the steps below run only
  // when it reports one; without a reporter no session ever starts.
  if (!reporter || !reporter->startNewSessionIfDue()) return nullptr;
  GWLUserProperties& properties = *context_.userProperties;
  // Each property is set only when the reporter supplies one; a null property leaves the stored
  // one untouched.
  if (auto property = reporter->sessionIDPropertyWithTimestamp(timestamp)) {
    properties.setUserAttributeOnWorkerQueue(property);
  }
  if (auto property = reporter->sessionNumberProperty()) properties.setUserAttributeOnWorkerQueue(property);
  auto config = context_.state->config();
  // The event's number comes from the persisted settings, not from the reporter's property;
  // without settings it carries 0.
  const int64_t sessionNumber = context_.settings ? context_.settings->sessionNumber() : 0;
  // A background start counts as such only when the configuration enables the parameter; otherwise
  // it is reported like a foreground start, with screen parameters.
  const bool inBackground = appInBackground && config->appInBackgroundParameterEnabled();
  // The screen provider is called only for a foreground start; a background start, or no provider,
  // gives empty parameters.
  const GWLParameters screen =
      inBackground || !context_.screenParameters ? GWLParameters() : context_.screenParameters();
  return GWLSessionStartEvent(GWLValue::initWithInt64(sessionNumber), inBackground, timestamp, screen,
                              config->valueLimits());
}

void GWLSessions::removeSessionUserPropertiesOnWorkerQueue() {
  GWLAssertOnWorkerQueue(context_.scheduler.get(), "removeSessionUserPropertiesOnWorkerQueue");
  auto db = context_.state->database();
  GWLMonitor& monitor = *context_.monitor;
  // A closed database logs the session ID report with an operation-failed error and removes
  // nothing.
  if (!db) {
    GWLLogReport(monitor, kSessionIDRemoveFailedReport,
                 gwl_errorWithCode(kGWLErrorCodeOperationFailed, "Database not open"));
    return;
  }
  (void)db->performTransaction([&] {
    const std::pair<const char*, const Report*> steps[] = {
        {kGWLSessionIDProperty, &kSessionIDRemoveFailedReport},
        {kGWLSessionNumberProperty, &kSessionNumberRemoveFailedReport},
        {kGWLSessionEngagementProperty, &kSessionEngagementRemoveFailedReport},
    };
    // Deleted in this order; the first delete that fails logs its own report and returns false, so
    // the later properties are not attempted.
    for (const auto& [name, failure] : steps) {
      platform::Error error;
      if (!db->deleteUserAttributeWithName(name, &error)) {
        GWLLogReport(monitor, *failure, error);
        return false;
      }
    }
    return true;
  });
}

void GWLSessions::backfillSessionNumber() {
  GWLAssertOnWorkerQueue(context_.scheduler.get(), "backfillSessionNumber");
  const auto& settings = context_.settings;
  // Only a stored 0 is backfilled, so a session number already counted is never overwritten;
  // without settings there is nowhere to keep one.
  if (!settings || settings->sessionNumber() != 0) return;
  auto db = context_.state->database();
  platform::Error error;
  std::shared_ptr<GWLEventAggregates> aggregates;
  if (db) {
    aggregates = db->eventAggregatesWithName(kGWLSessionStartEventName, &error);
  } else {
    error = gwl_errorWithCode(kGWLErrorCodeOperationFailed, "Database not open");
  }
  // Null aggregates with no error mean no "_s" event is stored, so the number becomes 0 instead of
  // a report being logged.
  if (!aggregates && error.isSet()) {
    GWLLogReport(*context_.monitor, kSessionAggregatesReport, kGWLSessionStartEventName, error);
    return;
  }
  // For example, 12 "_s" events stored over the app's life set the session number to 12.
  settings->setSessionNumber(aggregates ? aggregates->lifetimeCount() : 0);
}

// ---------------------------------------------------------------------------
// Session ID backfill

double GWLSessions::backfillStartTimestampForSessionID(const GWLValue& sessionID) {
  // With no database, or when the read fails, the fallback below is used; that read's error is not
  // logged.
  if (auto db = context_.state->database()) {
    if (auto rows = db->allRawEventsWithError()) {
      for (const auto& row : *rows) {
        // A stored first open is used as is, with no lead time taken off.
        if (row->rawEvent()->name() == kGWLFirstOpenEventName) return row->rawEvent()->timestamp();
      }
    }
  }
  // For example, session ID 1000 gives a start of 985 seconds.
  return secondsOf(sessionID) - kSessionBackfillLeadTime;
}

bool GWLSessions::shouldBackfillSessionID(const GWLValue& /*sessionID*/, double startTimestamp,
                                          FingerprintToSessionIDExistence& fingerprintToSessionIDExistence,
                                          const GWLRawEventData& row) {
  // Events before the start never join, and they are rejected before any metadata lookup.
  if (row.rawEvent()->timestamp() < startTimestamp) return false;
  const int64_t fingerprint = row.metadataFingerprint();
  // Rows that share metadata share a fingerprint, so only the first of them queries; a cached true
  // (has an ID) answers false.
  if (auto cached = fingerprintToSessionIDExistence.find(fingerprint);
      cached != fingerprintToSessionIDExistence.end()) {
    return !cached->second;
  }
  auto db = context_.state->database();
  platform::Error error;
  // A null database is handled as a failed query.
  auto metadata = db ? db->queryRawEventsMetadataWithFingerprint(fingerprint, &error) : nullptr;
  if (!metadata) {
    GWLLogReport(*context_.monitor, kSessionMetadataReadFailedReport, errorContext(error));
    // A failed read is not cached, so the next row with the same fingerprint queries and logs
    // again.
    return false;
  }
  bool hasSessionID = false;
  for (const auto& attribute : metadata->userAttributes()) {
    if (attribute && attribute->name() == kGWLSessionIDProperty) {
      hasSessionID = true;
      break;
    }
  }
  // Only successful reads are cached, answering later rows with this fingerprint without a query.
  fingerprintToSessionIDExistence[fingerprint] = hasSessionID;
  return !hasSessionID;
}

void GWLSessions::backfillSessionID(const GWLValue& sessionID, const GWLValue& sessionNumber) {
  GWLAssertOnWorkerQueue(context_.scheduler.get(), "backfillSessionID");
  // Computed once before the pass, so every row is compared against the same start.
  const double start = backfillStartTimestampForSessionID(sessionID);
  // The cache lives for this backfill only, so metadata answers never carry over to another
  // session.
  FingerprintToSessionIDExistence cache;
  // Both properties are added as non-public parameters to each row the filter admits.
  GWLBackfillRawEvents(context_.state->database().get(), *context_.monitor,
                       {{kGWLSessionIDProperty, sessionID}, {kGWLSessionNumberProperty, sessionNumber}}, false,
                       [&](const GWLRawEventData& row) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
                         return shouldBackfillSessionID(sessionID, start, cache, row);
                       });
}
