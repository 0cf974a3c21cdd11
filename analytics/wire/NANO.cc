/*
 * Provides index-based accessors over NANO message records. Every getter and setter first calls
 * access(), which checks initialisation, index range, repeated-or-singular label and type flags,
 * then works on the field's NANOSlot. Array accessors convert between NANOValue variants and slots
 * through objectToValue and valueToObject. A second group works on encoded bytes directly: it
 * appends encoded repeated-message items, splices them back in by tag, splits them out while
 * decoding, and scans for a string field. The nanopb callbacks for repeated fields run in two
 * passes, counting items while the header is unallocated and then filling the preallocated items
 * through nextItem.
 */
#include "analytics/wire/NANO.h"

#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "analytics/wire/NANODirectDecoder.h"
#include "analytics/wire/NANOEncoder.h"
#include "analytics/wire/NANOLog.h"
#include "platform/text/Utf8.h"

using nano_log::print;
using nano_log::systemLog;

namespace {

// What an accessor accepts.
enum class Label { Singular, Repeated, Any };

// Found once by access(): the message object (null when the reference carries only a record), its
// record, the field's type description, and the field's slot inside the record.
struct Access {
  NANOMessageBase* object = nullptr;
  NANOMessageInfo* info = nullptr;
  const NANOFieldType* field = nullptr;
  NANOSlot* slot = nullptr;
};

// Falls back to "(null)" so the log formats never receive a null pointer for %s.
const char* messageName(const NANOMessageInfo* info) { return info && info->name ? info->name : "(null)"; }

// Steps shared by every accessor: an initialised message, an index within its
// fields, and (unless `typeMask` is 0) a field of the accessor's types.
std::optional<Access> access(NANOMessageRef message, int32_t index, const char* operation, Label label,
                             NANOFieldFlags typeMask, const char* typeText) {
  NANOMessageBase* object = message.get();
  NANOMessageInfo* info = message.info();
  // A record without fields or without a type description counts as uninitialised. HasField logs
  // the object's message ID when there is an object; the other operations log only their own name.
  if (!info || info->fields.empty() || !info->type) {
    if (std::strcmp(operation, "HasField") == 0) {
      systemLog("ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. Message name %s",
                object ? object->messageID() : messageName(info));
    } else {
      systemLog("ProtocolBuffer message hasn't been initialized. %s can't be performed", operation);
    }
    return std::nullopt;
  }
  const NANOFieldType* field = info->type->field(index);
  // Both the type lookup and the record's field count must accept the index; a negative index
  // turns into a huge size_t here and so fails the count check.
  if (!field || static_cast<size_t>(index) >= info->fields.size()) {
    systemLog("<Nano/Failure> Field index is out of range. Message: %s, field ID: %d", messageName(info), index);
    return std::nullopt;
  }
  NANOFieldFlags flags = info->flags[index];
  // Label::Any accepts every field, Singular needs the Repeated flag clear, and Repeated needs it
  // set. A typeMask of 0 skips the type test, as HasField, ClearField, GetArray and SetArray do.
  bool labelOK = label == Label::Any || (label == Label::Singular && !(flags & NANOFieldFlag::Repeated)) ||
                 (label == Label::Repeated && (flags & NANOFieldFlag::Repeated));
  if (!labelOK || (typeMask && !(flags & typeMask))) {
    systemLog("<Nano/Failure> Field type isn't %s. Message: %s, field ID: %d", typeText, messageName(info), index);
    return std::nullopt;
  }
  return Access{object, info, field, &info->fields[static_cast<size_t>(index)]};
}

// Saturating conversion of a double to int64 (NaN gives 0).
int64_t saturate(double value) {
  // The bounds are ±2^63, which are exact doubles; values at or past them cannot be represented by
  // the cast, so they clamp. Example: 1e19 gives INT64_MAX, -1e19 gives INT64_MIN, and 3.9
  // truncates to 3.
  if (std::isnan(value)) return 0;
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

// The 64-bit integer pattern of a number, or nullopt for a non-number.
std::optional<uint64_t> integerBits(const NANOValue& value) {
  // Signed kinds are sign-extended first, so int32 -1 gives 0xFFFFFFFFFFFFFFFF. Floating kinds
  // saturate and truncate toward zero, so 2.7f gives 2. Strings, data and messages give nullopt.
  if (auto* v = std::get_if<bool>(&value)) return *v ? 1 : 0;
  if (auto* v = std::get_if<int32_t>(&value)) return static_cast<uint64_t>(static_cast<int64_t>(*v));
  if (auto* v = std::get_if<uint32_t>(&value)) return *v;
  if (auto* v = std::get_if<int64_t>(&value)) return static_cast<uint64_t>(*v);
  if (auto* v = std::get_if<uint64_t>(&value)) return *v;
  if (auto* v = std::get_if<float>(&value)) return static_cast<uint64_t>(saturate(*v));
  if (auto* v = std::get_if<double>(&value)) return static_cast<uint64_t>(saturate(*v));
  return std::nullopt;
}

// Unsigned kinds convert directly, so a large uint64 stays positive. Bool, int32 and int64 go
// through integerBits and are read back as signed, so int32 -5 gives -5.0.
std::optional<double> floatingValue(const NANOValue& value) {
  if (auto* v = std::get_if<float>(&value)) return *v;
  if (auto* v = std::get_if<double>(&value)) return *v;
  if (auto* v = std::get_if<uint64_t>(&value)) return static_cast<double>(*v);
  if (auto* v = std::get_if<uint32_t>(&value)) return static_cast<double>(*v);
  if (auto bits = integerBits(value)) return static_cast<double>(static_cast<int64_t>(*bits));
  return std::nullopt;
}

// The class name of a value, for diagnostics.
std::string kindName(const NANOValue& value) {
  // The cases must follow the alternative order of NANOValue; any index after 8 is read as the
  // message pointer.
  switch (value.index()) {
    case 0: return "bool";
    case 1: return "int32_t";
    case 2: return "uint32_t";
    case 3: return "int64_t";
    case 4: return "uint64_t";
    case 5: return "float";
    case 6: return "double";
    case 7: return "std::string";
    case 8: return "NANOData";
    default: {
      auto& message = std::get<std::shared_ptr<NANOMessageBase>>(value);
      return message ? message->messageType().className : "(null)";
    }
  }
}

// A deep copy of `value`'s record in `arena` (null: the heap), made by the
// value's own init and copy functions: the copy goes where the record it
// replaces came from. Null when the copy fails.
NANOMessageInfo* copyInto(const NANOMessageBase& value, NANOArena* arena) {
  NANOMessageInfo* record = nullptr;
  // With an arena, the record is allocated and initialised there first, so the copy function fills
  // it in place. Without one, record stays null and the copy function receives its address to
  // allocate.
  if (arena) {
    record = NANOAllocateRecord(value.messageType(), arena);
    if (!value.initMessageInfoFn()(record)) return nullptr;
  }
  // On a failed copy, whatever record points to by then is freed.
  if (!value.copyMessageInfoFn()(&record, value.messageInfo())) {
    NANOFreeRecord(record);
    return nullptr;
  }
  return record;
}

// Converts one element for NANOSetArray into the empty item `item`, taking
// its pieces from `arena` (null: the heap); logs and fails on an element of
// the wrong kind.
bool objectToValue(const NANOValue& value, NANOFieldFlags flags, const NANOFieldType& field, NANOSlot* item,
                   NANOArena* arena) {
  using namespace NANOFieldFlag;
  // Logs the expected kind beside the actual kind name, then returns false so each branch can
  // simply return its result.
  auto refuse = [&](const char* kind) {
    systemLog("<ERROR> Invalid object type. %s fields expect NSNumber. Type: %s", kind, kindName(value).c_str());
    return false;
  };
  // The first matching flag in this order decides the conversion. Int32, UInt32 and Enum all keep
  // only the low 32 bits, so int64 -1 stores 0xFFFFFFFF.
  if (flags & Bool) {
    auto bits = integerBits(value);
    if (!bits) return refuse("Boolean");
    NANOSetBoolField(item, *bits != 0);
  } else if (flags & (Int32 | UInt32)) {
    auto bits = integerBits(value);
    if (!bits) return refuse("Int32");
    NANOSetUInt32Field(item, static_cast<uint32_t>(*bits));
  } else if (flags & Enum) {
    auto bits = integerBits(value);
    if (!bits) return refuse("Enum");
    NANOSetUInt32Field(item, static_cast<uint32_t>(*bits));
  } else if (flags & Class64) {
    auto bits = integerBits(value);
    if (!bits) return refuse("Int64");
    NANOSetUInt64Field(item, *bits);
  } else if (flags & Float) {
    // Goes through double and is then narrowed, so integers are accepted too: int32 3 stores 3.0f.
    auto number = floatingValue(value);
    if (!number) return refuse("Float");
    NANOSetFloatField(item, static_cast<float>(*number));
  } else if (flags & Double) {
    auto number = floatingValue(value);
    if (!number) return refuse("Double");
    NANOSetDoubleField(item, *number);
  } else if (flags & String) {
    // NANOStringToBytes fails both for a non-string and for a string with invalid UTF-8; the log
    // tells these two cases apart.
    if (!NANOStringToBytes(&value, item, arena)) {
      auto* text = std::get_if<std::string>(&value);
      systemLog("<ERROR> Invalid object type. String fields expect NSString. Type: %s",
                text ? "std::string (invalid UTF-8)" : kindName(value).c_str());
      return false;
    }
  } else if (flags & Bytes) {
    if (!NANODataToBytes(&value, item, arena)) {
      systemLog("<ERROR> Invalid object type. Bytes fields expect NSData. Type: %s", kindName(value).c_str());
      return false;
    }
  } else if (flags & Message) {
    // The value must be a non-null message with a record, of exactly the field's message type
    // (types compare by address). A deep copy is stored so the item owns its own record.
    auto* message = std::get_if<std::shared_ptr<NANOMessageBase>>(&value);
    if (!message || !*message || !(*message)->messageInfo()) {
      systemLog("<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: %s",
                kindName(value).c_str());
      return false;
    }
    if (&(*message)->messageType() != field.message) {
      systemLog("<ERROR> Invalid object type. Message fields expect %s. Type: %s",
                field.message ? field.message->className : "(null)", kindName(value).c_str());
      return false;
    }
    NANOMessageInfo* copy = copyInto(**message, arena);
    if (!copy) return false;
    item->putPointer(NANOSlotKind::Message, copy);
  } else {
    systemLog("<ERROR> Unable to convert ObjC object to byte data. Unknown type. %d", static_cast<int>(flags));
    return false;
  }
  return true;
}

// Converts one item for NANOGetArray; nullopt skips it.
std::optional<NANOValue> valueToObject(const NANOSlot& item, NANOFieldFlags flags, const NANOMessageType* elementClass) {
  using namespace NANOFieldFlag;
  // An empty slot is logged and skipped, so GetArray can return fewer values than the field has
  // items.
  if (item.empty()) {
    systemLog("<ERROR> Unable to convert NULL data to an ObjC object");
    return std::nullopt;
  }
  const uint64_t* cell = item.cell();
  // Scalars live in a 64-bit cell, and each kind reads its own width. A cell of 0xFFFFFFFF reads
  // as -1 in an Int32 field and 4294967295 in a UInt32 field; Bool looks only at the low byte, and
  // Float bit-casts the low 32 bits.
  if (flags & (Bool | Class32 | Class64 | Float | Double)) {
    if (!cell) return std::nullopt;
    if (flags & Bool) return NANOValue(static_cast<bool>(*cell & 0xFF));
    if (flags & (Int32 | Enum)) return NANOValue(static_cast<int32_t>(static_cast<uint32_t>(*cell)));
    if (flags & UInt32) return NANOValue(static_cast<uint32_t>(*cell));
    if (flags & Int64) return NANOValue(static_cast<int64_t>(*cell));
    if (flags & UInt64) return NANOValue(*cell);
    if (flags & Float) return NANOValue(std::bit_cast<float>(static_cast<uint32_t>(*cell)));
    return NANOValue(std::bit_cast<double>(*cell));
  }
  if (flags & (String | Bytes)) {
    const NANOBytes* bytes = item.bytes();
    if (!bytes) return std::nullopt;
    if (flags & Bytes) return NANOValue(NANOData(bytes->span().begin(), bytes->span().end()));
    // Text that is not valid UTF-8 is skipped rather than returned.
    std::string text(bytes->view());
    if (!platform::utf8::isValid(text)) return std::nullopt;
    return NANOValue(std::move(text));
  }
  if (flags & Message) {
    if (!elementClass) {
      systemLog("<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: %s", "(null)");
      return std::nullopt;
    }
    // Wraps the item's record in an object of the caller's element class.
    auto object = NANOMessageBase::initWithMessageInfo(*elementClass, item.message());
    if (!object) return std::nullopt;
    return NANOValue(std::move(object));
  }
  systemLog("<ERROR> Unable to convert byte data to an ObjC object. Unknown type. %d", static_cast<int>(flags));
  return std::nullopt;
}

}  // namespace

// Repeated fields always report present; singular fields are present when their slot is non-empty.
bool NANOHasField(NANOMessageRef message, int32_t index) {
  auto target = access(message, index, "HasField", Label::Any, 0, "");
  if (!target) return false;
  if (target->info->flags[index] & NANOFieldFlag::Repeated) return true;
  return !target->slot->empty();
}

// Clearing goes to the type's per-field dealloc function, the same one the setters call for a null
// value.
void NANOClearField(NANOMessageRef message, int32_t index) {
  auto target = access(message, index, "ClearField", Label::Any, 0, "");
  if (!target) return;
  target->info->type->deallocMessageFieldFn(target->info, index);
}

// An unset slot, which has no cell, reads as false; only the low byte of the cell counts.
bool NANOGetBool(NANOMessageRef message, int32_t index) {
  auto target = access(message, index, "GetBool", Label::Singular, NANOFieldFlag::Bool, "a scalar BOOL");
  if (!target) return false;
  const uint64_t* cell = target->slot->cell();
  return cell && (*cell & 0xFF) != 0;
}

// Stores 1 or 0 through the 32-bit setter.
void NANOSetBool(NANOMessageRef message, int32_t index, bool value) {
  auto target = access(message, index, "SetBool", Label::Singular, NANOFieldFlag::Bool, "a scalar BOOL");
  if (target) NANOSetUInt32Field(target->slot, value ? 1 : 0);
}

// Accepts any field flagged Class32. The low 32 bits are read as signed, so a stored 4294967295
// reads as -1, and an unset field reads as 0.
int32_t NANOGetInt32(NANOMessageRef message, int32_t index) {
  auto target = access(message, index, "GetInt32", Label::Singular, NANOFieldFlag::Class32, "a scalar INT32");
  if (!target) return 0;
  const uint64_t* cell = target->slot->cell();
  return cell ? static_cast<int32_t>(static_cast<uint32_t>(*cell)) : 0;
}

// Stores the two's-complement bits, so -1 is kept as 0xFFFFFFFF.
void NANOSetInt32(NANOMessageRef message, int32_t index, int32_t value) {
  auto target = access(message, index, "SetInt32", Label::Singular, NANOFieldFlag::Class32, "a scalar INT32");
  if (target) NANOSetUInt32Field(target->slot, static_cast<uint32_t>(value));
}

// An unset field reads as 0; all 64 bits of the cell are reinterpreted as signed.
int64_t NANOGetInt64(NANOMessageRef message, int32_t index) {
  auto target = access(message, index, "GetInt64", Label::Singular, NANOFieldFlag::Class64, "a scalar INT64");
  if (!target) return 0;
  const uint64_t* cell = target->slot->cell();
  return cell ? static_cast<int64_t>(*cell) : 0;
}

void NANOSetInt64(NANOMessageRef message, int32_t index, int64_t value) {
  auto target = access(message, index, "SetInt64", Label::Singular, NANOFieldFlag::Class64, "a scalar INT64");
  if (target) NANOSetUInt64Field(target->slot, static_cast<uint64_t>(value));
}

// The cell holds the double's bit pattern, as NANOSetDoubleField writes it; an unset field reads
// as 0.0.
double NANOGetDouble(NANOMessageRef message, int32_t index) {
  auto target = access(message, index, "GetDouble", Label::Singular, NANOFieldFlag::Double, "a scalar DOUBLE");
  if (!target) return 0.0;
  const uint64_t* cell = target->slot->cell();
  return cell ? std::bit_cast<double>(*cell) : 0.0;
}

void NANOSetDouble(NANOMessageRef message, int32_t index, double value) {
  auto target = access(message, index, "SetDouble", Label::Singular, NANOFieldFlag::Double, "a scalar DOUBLE");
  if (target) NANOSetDoubleField(target->slot, value);
}

// Gives nullopt for an unset field and also for stored bytes that are not valid UTF-8.
std::optional<std::string> NANOGetString(NANOMessageRef message, int32_t index) {
  auto target = access(message, index, "GetString", Label::Singular, NANOFieldFlag::String, "a scalar STRING");
  if (!target) return std::nullopt;
  const NANOBytes* bytes = target->slot->bytes();
  if (!bytes) return std::nullopt;
  std::string text(bytes->view());
  if (!platform::utf8::isValid(text)) return std::nullopt;
  return text;
}

// nullopt clears the field; invalid UTF-8 is logged and leaves the old value in place.
void NANOSetString(NANOMessageRef message, int32_t index, std::optional<std::string_view> value) {
  auto target = access(message, index, "SetString", Label::Singular, NANOFieldFlag::String, "a scalar STRING");
  if (!target) return;
  if (!value) {
    target->info->type->deallocMessageFieldFn(target->info, index);
    return;
  }
  if (!platform::utf8::isValid(*value)) {
    systemLog("<ERROR> Invalid string value. String fields expect UTF-8 text. Message: %s, field ID: %d",
              messageName(target->info), index);
    return;
  }
  // The bytes are taken from the message's own arena, or from the heap when it has none.
  NANOStringToBytes(*value, target->slot, target->info->arena);
  target->slot->updatePresence();
}

// Copies the stored bytes out; nullopt means the field is unset.
std::optional<NANOData> NANOGetBytes(NANOMessageRef message, int32_t index) {
  auto target = access(message, index, "GetBytes", Label::Singular, NANOFieldFlag::Bytes, "a scalar BYTES");
  if (!target) return std::nullopt;
  const NANOBytes* bytes = target->slot->bytes();
  if (!bytes) return std::nullopt;
  return NANOData(bytes->span().begin(), bytes->span().end());
}

// nullopt clears the field; any byte content is accepted, unlike strings.
void NANOSetBytes(NANOMessageRef message, int32_t index, std::optional<std::span<const uint8_t>> value) {
  auto target = access(message, index, "SetBytes", Label::Singular, NANOFieldFlag::Bytes, "a scalar BYTES");
  if (!target) return;
  if (!value) {
    target->info->type->deallocMessageFieldFn(target->info, index);
    return;
  }
  NANODataToBytes(*value, target->slot, target->info->arena);
  target->slot->updatePresence();
}

// An unset field gives null before the class is checked. Otherwise the stored record is wrapped in
// the given class, which the caller must supply.
std::shared_ptr<NANOMessageBase> NANOGetMessage(NANOMessageRef message, int32_t index,
                                                const NANOMessageType* messageClass) {
  auto target = access(message, index, "GetMessage", Label::Singular, NANOFieldFlag::Message, "a scalar MESSAGE");
  if (!target) return nullptr;
  const NANOMessageInfo* record = target->slot->message();
  if (!record) return nullptr;
  if (!messageClass) {
    systemLog("<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: %s", "(null)");
    return nullptr;
  }
  return NANOMessageBase::initWithMessageInfo(*messageClass, record);
}

void NANOSetMessage(NANOMessageRef message, int32_t index, NANOMessageRef value) {
  auto target = access(message, index, "SetMessage", Label::Singular, NANOFieldFlag::Message, "a scalar MESSAGE");
  if (!target) return;
  NANOMessageBase* object = value.get();
  // A reference that carries a record but no object is refused and the field is kept; a reference
  // with neither clears the field.
  if (!object && value.info()) {
    systemLog("<Nano/Failure> A record in place is no message value. Message: %s, field ID: %d",
              messageName(target->info), index);
    return;
  }
  if (!object) {
    target->info->type->deallocMessageFieldFn(target->info, index);
    return;
  }
  const NANOMessageType* expected = target->field->message;
  // The value's type must be the field's declared message type by address, and the value needs a
  // record to copy from.
  if (&object->messageType() != expected || !object->messageInfo()) {
    systemLog("<Nano/Failure> Message class doesn't match the field. Message: %s, field ID: %d, class: %s",
              messageName(target->info), index, object->messageType().className);
    return;
  }
  // Copy first, then replace: the old value stays when the copy fails, and a
  // value that shares memory with the old one is copied before it is freed.
  NANOMessageInfo* copy = copyInto(*object, target->info->arena);
  if (!copy) return;
  target->slot->setMessage(copy);
}

// Items that cannot be converted are skipped, so the result can be shorter than the field's count.
// An allocated field with no items gives an empty vector, not nullopt.
std::optional<std::vector<NANOValue>> NANOGetArray(NANOMessageRef message, int32_t index,
                                                   const NANOMessageType* elementClass) {
  auto target = access(message, index, "GetArray", Label::Repeated, 0, "REPEATED");
  if (!target) return std::nullopt;
  const NANOArray* header = target->slot->array();
  if (!header) {
    systemLog("<ERROR> Repeated field should have been allocated");
    return std::nullopt;
  }
  std::vector<NANOValue> result;
  NANOFieldFlags flags = target->info->flags[index];
  std::span<NANOSlot> items = header->itemSpan();
  result.reserve(items.size());
  for (const NANOSlot& item : items) {
    if (auto value = valueToObject(item, flags, elementClass)) result.push_back(std::move(*value));
  }
  return result;
}

// Returns the records themselves, still owned by the message, not copies; empty items are logged
// and skipped.
std::optional<std::vector<NANOMessageInfo*>> NANOGetMessageRecords(NANOMessageRef message, int32_t index) {
  auto target =
      access(message, index, "GetMessageRecords", Label::Repeated, NANOFieldFlag::Message, "a repeated MESSAGE");
  if (!target) return std::nullopt;
  const NANOArray* header = target->slot->array();
  if (!header) {
    systemLog("<ERROR> Repeated field should have been allocated");
    return std::nullopt;
  }
  std::vector<NANOMessageInfo*> records;
  std::span<NANOSlot> items = header->itemSpan();
  records.reserve(items.size());
  for (const NANOSlot& item : items) {
    if (item.empty()) {
      systemLog("<ERROR> Unable to convert NULL data to an ObjC object");
      continue;
    }
    if (NANOMessageInfo* record = item.message()) records.push_back(record);
  }
  return records;
}

// Appends one length-delimited field: the field's precomputed key bytes, a varint of the payload
// length, then the payload. Example: a 5-byte payload under a 1-byte key adds 1 + 1 + 5 = 7 bytes.
bool NANOAppendEncodedMessageItem(const NANOMessageType& type, int32_t index, std::span<const uint8_t> encoded,
                                  std::vector<uint8_t>& out) {
  const NANOFieldType* field = type.field(index);
  if (!field || !(field->flags & NANOFieldFlag::Repeated) || !(field->flags & NANOFieldFlag::Message)) {
    systemLog("<Nano/Failure> Field type isn't a repeated MESSAGE. Message: %s, field ID: %d", type.name, index);
    return false;
  }
  // wirePosition maps the field index to its entry in wireOrder, which holds the encoded key.
  const NANOWireField& wire = type.wireOrder[type.wirePosition[index]];
  const size_t start = out.size();
  // Grows the vector once to the exact total, then writes the three parts in place.
  out.resize(start + wire.keySize + NANOEncoder::varintSize(encoded.size()) + encoded.size());
  uint8_t* at = std::copy_n(wire.keyBytes, wire.keySize, out.data() + start);
  at = NANOEncoder::putVarint(at, encoded.size());
  std::copy(encoded.begin(), encoded.end(), at);
  return true;
}

namespace {

// The offset in `encoded`, a message's encoding, where its fields of tags
// above `tag` begin (its end when there are none); nullopt when a field
// cannot be walked.
std::optional<size_t> offsetAfterTag(std::span<const uint8_t> encoded, uint32_t tag) {
  // Example: for fields with tags 1, 3, 5 and tag 3, the walk returns the offset where the tag-5
  // field starts. This keeps tag order only when the encoding lists fields in ascending tag order.
  const uint8_t* p = encoded.data();
  const uint8_t* end = p + encoded.size();
  while (p != end) {
    const uint8_t* fieldStart = p;
    uint32_t key = 0;
    std::span<const uint8_t> value;
    if (!NANOReadField(p, end, &key, &value)) return std::nullopt;
    if ((key >> 3) > tag) return static_cast<size_t>(fieldStart - encoded.data());
  }
  return encoded.size();
}

}  // namespace

// Encodes the message, then inserts already-keyed items (such as those
// NANOAppendEncodedMessageItem builds) before the first field with a higher tag than this field's
// tag. The items are never decoded.
std::optional<std::vector<uint8_t>> NANOEncodeWithEncodedItems(const NANOMessageBase& message, int32_t index,
                                                               std::span<const uint8_t> encodedItems) {
  const NANOMessageType& type = message.messageType();
  const NANOFieldType* field = type.field(index);
  if (!field || !(field->flags & NANOFieldFlag::Repeated) || !(field->flags & NANOFieldFlag::Message)) {
    systemLog("<Nano/Failure> Field type isn't a repeated MESSAGE. Message: %s, field ID: %d", type.name, index);
    return std::nullopt;
  }
  auto encoded = message.protoBuffer();
  if (!encoded) return std::nullopt;
  auto at = offsetAfterTag(*encoded, field->tag);
  if (!at) return std::nullopt;
  encoded->insert(encoded->begin() + static_cast<std::ptrdiff_t>(*at), encodedItems.begin(), encodedItems.end());
  return encoded;
}

// NANOFindCanonicalItems gives the range [begin, end) that holds the field's items. The message is
// decoded from the bytes around that range, and only after that succeeds is the range copied into
// items. Example: 100 bytes with items at 40..70 decode from 70 bytes and leave 30 in items.
std::shared_ptr<NANOMessageBase> NANODecodeKeepingItemsEncoded(const NANOMessageType& type,
                                                               std::span<const uint8_t> encoded, int32_t index,
                                                               std::vector<uint8_t>* items) {
  size_t begin = 0;
  size_t end = 0;
  if (!items || !NANOFindCanonicalItems(type, encoded, index, &begin, &end)) return nullptr;
  std::vector<uint8_t> rest;
  rest.reserve(encoded.size() - (end - begin));
  rest.insert(rest.end(), encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(begin));
  rest.insert(rest.end(), encoded.begin() + static_cast<std::ptrdiff_t>(end), encoded.end());
  auto message = NANOMessageBase::initWithBuffer(type, std::span<const uint8_t>(rest));
  if (!message) return nullptr;
  items->assign(encoded.begin() + static_cast<std::ptrdiff_t>(begin),
                encoded.begin() + static_cast<std::ptrdiff_t>(end));
  return message;
}

// Each field must be length-delimited (wire type 2); otherwise the walk stops with false, as it
// does for malformed input. The walk stops with true at the first payload for which visit returns
// true.
bool NANOAnyEncodedItem(std::span<const uint8_t> items, const std::function<bool(std::span<const uint8_t>)>& visit) {
  const uint8_t* p = items.data();
  const uint8_t* end = p + items.size();
  while (p != end) {
    uint32_t key = 0;
    std::span<const uint8_t> item;
    if (!NANOReadField(p, end, &key, &item) || (key & 7) != 2) return false;
    if (visit(item)) return true;
  }
  return false;
}

// Only singular string or bytes fields qualify. The result is a view into encoded and is valid
// only as long as that buffer.
std::optional<std::string_view> NANOEncodedStringField(const NANOMessageType& type, std::span<const uint8_t> encoded,
                                                       int32_t index) {
  const NANOFieldType* field = type.field(index);
  if (!field || !(field->flags & NANOFieldFlag::Singular) ||
      !(field->flags & (NANOFieldFlag::String | NANOFieldFlag::Bytes))) {
    return std::nullopt;
  }
  const uint8_t* p = encoded.data();
  const uint8_t* end = p + encoded.size();
  while (p != end) {
    uint32_t key = 0;
    std::span<const uint8_t> value;
    if (!NANOReadField(p, end, &key, &value)) return std::nullopt;
    // Fields come in ascending tag order: past the tag, the field is absent.
    if ((key >> 3) > field->tag) return std::nullopt;
    if ((key >> 3) == field->tag) {
      // A matching tag with any wire type other than length-delimited gives nullopt.
      if ((key & 7) != 2) return std::nullopt;
      return std::string_view(reinterpret_cast<const char*>(value.data()), value.size());
    }
  }
  return std::nullopt;
}

// Gives an empty span for an index the type does not know.
std::span<const uint8_t> NANOFieldKey(const NANOMessageType& type, int32_t index) {
  if (!type.field(index)) return {};
  const NANOWireField& wire = type.wireOrder[type.wirePosition[index]];
  return {wire.keyBytes, wire.keySize};
}

size_t NANOVarintSize(uint64_t value) { return NANOEncoder::varintSize(value); }

uint8_t* NANOPutVarint(uint8_t* out, uint64_t value) { return NANOEncoder::putVarint(out, value); }

void NANOAppendVarint(std::vector<uint8_t>& out, uint64_t value) {
  // Ten bytes hold the longest 64-bit varint: 7 bits per byte, and 64/7 rounds up to 10.
  uint8_t bytes[10];
  const uint8_t* end = NANOEncoder::putVarint(bytes, value);
  out.insert(out.end(), static_cast<const uint8_t*>(bytes), end);
}

NANOMessageInfo* NANOAddMessage(NANOMessageRef message, int32_t index) {
  auto target = access(message, index, "AddMessage", Label::Repeated, NANOFieldFlag::Message, "a repeated MESSAGE");
  if (!target) return nullptr;
  NANOArray* header = target->slot->array();
  const NANOMessageType* element = target->field->message;
  if (!header || !element) {
    systemLog("<ERROR> Repeated field should have been allocated");
    return nullptr;
  }
  NANOArena* arena = target->info->arena;
  // Growth happens only when full. Example: capacity 0 or 3 becomes 4, 4 becomes 8, 8 becomes 16.
  if (header->count >= header->capacity) {
    // Room for twice as many: the items move over (an arena keeps the old array).
    const uint32_t capacity = header->capacity < 4 ? 4 : header->capacity * 2;
    NANOSlot* items = NANONewItems(capacity, arena);
    // Each old item is moved into the new storage before the header points at it.
    for (uint32_t i = 0; i < header->count; ++i) items[i].takeValue(header->items[i]);
    if (!header->arena) ::operator delete(header->items);
    header->items = items;
    header->capacity = capacity;
    header->allocated = true;
  }
  // On an init failure the record is freed and nothing is appended, although any growth above
  // stays.
  NANOMessageInfo* record = NANOAllocateRecord(*element, arena);
  if (!element->initMessageInfo(record)) {
    NANOFreeRecord(record);
    return nullptr;
  }
  // The record stays owned by the array; the caller fills it in through the returned pointer.
  header->items[header->count++].putPointer(NANOSlotKind::Message, record);
  return record;
}

void NANOSetArray(NANOMessageRef message, int32_t index, const std::optional<std::vector<NANOValue>>& values) {
  auto target = access(message, index, "SetArray", Label::Repeated, 0, "REPEATED");
  if (!target) return;
  NANOArray* header = target->slot->array();
  if (!header) {
    systemLog("<ERROR> Repeated field should have been allocated");
    return;
  }
  NANODeallocMessageFieldFn dealloc = target->info->type->deallocMessageFieldFn;
  // nullopt, an empty list, or more than 2^32-1 values all clear the field.
  if (!values || values->empty() || values->size() > std::numeric_limits<uint32_t>::max()) {
    dealloc(target->info, index);
    return;
  }
  // The new items are built in full, in a list of their own, before they
  // replace the old ones.
  NANOArena* arena = target->info->arena;
  NANOArray built;
  built.arena = arena;
  built.count = built.capacity = static_cast<uint32_t>(values->size());
  built.items = NANONewItems(built.count, arena);
  NANOFieldFlags flags = target->info->flags[index];
  for (size_t i = 0; i < values->size(); ++i) {
    // Any element that fails conversion discards the partly built list and clears the field, so a
    // failed set leaves the field empty rather than unchanged.
    if (!objectToValue((*values)[i], flags, *target->field, &built.items[i], arena)) {
      NANOEmptyArray(&built);
      dealloc(target->info, index);
      return;
    }
  }
  // The old items are emptied, then the header takes the built list. filled, the counter nextItem
  // advances, starts again at 0.
  NANOEmptyArray(header);
  header->items = built.items;
  header->count = built.count;
  header->capacity = built.capacity;
  header->filled = 0;
  header->allocated = true;
}

// Each scalar setter stores the value's bits in the slot's 64-bit cell; a null slot is only
// logged.
void NANOSetBoolField(NANOSlot* slot, bool value) {
  if (!slot) {
    print("<ERROR> Unable to set bool. Destination pointer is NULL");
    return;
  }
  slot->setCell(value ? 1u : 0u);
}

void NANOSetUInt32Field(NANOSlot* slot, uint32_t value) {
  if (!slot) {
    print("<ERROR> Unable to set uint32. Destination pointer is NULL");
    return;
  }
  slot->setCell(value);
}

void NANOSetUInt64Field(NANOSlot* slot, uint64_t value) {
  if (!slot) {
    print("<ERROR> Unable to set uint64. Destination pointer is NULL");
    return;
  }
  slot->setCell(value);
}

void NANOSetFloatField(NANOSlot* slot, float value) {
  if (!slot) {
    print("<ERROR> Unable to set float. Destination pointer is NULL");
    return;
  }
  // Stores the float's 32-bit pattern, which valueToObject reads back from the low 32 bits.
  slot->setCell(std::bit_cast<uint32_t>(value));
}

void NANOSetDoubleField(NANOSlot* slot, double value) {
  if (!slot) {
    print("<ERROR> Unable to set double. Destination pointer is NULL");
    return;
  }
  slot->setCell(std::bit_cast<uint64_t>(value));
}

// Bytes fields reuse this setter, since both kinds are stored the same way.
void NANOSetStringField(NANOSlot* slot, const uint8_t* bytes, size_t length) {
  if (!slot) {
    print("<ERROR> Unable to set string. Destination array is NULL");
    return;
  }
  slot->setBytes(bytes, length);
}

void NANOSetBytesField(NANOSlot* slot, const uint8_t* bytes, size_t length) { NANOSetStringField(slot, bytes, length); }

void NANOInitArray(NANOArray* header) {
  if (!header) {
    print("<ERROR> Unable to initialize the array. Array pointer is NULL");
    return;
  }
  NANOEmptyArray(header);
}

void NANODeallocString(NANOBytes* value) {
  if (!value) {
    print("<ERROR> Unable to dealloc string field. String struct is NULL");
    return;
  }
  value->release();
}

// A null object counts as success and leaves bytes untouched; any non-string kind fails.
bool NANOStringToBytes(const NANOValue* object, NANOBytes* bytes, NANOArena* arena) {
  if (!object) return true;
  const auto* text = std::get_if<std::string>(object);
  return text && bytes && NANOStringToBytes(std::string_view(*text), bytes, arena);
}

bool NANOStringToBytes(std::string_view text, NANOBytes* bytes, NANOArena* arena) {
  // Invalid UTF-8 fails before anything is assigned, so bytes keep their old content.
  if (!bytes || !platform::utf8::isValid(text)) return false;
  bytes->assign(reinterpret_cast<const uint8_t*>(text.data()), text.size(), arena);
  return true;
}

// A null object counts as success; any kind other than NANOData fails.
bool NANODataToBytes(const NANOValue* object, NANOBytes* bytes, NANOArena* arena) {
  if (!object) return true;
  const auto* data = std::get_if<NANOData>(object);
  return data && bytes && NANODataToBytes(std::span<const uint8_t>(*data), bytes, arena);
}

bool NANODataToBytes(std::span<const uint8_t> data, NANOBytes* bytes, NANOArena* arena) {
  if (!bytes) return false;
  bytes->assign(data.data(), data.size(), arena);
  return true;
}

namespace {
// Reads one string or bytes value of `stream` into the empty `slot`, from `arena`.
bool readBytes(pb_istream_t* stream, NANOSlot* slot, NANOArena* arena) {
  // nanopb hands string callbacks a substream limited to the field, so bytes_left is the value's
  // length. Values over NANOMaxDecodedBytes are refused before any buffer is allocated.
  size_t length = stream->bytes_left;
  if (length > NANOMaxDecodedBytes) {
    print("Unable to process proto stream. Buffer is too big. %zu > %d", length, static_cast<int>(NANOMaxDecodedBytes));
    return false;
  }
  std::vector<uint8_t> value(length);
  if (!pb_read(stream, value.data(), length)) return false;
  slot->setBytes(value.data(), length, arena);
  return true;
}

// The next item of a header in its filling pass, or null (logged) when the
// second pass meets more items than the first one counted.
NANOSlot* nextItem(NANOArray* header) {
  // Checking capacity as well as count keeps the write inside the allocated items.
  if (header->filled >= header->count || header->filled >= header->capacity) {
    print("<ERROR> Repeated field decoder failed: more items than the %u counted", header->count);
    return nullptr;
  }
  return &header->items[header->filled++];
}

bool countItem(NANOArray* header) {
  // Stops the first-pass count before it wraps past UINT32_MAX.
  if (header->count == std::numeric_limits<uint32_t>::max()) {
    print("<ERROR> Repeated field decoder failed: too many items");
    return false;
  }
  ++header->count;
  return true;
}
}  // namespace

bool NANODecodeString(pb_istream_t* stream, const pb_field_t*, void** arg) {
  if (!arg || !*arg) return false;
  auto* slot = static_cast<NANOSlot*>(*arg);
  // A first occurrence is read with no arena; a slot that already holds something other than bytes
  // fails.
  if (slot->empty()) return readBytes(stream, slot, nullptr);
  if (slot->bytes()) {
    // A field that occurs again keeps its first value.
    return pb_read(stream, nullptr, stream->bytes_left);
  }
  print("<ERROR> String decoder failed: string data is NULL");
  return false;
}

bool NANODecodeRepeatedString(pb_istream_t* stream, const pb_field_t*, void** arg) {
  if (!arg || !*arg) return false;
  auto* header = static_cast<NANOArray*>(*arg);
  // In the first pass (header not yet allocated) the value is skipped and counted. In the second
  // it fills the next preallocated item from the header's arena. Example: three strings count to
  // 3, pass two fills items 0 to 2, and a fourth item fails in nextItem.
  if (!header->allocated) {
    if (!pb_read(stream, nullptr, stream->bytes_left)) return false;
    return countItem(header);
  }
  NANOSlot* item = nextItem(header);
  return item && readBytes(stream, item, header->arena);
}

bool NANODecodeRepeatedVarint(pb_istream_t* stream, const pb_field_t*, void** arg) {
  if (!arg || !*arg) return false;
  auto* header = static_cast<NANOArray*>(*arg);
  uint64_t value = 0;
  // The varint is read in both passes so the stream advances past it; the second pass stores it as
  // raw 64 bits.
  if (!pb_decode_varint(stream, &value)) return false;
  if (!header->allocated) return countItem(header);
  NANOSlot* item = nextItem(header);
  if (!item) return false;
  NANOSetUInt64Field(item, value);
  return true;
}

bool NANOEncodeString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  if (!arg || !*arg) return false;
  const auto* value = static_cast<const NANOBytes*>(*arg);
  // A value that holds nothing fails the whole encode; the tag is written just before each value.
  if (!value->held()) return false;
  return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, value->data(), value->size());
}

