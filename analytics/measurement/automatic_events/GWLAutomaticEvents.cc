// The automatic events stage: first open, sessions at launch, updates, the
// legacy "_hbraid" property, the first-open time and file attributes.
#include "analytics/measurement/automatic_events/GWLAutomaticEvents.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "analytics/foundation/config/GWLDeepLinkHooks.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLPurchaseHooks.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "analytics/foundation/core/GWLError.h"
#include "analytics/foundation/core/GWLMilliseconds.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLAnalyticsNames.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLEventParameters.h"
#include "analytics/foundation/values/GWLUserAttribute.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/state/GWLPreviousFirstOpenCount.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "analytics/measurement/user_properties/GWLUserProperties.h"
#include "analytics/wire/GWLPBAdCampaignInfo.h"
#include "platform/dispatch/Clock.h"
#include "platform/env/AppEnvironment.h"
#include "platform/storekit/SKAdNetwork.h"
#include "platform/text/BooleanText.h"

namespace {

using Report = GWLAnalyticsReport;

// 23019 means the first lookup of "_fot" failed; 23020 and 23021 mean it could not be confirmed
// after being set.
constexpr Report kFirstOpenQueryFailedReport{kGWLLevelErrorSampled, 23019,
                                             "Failed to query first open property. Error"};
constexpr Report kFirstOpenCheckFailedReport{kGWLLevelErrorSampled, 23020,
                                             "Failed to query first open property after setting it. Error"};
constexpr Report kFirstOpenNotSetReport{kGWLLevelErrorSampled, 23021, "Failed to set first open property"};
constexpr Report kFileAttributesReport{kGWLLevelWarningSilent, 23022,
                                       "Unable to read attributes of path. Path, error"};
constexpr Report kUserPropertiesReadReport{kGWLLevelErrorSampled, 23123,
                                           "Unable to query current user properties. Error"};
constexpr Report kNoUserPropertiesReport{kGWLLevelErrorSilent, 23124,
                                         "Cannot extract first open timestamp. Empty user properties"};
// The same pair of reports for the first-open-after-install property.
constexpr Report kFirstInstallCheckFailedReport{
    kGWLLevelErrorSampled, 23161, "Failed to query first open after install property after setting it. Error"};
constexpr Report kFirstInstallNotSetReport{kGWLLevelErrorSampled, 23162,
                                           "Failed to set first open after install property"};
// Logged when the injected hook refuses ad network registration.
constexpr Report kAdNetworkOptOutReport{kGWLLevelDebug, 23217, "Opted out of registration for ad network attribution"};

// Events, properties and parameters.
constexpr const char* kFirstOpenEventName = kGWLFirstOpenEventName;
// Logged when the app or OS version changes; each carries the previous version in "_pv" or "_po".
constexpr const char* kAppUpdateEventName = "_au";
constexpr const char* kOSUpdateEventName = "_ou";
constexpr const char* kFirstOpenTimeProperty = "_fot";
constexpr const char* kFirstOpenAfterInstallProperty = kGWLFirstOpenAfterInstallProperty;
// Read once to fill the cached ad campaign info, then deleted.
constexpr const char* kLegacyHBRAIDProperty = "_hbraid";
constexpr const char* kPreviousQRXAppIDParameter = "_pqrx";
constexpr const char* kPreviousFirstOpenCountParameter = kGWLPreviousFirstOpenCountParameter;
constexpr const char* kUpdatedWithoutAppParameter = kGWLUpdatedWithoutAppParameter;
constexpr const char* kDeferredCollectionParameter = "_dac";
constexpr const char* kEventLoggedTimeParameter = "_elt";
constexpr const char* kPreviousVersionParameter = "_pv";
constexpr const char* kPreviousOSVersionParameter = "_po";

// Keys of the file attributes.
constexpr const char* kFileTypeAttribute = "NSFileType";
// Keys and type names of the dictionary that fileAttributesForPath builds.
constexpr const char* kFileSizeAttribute = "NSFileSize";
constexpr const char* kFileModificationDateAttribute = "NSFileModificationDate";
constexpr const char* kFilePosixPermissionsAttribute = "NSFilePosixPermissions";
constexpr const char* kFileTypeRegular = "NSFileTypeRegular";
constexpr const char* kFileTypeDirectory = "NSFileTypeDirectory";
constexpr const char* kFileTypeSymbolicLink = "NSFileTypeSymbolicLink";
constexpr const char* kFileTypeUnknown = "NSFileTypeUnknown";

// One hour in milliseconds, used to round "_fot".
constexpr int64_t kMillisecondsPerHour = 3600000;

// Block, character, fifo, socket and other types all map to kFileTypeUnknown; not_found is
// filtered out before this is called.
const char* fileTypeName(std::filesystem::file_type type) {
  switch (type) {
    case std::filesystem::file_type::regular:
      return kFileTypeRegular;
    case std::filesystem::file_type::directory:
      return kFileTypeDirectory;
    case std::filesystem::file_type::symlink:
      return kFileTypeSymbolicLink;
    default:
      return kFileTypeUnknown;
  }
}

}  // namespace

