#include "analytics/wire/NANODirectDecoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "analytics/wire/NANO.h"

namespace {

using namespace NANOFieldFlag;

constexpr uint32_t kWireVarint = 0;
constexpr uint32_t kWireFixed64 = 1;
constexpr uint32_t kWireLengthDelimited = 2;
constexpr uint32_t kWireFixed32 = 5;

// Reads the length of a length-delimited value and gives its bytes.
inline bool readLengthDelimited(const uint8_t*& p, const uint8_t* end, const uint8_t** begin, size_t* length) {
  uint64_t value = 0;
  if (!NANOReadVarint(p, end, &value) || value > static_cast<uint64_t>(end - p)) return false;
  *begin = p;
  *length = static_cast<size_t>(value);
  p += value;
  return true;
}

inline bool readKey(const uint8_t*& p, const uint8_t* end, uint32_t* key) {
  if (p != end && *p < 0x80) {
    *key = *p++;
    return *key >= 8;
  }
  uint64_t value = 0;
  if (!NANOReadVarint(p, end, &value) || value > std::numeric_limits<uint32_t>::max() || (value >> 3) == 0) return false;
  *key = static_cast<uint32_t>(value);
  return true;
}

// Moves `p` past a value of `wireType`; a length-delimited value's bytes go
// to `bytes` when it is given.
bool skipValue(const uint8_t*& p, const uint8_t* end, uint32_t wireType,
               std::span<const uint8_t>* bytes = nullptr) {
  uint64_t ignored = 0;
  const uint8_t* begin = nullptr;
  size_t length = 0;
  switch (wireType) {
    case kWireVarint:
      return NANOReadVarint(p, end, &ignored);
    case kWireFixed64:
      if (end - p < 8) return false;
      p += 8;
      return true;
    case kWireLengthDelimited:
      if (!readLengthDelimited(p, end, &begin, &length)) return false;
      if (bytes) *bytes = std::span<const uint8_t>(begin, length);
      return true;
    case kWireFixed32:
      if (end - p < 4) return false;
      p += 4;
      return true;
    default:
      return false;
  }
}

// Whether a varint read for a signed 32-bit field holds a value of its range
// (a negative one comes sign-extended to 64 bits).
inline bool isSignedVarint32(uint64_t value) {
  const auto signedValue = static_cast<int64_t>(value);
  return signedValue >= std::numeric_limits<int32_t>::min() && signedValue <= std::numeric_limits<int32_t>::max();
}

inline uint64_t readFixed(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  std::memcpy(&value, p, static_cast<size_t>(bytes));  // little-endian, as the wire
  return value;
}

// The field with `tag`, searched from `hint` on: fields mostly arrive in tag
// order, so the next one is usually the one after the last.
inline const NANOWireField* findField(const NANOMessageType& type, uint32_t tag, uint32_t* hint) {
  for (uint32_t n = 0; n < type.fieldCount; ++n) {
    uint32_t k = *hint + n;
    if (k >= type.fieldCount) k -= type.fieldCount;
    if ((type.wireOrder[k].key >> 3) == tag) {
      *hint = k + 1 < type.fieldCount ? k + 1 : 0;
      return &type.wireOrder[k];
    }
  }
  return nullptr;
}

// A list item met while its message is read, kept until the message ends and
// its item arrays can be made at their exact size.
struct PendingItem {
  enum Kind : uint8_t { Varint, Bytes, Record };
  uint64_t value;   // the varint, the record, or the bytes' position in the input
  uint32_t length;  // of bytes
  uint16_t field;   // the list's index in its message
  Kind kind;
};

// The pending items of the decodes on this thread; each message uses the
// run above where its parent's items end.
thread_local std::vector<PendingItem> pendingItems;

class DirectDecoder {
 public:
  DirectDecoder(NANOArena* arena, std::vector<PendingItem>& pending)
      : arena_(arena), pending_(pending), startCapacity_(pending.capacity()) {}

  // Decodes [p, end) into the fresh record `info` at nesting `depth`.
  bool decode(const NANOMessageType& type, const uint8_t* p, const uint8_t* end, NANOMessageInfo& info,
              uint32_t depth);

 private:
  NANOMessageInfo* newRecord(const NANOMessageType& type) {
    NANOMessageInfo* record = NANOAllocateRecord(type, arena_);
    type.initMessageInfo(record);
    return record;
  }
  void push(uint64_t value, uint32_t length, uint32_t field, PendingItem::Kind kind) {
    if (pending_.size() == pending_.capacity()) growPending();
    pending_.push_back(PendingItem{value, length, static_cast<uint16_t>(field), kind});
  }
  // The pending items count against the arena's limit while the decode runs
  // (what they held before it began is not the decode's).
  void growPending() {
    const size_t now = pending_.capacity();
    const size_t next = std::max<size_t>(64, now * 2);
    // While the items move, the old run and the new one are both held.
    if (arena_) arena_->countOutside((next + now - std::min(now, startCapacity_)) * sizeof(PendingItem));
    pending_.reserve(next);
    if (arena_) arena_->countOutside((next - std::min(next, startCapacity_)) * sizeof(PendingItem));
  }
  // Puts the items pending from `base` on into item arrays of `info`.
  bool finishLists(const NANOMessageType& type, NANOMessageInfo& info, size_t base);

