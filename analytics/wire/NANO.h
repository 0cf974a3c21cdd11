// NANO — the nano message runtime: field access by index, the store
// functions and nanopb callbacks of the codec, and the exact-size encoder.
//
// Field accessors. Each takes a message object (a missing one counts as a
// message that hasn't been initialised) and a field index in declaration
// order. Every accessor checks the index against the message's fields and the
// field's flags word against the accessor's types; a mismatch logs a line and
// answers 0, false, nullopt or nothing, changing nothing. Getters return deep
// copies; setters store deep copies. Absent and zero are distinct:
//
//   NANOSetInt64(bundle, GWLPBMeasurementBundle::Field::end_timestamp, 0);
//   NANOHasField(bundle, GWLPBMeasurementBundle::Field::end_timestamp);   // true
//   NANOClearField(bundle, GWLPBMeasurementBundle::Field::end_timestamp); // absent again, reads 0
//
// Types accepted:
//   NANOGetBool / NANOSetBool          singular bool
//   NANOGetInt32 / NANOSetInt32        singular enum, int32, uint32 (the 32-bit pattern is kept: -1 reads -1)
//   NANOGetInt64 / NANOSetInt64        singular int64, uint64
//   NANOGetDouble / NANOSetDouble      singular double
//   NANOGetString / NANOSetString      singular string (UTF-8; nullopt clears; invalid UTF-8 is refused)
//   NANOGetBytes / NANOSetBytes        singular bytes (nullopt clears)
//   NANOGetMessage / NANOSetMessage    singular message of the field's own message class (nullptr clears)
//   NANOGetArray / NANOSetArray        repeated fields (a repeated field is always present)
// Float fields have no accessor: they are only decoded, copied and encoded.
//
// A repeated field is read and written as a list of NANOValue: numbers for
// integer lists (uint64 lists give uint64_t values), std::string for strings,
// NANOData for bytes, and message objects of the element class for message
// lists. NANOSetArray refuses an element of the wrong kind: it logs, and the
// field is left empty. Strings and data reach a record through
// NANOStringToBytes and NANODataToBytes; a message reaches the functions of
// its own message (clearing a field, copying a value in) through its
// initMessageInfoFn, deallocMessageFieldFn and copyMessageInfoFn.
//
// The generated classes also have typed accessors per field (NANOTyped.h),
// which run these functions with the field's index and type fixed at compile
// time.
//
// The runtime and the codec log through platform::log (subsystem "NANO") with
// the texts given next to each function, and nothing stops the process.
//
// What throws. Nothing here throws but the arena's refusal (NANOArena.h), and
// that only during a decode: an arena running under a decode's limit
// (NANOArena::runWithinLimit) throws it from an allocation past the limit,
// and it unwinds through the decoder that asked, nanopb's C decoder included,
// up to the runWithinLimit around the decode (NANOMessageBase::decodeIntoArena),
// which catches it. Of the functions here only the string callbacks
// NANODecodeString and NANODecodeRepeatedString take memory from an arena
// during a decode, so only they pass it on; the accessors, store functions
// and string conversions also take memory from a record's arena, but no
// decode calls them, and an arena without a limit never refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "analytics/wire/NANOMessageBase.h"
#include "analytics/wire/NANOMessageInfo.h"
#include "analytics/wire/NANOMessageType.h"

struct pb_istream_s;
struct pb_ostream_s;
struct pb_field_iter_s;
struct pb_msgdesc_s;

// A data value (the contents of a bytes field or item).
using NANOData = std::vector<uint8_t>;

// One item of a repeated field as the accessors hand it over.
using NANOValue = std::variant<bool, int32_t, uint32_t, int64_t, uint64_t, float, double, std::string, NANOData,
                               std::shared_ptr<NANOMessageBase>>;

