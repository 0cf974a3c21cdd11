// Bundling against the wire codec it is built on: draining 10,000 raw events
// stored under 5 metadata fingerprints (runs of 100 rows each) into the
// upload queue, beside decoding and re-encoding the same 10,000 stored events
// with the codec alone, and beside the SQLite statements of the same pass
// with nothing else; the engine's own reading of each stored event with the
// wire form a pass gives it; and sampling's write-back, which re-reads and
// rewrites every event name's aggregates, with 2,000 names stored.
//
// BM_BundlingAgainstTheCodec runs the pass and the codec side by side, for
// their ratio taken on the same moments of the machine.
//
// The pass reports, beside its time, the CPU time of the thread that ran it
// (`cpu_ms`): the rest of its time is waiting, mostly for the file writes of
// its commits and checkpoints.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLDataAdditions.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/storage/GWLEventAggregates.h"
#include "analytics/foundation/storage/GWLRawEventData.h"
#include "analytics/foundation/storage/GWLSqliteStore.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/bundling/GWLBundler.h"
#include "analytics/measurement/sampling/GWLEventSampler.h"
#include "analytics/measurement/testing/StandaloneMeasurement.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBEventConfig.h"
#include "analytics/wire/GWLPBMeasurementBundle.h"
#include "analytics/wire/GWLPBMeasurementConfig.h"
#include "bench/EngineLog.h"
#include "bench/SideBySide.h"
#include "platform/util/Random.h"

namespace {

constexpr double kNow = 1767610740;  // 2026-01-05 10:59:00 UTC
constexpr int kEvents = 10000;
constexpr int kFingerprints = 5;
constexpr int kRun = 100;
constexpr int kAggregateNames = 2000;

// The CPU time of the calling thread so far.
double threadCPUMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Rolls that keep every event.
class KeepEverything : public platform::Random {
 public:
  uint64_t nextUInt64() override { return 0; }
};

struct Setup {
  std::shared_ptr<GWLMeasurement> engine;
  std::shared_ptr<GWLDatabase> database;

  Setup() {
    engine = measurement_testing::makeStandaloneMeasurementInTemporaryDirectory(
                 "bundling_bench", kNow, measurement_testing::installQuietBenchmarkMonitor(),
                 std::make_shared<KeepEverything>())
                 .engine;
    if (engine) database = engine->database();
  }

  void onWorker(const std::function<void()>& block) {
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bundling_bench", block);
  }
};

Setup& setup() {
  static Setup* made = new Setup();
  return *made;
}

// An event as the app logs it, with a handful of parameters.
std::shared_ptr<GWLEvent> sampleEvent(int i) {
  const platform::Dictionary parameters{{"item", "sku-" + std::to_string(i % 97)},
                                        {"level", int64_t{i % 13}},
                                        {"score", i * 0.25},
                                        {"screen", std::string("settings")}};
  return GWLEvent::initWithOrigin("app", false, "level_up", kNow + (i % 60) * 0.5, 0, parameters, GWLValueLimits{});
}

std::vector<int64_t> storeMetadata(GWLDatabase& database) {
  std::vector<int64_t> fingerprints;
  for (int which = 0; which < kFingerprints; ++which) {
    auto metadata = GWLPBMeasurementBundle::initWithMessageInfo();
    metadata->setProtocolVersion(1);
    metadata->setPlatform("ios");
    metadata->setAppId("1:123:ios:abc");
    metadata->setAppVersion("1." + std::to_string(which));
    // Setup of a benchmark fixture on a fresh database: a refusal would show in the measured counts.
    (void)database.insertIfNotExistsRawEventMetadata(*metadata);
    fingerprints.push_back(static_cast<int64_t>(gwl_64LSBMD5(*metadata->protoBuffer())));
  }
  return fingerprints;
}

// A fresh database holding the pass's 10,000 raw events (on the worker queue).
void storeTheRawEvents(GWLDatabase& database) {
  (void)database.reset();
  (void)database.performTransaction([&] {
    auto fingerprints = storeMetadata(database);
    for (int i = 0; i < kEvents; ++i) {
      (void)database.insertRawEvent(sampleEvent(i), fingerprints[(i / kRun) % kFingerprints], false);
    }
    return true;
  });
}

void BM_BundleRawEventsIntoTheQueue(benchmark::State& state) {
  Setup& s = setup();
  if (!s.engine) {
    state.SkipWithError("the engine did not start");
    return;
  }
  int64_t bundles = 0;
  double passCPU = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.onWorker([&] { storeTheRawEvents(*s.database); });
    state.ResumeTiming();
    s.onWorker([&] {
      s.engine->scheduler()->assertOnWorkerQueue("bundling_bench");
      const double started = threadCPUMilliseconds();
      while (s.engine->bundler()->bundleRawEvents()) ++bundles;
      passCPU += threadCPUMilliseconds() - started;
    });
  }
  state.counters["cpu_ms"] = benchmark::Counter(passCPU / state.iterations());
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["bundles"] = benchmark::Counter(static_cast<double>(bundles) / state.iterations());
}
BENCHMARK(BM_BundleRawEventsIntoTheQueue)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The pass's events as stored: each event's wire form without its name.
std::vector<std::vector<uint8_t>> storedForms() {
  std::vector<std::vector<uint8_t>> stored;
  for (int i = 0; i < kEvents; ++i) {
    auto proto = sampleEvent(i)->protoEvent();
    NANOClearField(proto, GWLPBEvent::Field::name);
    stored.push_back(*proto->protoBuffer());
  }
  return stored;
}

