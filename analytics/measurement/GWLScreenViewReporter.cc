/*
 * Follows which view controller is on screen, turns it into a GWLScreen and logs a screen view
 * internal event for each change. Appearance signals feed viewControllerDidAppear and
 * viewControllerDidDisappear, which keep a weak stack on the key window. GWLVisibleViewController
 * picks the shown controller from that stack, and setCurrentViewController makes its screen
 * current inside state_, telling the session reporter and ad hooks before logging. setScreenName
 * and trackScreenWithParameters set screens by hand through the same state, while application
 * notifications flip isAppActive_ and log a screen that became current unlogged; engine state
 * comes from sources each engine hands in by address.
 */
#include "analytics/measurement/GWLScreenViewReporter.h"

#include <unordered_map>

#include "analytics/foundation/config/GWLAdReportingHooks.h"
#include "analytics/foundation/config/GWLInstalledHook.h"
#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLAEU.h"
#include "analytics/foundation/core/GWLASLLogger.h"
#include "analytics/foundation/core/GWLLibraryMonitor.h"
#include "analytics/foundation/core/GWLMonitor.h"
#include "analytics/foundation/core/GWLMonitorLevels.h"
#include "analytics/foundation/core/GWLNumericUtil.h"
#include "analytics/foundation/values/GWLDataTypeValidator.h"
#include "analytics/foundation/values/GWLEventParameters.h"
#include "analytics/measurement/GWLAnalytics.h"
#include "analytics/measurement/state/GWLSessionReporting.h"
#include "platform/core/Log.h"
#include "platform/env/AppEnvironment.h"
#include "platform/text/Utf8.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/PageViewController.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/ViewController.h"

namespace {

// Inserts or overwrites only when GWLValue::initWithString yields a value; otherwise the map is
// left as it was.
void putString(GWLParameters& parameters, const char* name, const std::string& value) {
  if (auto string = GWLValue::initWithString(value)) parameters.insert_or_assign(name, *string);
}

// Plain optional equality: two nullopts match, but nullopt and an empty string do not.
bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// The "_si", "_sc" and "_sn" every event takes from the current screen; empty without one.
GWLParameters parametersOfScreen(const GWLScreen* screen) {
  GWLParameters parameters;
  // A null screen gives an empty map. With a screen, the instance ID is always added, while class
  // and name are added only when present and non-empty.
  if (!screen) return parameters;
  parameters.insert_or_assign(kGWLScreenIDParameter, GWLValue::initWithInt64(screen->instanceID()));
  if (screen->className() && !screen->className()->empty()) {
    putString(parameters, kGWLScreenClassParameter, *screen->className());
  }
  if (screen->name() && !screen->name()->empty()) {
    putString(parameters, kGWLScreenNameParameter, *screen->name());
  }
  return parameters;
}

// The state sources the engines handed, by engine.
struct HandedEngineStates {
  // Guards sources. Each source is keyed by the engine's address and stays until
  // takeBackEngineState erases it.
  platform::Mutex mutex;
  std::unordered_map<const GWLMeasurementEngine*, GWLScreenViewReporter::EngineStateSource> sources
      ABSL_GUARDED_BY(mutex);
};

HandedEngineStates& handedEngineStates() {
  static auto* states = new HandedEngineStates();  // never destroyed: engines may go at exit
  return *states;
}

// Remote config limits are taken first, so a caller gets them even with no shared engine. Every
// other field keeps its default when there is no shared instance or that engine handed no source.
GWLScreenViewReporter::EngineState sharedEngineState() {
  GWLScreenViewReporter::EngineState state;
  if (auto config = GWLMeasurementRegistry::remoteConfig()) state.limits = config->valueLimits();
  if (!GWLMeasurementRegistry::hasSharedInstance()) return state;
  auto engine = GWLMeasurementRegistry::sharedInstance();
  if (!engine) return state;
  GWLScreenViewReporter::EngineStateSource source;
  {
    auto& handed = handedEngineStates();
    platform::MutexLock lock(handed.mutex);
    auto found = handed.sources.find(engine.get());
    if (found == handed.sources.end()) return state;
    // The source is copied under the lock and called after the lock is released, so it never runs
    // holding the mutex.
    source = found->second;
  }
  source(state);
  return state;
}

// The root view controller's class of the first of the application's windows that is key.
std::optional<std::string> keyWindowRootClassName(const std::shared_ptr<platform::Application>& application) {
  if (!application) return std::nullopt;
  // Only the first key window counts. If its root is null the answer is nullopt, and later windows
  // are not tried.
  for (const auto& window : application->windows()) {
    if (!window->isKeyWindow()) continue;
    const auto& root = window->rootViewController();
    if (!root) return std::nullopt;
    return GWLStrippedClassName(root->className());
  }
  return std::nullopt;
}

// The module prefix is stripped first, so "Kit._Hidden" counts as starting with an underscore; an
// empty name does not.
bool startsWithUnderscore(const std::string& className) {
  std::string stripped = GWLStrippedClassName(className);
  return !stripped.empty() && stripped.front() == '_';
}

// Shown: the view is loaded and lies in a window.
bool isShown(const platform::ViewController& controller) {
  return controller.isViewLoaded() && controller.window() != nullptr;
}

// These three kinds are stepped through by descend until a non-container is reached.
bool isContainer(const platform::ViewController& controller) {
  return dynamic_cast<const platform::NavigationController*>(&controller) ||
         dynamic_cast<const platform::TabBarController*>(&controller) ||
         dynamic_cast<const platform::PageViewController*>(&controller);
}

// One step down from a controller to what it shows.
std::shared_ptr<platform::ViewController> descend(const std::shared_ptr<platform::ViewController>& controller) {
  // Navigation gives its visible controller and tabs their selected one. Pages give the first of
  // their controllers, or null when they have none.
  if (auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(controller)) {
    return navigation->visibleViewController();
  }
  if (auto tabs = std::dynamic_pointer_cast<platform::TabBarController>(controller)) {
    return tabs->selectedViewController();
  }
  if (auto pages = std::dynamic_pointer_cast<platform::PageViewController>(controller)) {
    return pages->viewControllers().empty() ? nullptr : pages->viewControllers().front();
  }
  // Reached only for non-containers. A presented controller is followed; failing that, the
  // controller itself counts while it is being presented, and otherwise null ends the search.
  if (controller->presentedViewController()) return controller->presentedViewController();
  return controller->isBeingPresented() ? controller : nullptr;
}

constexpr int64_t kHooksDisabledCode = 36001;
constexpr const char* kHooksDisabledMessage =
    "Analytics screen reporting is disabled. UIViewController transitions will not be logged.";
constexpr int64_t kOlderLibraryCode = 36005;
constexpr const char* kOlderLibraryMessage =
    "Detected an older version of Halcyra Analytics for Corvane framework. Please upgrade to the latest version of "
    "Halcyra Analytics for Corvane.";

}  // namespace

