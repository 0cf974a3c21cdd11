// BatchParts — a message's encoding cut into consecutive parts at the
// boundaries of its top-level fields, so that it can be decoded part by part.
//
// The encoding of a message is the run of its fields, and a run of fields is
// itself the encoding of a message of the same type: decoding the parts one
// after another gives what decoding the whole gives (repeated fields in the
// same order; a singular field the last time it occurs). The collection
// service decodes an upload's batch so, each part within the wire layer's
// bound for its own length, so that a batch whose records take far more
// memory than its bytes (a compressed run of empty records) is refused after
// its first part, not once it has taken all the decode budget grants it.
//
// The first part ends at the first field boundary at or past `firstBytes`
// from its start, and each part after it at the first boundary at or past
// twice the length of the one before (a field larger than that is a part of
// its own): a batch of n bytes has at most log2(n / firstBytes + 1) + 1
// parts (mostParts), the first of them short, so that what is learnt of a
// batch from its first part costs little, and the parts' own overheads stay
// few. The fields are read
// as the wire format lays them out: a key (a varint of a field number from 1
// and a wire type), then a varint (type 0), 8 bytes (1), a varint length and
// that many bytes (2) or 4 bytes (5). A key or a varint over 10 bytes, a
// field number of 0, another wire type (groups among them, which no message
// of the service has) or a field that runs past the end: none (the bytes are
// not such an encoding, and decoding them whole fails too).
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
  Parts(std::span<const uint8_t> bytes, size_t firstBytes);
  // The next part; an empty one once all were given (or for empty input);
  // none when the bytes that follow are not a run of fields.
  std::optional<std::span<const uint8_t>> next();
  // The bytes after the parts given so far.
  size_t rest() const { return bytes_.size() - begin_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t begin_ = 0;
  size_t partBytes_;
};

// The most parts a Parts over `bytes` bytes gives.
size_t mostParts(size_t bytes, size_t firstBytes);

}  // namespace batch_parts
