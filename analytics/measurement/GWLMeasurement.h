// GWLMeasurement — the measurement engine: one instance per process, made by
// the entry class's start and reached by every other part of the library
// through the class accessors.
//
// The class accessors are how every component reaches the one engine, the
// library's monitor and the settings in force, also before the engine exists
// and after an attempt to create it failed; they forward to
// GWLMeasurementRegistry, which keeps the engine under the class mutex.
// `initializeSharedInstanceWithAppID` makes the one engine of the process
// with a creation function (`defaultEngineFactory`: this class): the first
// call records the attempt and, for a non-empty app ID, touches the monitor
// and runs the function under the class mutex; later calls change nothing.
//
// The engine's life:
//   creation        the network object, the worker queue "com.halcyra.cvna.worker"
//                   with the upload alarm "Measurement timer", the load
//                   timestamp, and the collection switch the persisted state
//                   and the start options decide
//   start           the first enabling runs the component block once per
//                   process (identity, consent, the wipe decision, database,
//                   configuration, audience evaluator, session reporter, the
//                   start-time reports, the notifications); a failed block
//                   switches collection off and runs whole at the next
//                   enabling, except when the database could not be opened
//                   (a full disk): collection stays on, the start is tried
//                   again with a growing delay (23017), every event meanwhile
//                   is reported lost by name, and their number once the start
//                   succeeds or collection goes off (23062)
//   wipe-out        when a reset did not finish or the platform app ID
//                   changed, and on the app's reset request: the database,
//                   the persisted settings, the monitor's samples, the
//                   configuration's caches and a new session reporter
//   notifications   resign active writes the settings and uploads under a
//                   background task; becoming active may refresh an old
//                   configuration and fetches the conversion value
//
// The rest of an event's path is classes the engine composes, each handed its
// peers below it, none calling the engine back: the operations
// (GWLMeasurementOperations, which the entry class hands its events to
// directly), the write stage (write/GWLEventWriter), the automatic events,
// bundling with sampling, the upload and the configuration fetch (each in
// its folder). Callers and tests reach a stage through its accessor
// (`operations()`, `writer()`, `automaticEvents()`, `sessions()`,
// `userProperties()`, `bundler()`, `uploader()`, `configFetcher()`,
// `networkRequestGate()`, `backgroundTask()`) and call it there; the engine
// keeps only the calls its interfaces name. The attribution layer's steps go
// through the seams installed with
// GWLInstalledHook (deep links, conversion values, ad reporters, on-device
// measurement).
//
// Threads: the component pointers (database, configuration, identity,
// audience evaluator, session reporter, TCF client) are published on the worker
// queue as one snapshot, the state in force, read from any thread; the switch
// is atomic. The one network request at a time (state/GWLNetworkRequestGate)
// and the background task (state/GWLBackgroundUpdateTask) are objects the
// engine shares with its stages. Everything else is the worker queue's.
// Notification handlers run on the posting thread (the main thread)
// and post their work to the worker queue holding the engine weakly.
#pragma once

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "analytics/foundation/core/GWLWorkerQueue.h"
#include "analytics/attribution/GWLMeasurementDeepLinks.h"
#include "analytics/foundation/config/GWLServiceHosts.h"
#include "analytics/foundation/core/GWLAnalyticsReport.h"
#include "analytics/foundation/core/GWLMonitorLevels.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/measurement/GWLAnalyticsEngine.h"
#include "analytics/measurement/GWLAnalyticsEntry.h"
#include "analytics/measurement/GWLMeasurementOperations.h"
#include "analytics/measurement/GWLMeasurementSeams.h"
#include "analytics/measurement/state/GWLEngineServices.h"
#include "analytics/measurement/state/GWLSessionReporting.h"
#include "analytics/measurement/config_fetch/GWLConfigFetcher.h"
#include "analytics/measurement/state/GWLResetProgress.h"
#include "analytics/measurement/state/GWLStateInForce.h"
#include "analytics/measurement/state/GWLBackgroundUpdateTask.h"
#include "analytics/measurement/state/GWLNetworkRequestGate.h"
#include "analytics/measurement/upload/GWLUploader.h"
#include "platform/appdelegate/ApplicationDelegate.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/env/BackgroundTasks.h"
#include "platform/net/HVUNetwork.h"
#include "platform/util/Guarded.h"
#include "platform/util/Mutex.h"

