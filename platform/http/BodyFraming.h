// platform::BodyFraming — where an HTTP request's body ends, as its head
// frames it, followed byte by byte while the body is read. Both of the
// project's HTTP servers read a request's framing through it, and follow
// every body with it before their HTTP libraries have a byte of it: the
// collection service, and the app's web host (its RequestRelay).
//
// The framing rule: a request's body is framed
//   - by nothing, when its head has neither Content-Length nor
//     Transfer-Encoding: an empty body;
//   - by one Content-Length field of decimal digits (any number of them; one
//     past what 64 bits hold counts as the largest): that many bytes; more
//     than `maxContent` is a fault (TooLarge) before any byte is taken;
//   - by one Transfer-Encoding field "chunked" (in any case, nothing around
//     it), without Content-Length: a chunked body, lines of hexadecimal
//     sizes (at most kMaxChunkLineBytes, extensions included), each chunk
//     followed by CRLF, a last chunk of size 0 and the empty line. Trailer
//     fields are not taken. More than `maxContent` bytes of content in all is
//     a fault (TooLarge) as soon as a size line says so;
//   - by anything else (several Content-Length or Transfer-Encoding fields,
//     both kinds at once, another transfer coding or "chunked" with white
//     space around it, a length that is not digits): it cannot be followed,
//     the body is Unframed (whyUnframed says why) and no byte of it is taken.
// The chunked syntax is taken strictly (CRLF line ends, no white space
// before a size, no trailer fields): what is taken is read the same way by
// any reader of chunked bodies, and anything else is a fault (Malformed, or
// LongChunkLine) where it starts, with nothing past it taken. So no byte
// past a body's end is ever read as part of it, and a connection may go on to
// its next request once the body before was taken to its very end.
//
// Threads: a value, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace platform {

class BodyFraming {
 public:
  static constexpr size_t kMaxChunkLineBytes = 4096;

  enum class Fault { None, Unframed, TooLarge, Malformed, LongChunkLine };
  // Why a head's framing cannot be followed.
  enum class Unframed {
    None,               // it can
    LengthNotDigits,    // a Content-Length that is not decimal digits
    SeveralEncodings,   // more than one Transfer-Encoding field
    SeveralLengths,     // more than one Content-Length field
    LengthAndEncoding,  // both kinds of field
    PaddedChunked,      // "chunked" with white space around it
    NotChunked,         // a transfer coding other than chunked alone
  };

  // Why a head with these Content-Length and Transfer-Encoding field values
  // (every field of each name, in order) frames a body that cannot be
  // followed, the first of the reasons above that holds; None when it can.
  static Unframed whyUnframed(std::span<const std::string> contentLengths,
                              std::span<const std::string> transferEncodings);
  // The length that one Content-Length field of digits states (UINT64_MAX
  // for one past what 64 bits hold); none for anything else.
  static std::optional<uint64_t> statedLength(std::span<const std::string> contentLengths);

  // An empty body.
  BodyFraming() = default;
  // The body of a request whose head has these Content-Length and
  // Transfer-Encoding field values (every field of each name, in order).
  static BodyFraming of(std::span<const std::string> contentLengths, std::span<const std::string> transferEncodings,
                        size_t maxContent);
  // The body of a request whose head was not read whole: none of the bytes
  // that follow can be taken as its body.
  static BodyFraming unknown();

  // How many of the `size` bytes at `data`, the next ones after what was
  // taken so far, belong to the body: all of them up to its end, fewer where
  // it ends or at a fault (none once it has ended or after a fault).
  size_t take(const char* data, size_t size);

  // Whether the body was taken to its end, without a fault.
  bool complete() const { return state_ == State::Done; }
  Fault fault() const { return fault_; }
  // Bytes taken so far (framing included).
  uint64_t taken() const { return taken_; }

 private:
  enum class State {
    Done,
    Length,      // `left_` bytes of content to come
    SizeStart,   // a chunk-size line begins: a hexadecimal digit comes
    SizeDigits,  // within the size's digits
    Extension,   // after the digits, until CR
    SizeLF,      // the size line's CR was taken
    Data,        // `left_` bytes of chunk content to come
    DataCR,      // the CRLF after a chunk's content
    DataLF,
    LastCR,      // the empty line after the last chunk
    LastLF,
    Failed,
  };

  void fail(Fault fault);
  // Takes one byte of a chunked body's framing; false at a fault.
  bool framingByte(char c);

  State state_ = State::Done;
  Fault fault_ = Fault::None;
  uint64_t left_ = 0;
  uint64_t size_ = 0;     // the chunk size being read
  uint64_t content_ = 0;  // chunk content declared so far
  uint64_t maxContent_ = 0;
  size_t lineBytes_ = 0;
  uint64_t taken_ = 0;
};

}  // namespace platform
