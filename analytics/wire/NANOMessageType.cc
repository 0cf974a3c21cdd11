/*
 * Drives nanopb for one message type's records: it attaches a record's slots to nanopb's generated
 * struct as decode or encode callbacks, runs nanopb, and copies the struct's scalar values back
 * into the slots. A type with lists is decoded in two passes over the same bytes: the first only
 * counts each list's items, allocateArrays gives each list an item array of exactly that size, and
 * the second fills it, so decodeRepeated acts on the list's allocated flag. Elements of message
 * lists are decoded through decode again one depth level deeper, each level reusing a per-thread
 * struct, with maxDepth bounding the nesting. The outermost decode of a fresh record tries the
 * direct decoder first, and records are copied field by field along their presence bits.
 */
#include "analytics/wire/NANOMessageType.h"

#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <bit>
#include <cstring>
#include <limits>

#include "analytics/wire/NANOArena.h"
#include "analytics/wire/NANO.h"
#include "analytics/wire/NANODirectDecoder.h"
#include "analytics/wire/NANOLog.h"

using nano_log::print;

namespace {

using namespace NANOFieldFlag;

bool isRepeated(const NANOFieldType& field) { return field.flags & Repeated; }
bool isStringLike(const NANOFieldType& field) { return field.flags & (String | Bytes); }
bool isMessage(const NANOFieldType& field) { return field.flags & Message; }

// The nanopb struct is raw bytes here; dataOffset locates a field's member, which for a list or
// string field is the pb_callback_t that decoders and encoders are attached to.
pb_callback_t* callbackAt(void* pbStruct, const NANOFieldType& field) {
  return reinterpret_cast<pb_callback_t*>(static_cast<unsigned char*>(pbStruct) + field.dataOffset);
}
unsigned char* memberAt(void* pbStruct, uint32_t offset) { return static_cast<unsigned char*>(pbStruct) + offset; }
const unsigned char* memberAt(const void* pbStruct, uint32_t offset) {
  return static_cast<const unsigned char*>(pbStruct) + offset;
}

// Nesting depth of the nanopb decodes and encodes running on this thread.
thread_local uint32_t decodeDepth = 0;
// DepthGuard raises these around each nanopb decode or encode, so level 1 is the outermost call
// and each nested list element runs one level deeper.
thread_local uint32_t encodeDepth = 0;

// The nanopb structs of the decodes (or encodes) running on this thread, one
// per nesting level, kept from one use to the next: the elements of a list are
// handled one after the other at the same level, in the same storage.
thread_local std::vector<std::vector<uint64_t>> decodeStructs;
thread_local std::vector<std::vector<uint64_t>> encodeStructs;

// A zeroed nanopb struct of a message (every byte, padding included) for the
// level `depth`, on the heap so that nesting costs little stack. nanopb's
// structs hold nothing aligned beyond 8 bytes.
void* zeroedStruct(std::vector<std::vector<uint64_t>>& levels, uint32_t depth, size_t size) {
  // depth is at least 1 because DepthGuard raises it first; growing the outer vector moves the
  // inner vectors, whose buffers stay put, so a struct pointer held by an outer level stays valid.
  if (levels.size() < depth) levels.resize(depth);
  std::vector<uint64_t>& storage = levels[depth - 1];
  // assign() zero-fills the whole storage on each call, so each element at this depth starts
  // clean; the word count rounds up and adds one spare. Example: a 20-byte struct gets (20 + 7) /
  // 8 + 1 = 4 words.
  storage.assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t) + 1, 0);
  return storage.data();
}

