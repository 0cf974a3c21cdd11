// The engine class as the composition root: its class accessors, its
// creation, each stage made once and handed its peers (the consent decider,
// the user properties, the sessions, the automatic events, bundling, the
// writer, the operations, the uploads, and the configuration fetch each start
// makes), the calls its interfaces name (each answered by the stage that
// owns it), the process-load observer, the URL services, the network
// object's delegate and the plain accessors. The life cycle after creation
// (start, switch, wipe-out, reset, notifications) is in
// GWLMeasurementLifecycle.cc.
#include "analytics/measurement/GWLMeasurement.h"

#include <mutex>
#include <utility>

#include "analytics/attribution/GWLSVTPPreviewHeaders.h"
#include "analytics/audiences/GWLConditionalUserPropertyController.h"
#include "analytics/audiences/interpreter/GWLPRuntime.h"
#include "analytics/foundation/config/GWLAudienceEvaluating.h"
#include "analytics/foundation/config/GWLConditionalUserPropertyControlling.h"
#include "analytics/foundation/config/GWLConsentNames.h"
#include "analytics/foundation/config/GWLDeepLinkHooks.h"
#include "analytics/foundation/config/GWLEventEditingRuntime.h"
#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/GWLOnDeviceMeasurementHooks.h"
#include "analytics/foundation/config/GWLPersistedConfig.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLAlarm.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLEnvironmentInfo.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLMonitorLaunchArguments.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/experiments/GWLEManager.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/measurement/GWLDefaultIdentitySupport.h"
#include "analytics/measurement/GWLEngineConsent.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurementOperations.h"
#include "analytics/measurement/GWLScreenViewReporter.h"
#include "analytics/measurement/GWLScreenViewReporting.h"
#include "analytics/measurement/automatic_events/GWLAutomaticEvents.h"
#include "analytics/measurement/bundling/GWLBundler.h"
#include "analytics/measurement/consent/GWLAnalyticsConsent.h"
#include "analytics/measurement/consent/GWLConsentDecider.h"
#include "analytics/measurement/consent/GWLConsentSettingsUtil.h"
#include "analytics/measurement/consent/GWLTCFClient.h"
#include "analytics/measurement/sampling/GWLEventSampler.h"
#include "analytics/measurement/sessions/GWLSessions.h"
#include "analytics/measurement/upload/GWLUploader.h"
#include "analytics/measurement/user_properties/GWLUserProperties.h"
#include "analytics/measurement/write/GWLEventWriter.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "platform/appdelegate/LaunchOptions.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"
#include "platform/storekit/SKAdNetwork.h"

namespace {

constexpr const char* kPublicClassName = "CVNAnalytics";

constexpr const char* kGWLMeasurementTimerName = "Measurement timer";
constexpr const char* kGWLCorvaneRemoteConfigClassName = "CVNRemoteConfig";
// Reports of the engine's creation and start.
constexpr GWLAnalyticsReport kGWLMeasurementStartedReport{kGWLLevelNotice, 23007, "Analytics v.%@ started"};
constexpr int64_t kGWLMeasurementDebugHintCode = 23008;    // kGWLLevelNotice
constexpr int64_t kGWLMeasurementVerboseHintCode = 23207;  // kGWLLevelDebug
constexpr const char* kGWLMeasurementDisableDebugHint =
    "To disable debug logging set the following application argument: %@";
constexpr const char* kGWLMeasurementEnableDebugHint =
    "To enable debug logging set the following application argument: %@";
// Debug mode and verbose logging both on: each keeps debug logging on.
constexpr const char* kGWLMeasurementDisableDebugTwoArgumentsHint =
    "To disable debug logging set the following application arguments: %@";
constexpr const char* kGWLMeasurementDisableVerboseHint =
    "To disable verbose logging set the following application argument: %@";
constexpr const char* kGWLMeasurementEnableVerboseHint =
    "To enable verbose logging set the following application argument: %@";
// Where the hints point to: the section of the documentation that explains
// the launch arguments.
constexpr const char* kGWLMeasurementHintDocumentation = " (see docs/running.md, \"Debug and verbose logging\")";
constexpr GWLAnalyticsReport kGWLMeasurementDebugEnabledReport{kGWLLevelDebug, 23009, "Debug logging enabled"};
constexpr GWLAnalyticsReport kGWLMeasurementNetworkFailedReport{
    kGWLLevelErrorSampled, 23010, "Failed to initialize network component"};
constexpr GWLAnalyticsReport kGWLMeasurementEmptyAppIDReport{
    kGWLLevelErrorSampled, 23170, "Cannot start Measurement. App ID is empty."};
constexpr GWLAnalyticsReport kGWLMeasurementBuildReport{kGWLLevelVerbose, 23222, "Build %lld"};

// The launch arguments the monitor understands, by whether the public class is present.
struct LaunchArguments {
  const char* debugEnabled;
  const char* debugDisabled;
  const char* verboseEnabled;
  const char* verboseDisabled;
};
constexpr LaunchArguments kPublicClassArguments{kCVNAnalyticsDebugEnabledArgument, kCVNAnalyticsDebugDisabledArgument,
                                                kCVNAnalyticsVerboseLoggingEnabledArgument,
                                                kCVNAnalyticsVerboseLoggingDisabledArgument};
constexpr LaunchArguments kLibraryArguments{kGWLAnalyticsDebugEnabledArgument, kGWLAnalyticsDebugDisabledArgument,
                                            kGWLAnalyticsVerboseLoggingEnabledArgument,
                                            kGWLAnalyticsVerboseLoggingDisabledArgument};

// The public class's version, as the library's load call handed it over.
struct TopLevelVersion {
  platform::Mutex mutex;
  std::optional<std::string> version ABSL_GUARDED_BY(mutex);
};

TopLevelVersion& topLevelVersionState() {
  static auto* state = new TopLevelVersion();  // never destroyed: read by engines made at any time
  return *state;
}

// The deep links on this class's monitor, for the services that need no engine.
std::shared_ptr<GWLMeasurementDeepLinks> urlServices() {
  GWLMeasurementDeepLinks::Dependencies dependencies;
  dependencies.monitor = GWLMeasurement::monitor();
  return GWLMeasurementDeepLinks::create(std::move(dependencies));
}

}  // namespace

