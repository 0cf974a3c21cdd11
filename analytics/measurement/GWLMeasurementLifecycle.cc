// The engine's life cycle after creation: the collection switch, the start
// with its component block, the wipe-out of the analytics data and the reset
// on request, and the application notifications with the background task.
#include <algorithm>
#include <filesystem>
#include <functional>

#include "analytics/audiences/GWLEventEditingInterpreter.h"
#include "analytics/foundation/config/GWLAdReportingHooks.h"
#include "analytics/foundation/config/GWLAudienceEvaluating.h"
#include "analytics/foundation/config/GWLDeepLinkHooks.h"
#include "analytics/foundation/config/GWLOnDeviceMeasurementHooks.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/config/GWLSKAdNetworkHooks.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLAlarm.h"
#include "analytics/foundation/core/GWLBackwardCompatibilityUtil.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/storage/GWLDatabaseRemoteConfigStore.h"
#include "analytics/foundation/storage/GWLSqliteStore.h"
#include "analytics/measurement/consent/GWLAnalyticsConsent.h"
#include "analytics/measurement/consent/GWLConsentDecider.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"
#include "analytics/measurement/GWLIdentifiers.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/GWLScreenViewReporter.h"
#include "analytics/measurement/GWLSessionReporter.h"
#include "analytics/measurement/automatic_events/GWLAutomaticEvents.h"
#include "analytics/measurement/consent/GWLTCFClient.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/user_properties/GWLUserProperties.h"
#include "analytics/measurement/write/GWLEventWriter.h"
#include "platform/dispatch/Queue.h"

namespace {

constexpr const char* kPublicClassName = "CVNAnalytics";

// The engine's own configuration in the state in force (none once the state is gone), as the database reads
// its limits with every write: from the state, not through the engine.
std::shared_ptr<GWLRemoteConfig> engineConfigIn(const std::weak_ptr<const GWLStateInForce>& state) {
  auto found = state.lock();
  return found ? found->engineConfig() : nullptr;
}
// A configuration this old (seconds, either way) is fetched again when the app becomes active.
constexpr double kGWLActivationConfigRefreshInterval = 604800;
// How often a reset whose settings, database or record are not yet on disk
// is tried again (seconds).
constexpr double kGWLResetSettleInterval = 1;
constexpr const char* kGWLResetSettleTimerName = "Reset settle timer";
// Persisted measurement enabled states.
constexpr int64_t kGWLMeasurementEnabledStateOn = 1;
constexpr int64_t kGWLMeasurementEnabledStateOff = 2;
// Reports of the engine's start, switch, reset and notifications.
constexpr GWLAnalyticsReport kGWLMeasurementStartFailedReport{
    kGWLLevelError, 23011, "Failed to start Analytics. Analytics is disabled"};
constexpr GWLAnalyticsReport kGWLMeasurementEnabledReport{kGWLLevelNotice, 23012, "Analytics collection enabled"};
constexpr GWLAnalyticsReport kGWLMeasurementDisabledReport{kGWLLevelNotice, 23013, "Analytics collection disabled"};
constexpr GWLAnalyticsReport kGWLMeasurementDeleteOldDatabaseFailedReport{
    kGWLLevelErrorSampled, 23014, "Failed to delete old database file. Error"};
constexpr GWLAnalyticsReport kGWLMeasurementBackupExclusionFailedReport{
    kGWLLevelWarningSilent, 23015, "Failed to exclude directory from backup. Error"};
constexpr GWLAnalyticsReport kGWLMeasurementReadyReport{kGWLLevelDebug, 23016, "Analytics is ready to receive events"};
constexpr GWLAnalyticsReport kGWLMeasurementStartRetryReport{
    kGWLLevelError, 23017, "Failed to start Analytics. The database could not be opened. Will try again in seconds"};
constexpr GWLAnalyticsReport kGWLMeasurementStaleDataDeletionFailedReport{
    kGWLLevelWarningSilent, 23018, "Unable to delete stale data. Error"};
constexpr GWLAnalyticsReport kGWLMeasurementEventsLostBeforeStartReport{
    kGWLLevelErrorSampled, 23062, "Data loss. Events logged while the database could not be opened. Count"};
// The alarm a start that failed at the database is tried again on.
constexpr const char* kGWLMeasurementStartRetryTimerName = "Start retry timer";
constexpr GWLAnalyticsReport kGWLMeasurementResignActiveReport{
    kGWLLevelVerbose, 23144, "App will resign active state. Scheduling data upload"};
constexpr GWLAnalyticsReport kGWLMeasurementBackgroundTaskStartedReport{
    kGWLLevelVerbose, 23145, "Background task started. Task ID"};
constexpr GWLAnalyticsReport kGWLMeasurementEmptyResetIDReport{
    kGWLLevelErrorSampled, 23167, "Cannot reset with an empty app instance ID"};
constexpr GWLAnalyticsReport kGWLMeasurementResetReport{kGWLLevelNotice, 23168, "Analytics data has been reset"};
constexpr GWLAnalyticsReport kGWLMeasurementUnfinishedResetReport{
    kGWLLevelNotice, 23224, "A reset did not finish before the app ended; finishing it. App instance ID"};
constexpr GWLAnalyticsReport kGWLMeasurementMarkOutlivedResetReport{
    kGWLLevelNotice, 23211, "A reset's mark reached the disk after the reset had finished; nothing is wiped. App instance ID"};
constexpr GWLAnalyticsReport kGWLMeasurementResettingReport{kGWLLevelNotice, 23171, "Resetting Gauge Well data"};
constexpr GWLAnalyticsReport kGWLMeasurementDeactivatedReport{
    kGWLLevelNotice, 23206, "Analytics collection deactivated"};
constexpr GWLAnalyticsReport kGWLMeasurementWipeFailedReport{
    kGWLLevelWarningSampled, 23208, "Failed to wipe out Analytics data"};
constexpr GWLAnalyticsReport kGWLMeasurementDatabaseResetFailedReport{
    kGWLLevelErrorSampled, 23209, "Failed to reset database"};
constexpr GWLAnalyticsReport kGWLMeasurementOlderLibraryDisabledReport{
    kGWLLevelErrorSampled, 23210, "VQRMeasurement has been disabled"};
constexpr GWLAnalyticsReport kGWLMeasurementResettingWithEmptyIDReport{
    kGWLLevelDebug, 23218, "Resetting with an empty app instance ID"};
constexpr GWLAnalyticsReport kGWLMeasurementScreenReportingReport{
    kGWLLevelNotice, 23220,
    "Analytics screen reporting is enabled. Call Analytics.logEvent(AnalyticsEventScreenView, parameters: [...]) to "
    "log a screen view event. To disable automatic screen reporting, set the flag %@ to NO (boolean) in the "
    "Info.plist"};
constexpr GWLAnalyticsReport kGWLMeasurementAppIDChangedReport{
    kGWLLevelWarningSampled, 23294, "Analytics data will reset due to change in Halcyra App ID. Original ID, new ID"};

bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

}  // namespace