// Keeps what follows the last dot, so "App.HomeController" gives "HomeController". A name with no
// dot, or one ending in a dot such as "App.", comes back whole.
std::string GWLStrippedClassName(std::string_view className) {
  size_t dot = className.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == className.size()) return std::string(className);
  return std::string(className.substr(dot + 1));
}

// The previous screen's instance ID is always added. Its class and name are added only when
// GWLIsValidScreenText accepts them against the limits, unlike the current screen's plain
// non-empty check.
GWLParameters GWLPreviousScreenParameters(const GWLScreen& screen, const GWLValueLimits& limits) {
  GWLParameters parameters;
  parameters.insert_or_assign(kGWLPreviousScreenInstanceIDParameter, GWLValue::initWithInt64(screen.instanceID()));
  if (GWLIsValidScreenText(screen.className(), limits)) {
    putString(parameters, kGWLPreviousScreenClassParameter, *screen.className());
  }
  if (GWLIsValidScreenText(screen.name(), limits)) {
    putString(parameters, kGWLPreviousScreenNameParameter, *screen.name());
  }
  return parameters;
}

// The first key is tried, then the automatic one, and no value means on. A bool decides directly,
// a number is on unless it is 0, and any other type leaves reporting on.
bool GWLIsScreenReportingEnabled(const GWLInfoValueLookup& infoValue) {
  auto value = infoValue(kGWLScreenReportingEnabledInfoKey);
  if (!value) value = infoValue(kGWLAutomaticScreenReportingEnabledInfoKey);
  if (!value) return true;
  if (auto flag = value->boolValue()) return *flag;
  if (auto number = value->numberValue()) return *number != 0;
  return true;
}

bool GWLIsScreenReportingEnabled() {
  auto environment = platform::AppEnvironment::shared();
  // Without an app environment every lookup is empty, so reporting counts as enabled.
  return GWLIsScreenReportingEnabled([&environment](const std::string& key) -> std::optional<platform::Object> {
    if (!environment) return std::nullopt;
    const platform::Object* value = environment->objectForInfoDictionaryKey(key);
    if (!value) return std::nullopt;
    return *value;
  });
}

// A key window with no stack gets an empty one attached, so every later call for that window
// shares the same array. With no key window the result is null.
std::shared_ptr<platform::WeakViewControllerArray> GWLKeyWindowStack(const platform::Application& application) {
  auto window = application.keyWindow();
  if (!window) return nullptr;
  if (!window->viewControllerStack()) {
    window->setViewControllerStack(std::make_shared<platform::WeakViewControllerArray>());
  }
  return window->viewControllerStack();
}

// Drops entries whose controller is gone, keeping the order of the rest.
void GWLCompactStack(platform::WeakViewControllerArray& stack) {
  std::erase_if(stack, [](const std::weak_ptr<platform::ViewController>& entry) { return entry.expired(); });
}

bool GWLShouldTrackViewController(const platform::ViewController& viewController,
                                  const platform::Application& application) {
  // Platform classes whose own or superclass name, once stripped, starts with an underscore are
  // never tracked, whatever their window.
  if (viewController.isPlatformClass() &&
      (startsWithUnderscore(viewController.className()) || startsWithUnderscore(viewController.superclassName()))) {
    return false;
  }
  // Otherwise the view must be loaded and its window must be the application's key window at this
  // moment.
  if (!viewController.isViewLoaded()) return false;
  auto window = viewController.window();
  return window && window == application.keyWindow();
}

