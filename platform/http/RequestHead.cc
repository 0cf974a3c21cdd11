/*
 * Checks an HTTP/1.x request head's raw bytes strictly and keeps what it read. read first rejects
 * an overlong line (lineTooLong), then splits the bytes into CR LF lines, skipping a few empty
 * ones at the start. It parses the request line into method, target and version, splits each field
 * line at its first colon, and hands the fields to checkFields, which also asks
 * BodyFraming::whyUnframed about the framing. Values are fully trimmed only after that check, so
 * white space after a framing value still refuses the head. length finds where a head ends in a
 * buffer, taking bare LF as well, and framing passes the stored framing values to BodyFraming::of.
 */
#include "platform/http/RequestHead.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

bool isTokenCharacter(unsigned char c) {
  // The c != 0 test is needed because strchr matches the string's terminating NUL, which would
  // otherwise make a NUL byte a token character.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return isTokenCharacter(static_cast<unsigned char>(c)); });
}

// A field value's characters: visible ones, obs-text, space and tab.
bool isValueCharacter(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// The size test comes first, so strncasecmp compares exactly name.size() bytes and neither view
// needs a NUL terminator.
bool sameName(std::string_view name, std::string_view expected) {
  return name.size() == expected.size() && strncasecmp(name.data(), expected.data(), name.size()) == 0;
}

std::string_view leadingTrimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view trimmed(std::string_view text) {
  text = leadingTrimmed(text);
  // For an empty text find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is
  // empty.
  return text.substr(0, text.find_last_not_of(" \t") + 1);
}

RequestHead::Refusal refused(std::string reason, int status = 400) { return {status, std::move(reason)}; }

}  // namespace

std::string RequestHead::Refusal::statusLine() const {
  switch (status) {
    case 431: return "431 Request Header Fields Too Large";
    case 501: return "501 Not Implemented";
    case 505: return "505 HTTP Version Not Supported";
    default: return "400 Bad Request";
  }
}

std::optional<RequestHead::Refusal> RequestHead::checkFields(std::string_view version,
                                                             std::span<const Field> fields) {
  int hosts = 0;
  std::vector<std::string> lengths;
  std::vector<std::string> codings;
  for (const Field& field : fields) {
    // An empty name, as in a line starting with a colon, also fails here and gets the second
    // reason.
    if (!isToken(field.name)) {
      return refused(field.name.find_first_of(" \t") != std::string::npos
                         ? "a header field's name holds white space"
                         : "a header line is folded or its name is not a field name");
    }
    if (!std::all_of(field.value.begin(), field.value.end(),
                     [](char c) { return isValueCharacter(static_cast<unsigned char>(c)); })) {
      return refused("a header field's value holds a control character");
    }
    // Host is counted whatever its value. Framing values keep their trailing white space so that
    // whyUnframed can refuse it.
    if (sameName(field.name, "host")) {
      ++hosts;
    } else if (sameName(field.name, "content-length")) {
      // White space after a framing field's value is kept, and refuses it:
      // readers of heads differ in whether they take it as part of the value.
      lengths.emplace_back(leadingTrimmed(field.value));
    } else if (sameName(field.name, "transfer-encoding")) {
      codings.emplace_back(leadingTrimmed(field.value));
    }
  }
  if (hosts > 1) return refused("more than one Host");
  // Only the exact version "HTTP/1.1" requires a Host; HTTP/1.0 may omit it.
  if (hosts == 0 && version == "HTTP/1.1") return refused("no Host");
  switch (BodyFraming::whyUnframed(lengths, codings)) {
    case BodyFraming::Unframed::None:
      break;
    case BodyFraming::Unframed::LengthNotDigits:
      return refused("the Content-Length is not a number");
    case BodyFraming::Unframed::SeveralLengths:
      return refused("more than one Content-Length");
    case BodyFraming::Unframed::LengthAndEncoding:
      return refused("both Transfer-Encoding and Content-Length");
    case BodyFraming::Unframed::PaddedChunked:
      return refused("the Transfer-Encoding is chunked with white space around it");
    case BodyFraming::Unframed::SeveralEncodings:
    case BodyFraming::Unframed::NotChunked:
      return refused("the only transfer coding taken is chunked", 501);
  }
  if (!codings.empty() && version == "HTTP/1.0") return refused("Transfer-Encoding in an HTTP/1.0 request");
  return std::nullopt;
}

// A complete line counts its LF. A line of 8191 bytes plus LF (8192) passes, and 8193 refuses. An
// unfinished tail over 8191 bytes is already too long, since its LF would make it 8193 or more.
// Empty input, or input ending in LF, leaves a tail of 0 and passes.
bool RequestHead::lineTooLong(std::string_view bytes) {
  for (size_t at = 0;;) {
    const size_t end = bytes.find('\n', at);
    // A line still coming is too long once it holds more than the limit
    // allows before its LF.
    if (end == std::string_view::npos) return bytes.size() - at > kMaxLineBytes - 1;
    if (end + 1 - at > kMaxLineBytes) return true;
    at = end + 1;
  }
}

