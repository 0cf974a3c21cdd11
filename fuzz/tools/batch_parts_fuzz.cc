// An upload's batch cut into the parts the collection service decodes it in:
// whatever the bytes, the parts are consecutive and cover exactly the bytes
// given before any refusal; each is within its length or one field; two
// parts one after the other are longer together; the start of the bytes cut
// anywhere gives their first part or none; a leading run of one key lies
// within the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "tools/collection_service/BatchParts.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t mostBytes = 1 + data[0] % 64;
  const size_t cutAt = data[1];
  const std::span<const uint8_t> bytes(data + 2, size - 2);
  require(batch_parts::leadingRun(bytes, bytes.first(std::min<size_t>(1, bytes.size()))) <= bytes.size());
  batch_parts::Parts parts(bytes, mostBytes);
  size_t covered = 0;
  size_t before = 0;
  std::optional<std::span<const uint8_t>> first;
  while (parts.rest() > 0) {
    const std::optional<std::span<const uint8_t>> part = parts.next();
    if (!part) return 0;
    require(!part->empty() && part->data() == bytes.data() + covered);
    if (!first) first = part;
    covered += part->size();
    require(parts.rest() == bytes.size() - covered);
    if (part->size() > mostBytes) {
      batch_parts::Parts one(*part, 1);
      require(one.next().has_value() && one.rest() == 0);
    }
    if (before > 0) require(before + part->size() > mostBytes);
    before = part->size();
  }
  require(covered == bytes.size());
  if (first && cutAt < bytes.size()) {
    batch_parts::Parts start(bytes.first(cutAt), mostBytes);
    const std::optional<std::span<const uint8_t>> part = start.next();
    if (part && start.rest() > 0) require(part->size() == first->size());
  }
  return 0;
}
