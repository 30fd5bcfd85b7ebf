// Descriptors closed on the closing thread: every one handed over is closed
// by the time wait_for_closes returns, also when far more are handed over
// than may wait at once.
#include "util/close_later.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velkora {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(CloseLater, ClosesEveryDescriptorHandedOver) {
  for (const int count : {1, 10, 500}) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
    for (const int fd : fds) close_later(fd);
    wait_for_closes();
    for (const int fd : fds) EXPECT_FALSE(is_open(fd)) << count;
  }
}

TEST(CloseLater, WaitsForNothingWhenNothingWasHandedOver) {
  wait_for_closes();
  close_later(-1);
  wait_for_closes();
}

}  // namespace
}  // namespace velkora