// Whether the first pass counted any list item in the record or in the
// sub-records of its singular sub-messages: only then has the second pass
// anything to fill.
bool countedItems(const NANOMessageType& type, const NANOMessageInfo& info) {
  // Lists of records are not searched, since after the first pass their items hold no records yet;
  // only singular sub-messages whose type has lists are recursed into.
  for (uint32_t i = 0; i < type.fieldCount && i < info.fields.size(); ++i) {
    const NANOFieldType& f = type.fields[i];
    const NANOSlot& slot = info.fields[i];
    if (isRepeated(f)) {
      const NANOArray* header = slot.array();
      if (header && header->count > 0) return true;
    } else if (isMessage(f) && f.message && f.message->hasArrays) {
      const NANOMessageInfo* record = slot.message();
      if (record && countedItems(*f.message, *record)) return true;
    }
  }
  return false;
}

// Raises the counter for its own lifetime, so every return path of a decode or encode lowers it
// again.
class DepthGuard {
 public:
  explicit DepthGuard(uint32_t& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  uint32_t depth() const { return depth_; }

 private:
  uint32_t& depth_;
};

// A null message and nanopb's placeholder text are both reported as "(none)".
const char* streamError(const pb_istream_t& stream) {
  const char* message = PB_GET_ERROR(&stream);
  return message && std::strcmp(message, "(none)") != 0 ? message : "(none)";
}

// Whether `stream` reads straight from memory, so that `state` is the
// position of its next byte (nanopb's buffer streams).
bool isBufferStream(const pb_istream_t* stream) {
  // nanopb's buffer streams share one read callback, taken once from a throwaway stream; a stream
  // with that callback and a non-null state reads straight from memory at state.
  static const auto bufferCallback = pb_istream_from_buffer(nullptr, 0).callback;
  return stream->callback == bufferCallback && stream->state != nullptr;
}

// A new initialised record of `type` in `arena`, or null.
NANOMessageInfo* newRecord(const NANOMessageType& type, NANOArena* arena) {
  // A record that initMessageInfo refuses is freed at once, so a caller gets either a ready record
  // or null.
  NANOMessageInfo* record = NANOAllocateRecord(type, arena);
  if (!type.initMessageInfo(record)) {
    NANOFreeRecord(record);
    return nullptr;
  }
  return record;
}

// Copies the items of one list into the fresh list `target` of a copy in `arena`.
bool copyItems(const NANOFieldType& field, const NANOArray& source, NANOArray* target, NANOArena* arena) {
  // itemSpan() clamps to capacity, and the copy's count, capacity and allocated are set to match
  // the item array it gets.
  std::span<NANOSlot> items = source.itemSpan();
  auto count = static_cast<uint32_t>(items.size());
  target->items = NANONewItems(count, arena);
  target->capacity = count;
  target->count = count;
  target->allocated = count > 0;
  for (uint32_t i = 0; i < count; ++i) {
    const NANOSlot& item = items[i];
    NANOSlot& copy = target->items[i];
    // Each record item must be of the field's element type and is copied deeply into the same
    // arena; on failure the partial list stays in the copy, which copyRecord then frees.
    if (const NANOMessageInfo* record = item.message()) {
      if (!field.message || record->type != field.message) return false;
      NANOMessageInfo* element = field.message->copyRecord(*record, arena);
      if (!element) return false;
      copy.putPointer(NANOSlotKind::Message, element);
    } else if (const NANOBytes* bytes = item.bytes()) {
      copy.assign(bytes->data(), bytes->size(), arena);
    } else if (const uint64_t* cell = item.cell()) {
      // Items are copied whole (a 32-bit item read from the wire may hold a
      // wider varint), so that a copy encodes exactly as its original.
      copy.putCell(*cell);
    }
  }
  return true;
}

}  // namespace

const NANOFieldType* NANOMessageType::field(int32_t index) const {
  if (index < 0 || static_cast<uint32_t>(index) >= fieldCount) return nullptr;
  return &fields[index];
}

