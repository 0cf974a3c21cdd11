// A raw event read back takes its wire form from its stored bytes, with its
// name and times written after them, only where those bytes are, to the byte,
// the form the full making gives the event as it then stands: a seeded
// generator's events stored under some limits, read back under the same or
// others and changed as a bundling pass changes them; and stored forms the
// codec would not have written.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "../values/RandomEvents.h"
#include "DatabaseTestSupport.h"
#include "analytics/foundation/storage/GWLRawEventData.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/NANO.h"

namespace {

using platform::Dictionary;
using StoredBytes = std::vector<uint8_t>;

class StoredWireFormTest : public database_test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_TRUE(open());
  }

  // The event read back from a row holding `stored`, as bundling reads it.
  std::shared_ptr<GWLEvent> readBack(const StoredBytes& stored, const std::string& name, double timestamp,
                                     const GWLValueLimits& limits, platform::Error* error = nullptr) {
    const Dictionary row{{"rowid", int64_t{1}},
                         {"data", platform::Bytes(stored)},
                         {"metadata_fingerprint", int64_t{1}},
                         {"name", name},
                         {"timestamp", timestamp}};
    auto record = database_->rawEventDataFromDictionary(row, limits, error);
    return record ? record->rawEvent() : nullptr;
  }
};

// What the database stores of an event: its wire form without the name.
StoredBytes storedFormOf(const GWLEvent& event) {
  auto proto = event.protoEvent();
  NANOClearField(proto, GWLPBEvent::Field::name);
  return proto->protoBuffer().value_or(StoredBytes{});
}

StoredBytes wireFormOf(const GWLEvent& event) { return event.protoEvent()->protoBuffer().value_or(StoredBytes{}); }

// The parameters as text, where a NaN equals itself (read through a const
// event: the other accessor is for changing them).
std::vector<std::pair<std::string, std::string>> parametersOf(const GWLEvent& event) {
  std::vector<std::pair<std::string, std::string>> described;
  for (const auto& [name, value] : event.parameters()) described.emplace_back(name, value.description());
  return described;
}

TEST_F(StoredWireFormTest, RandomEventsTakeTheirStoredBytesOnlyWhereTheyAreTheFullForm) {
  const std::vector<GWLValueLimits> limitsTried = {GWLValueLimits{}, {100, 256, 5, 2}, {40, 300, 1, 0}};
  foundation_test::RandomEvents random(77);
  int spliced = 0;
  int madeInFull = 0;
  for (int i = 0; i < 3000; ++i) {
    const GWLValueLimits& storedUnder = random.pick(limitsTried);
    const GWLValueLimits& readUnder = random.chance(50) ? storedUnder : random.pick(limitsTried);
    const std::string name = random.eventName();
    const double timestamp = random.timestamp();
    auto written = GWLEvent::initWithOrigin(random.origin(), random.chance(50), name, timestamp,
                                            random.chance(20) ? timestamp - 3 : 0,
                                            random.parameters(name, storedUnder), storedUnder);
    if (!written) continue;
    if (random.chance(20)) written->setRealtime(true);
    if (random.chance(10)) written->setConversion(true);
    const StoredBytes stored = storedFormOf(*written);
    auto event = readBack(stored, name, timestamp, readUnder);
    if (!event) continue;
    // As a pass leaves it: a previous time from the aggregates, the flags
    // of the daily limits, a purchase's customer type.
    switch (random.below(6)) {
      case 0: {
        // About the smallest previous time that goes on the wire, or an earlier time.
        const std::vector<double> tiny = {2.220446049250313e-16, 3e-16, 0.0004};
        event->setPreviousTimestamp(random.chance(20) ? random.pick(tiny)
                                                      : timestamp - static_cast<double>(random.below(100000)) / 1000);
        break;
      }
      case 1:
        event->setRealtime(!event->isRealtime());
        break;
      case 2:
        event->setConversion(random.chance(50));
        break;
      case 3: {
        GWLParameters parameters = event->parameters();
        parameters.insert_or_assign("_ct", *GWLValue::initWithString("new"));
        event = event->copyWithParameters(GWLRawParametersFromParameters(parameters));
        break;
      }
      default:
        break;
    }

    StoredBytes out = {0xAB};  // bytes already there stay
    if (event->appendWireFormFromStored(stored, out)) {
      ++spliced;
      EXPECT_EQ(StoredBytes(out.begin() + 1, out.end()), wireFormOf(*event)) << "event " << i << " " << name;
    } else {
      ++madeInFull;
      EXPECT_EQ(out, StoredBytes{0xAB});
    }
  }
  EXPECT_GT(spliced, 1000);
  EXPECT_GT(madeInFull, 300);
}

