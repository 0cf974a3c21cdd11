/*
 * Implements the storage side of wire message records: byte values kept inside a slot or in a
 * buffer of their own, the slots' presence bookkeeping, and the allocation and freeing of records,
 * lists and list items. A record slot finds its record by stepping back over its own index to the
 * block header, so the set and reset methods can keep the record's present bits in step. Each
 * piece comes from the record's arena or, when that is null, the heap; only heap pieces are freed
 * here. Freeing a record tree or a list, and counting its list items, walk sub-records through an
 * explicit pending list instead of recursion.
 */
#include "analytics/wire/NANOMessageInfo.h"

#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "analytics/wire/NANOArena.h"
#include "analytics/wire/NANOMessageType.h"

// The inline layout places the length, index and kind by shifting within word_[1], yet also copies
// raw bytes into that word with memcpy; the two agree only when the lowest-order byte comes first
// in memory.
static_assert(std::endian::native == std::endian::little, "slots lay their bytes out little-endian");

namespace {

// The header of a record block; its slots follow at this distance.
constexpr size_t kHeaderBytes = (sizeof(NANOMessageInfo) + 7) & ~size_t{7};

// The heap path uses the global operator new, so the ::operator delete calls below free exactly
// what it gave; an arena's pieces are never passed to delete.
void* allocateFrom(NANOArena* arena, size_t size) { return arena ? arena->allocate(size) : ::operator new(size); }

}  // namespace

void NANOBytes::assign(const uint8_t* bytes, size_t length, NANOArena* arena) {
  // A zero length ignores whatever pointer came with it; the inline path then copies nothing and
  // stores an empty but held value.
  if (length == 0) bytes = nullptr;
  if (length <= kInlineCapacity) {
    // The bytes go through a local copy because they may lie in this value's own inline storage,
    // which release() and the stores below overwrite.
    unsigned char copy[16] = {};
    if (length) std::memmove(copy, bytes, length);
    release();
    uint64_t low = 0;
    // Bytes 0 to 7 fill word 0 and bytes 8 to 12 the low 40 bits of word 1; the mask drops the
    // copy's bytes 13 to 15, whose places take the length, index and kind. Example: a 10-byte
    // value puts its bytes 8 and 9 in word 1 and the length 10 at bit 40.
    std::memcpy(&word_[0], copy, 8);
    std::memcpy(&low, copy + 8, 8);
    low &= (uint64_t{1} << kInlineLengthShift) - 1;
    setKindKeepingIndex(NANOSlotKind::InlineBytes, low | (uint64_t{length} << kInlineLengthShift));
    return;
  }
  // The kind records which allocator owns the buffer, and that alone decides whether release()
  // later deletes it.
  NANOSlotKind kind = arena ? NANOSlotKind::ArenaBytes : NANOSlotKind::HeapBytes;
  // Reuse needs the same kind, so a heap buffer never serves an arena value or the reverse; size()
  // is the current length, so only a value no longer than the last one reuses the buffer, and
  // memmove allows the source to lie inside it.
  if (kindBits() == kind && length <= size()) {
    // The buffer is long enough: rewrite it in place.
    auto* buffer = reinterpret_cast<uint8_t*>(word_[0]);
    std::memmove(buffer, bytes, length);
    setKindKeepingIndex(kind, static_cast<uint32_t>(length));
    return;
  }
  // The copy is made before release() because the source may be the old buffer, which release()
  // deletes when it is a heap one.
  auto* buffer = static_cast<uint8_t*>(allocateFrom(arena, length));
  std::memcpy(buffer, bytes, length);
  release();
  word_[0] = reinterpret_cast<uint64_t>(buffer);
  setKindKeepingIndex(kind, static_cast<uint32_t>(length));
}

// An arena buffer is only dropped. The index byte survives so a record slot still finds its owner,
// and a slot holding a cell, record or list is left untouched because held() is false for it.
void NANOBytes::release() {
  if (kindBits() == NANOSlotKind::HeapBytes) ::operator delete(reinterpret_cast<void*>(word_[0]));
  if (held()) {
    word_[0] = 0;
    word_[1] &= kIndexBits;
  }
}

// Two values without bytes compare equal whatever else their slots hold; held values compare by
// length and content, so an inline and an out-of-line copy of the same bytes are equal.
bool NANOBytes::operator==(const NANOBytes& other) const {
  if (held() != other.held()) return false;
  if (!held()) return true;
  return size() == other.size() && (size() == 0 || std::memcmp(data(), other.data(), size()) == 0);
}