// ---------------------------------------------------------------------------
// The class accessors and creation

std::string GWLMeasurement::filledIn(const char* text, const std::string& value) {
  std::string result(text);
  for (const char* placeholder : {"%@", "%lld"}) {
    if (auto at = result.find(placeholder); at != std::string::npos) {
      result.replace(at, std::char_traits<char>::length(placeholder), value);
      break;
    }
  }
  return result;
}

bool GWLMeasurement::hasSharedInstance() { return GWLMeasurementRegistry::hasSharedInstance(); }

std::shared_ptr<GWLAnalyticsEngine> GWLMeasurement::sharedInstance() {
  return std::dynamic_pointer_cast<GWLAnalyticsEngine>(GWLMeasurementRegistry::sharedInstance());
}

std::shared_ptr<GWLMonitor> GWLMeasurement::monitor() { return GWLMeasurementRegistry::monitor(); }

void GWLMeasurement::initializeSharedInstanceWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                       bool isAnalyticsCollectionDeactivated,
                                                       const std::optional<std::vector<std::string>>& safelistedEvents,
                                                       const GWLAnalyticsEngineFactory& factory,
                                                       std::weak_ptr<GWLAnalyticsEntry> entry) {
  (void)GWLMeasurementRegistry::initializeSharedInstance([&]() -> std::shared_ptr<GWLMeasurementEngine> {
    if (appID.empty()) return nullptr;
    (void)monitor();  // exists before the engine's initialisers report through it
    if (!factory) return nullptr;
    GWLAnalyticsEngineConfiguration configuration;
    configuration.appID = appID;
    configuration.isAnalyticsCollectionEnabled = isAnalyticsCollectionEnabled;
    configuration.isAnalyticsCollectionDeactivated = isAnalyticsCollectionDeactivated;
    configuration.safelistedEvents = safelistedEvents;
    configuration.entry = std::move(entry);
    return factory(configuration);
  });
}

void GWLMeasurement::setProcessServiceHosts(std::optional<GWLServiceHosts> hosts) {
  GWLServiceHosts::setForProcess(std::move(hosts));
}

std::optional<GWLServiceHosts> GWLMeasurement::processServiceHosts() { return GWLServiceHosts::chosenForProcess(); }

void GWLMeasurement::setTopLevelVersion(std::optional<std::string> version) {
  auto& state = topLevelVersionState();
  platform::MutexLock lock(state.mutex);
  state.version = std::move(version);
}

std::optional<std::string> GWLMeasurement::topLevelVersion() {
  auto& state = topLevelVersionState();
  platform::MutexLock lock(state.mutex);
  return state.version;
}

GWLAnalyticsEngineFactory GWLMeasurement::defaultEngineFactory() {
  return [](const GWLAnalyticsEngineConfiguration& configuration) -> std::shared_ptr<GWLAnalyticsEngine> {
    Dependencies dependencies;
    dependencies.hosts = processServiceHosts();
    return create(configuration, std::move(dependencies));
  };
}

// The consent state of the entry class that starts the engine (its consent
// unit's); the process's for an engine started without one.
std::shared_ptr<GWLConsentSettingsUtil> GWLMeasurement::consentSettingsOf(const std::weak_ptr<GWLAnalyticsEntry>& entry) {
  if (auto starting = entry.lock()) {
    if (const auto& consent = starting->consent()) return consent->settings();
  }
  return GWLConsentSettingsUtil::processInstance();
}

bool GWLMeasurement::checkAppID(const std::string& appID, const Dependencies& dependencies) {
  if (!appID.empty()) return true;
  auto reporter = dependencies.monitor ? dependencies.monitor : monitor();
  GWLLogReport(*reporter, kGWLMeasurementEmptyAppIDReport);
  return false;
}