// The reset's steps, done for its progress: the engine's private adapter (no
// caller reaches them but the progress), with the start's part of a reset,
// the reset on request's block and the timer that tries a reset again.
class GWLMeasurement::ResetSteps final : public GWLResetSteps {
 public:
  explicit ResetSteps(GWLMeasurement& engine) : engine_(engine) {}
  ~ResetSteps() override {
    if (settleAlarm_) settleAlarm_->cancel();
  }

  // The start's part of a reset (GWLDecideResetAtStart): the reset's
  // progress takes the decision up and runs it as far as it goes before the
  // database opens.
  void carryOutStartDecision(const GWLResetStartDecision& decision) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The reset on request's block: the reset of `ticket` (begun by the
  // caller, GWLResetProgress::begin), refused (`refused`, an empty ID) or
  // tried, with what follows it once it is in force.
  GWLResetOutcome resetOnRequest(GWLResetTicket ticket, bool refused, std::shared_ptr<const GWLConsentSnapshot> consent,
                                 double loadTimestamp)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Tries the reset under way again (its wipe, its settling); until it is
  // settled, again every second.
  void continueOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // ---- GWLResetSteps ----
  bool deleteOldDatabase(const std::optional<std::string>& madeBy, bool reportFailure)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  GWLPersistedConfig* resetSettings() override { return engine_.persistedConfig_.get(); }
  void settingsWillClear() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  void resetInForce(GWLResetTicket ticket, const std::optional<std::string>& appInstanceID, bool settingsCleared)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  bool writeSettingsNow() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override {
    return !engine_.persistedConfig_ || engine_.persistedConfig_->synchronizeNow();
  }
  bool newDatabaseMade() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;

 private:
  // The reset under way advanced as far as it goes (its own first attempt,
  // for `ticket`), tried again every second until it is settled.
  GWLResetOutcome wipeout(GWLResetTicket ticket) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  void continueLater() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Deletes the database's files where no store is open on them; true once
  // they are all gone (a failure reported when asked).
  bool deleteDatabaseFiles(bool reportFailure);

  GWLMeasurement& engine_;  // the engine owns these steps
  // What a reset on request does once it is in force: its ticket, the
  // consent it was asked under and the load time it took.
  struct FollowUp {
    GWLResetTicket ticket;
    std::shared_ptr<const GWLConsentSnapshot> consent;
    double loadTimestamp = 0;
  };
  std::optional<FollowUp> followUp_ ABSL_GUARDED_BY(kGWLWorkerQueue);
  // Tries a reset that is not settled again (see continueOnWorkerQueue).
  std::shared_ptr<GWLAlarm> settleAlarm_ ABSL_GUARDED_BY(kGWLWorkerQueue);
};

// ---------------------------------------------------------------------------
// The collection switch

bool GWLMeasurement::shouldEnableMeasurement() const {
  if (isAnalyticsCollectionDeactivated_) return false;
  const int64_t state = persistedConfig_ ? persistedConfig_->measurementEnabledState() : 0;
  if (state == kGWLMeasurementEnabledStateOn) return true;
  if (state == kGWLMeasurementEnabledStateOff) return false;
  return isAnalyticsCollectionEnabled_;
}