  NANOArena* arena_;
  std::vector<PendingItem>& pending_;
  size_t startCapacity_;
};

bool DirectDecoder::finishLists(const NANOMessageType& type, NANOMessageInfo& info, size_t base) {
  size_t end = pending_.size();
  if (end == base) return true;
  uint32_t counts[NANOMaxFields];
  std::memset(counts, 0, sizeof(uint32_t) * type.fieldCount);
  for (size_t k = base; k < end; ++k) {
    uint32_t& count = counts[pending_[k].field];
    if (count == std::numeric_limits<uint32_t>::max()) return false;
    ++count;
  }
  for (uint32_t i = 0; i < type.fieldCount; ++i) {
    if (!counts[i]) continue;
    NANOArray* header = info.fields[i].array();
    if (!header) return false;
    header->items = NANONewItems(counts[i], arena_);
    header->capacity = counts[i];
    header->count = counts[i];
    header->filled = 0;
    header->allocated = true;
  }
  for (size_t k = base; k < end; ++k) {
    const PendingItem& pending = pending_[k];
    NANOArray* header = info.fields[pending.field].array();
    NANOSlot& item = header->items[header->filled++];
    switch (pending.kind) {
      case PendingItem::Varint:
        item.putCell(pending.value);
        break;
      case PendingItem::Record:
        item.putPointer(NANOSlotKind::Message, reinterpret_cast<const void*>(pending.value));
        break;
      case PendingItem::Bytes:
        item.assign(reinterpret_cast<const uint8_t*>(pending.value), pending.length, arena_);
        break;
    }
  }
  pending_.resize(base);
  return true;
}

bool DirectDecoder::decode(const NANOMessageType& type, const uint8_t* p, const uint8_t* end, NANOMessageInfo& info,
                           uint32_t depth) {
  if (info.fields.size() != type.fieldCount) return false;
  size_t base = pending_.size();
  NANOSlot* slots = info.fields.data();
  uint64_t present = info.present;
  uint32_t hint = 0;
  while (p != end) {
    uint32_t key = 0;
    if (!readKey(p, end, &key)) return false;
    const NANOWireField* wire = findField(type, key >> 3, &hint);
    if (!wire) {
      if (!skipValue(p, end, key & 7)) return false;
      continue;
    }
    NANOSlot& slot = slots[wire->index];
    if (wire->key != key) {
      // Integer lists also come packed: each value of the run is an item.
      if (wire->kind != NANOWireKind::RepeatedVarint || wire->key + kWireLengthDelimited != key) return false;
      const uint8_t* run = nullptr;
      size_t length = 0;
      if (!readLengthDelimited(p, end, &run, &length) || length == 0) return false;
      for (const uint8_t* q = run; q != run + length;) {
        uint64_t value = 0;
        if (!NANOReadVarint(q, run + length, &value)) return false;
        push(value, 0, wire->index, PendingItem::Varint);
      }
      continue;
    }
    uint64_t value = 0;
    const uint8_t* begin = nullptr;
    size_t length = 0;
    switch (wire->kind) {
      case NANOWireKind::Bool:
        if (!NANOReadVarint(p, end, &value) || value > 1) return false;
        slot.putCell(value);
        break;
      case NANOWireKind::SignedVarint32:
        if (!NANOReadVarint(p, end, &value) || !isSignedVarint32(value)) return false;
        slot.putCell(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int64_t>(value))));
        break;
      case NANOWireKind::Varint32:
        if (!NANOReadVarint(p, end, &value) || value > std::numeric_limits<uint32_t>::max()) return false;
        slot.putCell(value);
        break;
      case NANOWireKind::Varint64:
        if (!NANOReadVarint(p, end, &value)) return false;
        slot.putCell(value);
        break;
      case NANOWireKind::Fixed32:
        if (end - p < 4) return false;
        slot.putCell(readFixed(p, 4));
        p += 4;
        break;
      case NANOWireKind::Fixed64:
        if (end - p < 8) return false;
        slot.putCell(readFixed(p, 8));
        p += 8;
        break;
      case NANOWireKind::Bytes:
        if (!readLengthDelimited(p, end, &begin, &length)) return false;
        // A value that occurs again keeps its first occurrence.
        if (slot.empty()) {
          if (length > NANOMaxDecodedBytes) return false;
          slot.assign(begin, length, arena_);
        } else if (!slot.held()) {
          return false;
        }
        break;
      case NANOWireKind::Message: {
        if (!wire->message || !slot.empty() || !readLengthDelimited(p, end, &begin, &length)) return false;
        // A singular sub-message is part of its parent: same nesting level.
        NANOMessageInfo* record = newRecord(*wire->message);
        slot.putPointer(NANOSlotKind::Message, record);
        present |= uint64_t{1} << wire->index;
        if (!decode(*wire->message, begin, begin + length, *record, depth)) {
          info.present = present;
          return false;
        }
        break;
      }
      case NANOWireKind::RepeatedMessage: {
        if (!wire->message || depth + 1 > wire->message->maxDepth) return false;
        if (!readLengthDelimited(p, end, &begin, &length)) return false;
        NANOMessageInfo* record = newRecord(*wire->message);
        push(reinterpret_cast<uint64_t>(record), 0, wire->index, PendingItem::Record);
        if (!decode(*wire->message, begin, begin + length, *record, depth + 1)) return false;
        continue;
      }
      case NANOWireKind::RepeatedBytes:
        if (!readLengthDelimited(p, end, &begin, &length) || length > NANOMaxDecodedBytes) return false;
        push(reinterpret_cast<uint64_t>(begin), static_cast<uint32_t>(length), wire->index, PendingItem::Bytes);
        continue;
      case NANOWireKind::RepeatedVarint:
        if (!NANOReadVarint(p, end, &value)) return false;
        push(value, 0, wire->index, PendingItem::Varint);
        continue;
    }
    present |= uint64_t{1} << wire->index;
  }
  info.present = present;
  return finishLists(type, info, base);
}

