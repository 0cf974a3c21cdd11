// The app host's command line: the collection service's address is taken
// whole or refused, and a refused one ends the host with status 2.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string_view>

#include "platform/TestTmp.h"
#include "platform/TestSupport.h"
#include "tools/tabulo/HostLaunchArguments.h"
#include "tools/tabulo/TabuloHostOptions.h"

namespace {

using tabulo_host::parseCollectionServiceURL;
using tabulo_host::parseHostOptions;

TEST(TabuloHostOptionsTest, CollectionServiceAddresses) {
  struct Case {
    const char* text;
    bool accepted;
    const char* url;  // the address as the library gets it, when accepted
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080"},
      {"https://collect.example.com", true, "https://collect.example.com"},
      {"HTTP://localhost:1/", true, "http://localhost:1"},
      {"127.0.0.1:8080", false, ""},                 // no scheme
      {"ftp://127.0.0.1:21", false, ""},             // another scheme
      {"http://", false, ""},                        // no host
      {"http://:8080", false, ""},                   // no host
      {"http://127.0.0.1:8080/a", false, ""},        // a path
      {"http://127.0.0.1:8080/?x=1", false, ""},     // a query
      {"http://127.0.0.1#top", false, ""},           // a fragment
      {"http://user:secret@127.0.0.1:8080", false, ""},  // credentials
      {"http://127.0.0.1:0", false, ""},             // port out of range
      {"http://127.0.0.1:65536", false, ""},
      {"http://127.0.0.1:80x", false, ""},
      {"http://127.0.0.1:", false, ""},
      {"http://-bad.example", false, ""},
      {"http://bad host", false, ""},
      {"http://a..b", false, ""},
      {"http://[::1]:8080", false, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    std::string message;
    auto address = parseCollectionServiceURL(test.text, &message);
    ASSERT_EQ(address.has_value(), test.accepted) << message;
    if (address) {
      EXPECT_EQ(address->url(), test.url);
    } else {
      EXPECT_FALSE(message.empty());
    }
  }
}

TEST(TabuloHostOptionsTest, OptionsFileAndLaunchArguments) {
  auto options = parseHostOptions({"--data-dir", "/d", "-CVNAnalyticsDebugEnabled", "--collection-service",
                                   "http://127.0.0.1:9000", "sheet.csv", "-noCVNAnalyticsDebugEnabled", "--once"});
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->once);
  EXPECT_EQ(options->fileArgument, std::optional<std::string>("sheet.csv"));
  ASSERT_TRUE(options->collectionService);
  EXPECT_EQ(options->collectionService->port, std::optional<uint16_t>(9000));
  EXPECT_FALSE(parseHostOptions({})->collectionService) << "the built-in hosts";

  std::string message;
  EXPECT_FALSE(parseHostOptions({"--collection-service"}, &message));
  EXPECT_NE(message.find("--collection-service"), std::string::npos) << message;

  EXPECT_TRUE(parseHostOptions({"--data-dir=/d", "-CVNAnalyticsVerboseLoggingEnabled"})) << message;
  EXPECT_TRUE(parseHostOptions({"--data-dir=-d"})) << "a value joined to its option is taken as it is";
  // An option's value is never the next option or launch argument ("-h"
  // asks for the usage), nor nothing at all.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--data-dir", "--once"},
                                             {"--data-dir", "-h"},
                                             {"--data-dir", "-CVNAnalyticsDebugEnabled"},
                                             {"--data-dir", "--"},
                                             {"--data-dir"},
                                             {"--collection-service", "--once"},
                                             {"--collection-service", "-h"},
                                             {"--once", "--data-dir", "--collection-service", "http://127.0.0.1:1"}}) {
    SCOPED_TRACE(arguments.back());
    message.clear();
    EXPECT_FALSE(parseHostOptions(arguments, &message));
    EXPECT_NE(message.find(" needs "), std::string::npos) << message;
    EXPECT_NE(message.find(tabulo_host::kUsage), std::string::npos) << message;
  }
  EXPECT_TRUE(parseHostOptions({"sheet.csv", "--help", "--bogus"})->help) << "--help asks for the usage alone";
  EXPECT_TRUE(parseHostOptions({"-h", "--bogus"})->help) << "-h too";
  for (const char* unknown : {"--bogus", "--collection-service=http://127.0.0.1:9000", "--once=1", "---"}) {
    SCOPED_TRACE(unknown);
    message.clear();
    EXPECT_FALSE(parseHostOptions({"--once", unknown}, &message));
    EXPECT_NE(message.find(std::string("\"") + unknown + "\""), std::string::npos) << message;
    EXPECT_NE(message.find(tabulo_host::kUsage), std::string::npos) << message;
  }
  // Every launch argument the library reads (its own constants) is taken;
  // a near miss, an unknown single-dash word or a second file is refused
  // with the usage.
  for (const char* argument : tabulo_host::kLibraryLaunchArguments) {
    EXPECT_TRUE(parseHostOptions({"sheet.csv", argument})) << argument;
  }
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"-CVNAnalyticsDebugEnable"}, "unknown launch argument \"-CVNAnalyticsDebugEnable\""},
      {{"sheet.csv", "-bogus"}, "unknown launch argument \"-bogus\""},
      {{"-"}, "unknown launch argument \"-\""},
      {{"sheet.csv", "other.csv"}, "one FILE at a time: \"sheet.csv\" and \"other.csv\""},
      {{"a.csv", "--once", "-CVNAnalyticsDebugEnabled", "b.csv"}, "one FILE at a time"},
  };
  for (const auto& [arguments, expected] : refused) {
    SCOPED_TRACE(arguments.back());
    message.clear();
    EXPECT_FALSE(parseHostOptions(arguments, &message));
    EXPECT_NE(message.find(expected), std::string::npos) << message;
    EXPECT_NE(message.find(tabulo_host::kUsage), std::string::npos) << message;
  }
}

