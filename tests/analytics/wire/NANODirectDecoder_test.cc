// The direct decoder reads well-formed input into the same record as nanopb,
// and leaves everything else to nanopb: a message decodes, fails and reports
// exactly as it does with the nanopb decoder alone.
#include "analytics/wire/NANODirectDecoder.h"

#include <gtest/gtest.h>

#include "NANORecordComparison.h"
#include "WireTestSupport.h"
#include "analytics/wire/NANO.h"
#include "analytics/wire/WireMessages.h"
#include "platform/core/Log.h"

using wire_test::sameRecord;
using wire_test::nestedParam;
using wire_test::WireBytes;

namespace {

// Each case goes three ways: the direct decoder into a fresh record, nanopb alone with its log
// captured, and the message type's own decode through initWithBuffer. The last must succeed or
// fail exactly when nanopb does and log the same lines. When the direct decoder takes a case, its
// record must equal nanopb's.
TEST(NANODirectDecoder, DecodesAsNanopbDoesAndLeavesTheRestToIt) {
  struct Case {
    const char* what;
    const NANOMessageType* type;
    std::vector<uint8_t> bytes;
    // The expected result of NANODecodeDirect. False means it declines the input, which nanopb may
    // still accept (a bool of 2) or reject (a truncated value).
    bool direct;  // whether the direct decoder takes it
  };
  const NANOMessageType* param = &GWLPBEventParam::type();
  const NANOMessageType* config = &GWLPBMeasurementConfig::type();
  const NANOMessageType* filter = &GWLPBFilter::type();
  const NANOMessageType* flag = &GWLPBFlag::type();
  // The 32 set bits in field 1 fit the unsigned enum, so this filter is taken directly. The case
  // with 1 << 32 in the same field is declined.
  WireBytes stringFilter = WireBytes().varintField(1, 0xFFFFFFFF).stringField(2, "x").varintField(3, 1);
  std::vector<Case> cases = {
      {"nothing", config, {}, true},
      {"every scalar kind, lists, unknown tags of every wire type", config,
       WireBytes()
           .varintField(1, uint64_t{1} << 63)
           .stringField(2, "app")
           .varintField(3, static_cast<uint64_t>(int64_t{-5}))  // sign-extended to ten bytes
           .varintField(8, 1)
           .varintField(20, 7)
           .varintField(20, (uint64_t{1} << 40) | 3)  // a list item is carried whole
           .varintField(12, 5)
           .tag(13, 1).raw({1, 2, 3, 4, 5, 6, 7, 8})
           .stringField(19, "unknown")
           .tag(100, 5).raw({1, 2, 3, 4})
           .bytes(),
       true},
      {"float, double and nested lists", param,
       WireBytes()
           .stringField(1, "n")
           .tag(4, 5).raw({0x01, 0x00, 0xC0, 0x7F})  // a NaN with a payload
           .tag(5, 1).raw({1, 2, 3, 4, 5, 6, 7, 0xFF})
           .messageField(6, WireBytes().stringField(2, "a"))
           .messageField(6, WireBytes().messageField(6, WireBytes()))
           .bytes(),
       true},
      {"sub-messages, present and empty, and a repeated string", filter,
       WireBytes().messageField(1, stringFilter).messageField(2, WireBytes()).stringField(4, "a").stringField(4, "b")
           .bytes(),
       true},
      {"a bool above 1", flag, WireBytes().varintField(5, 2).bytes(), false},
      {"an int32 beyond 32 bits", config, WireBytes().varintField(3, uint64_t{1} << 40).bytes(), false},
      {"an unsigned enum beyond 32 bits", filter,
       WireBytes().messageField(1, WireBytes().varintField(1, uint64_t{1} << 32)).bytes(), false},
      {"a varint longer than its shortest form", flag, WireBytes().tag(2, 0).raw({0x81, 0x00}).bytes(), false},
      {"a key longer than its shortest form", flag, WireBytes().raw({0x90, 0x00, 0x05}).bytes(), false},
      {"packed and unpacked list items", config,
       WireBytes()
           .varintField(20, 1)
           .bytesField(20, WireBytes().varint(2).varint(uint64_t{1} << 63).varint(3).bytes())
           .varintField(20, 4)
           .bytesField(20, WireBytes().varint(5).bytes())
           .bytes(),
       true},
      {"interleaved lists", &GWLPBMeasurementBundle::type(),
       WireBytes()
           .messageField(2, WireBytes().stringField(2, "a"))
           .messageField(3, WireBytes().stringField(2, "x"))
           .varintField(45, 7)
           .messageField(2, WireBytes().messageField(1, WireBytes().stringField(1, "p")))
           .stringField(64, "r")
           .messageField(3, WireBytes())
           .bytes(),
       true},
      {"an empty packed run", config, WireBytes().bytesField(20, {}).bytes(), false},
      {"a packed run that ends inside a value", config, WireBytes().bytesField(20, {0x01, 0x80}).bytes(), false},
      {"a sub-message that occurs twice", filter,
       WireBytes().messageField(1, WireBytes().stringField(2, "a")).messageField(1, WireBytes().varintField(3, 1))
           .bytes(),
       false},
      {"a string sent as a varint", flag, WireBytes().varintField(1, 7).bytes(), false},
      {"a scalar sent as a string", flag, WireBytes().stringField(2, "7").bytes(), false},
      {"an unknown group", flag, WireBytes().tag(9, 3).tag(9, 4).bytes(), false},
      {"a truncated value", flag, WireBytes().tag(4, 1).raw({1, 2}).bytes(), false},
      {"a length past the end", param, WireBytes().tag(6, 2).varint(5).raw({0x0A}).bytes(), false},
      {"a broken list element", param, WireBytes().messageField(6, WireBytes().tag(3, 0)).bytes(), false},
      {"nesting at the cap", param, nestedParam(100), true},
      {"nesting beyond the cap", param, nestedParam(101), false},
      {"a string over the limit", flag, WireBytes().bytesField(1, std::vector<uint8_t>(NANOMaxDecodedBytes + 1)).bytes(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NANOMessageType& type = *c.type;
    // The record comes from newMessageInfo with no arena. The direct result is checked even when
    // it declines, but only a taken case has its record compared below.
    auto direct = type.newMessageInfo();
    EXPECT_EQ(NANODecodeDirect(type, c.bytes.data(), c.bytes.size(), direct.get()), c.direct);

    auto nanopb = type.newMessageInfo();
    // Capture starts just before nanopb's decode, so nanopbLines holds only what that decode
    // logged.
    platform::log::ScopedCapture nanopbLog;
    bool nanopbOK = NANODecodeNanopb(type, c.bytes.data(), c.bytes.size(), nanopb.get());
    std::vector<std::string> nanopbLines = nanopbLog.sink().lines();

    // A separate capture isolates initWithBuffer's lines. Equality with nanopbLines shows that a
    // declined direct attempt adds no line of its own to what the fallback logs.
    platform::log::ScopedCapture messageLog;
    auto message = NANOMessageBase::initWithBuffer(type, c.bytes);
    EXPECT_EQ(message != nullptr, nanopbOK);
    EXPECT_EQ(messageLog.sink().lines(), nanopbLines);
    // A case the direct decoder takes must also be accepted by nanopb. The ASSERT ends the case
    // otherwise, since comparing against a failed decode's record would mean nothing.
    if (c.direct) {
      ASSERT_TRUE(nanopbOK);
      EXPECT_TRUE(sameRecord(*direct, *nanopb));
    }
    // Whichever decoder produced it, the message's record must match nanopb's field for field.
    if (message) {
      EXPECT_TRUE(sameRecord(*message->messageInfo(), *nanopb));
    }
  }
}

// A record that is not fresh goes to nanopb, which keeps what it already holds.
TEST(NANODirectDecoder, OnlyFreshRecordsAreDecodedDirectly) {
  // A record straight from newMessageInfo counts as fresh.
  auto record = GWLPBFlag::type().newMessageInfo();
  EXPECT_TRUE(NANOIsFreshRecord(GWLPBFlag::type(), *record));
  // Writing name through NANOSetStringField is enough to make the record not fresh.
  NANOSetStringField(&record->fields[GWLPBFlag::Field::name], reinterpret_cast<const uint8_t*>("old"), 3);
  EXPECT_FALSE(NANOIsFreshRecord(GWLPBFlag::type(), *record));
  std::vector<uint8_t> wire = WireBytes().stringField(1, "new").varintField(2, 4).bytes();
  // The wire carries "new" for name and 4 for int_value. Afterwards name still reads "old" while
  // int_value holds 4, so the decode merged into the existing record instead of rebuilding it.
  ASSERT_TRUE(GWLPBFlag::type().decode(wire.data(), wire.size(), record.get()));
  const NANOBytes* name = record->fields[GWLPBFlag::Field::name].bytes();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->view(), "old");
  EXPECT_EQ(*record->fields[GWLPBFlag::Field::int_value].cell(), 4u);

  // NANOResetRecord returns a record to the fresh state, clearing the string set above.
  NANOResetRecord(GWLPBFlag::type(), record.get());
  EXPECT_TRUE(NANOIsFreshRecord(GWLPBFlag::type(), *record));
  auto lists = GWLPBMeasurementConfig::type().newMessageInfo();
  // Only the list's count is set, with no item written. That alone makes the configuration not
  // fresh, so freshness looks at list counts as well as scalar and string fields.
  lists->fields[GWLPBMeasurementConfig::Field::experiment_ids].array()->count = 1;
  EXPECT_FALSE(NANOIsFreshRecord(GWLPBMeasurementConfig::type(), *lists));
  // Reset also clears the list count, and the record reads as fresh again.
  NANOResetRecord(GWLPBMeasurementConfig::type(), lists.get());
  EXPECT_TRUE(NANOIsFreshRecord(GWLPBMeasurementConfig::type(), *lists));
}

}  // namespace