GWLMeasurement::GWLMeasurement(const GWLAnalyticsEngineConfiguration& configuration, Dependencies dependencies)
    : databaseName_(kGWLDatabaseFileName),
      dependencies_(std::move(dependencies)),
      entry_(configuration.entry),
      seams_(dependencies_.seams.completed()),
      clock_(dependencies_.clock ? dependencies_.clock : platform::Clock::system()),
      monitor_(dependencies_.monitor ? dependencies_.monitor : monitor()),
      persistedConfig_(dependencies_.persistedConfig ? dependencies_.persistedConfig
                                                     : GWLPersistedConfig::sharedInstance()),
      consentSettings_(dependencies_.consentSettings ? dependencies_.consentSettings
                                                     : consentSettingsOf(configuration.entry)),
      scheduler_(dependencies_.scheduler ? dependencies_.scheduler
                                         : std::make_shared<GWLScheduler>(kGWLWorkerQueueLabel, monitor_)),
      alarm_(GWLAlarm::create(scheduler_->workerQueue(), kGWLMeasurementTimerName, clock_, monitor_)),
      experimentManager_(dependencies_.experimentManager ? dependencies_.experimentManager()
                                                         : GWLEManager::sharedInstance()),
      notificationCenter_(dependencies_.notificationCenter ? dependencies_.notificationCenter
                                                           : platform::NotificationCenter::defaultCenter()),
      backgroundTasks_(dependencies_.backgroundTasks ? dependencies_.backgroundTasks
                                                     : platform::BackgroundTasks::shared()),
      appID_(configuration.appID),
      isAnalyticsCollectionEnabled_(configuration.isAnalyticsCollectionEnabled),
      isAnalyticsCollectionDeactivated_(configuration.isAnalyticsCollectionDeactivated),
      safelistedEvents_(configuration.safelistedEvents),
      backgroundTask_(GWLBackgroundUpdateTask::create(backgroundTasks_, persistedConfig_, monitor_)) {
  consentDeciderLinks_->userProperties = userProperties_;
  const bool publicClass = classExists(kPublicClassName);
  const std::optional<std::string> publicVersion = publicClass ? topLevelVersion() : std::nullopt;
  report(kGWLMeasurementStartedReport.level, kGWLMeasurementStartedReport.code,
         filledIn(kGWLMeasurementStartedReport.message, publicVersion.value_or(kGWLLibraryVersionText)));
  if (publicClass) {
    report(kGWLMeasurementBuildReport.level, kGWLMeasurementBuildReport.code,
           filledIn(kGWLMeasurementBuildReport.message, std::to_string(GWLIdentity::gaugewellLibraryVersion())));
  }
  logStartHints();

  network_ = dependencies_.network;
  if (!network_ && dependencies_.makeNetwork) {
    const GWLServiceHosts hosts = dependencies_.hosts ? *dependencies_.hosts : GWLServiceHosts::forProcess();
    network_ = std::make_shared<platform::HVUNetwork>(hosts.upload.host);
  }
  if (network_) {
    network_->setIsDebugModeEnabled(monitor_->isDebugModeEnabled());
  } else {
    report(kGWLMeasurementNetworkFailedReport);
  }

  if (auto entry = analytics(); entry && entry->resetProgress()) {
    resetProgress_ = entry->resetProgress();
  } else {
    GWLResetProgress::Dependencies resetDependencies;
    resetDependencies.monitor = monitor_;
    resetDependencies.databaseName = databaseName_;
    resetProgress_ = std::make_shared<GWLResetProgress>(std::move(resetDependencies));
  }
  resetSteps_ = makeResetSteps(*this);

  // The first load time of the installation stays until a wipe-out moves it.
  std::optional<double> stored;
  if (persistedConfig_) {
    if (auto value = persistedConfig_->loadTimestampValue()) stored = value->numberValue();
  }
  if (stored) {
    state_->setInitTimestamp(*stored);
  } else {
    const double loadTimestamp = dependencies_.loadTimestamp ? dependencies_.loadTimestamp()
                                 : analytics()               ? analytics()->loadTimestamp()
                                                             : now();
    state_->setInitTimestamp(loadTimestamp);
    if (persistedConfig_) persistedConfig_->setLoadTimestampValue(platform::Object(loadTimestamp));
  }
}

GWLMeasurement::~GWLMeasurement() {
  GWLScreenViewReporter::takeBackEngineState(this);
  // The upload alarm holds the engine weakly, so once the engine is gone a
  // pending upload can do nothing; cancelling lets the armed alarm, which
  // keeps itself alive until it fires, go at once.
  alarm_->cancel();
  if (startRetryAlarm_) startRetryAlarm_->cancel();
  platform::MutexLock lock(observerMutex_);
  observers_.clear();
}

GWLEngineServices GWLMeasurement::services() const {
  GWLEngineServices services;
  services.state = state_;
  services.settings = persistedConfig_;
  services.scheduler = scheduler_;
  services.workerQueue = scheduler_->workerQueue();
  services.clock = clock_;
  services.monitor = monitor_;
  services.libraryVersion = GWLIdentity::gaugewellLibraryVersion();
  return services;
}

