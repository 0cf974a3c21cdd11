#pragma once

#include <string>
#include <string_view>

#include "platform/text/Utf8.h"

namespace tabulo::testing {

// `text` (UTF-8) as the bytes of a UTF-16 file in the given byte order, its
// byte-order mark first: what another app saving the same text writes.
inline std::string utf16FileBytes(std::string_view text, bool bigEndian) {
  std::string bytes;
  for (char16_t unit : u"\uFEFF" + platform::utf8::toUtf16(text)) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

}  // namespace tabulo::testing
