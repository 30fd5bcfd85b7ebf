// Freeing what a stopped call holds away from the call: values go to the
// worker only when the call is being stopped (never inside a hold), lists
// are freed in polled steps, and a stop hands the rest over.
#include "util/release_later.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velkora {
namespace {

bool stop_now() { return true; }
bool never() { return false; }

// Counts its destructions and the threads they ran on.
struct Tracked {
  static inline std::atomic<int> destroyed{0};
  static inline std::atomic<int> elsewhere{0};
  std::thread::id owner = std::this_thread::get_id();
  bool live = true;
  Tracked() = default;
  Tracked(Tracked&& o) noexcept : owner(o.owner), live(std::exchange(o.live, false)) {}
  Tracked& operator=(Tracked&& o) noexcept {
    owner = o.owner;
    live = std::exchange(o.live, false);
    return *this;
  }
  ~Tracked() {
    if (!live) return;
    ++destroyed;
    if (std::this_thread::get_id() != owner) ++elsewhere;
  }
};

void reset_counts() {
  Tracked::destroyed = 0;
  Tracked::elsewhere = 0;
}

// Waits until `n` tracked values were destroyed (the worker runs apart).
bool destroyed_soon(int n) {
  for (int i = 0; i < 2000 && Tracked::destroyed < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Tracked::destroyed == n;
}

// Makes the scope's first poll ask the check.
void stop_the_call() {
  while (!interrupt::poll(interrupt::kStride)) {
  }
}

TEST(ReleaseLater, FreesOnTheWorker) {
  reset_counts();
  std::vector<Tracked> values(10);
  interrupt::release_later(std::move(values));
  ASSERT_TRUE(destroyed_soon(10));
  EXPECT_EQ(Tracked::elsewhere, 10);
}

TEST(ReleaseLater, GuardReleasesOnlyWhenTheCallIsBeingStopped) {
  reset_counts();
  {
    interrupt::Scope scope(&never, 0);
    std::vector<Tracked> kept(3);
    const interrupt::ReleaseIfStopped guard(kept);
  }
  EXPECT_EQ(Tracked::destroyed, 3);
  EXPECT_EQ(Tracked::elsewhere, 0);

  reset_counts();
  {
    interrupt::Scope scope(&stop_now, 0);
    stop_the_call();
    std::vector<Tracked> held(3);
    {
      // Work that must end as begun keeps what it returns.
      interrupt::Hold hold;
      const interrupt::ReleaseIfStopped guard(held);
    }
    EXPECT_EQ(held.size(), 3u);
    const interrupt::ReleaseIfStopped guard(held);
  }
  ASSERT_TRUE(destroyed_soon(3));
  EXPECT_EQ(Tracked::elsewhere, 3);
}

TEST(ReleaseLater, PolledErasureKeepsOrderAndHandsOverOnStop) {
  std::vector<int> n(10000);
  for (int i = 0; i < 10000; ++i) n[i] = i;
  interrupt::erase_polled(n, [](int v) { return v % 3 == 0; });
  ASSERT_EQ(n.size(), 3334u);
  for (size_t i = 0; i < n.size(); ++i) ASSERT_EQ(n[i], static_cast<int>(3 * i));
  interrupt::truncate_polled(n, 10);
  EXPECT_EQ(n, (std::vector<int>{0, 3, 6, 9, 12, 15, 18, 21, 24, 27}));
  interrupt::clear_polled(n);
  EXPECT_TRUE(n.empty());

  reset_counts();
  {
    interrupt::Scope scope(&stop_now, 0);
    std::vector<Tracked> rows(5000);
    // The first look at the clock stops the call: what is left goes whole.
    interrupt::erase_polled(rows, [](const Tracked&) { return true; }, interrupt::kStride);
    EXPECT_TRUE(rows.empty());
  }
  ASSERT_TRUE(destroyed_soon(5000));
  EXPECT_EQ(Tracked::elsewhere, 5000);
}

}  // namespace
}  // namespace velkora
