#include "tools/tabulo/TabuloHostOptions.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "platform/net/URL.h"
#include "platform/storage/Paths.h"

namespace tabulo_host {

namespace {

constexpr const char* kExpectedForm = "expected http://HOST[:PORT] or https://HOST[:PORT]";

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
  // strict reading then judges the rest (host, port, characters).
  const size_t separator = text.find("://");
  if (separator == std::string::npos || separator == 0) return refuse(message, "no scheme");
  const std::string scheme = lowercase(text.substr(0, separator));
  if (scheme != "http" && scheme != "https") {
    return refuse(message, "the scheme \"" + text.substr(0, separator) + "\" is neither http nor https");
  }
  const std::string rest = text.substr(separator + 3);
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) return refuse(message, "credentials are not accepted");
  if (authority.empty() || authority[0] == ':') return refuse(message, "no host");
  std::optional<platform::URL> url = platform::URL::parse(text);
  if (!url) return refuse(message, "not a host name or IPv4 address with an optional port from 1 to 65535");
  if (url->target != "/") return refuse(message, "a path or query is not accepted");
  // The library writes its hosts into URLs as they are, without brackets.
  if (url->isIPv6Literal()) return refuse(message, "an IPv6 address is not accepted");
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
    if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("-")) return false;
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
  const size_t end = endOfOptions(arguments);
  for (size_t i = 0; i < end; ++i) {
    const std::string& argument = arguments[i];
    if (argument == kHelpArgument || argument == kShortHelpArgument) {
      options.help = true;
      return options;
    }
    if (argument == kOnceArgument) {
      options.once = true;
    } else if (argument == platform::kDataDirectoryArgument) {
      if (valueMissing(i, "a directory (one whose name starts with \"-\" as ./-NAME)")) return std::nullopt;
      ++i;  // its value, read by the data directory's own lookup
    } else if (argument.starts_with(std::string(platform::kDataDirectoryArgument) + "=")) {
      // read by the data directory's own lookup too
    } else if (argument == kCollectionServiceArgument) {
      if (valueMissing(i, std::string("a URL (") + kExpectedForm + ")")) return std::nullopt;
      std::string reason;
      options.collectionService = parseCollectionServiceURL(arguments[++i], &reason);
      if (!options.collectionService) {
        if (message) *message = std::string(kCollectionServiceArgument) + " \"" + arguments[i] + "\": " + reason;
        return std::nullopt;
      }
    } else if (argument == kLocalCollectionServiceArgument) {
      options.localCollectionService = true;
    } else if (argument == kBuiltInHostsArgument) {
      options.builtInHosts = true;
    } else if (argument.starts_with("--")) {
      if (message) *message = "unknown option \"" + argument + "\"\n\n" + kUsage;
      return std::nullopt;
    } else if (argument.starts_with("-")) {
      if (std::find(std::begin(kLaunchArguments), std::end(kLaunchArguments), argument) ==
          std::end(kLaunchArguments)) {
        if (message) *message = "unknown launch argument \"" + argument + "\"\n\n" + kUsage;
        return std::nullopt;
      }
    } else if (!takeFile(argument)) {
      return std::nullopt;
    }
  }
  // After "--" every word is a file, whatever it starts with.
  for (size_t i = end + 1; i < arguments.size(); ++i) {
    if (!takeFile(arguments[i])) return std::nullopt;
  }
  const int servicesChosen = static_cast<int>(options.collectionService.has_value()) +
                             static_cast<int>(options.localCollectionService) + static_cast<int>(options.builtInHosts);
  if (servicesChosen > 1) {
    if (message) {
      *message = std::string(kCollectionServiceArgument) + ", " + kLocalCollectionServiceArgument + " and " +
                 kBuiltInHostsArgument + " exclude each other";
    }
    return std::nullopt;
  }
  return options;
}

}  // namespace tabulo_host
