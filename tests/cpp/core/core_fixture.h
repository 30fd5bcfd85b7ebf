// Helpers shared by the database core tests.
#ifndef VELKORA_TESTS_CORE_FIXTURE_H_
#define VELKORA_TESTS_CORE_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_db.h"
#include "test_files.h"
#include "util/clock.h"

namespace velkora::core::testing {

using velkora::testing::TempDir;

// Pins the clock for the life of the object.
class FixedClock {
 public:
  explicit FixedClock(int64_t ms) : ms_(ms) {
    set_clock_for_testing([this] { return ms_; });
  }
  ~FixedClock() { set_clock_for_testing(nullptr); }
  void set(int64_t ms) { ms_ = ms; }

 private:
  int64_t ms_;
};

}  // namespace velkora::core::testing

#endif  // VELKORA_TESTS_CORE_FIXTURE_H_