bool NANOEncodeRepeatedString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  if (!arg || !*arg) return false;
  const auto* header = static_cast<const NANOArray*>(*arg);
  // Rejects a header whose count exceeds its capacity or whose items are missing; each item is
  // then written as its own tagged string.
  if (header->count > header->capacity || (header->count && !header->items)) return false;
  for (const NANOSlot& item : header->itemSpan()) {
    void* itemArg = const_cast<NANOSlot*>(&item);
    if (!NANOEncodeString(stream, field, &itemArg)) return false;
  }
  return true;
}

bool NANOEncodeRepeatedVarint(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  if (!arg || !*arg) return false;
  const auto* header = static_cast<const NANOArray*>(*arg);
  // Writes one tag per value rather than a packed block; an item without a cell fails the encode.
  if (header->count > header->capacity || (header->count && !header->items)) return false;
  for (const NANOSlot& item : header->itemSpan()) {
    const uint64_t* cell = item.cell();
    if (!cell) return false;
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_varint(stream, *cell)) return false;
  }
  return true;
}

// Encodes twice: a sizing pass measures the length, the output is sized to it, and a second pass
// writes into it. Returns the byte count, or -1 with the output left empty.
int32_t NANOEncodeToBuffer(const pb_msgdesc_t* descriptor, const void* pbStruct, std::vector<uint8_t>* output) {
  if (!output) return -1;
  output->clear();
  if (!descriptor || !pbStruct) return -1;
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  pb_encode(&sizing, descriptor, pbStruct);
  // The count is returned as int32, so larger encodings are refused.
  if (sizing.bytes_written > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
  output->assign(sizing.bytes_written, 0);
  pb_ostream_t stream = pb_ostream_from_buffer(output->data(), output->size());
  if (!pb_encode(&stream, descriptor, pbStruct)) {
    output->clear();
    return -1;
  }
  output->resize(stream.bytes_written);
  return static_cast<int32_t>(stream.bytes_written);
}