void GWLMeasurement::finishCreation(const std::shared_ptr<GWLMeasurement>& self) {
  weakSelf_ = self;
  // What the screen-view reporters read of the engine, handed over as its
  // state (the state in force, the components flag), not as the engine.
  GWLScreenViewReporter::handEngineState(
      this, [state = state_, initialized = didInitializeComponents_](GWLScreenViewReporter::EngineState& into) {
        into.exists = true;
        into.enabled = state->isEnabled();
        into.didInitializeComponents = initialized->load(std::memory_order_acquire);
        if (auto config = state->config()) {
          into.limits = config->valueLimits();
          into.efficientEngagementReportingEnabled = config->efficientEngagementReportingEnabled();
        }
        into.sessionReporter = state->sessionReporter();
      });
  auto gate = GWLStageContext<GWLNetworkRequestGate::Context>(services());
  gate.network = network_;
  gate.backgroundTask = backgroundTask_;
  gate_ = std::make_shared<GWLNetworkRequestGate>(std::move(gate));
  consentStamping_ = std::make_shared<GWLEngineConsent>(state_, persistedConfig_, sessions_, consentSettings_);
  bundler_ = makeBundler();
  uploader_ = makeUploader(self);
  uploads_ = dependencies_.interposeUploads ? dependencies_.interposeUploads(uploader_) : uploader_;
  uploader_->setFollowUps(uploads_);
  writer_ = makeWriter();
  operations_ = makeOperations(self);
  consentDeciderLinks_->operations = operations_;
  automaticEvents_ = makeAutomaticEvents();
  if (network_) network_->setLoggerDelegate(std::weak_ptr<platform::HVUNetworkLoggerDelegate>(self));
  const bool enable = shouldEnableMeasurement();
  setEnabled(enable);
  wasEnabledDuringInitialization_.store(enable);
  backgroundTask_->swapBackgroundTaskWithNewTaskID(platform::kBackgroundTaskInvalid);
}

void GWLMeasurement::logStartHints() {
  const LaunchArguments& arguments = classExists(kPublicClassName) ? kPublicClassArguments : kLibraryArguments;
  // The monitor reads the launch arguments on its own queue, just after it
  // was made: the hints name the argument that switches off what this
  // launch switched on, so they wait for that reading.
  monitor_->awaitStartUp();
  const bool debug = monitor_->isDebugModeEnabled();
  const bool verbose = monitor_->isVerboseLoggingEnabled();
  // Debug logging is on while debug mode or verbose logging is (each raises
  // the logger to the debug level, where "Debug logging enabled" prints):
  // the hint names every argument that must be set to turn it off.
  std::string debugHint;
  if (debug && verbose) {
    debugHint = filledIn(kGWLMeasurementDisableDebugTwoArgumentsHint,
                         std::string(arguments.debugDisabled) + " " + arguments.verboseDisabled);
  } else if (debug || verbose) {
    debugHint = filledIn(kGWLMeasurementDisableDebugHint, debug ? arguments.debugDisabled : arguments.verboseDisabled);
  } else {
    debugHint = filledIn(kGWLMeasurementEnableDebugHint, arguments.debugEnabled);
  }
  monitor_->logWithLevel(kGWLLevelNotice, kGWLMeasurementDebugHintCode, debugHint + kGWLMeasurementHintDocumentation);
  report(kGWLMeasurementDebugEnabledReport);
  monitor_->logWithLevel(kGWLLevelDebug, kGWLMeasurementVerboseHintCode,
                         filledIn(verbose ? kGWLMeasurementDisableVerboseHint : kGWLMeasurementEnableVerboseHint,
                                  verbose ? arguments.verboseDisabled : arguments.verboseEnabled) +
                             kGWLMeasurementHintDocumentation);
}

// ---------------------------------------------------------------------------
// The process-load observer

void GWLMeasurement::subscribeForAppDidFinishLaunchingNotifications() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never removed: the class observes for the whole process.
    static auto* token = new platform::ObserverToken(platform::NotificationCenter::defaultCenter()->addObserver(
        platform::kApplicationDidFinishLaunchingNotification, nullptr,
        [](const platform::Notification& notification) { handleAppDidFinishLaunching(notification); }));
    (void)token;
  });
}

void GWLMeasurement::handleAppDidFinishLaunching(const platform::Notification& notification) {
  (void)GWLScreenViewReporting::sharedInstance();
  if (!notification.userInfo.empty()) {
    // A process observer, before any engine: the seam the library's load call installed.
    GWLMeasurementSeams::installed().deepLinks->handleStoredURLAfterAppLaunchWithNotification(notification);
  }
}

// ---------------------------------------------------------------------------
// Opened URLs

std::optional<std::string> GWLMeasurement::deepLinkFromUserActivity(
    const std::optional<platform::UserActivity>& activity) {
  return urlServices()->deepLinkFromUserActivity(activity);
}

void GWLMeasurement::handleSVTPDebugModeWithURL(const std::string& url) {
  urlServices()->handleSVTPDebugModeWithURL(url);
}