std::optional<size_t> RequestHead::length(std::string_view bytes) {
  size_t emptyLines = 0;
  bool begun = false;
  for (size_t at = 0, end; (end = bytes.find('\n', at)) != std::string_view::npos; at = end + 1) {
    const bool empty = end == at || (end == at + 1 && bytes[at] == '\r');
    // Leading empty lines are counted only until a line with content has come, because of the
    // short-circuit. The fifth one (kMaxEmptyLines + 1) ends the head there, and read then refuses
    // it.
    if (empty && (begun || ++emptyLines > kMaxEmptyLines)) return end + 1;
    begun = begun || !empty;
  }
  return std::nullopt;
}

RequestHead RequestHead::read(std::string_view bytes) {
  RequestHead head;
  // This runs first, so an overlong line answers 431 even when the head has other faults.
  if (lineTooLong(bytes)) {
    head.refusal_ = refused("a line of the request head is longer than 8 KiB", 431);
    return head;
  }
  // The lines, each without its CR LF; a bare CR or LF refuses the head.
  std::vector<std::string_view> lines;
  for (size_t at = 0;;) {
    const size_t end = bytes.find_first_of("\r\n", at);
    if (end == std::string_view::npos) {
      head.refusal_ = refused("the request head is not complete");
      return head;
    }
    // The break found must be a CR followed at once by LF. A bare LF, a CR followed by anything
    // else, or a CR as the last byte refuses the head.
    if (bytes[end] != '\r' || end + 1 >= bytes.size() || bytes[end + 1] != '\n') {
      head.refusal_ = refused("a line of the request head does not end in CR LF");
      return head;
    }
    const std::string_view line = bytes.substr(at, end - at);
    at = end + 2;
    if (line.empty() && lines.empty()) {
      // Empty lines before the request line are skipped, a few of them.
      head.emptyLinesBytes_ = at;
      // Each skipped empty line is 2 bytes, so at / 2 counts them. The fifth gives at = 10 and 10
      // / 2 = 5 > 4, the same limit length uses.
      if (at / 2 > kMaxEmptyLines) {
        head.refusal_ = refused("empty lines before the request line");
        return head;
      }
      continue;
    }
    if (line.empty()) {
      // The caller must pass exactly the head, as length measures it. Any byte after the ending
      // empty line refuses it.
      if (at != bytes.size()) {
        head.refusal_ = refused("bytes after the request head's empty line");
        return head;
      }
      break;
    }
    lines.push_back(line);
  }
  // The request line: method SP target SP HTTP/d.d.
  const std::string_view requestLine = lines[0];
  const size_t firstSpace = requestLine.find(' ');
  // A third space lands in version and fails its form. Two spaces in a row leave an empty target,
  // which is refused.
  const size_t secondSpace = firstSpace == std::string_view::npos ? firstSpace : requestLine.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) {
    head.refusal_ = refused("the request line is not a method, a target and a version");
    return head;
  }
  const std::string_view method = requestLine.substr(0, firstSpace);
  const std::string_view target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = requestLine.substr(secondSpace + 1);
  const bool visibleTarget = !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The shape is checked before the version's value. "HTTP/2.0" gets 505, while "HTTP/1.10" or
  // "HTTP/1" gets 400.
  const bool versionForm = version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) &&
                           version[6] == '.' && digit(version[7]);
  if (!isToken(method) || !visibleTarget || !versionForm) {
    head.refusal_ = refused("the request line is not a method, a target and a version");
    return head;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    head.refusal_ = refused("only HTTP/1.0 and HTTP/1.1 are served", 505);
    return head;
  }
  head.method_ = method;
  head.target_ = target;
  head.version_ = version;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // line[0] is in range because empty lines are never kept after the request line.
    if (line[0] == ' ' || line[0] == '\t') {
      head.refusal_ = refused("a header line is folded or its name is not a field name");
      return head;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      head.refusal_ = refused("a header line has no colon");
      return head;
    }
    // The split is at the first colon, so a value may hold colons. Only leading white space is
    // removed here, so checkFields sees any trailing white space.
    head.fields_.push_back({std::string(line.substr(0, colon)), std::string(leadingTrimmed(line.substr(colon + 1)))});
  }
  head.refusal_ = checkFields(head.version_, head.fields_);
  // Fields are trimmed after checkFields, and even on a refusal, so values() never returns
  // surrounding white space.
  for (Field& field : head.fields_) field.value = std::string(trimmed(field.value));
  return head;
}

std::vector<std::string> RequestHead::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const Field& field : fields_) {
    if (sameName(field.name, name)) found.push_back(field.value);
  }
  return found;
}

BodyFraming RequestHead::framing(size_t maxContent) const {
  // A refused head frames no body, whatever its fields say.
  if (refusal_) return BodyFraming();
  return BodyFraming::of(values("Content-Length"), values("Transfer-Encoding"), maxContent);
}

}  // namespace platform
