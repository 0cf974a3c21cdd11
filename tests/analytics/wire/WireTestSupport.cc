/*
 * Helpers shared by the wire tests. WireBytes appends tags, varints and length-delimited fields to
 * one growing vector, so expected encodings are written field by field. readHexFixture and
 * protocDecode give fixture bytes and protoc's own text view of bytes. textFormat prints a decoded
 * NANOMessageInfo record in a similar text form, so the two views can be compared. encoded,
 * zeroedStruct and nanopbPass run the record's encoder, or nanopb's decoder, over caller-owned
 * buffers.
 */
#include "WireTestSupport.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <pb_decode.h>

#include "analytics/wire/NANOMessageType.h"

namespace wire_test {

// Base-128 varint: low seven bits first, with 0x80 set on every byte but the last; 300 gives 0xAC
// 0x02. A negative number cast to uint64_t takes ten bytes.
WireBytes& WireBytes::varint(uint64_t value) {
  while (value >= 0x80) {
    bytes_.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  bytes_.push_back(static_cast<uint8_t>(value));
  return *this;
}

// Wire type 2: tag, the byte count as a varint, then the bytes. stringField and messageField both
// come through here.
WireBytes& WireBytes::bytesField(uint32_t field, const std::vector<uint8_t>& bytes) {
  tag(field, 2).varint(bytes.size());
  return raw(bytes);
}

WireBytes& WireBytes::raw(const std::vector<uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

// Joins the file's lines and turns each pair of hex digits into one byte; a lone trailing digit is
// dropped by the i + 1 bound. A missing file reads no lines and gives an empty vector.
std::vector<uint8_t> readHexFixture(const std::string& name) {
  std::ifstream in(std::string(TABULO_SOURCE_DIR) + "/tests/analytics/wire/fixtures/" + name + ".hex");
  std::string hex, line;
  while (std::getline(in, line)) hex += line;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The bytes go to a file named after the message, so two calls for the same message overwrite each
// other's files. protoc runs with the proto's directory as include path, and its stdout and stderr
// both land in the output file. A non-zero exit status returns that text behind "protoc failed: ".
std::string protocDecode(const std::string& messageName, const std::vector<uint8_t>& bytes) {
  const char* tmp = std::getenv("TABULO_TEST_TMP");
  std::filesystem::path dir = tmp ? tmp : std::filesystem::temp_directory_path().string();
  std::filesystem::create_directories(dir);
  std::filesystem::path input = dir / ("protoc-" + messageName + ".bin");
  std::filesystem::path output = dir / ("protoc-" + messageName + ".txt");
  {
    std::ofstream out(input, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::path proto(TABULO_WIRE_PROTO);
  std::string command = std::string(TABULO_PROTOC) + " -I" + proto.parent_path().string() +
                        " --decode=tabulo.wire." + messageName + " " + proto.filename().string() + " < " +
                        input.string() + " > " + output.string() + " 2>&1";
  int status = std::system(command.c_str());
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  if (status != 0) return "protoc failed: " + text.str();
  return text.str();
}

namespace {
// Named escapes for newline, CR, tab, both quotes and backslash. Every other byte below 0x20 or
// from 0x7F up becomes a three-digit octal escape, byte by byte, so 0xC3 prints as \303 and
// multi-byte UTF-8 is never kept whole.
std::string escape(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t c : bytes) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char octal[5];
          std::snprintf(octal, sizeof octal, "\\%03o", c);
          out += octal;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// First tries `digits` significant digits (FLT_DIG or DBL_DIG); if that text does not parse back
// to the same value, it reprints with maxDigits (9 or 17). 0.1f prints as "0.1" because its
// six-digit text reads back as the same float.
template <typename T>
std::string shortest(T value, int digits, int maxDigits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
  if (static_cast<T>(std::strtod(text, nullptr)) != value) {
    std::snprintf(text, sizeof text, "%.*g", maxDigits, static_cast<double>(value));
  }
  return text;
}

// The flags pick how the 64-bit cell is read. Bool looks only at the low byte. Int32 and Enum
// truncate to 32 bits and then read them as signed, so a stored -300 prints -300. Float bit-casts
// the low 32 bits, and any other type falls through to double.
std::string scalar(const NANOFieldType& field, uint64_t cell) {
  using namespace NANOFieldFlag;
  if (field.flags & Bool) return (cell & 0xFF) ? "true" : "false";
  if (field.flags & (Int32 | Enum)) {
    // Enums are int32 or uint32 in the proto file; the table's wire type is not at hand, so
    // print enums as protoc does for both: a signed value stays as it came.
    return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(cell)));
  }
  if (field.flags & UInt32) return std::to_string(static_cast<uint32_t>(cell));
  if (field.flags & Int64) return std::to_string(static_cast<int64_t>(cell));
  if (field.flags & UInt64) return std::to_string(cell);
  if (field.flags & Float) return shortest(std::bit_cast<float>(static_cast<uint32_t>(cell)), FLT_DIG, 9);
  return shortest(std::bit_cast<double>(cell), DBL_DIG, 17);
}

// Declared ahead because print and printValue call each other for nested records.
void print(const NANOMessageInfo& info, int depth, std::string* out);

// Indent is two spaces per depth. A slot holding none of a record, bytes or a cell adds nothing,
// so absent fields print no line.
void printValue(const NANOFieldType& field, const NANOSlot& slot, int depth, std::string* out) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  if (const NANOMessageInfo* record = slot.message()) {
    *out += indent + field.name + " {\n";
    print(*record, depth + 1, out);
    *out += indent + "}\n";
  } else if (const NANOBytes* bytes = slot.bytes()) {
    *out += indent + field.name + ": \"" + escape(std::vector<uint8_t>(bytes->span().begin(), bytes->span().end())) + "\"\n";
  } else if (const uint64_t* cell = slot.cell()) {
    *out += indent + field.name + ": " + scalar(field, *cell) + "\n";
  }
}

// The type table is copied and sorted by tag, so output follows tag order whatever order the
// fields were declared in.
void print(const NANOMessageInfo& info, int depth, std::string* out) {
  std::vector<const NANOFieldType*> byTag;
  for (uint32_t i = 0; i < info.type->fieldCount; ++i) byTag.push_back(&info.type->fields[i]);
  std::sort(byTag.begin(), byTag.end(), [](auto* a, auto* b) { return a->tag < b->tag; });
  for (const NANOFieldType* field : byTag) {
    // field->index, not the position in the sorted list, locates the slot. A list prints one line
    // or block per item, each under the same field name.
    const NANOSlot& slot = info.fields[static_cast<size_t>(field->index)];
    if (const NANOArray* header = slot.array()) {
      for (const NANOSlot& item : header->itemSpan()) printValue(*field, item, depth, out);
    } else {
      printValue(*field, slot, depth, out);
    }
  }
}
}  // namespace

std::string textFormat(const NANOMessageInfo& info) {
  std::string out;
  print(info, 0, &out);
  return out;
}

// A record with no type, or a negative result from encode, gives an empty vector.
std::vector<uint8_t> encoded(const NANOMessageInfo& info) {
  std::vector<uint8_t> out;
  if (!info.type || info.type->encode(&info, &out) < 0) out.clear();
  return out;
}

// One word more than structSize / 8 rounds up; a 20-byte struct gets three words.
std::vector<uint64_t> zeroedStruct(const NANOMessageType& type) {
  return std::vector<uint64_t>(type.structSize / sizeof(uint64_t) + 1, 0);
}

bool nanopbPass(const NANOMessageType& type, const std::vector<uint8_t>& wire, void* pbStruct) {
  pb_istream_t stream = pb_istream_from_buffer(wire.data(), wire.size());
  return pb_decode(&stream, type.descriptor, pbStruct);
}

// The innermost parameter has field 1 "p" and varint field 3 set to 1. Each further level wraps
// the previous one in field 6 beside its own field 1, and levels of 1 or less give the innermost
// alone.
std::vector<uint8_t> nestedParam(int levels) {
  WireBytes inner = WireBytes().stringField(1, "p").varintField(3, 1);
  for (int level = 1; level < levels; ++level) inner = WireBytes().stringField(1, "p").messageField(6, inner);
  return inner.bytes();
}

}  // namespace wire_test
