// Measures between two vectors of 32-bit floats, for the vector graph and
// the vector scores of queries. Every measure compares the common prefix of
// its two inputs: with n the smaller length, components 0 .. n-1 of both take
// part (also in the norms) and the rest of the longer vector is ignored.
//
// Cosine distance, squared L2 and dot product have two bodies: an 8-lane one
// with AVX2 and fused multiply-add, used when the processor and the operating
// system allow it (checked once per process), and a scalar loop. The two may
// differ in the last bits of a result (summation order, fused rounding);
// within one process every call takes the same body unless the scalar path
// is forced (`force_scalar_kernels`, for tests and comparisons).
//
// Nothing here fails or allocates: empty and unequal-length inputs give a
// number.
#ifndef VELKORA_VECTOR_DISTANCE_H_
#define VELKORA_VECTOR_DISTANCE_H_

#include <cmath>
#include <cstddef>

#include "storage/vector_access.h"

namespace velkora::vector {

namespace internal {
// Whether the processor has AVX2 and FMA and the OS saves the AVX state.
bool detect_avx2_fma();
extern bool scalar_forced;
}  // namespace internal

// Whether the 8-lane bodies run.
inline bool simd_kernels_active() {
  static const bool available = internal::detect_avx2_fma();
  return available && !internal::scalar_forced;
}

// Forces the scalar bodies (true) or goes back to the processor's choice.
// Not thread-safe; meant for tests and benchmarks.
void force_scalar_kernels(bool on);

// The scalar bodies.
float cosine_scalar(VectorView a, VectorView b);
float l2_scalar(VectorView a, VectorView b);
float dot_scalar(VectorView a, VectorView b);

// The 8-lane bodies; call only when simd_kernels_active().
float cosine_avx2(VectorView a, VectorView b);
float l2_avx2(VectorView a, VectorView b);
float dot_avx2(VectorView a, VectorView b);

// 1 - clamp(dot / (|a| |b|), -1, 1), in [0, 2]: 1.0 when the prefix is empty
// or either norm is exactly zero; 2.0 when a NaN or an infinity makes the
// quotient NaN. Never NaN.
inline float cosine_distance(VectorView a, VectorView b) {
  return simd_kernels_active() ? cosine_avx2(a, b) : cosine_scalar(a, b);
}

// Sum of squared component differences (no square root); 0 for n = 0.
inline float l2_squared(VectorView a, VectorView b) {
  return simd_kernels_active() ? l2_avx2(a, b) : l2_scalar(a, b);
}

// Sum of component products; 0 for n = 0.
inline float dot_product(VectorView a, VectorView b) {
  return simd_kernels_active() ? dot_avx2(a, b) : dot_scalar(a, b);
}

// Sum of absolute component differences; 0 for n = 0. Scalar only.
float l1_distance(VectorView a, VectorView b);

// The cosine distance from the three sums of a cosine body.
inline float cosine_from_sums(float dot, float na, float nb, size_t n) {
  if (n == 0 || na == 0.0f || nb == 0.0f) return 1.0f;
  float s = dot / (std::sqrt(na) * std::sqrt(nb));
  // A NaN quotient clamps to -1, so the distance is never NaN.
  if (!(s >= -1.0f)) s = -1.0f;
  if (s > 1.0f) s = 1.0f;
  return 1.0f - s;
}

// The same from the dot product and the square roots of the two squared
// norms: equal to cosine_from_sums(dot, ra * ra, rb * rb, n) when ra and rb
// are the roots that function takes.
inline float cosine_from_roots(float dot, float ra, float rb, size_t n) {
  if (n == 0 || ra == 0.0f || rb == 0.0f) return 1.0f;
  float s = dot / (ra * rb);
  if (!(s >= -1.0f)) s = -1.0f;
  if (s > 1.0f) s = 1.0f;
  return 1.0f - s;
}

// Sum of squares of `a`, summed exactly as the cosine bodies sum the norm of
// their first operand; and the two other sums of those bodies.
float norm_sq_scalar(VectorView a);
float norm_sq_avx2(VectorView a);
void dot_norm_scalar(VectorView a, VectorView b, float* dot, float* nb);
void dot_norm_avx2(VectorView a, VectorView b, float* dot, float* nb);

// The squared norm that the cosine bodies take of an operand.
inline float norm_sq(VectorView a) { return simd_kernels_active() ? norm_sq_avx2(a) : norm_sq_scalar(a); }

// The dot product of `a` and `b` and the squared norm of `b` in one pass,
// each summed as dot_product and norm_sq sum it.
inline void dot_norm(VectorView a, VectorView b, float* dot, float* nb) {
  if (simd_kernels_active()) {
    dot_norm_avx2(a, b, dot, nb);
  } else {
    dot_norm_scalar(a, b, dot, nb);
  }
}

// A sweep over many vectors waits on memory: each batch kernel fetches the
// vector `kBatchAhead` places on while it measures one; a caller that knows
// the vectors after the batch fetches their first kBatchAhead.
inline constexpr size_t kBatchAhead = 8;

// Starts fetching the `len` floats from `v` into every cache level.
[[gnu::always_inline]] inline void fetch_vector(const float* v, size_t len) {
  const char* p = reinterpret_cast<const char*>(v);
  for (size_t off = 0; off < len * sizeof(float); off += 64) __builtin_prefetch(p + off, 0, 3);
}

// The same measures from one query to `n` vectors at once, each given by
// its first float and at least `len` floats long: component 0 .. len - 1 of
// the query (at least as long) and of each vector take part. The results
// are exactly the single forms' over those prefixes: dots[i] =
// dot_product, out[i] = l2_squared, and norms[i] the squared norm as
// dot_norm sums it.
void dot_batch(const float* query, const float* const* vecs, size_t n, size_t len, float* out);
void l2_batch(const float* query, const float* const* vecs, size_t n, size_t len, float* out);
void dot_norm_batch(const float* query, const float* const* vecs, size_t n, size_t len, float* dots,
                    float* norms);

// out[i] = cosine_from_roots(dots[i], query_root, sqrt(norms[i]), len) for
// i < n, bit for bit: the cosine distances of a dot_norm_batch whose query's
// squared norm has the root `query_root`.
void cosine_from_sums_batch(const float* dots, const float* norms, size_t n, float query_root, size_t len,
                            float* out);

// cosine_distance(a, b), given norm_sq(a) and norm_sq(b): only the dot
// product is left to compute when the lengths are equal.
inline float cosine_with_norms(VectorView a, VectorView b, float na, float nb) {
  if (a.size() != b.size()) return cosine_distance(a, b);
  return cosine_from_sums(dot_product(a, b), na, nb, a.size());
}

// The cosine distance from one query to many vectors, with the query's norm
// taken once: gives exactly cosine_distance(query, b).
class CosineQuery {
 public:
  explicit CosineQuery(VectorView query)
      : query_(query), simd_(simd_kernels_active()), norm_sq_(simd_ ? norm_sq_avx2(query) : norm_sq_scalar(query)) {}

  float operator()(VectorView b) const {
    // A shorter vector compares a prefix of the query, whose norm differs.
    if (b.size() < query_.size()) return cosine_distance(query_, b);
    float dot, nb;
    if (simd_) {
      dot_norm_avx2(query_, b, &dot, &nb);
    } else {
      dot_norm_scalar(query_, b, &dot, &nb);
    }
    return cosine_from_sums(dot, norm_sq_, nb, query_.size());
  }

 private:
  VectorView query_;
  bool simd_;
  float norm_sq_;
};

// The measure of the vector graph.
struct CosineDistance {
  float operator()(VectorView a, VectorView b) const { return cosine_distance(a, b); }
};

}  // namespace velkora::vector

#endif  // VELKORA_VECTOR_DISTANCE_H_