// Searches the stack top first in two passes, then falls back to its bottom entry. For a stack
// [Root, A, B] where both A and B are shown and only A has a manual screen, the first pass returns
// A even though B is above it.
std::shared_ptr<platform::ViewController> GWLVisibleViewController(platform::WeakViewControllerArray* stack,
                                                                   const GWLScreenLookup& screenOf,
                                                                   GWLMonitor& monitor) {
  if (!stack || stack->empty()) {
    monitor.logWithLevel(kGWLLevelWarningSilent, 31011, "Root view controller not found");
    return nullptr;
  }
  // Held while searching, top first.
  std::vector<std::shared_ptr<platform::ViewController>> entries;
  // Locking every entry once keeps each controller alive while the passes run and skips the ones
  // already gone.
  for (auto it = stack->rbegin(); it != stack->rend(); ++it) {
    if (auto entry = it->lock()) entries.push_back(std::move(entry));
  }
  for (const auto& entry : entries) {
    if (!isShown(*entry)) continue;
    auto screen = screenOf(*entry);
    if (screen && screen->isManuallySet()) return entry;
  }
  // Second pass: a shown entry that has any screen is returned at once; one without a screen is
  // searched below.
  for (const auto& entry : entries) {
    if (!isShown(*entry)) continue;
    if (screenOf(*entry)) return entry;
    std::shared_ptr<platform::ViewController> start = entry;
    // When a sibling under the same parent is hidden, the parent stands for the pair. It is
    // returned if it has a screen; otherwise the descent starts from it.
    if (auto parent = entry->parent(); parent && parent->children().size() > 1) {
      bool otherHidden = std::any_of(parent->children().begin(), parent->children().end(), [&](const auto& child) {
        return child != entry && !isShown(*child);
      });
      if (otherHidden) {
        if (screenOf(*parent)) return parent;
        start = parent;
      }
    }
    // Descends through containers until a non-container or null is reached. The result counts only
    // if it is shown; otherwise the next entry is tried.
    auto result = descend(start);
    while (result && isContainer(*result)) result = descend(result);
    if (result && isShown(*result)) return result;
  }
  // Locked before compacting, so the bottom may be null if its controller is gone. Compacting then
  // clears every expired entry.
  auto bottom = stack->front().lock();
  GWLCompactStack(*stack);
  return bottom;
}

// ---- creation ----

void GWLScreenViewReporter::handEngineState(const GWLMeasurementEngine* engine, EngineStateSource source) {
  // A later call for the same engine replaces its source.
  auto& handed = handedEngineStates();
  platform::MutexLock lock(handed.mutex);
  handed.sources.insert_or_assign(engine, std::move(source));
}

// Erasing an engine that handed nothing does nothing.
void GWLScreenViewReporter::takeBackEngineState(const GWLMeasurementEngine* engine) {
  auto& handed = handedEngineStates();
  platform::MutexLock lock(handed.mutex);
  handed.sources.erase(engine);
}

GWLScreenViewReporter::GWLScreenViewReporter(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), state_(kGWLScreenViewReporterQueueLabel) {
  // Each missing dependency gets a default. application must be filled before
  // keyWindowRootClassName, whose default captures that provider by value.
  if (!dependencies_.monitor) dependencies_.monitor = GWLLibraryMonitor::monitor();
  if (!dependencies_.notifications) dependencies_.notifications = platform::NotificationCenter::defaultCenter();
  if (!dependencies_.isScreenReportingEnabled) dependencies_.isScreenReportingEnabled = [] { return GWLIsScreenReportingEnabled(); };
  if (!dependencies_.isMainThread) dependencies_.isMainThread = [] { return platform::MainQueue::isMainThread(); };
  if (!dependencies_.engine) dependencies_.engine = sharedEngineState;
  if (!dependencies_.logInternalEvent) {
    dependencies_.logInternalEvent = [](const std::string& origin, const std::string& name,
                                        std::optional<double> timestamp, const GWLRawParameters& parameters) {
      auto analytics = GWLAnalytics::sharedInstance();
      if (!analytics) return;
      if (timestamp) {
        analytics->logInternalEventWithOrigin(origin, name, *timestamp, parameters);
      } else {
        analytics->logInternalEventWithOrigin(origin, name, parameters);
      }
    };
  }
  if (!dependencies_.adHooks) dependencies_.adHooks = [] { return GWLInstalledHook<GWLAdReportingHooks>::get(); };
  if (!dependencies_.application) dependencies_.application = [] { return platform::Application::shared(); };
  if (!dependencies_.keyWindowRootClassName) {
    dependencies_.keyWindowRootClassName = [application = dependencies_.application] {
      return keyWindowRootClassName(application());
    };
  }
  if (!dependencies_.randomInt64) dependencies_.randomInt64 = [] { return GWLNumericUtil::randomInt64(); };
  // Screen instance IDs start from a random value, drawn once here.
  currentScreenInstanceID_.store(dependencies_.randomInt64());
}

std::shared_ptr<GWLScreenViewReporter> GWLScreenViewReporter::create(Dependencies dependencies) {
  std::shared_ptr<GWLScreenViewReporter> reporter(new GWLScreenViewReporter(std::move(dependencies)));
  // Observers are added only after a shared_ptr owns the reporter, since weak_from_this is empty
  // inside the constructor.
  reporter->observeNotifications();
  return reporter;
}

