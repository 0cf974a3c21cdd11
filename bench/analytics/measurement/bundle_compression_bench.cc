// The compression level of queued bundles: every bundle is stored gzipped in
// the upload queue when bundling makes it, and inflated when it is uploaded.
// Over bundle bodies the engine made (events of four shapes logged through it
// and bundled in rounds of 5 to 1,000, so bundles of several sizes),
// each level's compression and inflation time and compressed size, beside
// encoding the same bundles with the wire codec. Items are bundles; the
// counters give the bundles' encoded and compressed bytes and their ratio.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/values/GWLValue.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/bundling/GWLBundler.h"
#include "analytics/measurement/testing/StandaloneMeasurement.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "platform/compression/Gzip.h"

namespace {

constexpr double kNow = 1767610740;  // 2026-01-05 10:59:00 UTC

// The events of one round: four shapes, their values varying with `i`.
std::vector<std::pair<std::string, GWLRawParameters>> roundOfEvents(int count) {
  std::vector<std::pair<std::string, GWLRawParameters>> events;
  for (int i = 0; i < count; ++i) {
    switch (i % 4) {
      case 0:
        events.emplace_back("purchase_item", GWLRawParametersFromDictionary({{"item", "sku-" + std::to_string(i % 97)},
                                                                             {"value", 0.99 + i % 50},
                                                                             {"currency", "EUR"},
                                                                             {"quantity", int64_t{1 + i % 3}}}));
        break;
      case 1:
        events.emplace_back("sheet_edited", GWLRawParametersFromDictionary({{"sheet", "Quarterly budget " + std::to_string(i % 7)},
                                                                            {"cell", "B" + std::to_string(i % 40)},
                                                                            {"action", "edit_text"},
                                                                            {"source", "cell_editor"},
                                                                            {"format", "plain"}}));
        break;
      case 2:
        events.emplace_back("level_up", GWLRawParametersFromDictionary({{"level", int64_t{i % 13}}, {"score", i * 0.25}}));
        break;
      default:
        events.emplace_back("export_done", GWLRawParametersFromDictionary({{"kind", i % 2 ? "pdf" : "csv"},
                                                                           {"rows", int64_t{i * 7 % 5000}},
                                                                           {"seconds", i * 0.013}}));
        break;
    }
  }
  return events;
}

// The encoded bodies of the bundles the engine made.
const std::vector<std::vector<uint8_t>>& bundleBodies() {
  static const auto* bodies = [] {
    auto* made = new std::vector<std::vector<uint8_t>>();
    auto engine = measurement_testing::makeStandaloneMeasurementInTemporaryDirectory(
                      "bundle_compression_bench", kNow, measurement_testing::installQuietBenchmarkMonitor())
                      .engine;
    if (!engine) return made;
    const auto onWorker = [&](const std::function<void()>& block) {
      engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bundle_compression_bench", block);
    };
    for (int round : {10, 50, 100, 500, 20, 200, 5, 1000, 10, 50, 100, 500, 20, 200, 5, 1000}) {
      for (auto& [name, parameters] : roundOfEvents(round)) {
        engine->logEventWithOrigin({"app", true, name, parameters, kNow, false, false, GWLRawParameters(), nullptr},
                                   true, nullptr);
      }
      // Runs on the worker queue (dispatched there and waited for).
      onWorker([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kGWLWorkerQueue) {
        while (engine->bundler()->bundleRawEvents()) {
        }
        auto queued = engine->database()->queryBundlesWithCountLimit(1000, 64 << 20);
        if (!queued) return;
        std::vector<int64_t> rows;
        for (const auto& each : *queued) {
          made->push_back(*each.bundle->protoBuffer());
          rows.push_back(each.rowID);
        }
        (void)engine->database()->deleteBundlesWithRowIDs(rows);
      });
    }
    return made;
  }();
  return *bodies;
}

size_t bytesOf(const std::vector<std::vector<uint8_t>>& blobs) {
  size_t total = 0;
  for (const auto& blob : blobs) total += blob.size();
  return total;
}

void BM_EncodeTheBundlesWithTheCodec(benchmark::State& state) {
  const auto& bodies = bundleBodies();
  std::vector<std::shared_ptr<GWLPBMeasurementBundle>> bundles;
  for (const auto& body : bodies) bundles.push_back(GWLPBMeasurementBundle::initWithBuffer(std::span<const uint8_t>(body)));
  if (bundles.empty()) {
    state.SkipWithError("the engine made no bundles");
    return;
  }
  for (auto _ : state) {
    for (const auto& bundle : bundles) benchmark::DoNotOptimize(bundle->protoBuffer());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bundles.size()));
  state.counters["bytes"] = static_cast<double>(bytesOf(bodies));
}
BENCHMARK(BM_EncodeTheBundlesWithTheCodec)->Unit(benchmark::kMicrosecond);

void BM_GzipTheBundles(benchmark::State& state) {
  const auto& bodies = bundleBodies();
  const int level = static_cast<int>(state.range(0));
  std::vector<std::vector<uint8_t>> packed(bodies.size());
  for (auto _ : state) {
    for (size_t i = 0; i < bodies.size(); ++i) packed[i] = platform::gzip(bodies[i], level).value_or(std::vector<uint8_t>());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bodies.size()));
  state.counters["bytes"] = static_cast<double>(bytesOf(bodies));
  state.counters["compressed"] = static_cast<double>(bytesOf(packed));
  state.counters["ratio"] = static_cast<double>(bytesOf(packed)) / static_cast<double>(bytesOf(bodies));
}
BENCHMARK(BM_GzipTheBundles)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(6)->Arg(9)->Unit(benchmark::kMicrosecond);

void BM_GunzipTheBundles(benchmark::State& state) {
  const auto& bodies = bundleBodies();
  std::vector<std::vector<uint8_t>> packed;
  for (const auto& body : bodies) packed.push_back(platform::gzip(body, static_cast<int>(state.range(0))).value_or(std::vector<uint8_t>()));
  for (auto _ : state) {
    for (const auto& blob : packed) benchmark::DoNotOptimize(platform::gunzip(blob));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bodies.size()));
}
BENCHMARK(BM_GunzipTheBundles)->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMicrosecond);

}  // namespace
