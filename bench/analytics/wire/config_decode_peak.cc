// The memory a configuration answer of a given size takes the library to, as
// the configuration fetch decodes it (decode, encode back, count its list
// items): a program to run under /usr/bin/time -v, whose maximum resident
// size is the figure, once per size and shape.
//
//   wire_config_decode_peak MEGABYTES [empty|settings|values]
//
//   empty     empty event configurations, two bytes each: the shape that
//             costs most memory per byte (the default)
//   settings  one-letter settings ("a" = "1"), eight bytes each
//   values    settings whose values are half a mebibyte each: strings, which
//             cost a byte of memory per byte
//
// It prints whether the answer decoded, how many list items it held, and its
// own maximum resident size. It uses only what the wire layer has long had
// (initWithBuffer, protoBuffer, NANOCountListItems), so the same source
// builds against an older tree for a side-by-side run.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analytics/wire/GWLPBMeasurementConfig.h"
#include "analytics/wire/NANO.h"

namespace {

void appendVarint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void appendField(std::vector<uint8_t>& out, uint32_t tag, const std::vector<uint8_t>& value) {
  appendVarint(out, tag << 3 | 2);
  appendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// A configuration answer of `size` bytes (to within one item) of `shape`.
std::vector<uint8_t> answer(size_t size, const std::string& shape) {
  std::vector<uint8_t> body;
  appendField(body, 2, {'1', ':', '1', ':', 'i', 'o', 's', ':', 'x'});
  std::vector<uint8_t> item;
  uint32_t tag = 5;  // event_config
  if (shape == "settings") {
    tag = 4;
    item = {0x0a, 1, 'a', 0x12, 1, '1'};
  } else if (shape == "values") {
    tag = 4;
    item = {0x0a, 1, 'a', 0x12};
    appendVarint(item, 512 * 1024);
    item.resize(item.size() + 512 * 1024, 'v');
  } else if (shape != "empty") {
    std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
    std::exit(2);
  }
  std::vector<uint8_t> encoded;
  appendField(encoded, tag, item);
  body.reserve(size + encoded.size());
  while (body.size() + encoded.size() <= size) body.insert(body.end(), encoded.begin(), encoded.end());
  return body;
}

long maxResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MEGABYTES [empty|settings|values]\n", argv[0]);
    return 2;
  }
  const size_t size = static_cast<size_t>(std::atof(argv[1]) * 1000 * 1000);
  const std::string shape = argc > 2 ? argv[2] : "empty";
  const std::vector<uint8_t> body = answer(size, shape);
  const long before = maxResidentKiB();
  auto config = GWLPBMeasurementConfig::initWithBuffer(std::span<const uint8_t>(body));
  const auto encoded = config ? config->protoBuffer() : std::nullopt;
  const size_t items = config ? NANOCountListItems(config->messageInfo()) : 0;
  std::printf("%s %zu bytes: %s, %zu list items, encodes to %zu bytes; max resident %ld KiB (%ld KiB with the answer built)\n",
              shape.c_str(), body.size(), config ? "decoded" : "refused", items, encoded ? encoded->size() : 0,
              maxResidentKiB(), before);
  return 0;
}