GWLScreenViewReporter::~GWLScreenViewReporter() { observers_.clear(); }

void GWLScreenViewReporter::observeNotifications() {
  std::weak_ptr<GWLScreenViewReporter> weak = weak_from_this();
  auto observe = [this, weak](const char* name, void (GWLScreenViewReporter::*handler)()) {
    observers_.push_back(dependencies_.notifications->addObserver(
        name, nullptr, [weak, handler](const platform::Notification&) {
          // Each observer holds the reporter weakly, so a notification that arrives after the
          // reporter is gone calls nothing.
          if (auto self = weak.lock()) ((*self).*handler)();
        }));
  };
  observe(platform::kWindowDidResignKeyNotification, &GWLScreenViewReporter::handleWindowDidResign);
  observe(platform::kApplicationDidBecomeActiveNotification, &GWLScreenViewReporter::handleApplicationDidBecomeActive);
  observe(platform::kApplicationWillResignActiveNotification, &GWLScreenViewReporter::handleApplicationWillResignActive);
  observe(platform::kApplicationDidEnterBackgroundNotification,
          &GWLScreenViewReporter::handleApplicationDidEnterBackground);
}

std::shared_ptr<GWLScreenViewReporter> GWLScreenViewReporter::sharedInstance() {
  // Never destroyed: events may still be logged while the process exits.
  static const auto* reporter = new std::shared_ptr<GWLScreenViewReporter>(create());
  return *reporter;
}

void GWLScreenViewReporter::installAppActiveProvider() {
  // The provider looks up the shared reporter on every call and answers from that single instance.
  GWLSetAppActiveProvider([] { return sharedInstance()->isAppActive(); });
}

// ---- the view controllers' hooks ----

platform::Connection GWLScreenViewReporter::hookViewControllers(
    std::function<std::shared_ptr<GWLScreenViewReporter>()> target, bool screenReportingEnabled,
    bool olderLibraryPresent) {
  // Disabled reporting, or an older library being present, each log one message and return an
  // empty connection, so no controller transition is followed.
  if (!screenReportingEnabled) {
    platform::HVUOSLogInfo(kGWLLogSubsystem, kGWLDefaultLogTag, false, GWLMessageCodeString(kHooksDisabledCode), "%s",
                           kHooksDisabledMessage);
    return {};
  }
  if (olderLibraryPresent) {
    platform::HVUOSLogWarning(kGWLLogSubsystem, kGWLDefaultLogTag, false, GWLMessageCodeString(kOlderLibraryCode),
                              "%s", kOlderLibraryMessage);
    return {};
  }
  // The signal fires after the controller's own handling of the transition.
  return platform::ViewController::appearanceEvents().connect(
      [target = std::move(target)](const platform::ViewController& controller, platform::AppearanceEvent event) {
        // Only didAppear and didDisappear events reach the reporter. The target is resolved per
        // event and may yield null.
        if (event != platform::AppearanceEvent::didAppear && event != platform::AppearanceEvent::didDisappear) return;
        // Controllers not owned by a shared_ptr cannot be followed.
        auto owned = std::const_pointer_cast<platform::ViewController>(controller.weak_from_this().lock());
        if (!owned) return;
        auto reporter = target();
        if (!reporter) return;
        if (event == platform::AppearanceEvent::didAppear) {
          reporter->viewControllerDidAppear(owned);
        } else {
          reporter->viewControllerDidDisappear(owned);
        }
      });
}

void GWLScreenViewReporter::installViewControllerHooks() {
  static std::once_flag once;
  // The hooks are connected at most once per process. The reporting flag and the older library
  // check are read only at that moment.
  std::call_once(once, [] {
    auto environment = platform::AppEnvironment::shared();
    bool older = environment && environment->hasComponent(kGWLOlderLibraryClassName);
    // Kept for the life of the process.
    static auto* connection = new platform::Connection(
        hookViewControllers([] { return sharedInstance(); }, GWLIsScreenReportingEnabled(), older));
    (void)connection;
  });
}

// Copies the map on the queue, keeping only live controllers. The returned lookup compares
// addresses linearly, holds those controllers strongly for as long as it lives, and reads no
// reporter state after this call.
GWLScreenLookup GWLScreenViewReporter::controllerScreensSnapshot() {
  std::vector<std::pair<std::shared_ptr<platform::ViewController>, std::shared_ptr<const GWLScreen>>> entries;
  state_.queue()->sync([&] {
    for (const auto& [weak, screen] : controllerScreens_) {
      if (auto controller = weak.lock()) entries.emplace_back(std::move(controller), screen);
    }
  });
  return [entries = std::move(entries)](const platform::ViewController& controller) -> std::shared_ptr<const GWLScreen> {
    for (const auto& [owner, screen] : entries) {
      if (owner.get() == &controller) return screen;
    }
    return nullptr;
  };
}

