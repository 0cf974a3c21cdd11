// platform::RequestHead — an HTTP/1.x request's head (its request line and
// field lines, through the empty line) read as strictly as the protocol
// lays it out, so that a head is taken only where every reader would take
// it the same way. Both of the project's HTTP servers judge heads by it: the
// collection service and the app's web host (through its RequestRelay) read
// each head's raw bytes with it before their HTTP libraries parse them, and
// frame the body by what it read (BodyFraming); the web host judges the
// fields its library splits again by the same field rules (checkFields).
//
// A head is refused (400 unless said otherwise), and the server answers that
// and closes the connection, reading nothing after it as a request, when:
//   - a line does not end in CR LF (a bare CR or a bare LF);
//   - the request line is not a method (a token), one space, a target of
//     visible characters, one space and HTTP/d.d; a version other than 1.0
//     or 1.1 is 505. Empty lines before it are skipped (at most kMaxEmptyLines);
//   - a field line starts with white space (a folded line, obs-fold), has no
//     colon, has white space or anything but a token's characters before its
//     colon, or a value holding a control character (NUL, CR, DEL and the
//     rest; a tab is taken); white space around a value is not part of it,
//     but after the value of Content-Length or Transfer-Encoding it refuses
//     the head (readers differ in whether they take it as part of the value);
//   - there are two or more Host fields, or none in HTTP/1.1;
//   - the body's framing cannot be followed (BodyFraming::whyUnframed: an
//     empty or other than decimal Content-Length, several lengths, a length
//     with Transfer-Encoding, "chunked" with white space inside its field);
//     a transfer coding other than chunked alone is 501;
//   - an HTTP/1.0 request has Transfer-Encoding at all (its framing is
//     faulty whatever else it says).
// A line of the head (the request line or a field line) longer than
// kMaxLineBytes, its CR LF counted, is refused 431; a server reading a head
// as it comes refuses it as soon as a line passes that (lineTooLong).
// Field names are matched without regard to case.
//
// Threads: a value, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/BodyFraming.h"

namespace platform {

class RequestHead {
 public:
  static constexpr size_t kMaxEmptyLines = 4;
  // The longest line of a head, its CR LF counted: 8 KiB, as the collection
  // service's HTTP library takes.
  static constexpr size_t kMaxLineBytes = 8192;
  // Whether a line of `bytes` (the start of a head, complete or not) is
  // already longer than kMaxLineBytes, however it ends.
  static bool lineTooLong(std::string_view bytes);

  struct Field {
    std::string name;   // as sent
    std::string value;  // without the white space around it
  };
  // Why a head is refused: the status to answer and a short reason.
  struct Refusal {
    int status = 400;
    std::string reason;
    // The status with its reason phrase, as a status line has it: "400 Bad Request".
    std::string statusLine() const;
  };

  // How many of the bytes at the start of `bytes` make a request's head:
  // through the first empty line after a line that is not empty (lines
  // ended by LF, with CR before it or not), or through kMaxEmptyLines + 1
  // empty lines when nothing else came first; none when it is not complete.
  static std::optional<size_t> length(std::string_view bytes);
  // Reads a head: `bytes` from its first byte through the empty line that
  // ends it (an incomplete head is refused). A refused head has refusal().
  static RequestHead read(std::string_view bytes);
  // The field rules alone, for fields split from a head by another reader
  // (names as sent, values with their surrounding white space or without):
  // the first refusal that holds, or none.
  static std::optional<Refusal> checkFields(std::string_view version, std::span<const Field> fields);

  const std::optional<Refusal>& refusal() const { return refusal_; }
  // How many bytes of empty lines came before the request line.
  size_t emptyLinesBytes() const { return emptyLinesBytes_; }
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  const std::string& version() const { return version_; }  // "HTTP/1.1" or "HTTP/1.0"
  const std::vector<Field>& fields() const { return fields_; }
  // Every value of the field `name`, in order.
  std::vector<std::string> values(std::string_view name) const;
  // The body as this head frames it, for a server that takes at most
  // `maxContent` bytes of content (an empty body for a refused head).
  BodyFraming framing(size_t maxContent) const;

 private:
  std::optional<Refusal> refusal_;
  size_t emptyLinesBytes_ = 0;
  std::string method_;
  std::string target_;
  std::string version_;
  std::vector<Field> fields_;
};

}  // namespace platform
