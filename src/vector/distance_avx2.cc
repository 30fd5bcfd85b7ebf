// The 8-lane bodies of the distance kernels. Compiled for AVX2 and FMA by
// function attribute, so the rest of the library keeps the baseline
// instruction set; callers check simd_kernels_active() first. Loads are
// unaligned: vectors read from the vector file are only 4-byte aligned.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "vector/distance.h"

#if defined(__x86_64__)
#include <immintrin.h>
// Intrinsics can be inlined only into functions that enable their instruction set, so each
// function here that uses them, helpers included, needs this attribute.
#define VK_AVX2 __attribute__((target("avx2,fma")))
#endif

namespace velkora::vector {

#if defined(__x86_64__)
namespace {

// Adds the eight lanes by halving: upper half onto lower, then the upper pair onto the lower pair,
// then lane 1 onto lane 0. Lanes 1 to 8 give (6, 8, 10, 12), then 16 and 20, then 36. The order of
// additions affects rounding, so the kernels share this one routine.
VK_AVX2 inline float hsum(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 0x55));
  return _mm_cvtss_f32(s);
}

VK_AVX2 inline float hsum4(const __m256 v[4]) {
  return hsum(_mm256_add_ps(_mm256_add_ps(v[0], v[1]), _mm256_add_ps(v[2], v[3])));
}

// The cosine sums over the first n components, each one asked for in its
// own accumulators, so a sum comes out the same whichever others are asked.
template <bool kDot, bool kNa, bool kNb>
VK_AVX2 inline void cosine_sums(const float* pa, const float* pb, size_t n, float* dot, float* na, float* nb) {
  __m256 d[4], sa[4], sb[4];
  for (int j = 0; j < 4; ++j) d[j] = sa[j] = sb[j] = _mm256_setzero_ps();
  size_t i = 0;
  // Four accumulators let the multiply-adds overlap instead of each waiting for the one before.
  // With n = 45 this loop takes 32 components, the next one 8 and the scalar tail the last 5.
  for (; i + 32 <= n; i += 32) {
    for (int j = 0; j < 4; ++j) {
      const __m256 x = _mm256_loadu_ps(pa + i + 8 * j);
      const __m256 y = _mm256_loadu_ps(pb + i + 8 * j);
      if (kDot) d[j] = _mm256_fmadd_ps(x, y, d[j]);
      if (kNa) sa[j] = _mm256_fmadd_ps(x, x, sa[j]);
      if (kNb) sb[j] = _mm256_fmadd_ps(y, y, sb[j]);
    }
  }
  // Whole groups of eight left over go into accumulator 0 alone, so for n below 32 the other three
  // stay zero.
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(pa + i);
    const __m256 y = _mm256_loadu_ps(pb + i);
    if (kDot) d[0] = _mm256_fmadd_ps(x, y, d[0]);
    if (kNa) sa[0] = _mm256_fmadd_ps(x, x, sa[0]);
    if (kNb) sb[0] = _mm256_fmadd_ps(y, y, sb[0]);
  }
  float rd = hsum4(d), ra = hsum4(sa), rb = hsum4(sb);
  // The fused scalar form rounds once per step, as the vector lanes do. Sums not asked for are
  // computed here too but never stored.
  for (; i < n; ++i) {
    rd = std::fma(pa[i], pb[i], rd);
    ra = std::fma(pa[i], pa[i], ra);
    rb = std::fma(pb[i], pb[i], rb);
  }
  if (kDot) *dot = rd;
  if (kNa) *na = ra;
  if (kNb) *nb = rb;
}

// One accumulation step, adding the squared difference or the product to acc with a single
// rounding; the choice is fixed at compile time.
template <bool kL2>
VK_AVX2 inline __m256 step(__m256 x, __m256 y, __m256 acc) {
  if (kL2) {
    const __m256 diff = _mm256_sub_ps(x, y);
    return _mm256_fmadd_ps(diff, diff, acc);
  }
  return _mm256_fmadd_ps(x, y, acc);
}

