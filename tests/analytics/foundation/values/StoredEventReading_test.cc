// An event read back from stored bytes whose parameters the making would keep
// exactly as they stand is made from the bytes themselves and decodes them
// only when its parameter map is asked for. Whatever the bytes and limits,
// that event must be the one the full making gives (the bytes read into a
// map, then the typed making): the same parameters, reports, answers to the
// flag and single-parameter questions, and wire form. The scan must let no
// event through that the full making would change or report on.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RandomEvents.h"
#include "ValuesTestSupport.h"
#include "analytics/foundation/values/GWLEvent.h"
#include "analytics/foundation/values/GWLStoredEvent.h"
#include "analytics/wire/GWLPBEvent.h"
#include "analytics/wire/GWLPBEventParam.h"
#include "analytics/wire/NANO.h"

namespace stored_event_reading_test {

using foundation_test::kDefaultLimits;
using foundation_test::RandomEvents;
using Bytes = std::vector<uint8_t>;

class StoredEventReadingTest : public foundation_test::LibraryMonitorTest {
 protected:
  // What one way of reading made of the bytes, and what it reported.
  struct Read {
    std::shared_ptr<GWLEvent> event;
    std::vector<foundation_test::Report> reports;
    bool quiet = false;
  };

  // The full making: the bytes read into a map, then the typed making.
  Read fullMaking(const Bytes& stored, const std::string& name, double timestamp, const GWLValueLimits& limits) {
    (void)reports();
    Read read;
    auto parts = GWLReadStoredEvent(stored);
    if (!parts || !parts->origin || parts->origin->empty()) return read;
    read.event = GWLEvent::initWithTypedParameters(*parts->origin, name, timestamp,
                                                   static_cast<double>(parts->previousMillis) / 1000,
                                                   parts->parameters, limits, &read.quiet);
    read.reports = reports();
    return read;
  }

  // The making from the bytes, when the scan lets them through.
  std::optional<Read> fromTheBytes(const Bytes& stored, const std::string& name, double timestamp,
                                   const GWLValueLimits& limits) {
    (void)reports();
    auto scan = GWLScanStoredEvent(stored, name, limits);
    if (!scan) {
      EXPECT_TRUE(reports().empty());
      return std::nullopt;
    }
    Read read;
    const double previous = static_cast<double>(scan->previousMillis) / 1000;
    read.event = GWLEvent::initWithStoredParameters(scan->origin, name, timestamp, previous,
                                                    std::span<const uint8_t>(stored).first(scan->parametersSize),
                                                    limits);
    read.quiet = read.event && !(timestamp < previous);
    read.reports = reports();
    return read;
  }

  // Every question a pass asks of an event, asked in the same order of both,
  // with the reports the answers give.
  void expectSameAnswers(const GWLEvent& fromBytes, const GWLEvent& full, const std::string& what) {
    (void)reports();
    const std::vector<std::string> names = {"_c", "_r", "_dbg", "_et", "_elt", "_fr", "items", "value", "_o", "zz"};
    for (const std::string& name : names) {
      const GWLValue* a = fromBytes.findParameter(name);
      auto found = full.parameters().find(name);
      const GWLValue* b = found == full.parameters().end() ? nullptr : &found->second;
      EXPECT_EQ(a == nullptr, b == nullptr) << what << " " << name;
      if (a && b) {
        EXPECT_EQ(a->description(), b->description()) << what << " " << name;
      }
    }
    EXPECT_EQ(fromBytes.isConversion(), full.isConversion()) << what;
    EXPECT_EQ(fromBytes.isDebug(), full.isDebug()) << what;
    const bool realtime = fromBytes.isRealtime();
    const auto bytesReports = reports();
    EXPECT_EQ(realtime, full.isRealtime()) << what;
    EXPECT_EQ(bytesReports, reports()) << what;
  }
};

Bytes wireOf(const GWLEvent& event) { return event.protoEvent()->protoBuffer().value_or(Bytes{}); }

// What the database stores of an event: its wire form without the name.
Bytes storedOf(const GWLEvent& event) {
  auto proto = event.protoEvent();
  NANOClearField(proto, GWLPBEvent::Field::name);
  return proto->protoBuffer().value_or(Bytes{});
}

// The parameters as text, where a NaN equals itself.
std::vector<std::pair<std::string, std::string>> described(const GWLParameters& parameters) {
  std::vector<std::pair<std::string, std::string>> made;
  for (const auto& [name, value] : parameters) made.emplace_back(name, value.description());
  return made;
}

// Stored bytes written by hand, in any order and form the encoder would not give.
class Writer {
 public:
  Writer& text(const std::string& name, const std::string& value) { return param(name, key(string_), value); }
  Writer& integer(const std::string& name, int64_t value) {
    Bytes body = key(integer_);
    putVarint(body, static_cast<uint64_t>(value));
    return param(name, body, {});
  }
  // An item array: each element a list of (name, integer) entries.
  Writer& items(const std::string& name, const std::vector<std::vector<std::pair<std::string, int64_t>>>& elements) {
    Bytes body;
    for (const auto& element : elements) {
      Bytes wrapped;
      for (const auto& [entryName, entryValue] : element) {
        Bytes entry = nameField(entryName);
        append(entry, key(integer_));
        putVarint(entry, static_cast<uint64_t>(entryValue));
        append(wrapped, key(nested_));
        putVarint(wrapped, entry.size());
        append(wrapped, entry);
      }
      append(body, key(nested_));
      putVarint(body, wrapped.size());
      append(body, wrapped);
    }
    return putParameter(name, body);
  }
  Bytes done() const { return bytes_; }

