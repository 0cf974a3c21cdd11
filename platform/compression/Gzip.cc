#include "platform/compression/Gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <string>

namespace platform {
namespace {

constexpr int kGzipWindowBits = MAX_WBITS + 16;  // 16: gzip wrapper only
static_assert(kGzipDefaultLevel == Z_DEFAULT_COMPRESSION);
constexpr size_t kChunk = 64 * 1024;
constexpr uInt kMaxFeed = UINT_MAX;  // zlib counts in uInt

// zlib's levels are libdeflate's levels of the same number (0 stores, 1 is
// the fastest, 9 the smallest of them); zlib's default is its level 6.
constexpr int kLowestLevel = Z_NO_COMPRESSION;
constexpr int kHighestLevel = Z_BEST_COMPRESSION;
constexpr int kDefaultLevel = 6;

Error gzipError(GzipErrorCode code, std::string description) {
  return Error(kGzipErrorDomain, code, std::move(description));
}

// What an inflate step that ended with `rc` (neither Z_OK nor the stream's
// end) failed of: the input ran out (`inputEnded`, no progress), memory, or
// data that is not deflate's.
Error inflateFailure(const z_stream& zs, int rc, bool inputEnded) {
  if (rc == Z_BUF_ERROR && inputEnded) return gzipError(kGzipErrorTruncated, "gzip data is truncated");
  if (rc == Z_MEM_ERROR) return gzipError(kGzipErrorInternal, "out of memory while inflating gzip data");
  return gzipError(kGzipErrorCorrupt, std::string("gzip data is corrupt: ") + (zs.msg ? zs.msg : "bad data"));
}

// Hands zlib the next part of `data` when it has used up what it was given.
void feed(z_stream& zs, std::span<const uint8_t> data, size_t& fed) {
  if (zs.avail_in != 0 || fed == data.size()) return;
  size_t n = std::min<size_t>(data.size() - fed, kMaxFeed);
  zs.next_in = const_cast<Bytef*>(data.data() + fed);
  zs.avail_in = static_cast<uInt>(n);
  fed += n;
}

// Each thread keeps a compressor for each level it has compressed at (a
// libdeflate compressor is made for one level: about 200 KB at level 1, 650 KB
// at levels 2 to 9), made at the first call at that level and freed when the
// thread ends. A compressor keeps no state from one call to the next.
struct ThreadCompressors {
  std::array<libdeflate_compressor*, kHighestLevel + 1> byLevel{};
  ~ThreadCompressors() {
    for (libdeflate_compressor* each : byLevel) libdeflate_free_compressor(each);
  }
};

// The thread's compressor at `level` (0 to 9); null when it cannot be made.
libdeflate_compressor* threadCompressor(int level) {
  thread_local ThreadCompressors compressors;
  libdeflate_compressor*& kept = compressors.byLevel[static_cast<size_t>(level)];
  if (!kept) kept = libdeflate_alloc_compressor(level);
  return kept;
}

// Each thread keeps one inflate stream and resets it between uses: its state
// (about 40 KB) is allocated once per thread instead of once per call.
struct ThreadInflater {
  z_stream zs{};
  bool ready = false;
  ~ThreadInflater() {
    if (ready) inflateEnd(&zs);
  }
};

ThreadInflater& threadInflaterState() {
  thread_local ThreadInflater inflater;
  return inflater;
}

// The thread's inflate stream, reset (or started); null when zlib cannot start one.
z_stream* threadInflater() {
  ThreadInflater& inflater = threadInflaterState();
  if (inflater.ready && inflateReset(&inflater.zs) == Z_OK) return &inflater.zs;
  if (inflater.ready) inflateEnd(&inflater.zs);
  inflater.zs = z_stream{};
  inflater.ready = inflateInit2(&inflater.zs, kGzipWindowBits) == Z_OK;
  return inflater.ready ? &inflater.zs : nullptr;
}
// After a use: a stream that ended in an error is not kept.
void releaseInflater(bool keep) {
  ThreadInflater& inflater = threadInflaterState();
  if (keep || !inflater.ready) return;
  inflateEnd(&inflater.zs);
  inflater.ready = false;
}

// Makes room in `out` for `more` bytes, asking `allowance` first: at first
// as much as the last gzip trailer of `data` states (its ISIZE), then twice
// what it holds; never past `limit`. False when the allowance refuses.
bool growWithin(std::vector<uint8_t>& out, size_t more, size_t limit, std::span<const uint8_t> data,
                const GzipOutputAllowance& allowance) {
  size_t capacity = std::max(out.size() + more, std::min(out.capacity() * 2, limit));
  if (out.capacity() == 0) {
    if (const std::optional<size_t> stated = gzipStatedSize(data)) capacity = std::max(capacity, std::min(*stated, limit));
  }
  if (!allowance(out.capacity() + capacity)) return false;
  out.reserve(capacity);
  return true;
}

}  // namespace

std::optional<size_t> gzipStatedSize(std::span<const uint8_t> data) {
  constexpr size_t kSmallestTrailerFile = 18;  // a header of 10 bytes, an empty deflate block, the trailer
  if (data.size() < kSmallestTrailerFile) return std::nullopt;
  const uint8_t* trailer = data.data() + data.size() - 4;
  return size_t{trailer[0]} | size_t{trailer[1]} << 8 | size_t{trailer[2]} << 16 | size_t{trailer[3]} << 24;
}

std::optional<std::vector<uint8_t>> gzip(std::span<const uint8_t> data, Error* error) {
  return gzip(data, kGzipDefaultLevel, error);
}

std::optional<std::vector<uint8_t>> gzip(std::span<const uint8_t> data, int level, Error* error) {
  if (level != kGzipDefaultLevel && (level < kLowestLevel || level > kHighestLevel)) {
    setError(error, gzipError(kGzipErrorInternal, "unknown gzip compression level " + std::to_string(level)));
    return std::nullopt;
  }
  libdeflate_compressor* compressor = threadCompressor(level == kGzipDefaultLevel ? kDefaultLevel : level);
  if (!compressor) {
    setError(error, gzipError(kGzipErrorInternal, "cannot start gzip compression"));
    return std::nullopt;
  }
  // One call into room for the largest output the input can give (left
  // uninitialised: the compressor writes what is kept), then the output alone.
  const size_t bound = libdeflate_gzip_compress_bound(compressor, data.size());
  const auto room = std::make_unique_for_overwrite<uint8_t[]>(bound);
  const size_t size = libdeflate_gzip_compress(compressor, data.data(), data.size(), room.get(), bound);
  if (size == 0) {
    setError(error, gzipError(kGzipErrorInternal, "gzip compression failed"));
    return std::nullopt;
  }
  return std::vector<uint8_t>(room.get(), room.get() + size);
}

std::optional<std::vector<uint8_t>> gunzip(std::span<const uint8_t> data, size_t maxInflatedSize, Error* error) {
  return gunzip(data, maxInflatedSize, GzipOutputAllowance(), error);
}

std::optional<std::vector<uint8_t>> gunzip(std::span<const uint8_t> data, size_t maxInflatedSize,
                                           const GzipOutputAllowance& allowance, Error* error) {
  if (data.empty()) {
    setError(error, gzipError(kGzipErrorTruncated, "gzip data is empty"));
    return std::nullopt;
  }
  z_stream* stream = threadInflater();
  if (!stream) {
    setError(error, gzipError(kGzipErrorInternal, "cannot start gzip decompression"));
    return std::nullopt;
  }
  z_stream& zs = *stream;
  // One byte more than the cap may be produced: that byte tells "over the cap"
  // from "exactly at the cap".
  const size_t limit = maxInflatedSize == SIZE_MAX ? SIZE_MAX : maxInflatedSize + 1;
  std::vector<uint8_t> out;
  std::optional<Error> failure;
  size_t fed = 0;
  uint8_t buffer[kChunk];
  for (;;) {
    feed(zs, data, fed);
    zs.next_out = buffer;
    zs.avail_out = static_cast<uInt>(std::min(sizeof buffer, limit - out.size()));
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = static_cast<size_t>(zs.next_out - buffer);
    if (allowance && out.size() + produced > out.capacity() && !growWithin(out, produced, limit, data, allowance)) {
      failure = gzipError(kGzipErrorRefused, "no memory was allowed for more of the inflated data");
      break;
    }
    out.insert(out.end(), buffer, buffer + produced);
    if (out.size() > maxInflatedSize) {
      failure = gzipError(kGzipErrorTooLarge,
                          "gzip data inflates to more than " + std::to_string(maxInflatedSize) + " bytes");
      break;
    }
    if (rc == Z_STREAM_END) {
      const size_t remaining = zs.avail_in + (data.size() - fed);
      if (remaining == 0) break;
      // Another member follows only if it starts with the gzip magic bytes.
      const size_t next = data.size() - remaining;
      if (remaining < 2 || data[next] != 0x1f || data[next + 1] != 0x8b) {
        failure = gzipError(kGzipErrorTrailingData,
                            std::to_string(remaining) + " bytes of trailing data after the gzip data");
        break;
      }
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    const bool inputEnded = zs.avail_in == 0 && fed == data.size();
    if (rc == Z_BUF_ERROR && !inputEnded) continue;  // output space ran out: the cap check above decides
    failure = inflateFailure(zs, rc, inputEnded);
    break;
  }
  releaseInflater(!failure);
  if (failure) {
    setError(error, std::move(*failure));
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<uint8_t>> gunzip(std::span<const uint8_t> data, Error* error) {
  return gunzip(data, kGzipDefaultMaxInflatedSize, error);
}

std::optional<std::vector<uint8_t>> gunzipPrefix(std::span<const uint8_t> data, size_t bytes, Error* error) {
  z_stream* stream = threadInflater();
  if (!stream) {
    setError(error, gzipError(kGzipErrorInternal, "cannot start gzip decompression"));
    return std::nullopt;
  }
  z_stream& zs = *stream;
  zs.avail_in = 0;
  std::vector<uint8_t> out(bytes);
  size_t fed = 0;
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(std::min<size_t>(bytes, kMaxFeed));
  std::optional<Error> failure;
  for (;;) {
    feed(zs, data, fed);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (zs.avail_out == 0 || rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    failure = inflateFailure(zs, rc, zs.avail_in == 0 && fed == data.size());
    break;
  }
  out.resize(static_cast<size_t>(zs.next_out - out.data()));
  zs.avail_in = 0;  // what was not inflated is not the next use's input
  releaseInflater(!failure);
  if (failure) {
    setError(error, std::move(*failure));
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<uint8_t>> hvu_dataByGzippingData(std::span<const uint8_t> data, Error* error) {
  return gzip(data, error);
}

std::optional<std::vector<uint8_t>> hvu_dataByGzippingData(std::span<const uint8_t> data, int level, Error* error) {
  return gzip(data, level, error);
}

std::optional<std::vector<uint8_t>> hvu_dataByInflatingGzippedData(std::span<const uint8_t> data, Error* error) {
  return gunzip(data, kGzipDefaultMaxInflatedSize, error);
}

}  // namespace platform