// Sum over the common prefix of squared differences (kL2) or of products.
template <bool kL2>
VK_AVX2 inline float product_sum(VectorView a, VectorView b) {
  const size_t n = std::min(a.size(), b.size());
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 acc[4];
  for (int j = 0; j < 4; ++j) acc[j] = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int j = 0; j < 4; ++j) {
      acc[j] = step<kL2>(_mm256_loadu_ps(pa + i + 8 * j), _mm256_loadu_ps(pb + i + 8 * j), acc[j]);
    }
  }
  for (; i + 8 <= n; i += 8) acc[0] = step<kL2>(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i), acc[0]);
  float sum = hsum4(acc);
  for (; i < n; ++i) {
    const float x = kL2 ? pa[i] - pb[i] : pa[i];
    // For squared L2, x is already the difference and is multiplied by itself; otherwise it is the
    // component of a, multiplied by that of b.
    sum = std::fma(x, kL2 ? x : pb[i], sum);
  }
  return sum;
}

}  // namespace

VK_AVX2 float cosine_avx2(VectorView a, VectorView b) {
  const size_t n = std::min(a.size(), b.size());
  float dot, na, nb;
  cosine_sums<true, true, true>(a.data(), b.data(), n, &dot, &na, &nb);
  return cosine_from_sums(dot, na, nb, n);
}

// Passes its own data as the second operand as well, because cosine_sums loads both sides even
// when only the first norm is wanted.
VK_AVX2 float norm_sq_avx2(VectorView a) {
  float na;
  cosine_sums<false, true, false>(a.data(), a.data(), a.size(), nullptr, &na, nullptr);
  return na;
}

VK_AVX2 void dot_norm_avx2(VectorView a, VectorView b, float* dot, float* nb) {
  cosine_sums<true, false, true>(a.data(), b.data(), std::min(a.size(), b.size()), dot, nullptr, nb);
}

namespace {

// The bound keeps the index inside vecs: with n = 20, i = 11 fetches vector 19 and later steps
// fetch nothing. Vectors 0 to 7 are never fetched here, which leaves them to the caller.
inline void fetch_ahead(const float* const* vecs, size_t i, size_t n, size_t len) {
  if (i + kBatchAhead < n) fetch_vector(vecs[i + kBatchAhead], len);
}

VK_AVX2 void dot_batch_avx2(const float* query, const float* const* vecs, size_t n, size_t len, float* out) {
  for (size_t i = 0; i < n; ++i) {
    fetch_ahead(vecs, i, n, len);
    out[i] = product_sum<false>(VectorView(query, len), VectorView(vecs[i], len));
  }
}

VK_AVX2 void l2_batch_avx2(const float* query, const float* const* vecs, size_t n, size_t len, float* out) {
  for (size_t i = 0; i < n; ++i) {
    fetch_ahead(vecs, i, n, len);
    out[i] = product_sum<true>(VectorView(query, len), VectorView(vecs[i], len));
  }
}

// Reads each vector once for both sums. The query's norm is not computed, since it is the same for
// the whole batch.
VK_AVX2 void dot_norm_batch_avx2(const float* query, const float* const* vecs, size_t n, size_t len, float* dots,
                                 float* norms) {
  for (size_t i = 0; i < n; ++i) {
    fetch_ahead(vecs, i, n, len);
    cosine_sums<true, false, true>(query, vecs[i], len, &dots[i], nullptr, &norms[i]);
  }
}

// Eight lanes of cosine_from_roots: IEEE square root, product and quotient
// round as the scalar ones do, max/min clamp as its comparisons do (a NaN
// quotient becomes -1), and a zero root gives 1.
VK_AVX2 void cosine_from_sums_batch_avx2(const float* dots, const float* norms, size_t n, float query_root,
                                         float* out) {
  // Needs a nonzero query_root and a nonzero length, because the lanes test only the other root
  // for zero.
  const __m256 qr = _mm256_set1_ps(query_root);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 minus_one = _mm256_set1_ps(-1.0f);
  const __m256 zero = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 rb = _mm256_sqrt_ps(_mm256_loadu_ps(norms + i));
    __m256 s = _mm256_div_ps(_mm256_loadu_ps(dots + i), _mm256_mul_ps(qr, rb));
    s = _mm256_max_ps(s, minus_one);  // NaN in the first operand gives the second
    // Has to follow the max: by now no lane is NaN, so only quotients above 1 change.
    s = _mm256_min_ps(s, one);
    const __m256 d = _mm256_sub_ps(one, s);
    // A zero root with a zero dot product divides 0 by 0, which the clamp turns into distance 2;
    // the blend then overwrites that lane with 1. The ordered comparison is false for a NaN root,
    // so such a lane keeps its 2.
    _mm256_storeu_ps(out + i, _mm256_blendv_ps(d, one, _mm256_cmp_ps(rb, zero, _CMP_EQ_OQ)));
  }
  // The length serves only as a zero test in cosine_from_roots, and the caller has ruled zero out,
  // so 1 stands for any real length.
  for (; i < n; ++i) out[i] = cosine_from_roots(dots[i], query_root, std::sqrt(norms[i]), 1);
}

}  // namespace

