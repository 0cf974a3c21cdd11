#include "platform/compression/Gzip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "TestTmp.h"
#include "platform/util/Random.h"

namespace platform {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes gzipInput(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Text that compresses well, followed by noise that does not.
Bytes sample(size_t textRepeats, size_t noise) {
  Bytes out;
  for (size_t i = 0; i < textRepeats; ++i) {
    std::string line = "row " + std::to_string(i) + ",alpha,beta,gamma\n";
    out.insert(out.end(), line.begin(), line.end());
  }
  SeededRandom r(9);
  Bytes tail = r.bytes(noise);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes gz(const Bytes& data) {
  auto out = gzip(data);
  EXPECT_TRUE(out.has_value());
  return out.value_or(Bytes());
}

void writeFile(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Every level, on input from empty to megabytes that do not compress and
// megabytes that compress more than 200-fold: a one-member gzip file with no
// name and time 0 in its header, which inflates (through zlib) to the input.
TEST(Gzip, RoundTripsAtEveryLevel) {
  SeededRandom random(4);
  Bytes repetitive;
  while (repetitive.size() < (size_t{8} << 20)) {
    const Bytes line = gzipInput("2026-01-05,purchase_item,sku-17,0.99,EUR\n");
    repetitive.insert(repetitive.end(), line.begin(), line.end());
  }
  const std::vector<Bytes> inputs = {Bytes(), gzipInput("a"), sample(20000, 0), sample(10, 200000),
                                     random.bytes(size_t{3} << 20), repetitive};
  for (int level = kGzipDefaultLevel; level <= 9; ++level) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      const Bytes& data = inputs[i];
      Error error;
      auto packed = gzip(data, level, &error);
      ASSERT_TRUE(packed) << "level " << level << ", input " << i << ": " << error.toString();
      ASSERT_GE(packed->size(), 18u);
      // Magic, deflate, no flags (no name, comment or extra field), time 0.
      EXPECT_EQ(Bytes(packed->begin(), packed->begin() + 8), Bytes({0x1f, 0x8b, 8, 0, 0, 0, 0, 0}))
          << "level " << level << ", input " << i;
      auto inflated = gunzip(*packed, SIZE_MAX, &error);
      ASSERT_TRUE(inflated) << "level " << level << ", input " << i << ": " << error.toString();
      EXPECT_TRUE(*inflated == data) << "level " << level << ", input " << i;
      if (level != 0 && i == inputs.size() - 1) {
        EXPECT_LT(packed->size() * 200, data.size()) << "level " << level;
      }
    }
  }
  // Level 0 stores: no smaller than what it stores, compressible or not.
  EXPECT_GE(gzip(repetitive, 0)->size(), repetitive.size());
  EXPECT_EQ(gzip(sample(100, 0), 6), gz(sample(100, 0))) << "the default level is zlib's 6";
  EXPECT_LT(gzip(sample(20000, 0), 9)->size(), gzip(sample(20000, 0), 1)->size());
  for (int level : {-2, 10}) {
    Error error;
    EXPECT_FALSE(gzip(gzipInput("a"), level, &error)) << level;
    EXPECT_EQ(error.code, kGzipErrorInternal) << level;
  }
}

// A thread keeps its streams between calls: what it compresses after other
// work (at other levels, and after a failed inflation) is byte for byte what
// a thread that never compressed before makes at that level, and it inflates
// again after a failure.
TEST(Gzip, AThreadsLaterCallsGiveWhatItsFirstGives) {
  const std::vector<Bytes> inputs = {gzipInput("a"), sample(300, 40), sample(20000, 0), Bytes(), sample(10, 200000)};
  const std::vector<int> levels = {kGzipDefaultLevel, 1, 9, 0};
  std::vector<std::vector<Bytes>> first(levels.size());
  for (size_t l = 0; l < levels.size(); ++l) {
    for (const Bytes& data : inputs) {
      std::thread([&] { first[l].push_back(*gzip(data, levels[l])); }).join();
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      for (size_t l = 0; l < levels.size(); ++l) {
        EXPECT_EQ(gzip(inputs[i], levels[l]), first[l][i]) << "input " << i << ", level " << levels[l] << ", round " << round;
      }
      EXPECT_FALSE(gunzip(gzipInput("plain text, not compressed")));
      EXPECT_EQ(gunzip(first[0][i]), inputs[i]) << "input " << i << ", round " << round;
    }
  }
}

TEST(Gzip, OurOutputIsReadByTheGzipProgramAndTheirsByUs) {
  tabulo_test::TestTmp tmp;
  const Bytes data = sample(5000, 3000);

  for (int level : {kGzipDefaultLevel, 1}) {
    writeFile(tmp.path() / "ours.gz", *gzip(data, level));
    ASSERT_EQ(run("gzip -d -f " + (tmp.path() / "ours.gz").string()), 0) << "level " << level;
    EXPECT_EQ(readFile(tmp.path() / "ours"), data) << "level " << level;
  }

  writeFile(tmp.path() / "theirs", data);
  ASSERT_EQ(run("gzip -9 -n -c " + (tmp.path() / "theirs").string() + " > " + (tmp.path() / "theirs.gz").string()), 0);
  // With the file name and time kept in the header too.
  ASSERT_EQ(run("gzip -N -c " + (tmp.path() / "theirs").string() + " > " + (tmp.path() / "named.gz").string()), 0);
  for (const char* name : {"theirs.gz", "named.gz"}) {
    Error error;
    auto inflated = hvu_dataByInflatingGzippedData(readFile(tmp.path() / name), &error);
    ASSERT_TRUE(inflated) << name << ": " << error.toString();
    EXPECT_EQ(*inflated, data) << name;
  }
}

TEST(Gzip, ConcatenatedMembersAreJoinedAsGzipDoes) {
  Bytes both = gz(gzipInput("first,"));
  Bytes second = gz(gzipInput("second"));
  both.insert(both.end(), second.begin(), second.end());
  auto inflated = gunzip(both);
  ASSERT_TRUE(inflated);
  EXPECT_EQ(*inflated, gzipInput("first,second"));
}

TEST(Gzip, BadInputsFailWithTheirReason) {
  const Bytes good = gz(sample(200, 100));
  struct Case {
    const char* name;
    Bytes input;
    GzipErrorCode code;
  };
  std::vector<Case> cases = {
      {"empty", {}, kGzipErrorTruncated},
      {"magic only", {0x1f, 0x8b}, kGzipErrorTruncated},
      {"not gzip", gzipInput("plain text, not compressed"), kGzipErrorCorrupt},
      {"zlib stream", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, kGzipErrorCorrupt},
  };
  for (size_t cut : {size_t{10}, good.size() / 2, good.size() - 8, good.size() - 1}) {
    cases.push_back({"truncated", Bytes(good.begin(), good.begin() + cut), kGzipErrorTruncated});
  }
  Bytes badMethod = good;
  badMethod[2] = 7;  // compression method other than deflate
  cases.push_back({"bad method", badMethod, kGzipErrorCorrupt});
  Bytes badCrc = good;
  badCrc[good.size() - 6] ^= 0x01;
  cases.push_back({"bad CRC", badCrc, kGzipErrorCorrupt});
  Bytes badLength = good;
  badLength[good.size() - 3] ^= 0x01;
  cases.push_back({"bad length", badLength, kGzipErrorCorrupt});
  Bytes trailing = good;
  trailing.insert(trailing.end(), {'x', 'y'});
  cases.push_back({"trailing garbage", trailing, kGzipErrorTrailingData});
  Bytes trailingByte = good;
  trailingByte.push_back(0x1f);
  cases.push_back({"one trailing byte", trailingByte, kGzipErrorTrailingData});
  Bytes halfSecondMember = good;
  halfSecondMember.insert(halfSecondMember.end(), good.begin(), good.begin() + 12);
  cases.push_back({"second member cut short", halfSecondMember, kGzipErrorTruncated});

  for (const auto& c : cases) {
    Error error;
    EXPECT_FALSE(gunzip(c.input, &error)) << c.name;
    EXPECT_EQ(error.domain, kGzipErrorDomain) << c.name;
    EXPECT_EQ(error.code, c.code) << c.name << ": " << error.toString();
    Error hvuError;
    EXPECT_FALSE(hvu_dataByInflatingGzippedData(c.input, &hvuError)) << c.name;
    EXPECT_EQ(hvuError, error) << c.name;
  }
}

TEST(Gzip, InflatedSizeIsCapped) {
  const Bytes data(1000, 'z');
  const Bytes packed = gz(data);
  EXPECT_TRUE(gunzip(packed, 1000));
  Error error;
  EXPECT_FALSE(gunzip(packed, 999, &error));
  EXPECT_EQ(error.code, kGzipErrorTooLarge);
  EXPECT_FALSE(gunzip(packed, size_t{0}));

  // The default cap holds across members: 65 members of 1 MiB of zeros each
  // (a few kilobytes on the wire) go over 64 MiB.
  const Bytes member = gz(Bytes(size_t{1} << 20, 0));
  Bytes bomb;
  for (int i = 0; i < 65; ++i) bomb.insert(bomb.end(), member.begin(), member.end());
  ASSERT_LT(bomb.size(), 100000u);
  EXPECT_FALSE(hvu_dataByInflatingGzippedData(bomb, &error));
  EXPECT_EQ(error.code, kGzipErrorTooLarge);
  bomb.resize(member.size() * 64);
  auto atCap = hvu_dataByInflatingGzippedData(bomb);
  ASSERT_TRUE(atCap);
  EXPECT_EQ(atCap->size(), kGzipDefaultMaxInflatedSize);
}

// The output's memory is asked for before it is taken: a one-member file
// once, for the whole size its trailer states; several members (or a trailer
// that says less) as the output doubles, counting the old buffer and the new;
// a refusal stops the inflate with nothing returned.
TEST(Gzip, TheOutputsMemoryIsAskedForBeforeItIsTaken) {
  const Bytes data = sample(20000, 300000);
  const Bytes one = gz(data);
  const Bytes half = gz(Bytes(data.begin(), data.begin() + data.size() / 2));
  Bytes two = half;
  const Bytes rest = gz(Bytes(data.begin() + data.size() / 2, data.end()));
  two.insert(two.end(), rest.begin(), rest.end());
  const Bytes bomb = gz(Bytes(size_t{4} << 20, 0));
  const struct {
    const char* name;
    const Bytes& packed;
    size_t cap;
    size_t asks;  // 0: more than one
    std::optional<GzipErrorCode> failure;
  } cases[] = {
      {"one member", one, data.size(), 1, std::nullopt},
      {"two members", two, data.size(), 0, std::nullopt},
      {"past the cap", bomb, size_t{1} << 20, 1, kGzipErrorTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> asked;
    Error error;
    const auto out = gunzip(c.packed, c.cap, [&](size_t bytes) {
      asked.push_back(bytes);
      return true;
    }, &error);
    EXPECT_EQ(out.has_value(), !c.failure);
    if (out) {
      EXPECT_EQ(*out, data);
    } else {
      EXPECT_EQ(error.code, *c.failure);
    }
    ASSERT_FALSE(asked.empty());
    if (c.asks) {
      EXPECT_EQ(asked.size(), c.asks);
    } else {
      EXPECT_GT(asked.size(), 1u);
    }
    // Never more than the cap (and the byte that tells it is passed), twice while growing.
    EXPECT_LE(asked.back(), 2 * (c.cap + 1));
    if (c.asks == 1 && out) {
      EXPECT_EQ(asked[0], data.size());
    }
  }

  Error error;
  size_t refusedAt = 0;
  EXPECT_FALSE(gunzip(two, data.size(), [&](size_t bytes) {
    refusedAt = bytes;
    return bytes <= data.size() / 2;
  }, &error));
  EXPECT_EQ(error.code, kGzipErrorRefused);
  EXPECT_GT(refusedAt, data.size() / 2);
}

TEST(Gzip, UtilityFormCompresses) {
  auto packed = hvu_dataByGzippingData(gzipInput("payload"));
  ASSERT_TRUE(packed);
  ASSERT_GE(packed->size(), 18u);
  EXPECT_EQ((*packed)[0], 0x1f);
  EXPECT_EQ((*packed)[1], 0x8b);
  EXPECT_EQ(gunzip(*packed), gzipInput("payload"));
}

}  // namespace
}  // namespace platform
