#include "borrow.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace velkora::py {
namespace {

// The counters of the borrows this thread holds, one entry per borrow.
thread_local std::vector<const int32_t*> held_here;

// Waiting threads sleep on `freed`; the counters themselves are read and
// written under the GIL only.
std::mutex wait_mu;
std::condition_variable freed;
int waiting = 0;  // under the GIL

bool free_for(int32_t counter, Borrow kind) {
  return kind == Borrow::kShared ? counter != kExclusiveBorrow : counter == 0;
}

// Sleeps, with the GIL released, until a borrow changes or 50 ms pass;
// false with the exception set when a signal handler raised meanwhile.
bool wait_for_change() {
  ++waiting;
  std::unique_lock<std::mutex> lock(wait_mu);
  PyThreadState* state = PyEval_SaveThread();
  freed.wait_for(lock, std::chrono::milliseconds(50));
  lock.unlock();
  PyEval_RestoreThread(state);
  --waiting;
  return PyErr_CheckSignals() == 0;
}

}  // namespace

bool acquire_borrow(int32_t* counter, Borrow kind) {
  while (!free_for(*counter, kind)) {
    if (!held_here.empty()) {
      PyErr_SetString(PyExc_RuntimeError,
                      kind == Borrow::kShared ? "Already mutably borrowed" : "Already borrowed");
      return false;
    }
    if (!wait_for_change()) return false;
  }
  *counter = kind == Borrow::kShared ? *counter + 1 : kExclusiveBorrow;
  held_here.push_back(counter);
  return true;
}

void release_borrow(int32_t* counter, Borrow kind) {
  *counter = kind == Borrow::kShared ? *counter - 1 : 0;
  auto it = std::find(held_here.rbegin(), held_here.rend(), counter);
  if (it != held_here.rend()) held_here.erase(std::next(it).base());
  borrow_changed();
}

void borrow_changed() {
  if (waiting == 0) return;
  std::lock_guard<std::mutex> lock(wait_mu);
  freed.notify_all();
}

}  // namespace velkora::py
