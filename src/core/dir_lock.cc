/*
 * Takes, keeps and gives up an exclusive flock on one file. take opens or creates it, locks it,
 * then confirms through names_file that the path still leads to the locked inode, or starts over.
 * remove_if_made repeats that comparison and needs the descriptor, so it works only before
 * release.
 */
#include "core/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fork_guard.h"
#include "storage/file_util.h"

namespace velkora::core {
namespace {

// Whether `path` names the file open as `fd`.
bool names_file(const std::filesystem::path& path, int fd) {
  struct stat held;
  struct stat named;
  // lstat does not follow a symbolic link, so a link put at the path counts as another file, as
  // does a failed stat.
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

bool lock_now(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

}  // namespace

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    fork_generation_ = other.fork_generation_;
    made_ = other.made_;
  }
  return *this;
}

Result<DirLock> DirLock::take(const std::filesystem::path& path) {
  // A file unlinked between our open and our lock is tried again; a few
  // rounds are plenty, as each needs another opening to be refused.
  for (int round = 0;; ++round) {
    DirLock lock;
    lock.fork_generation_ = fork_generation();
    {
      const ForksHeld held;
      // With O_EXCL, success proves that this call created the file, which O_CREAT alone would not
      // tell.
      Result<storage::File> made = storage::File::open_regular(path.string(), O_WRONLY | O_CREAT | O_EXCL);
      if (made.ok()) {
        lock.made_ = true;
      } else if (made.error().kind == ErrorKind::kAlreadyExists) {
        made = storage::File::open_regular(path.string(), O_WRONLY);
        if (!made.ok()) {
          if (made.error().kind == ErrorKind::kNotFound && round < 16) continue;
          return std::move(made).error();
        }
      } else {
        return std::move(made).error();
      }
      lock.fd_ = made->release();
      close_in_forks(held, lock.fd_);
    }
    if (!lock_now(lock.fd_)) return Error(ErrorKind::kWouldBlock, "database is locked by another process");
    if (names_file(path, lock.fd_) || round >= 16) return lock;
  }
}

void DirLock::remove_if_made(const std::filesystem::path& path) const {
  if (made_ && fd_ >= 0 && names_file(path, fd_)) (void)::unlink(path.c_str());
}

void DirLock::release() {
  if (fd_ < 0) return;
  // In a fork the number may already belong to another file, which closing it there would hit.
  if (fork_generation() == fork_generation_) close_here_and_in_forks(fd_);
  fd_ = -1;
}

}  // namespace velkora::core
