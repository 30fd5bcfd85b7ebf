#include "util/release_later.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace velkora::interrupt::detail {
namespace {

struct Item {
  void* held;
  void (*release)(void*);
};

// Never destroyed: the worker may still run while the process ends.
struct Worker {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Item> queue;
  bool started = false;
};

Worker* worker = nullptr;

void run(Worker* w) {
  std::unique_lock<std::mutex> lock(w->mu);
  for (;;) {
    w->wake.wait(lock, [w] { return !w->queue.empty(); });
    const Item item = w->queue.front();
    w->queue.pop_front();
    lock.unlock();
    item.release(item.held);
    lock.lock();
  }
}

// A forked child has no worker: it starts one of its own when it needs
// one, and what the parent's queue held stays unfreed there.
void lock_for_fork() { worker->mu.lock(); }
void unlock_after_fork() { worker->mu.unlock(); }
void renew_in_child() { worker = new Worker(); }

Worker& the_worker() {
  static std::once_flag once;
  std::call_once(once, [] {
    worker = new Worker();
    pthread_atfork(lock_for_fork, unlock_after_fork, renew_in_child);
  });
  return *worker;
}

}  // namespace

void queue_release(void* held, void (*release)(void*)) {
  Worker& w = the_worker();
  {
    std::lock_guard<std::mutex> lock(w.mu);
    if (!w.started) {
      try {
        std::thread(run, &w).detach();
        w.started = true;
      } catch (const std::system_error&) {
      }
    }
    if (w.started) {
      w.queue.push_back(Item{held, release});
      w.wake.notify_one();
      return;
    }
  }
  release(held);
}

}  // namespace velkora::interrupt::detail
