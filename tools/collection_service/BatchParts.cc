#include "tools/collection_service/BatchParts.h"

#include <algorithm>

namespace batch_parts {
namespace {

constexpr size_t kMaxVarintBytes = 10;

// Reads a varint at `at`, moving past it; none when it does not end within
// kMaxVarintBytes or the input.
std::optional<uint64_t> varint(std::span<const uint8_t> bytes, size_t& at) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxVarintBytes && at < bytes.size(); ++i) {
    const uint8_t byte = bytes[at++];
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// Moves `at` past one field; false when there is no whole field there.
bool skipField(std::span<const uint8_t> bytes, size_t& at) {
  const std::optional<uint64_t> key = varint(bytes, at);
  if (!key || (*key >> 3) == 0) return false;
  size_t length;
  switch (*key & 7) {
    case 0:
      return varint(bytes, at).has_value();
    case 1:
      length = 8;
      break;
    case 2: {
      const std::optional<uint64_t> stated = varint(bytes, at);
      if (!stated || *stated > bytes.size() - at) return false;
      length = static_cast<size_t>(*stated);
      break;
    }
    case 5:
      length = 4;
      break;
    default:
      return false;
  }
  if (length > bytes.size() - at) return false;
  at += length;
  return true;
}

}  // namespace

Parts::Parts(std::span<const uint8_t> bytes, size_t firstBytes)
    : bytes_(bytes), partBytes_(std::max<size_t>(firstBytes, 1)) {}

std::optional<std::span<const uint8_t>> Parts::next() {
  size_t at = begin_;
  while (at < bytes_.size() && at - begin_ < partBytes_) {
    if (!skipField(bytes_, at)) return std::nullopt;
  }
  const std::span<const uint8_t> part = bytes_.subspan(begin_, at - begin_);
  partBytes_ = std::max(partBytes_, 2 * part.size());
  begin_ = at;
  return part;
}

size_t mostParts(size_t bytes, size_t firstBytes) {
  // Each part but the last is at least `firstBytes` long and at least twice
  // the one before, so k parts before the last hold at least firstBytes
  // times 2^k - 1 bytes, and fewer than `bytes`.
  size_t parts = 1;
  for (size_t covered = std::max<size_t>(firstBytes, 1), part = covered; covered <= bytes; ++parts) {
    part *= 2;
    covered += part;
  }
  return parts;
}

}  // namespace batch_parts