std::shared_ptr<GWLAutomaticEvents> GWLAutomaticEvents::create(Context context) {
  // The constructor is private; shared ownership is needed for weak_from_this in
  // reportSessionStart and the scene observer.
  return std::shared_ptr<GWLAutomaticEvents>(new GWLAutomaticEvents(std::move(context)));
}

GWLAutomaticEvents::GWLAutomaticEvents(Context context) : context_(std::move(context)) {}

GWLAutomaticEvents::~GWLAutomaticEvents() {
  // Releases the scene observer token under the same mutex the observer callback takes before
  // resetting it.
  platform::MutexLock lock(observerMutex_);
  sceneWillConnectObserver_.reset();
}

double GWLAutomaticEvents::now() const { return context_.clock->now(); }

template <typename... Contexts>
void GWLAutomaticEvents::report(const GWLAnalyticsReport& line, const Contexts&... contexts) const {
  GWLLogReport(*context_.monitor, line, contexts...);
}

// ---------------------------------------------------------------------------
// First open

void GWLAutomaticEvents::reportFirstOpenOnWorkerQueue(const std::shared_ptr<const GWLConsentSnapshot>& consent) {
  // Without a writer nothing can be stored, so the method returns before reading anything.
  GWLCheckOnWorkerQueue(context_.scheduler.get(), "reportFirstOpenOnWorkerQueue");
  const auto& writer = context_.writer;
  if (!writer) return;
  auto entry = this->entry();
  const auto db = context_.state->database();
  const auto& settings = context_.settings;
  if (!db) {
    // With no database the first-open state cannot be read, so an operation-failed error is
    // reported as 23019.
    report(kFirstOpenQueryFailedReport, gwl_errorWithCode(kGWLErrorCodeOperationFailed, "Database not open"));
    return;
  }
  platform::Error error;
  const std::optional<bool> reported = db->containsUserAttributeWithName(kFirstOpenTimeProperty, &error);
  // A failed lookup stops everything: neither the first open nor the launch session is reported on
  // this call.
  if (!reported) {
    report(kFirstOpenQueryFailedReport, error);
    return;
  }
  auto environment = context_.environment ? context_.environment() : nullptr;
  const std::optional<std::string> countText =
      environment ? GWLPreviousFirstOpenCount(environment->bundleIdentifier()) : std::nullopt;
  // The count stored under the bundle identifier; no environment or no stored text gives 0.
  const int64_t previousFirstOpens = countText ? platform::integerValueOfText(*countText) : 0;
  const auto state = context_.state->snapshot();
  auto config = context_.state->config();
  const double initTime = context_.state->initTimestamp();

  if (*reported) {
    // "_fot" already exists, so this is a returning launch: the previous-first-open count is
    // raised to at least 1 and deferred collection ends.
    if (previousFirstOpens < 1 && environment) GWLSetPreviousFirstOpenCount(environment->bundleIdentifier(), "1");
    if (entry) entry->setDeferredAnalyticsCollection(false);
    // In a prewarmed launch with a scene manifest, the session waits for the first scene to
    // connect; an active app starts it now; otherwise only an expired session has its properties
    // removed.
    if (GWLHasSceneManifest() && GWLIsActivePrewarm()) {
      reportSessionStartWhenSceneWillConnectOnWorkerQueue();
    } else if (GWLIsAppActive()) {
      reportSessionStartOnWorkerQueueWithTimestamp(initTime, false, consent);
    } else if (context_.sessions->isSessionExpired()) {
      context_.sessions->removeSessionUserPropertiesOnWorkerQueue();
    }
    // The load timestamp is cleared on this path as on the first-open path.
    if (settings) settings->setLoadTimestampValue(platform::Object());
    return;
  }

  // 3. "_f", made first: its two properties below are stored in the
  // transaction that stores it, so a process killed between them never keeps
  // the first-open time without the first open (which would never be
  // reported then).
  const int64_t firstInstall = previousFirstOpens >= 1 ? 1 : (isVersionSameAsOriginalVersion() ? 1 : 0);
  // Dated at the engine's init timestamp, not the current time, so "_f", "_fot" and the launch
  // session share one instant.
  const int64_t firstOpenMillis = GWLMillisecondsFromSeconds(initTime);
  const bool efficient = config->efficientEngagementReportingEnabled();
  GWLRawParameters parameters;
  // A previous app ID is added only when present and non-empty.
  if (const auto& previousAppID = state->previousQRXAppID; previousAppID && !previousAppID->empty()) {
    parameters[kPreviousQRXAppIDParameter] = platform::Object(*previousAppID);
  }
  // Counts below 1 are sent as 0.
  parameters[kPreviousFirstOpenCountParameter] = GWLValue::initWithInt64(previousFirstOpens < 1 ? 0 : previousFirstOpens);
  // 0 for a fresh install, 1 otherwise.
  parameters[kUpdatedWithoutAppParameter] = GWLValue::initWithInt64(1 - firstInstall);
  // Marked only while deferred collection is on; it is switched off once the store succeeds.
  if (entry && entry->deferredAnalyticsCollection().value_or(false)) {
    parameters[kDeferredCollectionParameter] = GWLValue::initWithInt64(1);
  }
  // The logged time is the current clock, while the event itself is dated at the init time.
  parameters[kEventLoggedTimeParameter] = GWLValue::initWithInt64(GWLMillisecondsFromSeconds(now()));
  // Under efficient reporting the first open carries 1 ms of engagement.
  if (efficient) parameters[kGWLEngagementTimeParameter] = GWLValue::initWithInt64(1);
  // Computed once and reused for both "_f" and the first "_e".
  const GWLRawParameters screen =
      GWLRawParametersFromParameters(context_.screenParameters ? context_.screenParameters() : GWLParameters());
  // When event creation yields null, the properties are stored alone below.
  auto event = GWLEvent::initWithOrigin(std::string(kGWLOriginAuto), false, std::string(kFirstOpenEventName),
                                        initTime, 0, parameters, config->valueLimits());
  if (event) (void)event->addScreenParameters(screen);  // an event with screen parameters keeps its own

  // 1-2. "_fi", dated at the first-open time stored by an earlier attempt
  // when there is one, and "_fot", the start time rounded up to the next
  // full hour; each checked once set.
  auto setAndCheck = [&](const std::string& name, const GWLValue& value, double setTime,
                         const GWLAnalyticsReport& checkFailed, const GWLAnalyticsReport& notSet)
                             ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    // Sets the property through the user-properties stage, then reads it back from the database: a
    // failed query and a property that is simply missing get separate reports.
    context_.userProperties->setUserAttributeOnWorkerQueue(
        GWLUserAttribute::initWithOrigin(kGWLOriginAuto, name, value, setTime));
    platform::Error checkError;
    const std::optional<bool> set = db->containsUserAttributeWithName(name, &checkError);
    if (!set) report(checkFailed, checkError);
    if (set && !*set) report(notSet);
    // A failed query counts as not set.
    return set.value_or(false);
  };
  auto storeProperties = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    // A first-open time saved by an earlier attempt dates the install property: 1700000000123 ms
    // gives 1700000000.123 s; 0 means none was saved, and the init time is used.
    const int64_t storedFirstOpenMillis = settings ? settings->firstOpenTimestampMilliseconds() : 0;
    const double firstInstallTime =
        storedFirstOpenMillis != 0 ? static_cast<double>(storedFirstOpenMillis) / 1000 : initTime;
    // && short-circuits, so "_fot" is not set when the install property did not stick.
    return setAndCheck(kFirstOpenAfterInstallProperty, GWLValue::initWithInt64(firstInstall), firstInstallTime,
                       kFirstInstallCheckFailedReport, kFirstInstallNotSetReport) &&
           setAndCheck(kFirstOpenTimeProperty,
                       GWLValue::initWithInt64(timestampMillisRoundedUpToNextHour(firstOpenMillis)), initTime,
                       kFirstOpenCheckFailedReport, kFirstOpenNotSetReport);
  };

  // 4. Nothing more unless both were kept (with the event, when there is one).
  const bool stored = event ? writer->handleInternalEventWithStoreOnWorkerQueue(event, storeProperties, consent)
                            : storeProperties();
  // A failed store stops here; when "_fot" is still missing, the next call repeats the whole first
  // open.
  if (!stored) return;

  // 5. The session at launch.
  if (entry) entry->setDeferredAnalyticsCollection(false);
  // The load timestamp is cleared only after a successful store.
  if (settings) settings->setLoadTimestampValue(platform::Object());
  // The launch session uses the same init time as "_f".
  if (GWLIsAppActive()) reportSessionStartOnWorkerQueueWithTimestamp(initTime, false, consent);

  // 6. The first engagement.
  if (!config->redundantEngagementRemovalEnabled()) {
    // The first "_e" carries 1 ms, is flagged free-ride under efficient reporting, and is skipped
    // when redundant engagement removal is on.
    GWLRawParameters engagement{{kGWLEngagementTimeParameter, GWLValue::initWithInt64(1)}};
    if (efficient) engagement[kGWLFreerideParameter] = GWLValue::initWithInt64(1);
    if (auto engagementEvent = GWLEvent::initWithOrigin(std::string(kGWLOriginAuto), false,
                                                        std::string(kGWLUserEngagementEventName), initTime, 0,
                                                        engagement, config->valueLimits())) {
      (void)engagementEvent->addScreenParameters(screen);  // as above
      // Logged as a plain internal event, without the store callback.
      writer->handleInternalEventOnWorkerQueue(engagementEvent, consent);
    }
  }

  // 7. The launch link, with a click just before the first open.
  if (settings) settings->setFirstOpenTimestampMilliseconds(firstOpenMillis);
  // The first-open ms are saved for later attempts, and the stored campaign is dated one ms
  // earlier so its click precedes "_f"; the int64 minimum is kept as it is to avoid underflow.
  const int64_t clickMillis =
      firstOpenMillis > std::numeric_limits<int64_t>::min() ? firstOpenMillis - 1 : firstOpenMillis;
  context_.deepLinks->reportStoredCampaignEventOnWorkerQueue(clickMillis, consent);

  // 8.
  if (!context_.shouldAllowAdNetworkRegistration || context_.shouldAllowAdNetworkRegistration()) {
    // Registration goes ahead when no hook is injected or when the hook allows it; otherwise 23217
    // is logged.
    context_.adNetwork->registerAppForAdNetworkAttribution();
  } else {
    report(kAdNetworkOptOutReport);
  }
}

