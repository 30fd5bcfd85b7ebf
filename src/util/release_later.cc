#include "util/release_later.h"

#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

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
  std::condition_variable idle;
  std::deque<Item> queue;
  bool started = false;
  bool busy = false;
};

Worker* worker = nullptr;

// What the calling thread's running call left to be freed.
thread_local std::vector<Item> kept;

void run(Worker* w) {
  std::unique_lock<std::mutex> lock(w->mu);
  for (;;) {
    w->wake.wait(lock, [w] { return !w->queue.empty(); });
    const Item item = w->queue.front();
    w->queue.pop_front();
    w->busy = true;
    lock.unlock();
    // The call that handed it over is returning: the allocator's locks,
    // which freeing takes, are left to it for that time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    item.release(item.held);
    // Millions of small blocks freed lie in the allocator's fast lists,
    // which the next large allocation or free of any thread would merge in
    // one go (a pause of hundreds of milliseconds, also in a call that is
    // being stopped): merged here, and the memory returned to the system.
    malloc_trim(0);
    lock.lock();
    w->busy = false;
    w->idle.notify_all();
  }
}

// At exit what is left is not freed, and what is being freed is finished
// first: the destructors must not run while the process tears down what
// they may use.
void stop_at_exit() {
  std::unique_lock<std::mutex> lock(worker->mu);
  worker->queue.clear();
  worker->idle.wait(lock, [] { return !worker->busy; });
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

void merge_freed() {
  // A request above the sizes of the per-thread cache and the fast lists:
  // glibc's malloc merges the fast lists of the thread's arena before it
  // serves one. Stored through a volatile so that the pair is not elided.
  constexpr size_t kAboveFastSizes = 4096;
  void* volatile block = std::malloc(kAboveFastSizes);
  std::free(block);
}

void queue_release(void* held, void (*release)(void*)) {
#if defined(__SANITIZE_ADDRESS__)
  // What is still queued at exit is left unfreed on purpose.
  __lsan_ignore_object(held);
#endif
  kept.push_back(Item{held, release});
  if (!in_scope()) hand_over_releases();
}

void hand_over_releases() {
  if (kept.empty()) return;
  Worker& w = the_worker();
  {
    std::lock_guard<std::mutex> lock(w.mu);
    if (!w.started) {
      try {
        std::thread(run, &w).detach();
        w.started = true;
        static const bool at_exit = std::atexit(stop_at_exit) == 0;
        (void)at_exit;
      } catch (const std::system_error&) {
      }
    }
    if (w.started) {
      w.queue.insert(w.queue.end(), kept.begin(), kept.end());
      kept.clear();
      w.wake.notify_one();
      return;
    }
  }
  // No worker: freed here.
  for (const Item& item : kept) item.release(item.held);
  kept.clear();
}

}  // namespace velkora::interrupt::detail