// Record slots sit in index order right after the header, so stepping back index slots reaches
// slot 0 and kHeaderBytes more reaches the header. Example: the slot with index 3 lies 48 bytes
// after slot 0.
NANOMessageInfo* NANOSlot::owner() const {
  uint8_t index = indexBits();
  if (index == kListItem) return nullptr;
  const char* first = reinterpret_cast<const char*>(this - index);
  return reinterpret_cast<NANOMessageInfo*>(const_cast<char*>(first - kHeaderBytes));
}

// A list item has no record and no bit. Otherwise bit index of the owner's mask changes; the
// method can be const because the bit lives in the record, not in the slot.
void NANOSlot::notePresence(bool present) const {
  uint8_t index = indexBits();
  if (index == kListItem) return;
  NANOMessageInfo* record = owner();
  uint64_t bit = uint64_t{1} << index;
  record->present = present ? (record->present | bit) : (record->present & ~bit);
}

// Heap bytes, records and heap lists with all their items are freed; arena pieces are only
// forgotten. The clear below runs for every kind, so a cell is dropped too while the index stays.
void NANOSlot::freeHeldValue() {
  switch (kind()) {
    case NANOSlotKind::HeapBytes:
      release();
      break;
    case NANOSlotKind::Message:
      NANOFreeRecord(message());
      break;
    case NANOSlotKind::Array: {
      NANOArray* header = array();
      if (header && !header->arena) {
        NANOEmptyArray(header);
        ::operator delete(header);
      }
      break;
    }
    default:
      break;
  }
  word_[0] = 0;
  word_[1] &= kIndexBits;
}

void NANOSlot::reset() {
  freeHeldValue();
  notePresence(false);
}

// A cell owns nothing, so a slot already holding one is overwritten without freeing.
void NANOSlot::setCell(uint64_t value) {
  if (kind() != NANOSlotKind::Cell) freeHeldValue();
  putCell(value);
  notePresence(true);
}

void NANOSlot::setBytes(const uint8_t* bytes, size_t length, NANOArena* itemArena) {
  NANOMessageInfo* record = owner();
  // A record slot always uses its record's allocator; itemArena matters only for a list item,
  // which has no owner to ask.
  NANOArena* arena = record ? record->arena : itemArena;
  // Held bytes are kept because assign() may reuse their buffer and may read the new bytes from
  // it; any other kind is freed so assign() starts from an empty slot.
  if (!held()) freeHeldValue();
  assign(bytes, length, arena);
  notePresence(true);
}

// A null pointer leaves the slot empty and its presence bit cleared; otherwise the slot takes
// ownership of the pointer under the given kind.
void NANOSlot::setPointer(NANOSlotKind kind, const void* pointer) {
  freeHeldValue();
  if (pointer) putPointer(kind, pointer);
  notePresence(pointer != nullptr);
}

void NANOSlot::setMessage(NANOMessageInfo* record) { setPointer(NANOSlotKind::Message, record); }

void NANOSlot::setArray(NANOArray* header) { setPointer(NANOSlotKind::Array, header); }

// slotCapacity records how many slots follow the header, while fields.size_ stays 0, so the record
// exposes no slots until initMessageInfo sets its size and indexes.
NANOMessageInfo* NANOAllocateRecord(const NANOMessageType& type, NANOArena* arena) {
  uint32_t slots = type.fieldCount;
  void* block = allocateFrom(arena, kHeaderBytes + slots * sizeof(NANOSlot));
  auto* record = new (block) NANOMessageInfo();
  record->arena = arena;
  record->slotCapacity = slots;
  auto* first = reinterpret_cast<NANOSlot*>(static_cast<char*>(block) + kHeaderBytes);
  // Each slot starts empty with index kListItem, for which owner() returns null, until
  // initMessageInfo gives it its own index.
  for (uint32_t i = 0; i < slots; ++i) new (first + i) NANOSlot();
  record->fields.data_ = first;
  record->fields.size_ = 0;
  return record;
}

// The header starts with no items and allocated false, the state in which decodeRepeated only
// counts items.
NANOArray* NANONewArray(const NANOMessageType* element, NANOArena* arena) {
  auto* header = new (allocateFrom(arena, sizeof(NANOArray))) NANOArray();
  header->element = element;
  header->arena = arena;
  return header;
}