std::optional<GWLMeasurement::Headers> GWLMeasurement::SVTPPreviewHeaders() {
  auto headers = GWLSVTPPreviewHeaders::current();
  if (!headers) return std::nullopt;
  return *headers;
}

void GWLMeasurement::resetSVTPPreviewHeadersForTesting() { GWLSVTPPreviewHeaders::replace(nullptr); }

void GWLMeasurement::handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds,
                                                const std::optional<std::string>& referrerURL) {
  seams_.deepLinks->handleNonFirstOpenEventURL(url, eventTimestampInSeconds, referrerURL);
}

// ---------------------------------------------------------------------------
// The network object's delegate

int64_t GWLMeasurement::monitorLevelForNetworkLevel(int level) {
  // The network object's levels: 3 error, 4 warning, 5 notice, 6 info, 7 debug.
  switch (level) {
    case 3:
      return kGWLLevelErrorSampled;
    case 4:
      return kGWLLevelWarningSampled;
    case 5:
      return kGWLLevelWarning;
    case 6:
      return kGWLLevelNotice;
    case 7:
      return kGWLLevelDebug;
    default:
      return kGWLLevelWarning;
  }
}

void GWLMeasurement::HVUNetwork_logWithLevel(int level, int64_t messageCode, const std::string& message,
                                             const std::vector<std::string>& contexts) {
  std::vector<GWLLogContext> logContexts(contexts.begin(), contexts.end());
  monitor_->logWithLevel(monitorLevelForNetworkLevel(level), messageCode, message, logContexts);
}

// ---------------------------------------------------------------------------
// The consent decider, the user properties, the sessions and the automatic events
//
// The user properties, the sessions and the automatic events as the engine
// composes them: the consent questions they ask, each stage made once over
// the state in force with its peers (the automatic events with the writer
// and the entry class).

// The consent decider over the engine's consent state: the app's wish comes
// from the operations' ad decisions, the TCF client from the state in force,
// and a changed ad-personalisation consent asks the user properties for the
// "_npa" refresh. The decider is handed to stages that may outlive the engine
// (a configuration fetch still running), so it holds none of the engine: the
// state in force it shares, and the operations and the user properties
// (made after it, with it) through the links the engine fills once it has
// made them. Once they are gone the decider finds no wish and asks for no
// refresh.
std::shared_ptr<GWLConsentDecider> GWLMeasurement::makeConsentDecisions(
    const std::shared_ptr<GWLConsentSettingsUtil>& settings, const std::shared_ptr<GWLStateInForce>& state,
    const std::shared_ptr<const ConsentDeciderLinks>& links) {
  GWLConsentDecider::Dependencies dependencies;
  dependencies.settings = settings;
  dependencies.shouldDisableAdPersonalization = [links]() -> std::optional<bool> {
    auto operations = links->operations.lock();
    return operations ? operations->shouldDisableAdPersonalization() : std::nullopt;
  };
  dependencies.foundAdPersonalizationPlistFlag = [links] {
    auto operations = links->operations.lock();
    return operations && operations->foundAdPersonalizationPlistFlag();
  };
  dependencies.tcfClient = [state] { return state->snapshot()->tcfClient; };
  dependencies.requestNPAUpdate = [links] {
    if (auto userProperties = links->userProperties.lock()) userProperties->setShouldUpdateNPAUserProperty(true);
  };
  return std::make_shared<GWLConsentDecider>(std::move(dependencies));
}

std::shared_ptr<GWLUserProperties> GWLMeasurement::makeUserProperties(GWLMeasurement& engine) {
  auto context = GWLStageContext<GWLUserProperties::Context>(engine.services());
  context.consent = engine.consentDecisions_;
  context.resetSessionStitchingToken = [state = engine.state_] {
    if (auto identity = state->identity()) identity->resetSessionStitchingToken();
  };
  context.lastAdvertisingIDResetStored = [state = engine.state_] {
    if (auto identity = state->identity()) identity->setShouldSetLastAdvertisingIDResetUserProperty(false);
  };
  return GWLUserProperties::create(std::move(context));
}

std::shared_ptr<GWLSessions> GWLMeasurement::makeSessions(GWLMeasurement& engine) {
  auto context = GWLStageContext<GWLSessions::Context>(engine.services());
  context.userProperties = engine.userProperties_;
  context.screenParameters = &GWLScreenViewReporting::currentScreenParameters;
  return GWLSessions::create(std::move(context));
}

