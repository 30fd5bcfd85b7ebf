// The growing buffer keeps every byte across growth, takes appends of its
// own bytes, and moves and truncates without losing any.
#include "util/growing_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace velkora {
namespace {

// Bytes that tell their position apart.
std::string pattern(size_t n, char salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + salt) & 0xFF);
  return s;
}

TEST(GrowingBytes, KeepsBytesAcrossManyGrowths) {
  GrowingBytes b;
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.view(), "");
  std::string model;
  // Pieces of odd sizes grow the buffer from nothing past several megabytes.
  for (size_t i = 0; model.size() < (size_t{5} << 20); ++i) {
    const std::string piece = pattern(1 + (i * 7919) % 70000, static_cast<char>(i));
    b.append(piece);
    model += piece;
    ASSERT_EQ(b.size(), model.size());
    ASSERT_GE(b.capacity(), b.size());
  }
  EXPECT_EQ(b.view(), model);
}

TEST(GrowingBytes, AppendsItsOwnBytesWhileGrowing) {
  GrowingBytes b;
  b.append(pattern(1000, 1));
  std::string model(b.view());
  // Each append doubles the bytes from a view into the buffer itself, so
  // each one that passes the capacity moves the bytes it reads from.
  for (int i = 0; i < 14; ++i) {
    const size_t cap = b.capacity();
    b.append(b.view());
    model += model;
    ASSERT_EQ(b.view(), model) << "round " << i << " capacity before " << cap;
  }
  // A view into the middle.
  b.append(b.view().substr(12345, 777));
  EXPECT_EQ(b.view().substr(model.size()), model.substr(12345, 777));
}

TEST(GrowingBytes, ReserveTruncateAndMove) {
  GrowingBytes b;
  b.reserve(10);
  EXPECT_GE(b.capacity(), 10u);
  EXPECT_TRUE(b.empty());
  b.append("abcdef");
  b.truncate(100);  // past the end: nothing
  EXPECT_EQ(b.view(), "abcdef");
  b.truncate(2);
  b.append("xyz");
  EXPECT_EQ(b.view(), "abxyz");
  const size_t cap = b.capacity();
  b.reserve(cap * 3 + 1);
  EXPECT_EQ(b.view(), "abxyz");

  GrowingBytes moved(std::move(b));
  EXPECT_EQ(moved.view(), "abxyz");
  EXPECT_TRUE(b.empty());  // NOLINT: a moved-from buffer is empty
  b.append("new");
  EXPECT_EQ(b.view(), "new");
  moved = std::move(b);
  EXPECT_EQ(moved.view(), "new");
  GrowingBytes other;
  other = std::move(moved);
  EXPECT_EQ(other.view(), "new");
}

}  // namespace
}  // namespace velkora
