// A zstd frame whose header does not state the content size, as streaming
// compressors write it.
#ifndef VELKORA_TESTS_STORAGE_UNSIZED_FRAME_H_
#define VELKORA_TESTS_STORAGE_UNSIZED_FRAME_H_

#include <zstd.h>

#include <string>
#include <string_view>

namespace velkora::testing {

inline std::string unsized_frame(std::string_view text) {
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

}  // namespace velkora::testing

#endif  // VELKORA_TESTS_STORAGE_UNSIZED_FRAME_H_
