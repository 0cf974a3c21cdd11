/*
 * Builds and grows SpreadsheetFile grids. Row 0 holds column letters, column 0 holds row numbers,
 * and there is one height per row and one width per column. appendRow and appendColumn change only
 * contents; their callers append the matching height or width.
 */
#include "app/SpreadsheetFile.h"

#include <algorithm>
#include <random>

#include "platform/util/UUID.h"

namespace tabulo {
namespace {

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

// Shifts the clock's seconds since 1970 to seconds since the 2001 reference date by subtracting
// the fixed offset.
double referenceDateNow(const platform::Clock& clock) { return clock.now() - kReferenceDateOffsetFrom1970; }

// Letters repeat rather than carry: 27 is "A" followed by kAlphabet[1], giving "AB", and 52 gives
// "AAA".
std::string columnName(size_t index) {
  if (index < 26) return std::string(1, kAlphabet[index]);
  std::string name(index / 26, 'A');
  name.push_back(kAlphabet[index % 26]);
  return name;
}

std::vector<float> repeatedSizes(size_t count, float first, float rest) {
  std::vector<float> sizes;
  // There is room for count + 1 entries, since first precedes the count copies: a count of 4 gives
  // 5 sizes.
  sizes.reserve(count + 1);
  sizes.push_back(first);
  sizes.insert(sizes.end(), count, rest);
  return sizes;
}

std::string makeUUIDString() {
  // A generator per thread, seeded once from the system's entropy.
  class ThreadGenerator final : public platform::Random {
   public:
    uint64_t nextUInt64() override { return generator_(); }

   private:
    std::mt19937_64 generator_{[] {
      std::random_device device;
      std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
      return std::mt19937_64(seed);
    }()};
  };
  // thread_local gives each thread its own generator, so no lock is needed. Each is seeded once
  // from eight random_device words through seed_seq.
  static thread_local ThreadGenerator generator;
  return platform::randomUUIDString(generator);
}

SpreadsheetFile::SpreadsheetFile(std::string title, const platform::Clock& clock)
    : SpreadsheetFile(std::move(title), std::vector<std::vector<std::string>>(4, std::vector<std::string>(4)), clock) {}

SpreadsheetFile::SpreadsheetFile(std::string title, const std::vector<std::vector<std::string>>& rows,
                                 const platform::Clock& clock)
    : uuid(makeUUIDString()), title(std::move(title)), creationDate(referenceDateNow(clock)) {
  // The widest input row sets the width, and every built row gets width + 1 cells.
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());

  contents.reserve(rows.size() + 1);
  Row header;
  header.reserve(width + 1);
  header.emplace_back();
  for (size_t c = 0; c < width; ++c) header.emplace_back(columnName(c));
  contents.push_back(std::move(header));

  for (size_t i = 0; i < rows.size(); ++i) {
    Row row;
    row.reserve(width + 1);
    // Rows are numbered from 1 under the header.
    row.emplace_back(std::to_string(i + 1));
    for (const std::string& field : rows[i]) row.emplace_back(field);
    // Short rows are padded with empty cells.
    row.resize(width + 1);
    contents.push_back(std::move(row));
  }

  // For the default 4-by-4 input, this gives heights {20,30,30,30,30} and widths
  // {50,100,100,100,100}.
  rowHeights = repeatedSizes(rows.size(), kHeaderRowHeight, kRowHeight);
  columnWidths = repeatedSizes(width, kNumberColumnWidth, kColumnWidth);
}

size_t SpreadsheetFile::columnCount() const {
  size_t count = 0;
  for (const Row& row : contents) count = std::max(count, row.size());
  return count;
}

void SpreadsheetFile::appendRow() {
  size_t width = columnCount();
  // Without rows there is no header to extend, so nothing changes.
  if (width == 0) return;
  Row row(width);
  // The row count before the push is the new row's index: with 5 rows, the new row is labelled
  // "5".
  row[0].text = std::to_string(contents.size());
  contents.push_back(std::move(row));
}

void SpreadsheetFile::appendColumn() {
  size_t width = columnCount();
  if (width == 0) return;
  // Width minus 1 skips the number column: in a 5-wide grid, the new column gets letter index 4,
  // "E".
  contents[0].emplace_back(columnName(width - 1));
  for (size_t r = 1; r < contents.size(); ++r) contents[r].emplace_back();
}

}  // namespace tabulo
