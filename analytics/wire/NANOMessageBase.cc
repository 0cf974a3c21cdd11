#include "analytics/wire/NANOMessageBase.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "analytics/wire/NANOLog.h"

namespace {
// The most memory the decode of `length` bytes may take, `memoryLimit` being
// the ceiling or a caller's own limit.
size_t decodeBound(size_t length, size_t memoryLimit) {
  return std::max(std::min(memoryLimit, NANODecodeMemoryBound(length)), NANODecodeMemoryFixed);
}
// The first arena block of a decoded message: its records take a few times
// the room of their encoding. At most half what the decode may take: a block
// counts whole against the decode's limit, so one as large as the limit
// would leave no room for what the decode counts besides (its gathered list
// items) or for a block more.
size_t arenaBlockForDecoding(size_t length, size_t bound) { return std::min(length * 6 + 512, bound / 2); }
constexpr size_t kArenaBlockForCopies = 256;
}  // namespace

NANOMessageBase::NANOMessageBase(const NANOMessageType& type, size_t arenaBlock) : type_(&type) {
  if (arenaBlock) arena_.emplace(arenaBlock);
}

NANOMessageBase::~NANOMessageBase() { NANOFreeRecord(info_); }

std::optional<std::vector<uint8_t>> NANOMessageBase::protoBuffer() const {
  if (!info_) return std::nullopt;
  std::vector<uint8_t> output;
  if (type_->encode(info_, &output) < 0) return std::nullopt;
  return output;
}

bool NANOMessageBase::decodeIntoArena(const uint8_t* bytes, size_t length, size_t memoryLimit,
                                      NANOMemorySource* source) {
  NANOArena& arena = *arena_;
  // The arena has the bound but for a margin that covers what the decode
  // takes outside it: the message object, nanopb's structs, a diagnostic.
  constexpr size_t kOutsideArena = 32 * 1024;
  static_assert(NANODecodeMemoryFixed >= 2 * kOutsideArena);
  const size_t bound = decodeBound(length, memoryLimit);
  const auto refused = [&] {
    nano_log::print("<ERROR> %s decoder failed: %zu bytes need more than %zu bytes of memory", type_->name, length,
                    bound);
    return false;
  };
  // An input longer than the memory its decode may take is refused unread:
  // decoded, a message takes more memory than its encoding's length, so only
  // an input made mostly of fields its message does not declare (skipped)
  // could decode within it.
  if (length > bound) return refused();
  const NANOArena::Outcome outcome = arena.runWithinLimit(bound - kOutsideArena, [&] {
    NANOMessageInfo* record = NANOAllocateRecord(*type_, &arena);
    if (!type_->initMessageInfoFn(record)) return false;
    info_ = record;
    return type_->decode(bytes, length, record);
  }, source);
  if (outcome == NANOArena::Outcome::refused) return refused();
  return outcome == NANOArena::Outcome::completed;
}

bool NANOMessageBase::decodeReusingMemory(std::span<const uint8_t> data) {
  if (!arena_) return false;
  // The record and everything it holds are in the arena, which starts over.
  info_ = nullptr;
  arena_->reset();
  return decodeIntoArena(data.data(), data.size());
}

std::shared_ptr<NANOMessageBase> NANOMessageBase::initWithMessageInfo(const NANOMessageType& type,
                                                                      const NANOMessageInfo* info) {
  if (!type.wrap || !type.initMessageInfoFn || !type.copyMessageInfoFn) return nullptr;
  if (!info) {
    std::shared_ptr<NANOMessageBase> object = type.wrap(0);
    NANOMessageInfo* record = NANOAllocateRecord(type, nullptr);
    if (!type.initMessageInfoFn(record)) {
      NANOFreeRecord(record);
      return nullptr;
    }
    object->info_ = record;
    return object;
  }
  // Only a record of this very message is taken.
  if (!info->name || std::strcmp(info->name, type.name) != 0 || info->type != &type) return nullptr;
  std::shared_ptr<NANOMessageBase> object = type.wrap(kArenaBlockForCopies);
  // The copy goes into the allocator of the record it replaces: the object's arena.
  NANOMessageInfo* record = NANOAllocateRecord(type, &*object->arena_);
  if (!type.initMessageInfoFn(record) || !type.copyMessageInfoFn(&record, info)) return nullptr;
  object->info_ = record;
  return object;
}

std::shared_ptr<NANOMessageBase> NANOMessageBase::initWithBuffer(const NANOMessageType& type,
                                                                 std::optional<std::span<const uint8_t>> data) {
  return initWithBuffer(type, data.value_or(std::span<const uint8_t>()), NANODecodeMemoryCeiling);
}

std::shared_ptr<NANOMessageBase> NANOMessageBase::initWithBuffer(const NANOMessageType& type,
                                                                 std::span<const uint8_t> data, size_t memoryLimit,
                                                                 NANOMemorySource* source) {
  if (!type.wrap || !type.initMessageInfoFn) return nullptr;
  std::shared_ptr<NANOMessageBase> object =
      type.wrap(arenaBlockForDecoding(data.size(), decodeBound(data.size(), memoryLimit)));
  if (!object->decodeIntoArena(data.data(), data.size(), memoryLimit, source)) return nullptr;
  return object;
}
