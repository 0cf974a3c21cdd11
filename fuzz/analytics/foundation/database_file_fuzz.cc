// Stored data of the measurement database. The first byte chooses what the
// rest is:
//   0  the whole database file: it is opened (a file that is not a database
//      or is damaged is replaced by a new one) and every table is read;
//   1  the stored form of a raw event (raw_events.data), read back;
//   2  a queued bundle (queue.data), read back; with bit 2 of the first
//      byte set, the rest is gzipped first, as the queue stores a bundle;
//   3  the database file with the write-ahead log a process left behind
//      (a 4-byte little-endian length of the file's bytes, the file, then
//      the log): it is opened as in 0, the log checkpointed into the file.
// Nothing may crash or hang; whatever opens must answer its reads, and a
// damaged file must open as a working database. The upload's reading of the
// queue, which keeps the events of the codec's own bytes undecoded, takes the
// same bundles as the full decoding, and they encode to the same bytes.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>

#include "QuietLibraryMonitor.h"
#include "analytics/foundation/core/GWLPaths.h"
#include "analytics/foundation/storage/GWLDatabase.h"
#include "analytics/foundation/storage/GWLRawEventData.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "platform/compression/Gzip.h"
#include "platform/storage/Paths.h"
#include "fuzz/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;

using fuzz_support::check;

const std::string& databasePath() {
  static const std::string path = [] {
    const fs::path root = fuzz_support::processScratchDirectory("database_file_fuzz");
    platform::Paths::setCurrent(platform::Paths::open(root.string()));
    return GWLMeasurementDirectoryPath(kGWLDatabaseFileName);
  }();
  return path;
}

void checkBothReadingsOfTheQueue(GWLDatabase& db, int64_t count) {
  auto decoded = db.queryBundlesWithCountLimit(count, 1 << 20);
  auto stored = db.queryBundlesWithCountLimit(count, 1 << 20, nullptr, GWLQueuedEvents::Encoded);
  check(decoded.has_value() == stored.has_value());
  if (!decoded || !stored) return;
  check(decoded->size() == stored->size());
  for (size_t i = 0; i < decoded->size() && i < stored->size(); ++i) {
    check((*decoded)[i].rowID == (*stored)[i].rowID);
    check((*decoded)[i].protoBuffer() == (*stored)[i].protoBuffer());
  }
}

// Only that each read survives the file matters here, not what it answers.
void readEverything(GWLDatabase& db) {
  (void)db.queryAppMetadata();
  (void)db.dailyCounts();
  (void)db.allRawEventsWithError();
  if (auto next = db.nextMetadataFingerprintToProcess()) {
    (void)db.queryRawEventsMetadataWithFingerprint(*next);
    (void)db.rawEventsWithMetadataFingerprint(*next, nullptr, nullptr);
  }
  checkBothReadingsOfTheQueue(db, 100);
  (void)db.allEventAggregates();
  (void)db.userAttributesIncludingInternal(true);
  (void)db.allLifetimeValueUserAttributes();
  (void)db.allFilterResults();
  (void)db.allAudienceIDs();
  (void)db.allSessionScopedFilters();
  (void)db.queryMeasurementConfigWithError();
  (void)db.conditionalUserPropertiesWithPrefix(std::nullopt, std::nullopt);
  (void)db.mainEventAndChildCountPairWithEventID(1);
  (void)db.ODMValueWithName("odm1_value");
}

int testOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& path = databasePath();
  const uint8_t mode = data[0] % 4;
  std::span<const uint8_t> rest(data + 1, size - 1);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix);
  const auto write = [](const std::string& file, std::span<const uint8_t> bytes) {
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  };
  if (mode == 0) write(path, rest);
  if (mode == 3) {
    if (rest.size() < 4) return 0;
    const size_t fileSize = std::min<size_t>(rest[0] | rest[1] << 8 | rest[2] << 16 | size_t{rest[3]} << 24,
                                             rest.size() - 4);
    write(path, rest.subspan(4, fileSize));
    write(path + "-wal", rest.subspan(4 + fileSize));
  }
  GWLDatabase::Dependencies dependencies;
  dependencies.clock = std::make_shared<platform::ManualClock>();
  auto db = GWLDatabase::initWithDatabaseName(kGWLDatabaseFileName, nullptr, dependencies);
  if (!db) return 0;  // tables that cannot be made: the file is gone and the next opening starts anew
  const platform::Bytes bytes(rest.begin(), rest.end());
  if (mode == 0 || mode == 3) {
    readEverything(*db);
    // Whatever was stored, the database still takes new events.
    auto event = GWLEvent::initWithOrigin("app", false, "level_up", 1.0, 0, platform::Dictionary{}, GWLValueLimits{});
    check(db->performTransaction([&] { return db->insertRawEvent(event, 1, false); }));
  } else if (mode == 1) {
    auto record = db->rawEventDataFromDictionary(
        {{"rowid", 1}, {"name", "e"}, {"timestamp", 1.0}, {"metadata_fingerprint", 1}, {"data", bytes}});
    if (record) check(record->rawEvent() != nullptr);
  } else {
    platform::Bytes stored = bytes;
    if (data[0] & 4) {
      auto gzipped = platform::hvu_dataByGzippingData(bytes);
      if (!gzipped) return 0;
      stored = std::move(*gzipped);
    }
    (void)db->sqliteStore()->upsertRecord({{"data", stored}, {"bundle_end_timestamp", 1.0}}, "queue");
    checkBothReadingsOfTheQueue(*db, 10);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_support::runWithQuietLibraryMonitor(testOneInput, data, size);
}
