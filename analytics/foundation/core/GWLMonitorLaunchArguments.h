// The launch arguments the monitor reads at start-up
// (GWLMonitor::processLaunchArgumentsOnMonitorQueue): debug mode and verbose
// logging on or off, under the public class's names, the library's own and
// the core framework's. The engine's start hints name them too, and a host
// that passes launch arguments on to the library checks its own list against
// kGWLMonitorLaunchArguments.
#pragma once

inline constexpr const char* kCVNAnalyticsDebugEnabledArgument = "-CVNAnalyticsDebugEnabled";
inline constexpr const char* kCVNAnalyticsDebugDisabledArgument = "-noCVNAnalyticsDebugEnabled";
inline constexpr const char* kCVNAnalyticsVerboseLoggingEnabledArgument = "-CVNAnalyticsVerboseLoggingEnabled";
inline constexpr const char* kCVNAnalyticsVerboseLoggingDisabledArgument = "-CVNAnalyticsVerboseLoggingDisabled";
inline constexpr const char* kGWLAnalyticsDebugEnabledArgument = "-GWLAnalyticsDebugEnabled";
inline constexpr const char* kGWLAnalyticsDebugDisabledArgument = "-noGWLAnalyticsDebugEnabled";
inline constexpr const char* kGWLAnalyticsVerboseLoggingEnabledArgument = "-GWLAnalyticsVerboseLoggingEnabled";
inline constexpr const char* kGWLAnalyticsVerboseLoggingDisabledArgument = "-GWLAnalyticsVerboseLoggingDisabled";
inline constexpr const char* kCVNDebugEnabledArgument = "-CVNDebugEnabled";
inline constexpr const char* kCVNDebugDisabledArgument = "-CVNDebugDisabled";

// All of them.
inline constexpr const char* kGWLMonitorLaunchArguments[] = {
    kCVNAnalyticsDebugEnabledArgument,          kCVNAnalyticsDebugDisabledArgument,
    kCVNAnalyticsVerboseLoggingEnabledArgument, kCVNAnalyticsVerboseLoggingDisabledArgument,
    kGWLAnalyticsDebugEnabledArgument,          kGWLAnalyticsDebugDisabledArgument,
    kGWLAnalyticsVerboseLoggingEnabledArgument, kGWLAnalyticsVerboseLoggingDisabledArgument,
    kCVNDebugEnabledArgument,                   kCVNDebugDisabledArgument,
};