namespace platform {
class AppEnvironment;
class Clock;
class Queue;
class Random;
}  // namespace platform
class GWLAlarm;
class GWLAudienceEvaluating;
class GWLAudienceTimestampsCache;
class GWLAutomaticEvents;
class GWLBundler;
class GWLConsentDecider;
class GWLSessions;
class GWLUserProperties;
class GWLConditionalUserPropertyControlling;
class GWLDailyCounts;
class GWLPBEvent;
class GWLRawEventData;
class GWLDatabase;
class GWLDatabaseRemoteConfigStore;
class GWLEventEditingRuntime;
class GWLConsentSettingsUtil;
class GWLEngineConsent;
class GWLEventWriter;
class GWLExperimentsManaging;
class GWLIdentifiers;
class GWLIdentity;
class GWLMonitor;
class GWLPBMeasurementBundle;
class GWLPersistedConfig;
class GWLRemoteConfig;
struct GWLQueuedBundle;
class GWLScheduler;
class GWLTCFClient;
class GWLUploadScheduling;

// A start that failed because the database could not be opened is tried
// again after this delay, doubled at each failure up to the largest (seconds).
inline constexpr double kGWLMeasurementStartRetryDelay = 10;
inline constexpr double kGWLMeasurementStartRetryMaximumDelay = 3600;

// Opens the engine's measurement database with what the engine hands it: its
// clock, and its configuration (read by the database's limits) once it has one.
using GWLMeasurementDatabaseOpener = std::function<std::shared_ptr<GWLDatabase>(
    const std::string& name, const std::shared_ptr<GWLPersistedConfig>& persistedConfig,
    GWLDatabase::Dependencies databaseDependencies, platform::Error* error)>;

// The engine's collaborators (GWLMeasurement::Dependencies); each null or
// empty one is the process's own. Declared outside the class so that `create`
// can take a default one as a default argument.
struct GWLMeasurementDependencies {
  std::shared_ptr<platform::Clock> clock;               // the system clock
  std::shared_ptr<GWLMonitor> monitor;                  // GWLMeasurement::monitor()
  std::shared_ptr<GWLPersistedConfig> persistedConfig;  // GWLPersistedConfig::sharedInstance()
  // The consent state the engine, its stages and the identity it makes read
  // and change; the starting entry class's (the one it was handed), else the process's.
  std::shared_ptr<GWLConsentSettingsUtil> consentSettings;
  std::shared_ptr<GWLScheduler> scheduler;              // a new one on "com.halcyra.cvna.worker"
  // The network object; made for the upload host when null (unless `makeNetwork` is false).
  std::shared_ptr<platform::HVUNetwork> network;
  bool makeNetwork = true;
  std::optional<GWLServiceHosts> hosts;                      // the built-in hosts
  // The entry class; the configuration's `entry` when empty.
  std::function<std::shared_ptr<GWLAnalyticsEntry>()> analytics;
  std::function<std::shared_ptr<GWLIdentity>()> identity;    // GWLIdentity::sharedInstance
  std::shared_ptr<GWLIdentifiers> identifiers;               // GWLIdentifiers::sharedInstance()
  // The experiments manager the configuration registers with; GWLEManager::sharedInstance.
  std::function<std::shared_ptr<GWLExperimentsManaging>()> experimentManager;
  GWLMeasurementDatabaseOpener openDatabase;                         // GWLDatabase::initWithDatabaseName
  GWLSessionReporterFactory sessionReporterFactory;                  // the do-nothing reporter
  // Makes the engine's configuration at start over its store; empty: the
  // configuration of the engine's app ID, kept in that store.
  std::function<std::shared_ptr<GWLRemoteConfig>(const std::shared_ptr<GWLDatabaseRemoteConfigStore>& store)>
      makeRemoteConfig;
  // Puts something in front of the upload scheduling the engine composes (the
  // uploader), which every stage and the engine then start their network work
  // through; empty: the uploader itself. Tests watch the steps with it.
  std::function<std::shared_ptr<GWLUploadScheduling>(std::shared_ptr<GWLUploadScheduling> uploader)>
      interposeUploads;
  std::shared_ptr<platform::NotificationCenter> notificationCenter;  // the default center
  std::shared_ptr<platform::BackgroundTasks> backgroundTasks;        // the shared application's
  // Whether a class (an optional component) is present; GWLAEU::classExists.
  std::function<bool(const std::string&)> classExists;
  // The app's Info dictionary value for a key; the app environment's.
  std::function<std::optional<platform::Object>(const std::string&)> infoDictionaryValue;
  // The load time the entry class keeps; the entry class's loadTimestamp.
  std::function<double()> loadTimestamp;
  // The calls into the layers above; each null one is the one the library's load call installed.
  GWLMeasurementSeams seams;
  std::shared_ptr<platform::Queue> globalQueue;           // the global queue of default priority
  std::shared_ptr<platform::AppEnvironment> environment;  // the shared one, at each use
  std::shared_ptr<platform::Random> random;               // the sampling draws; GWLDefaultSamplingRandom()
  // What the write stage hands each event to first; GWLConditionalUserPropertyController::sharedInstance().
  std::shared_ptr<GWLConditionalUserPropertyControlling> conditionalProperties;
  // The event-editing program of the engine's configuration; the configuration's own.
  std::function<std::shared_ptr<GWLEventEditingRuntime>(const GWLRemoteConfig& engineConfig)> eventEditing;
  // Whether the platform's tracking-authorisation class is present; GWLDefaultIdentitySupport's answer.
  std::function<bool()> hasTrackingAuthorizationClass;
};