// The codec's decoding and re-encoding of every stored event, with its name;
// the bytes it made.
size_t decodeAndEncode(const std::vector<std::vector<uint8_t>>& stored) {
  size_t bytes = 0;
  for (const auto& blob : stored) {
    auto decoded = GWLPBEvent::initWithBuffer(std::span<const uint8_t>(blob));
    decoded->setName("level_up");
    auto encoded = decoded->protoBuffer();
    bytes += encoded->size();
    benchmark::DoNotOptimize(encoded);
  }
  return bytes;
}

void BM_DecodeAndEncodeTheSameEventsWithTheCodec(benchmark::State& state) {
  const std::vector<std::vector<uint8_t>> stored = storedForms();
  size_t bytes = 0;
  for (auto _ : state) bytes += decodeAndEncode(stored);
  state.SetItemsProcessed(state.iterations() * kEvents);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_DecodeAndEncodeTheSameEventsWithTheCodec)->Unit(benchmark::kMillisecond);

// The two above side by side (bench::SideBySide): one pass and one round of
// the codec over the same events per iteration. Counters: each side's time
// and their ratio over the run.
void BM_BundlingAgainstTheCodec(benchmark::State& state) {
  Setup& s = setup();
  if (!s.engine) {
    state.SkipWithError("the engine did not start");
    return;
  }
  const std::vector<std::vector<uint8_t>> stored = storedForms();
  bench::SideBySide sides;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.onWorker([&] {
      storeTheRawEvents(*s.database);
      s.database->sqliteStore()->waitForBackgroundCheckpoint();
    });
    state.ResumeTiming();
    sides.run(
        [&] {
          s.onWorker([&] {
            s.engine->scheduler()->assertOnWorkerQueue("bundling_bench");
            while (s.engine->bundler()->bundleRawEvents()) {
            }
          });
          return true;
        },
        [&] {
          bytes += decodeAndEncode(stored);
          return true;
        },
        // The pass's log checkpoint, left running in the background, would
        // take the codec's CPU on a machine of one core.
        [&] { s.onWorker([&] { s.database->sqliteStore()->waitForBackgroundCheckpoint(); }); });
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["pass_ms"] = sides.aMilliseconds() / iterations;
  state.counters["codec_ms"] = sides.bMilliseconds() / iterations;
  state.counters["pass_over_codec"] = sides.aMilliseconds() / sides.bMilliseconds();
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_BundlingAgainstTheCodec)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The engine's own reading of each stored event and the wire form a pass
// gives it, nothing else: the row read back into a raw event as bundling
// reads it (decoded, its parameters typed, the event made again under the
// limits in force, without sanitising what the sanitiser would keep), then
// the event's wire form, taken from its stored bytes (as a pass takes it when
// nothing changed the event) or else encoded. Not a floor: it is the engine's
// code, measured beside the codec alone and the bare SQLite work.
void BM_EngineReadingAndWireFormOfEachStoredEvent(benchmark::State& state) {
  Setup& s = setup();
  if (!s.engine) {
    state.SkipWithError("the engine did not start");
    return;
  }
  std::vector<platform::Dictionary> rows;
  for (int i = 0; i < kEvents; ++i) {
    auto event = sampleEvent(i);
    auto proto = event->protoEvent();
    NANOClearField(proto, GWLPBEvent::Field::name);
    rows.push_back(platform::Dictionary{{"rowid", int64_t{i + 1}},
                                        {"data", platform::Bytes(*proto->protoBuffer())},
                                        {"metadata_fingerprint", int64_t{1}},
                                        {"name", event->name()},
                                        {"timestamp", event->timestamp()}});
  }
  const GWLValueLimits limits = s.engine->remoteConfig()->valueLimits();
  size_t bytes = 0;
  int64_t spliced = 0;
  bool allRead = true;
  std::vector<uint8_t> wire;
  for (auto _ : state) {
    // On the worker queue, where the engine reads them; one hop per 10,000 events.
    s.onWorker([&] {
      for (const auto& row : rows) {
        auto record = s.database->rawEventDataFromDictionary(row, limits);
        if (!record) {
          allRead = false;
          continue;
        }
        wire.clear();
        if (record->rawEvent()->appendWireFormFromStored(*row.at("data").bytesValue(), wire)) {
          ++spliced;
        } else {
          wire = *record->rawEvent()->protoEvent()->protoBuffer();
        }
        bytes += wire.size();
        benchmark::DoNotOptimize(wire.data());
      }
    });
  }
  if (!allRead) state.SkipWithError("a stored event did not read back");
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["from_stored_bytes"] =
      benchmark::Counter(static_cast<double>(spliced) / static_cast<double>(state.iterations() * kEvents));
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_EngineReadingAndWireFormOfEachStoredEvent)->Unit(benchmark::kMillisecond);

