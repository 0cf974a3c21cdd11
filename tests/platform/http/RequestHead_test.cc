/*
 * Checks that RequestHead::read turns a raw request head either into its request line, fields and
 * body framing, or into a refusal carrying an HTTP status and a reason. Each test reads a whole
 * head from a string and inspects it through refusal(), the request-line accessors, fields(),
 * values() and framing(). The BodyFraming that framing() returns is then fed bytes with take().
 * The static helpers lineTooLong and checkFields are held to the same line limit and field rules
 * as the whole read.
 */
#include "platform/http/RequestHead.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::RequestHead;

TEST(RequestHead, AHeadWrittenAsTheProtocolSaysIsReadWhole) {
  // One leading CR LF gives the 2 skipped bytes. The tab before 18 and the two spaces before gzip
  // show that white space before a value is dropped, and X-Empty carries an empty value.
  const RequestHead head = RequestHead::read(
      "\r\nPOST /a?x=1 HTTP/1.1\r\nHost: 127.0.0.1:80\r\nContent-Length:\t18\r\nX-Empty:\r\n"
      "Content-Encoding:  gzip\r\n\r\n");
  // The message after << is built only when the assertion fails, so refusal() is dereferenced only
  // when a refusal exists.
  ASSERT_FALSE(head.refusal()) << head.refusal()->reason;
  EXPECT_EQ(head.emptyLinesBytes(), 2u) << "an empty line before the request line is skipped";
  EXPECT_EQ(head.method(), "POST");
  EXPECT_EQ(head.target(), "/a?x=1");
  EXPECT_EQ(head.version(), "HTTP/1.1");
  // The four fields are Host, Content-Length, X-Empty and Content-Encoding, so index 2 is X-Empty.
  ASSERT_EQ(head.fields().size(), 4u);
  EXPECT_EQ(head.fields()[2].value, "");
  EXPECT_EQ(head.values("content-encoding"), std::vector<std::string>{"gzip"}) << "names in any case";
  // An HTTP/1.0 head with no Host is taken, since the Host rule below refuses only its absence in
  // HTTP/1.1.
  const RequestHead plain = RequestHead::read("GET / HTTP/1.0\r\n\r\n");
  ASSERT_FALSE(plain.refusal());
  EXPECT_TRUE(plain.framing(10).complete()) << "no framing fields: an empty body";
  // The coding is written Chunked, so the coding name is matched without regard to case.
  const RequestHead chunked = RequestHead::read("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n");
  ASSERT_FALSE(chunked.refusal());
  platform::BodyFraming body = chunked.framing(10);
  // Zero CR LF CR LF is the last chunk with no trailer: take() consumes all 5 bytes and the body
  // is complete.
  EXPECT_EQ(body.take("0\r\n\r\n", 5), 5u);
  EXPECT_TRUE(body.complete());
}

