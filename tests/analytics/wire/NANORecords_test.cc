// Records as the runtime keeps them: presence bits that follow every store,
// string conversions into records, decoded messages whose tree lives in one
// arena (and is decoded again in it), and lists built and read in place or
// written from their items' own encodings.
#include <gtest/gtest.h>

#include "WireTestSupport.h"
#include "analytics/wire/NANO.h"
#include "analytics/wire/WireMessages.h"
#include "platform/core/Log.h"

using wire_test::WireBytes;

namespace {

using P = GWLPBEventParam::Field;

TEST(NANORecords, ConversionsTakeStringsAndDataOnly) {
  struct Case {
    const char* what;
    std::optional<NANOValue> object;  // nullopt: none
    bool toString;                    // NANOStringToBytes, else NANODataToBytes
    bool succeeds;
    std::optional<std::string> stored;  // nullopt: nothing stored
  };
  const std::string longText = "a text longer than a slot holds inside";
  std::vector<Case> cases = {
      {"none as a string", std::nullopt, true, true, std::nullopt},
      {"a short string", NANOValue(std::string("é")), true, true, "é"},
      {"a long string", NANOValue(longText), true, true, longText},
      {"an empty string", NANOValue(std::string()), true, true, ""},
      {"a string that is not UTF-8", NANOValue(std::string("\xC3")), true, false, std::nullopt},
      {"a number as a string", NANOValue(int64_t{5}), true, false, std::nullopt},
      {"data as a string", NANOValue(NANOData{1}), true, false, std::nullopt},
      {"none as data", std::nullopt, false, true, std::nullopt},
      {"data", NANOValue(NANOData{0, 255}), false, true, std::string("\0\xFF", 2)},
      {"a string as data", NANOValue(std::string("x")), false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NANOBytes bytes;
    const NANOValue* object = c.object ? &*c.object : nullptr;
    bool succeeded = c.toString ? NANOStringToBytes(object, &bytes) : NANODataToBytes(object, &bytes);
    EXPECT_EQ(succeeded, c.succeeds);
    EXPECT_EQ(bytes.held(), c.stored.has_value());
    if (c.stored) {
      EXPECT_EQ(bytes.view(), *c.stored);
    }
    NANODeallocString(&bytes);
    EXPECT_FALSE(bytes.held());
  }
}

// Every store and reset of a record's slot keeps the record's presence bit,
// which is what the encoder walks: also stores made straight into a slot.
TEST(NANORecords, SlotStoresKeepTheRecordsPresenceBits) {
  auto param = GWLPBEventParam::initWithMessageInfo();
  NANOMessageInfo* info = param->messageInfo();
  EXPECT_EQ(info->present, uint64_t{1} << P::param_value);  // a list is always there

  NANOSetFloatField(&info->fields[P::float_value], 1.5f);
  NANOSetStringField(&info->fields[P::name], reinterpret_cast<const uint8_t*>("n"), 1);
  EXPECT_TRUE(info->has(P::float_value));
  EXPECT_TRUE(NANOHasField(param, P::name));
  EXPECT_EQ(param->protoBuffer(), WireBytes().stringField(1, "n").tag(4, 5).raw({0, 0, 0xC0, 0x3F}).bytes());

  info->fields[P::float_value].reset();
  NANOClearField(param, P::name);
  EXPECT_EQ(info->present, uint64_t{1} << P::param_value);
  EXPECT_EQ(param->protoBuffer(), std::vector<uint8_t>{});
}

// A decoded message keeps its tree in one arena. Setters take room from it:
// a string whose new value fits its buffer is rewritten in place.
TEST(NANORecords, DecodedMessagesLiveInTheirArena) {
  const std::string first = "a parameter value that does not fit a slot";
  auto param = GWLPBEventParam::initWithBuffer(WireBytes().stringField(2, first).bytes());
  ASSERT_TRUE(param);
  NANOArena* arena = param->messageInfo()->arena;
  ASSERT_TRUE(arena);
  size_t reserved = arena->reservedBytes();
  for (int i = 0; i < 1000; ++i) param->setStringValue("a shorter value, rewritten " + std::to_string(i % 10));
  EXPECT_EQ(arena->reservedBytes(), reserved);
  EXPECT_EQ(param->stringValue(), "a shorter value, rewritten 9");

  // Values of every kind set on the decoded message encode like those of a new one.
  auto nested = GWLPBEventParam::initWithMessageInfo();
  nested->setIntValue(-1);
  param->setParamValue(std::vector<std::shared_ptr<GWLPBEventParam>>{nested, nested});
  param->setName("n");
  auto built = GWLPBEventParam::initWithMessageInfo();
  built->setName("n");
  built->setStringValue("a shorter value, rewritten 9");
  built->setParamValue(std::vector<std::shared_ptr<GWLPBEventParam>>{nested, nested});
  EXPECT_EQ(param->protoBuffer(), built->protoBuffer());
  // Copies (arena) and their copies (heap lists inside) encode alike too.
  auto copy = GWLPBEventParam::initWithMessageInfo(param->messageInfo());
  EXPECT_EQ(copy->protoBuffer(), built->protoBuffer());
}

// A list built item by item in place (NANOAddMessage, then the accessors on
// the item's record) encodes as the same list set from message objects, in a
// heap message and in a decoded one's arena, past several growths; and
// NANOGetMessageRecords reads the items where they are.
TEST(NANORecords, ListsBuiltInPlaceEncodeAsListsSetFromObjects) {
  auto fill = [](NANOMessageRef param, int i) {
    NANOSetString(param, P::name, "parameter number " + std::to_string(i));
    if (i % 3 == 0) NANOSetDouble(param, P::double_value, i * 0.5);
    if (i % 3 == 1) NANOSetInt64(param, P::int_value, -i);
    if (i % 3 == 2) {
      NANOMessageInfo* item = NANOAddMessage(param, P::param_value);
      NANOSetString(NANOAddMessage(item, P::param_value), P::string_value, "an item's text value");
    }
  };
  auto fromObjects = GWLPBEvent::initWithMessageInfo();
  std::vector<std::shared_ptr<GWLPBEventParam>> params;
  for (int i = 0; i < 37; ++i) {
    auto param = GWLPBEventParam::initWithMessageInfo();
    fill(param, i);
    params.push_back(param);
  }
  fromObjects->setParams(params);
  fromObjects->setName("e");

  auto onHeap = GWLPBEvent::initWithMessageInfo();
  auto inArena = GWLPBEvent::initWithBuffer(WireBytes().stringField(2, "e").bytes());
  ASSERT_TRUE(inArena && inArena->messageInfo()->arena);
  onHeap->setName("e");
  for (const auto& event : {onHeap, inArena}) {
    for (int i = 0; i < 37; ++i) fill(NANOAddMessage(event, GWLPBEvent::Field::params), i);
    EXPECT_EQ(event->protoBuffer(), fromObjects->protoBuffer());
    auto records = NANOGetMessageRecords(event, GWLPBEvent::Field::params);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 37u);
    EXPECT_EQ(NANOGetString((*records)[36], P::name), "parameter number 36");
    EXPECT_EQ(NANOGetInt64((*records)[4], P::int_value), -4);
  }
  // The list written from its items' own encodings: an event holding only
  // the list encodes to exactly that.
  auto onlyParams = GWLPBEvent::initWithMessageInfo();
  onlyParams->setParams(params);
  std::vector<uint8_t> spliced;
  for (const auto& param : params) {
    ASSERT_TRUE(NANOAppendEncodedMessageItem(GWLPBEvent::type(), GWLPBEvent::Field::params, *param->protoBuffer(),
                                             spliced));
  }
  EXPECT_EQ(spliced, onlyParams->protoBuffer());
  EXPECT_FALSE(NANOAppendEncodedMessageItem(GWLPBEvent::type(), GWLPBEvent::Field::name, {}, spliced));
  EXPECT_EQ(spliced, onlyParams->protoBuffer()) << "nothing appended for a field that is not a list of messages";
  // Items spliced into a message whose other fields come before and after
  // the list in tag order: the bytes of the message holding them.
  auto holding = GWLPBMeasurementBundle::initWithMessageInfo();
  auto without = GWLPBMeasurementBundle::initWithMessageInfo();
  for (const auto& made : {holding, without}) {
    made->setProtocolVersion(1);
    made->setAppId("1:app");
    made->setEndTimestamp(-5);
  }
  std::vector<uint8_t> events;
  std::vector<std::shared_ptr<GWLPBEvent>> listed;
  for (const char* name : {"first", "second"}) {
    auto event = GWLPBEvent::initWithMessageInfo();
    event->setName(name);
    event->setParams(params);
    listed.push_back(event);
    ASSERT_TRUE(NANOAppendEncodedMessageItem(GWLPBMeasurementBundle::type(), GWLPBMeasurementBundle::Field::events,
                                             *event->protoBuffer(), events));
  }
  holding->setEvents(listed);
  EXPECT_EQ(NANOEncodeWithEncodedItems(*without, GWLPBMeasurementBundle::Field::events, events),
            holding->protoBuffer());
  EXPECT_FALSE(NANOEncodeWithEncodedItems(*without, GWLPBMeasurementBundle::Field::app_id, events))
      << "not a list of messages";
  EXPECT_EQ(NANOAddMessage(onHeap, GWLPBEvent::Field::name), nullptr) << "not a list of messages";
  EXPECT_FALSE(NANOGetMessageRecords(onHeap, GWLPBEvent::Field::timestamp));
  // A record in place is no value for a message field: the field keeps its value.
  auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
  auto campaign = GWLPBAdCampaignInfo::initWithMessageInfo();
  campaign->setHbraid("kept");
  bundle->setAdCampaignInfo(*campaign);
  auto other = GWLPBAdCampaignInfo::initWithMessageInfo();
  NANOSetMessage(bundle, GWLPBMeasurementBundle::Field::ad_campaign_info, other->messageInfo());
  EXPECT_EQ(bundle->adCampaignInfo()->hbraid(), "kept");
}

// A message decoded again in its own memory reads as one decoded anew, takes
// no more memory for rows that fit it, and decodes again after a refusal.
TEST(NANORecords, MessagesDecodedAgainReuseTheirMemory) {
  auto row = [](int i) {
    return WireBytes()
        .messageField(1, WireBytes().stringField(1, "_o").stringField(2, "app"))
        .messageField(1, WireBytes().stringField(1, "n").varintField(3, static_cast<uint64_t>(i)))
        .varintField(3, 1767610740000 + static_cast<uint64_t>(i))
        .bytes();
  };
  auto reused = GWLPBEvent::initWithBuffer(row(0));
  ASSERT_TRUE(reused);
  size_t reserved = 0;
  for (int i = 1; i < 50; ++i) {
    ASSERT_TRUE(reused->decodeReusingMemory(row(i)));
    EXPECT_EQ(reused->protoBuffer(), GWLPBEvent::initWithBuffer(row(i))->protoBuffer());
    if (i == 2) reserved = reused->messageInfo()->arena->reservedBytes();
  }
  EXPECT_EQ(reused->messageInfo()->arena->reservedBytes(), reserved);
  EXPECT_FALSE(reused->decodeReusingMemory(std::vector<uint8_t>{0x0a, 0x05, 0x01}));
  ASSERT_TRUE(reused->decodeReusingMemory(row(7)));
  EXPECT_EQ(reused->protoBuffer(), row(7));
  EXPECT_FALSE(GWLPBEvent::initWithMessageInfo()->decodeReusingMemory(row(1))) << "a message without an arena";
}

// Lists that arrive interleaved are gathered per list, in wire order.
TEST(NANORecords, InterleavedListsKeepTheirOrder) {
  auto event = [](const std::string& name) { return WireBytes().stringField(2, name); };
  auto attribute = [](const std::string& name) { return WireBytes().stringField(2, name); };
  std::vector<uint8_t> wire = WireBytes()
                                  .messageField(2, event("a"))
                                  .messageField(3, attribute("x"))
                                  .messageField(2, event("b"))
                                  .varintField(45, 7)
                                  .messageField(3, attribute("y"))
                                  .messageField(2, event("c"))
                                  .varintField(45, 8)
                                  .bytes();
  auto bundle = GWLPBMeasurementBundle::initWithBuffer(wire);
  ASSERT_TRUE(bundle);
  std::vector<std::string> events, attributes;
  for (const auto& e : bundle->events()) events.push_back(e->name().value_or("?"));
  for (const auto& a : bundle->userAttributes()) attributes.push_back(a->name().value_or("?"));
  EXPECT_EQ(events, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(attributes, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(bundle->experimentIds(), (std::vector<uint32_t>{7, 8}));
}

// Bytes the encoder wrote are its canonical form, and only those: they split
// into the events' run and the rest, which give the same bytes back; bytes
// that decode but would encode otherwise are not canonical, and are decoded
// whole by their readers.
TEST(NANORecords, OnlyTheEncodersOwnBytesAreCarriedOnUndecoded) {
  auto param = GWLPBEventParam::initWithMessageInfo();
  param->setName("value");
  param->setIntValue(-7);
  auto bundle = GWLPBMeasurementBundle::initWithMessageInfo();
  bundle->setProtocolVersion(1);
  bundle->setTimeZoneOffsetMinutes(-300);  // a negative int32: ten bytes on the wire
  bundle->setAppId("1:app");
  bundle->setEndTimestamp(5);
  bundle->setRetryCount(2);
  auto campaign = GWLPBAdCampaignInfo::initWithMessageInfo();
  campaign->setHbraid("kept");
  bundle->setAdCampaignInfo(*campaign);
  std::vector<std::shared_ptr<GWLPBEvent>> events;
  for (const char* name : {"_f", "purchase", ""}) {
    auto event = GWLPBEvent::initWithMessageInfo();
    event->setName(name);
    event->setTimestamp(9);
    event->setParams(std::vector{param, param});
    events.push_back(event);
  }
  auto withoutEvents = GWLPBMeasurementBundle::initWithMessageInfo();
  withoutEvents->setAppId("1:app");
  auto withEvents = GWLPBMeasurementBundle::initWithMessageInfo();
  withEvents->setEvents(events);

  bundle->setEvents(events);
  for (const auto& message : {bundle, withoutEvents, withEvents}) {
    const std::vector<uint8_t> encoded = *message->protoBuffer();
    ASSERT_TRUE(NANOIsCanonicalEncoding(GWLPBMeasurementBundle::type(), encoded));
    std::vector<uint8_t> items;
    auto rest = NANODecodeKeepingItemsEncoded<GWLPBMeasurementBundle>(encoded, GWLPBMeasurementBundle::Field::events,
                                                                      &items);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->eventsCount(), 0u);
    EXPECT_EQ(rest->appId(), message->appId());
    EXPECT_EQ(items.size(), encoded.size() - rest->protoBuffer()->size());
    EXPECT_EQ(NANOEncodeWithEncodedItems(*rest, GWLPBMeasurementBundle::Field::events, items), encoded);
    // The events' names read where they lie.
    std::vector<std::string> names;
    NANOAnyEncodedItem(items, [&](std::span<const uint8_t> event) {
      names.emplace_back(NANOEncodedStringField(GWLPBEvent::type(), event, GWLPBEvent::Field::name).value_or("-"));
      return false;
    });
    EXPECT_EQ(names.size(), message->eventsCount());
    if (!names.empty()) {
      EXPECT_EQ(names, (std::vector<std::string>{"_f", "purchase", ""}));
    }
  }
  EXPECT_FALSE(NANOEncodedStringField(GWLPBEvent::type(), *events[0]->protoBuffer(), GWLPBEvent::Field::timestamp))
      << "not a string field";

  const std::vector<uint8_t> event = *events[1]->protoBuffer();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> notCanonical = {
      {"fields out of tag order", WireBytes().varintField(6, 5).stringField(14, "a").varintField(1, 1).bytes()},
      {"a field the message does not declare", WireBytes().stringField(14, "a").varintField(1999, 1).bytes()},
      {"a singular field twice", WireBytes().stringField(14, "a").stringField(14, "b").bytes()},
      {"an event with a field it does not declare",
       WireBytes().bytesField(2, WireBytes().raw(event).varintField(1999, 3).bytes()).bytes()},
      {"an event's parameter with its fields out of order",
       WireBytes().bytesField(2, WireBytes().bytesField(1, WireBytes().varintField(3, 1).stringField(1, "n").bytes())
                                     .bytes())
           .bytes()},
      {"events on either side of another field",
       WireBytes().bytesField(2, event).varintField(6, 5).bytesField(2, event).bytes()},
  };
  for (const Case& c : notCanonical) {
    SCOPED_TRACE(c.what);
    auto decoded = GWLPBMeasurementBundle::initWithBuffer(c.bytes);
    ASSERT_TRUE(decoded) << "decodes, and is read whole";
    EXPECT_NE(decoded->protoBuffer(), c.bytes);
    EXPECT_FALSE(NANOIsCanonicalEncoding(GWLPBMeasurementBundle::type(), c.bytes));
    std::vector<uint8_t> items;
    EXPECT_FALSE(
        NANODecodeKeepingItemsEncoded<GWLPBMeasurementBundle>(c.bytes, GWLPBMeasurementBundle::Field::events, &items));
  }
  std::vector<uint8_t> items;
  EXPECT_FALSE(NANODecodeKeepingItemsEncoded<GWLPBMeasurementBundle>(*bundle->protoBuffer(),
                                                                     GWLPBMeasurementBundle::Field::app_id, &items))
      << "not a list of messages";
}

}  // namespace
