#include "storage/compression.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace velkora::storage {

namespace {

// Frame content sizes up to this are decompressed in one shot into a buffer
// of exactly that size; larger ones stream into a growing buffer.
constexpr size_t kOneShotLimit = size_t{1} << 20;
// Window limit for streaming (one-shot needs no window). Level-3 frames use
// at most 2^21.
constexpr int kMaxWindowLog = 24;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

ZSTD_CCtx* cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> c(ZSTD_createCCtx());
  return c.get();
}

ZSTD_DCtx* dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> c(ZSTD_createDCtx());
  return c.get();
}

std::optional<std::string> decompress_streaming(ZSTD_DCtx* d, std::string_view src, size_t capacity) {
  ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kMaxWindowLog))) return std::nullopt;
  // One byte beyond the capacity tells "exactly full" from "needs more".
  const size_t limit = capacity == SIZE_MAX ? capacity : capacity + 1;
  std::string out;
  out.resize(std::min(limit, std::max<size_t>(size_t{64} << 10, src.size() * 4)));
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) return std::nullopt;
      out.resize(std::min(limit, out.size() * 2));
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    const size_t in_before = in.pos;
    const size_t ret = ZSTD_decompressStream(d, &ob, &in);
    if (ZSTD_isError(ret)) return std::nullopt;
    const bool progressed = ob.pos != produced || in.pos != in_before;
    produced = ob.pos;
    if (produced > capacity) return std::nullopt;
    if (ret == 0 && in.pos == in.size) break;  // last frame complete
    // Room left and nothing moved: the input ends inside a frame.
    if (!progressed && produced < out.size()) return std::nullopt;
  }
  out.resize(produced);
  return out;
}

}  // namespace

std::optional<std::string> zstd_compress(std::string_view src, int level) {
  ZSTD_CCtx* c = cctx();
  if (c == nullptr) return std::nullopt;
  std::string out;
  out.resize(ZSTD_compressBound(src.size()));
  const size_t n = ZSTD_compressCCtx(c, out.data(), out.size(), src.data(), src.size(), level);
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

std::optional<std::string> zstd_decompress_bounded(std::string_view src, size_t capacity) {
  ZSTD_DCtx* d = dctx();
  if (d == nullptr) return std::nullopt;
  const unsigned long long fcs = ZSTD_getFrameContentSize(src.data(), src.size());
  if (fcs == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  if (fcs != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (fcs > capacity) return std::nullopt;
    if (fcs <= kOneShotLimit) {
      ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
      std::string out;
      out.resize(static_cast<size_t>(fcs));
      const size_t n = ZSTD_decompressDCtx(d, out.data(), out.size(), src.data(), src.size());
      if (!ZSTD_isError(n)) {
        out.resize(n);
        return out;
      }
      // More frames may follow the first; only then is streaming worth a try.
      if (ZSTD_getErrorCode(n) != ZSTD_error_dstSize_tooSmall || fcs == capacity) return std::nullopt;
    }
  }
  return decompress_streaming(d, src, capacity);
}

}  // namespace velkora::storage