bool NANOMessageType::initMessageInfo(NANOMessageInfo* info) const {
  // Refuses a record with too few slots for this type or with no slot block.
  if (!info || info->slotCapacity < fieldCount || !info->fields.data()) return false;
  // A record that was filled before gives back what it held.
  if (info->type) {
    for (NANOSlot& slot : info->fields) slot.reset();
  }
  info->name = name;
  info->flags = flags;
  info->type = this;
  info->fields.size_ = fieldCount;
  // initialise() must come first: it rewrites the whole second word with the index and an empty
  // kind, and putPointer below keeps that index while storing a list from the record's own arena.
  for (uint32_t i = 0; i < fieldCount; ++i) info->fields[i].initialise(static_cast<uint8_t>(i));
  for (uint32_t i = 0; i < fieldCount; ++i) {
    if (isRepeated(fields[i])) info->fields[i].putPointer(NANOSlotKind::Array, NANONewArray(fields[i].message, info->arena));
  }
  // putPointer sets no presence bits, so the mask is set here in one step from the type's
  // repeatedFields.
  info->present = repeatedFields;
  return true;
}

NANORecordPtr NANOMessageType::newMessageInfo(NANOArena* arena) const { return NANORecordPtr(newRecord(*this, arena)); }

// Runs between the decode passes: each list's first-pass count becomes the exact size of a new
// item array, and filled restarts at 0 for the second pass. Example: a count of 3 gives capacity
// 3, count 3, filled 0.
bool NANOMessageType::allocateArrays(NANOMessageInfo* info) const {
  if (!info || info->type != this) return false;
  for (uint32_t i = 0; i < fieldCount; ++i) {
    const NANOFieldType& f = fields[i];
    NANOSlot& slot = info->fields[i];
    if (isRepeated(f)) {
      NANOArray* header = slot.array();
      if (!header) {
        print("<ERROR> Cannot allocate %s arrays. Missing params field (%s)", name, f.name);
        return false;
      }
      // NANOEmptyArray clears count along with the old items, so the count is saved first and put
      // back once the new items exist.
      uint32_t count = header->count;
      header->count = 0;
      NANOEmptyArray(header);
      header->items = NANONewItems(count, header->arena);
      header->capacity = count;
      header->count = count;
      header->filled = 0;
      header->allocated = true;
    } else if (isMessage(f) && f.message && f.message->hasArrays) {
      NANOMessageInfo* record = slot.message();
      if (record && !f.message->allocateArrays(record)) return false;
    }
  }
  return true;
}

// Lists and strings were stored by their callbacks while decoding, and fields without a has-flag
// are skipped; every other field is taken from the struct only through its has-flag.
bool NANOMessageType::storeDecodedValues(const void* pbStruct, NANOMessageInfo* info) const {
  if (!pbStruct || !info || info->type != this) return false;
  for (uint32_t i = 0; i < fieldCount; ++i) {
    const NANOFieldType& f = fields[i];
    if (isRepeated(f) || isStringLike(f) || f.hasOffset < 0) continue;
    NANOSlot* slot = &info->fields[i];
    bool present = *reinterpret_cast<const bool*>(memberAt(pbStruct, static_cast<uint32_t>(f.hasOffset)));
    const unsigned char* member = memberAt(pbStruct, f.dataOffset);
    // setDecoders gave each singular message slot a record; an absent one is reset so it reads as
    // absent, and a present one gets a record if it lacks one and recurses into the nested struct
    // at dataOffset.
    if (isMessage(f)) {
      if (!present || !f.message) {
        slot->reset();
        continue;
      }
      if (!slot->message()) slot->setMessage(newRecord(*f.message, info->arena));
      if (!slot->message() || !f.message->storeDecodedValues(member, slot->message())) return false;
    } else if (!present) {
      slot->reset();
    } else if (f.flags & Bool) {
      NANOSetBoolField(slot, *reinterpret_cast<const bool*>(member));
    } else if (f.flags & Class32) {
      uint32_t value;
      std::memcpy(&value, member, sizeof value);
      NANOSetUInt32Field(slot, value);
    } else if (f.flags & Class64) {
      uint64_t value;
      std::memcpy(&value, member, sizeof value);
      NANOSetUInt64Field(slot, value);
    } else if (f.flags & Float) {
      float value;
      std::memcpy(&value, member, sizeof value);
      NANOSetFloatField(slot, value);
    } else if (f.flags & Double) {
      double value;
      std::memcpy(&value, member, sizeof value);
      NANOSetDoubleField(slot, value);
    }
  }
  return true;
}

