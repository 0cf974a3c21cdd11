// NANOMessageBase — the wrapper object of one wire message, and NANOMessage,
// the template every generated message class derives from.
//
// A message object owns one NANOMessageInfo record of its own message. Every
// generated class (GWLPBMeasurementBundle, PSMEncryptedRequest, ...) is
//
//   class GWLPBFilter final : public NANOMessage<GWLPBFilter> { ... struct Field { string_filter = 0, ... } };
//
// and is made only through its static initialisers:
//
//   auto filter = GWLPBFilter::initWithMessageInfo();          // empty message
//   auto copy = GWLPBFilter::initWithMessageInfo(record);      // deep copy of a Filter record, else null
//   auto decoded = GWLPBFilter::initWithBuffer(bytes);         // decoded message, else null (logged)
//   std::optional<std::vector<uint8_t>> wire = decoded->protoBuffer();  // nullopt when encoding fails
//
// Fields are read and written through the accessors of NANO.h, by index
// (GWLPBFilter::Field::complement), or through the class's typed accessors
// (filter->complement(), filter->setComplement(true)). A message object is
// used by one thread at a time; distinct objects may be used on distinct
// threads.
//
// Storage: a decoded or copied message keeps its record tree in an arena of
// its own (NANOArena.h), freed in one step with the object; an empty message
// made by initWithMessageInfo() keeps its record on the heap, piece by piece.
//
// Memory of a decode: decoding n bytes (initWithBuffer, decodeReusingMemory)
// takes at most NANODecodeMemoryLimit(n): the per-byte bound
// NANODecodeMemoryBound(n) = 64 * n + 64 KiB, and never more than the ceiling
// NANODecodeMemoryCeiling (64 MiB) whatever n is. The blocks the decode takes
// from the system, what it uses of the block a reused arena kept, and the list
// items waiting for their message to end are counted together against it, so
// a reused message is held to the same limit as a fresh one. A record costs a
// header and 16 bytes per declared field, so an input made of many small
// sub-messages (each empty one is two bytes on the wire but up to a kilobyte
// as a record) would otherwise take hundreds of times its size; such an input
// is refused as malformed (null, logged) once the decode reaches the limit,
// before it takes more. The arena enforces it: under the decode's limit it
// refuses whatever would go past, whichever decoder asks (NANOArena.h). An
// input longer than its limit is refused before anything is decoded.
//
// The ceiling is chosen from the largest inputs the library decodes whole: a
// configuration it accepts holds at most 20,000 list items and arrives in a
// body of at most 16 MB (the network client's cap); its strings cost their
// bytes and each item a few hundred bytes more, so one at both caps needs
// about 19 MB, under a third of the ceiling, which leaves room for larger
// records. Stored rows (raw events, bundle metadata, audience results,
// snapshots) are smaller. Queued bundles, up to the upload cap of 10 MiB, are
// read for upload with their events kept encoded
// (NANODecodeKeepingItemsEncoded), so only the rest of a bundle is decoded. A
// caller that decodes larger messages of its own within a budget of its own
// (the collection service, whose batches of up to 16 MB take about 12 bytes
// of memory per byte) gives the decode its own limit in place of the ceiling
// (initWithBuffer with a memory limit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "analytics/wire/NANOArena.h"
#include "analytics/wire/NANOMessageInfo.h"
#include "analytics/wire/NANOMessageType.h"

inline constexpr size_t NANODecodeMemoryPerByte = 64;
inline constexpr size_t NANODecodeMemoryFixed = 64 * 1024;
inline constexpr size_t NANODecodeMemoryBound(size_t length) {
  return length * NANODecodeMemoryPerByte + NANODecodeMemoryFixed;
}
inline constexpr size_t NANODecodeMemoryCeiling = size_t{64} << 20;
inline constexpr size_t NANODecodeMemoryLimit(size_t length) {
  return length > (NANODecodeMemoryCeiling - NANODecodeMemoryFixed) / NANODecodeMemoryPerByte
             ? NANODecodeMemoryCeiling
             : NANODecodeMemoryBound(length);
}

// Lets the message classes' constructors be public for std::make_shared while
// only the runtime can call them.
class NANOMessageKey {
 private:
  NANOMessageKey() = default;
  friend class NANOMessageBase;
  template <class Derived>
  friend class NANOMessage;
};

class NANOMessageBase {
 public:
  virtual ~NANOMessageBase();
  NANOMessageBase(const NANOMessageBase&) = delete;
  NANOMessageBase& operator=(const NANOMessageBase&) = delete;

