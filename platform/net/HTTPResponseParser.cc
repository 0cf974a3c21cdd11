/*
 * Parses one HTTP/1.x answer incrementally: `feed` appends bytes to `pending_` and runs a phase
 * machine (status line, header fields, then a fixed, chunked or close-delimited body, then
 * trailers) until it lacks a whole line or byte, or fails. `takeLine` cuts lines out of
 * `pending_`, the parse methods fill `response_`, and `headersComplete` chooses the framing and
 * sets `remaining_`. `appendBody` holds the body under `maxBodyBytes_`. `fail` sets the Failed
 * state that the loop checks on each turn, and `finish` judges an unfinished answer when the peer
 * closes.
 */
#include "platform/net/HTTPResponseParser.h"

#include <algorithm>
#include <charconv>
#include <strings.h>

namespace platform {

namespace {

// Bounds the chunk-size and chunk-end lines, so a long chunk extension cannot grow `pending_`
// without limit.
constexpr size_t kMaxChunkLineBytes = 1024;

bool equalsIgnoringCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

std::string trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

// A token character of a header field name.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds upper case to lower, e.g. 'A' (0x41) becomes 'a' (0x61), so one range test
  // covers both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

HTTPResponseParser::HTTPResponseParser(size_t maxBodyBytes, bool bodyExpected)
    : maxBodyBytes_(maxBodyBytes), bodyExpected_(bodyExpected) {}

bool HTTPResponseParser::fail(std::string reason) {
  state_ = State::Failed;
  failureReason_ = std::move(reason);
  return false;
}

// Moves one line (without its CR LF or LF) from `pending_` into `line`.
// Answers false while no whole line is there; fails when a line outgrows `limit`.
bool HTTPResponseParser::takeLine(std::string* line, size_t limit) {
  size_t newline = pending_.find('\n');
  // With no newline yet, only the bytes already held count: with limit 1024, 1025 bytes and no LF
  // fail at once.
  if (newline == std::string::npos) {
    if (pending_.size() > limit) fail("line too long");
    return false;
  }
  // A line of exactly `limit` bytes, with its LF at index `limit`, still passes.
  if (newline > limit) {
    fail("line too long");
    return false;
  }
  size_t end = newline;
  // A bare LF also ends a line; only one CR before it is dropped.
  if (end > 0 && pending_[end - 1] == '\r') --end;
  line->assign(pending_, 0, end);
  pending_.erase(0, newline + 1);
  return true;
}

bool HTTPResponseParser::parseStatusLine(const std::string& line) {
  // HTTP/1.x SP 3DIGIT [SP reason]
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ') {
    return fail("malformed status line");
  }
  int code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return fail("malformed status code");
    code = code * 10 + (line[i] - '0');
  }
  // Three digits cap the code at 999; codes under 100 are refused.
  if (code < 100) return fail("malformed status code");
  http10_ = line[7] == '0';
  if (line.size() > 12 && line[12] != ' ') return fail("malformed status line");
  response_ = HTTPURLResponse{response_.url, code, line.size() > 13 ? line.substr(13) : std::string(), {}, std::nullopt};
  return true;
}

bool HTTPResponseParser::parseHeaderLine(const std::string& line) {
  // `feed` never passes an empty line here, so `line[0]` exists.
  if (line[0] == ' ' || line[0] == '\t') return fail("folded header line");
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return fail("malformed header line");
  for (size_t i = 0; i < colon; ++i) {
    if (!isTokenChar(static_cast<unsigned char>(line[i]))) return fail("malformed header name");
  }
  // The value loses surrounding spaces and tabs; the name is kept exactly as sent.
  std::string value = trimmed(line.substr(colon + 1));
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("control character in header value");
  }
  // The cap counts only the current answer's fields, because an interim answer clears them.
  if (response_.headerFields.size() >= kMaxHeaderFields) return fail("too many header fields");
  response_.headerFields.emplace_back(line.substr(0, colon), std::move(value));
  return true;
}

