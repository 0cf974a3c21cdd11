// ReservedNames — whether a host name or an address names no one's domain:
// what the tests use to check that the app and the library point only at
// names nobody can register, so that nothing they open or send reaches a
// third party.
#pragma once

#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace tabulo::test {

// Whether `host` lies under a name reserved from registration: the top-level
// domains .invalid, .test, .example and .localhost, or the second-level
// example.com, example.net and example.org. Letters of any case; a trailing
// dot (the root) is ignored.
inline bool isReservedHost(std::string_view host) {
  std::string name;
  for (char c : host) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!name.empty() && name.back() == '.') name.pop_back();
  constexpr std::array<std::string_view, 7> kReserved = {"invalid",     "test",        "example",    "localhost",
                                                          "example.com", "example.net", "example.org"};
  for (std::string_view reserved : kReserved) {
    if (name == reserved) return reserved.find('.') != std::string_view::npos;  // example.com itself, not "test"
    if (name.size() > reserved.size() && name.ends_with(reserved) && name[name.size() - reserved.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Whether the address `url` names only reserved hosts (isReservedHost): a
// path on the app's own address ("/privacy.html") names none; a
// "scheme://[user@]host[:port]/..." URL names its host; a "mailto:" link
// names the domain of every address in it, recipients and header fields
// alike (percent-encoded or not).
inline bool namesOnlyReservedHosts(std::string_view url) {
  if (url.starts_with("/") && !url.starts_with("//")) return true;
  std::string text;
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      text += static_cast<char>(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      text += url[i];
    }
  }
  const auto hostEnd = [&](size_t from, std::string_view stops) {
    size_t end = text.find_first_of(stops, from);
    return end == std::string::npos ? text.size() : end;
  };
  std::string_view view(text);
  if (view.starts_with("mailto:")) {
    bool any = false;
    for (size_t at = view.find('@'); at != std::string_view::npos; at = view.find('@', at + 1)) {
      size_t end = hostEnd(at + 1, ",;?&>= ");
      if (!isReservedHost(view.substr(at + 1, end - at - 1))) return false;
      any = true;
    }
    return any;
  }
  size_t scheme = view.find("://");
  if (scheme == std::string_view::npos) return false;
  size_t start = scheme + 3;
  size_t authorityEnd = hostEnd(start, "/?#");
  std::string_view authority = view.substr(start, authorityEnd - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
  return isReservedHost(authority);
}

}  // namespace tabulo::test
