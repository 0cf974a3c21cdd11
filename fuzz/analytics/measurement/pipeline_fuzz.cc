// The event write pipeline with events from outside: random origins, names
// (text that need not be UTF-8) and parameters (numbers, text, item arrays,
// the names the pipeline reads) through the engine's entries, under small
// daily limits, with the conditional user properties over the same database.
// Nothing crashes, and every stored event reads back with valid UTF-8 text.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "analytics/foundation/config/GWLMeasurementRegistry.h"
#include "analytics/foundation/config/GWLRemoteConfig.h"
#include "analytics/foundation/core/GWLScheduler.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/storage/GWLRawEventData.h"
#include "analytics/measurement/GWLMeasurement.h"
#include "analytics/measurement/testing/StandaloneMeasurement.h"
#include "analytics/measurement/write/GWLEventWriter.h"
#include "fuzz/analytics/audiences/ChunkReader.h"
#include "fuzz/analytics/foundation/QuietLibraryMonitor.h"
#include "fuzz/analytics/measurement/QuietStandaloneEngine.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/text/Utf8.h"
#include "platform/text/Utf8Object.h"
#include "fuzz/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using fuzz_support::check;
using platform::Array;
using platform::Dictionary;
using platform::Object;

// The engine's starting time. Every event's timestamp is this value plus one input byte, 0 to 255
// seconds.
constexpr double kStart = 1'700'000'000.0;

// The clock is kept so that each input can move the engine on by a day.
struct Setup {
  std::shared_ptr<platform::ManualClock> clock;
  std::shared_ptr<GWLMeasurement> engine;
};

// One started engine for the whole run, the registry's engine, so that the
// conditional user properties work over its database.
Setup& setup() {
  // Runs once per process, and the Setup it makes is never freed.
  static Setup* made = [] {
    auto* s = new Setup();
    fuzz_support::installQuietLibraryMonitor();
    fuzz_support::keepRequestsOnThisMachine();
    const fs::path root = fuzz_support::processScratchDirectory("pipeline_fuzz");
    auto standalone = measurement_testing::makeStandaloneMeasurement(root.string(), kStart, GWLLibraryMonitor::monitor());
    check(standalone.engine != nullptr);
    s->engine = standalone.engine;
    // This is the standalone engine's own clock, so advancing it moves the engine's time.
    s->clock = standalone.clock;
    (void)GWLMeasurementRegistry::initializeSharedInstance([engine = s->engine] { return engine; });
    // Small limits, so that the limits' paths are reached.
    s->engine->engineRemoteConfig()->replaceCachedValues({{kGWLSettingMaxEventsPerDay, "40"},
                                                           {kGWLSettingMaxPublicEventsPerDay, "20"},
                                                           {kGWLSettingMaxErrorEventsPerDay, "5"},
                                                           {kGWLSettingMaxRealtimeEventCountPerDay, "2"}});
    return s;
  }();
  return *made;
}

// Wraps ChunkReader and keeps its own count of the bytes read, so done() can compare that count
// with the input size. Each 8-byte number adds 8 to the count.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : in_(data, size), size_(size) {}
  bool done() const { return read_ >= size_; }
  uint8_t byte() {
    ++read_;
    return in_.byte();
  }
  // One of `pool`, or up to 40 raw bytes.
  std::string text(std::initializer_list<const char*> pool) {
    const uint8_t choice = byte();
    if (choice < 200) return *(pool.begin() + choice % pool.size());
    const size_t length = byte() % 41;
    std::string raw;
    while (raw.size() < length && !done()) raw.push_back(static_cast<char>(byte()));
    return raw;
  }
  int64_t integer() {
    read_ += 8;
    return in_.number<int64_t>();
  }
  // At depth 0 there are five kinds, including an item array. Inside an item there are only four,
  // so item values never hold further arrays.
  Object value(int depth = 0) {
    switch (byte() % (depth > 0 ? 4 : 5)) {
      case 0: return Object(static_cast<int64_t>(byte() % 4));
      case 1: return Object(integer());
      case 2: {
        read_ += 8;
        return Object(in_.number<double>());
      }
      case 3: return Object(text({"USD", "EUR", "a,b", "", "1", "sku"}));
      default: {
        Array items;
        // Up to two items, each with up to two entries. emplace keeps the first value when a key
        // repeats.
        for (int n = byte() % 3; n > 0 && !done(); --n) {
          Dictionary item;
          for (int m = byte() % 3; m > 0 && !done(); --m) item.emplace(text({"item_id", "price", "x"}), value(1));
          items.emplace_back(std::move(item));
        }
        return Object(std::move(items));
      }
    }
  }
  Dictionary parameters() {
    Dictionary result;
    // Up to five parameters. insert_or_assign lets a repeated name take the later value.
    for (int n = byte() % 6; n > 0 && !done(); --n) {
      result.insert_or_assign(text({"value", "currency", "_did", "_ffr", "extend_session", "_sid", "_sno", "items",
                                    "subscription", "product_id", "_err", "_r", "_c", "vrt_x", "_o"}),
                              value());
    }
    return result;
  }

 private:
  fuzz_support::ChunkReader in_;
  size_t size_;
  size_t read_ = 0;
};

