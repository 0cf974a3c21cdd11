#include "tools/tabulo/TabuloHost.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "analytics/foundation/core/GWLAlarm.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/storage/GWLSqliteStore.h"
#include "analytics/measurement/CVNAnalytics.h"
#include "analytics/measurement/GWLAnalytics.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "app/AppAnalytics.h"
#include "app/AppFileOpener.h"
#include "app/DocumentLimits.h"
#include "app/SettingsView.h"
#include "app/SheetEditorViewController.h"
#include "app/TabuloApp.h"
#include "app/analytics/CVNAppAnalytics.h"
#include "platform/appdelegate/HVUAppDelegateSwizzler.h"
#include "platform/appdelegate/LaunchOptions.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"
#include "platform/env/Shutdown.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/net/HVUNetwork.h"
#include "platform/storage/Paths.h"
#include "platform/storage/PreferencesStore.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/HostingController.h"
#include "platform/ui/web/WebHost.h"
#include "platform/ui/web/WebPresenter.h"
#include "platform/ui/web/WebURLOpener.h"
#include "tools/tabulo/FileHandover.h"
#include "tools/tabulo/LocalCollectionService.h"

using namespace platform;

namespace tabulo_host {

// The app's side of the app-delegate proxy: an opened URL goes to the app's
// open-URL action.
class HostAppDelegate : public ApplicationDelegate {
 public:
  explicit HostAppDelegate(tabulo::TabuloApp& app) : app_(app) {}
  bool openURL(const std::string& url, const Dictionary&) override {
    app_.openURL(url);
    return true;
  }

