// Cell texts from documents (stored or imported) printed as PDF, wrapped in
// their columns: whatever the bytes, in any script, with any line breaks,
// alignment and cell width, the grid must print without crashing or hanging,
// as valid PDF. The first byte picks the alignment and the cell's width; the
// rest is the text of a body cell and a header cell.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/SpreadsheetDataSource.h"
#include "tests/TextLibrarySuppressions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto fileSystem = std::make_shared<platform::FileSystem>(std::filesystem::temp_directory_path());
  platform::ManualClock clock;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  tabulo::SpreadsheetFile file("Fuzz", {{text, "after"}}, clock);
  file.contents[1][1].textAlignment = static_cast<tabulo::TextAlignment>(data[0] % 3);
  file.columnWidths[1] = static_cast<float>(data[0] / 3 * 8);  // 0 to 680 points
  file.contents[1][0].text = text;
  auto grid = std::make_shared<platform::SpreadsheetView>();
  auto dataSource =
      tabulo::SpreadsheetDataSource::make(grid, file, fileSystem, std::make_shared<tabulo::ImageFetcher>());
  std::optional<std::vector<uint8_t>> pdf = grid->pdfData();
  if (!pdf || std::string(pdf->begin(), pdf->begin() + std::min<size_t>(5, pdf->size())) != "%PDF-") std::abort();
  return 0;
}