// "--" ends the options: whatever follows is the one file, even a word that
// starts with "-"; the options before it still count.
TEST(TabuloHostOptionsTest, DoubleDashEndsTheOptions) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> file;
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {{"--"}, std::nullopt},
      {{"--", "sheet.csv"}, "sheet.csv"},
      {{"--once", "--", "-h"}, "-h"},
      {{"--", "--data-dir"}, "--data-dir"},
      {{"--", "--"}, "--"},
      {{"--", "-CVNAnalyticsDebugEnabled"}, "-CVNAnalyticsDebugEnabled"},
      {{"--", "a.csv", "b.csv"}, std::nullopt, true},
      {{"a.csv", "--", "b.csv"}, std::nullopt, true},
      {{"--", "--data-dir", "d"}, std::nullopt, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.arguments));
    std::string message;
    auto options = parseHostOptions(test.arguments, &message);
    if (test.refused) {
      EXPECT_FALSE(options);
      EXPECT_NE(message.find("one FILE at a time"), std::string::npos) << message;
      continue;
    }
    ASSERT_TRUE(options) << message;
    EXPECT_FALSE(options->help);
    EXPECT_EQ(options->fileArgument, test.file);
  }
  auto options = parseHostOptions({"--once", "--built-in-hosts", "--", "-"});
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->once && options->builtInHosts);
  EXPECT_EQ(tabulo_host::endOfOptions({"--data-dir", "d", "--", "--data-dir", "e"}), 2u);
  EXPECT_EQ(tabulo_host::endOfOptions({"--data-dir", "d"}), 2u);
}

