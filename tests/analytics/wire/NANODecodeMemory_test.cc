// A decode takes memory in proportion to its input: at most
// NANODecodeMemoryBound(n) = 64 bytes per input byte plus 64 KiB, whatever
// the input's shape, and never more than the ceiling (64 MiB) whatever its
// size. Half a mebibyte made of empty sub-messages (two bytes each on the
// wire, hundreds of bytes each as records) is refused once it reaches the
// bound; the same count of sub-messages with content decodes.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "PeakHeap.h"
#include "WireTestSupport.h"
#include "analytics/wire/NANO.h"
#include "analytics/wire/NANODirectDecoder.h"
#include "analytics/wire/WireMessages.h"

using tabulo::test::PeakHeap::peakBytes;
using tabulo::test::PeakHeap::restart;
using wire_test::WireBytes;

namespace {

constexpr size_t kInput = 512 * 1024;

// `item`, the encoding of one list item, over and over, as often as fits in
// `size` bytes.
std::vector<uint8_t> repeated(const std::vector<uint8_t>& item, size_t size) {
  std::vector<uint8_t> bytes;
  bytes.reserve(size);
  while (bytes.size() + item.size() <= size) bytes.insert(bytes.end(), item.begin(), item.end());
  return bytes;
}

// An empty length-delimited value of `field`, as often as fits in `size` bytes.
std::vector<uint8_t> emptyItems(uint32_t field, size_t size) {
  return repeated(WireBytes().bytesField(field, {}).bytes(), size);
}

// `inner` as the one value of `field`, length-delimited.
std::vector<uint8_t> wrapped(uint32_t field, const std::vector<uint8_t>& inner) {
  return WireBytes().bytesField(field, inner).bytes();
}

struct Shape {
  const char* name;
  const NANOMessageType* type;
  std::vector<uint8_t> bytes;
};

std::vector<Shape> emptyShapes() {
  const NANOMessageType* batch = &GWLPBMeasurementBatch::type();
  const NANOMessageType* config = &GWLPBMeasurementConfig::type();
  return {
      {"empty bundles in a batch", batch, emptyItems(1, kInput)},
      {"empty events in a bundle", batch, wrapped(1, emptyItems(2, kInput))},
      {"empty parameters in an event", batch, wrapped(1, wrapped(2, emptyItems(1, kInput)))},
      {"empty nested parameters in a parameter", batch,
       wrapped(1, wrapped(2, wrapped(1, emptyItems(6, kInput))))},
      {"empty settings in a configuration", config, emptyItems(4, kInput)},
      {"empty event configurations in a configuration", config, emptyItems(5, kInput)},
      {"empty audiences in a configuration", config, emptyItems(6, kInput)},
      {"empty programs in a configuration", config, emptyItems(9, kInput)},
      {"empty data controls in a configuration", config, emptyItems(10, kInput)},
      {"a packed run of one-byte integers in a configuration", config,
       WireBytes().bytesField(20, std::vector<uint8_t>(kInput, 1)).bytes()},
  };
}

TEST(NANODecodeMemory, EveryShapeStaysWithinItsBound) {
  for (const Shape& shape : emptyShapes()) {
    SCOPED_TRACE(shape.name);
    const size_t bound = NANODecodeMemoryBound(shape.bytes.size());
    restart();
    std::shared_ptr<NANOMessageBase> decoded =
        NANOMessageBase::initWithBuffer(*shape.type, std::span<const uint8_t>(shape.bytes));
    const size_t peak = peakBytes();
    if (decoded) {
      EXPECT_LE(decoded->arenaBytes(), bound);
    }
    EXPECT_LE(peak, bound) << peak / shape.bytes.size() << " bytes per input byte";
    std::printf("%-55s %s, peak %zu bytes (%.1f per input byte)\n", shape.name, decoded ? "decoded" : "refused",
                peak, static_cast<double>(peak) / static_cast<double>(shape.bytes.size()));
  }
}

// Every list of sub-messages of every message, filled with 64 KiB of empty
// items, one list after the other.
TEST(NANODecodeMemory, EveryListOfEveryMessageStaysWithinTheBound) {
  constexpr size_t kSize = 64 * 1024;
  for (const NANOMessageType* type : WireMessageTypes()) {
    for (uint32_t i = 0; i < type->fieldCount; ++i) {
      const NANOFieldType& field = type->fields[i];
      if (!(field.flags & NANOFieldFlag::Repeated) || !(field.flags & NANOFieldFlag::Message)) continue;
      SCOPED_TRACE(std::string(type->name) + "." + field.name);
      const std::vector<uint8_t> bytes = emptyItems(field.tag, kSize);
      restart();
      auto decoded = NANOMessageBase::initWithBuffer(*type, std::span<const uint8_t>(bytes));
      EXPECT_LE(peakBytes(), NANODecodeMemoryBound(bytes.size()));
    }
  }
}

// The limit lives in the arena: whichever decoder allocates past it is
// stopped there, with the arena holding no more than the limit, while the
// same decoder takes the same input when the arena has no limit. Empty
// events in a bundle cost about a hundred bytes of records per input byte;
// a leading limited_ad_tracking of 2 is declined by the direct decoder and
// taken by nanopb's, so the message type's decode falls back to it.
TEST(NANODecodeMemory, EveryDecoderStopsAtTheArenasLimit) {
  const NANOMessageType& type = GWLPBMeasurementBundle::type();
  const std::vector<uint8_t> events = emptyItems(2, kInput / 8);
  std::vector<uint8_t> declined = WireBytes().varintField(20, 2).bytes();
  declined.insert(declined.end(), events.begin(), events.end());
  using Decode = std::function<bool(const std::vector<uint8_t>&, NANOMessageInfo*)>;
  const Decode direct = [&](const std::vector<uint8_t>& bytes, NANOMessageInfo* record) {
    return NANODecodeDirect(type, bytes.data(), bytes.size(), record);
  };
  const Decode nanopb = [&](const std::vector<uint8_t>& bytes, NANOMessageInfo* record) {
    return NANODecodeNanopb(type, bytes.data(), bytes.size(), record);
  };
  const Decode messageType = [&](const std::vector<uint8_t>& bytes, NANOMessageInfo* record) {
    return type.decode(bytes.data(), bytes.size(), record);
  };
  const struct {
    const char* name;
    const Decode& decode;
    const std::vector<uint8_t>& bytes;
  } cases[] = {
      {"direct decoder", direct, events},
      {"nanopb decoder", nanopb, events},
      {"message type, direct", messageType, events},
      {"message type, falling back to nanopb", messageType, declined},
  };
  const size_t limit = NANODecodeMemoryBound(events.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NANOArena unlimited;
    NANOMessageInfo* whole = type.newMessageInfo(&unlimited).release();
    ASSERT_TRUE(c.decode(c.bytes, whole));
    ASSERT_GT(unlimited.reservedBytes(), limit) << "the input needs more than the limit";

    NANOArena arena;
    NANOMessageInfo* record = type.newMessageInfo(&arena).release();
    const size_t before = arena.reservedBytes();
    EXPECT_EQ(arena.runWithinLimit(limit, [&] { return c.decode(c.bytes, record); }), NANOArena::Outcome::refused);
    EXPECT_LE(arena.reservedBytes() - before, limit);
    // The limit is lifted: the arena serves a decode again.
    NANOMessageInfo* again = type.newMessageInfo(&arena).release();
    EXPECT_TRUE(c.decode(c.bytes, again));
  }

  // Through the message object, with the decode's bound, both shapes are refused.
  const std::vector<uint8_t>* shapes[] = {&events, &declined};
  for (const std::vector<uint8_t>* bytes : shapes) {
    restart();
    EXPECT_EQ(GWLPBMeasurementBundle::initWithBuffer(*bytes), nullptr);
    EXPECT_LE(peakBytes(), NANODecodeMemoryBound(bytes->size()));
  }
}

// A batch of one bundle of one event with 4,000 parameters that carry a value each.
std::vector<uint8_t> batchOfParameters() {
  WireBytes params;
  for (int i = 0; i < 4000; ++i) params.bytesField(1, WireBytes().stringField(1, "p").varintField(3, 7).bytes());
  return wrapped(1, WireBytes().bytesField(2, params.bytes()).bytes());
}

// The bound refuses only what costs more than it: sub-messages that carry a
// value each, and a message reused over and over, still decode.
TEST(NANODecodeMemory, MessagesWithContentDecodeWithinTheBound) {
  WireBytes events;
  for (int i = 0; i < 200; ++i) {
    events.bytesField(2, WireBytes().stringField(2, "_e").varintField(3, 1700000000000).bytes());
  }
  const std::vector<uint8_t> batch = batchOfParameters();
  auto decoded = GWLPBMeasurementBatch::initWithBuffer(batch);
  ASSERT_TRUE(decoded);
  EXPECT_LE(decoded->arenaBytes(), NANODecodeMemoryBound(batch.size()));
  auto many = GWLPBMeasurementBundle::initWithBuffer(events.bytes());
  ASSERT_TRUE(many);

  // Reusing the arena: a small decode after a large one is judged by its own
  // input, not by the memory the arena keeps.
  auto reused = GWLPBMeasurementBatch::initWithBuffer(batch);
  ASSERT_TRUE(reused);
  const std::vector<uint8_t> small = wrapped(1, WireBytes().varintField(1, 3).bytes());
  EXPECT_TRUE(reused->decodeReusingMemory(small));
  EXPECT_FALSE(reused->decodeReusingMemory(emptyItems(1, kInput)));
  EXPECT_TRUE(reused->decodeReusingMemory(batch));
}

// A caller that runs decodes within a budget of its own gives one a lower
// limit than the bound: an input that needs more is refused before the
// decode takes more, and the same input decodes under a limit it fits.
TEST(NANODecodeMemory, ACallersLowerLimitRefusesWhatNeedsMore) {
  const std::vector<uint8_t> batch = batchOfParameters();
  auto whole = GWLPBMeasurementBatch::initWithBuffer(batch);
  ASSERT_TRUE(whole);
  const size_t needed = whole->arenaBytes();
  whole.reset();
  ASSERT_GT(needed / 2, NANODecodeMemoryFixed);
  restart();
  EXPECT_FALSE(GWLPBMeasurementBatch::initWithBuffer(batch, needed / 2));
  EXPECT_LE(peakBytes(), needed / 2);
  EXPECT_TRUE(GWLPBMeasurementBatch::initWithBuffer(batch, needed + NANODecodeMemoryFixed));
}

// Whatever an input's size, its decode takes no more than the ceiling: empty
// event configurations of 2, 8 and 16 MB (about 68 bytes of records per
// byte), and one-letter settings of 16 MB (about 17), are refused once the
// decode reaches it, not at 64 bytes per byte (1 GiB for 16 MB).
TEST(NANODecodeMemory, NoInputTakesADecodePastTheCeiling) {
  const std::vector<uint8_t> setting = WireBytes().bytesField(4, WireBytes().stringField(1, "a").stringField(2, "1").bytes()).bytes();
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"2 MB of empty event configurations", emptyItems(5, 2'000'000)},
      {"8 MB of empty event configurations", emptyItems(5, 8'000'000)},
      {"16 MB of empty event configurations", emptyItems(5, 16'000'000)},
      {"16 MB of one-letter settings", repeated(setting, 16'000'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(NANODecodeMemoryLimit(c.bytes.size()), NANODecodeMemoryCeiling);
    restart();
    EXPECT_EQ(GWLPBMeasurementConfig::initWithBuffer(c.bytes), nullptr);
    EXPECT_LE(peakBytes(), NANODecodeMemoryCeiling);
    std::printf("%-40s refused, peak %zu bytes\n", c.name, peakBytes());
  }
}

// An input longer than the ceiling is refused before anything is decoded,
// whether it comes fresh or into a message decoded before: one made of a
// field the message does not declare, which its decode would skip, takes no
// memory at all. A caller that gives a decode its own limit (the collection
// service, within its budget) has that limit in place of the ceiling: there
// the same input decodes.
TEST(NANODecodeMemory, AnInputLongerThanTheCeilingIsRefusedUnread) {
  std::vector<uint8_t> undeclared = WireBytes().tag(19, 2).varint(NANODecodeMemoryCeiling).bytes();
  undeclared.resize(undeclared.size() + NANODecodeMemoryCeiling, 'x');
  auto reused = GWLPBMeasurementConfig::initWithBuffer(WireBytes().stringField(2, "1:1:ios:x").bytes());
  ASSERT_NE(reused, nullptr);
  restart();
  EXPECT_EQ(GWLPBMeasurementConfig::initWithBuffer(undeclared), nullptr);
  EXPECT_FALSE(reused->decodeReusingMemory(undeclared));
  EXPECT_LT(peakBytes(), 4096u) << "no block was taken for the decode";
  auto withinOwnLimit = GWLPBMeasurementConfig::initWithBuffer(undeclared, NANODecodeMemoryBound(undeclared.size()));
  ASSERT_NE(withinOwnLimit, nullptr);
  EXPECT_FALSE(withinOwnLimit->appId());
}

}  // namespace

