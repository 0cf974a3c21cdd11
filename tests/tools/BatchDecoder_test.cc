// A batch decoded part by part gives, piece by piece, the encoding and the
// line of the whole batch decoded at once, while holding the records of one
// part only; a part that is not a batch, or needs more than its share has,
// ends the decode with the answer the service gives for it.
#include "tools/collection_service/BatchDecoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "LibraryBatches.h"
#include "analytics/wire/GWLPBMeasurementBatch.h"
#include "analytics/wire/NANO.h"
#include "tools/collection_service/BatchParts.h"

namespace {

using Outcome = BatchDecoder::Outcome;

struct Result {
  Outcome outcome;
  std::vector<uint8_t> encoding;  // the pieces written, one after another
  std::string line;
};

// `batch` in parts of at most `mostBytes` (but for a longer field), from a
// share that reserved `reserved` bytes of a budget of as many.
Result decodeInParts(const std::vector<uint8_t>& batch, size_t mostBytes, size_t reserved) {
  DecodeBudget budget(reserved);
  DecodeBudget::Share share = budget.open(DecodeBudget::Clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(share.reserve(reserved));
  Result result;
  {
    BatchDecoder decoder(share, [&](std::span<const uint8_t> piece) {
      result.encoding.insert(result.encoding.end(), piece.begin(), piece.end());
    });
    const auto parts = batch_parts::allParts(batch, mostBytes);
    result.outcome = parts ? decoder.decode(*parts) : Outcome::undecodable;
    result.line = decoder.summary().line("batch.pb");
  }
  // Every byte the decode took is back in the share.
  EXPECT_EQ(share.take(reserved, reserved), reserved);
  return result;
}

// The whole batch decoded at once: its encoding and its line.
Result decodeWhole(const std::vector<uint8_t>& batch) {
  const auto whole = GWLPBMeasurementBatch::initWithBuffer(batch, NANODecodeMemoryBound(batch.size()));
  if (!whole) return {Outcome::undecodable, {}, {}};
  BatchDecoder::Summary summary;
  summary.add(*whole);
  return {Outcome::decoded, *whole->protoBuffer(), summary.line("batch.pb")};
}

std::vector<uint8_t> field(int32_t index, const std::vector<uint8_t>& value) {
  const std::span<const uint8_t> key = NANOFieldKey(GWLPBMeasurementBatch::type(), index);
  std::vector<uint8_t> bytes(key.begin(), key.end());
  if ((key.back() & 7) == 2) NANOAppendVarint(bytes, value.size());
  bytes.insert(bytes.end(), value.begin(), value.end());
  return bytes;
}

std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A bundle of one event named `name`.
std::vector<uint8_t> bundleOf(const std::string& name) {
  auto event = GWLPBEvent::initWithMessageInfo();
  NANOSetString(event, GWLPBEvent::Field::name, name);
  auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
  NANOSetArray(bundle, GWLPBMeasurementBundle::Field::events, std::vector<NANOValue>{NANOValue(event)});
  return tabulo::test::wrapped(0x0A, *bundle->protoBuffer());
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> pieces) {
  std::vector<uint8_t> all;
  for (const auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

constexpr size_t kMostPartBytes = 64 * 1024;

TEST(BatchDecoder, PartsGiveTheWholeBatchsEncodingAndLine) {
  using F = GWLPBMeasurementBatch::Field;
  // Not as the encoder writes it: the batch's other fields among its
  // bundles, one of them twice (its later value counts), and a field the
  // batch does not declare (dropped).
  const std::vector<uint8_t> shuffled = joined({
      bundleOf("first"), field(F::upload_subdomain, text("early")), bundleOf("second\n"),
      field(F::string_tag7, text("seven")), std::vector<uint8_t>{0xA0, 0x06, 0x01},  // field 100, a varint
      bundleOf("third"), field(F::upload_subdomain, text("late")), field(F::enum_tag9, {0x02}),
  });
  struct Case {
    const char* name;
    std::vector<uint8_t> batch;
    size_t mostBytes;
  };
  const Case cases[] = {
      {"the library's, in parts", tabulo::test::libraryBatch(300 * 1024), kMostPartBytes},
      {"the library's, whole", tabulo::test::libraryBatch(300 * 1024), 1 << 20},
      {"shuffled, a field a part", shuffled, 1},
      {"shuffled, in parts", shuffled, 40},
      {"shuffled, whole", shuffled, kMostPartBytes},
      {"empty", {}, kMostPartBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result whole = decodeWhole(c.batch);
    ASSERT_EQ(whole.outcome, Outcome::decoded);
    const Result parts = decodeInParts(c.batch, c.mostBytes, 64 << 20);
    EXPECT_EQ(parts.outcome, Outcome::decoded);
    EXPECT_EQ(parts.encoding, whole.encoding);
    EXPECT_EQ(parts.line, whole.line);
  }
  EXPECT_EQ(decodeInParts(shuffled, 1, 1 << 20).line,
            "batch.pb: 3 bundles, 3 events: first second\\n third");
}

// The records of each part are freed before the next: a batch of many parts
// decodes within what its longest part needs, however long it is.
TEST(BatchDecoder, ABatchDecodesWithinWhatItsLongestPartNeeds) {
  const std::vector<uint8_t> batch = tabulo::test::libraryBatch(4 << 20);
  const auto parts = batch_parts::allParts(batch, kMostPartBytes);
  ASSERT_TRUE(parts);
  ASSERT_GT(parts->size(), 50u);
  size_t longest = 0;
  for (const auto& part : *parts) longest = std::max(longest, part.size());
  const Result result = decodeInParts(batch, kMostPartBytes, partNeed(longest));
  EXPECT_EQ(result.outcome, Outcome::decoded);
  EXPECT_EQ(result.encoding, batch);
}

TEST(BatchDecoder, APartThatIsNotABatchOrNeedsMoreThanTheShareEndsTheDecode) {
  const std::vector<uint8_t> library = tabulo::test::libraryBatch(200 * 1024);
  struct Case {
    const char* name;
    std::vector<uint8_t> batch;
    size_t reserved;
    Outcome outcome;
  };
  const Case cases[] = {
      // A bundle whose event is cut short, after a part that decoded.
      {"not a batch", joined({library, std::vector<uint8_t>{0x0A, 0x03, 0x12, 0x05, 0x00}}), 64 << 20,
       Outcome::undecodable},
      // Empty bundles take more than the wire layer's bound for their bytes.
      {"a run of empty records", tabulo::test::emptyItems(0x0A, kMostPartBytes), 64 << 20, Outcome::undecodable},
      {"a share too small for a part", library, 256 * 1024, Outcome::tooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeInParts(c.batch, kMostPartBytes, c.reserved).outcome, c.outcome);
  }
  // Judged alone, a part's records are freed at once.
  DecodeBudget budget(8 << 20);
  DecodeBudget::Share share = budget.open(DecodeBudget::Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(share.reserve(8 << 20));
  BatchDecoder decoder(share, nullptr);
  const auto first = batch_parts::Parts(library, kMostPartBytes).next();
  ASSERT_TRUE(first);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(decoder.judge(*first), Outcome::decoded);
  EXPECT_EQ(decoder.judge(tabulo::test::emptyItems(0x0A, kMostPartBytes)), Outcome::undecodable);
  EXPECT_EQ(share.take(8 << 20, 8 << 20), size_t{8 << 20});
}

}  // namespace
