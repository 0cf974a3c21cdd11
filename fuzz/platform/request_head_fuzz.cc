// A request head as the project's HTTP servers judge it: whatever the bytes,
// reading them never crashes; a head taken has a request line of the form
// the reader promises and fields that its own field rules take again, and a
// refused one is answered with one of the statuses the servers send and
// frames no body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/RequestHead.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const platform::RequestHead head = platform::RequestHead::read(bytes);
  if (head.refusal()) {
    const int status = head.refusal()->status;
    require(status == 400 || status == 501 || status == 505);
    require(head.framing(1024).complete());
    return 0;
  }
  require(head.version() == "HTTP/1.1" || head.version() == "HTTP/1.0");
  require(!head.method().empty() && !head.target().empty());
  require(bytes.size() >= 4 && bytes.substr(bytes.size() - 4) == "\r\n\r\n");
  require(!platform::RequestHead::checkFields(head.version(), head.fields()));
  platform::BodyFraming body = head.framing(1024);
  require(body.fault() == platform::BodyFraming::Fault::None || body.fault() == platform::BodyFraming::Fault::TooLarge);
  return 0;
}
