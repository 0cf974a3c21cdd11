// Text decoding for files that come from outside the app.
//
// Comma-separated files arrive in whatever encoding the other app wrote. A
// file is read as:
//   - UTF-16 when it starts with a UTF-16 byte-order mark (FF FE: little
//     endian, FE FF: big endian), the mark dropped;
//   - otherwise, a leading UTF-8 byte-order mark dropped, UTF-8 when the rest
//     is valid UTF-8, else Windows-1252, which gives every byte a character.
// Bytes that are not text are refused: a file holding a NUL character (a NUL
// byte, or a NUL unit of UTF-16, as every picture and most other binary files
// do), or one that starts as UTF-16 and is not (an odd number of bytes, an
// unpaired surrogate).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tabulo {

// Every byte as its Windows-1252 character, in UTF-8. The five bytes that
// Windows-1252 leaves undefined become the C1 controls of the same value.
std::string windows1252ToUTF8(std::string_view bytes);

// The text of `bytes` when it needs no conversion: valid UTF-8 without a NUL,
// after an optional UTF-8 byte-order mark (a view into `bytes`). None when the
// bytes must go through decodeOutsideText.
std::optional<std::string_view> plainUTF8Text(std::string_view bytes);

// The text of a file's bytes in UTF-8 (see the header comment); none, with the
// reason in `error`, for bytes that are not text.
std::optional<std::string> decodeOutsideText(std::string_view bytes, std::string* error = nullptr);

}  // namespace tabulo
