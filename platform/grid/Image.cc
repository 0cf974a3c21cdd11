/*
 * Checks the header of a JPEG file, from bytes or from a file, and builds an Image only when every
 * check passes. fromJPEGFile reads at most kMaxFileBytes from a regular file and hands the bytes
 * to fromJPEGData. fromJPEGData walks the segments from the start-of-image marker to the first
 * frame header, reads size, precision and component count there, and takes the orientation from
 * the first APP1 segment that gives one. A refusal sets the caller's Error and returns null.
 */
#include "platform/grid/Image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {
namespace {

Error imageError(int64_t code, std::string description) {
  return Error(kImageErrorDomain, code, std::move(description));
}

// The orientation an APP1 segment's EXIF data gives (1 to 8); 0 when it
// gives none. Every offset is checked against the segment.
int exifOrientation(const uint8_t* segment, size_t length) {
  static constexpr uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
  constexpr uint16_t kOrientationTag = 0x0112;
  constexpr uint16_t kShortType = 3;
  if (length < sizeof kExif + 8 || std::memcmp(segment, kExif, sizeof kExif) != 0) return 0;
  // The TIFF header begins right after the six-byte "Exif\0\0" prefix, and every offset below
  // counts from it.
  const uint8_t* tiff = segment + sizeof kExif;
  const size_t size = length - sizeof kExif;
  bool little;
  // "II" means little-endian and "MM" big-endian.
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    little = true;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    little = false;
  } else {
    return 0;
  }
  auto u16 = [&](size_t at) -> uint32_t {
    return little ? tiff[at] | (tiff[at + 1] << 8) : (tiff[at] << 8) | tiff[at + 1];
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return little ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
  };
  // 42 is the TIFF magic number that follows the byte-order mark.
  if (u16(2) != 42) return 0;
  // Offset of the first image directory, which begins with a two-byte entry count.
  const size_t directory = u32(4);
  if (directory > size || size - directory < 2) return 0;
  const size_t entries = u16(directory);
  for (size_t i = 0; i < entries; ++i) {
    // Each directory entry is 12 bytes: tag, type, count and a four-byte value field.
    const size_t at = directory + 2 + 12 * i;
    if (at > size || size - at < 12) return 0;
    if (u16(at) != kOrientationTag) continue;
    // The orientation must be a single SHORT; any other form gives no orientation.
    if (u16(at + 2) != kShortType || u32(at + 4) != 1) return 0;
    // A single SHORT sits in the first two bytes of the value field.
    const uint32_t value = u16(at + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
  }
  return 0;
}

}  // namespace

// Example for orientation 6 with w = 4 and h = 3: x = h - v and y = u, so stored pixel (0, 0)
// lands at (3, 0), the right end of a picture shown 3 wide and 4 tall.
std::array<double, 6> Image::orientationMatrix() const {
  const double w = width_;
  const double h = height_;
  switch (orientation_) {
    case 2: return {-1, 0, 0, 1, w, 0};   // mirrored left to right
    case 3: return {-1, 0, 0, -1, w, h};  // turned half round
    case 4: return {1, 0, 0, -1, 0, h};   // mirrored top to bottom
    case 5: return {0, 1, 1, 0, 0, 0};    // mirrored along the diagonal
    case 6: return {0, 1, -1, 0, h, 0};   // turned a quarter clockwise
    case 7: return {0, -1, -1, 0, h, w};  // mirrored along the other diagonal
    case 8: return {0, -1, 1, 0, 0, w};   // turned a quarter counter-clockwise
    default: return {1, 0, 0, 1, 0, 0};
  }
}