// One choice of analytics services: an address, the local service, or the
// built-in hosts; two of them are refused.
TEST(TabuloHostOptionsTest, TheServicesAreChosenOnce) {
  auto local = parseHostOptions({"--local-collection-service", "sheet.csv"});
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->localCollectionService);
  EXPECT_FALSE(local->collectionService);
  EXPECT_EQ(local->fileArgument, std::optional<std::string>("sheet.csv"));
  auto builtIn = parseHostOptions({"--built-in-hosts"});
  ASSERT_TRUE(builtIn);
  EXPECT_TRUE(builtIn->builtInHosts);
  EXPECT_FALSE(builtIn->localCollectionService);
  const std::vector<std::vector<std::string>> twoChoices = {
      {"--local-collection-service", "--built-in-hosts"},
      {"--collection-service", "http://127.0.0.1:9000", "--local-collection-service"},
      {"--built-in-hosts", "--collection-service", "http://127.0.0.1:9000"},
  };
  for (const auto& arguments : twoChoices) {
    std::string message;
    EXPECT_FALSE(parseHostOptions(arguments, &message)) << arguments.front();
    EXPECT_NE(message.find("exclude each other"), std::string::npos) << message;
  }
}

// ./run.sh refuses what the app would refuse before it builds the app, with
// a check of its own over the same table (scripts/app_options.sh): on every
// command line here it answers as the app's parser does, word for word: the
// usage for help, "tabulo: MESSAGE" for a refusal, nothing otherwise.
TEST(TabuloHostOptionsTest, RunShsCheckAnswersAsTheAppsParser) {
  std::vector<std::vector<std::string>> lines = {
      {},
      {"sheet.csv"},
      {""},
      {"--once", "--data-dir", "d", "-CVNAnalyticsDebugEnabled", "sheet.csv"},
      {"--data-dir=d"},
      {"--data-dir=-d"},
      {"--data-dir="},
      {"--data-dir", ""},
      {"--data-dir"},
      {"--data-dir", "-h"},
      {"--data-dir", "--", "x"},
      {"--data-dir", "d", "--data-dir", "e"},
      {"--collection-service"},
      {"--collection-service", ""},
      {"--collection-service", "--once"},
      {"--collection-service=http://127.0.0.1:9000"},
      {"--help"},
      {"-h"},
      {"sheet.csv", "--help", "--bogus"},
      {"--bogus", "--help"},
      {"--data-dir", "-h", "--help"},
      {"--bogus"},
      {"---"},
      {"--once=1"},
      {"-"},
      {"-bogus"},
      {"-CVNAnalyticsDebugEnable"},
      {"a.csv", "b.csv"},
      {"a.csv", "--", "b.csv"},
      {"--", "a.csv", "b.csv"},
      {"--"},
      {"--", "--"},
      {"--", "-h"},
      {"--", "--bogus"},
      {"--built-in-hosts", "--", "--data-dir"},
      {"--local-collection-service", "--built-in-hosts"},
      {"--built-in-hosts", "--collection-service", "http://127.0.0.1:9"},
      {"--collection-service", "http://127.0.0.1:9", "--local-collection-service", "--built-in-hosts"},
      {"--built-in-hosts", "--built-in-hosts"},
      {"--bogus", "a.csv", "b.csv"},
      {"a.csv", "b.csv", "--bogus"},
  };
  // Every launch argument the library reads, and every option of the
  // table, with a value where it takes one.
  for (const char* argument : tabulo_host::kLibraryLaunchArguments) lines.push_back({argument});
  for (const auto& option : tabulo_host::kHostOptions) {
    if (option.kind == tabulo_host::HostOptionKind::directory) {
      lines.push_back({option.name, "d"});
    } else if (option.kind == tabulo_host::HostOptionKind::serviceURL) {
      lines.push_back({option.name, "http://127.0.0.1:9000"});
    } else {
      lines.push_back({option.name, "sheet.csv"});
    }
  }
  // Addresses, good and bad.
  const std::vector<std::string> urls = {
      "http://127.0.0.1:8080", "https://collect.example.com", "HTTP://localhost:1/", "hTTps://a_b.example",
      "http://127.0.0.1:00080", "http://999.1.1.1", "127.0.0.1:8080", "://x", "ftp://127.0.0.1:21", "http://",
      "http://:8080", "http://127.0.0.1:8080/a", "http://127.0.0.1:8080/?x=1", "http://127.0.0.1?x",
      "http://127.0.0.1/#", "http://127.0.0.1#top", "http://127.0.0.1//", "http://user:secret@127.0.0.1:8080",
      "http://127.0.0.1:0", "http://127.0.0.1:65535", "http://127.0.0.1:65536", "http://127.0.0.1:99999999999",
      "http://127.0.0.1:80x", "http://127.0.0.1:+80", "http://127.0.0.1:", "http://127.0.0.1:1:2",
      "http://-bad.example", "http://bad-.example", "http://bad host", "http://a..b", "http://.a", "http://a.",
      "http://[::1]:8080", "http://[nonsense]", "http://a]b", "http://ex%41mple.com", "http://é.example",
      "http://a/b://c", "http://a:1@b", "http://" + std::string(64, 'a') + ".example",
      "http://" + std::string(63, 'a') + ".example"};
  for (const std::string& url : urls) lines.push_back({"--collection-service", url});
  const std::string script = TABULO_SOURCE_DIR "/scripts/app_options.sh";
  for (const auto& line : lines) {
    SCOPED_TRACE(::testing::PrintToString(line));
    std::string message;
    auto options = parseHostOptions(line, &message);
    std::string expected;
    if (!options) {
      expected = "tabulo: " + message + "\n";
    } else if (options->help) {
      expected = tabulo_host::kUsage;
    }
    std::vector<std::string> arguments = {script};
    arguments.insert(arguments.end(), line.begin(), line.end());
    auto result = platform::testing::runChild("/bin/bash", arguments);
    EXPECT_EQ(result.exitCode, options ? 0 : 2);
    EXPECT_EQ(result.output, expected);
  }
}

