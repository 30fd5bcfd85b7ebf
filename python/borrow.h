// The borrow counter of a handle: a call takes it shared (reads) or
// exclusive (writes, close) for its length.
//
// Every call holds the GIL, so two calls meet only where one runs Python
// code inside: a signal handler, or a finalizer the collector runs. A call
// from such code on the thread that holds the borrow re-enters the handle
// and is refused ("Already borrowed", "Already mutably borrowed"). A call
// from another thread waits, with the GIL released, until the borrow is
// free, as it waits for the GIL behind an ordinary call; only a thread
// that itself holds a borrow (of any handle) is refused instead, since its
// wait could close a cycle.
#ifndef VELKORA_PYTHON_BORROW_H_
#define VELKORA_PYTHON_BORROW_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace velkora::py {

// The counter: 0 free, n > 0 shared borrows, kExclusiveBorrow.
inline constexpr int32_t kExclusiveBorrow = -1;

enum class Borrow { kShared, kExclusive };

// Takes a borrow of `*counter`, waiting for another thread's as above;
// false with RuntimeError when refused, or with the exception a signal
// handler raised while waiting.
bool acquire_borrow(int32_t* counter, Borrow kind);
// Gives back a borrow taken by acquire_borrow.
void release_borrow(int32_t* counter, Borrow kind);
// Wakes the threads waiting for a borrow: `*counter` was set back by the
// thread that holds it.
void borrow_changed();

}  // namespace velkora::py

#endif  // VELKORA_PYTHON_BORROW_H_