std::shared_ptr<const Image> Image::fromJPEGData(std::vector<uint8_t> data, Error* error) {
  const size_t size = data.size();
  auto fail = [&](int64_t code, std::string description) -> std::shared_ptr<const Image> {
    setError(error, imageError(code, std::move(description)));
    return nullptr;
  };
  if (size > kMaxFileBytes) return fail(kImageErrorTooLarge, "the JPEG data is too large");
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return fail(kImageErrorNotJPEG, "no JPEG start-of-image marker");

  size_t pos = 2;
  int orientation = 0;
  while (true) {
    // A marker is 0xFF (any number of fill bytes) followed by its code.
    if (pos >= size || data[pos] != 0xFF)
      return fail(kImageErrorNotJPEG, "a JPEG segment does not start with a marker");
    while (pos < size && data[pos] == 0xFF) ++pos;
    if (pos >= size) return fail(kImageErrorNotJPEG, "the JPEG header is cut short");
    uint8_t marker = data[pos++];
    // TEM and the restart markers RST0 to RST7 carry no length, so the walk goes straight on to
    // the next marker.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // markers without a length
    // Stuffed zero, a second start of image, end of image or start of scan before any frame header
    // mean there is no header to read.
    if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) {
      return fail(kImageErrorNotJPEG, "the JPEG data has no frame header");
    }
    if (size - pos < 2) return fail(kImageErrorNotJPEG, "the JPEG header is cut short");
    // The big-endian length counts its own two bytes, so it is at least 2.
    size_t length = (size_t{data[pos]} << 8) | data[pos + 1];
    if (length < 2 || length > size - pos) return fail(kImageErrorNotJPEG, "a JPEG segment has a wrong length");
    const uint8_t* segment = data.data() + pos + 2;
    const size_t segmentLength = length - 2;
    pos += length;
    // An APP1 segment that gives no orientation leaves the way open for a later APP1.
    if (marker == 0xE1 && !orientation) orientation = exifOrientation(segment, segmentLength);

    // SOF markers span 0xC0 to 0xCF, less 0xC4 (Huffman tables), 0xC8 (reserved) and 0xCC
    // (arithmetic conditioning).
    const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (!frameHeader) continue;
    // Only 0xC0 (baseline), 0xC1 (extended) and 0xC2 (progressive) pass.
    if (marker > 0xC2) return fail(kImageErrorUnsupported, "the JPEG coding (lossless or arithmetic) is not supported");
    if (segmentLength < 6) return fail(kImageErrorNotJPEG, "the JPEG frame header is cut short");
    int precision = segment[0];
    int height = (segment[1] << 8) | segment[2];
    int width = (segment[3] << 8) | segment[4];
    int components = segment[5];
    // Each component takes three bytes after the six-byte fixed part.
    if (segmentLength < 6 + 3 * size_t(components))
      return fail(kImageErrorNotJPEG, "the JPEG frame header is cut short");
    if (width == 0 || height == 0) return fail(kImageErrorNotJPEG, "the JPEG picture has no size");
    if (precision != 8 || (components != 1 && components != 3)) {
      return fail(kImageErrorUnsupported, "only 8-bit gray or colour JPEG pictures are supported");
    }
    // The product is taken in int64_t because 16384 × 16384 does not fit the 50,000,000 limit's
    // checks in int without care.
    if (width > kMaxSide || height > kMaxSide || int64_t{width} * height > kMaxPixels) {
      return fail(kImageErrorTooLarge, "the JPEG picture is too large");
    }
    // The constructor is private, so make_shared cannot reach it. A missing orientation is stored
    // as 1.
    return std::shared_ptr<const Image>(
        new Image(std::move(data), width, height, components, orientation ? orientation : 1));
  }
}

std::shared_ptr<const Image> Image::fromJPEGFile(const std::filesystem::path& path, Error* error) {
  auto fail = [&](int64_t code, std::string description) -> std::shared_ptr<const Image> {
    setError(error, imageError(code, std::move(description)));
    return nullptr;
  };
  // O_NONBLOCK: opening a FIFO planted under a photo's name must not hang.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(kImageErrorUnreadable, "cannot open " + path.string() + ": " + std::strerror(errno));
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // fstat on the open descriptor checks the very file that was opened, not whatever the path names
  // later.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(kImageErrorUnreadable, path.string() + " is not a regular file");
  }
  // The size is checked before the buffer is allocated.
  if (static_cast<uint64_t>(info.st_size) > kMaxFileBytes) {
    return fail(kImageErrorTooLarge, path.string() + " is too large for a photo");
  }
  std::vector<uint8_t> data(static_cast<size_t>(info.st_size));
  size_t done = 0;
  // Reads until the buffer is full, retrying on EINTR; end of file before then, as when the file
  // shrank, is a failure.
  while (done < data.size()) {
    ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(kImageErrorUnreadable, "cannot read " + path.string());
    done += static_cast<size_t>(n);
  }
  return fromJPEGData(std::move(data), error);
}

}  // namespace platform