class GWLMeasurement : public GWLAnalyticsEngine,
                       public platform::HVUNetworkLoggerDelegate,
                       public platform::HVUNetworkReachabilityDelegate {
 public:
  using Headers = std::map<std::string, std::string>;
  using DatabaseOpener = GWLMeasurementDatabaseOpener;

  // Collaborators; each null or empty one is the process's own.
  using Dependencies = GWLMeasurementDependencies;

  // ---- the class accessors ----
  static bool hasSharedInstance();
  // The engine, or null (before any attempt with CVNAnalytics present, first
  // warns 23147 that the library has not been created).
  static std::shared_ptr<GWLAnalyticsEngine> sharedInstance();
  static std::shared_ptr<GWLMonitor> monitor();
  // The settings in force (the engine's configuration, or the default one)
  // are GWLMeasurementRegistry::remoteConfig(): the name `remoteConfig` here
  // is the engine's own configuration, an instance member.

  // ---- creation ----
  // `entry`: the entry class starting the engine (GWLAnalyticsEngineConfiguration::entry).
  static void initializeSharedInstanceWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                bool isAnalyticsCollectionDeactivated,
                                                const std::optional<std::vector<std::string>>& safelistedEvents,
                                                const GWLAnalyticsEngineFactory& factory = defaultEngineFactory(),
                                                std::weak_ptr<GWLAnalyticsEntry> entry = {});
  // Makes this class's engine with the process's collaborators, talking to
  // the process's service hosts (below).
  static GWLAnalyticsEngineFactory defaultEngineFactory();
  // The hosts the engine that `defaultEngineFactory` makes talks to: the
  // built-in ones unless the host process has chosen others (a local
  // collection service) before the library starts. Any thread.
  static void setProcessServiceHosts(std::optional<GWLServiceHosts> hosts);
  static std::optional<GWLServiceHosts> processServiceHosts();
  // The version of the library's public class, which the library's load call
  // hands over (the engine never reaches up to the public class): an engine
  // made while the public class is present names it when it starts ("Analytics
  // v.%@ started"), else the library's own. Any thread.
  static void setTopLevelVersion(std::optional<std::string> version);
  static std::optional<std::string> topLevelVersion();
  // A new engine (an empty app ID reports 23170 and answers null). `T` is
  // this class or a test's subclass constructible from the same arguments.
  template <class T = GWLMeasurement>
  static std::shared_ptr<T> create(const GWLAnalyticsEngineConfiguration& configuration,
                                   Dependencies dependencies = {}) {
    if (!checkAppID(configuration.appID, dependencies)) return nullptr;
    auto engine = std::make_shared<T>(configuration, std::move(dependencies));
    engine->finishCreation(engine);
    return engine;
  }

  // ---- the process-load call's observer ----
  // Observes did-finish-launching on the default notification centre (once per process).
  static void subscribeForAppDidFinishLaunchingNotifications();
  // Makes sure the screen-view reporter exists; a notification with user
  // information goes to the deep links' launch handling.
  static void handleAppDidFinishLaunching(const platform::Notification& notification);

  // ---- opened URLs ----
  static std::optional<std::string> deepLinkFromUserActivity(const std::optional<platform::UserActivity>& activity);
  // "svtp_debug_enable" = "1": debug mode on, and the preview headers are
  // {"X-Kxw-Server-Preview": "svtp_preview_key"} when that key is 1 to 256
  // printable ASCII characters, else none (a refused key is reported); "0":
  // debug mode off, no headers; anything else changes nothing.
  static void handleSVTPDebugModeWithURL(const std::string& url);
  static std::optional<Headers> SVTPPreviewHeaders();
  // Tests: forgets the preview headers.
  static void resetSVTPPreviewHeadersForTesting();

  // The monitor level of a network report's level: 3 -> 1, 4 -> 4, 5 -> 3,
  // 6 -> 6, 7 -> 7, any other -> 3.
  static int64_t monitorLevelForNetworkLevel(int level);

  GWLMeasurement(const GWLAnalyticsEngineConfiguration& configuration, Dependencies dependencies);
  ~GWLMeasurement() override;
  GWLMeasurement(const GWLMeasurement&) = delete;
  GWLMeasurement& operator=(const GWLMeasurement&) = delete;

  // ---- collection ----
  bool wasEnabledDuringInitialization() const override { return wasEnabledDuringInitialization_.load(); }
  bool isEnabled() const override { return state_->isEnabled(); }
  // Posts the switch to the worker queue.
  void setEnabled(bool enabled) override;
  void setEnabledOnWorkerQueue(bool enabled) ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // ---- start ----
  // Runs the component block once (until it succeeds), then the steps of every start.
  bool startMeasurementOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  bool didInitializeComponents() const override { return didInitializeComponents_->load(std::memory_order_acquire); }
  void updatePersistedAppIDFromQRX();
  bool isCorvaneRemoteConfigSDKPresent() const;

  // ---- wipe-out and reset ----
  // `appID` is not consulted: a reset that did not finish (count 1 to 9), or
  // two non-empty platform app IDs that differ. The start's decision, which
  // also finishes a reset recorded on disk, is GWLDecideResetAtStart.
  bool shouldWipeDataWithAppID(const std::string& appID, const std::optional<std::string>& appIDFromQRX,
                               const std::optional<std::string>& persistedAppIDFromQRX) const;
  // Blocks until the worker queue has tried the reset of `ticket` (inline on
  // the worker queue itself; begun by the caller); the steps are the reset's
  // progress's (GWLResetProgress), which this engine does privately. A
  // ticket older than the reset under way does nothing (kSuperseded). An
  // empty ID is refused unless `consent` (the consent when the reset was
  // asked for; none: now) denies analytics storage; the first open after the
  // wipe is stored under it. kWipeFailed while the old files cannot be
  // deleted: the wipe is then tried again every second until it succeeds,
  // what is logged meanwhile waiting for it, and the follow-ups (first open
  // included) come then.
  [[nodiscard]] GWLResetOutcome resetAnalyticsDataWithAppInstanceID(const std::optional<std::string>& appInstanceID,
                                                                    std::shared_ptr<const GWLConsentSnapshot> consent,
                                                                    GWLResetTicket ticket) override;

  // ---- notifications ----
  // Where the resets stand: the entry class's, else the engine's own.
  const std::shared_ptr<GWLResetProgress>& resetProgress() const { return resetProgress_; }
  // The background task an upload runs under (GWLBackgroundUpdateTask).
  const std::shared_ptr<GWLBackgroundUpdateTask>& backgroundTask() const { return backgroundTask_; }

  // ---- network object's delegate ----
  void reachabilityDidChange() override;
  void HVUNetwork_logWithLevel(int level, int64_t messageCode, const std::string& message,
                               const std::vector<std::string>& contexts) override;

  // ---- accessors ----
  // The engine's configuration; the default configuration before the components have started.
  std::shared_ptr<GWLRemoteConfig> remoteConfig() const override;
  // The engine's own configuration: null before the components have started.
  std::shared_ptr<GWLRemoteConfig> engineRemoteConfig() const;
  std::shared_ptr<GWLIdentity> identity() const override;
  std::shared_ptr<GWLDatabase> database() const override;
  std::shared_ptr<GWLScheduler> scheduler() const override { return scheduler_; }
  std::shared_ptr<GWLPersistedConfig> persistedConfig() const override { return persistedConfig_; }
  // The consent decider the engine's stages are handed.
  const std::shared_ptr<GWLConsentDecider>& consentDecider() const { return consentDecisions_; }
  std::shared_ptr<platform::HVUNetwork> network() const override { return network_; }
  double now() const override;
  // The engine's one network request at a time (GWLNetworkRequestGate),
  // shared by the uploads, the configuration fetch and the attribution layer.
  const std::shared_ptr<GWLNetworkRequestGate>& networkRequestGate() const { return gate_; }
  void setIsNetworkRequestPending(bool pending) override { gate_->setIsNetworkRequestPending(pending); }
  // ---- what the attribution layer asks of the engine (any thread) ----
  // The identity's answers (none or the defaults before the start took it).
  std::optional<std::string> appID() const override;
  std::optional<std::string> appInstanceID() const override;
  // The collection service's upload host (the conversion-value requests go there).
  std::optional<GWLServiceEndpoint> uploadHost() const override;
  std::optional<std::string> resettableDeviceID() const override;
  bool hasLimitedAdTracking() const override;
  bool limitedAdTracking() const override;
  int64_t appleConsentStatus() const override;
  bool iOS14OrAbove() const override { return true; }
  // The consent in force.
  bool isAdStorageDenied() const override;
  bool isAdUserDataDenied() const override;
  std::optional<bool> adPersonalization() const override;
  std::optional<std::string> consentSignals() const override;
  // The entry class's internal event; the screen-view reporter's current screen.
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const GWLRawParameters& parameters) override;
  GWLParameters screenParameters() const override;

  // What the stages read of the engine: the components, the switch, the load time.
  const std::shared_ptr<GWLStateInForce>& state() const { return state_; }
  std::shared_ptr<GWLTCFClient> tcfClient() const;
  const std::shared_ptr<GWLAlarm>& alarm() const { return alarm_; }
  double initTimestamp() const override { return state_->initTimestamp(); }

  // ---- opened URLs and default parameters ----
  // Hands the URL to the deep links (GWLDeepLinkHooks).
  void handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds,
                                  const std::optional<std::string>& referrerURL) override;
  using GWLAnalyticsEngine::handleNonFirstOpenEventURL;
  // Posts the timeout to the session reporter.
  void setSessionTimeoutInterval(double seconds) override;

  // ---- the operations behind the entry class (GWLMeasurementOperations,
  // composed in GWLMeasurement.cc). Each hands on to the operations'
  // method of the same name, documented there; the operations' other methods
  // are reached through `operations()`. ----
  GWLMeasurementOperations& operations() const { return *operations_; }
  // The operations, where the entry class hands its events.
  GWLEntryOperations& entryOperations() override { return *operations_; }
  GWLRawParameters paramsWithAddedFirstOpenConsentedEventParams(const GWLRawParameters& parameters)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  void setUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  void removeUserAttributeOnWorkerQueue(const std::shared_ptr<GWLUserAttribute>& attribute)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;

  // ---- the event write pipeline (the stage GWLEventWriter, composed in
  // GWLMeasurement.cc), worker queue. Each hands on to GWLEventWriter's
  // method of the same name, documented there with the path of an event. ----
  void handleInternalEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event,
                                        const std::shared_ptr<const GWLConsentSnapshot>& consent = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  void writeEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  void writeFilteredEventOnWorkerQueue(const std::shared_ptr<GWLEvent>& event)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  // The write stage itself, made once with the engine.
  std::shared_ptr<GWLEventWriter> writer() const;

  // ---- the upload schedule (the stage GWLUploader, composed in
  // GWLMeasurement.cc), worker queue; the uploader's other steps are
  // reached through `uploader()`. ----
  void updateSchedule() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) override;
  // No request of the engine pending and none of the network in progress.
  bool isNetworkReadyForRequest() const override;
  bool shouldUseBackgroundSession() const override;
  const std::shared_ptr<GWLUploader>& uploader() const { return uploader_; }

  // ---- the configuration fetch (the stage GWLConfigFetcher, made at start;
  // composed in GWLMeasurement.cc): null before the start, when
  // there is nothing to fetch with. ----
  std::shared_ptr<GWLConfigFetcher> configFetcher() const;

  // ---- automatic events and internal user properties (the stages
  // GWLAutomaticEvents, GWLSessions and GWLUserProperties, composed in
  // GWLMeasurement.cc): the events and properties the engine
  // makes by itself, origin "auto", reached through the stages. ----
  // The automatic events, made once the engine is owned (`finishCreation`).
  const std::shared_ptr<GWLAutomaticEvents>& automaticEvents() const { return automaticEvents_; }
  // The user properties and the sessions, made once with the engine.
  const std::shared_ptr<GWLUserProperties>& userProperties() const { return userProperties_; }
  const std::shared_ptr<GWLSessions>& sessions() const { return sessions_; }

  // ---- bundling (the stage GWLBundler, made with the engine and composed in
  // GWLMeasurement.cc, with its peer the sampling stage GWLEventSampler) ----
  const std::shared_ptr<GWLBundler>& bundler() const { return bundler_; }

 protected:
  // The component block: false at the first step that failed.
  bool initializeComponentsOnWorkerQueue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);

  // Posts `block` to the worker queue holding the engine weakly.
  void scheduleWeakly(const std::string& blockID, std::function<void(GWLMeasurement&)> block);
  std::shared_ptr<GWLAnalyticsEntry> analytics() const;
  void report(int64_t level, int64_t code, const std::string& message) const;
  void report(const GWLAnalyticsReport& report) const;
  void report(const GWLAnalyticsReport& report, const GWLLogContext& context) const;
  void report(const GWLAnalyticsReport& report, const GWLLogContext& context1, const GWLLogContext& context2) const;

 private:
  static std::shared_ptr<GWLConsentSettingsUtil> consentSettingsOf(const std::weak_ptr<GWLAnalyticsEntry>& entry);
  static bool checkAppID(const std::string& appID, const Dependencies& dependencies);
  // The life cycle's own steps (GWLMeasurementLifecycle.cc).
  // Deactivated: NO; else the persisted state (1 on, 2 off), else the start option.
  bool shouldEnableMeasurement() const;
  void setDidInitializeComponents(bool value) { didInitializeComponents_->store(value, std::memory_order_release); }
  // A reset's steps, done for its progress, with the start's part of a reset
  // and the reset on request's own (GWLMeasurementLifecycle.cc).
  class ResetSteps;
  static std::shared_ptr<ResetSteps> makeResetSteps(GWLMeasurement& engine);
  // The foreground and background observers, and what they do.
  void subscribeForAppForegroundBackgroundNotifications();
  void handleAppDidBecomeActiveEvent(const platform::Notification& notification);
  void handleAppWillResignActiveEvent(const platform::Notification& notification);
  void handleAppWillEnterForegroundNotification(const platform::Notification& notification);
  // The app ends: what waits for a reset's wipe is reported lost.
  void handleAppWillTerminate(const platform::Notification& notification);
  // A report text with its one "%@" (or "%lld") replaced by `value`.
  static std::string filledIn(const char* text, const std::string& value);
  // The designated initialiser's last steps, once the engine is owned.
  void finishCreation(const std::shared_ptr<GWLMeasurement>& self);
  // What every stage is handed: the state in force, settings, scheduler,
  // worker queue, clock, monitor and the library's version.
  GWLEngineServices services() const;
  void logStartHints();
  bool classExists(const std::string& name) const;
  std::optional<platform::Object> infoDictionaryValue(const std::string& key) const;
  bool isScreenReportingEnabled() const;
  std::shared_ptr<GWLSessionReporting> makeSessionReporter() const;
  std::shared_ptr<GWLRemoteConfig> makeRemoteConfig(const std::shared_ptr<GWLDatabaseRemoteConfigStore>& store) const;
  // What the composition hands the stages: the global queue and the app's
  // environment (the dependencies' own, else the process's).
  std::shared_ptr<platform::Queue> globalQueue() const;
  std::shared_ptr<platform::AppEnvironment> environment() const;

  const std::string databaseName_;
  Dependencies dependencies_;
  const std::weak_ptr<GWLAnalyticsEntry> entry_;  // the configuration's
  const GWLMeasurementSeams seams_;
  const std::shared_ptr<platform::Clock> clock_;
  const std::shared_ptr<GWLMonitor> monitor_;
  const std::shared_ptr<GWLPersistedConfig> persistedConfig_;
  const std::shared_ptr<GWLConsentSettingsUtil> consentSettings_;
  const std::shared_ptr<GWLScheduler> scheduler_;
  const std::shared_ptr<GWLAlarm> alarm_;
  const std::shared_ptr<GWLExperimentsManaging> experimentManager_;
  const std::shared_ptr<platform::NotificationCenter> notificationCenter_;
  const std::shared_ptr<platform::BackgroundTasks> backgroundTasks_;
  std::shared_ptr<platform::HVUNetwork> network_;
  const std::string appID_;
  const bool isAnalyticsCollectionEnabled_;
  const bool isAnalyticsCollectionDeactivated_;
  const std::optional<std::vector<std::string>> safelistedEvents_;
  std::weak_ptr<GWLMeasurement> weakSelf_;

  // The stage over the started engine's database, configuration and audiences.
  std::shared_ptr<GWLConfigFetcher> makeConfigFetcher(const std::shared_ptr<GWLDatabase>& database,
                                                      const std::shared_ptr<GWLRemoteConfig>& config,
                                                      const std::shared_ptr<GWLAudienceEvaluating>& audience,
                                                      bool requestDeferredDeepLink);

  std::atomic<bool> wasEnabledDuringInitialization_{false};
  // Shared with the state the engine hands the screen-view reporters.
  const std::shared_ptr<std::atomic<bool>> didInitializeComponents_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<GWLBackgroundUpdateTask> backgroundTask_;
  // Made once the engine is owned (its configuration is read through it).
  std::shared_ptr<GWLNetworkRequestGate> gate_;

  // Makes the component block run at most once at a time.
  platform::Mutex initializeComponentsLock_;

  // The components the start made (written on the worker queue, read anywhere).
  const std::shared_ptr<GWLStateInForce> state_ = std::make_shared<GWLStateInForce>();
  // The configuration fetch, made by the start over the components.
  platform::Guarded<std::shared_ptr<GWLConfigFetcher>> configFetcher_;

  // The start's retries after the database could not be opened: whether the
  // last component block failed there, and the delay of the retry armed on
  // the alarm (0: none pending; the alarm is made at the first). The write
  // stage counts the events that reach it meanwhile, none of which can be stored.
  bool databaseFailedAtStart_ ABSL_GUARDED_BY(kGWLWorkerQueue) = false;
  double startRetryDelay_ ABSL_GUARDED_BY(kGWLWorkerQueue) = 0;
  std::shared_ptr<GWLAlarm> startRetryAlarm_ ABSL_GUARDED_BY(kGWLWorkerQueue);
  // Where the resets stand (the entry class's progress, else the engine's
  // own), and the steps the engine does for them.
  std::shared_ptr<GWLResetProgress> resetProgress_;
  std::shared_ptr<ResetSteps> resetSteps_;
  // Arms the next retry of the start (23017).
  void retryStartLater() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // Ends the retries: the alarm off, and the events lost meanwhile reported (23062).
  void endStartRetries() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue);
  // The write stage's: the safelisted event names (empty: every event passes).
  const std::unordered_set<std::string> safelist_ =
      safelistedEvents_ ? std::unordered_set<std::string>(safelistedEvents_->begin(), safelistedEvents_->end())
                        : std::unordered_set<std::string>{};

  // ---- bundling and sampling (worker queue) ----
  // The bundling stage (GWLMeasurement.cc): the bundler with its
  // sampler over the state in force and its peer the user-properties stage.
  std::shared_ptr<GWLBundler> makeBundler() const;
  std::shared_ptr<GWLBundler> bundler_;  // set by finishCreation, then never changed

  // The foreground and background observers, installed by the component block.
  platform::Mutex observerMutex_;
  std::vector<platform::ObserverToken> observers_ ABSL_GUARDED_BY(observerMutex_);

  // The user properties, the sessions and the automatic events
  // (GWLMeasurement.cc): the consent decider they ask, the
  // two stages made with the engine, and the automatic events, made once by
  // `finishCreation` over the writer and the entry class.
  // What the decider asks that is made after it: filled as the engine makes
  // each (the constructor, finishCreation: before the engine is handed out),
  // held weakly so the decider keeps none of them, nor the engine, alive.
  struct ConsentDeciderLinks {
    std::weak_ptr<GWLMeasurementOperations> operations;
    std::weak_ptr<GWLUserProperties> userProperties;
  };
  const std::shared_ptr<ConsentDeciderLinks> consentDeciderLinks_ = std::make_shared<ConsentDeciderLinks>();
  static std::shared_ptr<GWLConsentDecider> makeConsentDecisions(
      const std::shared_ptr<GWLConsentSettingsUtil>& settings, const std::shared_ptr<GWLStateInForce>& state,
      const std::shared_ptr<const ConsentDeciderLinks>& links);
  const std::shared_ptr<GWLConsentDecider> consentDecisions_ =
      makeConsentDecisions(consentSettings_, state_, consentDeciderLinks_);
  static std::shared_ptr<GWLUserProperties> makeUserProperties(GWLMeasurement& engine);
  const std::shared_ptr<GWLUserProperties> userProperties_ = makeUserProperties(*this);
  static std::shared_ptr<GWLSessions> makeSessions(GWLMeasurement& engine);
  const std::shared_ptr<GWLSessions> sessions_ = makeSessions(*this);
  std::shared_ptr<GWLAutomaticEvents> makeAutomaticEvents() const;
  std::shared_ptr<GWLAutomaticEvents> automaticEvents_;  // set by finishCreation, then never changed

  // The operations (GWLMeasurement.cc), made once the engine is owned
  // (`finishCreation`) over the engine's state and services, with the writer
  // they hand events to.
  std::shared_ptr<GWLMeasurementOperations> makeOperations(const std::shared_ptr<GWLMeasurement>& self);
  std::shared_ptr<GWLMeasurementOperations> operations_;

  // The write stage (GWLMeasurement.cc), made once by
  // `finishCreation` (before the engine is handed out or posts anything) and
  // never changed.
  std::shared_ptr<GWLEventWriter> makeWriter() const;
  std::shared_ptr<GWLEventWriter> writer_;

  // The upload stage (GWLMeasurement.cc), made once by
  // `finishCreation` over the bundler and the consent stamping, and the
  // upload scheduling composed over it that the stages and the engine start
  // their network work through.
  std::shared_ptr<GWLUploader> makeUploader(const std::shared_ptr<GWLMeasurement>& self) const;
  std::shared_ptr<GWLUploader> uploader_;
  std::shared_ptr<GWLUploadScheduling> uploads_;
  // The identity and consent stamped on what is stored and sent (each raw
  // event under the consent of the call it came from, handed in by the
  // writer); made by `finishCreation`.
  std::shared_ptr<GWLEngineConsent> consentStamping_;
};