int64_t GWLAutomaticEvents::timestampMillisRoundedUpToNextHour(int64_t milliseconds) {
  // Integer division floors non-negative ms to the hour, and one hour is then added, so an exact
  // hour also moves up: 7200000 and 7200001 both give 10800000.
  const int64_t hour = milliseconds / kMillisecondsPerHour * kMillisecondsPerHour;
  // Saturates at the int64 maximum instead of overflowing.
  if (hour > std::numeric_limits<int64_t>::max() - kMillisecondsPerHour) return std::numeric_limits<int64_t>::max();
  return hour + kMillisecondsPerHour;
}

bool GWLAutomaticEvents::isVersionSameAsOriginalVersion() const {
  return context_.purchases->isVersionSameAsOriginalVersion();
}

// Answers when "_fot" was last set, not its stored value, returning at the first match; otherwise
// the earliest last-set time of any property. Read errors and an empty list give 0 with a report.
double GWLAutomaticEvents::firstOpenTimestamp() {
  const auto db = context_.state->database();
  platform::Error error;
  std::optional<std::vector<std::shared_ptr<GWLUserAttribute>>> attributes;
  if (db) {
    attributes = db->userAttributesIncludingInternal(true, &error);
  } else {
    error = gwl_errorWithCode(kGWLErrorCodeOperationFailed, "Database not open");
  }
  if (!attributes) {
    report(kUserPropertiesReadReport, error);
    return 0;
  }
  if (attributes->empty()) {
    report(kNoUserPropertiesReport);
    return 0;
  }
  std::optional<double> earliest;
  for (const auto& attribute : *attributes) {
    if (attribute->name() == kFirstOpenTimeProperty) return attribute->lastSetTimestamp();
    if (!earliest || attribute->lastSetTimestamp() < *earliest) earliest = attribute->lastSetTimestamp();
  }
  return earliest.value_or(0);
}