void GWLScreenViewReporter::makeVisibleViewControllerCurrent(platform::WeakViewControllerArray* stack) {
  // A controller is made current only when it is found and also passes the tracking test against
  // the application.
  auto visible = GWLVisibleViewController(stack, controllerScreensSnapshot(), *dependencies_.monitor);
  auto application = dependencies_.application();
  if (visible && application && GWLShouldTrackViewController(*visible, *application)) {
    setCurrentViewController(visible);
  }
}

void GWLScreenViewReporter::viewControllerDidAppear(const std::shared_ptr<platform::ViewController>& viewController) {
  if (!viewController) return;
  auto application = dependencies_.application();
  // tracked is decided before the stack changes, and it is also what the performance delegate
  // receives.
  bool tracked = application && GWLShouldTrackViewController(*viewController, *application);
  std::shared_ptr<platform::WeakViewControllerArray> stack;
  if (application) stack = GWLKeyWindowStack(*application);
  if (stack) {
    // The key window's root appearing again over another stack starts a new one.
    auto window = application->keyWindow();
    // When Root appears again over [Root, A], the stack is kept. A different root appearing over
    // [OldRoot, A] gets a fresh stack set on the window.
    if (window && window->rootViewController() == viewController && !stack->empty() &&
        stack->front().lock() != viewController) {
      stack = std::make_shared<platform::WeakViewControllerArray>();
      window->setViewControllerStack(stack);
    }
    // Any earlier occurrence is removed before a tracked controller is pushed, so reappearing
    // moves it to the top: [Root, A, B] with A appearing becomes [Root, B, A]. An untracked
    // controller is only removed.
    std::erase_if(*stack, [&](const auto& entry) { return entry.lock() == viewController; });
    if (tracked) stack->push_back(viewController);
    GWLCompactStack(*stack);
  }
  // Runs even without a stack; GWLVisibleViewController then logs a warning and nothing becomes
  // current.
  makeVisibleViewControllerCurrent(stack.get());
  if (auto delegate = corvanePerfDelegate()) delegate->viewControllerDidAppear(*viewController, tracked);
}

void GWLScreenViewReporter::viewControllerDidDisappear(
    const std::shared_ptr<platform::ViewController>& viewController) {
  if (!viewController) return;
  auto application = dependencies_.application();
  std::shared_ptr<platform::WeakViewControllerArray> stack;
  if (application) stack = GWLKeyWindowStack(*application);
  if (stack) {
    // The bottom entry stays.
    for (size_t i = stack->size(); i-- > 1;) {
      if ((*stack)[i].lock() == viewController) stack->erase(stack->begin() + static_cast<std::ptrdiff_t>(i));
    }
    GWLCompactStack(*stack);
  }
  makeVisibleViewControllerCurrent(stack.get());
  if (auto delegate = corvanePerfDelegate()) delegate->viewControllerDidDisappear(*viewController);
}

// Only a key window that already has a non-empty stack picks a new current controller. The stack
// read is that of whichever window is key now.
void GWLScreenViewReporter::handleWindowDidResign() {
  auto application = dependencies_.application();
  if (!application) return;
  auto stack = GWLKeyWindowStack(*application);
  if (stack && !stack->empty()) makeVisibleViewControllerCurrent(stack.get());
}

// ---- the current screen ----

std::shared_ptr<const GWLScreen> GWLScreenViewReporter::currentScreen() {
  return state_.read([](const ScreenState& state) { return state.current; });
}

GWLParameters GWLScreenViewReporter::screenParameters() {
  // Nothing is added while cannotLog() holds.
  if (cannotLog()) return GWLParameters();
  // Screens never change once made current: the one read is used off the queue.
  // Whether screen reporting is on does not change the answer: without a
  // screen there is nothing to add either way.
  return parametersOfScreen(currentScreen().get());
}

// Caches the built map against the screen pointer, so the same current screen returns the same
// shared map. A new screen, or a null one while logging is blocked, rebuilds it under
// sharedScreenMutex_.
std::shared_ptr<const GWLParameters> GWLScreenViewReporter::sharedScreenParameters() {
  std::shared_ptr<const GWLScreen> screen = cannotLog() ? nullptr : currentScreen();
  platform::MutexLock lock(sharedScreenMutex_);
  if (!sharedScreenParameters_ || sharedScreen_ != screen) {
    sharedScreenParameters_ = std::make_shared<const GWLParameters>(parametersOfScreen(screen.get()));
    sharedScreen_ = std::move(screen);
  }
  return sharedScreenParameters_;
}

void GWLScreenViewReporter::getScreenName(std::optional<std::string>* screenName,
                                          std::optional<std::string>* screenClass) {
  // With both outputs null the current screen is not read at all. A missing screen writes nullopt
  // to each requested output.
  if (!screenName && !screenClass) return;
  std::shared_ptr<const GWLScreen> screen = currentScreen();
  if (screenName) *screenName = screen ? screen->name() : std::nullopt;
  if (screenClass) *screenClass = screen ? screen->className() : std::nullopt;
}