bool NANOMessageType::deallocMessageField(NANOMessageInfo* info, int32_t index) const {
  if (!info) return false;
  // The index is checked against both the type and the record's slots.
  if (index < 0 || static_cast<uint32_t>(index) >= fieldCount || static_cast<size_t>(index) >= info->fields.size()) {
    print("<ERROR> %s: Cannot deallocate field %d: Unknown field", name, index);
    return false;
  }
  NANOSlot& slot = info->fields[static_cast<size_t>(index)];
  // A list keeps its header and only loses its items, so the slot still holds a list and its
  // presence bit is untouched; any other slot is reset and its bit cleared.
  if (NANOArray* header = slot.array()) {
    NANOEmptyArray(header);
  } else {
    slot.reset();
  }
  return true;
}

// True for any non-null record, an arena one included, which NANOFreeRecord leaves to its arena.
bool NANOMessageType::freeMessageInfo(NANOMessageInfo* info) const {
  if (!info) return false;
  NANOFreeRecord(info);
  return true;
}

NANOMessageInfo* NANOMessageType::copyRecord(const NANOMessageInfo& source, NANOArena* arena) const {
  if (source.type != this || source.fields.size() != fieldCount) return nullptr;
  // The copy starts as a fresh record of this type in arena, with its own empty lists.
  NANOMessageInfo* copy = newRecord(*this, arena);
  if (!copy) return nullptr;
  // bits &= bits - 1 clears the lowest set bit and countr_zero gives its index. Example: present
  // 0b1010 visits index 1, then 3.
  for (uint64_t bits = source.present; bits; bits &= bits - 1) {
    auto i = static_cast<uint32_t>(std::countr_zero(bits));
    const NANOFieldType& f = fields[i];
    const NANOSlot& from = source.fields[i];
    NANOSlot& to = copy->fields[i];
    bool copied = true;
    if (const NANOArray* list = from.array()) {
      copied = to.array() && copyItems(f, *list, to.array(), arena);
    } else if (const NANOMessageInfo* record = from.message()) {
      // A sub-record of the wrong type or a failed copy gives null, which fails the whole copy.
      NANOMessageInfo* sub = f.message && record->type == f.message ? f.message->copyRecord(*record, arena) : nullptr;
      if (sub) to.putPointer(NANOSlotKind::Message, sub);
      copied = sub != nullptr;
    } else if (const NANOBytes* bytes = from.bytes()) {
      to.assign(bytes->data(), bytes->size(), arena);
    } else if (const uint64_t* cell = from.cell()) {
      to.putCell(*cell);
    } else {
      // A set bit over an empty slot copies nothing and stays clear in the copy.
      continue;
    }
    // putPointer, putCell and assign keep no presence bits, so the bit is set here.
    copy->present |= uint64_t{1} << i;
    if (!copied) {
      // NANOFreeRecord frees a heap copy with whatever was copied so far; an arena copy stays in
      // its arena.
      NANOFreeRecord(copy);
      return nullptr;
    }
  }
  return copy;
}

bool NANOMessageType::copyMessageInfo(NANOMessageInfo** destination, const NANOMessageInfo* source) const {
  if (!destination || !source || source->type != this || source->fields.size() != fieldCount) return false;
  // The copy is made in the allocator of the record it replaces, and the
  // destination is replaced only by a finished copy.
  NANOMessageInfo* copy = copyRecord(*source, *destination ? (*destination)->arena : nullptr);
  if (!copy) return false;
  // The old record is freed only after the copy succeeded, so on failure *destination is
  // unchanged; a null *destination gets a heap copy.
  NANOFreeRecord(*destination);
  *destination = copy;
  return true;
}

