// The lock on a directory's db.lock: refused to a second opening while
// held, free again once released, and held by no fork however many locks
// the process holds; a fork lets go of its copy without closing a number
// that names another file there. A taker removes only a file it made and
// still holds under its name.
#include "core/dir_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "storage/file_util.h"
#include "test_files.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;
using velkora::testing::TempDir;

DirLock locked(const fs::path& path) {
  Result<DirLock> lock = DirLock::take(path);
  EXPECT_TRUE(lock.ok());
  return std::move(lock).value();
}

bool lockable(const fs::path& path) {
  return DirLock::take(path).ok();
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A fork that runs `child`, then waits until `*release` is closed here and
// exits with what `child` returned.
pid_t fork_waiting(const std::function<int()>& child, int* release) {
  int wait[2];
  EXPECT_EQ(::pipe2(wait, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(wait[1]);
    const int code = child();
    char byte;
    while (::read(wait[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(code);
  }
  ::close(wait[0]);
  *release = wait[1];
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DirLock, RefusedWhileHeldAndFreeOnceReleased) {
  TempDir tmp;
  const fs::path path = tmp.path() / "db.lock";
  DirLock lock = locked(path);
  EXPECT_FALSE(lockable(path));
  DirLock moved = std::move(lock);
  lock.release();
  EXPECT_FALSE(lockable(path));
  moved.release();
  EXPECT_TRUE(lockable(path));
}

TEST(DirLock, NoForkHoldsAnyOfManyLocks) {
  TempDir tmp;
  auto path = [&](int i) { return tmp.path() / ("db" + std::to_string(i) + ".lock"); };
  // More than a table of a few dozen would hold.
  std::vector<DirLock> locks;
  for (int i = 0; i < 100; ++i) locks.push_back(locked(path(i)));
  int release = -1;
  const pid_t pid = fork_waiting([] { return 0; }, &release);
  for (DirLock& lock : locks) lock.release();
  // The fork lives on meanwhile.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(lockable(path(i))) << i;
  ::close(release);
  EXPECT_EQ(exit_code(pid), 0);
}

TEST(DirLock, AForkLetsGoOfItsCopyWithoutClosingAnotherFile) {
  TempDir tmp;
  // The lowest free number, which the lock then takes.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  DirLock lock = locked(tmp.path() / "db.lock");
  int release = -1;
  const pid_t pid = fork_waiting(
      [&] {
        // The fork closed its copy: a file opened now takes the number.
        const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (other != probe) return 2;
        lock.release();
        return is_open(other) ? 0 : 1;
      },
      &release);
  ::close(release);
  EXPECT_EQ(exit_code(pid), 0);
  EXPECT_FALSE(lockable(tmp.path() / "db.lock"));
}

TEST(DirLock, MadeLockIsRemovedOnlyWhileItIsTheNamedFile) {
  TempDir tmp;
  const fs::path p = tmp.path() / "db.lock";
  Result<DirLock> a = DirLock::take(p);
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_TRUE(a->made());
  // Held: another taker is told so, and finds the file there.
  Result<DirLock> busy = DirLock::take(p);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind, ErrorKind::kWouldBlock);
  // An opener that opened the file before it went (and locks it after).
  Result<storage::File> stale = storage::File::open_regular(p.string(), O_WRONLY);
  ASSERT_TRUE(stale.ok());
  a->remove_if_made(p);
  EXPECT_FALSE(fs::exists(p));
  a = Error::other("dropped");
  ASSERT_EQ(::flock(stale->fd(), LOCK_EX | LOCK_NB), 0);
  // The name is free: the next taker makes a file of its own and holds it,
  // though the stale opener holds the lock of the unlinked one.
  Result<DirLock> b = DirLock::take(p);
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_TRUE(b->made());
  Result<DirLock> c = DirLock::take(p);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, ErrorKind::kWouldBlock);
  // A file that was there is taken, not made.
  b = Error::other("dropped");
  Result<DirLock> d = DirLock::take(p);
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_FALSE(d->made());
  d->remove_if_made(p);
  EXPECT_TRUE(fs::exists(p));
}

}  // namespace
}  // namespace velkora::core