std::shared_ptr<GWLAutomaticEvents> GWLMeasurement::makeAutomaticEvents() const {
  auto context = GWLStageContext<GWLAutomaticEvents::Context>(services());
  context.notificationCenter = notificationCenter_;
  context.purchases = seams_.purchases;
  context.deepLinks = seams_.deepLinks;
  context.adNetwork = platform::SKAdNetwork::defaultInstance();
  context.environmentInfo = GWLEnvironmentInfo::sharedInstance();
  context.environment = [app = dependencies_.environment] { return app ? app : platform::AppEnvironment::shared(); };
  context.screenParameters = &GWLScreenViewReporting::currentScreenParameters;
  context.sessions = sessions_;
  context.userProperties = userProperties_;
  context.writer = writer_;
  context.entry = [analytics = dependencies_.analytics, entry = entry_]() -> std::shared_ptr<GWLEntryCalls> {
    return analytics ? analytics() : entry.lock();
  };
  context.appVersion = [state = state_]() -> std::optional<std::string> {
    auto identity = state->identity();
    return identity ? identity->appVersion() : std::nullopt;
  };
  context.shouldAllowAdNetworkRegistration = [operations = operations_] {
    return operations->shouldAllowAdNetworkRegistration();
  };
  return GWLAutomaticEvents::create(std::move(context));
}

// ---------------------------------------------------------------------------
// Bundling, with its peer the sampling stage
//
// Bundling as the engine composes it: the stage GWLBundler with its peers the
// sampling stage GWLEventSampler and the user-properties stage, made once
// with the engine and reading the database, audiences and configuration from
// the state in force at each pass.

std::shared_ptr<GWLBundler> GWLMeasurement::makeBundler() const {
  auto sampling = GWLStageContext<GWLEventSampler::Context>(services());
  sampling.random = dependencies_.random ? dependencies_.random : GWLDefaultSamplingRandom();

  auto context = GWLStageContext<GWLBundler::Context>(services());
  context.libraryMonitor = GWLMeasurement::monitor();
  context.sampler = std::make_shared<GWLEventSampler>(std::move(sampling));
  context.consent.isAnalyticsStorageDenied = [consent = consentSettings_] { return consent->isAnalyticsStorageDenied(); };
  context.consent.isAdStorageDenied = [consent = consentSettings_] { return consent->isAdStorageDenied(); };
  context.consent.description = [consent = consentSettings_] { return consent->description(); };
  context.identityAppID = [state = state_] {
    auto identity = state->identity();
    return identity ? identity->appID().value_or("") : std::string();
  };
  if (auto environment = this->environment()) context.bundleIdentifier = environment->bundleIdentifier();
  context.gate = gate_;
  context.userProperties = userProperties_;
  return GWLBundler::create(std::move(context));
}

// ---------------------------------------------------------------------------
// The write stage
//
// The event write pipeline as the engine composes it: the stage
// GWLEventWriter, made once with the engine over its settings, scheduler,
// clock, monitor, state in force, seams, its peers (the sessions, the user
// properties, the consent stamping, the upload schedule) and the
// collaborators its dependencies name; and the engine's own entry points,
// which hand on to it.

std::shared_ptr<GWLEventWriter> GWLMeasurement::makeWriter() const {
  auto context = GWLStageContext<GWLEventWriter::Context>(services());
  context.environment = GWLEnvironmentInfo::sharedInstance();
  context.purchases = seams_.purchases;
  context.onDevice = seams_.onDevice;
  if (auto app = environment()) context.bundleIdentifier = app->bundleIdentifier();
  context.safelist = safelist_;
  context.conditionalProperties = dependencies_.conditionalProperties
                                      ? dependencies_.conditionalProperties
                                      : GWLConditionalUserPropertyController::sharedInstance();
  context.eventEditing = dependencies_.eventEditing;
  if (dependencies_.hasTrackingAuthorizationClass) {
    context.hasTrackingAuthorizationClass = dependencies_.hasTrackingAuthorizationClass;
  } else {
    context.hasTrackingAuthorizationClass = [support = GWLDefaultIdentitySupport::sharedInstance()] {
      return support && support->hasAppDataConsentStatus();
    };
  }
  // The entry class's listeners, reached as the engine reaches the entry class.
  context.eventListeners = [analytics = dependencies_.analytics,
                            entry = entry_](const std::shared_ptr<const GWLEvent>& event) {
    if (auto found = analytics ? analytics() : entry.lock()) found->notifyEventListeners(event);
  };
  context.uploads = uploads_;
  context.sessions = sessions_;
  context.userProperties = userProperties_;
  context.consent = consentStamping_;
  return GWLEventWriter::create(std::move(context));
}

std::shared_ptr<GWLEventWriter> GWLMeasurement::writer() const { return writer_; }

// ---- the engine's entry points, handed on to the stage ----

void GWLMeasurement::handleInternalEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                                      const std::shared_ptr<const GWLConsentSnapshot>& consent) {
  scheduler_->assertOnWorkerQueue("handleInternalEventOnWorkerQueue");
  if (auto stage = writer()) stage->handleInternalEventOnWorkerQueue(event, consent);
}

void GWLMeasurement::writeEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event) {
  scheduler_->assertOnWorkerQueue("writeEventOnWorkerQueue");
  if (auto stage = writer()) stage->writeEventOnWorkerQueue(event);
}

void GWLMeasurement::writeFilteredEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event) {
  scheduler_->assertOnWorkerQueue("writeFilteredEventOnWorkerQueue");
  if (auto stage = writer()) stage->writeFilteredEventOnWorkerQueue(event);
}