// Where the run of items of one list field lies in the outermost message,
// noted as the walk passes its fields: [*begin, *end) as offsets from `base`,
// an empty run where the items would be when there are none.
struct ItemRun {
  uint32_t tag;
  const uint8_t* base;
  size_t* begin;
  size_t* end;
  bool found = false;

  // Before the value of a field of `fieldTag` that starts at `field`: the
  // first field past the list marks where items would go.
  void before(uint32_t fieldTag, const uint8_t* field) {
    if (found || fieldTag <= tag) return;
    found = true;
    *begin = *end = static_cast<size_t>(field - base);
  }
  // After that value, which ends at `next`: the list's own items extend the run.
  void after(uint32_t fieldTag, const uint8_t* field, const uint8_t* next) {
    if (fieldTag != tag) return;
    if (!found) *begin = static_cast<size_t>(field - base);
    found = true;
    *end = static_cast<size_t>(next - base);
  }
};

bool canonicalMessage(const NANOMessageType& type, const uint8_t* p, const uint8_t* end, uint32_t depth,
                      ItemRun* run = nullptr);

// Reads the value of the field `wire` at `p` as the encoder writes it, moving
// `p` past it: in range and in its shortest form, a sub-message canonical in
// its turn (at nesting `depth` for its parent).
inline bool canonicalValue(const NANOWireField& wire, const uint8_t*& p, const uint8_t* end, uint32_t depth) {
  uint64_t value = 0;
  const uint8_t* begin = nullptr;
  size_t length = 0;
  switch (wire.kind) {
    case NANOWireKind::Bool:
      return NANOReadVarint(p, end, &value) && value <= 1;
    case NANOWireKind::SignedVarint32:
      return NANOReadVarint(p, end, &value) && isSignedVarint32(value);
    case NANOWireKind::Varint32:
      return NANOReadVarint(p, end, &value) && value <= std::numeric_limits<uint32_t>::max();
    case NANOWireKind::Varint64:
    case NANOWireKind::RepeatedVarint:
      return NANOReadVarint(p, end, &value);
    case NANOWireKind::Fixed32:
      if (end - p < 4) return false;
      p += 4;
      return true;
    case NANOWireKind::Fixed64:
      if (end - p < 8) return false;
      p += 8;
      return true;
    case NANOWireKind::Bytes:
    case NANOWireKind::RepeatedBytes:
      return readLengthDelimited(p, end, &begin, &length) && length <= NANOMaxDecodedBytes;
    case NANOWireKind::Message:
      // A singular sub-message is part of its parent: same nesting level.
      return wire.message && readLengthDelimited(p, end, &begin, &length) &&
             canonicalMessage(*wire.message, begin, begin + length, depth);
    case NANOWireKind::RepeatedMessage:
      return wire.message && depth + 1 <= wire.message->maxDepth && readLengthDelimited(p, end, &begin, &length) &&
             canonicalMessage(*wire.message, begin, begin + length, depth + 1);
  }
  return false;
}

inline bool isList(NANOWireKind kind) {
  return kind == NANOWireKind::RepeatedVarint || kind == NANOWireKind::RepeatedBytes ||
         kind == NANOWireKind::RepeatedMessage;
}