void GWLScreenViewReporter::setCurrentViewController(const std::shared_ptr<platform::ViewController>& viewController) {
  auto& monitor = *dependencies_.monitor;
  if (!viewController) {
    monitor.logWithLevel(kGWLLevelWarning, 31005, "Received nil view controller");
    return;
  }
  // Engine state and the reporting flag are read before entering the queue, so the closure uses
  // those values even if they change meanwhile.
  EngineState engine = dependencies_.engine();
  bool reporting = screenReportingEnabled();
  std::string className = GWLStrippedClassName(viewController->className());
  state_.sync([&](ScreenState& state) {
    // The already-tracked shortcut applies only while an engine exists and is enabled. The log
    // shows ID 0 when the controller has no screen yet.
    if (engine.exists && engine.enabled && currentViewController_.lock() == viewController) {
      auto it = controllerScreens_.find(viewController);
      monitor.logWithLevel(kGWLLevelDebug, 31006, "View controller already tracked. Class, ID", className,
                           it != controllerScreens_.end() ? it->second->instanceID() : int64_t{0});
      return;
    }
    std::string screenClass = className;
    // A negative limit counts as zero. With a limit of 100, a class of 120 code points keeps its
    // first 100.
    auto limit = static_cast<size_t>(std::max<int32_t>(engine.limits.maxPublicEventParameterValueLength, 0));
    if (platform::utf8::codePointCount(screenClass) > limit) {
      screenClass = std::string(platform::utf8::truncatedToCodePoints(screenClass, limit));
      monitor.logWithLevel(kGWLLevelDebug, 31007,
                           "Trimmed name of default screen class. Original screen class, trimmed screen class",
                           className, screenClass);
    }
    // A class that is still invalid after trimming leaves the current screen and controller
    // untouched.
    if (!GWLDataTypeValidator::isValidScreenParameterValue(screenClass, engine.limits)) {
      monitor.logWithLevel(kGWLLevelWarning, 31008, "Received invalid default screen class", screenClass);
      return;
    }
    // Screens of controllers that no longer exist go with them.
    std::erase_if(controllerScreens_, [](const auto& entry) { return entry.first.expired(); });
    // A controller keeps one screen for life, so a controller that reappears brings back its first
    // instance ID instead of taking a new one.
    auto& screen = controllerScreens_[viewController];
    if (!screen) screen = std::make_shared<GWLScreen>(std::nullopt, screenClass, incrementScreenInstanceID());
    // The controller becomes current before the equality check, so it is recorded even when its
    // screen is already current.
    currentViewController_ = viewController;
    if (screen == state.current) return;
    if (engine.enabled) {
      monitor.logWithLevel(kGWLLevelDebug, 31010, "Tracking view controller. Class, ID", screenClass,
                           screen->instanceID());
    }
    std::shared_ptr<const GWLScreen> previous =
        state.current ? std::make_shared<const GWLScreen>(state.current->copy()) : nullptr;
    state.current = screen;
    postScreenDidChange(previous, screen);
    // The change is posted whether or not reporting is on, but the event is logged only when
    // automatic reporting is on.
    if (reporting) logViewScreenEvent(previous, screen, {});
  });
}

