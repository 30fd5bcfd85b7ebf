#include "vector/distance.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace velkora::vector {

float cosine_distance(VectorView a, VectorView b) {
  const size_t n = std::min(a.size(), b.size());
  float dot = 0.0f;
  float na = 0.0f;
  float nb = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (n == 0 || na == 0.0f || nb == 0.0f) return 1.0f;
  float s = dot / (std::sqrt(na) * std::sqrt(nb));
  // A NaN quotient clamps to -1, so the distance is never NaN.
  if (!(s >= -1.0f)) s = -1.0f;
  if (s > 1.0f) s = 1.0f;
  return 1.0f - s;
}

float l2_squared(VectorView a, VectorView b) {
  const size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

float dot_product(VectorView a, VectorView b) {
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
