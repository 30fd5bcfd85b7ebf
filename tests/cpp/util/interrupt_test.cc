// Stopping a call from outside: when the check is asked, what a stop does to
// later polls, holds and nested scopes, and the sort that polls.
#include "util/interrupt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "util/stoppable_sort.h"

namespace velkora {
namespace {

// The check of these tests: counts the questions, says stop from the
// `stop_at`-th on.
int g_asked = 0;
int g_stop_at = 0;
bool counted_check() { return ++g_asked >= g_stop_at; }

void expect_check(int stop_at) {
  g_asked = 0;
  g_stop_at = stop_at;
}

// Polls one unit at a time until a poll says stop; the units polled.
int64_t poll_until_stop(int64_t limit) {
  for (int64_t n = 1; n <= limit; ++n) {
    if (interrupt::poll()) return n;
  }
  return -1;
}

TEST(Interrupt, WithoutScopeNothingStops) {
  expect_check(1);
  EXPECT_EQ(poll_until_stop(20 * interrupt::kStride), -1);
  EXPECT_FALSE(interrupt::stopped());
  EXPECT_EQ(g_asked, 0);
}

TEST(Interrupt, AskedOncePerStrideAndStopsForGood) {
  expect_check(3);
  {
    interrupt::Scope scope(&counted_check, /*gap_ms=*/0);
    // The third look at the clock asks for the third time and stops.
    EXPECT_EQ(poll_until_stop(10 * interrupt::kStride), 3 * interrupt::kStride);
    EXPECT_TRUE(scope.stopped());
    // Every later poll says stop without asking again.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(interrupt::poll(interrupt::kDoc));
    EXPECT_EQ(g_asked, 3);
  }
  EXPECT_FALSE(interrupt::stopped());
  EXPECT_EQ(poll_until_stop(4 * interrupt::kStride), -1);
}

TEST(Interrupt, WeightedPollsReachTheLookSooner) {
  expect_check(1);
  interrupt::Scope scope(&counted_check, 0);
  int polls = 0;
  while (!interrupt::poll(interrupt::kDoc)) ++polls;
  EXPECT_EQ(polls + 1, interrupt::kStride / interrupt::kDoc);
}

TEST(Interrupt, TheGapSpacesQuestionsOut) {
  expect_check(1000);
  interrupt::Scope scope(&counted_check, /*gap_ms=*/60000);
  EXPECT_EQ(poll_until_stop(50 * interrupt::kStride), -1);
  EXPECT_EQ(g_asked, 0);
}

TEST(Interrupt, HoldRunsWorkToItsEnd) {
  expect_check(1);
  interrupt::Scope scope(&counted_check, 0);
  {
    interrupt::Hold hold;
    // Not asked inside a hold.
    EXPECT_EQ(poll_until_stop(3 * interrupt::kStride), -1);
    EXPECT_EQ(g_asked, 0);
  }
  ASSERT_GT(poll_until_stop(2 * interrupt::kStride), 0);
  {
    interrupt::Hold hold;
    // A stop already given stays recorded, but no poll says it.
    EXPECT_EQ(poll_until_stop(3 * interrupt::kStride), -1);
    EXPECT_TRUE(interrupt::stopped());
  }
  EXPECT_TRUE(interrupt::poll());
}

TEST(Interrupt, ScopesNest) {
  expect_check(1);
  interrupt::Scope outer(&counted_check, 0);
  ASSERT_GT(poll_until_stop(2 * interrupt::kStride), 0);
  {
    interrupt::Scope inner(&counted_check, 60000);
    EXPECT_FALSE(interrupt::stopped());
    EXPECT_EQ(poll_until_stop(2 * interrupt::kStride), -1);
  }
  EXPECT_TRUE(interrupt::stopped());
  EXPECT_TRUE(interrupt::poll());
}

TEST(StoppableSort, OrdersAsStableSortDoes) {
  std::mt19937 rng(51);
  for (size_t n : {0, 1, 2, 100, 8191, 8192, 8193, 40000, 70001}) {
    // Few distinct keys: stability decides most of the order.
    std::uniform_int_distribution<int> key(0, static_cast<int>(n / 50 + 1));
    std::vector<std::pair<int, size_t>> items(n);
    for (size_t i = 0; i < n; ++i) items[i] = {key(rng), i};
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::vector<std::pair<int, size_t>> want = items;
    std::stable_sort(want.begin(), want.end(), by_key);
    stoppable_stable_sort(items.begin(), items.end(), by_key);
    EXPECT_EQ(items, want) << n;
  }
}

TEST(StoppableSort, StoppedLeavesAPermutation) {
  std::mt19937 rng(7);
  std::vector<uint32_t> items(100000);
  for (uint32_t& v : items) v = rng();
  std::vector<uint32_t> before = items;
  expect_check(2);
  interrupt::Scope scope(&counted_check, 0);
  stoppable_stable_sort(items.begin(), items.end(), std::less<uint32_t>());
  EXPECT_TRUE(interrupt::stopped());
  EXPECT_FALSE(std::is_sorted(items.begin(), items.end()));
  std::sort(items.begin(), items.end());
  std::sort(before.begin(), before.end());
  EXPECT_EQ(items, before);
}

}  // namespace
}  // namespace velkora
