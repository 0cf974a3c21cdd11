// The user-property writes: one property's checks and write, removals,
// "_lair", and "_npa" with the consent it implies.
#include "analytics/measurement/user_properties/GWLUserProperties.h"

#include <utility>

#include "analytics/foundation/config/GWLConsentNames.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLAnalyticsNames.h"
#include "analytics/foundation/values/GWLErrorEvents.h"
#include "analytics/foundation/values/GWLLogTexts.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "platform/dispatch/Clock.h"

namespace {

using Report = GWLAnalyticsReport;
using Source = GWLConsentDecisions::AdPersonalizationSource;

// Each report pairs a log level with a numbered message; GWLLogReport logs it with the contexts
// its text lists, in that order (e.g. 23084 takes origin, name, value).
constexpr Report kRemoveWhileDisabledReport{kGWLLevelDebug, 23076, "Analytics is disabled. User property not removed"};
constexpr Report kRemoveFailedReport{kGWLLevelErrorSampled, 23077, "Unable to remove user property. Name, error"};
constexpr Report kPropertyRemovedReport{kGWLLevelDebug, 23078, "User property removed. Name"};
constexpr Report kSetWhileDisabledReport{kGWLLevelDebug, 23081, "Analytics is disabled. User property not set"};
constexpr Report kExistenceQueryFailedReport{kGWLLevelErrorSampled, 23082,
                                             "Unable to query existence of user property. Name, error"};
constexpr Report kCountQueryFailedReport{kGWLLevelErrorSampled, 23083,
                                         "Unable to query user property count. Origin, error"};
constexpr Report kPropertyLimitReport{
    kGWLLevelWarning, 23084,
    "Unable to set user property. Reached limit on set user properties for origin. Origin, name, value"};
constexpr Report kSetFailedReport{kGWLLevelErrorSampled, 23085, "Unable to set user property. Name, value, error"};
constexpr Report kPropertySetReport{kGWLLevelDebug, 23087, "User property set. Name, value"};
constexpr Report kNPAReadFailedReport{kGWLLevelErrorSampled, 23172, "Unable to read personalized ads user property. Error"};
constexpr Report kNPARemoveFailedReport{kGWLLevelErrorSampled, 23173,
                                        "Unable to remove personalized ads user property in the database. Error"};
constexpr Report kNPARemovedReport{kGWLLevelWarningSampled, 23180,
                                   "No value set for personalized ads. Removing user property."};

// Error event code of a refused property beyond its origin's limit.
constexpr int64_t kPropertyLimitErrorEventCode = 9;

// Worker methods' names for the background-thread check.
constexpr const char* kSetUserAttributeMethod = "setUserAttributeOnWorkerQueue:";
constexpr const char* kRemoveUserAttributeMethod = "removeUserAttributeOnWorkerQueue:";
constexpr const char* kSetUserPropertyInDatabaseMethod = "setUserPropertyInDatabaseOnWorkerQueue:";
constexpr const char* kSetLastAdvertisingIDResetMethod = "setLastAdvertisingIDResetUserPropertyOnWorkerQueue";
constexpr const char* kHasUserIDMethod = "hasUserPropertyUserIDOnWorkerQueue";

// The value's text form for a log line.
GWLLogContext valueContext(const GWLValue& value) { return GWLLogContext(value.description()); }

// A database call's error for a log line: the one it filled, else none.
GWLLogContext errorContext(const platform::Error& error) {
  // An error counts as filled when any of domain, code or description is set; an untouched
  // platform::Error gives an empty context, so a failure the database answered without filling its
  // error is still logged, only without error detail.
  if (error.domain.empty() && error.code == 0 && error.description.empty()) return GWLLogContext();
  return GWLLogContext(error);
}

// The identity's calls in the context may be empty; an empty std::function is skipped, since
// calling it would throw std::bad_function_call.
void call(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

// The constructor is private, so std::make_shared cannot reach it; create is the only way in, and
// every instance lives in a shared_ptr.
std::shared_ptr<GWLUserProperties> GWLUserProperties::create(Context context) {
  return std::shared_ptr<GWLUserProperties>(new GWLUserProperties(std::move(context)));
}

GWLUserProperties::GWLUserProperties(Context context) : context_(std::move(context)) {}

// For callers that do not need to know whether the property ended up stored.
void GWLUserProperties::setUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute) {
  GWLAssertOnWorkerQueue(context_.scheduler.get(), "setUserAttributeOnWorkerQueue");
  (void)storeUserAttributeOnWorkerQueue(attribute);
}

// The collection switch is checked before any database work; a null attribute or disabled
// collection answers false, so callers such as the "_lair" write treat the property as not stored.
bool GWLUserProperties::storeUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute) {
  GWLCheckOnWorkerQueue(context_.scheduler.get(), kSetUserAttributeMethod);
  if (!attribute) return false;
  if (!context_.state->isEnabled()) {
    GWLLogReport(*context_.monitor, kSetWhileDisabledReport);
    return false;
  }
  return setUserPropertyInDatabaseOnWorkerQueue(attribute);
}