// The options a usage text names that the parser refuses, each with the
// parser's message. An option is a word that starts with "-" after a blank,
// "[", "|", "," or "("; an upper-case word after it is its value (DIR, URL:
// a sample value is given for each); a word followed by " ..." stands for
// any number of words of its kind ("[-LaunchArgument ...]"), not for one.
std::vector<std::string> optionsRefusedIn(const std::string& usage) {
  const std::map<std::string, std::string> sampleValues = {{"DIR", "d"}, {"URL", "http://127.0.0.1:9"}};
  std::vector<std::string> refused;
  for (size_t at = 0; (at = usage.find('-', at)) != std::string::npos;) {
    const bool afterSeparator = at == 0 || std::string_view(" \n[|,(").find(usage[at - 1]) != std::string_view::npos;
    size_t end = at;
    while (end < usage.size() && (std::isalnum(static_cast<unsigned char>(usage[end])) || usage[end] == '-')) ++end;
    const std::string word = usage.substr(at, end - at);
    at = end;
    const size_t letter = word.find_first_not_of('-');
    if (!afterSeparator || letter == std::string::npos || letter > 2 || !std::isalpha(static_cast<unsigned char>(word[letter]))) {
      continue;
    }
    if (usage.compare(end, 4, " ...") == 0) continue;
    std::vector<std::string> arguments = {word};
    size_t valueEnd = end + 1;
    while (valueEnd < usage.size() && std::isupper(static_cast<unsigned char>(usage[valueEnd]))) ++valueEnd;
    if (end < usage.size() && usage[end] == ' ' && valueEnd > end + 1 &&
        (valueEnd == usage.size() || !std::isalpha(static_cast<unsigned char>(usage[valueEnd])))) {
      const std::string placeholder = usage.substr(end + 1, valueEnd - end - 1);
      auto sample = sampleValues.find(placeholder);
      if (sample == sampleValues.end()) {
        refused.push_back(word + " " + placeholder + ": no sample value for " + placeholder);
        continue;
      }
      arguments.push_back(sample->second);
    }
    std::string message;
    if (!parseHostOptions(arguments, &message)) refused.push_back(word + ": " + message.substr(0, message.find('\n')));
  }
  return refused;
}

