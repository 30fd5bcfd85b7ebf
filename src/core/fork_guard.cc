#include "core/fork_guard.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace velkora::core {
namespace {

std::atomic<uint64_t> generation{0};

// Descriptors closed in forked children, each held as itself plus one (0:
// a free slot). A fixed table of atomics: the child handler runs where
// another thread of the parent may have been halfway through a change, so
// it takes no lock.
std::array<std::atomic<int>, 64> closed_in_forks{};

void in_forked_child() {
  generation.fetch_add(1, std::memory_order_relaxed);
  for (std::atomic<int>& slot : closed_in_forks) {
    const int held = slot.exchange(0, std::memory_order_relaxed);
    if (held > 0) ::close(held - 1);
  }
}

void register_fork_handler() {
  static const bool registered = pthread_atfork(nullptr, nullptr, in_forked_child) == 0;
  (void)registered;
}

}  // namespace

uint64_t fork_generation() {
  register_fork_handler();
  return generation.load(std::memory_order_relaxed);
}

bool close_in_forks(int fd) {
  register_fork_handler();
  for (std::atomic<int>& slot : closed_in_forks) {
    int free = 0;
    if (slot.compare_exchange_strong(free, fd + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void forget_in_forks(int fd) {
  for (std::atomic<int>& slot : closed_in_forks) {
    int held = fd + 1;
    if (slot.compare_exchange_strong(held, 0, std::memory_order_relaxed)) return;
  }
}

}  // namespace velkora::core
