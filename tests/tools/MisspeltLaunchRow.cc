// A probe the build must refuse, compiled by the test
// build.launch_rows_refuse_a_misspelt_row and by no target: the app's option
// table with one launch row misspelt ("-CVNAnalyticsDebugEnable", the "d"
// left out), checked against the analytics library's launch arguments as
// TabuloHostOptions.cc checks the real table. Both mismatches must be named:
// the row the library does not read, and the library's argument left
// without a row.
#include <array>
#include <cstddef>
#include <string_view>

#include "tools/tabulo/HostLaunchArguments.h"

namespace {

constexpr auto kMisspeltRows = [] {
  std::array<tabulo_host::HostOptionSpec, std::size(tabulo_host::kHostOptions)> rows{};
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i] = tabulo_host::kHostOptions[i];
    if (std::string_view(rows[i].name) == "-CVNAnalyticsDebugEnabled") rows[i].name = "-CVNAnalyticsDebugEnable";
  }
  return rows;
}();

static_assert(tabulo_host::launchRowsMatchTheLibrary<kMisspeltRows>());

}  // namespace