// ---------------------------------------------------------------------------
// The operations behind the entry class
//
// The operations behind the entry class as the engine composes them: what
// GWLMeasurementOperations is made with (the writer it hands events to among
// it), and the engine's own entry points (the calls of the entry class and
// of the layers), which hand on to it.

std::shared_ptr<GWLMeasurementOperations> GWLMeasurement::makeOperations(const std::shared_ptr<GWLMeasurement>& self) {
  auto context = GWLStageContext<GWLMeasurementOperations::Context>(services());
  context.globalQueue = globalQueue();
  context.environment = dependencies_.environment;  // none: the process's, at each use
  // The writer, held through the engine's ownership: an event hop that holds
  // it keeps the engine (and all it composed) until the event is written.
  context.events = std::shared_ptr<GWLEventHandling>(self, writer_.get());
  context.entry = [analytics = dependencies_.analytics, entry = entry_]() -> std::shared_ptr<GWLAnalyticsEntry> {
    return analytics ? analytics() : entry.lock();
  };
  context.onDevice = seams_.onDevice;
  context.userProperties = userProperties_;
  context.sessions = sessions_;
  context.consentSettings = consentSettings_;
  context.resets = resetProgress_;
  return GWLMeasurementOperations::create(std::move(context));
}

// ---- the attribution layer's property writes and first-open parameters, answered by the operations ----

GWLRawParameters GWLMeasurement::paramsWithAddedFirstOpenConsentedEventParams(const GWLRawParameters& parameters) {
  scheduler_->assertOnWorkerQueue("paramsWithAddedFirstOpenConsentedEventParams");
  return operations_->paramsWithAddedFirstOpenConsentedEventParams(parameters);
}

void GWLMeasurement::setUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute) {
  scheduler_->assertOnWorkerQueue("setUserAttributeOnWorkerQueue");
  operations_->setUserAttributeOnWorkerQueue(attribute);
}

void GWLMeasurement::removeUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute) {
  scheduler_->assertOnWorkerQueue("removeUserAttributeOnWorkerQueue");
  operations_->removeUserAttributeOnWorkerQueue(attribute);
}

// ---------------------------------------------------------------------------
// The uploads
//
// The uploads as the engine composes them: the stage GWLUploader made once
// over the state in force, the bundler, the consent stamping, the network,
// alarm, settings and seams; and the schedule the attribution layer asks the
// engine for, handed on to it.

std::shared_ptr<GWLUploader> GWLMeasurement::makeUploader(const std::shared_ptr<GWLMeasurement>& self) const {
  auto context = GWLStageContext<GWLUploader::Context>(services());
  context.bundler = bundler_;
  context.consent = consentStamping_;
  context.network = network_;
  context.alarm = alarm_;
  context.skAdNetwork = seams_.skAdNetwork;
  context.onDevice = seams_.onDevice;
  context.gate = gate_;
  context.backgroundTask = backgroundTask_;
  context.reachability = self;
  context.previewHeaders = [] { return SVTPPreviewHeaders(); };
  context.resets = resetProgress_;
  return GWLUploader::create(std::move(context));
}

// ---- the one request the engine shares with the fetch and the attribution layer ----

bool GWLMeasurement::isNetworkReadyForRequest() const { return gate_->isNetworkReadyForRequest(); }
bool GWLMeasurement::shouldUseBackgroundSession() const { return gate_->shouldUseBackgroundSession(); }

// ---- the engine's entry point ----

void GWLMeasurement::updateSchedule() {
  scheduler_->assertOnWorkerQueue("updateSchedule");
  uploader_->updateSchedule();
}

// ---------------------------------------------------------------------------
// The configuration fetch, made by each start
//
// The configuration fetch as the engine composes it: the stage
// GWLConfigFetcher made at start over the engine's parts.

std::shared_ptr<GWLConfigFetcher> GWLMeasurement::makeConfigFetcher(
    const std::shared_ptr<GWLDatabase>& database, const std::shared_ptr<GWLRemoteConfig>& config,
    const std::shared_ptr<GWLAudienceEvaluating>& audience, bool requestDeferredDeepLink) {
  auto context = GWLStageContext<GWLConfigFetcher::Context>(services());
  context.database = database;
  context.config = config;
  context.audience = audience;
  context.network = network_;
  context.gate = gate_;
  context.onDevice = seams_.onDevice;
  context.deepLinks = seams_.deepLinks;
  context.runtimeVersion = GWLPRuntime::runtimeVersion();
  context.uploads = uploads_;
  context.consent = consentDecisions_;
  context.appID = [state = state_]() -> std::optional<std::string> {
    auto identity = state->identity();
    return identity ? identity->appIDFromQRX() : std::nullopt;
  };
  context.requestDeferredDeepLink = requestDeferredDeepLink;
  return GWLConfigFetcher::create(std::move(context));
}

std::shared_ptr<GWLConfigFetcher> GWLMeasurement::configFetcher() const { return configFetcher_.get(); }

// ---------------------------------------------------------------------------
// Accessors and small helpers

