// Clustered test vectors for the vector graph's tests and benchmark.
#ifndef VELKORA_TESTS_VECTOR_CLUSTERED_VECTORS_H_
#define VELKORA_TESTS_VECTOR_CLUSTERED_VECTORS_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace velkora::vector::testing {

// Points of a 16-dimensional space (around 100 cluster centres) embedded in
// 128 dimensions by a fixed random map, plus noise. Isotropic random
// vectors have no neighbourhoods for any graph to find.
inline std::vector<std::vector<float>> clustered(size_t n, uint32_t seed) {
  constexpr size_t kLatent = 16, kDim = 128, kClusters = 100;
  std::mt19937 map_rng(1);
  std::normal_distribution<float> nd;
  std::vector<float> proj(kLatent * kDim);
  for (float& x : proj) x = nd(map_rng);
  std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kLatent));
  for (auto& c : centres) {
    for (float& x : c) x = 2.0f * nd(map_rng);
  }
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, kClusters - 1);
  std::vector<std::vector<float>> out(n, std::vector<float>(kDim));
  std::vector<float> z(kLatent);
  for (auto& v : out) {
    const auto& c = centres[pick(rng)];
    for (size_t i = 0; i < kLatent; ++i) z[i] = c[i] + nd(rng);
    for (size_t j = 0; j < kDim; ++j) {
      float s = 0.1f * nd(rng);
      for (size_t i = 0; i < kLatent; ++i) s += z[i] * proj[i * kDim + j];
      v[j] = s;
    }
  }
  return out;
}

}  // namespace velkora::vector::testing

#endif  // VELKORA_TESTS_VECTOR_CLUSTERED_VECTORS_H_
