// Wall-clock time behind one replaceable function, so tests can pin it.
#ifndef VELKORA_UTIL_CLOCK_H_
#define VELKORA_UTIL_CLOCK_H_

#include <cstdint>
#include <functional>

namespace velkora {

// Milliseconds since the Unix epoch, from the installed clock.
int64_t now_ms();

// Installs a clock (tests); an empty function restores the system clock.
void set_clock_for_testing(std::function<int64_t()> clock);

}  // namespace velkora

#endif  // VELKORA_UTIL_CLOCK_H_
