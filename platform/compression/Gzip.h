// Gzip compression (through libdeflate) and decompression (through zlib), in
// the standard gzip file format (what `gzip` writes and `gzip -d` reads).
//
// Decompression is for data from outside (network bodies, stored files), so it
// never trusts its input:
// - the inflated size is capped (kGzipDefaultMaxInflatedSize unless the caller
//   gives another cap); more output than the cap is an error, and no more than
//   cap + 1 bytes are ever held in memory;
// - a gzip file may hold several members one after another; their contents are
//   joined, as `gzip -d` does, and the cap applies to the total;
// - bytes after the last member that do not begin another member are trailing
//   garbage and make the whole input fail (kGzipErrorTrailingData): a blob with
//   stray bytes at its end was framed or stored wrongly, and we would rather say
//   so than pass on a part of it;
// - only the gzip wrapper is accepted: raw deflate and zlib streams are not gzip.
// Every failure answers std::nullopt and fills `error` (domain kGzipErrorDomain);
// nothing throws.
//
// Threads: any thread may call these. Each thread keeps a compressor for each
// level it has used and one zlib inflate stream between its calls; neither
// carries anything from one call into the next. They are freed when the
// thread ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/core/Error.h"

namespace platform {

inline constexpr const char* kGzipErrorDomain = "platform.Gzip";

enum GzipErrorCode : int64_t {
  kGzipErrorCorrupt = 1,       // not gzip data, or damaged (bad header, bad deflate data, CRC or length mismatch)
  kGzipErrorTruncated = 2,     // the data ends inside a member (empty input included)
  kGzipErrorTooLarge = 3,      // the inflated data would exceed the cap
  kGzipErrorTrailingData = 4,  // bytes after the last member that are not another member
  kGzipErrorInternal = 5,      // zlib could not start (out of memory), or an unknown compression level
  kGzipErrorRefused = 6,       // the output's allowance granted it no more memory
};

inline constexpr size_t kGzipDefaultMaxInflatedSize = size_t{64} << 20;  // 64 MiB

// zlib's compression levels, each made by libdeflate's level of the same
// number: 1 is the fastest, 9 makes the smallest files; kGzipDefaultLevel is
// zlib's own default (level 6). Every level's output is an ordinary gzip file
// that any reader inflates.
inline constexpr int kGzipDefaultLevel = -1;

// `data` compressed as a one-member gzip file (no file name, modification
// time 0) at `level` (kGzipDefaultLevel, or 0 to 9 where 0 stores without
// compressing; any other value fails with kGzipErrorInternal).
// Empty input gives a valid gzip file of empty content. The same input and
// level give the same bytes on every thread and every call.
std::optional<std::vector<uint8_t>> gzip(std::span<const uint8_t> data, int level, Error* error = nullptr);
// The same at the default level.
std::optional<std::vector<uint8_t>> gzip(std::span<const uint8_t> data, Error* error = nullptr);

// The content of the gzip file `data`, at most `maxInflatedSize` bytes.
[[nodiscard]] std::optional<std::vector<uint8_t>> gunzip(std::span<const uint8_t> data, size_t maxInflatedSize,
                                           Error* error = nullptr);
// The same with the default cap.
[[nodiscard]] std::optional<std::vector<uint8_t>> gunzip(std::span<const uint8_t> data, Error* error = nullptr);

// The size the last gzip trailer of `data` states for its content (ISIZE:
// the whole content of a one-member file, modulo 2^32), unchecked; none when
// `data` is too short to be a gzip file.
std::optional<size_t> gzipStatedSize(std::span<const uint8_t> data);

// The first `bytes` bytes of the content of the gzip file `data` (all of its
// first member's when that is shorter), inflated no further than that: what
// the rest holds, and the trailer, are not looked at. Failures as for gunzip.
[[nodiscard]] std::optional<std::vector<uint8_t>> gunzipPrefix(std::span<const uint8_t> data, size_t bytes,
                                                               Error* error = nullptr);

// Asked before an inflate's output takes more memory, with how many bytes its
// buffers will then hold at once, at most; false refuses it.
using GzipOutputAllowance = std::function<bool(size_t bytes)>;
// The content of the gzip file `data`, at most `maxInflatedSize` bytes, its
// output's memory asked of `allowance` before it is taken (a refusal fails
// with kGzipErrorRefused). The output is made at once as large as the size
// the data's last trailer states (the whole content of a one-member file),
// at most the cap, and doubles past it; while it grows, the old buffer and
// the new are both counted.
[[nodiscard]] std::optional<std::vector<uint8_t>> gunzip(std::span<const uint8_t> data, size_t maxInflatedSize,
                                                         const GzipOutputAllowance& allowance,
                                                         Error* error = nullptr);

// The utilities-framework forms: nil (std::nullopt) and an error on failure.
// Inflating uses the default cap.
[[nodiscard]] std::optional<std::vector<uint8_t>> hvu_dataByGzippingData(std::span<const uint8_t> data, Error* error = nullptr);
[[nodiscard]] std::optional<std::vector<uint8_t>> hvu_dataByGzippingData(std::span<const uint8_t> data, int level,
                                                                         Error* error = nullptr);
[[nodiscard]] std::optional<std::vector<uint8_t>> hvu_dataByInflatingGzippedData(std::span<const uint8_t> data,
                                                                   Error* error = nullptr);

}  // namespace platform