 private:
  static Bytes key(std::span<const uint8_t> key) { return Bytes(key.begin(), key.end()); }
  static void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }
  static void putVarint(Bytes& to, uint64_t value) {
    uint8_t bytes[10];
    to.insert(to.end(), bytes, NANOPutVarint(bytes, value));
  }
  // The parameter's name field and `body` (its value's fields), as one params field.
  Writer& putParameter(const std::string& name, const Bytes& body) {
    Bytes parameter = nameField(name);
    append(parameter, body);
    append(bytes_, key(params_));
    putVarint(bytes_, parameter.size());
    append(bytes_, parameter);
    return *this;
  }
  Bytes nameField(const std::string& name) const {
    Bytes field = key(name_);
    putVarint(field, name.size());
    field.insert(field.end(), name.begin(), name.end());
    return field;
  }
  Writer& param(const std::string& name, Bytes body, const std::string& text) {
    if (body == key(string_)) {
      putVarint(body, text.size());
      body.insert(body.end(), text.begin(), text.end());
    }
    return putParameter(name, body);
  }

  std::span<const uint8_t> params_ = NANOFieldKey(GWLPBEvent::type(), GWLPBEvent::Field::params);
  std::span<const uint8_t> name_ = NANOFieldKey(GWLPBEventParam::type(), GWLPBEventParam::Field::name);
  std::span<const uint8_t> string_ = NANOFieldKey(GWLPBEventParam::type(), GWLPBEventParam::Field::string_value);
  std::span<const uint8_t> integer_ = NANOFieldKey(GWLPBEventParam::type(), GWLPBEventParam::Field::int_value);
  std::span<const uint8_t> nested_ = NANOFieldKey(GWLPBEventParam::type(), GWLPBEventParam::Field::param_value);
  Bytes bytes_;
};

