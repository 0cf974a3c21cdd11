/*
 * Checks BodyFraming, which is built from a head's Content-Length values, its Transfer-Encoding
 * values and a size limit. It then takes bytes off a connection only as far as the body runs. Each
 * case is fed whole and then a byte at a time, and must take the same bytes and end or fail at the
 * same place. whyUnframed says why a head's framing is refused, and statedLength reads the length
 * a head gives.
 */
#include "platform/http/BodyFraming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::BodyFraming;
using Fault = BodyFraming::Fault;
using Unframed = BodyFraming::Unframed;

// The limit every case passes to of(): a 100-byte body completes, and a 101-byte one is TooLarge.
constexpr size_t kMax = 100;

struct Case {
  const char* what;
  std::vector<std::string> lengths;
  std::vector<std::string> codings;
  std::string bytes;  // the body and whatever follows it on the connection
  size_t taken;       // how many of `bytes` belong to the body
  bool complete;
  Fault fault;
};

const std::string kChunked = "chunked";
// A following request on the same connection: a body that ends correctly must leave all of it
// untaken.
const std::string kNext = "GET / HTTP/1.1\r\n\r\n";

// Each case taken whole, then a byte at a time: the same bytes belong to the
// body, and it ends (or fails) at the same place.
TEST(BodyFraming, TakesABodyAsItsHeadFramesItAndNothingPastItsEnd) {
  // With this, "0;" plus longLine.substr(1) is exactly kMaxChunkLineBytes bytes before its CRLF.
  // That line is accepted, taking those bytes plus the four of two CRLFs. "0;" plus the whole line
  // is one byte longer and fails once kMaxChunkLineBytes bytes are taken.
  const std::string longLine(BodyFraming::kMaxChunkLineBytes - 1, 'a');
  // For chunked, 5 CRLF hello CRLF takes 10, 3 CRLF abc CRLF takes 8 and the last chunk takes 5,
  // making 23. Sizes are checked digit by digit against what the limit leaves: after 50 bytes of
  // content, the second digit of 33 would add 51 and make 101, so 57 bytes are taken. In ffff...
  // the second f makes 255, so one byte is taken. A byte that breaks the grammar, such as the x of
  // 0x5, is not taken.
  const Case cases[] = {
      {"no framing: an empty body", {}, {}, kNext, 0, true, Fault::None},
      {"a length", {"5"}, {}, "hello" + kNext, 5, true, Fault::None},
      {"a length of 0", {"0"}, {}, kNext, 0, true, Fault::None},
      {"a length at the limit", {"100"}, {}, std::string(100, 'x') + kNext, 100, true, Fault::None},
      {"a length past the limit", {"101"}, {}, std::string(101, 'x'), 0, false, Fault::TooLarge},
      {"two lengths", {"5", "5"}, {}, "hello", 0, false, Fault::Unframed},
      {"a length with a sign", {"+5"}, {}, "hello", 0, false, Fault::Unframed},
      {"a length with a tail", {"5x"}, {}, "hello", 0, false, Fault::Unframed},
      {"a length of 20 digits", {"00000000000000000005"}, {}, "hello" + kNext, 5, true, Fault::None},
      {"a length past 64 bits", {"18446744073709551616"}, {}, "hello", 0, false, Fault::TooLarge},
      {"chunked with white space around it", {}, {" chunked"}, "0\r\n\r\n", 0, false, Fault::Unframed},
      {"chunked", {}, {kChunked}, "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n" + kNext, 23, true, Fault::None},
      {"chunked in capitals, with extensions", {}, {"Chunked"}, "5;a=b\r\nhello\r\n0 ;c\r\n\r\n", 22, true,
       Fault::None},
      {"hexadecimal sizes", {}, {kChunked}, "0A\r\n0123456789\r\n0\r\n\r\n", 21, true, Fault::None},
      {"chunked and a length", {"5"}, {kChunked}, "5\r\nhello\r\n0\r\n\r\n", 0, false, Fault::Unframed},
      {"another transfer coding", {}, {"gzip, chunked"}, "5\r\nhello\r\n0\r\n\r\n", 0, false, Fault::Unframed},
      {"two transfer codings", {}, {kChunked, kChunked}, "0\r\n\r\n", 0, false, Fault::Unframed},
      {"a size with 0x", {}, {kChunked}, "0x5\r\nhello\r\n0\r\n\r\n", 1, false, Fault::Malformed},
      {"white space before a size", {}, {kChunked}, " 5\r\nhello\r\n0\r\n\r\n", 0, false, Fault::Malformed},
      {"a size line ending in a bare LF", {}, {kChunked}, "5\nhello\r\n0\r\n\r\n", 1, false, Fault::Malformed},
      {"content longer than its size", {}, {kChunked}, "5\r\nhelloX\r\n0\r\n\r\n", 8, false, Fault::Malformed},
      {"a trailer field", {}, {kChunked}, "0\r\nX-A: b\r\n\r\n", 3, false, Fault::Malformed},
      {"sizes past the limit", {}, {kChunked}, "32\r\n" + std::string(50, 'x') + "\r\n33\r\n", 57, false,
       Fault::TooLarge},
      {"a huge size", {}, {kChunked}, "ffffffffffffffffff\r\n", 1, false, Fault::TooLarge},
      {"a size line at its limit", {}, {kChunked}, "0;" + longLine.substr(1) + "\r\n\r\n",
       BodyFraming::kMaxChunkLineBytes + 4, true, Fault::None},
      {"a size line past its limit", {}, {kChunked}, "0;" + longLine + "\r\n\r\n", BodyFraming::kMaxChunkLineBytes,
       false, Fault::LongChunkLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BodyFraming whole = BodyFraming::of(c.lengths, c.codings, kMax);
    EXPECT_EQ(whole.take(c.bytes.data(), c.bytes.size()), c.taken);
    EXPECT_EQ(whole.complete(), c.complete);
    EXPECT_EQ(whole.fault(), c.fault);
    EXPECT_EQ(whole.take(c.bytes.data(), c.bytes.size()), 0u) << "nothing more once it ended or failed";

    BodyFraming bytewise = BodyFraming::of(c.lengths, c.codings, kMax);
    size_t taken = 0;
    // Feeding stops at the first byte refused, so taken counts exactly the bytes the body
    // accepted.
    for (size_t i = 0; i < c.bytes.size() && bytewise.take(&c.bytes[i], 1) == 1; ++i) ++taken;
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(bytewise.complete(), c.complete);
    EXPECT_EQ(bytewise.fault(), c.fault);
    EXPECT_EQ(bytewise.taken(), c.taken);
  }
}

TEST(BodyFraming, AnUnreadHeadFramesNoBody) {
  // A framing from unknown() takes no bytes and never reports completion.
  BodyFraming unknown = BodyFraming::unknown();
  EXPECT_EQ(unknown.take(kNext.data(), kNext.size()), 0u);
  EXPECT_FALSE(unknown.complete());
}

// Why a head cannot be followed, which a server that reads bodies itself
// answers for (the web host); and the length a head states.
TEST(BodyFraming, SaysWhyAHeadsFramingCannotBeFollowed) {
  using Fields = std::vector<std::string>;
  // Padding around chunked, an empty or non-digit length, and any coding list other than exactly
  // one chunked are each told apart.
  const struct {
    Fields lengths;
    Fields codings;
    Unframed why;
  } cases[] = {
      {{}, {}, Unframed::None},
      {{"12"}, {}, Unframed::None},
      {{}, {"CHUNKED"}, Unframed::None},
      {{"1 2"}, {}, Unframed::LengthNotDigits},
      {{""}, {}, Unframed::LengthNotDigits},
      {{"-1"}, {"chunked"}, Unframed::LengthNotDigits},
      {{}, {"chunked", "chunked"}, Unframed::SeveralEncodings},
      {{"5", "5"}, {}, Unframed::SeveralLengths},
      {{"5"}, {"chunked"}, Unframed::LengthAndEncoding},
      {{}, {"chunked "}, Unframed::PaddedChunked},
      {{}, {"\tchunked"}, Unframed::PaddedChunked},
      {{}, {"gzip"}, Unframed::NotChunked},
      {{}, {"gzip, chunked"}, Unframed::NotChunked},
      {{}, {""}, Unframed::NotChunked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lengths) + " " + ::testing::PrintToString(c.codings));
    EXPECT_EQ(BodyFraming::whyUnframed(c.lengths, c.codings), c.why);
    // of() fails with Unframed exactly for the heads whyUnframed refuses.
    EXPECT_EQ(BodyFraming::of(c.lengths, c.codings, 100).fault() == Fault::Unframed, c.why != Unframed::None);
  }
  EXPECT_EQ(BodyFraming::statedLength(Fields{"0042"}), 42u);
  // A value too long for 64 bits saturates to UINT64_MAX here, while take reports it as TooLarge.
  // Several values, a non-digit tail or no value give nothing.
  EXPECT_EQ(BodyFraming::statedLength(Fields{"99999999999999999999"}), UINT64_MAX);
  EXPECT_EQ(BodyFraming::statedLength(Fields{"4", "4"}), std::nullopt);
  EXPECT_EQ(BodyFraming::statedLength(Fields{"4x"}), std::nullopt);
  EXPECT_EQ(BodyFraming::statedLength(Fields{}), std::nullopt);
}

}  // namespace