// An event read back unchanged takes its stored parameters' bytes without
// comparing them, and only then: after any change to its parameters, by
// each path that changes them (the flag setters, extra and screen
// parameters, the parameters themselves, an assignment of another event),
// the bytes it gives are still the full making's. Each path is seen to
// change the parameters of some event it is tried on.
TEST_F(StoredWireFormTest, AnEventChangedAfterItsReadingNoLongerTakesItsStoredBytesUnchecked) {
  struct Path {
    const char* what;
    bool changesParameters;  // on some of the events it is tried on
    bool givesAnotherEvent;  // a copy or an assignment, which vouches for no bytes
    std::function<void(std::shared_ptr<GWLEvent>& event, const std::shared_ptr<GWLEvent>& other)> apply;
  };
  const std::vector<Path> paths = {
      {"nothing", false, false, [](auto&, const auto&) {}},
      {"the previous time", false, false,
       [](auto& event, const auto&) { event->setPreviousTimestamp(event->timestamp() - 7); }},
      {"real-time", true, false, [](auto& event, const auto&) { event->setRealtime(!event->isRealtime()); }},
      {"debug", true, false, [](auto& event, const auto&) { event->setDebug(!event->isDebug()); }},
      {"conversion", true, false, [](auto& event, const auto&) { event->setConversion(!event->isConversion()); }},
      {"extra parameters", true, false,
       [](auto& event, const auto&) {
         event->applyParameters(GWLRawParametersFromDictionary({{"extra", std::string("x")}, {"a", int64_t{3}}}),
                                false);
       }},
      {"screen parameters", true, false,
       [](auto& event, const auto&) {
         (void)event->addScreenParameters(
             GWLRawParametersFromDictionary({{"_si", int64_t{42}}, {"_sc", std::string("Main")}}));
       }},
      {"a parameter added in place", true, false,
       [](auto& event, const auto&) { event->parameters().insert_or_assign("zz", GWLValue::initWithInt64(9)); }},
      {"a parameter taken away in place", true, false,
       [](auto& event, const auto&) { event->parameters().erase("_o"); }},
      {"another event assigned", true, true, [](auto& event, const auto& other) { *event = *other; }},
      {"a copy", false, true, [](auto& event, const auto&) { event = std::make_shared<GWLEvent>(*event); }},
      {"a renamed copy", false, true,
       [](auto& event, const auto&) {
         event = GWLEvent::initWithOrigin(event->origin(), false, "renamed", event->timestamp(),
                                          event->previousTimestamp(),
                                          GWLRawParametersFromParameters(event->parameters()), event->limits());
       }},
  };
  const std::vector<GWLValueLimits> limitsTried = {GWLValueLimits{}, {100, 256, 5, 2}};
  foundation_test::RandomEvents random(4321);
  std::vector<int> changed(paths.size());
  int unchecked = 0;
  std::shared_ptr<GWLEvent> previous;
  for (int i = 0; i < 4000; ++i) {
    const GWLValueLimits& limits = random.pick(limitsTried);
    const std::string name = random.eventName();
    const double timestamp = random.timestamp();
    auto written = GWLEvent::initWithOrigin(random.origin(), random.chance(50), name, timestamp, 0,
                                            random.parameters(name, limits), limits);
    if (!written) continue;
    if (random.chance(20)) written->setRealtime(true);
    if (random.chance(20)) written->setConversion(true);
    const StoredBytes stored = storedFormOf(*written);
    auto event = readBack(stored, name, timestamp, limits);
    if (!event) continue;
    const Path& path = paths[static_cast<size_t>(i) % paths.size()];
    if (event->storedParametersSize() > 0) ++unchecked;
    const auto before = parametersOf(*event);
    const auto other = previous ? previous : event;
    previous = event;
    path.apply(event, other);
    ASSERT_NE(event, nullptr) << path.what;
    const bool parametersChanged = parametersOf(*event) != before;
    if (parametersChanged) ++changed[static_cast<size_t>(&path - paths.data())];
    if (parametersChanged || path.givesAnotherEvent) {
      EXPECT_EQ(event->storedParametersSize(), 0u) << path.what << ", event " << i;
    }
    StoredBytes out = {0xAB};  // bytes already there stay
    if (event->appendWireFormFromStored(stored, out)) {
      EXPECT_EQ(StoredBytes(out.begin() + 1, out.end()), wireFormOf(*event)) << path.what << ", event " << i;
    } else {
      EXPECT_EQ(out, StoredBytes{0xAB});
    }
  }
  EXPECT_GT(unchecked, 1500);
  for (size_t which = 0; which < paths.size(); ++which) {
    if (paths[which].changesParameters) {
      EXPECT_GT(changed[which], 20) << paths[which].what;
    }
  }
}