struct BarePass {
  int64_t bundles = 0;
  std::string failure;
};

// The bare pass itself (apart, for profiles): per bundle, the oldest row's
// fingerprint, then in one transaction the fingerprint's rows read in row-ID
// order up to the first gap (the columns a bundle needs: name, timestamp,
// data), one queue row inserted holding their bytes, the run deleted, and
// whether the fingerprint has rows left: known when the reading met a later
// row of it, else looked up.
[[gnu::noinline]] BarePass bareSQLitePass(sqlite3* db, sqlite3_stmt* next, sqlite3_stmt* begin, sqlite3_stmt* read,
                                          sqlite3_stmt* insert, sqlite3_stmt* remove, sqlite3_stmt* left,
                                          sqlite3_stmt* commit) {
  BarePass pass;
  std::vector<uint8_t> bundle;
  auto append = [&](int column) {
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(read, column));
    bundle.insert(bundle.end(), bytes, bytes + sqlite3_column_bytes(read, column));
  };
  while (sqlite3_step(next) == SQLITE_ROW && sqlite3_column_type(next, 0) != SQLITE_NULL) {
    const int64_t fingerprint = sqlite3_column_int64(next, 0);
    sqlite3_reset(next);
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_int64(read, 1, fingerprint);
    sqlite3_bind_int64(read, 2, 1000);
    bundle.clear();
    int64_t lastRowID = -1;
    double end = 0;
    bool rowsLeft = false;
    while (sqlite3_step(read) == SQLITE_ROW) {
      const int64_t rowID = sqlite3_column_int64(read, 0);
      if (lastRowID >= 0 && rowID != lastRowID + 1) {
        rowsLeft = true;
        break;
      }
      lastRowID = rowID;
      append(1);
      append(3);
      end = std::max(end, sqlite3_column_double(read, 2));
    }
    sqlite3_reset(read);
    sqlite3_bind_double(insert, 1, end);
    sqlite3_bind_blob(insert, 2, bundle.data(), static_cast<int>(bundle.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, 0);
    sqlite3_bind_int64(insert, 4, 0);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_bind_int64(remove, 1, lastRowID);
    sqlite3_step(remove);
    sqlite3_reset(remove);
    if (!rowsLeft) {
      sqlite3_bind_int64(left, 1, fingerprint);
      sqlite3_step(left);
      sqlite3_reset(left);
    }
    if (sqlite3_step(commit) != SQLITE_DONE) {
      pass.failure = sqlite3_errmsg(db);
      break;
    }
    sqlite3_reset(commit);
    ++pass.bundles;
  }
  return pass;
}

