// The launch rows of the app's command line (the "launch" lines of
// tools/tabulo/options.txt, kHostOptions) against the launch arguments the
// analytics library reads from the process's arguments, at compile time.
//
// The host passes the launch arguments on untouched and refuses any other
// single-dash word, so a row and the library's own name must be the same
// string: a row the library does not read would be taken and do nothing,
// and an argument the library reads without a row would be refused.
// launchRowsMatchTheLibrary<kHostOptions>() fails the build on either, each
// failure naming the argument (TabuloHostOptions.cc asserts it; a probe in
// the tests shows a misspelt row refused).
//
// The library's arguments are its own constants: the monitor's (debug mode
// and verbose logging, kGWLMonitorLaunchArguments) and the attribution
// layer's debug requests (the deferred deep link's and the on-device
// conversion measurement's).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "analytics/attribution/GWLMeasurementDeepLinks.h"
#include "analytics/attribution/GWLMeasurementOnDeviceMeasurement.h"
#include "analytics/foundation/core/GWLMonitorLaunchArguments.h"
#include "tools/tabulo/HostOptionTable.h"

namespace tabulo_host {

// Every launch argument the analytics library reads.
inline constexpr auto kLibraryLaunchArguments = [] {
  std::array<const char*, std::size(kGWLMonitorLaunchArguments) + 2> all{};
  size_t count = 0;
  for (const char* argument : kGWLMonitorLaunchArguments) all[count++] = argument;
  all[count++] = kGWLDebugDeferredDeepLinkArgument;
  all[count++] = kGWLPSMDebugLaunchArgument;
  return all;
}();

constexpr bool libraryReadsLaunchArgument(std::string_view argument) {
  for (const char* each : kLibraryLaunchArguments) {
    if (argument == each) return true;
  }
  return false;
}

namespace launch_rows {

// An argument's name as a template argument, so that a failed check names it
// in the compiler's message ("with ... Argument = LaunchArgumentName{"-X"}");
// a name longer than 63 characters shows cut there.
struct LaunchArgumentName {
  char text[64] = {};
  constexpr LaunchArgumentName(const char* name) {  // NOLINT: implicit, as a template argument
    for (size_t i = 0; name[i] != '\0' && i + 1 < sizeof text; ++i) text[i] = name[i];
  }
};

// One argument checked: a launch row the library reads (RowIsRead, true for
// an argument of the library's), an argument of the library's that has a
// row (HasARow, true for a row). A failed check names the Argument.
template <LaunchArgumentName Argument, bool RowIsRead, bool HasARow>
constexpr bool matches() {
  static_assert(RowIsRead,
                "tools/tabulo/options.txt has a launch row that the analytics library does not read (the Argument "
                "named above): correct the row, or the library's constant");
  static_assert(HasARow,
                "tools/tabulo/options.txt has no launch row for an argument the analytics library reads (the "
                "Argument named above): add the row, or correct it");
  return RowIsRead && HasARow;
}

template <const auto& Rows>
constexpr bool hasLaunchRow(std::string_view argument) {
  for (const HostOptionSpec& row : Rows) {
    if (row.kind == HostOptionKind::launch && argument == row.name) return true;
  }
  return false;
}

template <const auto& Rows, size_t... Row, size_t... Argument>
constexpr bool match(std::index_sequence<Row...>, std::index_sequence<Argument...>) {
  // Every check is instantiated, so that each mismatch is reported.
  constexpr bool rowsRead = (matches<LaunchArgumentName(Rows[Row].name),
                                     Rows[Row].kind != HostOptionKind::launch ||
                                         libraryReadsLaunchArgument(Rows[Row].name),
                                     true>() &
                             ... & true);
  constexpr bool argumentsHaveRows = (matches<LaunchArgumentName(kLibraryLaunchArguments[Argument]), true,
                                              hasLaunchRow<Rows>(kLibraryLaunchArguments[Argument])>() &
                                      ... & true);
  return rowsRead && argumentsHaveRows;
}

}  // namespace launch_rows

// Whether the launch rows of `Rows` (a table of HostOptionSpec) are exactly
// the launch arguments the library reads; a mismatch fails the compilation
// that asks, with a message naming it.
template <const auto& Rows>
constexpr bool launchRowsMatchTheLibrary() {
  return launch_rows::match<Rows>(std::make_index_sequence<std::size(Rows)>(),
                                  std::make_index_sequence<kLibraryLaunchArguments.size()>());
}

}  // namespace tabulo_host
