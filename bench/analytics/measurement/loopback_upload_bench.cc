// A 500-event upload over loopback to the local collection service (a child
// process): the engine's own upload attempt (bundling the stored raw events,
// reading the queue, building the batch, the POST through its HVUNetwork and
// the answer's deletion of the sent bundles), timed until the answer has been
// handled; against a bare HVUNetwork POST of the same batch bytes to the same
// endpoint, timed until its completion runs, back to back and after the same
// untimed work as the engine's; and the attempt's bundling and the rest of it
// each alone, to show their shares. Items are uploads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/config/GWLServiceHosts.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/measurement/GWLIdentity.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/bundling/GWLBundler.h"
#include "analytics/measurement/testing/StandaloneMeasurement.h"
#include "analytics/wire/GWLPBMeasurementConfig.h"
#include "analytics/wire/GWLPBSetting.h"
#include "platform/dispatch/Queue.h"
#include "platform/net/HVUNetwork.h"
#include "tests/tools/CollectionServiceProcess.h"

namespace {

constexpr double kNow = 1767610740;  // 2026-01-05 10:59:00 UTC
constexpr int kEvents = 500;
constexpr const char* kAppID = "1:123:ios:abc";

// The service process and its configuration directory, which go when the
// program ends (the engine is left to the exit, as in the other benchmarks).
struct Service {
  std::unique_ptr<tabulo::test::CollectionServiceProcess> process;
  std::filesystem::path directory;
  ~Service() {
    process.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
};

Service& service() {
  static Service instance;
  return instance;
}

struct Setup {
  std::shared_ptr<GWLMeasurement> engine;
  std::shared_ptr<GWLDatabase> database;
  std::vector<uint8_t> body;  // a 500-event batch as the engine sends it
  std::string error;

