#include "tools/collection_service/BatchParts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) { return std::vector<uint8_t>(list.begin(), list.end()); }

// Every part the Parts gives, or none at the first that is not a run of fields.
std::optional<std::vector<size_t>> partSizes(const std::vector<uint8_t>& input, size_t first) {
  batch_parts::Parts parts(input, first);
  std::vector<size_t> sizes;
  do {
    const auto part = parts.next();
    if (!part) return std::nullopt;
    sizes.push_back(part->size());
  } while (parts.rest() > 0);
  return sizes;
}

TEST(BatchParts, FieldsOfEveryWireTypeAreReadAndWhatIsNotAFieldIsRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    bool fields;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"varint", bytes({0x08, 0x96, 0x01}), true},
      {"fixed64", bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8}), true},
      {"length-delimited", bytes({0x0A, 0x02, 0x08, 0x01}), true},
      {"fixed32", bytes({0x0D, 1, 2, 3, 4}), true},
      {"a varint of ten bytes", bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), true},
      {"a varint of eleven bytes",
       bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), false},
      {"a varint cut short", bytes({0x08, 0x96}), false},
      {"field number 0", bytes({0x00, 0x01}), false},
      {"a group's start", bytes({0x0B, 0x0C}), false},
      {"wire type 6", bytes({0x0E}), false},
      {"wire type 7", bytes({0x0F}), false},
      {"a length past the end", bytes({0x0A, 0x05, 0x01}), false},
      {"a length over 64 bits' worth", bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), false},
      {"fixed64 cut short", bytes({0x09, 1, 2, 3}), false},
      {"a whole field, then a cut one", bytes({0x08, 0x01, 0x0A, 0x03, 0x00}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(partSizes(c.input, 1).has_value(), c.fields);
  }
}

// Parts end at field boundaries, the first at or past its length, each after
// it at or past twice the one before; a field larger than that is a part of
// its own; there are never more than mostParts of them.
TEST(BatchParts, PartsDoubleAtFieldBoundaries) {
  std::vector<uint8_t> input;
  for (int i = 0; i < 100; ++i) input.insert(input.end(), {0x0A, 0x08, 0, 0, 0, 0, 0, 0, 0, 0});  // 10-byte fields
  EXPECT_EQ(partSizes(input, 25), (std::vector<size_t>{30, 60, 120, 240, 480, 70}));
  std::vector<uint8_t> large = {0x0A, 0x80, 0x08};  // one field of 1027 bytes
  large.resize(1027, 0);
  EXPECT_EQ(partSizes(large, 25), (std::vector<size_t>{1027}));
  for (size_t size : {size_t{0}, size_t{1}, size_t{24}, size_t{25}, size_t{1000}, size_t{100000}}) {
    std::vector<uint8_t> run;
    while (run.size() + 2 <= size) run.insert(run.end(), {0x0A, 0x00});
    const auto sizes = partSizes(run, 25);
    ASSERT_TRUE(sizes);
    EXPECT_LE(sizes->size(), batch_parts::mostParts(run.size(), 25)) << size;
  }
}

}  // namespace
