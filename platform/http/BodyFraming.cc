/*
 * Decides from a request head's Content-Length and Transfer-Encoding values whether its body can
 * be followed, then follows it byte by byte. `of` runs whyUnframed first, and only a head that
 * passes gets a length or a chunked state. `take` then skips content in bulk and passes each
 * framing byte to framingByte, a state machine over size lines, extensions and CRLFs. Any fault
 * moves to Failed, which stops all further taking.
 */
#include "platform/http/BodyFraming.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace platform {
namespace {

// Gives the digit's value, or -1 for any other byte, so callers test the sign before using it.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the value is folded to lower case, since the constant already is: "ChUnKeD" matches, while
// " chunked" fails on size alone.
bool isChunked(std::string_view value) {
  constexpr std::string_view kChunked = "chunked";
  return value.size() == kChunked.size() &&
         std::equal(value.begin(), value.end(), kChunked.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// An empty value does not count as digits, so an empty Content-Length is reported as
// LengthNotDigits.
bool isDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

BodyFraming::Unframed BodyFraming::whyUnframed(std::span<const std::string> contentLengths,
                                               std::span<const std::string> transferEncodings) {
  // The order of the tests decides which reason is reported: the lengths "5" and "x" give
  // LengthNotDigits, not SeveralLengths.
  if (!std::all_of(contentLengths.begin(), contentLengths.end(), isDigits)) return Unframed::LengthNotDigits;
  if (transferEncodings.size() > 1) return Unframed::SeveralEncodings;
  if (contentLengths.size() > 1) return Unframed::SeveralLengths;
  if (transferEncodings.empty()) return Unframed::None;
  if (!contentLengths.empty()) return Unframed::LengthAndEncoding;
  std::string_view coding = transferEncodings[0];
  if (isChunked(coding)) return Unframed::None;
  // Spaces and tabs are trimmed only to tell PaddedChunked from NotChunked: " chunked\t" trims to
  // "chunked". An all-blank value finds npos and is NotChunked.
  const size_t first = coding.find_first_not_of(" \t");
  const size_t last = coding.find_last_not_of(" \t");
  if (first != std::string_view::npos && isChunked(coding.substr(first, last - first + 1))) {
    return Unframed::PaddedChunked;
  }
  return Unframed::NotChunked;
}

std::optional<uint64_t> BodyFraming::statedLength(std::span<const std::string> contentLengths) {
  if (contentLengths.size() != 1 || !isDigits(contentLengths[0])) return std::nullopt;
  uint64_t length = 0;
  for (char c : contentLengths[0]) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Saturates instead of wrapping, and once at UINT64_MAX the test stays true, so
    // "18446744073709551616" gives UINT64_MAX.
    length = length > (UINT64_MAX - digit) / 10 ? UINT64_MAX : length * 10 + digit;
  }
  return length;
}

BodyFraming BodyFraming::of(std::span<const std::string> contentLengths,
                            std::span<const std::string> transferEncodings, size_t maxContent) {
  BodyFraming framing;
  framing.maxContent_ = maxContent;
  if (whyUnframed(contentLengths, transferEncodings) != Unframed::None) {
    framing.fail(Fault::Unframed);
  } else if (!transferEncodings.empty()) {
    framing.state_ = State::SizeStart;
  } else if (const std::optional<uint64_t> length = statedLength(contentLengths)) {
    if (*length > maxContent) {
      framing.fail(Fault::TooLarge);
    } else if (*length > 0) {
      framing.state_ = State::Length;
      framing.left_ = *length;
    }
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
      // Content is skipped in one step, at most what is left of it. A chunk's end goes on to its
      // CRLF, and a length body's end is Done.
      const size_t count = static_cast<size_t>(std::min<uint64_t>(size - i, left_));
      i += count;
      left_ -= count;
      if (left_ == 0) state_ = state_ == State::Length ? State::Done : State::DataCR;
      continue;
    }
    // The byte that causes a fault is not counted, so `taken` stops just before it.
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
    // Counts each byte of a size line from its first digit, with the CR left out of the count.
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
      // A bare LF, with no CR before it, ends nothing and is Malformed.
      if (c == '\n') break;
      if (c == '\r') {
        state_ = State::SizeLF;
        return true;
      }
      return line();
    case State::SizeLF:
      if (c != '\n') break;
      // A size of 0 is the last chunk, and only the empty line may follow it, never trailer
      // fields.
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
    // Done, Length, Data and Failed are handled in take and never reach here; any of them arriving
    // here counts as Malformed.
    default:
      break;
  }
  fail(Fault::Malformed);
  return false;
}

}  // namespace platform