void GWLMeasurement::setEnabled(bool enabled) {
  scheduleWeakly("GWLMeasurement:618", [enabled](GWLMeasurement& self) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    self.setEnabledOnWorkerQueue(enabled);
  });
}

void GWLMeasurement::setEnabledOnWorkerQueue(bool enabled) {
  scheduler_->checkOnWorkerQueue("setIsEnabledOnWorkerQueue");
  if (enabled && isAnalyticsCollectionDeactivated_) {
    report(kGWLMeasurementDeactivatedReport);
    return;
  }
  auto entry = analytics();
  if (!isAnalyticsCollectionDeactivated_ && entry && !entry->deferredAnalyticsCollection()) {
    // The first switch of the installation: 1 when it turned collection off, 0 when on.
    entry->setDeferredAnalyticsCollection(!enabled);
  }
  state_->setEnabled(enabled);

  if (enabled) {
    const bool firstStart = !didInitializeComponents();
    if (!startMeasurementOnWorkerQueue()) {
      // A database that could not be opened (a full disk, a directory not
      // writable yet) may open later: collection stays on and the start is
      // tried again. Any other failure switches collection off.
      if (databaseFailedAtStart_) {
        retryStartLater();
        return;
      }
      endStartRetries();
      report(kGWLMeasurementStartFailedReport);
      setEnabled(false);
      return;
    }
    endStartRetries();
    if (auto reporter = state_->sessionReporter()) {
      reporter->setReportingEnabled(true);
      // An activation that arrived after the first-open step looked at the
      // app's state, but before the components were ready, was not passed on
      // to the session reporter (the screen reporter passes it on only to an
      // initialized engine): it starts the launch session now. A session the
      // first-open step already started is not due again, so none is doubled.
      if (firstStart && GWLIsAppActive()) reporter->handleAppDidBecomeActive();
    }
    seams_.ads->setSearchAdReporterEnabled(true);
    report(kGWLMeasurementEnabledReport);
    if (isScreenReportingEnabled() && classExists(kPublicClassName)) {
      report(kGWLMeasurementScreenReportingReport.level, kGWLMeasurementScreenReportingReport.code,
             filledIn(kGWLMeasurementScreenReportingReport.message, kGWLAutomaticScreenReportingEnabledInfoKey));
    }
    return;
  }

  endStartRetries();
  auto config = engineRemoteConfig();
  seams_.deepLinks->clearExpiredStoredDeepLink(config ? *config
                                                                               : *GWLRemoteConfig::defaultInstance());
  alarm_->cancel();
  seams_.onDevice->consentOrCollectionDidChange();  // their pending retries stop too
  if (auto reporter = state_->sessionReporter()) reporter->setReportingEnabled(false);
  seams_.ads->setSearchAdReporterEnabled(false);
  report(kGWLMeasurementDisabledReport);
}

void GWLMeasurement::retryStartLater() {
  startRetryDelay_ = startRetryDelay_ == 0 ? kGWLMeasurementStartRetryDelay
                                           : std::min(startRetryDelay_ * 2, kGWLMeasurementStartRetryMaximumDelay);
  report(kGWLMeasurementStartRetryReport, startRetryDelay_);
  writer_->countEventsWithoutDatabase();
  if (!startRetryAlarm_) {
    startRetryAlarm_ = GWLAlarm::create(scheduler_->workerQueue(), kGWLMeasurementStartRetryTimerName, clock_, monitor_);
  }
  // The alarm fires on the worker queue.
  startRetryAlarm_->runAfterDelay(startRetryDelay_, [weak = weakSelf_] {
    auto self = weak.lock();
    if (!self) return;
    self->scheduler_->assertOnWorkerQueue("retryStartLater");
    if (self->startRetryDelay_ != 0 && self->isEnabled()) self->setEnabledOnWorkerQueue(true);
  });
}

void GWLMeasurement::endStartRetries() {
  if (startRetryAlarm_) startRetryAlarm_->cancel();
  startRetryDelay_ = 0;
  if (const int64_t lost = writer_->endCountingEventsWithoutDatabase(); lost > 0) {
    report(kGWLMeasurementEventsLostBeforeStartReport, lost);
  }
}

// ---------------------------------------------------------------------------
// Start

bool GWLMeasurement::startMeasurementOnWorkerQueue() {
  scheduler_->checkOnWorkerQueue("startMeasurementOnWorkerQueue");
  {
    platform::MutexLock lock(initializeComponentsLock_);
    if (!didInitializeComponents()) {
      // A failed block leaves the flag unset: the next enabling runs it whole again.
      if (!initializeComponentsOnWorkerQueue()) return false;
      setDidInitializeComponents(true);
      // The consent of the start is in force: events logged before it are stored under it.
      consentSettings_->startConsentApplied();
    }
  }
  userProperties_->setPersonalizedAdsUserPropertyOnWorkerQueue();
  if (resetProgress_->needsFirstOpen()) {
    automaticEvents()->reportFirstOpenOnWorkerQueue();
    resetProgress_->removeNeedsFirstOpen();
  }
  uploads_->updateSchedule();
  if (GWLBackwardCompatibilityUtil::disableVQRMeasurement()) report(kGWLMeasurementOlderLibraryDisabledReport);
  return true;
}