// A message decoded over and over is held to each input's own bound,
// whatever its arena kept from the decodes before: a large block kept from a
// large batch, or the blocks a refused input left. An input that needs more
// than its bound is refused, and one within it decodes, after any of them;
// neither takes more than the input's bound.
TEST(NANODecodeMemory, AReusedMessageIsHeldToEachInputsOwnBound) {
  WireBytes events;
  for (int i = 0; i < 150000; ++i) events.bytesField(2, WireBytes().stringField(2, "_e").varintField(3, 1).bytes());
  const std::vector<uint8_t> large = wrapped(1, events.bytes());
  // 4 KiB of empty bundles need about 2.5 MB, eight times their bound.
  const std::vector<uint8_t> overBound = emptyItems(1, 4 * 1024);
  const std::vector<uint8_t> withinBound = batchOfParameters();
  ASSERT_EQ(GWLPBMeasurementBatch::initWithBuffer(overBound), nullptr);
  ASSERT_NE(GWLPBMeasurementBatch::initWithBuffer(withinBound), nullptr);

  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> before;  // decoded into the message first, in order
  } histories[] = {
      {"a large batch", {}},
      {"a large batch, then an input refused", {overBound}},
      {"a large batch, then an input refused twice", {overBound, overBound}},
      {"a large batch, a small one, then an input refused", {withinBound, overBound}},
  };
  for (const auto& history : histories) {
    SCOPED_TRACE(history.name);
    auto message = GWLPBMeasurementBatch::initWithBuffer(large);
    ASSERT_TRUE(message);
    ASSERT_GT(message->arenaBytes(), 32 * NANODecodeMemoryBound(overBound.size()))
        << "the arena keeps blocks larger than the refused input needs";
    for (const std::vector<uint8_t>& input : history.before) (void)message->decodeReusingMemory(input);
    for (const std::vector<uint8_t>* input : {&overBound, &withinBound, &overBound}) {
      const bool decodes = input == &withinBound;
      const size_t kept = message->arenaBytes();
      restart();
      EXPECT_EQ(message->decodeReusingMemory(*input), decodes) << input->size() << " bytes";
      EXPECT_LE(peakBytes(), NANODecodeMemoryBound(input->size()));
      EXPECT_LE(message->arenaBytes(), kept + NANODecodeMemoryBound(input->size()));
    }
  }
}