// Any form in which a caller holds a message object, or a record in place
// (such as a list item NANOAddMessage made inside another message); may be null.
class NANOMessageRef {
 public:
  NANOMessageRef(std::nullptr_t) {}
  NANOMessageRef(NANOMessageBase* message) : message_(message) {}
  NANOMessageRef(NANOMessageBase& message) : message_(&message) {}
  template <class M, std::enable_if_t<std::is_base_of_v<NANOMessageBase, M>, int> = 0>
  NANOMessageRef(const std::shared_ptr<M>& message) : message_(message.get()) {}
  // A record where it is: the accessors read and write it in place, taking
  // new pieces from its own allocator.
  NANOMessageRef(NANOMessageInfo* record) : record_(record) {}
  // The object, or null for a record.
  NANOMessageBase* get() const { return message_; }
  // The record: the object's own, or the one given.
  NANOMessageInfo* info() const { return message_ ? message_->messageInfo() : record_; }

 private:
  NANOMessageBase* message_ = nullptr;
  NANOMessageInfo* record_ = nullptr;
};

bool NANOHasField(NANOMessageRef message, int32_t index);
void NANOClearField(NANOMessageRef message, int32_t index);

bool NANOGetBool(NANOMessageRef message, int32_t index);
void NANOSetBool(NANOMessageRef message, int32_t index, bool value);
int32_t NANOGetInt32(NANOMessageRef message, int32_t index);
void NANOSetInt32(NANOMessageRef message, int32_t index, int32_t value);
int64_t NANOGetInt64(NANOMessageRef message, int32_t index);
void NANOSetInt64(NANOMessageRef message, int32_t index, int64_t value);
double NANOGetDouble(NANOMessageRef message, int32_t index);
void NANOSetDouble(NANOMessageRef message, int32_t index, double value);

std::optional<std::string> NANOGetString(NANOMessageRef message, int32_t index);
void NANOSetString(NANOMessageRef message, int32_t index, std::optional<std::string_view> value);
std::optional<NANOData> NANOGetBytes(NANOMessageRef message, int32_t index);
void NANOSetBytes(NANOMessageRef message, int32_t index, std::optional<std::span<const uint8_t>> value);

// A deep copy of the sub-message, or null when it is absent or `messageClass`
// is not the field's message class.
std::shared_ptr<NANOMessageBase> NANOGetMessage(NANOMessageRef message, int32_t index,
                                                const NANOMessageType* messageClass);
template <class M>
std::shared_ptr<M> NANOGetMessage(NANOMessageRef message, int32_t index) {
  return std::static_pointer_cast<M>(NANOGetMessage(message, index, &M::type()));
}
// Stores a deep copy of `value` (null: the field becomes absent). A value of
// another message class than the field's, or a record in place rather than a
// message object, is refused with a log and the field keeps its value. The old
// value is replaced only once the copy is made.
void NANOSetMessage(NANOMessageRef message, int32_t index, NANOMessageRef value);

// The items of a repeated field, in order (an empty list when it has none);
// nullopt on failure. `elementClass` is used for message lists only.
std::optional<std::vector<NANOValue>> NANOGetArray(NANOMessageRef message, int32_t index,
                                                   const NANOMessageType* elementClass = nullptr);
template <class M>
std::optional<std::vector<std::shared_ptr<M>>> NANOGetMessageArray(NANOMessageRef message, int32_t index) {
  auto values = NANOGetArray(message, index, &M::type());
  if (!values) return std::nullopt;
  std::vector<std::shared_ptr<M>> result;
  result.reserve(values->size());
  for (auto& value : *values) {
    if (auto* item = std::get_if<std::shared_ptr<NANOMessageBase>>(&value)) {
      result.push_back(std::static_pointer_cast<M>(*item));
    }
  }
  return result;
}
// Appends a new empty item to a repeated message field and answers its
// record, made in the message's own allocator, to be filled in place through
// the accessors (NANOMessageRef takes the record): a list built item by item
// without a message object or a copy per item. Null (logged) when the field
// is not a repeated message field.
NANOMessageInfo* NANOAddMessage(NANOMessageRef message, int32_t index);
// The records of a repeated message field's items, in order, to be read in
// place through the accessors (NANOMessageRef takes a record) rather than
// copied as NANOGetArray copies them; items without a record are left out, as
// NANOGetArray leaves them out. Nullopt (logged) when the field is not a
// repeated message field.
std::optional<std::vector<NANOMessageInfo*>> NANOGetMessageRecords(NANOMessageRef message, int32_t index);
// Appends to `out` one item of the repeated message field `index` of a
// message of `type`, from that item's own encoding `encoded`: the field's key,
// the length, the bytes, as the message's encoder would write the item. A
// message's fields go out in ascending tag order, so a list built this way
// ahead of the rest of the message's encoding is that message's encoding only
// when the field has its lowest tag. False (logged), and nothing appended, when
// the field is not a repeated message field.
bool NANOAppendEncodedMessageItem(const NANOMessageType& type, int32_t index, std::span<const uint8_t> encoded,
                                  std::vector<uint8_t>& out);
