#include "tools/collection_service/BatchParts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) { return std::vector<uint8_t>(list.begin(), list.end()); }

// The sizes of every part, or none when the bytes are not a run of fields.
std::optional<std::vector<size_t>> partSizes(const std::vector<uint8_t>& input, size_t mostBytes) {
  const auto parts = batch_parts::allParts(input, mostBytes);
  if (!parts) return std::nullopt;
  std::vector<size_t> sizes;
  for (const auto& part : *parts) sizes.push_back(part.size());
  return sizes;
}

// `count` length-delimited fields of `size` bytes each (at most 129), of field 1.
std::vector<uint8_t> fields(int count, size_t size) {
  std::vector<uint8_t> run;
  for (int i = 0; i < count; ++i) {
    run.insert(run.end(), {0x0A, static_cast<uint8_t>(size - 2)});
    run.resize(run.size() + size - 2, 0);
  }
  return run;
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
    EXPECT_EQ(partSizes(c.input, 64).has_value(), c.fields);
  }
}

// Each part holds as many whole fields as fit in its length, at least one: a
// longer field is a part of its own, and the fields around it are parts as
// far as they fit.
TEST(BatchParts, PartsHoldTheFieldsThatFitTheirLength) {
  EXPECT_EQ(partSizes(fields(100, 10), 25), std::vector<size_t>(50, 20));
  std::vector<size_t> threes(33, 30);
  threes.push_back(10);
  EXPECT_EQ(partSizes(fields(100, 10), 30), threes);
  std::vector<uint8_t> mixed = fields(1, 10);
  const std::vector<uint8_t> large = {0x0A, 0x80, 0x08};  // one field of 1027 bytes
  mixed.insert(mixed.end(), large.begin(), large.end());
  mixed.resize(mixed.size() + 1024, 0);
  const std::vector<uint8_t> after = fields(3, 10);
  mixed.insert(mixed.end(), after.begin(), after.end());
  EXPECT_EQ(partSizes(mixed, 25), (std::vector<size_t>{10, 1027, 20, 10}));
}

// Where a part ends is read from keys and lengths alone: the start of a batch
// cut anywhere gives the whole batch's first part, or none (a field it
// would hold is cut), never a shorter or a longer one.
TEST(BatchParts, TheStartOfABatchGivesItsFirstPartOrNone) {
  std::vector<uint8_t> batch = fields(3, 10);
  const std::vector<uint8_t> large = fields(1, 100);
  batch.insert(batch.end(), large.begin(), large.end());
  for (const size_t mostBytes : {size_t{25}, size_t{30}, size_t{200}}) {
    batch_parts::Parts whole(batch, mostBytes);
    const auto first = whole.next();
    ASSERT_TRUE(first);
    for (size_t cut = 0; cut <= batch.size(); ++cut) {
      SCOPED_TRACE(std::to_string(mostBytes) + " bytes a part, cut at " + std::to_string(cut));
      batch_parts::Parts start(std::span<const uint8_t>(batch).first(cut), mostBytes);
      const auto part = start.next();
      if (!part) continue;
      if (start.rest() > 0) {
        EXPECT_EQ(part->size(), first->size());
      } else {
        EXPECT_LE(part->size(), first->size());
      }
    }
  }
}

TEST(BatchParts, TheLeadingRunOfOneKey) {
  const std::vector<uint8_t> key = {0x0A};
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    size_t run;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"all of that key", bytes({0x0A, 0x00, 0x0A, 0x01, 0x08}), 5},
      {"then another field", bytes({0x0A, 0x00, 0x3A, 0x01, 0x61}), 2},
      {"another field first", bytes({0x3A, 0x01, 0x61, 0x0A, 0x00}), 0},
      {"the same key, cut", bytes({0x0A, 0x00, 0x0A, 0x05, 0x00}), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(batch_parts::leadingRun(c.input, key), c.run) << c.name;
}

}  // namespace
