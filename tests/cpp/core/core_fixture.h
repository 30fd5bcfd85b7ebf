// Helpers shared by the database core tests.
#ifndef VELKORA_TESTS_CORE_FIXTURE_H_
#define VELKORA_TESTS_CORE_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "util/clock.h"

namespace velkora::core::testing {

// A fresh temporary directory, removed with the fixture.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            (std::string("velkora_") + info->test_suite_name() + "_" + info->name() + "_" +
             std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
