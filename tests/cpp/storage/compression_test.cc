/*
 * Runs zstd_decompress_bounded over a table of inputs and checks that it gives either the whole
 * text or nullopt: output over the capacity, a cut frame and bytes that are no frame yield no
 * partial text.
 */
#include "storage/compression.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/unsized_frame.h"

namespace velkora::storage {
namespace {

using velkora::testing::unsized_frame;

TEST(Compression, BoundedDecompression) {
  const std::string text(5000, 'k');
  const std::string sized = *zstd_compress(text);
  const std::string unsized = unsized_frame(text);
  // The frames hold 5 and 2 bytes of text, so the joined result is 7: a capacity of 6 fits either
  // frame alone but must still fail, because the limit covers their sum.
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