std::optional<platform::Dictionary> GWLAutomaticEvents::fileAttributesForPath(const std::string& path) const {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  // symlink_status does not follow links, so a link reports its own type and permissions;
  // last_write_time below does follow it.
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    // When only the type says not_found, ENOENT is supplied so the 23022 report always carries an
    // error.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    report(kFileAttributesReport, path, platform::posixError(ec.value(), path));
    return std::nullopt;
  }
  platform::Dictionary attributes;
  attributes[kFileTypeAttribute] = fileTypeName(status.type());
  // Masked with perms::mask (07777): permission bits plus set-uid, set-gid and sticky.
  attributes[kFilePosixPermissionsAttribute] = static_cast<int64_t>(status.permissions() & std::filesystem::perms::mask);
  if (status.type() == std::filesystem::file_type::regular) {
    const auto size = std::filesystem::file_size(path, ec);
    // A size error only leaves the key out; the dictionary is still returned.
    if (!ec) attributes[kFileSizeAttribute] = static_cast<int64_t>(size);
  }
  const auto modified = std::filesystem::last_write_time(path, ec);
  if (!ec) {
    // to_sys converts file-clock time to system time; the date is stored as seconds since the
    // epoch as a double.
    const auto system = std::filesystem::file_time_type::clock::to_sys(modified);
    attributes[kFileModificationDateAttribute] =
        platform::Date{std::chrono::duration<double>(system.time_since_epoch()).count()};
  }
  return attributes;
}