// The encoding of `message` (as protoBuffer() gives it) with `encodedItems`,
// a run of items of its repeated message field `index` as
// NANOAppendEncodedMessageItem writes them, after the items the field holds:
// the encoding the message has once those items are in the field, put in
// their place among its fields (ascending tag order) without being decoded.
// Nullopt (logged) when the message does not encode or the field is not a
// repeated message field.
std::optional<std::vector<uint8_t>> NANOEncodeWithEncodedItems(const NANOMessageBase& message, int32_t index,
                                                               std::span<const uint8_t> encodedItems);
// Whether `encoded` is exactly what the encoder writes for the message of
// `type` it decodes to: fields in ascending tag order, none the message does
// not declare, each singular field once, a list's items one after another and
// unpacked, every value in the range and the shortest form the decoder takes.
// Such bytes decode, and encode again, to themselves: they may be carried on as
// they are, in place of what their decoding would give.
bool NANOIsCanonicalEncoding(const NANOMessageType& type, std::span<const uint8_t> encoded);
// The same check, also finding the run of items of the repeated message field
// `index` in `encoded` (as NANOAppendEncodedMessageItem writes them):
// [*begin, *end), an empty run where the items would be when there are none.
// False when `encoded` is not canonical or the field is not a list of messages.
bool NANOFindCanonicalItems(const NANOMessageType& type, std::span<const uint8_t> encoded, int32_t index,
                            size_t* begin, size_t* end);
// Decodes `encoded`, a canonical encoding of a message of `type`, all but the
// items of its repeated message field `index`, which go to `items` as their
// encoded run: NANOEncodeWithEncodedItems(*message, index, *items) gives
// `encoded` back. Null (nothing logged) when `encoded` is not canonical or the
// field is not a list of messages: decode it whole then.
std::shared_ptr<NANOMessageBase> NANODecodeKeepingItemsEncoded(const NANOMessageType& type,
                                                               std::span<const uint8_t> encoded, int32_t index,
                                                               std::vector<uint8_t>* items);
template <class M>
std::shared_ptr<M> NANODecodeKeepingItemsEncoded(std::span<const uint8_t> encoded, int32_t index,
                                                 std::vector<uint8_t>* items) {
  return std::static_pointer_cast<M>(NANODecodeKeepingItemsEncoded(M::type(), encoded, index, items));
}
// Visits the encoding of each item in `items`, a run as
// NANOAppendEncodedMessageItem writes them, until `visit` answers true; answers
// whether it did (false also for a run that cannot be walked).
bool NANOAnyEncodedItem(std::span<const uint8_t> items, const std::function<bool(std::span<const uint8_t>)>& visit);
// The bytes of the singular string or bytes field `index` in `encoded`, a
// canonical encoding of a message of `type`, read in place; nullopt when the
// field is absent or not a singular string or bytes field, or `encoded`
// cannot be walked up to it.
std::optional<std::string_view> NANOEncodedStringField(const NANOMessageType& type, std::span<const uint8_t> encoded,
                                                       int32_t index);