TEST_F(StoredEventReadingTest, AnEventMadeFromItsStoredBytesIsTheFullMakingsEvent) {
  const std::vector<GWLValueLimits> limitsTried = {kDefaultLimits, {100, 256, 5, 2}, {40, 300, 1, 0}, {1, 300, 0, 0}};
  struct Case {
    std::string what;
    Bytes stored;
    std::string name;
    double timestamp;
    GWLValueLimits limits;
  };
  std::vector<Case> cases;
  // Hand-picked bytes the encoder would not write, or that the making changes.
  const std::string longText(300, 'x');
  const std::vector<std::pair<std::string, Bytes>> odd = {
      {"names out of order", Writer().text("_o", "app").integer("b", 1).integer("a", 2).done()},
      {"a name repeated", Writer().text("_o", "app").integer("a", 1).integer("a", 2).done()},
      {"no origin", Writer().integer("a", 1).done()},
      {"an empty origin", Writer().text("_o", "").integer("a", 1).done()},
      {"an origin that is a number", Writer().integer("_o", 3).done()},
      {"an empty name", Writer().integer("", 1).text("_o", "app").done()},
      {"a conversion", Writer().integer("_c", 1).text("_o", "app").text("currency", "EUR").done()},
      {"a conversion of another value", Writer().integer("_c", 2).text("_o", "app").done()},
      {"real-time as text", Writer().text("_o", "app").text("_r", "1").done()},
      {"real-time and debug", Writer().integer("_dbg", 1).text("_o", "app").integer("_r", 1).done()},
      {"a long text", Writer().text("_o", "app").text("t", longText).done()},
      {"a long error value", Writer().text("_ev", longText).text("_o", "app").done()},
      {"an error value cut and marked", Writer().text("_ev", std::string(100, 'e') + "...").text("_o", "app").done()},
      {"a first open's _elt", Writer().integer("_elt", 1234).text("_o", "auto").done()},
      {"items", Writer().items("items", {{{"a", 1}, {"b", 2}}, {{"c", 3}}}).text("_o", "app").done()},
      {"items out of order", Writer().items("items", {{{"b", 1}, {"a", 2}}}).text("_o", "app").done()},
      {"an item repeated entry", Writer().items("items", {{{"a", 1}, {"a", 2}}}).text("_o", "app").done()},
      {"an empty item", Writer().items("items", {{}, {{"a", 1}}}).text("_o", "app").done()},
      {"an item entry without a name", Writer().items("items", {{{"", 1}}}).text("_o", "app").done()},
      {"too many public names",
       Writer().integer("a", 1).integer("b", 1).integer("c", 1).text("_o", "app").done()},
      {"an invalid name", Writer().integer("has space", 1).text("_o", "app").done()},
  };
  for (const auto& [what, stored] : odd) {
    for (const char* name : {"level_up", "_custom", "in_app_purchase", "ad_impression", "_f", "purchase"}) {
      for (const GWLValueLimits& limits : limitsTried) cases.push_back({what, stored, name, 1'700'000'000, limits});
    }
  }
  // Random events as the write path stores them, and parameters it would never have let through; the time
  // before the previous one now and then.
  RandomEvents random(20261214);
  for (int i = 0; i < 4000; ++i) {
    const GWLValueLimits& storedUnder = random.pick(limitsTried);
    const std::string name = random.eventName();
    const double timestamp = random.timestamp();
    auto written = GWLEvent::initWithOrigin(random.origin(), random.chance(50), name, timestamp,
                                            random.chance(20) ? timestamp + (random.chance(30) ? 3 : -3) : 0,
                                            random.parameters(name, storedUnder), storedUnder);
    if (!written) continue;
    if (random.chance(20)) written->setRealtime(true);
    if (random.chance(10)) written->setConversion(true);
    if (random.chance(5)) written->setDebug(true);
    if (random.chance(15)) {
      GWLParameters any = random.typedParameters(name, storedUnder);
      any.insert_or_assign("_o", *GWLValue::initWithString(written->origin()));
      written->parameters() = std::move(any);
    }
    cases.push_back({"random " + std::to_string(i), storedOf(*written), name, timestamp,
                     random.chance(60) ? storedUnder : random.pick(limitsTried)});
  }

  int fromBytes = 0;
  int inFull = 0;
  for (const Case& c : cases) {
    const std::string what = c.what + " as " + c.name;
    const Read full = fullMaking(c.stored, c.name, c.timestamp, c.limits);
    const auto read = fromTheBytes(c.stored, c.name, c.timestamp, c.limits);
    if (!read) {
      ++inFull;
      continue;
    }
    ++fromBytes;
    // Let through only what the full making reads from the bytes and keeps as it is.
    ASSERT_TRUE(full.event) << what;
    EXPECT_EQ(read->reports, full.reports) << what;
    EXPECT_EQ(read->quiet, full.quiet) << what;
    auto parts = GWLReadStoredEvent(c.stored);
    ASSERT_TRUE(parts) << what;
    GWLParameters asStored = parts->parameters;
    asStored.insert_or_assign("_o", *GWLValue::initWithString(*parts->origin));
    EXPECT_EQ(described(full.event->parameters()), described(asStored)) << what;
    EXPECT_EQ(read->event->storedParametersSize(), parts->encodedParametersSize) << what;

    // Its answers before its map is made, then its map, then its wire forms.
    expectSameAnswers(*read->event, *full.event, what);
    EXPECT_EQ(described(read->event->parameters()), described(full.event->parameters())) << what;
    expectSameAnswers(*read->event, *full.event, what + " (decoded)");
    EXPECT_EQ(wireOf(*read->event), wireOf(*full.event)) << what;
    Bytes spliced;
    ASSERT_TRUE(read->event->appendWireFormFromStored(c.stored, spliced)) << what;
    EXPECT_EQ(spliced, wireOf(*full.event)) << what;
    // From the bytes the event holds, after the bytes it was read from are gone.
    Bytes held = {0xAA};
    Bytes storedCopy = c.stored;
    auto ownBytes = GWLEvent::initWithStoredParameters(
        read->event->origin(), c.name, c.timestamp, read->event->previousTimestamp(),
        std::span<const uint8_t>(storedCopy).first(parts->encodedParametersSize), c.limits);
    storedCopy.assign(storedCopy.size(), 0);
    ASSERT_TRUE(ownBytes && ownBytes->holdsStoredParameters()) << what;
    ASSERT_TRUE(ownBytes->appendWireFormFromHeldBytes(held)) << what;
    EXPECT_EQ(Bytes(held.begin() + 1, held.end()), wireOf(*full.event)) << what;
    // The event made in full holds no bytes, even when told the length of its parameters' encoding.
    if (parts->encodedParametersSize > 0) full.event->setStoredParametersSize(parts->encodedParametersSize);
    EXPECT_FALSE(full.event->holdsStoredParameters()) << what;
    Bytes none = {0xAA};
    EXPECT_FALSE(full.event->appendWireFormFromHeldBytes(none)) << what;
    EXPECT_EQ(none, Bytes{0xAA}) << what;
  }
  // Both ways are taken, the hand-picked cases among them.
  EXPECT_GT(fromBytes, 1500);
  EXPECT_GT(inFull, 1000);
}

// A decoded-later event answers from its bytes only while it holds them as
// they were: a change through any path, a copy or an assignment answers from
// the parameters as they then stand; and readers on several threads at once
// see one map.
TEST_F(StoredEventReadingTest, AnEventChangedOrCopiedAnswersFromItsParametersAsTheyStand) {
  const Bytes stored = Writer().integer("_dbg", 1).text("_o", "app").integer("_r", 1).integer("level", 3).done();
  auto make = [&] {
    auto scan = GWLScanStoredEvent(stored, "level_up", kDefaultLimits);
    EXPECT_TRUE(scan);
    return GWLEvent::initWithStoredParameters(scan->origin, "level_up", 1'700'000'000, 0,
                                              std::span<const uint8_t>(stored).first(scan->parametersSize),
                                              kDefaultLimits);
  };
  struct Change {
    const char* what;
    std::function<void(GWLEvent&)> apply;
    bool realtime;
    bool debug;
    bool hasLevel;
  };
  const std::vector<Change> changes = {
      {"nothing", [](GWLEvent&) {}, true, true, true},
      {"real-time off", [](GWLEvent& e) { e.setRealtime(false); }, false, true, true},
      {"debug off", [](GWLEvent& e) { e.setDebug(false); }, true, false, true},
      {"a parameter removed", [](GWLEvent& e) { e.parameters().erase("level"); }, true, true, false},
      {"the flags replaced", [](GWLEvent& e) { e.parameters().insert_or_assign("_r", GWLValue::initWithInt64(0)); },
       false, true, true},
      {"assigned an event without them",
       [](GWLEvent& e) {
         e = *GWLEvent::initWithOrigin("app", false, "level_up", 1'700'000'000, 0, platform::Dictionary{},
                                       kDefaultLimits);
       },
       false, false, false},
  };
  for (const Change& change : changes) {
    auto event = make();
    ASSERT_TRUE(event);
    change.apply(*event);
    const GWLEvent copy = *event;
    for (const GWLEvent* asked : {static_cast<const GWLEvent*>(event.get()), &copy}) {
      EXPECT_EQ(asked->isRealtime(), change.realtime) << change.what;
      EXPECT_EQ(asked->isDebug(), change.debug) << change.what;
      EXPECT_EQ(asked->findParameter("level") != nullptr, change.hasLevel) << change.what;
      EXPECT_EQ(asked->parameters().contains("level"), change.hasLevel) << change.what;
    }
    // A change leaves the stored bytes no longer vouched for, and the event's
    // wire form made from its parameters as they stand; a copy holds no bytes.
    const bool unchanged = std::string(change.what) == "nothing";
    if (!unchanged) {
      EXPECT_EQ(event->storedParametersSize(), 0u) << change.what;
    }
    Bytes held;
    EXPECT_EQ(event->appendWireFormFromHeldBytes(held), unchanged) << change.what;
    if (unchanged) {
      EXPECT_EQ(held, wireOf(*event)) << change.what;
    }
    EXPECT_FALSE(copy.holdsStoredParameters()) << change.what;
    EXPECT_FALSE(copy.appendWireFormFromHeldBytes(held)) << change.what;
  }

  // A copy changed leaves the event it was copied from as it was.
  auto event = make();
  GWLEvent copy = *event;
  copy.setRealtime(false);
  EXPECT_TRUE(event->isRealtime());
  EXPECT_FALSE(copy.isRealtime());

  // Many readers at once, some asking for the map and some for single parameters.
  auto shared = make();
  std::vector<std::thread> readers;
  std::vector<size_t> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&shared, &seen, i] {
      if (i % 2 == 0) (void)shared->isRealtime();
      seen[i] = std::as_const(*shared).parameters().size();
    });
  }
  for (auto& reader : readers) reader.join();
  for (size_t count : seen) EXPECT_EQ(count, 4u);
}

}  // namespace stored_event_reading_test
