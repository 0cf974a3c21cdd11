#include "tools/collection_service/CalmLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

using std::chrono::milliseconds;

platform::LogRecord line(const std::string& message, const std::string& category = "codec") {
  platform::LogRecord record;
  record.level = platform::LogLevel::Error;
  record.subsystem = "NANO";
  record.category = category;
  record.message = message;
  return record;
}

// 700 refusals of one kind in a second (their numbers differ) and 3 of
// another: the first of each is written at once, the rest counted and
// written as one line once their second is over, with the last of them; a
// steady stream gives one line a second, and a kind silent for a second is
// written at once again.
TEST(CalmLog, OneLinePerKindPerSecondWithACount) {
  auto out = std::make_shared<platform::CapturingLogSink>();
  CalmLogSink calm(out);
  const auto start = CalmLogSink::Clock::now();
  for (int i = 0; i < 700; ++i) {
    calm.write(line("decoder failed: " + std::to_string(65536 + i) + " bytes need more"), start + milliseconds(i));
  }
  for (int i = 0; i < 3; ++i) calm.write(line("body unreadable", "upload"), start + milliseconds(10 * i));
  calm.write(line("decoder failed: 1 bytes need more", "runtime"), start);
  EXPECT_EQ(out->lines(), (std::vector<std::string>{"decoder failed: 65536 bytes need more", "body unreadable",
                                                    "decoder failed: 1 bytes need more"}));
  calm.flush(start + milliseconds(999));
  EXPECT_EQ(out->lines().size(), 3u) << "no second over yet";
  out->clear();
  calm.flush(start + milliseconds(1000));
  EXPECT_EQ(out->lines().size(), 2u) << "the two kinds that had more than one line";
  out->clear();
  calm.flush(start + milliseconds(1000));
  EXPECT_TRUE(out->lines().empty()) << "each count written once";
  for (int i = 0; i < 5; ++i) calm.write(line("decoder failed: 7 bytes need more"), start + milliseconds(1100 + i));
  EXPECT_TRUE(out->lines().empty()) << "a steady stream is counted for its next second";
  calm.flush(start + milliseconds(2000));
  EXPECT_EQ(out->lines(), (std::vector<std::string>{"decoder failed: 7 bytes need more (5 like it in 1 s)"}));
  calm.flush(start + milliseconds(3000));
  out->clear();
  calm.write(line("decoder failed: 8 bytes need more"), start + milliseconds(3001));
  EXPECT_EQ(out->lines(), (std::vector<std::string>{"decoder failed: 8 bytes need more"})) << "silent for a second";
}

TEST(CalmLog, TheCountsOfTheFirstSecondNameTheLastLine) {
  auto out = std::make_shared<platform::CapturingLogSink>();
  CalmLogSink calm(out);
  const auto start = CalmLogSink::Clock::now();
  for (int i = 0; i < 700; ++i) calm.write(line("refused " + std::to_string(i)), start + milliseconds(i));
  calm.write(line("other"), start);
  calm.write(line("other"), start);
  out->clear();
  calm.flush(start + milliseconds(1000));
  auto lines = out->lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"other (1 like it in 1 s)",
                                             "refused 699 (699 like it in 1 s)"}));
  out->clear();
  calm.write(line("refused 1"), start + milliseconds(2500));
  calm.flush(start + milliseconds(2500), true);
  EXPECT_EQ(out->lines(), (std::vector<std::string>{"refused 1"})) << "its second ended silent: new again";
}

}  // namespace