  Setup() {
    // The service serves the app's configuration, which the first upload fetches.
    const std::filesystem::path directory = std::filesystem::temp_directory_path() / ("loopback_upload_bench.service." + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    auto config = GWLPBMeasurementConfig::initWithMessageInfo();
    config->setAppId(kAppID);
    // The engine's clock stands still, so every iteration's events count
    // against one day: the served configuration raises the day's limits so
    // that no run reaches them.
    std::vector<std::shared_ptr<GWLPBSetting>> limits;
    for (const char* name : {kGWLSettingMaxEventsPerDay, kGWLSettingMaxPublicEventsPerDay}) {
      limits.push_back(GWLPBSetting::initWithMessageInfo());
      limits.back()->setSettingName(name);
      limits.back()->setSettingValue("1000000");  // the largest value the settings take
    }
    config->setSettings(limits);
    const auto bytes = *config->protoBuffer();
    std::ofstream(directory / (std::string(kAppID) + ".pb"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    service().directory = directory;
    service().process = std::make_unique<tabulo::test::CollectionServiceProcess>(
        // Its own time bound is raised past the longest run: the benchmark's
        // repetitions on a loaded machine outlast the default two minutes.
        std::vector<std::string>{"--config-dir", directory.string(), "--max-seconds", "3600"});
    if (service().process->port() <= 0) {
      error = "the collection service did not start";
      return;
    }
    GWLServiceHosts::setForProcess(
        GWLServiceHosts::local("http", "127.0.0.1", static_cast<uint16_t>(service().process->port())));
    engine = measurement_testing::makeStandaloneMeasurementInTemporaryDirectory(
                 "loopback_upload_bench", kNow, measurement_testing::installQuietBenchmarkMonitor())
                 .engine;
    if (!engine) {
      error = "the engine did not start";
      return;
    }
    database = engine->database();
    // The app ID the fetched configuration must carry, which the entry class
    // sets at start in the app.
    engine->identity()->setAppIDFromQRX(std::string(kAppID));
    engine->network()->setReachabilityOverrideForTesting(true);
    // A first upload: the configuration is fetched, then the events go.
    logEvents();
    upload();
    if (waiting() != std::pair<size_t, size_t>{0, 0}) {
      error = "the first upload did not go through";
      return;
    }
    // The bytes of the same upload, for the bare POST.
    logEvents();
    onWorker([&] {
      engine->scheduler()->assertOnWorkerQueue("loopback_upload_bench");
      while (engine->bundler()->bundleRawEvents()) {
      }
      auto queued = database->queryBundlesWithCountLimit(1000, 64 << 20);
      if (!queued) return;
      if (auto batch = engine->uploader()->batchFromQueuedBundles(*queued, std::nullopt)) {
        body = batch->body;
        (void)database->deleteBundlesWithRowIDs(batch->bundleIDs);
      }
    });
    if (body.empty()) error = "no batch could be built";
  }
  // One upload attempt of the engine, until its answer (and what the answer
  // started) has been handled.
  void upload() {
    onWorker([&] {
      engine->scheduler()->assertOnWorkerQueue("loopback_upload_bench");
      engine->uploader()->uploadData();
    });
    for (;;) {
      // Slept through, not polled: a polling thread's wake-ups would take
      // CPU time from the upload it waits for (all of it on one core).
      engine->networkRequestGate()->waitWhileNetworkRequestPending();
      bool pending = false;
      onWorker([&] { pending = engine->networkRequestGate()->isNetworkRequestPending(); });
      if (!pending) return;
    }
  }
  void onWorker(const std::function<void()>& block) {
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("loopback_upload_bench", block);
  }
  // 500 app events stored as raw events.
  void logEvents() {
    const GWLRawParameters parameters = GWLRawParametersFromDictionary(
        {{"item", "sku-42"}, {"value", 9.99}, {"currency", "EUR"}, {"quantity", int64_t{1}}});
    for (int i = 0; i < kEvents; ++i) {
      engine->operations().logEventWithOrigin(
          {"app", true, "purchase_item", parameters, kNow, false, false, GWLRawParameters(), nullptr, {}}, true, nullptr);
    }
    onWorker([] {});
  }
  // What waits to be sent: raw events and queued bundles.
  std::pair<size_t, size_t> waiting() {
    std::pair<size_t, size_t> counts;
    onWorker([&] {
      counts.first = database->allRawEventsWithError().value_or(std::vector<std::shared_ptr<GWLRawEventData>>{}).size();
      counts.second = database->queryBundlesWithCountLimit(1000, 64 << 20).value_or(std::vector<GWLQueuedBundle>{}).size();
    });
    return counts;
  }
};

Setup& setup() {
  static Setup* made = new Setup();
  return *made;
}

// Times `timed` over 500 freshly stored raw events in each iteration, after
// `before`; then, untimed, runs `after` and checks that no raw event or
// bundle is left.
template <class Before, class Timed, class After>
void timeOverTheStoredEvents(benchmark::State& state, Before before, Timed timed, After after) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    s.logEvents();
    // An upload of nothing would time nothing: every event must be stored first.
    if (const size_t stored = s.waiting().first; stored != static_cast<size_t>(kEvents)) {
      state.SkipWithError(("only " + std::to_string(stored) + " of the events were stored before the upload").c_str());
      return;
    }
    before(s);
    state.ResumeTiming();
    timed(s);
    state.PauseTiming();
    after(s);
    const auto [raw, queued] = s.waiting();
    state.ResumeTiming();
    if (raw != 0 || queued != 0) {
      state.SkipWithError(("afterwards " + std::to_string(raw) + " raw events and " + std::to_string(queued) +
                           " bundles were left")
                              .c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(s.body.size());
}

void nothing(Setup&) {}

void bundleOnWorker(Setup& s) {
  // Runs on the worker queue (dispatched there and waited for).
  s.onWorker([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
    while (s.engine->bundler()->bundleRawEvents()) {
    }
  });
}

// Deletes every queued bundle (on the worker queue, waited for).
void deleteQueuedBundles(Setup& s) {
  s.onWorker([&] {
    if (auto queued = s.database->queryBundlesWithCountLimit(1000, 64 << 20)) {
      std::vector<int64_t> rows;
      for (const auto& each : *queued) rows.push_back(each.rowID);
      (void)s.database->deleteBundlesWithRowIDs(rows);
    }
  });
}

// The benchmarks that store events run a fixed number of iterations:
// the engine's clock stands still, and left to run as long as the library of
// benchmarks decides, a fast machine's runs together stored more events than
// the day's raised limit lets through.
constexpr int kStoringIterations = 200;

void BM_EngineUploadOf500Events(benchmark::State& state) {
  timeOverTheStoredEvents(state, nothing, [](Setup& s) { s.upload(); }, nothing);
}
BENCHMARK(BM_EngineUploadOf500Events)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kStoringIterations);

// The upload attempt's two parts, each alone. Its bundling: the same 500
// stored raw events made into queued bundles on the worker queue (the
// bundles are then deleted, untimed). The rest: the attempt with the bundles
// already made (untimed), which reads them, builds and posts the batch and
// handles the answer.
void BM_BundlingOfTheSame500Events(benchmark::State& state) {
  timeOverTheStoredEvents(state, nothing, bundleOnWorker, deleteQueuedBundles);
}
BENCHMARK(BM_BundlingOfTheSame500Events)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kStoringIterations);

void BM_EngineUploadOfTheSameBundlesMadeBefore(benchmark::State& state) {
  timeOverTheStoredEvents(state, bundleOnWorker, [](Setup& s) { s.upload(); }, nothing);
}
BENCHMARK(BM_EngineUploadOfTheSameBundlesMadeBefore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kStoringIterations);

// The bare POST of the engine's batch bytes, timed until its completion
// runs; with `untimedWork`, each POST comes after the work that comes before
// the engine's own in its benchmark (500 events logged, then, in place of
// the attempt's timed bundling, bundled and deleted untimed). Back to back,
// the POSTs meet a service whose caches and pages are still warm from the
// one before; after that work, which on one core runs where the service
// runs, they meet it as the engine's attempt does. Either POST includes the
// service's own work on the batch (inflating, decoding it as a measurement
// batch, its line for the batch); the raw POST sends the same bytes to a path
// the service answers 404 without decoding anything: the loopback HTTP
// exchange alone.
void barePosts(benchmark::State& state, bool untimedWork, const char* path = "/a", int expectedStatus = 204) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  platform::HVUNetwork client(std::string("127.0.0.1"));
  auto queue = platform::SerialQueue::create("bare_post");
  const std::string url = service().process->url(path);
  for (auto _ : state) {
    if (untimedWork) {
      state.PauseTiming();
      s.logEvents();
      bundleOnWorker(s);
      deleteQueuedBundles(s);
      state.ResumeTiming();
    }
    std::promise<int> done;
    (void)client.postURL(url, s.body, queue, false,
                         [&done](std::shared_ptr<const platform::HTTPURLResponse> response, std::vector<uint8_t>,
                                 std::optional<platform::Error>) { done.set_value(response ? response->statusCode : 0); });
    const int status = done.get_future().get();
    if (status != expectedStatus) {
      state.SkipWithError(("the service answered " + std::to_string(status)).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(s.body.size());
}

void BM_BareNetworkPostOfTheSameBytes(benchmark::State& state) { barePosts(state, false); }
BENCHMARK(BM_BareNetworkPostOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawPostOfTheSameBytesDecodedByNothing(benchmark::State& state) {
  barePosts(state, false, "/no-such-path", 404);
}
BENCHMARK(BM_RawPostOfTheSameBytesDecodedByNothing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareNetworkPostAfterTheSameUntimedWork(benchmark::State& state) { barePosts(state, true); }
BENCHMARK(BM_BareNetworkPostAfterTheSameUntimedWork)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kStoringIterations);

}  // namespace