// The usage names only what the parser takes, each option with the value its
// placeholder stands for, and it names every option of the table. A usage
// line naming an option the parser refuses (as in the doctored usage here)
// is caught.
TEST(TabuloHostOptionsTest, TheUsageNamesWhatTheParserTakes) {
  EXPECT_EQ(optionsRefusedIn(tabulo_host::kUsage), std::vector<std::string>{});
  for (const auto& option : tabulo_host::kHostOptions) {
    EXPECT_NE(std::string(tabulo_host::kUsage).find(std::string(" ") + option.name), std::string::npos)
        << option.name << " is not in the usage";
  }
  const std::string doctored = std::string(tabulo_host::kUsage) +
                               "  --data-directory DIR      the data directory\n"
                               "  -CVNAnalyticsDebugEnable  debug mode\n"
                               "  --collection-service HOST where the batches go\n";
  EXPECT_EQ(optionsRefusedIn(doctored),
            (std::vector<std::string>{"--data-directory: unknown option \"--data-directory\"",
                                      "-CVNAnalyticsDebugEnable: unknown launch argument \"-CVNAnalyticsDebugEnable\"",
                                      "--collection-service HOST: no sample value for HOST"}));
}

// The app itself: a malformed address stops it at start, with a message and
// status 2, before it touches the data directory.
TEST(TabuloHostOptionsTest, TheAppRefusesAMalformedCollectionServiceWithStatusTwo) {
  tabulo_test::TestTmp data;
  for (const char* value : {"127.0.0.1:8080", "ftp://127.0.0.1", "http://u@127.0.0.1", "http://127.0.0.1/path"}) {
    SCOPED_TRACE(value);
    auto result = platform::testing::runChild(TABULO_BINARY_DIR "/tools/tabulo",
                                              {"--data-dir", data.path().string(), "--collection-service", value,
                                               "--once"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.output.find("--collection-service"), std::string::npos) << result.output;
    EXPECT_FALSE(std::filesystem::exists(data.path() / "Library")) << "nothing opened";
  }
}

// "--data-dir --once" and "--data-dir -h" name no data directory: the usage
// and status 2, and no directory called "--once" or "-h". (The last "--once"
// ends a host that would start anyway.)
TEST(TabuloHostOptionsTest, TheAppRefusesAnOptionWithoutItsValue) {
  for (const char* value : {"--once", "-h"}) {
    SCOPED_TRACE(value);
    auto result = platform::testing::runChild(TABULO_BINARY_DIR "/tools/tabulo", {"--data-dir", value, "--once"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.output.find("--data-dir needs a directory"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(tabulo_host::kUsage), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Open Tabulo at"), std::string::npos) << result.output;
    EXPECT_FALSE(std::filesystem::exists(value));
  }
}

// --help prints the usage and starts nothing; an unknown option prints the
// usage too and stops the app with status 2. Neither opens the data directory.
TEST(TabuloHostOptionsTest, TheAppPrintsItsUsageForHelpAndRefusesUnknownOptions) {
  tabulo_test::TestTmp data;
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
  } cases[] = {
      {{"--once", "--help"}, 0},  // --once: a host that started anyway would end
      {{"--once", "--bogus"}, 2},
      {{"--once", "--collection-service=http://127.0.0.1:9000"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    std::vector<std::string> arguments = {"--data-dir", data.path().string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    auto result = platform::testing::runChild(TABULO_BINARY_DIR "/tools/tabulo", arguments);
    EXPECT_EQ(result.exitCode, c.exitCode);
    for (const char* option : {"--data-dir DIR", "--collection-service URL", "--local-collection-service",
                               "--built-in-hosts", "--once", "--help", "FILE",
                               "-CVNAnalyticsDebugEnabled", "-CVNAnalyticsVerboseLoggingEnabled"}) {
      EXPECT_NE(result.output.find(option), std::string::npos) << option << " in " << result.output;
    }
    EXPECT_EQ(result.output.find("Open Tabulo at"), std::string::npos) << result.output;
    EXPECT_FALSE(std::filesystem::exists(data.path() / "Library")) << "nothing opened";
  }
}

}  // namespace
