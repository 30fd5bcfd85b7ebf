// Telling a forked child from the process that opened a database, and
// keeping descriptors out of forked children.
#ifndef VELKORA_CORE_FORK_GUARD_H_
#define VELKORA_CORE_FORK_GUARD_H_

#include <cstdint>

namespace velkora::core {

// The fork generation of the calling process: 0 in a process that was not
// forked since the first call, one more in each child of a fork. The first
// call registers the pthread_atfork child handler that bumps it.
uint64_t fork_generation();

// Closes `fd` in every process forked from this one (by fork(), whoever
// calls it) until forget_in_forks(fd): a pipe end whose closing a process
// waits for must not live on in a fork that outlives it. False when the
// fixed table of such descriptors is full (a fork then keeps a copy).
bool close_in_forks(int fd);
void forget_in_forks(int fd);

}  // namespace velkora::core

#endif  // VELKORA_CORE_FORK_GUARD_H_
