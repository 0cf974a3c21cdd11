// The first bytes of a connection, as the web host's admission peeks at them
// to tell the page's requests from others: any bytes get an answer, never a
// crash. Only bytes holding the token can pass for the page's; "less than a
// first line" is exactly bytes without a line feed, shorter than what is
// looked at; "nothing" is exactly no bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/ConnectionAdmission.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using platform::ConnectionAdmission;
  constexpr std::string_view kToken = "0123456789abcdef";
  const std::string_view bytes(reinterpret_cast<const char*>(data),
                               size < ConnectionAdmission::kPeekedBytes ? size : ConnectionAdmission::kPeekedBytes);
  const ConnectionAdmission::Sent sent = ConnectionAdmission::sent(bytes, kToken);
  const bool lineEnds = bytes.find('\n') != std::string_view::npos;
  switch (sent) {
    case ConnectionAdmission::Sent::nothing:
      if (!bytes.empty()) std::abort();
      break;
    case ConnectionAdmission::Sent::lessThanALine:
      if (bytes.empty() || lineEnds || bytes.size() >= ConnectionAdmission::kPeekedBytes) std::abort();
      break;
    case ConnectionAdmission::Sent::line:
      if (!lineEnds && bytes.size() < ConnectionAdmission::kPeekedBytes) std::abort();
      break;
    case ConnectionAdmission::Sent::token:
      if (!lineEnds || bytes.find(kToken) == std::string_view::npos) std::abort();
      break;
  }
  return 0;
}
