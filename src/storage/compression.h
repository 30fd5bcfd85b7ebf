// One-shot zstd compression and bounded decompression of stored bytes.
#ifndef VELKORA_STORAGE_COMPRESSION_H_
#define VELKORA_STORAGE_COMPRESSION_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::storage {

// Output limit for compressed payload records (kind 0x01).
inline constexpr size_t kMaxRecordDecompressed = 262144;

// One zstd frame of `src` at `level` (content size in the frame header);
// none when compression fails.
std::optional<std::string> zstd_compress(std::string_view src, int level = 3);

// Decompresses the zstd data `src` into at most `capacity` bytes; none when
// the data is damaged, truncated or would expand beyond `capacity`. Memory
// grows with the output actually produced, so a large `capacity` taken from
// a file reserves nothing up front.
std::optional<std::string> zstd_decompress_bounded(std::string_view src, size_t capacity);

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_COMPRESSION_H_
