#include "vector/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace velkora::vector {
namespace {

using Vec = std::vector<float>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Runs the test body once on the scalar path and, when the processor allows
// it, once on the 8-lane path.
class DistanceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !internal::detect_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA on this processor";
    force_scalar_kernels(!GetParam());
    ASSERT_EQ(simd_kernels_active(), GetParam());
  }
  void TearDown() override { force_scalar_kernels(false); }
};

TEST_P(DistanceTest, CosineEdges) {
  struct Case {
    Vec a;
    Vec b;
    float want;
  };
  const Case cases[] = {
      {{}, {}, 1.0f},
      {{}, {1.0f, 2.0f}, 1.0f},
      {{0.0f, 0.0f}, {1.0f, 2.0f}, 1.0f},
      {{1.0f, 0.0f}, {0.0f, 3.0f}, 1.0f},
      {{1.0f, 0.0f}, {-1.0f, 0.0f}, 2.0f},
      {{2.0f, 0.0f}, {5.0f, 0.0f}, 0.0f},
      {{1.0f, kNaN}, {1.0f, 1.0f}, 2.0f},
      {{kInf, 1.0f}, {1.0f, 1.0f}, 2.0f},
      {{kNaN, 1.0f}, {0.0f, 0.0f}, 1.0f},
      // Only the common prefix counts, also in the norms.
      {{1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f, 9.0f, 9.0f}, 0.0f},
      {{1.0f, 1.0f, 0.0f, 5.0f}, {1.0f, 1.0f, 0.0f}, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(cosine_distance(c.a, c.b), c.want, 1e-6f);
    EXPECT_NEAR(cosine_distance(c.b, c.a), c.want, 1e-6f);
  }
  // Long enough for the 8-lane blocks: NaN in the block part, a zero vector,
  // opposite vectors.
  Vec x(40, 1.0f), zero(40, 0.0f), neg(40, -1.0f), with_nan = x;
  with_nan[3] = kNaN;
  EXPECT_EQ(cosine_distance(with_nan, x), 2.0f);
  EXPECT_EQ(cosine_distance(with_nan, zero), 1.0f);
  EXPECT_NEAR(cosine_distance(x, neg), 2.0f, 1e-6f);
  const Vec v = {0.3f, -1.7f, 2.2f, 0.01f, 5.5f, -0.25f, 1.0f, 0.5f, 3.0f, -2.0f};
  const float self = cosine_distance(v, v);
  EXPECT_GE(self, 0.0f);
  EXPECT_LT(self, 1e-6f);
}

TEST_P(DistanceTest, L2DotL1) {
  const Vec a = {1.0f, 2.0f, 3.0f};
  const Vec b = {4.0f, 0.0f, 3.0f, 100.0f};
  EXPECT_FLOAT_EQ(l2_squared(a, b), 9.0f + 4.0f);
  EXPECT_FLOAT_EQ(dot_product(a, b), 4.0f + 9.0f);
  EXPECT_FLOAT_EQ(l1_distance(a, b), 3.0f + 2.0f);
  EXPECT_FLOAT_EQ(l1_distance(b, a), 5.0f);
  for (auto f : {l2_squared, dot_product, l1_distance}) {
    EXPECT_EQ(f(Vec{}, Vec{}), 0.0f);
    EXPECT_EQ(f(Vec{}, a), 0.0f);
    EXPECT_TRUE(std::isnan(f(Vec{kNaN}, Vec{1.0f})));
    Vec long_nan(33, 1.0f);
    long_nan[20] = kNaN;
    EXPECT_TRUE(std::isnan(f(long_nan, Vec(33, 1.0f))));
  }
  EXPECT_TRUE(std::isinf(l2_squared(Vec(16, kInf), Vec(16, 0.0f))));
}

// A prepared query gives exactly the plain cosine distance, also against
// shorter and longer vectors.
TEST_P(DistanceTest, PreparedQueryMatchesExactly) {
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (size_t n : {0, 5, 8, 37, 128}) {
    Vec q(n);
    for (float& x : q) x = nd(rng);
    const CosineQuery prepared(q);
    for (size_t m : {size_t{0}, n / 2, n, n + 9}) {
      Vec b(m);
      for (float& x : b) x = nd(rng);
      EXPECT_EQ(prepared(b), cosine_distance(q, b)) << n << " " << m;
    }
    EXPECT_EQ(prepared(Vec(n, 0.0f)), 1.0f);
    Vec b(n);
    for (float& x : b) x = nd(rng);
    EXPECT_EQ(cosine_with_norms(q, b, norm_sq(q), norm_sq(b)), cosine_distance(q, b)) << n;
  }
}

// The batch forms give, per vector, exactly the single forms over the first
// `len` components, whatever the vectors' lengths beyond them.
TEST_P(DistanceTest, BatchesMatchTheSingleFormsExactly) {
  std::mt19937 rng(5);
  std::normal_distribution<float> nd(0.0f, 2.0f);
  for (size_t len : {0, 1, 7, 8, 9, 33, 128, 131}) {
    Vec q(len + 5);
    for (float& x : q) x = nd(rng);
    std::vector<Vec> vecs;
    for (size_t i = 0; i < 13; ++i) {
      Vec v(len + i % 3);
      for (float& x : v) x = nd(rng);
      vecs.push_back(std::move(v));
    }
    vecs[4].assign(len, 0.0f);
    if (len > 0) vecs[5][0] = kNaN;
    std::vector<const float*> ptrs;
    for (const Vec& v : vecs) ptrs.push_back(v.data());
    const size_t n = ptrs.size();
    Vec dots(n), l2s(n), dots2(n), norms(n);
    dot_batch(q.data(), ptrs.data(), n, len, dots.data());
    l2_batch(q.data(), ptrs.data(), n, len, l2s.data());
    dot_norm_batch(q.data(), ptrs.data(), n, len, dots2.data(), norms.data());
    const VectorView qv(q.data(), len);
    Vec cosines(n);
    cosine_from_sums_batch(dots2.data(), norms.data(), n, std::sqrt(norm_sq(qv)), len, cosines.data());
    for (size_t i = 0; i < n; ++i) {
      const VectorView v(vecs[i].data(), len);
      float d, nb;
      dot_norm(qv, v, &d, &nb);
      // Bit-equal: NaN only where the single form gives NaN.
      const auto same = [](float a, float b) { return std::isnan(a) ? std::isnan(b) : a == b; };
      EXPECT_PRED2(same, dots[i], dot_product(qv, v)) << len << " " << i;
      EXPECT_PRED2(same, l2s[i], l2_squared(qv, v)) << len << " " << i;
      EXPECT_PRED2(same, dots2[i], d) << len << " " << i;
      EXPECT_PRED2(same, norms[i], nb) << len << " " << i;
      EXPECT_PRED2(same, cosines[i], cosine_from_sums(d, norm_sq(qv), nb, len)) << len << " " << i;
    }
  }
}

// The batch cosine clamps, and answers 1 for a zero norm, exactly as the
// single form does, in the eight-lane body and in the tail.
TEST_P(DistanceTest, CosineFromSumsBatchKeepsTheEdgeCases) {
  const float inf = std::numeric_limits<float>::infinity();
  const Vec dots = {1.0f, -3.0f, 5.0f, kNaN, 2.0f, 0.0f, 7.0f, -inf, 1e30f, 4.0f, kNaN, 0.5f};
  const Vec norms = {1.0f, 4.0f, 0.0f, 9.0f, kNaN, 0.0f, inf, 16.0f, 1e-30f, -0.0f, 0.0f, 2.0f};
  for (const float root : {0.0f, 1.0f, 2.5f, 1e-20f}) {
    for (const size_t len : {0, 3}) {
      Vec out(dots.size());
      cosine_from_sums_batch(dots.data(), norms.data(), dots.size(), root, len, out.data());
      for (size_t i = 0; i < dots.size(); ++i) {
        EXPECT_EQ(out[i], cosine_from_roots(dots[i], root, std::sqrt(norms[i]), len)) << root << " " << len << " " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, DistanceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Avx2" : "Scalar"; });

// The two paths agree within 1e-6 * n * max(1, |result|) (summation order
// and fused rounding differ) for lengths around the block sizes, and for
// operands starting at any 4-byte offset.
TEST(DistanceKernelsTest, PathsAgree) {
  if (!internal::detect_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA on this processor";
  std::mt19937 rng(7);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (size_t n : {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 100, 128, 1000}) {
    for (size_t offset : {0, 1, 3}) {
      Vec buf_a(n + offset), buf_b(n + offset);
      for (float& x : buf_a) x = nd(rng);
      for (float& x : buf_b) x = nd(rng);
      const VectorView a(buf_a.data() + offset, n), b(buf_b.data() + offset, n);
      auto near = [n](float simd, float scalar) {
        const float tol = 1e-6f * static_cast<float>(std::max<size_t>(n, 1)) * std::max(1.0f, std::fabs(scalar));
        EXPECT_NEAR(simd, scalar, tol) << "n=" << n;
      };
      near(cosine_avx2(a, b), cosine_scalar(a, b));
      near(l2_avx2(a, b), l2_scalar(a, b));
      near(dot_avx2(a, b), dot_scalar(a, b));
      // Unequal lengths compare the common prefix, in either order.
      if (n > 3) {
        near(cosine_avx2(a, b.first(n - 3)), cosine_scalar(a.first(n - 3), b.first(n - 3)));
        near(dot_avx2(a.first(n - 3), b), dot_scalar(a.first(n - 3), b.first(n - 3)));
      }
    }
  }
}

}  // namespace
}  // namespace velkora::vector
