// The thread that handles items in turn: every item handed over is handled,
// in order, also when more are handed over than may wait at once; a forked
// child meets the items still waiting, but not the one being handled.
#include "util/serial_worker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace velkora {
namespace {

void write_byte(int fd) {
  const char b = 1;
  ASSERT_EQ(::write(fd, &b, 1), 1);
}

void read_byte(int fd) {
  char b;
  ASSERT_EQ(::read(fd, &b, 1), 1);
}

// Items are handled once a byte comes through `gate`; the thread says
// through `started` that it took the next one. Each test takes its own
// instance (`N`), and so a worker of its own.
template <int N>
struct Gated {
  using Item = int;
  static constexpr size_t kMostWaiting = 3;
  static inline int gate[2] = {-1, -1};
  static inline int started[2] = {-1, -1};
  static inline std::vector<int> handled;
  static inline std::vector<int> met_in_child;
  static void handle(int item) {
    write_byte(started[1]);
    read_byte(gate[0]);
    handled.push_back(item);
  }
  static void in_child(int item) { met_in_child.push_back(item); }
  static void open_pipes() {
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(started), 0);
  }
};

TEST(SerialWorker, HandlesEveryItemInOrder) {
  using P = Gated<1>;
  P::open_pipes();
  const std::vector<int> items = {5, 1, 4, 2, 3, 9, 8, 7, 6, 0};
  // More than may wait at once: add waits for the thread meanwhile.
  for (size_t i = 0; i < items.size(); ++i) write_byte(P::gate[1]);
  ASSERT_TRUE(SerialWorker<P>::add(items));
  SerialWorker<P>::wait_for_all();
  EXPECT_EQ(P::handled, items);
  // Nothing waits: it returns at once.
  SerialWorker<P>::wait_for_all();
}

TEST(SerialWorker, ForkedChildMeetsTheItemsStillWaiting) {
  using P = Gated<2>;
  P::open_pipes();
  ASSERT_TRUE(SerialWorker<P>::add(std::vector<int>{1, 2, 3}));
  // The thread is handling 1; 2 and 3 wait.
  read_byte(P::started[0]);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's handler ran: what it met goes to the parent as bytes.
    for (const int item : P::met_in_child) {
      const char b = static_cast<char>(item);
      if (::write(report[1], &b, 1) != 1) ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::vector<int> met;
  char b;
  while (::read(report[0], &b, 1) == 1) met.push_back(b);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(met, (std::vector<int>{2, 3}));
  // The parent's thread goes on with all three.
  for (int i = 0; i < 3; ++i) write_byte(P::gate[1]);
  SerialWorker<P>::wait_for_all();
  EXPECT_EQ(P::handled, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(P::met_in_child.empty());
}

}  // namespace
}  // namespace velkora
