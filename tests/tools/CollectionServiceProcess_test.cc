// The harness that starts the collection service, with a probe standing in
// for the service: a child that ends with a sanitizer's status or writes a
// sanitizer's report fails the test program that started it, and a child that
// ends as the harness asks does not. Each case runs this program again on the
// disabled test below, as ctest would run a test, and reads its result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/platform/ChildReports.h"
#include "tests/platform/TestTmp.h"
#include "tests/tools/ChildProcess.h"
#include "tests/tools/CollectionServiceProcess.h"

namespace {

constexpr const char* kProbeModeVariable = "TABULO_PROBE_MODE";

// Starts the probe as the service, in the mode the variable names, and stops it.
TEST(CollectionServiceProcess, DISABLED_ProbeAsTheService) {
  const char* mode = std::getenv(kProbeModeVariable);
  ASSERT_NE(mode, nullptr);
  tabulo::test::CollectionServiceProcess service({mode}, CHILD_FAULT_PROBE_PATH);
  EXPECT_GT(service.port(), 0);
}

TEST(CollectionServiceProcess, AChildsSanitizerStatusOrReportFailsTheTestProgram) {
  struct Case {
    std::string mode;
    bool passes;
    std::string shown;  // in the program's output
  };
  std::vector<Case> cases = {
      {"clean", true, "[  PASSED  ] 1 test"},
      {"status", false, "ended with exit status 66"},
  };
  if (const char* sanitizer = tabulo::test::sanitizerBuiltIn()) cases.push_back({"fault", false, sanitizer});

  tabulo_test::TestTmp tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    tabulo::test::ChildProcess::Options options;
    options.arguments = {"/proc/self/exe", "--gtest_filter=CollectionServiceProcess.DISABLED_ProbeAsTheService",
                         "--gtest_also_run_disabled_tests"};
    // A program of its own, as under ctest: it checks its children itself.
    options.removedVariables = {tabulo::test::kChildReportsVariable, kProbeModeVariable};
    options.environment = {std::string(kProbeModeVariable) + "=" + c.mode};
    options.log = tmp.path() / (c.mode + ".log");
    tabulo::test::ChildProcess program(options);
    ASSERT_TRUE(program.started());
    std::string output;
    const int status = program.end(0, 120, output);
    ASSERT_NE(status, -1) << "the program did not end";
    EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.passes)
        << tabulo::test::describeWaitStatus(status) << "\n" << output;
    EXPECT_NE(output.find(c.shown), std::string::npos) << output;
  }
}

}  // namespace
