// Linked into every test program: see ChildReports.h.
#include "ChildReports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <system_error>
#include <vector>

namespace tabulo::test {
namespace {

class ChildReports : public ::testing::Environment {
 public:
  void SetUp() override {
    if (directory_.empty()) {
      const char* inherited = std::getenv(kChildReportsVariable);
      if (inherited && *inherited) return;  // a test program's child: the parent checks
      const char* base = std::getenv("TABULO_TEST_TMP");
      directory_ =
          std::filesystem::path(base && *base ? base : "/tmp") / ("child-reports." + std::to_string(::getpid()));
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);  // left by an earlier process of the same number
      ::setenv(kChildReportsVariable, directory_.c_str(), 1);
      // This process's own sanitizer read its options when it started; only
      // the children see the log path. A later option wins over an earlier
      // one. The count of suppressions a clean child used is no report.
      const std::string logPath =
          "log_path=" + (directory_ / kSanitizerReportPrefix).string() + ":print_suppressions=0";
      for (const char* name : kSanitizerOptionVariables) {
        const char* options = std::getenv(name);
        ::setenv(name, (options && *options ? std::string(options) + ":" + logPath : logPath).c_str(), 1);
      }
    }
    std::error_code error;
    std::filesystem::create_directories(directory_, error);
    ASSERT_FALSE(error) << "cannot make " << directory_ << ": " << error.message();
  }

  void TearDown() override {
    if (directory_.empty()) return;
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      ADD_FAILURE() << "a child process of this test program left " << file.filename().string() << ":\n" << text;
    }
    std::filesystem::remove_all(directory_, error);
  }

 private:
  std::filesystem::path directory_;
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new ChildReports);

}  // namespace
}  // namespace tabulo::test