// Same gate as the set path, with no answer: while disabled a removal only logs 23076.
void GWLUserProperties::removeUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute) {
  GWLCheckOnWorkerQueue(context_.scheduler.get(), kRemoveUserAttributeMethod);
  if (!attribute) return;
  if (!context_.state->isEnabled()) {
    GWLLogReport(*context_.monitor, kRemoveWhileDisabledReport);
    return;
  }
  deleteUserAttributeOnWorkerQueue(attribute);
}

// Skips both the null check and the collection switch, so attribute must be non-null. Removing
// "_id" resets the session stitching token before the delete is tried, so the token is reset
// whether or not the delete succeeds.
void GWLUserProperties::deleteUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute) {
  GWLCheckOnWorkerQueue(context_.scheduler.get(), kRemoveUserAttributeMethod);
  GWLMonitor& monitor = *context_.monitor;
  const std::string& name = attribute->name();
  if (name == kGWLUserIDProperty) call(context_.resetSessionStitchingToken);
  platform::Error error;
  auto db = context_.state->database();
  if (db && db->deleteUserAttributeWithName(name, &error)) {
    GWLLogReport(monitor, kPropertyRemovedReport, GWLUserPropertyNameForLog(name));
  } else {
    // A removal that did not happen is reported as such, error or not.
    GWLLogReport(monitor, kRemoveFailedReport, GWLUserPropertyNameForLog(name), errorContext(error));
  }
}

// No database gives nullopt; otherwise the database's own answer, which may itself be nullopt when
// its query fails.
std::optional<bool> GWLUserProperties::containsUserAttribute(const std::string& name) {
  auto db = context_.state->database();
  if (!db) return std::nullopt;
  return db->containsUserAttributeWithName(name);
}

// The order matters: existence first, because it decides both whether an "_id" is a change and
// whether the new-name limit applies; then the "_id" and "_npa" side effects, which stand even if
// the limit or write later refuses; then the limit; then the write.
bool GWLUserProperties::setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute) {
  GWLCheckOnWorkerQueue(context_.scheduler.get(), kSetUserPropertyInDatabaseMethod);
  if (!attribute) return false;
  GWLMonitor& monitor = *context_.monitor;
  auto db = context_.state->database();
  const std::string& name = attribute->name();

  platform::Error error;
  // With no database the query is skipped and reported as failed, so every later use of db below
  // is past this null check.
  std::optional<bool> stored = db ? db->containsUserAttributeWithName(name, &error) : std::nullopt;
  if (!stored) {
    GWLLogReport(monitor, kExistenceQueryFailedReport, GWLUserPropertyNameForLog(name), errorContext(error));
    return false;
  }

  // Only a replaced "_id" counts: a first "_id", not yet stored, resets nothing and keeps "_lair".
  if (*stored && name == kGWLUserIDProperty) {
    // A stored ID that cannot be read is not known to differ: the token and "_lair" stay.
    auto previous = db->userAttributeWithName(name);
    // Old and new values compare by their text form; equal text leaves the token and "_lair" as
    // they are.
    if (previous && previous->value().description() != attribute->value().description()) {
      call(context_.resetSessionStitchingToken);
      (void)db->deleteUserAttributeWithName(kGWLLastAdvertisingIDResetProperty);
    }
  }

  // The consent learns the "_npa" value before the limit check and the write, so it is updated
  // even when the property is then refused.
  if (name == kGWLNonPersonalizedAdsProperty) {
    context_.consent->updateAdPersonalizationConsentFromNPAValue(attribute->value().int64Value(), context_.settings);
  }

  // Limits apply only to names not yet stored; overwriting an existing property never counts
  // against them.
  if (!*stored) {
    // A leading underscore marks a non-public name, counted per origin against the fixed 25; all
    // public names share one count against the configured maximum, whatever their origin.
    const bool isPublic = !name.starts_with("_");
    platform::Error countError;
    std::optional<int64_t> count;
    int64_t limit = kGWLMaxUserPropertiesPerOrigin;
    if (isPublic) {
      count = db->publicUserAttributeCount(&countError);
      limit = context_.state->config()->maxPublicUserProperties();
    } else {
      count = db->userAttributeCountForOrigin(attribute->origin(), &countError);
    }
    // The check is >=, so a count equal to the limit already refuses: with a limit of 25, a new
    // name is admitted only while 24 or fewer are stored, and the 26th attempt logs 23084 and
    // error event 9.
    if (!count || *count >= limit) {
      if (!count) {
        GWLLogReport(monitor, kCountQueryFailedReport, attribute->origin(), errorContext(countError));
      } else {
        GWLLogReport(monitor, kPropertyLimitReport, attribute->origin(), GWLUserPropertyNameForLog(name),
                     valueContext(attribute->value()));
        GWLLogErrorEvent(kPropertyLimitErrorEventCode);
      }
      return false;
    }
  }

  platform::Error writeError;
  if (!db->updateUserAttribute(attribute, &writeError)) {
    // A write that did not happen is a failure, whether or not an error came back.
    GWLLogReport(monitor, kSetFailedReport, GWLUserPropertyNameForLog(name), valueContext(attribute->value()),
                 errorContext(writeError));
    return false;
  }
  GWLLogReport(monitor, kPropertySetReport, GWLUserPropertyNameForLog(name), valueContext(attribute->value()));
  return true;
}

