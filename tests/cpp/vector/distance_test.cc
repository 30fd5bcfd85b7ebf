#include "vector/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velkora::vector {
namespace {

using Vec = std::vector<float>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(DistanceTest, CosineEdges) {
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
  const Vec v = {0.3f, -1.7f, 2.2f, 0.01f, 5.5f, -0.25f, 1.0f};
  const float self = cosine_distance(v, v);
  EXPECT_GE(self, 0.0f);
  EXPECT_LT(self, 1e-6f);
}

TEST(DistanceTest, L2DotL1) {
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
  }
}

}  // namespace
}  // namespace velkora::vector