std::shared_ptr<GWLRemoteConfig> GWLMeasurement::engineRemoteConfig() const { return state_->engineConfig(); }

std::shared_ptr<GWLRemoteConfig> GWLMeasurement::remoteConfig() const { return state_->config(); }

std::shared_ptr<platform::Queue> GWLMeasurement::globalQueue() const {
  if (dependencies_.globalQueue) return dependencies_.globalQueue;
  return platform::ConcurrentQueue::globalDefault();
}

std::shared_ptr<platform::AppEnvironment> GWLMeasurement::environment() const {
  return dependencies_.environment ? dependencies_.environment : platform::AppEnvironment::shared();
}


std::shared_ptr<GWLIdentity> GWLMeasurement::identity() const { return state_->identity(); }

std::shared_ptr<GWLDatabase> GWLMeasurement::database() const { return state_->database(); }

std::shared_ptr<GWLTCFClient> GWLMeasurement::tcfClient() const { return state_->snapshot()->tcfClient; }

double GWLMeasurement::now() const { return clock_->now(); }

std::optional<std::string> GWLMeasurement::appID() const {
  auto found = identity();
  return found ? found->appID() : std::nullopt;
}

std::optional<std::string> GWLMeasurement::appInstanceID() const {
  auto found = identity();
  return found ? found->appInstanceID() : std::nullopt;
}

std::optional<GWLServiceEndpoint> GWLMeasurement::uploadHost() const {
  return (dependencies_.hosts ? *dependencies_.hosts : GWLServiceHosts::forProcess()).upload;
}

std::optional<std::string> GWLMeasurement::resettableDeviceID() const {
  auto found = identity();
  return found ? found->resettableDeviceID() : std::nullopt;
}

bool GWLMeasurement::hasLimitedAdTracking() const {
  auto found = identity();
  return found ? found->hasLimitedAdTracking() : false;
}

bool GWLMeasurement::limitedAdTracking() const {
  auto found = identity();
  return found ? found->limitedAdTracking() : true;
}

int64_t GWLMeasurement::appleConsentStatus() const {
  auto found = identity();
  return found ? static_cast<int64_t>(found->appleConsentStatus()) : 0;
}

bool GWLMeasurement::isAdStorageDenied() const { return consentSettings_->isAdStorageDenied(); }

bool GWLMeasurement::isAdUserDataDenied() const { return consentSettings_->isAdUserDataDenied(); }

std::optional<bool> GWLMeasurement::adPersonalization() const { return consentSettings_->adPersonalization(); }

std::optional<std::string> GWLMeasurement::consentSignals() const {
  std::string signals = consentSettings_->consentSignals();
  if (signals.empty()) return std::nullopt;
  return signals;
}

void GWLMeasurement::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                                const GWLRawParameters& parameters) {
  if (auto entry = analytics()) entry->logInternalEventWithOrigin(origin, name, parameters);
}

GWLParameters GWLMeasurement::screenParameters() const { return GWLScreenViewReporting::currentScreenParameters(); }

std::shared_ptr<GWLAnalyticsEntry> GWLMeasurement::analytics() const {
  return dependencies_.analytics ? dependencies_.analytics() : entry_.lock();
}

bool GWLMeasurement::classExists(const std::string& name) const {
  return dependencies_.classExists ? dependencies_.classExists(name) : GWLAEU::classExists(name);
}

std::optional<platform::Object> GWLMeasurement::infoDictionaryValue(const std::string& key) const {
  if (dependencies_.infoDictionaryValue) return dependencies_.infoDictionaryValue(key);
  auto environment = this->environment();
  if (!environment) return std::nullopt;
  const platform::Object* value = environment->objectForInfoDictionaryKey(key);
  if (!value) return std::nullopt;
  return *value;
}

bool GWLMeasurement::isScreenReportingEnabled() const {
  return GWLIsScreenReportingEnabled([this](const std::string& key) { return infoDictionaryValue(key); });
}

bool GWLMeasurement::isCorvaneRemoteConfigSDKPresent() const { return classExists(kGWLCorvaneRemoteConfigClassName); }

void GWLMeasurement::scheduleWeakly(const std::string& blockID, std::function<void(GWLMeasurement&)> block) {
  scheduler_->scheduleOnWorkerQueueBlockID(blockID, [weak = weakSelf_, blockID, block = std::move(block)] {
    auto self = weak.lock();
    if (!self) return;
    self->scheduler_->assertOnWorkerQueue(blockID);
    block(*self);
  });
}

void GWLMeasurement::report(int64_t level, int64_t code, const std::string& message) const {
  monitor_->logWithLevel(level, code, message);
}

void GWLMeasurement::report(const GWLAnalyticsReport& line) const {
  GWLLogReport(*monitor_, line);
}

void GWLMeasurement::report(const GWLAnalyticsReport& line, const GWLLogContext& context) const {
  GWLLogReport(*monitor_, line, context);
}

void GWLMeasurement::report(const GWLAnalyticsReport& line, const GWLLogContext& context1,
                            const GWLLogContext& context2) const {
  GWLLogReport(*monitor_, line, context1, context2);
}