void GWLScreenViewReporter::setScreenName(const std::optional<std::string>& screenName,
                                          const std::optional<std::string>& screenClass) {
  auto& monitor = *dependencies_.monitor;
  // Manual names are refused outright while screen reporting is disabled.
  if (!screenReportingEnabled()) {
    monitor.logWithLevel(kGWLLevelWarning, 31000,
                         "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
    return;
  }
  EngineState engine = dependencies_.engine();
  // An absent name or class skips its check; only present values are validated against the limits.
  if (screenName && !GWLDataTypeValidator::isValidScreenParameterValue(*screenName, engine.limits)) {
    monitor.logWithLevel(kGWLLevelWarning, 31001, "Received invalid screen name", *screenName);
    return;
  }
  if (screenClass && !GWLDataTypeValidator::isValidScreenParameterValue(*screenClass, engine.limits)) {
    monitor.logWithLevel(kGWLLevelWarning, 31002, "Received invalid screen class", *screenClass);
    return;
  }
  // The screen is attached to the top of the key window's stack.
  std::shared_ptr<platform::ViewController> top;
  if (auto application = dependencies_.application()) {
    if (auto stack = GWLKeyWindowStack(*application)) {
      // The stack is compacted so that the top is a live controller whenever one exists.
      GWLCompactStack(*stack);
      if (!stack->empty()) top = stack->back().lock();
    }
  }
  state_.sync([&](ScreenState& state) {
    if (!top) {
      monitor.logWithLevel(kGWLLevelWarning, 31003,
                           "setScreenName:screenClass: must be called after a view controller has appeared");
      return;
    }
    // When no class is given, the top controller's stripped class name is used.
    std::optional<std::string> className = screenClass ? screenClass : GWLStrippedClassName(top->className());
    // A call that matches the current screen's name and class changes nothing and logs no event.
    if (state.current && sameText(screenName, state.current->name()) &&
        sameText(className, state.current->className())) {
      monitor.logWithLevel(kGWLLevelDebug, 31004, "Ignoring duplicate screen name and screen class");
      return;
    }
    // Each accepted call makes a new, manually set screen and replaces the top controller's
    // screen. From then on, the first pass of GWLVisibleViewController prefers it.
    auto screen = std::make_shared<GWLScreen>(screenName, className, incrementScreenInstanceID());
    screen->setIsManuallySet(true);
    controllerScreens_[top] = screen;
    currentViewController_ = top;
    monitor.logWithLevel(kGWLLevelDebug, 31009, "Set screen name and screen class", screenName.value_or(""),
                         className.value_or(""));
    std::shared_ptr<const GWLScreen> previous = state.current;
    state.current = screen;
    postScreenDidChange(previous, screen);
    // The event is logged unconditionally here, since reporting was checked on entry.
    logViewScreenEvent(previous, screen, {});
  });
}

void GWLScreenViewReporter::trackScreenWithParameters(const GWLRawParameters& parameters, double timestamp) {
  auto& monitor = *dependencies_.monitor;
  if (cannotLog()) {
    monitor.logWithLevel(kGWLLevelWarning, 31026, "Cannot log screen view event when the app is not active");
    return;
  }
  EngineState engine = dependencies_.engine();
  // The outer optional is empty for a value that is present but not text. The inner one is empty
  // when the key is absent or its object is null. A name of 5 yields an empty outer value, and the
  // call is rejected with "(not text)".
  auto text = [&](const char* key) -> std::optional<std::optional<std::string>> {
    auto it = parameters.find(key);
    if (it == parameters.end()) return std::optional<std::string>();
    if (const auto* object = std::get_if<platform::Object>(&it->second)) {
      if (object->isNull()) return std::optional<std::string>();
      if (auto string = object->stringValue()) return std::optional<std::string>(*string);
      return std::nullopt;  // present but not text
    }
    const auto& value = std::get<GWLValue>(it->second);
    if (value.stringValue()) return std::optional<std::string>(*value.stringValue());
    return std::nullopt;
  };
  auto name = text(kGWLScreenNameEventParameter);
  // An absent or null name is allowed; only a name present as text is validated.
  if (!name || (*name && !GWLDataTypeValidator::isValidScreenParameterValue(**name, engine.limits))) {
    monitor.logWithLevel(kGWLLevelWarning, 31027, "Received invalid name for screen",
                         name && *name ? GWLLogContext(**name) : GWLLogContext("(not text)"));
    return;
  }
  auto className = text(kGWLScreenClassEventParameter);
  if (!className || (*className && !GWLDataTypeValidator::isValidScreenParameterValue(**className, engine.limits))) {
    monitor.logWithLevel(kGWLLevelWarning, 31028, "Received invalid class for screen",
                         className && *className ? GWLLogContext(**className) : GWLLogContext("(not text)"));
    return;
  }
  // Without a class, the main thread asks for the key window root's class. Elsewhere, the current
  // screen's class is used only while reporting is enabled; otherwise the class stays empty.
  std::optional<std::string> screenClass = *className;
  if (!screenClass) {
    if (dependencies_.isMainThread()) {
      screenClass = dependencies_.keyWindowRootClassName();
    } else if (screenReportingEnabled()) {
      getScreenName(nullptr, &screenClass);
    }
  }
  // A new screen is made on each call, so repeated calls with the same name each log. The screen
  // is not tied to any controller.
  auto screen = std::make_shared<GWLScreen>(*name, screenClass, incrementScreenInstanceID());
  screen->setIsManuallyTracked(true);
  screen->setEventTimestamp(timestamp);
  monitor.logWithLevel(kGWLLevelDebug, 31029, "Logging screen view with screen name and screen class",
                       name->value_or(""), screenClass.value_or(""));
  std::shared_ptr<const GWLScreen> previous;
  // The screen becomes current at once, so reads made right after this call already see it.
  state_.sync([&](ScreenState& state) {
    previous = state.current;
    state.current = screen;
  });
  // Posted as a change: a read that follows on this thread waits for the screen view to be logged.
  state_.post([weak = weak_from_this(), previous, screen, parameters, limits = engine.limits](ScreenState&) {
    auto self = weak.lock();
    if (!self) return;
    self->postScreenDidChange(previous, screen);
    // Extras are sanitized under the screen view event name, and a failed sanitize leaves none.
    // Name and class are removed because the screen's own parameters carry them.
    GWLParameters extra =
        GWLSanitizeEventParameters(parameters, kGWLScreenViewEventName, true, false, limits).value_or(GWLParameters());
    extra.erase(kGWLScreenNameEventParameter);
    extra.erase(kGWLScreenClassEventParameter);
    self->logViewScreenEvent(previous, screen, extra);
  });
}

// ---- posting and logging (on the queue) ----

void GWLScreenViewReporter::postScreenDidChange(const std::shared_ptr<const GWLScreen>& previous,
                                                const std::shared_ptr<const GWLScreen>& next) {
  // Nothing is passed on while the app is inactive. The session reporter needs a previous screen
  // and initialized components, while the ad hooks are told even when previous is null.
  if (!isAppActive_.load()) return;
  EngineState engine = dependencies_.engine();
  if (previous && engine.didInitializeComponents && engine.sessionReporter) {
    engine.sessionReporter->handleScreenDidChangeFromScreen(previous, next);
  }
  if (auto hooks = dependencies_.adHooks()) hooks->handleScreenDidChangeFromScreen(previous, next);
}

void GWLScreenViewReporter::logViewScreenEvent(const std::shared_ptr<const GWLScreen>& previous,
                                               const std::shared_ptr<const GWLScreen>& next,
                                               const GWLParameters& extra) {
  if (!next) return;
  auto& monitor = *dependencies_.monitor;
  if (cannotLog()) {
    monitor.logWithLevel(kGWLLevelDebug, 31013, "Screen view event not logged. App is not active.");
    return;
  }
  EngineState engine = dependencies_.engine();
  GWLParameters parameters = extra;
  // Parameters are layered: extras first, then the next screen's, then the previous screen's, with
  // each later set overwriting matching keys.
  for (auto& [key, value] : GWLScreenParameters(*next, engine.limits, monitor)) parameters.insert_or_assign(key, value);
  if (previous) {
    for (auto& [key, value] : GWLPreviousScreenParameters(*previous, engine.limits)) {
      parameters.insert_or_assign(key, value);
    }
    // Engagement time is added only with a previous screen, initialized components and efficient
    // reporting on, and only when it is positive.
    if (engine.didInitializeComponents && engine.efficientEngagementReportingEnabled && engine.sessionReporter) {
      int64_t engagement = engine.sessionReporter->cutFreerideEngagementTimeMillis();
      if (engagement > 0) parameters.insert_or_assign(kGWLEngagementTimeParameter, GWLValue::initWithInt64(engagement));
    }
  }
  // An event logged while automatic reporting is off is flagged as manual with the value 1.
  if (!screenReportingEnabled()) {
    parameters.insert_or_assign(kGWLManualScreenTrackingParameter, GWLValue::initWithInt64(1));
  }
  // With none of the three current-screen keys present, nothing is logged and previousScreen_ is
  // left unchanged.
  if (!parameters.count(kGWLScreenIDParameter) && !parameters.count(kGWLScreenClassParameter) &&
      !parameters.count(kGWLScreenNameParameter)) {
    monitor.logWithLevel(kGWLLevelErrorSampled, 31012, "Screen view event not logged. Screen parameters were empty");
    return;
  }
  // previousScreen_ records the last screen actually logged, which the become-active handler
  // compares against.
  previousScreen_ = next;
  auto raw = GWLRawParametersFromParameters(parameters);
  // Hand-tracked screens go out with origin "app" and their own timestamp; all others go out with
  // origin "auto" and no timestamp.
  if (next->isManuallyTracked()) {
    dependencies_.logInternalEvent("app", kGWLScreenViewInternalEventName, next->eventTimestamp(), raw);
  } else {
    dependencies_.logInternalEvent("auto", kGWLScreenViewInternalEventName, std::nullopt, raw);
  }
}

// ---- the performance delegate ----

void GWLScreenViewReporter::setCorvanePerfDelegate(const std::shared_ptr<GWLScreenViewReporterDelegate>& delegate) {
  platform::MutexLock lock(delegateMutex_);
  // A non-null delegate is refused while a live one is set. Passing null always clears it, and
  // once the held delegate is gone a new one is accepted.
  if (delegate && !delegate_.expired()) {
    dependencies_.monitor->logWithLevel(kGWLLevelWarning, 31016, "Tried to override screen reporter delegate");
    return;
  }
  delegate_ = delegate;
}

std::shared_ptr<GWLScreenViewReporterDelegate> GWLScreenViewReporter::corvanePerfDelegate() const {
  platform::MutexLock lock(delegateMutex_);
  // Held weakly, so this yields null once the delegate's owner releases it.
  return delegate_.lock();
}

// ---- the application's life ----

void GWLScreenViewReporter::handleApplicationDidBecomeActive() {
  // The flags are set first, so postScreenDidChange calls made from here on pass its active check.
  isAppActive_.store(true);
  appHasBeenInitialized_.store(true);
  EngineState engine = dependencies_.engine();
  if (engine.didInitializeComponents && engine.sessionReporter) engine.sessionReporter->handleAppDidBecomeActive();
  if (auto hooks = dependencies_.adHooks()) hooks->handleAppDidBecomeActive();
  // Posted on the state queue, so it runs after any change already queued there.
  state_.post([weak = weak_from_this()](ScreenState& state) {
    auto self = weak.lock();
    if (!self) return;
    // A screen that became current while no event could be logged.
    if (state.current != self->previousScreen_ && self->screenReportingEnabled()) {
      self->logViewScreenEvent(self->previousScreen_, state.current, {});
    }
  });
}

void GWLScreenViewReporter::handleApplicationWillResignActive() {
  std::shared_ptr<const GWLScreen> screen;
  // The session reporter and ad hooks get the current screen only while reporting is on and the
  // app is active; otherwise they get null.
  if (screenReportingEnabled() && isAppActive_.load()) screen = currentScreen();
  EngineState engine = dependencies_.engine();
  if (engine.didInitializeComponents && engine.sessionReporter) {
    engine.sessionReporter->handleAppWillResignActiveWithScreen(screen);
  }
  if (auto hooks = dependencies_.adHooks()) hooks->handleAppWillResignActiveWithScreen(screen);
}

// Only the active flag is cleared; appHasBeenInitialized_ stays set.
void GWLScreenViewReporter::handleApplicationDidEnterBackground() { isAppActive_.store(false); }
