/*
 * Runs each end-to-end scenario against the real library and a collection service started as a
 * separate process. start() writes the scenario's configuration and attribution answers to files,
 * starts the service, sets up the app's platform and loads the library on a manual clock pointed
 * at the service. It then waits until the first configuration fetch and upload have happened.
 * settle, advance and the wait helpers move that clock and drain the main queue, while a detached
 * thread waits for the library's own queues to go quiet. The readers decode the batches and
 * requests the service wrote under the scenario's root directory. TearDown shuts the library down
 * and searches every captured request for the scenario's private inputs.
 */
#include "e2e/E2EHarness.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "analytics/foundation/config/GWLServiceHosts.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/measurement/CVNAnalytics.h"
#include "analytics/measurement/GWLAnalytics.h"
#include "analytics/measurement/GWLLibraryLoad.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBEventParam.h"
#include "analytics/wire/GWLPBMeasurementBatch.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/GWLPBMeasurementConfig.h"
#include "analytics/wire/GWLPBUserAttribute.h"
#include "analytics/wire/WireValueText.h"
#include "platform/appdelegate/LaunchOptions.h"
#include "platform/corvane/CVNApp.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/dispatch/Queue.h"
#include "platform/env/AppEnvironment.h"
#include "platform/storage/Paths.h"
#include "platform/storage/PreferencesStore.h"
#include "platform/storage/PropertyList.h"
#include "tests/tools/CollectionServiceProcess.h"
#include "tests/tools/LoopbackHTTP.h"
#include "tools/tabulo/TabuloHost.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using WallClock = std::chrono::steady_clock;

// Added to the app's launch arguments only when Scenario::debugMode is set.
constexpr const char* kDebugModeArgument = "-CVNAnalyticsDebugEnabled";
// How long a wait for the library's threads or the service may take.
constexpr double kWaitSeconds = 20;

// A failed serialisation is a fatal assertion inside this helper, so start wraps each call in
// ASSERT_NO_FATAL_FAILURE to stop there.
void writePropertyList(const fs::path& file, const platform::Object& object) {
  auto bytes = platform::PropertyList::serialize(object, platform::PropertyListFormat::XML);
  ASSERT_TRUE(bytes) << file;
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

// Returns null until the library has made its engine, or when the shared instance is not a
// GWLMeasurement; the callers below then skip the worker queue and the request gate.
std::shared_ptr<GWLMeasurement> engine() {
  if (!GWLMeasurement::hasSharedInstance()) return nullptr;
  return std::dynamic_pointer_cast<GWLMeasurement>(GWLMeasurement::sharedInstance());
}

// A flag a library thread raises and the test thread waits for.
struct Flag {
  std::mutex mutex;
  std::condition_variable raised;
  bool up = false;
  void raise() {
    std::lock_guard lock(mutex);
    up = true;
    raised.notify_all();
  }
  bool isUp() {
    std::lock_guard lock(mutex);
    return up;
  }
};

}  // namespace

// A file that did not decode has a null batch and yields no bundles, so eventsIn skips it while
// allBatches reports it.
std::vector<std::shared_ptr<GWLPBMeasurementBundle>> RecordedBatch::bundles() const {
  return batch ? batch->bundles() : std::vector<std::shared_ptr<GWLPBMeasurementBundle>>{};
}

E2ETest::E2ETest() = default;
E2ETest::~E2ETest() = default;

