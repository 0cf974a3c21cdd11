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
    EXPECT_EQ(read->detail, written.detail);
  }
  // A detail is one line: a line break in it is written as a space.
  EXPECT_EQ(HandoverVerdict::decode(HandoverVerdict{Outcome::refused, "a\nb\tc"}.encode())->detail, "a b c");
  const std::vector<std::string> notVerdicts = {"",           "added",         "added\n",
                                               "refused\nreason", "refused\nx\ny\n", "Added\n\n",
                                               "opened\n\n", std::string("added\0\n\n", 8)};
  for (const std::string& text : notVerdicts) {
    EXPECT_FALSE(HandoverVerdict::decode(text)) << text;
  }
}

// The second process's line names the screen the file is behind, as the
// running app named it; one from an app that named none says no screen.
TEST(HandoverVerdictTest, TheLineNamesWhatIsInView) {
  const std::string running = "the Tabulo already running on /d";
  const std::string handed = "Handed a.csv to " + running + ": ";
  const std::vector<std::pair<HandoverVerdict, std::string>> cases = {
      {{Outcome::added, ""}, handed + "added to its document list."},
      {{Outcome::addedBehindScreen, "Settings"},
       handed + "added to its document list, which shows it once you go back to the list from Settings."},
      {{Outcome::addedBehindScreen, "the document \"Budget\""},
       handed + "added to its document list, which shows it once you go back to the list from the document "
                "\"Budget\"."},
      {{Outcome::addedBehindScreen, ""},
       handed + "added to its document list, which shows it once you go back to the list."},
      {{Outcome::pending, ""}, handed + "it is imported when its document list next appears."},
      {{Outcome::refused, "the file is not text"}, running + " refused a.csv: the file is not text"},
  };
  for (const auto& [verdict, line] : cases) {
    EXPECT_EQ(tabulo_host::handedOverLine("a.csv", running, verdict), line);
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