// A field's key (tag and wire type) as the encoder writes it.
std::span<const uint8_t> NANOFieldKey(const NANOMessageType& type, int32_t index);
// Varints as the encoder writes them: the size of `value`'s; `value`'s
// written at `out`, which has room for 10 bytes, answering the end of what
// was written; `value`'s appended to `out`.
size_t NANOVarintSize(uint64_t value);
uint8_t* NANOPutVarint(uint8_t* out, uint64_t value);
void NANOAppendVarint(std::vector<uint8_t>& out, uint64_t value);
// Reads a varint in its shortest form, of at most 64 bits, that ends before
// `end`, moving `p` past it; false for a truncated, overlong or overflowing one.
inline bool NANOReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t* value) {
  if (p != end && *p < 0x80) {
    *value = *p++;
    return true;
  }
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return false;
    const uint8_t byte = *p++;
    if (i == 9 && byte > 1) return false;
    result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) {
      if (byte == 0) return false;  // a longer form than needed
      *value = result;
      return true;
    }
  }
  return false;
}
// Replaces the items of a repeated field with copies of `values` (nullopt or
// empty: no items). Built in full before it replaces the old items; on the
// first element of the wrong kind it logs and leaves the field empty.
void NANOSetArray(NANOMessageRef message, int32_t index, const std::optional<std::vector<NANOValue>>& values);

// Fills `bytes` from a string object: none (a null object) succeeds and
// stores nothing; a string (std::string of well-formed UTF-8) succeeds after
// storing exactly its UTF-8 bytes; any other object fails and stores nothing.
// The bytes go inside when short, else into `arena` (null: the heap).
bool NANOStringToBytes(const NANOValue* object, NANOBytes* bytes, NANOArena* arena = nullptr);
bool NANOStringToBytes(std::string_view text, NANOBytes* bytes, NANOArena* arena = nullptr);
// Fills `bytes` from a data object (NANOData): none succeeds and stores
// nothing; data succeeds after storing a copy of its bytes; any other object fails.
bool NANODataToBytes(const NANOValue* object, NANOBytes* bytes, NANOArena* arena = nullptr);
bool NANODataToBytes(std::span<const uint8_t> data, NANOBytes* bytes, NANOArena* arena = nullptr);

// Store functions of the codec. Each takes the address of a slot or item; a
// null address prints its text and stores nothing. A record's slot takes its
// bytes from the record's allocator; a list item from the heap.
void NANOSetBoolField(NANOSlot* slot, bool value);
void NANOSetUInt32Field(NANOSlot* slot, uint32_t value);  // enum, int32, uint32 and bool values
void NANOSetUInt64Field(NANOSlot* slot, uint64_t value);  // int64 and uint64
void NANOSetFloatField(NANOSlot* slot, float value);
void NANOSetDoubleField(NANOSlot* slot, double value);
void NANOSetStringField(NANOSlot* slot, const uint8_t* bytes, size_t length);
void NANOSetBytesField(NANOSlot* slot, const uint8_t* bytes, size_t length);
// Empties a repeated field's header (its items are freed with it).
void NANOInitArray(NANOArray* header);
// Frees the bytes of a value and leaves it holding none.
void NANODeallocString(NANOBytes* value);

// nanopb callbacks. The argument of NANODecodeString is a NANOSlot, that of
// NANOEncodeString a NANOBytes, that of the repeated ones the field's NANOArray.
// NANODecodeString and NANODecodeRepeatedString store the value they read
// into the record's arena: under a decode's limit, a value past it throws the
// arena's refusal out of them (see "What throws" above).
bool NANODecodeString(pb_istream_s* stream, const pb_field_iter_s* field, void** arg);
bool NANODecodeRepeatedString(pb_istream_s* stream, const pb_field_iter_s* field, void** arg);
bool NANODecodeRepeatedVarint(pb_istream_s* stream, const pb_field_iter_s* field, void** arg);
bool NANOEncodeString(pb_ostream_s* stream, const pb_field_iter_s* field, void* const* arg);
bool NANOEncodeRepeatedString(pb_ostream_s* stream, const pb_field_iter_s* field, void* const* arg);
bool NANOEncodeRepeatedVarint(pb_ostream_s* stream, const pb_field_iter_s* field, void* const* arg);

// The largest string or bytes value accepted when decoding.
inline constexpr size_t NANOMaxDecodedBytes = 1048576;

// Encodes a filled nanopb struct into `output`, sized exactly; gives the
// number of bytes written, or -1 (and an empty `output`).
int32_t NANOEncodeToBuffer(const pb_msgdesc_s* descriptor, const void* pbStruct, std::vector<uint8_t>* output);