void E2ETest::start(const Scenario& scenario) {
  // Both guards are needed: started_ is per fixture, and the static flag catches a second scenario
  // in the same process even in a fresh fixture.
  ASSERT_FALSE(started_) << "start once per scenario";
  // The library and the core framework start once per process.
  static bool startedInThisProcess = false;
  ASSERT_FALSE(startedInThisProcess) << "each scenario runs in a process of its own: run them through ctest, or "
                                        "one at a time with --gtest_filter";
  startedInThisProcess = true;
  started_ = true;
  // Kept for TearDown, whose privacy check reads the scenario's addresses, phone numbers and
  // debug-key setting.
  scenario_ = scenario;
  const fs::path root = root_.path();
  // The service writes decoded uploads to "record" and raw requests to "capture", which the
  // readers below list; "data" holds the app's storage and "app" its property lists.
  for (const char* directory : {"config", "record", "capture", "data", "app"}) fs::create_directories(root / directory);

  // 1. The collection service.
  if (scenario.config) {
    // The app ID is set before serialising, and the file is named after the same ID,
    // "<kAppID>.pb".
    scenario.config->setAppId(kAppID);
    const auto bytes = *scenario.config->protoBuffer();
    std::ofstream(root / "config" / (std::string(kAppID) + ".pb"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // A scenario without attribution answers still gets a file, holding an empty JSON object.
  std::ofstream(root / "attribution.json") << scenario.attribution.value_or("{}");
  service_ = std::make_unique<tabulo::test::CollectionServiceProcess>(std::vector<std::string>{
      "--record", (root / "record").string(), "--config-dir", (root / "config").string(), "--capture",
      (root / "capture").string(), "--psm-double", std::string(TABULO_BINARY_DIR) + "/tools/psm_double",
      "--attribution", (root / "attribution.json").string()});
  // A port of zero means the process did not come up, and every later step depends on that port.
  ASSERT_GT(service_->port(), 0) << "the collection service did not start";

  // 2. The app's platform.
  platform::Error error;
  auto paths = platform::Paths::open((root / "data").string(), &error);
  ASSERT_TRUE(paths) << error.toString();
  platform::Paths::setCurrent(paths);
  platform::Dictionary info = {{"CFBundleIdentifier", std::string(kBundleID)},
                               {"CFBundleName", std::string("Tabulo")},
                               {"CFBundleShortVersionString", std::string("1.0.0")},
                               {"CFBundleVersion", std::string("1")}};
  // Scenario keys replace the defaults; for example, a scenario's own "CFBundleName" would
  // override "Tabulo".
  for (const auto& [key, value] : scenario.info) info.insert_or_assign(key, value);
  ASSERT_NO_FATAL_FAILURE(writePropertyList(root / "app" / "Info.plist", platform::Object(info)));
  ASSERT_NO_FATAL_FAILURE(writePropertyList(
      root / "app" / platform::kCVNServiceInfoFileName,
      platform::Object(platform::Dictionary{{platform::kCVNServiceAppIDKey, std::string(kAppID)},
                                            {"BUNDLE_ID", std::string(kBundleID)}})));
  platform::AppEnvironment::Configuration environment;
  environment.infoDictionaryPath = (root / "app" / "Info.plist").string();
  environment.arguments = {"tabulo"};
  environment.environment = {{"LANG", "en_US.UTF-8"}};  // a phone always has a preferred language
  if (scenario.debugMode) environment.arguments.push_back(kDebugModeArgument);
  environment.arguments.insert(environment.arguments.end(), scenario.arguments.begin(), scenario.arguments.end());
  auto app = platform::AppEnvironment::create(environment, &error);
  ASSERT_TRUE(app) << error.toString();
  // The library's public class is always registered; scenario components add others, such as the
  // ad platform's attribution framework.
  app->registerComponent(kGWLPublicClassName);
  for (const auto& component : scenario.components) app->registerComponent(component);
  platform::AppEnvironment::setShared(app);
  platform::PreferencesStore::Configuration preferences;
  preferences.directory = paths->preferencesDirectory();
  preferences.applicationDomain = app->bundleIdentifier();
  platform::PreferencesStore::configure(preferences);
  // Runs once the environment and preferences are shared but before the library loads, so it can
  // prime platform services the library will ask at start.
  if (scenario.beforeLibrary) scenario.beforeLibrary();

  // 3. The library, on the harness's clock, set to the real time so that
  //    what reads the system clock (the installation's identity) agrees.
  //    As in the app, the load call comes first and the host chooses the
  //    library's services after it.
  clock_ = std::make_shared<platform::ManualClock>(platform::Clock::system()->now(), 1'000.0);
  // Loaded before the hosts are set; the engine factory reads processServiceHosts only later, when
  // launch makes the engine, so it sees the local service.
  GWLLibraryLoad(clock_);
  GWLMeasurement::setProcessServiceHosts(
      GWLServiceHosts::local("http", "127.0.0.1", static_cast<uint16_t>(service_->port())));
  GWLAnalytics::Dependencies analytics;
  analytics.clock = clock_;
  // The factory captures the shared clock by value, so every engine it makes shares the harness's
  // time.
  analytics.engineFactory = [clock = clock_](const GWLAnalyticsEngineConfiguration& configuration) {
    GWLMeasurement::Dependencies dependencies;
    dependencies.clock = clock;
    dependencies.hosts = GWLMeasurement::processServiceHosts();
    return std::static_pointer_cast<GWLAnalyticsEngine>(GWLMeasurement::create(configuration, std::move(dependencies)));
  };
  GWLAnalytics::setSharedInstanceForTesting(GWLAnalytics::create(std::move(analytics)));

  auto center = platform::NotificationCenter::defaultCenter();
  ASSERT_TRUE(platform::CVNApp::configure(app, center, &error)) << error.toString();
  // CVNApp is configured on the default center first, so it is listening when launch is posted.
  post(platform::kApplicationDidFinishLaunchingNotification);
  ASSERT_TRUE(libraryCaughtUp(kWaitSeconds)) << "the library did not start";
  ASSERT_TRUE(engine()) << "the library made no engine";
  post(platform::kApplicationDidBecomeActiveNotification);

  // The engine fetches its configuration before its first upload (a second
  // after its first events, in debug mode), then uploads what it logged as
  // it started (first open, session start). The scenario begins after that.
  ASSERT_TRUE(settle());
  // Moves the clock one second per step, for at most 60 steps, until both a configuration fetch
  // and a batch have appeared. For example, a fetch at 1 s and an upload at 2 s stop the loop
  // after two steps.
  for (double moved = 0; moved < 60 && !(fetchedConfiguration() && !allBatches().empty()); moved += 1) advance(1);
  ASSERT_TRUE(fetchedConfiguration()) << "no configuration fetch";
  ASSERT_FALSE(allBatches().empty()) << "the start's events were not uploaded";
  // Remembered so that batches() returns only what the scenario itself caused.
  startBatches_ = allBatches().size();
}

bool E2ETest::fetchedConfiguration() const {
  for (const auto& line : requestLines()) {
    if (line.rfind("GET /config/app/", 0) == 0) return true;
  }
  return false;
}

// Settling before shutdown lets pending uploads reach the service, so the privacy check also sees
// them.
void E2ETest::TearDown() {
  if (!started_) return;
  if (engine()) {
    (void)settle();
    EXPECT_TRUE(tabulo_host::shutDownAnalytics()) << "the library did not shut down in time";
  }
  (void)platform::PreferencesStore::synchronizeAll();
  checkPrivacy();
  // The service process stops only after checkPrivacy has read its captured requests.
  service_.reset();
}

void E2ETest::checkPrivacy() {
  PrivateInputs inputs;
  inputs.emailAddresses = scenario_.emailAddresses;
  inputs.phoneNumbers = scenario_.phoneNumbers;
  // The membership inputs are salted with the identity's app ID, the bundle identifier.
  inputs.appID = kBundleID;
  inputs.debugKeyAllowed = scenario_.debugKeyAllowed;
  for (const auto& leak : findPrivacyLeaks(captured(), inputs)) ADD_FAILURE() << "privacy: " << leak;
}

// Drains the main queue, then advance(0) runs timers due now without moving time. done is checked
// before the deadline, so a condition met at the last poll still counts.
bool E2ETest::waitUntil(const std::function<bool()>& done, double seconds) {
  auto main = platform::MainQueue::shared();
  const auto deadline = WallClock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    main->drain();
    clock_->advance(0);  // what fell due at this moment
    if (done()) return true;
    if (WallClock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// In line behind the calls made before (the operation queue hands them on in
// order), then GWLAnalyticsQueue and the worker queue until both are quiet,
// from a thread of its own: the test thread drains the main queue meanwhile.
bool E2ETest::libraryCaughtUp(double seconds) {
  // Shared with the detached thread, which may outlive this call when waitUntil times out.
  auto flag = std::make_shared<Flag>();
  CVNAnalytics::queueOperationWithBlock([flag] {
    // Detached: if the queues never go quiet, the thread is left behind and waitUntil's timeout
    // reports the failure.
    std::thread([flag] {
      if (auto running = engine()) {
        // With no engine yet, the flag is raised without waiting for any queue.
        platform::settleQueues({GWLAnalytics::sharedInstance()->queue(), running->scheduler()->workerQueue()});
      }
      flag->raise();
    }).detach();
  });
  return waitUntil([flag] { return flag->isUp(); }, seconds);
}

// Blocks posted so far to the queues the library's work passes through.
uint64_t E2ETest::libraryPosts() const {
  // Counts posts to the main queue, the GWLAnalytics queue and, once an engine exists, the worker
  // queue; settle compares two of these sums.
  uint64_t posted = platform::MainQueue::shared()->postedCount() + GWLAnalytics::sharedInstance()->queue()->postedCount();
  if (auto running = engine()) posted += running->scheduler()->workerQueue()->postedCount();
  return posted;
}

bool E2ETest::settle() {
  // Rounds of catching up and of waiting for the request in flight, until a
  // round in which nothing was posted: its answer, a timer that fell due or a
  // notification would have posted a block.
  for (;;) {
    // For example, with 40 posts before a round, a round that posted only its own operation leaves
    // 41 and returns. A network answer or a timer that also posted a block gives 42 and starts
    // another round.
    const uint64_t before = libraryPosts();
    if (!libraryCaughtUp(kWaitSeconds)) {
      ADD_FAILURE() << "the library's queues did not catch up";
      return false;
    }
    // With no engine there is no request to wait for.
    if (!waitUntil([] { auto running = engine(); return !running || !running->networkRequestGate()->isNetworkRequestPending(); },
                   kWaitSeconds)) {
      ADD_FAILURE() << "a request of the library did not finish";
      return false;
    }
    // Quiet: the only block posted was the one this round's catching up
    // handed to GWLAnalyticsQueue itself.
    if (libraryPosts() == before + 1) return true;
  }
}

void E2ETest::advance(double seconds) {
  // A minute at a time, the library settling in between, so that what falls
  // due runs at about its time, as with time passing.
  constexpr double kStep = 60;
  // For example, advance(150) moves 60, 60, then 30 seconds, settling after each step. A failed
  // settle stops early; it has already reported the failure. Zero or negative seconds move
  // nothing.
  for (double left = seconds; left > 0; left -= kStep) {
    clock_->advance(std::min(left, kStep));
    if (!settle()) return;
  }
}

size_t E2ETest::uploadAttempts() const {
  size_t attempts = 0;
  for (const auto& request : captured()) {
    // Matches uploads to exactly "/a", with or without a query; the space or '?' keeps a path like
    // "/api/v1/" from counting.
    if (request.requestLine.rfind("POST /a ", 0) == 0 || request.requestLine.rfind("POST /a?", 0) == 0) ++attempts;
  }
  return attempts;
}

// Counts only batches after the start's, because it waits through waitForUploads, which reads
// batches().
std::vector<RecordedBatch> E2ETest::waitForBatches(size_t count, double maxSeconds) {
  auto recorded = waitForUploads([count](const auto& batches) { return batches.size() >= count; }, maxSeconds);
  EXPECT_GE(recorded.size(), count) << "batches recorded within " << maxSeconds << " s of the clock";
  return recorded;
}

// Counts matching names across every bundle of the scenario's batches, and needs at least count of
// them, not exactly count.
std::vector<RecordedBatch> E2ETest::waitForEvent(const std::string& name, size_t count, double maxSeconds) {
  auto has = [&](const std::vector<RecordedBatch>& batches) {
    const auto names = eventNames(batches);
    return static_cast<size_t>(std::count(names.begin(), names.end(), name)) >= count;
  };
  auto recorded = waitForUploads(has, maxSeconds);
  EXPECT_TRUE(has(recorded)) << count << " \"" << name << "\" not uploaded within " << maxSeconds
                             << " s of the clock; uploaded:\n" << describeEvents(recorded);
  return recorded;
}

std::vector<RecordedBatch> E2ETest::waitForUploads(const UploadCheck& done, double maxSeconds) {
  (void)settle();
  // maxSeconds is time on the library's clock, not wall time. done is checked before each step, so
  // an upload already present returns without moving the clock.
  for (double moved = 0; !done(batches()) && moved < maxSeconds; moved += 1) advance(1);
  return batches();
}

void E2ETest::post(const std::string& notification, const platform::Dictionary& userInfo) {
  platform::NotificationCenter::defaultCenter()->post(notification, userInfo);
}

std::vector<RecordedBatch> E2ETest::batches() const {
  auto all = allBatches();
  // The min guards against the record directory holding fewer files than it did at start; the list
  // is then empty rather than out of range.
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(startBatches_, all.size())));
  return all;
}

std::vector<RecordedBatch> E2ETest::allBatches() const {
  // Re-read and re-decoded from the record directory on every call, so each call sees uploads that
  // arrived since the last.
  auto recorded = readRecordedBatches(root_.path() / "record");
  for (const auto& batch : recorded) {
    EXPECT_TRUE(batch.batch) << "the service recorded a batch that does not decode: " << batch.file;
  }
  return recorded;
}

// Re-read from the capture directory on each call, like allBatches.
std::vector<CapturedRequest> E2ETest::captured() const { return readCapturedRequests(root_.path() / "capture"); }

std::vector<std::string> E2ETest::requestLines() const {
  std::vector<std::string> lines;
  for (const auto& request : captured()) lines.push_back(request.requestLine);
  return lines;
}

// Empty before start has made the service process.
std::string E2ETest::serviceURL(const std::string& path) const { return service_ ? service_->url(path) : ""; }

std::pair<int, std::string> E2ETest::serviceRequest(const std::string& method, const std::string& path,
                                                    const std::string& body) {
  const auto answer = tabulo::test::exchange(method, serviceURL(path), std::vector<uint8_t>(body.begin(), body.end()));
  return {answer.status, answer.text()};
}

// Uses the service's control route: for example, failNext(503, 2) has the service answer its next
// two requests with 503. Only the control call's own 2xx answer is checked.
void E2ETest::failNext(int status, int count) {
  const auto [code, text] = serviceRequest(
      "POST", "/control/fail?status=" + std::to_string(status) + "&count=" + std::to_string(count));
  EXPECT_TRUE(code >= 200 && code < 300) << code << " " << text;
}

// Uses the same control route pattern as failNext, with no status to choose.
void E2ETest::dropNext(int count) {
  const auto [code, text] = serviceRequest("POST", "/control/drop?count=" + std::to_string(count));
  EXPECT_TRUE(code >= 200 && code < 300) << code << " " << text;
}

// ---- reading decoded uploads ----

std::vector<RecordedBatch> readRecordedBatches(const fs::path& directory) {
  std::vector<fs::path> files;
  std::error_code failed;
  // A missing or unreadable directory sets failed and leaves the list empty instead of throwing,
  // so reading before the first upload gives no batches.
  for (const auto& entry : fs::directory_iterator(directory, failed)) files.push_back(entry.path());
  // Sorted by file name, so repeated reads list batches in the same order.
  std::sort(files.begin(), files.end());
  std::vector<RecordedBatch> result;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that does not decode is still listed, with a null batch, so allBatches can name the
    // file.
    result.push_back({file.filename().string(),
                      GWLPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(
                          reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))});
  }
  return result;
}

std::vector<LoggedEvent> eventsIn(const std::vector<RecordedBatch>& batches) {
  std::vector<LoggedEvent> events;
  for (const auto& batch : batches) {
    for (const auto& bundle : batch.bundles()) {
      for (const auto& event : bundle->events()) events.push_back({bundle, event});
    }
  }
  return events;
}

std::vector<std::string> eventNames(const std::vector<RecordedBatch>& batches) {
  std::vector<std::string> names;
  // An event without a name is listed as "", so it never matches a real name.
  for (const auto& logged : eventsIn(batches)) names.push_back(logged.event->name().value_or(""));
  return names;
}

// Returns the first match in batch, bundle and event order; later events with the same name are
// ignored.
std::optional<LoggedEvent> eventNamed(const std::vector<RecordedBatch>& batches, const std::string& name) {
  for (const auto& logged : eventsIn(batches)) {
    if (logged.event->name() == name) return logged;
  }
  return std::nullopt;
}

// The "no event" and "none" results are plain strings, so tests can compare them like values, as
// in an expected {"hclid", "none"}.
std::string parameter(const std::shared_ptr<GWLPBEvent>& event, const std::string& name) {
  if (!event) return "no event";
  for (const auto& param : event->params()) {
    if (param->name() == name) return wire_test::describeWireValue(param);
  }
  return "none";
}

std::string describeEvents(const std::vector<RecordedBatch>& batches) {
  std::string text;
  for (const auto& logged : eventsIn(batches)) {
    text += logged.event->name().value_or("") + " @" + std::to_string(logged.event->timestamp()) + " {";
    for (const auto& param : logged.event->params()) {
      text += param->name().value_or("") + ": " + wire_test::describeWireValue(param) + ", ";
    }
    text += "}\n";
  }
  return text;
}

// Follows the same convention as parameter: "no bundle" or "none" instead of a wire value, so
// tests compare it as text.
std::string userProperty(const std::shared_ptr<GWLPBMeasurementBundle>& bundle, const std::string& name) {
  if (!bundle) return "no bundle";
  for (const auto& property : bundle->userAttributes()) {
    if (property->name() == name) return wire_test::describeWireValue(property);
  }
  return "none";
}

}  // namespace e2e
