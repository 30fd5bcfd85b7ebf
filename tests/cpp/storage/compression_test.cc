#include "storage/compression.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

namespace velkora::storage {
namespace {

// One frame whose header does not state the content size.
std::string unsized_frame(std::string_view text) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::string z(ZSTD_compressBound(text.size()), '\0');
  ZSTD_outBuffer out{z.data(), z.size(), 0};
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  ZSTD_compressStream2(c, &out, &in, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  z.resize(out.pos);
  return z;
}

TEST(Compression, BoundedDecompression) {
  const std::string text(5000, 'k');
  const std::string sized = *zstd_compress(text);
  const std::string unsized = unsized_frame(text);
  const std::string two = *zstd_compress("{\"a\":") + *zstd_compress("1}");
  struct Case {
    const char* what;
    std::string src;
    size_t capacity;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"sized, exact", sized, 5000, text},
      {"sized, roomy", sized, SIZE_MAX, text},
      {"sized, short", sized, 4999, std::nullopt},
      {"unsized, exact", unsized, 5000, text},
      {"unsized, roomy", unsized, SIZE_MAX, text},
      {"unsized, short", unsized, 4999, std::nullopt},
      {"two frames", two, 100, std::string("{\"a\":1}")},
      {"two frames, short", two, 6, std::nullopt},
      {"truncated", sized.substr(0, sized.size() - 1), 5000, std::nullopt},
      {"truncated unsized", unsized.substr(0, unsized.size() - 1), 5000, std::nullopt},
      {"garbage", "not a frame", 5000, std::nullopt},
      {"empty input", "", 5000, std::nullopt},
      {"empty text", *zstd_compress(""), 0, std::string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zstd_decompress_bounded(c.src, c.capacity), c.want) << c.what;
  }
}

}  // namespace
}  // namespace velkora::storage
