// DocumentLimits — the bounds every document of the app stays within, shared
// by the CSV import, the decoder of the stored array and the document store,
// and derived from the one size budget of the preferences file that holds the
// store (PropertyList::kMaximumSize: what is larger is neither written nor
// read back).
//
// - kStoreBudget: the stored array's bytes; the rest of the file is left to
//   the other preferences (the app's flags, the analytics library's settings).
// - kMaxCells: the cells of one grid, header row and number column included
//   (rows times the widest row). No cell encodes in fewer than
//   kMinimumEncodedCell bytes, so a readable store never holds a grid beyond
//   it, and an import within it is checked against the budget once more
//   exactly (its encoded size) before it is stored.
// - kMaxCellTextBytes: one cell's text, in UTF-8 bytes, wherever a text enters
//   a document: the CSV import refuses a field beyond it, the cell and header
//   popups refuse to apply a longer text (the popup stays open with it), and
//   the browser host takes an action that carries such a text however the
//   page escapes it. So whatever is imported can be edited and saved back.
// - kMaxTextBytes: a text the store's decoder reads. It stays the store's own
//   size, not kMaxCellTextBytes: documents stored before the cell bound
//   existed may hold longer texts, and they must stay readable.
//
// What a person reads of these bounds speaks in megabytes and rows
// (megabytesText, storeCapacityText), never in bytes.
#pragma once

#include <cstddef>
#include <string>

#include "platform/storage/PropertyList.h"

namespace tabulo {

struct DocumentLimits {
  static constexpr size_t kReservedForOtherPreferences = 1u << 20;
  static constexpr size_t kStoreBudget = platform::PropertyList::kMaximumSize - kReservedForOtherPreferences;
  // {"text":"","textAlignment":0,"textColor":{"red":0,"green":0,"blue":0},"cellColor":{"red":0,"green":0,"blue":0}}
  static constexpr size_t kMinimumEncodedCell = 111;
  static constexpr size_t kMaxCells = platform::PropertyList::kMaximumSize / kMinimumEncodedCell;
  static constexpr size_t kMaxCellTextBytes = 1u << 20;
  static constexpr size_t kMaxTextBytes = platform::PropertyList::kMaximumSize;
  // What a cell of a short text takes in the store, as measured on imported
  // sheets (a CSV of 50,000 rows of 5 short fields takes about 37 MB).
  static constexpr size_t kTypicalEncodedCell = 124;
  // The columns of the example row the capacity is told in.
  static constexpr size_t kExampleColumns = 5;
};

// `bytes` in megabytes (of 1024 x 1024 bytes) as a person reads them: "20 MB",
// "3.1 MB", "0.4 MB".
std::string megabytesText(size_t bytes);

// What all documents together can hold, in megabytes and in rows of
// kExampleColumns short fields: "All documents together hold up to 63 MB,
// about 85,000 rows of 5 columns."
std::string storeCapacityText();

}  // namespace tabulo
