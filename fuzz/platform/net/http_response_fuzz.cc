// Feeds arbitrary bytes to the HTTP answer parser, whole and in pieces whose
// sizes come from the input, and checks its bounds hold and that it never
// completes an answer whose framing could be read two ways.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/net/HTTPResponseParser.h"

namespace {

// An answer the parser completed names its body's framing once: no
// Transfer-Encoding beside a Content-Length, and none but a single "chunked".
void checkFraming(const platform::HTTPResponseParser& parser) {
  const int status = parser.response().statusCode;
  if (status == 204 || status == 304) return;  // no body follows, however it is framed
  int codings = 0;
  int lengths = 0;
  for (const auto& [name, value] : parser.response().headerFields) {
    if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
      ++codings;
      if (strcasecmp(value.c_str(), "chunked") != 0) std::abort();
    }
    if (strcasecmp(name.c_str(), "Content-Length") == 0) ++lengths;
  }
  if (codings > 1 || (codings > 0 && lengths > 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kCap = 4096;
  platform::HTTPResponseParser whole(kCap);
  whole.feed({data, size});
  // Before the peer's end, the parser says whether the body runs to it.
  if (whole.bodyRunsToClose() && whole.state() != platform::HTTPResponseParser::State::Reading) std::abort();
  whole.finish();

  platform::HTTPResponseParser pieces(kCap);
  size_t offset = 0;
  size_t step = size ? (data[0] % 7) + 1 : 1;
  while (offset < size) {
    size_t n = std::min(step, size - offset);
    pieces.feed({data + offset, n});
    offset += n;
  }
  pieces.finish();
  if (whole.state() != pieces.state()) std::abort();
  if (whole.body().size() > kCap) std::abort();
  if (whole.state() == platform::HTTPResponseParser::State::Complete) {
    if (whole.response().statusCode < 200 || whole.response().statusCode > 999) std::abort();
    checkFraming(whole);
  }
  return 0;
}
