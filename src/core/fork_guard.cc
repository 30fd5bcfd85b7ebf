#include "core/fork_guard.h"

#include <fcntl.h>
#include <poll.h>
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
// until it closes its copy, so each fork gets a pipe whose writing end the
// child closes last: the reading end ends once it has, and closing a
// descriptor here waits for every fork whose child has not yet got there
// (a few microseconds after the fork; fork() itself waits for none).
struct ClosedInForks {
  std::mutex mu;
  std::vector<int> fds;
  // The pipe of the fork under way.
  int handshake[2] = {-1, -1};
  // The reading ends of the pipes of forks whose child may hold copies.
  std::vector<int> starting;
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

// Whether the pipe whose reading end is `fd` has ended, waiting for it
// with `wait`.
bool pipe_ended(int fd, bool wait) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, wait ? -1 : 0);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

// Forgets the forks whose child has closed its copies; with `wait`, waits
// for all of them first.
void settle_starting(ClosedInForks& list, bool wait) {
  size_t kept = 0;
  for (const int fd : list.starting) {
    if (pipe_ended(fd, wait)) {
      ::close(fd);
    } else {
      list.starting[kept++] = fd;
    }
  }
  list.starting.resize(kept);
}

void before_fork() {
  ClosedInForks& list = closed_in_forks();
  list.mu.lock();
  // Without a pipe no wait is possible: the child's copies go as soon as
  // it runs.
  if (!list.fds.empty() && ::pipe2(list.handshake, O_CLOEXEC) != 0) list.handshake[0] = list.handshake[1] = -1;
}

void in_parent() {
  ClosedInForks& list = closed_in_forks();
  settle_starting(list, false);
  if (list.handshake[0] >= 0) {
    ::close(std::exchange(list.handshake[1], -1));
    list.starting.push_back(std::exchange(list.handshake[0], -1));
  }
  list.mu.unlock();
}

void in_forked_child() {
  ClosedInForks& list = closed_in_forks();
  generation.fetch_add(1, std::memory_order_relaxed);
  for (const int fd : list.fds) ::close(fd);
  list.fds.clear();
  for (const int fd : list.starting) ::close(fd);
  list.starting.clear();
  close_handshake(list);
  list.mu.unlock();
}

// Takes `fd` off the list and closes it. REQUIRES: list.mu held.
void forget_and_close(ClosedInForks& list, int fd) {
  if (auto it = std::find(list.fds.begin(), list.fds.end(), fd); it != list.fds.end()) {
    *it = list.fds.back();
    list.fds.pop_back();
  }
  ::close(fd);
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
  settle_starting(list, true);
  forget_and_close(list, fd);
}

void close_registered(int fd) {
  ClosedInForks& list = closed_in_forks();
  const std::lock_guard<std::mutex> lock(list.mu);
  forget_and_close(list, fd);
}

}  // namespace velkora::core