namespace {

// A Content-Length value: decimal digits only.
std::optional<uint64_t> decimalLength(std::string_view value) {
  uint64_t parsed = 0;
  const auto result = std::from_chars(value.data(), value.data() + value.size(), parsed);
  // `from_chars` takes no sign or whitespace; overflow or trailing characters also give nullopt.
  if (value.empty() || result.ec != std::errc() || result.ptr != value.data() + value.size()) return std::nullopt;
  return parsed;
}

}  // namespace

bool HTTPResponseParser::headersComplete() {
  const int code = response_.statusCode;
  if (code < 200) {
    // An interim answer: the real one follows.
    if (code == 101) return fail("unexpected protocol switch");
    // `headerBytes_` is not reset, so interim answers and the final one share `kMaxHeaderBytes`.
    phase_ = Phase::StatusLine;
    response_.headerFields.clear();
    return true;
  }
  // With no body to read, an unparseable Content-Length only leaves the length unset; it does not
  // fail the answer.
  if (!bodyExpected_ || code == 204 || code == 304) {
    // No body follows; a length the answer gives still tells the size it stands for.
    if (auto length = response_.valueForHTTPHeaderField("Content-Length")) {
      response_.expectedContentLength = decimalLength(*length);
    }
    phase_ = Phase::Done;
    return true;
  }
  // The transfer codings of every Transfer-Encoding field, in order.
  std::vector<std::string> codings;
  bool transferEncoded = false;
  std::optional<uint64_t> length;
  for (const auto& [name, value] : response_.headerFields) {
    if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      transferEncoded = true;
      // The `<=` keeps a final empty item: "chunked," yields "chunked" and "", two codings, which
      // is refused below.
      for (size_t start = 0; start <= value.size();) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        codings.push_back(trimmed(value.substr(start, comma - start)));
        start = comma + 1;
      }
    } else if (equalsIgnoringCase(name, "Content-Length")) {
      const std::optional<uint64_t> parsed = decimalLength(value);
      if (!parsed) return fail("malformed content length");
      // Repeated Content-Length fields are accepted only when every one has the same value.
      if (length && *length != *parsed) return fail("conflicting content lengths");
      length = parsed;
    }
  }
  if (transferEncoded) {
    // A length beside a coding, or a coding in HTTP/1.0, could be read two
    // ways; a coding other than chunked alone would leave the body encoded.
    if (length) return fail("both Transfer-Encoding and Content-Length");
    if (http10_) return fail("Transfer-Encoding in an HTTP/1.0 answer");
    if (codings.size() != 1 || !equalsIgnoringCase(codings.front(), "chunked")) {
      return fail("unsupported transfer coding");
    }
  }
  const bool chunked = transferEncoded;
  response_.expectedContentLength = length;
  if (chunked) {
    phase_ = Phase::ChunkSize;
  } else if (length) {
    if (*length > maxBodyBytes_) return fail("body too large");
    // Reserving is done only after the length has passed the bound.
    body_.reserve(static_cast<size_t>(*length));
    remaining_ = *length;
    phase_ = remaining_ == 0 ? Phase::Done : Phase::FixedBody;
  } else {
    // With no framing, only `finish` can end the body.
    phase_ = Phase::BodyToEnd;
  }
  return true;
}

bool HTTPResponseParser::appendBody(const uint8_t* bytes, size_t count) {
  // Written as a subtraction so the sum cannot overflow; `body_` never exceeds `maxBodyBytes_`, so
  // the subtraction cannot wrap.
  if (count > maxBodyBytes_ - body_.size()) return fail("body too large");
  body_.insert(body_.end(), bytes, bytes + count);
  return true;
}