// Runs once before the first pass; both passes then use the same struct and callbacks. Lists get
// the list header as callback arg, strings get their slot, and singular sub-messages get a fresh
// record wired to the nested struct at dataOffset, recursively.
bool NANOMessageType::setDecoders(NANOMessageInfo* info, void* pbStruct) const {
  if (!info || !pbStruct || info->type != this) return false;
  for (uint32_t i = 0; i < fieldCount; ++i) {
    const NANOFieldType& f = fields[i];
    NANOSlot& slot = info->fields[i];
    if (isRepeated(f)) {
      NANOArray* header = slot.array();
      if (!header) return false;
      NANOInitArray(header);
      pb_callback_t* callback = callbackAt(pbStruct, f);
      if (isMessage(f)) {
        if (!f.message || !f.message->decodeRepeatedFn) return false;
        callback->funcs.decode = f.message->decodeRepeatedFn;
      } else if (isStringLike(f)) {
        callback->funcs.decode = NANODecodeRepeatedString;
      } else if (f.flags & (Bool | Class32 | Class64)) {
        callback->funcs.decode = NANODecodeRepeatedVarint;
      } else {
        return false;
      }
      callback->arg = header;
    } else if (isStringLike(f)) {
      pb_callback_t* callback = callbackAt(pbStruct, f);
      callback->funcs.decode = NANODecodeString;
      callback->arg = &slot;
    } else if (isMessage(f)) {
      if (!f.message) return false;
      // setMessage frees any record the slot held and marks the field present; storeDecodedValues
      // resets it afterwards if the input had no such field.
      slot.setMessage(newRecord(*f.message, info->arena));
      if (!slot.message()) return false;
      if (!f.message->setDecoders(slot.message(), memberAt(pbStruct, f.dataOffset))) return false;
    }
  }
  return true;
}

// decodeDepth is 0 only outside any nanopb decode, so list elements decoded from decodeRepeated
// always take the nanopb path; a declined direct decode hands the record to NANOResetRecord before
// nanopb reads the same bytes anew.
bool NANOMessageType::decode(const uint8_t* bytes, size_t length, NANOMessageInfo* info) const {
  // The outermost decode of a fresh record reads well-formed input directly;
  // whatever the direct decoder declines, nanopb decodes (and reports) anew.
  if (info && info->type == this && decodeDepth == 0 && NANOIsFreshRecord(*this, *info)) {
    if (NANODecodeDirect(*this, bytes, length, info)) return true;
    NANOResetRecord(*this, info);
  }
  return NANODecodeNanopb(*this, bytes, length, info);
}

bool NANODecodeNanopb(const NANOMessageType& type, const uint8_t* bytes, size_t length, NANOMessageInfo* info) {
  const char* name = type.name;
  if (!info) {
    print("<ERROR> %s decoder failed: message_info is NULL", name);
    return false;
  }
  if (info->type != &type) {
    print("<ERROR> %s decoder failed: the record belongs to another message", name);
    return false;
  }
  // The guard raises the depth before the check, so the outermost decode runs at 1. Example: with
  // maxDepth 2, an element of a list inside a list element runs at depth 3 and fails.
  DepthGuard guard(decodeDepth);
  if (guard.depth() > type.maxDepth) {
    print("<ERROR> %s decoder failed: nested deeper than %u messages", name, type.maxDepth);
    return false;
  }
  // A null input is read as empty.
  if (!bytes) length = 0;
  void* pbStruct = zeroedStruct(decodeStructs, guard.depth(), type.structSize);
  if (!type.setDecoders(info, pbStruct)) {
    print("<ERROR> %s decoder failed: Unable to set decoders", name);
    return false;
  }
  // While a list is unallocated, decodeRepeated only counts its elements, so this pass stores no
  // list records.
  pb_istream_t first = pb_istream_from_buffer(bytes, length);
  if (!pb_decode(&first, type.descriptor, pbStruct)) {
    print("<ERROR> %s decoder failed: %s", name, streamError(first));
    return false;
  }
  if (type.hasArrays) {
    if (!type.allocateArrays(info)) {
      print("<ERROR> %s decoder failed: Unable to allocate arrays", name);
      return false;
    }
    // With no item counted, a second pass would only read again what the
    // first one stored.
    if (countedItems(type, *info)) {
      // Same bytes, same struct and callbacks; with the lists now allocated, their callbacks fill
      // the counted items.
      pb_istream_t second = pb_istream_from_buffer(bytes, length);
      if (!pb_decode(&second, type.descriptor, pbStruct)) {
        print("<ERROR> %s decoder failed: %s", name, streamError(second));
        return false;
      }
    }
  }
  // The struct holds the last pass's values, copied into the slots only after every pass has
  // succeeded.
  return type.storeDecodedValues(pbStruct, info);
}

