#include "tools/tabulo/TabuloHostOptions.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/net/URL.h"
#include "platform/storage/Paths.h"
#include "tools/tabulo/HostLaunchArguments.h"

namespace tabulo_host {

namespace {

constexpr const char* kExpectedForm = "expected http://HOST[:PORT] or https://HOST[:PORT]";
constexpr const char* kDirectoryValue = "a directory (one whose name starts with \"-\" as ./-NAME)";

// The table (tools/tabulo/options.txt) and this parser agree: the options the
// parser knows by name are in the table with their kinds, and each option of
// the table is one of them or a launch argument, which needs no code.
static_assert(hasHostOption(kHelpArgument, HostOptionKind::help));
static_assert(hasHostOption(kShortHelpArgument, HostOptionKind::help));
static_assert(hasHostOption(platform::kDataDirectoryArgument, HostOptionKind::directory));
static_assert(hasHostOption(kCollectionServiceArgument, HostOptionKind::serviceURL));
static_assert(hasHostOption(kLocalCollectionServiceArgument, HostOptionKind::service));
static_assert(hasHostOption(kBuiltInHostsArgument, HostOptionKind::service));
static_assert(hasHostOption(kOnceArgument, HostOptionKind::flag));
constexpr bool everyOptionHandled() {
  size_t byName = 0;
  for (const HostOptionSpec& option : kHostOptions) {
    if (option.kind != HostOptionKind::launch) ++byName;
  }
  return byName == 7;  // the seven asserted above
}
static_assert(everyOptionHandled(), "tools/tabulo/options.txt has an option that parseHostOptions does not handle");
// The launch rows are the launch arguments the library reads, name for name
// (HostLaunchArguments.h names a mismatch).
static_assert(launchRowsMatchTheLibrary<kHostOptions>());

// The option of the table that `argument` names, if any.
const HostOptionSpec* findOption(const std::string& argument) {
  for (const HostOptionSpec& option : kHostOptions) {
    if (argument == option.name) return &option;
  }
  return nullptr;
}

// The directory option `argument` names with its value joined ("NAME=VALUE"), if any.
const HostOptionSpec* findJoinedDirectoryOption(const std::string& argument) {
  for (const HostOptionSpec& option : kHostOptions) {
    if (option.kind == HostOptionKind::directory && argument.starts_with(std::string(option.name) + "=")) {
      return &option;
    }
  }
  return nullptr;
}

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::nullopt_t refuse(std::string* message, const std::string& reason) {
  if (message) *message = reason + " (" + kExpectedForm + ")";
  return std::nullopt;
}

}  // namespace

std::string CollectionServiceAddress::url() const {
  return scheme + "://" + host + (port ? ":" + std::to_string(*port) : "");
}

std::optional<CollectionServiceAddress> parseCollectionServiceURL(const std::string& text, std::string* message) {
  // The reasons a person is most likely to need first; the HTTP client's own
  // strict reading then judges the rest (host, port, characters). ./run.sh
  // gives the same reasons in the same order (scripts/app_options.sh).
  const size_t separator = text.find("://");
  if (separator == std::string::npos || separator == 0) return refuse(message, "no scheme");
  const std::string scheme = lowercase(text.substr(0, separator));
  if (scheme != "http" && scheme != "https") {
    return refuse(message, "the scheme \"" + text.substr(0, separator) + "\" is neither http nor https");
  }
  const std::string rest = text.substr(separator + 3);
  const size_t authorityEnd = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, authorityEnd);
  if (authority.find('@') != std::string::npos) return refuse(message, "credentials are not accepted");
  if (authority.empty() || authority[0] == ':') return refuse(message, "no host");
  // The library writes its hosts into URLs as they are, without brackets.
  if (authority[0] == '[') return refuse(message, "an IPv6 address is not accepted");
  if (authorityEnd != std::string::npos && rest.substr(authorityEnd) != "/") {
    return refuse(message, "a path, query or fragment is not accepted");
  }
  std::optional<platform::URL> url = platform::URL::parse(text);
  if (!url || url->target != "/" || url->isIPv6Literal()) {
    return refuse(message, "not a host name or IPv4 address with an optional port from 1 to 65535");
  }
  CollectionServiceAddress address;
  address.scheme = url->scheme;
  address.host = url->host;
  if (url->hasExplicitPort) address.port = url->port;
  return address;
}

