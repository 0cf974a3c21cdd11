// BatchParts — a message's encoding cut into consecutive parts at the
// boundaries of its top-level fields, so that it can be decoded part by part.
//
// The encoding of a message is the run of its fields, and a run of fields is
// itself the encoding of a message of the same type: decoding the parts one
// after another gives what decoding the whole gives (repeated fields in the
// same order; a singular field the last time it occurs). The collection
// service decodes an upload's batch so, each part within the wire layer's
// bound for its own length and freed before the next, so that what a batch's
// decode holds at once is bounded by its longest part, not by its length, and
// a batch whose records take far more memory than its bytes (a compressed run
// of empty records) is refused after its first part.
//
// Each part holds as many whole fields as keep it within `mostBytes`, and at
// least one: a field longer than that is a part of its own. So a part is
// longer than `mostBytes` only when it is one field, and any two parts one
// after the other are together longer than `mostBytes` (a batch of n bytes
// has fewer than 2n / mostBytes + 2 parts). The fields are read as the wire
// format lays them out: a key (a varint of a field number from 1 and a wire
// type), then a varint (type 0), 8 bytes (1), a varint length and that many
// bytes (2) or 4 bytes (5), each varint read as the wire layer reads it
// (NANOReadVarint). A key or a varint over 10 bytes or longer than its
// shortest form, a field number of 0, another wire type (groups among them,
// which no message of the service has) or a field that runs past the end:
// none (the bytes are not such an encoding, and decoding them whole fails
// too). Where a part ends is decided
// by the keys and lengths alone, so the start of an encoding cut anywhere
// gives the same first part as the whole, or none.
//
// Threads: a Parts is used by one thread; it reads the bytes it was given,
// which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace batch_parts {

// The parts of one encoding, found one at a time as they are asked for, so
// that a batch refused after its first part was never read further.
class Parts {
 public:
  Parts(std::span<const uint8_t> bytes, size_t mostBytes);
  // The next part; an empty one once all were given (or for empty input);
  // none when the bytes that follow are not a run of fields.
  std::optional<std::span<const uint8_t>> next();
  // The bytes after the parts given so far.
  size_t rest() const { return bytes_.size() - begin_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t begin_ = 0;
  size_t mostBytes_;
};

// Every part of `bytes`, in order (none for empty input); none when they are
// not a run of fields.
std::optional<std::vector<std::span<const uint8_t>>> allParts(std::span<const uint8_t> bytes, size_t mostBytes);

// How many bytes the whole fields at the start of `bytes` whose key is
// written as `key` take, up to the first of another key (or one that is not
// whole): in an encoding as the encoder writes it, the items of the list
// field with the lowest tag.
size_t leadingRun(std::span<const uint8_t> bytes, std::span<const uint8_t> key);

}  // namespace batch_parts
