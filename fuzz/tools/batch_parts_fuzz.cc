// An upload's batch cut into the parts the collection service decodes it in:
// whatever the bytes, the parts are consecutive, cover exactly the bytes
// given before any refusal, each but the last at least as long as its
// doubling rule says, and never more of them than mostParts.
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
  if (size == 0) return 0;
  const size_t first = 1 + data[0] % 64;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  batch_parts::Parts parts(bytes, first);
  size_t covered = 0;
  size_t count = 0;
  size_t least = first;
  do {
    const std::optional<std::span<const uint8_t>> part = parts.next();
    if (!part) return 0;
    require(part->data() == bytes.data() + covered || part->empty());
    covered += part->size();
    require(parts.rest() == bytes.size() - covered);
    if (parts.rest() > 0) require(part->size() >= least);
    least = std::max(least, 2 * part->size());
    ++count;
  } while (parts.rest() > 0);
  require(covered == bytes.size());
  require(count <= batch_parts::mostParts(bytes.size(), first));
  return 0;
}
