/*
 * Turns bytes into records. Each constructor keeps the bytes in `owned_` or `file_`, then `read()`
 * sets `text_` to a view of the decoded text in whichever one holds it. `next()` walks `text_`
 * from `position_`: first any quoted part, found quote by quote with memchr, then unquoted bytes
 * up to a byte marked in `stops_`. `fail()` keeps the reason and ends the reading.
 */
#include "app/CSVReader.h"

#include <cstdint>
#include <cstring>

#include "app/TextEncoding.h"

namespace tabulo {

CSVReader::CSVReader(std::string bytes, Settings settings) : owned_(std::move(bytes)), settings_(settings) {
  read(owned_);
}

CSVReader::CSVReader(platform::FileBuffer file, Settings settings) : file_(std::move(file)), settings_(settings) {
  read(file_.text());
}

void CSVReader::read(std::string_view bytes) {
  // Delimiter, LF and CR end an unquoted field, and also the text that follows a closing quote.
  for (char stop : {settings_.delimiter, '\n', '\r'}) stops_[static_cast<uint8_t>(stop)] = true;
  if (std::optional<std::string_view> text = plainUTF8Text(bytes)) {
    text_ = *text;
    return;
  }
  std::string reason;
  std::optional<std::string> text = decodeOutsideText(bytes, &reason);
  // `bytes` is not used past here: it may be a view into either.
  file_ = platform::FileBuffer();
  owned_ = text ? std::move(*text) : std::string();
  text_ = owned_;
  if (!text) fail(std::move(reason));
}

bool CSVReader::fail(std::string reason) {
  error_ = std::move(reason);
  // Moving to the end of the text means any later `next()` answers none.
  position_ = text_.size();
  return false;
}

std::optional<std::vector<std::string>> CSVReader::next() {
  const size_t size = text_.size();
  if (failed() || position_ >= size) return std::nullopt;

  const char* data = text_.data();
  const char delimiter = settings_.delimiter;
  std::vector<std::string> record;
  // The previous record's field count is used as a guess of this record's size.
  record.reserve(lastRecordSize_);
  size_t pos = position_;

  while (true) {
    std::string field;
    if (data[pos] == '"') {
      ++pos;
      while (true) {
        const void* quote = std::memchr(data + pos, '"', size - pos);
        if (!quote) {
          fail("a quoted field is never closed");
          return std::nullopt;
        }
        size_t quoteAt = static_cast<size_t>(static_cast<const char*>(quote) - data);
        field.append(data + pos, quoteAt - pos);
        pos = quoteAt + 1;
        // A doubled quote adds one quote and the scan goes on, so `"a""b"` gives `a"b`.
        if (pos < size && data[pos] == '"') {
          field.push_back('"');
          ++pos;
        } else {
          break;
        }
      }
    }
    // Text after a closing quote is kept, so `"ab"c` gives `abc`.
    size_t start = pos;
    while (pos < size && !stops_[static_cast<uint8_t>(data[pos])]) ++pos;
    field.append(data + start, pos - start);

    // The check runs before the push, so with a limit of 2 a third field fails.
    if (record.size() >= settings_.maxFieldsPerRecord) {
      fail("a record has more than " + std::to_string(settings_.maxFieldsPerRecord) + " fields");
      return std::nullopt;
    }
    record.push_back(std::move(field));

    if (pos >= size) break;
    char c = data[pos++];
    if (c == delimiter) continue;
    // CRLF is taken as one line break.
    if (c == '\r' && pos < size && data[pos] == '\n') ++pos;
    break;
  }
  position_ = pos;
  lastRecordSize_ = record.size();
  return record;
}

}  // namespace tabulo
