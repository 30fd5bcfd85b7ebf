#include "core/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velkora::core {
namespace {

// Whether `path` names the file open as `f`.
bool names_file(const std::filesystem::path& path, const storage::File& f) {
  struct stat held;
  struct stat named;
  return ::fstat(f.fd(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

Result<DirLock> take_dir_lock(const std::filesystem::path& path) {
  // A file unlinked between our open and our lock is tried again; a few
  // rounds are plenty, as each needs another opening to be refused.
  for (int round = 0;; ++round) {
    DirLock lock;
    Result<storage::File> made = storage::File::open_regular(path.string(), O_WRONLY | O_CREAT | O_EXCL);
    if (made.ok()) {
      lock.file = std::move(made).value();
      lock.made = true;
    } else if (made.error().kind == ErrorKind::kAlreadyExists) {
      Result<storage::File> found = storage::File::open_regular(path.string(), O_WRONLY);
      if (!found.ok()) {
        if (found.error().kind == ErrorKind::kNotFound && round < 16) continue;
        return std::move(found).error();
      }
      lock.file = std::move(found).value();
    } else {
      return std::move(made).error();
    }
    if (::flock(lock.file.fd(), LOCK_EX | LOCK_NB) != 0) {
      return Error(ErrorKind::kWouldBlock, "database is locked by another process");
    }
    if (names_file(path, lock.file) || round >= 16) return lock;
  }
}

void remove_made_lock(const std::filesystem::path& path, const storage::File& lock) {
  if (lock.is_open() && names_file(path, lock)) (void)::unlink(path.c_str());
}

}  // namespace velkora::core
