#include "platform/compression/Gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

namespace platform {
namespace {

constexpr int kGzipWindowBits = MAX_WBITS + 16;  // 16: gzip wrapper only
static_assert(kGzipDefaultLevel == Z_DEFAULT_COMPRESSION);
constexpr size_t kChunk = 64 * 1024;
constexpr uInt kMaxFeed = UINT_MAX;  // zlib counts in uInt

Error gzipError(GzipErrorCode code, std::string description) {
  return Error(kGzipErrorDomain, code, std::move(description));
}

// Hands zlib the next part of `data` when it has used up what it was given.
void feed(z_stream& zs, std::span<const uint8_t> data, size_t& fed) {
  if (zs.avail_in != 0 || fed == data.size()) return;
  size_t n = std::min<size_t>(data.size() - fed, kMaxFeed);
  zs.next_in = const_cast<Bytef*>(data.data() + fed);
  zs.avail_in = static_cast<uInt>(n);
  fed += n;
}

// Each thread keeps one deflate and one inflate stream and resets it between
// uses: their state (about 270 KB to compress, 40 KB to inflate) is allocated
// once per thread instead of once per call, and freeing it no longer hands
// memory back to the system (and takes it again) at every bundle.
template <class Stream>
struct ThreadStream {
  z_stream zs{};
  bool ready = false;
  int level = Z_DEFAULT_COMPRESSION;  // a deflate stream's level since it was started
  ~ThreadStream() {
    if (ready) Stream::end(&zs);
  }
};
struct Deflate {
  static int start(z_stream* zs) {
    return deflateInit2(zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  }
  static int reset(z_stream* zs) { return deflateReset(zs); }
  static int end(z_stream* zs) { return deflateEnd(zs); }
};
struct Inflate {
  static int start(z_stream* zs) { return inflateInit2(zs, kGzipWindowBits); }
  static int reset(z_stream* zs) { return inflateReset(zs); }
  static int end(z_stream* zs) { return inflateEnd(zs); }
};

template <class Stream>
ThreadStream<Stream>& threadStream() {
  thread_local ThreadStream<Stream> stream;
  return stream;
}

// The thread's stream, reset (or started); null when zlib cannot start one.
template <class Stream>
z_stream* takeStream() {
  ThreadStream<Stream>& stream = threadStream<Stream>();
  if (stream.ready && Stream::reset(&stream.zs) == Z_OK) return &stream.zs;
  if (stream.ready) Stream::end(&stream.zs);
  stream.zs = z_stream{};
  stream.ready = Stream::start(&stream.zs) == Z_OK;
  stream.level = Z_DEFAULT_COMPRESSION;
  return stream.ready ? &stream.zs : nullptr;
}
// After a use: a stream that ended in an error is not kept.
template <class Stream>
void releaseStream(bool keep) {
  ThreadStream<Stream>& stream = threadStream<Stream>();
  if (keep || !stream.ready) return;
  Stream::end(&stream.zs);
  stream.ready = false;
}

// The thread's deflate stream at `level`. Set on a stream just reset, before
// any input, a level takes effect as it would in a new stream made with it.
z_stream* threadDeflater(int level) {
  z_stream* zs = takeStream<Deflate>();
  ThreadStream<Deflate>& stream = threadStream<Deflate>();
  if (!zs || stream.level == level) return zs;
  if (deflateParams(zs, level, Z_DEFAULT_STRATEGY) != Z_OK) {
    Deflate::end(zs);
    stream.ready = false;
    return nullptr;
  }
  stream.level = level;
  return zs;
}
void releaseDeflater(bool keep) { releaseStream<Deflate>(keep); }
z_stream* threadInflater() { return takeStream<Inflate>(); }
void releaseInflater(bool keep) { releaseStream<Inflate>(keep); }

}  // namespace

std::optional<std::vector<uint8_t>> gzip(std::span<const uint8_t> data, Error* error) {
  return gzip(data, kGzipDefaultLevel, error);
}

std::optional<std::vector<uint8_t>> gzip(std::span<const uint8_t> data, int level, Error* error) {
  if (level != kGzipDefaultLevel && (level < Z_NO_COMPRESSION || level > Z_BEST_COMPRESSION)) {
    setError(error, gzipError(kGzipErrorInternal, "unknown gzip compression level " + std::to_string(level)));
    return std::nullopt;
  }
  z_stream* zs = threadDeflater(level);
  if (!zs) {
    setError(error, gzipError(kGzipErrorInternal, "cannot start gzip compression"));
    return std::nullopt;
  }
  // All of the input, and room for all of the output when zlib's bound fits
  // its counters: one call. A reset stream compresses as a new one does.
  std::vector<uint8_t> out;
  size_t fed = 0;
  int rc = Z_OK;
  if (data.size() <= kMaxFeed) {
    const uLong bound = deflateBound(zs, static_cast<uLong>(data.size()));
    if (bound <= kMaxFeed) {
      out.resize(bound);
      feed(*zs, data, fed);
      zs->next_out = out.data();
      zs->avail_out = static_cast<uInt>(bound);
      rc = deflate(zs, Z_FINISH);
      out.resize(bound - zs->avail_out);
    }
  }
  uint8_t buffer[kChunk];
  while (rc != Z_STREAM_END && rc != Z_STREAM_ERROR) {
    feed(*zs, data, fed);
    const int flush = fed == data.size() ? Z_FINISH : Z_NO_FLUSH;
    zs->next_out = buffer;
    zs->avail_out = sizeof buffer;
    rc = deflate(zs, flush);
    if (rc == Z_STREAM_ERROR) break;
    out.insert(out.end(), buffer, buffer + (sizeof buffer - zs->avail_out));
  }
  releaseDeflater(rc == Z_STREAM_END);
  if (rc != Z_STREAM_END) {
    setError(error, gzipError(kGzipErrorInternal, "gzip compression failed"));
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<uint8_t>> gunzip(std::span<const uint8_t> data, size_t maxInflatedSize, Error* error) {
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
    out.insert(out.end(), buffer, buffer + (zs.next_out - buffer));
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
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == data.size()) {
      failure = gzipError(kGzipErrorTruncated, "gzip data is truncated");
      break;
    }
    if (rc == Z_BUF_ERROR) continue;  // output space ran out: the cap check above decides
    if (rc == Z_MEM_ERROR) {
      failure = gzipError(kGzipErrorInternal, "out of memory while inflating gzip data");
    } else {
      failure = gzipError(kGzipErrorCorrupt, std::string("gzip data is corrupt: ") + (zs.msg ? zs.msg : "bad data"));
    }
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
