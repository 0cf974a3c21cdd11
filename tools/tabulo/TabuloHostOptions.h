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
// The options, their kinds and the usage are those of tools/tabulo/options.txt
// (kHostOptions and kUsage, made from it by the build), which ./run.sh reads
// too, to refuse the same command lines before it builds anything. An option
// that takes a value takes the next word; when there is none, it is empty, or
// the next word starts with "-" (an option or a launch argument, such as
// "-h"), the option is refused with the usage: a data directory whose name
// starts with "-" is named as ./-NAME or with --data-dir=-NAME. `--help` (or
// `-h`) asks for the usage and nothing else. Any other argument that begins
// with "--" and is not one of these options is refused. An argument that
// begins with a single "-" must be one of the launch arguments the app and the
// library read (for example "-CVNAnalyticsDebugEnabled"), passed on
// untouched; any other one (a typo such as "-CVNAnalyticsDebugEnable") is
// refused with the usage rather than silently ignored. Any other argument is
// the one file to hand to the app; a second one is refused with the usage.
// "--" ends the options: every word after it is a file, even one that starts
// with "-".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tabulo/HostOptionTable.h"

namespace tabulo_host {

inline constexpr const char* kCollectionServiceArgument = "--collection-service";
inline constexpr const char* kLocalCollectionServiceArgument = "--local-collection-service";
inline constexpr const char* kBuiltInHostsArgument = "--built-in-hosts";
inline constexpr const char* kOnceArgument = "--once";
inline constexpr const char* kHelpArgument = "--help";
inline constexpr const char* kShortHelpArgument = "-h";
inline constexpr const char* kEndOfOptionsArgument = "--";

// Whether `name` is in the table, as an option of `kind`.
constexpr bool hasHostOption(const char* name, HostOptionKind kind) {
  for (const HostOptionSpec& option : kHostOptions) {
    if (option.kind == kind && std::string_view(option.name) == name) return true;
  }
  return false;
}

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