bool GWLMeasurement::initializeComponentsOnWorkerQueue() {
  scheduler_->assertOnWorkerQueue("initializeComponentsOnWorkerQueue");
  auto entry = analytics();

  // 1. Identity.
  auto identity = dependencies_.identity ? dependencies_.identity() : GWLIdentity::sharedInstance();
  if (!identity) return false;
  state_->publish([&](GWLStateInForce::Snapshot& state) { state.identity = identity; });

  // 2. Consent at start.
  if (entry) {
    consentDecisions_->setProspectiveConsentSettings(*entry->consent(),
                                                     [this] { return classExists(kPublicClassName); });
    entry->consent()->removeStartUpConsentSettings();
    entry->consent()->removeDeferredResetOnDeniedConsent();
  }

  // 3. The wipe decision, from what lies on disk: a reset recorded there or
  // asked for by the mark is finished, a new platform app ID wipes.
  const bool appIDChanged = GWLPlatformAppIDChanged(
      identity->appIDFromQRX(), persistedConfig_ ? persistedConfig_->appIDFromQRX() : std::nullopt);
  resetSteps_->carryOutStartDecision(GWLDecideResetAtStart(resetProgress_->factsAtStart(
      persistedConfig_ ? persistedConfig_->appInstanceID() : std::nullopt, appIDChanged)));

  // 4-6. Identifiers.
  identity->updateIdentifiers();
  if (persistedConfig_) {
    resetProgress_->adoptIDAfterReset(*persistedConfig_);
    identity->updateIdentifiersAndWait();
  }
  updatePersistedAppIDFromQRX();

  // 7. The database: a second attempt at once.
  const DatabaseOpener open =
      dependencies_.openDatabase
          ? dependencies_.openDatabase
          : [](const std::string& name, const std::shared_ptr<GWLPersistedConfig>& settings,
               GWLDatabase::Dependencies databaseDependencies, platform::Error* error) {
              return GWLDatabase::initWithDatabaseName(name, settings, std::move(databaseDependencies), error);
            };
  // The database reads the limits of this engine's configuration once it has one.
  GWLDatabase::Dependencies databaseDependencies;
  databaseDependencies.clock = clock_;
  databaseDependencies.remoteConfig = std::bind(&engineConfigIn, std::weak_ptr<const GWLStateInForce>(state_));
  // A database made afresh after a reset's wipe records that reset.
  databaseDependencies.madeByResetAppInstanceID = resetProgress_->databaseMadeBy();
  platform::Error databaseError;
  auto database = open(databaseName_, persistedConfig_, databaseDependencies, &databaseError);
  if (!database) database = open(databaseName_, persistedConfig_, databaseDependencies, &databaseError);
  databaseFailedAtStart_ = !database;
  if (!database) return false;
  auto configStore = std::make_shared<GWLDatabaseRemoteConfigStore>(database);
  state_->publish([&](GWLStateInForce::Snapshot& state) {
    state.database = database;
    state.configStore = configStore;
  });

  // 8-10. Configuration, audience evaluator, session reporter.
  auto config = makeRemoteConfig(configStore);
  if (!config) return false;
  state_->publish([&](GWLStateInForce::Snapshot& state) { state.engineConfig = config; });
  auto audience = seams_.audiences->audienceWithDatabase(database);
  if (!audience) return false;
  auto reporter = makeSessionReporter();
  state_->publish([&](GWLStateInForce::Snapshot& state) {
    state.audience = audience;
    state.sessionReporter = reporter;
  });

  // 11-14.
  platform::Error backupError;
  const std::string directory =
      std::filesystem::path(GWLMeasurementDirectoryPath(databaseName_)).parent_path().string();
  if (!GWLExcludePathFromBackup(directory, &backupError)) {
    report(kGWLMeasurementBackupExclusionFailedReport, backupError);
  }
  report(kGWLMeasurementReadyReport);
  monitor_->setEncodeContexts(identity->isFromAppStore());
  platform::Error staleError;
  if (!database->maybeDeleteStaleData(&staleError)) report(kGWLMeasurementStaleDataDeletionFailedReport, staleError);
  // A reset this start took up settles now that its database is made (or,
  // files that could not be deleted, is tried again); the file the next
  // reset records into is made.
  resetSteps_->continueOnWorkerQueue();
  resetProgress_->prepareSpare();

  // 15. Consent from the configuration, on-device measurement, internal properties, first open.
  consentDecisions_->updateConsentSettingsUtilWithRemoteConfig(*state_->config());
  const auto& onDevice = seams_.onDevice;
  onDevice->checkPSMDependencyOnWorkerQueue();
  onDevice->checkODM2DependencyOnWorkerQueue();
  onDevice->maybeDeleteExpiredPSMValueOnWorkerQueue();
  automaticEvents()->updateCachedAdCampaignInfoWithExistingHBRAIDProperty();
  automaticEvents()->removeLegacyHBRAIDUserProperty();
  userProperties_->setPersonalizedAdsUserPropertyOnWorkerQueue();
  sessions_->backfillSessionNumber();
  automaticEvents()->reportFirstOpenOnWorkerQueue();

  // 16. Campaigns: the stored launch link, else the deferred deep link.
  const auto& deepLinks = seams_.deepLinks;
  bool requestDeferredDeepLinkAfterFetch = false;
  if (deepLinks->hasStoredDeepLink()) {
    deepLinks->reportStoredCampaignEventOnWorkerQueue(std::nullopt);
  } else if (deepLinks->shouldAllowRequestDeferredDeepLink()) {
    if (config->isExpired()) {
      requestDeferredDeepLinkAfterFetch = true;
    } else {
      deepLinks->requestDeferredDeepLink();
    }
  }

  // 17-19.
  automaticEvents()->reportAppUpdateOnWorkerQueue();
  automaticEvents()->reportOSUpdateOnWorkerQueue();
  if (!config->isExpired() && config->PSMGroupIDEnabled()) onDevice->initiateODMGroupIDProtocol();
  seams_.ads->startSearchAdReporter(scheduler_->workerQueue(), persistedConfig_);

  // 20. TCF consent strings.
  GWLTCFClient::Dependencies tcfDependencies;
  tcfDependencies.consentSettings = consentSettings_;
  if (entry) {
    tcfDependencies.consent = entry->consent();
    tcfDependencies.eventSink = entry->consentSink();
  }
  auto tcf = std::make_shared<GWLTCFClient>(std::move(tcfDependencies));
  tcf->setIsDMARegion(config->isDMARegion());
  auto fetcher = makeConfigFetcher(database, config, audience, requestDeferredDeepLinkAfterFetch);
  state_->publish([&](GWLStateInForce::Snapshot& state) { state.tcfClient = tcf; });
  configFetcher_.set(fetcher);
  uploader_->setConfigFetcher(fetcher);
  consentDecisions_->tcfClientSetConsentFromData();

  // 21. Feature rollouts belong to the remote-config library; without it they go.
  if (persistedConfig_ && persistedConfig_->corvaneFeatureRollouts() && !isCorvaneRemoteConfigSDKPresent()) {
    persistedConfig_->setCorvaneFeatureRollouts(std::nullopt);
  }

  // 22.
  subscribeForAppForegroundBackgroundNotifications();
  return true;
}

