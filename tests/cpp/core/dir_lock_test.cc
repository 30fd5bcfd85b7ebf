#include "core/dir_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include "core/core_fixture.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(DirLock, MadeLockIsRemovedOnlyWhileItIsTheNamedFile) {
  TempDir tmp;
  const fs::path p = tmp.path() / "db.lock";
  Result<DirLock> a = take_dir_lock(p);
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_TRUE(a->made);
  // Held: another taker is told so, and finds the file there.
  Result<DirLock> busy = take_dir_lock(p);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind, ErrorKind::kWouldBlock);
  // An opener that opened the file before it went (and locks it after).
  Result<storage::File> stale = storage::File::open_regular(p.string(), O_WRONLY);
  ASSERT_TRUE(stale.ok());
  remove_made_lock(p, a->file);
  EXPECT_FALSE(fs::exists(p));
  a = Error::other("dropped");
  ASSERT_EQ(::flock(stale->fd(), LOCK_EX | LOCK_NB), 0);
  // The name is free: the next taker makes a file of its own and holds it,
  // though the stale opener holds the lock of the unlinked one.
  Result<DirLock> b = take_dir_lock(p);
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_TRUE(b->made);
  Result<DirLock> c = take_dir_lock(p);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, ErrorKind::kWouldBlock);
  // A lock of a file the name no longer gives never removes the name.
  remove_made_lock(p, *stale);
  EXPECT_TRUE(fs::exists(p));
  // A file that was there is taken, not made.
  b = Error::other("dropped");
  Result<DirLock> d = take_dir_lock(p);
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_FALSE(d->made);
}

}  // namespace
}  // namespace velkora::core
