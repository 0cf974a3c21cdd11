/*
 * Converts a file's bytes into UTF-8, or refuses them when they hold a NUL. decodeOutsideText
 * chooses UTF-16 from a leading mark, otherwise keeps valid UTF-8 and falls back to
 * windows1252ToUTF8. plainUTF8Text is the cheaper path: it answers a view into the input when no
 * conversion is needed. A failure writes its reason only when the caller passes an error pointer.
 */
#include "app/TextEncoding.h"

#include <cstdint>

#include "platform/text/Utf8.h"

namespace tabulo {
namespace {

constexpr std::string_view kUTF8ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kUTF16LittleEndianMark = "\xFF\xFE";
constexpr std::string_view kUTF16BigEndianMark = "\xFE\xFF";

constexpr const char* kHoldsNULText = "the file is not text (it may be a picture, a program or a spreadsheet in "
                                      "another format); export it as CSV, then import that";
constexpr const char* kBadUTF16Text =
    "the file is not text that can be read (it is damaged or cut short); export it as CSV again, then import "
    "that";

// Windows-1252 code points for the bytes 0x80 to 0x9F; the rest of the high
// half is Latin-1.
constexpr uint16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void setEncodingReason(std::string* error, const char* reason) {
  if (error) *error = reason;
}

bool holdsNUL(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// UTF-16 bytes (without their mark) in the given byte order, as UTF-8.
std::optional<std::string> fromUTF16Bytes(std::string_view bytes, bool bigEndian, std::string* error) {
  // Each UTF-16 unit takes two bytes, so an odd count means the data was cut short.
  if (bytes.size() % 2 != 0) {
    setEncodingReason(error, kBadUTF16Text);
    return std::nullopt;
  }
  std::u16string units(bytes.size() / 2, u'\0');
  // high is where a unit's high byte sits within its pair; little-endian bytes 41 00 give high=1
  // and the unit 0x00<<8 | 0x41 = 0x0041.
  const int high = bigEndian ? 0 : 1;
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i + high]) << 8 |
                                     static_cast<uint8_t>(bytes[2 * i + 1 - high]));
  }
  // The NUL check runs on units, not bytes, because ASCII text stored as UTF-16 has a zero byte in
  // every unit.
  if (units.find(u'\0') != std::u16string::npos) {
    setEncodingReason(error, kHoldsNULText);
    return std::nullopt;
  }
  std::optional<std::string> text = platform::utf8::fromValidUtf16(units);
  if (!text) setEncodingReason(error, kBadUTF16Text);
  return text;
}

}  // namespace

std::string windows1252ToUTF8(std::string_view bytes) {
  std::string out;
  // Bytes from 0x80 up take two or three UTF-8 bytes, so reserving 1.5 times the size is only a
  // starting guess.
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char c : bytes) {
    auto byte = static_cast<uint8_t>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else if (byte < 0xA0) {
      // Bytes 0x80 to 0x9F index the table from zero, so 0x80 reads entry 0.
      platform::utf8::append(out, kWindows1252High[byte - 0x80]);
    } else {
      // From 0xA0 up, the code point equals the byte value.
      platform::utf8::append(out, byte);
    }
  }
  return out;
}

std::optional<std::string_view> plainUTF8Text(std::string_view bytes) {
  if (bytes.starts_with(kUTF8ByteOrderMark)) bytes.remove_prefix(kUTF8ByteOrderMark.size());
  if (holdsNUL(bytes) || !platform::utf8::isValid(bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> decodeOutsideText(std::string_view bytes, std::string* error) {
  if (bytes.starts_with(kUTF16LittleEndianMark) || bytes.starts_with(kUTF16BigEndianMark)) {
    // The mark is two bytes long; which of the two marks is present decides the byte order.
    return fromUTF16Bytes(bytes.substr(2), bytes.starts_with(kUTF16BigEndianMark), error);
  }
  if (bytes.starts_with(kUTF8ByteOrderMark)) bytes.remove_prefix(kUTF8ByteOrderMark.size());
  if (holdsNUL(bytes)) {
    setEncodingReason(error, kHoldsNULText);
    return std::nullopt;
  }
  // UTF-8 is tried before Windows-1252, which accepts every byte sequence and so must come last.
  if (platform::utf8::isValid(bytes)) return std::string(bytes);
  return windows1252ToUTF8(bytes);
}

}  // namespace tabulo