std::shared_ptr<GWLRemoteConfig> GWLMeasurement::makeRemoteConfig(
    const std::shared_ptr<GWLDatabaseRemoteConfigStore>& store) const {
  if (dependencies_.makeRemoteConfig) return dependencies_.makeRemoteConfig(store);
  GWLRemoteConfig::Dependencies dependencies;
  dependencies.monitor = monitor_;
  dependencies.clock = clock_;
  dependencies.experimentManager = experimentManager_;
  dependencies.hosts = dependencies_.hosts;
  dependencies.eventEditingFactory = GWLEventEditingInterpreter::factory(monitor_);
  dependencies.hasSVTPPreviewHeaders = [] { return SVTPPreviewHeaders().has_value(); };
  std::weak_ptr<const GWLMeasurement> weakSelf = weakSelf_;
  dependencies.isCollectionEnabled = [weakSelf] {
    auto self = weakSelf.lock();
    return self && self->isEnabled();
  };
  return GWLRemoteConfig::initWithAppID(appID_, store, persistedConfig_, std::move(dependencies));
}

std::shared_ptr<GWLSessionReporting> GWLMeasurement::makeSessionReporter() const {
  if (dependencies_.sessionReporterFactory) {
    if (auto reporter = dependencies_.sessionReporterFactory(persistedConfig_)) return reporter;
  }
  GWLSessionReporter::Dependencies dependencies;
  dependencies.clock = clock_;
  dependencies.monitor = monitor_;
  dependencies.notificationCenter = notificationCenter_;
  dependencies.remoteConfig = [weak = weakSelf_]() -> std::shared_ptr<GWLRemoteConfig> {
    auto self = weak.lock();
    return self ? self->remoteConfig() : nullptr;
  };
  dependencies.analytics = [weak = weakSelf_]() -> std::shared_ptr<GWLAnalyticsEntry> {
    auto self = weak.lock();
    return self ? self->analytics() : nullptr;
  };
  return GWLSessionReporter::initWithPersistedConfig(persistedConfig_, std::move(dependencies));
}

void GWLMeasurement::updatePersistedAppIDFromQRX() {
  if (!persistedConfig_) return;
  auto identity = this->identity();
  const auto fromIdentity = identity ? identity->appIDFromQRX() : std::nullopt;
  if (fromIdentity != persistedConfig_->appIDFromQRX()) persistedConfig_->setAppIDFromQRX(fromIdentity);
  auto identifiers = dependencies_.identifiers ? dependencies_.identifiers : GWLIdentifiers::sharedInstance();
  if (identifiers && identifiers->origin() == kGWLOriginCorvane) persistedConfig_->setAppIDFromQRX(appID_);
  persistedConfig_->setAppIDFromPelmo(std::nullopt);
}

// ---------------------------------------------------------------------------
// Wipe-out and reset
//
// A reset's order is its progress's (GWLResetProgress): the engine starts it
// (the reset on request, the start's decision) and does its steps
// (GWLResetSteps, below) when the progress asks for them.

