// The compression level of queued bundles: every bundle is stored gzipped in
// the upload queue when bundling makes it, and inflated when it is uploaded.
// Over bundle bodies the engine made (events of four shapes logged through it
// and bundled in rounds of 5 to 1,000, so bundles of several sizes),
// each level's compression and inflation time and compressed size, beside
// encoding the same bundles with the wire codec. Items are bundles; the
// counters give the bundles' encoded and compressed bytes and their ratio.
// Compression is timed through zlib and libdeflate directly (each with what it
// keeps between bundles kept: a deflate stream reset, a compressor per level)
// and through platform::gzip, which stores the bundles; inflation through
// platform::gunzip and through libdeflate's whole-buffer decompression.
#include <benchmark/benchmark.h>

#include <libdeflate.h>
#include <zlib.h>

#include <map>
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
        engine->operations().logEventWithOrigin(
            {"app", true, name, parameters, kNow, false, false, GWLRawParameters(), nullptr, {}},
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

// The compressors: each writes one gzip member per bundle at `level` on its
// own scale (libdeflate's 1-12, zlib's 0-9; platform::gzip takes zlib's).
enum Library : int64_t { kZlib, kLibdeflate, kPlatformGzip };

std::vector<uint8_t> zlibGzip(const std::vector<uint8_t>& data, int level) {
  struct Stream {
    z_stream zs{};
    ~Stream() { deflateEnd(&zs); }
  };
  static std::map<int, Stream> streams;
  auto [at, made] = streams.try_emplace(level);
  z_stream* zs = &at->second.zs;
  if (made ? deflateInit2(zs, level, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK
           : deflateReset(zs) != Z_OK) {
    return {};
  }
  std::vector<uint8_t> out(deflateBound(zs, static_cast<uLong>(data.size())));
  zs->next_in = const_cast<Bytef*>(data.data());
  zs->avail_in = static_cast<uInt>(data.size());
  zs->next_out = out.data();
  zs->avail_out = static_cast<uInt>(out.size());
  if (deflate(zs, Z_FINISH) != Z_STREAM_END) return {};
  out.resize(out.size() - zs->avail_out);
  return out;
}

std::vector<uint8_t> libdeflateGzip(const std::vector<uint8_t>& data, int level) {
  static std::map<int, std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)>> compressors;
  auto at = compressors.find(level);
  if (at == compressors.end()) {
    at = compressors.emplace(level, decltype(at->second)(libdeflate_alloc_compressor(level), libdeflate_free_compressor)).first;
  }
  if (!at->second) return {};
  std::vector<uint8_t> out(libdeflate_gzip_compress_bound(at->second.get(), data.size()));
  out.resize(libdeflate_gzip_compress(at->second.get(), data.data(), data.size(), out.data(), out.size()));
  return out;
}

std::vector<uint8_t> gzipWith(Library library, const std::vector<uint8_t>& data, int level) {
  switch (library) {
    case kZlib:
      return zlibGzip(data, level);
    case kLibdeflate:
      return libdeflateGzip(data, level);
    default:
      return platform::gzip(data, level).value_or(std::vector<uint8_t>());
  }
}

void BM_GzipTheBundles(benchmark::State& state) {
  const auto& bodies = bundleBodies();
  const auto library = static_cast<Library>(state.range(0));
  const int level = static_cast<int>(state.range(1));
  std::vector<std::vector<uint8_t>> packed(bodies.size());
  for (auto _ : state) {
    for (size_t i = 0; i < bodies.size(); ++i) packed[i] = gzipWith(library, bodies[i], level);
  }
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (platform::gunzip(packed[i]) != bodies[i]) {
      state.SkipWithError("a bundle does not inflate to itself");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bodies.size()));
  state.counters["bytes"] = static_cast<double>(bytesOf(bodies));
  state.counters["compressed"] = static_cast<double>(bytesOf(packed));
  state.counters["ratio"] = static_cast<double>(bytesOf(packed)) / static_cast<double>(bytesOf(bodies));
}
BENCHMARK(BM_GzipTheBundles)
    ->ArgNames({"library", "level"})
    ->ArgsProduct({{kZlib}, {1, 2, 3, 4, 6, 9}})
    ->ArgsProduct({{kLibdeflate}, {1, 2, 3, 4, 5, 6, 9}})
    ->ArgsProduct({{kPlatformGzip}, {1, 3, 6}})
    ->Unit(benchmark::kMicrosecond);

// Inflating the bundles compressed by platform::gzip at `level`: through
// platform::gunzip (zlib's inflate), or through libdeflate in one call into a
// buffer of the size each member's trailer states.
void BM_GunzipTheBundles(benchmark::State& state) {
  const auto& bodies = bundleBodies();
  const auto library = static_cast<Library>(state.range(0));
  std::vector<std::vector<uint8_t>> packed;
  for (const auto& body : bodies) packed.push_back(platform::gzip(body, static_cast<int>(state.range(1))).value_or(std::vector<uint8_t>()));
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  for (auto _ : state) {
    for (const auto& blob : packed) {
      if (library == kLibdeflate) {
        const uint8_t* size = blob.data() + blob.size() - 4;
        std::vector<uint8_t> out(size[0] | size[1] << 8 | size[2] << 16 | uint32_t{size[3]} << 24);
        size_t made = 0;
        if (libdeflate_gzip_decompress(decompressor.get(), blob.data(), blob.size(), out.data(), out.size(), &made) !=
            LIBDEFLATE_SUCCESS) {
          state.SkipWithError("libdeflate failed to inflate a bundle");
          return;
        }
        benchmark::DoNotOptimize(out);
      } else {
        benchmark::DoNotOptimize(platform::gunzip(blob));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bodies.size()));
}
BENCHMARK(BM_GunzipTheBundles)
    ->ArgNames({"library", "level"})
    ->ArgsProduct({{kPlatformGzip}, {1, 3, 6}})
    ->ArgsProduct({{kLibdeflate}, {3}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