  // The message's name text, such as "AdCampaignInfo".
  const char* messageID() const { return type_->name; }
  // The object's own record.
  NANOMessageInfo* messageInfo() { return info_; }
  const NANOMessageInfo* messageInfo() const { return info_; }
  // The message's tables and codec.
  const NANOMessageType& messageType() const { return *type_; }
  // The message's init, dealloc-field and copy functions
  // ({MessageClass}InitMessageInfo and so on).
  NANOInitMessageInfoFn initMessageInfoFn() const { return type_->initMessageInfoFn; }
  NANODeallocMessageFieldFn deallocMessageFieldFn() const { return type_->deallocMessageFieldFn; }
  NANOCopyMessageInfoFn copyMessageInfoFn() const { return type_->copyMessageInfoFn; }

  // The encoding of the message: empty for a message with every field absent,
  // nullopt when encoding fails (logged).
  std::optional<std::vector<uint8_t>> protoBuffer() const;

  // Bytes the message's arena has taken from the system (0 without an
  // arena), for tests and benchmarks.
  size_t arenaBytes() const { return arena_ ? arena_->reservedBytes() : 0; }

  // Decodes `data` into this message in place of what it held, as
  // initWithBuffer decodes, reusing its arena's memory: a message decoded
  // over and over (one stored row after another) takes memory from the
  // system once. Only for a message made by initWithBuffer (which has an
  // arena); false when decoding fails, after which the message is not to be
  // read until it decodes again.
  bool decodeReusingMemory(std::span<const uint8_t> data);

  // Untyped initialisers, for code that holds a message type rather than a
  // class. initWithMessageInfo: an empty message without a record, else a deep
  // copy of `info`, which must be a record of `type` (null otherwise, silently).
  static std::shared_ptr<NANOMessageBase> initWithMessageInfo(const NANOMessageType& type,
                                                              const NANOMessageInfo* info = nullptr);
  // Decodes `data` (nullopt or empty: an empty message) within
  // NANODecodeMemoryLimit(data.size()); null when decoding fails.
  static std::shared_ptr<NANOMessageBase> initWithBuffer(const NANOMessageType& type,
                                                         std::optional<std::span<const uint8_t>> data = std::nullopt);
  // The same within `memoryLimit` bytes in place of the ceiling, where that
  // is less than NANODecodeMemoryBound(data.size()) (and at least
  // NANODecodeMemoryFixed): an input that needs more is refused as malformed,
  // as at the bound. With a `source`, each block the decode takes is drawn
  // from it first, and the decode is refused (null) when it grants none
  // (NANOArena.h).
  static std::shared_ptr<NANOMessageBase> initWithBuffer(const NANOMessageType& type, std::span<const uint8_t> data,
                                                         size_t memoryLimit, NANOMemorySource* source = nullptr);

 protected:
  // A message without a record yet; with an arena of `arenaBlock` bytes to
  // start with unless that is 0.
  NANOMessageBase(const NANOMessageType& type, size_t arenaBlock);

 private:
  // Decodes `length` bytes into a new record of the arena, within the bound
  // on a decode's memory and `memoryLimit` (the ceiling unless a caller gave
  // its own); the record stays as info_ even when this fails. The arena's
  // refusal is caught here: nothing throws out of it.
  bool decodeIntoArena(const uint8_t* bytes, size_t length, size_t memoryLimit = NANODecodeMemoryCeiling,
                       NANOMemorySource* source = nullptr);

  const NANOMessageType* type_;
  std::optional<NANOArena> arena_;
  NANOMessageInfo* info_ = nullptr;
};

template <class Derived>
class NANOMessage : public NANOMessageBase {
 public:
  static std::shared_ptr<Derived> initWithMessageInfo(const NANOMessageInfo* info = nullptr) {
    return std::static_pointer_cast<Derived>(NANOMessageBase::initWithMessageInfo(Derived::type(), info));
  }
  static std::shared_ptr<Derived> initWithBuffer(std::optional<std::span<const uint8_t>> data = std::nullopt) {
    return std::static_pointer_cast<Derived>(NANOMessageBase::initWithBuffer(Derived::type(), data));
  }
  static std::shared_ptr<Derived> initWithBuffer(std::span<const uint8_t> data, size_t memoryLimit,
                                                 NANOMemorySource* source = nullptr) {
    return std::static_pointer_cast<Derived>(
        NANOMessageBase::initWithBuffer(Derived::type(), data, memoryLimit, source));
  }
  // Used by the message's NANOMessageType to make a wrapper without a record.
  static std::shared_ptr<NANOMessageBase> wrap(size_t arenaBlock) {
    return std::make_shared<Derived>(NANOMessageKey{}, arenaBlock);
  }

 protected:
  NANOMessage(size_t arenaBlock) : NANOMessageBase(Derived::type(), arenaBlock) {}
};