// The field a key read at `row` of the wire order names, moving `row` to it:
// fields come in ascending tag order, so a tag below the row reached, one the
// message does not declare or a wire type other than the field's own is not
// what the encoder writes (null).
inline const NANOWireField* canonicalField(const NANOMessageType& type, uint32_t key, uint32_t& row) {
  const NANOWireField* rows = type.wireOrder;
  const uint32_t count = type.fieldCount;
  const uint32_t tag = key >> 3;
  while (row < count && (rows[row].key >> 3) < tag) ++row;
  return row < count && rows[row].key == key ? &rows[row] : nullptr;
}

// Whether [p, end) is what the encoder writes for a message of `type` at
// nesting `depth` (see NANOIsCanonicalEncoding): each field after the one
// before it, a list's items together, any other field once. With `run` (the
// outermost message only), also where its list's items lie.
bool canonicalMessage(const NANOMessageType& type, const uint8_t* p, const uint8_t* end, uint32_t depth,
                      ItemRun* run) {
  uint32_t row = 0;
  while (p != end) {
    const uint8_t* field = p;
    uint32_t key = 0;
    if (!readKey(p, end, &key)) return false;
    const NANOWireField* wire = canonicalField(type, key, row);
    if (!wire) return false;
    if (run) run->before(key >> 3, field);
    if (!canonicalValue(*wire, p, end, depth)) return false;
    if (!isList(wire->kind)) ++row;
    if (run) run->after(key >> 3, field, p);
  }
  if (run && !run->found) *run->begin = *run->end = static_cast<size_t>(end - run->base);
  return true;
}

}  // namespace

bool NANODecodeDirect(const NANOMessageType& type, const uint8_t* bytes, size_t length, NANOMessageInfo* info) {
  if (!info || info->type != &type || type.maxDepth < 1) return false;
  if (!bytes) length = 0;
  // The run is left empty also when an arena's limit abandons the decode.
  struct Run {
    std::vector<PendingItem>& items;
    ~Run() {
      items.clear();
      if (items.capacity() > 65536) items.shrink_to_fit();
    }
  } run{pendingItems};
  run.items.clear();
  DirectDecoder decoder(info->arena, run.items);
  bool decoded = decoder.decode(type, bytes, bytes + length, *info, 1);
  if (!decoded) {
    // Records not yet in a list belong to no tree: free them here.
    for (const PendingItem& item : run.items) {
      if (item.kind == PendingItem::Record) NANOFreeRecord(reinterpret_cast<NANOMessageInfo*>(item.value));
    }
  }
  return decoded;
}

bool NANOIsFreshRecord(const NANOMessageType& type, const NANOMessageInfo& info) {
  if (info.type != &type || info.fields.size() != type.fieldCount || info.present != type.repeatedFields) return false;
  for (uint32_t i = 0; i < type.fieldCount; ++i) {
    const NANOSlot& slot = info.fields[i];
    if (type.fields[i].flags & Repeated) {
      const NANOArray* header = slot.array();
      if (!header || header->count != 0 || header->filled != 0 || header->allocated || header->items ||
          header->element != type.fields[i].message) {
        return false;
      }
    } else if (!slot.empty()) {
      return false;
    }
  }
  return true;
}

void NANOResetRecord(const NANOMessageType& type, NANOMessageInfo* info) {
  if (!info || info->type != &type) return;
  for (uint32_t i = 0; i < type.fieldCount; ++i) {
    NANOSlot& slot = info->fields[i];
    if (!(type.fields[i].flags & Repeated)) {
      slot.reset();
    } else if (NANOArray* header = slot.array()) {
      NANOEmptyArray(header);
      header->element = type.fields[i].message;
    } else {
      slot.setArray(NANONewArray(type.fields[i].message, info->arena));
    }
  }
}

bool NANOIsCanonicalEncoding(const NANOMessageType& type, std::span<const uint8_t> encoded) {
  if (type.maxDepth < 1) return false;
  return canonicalMessage(type, encoded.data(), encoded.data() + encoded.size(), 1);
}

bool NANOFindCanonicalItems(const NANOMessageType& type, std::span<const uint8_t> encoded, int32_t index,
                            size_t* begin, size_t* end) {
  const NANOFieldType* field = type.field(index);
  if (!field || !(field->flags & Repeated) || !(field->flags & Message) || type.maxDepth < 1) return false;
  ItemRun run{type.wireOrder[type.wirePosition[index]].key >> 3, encoded.data(), begin, end};
  return canonicalMessage(type, encoded.data(), encoded.data() + encoded.size(), 1, &run);
}

bool NANOReadField(const uint8_t*& p, const uint8_t* end, uint32_t* key, std::span<const uint8_t>* value) {
  return readKey(p, end, key) && skipValue(p, end, *key & 7, value);
}