 private:
  tabulo::TabuloApp& app_;
};

namespace {

using MenuAlert = tabulo::MenuViewModel::Alert;

// The page sends a cell's text in an action, each byte as up to 6 bytes of
// JSON: the host must take every text a cell may hold, so the popups (not the
// host) judge a longer one and say so.
static_assert(6 * tabulo::DocumentLimits::kMaxCellTextBytes + 64 * 1024 <= WebHost::kMaximumActionBodySize,
              "the browser host's action limit must carry the longest cell text");

// A flag one thread raises and another waits for, within a bound.
class Signal {
 public:
  void raise() {
    std::lock_guard<std::mutex> lock(mutex_);
    raised_ = true;
    condition_.notify_all();
  }
  bool waitFor(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool raised_ = false;
};

void complain(const std::string& message) {
  std::fprintf(stderr, "tabulo: %s\n", message.c_str());
  std::fflush(stderr);
}

}  // namespace

bool shutDownAnalytics(double waitSeconds) {
  if (!GWLMeasurement::hasSharedInstance()) return true;
  auto engine = std::dynamic_pointer_cast<GWLMeasurement>(GWLMeasurement::sharedInstance());
  if (!engine) return true;
  auto worker = engine->scheduler()->workerQueue();

  // 1. The calls made before: through the hold queue and GWLAnalyticsQueue
  //    (each in order) to the worker queue, where the engine does their work.
  auto drained = std::make_shared<Signal>();
  CVNAnalytics::queueOperationWithBlock([worker, drained] { worker->async([drained] { drained->raise(); }); });
  bool finished = drained->waitFor(waitSeconds);

  // 2. On the worker queue: no further upload is started, the requests in
  //    flight are cancelled (their completions, which keep the bundles of a
  //    cut-off upload queued, are posted behind this block), and then the
  //    database is closed, once those completions have run.
  auto closed = std::make_shared<Signal>();
  std::weak_ptr<GWLMeasurement> weak = engine;
  worker->async([weak, worker, closed] {
    auto engine = weak.lock();
    if (!engine) return closed->raise();
    engine->alarm()->cancel();
    if (auto network = engine->network()) network->cancelAllRequests();
    worker->async([weak, closed] {
      if (auto engine = weak.lock()) {
        if (auto database = engine->database()) database->sqliteStore()->closeDatabase();
      }
      closed->raise();
    });
  });
  finished = closed->waitFor(waitSeconds) && finished;
  if (!finished) complain("the analytics library did not finish its work in time; it is left as it is");
  return finished;
}

TabuloHost::TabuloHost(Configuration configuration) : configuration_(std::move(configuration)) {}

TabuloHost::~TabuloHost() {
  if (web_) web_->stop();
  if (localService_) localService_->stop();
}

std::optional<int> TabuloHost::open() {
  const auto& arguments = configuration_.arguments;
  std::vector<std::string> options(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  std::string message;
  auto parsed = parseHostOptions(options, &message);
  if (!parsed) {
    complain(message);
    return 2;
  }
  options_ = *parsed;
  if (options_.help) {
    std::fputs(kUsage, stdout);
    std::fflush(stdout);
    return 0;
  }

  // Only the words before "--" are options: a file named after it is read
  // neither as the data directory nor as one of the library's launch
  // arguments.
  const size_t end = endOfOptions(options);
  const std::vector<std::string> optionWords(options.begin(), options.begin() + static_cast<ptrdiff_t>(end));
  Error error;
  auto dataDirectory = Paths::dataDirectoryFrom(optionWords, configuration_.environment, &error);
  if (!dataDirectory) {
    complain(error.description);
    return 2;
  }
  auto paths = Paths::open(*dataDirectory, &error);
  if (!paths && error.code == Paths::kDataDirectoryInUseError && error.domain == kPathsErrorDomain) {
    return handOverToRunningApp(*dataDirectory, error);
  }
  if (!paths) {
    complain(error.description);
    return 1;
  }
  Paths::setCurrent(paths);
  prepareHandoverDirectory(paths->dataDirectory());
  if (options_.localCollectionService && !startLocalCollectionService(paths->dataDirectory())) return 1;

  AppEnvironment::Configuration environment;
  environment.infoDictionaryPath = configuration_.infoDictionaryPath;
  environment.arguments.assign(arguments.begin(), arguments.begin() + static_cast<ptrdiff_t>(
                                                     (arguments.empty() ? 0 : 1) + end));
  environment.environment = configuration_.environment;
  auto app = AppEnvironment::create(environment, &error);
  if (!app) {
    complain("cannot read the Info dictionary: " + error.toString());
    return 1;
  }
  // The library's public class is linked into this process; the library
  // looks for it by name (the entry class starts only for it).
  app->registerComponent(kGWLPublicClassName);
  AppEnvironment::setShared(app);

  PreferencesStore::Configuration preferences;
  preferences.directory = paths->preferencesDirectory();
  preferences.applicationDomain = app->bundleIdentifier();
  PreferencesStore::configure(preferences);
  auto defaults = PreferencesStore::standard();

  mainQueue_ = MainQueue::shared();
  center_ = NotificationCenter::defaultCenter();
  shutdown_ = Shutdown::install(mainQueue_, center_, &error);
  if (!shutdown_) {
    complain(error.toString());
    return 1;
  }
  // Runs during the will-terminate post, before the preferences are written.
  terminateObserver_ = center_->addObserver(kApplicationWillTerminateNotification, nullptr,
                                            [](const Notification&) { (void)shutDownAnalytics(); });

  std::printf("Tabulo %s (%s)\n", app->version().c_str(), app->bundleIdentifier().c_str());
  std::printf("Data directory: %s\n", paths->dataDirectory().c_str());
  if (defaults->isKeepingUnreadableFile()) {
    // The preferences' own warning gave the reason; this says what to do.
    std::printf("Preferences: %s (unreadable, see the warning: kept as it is, and not written until \"Start Over\" "
                "in the document list sets it aside)\n",
                defaults->filePath().c_str());
  } else {
    std::printf("Preferences: %s\n", defaults->filePath().c_str());
  }
  std::printf("Documents: kept in the preferences file; exports and photos in %s\n",
              FileSystem::shared()->outputsURL().c_str());
  if (localService_) {
    std::printf("Analytics services: %s (the local collection service, stopped with the app)\n",
                options_.collectionService->url().c_str());
    std::printf("Analytics batches: one line per batch received in %s\n", localService_->batchLog().c_str());
  } else {
    std::printf("Analytics services: %s\n",
                options_.collectionService ? options_.collectionService->url().c_str() : "built-in");
  }
  std::fflush(stdout);
  return std::nullopt;
}

// The data directory is held by another Tabulo: a file named on the command
// line goes to it (FileHandover.h); without one there is nothing to do here.
int TabuloHost::handOverToRunningApp(const std::string& dataDirectory, const Error& inUse) {
  if (!options_.fileArgument) {
    complain(inUse.description + "; stop it first, or choose another data directory with --data-dir");
    return 1;
  }
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(dataDirectory, failed).lexically_normal();
  const std::filesystem::path directory = failed ? std::filesystem::path(dataDirectory) : absolute;
  std::string message;
  const std::string& file = *options_.fileArgument;
  const std::optional<HandoverVerdict> verdict = handOverFile(directory, file, kHandoverWaitSeconds, &message);
  if (!verdict) {
    complain(message + "; import it with \"Import .CSV\" in that app's page, or open it in a Tabulo of its own "
                       "with --data-dir OTHER_DIR");
    return 1;
  }
  const std::string running = "the Tabulo already running on " + directory.string();
  if (verdict->outcome == HandoverVerdict::Outcome::refused) {
    complain(handedOverLine(file, running, *verdict));
    return 1;
  }
  std::printf("%s\n", handedOverLine(file, running, *verdict).c_str());
  std::fflush(stdout);
  return 0;
}

std::filesystem::path TabuloHost::inboxDirectory() const {
  return std::filesystem::path(Paths::current()->temporaryDirectory()) / "Inbox";
}

// Opens what another `tabulo FILE` handed over, a few times a second, for as
// long as the main loop runs.
void TabuloHost::watchHandedOverFiles() {
  mainQueue_->after(Clock::system(), kHandoverPollSeconds, [this] {
    const std::filesystem::path dataDirectory = Paths::current()->dataDirectory();
    for (const auto& handed : takeHandedOverFiles(dataDirectory, inboxDirectory())) {
      if (!answerHandover(dataDirectory, handed.id, openFile(handed.file))) {
        complain("cannot answer the hand-over of " + handed.file.filename().string() + " in " +
                 handoverDirectory(dataDirectory).string());
      }
    }
    watchHandedOverFiles();
  });
}

// The document list imports an opened file (or keeps it as the pending one
// until it appears); whether it was added is told by the list's length, and
// why not by the alert the list shows. A refusal is shown where the person
// is: over the screen on top of the list (the editor), since the list's own
// alert shows only once the person goes back to it.
HandoverVerdict TabuloHost::openFile(const std::filesystem::path& file) {
  const auto& model = app_->menuView()->viewModel();
  const auto& navigation = app_->navigation();
  const size_t documents = model->tabulo.size();
  const bool listInView = !navigation || navigation->viewControllers().size() <= 1;
  (void)HVUAppDelegateSwizzler::sharedInstance()->openURL(tabulo::AppFileOpener::fileURLFromPath(file));
  if (tabulo::AppFileOpener::pendingURL() == file) return {HandoverVerdict::Outcome::pending, ""};
  if (model->tabulo.size() > documents) {
    if (listInView) return {HandoverVerdict::Outcome::added, ""};
    return {HandoverVerdict::Outcome::addedBehindScreen, screenInView()};
  }
  if (!model->alert) return {HandoverVerdict::Outcome::refused, "the document list did not import it"};
  const MenuAlert alert = *model->alert;
  std::string reason = alert.message;
  // The list's message starts with the file's name, which the caller names.
  const std::string named = file.filename().string() + ": ";
  if (reason.starts_with(named)) reason.erase(0, named.size());
  if (!listInView) {
    auto screen = navigation->topViewController();
    if (screen) screen = screen->topPresentedViewController();
    if (screen && !screen->isBeingPresented()) {
      auto shown = AlertController::make(screen->environment(), alert.title, alert.message, AlertController::Style::alert);
      shown->addAction({tabulo::kOKActionTitle, AlertAction::Style::defaultStyle, nullptr});
      screen->present(shown, true);
      // Seen here: the list need not show it again.
      if (screen->presentedViewController() == shown && !alert.offersStartOver) model->dismissAlert();
    }
  }
  return {HandoverVerdict::Outcome::refused, reason};
}

// The screen on top of the document list, as a person would name it: Settings,
// a document by its title, another screen by its title (nothing for one
// without a title).
std::string TabuloHost::screenInView() const {
  const auto& navigation = app_->navigation();
  auto screen = navigation ? navigation->topViewController() : nullptr;
  if (!screen) return "";
  if (std::dynamic_pointer_cast<tabulo::SettingsView>(screen)) return tabulo::kSettingsTitle;
  const std::optional<std::string>& title = screen->navigationItem().title;
  auto host = std::dynamic_pointer_cast<HostingController>(screen);
  if (host && std::dynamic_pointer_cast<tabulo::SheetEditorViewController>(host->hosted())) {
    return title ? "the document \"" + *title + "\"" : "the document";
  }
  return title ? "\"" + *title + "\"" : "";
}

bool TabuloHost::startLocalCollectionService(const std::filesystem::path& dataDirectory) {
  if (configuration_.collectionServiceProgram.empty()) {
    complain(std::string(kLocalCollectionServiceArgument) +
             ": the local collection service was not built (it needs cpp-httplib and OpenSSL)");
    return false;
  }
  std::string message;
  localService_ = LocalCollectionService::start(configuration_.collectionServiceProgram,
                                                dataDirectory / kLocalCollectionServiceDirectory, &message);
  if (!localService_) {
    complain(message);
    return false;
  }
  options_.collectionService = CollectionServiceAddress{"http", "127.0.0.1", localService_->port()};
  return true;
}

// Runs `block` on the main queue once the analytics library has done the
// start-up work asked of it so far, without waiting for it: the block takes
// the library's own way, GWLAnalyticsQueue (where the start creates the
// engine and from where the app-delegate proxy is put in place, on the main
// queue), then the engine's worker queue (where the engine starts its
// components), and comes back to the main queue behind what those posted.
void TabuloHost::afterLibraryStart(std::function<void()> block) {
  auto mainQueue = mainQueue_;
  CVNAnalytics::dispatchAsyncOnSerialQueue([mainQueue, block = std::move(block)]() mutable {
    auto engine = GWLMeasurement::hasSharedInstance()
                      ? std::dynamic_pointer_cast<GWLMeasurement>(GWLMeasurement::sharedInstance())
                      : nullptr;
    if (!engine) return mainQueue->async(std::move(block));
    engine->scheduler()->workerQueue()->async(
        [mainQueue, block = std::move(block)]() mutable { mainQueue->async(std::move(block)); });
  });
}

int TabuloHost::run(std::function<void(TabuloHost&)> afterLaunch) {
  mainQueue_->async([this, afterLaunch = std::move(afterLaunch)]() mutable {
    if (!launch()) {
      exitStatus_ = 1;
      shutdown_->terminate();
      return;
    }
    afterLibraryStart([this, afterLaunch = std::move(afterLaunch)] {
      becomeActive();
      watchHandedOverFiles();
      if (afterLaunch) afterLaunch(*this);
      if (options_.once) shutdown_->terminate();
    });
  });
  mainQueue_->run();
  if (web_) web_->stop();
  // After the library's shutdown, which cancelled its requests in flight.
  if (localService_) localService_->stop();
  if (exitStatus_ != 0) return exitStatus_;
  return shutdown_->preferencesWritten() ? 0 : 1;
}

bool TabuloHost::launch() {
  // 1. Where the library's services are, before the core framework starts it.
  if (options_.collectionService) {
    const auto& service = *options_.collectionService;
    GWLServiceHosts hosts = GWLServiceHosts::local(service.scheme, service.host, 0);
    for (GWLServiceEndpoint* endpoint : {&hosts.upload, &hosts.authorizedUpload, &hosts.config, &hosts.adConversion,
                                         &hosts.groupIdentifier, &hosts.onDeviceMeasurement, &hosts.searchAds,
                                         &hosts.experiments}) {
      endpoint->port = service.port;
    }
    GWLMeasurement::setProcessServiceHosts(hosts);
  }
  tabulo::AppAnalytics::setShared(std::make_shared<tabulo::CVNAppAnalytics>());

  // 2. The app, drawn by the browser page: presentations go to the page.
  auto ui = UIEnvironment::makeHeadless();
  ui.environment->presenter = std::make_shared<WebPresenter>();
  urlOpener_ = std::make_shared<WebURLOpener>();
  ui.environment->urlOpener = urlOpener_;
  ui_ = ui.environment;
  app_ = std::make_unique<tabulo::TabuloApp>(tabulo::TabuloApp::Configuration::standard(ui_));
  window_ = app_->launch();
  appDelegate_ = std::make_shared<HostAppDelegate>(*app_);
  HVUAppDelegateSwizzler::sharedInstance()->setAppDelegate(appDelegate_);

  // 3 (the activation and 4 follow once the library has started).
  postDidFinishLaunching();

  const auto& model = app_->menuView()->viewModel();
  std::printf("Documents in the list: %zu\n", model->tabulo.size());
  // An alert the page shows at launch is said here too, unless it is about
  // the unreadable preferences file the start-up lines have reported.
  if (model->alert && !PreferencesStore::standard()->isKeepingUnreadableFile()) {
    complain(model->alert->title + ": " + model->alert->message);
  }
  std::fflush(stdout);

  // 5. The page, whose visibility is the app's foreground.
  pageCenter_ = NotificationCenter::create();
  pageShownObserver_ = pageCenter_->addObserver(kApplicationDidBecomeActiveNotification, nullptr,
                                                [this](const Notification&) { setPageVisible(true); });
  pageHiddenObserver_ = pageCenter_->addObserver(kApplicationWillResignActiveNotification, nullptr,
                                                 [this](const Notification&) { setPageVisible(false); });
  if (configuration_.webPageDirectory.empty()) return true;
  WebHost::Configuration web;
  web.mainQueue = mainQueue_;
  web.notificationCenter = pageCenter_;
  web.urlOpener = urlOpener_;
  web.rootController = [window = window_] { return window ? window->rootViewController() : nullptr; };
  web.pageDirectory = configuration_.webPageDirectory;
  web.photosDirectory = FileSystem::shared()->outputsURL();
  web.imagesDirectory = std::filesystem::path(configuration_.webPageDirectory) / "images";
  web.inboxDirectory = inboxDirectory();
  web_ = std::make_unique<WebHost>(web);
  Error error;
  if (!web_->start(&error)) {
    complain(error.description);
    return false;
  }
  std::printf("Open Tabulo at %s\n", web_->address().c_str());
  std::fflush(stdout);
  return true;
}

std::optional<std::string> TabuloHost::fileArgumentURL() const {
  if (!options_.fileArgument) return std::nullopt;
  std::error_code failed;
  std::filesystem::path file = std::filesystem::absolute(*options_.fileArgument, failed);
  if (failed) file = *options_.fileArgument;
  return tabulo::AppFileOpener::fileURLFromPath(file);
}

void TabuloHost::postDidFinishLaunching() {
  Dictionary launchOptions;
  if (auto url = fileArgumentURL()) launchOptions[kLaunchOptionsURLKey] = *url;
  center_->post(kApplicationDidFinishLaunchingNotification, launchOptions);
}

// The platform makes the app active once launching is over. Here the host
// does it once the library has started its components, so that the opened
// file below goes through the app-delegate proxy the start put in place.
void TabuloHost::becomeActive() {
  inForeground_ = true;
  center_->post(kApplicationDidBecomeActiveNotification);
  // The file named on the command line, opened through the proxy (in place
  // by now), so the library's interceptor sees it as the app does; what
  // became of it is said in one line, a refusal (a missing file among them)
  // on standard error.
  if (!options_.fileArgument) return;
  std::error_code failed;
  std::filesystem::path file = std::filesystem::absolute(*options_.fileArgument, failed);
  if (failed) file = *options_.fileArgument;
  const HandoverVerdict verdict = openFile(file);
  if (verdict.outcome == HandoverVerdict::Outcome::refused) {
    complain("did not import " + *options_.fileArgument + ": " + verdict.detail);
  } else {
    std::printf("Imported %s into the document list.\n", options_.fileArgument->c_str());
    std::fflush(stdout);
  }
}

void TabuloHost::setPageVisible(bool visible) {
  if (visible == inForeground_) return;
  inForeground_ = visible;
  if (visible) {
    center_->post(kApplicationWillEnterForegroundNotification);
    center_->post(kApplicationDidBecomeActiveNotification);
  } else {
    center_->post(kApplicationWillResignActiveNotification);
    center_->post(kApplicationDidEnterBackgroundNotification);
  }
}

void TabuloHost::terminate() {
  if (shutdown_) shutdown_->terminate();
}

}  // namespace tabulo_host