// A callback for one element of a message list; nanopb hands it a substream covering exactly that
// element, so bytes_left is the element's length.
bool NANOMessageType::decodeRepeated(pb_istream_t* stream, const pb_field_t*, void** arg) const {
  auto* header = arg ? static_cast<NANOArray*>(*arg) : nullptr;
  if (!header) {
    print("<ERROR> %s decoder failed: Invalid arg parameter", name);
    return false;
  }
  if (!header->allocated) {
    // First pass: the element's bytes are skipped unread and counted; the count refuses to wrap
    // past the largest uint32_t.
    if (!pb_read(stream, nullptr, stream->bytes_left)) {
      print("<ERROR> %s decoder failed: %s", name, streamError(*stream));
      return false;
    }
    if (header->count == std::numeric_limits<uint32_t>::max()) return false;
    ++header->count;
    return true;
  }
  // Second pass: an element beyond the counted or allocated items is refused, so filled never
  // indexes past the item array.
  if (header->filled >= header->count || header->filled >= header->capacity) {
    print("<ERROR> %s decoder failed: more elements than the %u counted", name, header->count);
    return false;
  }
  size_t length = stream->bytes_left;
  std::vector<uint8_t> copy;
  const uint8_t* bytes = nullptr;
  // A buffer stream's state points at the element's first byte, so the element is decoded in place
  // and the stream advanced afterwards; any other stream is read into a copy first.
  bool direct = isBufferStream(stream);
  if (direct) {
    bytes = static_cast<const uint8_t*>(stream->state);
  } else {
    copy.resize(length);
    if (!pb_read(stream, copy.data(), length)) {
      print("<ERROR> %s decoder failed: Unable to extract buffer from stream", name);
      return false;
    }
    bytes = copy.data();
  }
  NANOMessageInfo* record = newRecord(*this, header->arena);
  if (!record) {
    print("<ERROR> %s decoder failed: Unable to initialize MessageInfo", name);
    return false;
  }
  // decode() runs with decodeDepth raised, so the element goes through nanopb one level deeper and
  // under maxDepth.
  if (!decode(bytes, length, record)) {
    print("<ERROR> %s decoder failed: Unable to decode repeated %s", name, name);
    NANOFreeRecord(record);
    return false;
  }
  // An in-place decode left the stream unmoved; skipping length bytes consumes the element from
  // the substream.
  if (direct && !pb_read(stream, nullptr, length)) {
    NANOFreeRecord(record);
    return false;
  }
  // The item is a list item, so setMessage changes no presence bit; filled advances only after
  // full success.
  header->items[header->filled++].setMessage(record);
  return true;
}

