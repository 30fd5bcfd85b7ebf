#include "core/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "core/fork_guard.h"
#include "storage/file_util.h"

namespace velkora::core {

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    fork_generation_ = other.fork_generation_;
  }
  return *this;
}

Result<DirLock> DirLock::open(const std::filesystem::path& path) {
  DirLock lock;
  lock.fork_generation_ = fork_generation();
  const ForksHeld held;
  VK_ASSIGN_OR_RETURN(storage::File f, storage::File::open_regular(path.string(), O_WRONLY | O_CREAT));
  lock.fd_ = f.release();
  close_in_forks(held, lock.fd_);
  return lock;
}

bool DirLock::try_lock() {
  int r;
  do {
    r = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

void DirLock::release() {
  if (fd_ < 0) return;
  if (fork_generation() == fork_generation_) close_here_and_in_forks(fd_);
  fd_ = -1;
}

}  // namespace velkora::core
