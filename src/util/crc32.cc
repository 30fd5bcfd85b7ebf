#include "util/crc32.h"

#include <isa-l/crc.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velkora {

#if defined(__x86_64__)
namespace {

// isa-l's widest kernels return with the upper halves of the vector
// registers in use. Until something clears them, every SSE instruction of
// the thread (float code built for plain x86-64, such as libstdc++'s number
// parsing) waits on a merge with them: after one pass over a large log (a
// replay, a compaction) all later work of the thread ran a third slower.
[[gnu::target("avx")]] void clear_upper_halves() { _mm256_zeroupper(); }

bool has_avx() {
  static const bool avx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return avx;
}

}  // namespace
#endif

uint32_t crc32(std::string_view data, uint32_t prev) {
  const uint32_t crc = crc32_gzip_refl(prev, reinterpret_cast<const unsigned char*>(data.data()), data.size());
#if defined(__x86_64__)
  if (has_avx()) clear_upper_halves();
#endif
  return crc;
}

}  // namespace velkora
