#include "core/fork_guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

namespace velkora::core {
namespace {

std::atomic<uint64_t> generation{0};

// The descriptors closed in forked children. The fork handlers hold its
// lock from before the fork to after it, so the child finds the list as
// no thread was changing it; the child's handler only closes and clears
// (no allocation). A flock held through one of them is the child's too
// until it closes its copy, so the parent does not return from fork()
// before it did: the child closes its copy of `handshake`'s writing end
// last, and the parent waits for the pipe to end.
struct ClosedInForks {
  std::mutex mu;
  std::vector<int> fds;
  int handshake[2] = {-1, -1};
};

// Never destroyed: a fork may come while the process ends.
ClosedInForks& closed_in_forks() {
  static ClosedInForks* const list = new ClosedInForks();
  return *list;
}

void close_handshake(ClosedInForks& list) {
  for (int& fd : list.handshake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void before_fork() {
  ClosedInForks& list = closed_in_forks();
  list.mu.lock();
  // Without a pipe the parent returns at once, as before.
  if (!list.fds.empty() && ::pipe2(list.handshake, O_CLOEXEC) != 0) list.handshake[0] = list.handshake[1] = -1;
}

void in_parent() {
  ClosedInForks& list = closed_in_forks();
  if (list.handshake[1] >= 0) {
    ::close(std::exchange(list.handshake[1], -1));
    // Ends once the child has closed its copies (or is gone, or was never
    // made).
    char byte;
    while (::read(list.handshake[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  close_handshake(list);
  list.mu.unlock();
}

void in_forked_child() {
  ClosedInForks& list = closed_in_forks();
  generation.fetch_add(1, std::memory_order_relaxed);
  for (const int fd : list.fds) ::close(fd);
  list.fds.clear();
  close_handshake(list);
  list.mu.unlock();
}

void register_fork_handlers() {
  static const bool registered = [] {
    (void)closed_in_forks();
    return pthread_atfork(before_fork, in_parent, in_forked_child) == 0;
  }();
  (void)registered;
}

}  // namespace

uint64_t fork_generation() {
  register_fork_handlers();
  return generation.load(std::memory_order_relaxed);
}

ForksHeld::ForksHeld() {
  register_fork_handlers();
  closed_in_forks().mu.lock();
}

ForksHeld::~ForksHeld() { closed_in_forks().mu.unlock(); }

void close_in_forks(const ForksHeld&, int fd) { closed_in_forks().fds.push_back(fd); }

void close_here_and_in_forks(int fd) {
  ClosedInForks& list = closed_in_forks();
  const std::lock_guard<std::mutex> lock(list.mu);
  if (auto it = std::find(list.fds.begin(), list.fds.end(), fd); it != list.fds.end()) {
    *it = list.fds.back();
    list.fds.pop_back();
  }
  ::close(fd);
}

}  // namespace velkora::core
