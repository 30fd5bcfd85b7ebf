// A thread of its own that handles items one at a time, in the order they
// were handed over, away from the threads that hand them over (see
// util/close_later.h and util/release_later.h). It starts with the first
// item and is never stopped; its state is never destroyed, as the thread
// may still run while the process ends.
//
// `Policy` gives:
//   Item               the items, held by value
//   kMostWaiting       how many may wait (the one being handled among
//                      them): beyond, add waits for the thread first
//   handle(item)       what the thread does with an item, without the lock;
//                      the item stays in the list until it is done
//   in_child(item)     what a forked child does with each item still
//                      waiting (not with the one being handled)
// A forked child has no thread: it starts one of its own when it needs one.
#ifndef VELKORA_UTIL_SERIAL_WORKER_H_
#define VELKORA_UTIL_SERIAL_WORKER_H_

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

namespace velkora {

template <class Policy>
class SerialWorker {
 public:
  using Item = typename Policy::Item;

  // Hands `items` over, in order, starting the thread when needed; false,
  // handing over none, when no thread can be started.
  static bool add(std::span<const Item> items) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    if (!s.started) {
      try {
        std::thread(run, &s).detach();
        s.started = true;
      } catch (const std::system_error&) {
        return false;
      }
    }
    for (const Item& item : items) {
      s.done.wait(lock, [&s] { return s.items.size() < Policy::kMostWaiting; });
      s.items.push_back(item);
      s.wake.notify_one();
    }
    return true;
  }

  // Returns once every item handed over is handled.
  static void wait_for_all() {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    s.done.wait(lock, [&s] { return s.items.empty(); });
  }

  // Drops the items waiting, then returns once the one being handled is.
  static void drop_waiting() {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    s.items.erase(s.items.begin() + (s.busy ? 1 : 0), s.items.end());
    s.done.wait(lock, [&s] { return !s.busy; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable wake;
    std::condition_variable done;
    std::deque<Item> items;
    bool busy = false;  // the front one is being handled
    bool started = false;
  };

  static void run(State* s) {
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
      s->wake.wait(lock, [s] { return !s->items.empty(); });
      const Item item = s->items.front();
      s->busy = true;
      lock.unlock();
      Policy::handle(item);
      lock.lock();
      s->items.pop_front();
      s->busy = false;
      s->done.notify_all();
    }
  }

  static void lock_for_fork() { state_->mu.lock(); }
  static void unlock_after_fork() { state_->mu.unlock(); }
  static void renew_in_child() {
    for (size_t i = state_->busy ? 1 : 0; i < state_->items.size(); ++i) Policy::in_child(state_->items[i]);
    state_ = new State();
  }

  static State& state() {
    static std::once_flag once;
    std::call_once(once, [] {
      state_ = new State();
      pthread_atfork(lock_for_fork, unlock_after_fork, renew_in_child);
    });
    return *state_;
  }

  inline static State* state_ = nullptr;
};

}  // namespace velkora

#endif  // VELKORA_UTIL_SERIAL_WORKER_H_
