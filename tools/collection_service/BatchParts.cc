#include "tools/collection_service/BatchParts.h"

#include <algorithm>

#include "analytics/wire/NANO.h"

namespace batch_parts {
namespace {

// Reads a varint at `at` as the wire layer does (NANOReadVarint), moving
// past it; none when it does not end within the input, or is longer than 10
// bytes or than its shortest form.
std::optional<uint64_t> varint(std::span<const uint8_t> bytes, size_t& at) {
  const uint8_t* p = bytes.data() + at;
  uint64_t value;
  if (!NANOReadVarint(p, bytes.data() + bytes.size(), &value)) return std::nullopt;
  at = static_cast<size_t>(p - bytes.data());
  return value;
}

// The field at `at`: its number, and its length, key and value together,
// read from its key and (for a length-delimited field) its stated length,
// whether or not its bytes are all there; none when its key, its varint value
// or its length cannot be read there, or it is not a field of a message.
struct Field {
  uint64_t number;
  uint64_t length;
};
std::optional<Field> fieldAt(std::span<const uint8_t> bytes, size_t at) {
  const size_t start = at;
  const std::optional<uint64_t> key = varint(bytes, at);
  if (!key || (*key >> 3) == 0) return std::nullopt;
  uint64_t value;
  switch (*key & 7) {
    case 0:
      if (!varint(bytes, at)) return std::nullopt;
      value = 0;
      break;
    case 1:
      value = 8;
      break;
    case 2: {
      const std::optional<uint64_t> stated = varint(bytes, at);
      if (!stated) return std::nullopt;
      value = *stated;
      break;
    }
    case 5:
      value = 4;
      break;
    default:
      return std::nullopt;
  }
  const uint64_t header = at - start;
  if (value > UINT64_MAX - header) return std::nullopt;
  return Field{*key >> 3, header + value};
}

}  // namespace

Parts::Parts(std::span<const uint8_t> bytes, size_t mostBytes)
    : bytes_(bytes), mostBytes_(std::max<size_t>(mostBytes, 1)) {}

std::optional<std::span<const uint8_t>> Parts::next() {
  size_t at = begin_;
  while (at < bytes_.size()) {
    const std::optional<Field> field = fieldAt(bytes_, at);
    if (!field) return std::nullopt;
    // The part ends before a field that would take it past its length.
    const uint64_t length = field->length;
    if (at > begin_ && (length > mostBytes_ || at - begin_ > mostBytes_ - length)) break;
    if (length > bytes_.size() - at) return std::nullopt;
    at += static_cast<size_t>(length);
  }
  const std::span<const uint8_t> part = bytes_.subspan(begin_, at - begin_);
  begin_ = at;
  return part;
}

std::optional<std::vector<std::span<const uint8_t>>> allParts(std::span<const uint8_t> bytes, size_t mostBytes) {
  Parts parts(bytes, mostBytes);
  std::vector<std::span<const uint8_t>> all;
  while (parts.rest() > 0) {
    const std::optional<std::span<const uint8_t>> part = parts.next();
    if (!part) return std::nullopt;
    all.push_back(*part);
  }
  return all;
}

size_t leadingRun(std::span<const uint8_t> bytes, std::span<const uint8_t> key) {
  size_t at = 0;
  while (at < bytes.size() && !key.empty() && key.size() <= bytes.size() - at &&
         std::equal(key.begin(), key.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
    const std::optional<Field> field = fieldAt(bytes, at);
    if (!field || field->length > bytes.size() - at) break;
    at += static_cast<size_t>(field->length);
  }
  return at;
}

}  // namespace batch_parts
