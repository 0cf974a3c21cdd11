// Reads arbitrary bytes as a comma-separated file. The reader must finish
// without crashing and give valid UTF-8 fields; bytes it refuses as not text
// give no record and a reason. Every record it gives must come back identical
// after writing it (quoted where needed) and reading again, and the text it
// read, saved as UTF-16 in either byte order with its mark, must give the
// same records.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/CSVReader.h"
#include "app/CSVWriter.h"
#include "app/TextEncoding.h"
#include "platform/text/Utf8.h"
#include "tests/app/Utf16Bytes.h"

using tabulo::CSVReader;
using tabulo::CSVWriter;

namespace {

using Records = std::vector<std::vector<std::string>>;

// All the records of `bytes`; aborts on a field that is not UTF-8.
Records readRecords(std::string bytes, const CSVReader::Settings& settings, std::string* error) {
  CSVReader reader(std::move(bytes), settings);
  Records records;
  while (auto record = reader.next()) {
    if (record->empty() || record->size() > settings.maxFieldsPerRecord) std::abort();
    for (const std::string& field : *record) {
      if (!platform::utf8::isValid(field) || field.find('\0') != std::string::npos) std::abort();
    }
    records.push_back(std::move(*record));
  }
  if (reader.failed() && reader.error().empty()) std::abort();
  if (reader.next()) std::abort();
  *error = reader.error();
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CSVReader::Settings settings;
  settings.maxFieldsPerRecord = 1000;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  Records records = readRecords(bytes, settings, &error);

  // The decoding alone: text exactly when the reader did not refuse it as such.
  std::string reason;
  std::optional<std::string> text = tabulo::decodeOutsideText(bytes, &reason);
  if (text.has_value() != reason.empty() || text.has_value() == (error.find("not text") != std::string::npos)) {
    std::abort();
  }
  if (!text) {
    if (!records.empty()) std::abort();
    return 0;
  }
  if (!platform::utf8::isValid(*text) || text->find('\0') != std::string::npos) std::abort();

  // The same text in UTF-16 reads the same, in either byte order.
  for (bool bigEndian : {false, true}) {
    std::string againError;
    if (readRecords(tabulo::testing::utf16FileBytes(*text, bigEndian), settings, &againError) != records || againError != error) {
      std::abort();
    }
  }

  CSVWriter writer;
  for (const auto& record : records) {
    writer.write(record, [&](size_t i) {
      return CSVWriter::needsQuotes(record[i]) || (&record == &records.front() && i == 0 &&
                                                   record[0].starts_with("\xEF\xBB\xBF"));
    });
  }
  CSVReader again(writer.takeText());
  for (const auto& record : records) {
    auto read = again.next();
    if (!read || *read != record) std::abort();
  }
  if (again.next() || again.failed()) std::abort();
  return 0;
}