// Mirrors setDecoders for encoding: in a zeroed struct, non-empty lists and held strings get
// callbacks and set scalars and sub-messages get their has-flag and value; whatever stays zero is
// omitted from the output.
bool NANOMessageType::setEncoders(const NANOMessageInfo* info, void* pbStruct) const {
  if (!info || !pbStruct || info->type != this) return false;
  for (uint32_t i = 0; i < fieldCount; ++i) {
    const NANOFieldType& f = fields[i];
    const NANOSlot& slot = info->fields[i];
    if (isRepeated(f)) {
      NANOArray* header = slot.array();
      if (!header) {
        print("<ERROR> %s Encoder: '%s' should have been allocated", name, f.name);
        return false;
      }
      // An empty list gets no callback, so nothing of it is written.
      if (header->count == 0) continue;
      pb_callback_t* callback = callbackAt(pbStruct, f);
      if (isMessage(f)) {
        if (!f.message || !f.message->encodeRepeatedFn) return false;
        callback->funcs.encode = f.message->encodeRepeatedFn;
      } else if (isStringLike(f)) {
        callback->funcs.encode = NANOEncodeRepeatedString;
      } else {
        callback->funcs.encode = NANOEncodeRepeatedVarint;
      }
      callback->arg = header;
    } else if (isStringLike(f)) {
      // A held empty value is still written; an unheld one is omitted.
      if (!slot.bytes()) continue;
      pb_callback_t* callback = callbackAt(pbStruct, f);
      callback->funcs.encode = NANOEncodeString;
      callback->arg = const_cast<NANOBytes*>(slot.bytes());
    } else if (f.hasOffset < 0) {
      continue;
    } else if (isMessage(f)) {
      const NANOMessageInfo* record = slot.message();
      if (!record || !f.message) continue;
      *reinterpret_cast<bool*>(memberAt(pbStruct, static_cast<uint32_t>(f.hasOffset))) = true;
      f.message->setEncoders(record, memberAt(pbStruct, f.dataOffset));
    } else if (const uint64_t* cell = slot.cell()) {
      *reinterpret_cast<bool*>(memberAt(pbStruct, static_cast<uint32_t>(f.hasOffset))) = true;
      unsigned char* member = memberAt(pbStruct, f.dataOffset);
      // Cells are narrowed by type: bool from the low byte, 32-bit integers and float from the low
      // 32 bits, the rest as all 64 bits. Example: a cell 0x100000005 of an int32 field encodes as
      // 5.
      if (f.flags & Bool) {
        *reinterpret_cast<bool*>(member) = (*cell & 0xFF) != 0;
      } else if (f.flags & (Class32 | Float)) {
        auto value = static_cast<uint32_t>(*cell);
        std::memcpy(member, &value, sizeof value);
      } else {
        std::memcpy(member, cell, sizeof *cell);
      }
    }
  }
  return true;
}

// Encodes each item as its own tagged sub-message, reusing one struct at this depth for every
// item; an item that is not a record of this type stops the encode.
bool NANOMessageType::encodeRepeated(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) const {
  const auto* header = arg ? static_cast<const NANOArray*>(*arg) : nullptr;
  if (!header) return false;
  DepthGuard guard(encodeDepth);
  if (guard.depth() > maxDepth) {
    print("<ERROR> %s Encoder: nested deeper than %u messages", name, maxDepth);
    return false;
  }
  for (const NANOSlot& item : header->itemSpan()) {
    const NANOMessageInfo* record = item.message();
    if (!record || record->type != this) return false;
    void* pbStruct = zeroedStruct(encodeStructs, guard.depth(), structSize);
    if (!setEncoders(record, pbStruct) || !pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, descriptor, pbStruct)) {
      return false;
    }
  }
  // itemSpan() visited only items up to capacity, so a count above capacity fails after those
  // items were written.
  return header->count <= header->capacity;
}

int32_t NANOMessageType::encodeWithNanopb(const NANOMessageInfo* info, std::vector<uint8_t>* output) const {
  if (!output) return -1;
  // output is cleared first, so each early failure returns -1 with it empty.
  output->clear();
  if (!info || info->type != this) return -1;
  // The guard makes this struct level 1, so list elements encoded by encodeRepeated use deeper
  // levels and do not overwrite it.
  DepthGuard guard(encodeDepth);
  void* pbStruct = zeroedStruct(encodeStructs, guard.depth(), structSize);
  if (!setEncoders(info, pbStruct)) return -1;
  return NANOEncodeToBuffer(descriptor, pbStruct, output);
}