bool validParameters(const GWLParameters& parameters) {
  for (const auto& [name, value] : parameters) {
    if (!platform::utf8::isValid(name) || !platform::utf8::isValidObject(value.objectValue())) return false;
  }
  return true;
}

// Writes up to 16 events through the pipeline. Then it checks what was stored, empties the
// raw-event tables and moves the clock on a day.
int testOneInput(const uint8_t* data, size_t size) {
  Setup& s = setup();
  auto engine = s.engine;
  Reader reader(data, size);
  // The value limits are read once per input and used for every event built below.
  auto limits = engine->remoteConfig()->valueLimits();
  for (int events = 0; events < 16 && !reader.done(); ++events) {
    // Bit 0x10 makes the event public and bit 0x20 makes it realtime. The low two bits choose the
    // entry: 0 the internal-event handler, 1 the filtered write, 2 or 3 the writer.
    const uint8_t entry = reader.byte();
    const std::string origin = reader.text({"app", "auto", "gw", "fcm", "app+kxw"});
    const std::string name = reader.text({"level_up", "_f", "_s", "_ssr", "_ae", "_assc", "_iap", "purchase",
                                          "_err", "_cmp", "_dcu", "_fx", "ecommerce_purchase", "screen_view"});
    const bool isPublic = (entry & 0x10) != 0;
    const Dictionary parameters = reader.parameters();
    auto event = GWLEvent::initWithOrigin(origin, isPublic, name, kStart + reader.byte(), 0, parameters, limits);
    // An event the constructor refuses is skipped, and its bytes are still consumed.
    if (!event) continue;
    if ((entry & 0x20) != 0) event->setRealtime(true);
    // Each event is handled synchronously on the worker queue, so it is written before the next
    // one is read.
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("fuzz", [&] {
      engine->scheduler()->assertOnWorkerQueue("fuzz");
      switch (entry % 4) {
        case 0: engine->handleInternalEventOnWorkerQueue(event); break;
        case 1: engine->writeFilteredEventOnWorkerQueue(event); break;
        default: engine->writer()->handleEventOnWorkerQueue(event); break;
      }
    });
  }
  // Let the posted consented first open run, then read back and start afresh.
  engine->scheduler()->workerQueue()->flush();
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("fuzz", [&] {
    auto database = engine->database();
    auto rows = database->allRawEventsWithError();
    check(rows.has_value());
    for (const auto& row : *rows) {
      const auto& stored = row->rawEvent();
      check(platform::utf8::isValid(stored->name()) && platform::utf8::isValid(stored->origin()));
      check(validParameters(stored->parameters()));
    }
    // Deleting up to the largest row ID removes every raw event. The metadata they used is then
    // dropped, so the next input starts without rows.
    check(database->deleteRawEventsWithMaxRowID(std::numeric_limits<int64_t>::max()));
    check(database->deleteUnusedRawEventsMetadata());
  });
  // Advancing by 86400 seconds for each input puts every input in a new day under the small daily
  // limits.
  s.clock->advance(86400);  // a new day: the daily counters start again
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_support::runWithQuietLibraryMonitor(testOneInput, data, size);
}