bool GWLMeasurement::shouldWipeDataWithAppID(const std::string& /*appID*/,
                                             const std::optional<std::string>& appIDFromQRX,
                                             const std::optional<std::string>& persistedAppIDFromQRX) const {
  if (resetProgress_->markAsksForWipe()) return true;
  if (!GWLPlatformAppIDChanged(appIDFromQRX, persistedAppIDFromQRX)) return false;
  report(kGWLMeasurementAppIDChangedReport, *persistedAppIDFromQRX, *appIDFromQRX);
  return true;
}

std::shared_ptr<GWLMeasurement::ResetSteps> GWLMeasurement::makeResetSteps(GWLMeasurement& engine) {
  return std::make_shared<ResetSteps>(engine);
}

void GWLMeasurement::ResetSteps::carryOutStartDecision(const GWLResetStartDecision& decision) {
  using Kind = GWLResetStartDecision::Kind;
  // A reset of this process not yet wiped (asked for before the start) goes
  // on as it is: nothing is taken up, and nothing said of it here.
  GWLResetTicket ticket;
  if (!engine_.resetProgress_->resume(decision, &ticket)) return;
  switch (decision.kind) {
    case Kind::kNone:
      return;
    case Kind::kMarkOutlived:
      engine_.report(kGWLMeasurementMarkOutlivedResetReport, decision.appInstanceID.value_or(""));
      return;
    case Kind::kWipeForNewAppID:
      if (auto identity = engine_.identity(); identity && engine_.persistedConfig_) {
        engine_.report(kGWLMeasurementAppIDChangedReport, engine_.persistedConfig_->appIDFromQRX().value_or(""),
                       identity->appIDFromQRX().value_or(""));
      }
      break;
    case Kind::kFinish:
      break;
  }
  // A reset recorded on disk that did not settle before the app ended, or one
  // the mark asks for, or the wipe of a new platform app ID: what it had not
  // done yet is done now, before anything is read or sent.
  if (decision.fromRecord) {
    engine_.report(kGWLMeasurementUnfinishedResetReport, decision.appInstanceID.value_or(""));
  } else {
    engine_.report(kGWLMeasurementResettingReport);
  }
  // Files that cannot be deleted leave the old data (uploads held) until the
  // wipe succeeds: tried every second from here on.
  if (wipeout(ticket) != GWLResetOutcome::kWiped) engine_.report(kGWLMeasurementWipeFailedReport);
}

GWLResetOutcome GWLMeasurement::ResetSteps::resetOnRequest(GWLResetTicket ticket, bool refused,
                                                          std::shared_ptr<const GWLConsentSnapshot> consent,
                                                          double loadTimestamp) {
  GWLResetProgress& progress = *engine_.resetProgress_;
  if (refused) {
    (void)progress.abandon(ticket);
    return GWLResetOutcome::kRefused;
  }
  // The caller began the reset (its mark and record on disk, its ID with
  // them) when it was asked for: the engine only carries it out.
  if (!progress.isNewest(ticket)) return GWLResetOutcome::kSuperseded;
  engine_.report(kGWLMeasurementResettingReport);
  followUp_ = FollowUp{ticket, std::move(consent), loadTimestamp};
  return wipeout(ticket);
}

GWLResetOutcome GWLMeasurement::ResetSteps::wipeout(GWLResetTicket ticket) {
  engine_.scheduler_->checkOnWorkerQueue("wipeoutAnalyticsDataAndResetComponents");
  const GWLResetOutcome outcome = engine_.resetProgress_->advance(*this, ticket);
  // A newer reset's own attempt arms what it needs.
  if (outcome != GWLResetOutcome::kSuperseded && engine_.resetProgress_->stage() != GWLResetProgress::Stage::kSettled) {
    continueLater();
  }
  return outcome;
}

void GWLMeasurement::ResetSteps::continueOnWorkerQueue() {
  engine_.scheduler_->assertOnWorkerQueue("continueResetOnWorkerQueue");
  if (!engine_.resetProgress_->retry(*this)) continueLater();
}

void GWLMeasurement::ResetSteps::continueLater() {
  if (!settleAlarm_) {
    settleAlarm_ =
        GWLAlarm::create(engine_.scheduler_->workerQueue(), kGWLResetSettleTimerName, engine_.clock_, engine_.monitor_);
  }
  // The alarm fires on the worker queue.
  settleAlarm_->runAfterDelay(kGWLResetSettleInterval, [weak = engine_.weakSelf_] {
    auto self = weak.lock();
    if (!self) return;
    self->scheduler_->assertOnWorkerQueue("continueResetOnWorkerQueue");
    self->resetSteps_->continueOnWorkerQueue();
  });
}

bool GWLMeasurement::ResetSteps::deleteOldDatabase(const std::optional<std::string>& madeBy, bool reportFailure) {
  engine_.scheduler_->assertOnWorkerQueue("deleteOldDatabase");
  if (auto database = engine_.database()) {
    platform::Error error;
    // True once the old files are gone; a new database that could not be
    // made (a full disk) is made at the database's next use.
    if (database->resetForAppInstanceID(madeBy, reportFailure, &error)) return true;
    if (reportFailure) engine_.report(kGWLMeasurementDatabaseResetFailedReport, error);
    return false;
  }
  // Before the start opens the database: its files go, and the opening makes
  // it afresh recording the reset (GWLResetProgress::databaseMadeBy).
  return deleteDatabaseFiles(reportFailure);
}

