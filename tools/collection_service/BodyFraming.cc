/*
 * Decides a request body's framing from its head once, in of, then follows it as take is handed
 * the bytes read after the head. A stated length is consumed as one count. A chunked body goes
 * byte by byte through framingByte's states, with each chunk's content counted down like a stated
 * length. Once the state is Done or Failed, take consumes nothing more.
 */
#include "tools/collection_service/BodyFraming.h"

#include <algorithm>
#include <cctype>

namespace {

// The value of a hexadecimal digit in either case, or -1 for any other byte, which callers test
// before using the value.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares without regard to case: each byte of the value is lowered and matched against the
// lower-case literal, and the lengths must be equal, so "Chunked" passes and "chunked, gzip" does
// not.
bool isChunked(const std::string& value) {
  constexpr char kChunked[] = "chunked";
  return value.size() == sizeof kChunked - 1 &&
         std::equal(value.begin(), value.end(), kChunked,
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

BodyFraming BodyFraming::of(std::span<const std::string> contentLengths,
                            std::span<const std::string> transferEncodings, size_t maxContent) {
  BodyFraming framing;
  framing.maxContent_ = maxContent;
  if (!transferEncodings.empty()) {
    // Chunked only alone: a second field, another coding, or any Content-Length beside it makes
    // the body Unframed.
    if (transferEncodings.size() != 1 || !contentLengths.empty() || !isChunked(transferEncodings[0])) {
      framing.fail(Fault::Unframed);
    } else {
      framing.state_ = State::SizeStart;
    }
    return framing;
  }
  // No field of either name: the default state, Done, frames an empty body.
  if (contentLengths.empty()) return framing;
  const std::string& text = contentLengths[0];
  constexpr size_t kMostDigits = 19;  // every such number fits in 64 bits
  if (contentLengths.size() != 1 || text.empty() || text.size() > kMostDigits ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    framing.fail(Fault::Unframed);
    return framing;
  }
  // At most 19 digits, all checked above, so stoull cannot throw here.
  const uint64_t length = std::stoull(text);
  if (length > maxContent) {
    framing.fail(Fault::TooLarge);
  } else if (length > 0) {
    framing.state_ = State::Length;
    framing.left_ = length;
  }
  return framing;
}

BodyFraming BodyFraming::unknown() {
  BodyFraming framing;
  framing.fail(Fault::Unframed);
  return framing;
}

size_t BodyFraming::take(const char* data, size_t size) {
  size_t i = 0;
  while (i < size && state_ != State::Done && state_ != State::Failed) {
    if (state_ == State::Length || state_ == State::Data) {
      // Content is taken in bulk, never past left_: with left_ at 5 and 8 bytes given, 5 are taken
      // and the 3 framing bytes after are read one by one.
      const size_t count = static_cast<size_t>(std::min<uint64_t>(size - i, left_));
      i += count;
      left_ -= count;
      if (left_ == 0) state_ = state_ == State::Length ? State::Done : State::DataCR;
      continue;
    }
    // A byte that faults is not taken: i stops before it, so taken_ counts only accepted bytes.
    if (!framingByte(data[i])) break;
    ++i;
  }
  taken_ += i;
  return i;
}

void BodyFraming::fail(Fault fault) {
  state_ = State::Failed;
  fault_ = fault;
}

bool BodyFraming::framingByte(char c) {
  const auto line = [this] {
    // Counts the size line's bytes from its first digit; its CR and LF are not counted.
    if (++lineBytes_ <= kMaxChunkLineBytes) return true;
    fail(Fault::LongChunkLine);
    return false;
  };
  switch (state_) {
    case State::SizeStart:
      if (hexDigit(c) < 0) break;
      size_ = static_cast<uint64_t>(hexDigit(c));
      lineBytes_ = 0;
      state_ = State::SizeDigits;
      return line();
    case State::SizeDigits:
      if (hexDigit(c) >= 0) {
        // content_ never passes maxContent_, because each size is checked against the room left
        // before it is added; with maxContent_ 100 and content_ 90, the digit "b" gives 11 and
        // fails.
        size_ = size_ * 16 + static_cast<uint64_t>(hexDigit(c));
        // The size only grows with its digits: past the room left it is too large.
        if (size_ > maxContent_ - content_) {
          fail(Fault::TooLarge);
          return false;
        }
        return line();
      }
      if (c == ';' || c == ' ' || c == '\t') {
        state_ = State::Extension;
        return line();
      }
      if (c != '\r') break;
      state_ = State::SizeLF;
      return true;
    case State::Extension:
      // A bare LF within the line is Malformed: only CRLF ends it.
      if (c == '\n') break;
      if (c == '\r') {
        state_ = State::SizeLF;
        return true;
      }
      return line();
    case State::SizeLF:
      if (c != '\n') break;
      // Size 0 is the last chunk; since trailers are not taken, only the empty line may follow.
      if (size_ == 0) {
        state_ = State::LastCR;
      } else {
        content_ += size_;
        left_ = size_;
        state_ = State::Data;
      }
      return true;
    case State::DataCR:
    case State::LastCR:
      if (c != '\r') break;
      state_ = state_ == State::DataCR ? State::DataLF : State::LastLF;
      return true;
    case State::DataLF:
    case State::LastLF:
      if (c != '\n') break;
      state_ = state_ == State::DataLF ? State::SizeStart : State::Done;
      return true;
    default:
      break;
  }
  // Any byte not matched above ends the body with a fault.
  fail(Fault::Malformed);
  return false;
}