// An event's row holds its wire form written straight from the event: to
// the byte what the encoder gives the event's message without its name, and
// with the name what it gives the whole message. The events: the generator's
// made under several limits, changed as the write stage changes them, and
// some with typed parameters the sanitiser never saw (items that are not
// dictionaries, booleans or arrays in items), which the encoder writes with
// a report and so are made in full; besides them lengths that take two and
// three bytes, a time before 1970 and an item without entries.
TEST_F(StoredWireFormTest, RowsHoldTheEncodersBytesOfTheEventWrittenStraight) {
  const std::vector<GWLValueLimits> limitsTried = {GWLValueLimits{}, {100, 256, 5, 2}, {40, 300, 1, 0}};
  foundation_test::RandomEvents random(2024);
  std::vector<std::shared_ptr<GWLEvent>> events;
  for (int i = 0; i < 3000; ++i) {
    const GWLValueLimits& limits = random.pick(limitsTried);
    const std::string name = random.eventName();
    const double timestamp = random.timestamp();
    auto event = GWLEvent::initWithOrigin(random.origin(), random.chance(50), name, timestamp,
                                          random.chance(20) ? timestamp - 3 : 0, random.parameters(name, limits),
                                          limits);
    if (!event) continue;
    if (random.chance(20)) event->setRealtime(true);
    if (random.chance(10)) event->setConversion(true);
    if (random.chance(10)) event->setDebug(true);
    if (random.chance(15)) event->parameters() = random.typedParameters(name, limits);
    events.push_back(std::move(event));
  }
  GWLParameters sized = {{"_o", *GWLValue::initWithString("app")},
                         {"two", *GWLValue::initWithString(std::string(200, 'x'))},
                         {"three", *GWLValue::initWithString(std::string(20000, 'y'))},
                         {"items", *GWLValue::valueFromObject(platform::Object(platform::Array{
                                       platform::Object(Dictionary{}),
                                       platform::Object(Dictionary{{"item_name", std::string(300, 'z')}})}), true)}};
  auto edges = GWLEvent::initWithOrigin("app", false, "purchase", -12.5, 0, Dictionary{}, GWLValueLimits{});
  ASSERT_NE(edges, nullptr);
  edges->parameters() = sized;
  events.push_back(edges);

  int written = 0;
  int madeInFull = 0;
  for (const auto& event : events) {
    StoredBytes withName = {0xCD};  // bytes already there stay
    if (event->appendWireForm(withName, true)) {
      ++written;
      EXPECT_EQ(StoredBytes(withName.begin() + 1, withName.end()), wireFormOf(*event)) << event->name();
    } else {
      ++madeInFull;
      EXPECT_EQ(withName, StoredBytes{0xCD});
    }
    ASSERT_TRUE(database_->insertRawEvent(event, 9, false));
  }
  EXPECT_GT(written, 2000);
  EXPECT_GT(madeInFull, 30);

  size_t index = 0;
  for (size_t visited = 1; visited > 0;) {
    const std::optional<size_t> taken = database_->visitRawEventsWithMetadataFingerprint(
        9, [&](size_t, const GWLRowView& row) {
          auto data = row.value("data");
          EXPECT_TRUE(data && data->bytesValue()) << "row " << index;
          if (data && data->bytesValue()) {
            EXPECT_EQ(StoredBytes(*data->bytesValue()), storedFormOf(*events[index])) << "row " << index;
          }
          ++index;
          return true;
        });
    ASSERT_TRUE(taken);
    visited = *taken;
    if (visited > 0) {
      // Rows are numbered from 1 in the order they were written: the visited ones go.
      ASSERT_TRUE(database_->deleteRawEventsWithMaxRowID(static_cast<int64_t>(index)));
    }
  }
  EXPECT_EQ(index, events.size());
}