TEST(RequestHead, HeadsThatCouldBeReadTwoWaysAreRefused) {
  const std::string line = "POST / HTTP/1.1\r\n";
  const std::string host = "Host: h\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  // Every case is 400 except three: 505 for a well-formed version other than 1.x, 501 for a
  // transfer coding other than chunked alone, and 431 elsewhere for long lines. One leading empty
  // line is skipped, as above, but five are refused. The explicit string length in the NUL case
  // keeps the embedded NUL, which would otherwise end the C string.
  const Case cases[] = {
      {"not complete", line + host, 400},
      {"a bare LF", line + "Host: h\n\r\n", 400},
      {"a bare CR", line + "Host: h\rX: y\r\n\r\n", 400},
      {"a bare LF ending the head", line + host + "\n", 400},
      {"many empty lines first", "\r\n\r\n\r\n\r\n\r\n" + line + host + "\r\n", 400},
      {"two spaces in the request line", "POST  / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a tab in the request line", "POST\t/ HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a target with a control character", "POST /\x01 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a method that is not a token", "PO(ST / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"no version", "POST /\r\n" + host + "\r\n", 400},
      {"a malformed version", "POST / HTTP/1.x\r\n" + host + "\r\n", 400},
      {"another version", "POST / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"a folded line", line + host + "X-Note: a\r\n b\r\n\r\n", 400},
      {"a line with no colon", line + host + "X-Note\r\n\r\n", 400},
      {"white space before the colon", line + host + "X-Note : a\r\n\r\n", 400},
      {"an empty name", line + host + ": a\r\n\r\n", 400},
      {"a name that is not a token", line + host + "X(Note): a\r\n\r\n", 400},
      {"a NUL in a value", line + host + std::string("X-Note: a\0b\r\n\r\n", 16), 400},
      {"a DEL in a value", line + host + "X-Note: a\x7f\r\n\r\n", 400},
      {"two Host fields", line + host + host + "\r\n", 400},
      {"no Host in HTTP/1.1", line + "\r\n", 400},
      {"an empty Content-Length", line + host + "Content-Length: \r\n\r\n", 400},
      {"a Content-Length with white space after it", line + host + "Content-Length: 18 \r\n\r\n", 400},
      {"a Content-Length of spaced digits", line + host + "Content-Length: 1 8\r\n\r\n", 400},
      {"a signed Content-Length", line + host + "Content-Length: -18\r\n\r\n", 400},
      {"a Content-Length list", line + host + "Content-Length: 18, 18\r\n\r\n", 400},
      {"two Content-Length fields", line + host + "Content-Length: 1\r\nContent-Length: 1\r\n\r\n", 400},
      {"chunked with a length", line + host + "Transfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n", 400},
      {"chunked with white space after it", line + host + "Transfer-Encoding: chunked \r\n\r\n", 400},
      {"another transfer coding", line + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestHead head = RequestHead::read(c.head);
    ASSERT_TRUE(head.refusal());
    EXPECT_EQ(head.refusal()->status, c.status) << head.refusal()->reason;
    // A refused head yields an empty framing, so no bytes after it are taken as a body.
    EXPECT_TRUE(head.framing(10).complete()) << "a refused head frames no body";
  }
}

// The field rules alone judge fields another reader split from a head as
// the whole head's reading does.
// A line of the head may be 8 KiB with its CR LF, the request line as a
// field line; a line longer is refused 431, and is seen to be as soon as it
// passes the limit, before it ends.
TEST(RequestHead, ALineLongerThanItsLimitIs431) {
  constexpr size_t kLimit = RequestHead::kMaxLineBytes;
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\n";
  // A field line of `bytes` bytes, its CR LF counted.
  auto field = [](size_t bytes) { return "X-Long: " + std::string(bytes - 10, 'a') + "\r\n"; };
  struct Case {
    const char* what;
    std::string head;
    int status;  // 0: taken
  };
  // The request line is "GET /" (5) plus " HTTP/1.1" (9) plus CR LF (2), which is 16 bytes. So
  // kLimit - 16 letters fill it to exactly kLimit, and kLimit - 15 put it one byte over.
  const Case cases[] = {
      {"a field line under the limit", start + field(kLimit - 1) + "\r\n", 0},
      {"a field line at the limit", start + field(kLimit) + "\r\n", 0},
      {"a field line over the limit", start + field(kLimit + 1) + "\r\n", 431},
      {"a request line at the limit", "GET /" + std::string(kLimit - 16, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"a request line over the limit", "GET /" + std::string(kLimit - 15, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       431},
  };
  for (const Case& c : cases) {
    const RequestHead head = RequestHead::read(c.head);
    EXPECT_EQ(head.refusal() ? head.refusal()->status : 0, c.status) << c.what;
    // lineTooLong on the whole head must agree with read: true for the 431 cases only.
    EXPECT_EQ(RequestHead::lineTooLong(c.head), c.status == 431) << c.what;
  }
  const RequestHead refused = RequestHead::read(start + field(kLimit + 1) + "\r\n");
  ASSERT_TRUE(refused.refusal());
  // statusLine() pairs the code with its reason phrase.
  EXPECT_EQ(refused.refusal()->statusLine(), "431 Request Header Fields Too Large");
  // Still coming: too long once it holds the limit's bytes without its LF.
  EXPECT_FALSE(RequestHead::lineTooLong(start + std::string(kLimit - 1, 'a')));
  EXPECT_TRUE(RequestHead::lineTooLong(start + std::string(kLimit, 'a')));
  // The completed line of kLimit - 2 letters plus CR LF is exactly kLimit bytes. The new line
  // holds only "X", so nothing is too long.
  EXPECT_FALSE(RequestHead::lineTooLong(start + std::string(kLimit - 2, 'a') + "\r\n" + "X"));
}

TEST(RequestHead, FieldsSplitElsewhereAreJudgedByTheSameRules) {
  using Fields = std::vector<RequestHead::Field>;
  // An empty result means the fields pass.
  EXPECT_FALSE(RequestHead::checkFields("HTTP/1.1", Fields{{"Host", "h"}, {"Content-Length", "18"}}));
  // checkFields sees values exactly as given, so the spaces around " 18 " that a whole read would
  // trim make the length refused here. A name holding CR LF is refused as a non-token, and Host is
  // matched regardless of case.
  const struct {
    const char* name;
    const char* version;
    Fields fields;
  } refused[] = {
      {"a name with a space", "HTTP/1.1", {{"Host", "h"}, {"Content-Length ", "18"}}},
      {"a fold taken into a name", "HTTP/1.1", {{"Host", "h"}, {"X-Note: a\r\n Transfer-Encoding", "chunked"}}},
      {"two hosts", "HTTP/1.1", {{"Host", "h"}, {"host", "h"}}},
      {"a length with white space after it", "HTTP/1.1", {{"Host", "h"}, {"Content-Length", " 18 "}}},
      {"chunked in HTTP/1.0", "HTTP/1.0", {{"Transfer-Encoding", "chunked"}}},
  };
  for (const auto& c : refused) EXPECT_TRUE(RequestHead::checkFields(c.version, c.fields)) << c.name;
}

}  // namespace
