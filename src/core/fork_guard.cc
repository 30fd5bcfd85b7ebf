#include "core/fork_guard.h"

#include <pthread.h>

#include <atomic>

namespace velkora::core {
namespace {

std::atomic<uint64_t> generation{0};

void bump_in_child() { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

uint64_t fork_generation() {
  static const bool registered = pthread_atfork(nullptr, nullptr, bump_in_child) == 0;
  (void)registered;
  return generation.load(std::memory_order_relaxed);
}

}  // namespace velkora::core