// A failed query, or no database, answers false just like an absent "_id".
bool GWLUserProperties::hasUserPropertyUserIDOnWorkerQueue() {
  GWLCheckOnWorkerQueue(context_.scheduler.get(), kHasUserIDMethod);
  return containsUserAttribute(kGWLUserIDProperty).value_or(false);
}

void GWLUserProperties::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
  GWLCheckOnWorkerQueue(context_.scheduler.get(), kSetLastAdvertisingIDResetMethod);
  // Either question unanswered: nothing is known, so nothing is written.
  const std::optional<bool> hasUserID = containsUserAttribute(kGWLUserIDProperty);
  // No "_id", or no answer about it: nothing to mark.
  if (!hasUserID || !*hasUserID) return;
  const std::optional<bool> hasReset = containsUserAttribute(kGWLLastAdvertisingIDResetProperty);
  // "_lair" already present, or unknown, is left alone, so it is written at most once per "_id".
  if (!hasReset || *hasReset) return;
  auto attribute = GWLUserAttribute::initWithOrigin(kGWLOriginAuto, kGWLLastAdvertisingIDResetProperty,
                                                    GWLValue::initWithInt64(1), context_.clock->now());
  // The flag asks for the property: it is cleared only once the property is stored.
  if (!storeUserAttributeOnWorkerQueue(attribute)) return;
  call(context_.lastAdvertisingIDResetStored);
}

// ---------------------------------------------------------------------------
// "_npa" and the ad-personalisation consent

void GWLUserProperties::setPersonalizedAdsUserPropertyOnWorkerQueue() {
  // The stored "_npa" is read first: it decides both whether a removal has anything to delete and
  // whether a new value is a change.
  GWLCheckOnWorkerQueue(context_.scheduler.get(), "setPersonalizedAdsUserPropertyOnWorkerQueue");
  GWLConsentDecisions& consent = *context_.consent;
  auto db = context_.state->database();
  platform::Error error;
  std::shared_ptr<GWLUserAttribute> stored;
  if (db) {
    stored = db->userAttributeWithName(kGWLNonPersonalizedAdsProperty, &error);
  } else {
    error = gwl_errorWithCode(kGWLErrorCodeOperationFailed, "Database not open");
  }
  // A read that finds nothing without setting an error means "_npa" is absent; only a set error
  // stops here, and a missing database is turned into such an error so it stops too.
  if (!stored && error.isSet()) {
    GWLLogReport(*context_.monitor, kNPAReadFailedReport, error);
    return;
  }
  // The wish has three states: none means the app expressed none, so a stored "_npa" is deleted
  // and the diagnostic source reset, while nothing stored leaves nothing to do.
  const std::optional<bool> wish = consent.shouldDisableAdPersonalization();
  if (!wish) {
    if (!stored) return;
    // Cleared so a failed delete logs its own error rather than one left from the read.
    error = {};
    if (!db->deleteUserAttributeWithName(kGWLNonPersonalizedAdsProperty, &error)) {
      GWLLogReport(*context_.monitor, kNPARemoveFailedReport, error);
      return;
    }
    GWLLogReport(*context_.monitor, kNPARemovedReport);
    consent.setAdPersonalizationDiagnosticSource(Source::kNone);
    return;
  }
  // Example: a wish to disable gives 1; with "_npa" already stored as 1, changed is false and no
  // write happens, though the consent below may still be updated.
  const int64_t value = *wish ? 1 : 0;
  const bool changed = !stored || stored->value().int64Value() != value;
  // An existing consent signal wins; only without one does the wish become the
  // "ad_personalization" consent, and this runs whether or not "_npa" changed.
  if (!consent.adPersonalizationConsentSignal()) {
    consent.updateAdPersonalizationConsentFromNPAValue(value, context_.settings);
  }
  if (changed) {
    // Goes through the collection switch, so while collection is off "_npa" is not written even
    // though the consent above may already have been updated.
    setUserAttributeOnWorkerQueue(GWLUserAttribute::initWithOrigin(
        kGWLOriginAuto, kGWLNonPersonalizedAdsProperty, GWLValue::initWithInt64(value), context_.clock->now()));
  }
}
