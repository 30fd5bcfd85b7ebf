// The remapped vector keeps every element across growth from the heap into
// a mapping and within it, across resizes both ways, shrinking, copies and
// moves.
#include "util/remap_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

namespace velkora {
namespace {

struct Triple {  // 24 bytes: no page holds a whole number of them
  uint64_t a, b, c;
  bool operator==(const Triple&) const = default;
};

template <class T>
T value_of(uint64_t i) {
  if constexpr (std::is_same_v<T, Triple>) {
    return Triple{i, ~i, i * 31};
  } else {
    return static_cast<T>(i * 2654435761u);
  }
}

template <class T>
void agrees_with_a_vector() {
  std::mt19937_64 rng(sizeof(T));
  RemapVector<T> v;
  std::vector<T> model;
  // Pushes past the mapped size, resizes up and down across it, and
  // reserves, checking every element after each round.
  const size_t mapped = remap_vector::kMappedBytes / sizeof(T);
  for (int round = 0; round < 40; ++round) {
    switch (rng() % 4) {
      case 0:
      case 1: {
        const size_t n = rng() % (mapped / 2);
        for (size_t i = 0; i < n; ++i) {
          v.push_back(value_of<T>(model.size()));
          model.push_back(value_of<T>(model.size()));
        }
        break;
      }
      case 2: {
        const size_t n = rng() % (3 * mapped);
        const T fill = value_of<T>(rng());
        v.resize(n, fill);
        model.resize(n, fill);
        break;
      }
      default:
        v.reserve(rng() % (4 * mapped));
    }
    ASSERT_EQ(v.size(), model.size());
    ASSERT_GE(v.capacity(), v.size());
    ASSERT_TRUE(std::equal(v.begin(), v.end(), model.begin(), model.end())) << "round " << round;
  }
  const RemapVector<T> copy(v);
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), model.begin(), model.end()));
  RemapVector<T> moved(std::move(v));
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(std::equal(moved.begin(), moved.end(), model.begin(), model.end()));
  RemapVector<T> small;
  small.push_back(value_of<T>(1));
  small = std::move(moved);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), model.begin(), model.end()));
  small = copy;
  EXPECT_TRUE(std::equal(small.begin(), small.end(), model.begin(), model.end()));
  small.resize(small.size() / 3);
  small.shrink_to_fit();
  EXPECT_EQ(small.capacity(), small.size());
  EXPECT_TRUE(std::equal(small.begin(), small.end(), model.begin(), model.begin() + small.size()));
  small.clear();
  small.shrink_to_fit();
  EXPECT_TRUE(small.empty());
}

TEST(RemapVector, AgreesWithAVector) {
  agrees_with_a_vector<uint8_t>();
  agrees_with_a_vector<double>();
  agrees_with_a_vector<Triple>();
}

}  // namespace
}  // namespace velkora
