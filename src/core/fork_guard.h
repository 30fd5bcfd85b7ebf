// Telling a forked child from the process that opened a database.
#ifndef VELKORA_CORE_FORK_GUARD_H_
#define VELKORA_CORE_FORK_GUARD_H_

#include <cstdint>

namespace velkora::core {

// The fork generation of the calling process: 0 in a process that was not
// forked since the first call, one more in each child of a fork. The first
// call registers the pthread_atfork child handler that bumps it.
uint64_t fork_generation();

}  // namespace velkora::core

#endif  // VELKORA_CORE_FORK_GUARD_H_
