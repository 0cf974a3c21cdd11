#include "platform/ui/web/WebURLOpener.h"

#include <algorithm>
#include <cctype>

namespace platform {
namespace {

// The scheme of `url` in lower case (RFC 3986: a letter, then letters,
// digits, '+', '-' or '.', before the first ':'); empty when it has none.
std::string schemeOf(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 32) return "";
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

}  // namespace

bool WebURLOpener::canOpenURL(const std::string& url) const {
  if (url.size() > 8192) return false;
  const bool printable = std::all_of(url.begin(), url.end(), [](unsigned char c) { return c > 0x20 && c != 0x7f; });
  if (!printable) return false;
  // A path on the page's own address (not "//", which names another host).
  if (url.starts_with("/")) return !url.starts_with("//");
  std::string lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.starts_with("https://") || lower.starts_with("http://") || lower.starts_with("mailto:");
}

void WebURLOpener::openURL(const std::string& url, std::function<void(bool)> completion) {
  const bool opens = canOpenURL(url);
  std::vector<std::string>& waiting = opens ? pending_ : refused_;
  if (waiting.size() < kMostWaiting) waiting.push_back(opens ? url : schemeOf(url));
  if (completion) completion(opens);
}

std::vector<std::string> WebURLOpener::takePending() {
  std::vector<std::string> taken;
  taken.swap(pending_);
  return taken;
}

std::vector<std::string> WebURLOpener::takeRefused() {
  std::vector<std::string> taken;
  taken.swap(refused_);
  return taken;
}

}  // namespace platform