// Items carry index kListItem, so stores into them touch no presence bits; the size is computed in
// size_t so count times 16 cannot wrap.
NANOSlot* NANONewItems(uint32_t count, NANOArena* arena) {
  if (count == 0) return nullptr;
  auto* items = static_cast<NANOSlot*>(allocateFrom(arena, size_t{count} * sizeof(NANOSlot)));
  for (uint32_t i = 0; i < count; ++i) new (items + i) NANOSlot();
  return items;
}

namespace {
// Frees the heap pieces of one list's items; the records among them go to
// `pending` rather than being freed by recursion.
void releaseItems(NANOArray* header, std::vector<NANOMessageInfo*>* pending) {
  // All capacity items are visited; heap sub-records are queued and their item cleared without
  // freeing, while bytes items lose their heap buffers through release().
  for (uint32_t i = 0; i < header->capacity; ++i) {
    NANOSlot& item = header->items[i];
    if (NANOMessageInfo* record = item.message()) {
      if (!record->arena) pending->push_back(record);
      item.putPointer(NANOSlotKind::Empty, nullptr);
    } else {
      item.release();
    }
  }
  ::operator delete(header->items);
}

// Frees the heap pieces held by the slots of `record`; its sub-records go to `pending`.
void releaseSlots(NANOMessageInfo* record, std::vector<NANOMessageInfo*>* pending) {
  // Singular heap sub-records are queued; a heap list loses its items and header here, while an
  // arena list or sub-record is left to its arena.
  for (uint32_t i = 0; i < record->slotCapacity; ++i) {
    NANOSlot& slot = record->fields.data()[i];
    if (NANOMessageInfo* sub = slot.message()) {
      if (!sub->arena) pending->push_back(sub);
    } else if (NANOArray* header = slot.array()) {
      if (!header->arena) {
        if (header->items) releaseItems(header, pending);
        ::operator delete(header);
      }
    } else {
      slot.release();
    }
  }
}
}  // namespace

void NANOEmptyArray(NANOArray* header) {
  if (!header) return;
  // Records freed from the items may hold lists and records of their own, which join pending until
  // the whole tree is gone; an arena list frees nothing.
  if (!header->arena && header->items) {
    std::vector<NANOMessageInfo*> pending;
    releaseItems(header, &pending);
    while (!pending.empty()) {
      NANOMessageInfo* next = pending.back();
      pending.pop_back();
      releaseSlots(next, &pending);
      ::operator delete(next);
    }
  }
  // Whatever the allocator, the header ends with no items and allocated false, ready for a fresh
  // count.
  header->items = nullptr;
  header->count = 0;
  header->capacity = 0;
  header->filled = 0;
  header->allocated = false;
}

void NANOFreeRecord(NANOMessageInfo* record) {
  if (!record || record->arena) return;
  // Each record is emptied of its sub-records before it is freed, so a deeply
  // nested tree is freed level by level instead of by recursion (a record
  // without sub-records needs no list).
  std::vector<NANOMessageInfo*> pending;
  releaseSlots(record, &pending);
  ::operator delete(record);
  while (!pending.empty()) {
    NANOMessageInfo* next = pending.back();
    pending.pop_back();
    releaseSlots(next, &pending);
    ::operator delete(next);
  }
}

// Walks the tree depth first with an explicit stack: each list adds its item count, clamped to
// capacity by itemSpan(), and each record in a singular slot or list item is walked in turn.
// Example: a list of 3 records that each hold a list of 2 items counts 3 + 6 = 9.
size_t NANOCountListItems(const NANOMessageInfo* record) {
  size_t count = 0;
  std::vector<const NANOMessageInfo*> pending;
  if (record) pending.push_back(record);
  while (!pending.empty()) {
    const NANOMessageInfo* next = pending.back();
    pending.pop_back();
    for (const NANOSlot& slot : next->fields) {
      if (const NANOMessageInfo* inner = slot.message()) {
        pending.push_back(inner);
      } else if (const NANOArray* list = slot.array()) {
        const std::span<NANOSlot> items = list->itemSpan();
        count += items.size();
        for (const NANOSlot& item : items) {
          if (const NANOMessageInfo* itemRecord = item.message()) pending.push_back(itemRecord);
        }
      }
    }
  }
  return count;
}