size_t endOfOptions(const std::vector<std::string>& arguments) {
  return static_cast<size_t>(std::find(arguments.begin(), arguments.end(), kEndOfOptionsArgument) - arguments.begin());
}

std::optional<HostOptions> parseHostOptions(const std::vector<std::string>& arguments, std::string* message) {
  HostOptions options;
  // An option that takes a value needs the next word, and a word that starts
  // with "-" is an option, not a value: "--data-dir -h" would otherwise make
  // a data directory named "-h" where the person asked for the usage.
  auto valueMissing = [&](size_t i, const std::string& what) {
    if (i + 1 < arguments.size() && !arguments[i + 1].empty() && !arguments[i + 1].starts_with("-")) return false;
    if (message) *message = arguments[i] + " needs " + what + "\n\n" + kUsage;
    return true;
  };
  auto takeFile = [&](const std::string& argument) {
    if (!options.fileArgument) {
      options.fileArgument = argument;
      return true;
    }
    if (message) {
      *message = "one FILE at a time: \"" + *options.fileArgument + "\" and \"" + argument + "\"\n\n" + kUsage;
    }
    return false;
  };
  int servicesChosen = 0;
  const size_t end = endOfOptions(arguments);
  for (size_t i = 0; i < end; ++i) {
    const std::string& argument = arguments[i];
    const HostOptionSpec* option = findOption(argument);
    if (!option) {
      if (const HostOptionSpec* joined = findJoinedDirectoryOption(argument)) {
        // "--data-dir=DIR": read by the data directory's own lookup.
        if (argument.size() == std::strlen(joined->name) + 1) {
          if (message) *message = std::string(joined->name) + " needs " + kDirectoryValue + "\n\n" + kUsage;
          return std::nullopt;
        }
      } else if (argument.starts_with("--")) {
        if (message) *message = "unknown option \"" + argument + "\"\n\n" + kUsage;
        return std::nullopt;
      } else if (argument.starts_with("-")) {
        if (message) *message = "unknown launch argument \"" + argument + "\"\n\n" + kUsage;
        return std::nullopt;
      } else if (!takeFile(argument)) {
        return std::nullopt;
      }
      continue;
    }
    switch (option->kind) {
      case HostOptionKind::help:
        options.help = true;
        return options;
      case HostOptionKind::flag:
        options.once = true;
        break;
      case HostOptionKind::directory:
        if (valueMissing(i, kDirectoryValue)) return std::nullopt;
        ++i;  // its value, read by the data directory's own lookup
        break;
      case HostOptionKind::serviceURL: {
        if (valueMissing(i, std::string("a URL (") + kExpectedForm + ")")) return std::nullopt;
        std::string reason;
        options.collectionService = parseCollectionServiceURL(arguments[++i], &reason);
        if (!options.collectionService) {
          if (message) *message = argument + " \"" + arguments[i] + "\": " + reason;
          return std::nullopt;
        }
        ++servicesChosen;
        break;
      }
      case HostOptionKind::service:
        (argument == kLocalCollectionServiceArgument ? options.localCollectionService : options.builtInHosts) = true;
        ++servicesChosen;
        break;
      case HostOptionKind::launch:
        break;  // read by the library from the process's arguments
    }
  }
  // After "--" every word is a file, whatever it starts with.
  for (size_t i = end + 1; i < arguments.size(); ++i) {
    if (!takeFile(arguments[i])) return std::nullopt;
  }
  if (servicesChosen > 1) {
    if (message) {
      // "A, B and C exclude each other", in the table's order.
      std::vector<std::string> services;
      for (const HostOptionSpec& option : kHostOptions) {
        if (option.kind == HostOptionKind::service || option.kind == HostOptionKind::serviceURL) {
          services.emplace_back(option.name);
        }
      }
      *message = services.front();
      for (size_t i = 1; i < services.size(); ++i) *message += (i + 1 == services.size() ? " and " : ", ") + services[i];
      *message += " exclude each other";
    }
    return std::nullopt;
  }
  return options;
}

}  // namespace tabulo_host
