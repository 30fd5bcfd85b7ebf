#include "util/interrupt.h"

#include <time.h>

#include "util/release_later.h"

namespace velkora::interrupt {
namespace {

struct ThreadState {
  Check check = nullptr;
  int64_t gap_ms = kCheckMs;
  int64_t last_check_ms = 0;
  uint32_t holds = 0;
  bool stop = false;
};

thread_local ThreadState tls;

// The coarse clock is read from memory the kernel maps in: no system call.
int64_t coarse_now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A stop given and no hold: the next poll goes the slow way and says so.
void rearm() {
  if (tls.stop && tls.holds == 0) detail::left.store(0, std::memory_order_relaxed);
}

}  // namespace

namespace detail {

std::atomic<int64_t> left{kStride};

bool poll_slow() {
  ThreadState& t = tls;
  if (t.stop && t.holds == 0) {
    left.store(0, std::memory_order_relaxed);
    return true;
  }
  left.store(kStride, std::memory_order_relaxed);
  if (t.check == nullptr || t.holds != 0) return false;
  const int64_t now = coarse_now_ms();
  if (now - t.last_check_ms < t.gap_ms) return false;
  t.last_check_ms = now;
  // Small blocks the call freed since the last look are merged now, a few
  // milliseconds' worth: left to pile up, the allocator merges them all in
  // one later allocation, a pause no poll can cut short.
  merge_freed();
  if (!t.check()) return false;
  t.stop = true;
  left.store(0, std::memory_order_relaxed);
  return true;
}

}  // namespace detail

bool detail::in_scope() { return tls.check != nullptr; }

bool stopped() { return tls.stop; }

bool stopping() { return tls.stop && tls.holds == 0; }

Error error() { return Error(ErrorKind::kInterrupted, "interrupted"); }

Scope::Scope(Check check, int64_t gap_ms)
    : saved_{tls.check, tls.gap_ms, tls.last_check_ms, tls.holds, tls.stop} {
  tls = ThreadState{check, gap_ms, coarse_now_ms(), 0, false};
  detail::left.store(kStride, std::memory_order_relaxed);
}

Scope::~Scope() {
  tls = ThreadState{saved_.check, saved_.gap_ms, saved_.last_check_ms, saved_.holds, saved_.stop};
  rearm();
  if (tls.check == nullptr) detail::hand_over_releases();
}

Hold::Hold() { ++tls.holds; }
Hold::~Hold() {
  --tls.holds;
  rearm();
}

}  // namespace velkora::interrupt
