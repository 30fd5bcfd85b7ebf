#include "util/release_later.h"

#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "util/serial_worker.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace velkora::interrupt::detail {
namespace {

struct Held {
  void* held;
  void (*release)(void*);
};

struct Releasing {
  using Item = Held;
  static constexpr size_t kMostWaiting = std::numeric_limits<size_t>::max();
  static void handle(const Item& item) {
    // The call that handed it over is returning: the allocator's locks,
    // which freeing takes, are left to it for that time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    item.release(item.held);
    // Millions of small blocks freed lie in the allocator's fast lists,
    // which the next large allocation or free of any thread would merge in
    // one go (a pause of hundreds of milliseconds, also in a call that is
    // being stopped): merged here, and the memory returned to the system.
    malloc_trim(0);
  }
  // A forked child leaves what the parent's list held unfreed.
  static void in_child(const Item&) {}
};

using Worker = SerialWorker<Releasing>;

// What the calling thread's running call left to be freed.
thread_local std::vector<Held> kept;

// At exit what is left is not freed, and what is being freed is finished
// first: the destructors must not run while the process tears down what
// they may use.
void stop_at_exit() { Worker::drop_waiting(); }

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
  kept.push_back(Held{held, release});
  if (!in_scope()) hand_over_releases();
}

void hand_over_releases() {
  if (kept.empty()) return;
  if (Worker::add(kept)) {
    static const bool at_exit = std::atexit(stop_at_exit) == 0;
    (void)at_exit;
  } else {
    // No worker: freed here.
    for (const Held& item : kept) item.release(item.held);
  }
  kept.clear();
}

}  // namespace velkora::interrupt::detail
