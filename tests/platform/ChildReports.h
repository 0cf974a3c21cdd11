// What a test program's child processes leave to be checked. A sanitizer in a
// child prints its report on the child's standard error, which no test reads,
// and ends the child with a status of its own, which a harness that stops the
// child with a signal never sees. So every test program (ChildReports.cc,
// linked into each) names a directory of its own in TABULO_CHILD_REPORTS
// before its first test and points the sanitizers of its children, and of
// theirs, at it: each sanitizer's options get log_path=<directory>/sanitizer
// (and print_suppressions=0: the count of suppressions used is no report), so
// a child's report lands in sanitizer.<its pid>. A harness that sees a
// child end with a status it did not expect notes that there too
// (noteUnexpectedEnd). After the last test every file in the directory is a
// failure of the program, its text in the message.
//
// A test program started by another one (a test re-running its own program,
// say) finds the variable set and leaves the checking to the first.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tabulo::test {

inline constexpr const char* kChildReportsVariable = "TABULO_CHILD_REPORTS";
// The sanitizers' option variables; each gets the log path.
inline constexpr const char* kSanitizerOptionVariables[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
                                                            "UBSAN_OPTIONS"};
// The name the sanitizers' report files start with in the directory.
inline constexpr const char* kSanitizerReportPrefix = "sanitizer";

// The sanitizer this program was built with, by the name its reports carry;
// none without one.
inline const char* sanitizerBuiltIn() {
#if defined(__SANITIZE_THREAD__)
  return "ThreadSanitizer";
#elif defined(__SANITIZE_ADDRESS__)
  return "AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return "ThreadSanitizer";
#elif __has_feature(address_sanitizer)
  return "AddressSanitizer";
#else
  return nullptr;
#endif
#else
  return nullptr;
#endif
}

// A wait status in words: "exit status 66", "killed by signal 15".
inline std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Notes that `program` (process `pid`) ended with `status`, which its
// harness did not expect, so that the test program fails. Outside a test
// program (a benchmark, say) the note goes to standard error.
inline void noteUnexpectedEnd(const std::string& program, pid_t pid, int status) {
  const std::string text = program + " (process " + std::to_string(pid) + ") ended with " +
                           describeWaitStatus(status) + ", which its harness did not expect" +
                           (WIFEXITED(status) && WEXITSTATUS(status) == 66 ? " (66 is ThreadSanitizer's status)" : "") +
                           "\n";
  const char* directory = std::getenv(kChildReportsVariable);
  if (directory && *directory) {
    std::ofstream(std::filesystem::path(directory) / ("ended." + std::to_string(pid))) << text;
  } else {
    std::fputs(text.c_str(), stderr);
  }
}

}  // namespace tabulo::test
