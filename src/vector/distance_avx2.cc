// The 8-lane bodies of the distance kernels. Compiled for AVX2 and FMA by
// function attribute, so the rest of the library keeps the baseline
// instruction set; callers check simd_kernels_active() first. Loads are
// unaligned: vectors read from the vector file are only 4-byte aligned.
#include <algorithm>
#include <cstddef>

#include "vector/distance.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define VK_AVX2 __attribute__((target("avx2,fma")))
#endif

namespace velkora::vector {

#if defined(__x86_64__)
namespace {

VK_AVX2 inline float hsum(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 0x55));
  return _mm_cvtss_f32(s);
}

}  // namespace

VK_AVX2 float cosine_avx2(VectorView a, VectorView b) {
  const size_t n = std::min(a.size(), b.size());
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 dot[4], na[4], nb[4];
  for (int j = 0; j < 4; ++j) dot[j] = na[j] = nb[j] = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int j = 0; j < 4; ++j) {
      const __m256 x = _mm256_loadu_ps(pa + i + 8 * j);
      const __m256 y = _mm256_loadu_ps(pb + i + 8 * j);
      dot[j] = _mm256_fmadd_ps(x, y, dot[j]);
      na[j] = _mm256_fmadd_ps(x, x, na[j]);
      nb[j] = _mm256_fmadd_ps(y, y, nb[j]);
    }
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(pa + i);
    const __m256 y = _mm256_loadu_ps(pb + i);
    dot[0] = _mm256_fmadd_ps(x, y, dot[0]);
    na[0] = _mm256_fmadd_ps(x, x, na[0]);
    nb[0] = _mm256_fmadd_ps(y, y, nb[0]);
  }
  float d = hsum(_mm256_add_ps(_mm256_add_ps(dot[0], dot[1]), _mm256_add_ps(dot[2], dot[3])));
  float sa = hsum(_mm256_add_ps(_mm256_add_ps(na[0], na[1]), _mm256_add_ps(na[2], na[3])));
  float sb = hsum(_mm256_add_ps(_mm256_add_ps(nb[0], nb[1]), _mm256_add_ps(nb[2], nb[3])));
  for (; i < n; ++i) {
    d += pa[i] * pb[i];
    sa += pa[i] * pa[i];
    sb += pb[i] * pb[i];
  }
  return cosine_from_sums(d, sa, sb, n);
}

VK_AVX2 float l2_avx2(VectorView a, VectorView b) {
  const size_t n = std::min(a.size(), b.size());
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 acc[4];
  for (int j = 0; j < 4; ++j) acc[j] = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int j = 0; j < 4; ++j) {
      const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(pa + i + 8 * j), _mm256_loadu_ps(pb + i + 8 * j));
      acc[j] = _mm256_fmadd_ps(diff, diff, acc[j]);
    }
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i));
    acc[0] = _mm256_fmadd_ps(diff, diff, acc[0]);
  }
  float sum = hsum(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
  for (; i < n; ++i) {
    const float diff = pa[i] - pb[i];
    sum += diff * diff;
  }
  return sum;
}

VK_AVX2 float dot_avx2(VectorView a, VectorView b) {
  const size_t n = std::min(a.size(), b.size());
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 acc[4];
  for (int j = 0; j < 4; ++j) acc[j] = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int j = 0; j < 4; ++j) {
      acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 8 * j), _mm256_loadu_ps(pb + i + 8 * j), acc[j]);
    }
  }
  for (; i + 8 <= n; i += 8) {
    acc[0] = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i), acc[0]);
  }
  float sum = hsum(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
  for (; i < n; ++i) sum += pa[i] * pb[i];
  return sum;
}

#else

// Without x86-64 the check never passes; these only keep the symbols.
float cosine_avx2(VectorView a, VectorView b) { return cosine_scalar(a, b); }
float l2_avx2(VectorView a, VectorView b) { return l2_scalar(a, b); }
float dot_avx2(VectorView a, VectorView b) { return dot_scalar(a, b); }

#endif

}  // namespace velkora::vector