void GWLMeasurement::ResetSteps::settingsWillClear() {
  engine_.scheduler_->assertOnWorkerQueue("settingsWillClear");
  engine_.seams_.onDevice->resetContexts();
  {
    auto previous = engine_.persistedConfig_ ? engine_.persistedConfig_->appIDFromQRX() : std::nullopt;
    engine_.state_->publish([&](GWLStateInForce::Snapshot& state) { state.previousQRXAppID = std::move(previous); });
  }
  engine_.monitor_->clearMonitoringData();
  auto& consent = *engine_.consentSettings_;
  if (consent.adPersonalization()) {
    consent.unsetAdPersonalization();
    consent.setDefaultSettings(std::nullopt);
    consent.setDelegatedSettings(std::nullopt);
  }
}

void GWLMeasurement::ResetSteps::resetInForce(GWLResetTicket ticket, const std::optional<std::string>& /*appInstanceID*/,
                                              bool settingsCleared) {
  engine_.scheduler_->assertOnWorkerQueue("resetInForce");
  GWLMeasurement& engine = engine_;
  if (settingsCleared && engine.database()) {
    if (auto config = engine.engineRemoteConfig()) config->reset();
    // The main thread may be using the old reporter: the new one is swapped in whole.
    auto reporter = engine.makeSessionReporter();
    reporter->setReportingEnabled(engine.state_->isEnabled());
    engine.state_->publish([&](GWLStateInForce::Snapshot& state) { state.sessionReporter = std::move(reporter); });
  }
  if (auto identity = engine.identity()) {
    identity->updateIdentifiersAndWait();
    if (settingsCleared) {
      identity->resetEphemeralAppInstanceID();
      identity->resetSessionStitchingToken();
    }
  }
  if (!followUp_ || followUp_->ticket != ticket) {
    // A reset the start took up whose wipe succeeded only after the start
    // had stored its first open in the old data: the first open again.
    if (settingsCleared && engine.didInitializeComponents() && engine.state_->isEnabled()) {
      engine.automaticEvents_->reportFirstOpenOnWorkerQueue();
    }
    return;
  }
  // A reset on request: what follows its wipe, when the wipe happened (at
  // once, or later when it had to be tried again).
  const FollowUp followUp = std::move(*followUp_);
  followUp_.reset();
  engine.updatePersistedAppIDFromQRX();
  engine.report(kGWLMeasurementResetReport);
  auto entry = engine.analytics();
  if (!engine.isAnalyticsCollectionDeactivated_ && entry && !entry->deferredAnalyticsCollection()) {
    entry->setDeferredAnalyticsCollection(!engine.state_->isEnabled());
  }
  engine.state_->setInitTimestamp(followUp.loadTimestamp);
  if (engine.persistedConfig_) engine.persistedConfig_->setLoadTimestampValue(platform::Object(followUp.loadTimestamp));
  if (engine.state_->isEnabled()) {
    engine.userProperties_->setPersonalizedAdsUserPropertyOnWorkerQueue();
    // The first open after the wipe, and what comes with it, stored under the reset's consent.
    engine.automaticEvents_->reportFirstOpenOnWorkerQueue(followUp.consent);
  }
}

bool GWLMeasurement::ResetSteps::newDatabaseMade() {
  engine_.scheduler_->assertOnWorkerQueue("newDatabaseMade");
  auto database = engine_.database();
  return database && database->ensureOpen();
}

bool GWLMeasurement::ResetSteps::deleteDatabaseFiles(bool reportFailure) {
  const std::string path = GWLMeasurementDirectoryPath(engine_.databaseName_);
  platform::Error error;
  if (path.empty()) {
    (void)GWLDeleteFileAtPath(path, &error);
    if (reportFailure) engine_.report(kGWLMeasurementDeleteOldDatabaseFailedReport, error);
    return true;  // no directory: nothing of the old data is on disk
  }
  // The same delete as where a store is open on the files (GWLDatabase's
  // reset): the write-ahead log and the journal go with the file, each tried
  // even when one before it stayed. Its one failure, naming every file that
  // stayed, is reported as this wipe-out's own (23014).
  if (GWLSqliteStore::deleteDatabaseFilesAtPath(path, &error)) return true;
  if (reportFailure) engine_.report(kGWLMeasurementDeleteOldDatabaseFailedReport, error);
  return false;
}

