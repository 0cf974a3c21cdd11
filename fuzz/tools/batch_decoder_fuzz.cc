// An upload's batch decoded part by part, as the collection service decodes
// it, against the same bytes decoded whole: whatever the bytes, nothing
// crashes, every byte the decode took goes back to its share, and when both
// decode, the pieces written are, one after another, the whole batch's
// encoding and the batch's line is the same.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "analytics/wire/GWLPBMeasurementBatch.h"
#include "fuzz/QuietLog.h"
#include "tools/collection_service/BatchDecoder.h"
#include "tools/collection_service/BatchParts.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kReserved = 64 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QuietPlatformLog();
  if (size == 0) return 0;
  const size_t mostBytes = 1 + data[0] % 128;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  const auto parts = batch_parts::allParts(bytes, mostBytes);
  if (!parts) return 0;

  DecodeBudget budget(kReserved);
  DecodeBudget::Share share = budget.open(DecodeBudget::Clock::now() + std::chrono::seconds(1));
  require(share.reserve(kReserved));
  std::vector<uint8_t> pieces;
  BatchDecoder::Outcome outcome;
  std::string line;
  {
    BatchDecoder decoder(share, [&](std::span<const uint8_t> piece) {
      pieces.insert(pieces.end(), piece.begin(), piece.end());
    });
    outcome = decoder.decode(*parts);
    line = decoder.summary().line("batch.pb");
  }
  require(share.take(kReserved, kReserved) == kReserved);
  if (outcome != BatchDecoder::Outcome::decoded) return 0;

  const auto whole = GWLPBMeasurementBatch::initWithBuffer(bytes, NANODecodeMemoryBound(bytes.size()));
  if (!whole) return 0;
  const std::optional<std::vector<uint8_t>> encoded = whole->protoBuffer();
  require(encoded.has_value() && *encoded == pieces);
  BatchDecoder::Summary summary;
  summary.add(*whole);
  require(summary.line("batch.pb") == line);
  return 0;
}
