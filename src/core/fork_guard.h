// Telling a forked child from the process that opened a database, and
// keeping descriptors out of forked children.
#ifndef VELKORA_CORE_FORK_GUARD_H_
#define VELKORA_CORE_FORK_GUARD_H_

#include <cstdint>

namespace velkora::core {

// The fork generation of the calling process: 0 in a process that was not
// forked since the first call, one more in each child of a fork. The first
// call registers the pthread_atfork handlers.
uint64_t fork_generation();

// Holds off fork() in every thread while it lives (the fork handlers' first
// step waits for it), so that a descriptor made under it reaches no fork
// before close_in_forks has it. Lives only around the few calls that make
// such a descriptor. REQUIRES: no fork() from the thread that holds it.
class ForksHeld {
 public:
  ForksHeld();
  ~ForksHeld();
  ForksHeld(const ForksHeld&) = delete;
  ForksHeld& operator=(const ForksHeld&) = delete;
};

// Closes `fd` in every process forked from this one (by fork(), whoever
// calls it) from now on: a lock or a pipe end that another process waits
// to see go must not live on in a fork. Any number of descriptors. The
// owner lets go of it with close_here_and_in_forks; in a fork, whose
// handler closed it and where its number may name another file by then, the
// owner leaves it alone (see fork_generation).
void close_in_forks(const ForksHeld& held, int fd);

// Closes `fd`, registered with close_in_forks, here and so in every later
// fork: no fork made meanwhile keeps a copy.
void close_here_and_in_forks(int fd);

}  // namespace velkora::core

#endif  // VELKORA_CORE_FORK_GUARD_H_