// ---------------------------------------------------------------------------
// Sessions

void GWLAutomaticEvents::reportSessionStartOnWorkerQueueWithTimestamp(
    double timestamp, bool appInBackground, const std::shared_ptr<const GWLConsentSnapshot>& consent) {
  GWLAssertOnWorkerQueue(context_.scheduler.get(), "reportSessionStartOnWorkerQueueWithTimestamp");
  const auto& writer = context_.writer;
  if (!writer) return;
  // startSessionIfDue decides whether a session is due and builds "_s"; nothing is written when
  // none is due.
  if (auto event = context_.sessions->startSessionIfDue(timestamp, appInBackground)) {
    writer->handleInternalEventOnWorkerQueue(event, consent);
  }
}

void GWLAutomaticEvents::reportSessionStart() {
  // Dispatches the session start to the worker queue, dated at the engine's init timestamp.
  context_.scheduler->scheduleOnWorkerQueueBlockID(
      "GWLMeasurement:1113", [weak = weak_from_this(), scheduler = context_.scheduler.get()] {
        scheduler->assertOnWorkerQueue("GWLMeasurement:1113");
        // Nothing once the stage is gone (with the engine that owns it).
        auto self = weak.lock();
        if (!self) return;
        self->reportSessionStartOnWorkerQueueWithTimestamp(self->context_.state->initTimestamp(), false);
      });
}

void GWLAutomaticEvents::reportSessionStartWhenSceneWillConnectOnWorkerQueue() {
  GWLAssertOnWorkerQueue(context_.scheduler.get(), "reportSessionStartWhenSceneWillConnectOnWorkerQueue");
  // Only the first scene starts the session, also when two connect at once
  // and when one connects before the observer's token is kept below: the
  // observer decides on a flag of its own, made before it is registered.
  auto waiting = std::make_shared<std::atomic<bool>>(true);
  std::weak_ptr<GWLAutomaticEvents> weak = weak_from_this();
  platform::ObserverToken token = context_.notificationCenter->addObserver(
      platform::kSceneWillConnectNotification, nullptr,
      [weak, waiting](const platform::Notification& /*notification*/) {
        // exchange lets only the first firing pass, and clearing the flag also tells the
        // registering call not to keep the token.
        if (!waiting->exchange(false)) return;
        auto self = weak.lock();
        if (!self) return;
        {
          platform::MutexLock lock(self->observerMutex_);
          // Dropped after its first use, under the mutex the destructor and the registering call
          // also take.
          self->sceneWillConnectObserver_.reset();
        }
        // Goes back through the worker queue instead of calling the worker-queue method straight
        // from the notification callback.
        self->reportSessionStart();
      });
  platform::MutexLock lock(observerMutex_);
  // A scene that connected meanwhile has started the session: the token goes
  // (with the observer) when this call returns.
  if (waiting->load()) sceneWillConnectObserver_ = std::move(token);
}

