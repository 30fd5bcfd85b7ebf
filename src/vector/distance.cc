/*
 * Decides whether the processor can run the 8-lane kernels and holds the scalar bodies used when
 * it cannot or when they are switched off. The scalar loops each cut their inputs to the shorter
 * length and add up in index order, in one accumulator per sum. That shared order matters: a norm
 * or dot product taken alone follows the same steps as inside the full cosine loop.
 */
#include "vector/distance.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace velkora::vector {
namespace internal {

bool scalar_forced = false;

bool detect_avx2_fma() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  constexpr unsigned kFma = 1u << 12, kOsxsave = 1u << 27, kAvx = 1u << 28;
  // All three bits must be set before going on: xgetbv is an illegal instruction unless the
  // OSXSAVE bit is on.
  if ((ecx & (kFma | kOsxsave | kAvx)) != (kFma | kOsxsave | kAvx)) return false;
  // The OS must save the SSE and AVX register state (XCR0 bits 1 and 2).
  unsigned xcr0_lo = 0, xcr0_hi = 0;
  __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 0x6u) != 0x6u) return false;
  // Leaf 7 holds the AVX2 bit, and asking for a leaf above the processor's maximum returns
  // unrelated data.
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  constexpr unsigned kAvx2 = 1u << 5;
  return (ebx & kAvx2) != 0;
#else
  return false;
#endif
}

}  // namespace internal

void force_scalar_kernels(bool on) { internal::scalar_forced = on; }

float cosine_scalar(VectorView a, VectorView b) {
  const size_t n = std::min(a.size(), b.size());
  float dot = 0.0f;
  float na = 0.0f;
  float nb = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return cosine_from_sums(dot, na, nb, n);
}

// Takes the whole of its input, so the result fits a cosine only if the other vector is at least
// as long.
float norm_sq_scalar(VectorView a) {
  float na = 0.0f;
  for (float x : a) na += x * x;
  return na;
}

void dot_norm_scalar(VectorView a, VectorView b, float* dot, float* nb) {
  const size_t n = std::min(a.size(), b.size());
  float d = 0.0f;
  float sb = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    d += a[i] * b[i];
    sb += b[i] * b[i];
  }
  *dot = d;
  *nb = sb;
}

float l2_scalar(VectorView a, VectorView b) {
  const size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

float dot_scalar(VectorView a, VectorView b) {
  const size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float l1_distance(VectorView a, VectorView b) {
  const size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += std::fabs(a[i] - b[i]);
  return sum;
}

}  // namespace velkora::vector
