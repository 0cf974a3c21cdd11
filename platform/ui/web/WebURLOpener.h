// platform::WebURLOpener — opens URLs in the browser that shows the app.
//
// A URL with the http, https or mailto scheme, or a path on the app's own
// address ("/privacy.html"), is kept until the browser host hands it to the
// page (takePending), which opens it in a new tab; any other URL cannot be
// opened. The scheme of a URL that cannot be opened ("itms-apps" for an app
// store's page; empty when it has none) is kept in the same way
// (takeRefused), so that the page tells the person that nothing opened, and
// what kind of link it was. At most 16 of each wait; more are dropped. Main
// thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/URLOpener.h"

namespace platform {

class WebURLOpener : public URLOpener {
 public:
  static constexpr size_t kMostWaiting = 16;

  bool canOpenURL(const std::string& url) const override;
  void openURL(const std::string& url, std::function<void(bool)> completion) override;

  // The URLs opened since the last call, oldest first.
  std::vector<std::string> takePending();
  // The schemes (lower case letters, digits, '+', '-' and '.') of the URLs
  // that could not be opened since the last call, oldest first.
  std::vector<std::string> takeRefused();

 private:
  std::vector<std::string> pending_;
  std::vector<std::string> refused_;
};

}  // namespace platform
