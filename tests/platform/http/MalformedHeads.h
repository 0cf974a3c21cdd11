// Request heads that could be read two ways, for the tests of both of the
// project's HTTP servers: each is refused (400; 501 for a transfer coding
// other than chunked, 505 for another version, 413 for a length past what
// either server takes), answered once, and its connection closed, and nothing
// sent after it is read as a request, however the head is delivered
// (HeadDeliveries.h). Each case is a POST whose body, as the lenient readings
// of its head would take it, is a whole second request (the `smuggled` one,
// which a test makes something it would notice).
#pragma once

#include <string>
#include <vector>

namespace tabulo::test {

struct MalformedHead {
  const char* name;
  std::string request;  // the head, then what the body would be
  const char* status;   // " 400 ", " 413 ", " 501 " or " 505 "
};

// `requestLine` ends in CR LF; `host` is a whole Host field line.
inline std::vector<MalformedHead> malformedHeads(const std::string& requestLine, const std::string& host,
                                                 const std::string& smuggled) {
  const std::string length = std::to_string(smuggled.size());
  const std::string post = requestLine + host;
  const std::string post10 = requestLine.substr(0, requestLine.size() - 5) + "1.0\r\n" + host;
  const std::string post12 = requestLine.substr(0, requestLine.size() - 5) + "1.2\r\n" + host;
  const std::string withLength = "Content-Length: " + length + "\r\n\r\n" + smuggled;
  std::string twoSpaces = requestLine;
  twoSpaces.insert(twoSpaces.find(' '), " ");
  // Lines ended by LF alone.
  const std::string bareLF = requestLine.substr(0, requestLine.size() - 2) + "\n" +
                             host.substr(0, host.size() - 2) + "\nContent-Length: " + length + "\n\n" + smuggled;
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
      {"a Content-Length folded after a tab, its body a request",
       post + "Content-Length:\r\n\t" + length + "\r\n\r\n" + smuggled, " 400 "},
      {"a folded Transfer-Encoding after a Content-Length",
       post + "Content-Length: " + length + "\r\nTransfer-Encoding:\r\n chunked\r\n\r\n" + smuggled, " 400 "},
      {"lines ended by LF alone", bareLF, " 400 "},
      {"a bare CR inside the head", post + "X-Note: a\rContent-Length: " + length + "\r\n\r\n" + smuggled,
       " 400 "},
      {"a NUL in a value", post + std::string("X-Note: a\0b\r\n", 13) + withLength, " 400 "},
      {"a NUL inside the Content-Length",
       post + "Content-Length: " + length + std::string("\0", 1) + "\r\n\r\n" + smuggled, " 400 "},
      {"no Host", requestLine + withLength, " 400 "},
      {"two spaces in the request line", twoSpaces + host + withLength, " 400 "},
      {"five empty lines first", "\r\n\r\n\r\n\r\n\r\n" + post + withLength, " 400 "},
      {"HTTP/1.2", post12 + withLength, " 505 "},
      {"a 20-digit Content-Length", post + "Content-Length: 99999999999999999999\r\n\r\n" + smuggled, " 413 "},
  };
}

}  // namespace tabulo::test