void cosine_from_sums_batch(const float* dots, const float* norms, size_t n, float query_root, size_t len,
                            float* out) {
  // These cases go to the scalar form, which returns 1 for an empty prefix or a zero query root.
  if (len == 0 || query_root == 0.0f || !simd_kernels_active()) {
    for (size_t i = 0; i < n; ++i) out[i] = cosine_from_roots(dots[i], query_root, std::sqrt(norms[i]), len);
    return;
  }
  cosine_from_sums_batch_avx2(dots, norms, n, query_root, out);
}

VK_AVX2 float l2_avx2(VectorView a, VectorView b) { return product_sum<true>(a, b); }

VK_AVX2 float dot_avx2(VectorView a, VectorView b) { return product_sum<false>(a, b); }

// The kernel choice is made once for the whole batch, and both views get length len, so anything a
// vector holds beyond that is ignored.
void dot_batch(const float* query, const float* const* vecs, size_t n, size_t len, float* out) {
  if (!simd_kernels_active()) {
    for (size_t i = 0; i < n; ++i) out[i] = dot_scalar(VectorView(query, len), VectorView(vecs[i], len));
    return;
  }
  dot_batch_avx2(query, vecs, n, len, out);
}

void l2_batch(const float* query, const float* const* vecs, size_t n, size_t len, float* out) {
  if (!simd_kernels_active()) {
    for (size_t i = 0; i < n; ++i) out[i] = l2_scalar(VectorView(query, len), VectorView(vecs[i], len));
    return;
  }
  l2_batch_avx2(query, vecs, n, len, out);
}

// Writes n entries to both dots and norms; with len = 0 they are all zero.
void dot_norm_batch(const float* query, const float* const* vecs, size_t n, size_t len, float* dots,
                    float* norms) {
  if (!simd_kernels_active()) {
    for (size_t i = 0; i < n; ++i) dot_norm_scalar(VectorView(query, len), VectorView(vecs[i], len), &dots[i], &norms[i]);
    return;
  }
  dot_norm_batch_avx2(query, vecs, n, len, dots, norms);
}

#else

// Without x86-64 the check never passes; these only keep the symbols.
float cosine_avx2(VectorView a, VectorView b) { return cosine_scalar(a, b); }
float l2_avx2(VectorView a, VectorView b) { return l2_scalar(a, b); }
float dot_avx2(VectorView a, VectorView b) { return dot_scalar(a, b); }
float norm_sq_avx2(VectorView a) { return norm_sq_scalar(a); }
void dot_norm_avx2(VectorView a, VectorView b, float* dot, float* nb) { dot_norm_scalar(a, b, dot, nb); }

// Runs the single scalar form for each vector, with no fetching ahead.
void dot_batch(const float* query, const float* const* vecs, size_t n, size_t len, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = dot_scalar(VectorView(query, len), VectorView(vecs[i], len));
}

void l2_batch(const float* query, const float* const* vecs, size_t n, size_t len, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = l2_scalar(VectorView(query, len), VectorView(vecs[i], len));
}

void dot_norm_batch(const float* query, const float* const* vecs, size_t n, size_t len, float* dots,
                    float* norms) {
  for (size_t i = 0; i < n; ++i) dot_norm_scalar(VectorView(query, len), VectorView(vecs[i], len), &dots[i], &norms[i]);
}

// Passes the real len on, so an empty prefix still gives 1 for each vector.
void cosine_from_sums_batch(const float* dots, const float* norms, size_t n, float query_root, size_t len,
                            float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = cosine_from_roots(dots[i], query_root, std::sqrt(norms[i]), len);
}

#endif

}  // namespace velkora::vector
