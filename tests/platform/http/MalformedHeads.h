// Request heads that could be read two ways, for the tests of both of the
// project's HTTP servers: each is refused (400, or 501 for a transfer coding
// other than chunked), answered once, and its connection closed, and nothing
// sent after it is read as a request. Each case is a POST whose body, as the
// lenient readings of its head would take it, is a whole second request (the
// `smuggled` one, which a test makes something it would notice).
#pragma once

#include <string>
#include <vector>

namespace tabulo::test {

struct MalformedHead {
  const char* name;
  std::string request;  // the head, then what the body would be
  const char* status;   // " 400 " or " 501 "
};

// `requestLine` ends in CR LF; `host` is a whole Host field line.
inline std::vector<MalformedHead> malformedHeads(const std::string& requestLine, const std::string& host,
                                                 const std::string& smuggled) {
  const std::string length = std::to_string(smuggled.size());
  const std::string post = requestLine + host;
  const std::string post10 = requestLine.substr(0, requestLine.size() - 5) + "1.0\r\n" + host;
  return {
      {"an empty Content-Length", post + "Content-Length: \r\n\r\n" + smuggled, " 400 "},
      {"a Content-Length of spaced digits", post + "Content-Length: 1 8\r\n\r\n" + smuggled, " 400 "},
      {"white space after the Content-Length", post + "Content-Length: " + length + " \r\n\r\n" + smuggled,
       " 400 "},
      {"a signed Content-Length", post + "Content-Length: +" + length + "\r\n\r\n" + smuggled, " 400 "},
      {"a hexadecimal Content-Length", post + "Content-Length: 0x10\r\n\r\n" + smuggled, " 400 "},
      {"a Content-Length list", post + "Content-Length: " + length + ", " + length + "\r\n\r\n" + smuggled,
       " 400 "},
      {"two Content-Length fields",
       post + "Content-Length: " + length + "\r\nContent-Length: 0\r\n\r\n" + smuggled, " 400 "},
      {"white space before the colon", post + "Content-Length : " + length + "\r\n\r\n" + smuggled, " 400 "},
      {"a tab before the colon", post + "Content-Length\t: " + length + "\r\n\r\n" + smuggled, " 400 "},
      {"a folded Content-Length", post + "Content-Length:\r\n " + length + "\r\n\r\n" + smuggled, " 400 "},
      {"framing folded into another field",
       post + "X-Note: a\r\n Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, " 400 "},
      {"two Host fields", post + host + "Content-Length: " + length + "\r\n\r\n" + smuggled, " 400 "},
      {"chunked in HTTP/1.0",
       post10 + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, " 400 "},
      {"chunked with a length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n\r\n0\r\n\r\n" + smuggled, " 400 "},
      {"chunked with white space after it", post + "Transfer-Encoding: chunked \r\n\r\n0\r\n\r\n" + smuggled,
       " 400 "},
      {"a transfer coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, " 501 "},
  };
}

}  // namespace tabulo::test
