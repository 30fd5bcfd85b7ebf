#include "util/close_later.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace velkora {
namespace {

// Descriptors waiting beyond which close_later waits.
constexpr size_t kMostWaiting = 64;

// Never destroyed: the thread may still run while the process ends.
struct Closer {
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable closed;
  std::deque<int> fds;
  // Whether the front one is being closed: it leaves the list once it is.
  bool closing = false;
  bool started = false;
};

Closer* closer = nullptr;

void close_in_turn(Closer* c) {
  std::unique_lock<std::mutex> lock(c->mu);
  for (;;) {
    c->wake.wait(lock, [c] { return !c->fds.empty(); });
    const int fd = c->fds.front();
    c->closing = true;
    lock.unlock();
    ::close(fd);
    lock.lock();
    c->fds.pop_front();
    c->closing = false;
    c->closed.notify_all();
  }
}

// A forked child has no closing thread: it closes its copies of what the
// list holds (but the one being closed, whose number may name another file
// by now), and starts a thread of its own when it needs one.
void lock_closer_for_fork() { closer->mu.lock(); }
void unlock_closer_after_fork() { closer->mu.unlock(); }
void renew_closer_in_child() {
  for (size_t i = closer->closing ? 1 : 0; i < closer->fds.size(); ++i) ::close(closer->fds[i]);
  closer = new Closer();
}

Closer& the_closer() {
  static std::once_flag once;
  std::call_once(once, [] {
    closer = new Closer();
    pthread_atfork(lock_closer_for_fork, unlock_closer_after_fork, renew_closer_in_child);
  });
  return *closer;
}

}  // namespace

void close_later(int fd) {
  if (fd < 0) return;
  Closer& c = the_closer();
  std::unique_lock<std::mutex> lock(c.mu);
  if (!c.started) {
    try {
      std::thread(close_in_turn, &c).detach();
      c.started = true;
    } catch (const std::system_error&) {
      lock.unlock();
      ::close(fd);
      return;
    }
  }
  c.closed.wait(lock, [&c] { return c.fds.size() < kMostWaiting; });
  c.fds.push_back(fd);
  c.wake.notify_one();
}

void wait_for_closes() {
  Closer& c = the_closer();
  std::unique_lock<std::mutex> lock(c.mu);
  c.closed.wait(lock, [&c] { return c.fds.empty(); });
}

}  // namespace velkora
