/*
 * Gives the time in milliseconds from a replaceable clock, falling back to the system clock.
 */
#include "util/clock.h"

#include <chrono>
#include <utility>

namespace velkora {
namespace {
// Built on first use, so start-up code can call it.
std::function<int64_t()>& installed() {
  static std::function<int64_t()> clock;
  return clock;
}
}  // namespace

int64_t now_ms() {
  if (const auto& c = installed()) return c();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void set_clock_for_testing(std::function<int64_t()> clock) { installed() = std::move(clock); }

}  // namespace velkora