// ---------------------------------------------------------------------------
// Updates

void GWLAutomaticEvents::reportAppUpdateOnWorkerQueue() {
  GWLCheckOnWorkerQueue(context_.scheduler.get(), "reportAppUpdateOnWorkerQueue");
  const auto& settings = context_.settings;
  if (!settings) return;
  // The current app version comes from the injected function and is absent when none is given; the
  // settings hold the version seen last.
  reportVersionChange(context_.appVersion ? context_.appVersion() : std::nullopt, settings->appVersion(),
                      [&settings](const std::optional<std::string>& version) { settings->setAppVersion(version); },
                      kAppUpdateEventName, kPreviousVersionParameter);
}

void GWLAutomaticEvents::reportOSUpdateOnWorkerQueue() {
  GWLCheckOnWorkerQueue(context_.scheduler.get(), "reportOSUpdateOnWorkerQueue");
  const auto& settings = context_.settings;
  if (!settings) return;
  reportVersionChange(context_.environmentInfo->deviceOSVersion(), settings->osVersion(),
                      [&settings](const std::optional<std::string>& version) { settings->setOSVersion(version); },
                      kOSUpdateEventName, kPreviousOSVersionParameter);
}

void GWLAutomaticEvents::reportVersionChange(const std::optional<std::string>& current,
                                             const std::optional<std::string>& previous,
                                             const std::function<void(const std::optional<std::string>&)>& store,
                                             const char* eventName, const char* previousVersionParameter) {
  // Equal versions, including both absent, do nothing.
  if (current == previous) return;
  // Stored before anything is logged, so each change is reported at most once, even when no entry
  // class takes it.
  store(current);
  // The very first run has no version before it: it only stores its own.
  if (!previous || previous->empty()) return;
  // Without an entry class the change is stored but not reported.
  if (auto found = entry()) {
    found->logInternalEventWithOrigin(kGWLOriginAuto, eventName,
                                      GWLRawParameters{{previousVersionParameter, platform::Object(*previous)}});
  }
}

// ---------------------------------------------------------------------------
// The legacy click identifier

void GWLAutomaticEvents::updateCachedAdCampaignInfoWithExistingHBRAIDProperty() {
  GWLAssertOnWorkerQueue(context_.scheduler.get(), "updateCachedAdCampaignInfoWithExistingHBRAIDProperty");
  const auto& settings = context_.settings;
  if (!settings) return;
  if (auto buffer = settings->adCampaignInfoBuffer()) {
    const platform::Bytes* bytes = buffer->bytesValue();
    // Continues only when no buffer is stored or the stored bytes are empty; a non-empty buffer,
    // or a value that holds no bytes, returns.
    if (!bytes || !bytes->empty()) return;
  }
  const auto db = context_.state->database();
  // No database or no legacy property leaves the settings unchanged.
  auto property = db ? db->userAttributeWithName(kLegacyHBRAIDProperty) : nullptr;
  if (!property) return;
  auto info = GWLPBAdCampaignInfo::initWithMessageInfo();
  const GWLValue& value = property->value();
  // A non-string value is stored through its description.
  info->setHbraid(value.isString() ? *value.stringValue() : value.description());
  // The campaign time is when the property was last set, in ms.
  info->setCampaignTimestamp(GWLMillisecondsFromSeconds(property->lastSetTimestamp()));
  // When encoding fails the settings stay as they were.
  if (auto encoded = info->protoBuffer()) settings->setAdCampaignInfoBuffer(platform::Object(std::move(*encoded)));
}

void GWLAutomaticEvents::removeLegacyHBRAIDUserProperty() {
  GWLAssertOnWorkerQueue(context_.scheduler.get(), "removeLegacyHBRAIDUserProperty");
  // The deletion result is ignored; without a database there is nothing to delete.
  if (const auto db = context_.state->database()) (void)db->deleteUserAttributeWithName(kLegacyHBRAIDProperty);
}