// Stored forms written by hand, field by field: what the codec writes is
// taken; what it would not write is made in full.
StoredBytes handJoined(std::initializer_list<StoredBytes> parts) {
  StoredBytes out;
  for (const StoredBytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
StoredBytes handVarint(uint64_t value) {
  StoredBytes out;
  NANOAppendVarint(out, value);
  return out;
}
StoredBytes handDelimited(uint8_t key, const StoredBytes& body) { return handJoined({StoredBytes{key}, handVarint(body.size()), body}); }
StoredBytes handText(const std::string& value) { return StoredBytes(value.begin(), value.end()); }
StoredBytes handName(const std::string& name) { return handDelimited(0x0A, handText(name)); }
StoredBytes handString(const std::string& name, const std::string& value) {
  return handDelimited(0x0A, handJoined({handName(name), handDelimited(0x12, handText(value))}));
}
StoredBytes handInt(const std::string& name, uint64_t value) {
  return handDelimited(0x0A, handJoined({handName(name), StoredBytes{0x18}, handVarint(value)}));
}
StoredBytes handTimestamp(uint64_t millis) { return handJoined({StoredBytes{0x18}, handVarint(millis)}); }

// Stored bytes in the codec's layout are read without the codec; bytes in
// any other layout through it. Both readings must agree: the same bytes with
// a field the codec skips after them (an undeclared tag) are read through the
// codec, and wherever the bytes read back at all, the two events are one.
// The bytes: the stored forms of random events, and those forms damaged (a
// bit flipped, a byte changed, dropped or added, a stretch repeated, the end
// cut off).
TEST_F(StoredWireFormTest, StoredBytesReadAsTheCodecReadsThem) {
  foundation_test::RandomEvents random(1234);
  const StoredBytes skipped = {0x78, 0x01};  // tag 15, a varint: no field of the event
  int read = 0;
  int damagedRead = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string name = random.eventName();
    const double timestamp = random.timestamp();
    auto written = GWLEvent::initWithOrigin(random.origin(), random.chance(50), name, timestamp,
                                            random.chance(30) ? timestamp - 2 : 0,
                                            random.parameters(name, GWLValueLimits{}), GWLValueLimits{});
    if (!written) continue;
    StoredBytes stored = storedFormOf(*written);
    const bool damaged = random.chance(70) && !stored.empty();
    if (damaged) {
      const size_t at = random.below(stored.size());
      switch (random.below(6)) {
        case 0:
          stored[at] ^= static_cast<uint8_t>(1u << random.below(8));
          break;
        case 1:
          stored[at] = static_cast<uint8_t>(random.below(256));
          break;
        case 2:
          stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 3:
          stored.insert(stored.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random.below(256)));
          break;
        case 4: {
          const size_t length = std::min<size_t>(1 + random.below(12), stored.size() - at);
          const StoredBytes stretch(stored.begin() + static_cast<std::ptrdiff_t>(at),
                                    stored.begin() + static_cast<std::ptrdiff_t>(at + length));
          stored.insert(stored.begin() + static_cast<std::ptrdiff_t>(at), stretch.begin(), stretch.end());
          break;
        }
        default:
          stored.resize(at);
          break;
      }
    }
    auto direct = readBack(stored, name, timestamp, GWLValueLimits{});
    if (!direct) continue;
    (damaged ? damagedRead : read)++;
    auto throughTheCodec = readBack(handJoined({stored, skipped}), name, timestamp, GWLValueLimits{});
    ASSERT_NE(throughTheCodec, nullptr) << "bytes " << i;
    EXPECT_EQ(wireFormOf(*direct), wireFormOf(*throughTheCodec)) << "bytes " << i;
    EXPECT_EQ(direct->origin(), throughTheCodec->origin()) << "bytes " << i;
    EXPECT_EQ(direct->previousTimestamp(), throughTheCodec->previousTimestamp()) << "bytes " << i;
  }
  EXPECT_GT(read, 3000);
  EXPECT_GT(damagedRead, 1000);

  // Bytes in the codec's layout whose reading leaves something out, keeps the
  // last of two, or refuses them: read alike, refused alike.
  const StoredBytes origin = handString("_o", "app");
  const StoredBytes time = handTimestamp(1'700'000'000'500);
  auto items = [](std::initializer_list<StoredBytes> elements) {
    StoredBytes body = handName("items");
    for (const StoredBytes& element : elements) body = handJoined({body, handDelimited(0x32, element)});
    return handDelimited(0x0A, body);
  };
  auto entry = [](const std::string& name, uint64_t value) {
    return handDelimited(0x32, handJoined({handName(name), StoredBytes{0x18}, handVarint(value)}));
  };
  const std::vector<std::pair<const char*, StoredBytes>> crafted = {
      {"an element without entries", handJoined({origin, items({{}, entry("item_id", 1)}), time})},
      {"an entry without a name", handJoined({origin, items({handJoined({entry("", 1), entry("price", 2)})}), time})},
      {"an element of entries without names", handJoined({origin, items({entry("", 1)}), time})},
      {"an entry named twice", handJoined({origin, items({handJoined({entry("a", 1), entry("a", 2)})}), time})},
      {"a parameter named twice", handJoined({origin, handInt("n", 1), handInt("n", 2), time})},
      {"parameters out of their order", handJoined({origin, handInt("b", 1), handInt("a", 2), handInt("c", 3), time})},
      {"a parameter named again after another",
       handJoined({origin, handInt("a", 1), handInt("b", 2), handInt("a", 3), time})},
      {"entries out of their order",
       handJoined({origin, items({handJoined({entry("b", 1), entry("a", 2), entry("c", 3), entry("b", 4)})}), time})},
      {"the origin twice", handJoined({handString("_o", "auto"), origin, time})},
      {"an empty text", handJoined({origin, handString("t", ""), time})},
      {"the origin as a number", handJoined({handInt("_o", 5), origin, time})},
      {"the origin as items", handJoined({origin, items({entry("a", 1)}), time})},
      {"a parameter without a name", handJoined({origin, handInt("", 1), time})},
      {"items without elements", handJoined({origin, handDelimited(0x0A, handName("items")), time})},
      {"no origin", handJoined({handInt("n", 1), time})},
  };
  for (const auto& [what, bytes] : crafted) {
    platform::Error directError;
    platform::Error codecError;
    auto direct = readBack(bytes, "purchase", 1'700'000'000.5, GWLValueLimits{}, &directError);
    auto throughTheCodec =
        readBack(handJoined({bytes, skipped}), "purchase", 1'700'000'000.5, GWLValueLimits{}, &codecError);
    ASSERT_EQ(direct == nullptr, throughTheCodec == nullptr) << what;
    EXPECT_EQ(directError, codecError) << what;
    if (direct) {
      EXPECT_EQ(wireFormOf(*direct), wireFormOf(*throughTheCodec)) << what;
    }
  }
}

TEST_F(StoredWireFormTest, StoredFormsTheCodecWouldNotWriteAreMadeInFull) {
  const double timestamp = 1'700'000'000.5;
  const StoredBytes origin = handString("_o", "app");
  const StoredBytes a = handInt("a", 5);
  const StoredBytes b = handString("b", "x");
  const StoredBytes time = handTimestamp(1'700'000'000'500);
  const StoredBytes longLength = handJoined({StoredBytes{0x0A, 0x85, 0x00}, handName("a"), StoredBytes{0x18, 0x05}});  // 5 in two bytes
  const StoredBytes twoValues =
      handDelimited(0x0A, handJoined({handName("a"), handDelimited(0x12, handText("s")), StoredBytes{0x18, 0x05}}));
  const StoredBytes unnamedEntry = handDelimited(
      0x0A, handJoined({handName("items"),
                        handDelimited(0x32, handJoined({handDelimited(0x32, StoredBytes{0x18, 0x01}),
                                                        handDelimited(0x32, handJoined({handName("item_id"),
                                                                                        handDelimited(0x12, handText("s"))}))}))}));
  const StoredBytes notText = handDelimited(
      0x0A, handJoined({handName("items"),
                        handDelimited(0x32, handDelimited(0x32, handJoined({handName("item_id"),
                                                                            handDelimited(0x12, StoredBytes{0xC3})})))}));
  auto element = [](std::initializer_list<StoredBytes> entries) {
    StoredBytes body;
    for (const StoredBytes& entry : entries) body = handJoined({body, handDelimited(0x32, entry)});
    return handDelimited(0x32, body);
  };
  auto items = [](std::initializer_list<StoredBytes> elements) {
    StoredBytes body = handName("items");
    for (const StoredBytes& one : elements) body = handJoined({body, one});
    return handDelimited(0x0A, body);
  };
  const StoredBytes entryA = handJoined({handName("a"), StoredBytes{0x18, 0x01}});
  const StoredBytes entryB = handJoined({handName("b"), handDelimited(0x12, handText("s"))});
  const StoredBytes longInteger =
      handDelimited(0x0A, handJoined({handName("a"), StoredBytes{0x18, 0x85, 0x80, 0x00}}));  // 5 in three bytes
  struct Row {
    const char* what;
    std::string name;
    StoredBytes stored;
    bool taken;
    bool unchecked = false;  // taken without comparing: what the encoder writes, read without the codec
  };
  const std::vector<Row> rows = {
      {"as the codec writes it", "level_up", handJoined({origin, a, b, time}), true, true},
      {"other times than the event's", "level_up", handJoined({origin, a, b, handTimestamp(5), StoredBytes{0x20, 0x07}}),
       true, true},
      {"items as the codec writes them", "purchase",
       handJoined({origin, items({element({entryA, entryB}), element({entryB})}), time}), true, true},
      {"the origin after another parameter", "level_up", handJoined({a, origin, b, time}), false},
      {"an integer in more bytes than it needs", "level_up", handJoined({origin, longInteger, b, time}), false},
      {"an item's entries swapped", "purchase", handJoined({origin, items({element({entryB, entryA})}), time}), false},
      {"an item entry stored twice", "purchase", handJoined({origin, items({element({entryA, entryA})}), time}),
       false},
      {"an item without entries", "purchase", handJoined({origin, items({element({}), element({entryA})}), time}),
       false},
      {"a name stored after the parameters", "level_up",
       handJoined({origin, a, b, handDelimited(0x12, handText("old")), time}), true},
      {"two parameters swapped", "level_up", handJoined({origin, b, a, time}), false},
      {"a length in two bytes", "level_up", handJoined({origin, longLength, b, time}), false},
      {"an unknown field between parameters", "level_up", handJoined({origin, a, StoredBytes{0x48, 0x01}, b, time}), false},
      {"a parameter with two values", "level_up", handJoined({origin, twoValues, time}), false},
      {"a parameter stored twice", "level_up", handJoined({origin, a, handInt("a", 6), time}), false},
      {"an item entry without a name", "purchase", handJoined({origin, unnamedEntry, time}), false},
      {"an item's text that is not UTF-8", "purchase", handJoined({origin, notText, time}), false},
  };
  for (const Row& row : rows) {
    auto event = readBack(row.stored, row.name, timestamp, GWLValueLimits{});
    ASSERT_NE(event, nullptr) << row.what;
    StoredBytes out;
    EXPECT_EQ(event->storedParametersSize() > 0, row.unchecked) << row.what;
    EXPECT_EQ(event->appendWireFormFromStored(row.stored, out), row.taken) << row.what;
    if (row.taken) {
      EXPECT_EQ(out, wireFormOf(*event)) << row.what;
    }
  }
}

}  // namespace
