// The hand-over's verdict file: what the running host writes and the waiting
// process reads back, and what it refuses to read or write.
#include "tools/tabulo/FileHandover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/TestTmp.h"

namespace {

using tabulo_host::HandoverVerdict;
using Outcome = tabulo_host::HandoverVerdict::Outcome;

TEST(HandoverVerdictTest, EveryOutcomeReadsBackAndAnythingElseIsNoVerdict) {
  for (Outcome outcome : {Outcome::added, Outcome::addedBehindScreen, Outcome::pending, Outcome::refused}) {
    const HandoverVerdict written{outcome, "scan.csv: the file is not text"};
    auto read = HandoverVerdict::decode(written.encode());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->outcome, outcome);
    EXPECT_EQ(read->reason, written.reason);
  }
  // A reason is one line: a line break in it is written as a space.
  EXPECT_EQ(HandoverVerdict::decode(HandoverVerdict{Outcome::refused, "a\nb\tc"}.encode())->reason, "a b c");
  const std::vector<std::string> notVerdicts = {"",           "added",         "added\n",
                                               "refused\nreason", "refused\nx\ny\n", "Added\n\n",
                                               "opened\n\n", std::string("added\0\n\n", 8)};
  for (const std::string& text : notVerdicts) {
    EXPECT_FALSE(HandoverVerdict::decode(text)) << text;
  }
}

TEST(HandoverVerdictTest, AnAnswerNamesOnlyAHandOverOfTheFolder) {
  tabulo_test::TestTmp tmp;
  const auto data = tmp.path() / "data";
  tabulo_host::prepareHandoverDirectory(data);
  const auto folder = tabulo_host::handoverDirectory(data);
  const HandoverVerdict verdict{Outcome::added, ""};
  EXPECT_TRUE(tabulo_host::answerHandover(data, "AbC123", verdict));
  std::ifstream in(folder / "verdict-AbC123");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "added\n\n");
  for (const char* id : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_FALSE(tabulo_host::answerHandover(data, id, verdict)) << id;
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"verdict-AbC123"}) << "no draft left behind";
}

}  // namespace