GWLResetOutcome GWLMeasurement::resetAnalyticsDataWithAppInstanceID(const std::optional<std::string>& appInstanceID,
                                                                    std::shared_ptr<const GWLConsentSnapshot> consent,
                                                                    GWLResetTicket ticket) {
  // Called from the entry class's queue as well as from the worker queue: the
  // reset itself runs on the worker queue below.
  GWLScheduler::checkOnBackgroundThreadWithMethodName("resetAnalyticsData");
  // Judged by the consent the caller chose the ID under: a consent call made
  // since then is not the reset's.
  if (!consent) consent = consentSettings_->snapshot();
  const bool refused = isEmpty(appInstanceID) && !consent->isAnalyticsStorageDenied();
  if (isEmpty(appInstanceID)) report(refused ? kGWLMeasurementEmptyResetIDReport : kGWLMeasurementResettingWithEmptyIDReport);
  auto entry = analytics();
  const double loadTimestamp = dependencies_.loadTimestamp ? dependencies_.loadTimestamp()
                               : entry                     ? entry->loadTimestamp()
                                                           : now();
  GWLResetOutcome outcome = GWLResetOutcome::kRefused;
  // Called on the worker queue itself, the queue runs the block inline (with a line in the log).
  scheduler_->dispatchSyncOnWorkerQueueBlockID("GWLMeasurement:3496", [&] {
    scheduler_->assertOnWorkerQueue("GWLMeasurement:3496");
    outcome = resetSteps_->resetOnRequest(ticket, refused, std::move(consent), loadTimestamp);
  });
  return outcome;
}

// ---------------------------------------------------------------------------
// Notifications

void GWLMeasurement::setSessionTimeoutInterval(double seconds) {
  scheduleWeakly("GWLMeasurement:1625", [seconds](GWLMeasurement& self) {
    if (auto reporter = self.state_->sessionReporter()) reporter->setTimeoutSessionInterval(seconds);
  });
}

void GWLMeasurement::reachabilityDidChange() {
  scheduleWeakly("GWLMeasurement:1002", [](GWLMeasurement& self) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    self.uploads_->updateSchedule();
    self.seams_.skAdNetwork->maybeFetchSKANCVAfterReachabilityChange();
  });
}

void GWLMeasurement::subscribeForAppForegroundBackgroundNotifications() {
  std::weak_ptr<GWLMeasurement> weak = weakSelf_;
  auto observe = [&](const char* name, void (GWLMeasurement::*handler)(const platform::Notification&)) {
    return notificationCenter_->addObserver(name, nullptr, [weak, handler](const platform::Notification& notification) {
      if (auto self = weak.lock()) ((*self).*handler)(notification);
    });
  };
  std::vector<platform::ObserverToken> tokens;
  tokens.push_back(
      observe(platform::kApplicationDidBecomeActiveNotification, &GWLMeasurement::handleAppDidBecomeActiveEvent));
  tokens.push_back(
      observe(platform::kApplicationWillResignActiveNotification, &GWLMeasurement::handleAppWillResignActiveEvent));
  tokens.push_back(observe(platform::kApplicationWillEnterForegroundNotification,
                           &GWLMeasurement::handleAppWillEnterForegroundNotification));
  tokens.push_back(observe(platform::kApplicationWillTerminateNotification, &GWLMeasurement::handleAppWillTerminate));
  platform::MutexLock lock(observerMutex_);
  for (auto& token : tokens) observers_.push_back(std::move(token));
}

void GWLMeasurement::handleAppDidBecomeActiveEvent(const platform::Notification& /*notification*/) {
  auto config = engineRemoteConfig();
  if (!config) config = GWLRemoteConfig::defaultInstance();
  if (config->blocklistInternal()) {
    scheduleWeakly("GWLMeasurement:4069",
                   [config](GWLMeasurement& self) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
      const double age = self.now() - config->lastRemoteConfigUpdateTimestamp();
      if (age < kGWLActivationConfigRefreshInterval && age > -kGWLActivationConfigRefreshInterval) return;
      if (self.isNetworkReadyForRequest()) {
        self.uploads_->fetchRemoteConfig();
      } else {
        self.report(kGWLMeasurementNetworkPendingReport);
      }
    });
  }
  scheduleWeakly("GWLMeasurement:4076", [](GWLMeasurement& self) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    self.seams_.skAdNetwork->fetchSKANCV();
  });
}

void GWLMeasurement::handleAppWillResignActiveEvent(const platform::Notification& /*notification*/) {
  if (persistedConfig_) persistedConfig_->synchronizeToDisk();
  report(kGWLMeasurementResignActiveReport);
  std::weak_ptr<GWLMeasurement> weak = weakSelf_;
  const platform::BackgroundTaskIdentifier task = backgroundTask_->begin();
  report(kGWLMeasurementBackgroundTaskStartedReport, static_cast<int64_t>(task));
  // Through the entry class's hold queue, so the upload follows every public call queued before it.
  auto upload = [weak] {
    if (auto self = weak.lock())
      self->scheduleWeakly("GWLMeasurement:4122", [](GWLMeasurement& engine)
                                                         ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
        engine.uploads_->uploadData();
      });
  };
  if (auto entry = analytics()) {
    entry->queueOperationWithBlock(upload);
  } else {
    upload();
  }
}

void GWLMeasurement::handleAppWillEnterForegroundNotification(const platform::Notification& /*notification*/) {
  backgroundTask_->terminateBackgroundTask();
}

void GWLMeasurement::handleAppWillTerminate(const platform::Notification& /*notification*/) {
  // On the posting thread, after the host's own observer has let the queues
  // finish the calls made before (it registered first): what still waits for
  // a reset's wipe that keeps failing is lost with the process, and said so
  // before the process ends.
  if (resetProgress_->abandonHeldCalls() > 0) monitor_->flush();
}