HTTPResponseParser::State HTTPResponseParser::feed(std::span<const uint8_t> bytes) {
  // Once the parser is Complete or Failed, further bytes are dropped.
  if (state_ != State::Reading) return state_;
  pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string line;
  while (state_ == State::Reading) {
    switch (phase_) {
      case Phase::StatusLine:
      case Phase::Headers: {
        const size_t before = pending_.size();
        if (!takeLine(&line, kMaxHeaderBytes)) return state_;
        // Counts consumed bytes, line ends included.
        headerBytes_ += before - pending_.size();
        if (headerBytes_ > kMaxHeaderBytes) {
          fail("header block too large");
          break;
        }
        if (phase_ == Phase::StatusLine) {
          if (parseStatusLine(line)) phase_ = Phase::Headers;
        } else if (line.empty()) {
          // Return values are ignored here because the loop condition reads `state_`.
          headersComplete();
        } else {
          parseHeaderLine(line);
        }
        break;
      }
      case Phase::FixedBody:
      case Phase::ChunkData: {
        if (pending_.empty()) return state_;
        // With 10 bytes remaining and 4 held, 4 are taken, 6 remain, and the next turn returns on
        // the empty buffer.
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, pending_.size()));
        if (!appendBody(reinterpret_cast<const uint8_t*>(pending_.data()), take)) break;
        pending_.erase(0, take);
        remaining_ -= take;
        if (remaining_ == 0) phase_ = phase_ == Phase::FixedBody ? Phase::Done : Phase::ChunkDataEnd;
        break;
      }
      case Phase::ChunkSize: {
        if (!takeLine(&line, kMaxChunkLineBytes)) return state_;
        // Chunk extensions after ';' are dropped and the size is read as hex, e.g. "1a;x" gives
        // 26.
        std::string size = trimmed(line.substr(0, line.find(';')));
        uint64_t parsed = 0;
        auto result = std::from_chars(size.data(), size.data() + size.size(), parsed, 16);
        if (size.empty() || result.ec != std::errc() || result.ptr != size.data() + size.size()) {
          fail("malformed chunk size");
          break;
        }
        // A chunk is refused by its announced size, before its data arrives.
        if (parsed > maxBodyBytes_ - body_.size()) {
          fail("body too large");
          break;
        }
        remaining_ = parsed;
        phase_ = parsed == 0 ? Phase::Trailers : Phase::ChunkData;
        break;
      }
      case Phase::ChunkDataEnd: {
        if (!takeLine(&line, kMaxChunkLineBytes)) return state_;
        if (!line.empty()) {
          fail("malformed chunk end");
          break;
        }
        phase_ = Phase::ChunkSize;
        break;
      }
      case Phase::Trailers: {
        const size_t before = pending_.size();
        if (!takeLine(&line, kMaxHeaderBytes)) return state_;
        headerBytes_ += before - pending_.size();
        // Trailers keep adding to the header count, so the header block and trailers together may
        // reach twice `kMaxHeaderBytes`.
        if (headerBytes_ > 2 * kMaxHeaderBytes) {
          fail("trailer block too large");
          break;
        }
        if (line.empty()) phase_ = Phase::Done;  // trailer fields are read and dropped
        break;
      }
      case Phase::BodyToEnd: {
        if (pending_.empty()) return state_;
        if (!appendBody(reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size())) break;
        pending_.clear();
        return state_;
      }
      case Phase::Done:
        state_ = State::Complete;
        // Bytes after a complete answer are discarded.
        pending_.clear();
        break;
    }
  }
  return state_;
}

HTTPResponseParser::State HTTPResponseParser::finish() {
  if (state_ != State::Reading) return state_;
  if (phase_ == Phase::BodyToEnd || phase_ == Phase::Done) {
    state_ = State::Complete;
  } else if (phase_ == Phase::StatusLine && headerBytes_ == 0 && pending_.empty()) {
    fail("connection closed without an answer");
  } else {
    fail("connection closed before the answer was complete");
  }
  pending_.clear();
  return state_;
}

}  // namespace platform
