// The app host's command line.
//
//   tabulo [--data-dir DIR] [--collection-service URL | --local-collection-service | --built-in-hosts]
//          [--once] [-LaunchArgument ...] [--] [FILE]
//   tabulo --help | -h
//
// `--collection-service` points the analytics library's uploads and
// configuration fetches (and every other service it talks to) at one
// collection service, such as the local one in tools/collection_service: an
// http or https URL naming a host (a name or an IPv4 address) and,
// optionally, a port; nothing else (no credentials, path, query or fragment;
// a lone "/" after the host is accepted). The HTTP client's strict reading
// (platform/net/URL.h) judges the host, the port and the characters. A value
// the host cannot use is refused at start, never replaced by the built-in
// hosts.
//
// `--local-collection-service` has the host start the local collection
// service itself, on a free port of 127.0.0.1, recording under the data
// directory, and point the library at it (LocalCollectionService.h); this is
// what ./run.sh passes unless told otherwise. `--built-in-hosts` keeps the
// library's built-in hosts, as no option does; it is there so that ./run.sh
// can be told not to start the local service. The three exclude each other.
//
// An option that takes a value takes the next word; when there is none, or
// the next word starts with "-" (an option or a launch argument, such as
// "-h"), the option is refused with the usage: a data directory whose name
// starts with "-" is named as ./-NAME or with --data-dir=-NAME. `--help` (or `-h`) asks for the usage (kUsage) and nothing else. Any other argument
// that begins with "--" and is not one of these options is refused. An
// argument that begins with a single "-" must be one of the launch arguments
// the app and the library read (kLaunchArguments, for example
// "-CVNAnalyticsDebugEnabled"), passed on untouched; any other one (a typo
// such as "-CVNAnalyticsDebugEnable") is refused with the usage rather than
// silently ignored. Any other argument is the one file to hand to the app; a
// second one is refused with the usage. "--" ends the options: every word
// after it is a file, even one that starts with "-".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tabulo_host {

inline constexpr const char* kCollectionServiceArgument = "--collection-service";
inline constexpr const char* kLocalCollectionServiceArgument = "--local-collection-service";
inline constexpr const char* kBuiltInHostsArgument = "--built-in-hosts";
inline constexpr const char* kOnceArgument = "--once";
inline constexpr const char* kHelpArgument = "--help";
inline constexpr const char* kShortHelpArgument = "-h";
inline constexpr const char* kEndOfOptionsArgument = "--";

// The launch arguments the analytics library (its debug mode and verbose
// logging, under the public class's and the library's own names; the
// deferred deep link's and the on-device conversion measurement's debug
// switches) reads from the process's arguments.
inline constexpr const char* kLaunchArguments[] = {
    "-CVNAnalyticsDebugEnabled",
    "-noCVNAnalyticsDebugEnabled",
    "-CVNAnalyticsVerboseLoggingEnabled",
    "-CVNAnalyticsVerboseLoggingDisabled",
    "-GWLAnalyticsDebugEnabled",
    "-noGWLAnalyticsDebugEnabled",
    "-GWLAnalyticsVerboseLoggingEnabled",
    "-GWLAnalyticsVerboseLoggingDisabled",
    "-CVNDebugEnabled",
    "-CVNDebugDisabled",
    "-DebugDeferredDeepLink",
    "-DebugOnDeviceConversionMeasurement",
};

// What `--help` prints, and what follows the message about an unknown option.
inline constexpr const char* kUsage =
    "usage: tabulo [--data-dir DIR] [--collection-service URL | --local-collection-service | --built-in-hosts]\n"
    "              [--once] [-LaunchArgument ...] [--] [FILE]\n"
    "       tabulo --help | -h\n"
    "\n"
    "  --data-dir DIR            the data directory (else $TABULO_DATA_DIR, else $XDG_DATA_HOME/tabulo,\n"
    "                            else ~/.local/share/tabulo)\n"
    "  --collection-service URL  where the analytics library sends its batches: http:// or https://,\n"
    "                            a host name or IPv4 address and an optional port\n"
    "  --local-collection-service\n"
    "                            start the local collection service on 127.0.0.1 and send the batches\n"
    "                            there; it records them under the data directory, one line per batch in\n"
    "                            the file printed at start, and stops with the app (./run.sh's default)\n"
    "  --built-in-hosts          send the batches to the library's built-in hosts (without any of these\n"
    "                            three options the app does so; ./run.sh then starts no local service)\n"
    "  --once                    shut down right after start-up\n"
    "  --help, -h                print this usage and exit\n"
    "  FILE                      a file to hand to the app, as another app would; when another Tabulo\n"
    "                            holds the data directory, the file is handed to it\n"
    "  --                        the end of the options: what follows is the FILE, even if it starts\n"
    "                            with \"-\"\n"
    "\n"
    "Launch arguments (development builds; a store build ignores them):\n"
    "  -CVNAnalyticsDebugEnabled, -noCVNAnalyticsDebugEnabled\n"
    "                            the analytics library's debug mode on or off\n"
    "  -CVNAnalyticsVerboseLoggingEnabled, -CVNAnalyticsVerboseLoggingDisabled\n"
    "                            its most detailed log lines on or off\n"
    "  -GWLAnalyticsDebugEnabled, -noGWLAnalyticsDebugEnabled, -GWLAnalyticsVerboseLoggingEnabled,\n"
    "  -GWLAnalyticsVerboseLoggingDisabled, -CVNDebugEnabled, -CVNDebugDisabled\n"
    "                            the same switches under the library's own names\n"
    "  -DebugDeferredDeepLink, -DebugOnDeviceConversionMeasurement\n"
    "                            the deferred deep link's and the on-device conversion measurement's\n"
    "                            test requests\n";

// Where the library's services are, taken from --collection-service.
struct CollectionServiceAddress {
  std::string scheme;  // "http" or "https", lower case
  std::string host;
  std::optional<uint16_t> port;

  std::string url() const;
};

// The URL as a collection service address; none, with the reason in
// `message`, when it is not one.
[[nodiscard]] std::optional<CollectionServiceAddress> parseCollectionServiceURL(const std::string& text,
                                                                                std::string* message = nullptr);

struct HostOptions {
  bool help = false;  // --help: print the usage, start nothing
  bool once = false;
  std::optional<std::string> fileArgument;
  std::optional<CollectionServiceAddress> collectionService;
  bool localCollectionService = false;
  bool builtInHosts = false;
};

// Where the options of `arguments` end: the index of the first "--", or the
// number of arguments when there is none. The words before it are the ones
// the data directory's lookup and the library's launch arguments may read.
size_t endOfOptions(const std::vector<std::string>& arguments);

// The options of `arguments` (without the program name); none, with a
// message for the person who started the host, when one is unusable.
[[nodiscard]] std::optional<HostOptions> parseHostOptions(const std::vector<std::string>& arguments,
                                                          std::string* message = nullptr);

}  // namespace tabulo_host