// The SQLite work of the same pass and nothing else, on a copy of the
// engine's file made with the same 10,000 rows (bareSQLitePass), with the
// cheapest statements that do it. The least a pass costs before the engine
// decodes, checks or encodes anything. `cpu_ms` as for the engine's pass.
void BM_BareSQLiteWorkOfTheSamePass(benchmark::State& state) {
  Setup& s = setup();
  if (!s.engine) {
    state.SkipWithError("the engine did not start");
    return;
  }
  // The engine's data directory (see makeStandaloneMeasurementInTemporaryDirectory).
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("bundling_bench." + std::to_string(::getpid()));
  std::string source;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.path().filename() == kGWLDatabaseFileName) source = entry.path().string();
  }
  const std::filesystem::path copy = directory / "bare_pass.sqlite";
  sqlite3* db = nullptr;
  auto fail = [&](const char* what) {
    state.SkipWithError(what);
    sqlite3_close(db);
    std::filesystem::remove(copy);
  };
  if (source.empty()) return fail("the engine's database file was not found");
  int64_t passes = 0;
  double passCPU = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(copy);
    sqlite3_close(db);
    db = nullptr;
    s.onWorker([&] {
      storeTheRawEvents(*s.database);
      // The engine's file, copied whole while its worker waits, as it stands.
      sqlite3* from = nullptr;
      sqlite3* to = nullptr;
      if (sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
          sqlite3_open(copy.c_str(), &to) == SQLITE_OK) {
        if (sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main")) {
          sqlite3_backup_step(backup, -1);
          sqlite3_backup_finish(backup);
        }
      }
      sqlite3_close(from);
      sqlite3_close(to);
    });
    if (sqlite3_open(copy.c_str(), &db) != SQLITE_OK) return fail("the copy did not open");
    // The engine's log bounds: the pass checkpoints as often as the engine's.
    bench::logAsTheEngine(db, true);
    sqlite3_stmt *next = nullptr, *begin = nullptr, *read = nullptr, *insert = nullptr, *remove = nullptr,
                 *left = nullptr, *commit = nullptr;
    sqlite3_prepare_v2(db, "SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", -1, &next, nullptr);
    sqlite3_prepare_v2(db, "BEGIN EXCLUSIVE TRANSACTION", -1, &begin, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT rowid, name, timestamp, data FROM raw_events WHERE metadata_fingerprint = ? "
                       "ORDER BY rowid ASC LIMIT ?",
                       -1, &read, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO queue (bundle_end_timestamp, data, is_realtime, retry_count) "
                       "VALUES (?, ?, ?, ?)",
                       -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM raw_events WHERE rowid <= ?", -1, &remove, nullptr);
    sqlite3_prepare_v2(db, "SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ?)", -1, &left,
                       nullptr);
    sqlite3_prepare_v2(db, "COMMIT TRANSACTION", -1, &commit, nullptr);
    const bool prepared = next && begin && read && insert && remove && left && commit;
    state.ResumeTiming();
    const double started = threadCPUMilliseconds();
    if (prepared) {
      const BarePass pass = bareSQLitePass(db, next, begin, read, insert, remove, left, commit);
      passes += pass.bundles;
      if (!pass.failure.empty()) state.SkipWithError(pass.failure.c_str());
    }
    sqlite3_reset(next);
    passCPU += threadCPUMilliseconds() - started;
    for (sqlite3_stmt* statement : {next, begin, read, insert, remove, left, commit}) sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  std::filesystem::remove(copy);
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["bundles"] = benchmark::Counter(static_cast<double>(passes) / state.iterations());
  state.counters["cpu_ms"] = benchmark::Counter(passCPU / state.iterations());
}
BENCHMARK(BM_BareSQLiteWorkOfTheSamePass)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_SamplingWriteBackOverManyNames(benchmark::State& state) {
  Setup& s = setup();
  if (!s.engine) {
    state.SkipWithError("the engine did not start");
    return;
  }
  s.onWorker([&] {
    (void)s.database->reset();
    auto config = GWLPBMeasurementConfig::initWithMessageInfo();
    config->setAppId("1:123:ios:abc");
    auto entry = GWLPBEventConfig::initWithMessageInfo();
    entry->setEventName("name_0");
    entry->setSamplingRate(4);
    std::vector<std::shared_ptr<GWLPBEventConfig>> entries{entry};
    config->setEventConfig(entries);
    (void)s.engine->engineRemoteConfig()->updateMeasurementConfig(config);
    s.engine->engineRemoteConfig()->replaceCachedValues({{kGWLSettingIsEventSamplingEnabled, "1"}});
    (void)s.database->performTransaction([&] {
      for (int i = 0; i < kAggregateNames; ++i) {
        (void)s.database->updateEventAggregates(
            GWLEventAggregates::initWithName("name_" + std::to_string(i), 3, 1, 1, kNow));
      }
      return true;
    });
  });
  for (auto _ : state) {
    state.PauseTiming();
    GWLEventSampler::ProtoEvents events;
    for (int i = 0; i < 20; ++i) {
      events.push_back(sampleEvent(i)->protoEvent());
      events.back()->setName("name_" + std::to_string(i % 7));
    }
    state.ResumeTiming();
    s.onWorker([&] {
      (void)s.database->performTransaction([&] {
        s.engine->scheduler()->assertOnWorkerQueue("bundling_bench");
        return s.engine->bundler()->sampler()->sampleEvents(events).has_value();
      });
    });
  }
  state.SetItemsProcessed(state.iterations() * kAggregateNames);
}
BENCHMARK(BM_SamplingWriteBackOverManyNames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
