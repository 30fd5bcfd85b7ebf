// Stopping a long call from outside (Ctrl-C in the host).
//
// The host arms a check for the length of one call with a Scope; the check
// says whether the call should stop (a pending signal) and may leave the
// host's own report of it behind. Long loops poll: poll() costs a decrement
// and a branch, looks at the coarse clock once per kStride units of work and
// asks the check at most every kCheckMs. Once the check said stop, every
// later poll of the call returns true, so each loop leaves at once: a loop
// that reports failures returns error(); one that reports none returns what
// it has, which its caller drops, since a call that stopped answers nothing.
// Work that must run to its end once begun (undoing a failed statement,
// what follows a commit) runs under a Hold: its polls never stop it.
//
// Scopes, holds and stops are per thread; without a Scope poll() never
// stops anything.
#ifndef VELKORA_UTIL_INTERRUPT_H_
#define VELKORA_UTIL_INTERRUPT_H_

#include <atomic>
#include <cstdint>

#include "util/status.h"

namespace velkora::interrupt {

// True when the running call should stop.
using Check = bool (*)();

// Units of work between looks at the clock. A unit is a few nanoseconds of
// work: an edge followed, a value compared. Loops whose steps are heavier
// poll with their weight (kDoc for a document read and parsed).
inline constexpr int64_t kStride = 4096;
inline constexpr int64_t kDoc = 256;
// The least time between two questions to the check.
inline constexpr int64_t kCheckMs = 10;

namespace detail {
// Units until the next look at the clock. One count for all threads: it
// only spaces the looks out (a race costs an early or a late look), and a
// plain global keeps a poll one load and one store.
extern std::atomic<int64_t> left;
bool poll_slow();
// Whether a Scope is armed on the calling thread.
bool in_scope();
// Hands what release_later kept back during the call to its worker
// (release_later.cc); run as the outermost Scope ends.
void hand_over_releases();
}  // namespace detail

// Counts `units` of work done; true when the call is to stop.
inline bool poll(int64_t units = 1) {
  const int64_t left = detail::left.load(std::memory_order_relaxed) - units;
  detail::left.store(left, std::memory_order_relaxed);
  if (left > 0) [[likely]] return false;
  return detail::poll_slow();
}

// Whether the calling thread's call was told to stop (also inside a Hold).
bool stopped();
// Whether polls of the calling thread now say stop: stopped() outside a
// Hold.
bool stopping();

// The failure a stopped call unwinds with.
Error error();

// Arms `check` for the calling thread until the scope ends; the state found
// is put back then (scopes nest). `gap_ms`: the least time between two
// questions (0: every look at the clock asks, as tests want).
class Scope {
 public:
  explicit Scope(Check check, int64_t gap_ms = kCheckMs);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  bool stopped() const { return interrupt::stopped(); }

 private:
  struct Saved {
    Check check;
    int64_t gap_ms;
    int64_t last_check_ms;
    uint32_t holds;
    bool stop;
  };
  Saved saved_;
};

// Within a Hold poll() returns false; a stop already asked for stays
// recorded.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

}  // namespace velkora::interrupt

#endif  // VELKORA_UTIL_INTERRUPT_H_
