/*
 * Builds minimal JPEG streams byte by byte (marker segments, a frame header, an EXIF APP1 body)
 * and checks how Image::fromJPEGData reads the header: the size and component count it accepts,
 * the error code for each kind of refused stream, the EXIF orientation with the display size and
 * matrix derived from it, and that fromJPEGFile reads only regular files.
 */
#include "platform/grid/Image.h"

#include <gtest/gtest.h>
#include <array>
#include <utility>
#include <sys/stat.h>

#include "platform/TestTmp.h"

namespace platform {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes segment(uint8_t marker, const Bytes& body) {
  // The big-endian length field counts its own two bytes plus the body, so a 6-byte body gives FF
  // marker 00 08.
  size_t length = body.size() + 2;
  Bytes out{0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes frame(int precision, int width, int height, int components) {
  // A frame header body: precision, then height before width, both 16-bit big-endian, then the
  // component count.
  Bytes body{static_cast<uint8_t>(precision),  static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
             static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),       static_cast<uint8_t>(components)};
  // Three bytes per component: an id from 1, sampling 0x11 and table 0, so three components make a
  // 15-byte body.
  for (int i = 0; i < components; ++i) body.insert(body.end(), {static_cast<uint8_t>(i + 1), 0x11, 0});
  return body;
}

// Start of image, a JFIF segment, then `rest`, then start of scan and end.
Bytes jpeg(const Bytes& rest) {
  Bytes out{0xFF, 0xD8};
  Bytes app0 = segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  out.insert(out.end(), app0.begin(), app0.end());
  out.insert(out.end(), rest.begin(), rest.end());
  // The scan header names one component; the two bytes after it stand in the entropy-coded data
  // before the end-of-image marker.
  Bytes scan = segment(0xDA, {1, 1, 0, 0, 0x3F, 0});
  out.insert(out.end(), scan.begin(), scan.end());
  out.insert(out.end(), {0x12, 0x34, 0xFF, 0xD9});
  return out;
}

TEST(Image, ChecksTheJPEGHeader) {
  struct Case {
    const char* name;
    Bytes data;
    int64_t code;  // 0: accepted
    int width = 0, height = 0, components = 0;
  };
  Bytes baseline = jpeg(segment(0xC0, frame(8, 640, 480, 3)));
  // The stream begins with 2 bytes of start of image and an 18-byte APP0, so 25 bytes keep only
  // the first 5 of the 19-byte frame segment.
  Bytes cut(baseline.begin(), baseline.begin() + 25);
  Bytes longSegment = jpeg(segment(0xC0, frame(8, 64, 48, 3)));
  // Byte 5 is the low byte of APP0's length, so the segment claims 0x00F0 = 240 bytes in a 53-byte
  // stream.
  longSegment[5] = 0xF0;  // the JFIF segment claims to run past the end
  const Case cases[] = {
      {"baseline colour", baseline, 0, 640, 480, 3},
      {"progressive gray", jpeg(segment(0xC2, frame(8, 7, 9, 1))), 0, 7, 9, 1},
      {"fill bytes and a restart marker",
       jpeg(Bytes{0xFF, 0xFF, 0xFF, 0xD0, 0xFF, 0xC1, 0, 11, 8, 0, 2, 0, 3, 1, 1, 0x11, 0}), 0, 3, 2, 1},
      {"empty", {}, kImageErrorNotJPEG},
      {"PNG signature", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, kImageErrorNotJPEG},
      {"cut inside the header", cut, kImageErrorNotJPEG},
      {"segment longer than the data", longSegment, kImageErrorNotJPEG},
      {"scan before any frame", jpeg({}), kImageErrorNotJPEG},
      {"garbage between segments", jpeg(Bytes{0x00, 0xFF, 0xC0}), kImageErrorNotJPEG},
      {"short frame header", jpeg(segment(0xC0, {8, 0, 1})), kImageErrorNotJPEG},
      {"components missing from the frame", jpeg(segment(0xC0, {8, 0, 1, 0, 1, 3, 1, 0x11, 0})), kImageErrorNotJPEG},
      {"no width", jpeg(segment(0xC0, frame(8, 0, 10, 3))), kImageErrorNotJPEG},
      {"CMYK", jpeg(segment(0xC0, frame(8, 10, 10, 4))), kImageErrorUnsupported},
      {"12-bit samples", jpeg(segment(0xC1, frame(12, 10, 10, 3))), kImageErrorUnsupported},
      {"arithmetic coding", jpeg(segment(0xC9, frame(8, 10, 10, 3))), kImageErrorUnsupported},
      {"lossless", jpeg(segment(0xC3, frame(8, 10, 10, 3))), kImageErrorUnsupported},
      {"too wide", jpeg(segment(0xC0, frame(8, 20000, 10, 3))), kImageErrorTooLarge},
      {"too many pixels", jpeg(segment(0xC0, frame(8, 10000, 9000, 3))), kImageErrorTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    std::shared_ptr<const Image> image = Image::fromJPEGData(c.data, &error);
    if (c.code == 0) {
      ASSERT_TRUE(image) << error.toString();
      EXPECT_EQ(image->width(), c.width);
      EXPECT_EQ(image->height(), c.height);
      EXPECT_EQ(image->components(), c.components);
      // An accepted image keeps the input bytes unchanged, and its cost is their count.
      EXPECT_EQ(image->jpegData(), c.data);
      EXPECT_EQ(image->byteCost(), c.data.size());
    } else {
      EXPECT_FALSE(image);
      EXPECT_EQ(error.domain, kImageErrorDomain);
      EXPECT_EQ(error.code, c.code) << error.toString();
    }
  }
}

// An EXIF APP1 body ("Exif", two zeros, a TIFF header in `order`, IFD0 at
// offset 8) with the entries given as (tag, type, count, value).
Bytes exif(const char* order, std::vector<std::array<uint32_t, 4>> entries, uint32_t directory = 8) {
  // The first byte of the order mark chooses the byte order; only "II" gives little-endian, and
  // every other mark is written big-endian.
  const bool little = order[0] == 'I';
  Bytes out{'E', 'x', 'i', 'f', 0, 0, static_cast<uint8_t>(order[0]), static_cast<uint8_t>(order[1])};
  auto put = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      // Little-endian puts the low byte first, so put(42, 2) gives 2A 00 for "II" and 00 2A for
      // "MM"; 42 is the TIFF header's magic number.
      const int shift = 8 * (little ? i : bytes - 1 - i);
      out.push_back(static_cast<uint8_t>(value >> shift));
    }
  };
  put(42, 2);
  // IFD0's offset counts from the start of the TIFF header, so the default 8 places it straight
  // after the header.
  put(directory, 4);
  put(static_cast<uint32_t>(entries.size()), 2);
  // Each entry takes 12 bytes: tag, type, count, then a 4-byte value field.
  for (const auto& [tag, type, count, value] : entries) {
    put(tag, 2);
    put(type, 2);
    put(count, 4);
    put(value, 2);  // a SHORT sits at the start of the value field
    put(0, 2);
  }
  // A next-IFD offset of zero ends the chain after IFD0.
  put(0, 4);
  return out;
}

// A camera's orientation tag is read from either byte order; anything else
// (another tag, a wrong type or count, a value past 8, offsets past the
// segment) leaves the picture as stored.
TEST(Image, ReadsTheOrientationTag) {
  const struct {
    const char* name;
    Bytes app1;
    int orientation;
  } cases[] = {
      {"big-endian 6", exif("MM", {{0x0112, 3, 1, 6}}), 6},
      {"little-endian 8 after another tag", exif("II", {{0x010F, 2, 4, 0}, {0x0112, 3, 1, 8}}), 8},
      {"3", exif("MM", {{0x0112, 3, 1, 3}}), 3},
      {"a value past 8", exif("MM", {{0x0112, 3, 1, 9}}), 1},
      {"the tag as a LONG", exif("MM", {{0x0112, 4, 1, 6}}), 1},
      {"two values", exif("MM", {{0x0112, 3, 2, 6}}), 1},
      {"no orientation", exif("II", {{0x010F, 2, 4, 0}}), 1},
      {"IFD0 past the segment", exif("MM", {{0x0112, 3, 1, 6}}, 4000), 1},
      {"unknown byte order", exif("XX", {{0x0112, 3, 1, 6}}), 1},
      {"not EXIF", Bytes{'X', 'M', 'P', 0}, 1},
  };
  for (const auto& c : cases) {
    Bytes app1 = segment(0xE1, c.app1);
    Bytes rest = segment(0xC0, frame(8, 40, 20, 3));
    app1.insert(app1.end(), rest.begin(), rest.end());
    Error error;
    auto image = Image::fromJPEGData(jpeg(app1), &error);
    ASSERT_TRUE(image) << c.name << ": " << error.toString();
    EXPECT_EQ(image->orientation(), c.orientation) << c.name;
    // Orientations 5 to 8 swap the axes, so the 40 by 20 stored picture is shown 20 by 40.
    const bool turned = c.orientation >= 5;
    EXPECT_EQ(image->displayWidth(), turned ? 20 : 40) << c.name;
    EXPECT_EQ(image->displayHeight(), turned ? 40 : 20) << c.name;
  }
  // Every orientation maps the stored picture's corners onto the shown one's.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    Bytes app1 = segment(0xE1, exif("MM", {{0x0112, 3, 1, static_cast<uint32_t>(orientation)}}));
    Bytes rest = segment(0xC0, frame(8, 40, 20, 3));
    app1.insert(app1.end(), rest.begin(), rest.end());
    auto image = Image::fromJPEGData(jpeg(app1));
    ASSERT_TRUE(image);
    const auto m = image->orientationMatrix();
    for (auto [u, v] : {std::pair{0.0, 0.0}, {40.0, 0.0}, {0.0, 20.0}, {40.0, 20.0}}) {
      // The six values act as a 2-by-3 affine matrix in column order: x = a·u + c·v + tx and y =
      // b·u + d·v + ty.
      const double x = m[0] * u + m[2] * v + m[4];
      const double y = m[1] * u + m[3] * v + m[5];
      EXPECT_TRUE((x == 0 || x == image->displayWidth()) && (y == 0 || y == image->displayHeight()))
          << orientation << ": " << x << "," << y;
    }
  }
}

TEST(Image, ReadsOnlyRegularFiles) {
  tabulo_test::TestTmp tmp;
  Bytes good = jpeg(segment(0xC0, frame(8, 4, 4, 3)));
  {
    std::FILE* out = std::fopen((tmp.path() / "good.jpg").c_str(), "wb");
    ASSERT_TRUE(out);
    std::fwrite(good.data(), 1, good.size(), out);
    std::fclose(out);
  }
  // A named pipe and a directory named like JPEG files must both be refused, as must a missing
  // file, each with kImageErrorUnreadable.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo.jpg").c_str(), 0600), 0);
  std::filesystem::create_directory(tmp.path() / "directory.jpg");

  std::shared_ptr<const Image> image = Image::fromJPEGFile(tmp.path() / "good.jpg");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->jpegData(), good);
  for (const char* name : {"missing.jpg", "fifo.jpg", "directory.jpg"}) {
    SCOPED_TRACE(name);
    Error error;
    EXPECT_FALSE(Image::fromJPEGFile(tmp.path() / name, &error));
    EXPECT_EQ(error.code, kImageErrorUnreadable);
  }
}

}  // namespace
}  // namespace platform
