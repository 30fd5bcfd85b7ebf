// The stable array keeps its elements in place while its address space
// lasts, keeps every element across a move to larger space, and destroys
// each element once.
#include "util/stable_array.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace velkora {
namespace {

constexpr size_t kSmallSpace = size_t{4} << 20;

// Short texts live inside the string object, long ones beside it: a move
// that copied bytes instead of moving objects would break the short ones.
std::string text(size_t i) { return i % 3 == 0 ? "long text number " + std::to_string(i) + std::string(24, 'x') : std::to_string(i); }

TEST(StableArray, KeepsElementsInPlaceUntilItsSpaceIsFull) {
  StableArray<std::string> a(kSmallSpace);
  a.push_back(text(0));
  const std::string* first = a.data();
  const size_t fit = kSmallSpace / sizeof(std::string);
  for (size_t i = 1; i < fit; ++i) {
    a.emplace_back(text(i));
    ASSERT_EQ(a.data(), first) << "moved at " << i;
  }
  // Past the space: one move, every element kept.
  for (size_t i = fit; i < 3 * fit; ++i) a.emplace_back(text(i));
  EXPECT_NE(a.data(), first);
  ASSERT_EQ(a.size(), 3 * fit);
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], text(i)) << i;
  EXPECT_EQ(a.back(), text(3 * fit - 1));
}

TEST(StableArray, ReserveMakesRoomWithoutMoving) {
  StableArray<std::string> a(kSmallSpace);
  a.reserve(1000);
  EXPECT_GE(a.capacity(), 1000u);
  // A small array takes pages, not a whole 2 MiB step.
  EXPECT_LT(a.capacity() * sizeof(std::string), size_t{2} << 20);
  const std::string* at = a.data();
  for (size_t i = 0; i < a.capacity(); ++i) a.emplace_back(text(i));
  EXPECT_EQ(a.data(), at);
  // A reservation past the space moves once and keeps the elements.
  const size_t held = a.size();
  a.reserve(10 * kSmallSpace / sizeof(std::string));
  EXPECT_GE(a.capacity(), 10 * kSmallSpace / sizeof(std::string));
  ASSERT_EQ(a.size(), held);
  for (size_t i = 0; i < held; ++i) ASSERT_EQ(a[i], text(i));
}

struct Counted {
  static inline int live = 0;
  int v;
  explicit Counted(int x) : v(x) { ++live; }
  Counted(Counted&& o) noexcept : v(o.v) { ++live; }
  ~Counted() { --live; }
};

TEST(StableArray, DestroysEachElementOnce) {
  {
    StableArray<Counted> a(kSmallSpace);
    const int n = static_cast<int>(3 * kSmallSpace / sizeof(Counted));  // past the first space
    for (int i = 0; i < n; ++i) a.emplace_back(i);
    EXPECT_EQ(Counted::live, n);
    for (int i = 0; i < 10; ++i) a.pop_back();
    EXPECT_EQ(Counted::live, n - 10);
    EXPECT_EQ(a.back().v, n - 11);
    StableArray<Counted> b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(Counted::live, n - 10);
    a = std::move(b);
    EXPECT_EQ(a.size(), static_cast<size_t>(n - 10));
    a.clear();
    EXPECT_EQ(Counted::live, 0);
    for (int i = 0; i < 5; ++i) a.emplace_back(i);
  }
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
}  // namespace velkora
