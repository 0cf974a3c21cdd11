// BodyFraming — where a request's body ends, as its head frames it, followed
// byte by byte while the body is read.
//
// The collection service's server reads every body through this, so that no
// byte past a body's end is ever read as part of it, a connection goes on to
// its next request only once the body before was read to its very end, and
// what a body may cost is bounded before its bytes are held:
//   - a head with neither Content-Length nor Transfer-Encoding frames an
//     empty body;
//   - one Content-Length field of decimal digits frames that many bytes; more
//     than `maxContent` is a fault (TooLarge) before any byte is taken;
//   - one Transfer-Encoding field "chunked" (without Content-Length) frames a
//     chunked body: lines of hexadecimal sizes (at most kMaxChunkLineBytes,
//     extensions included), each chunk followed by CRLF, a last chunk of
//     size 0 and the empty line. Trailer fields are not taken. More than
//     `maxContent` bytes of content in all is a fault (TooLarge) as soon as a
//     size line says so;
//   - any other framing (several Content-Length or Transfer-Encoding fields,
//     both kinds at once, another transfer coding, a length that is not
//     digits) cannot be followed: the body is Unframed and no byte of it is
//     taken.
// The chunked syntax is taken strictly (CRLF line ends, no white space
// before a size, no trailer fields): what is taken is read the same way by
// any reader of chunked bodies, and anything else is a fault (Malformed, or
// LongChunkLine) where it starts, with nothing past it taken.
//
// Threads: a value, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

class BodyFraming {
 public:
  static constexpr size_t kMaxChunkLineBytes = 4096;

  enum class Fault { None, Unframed, TooLarge, Malformed, LongChunkLine };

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
