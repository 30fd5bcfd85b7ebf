// The lock that keeps other processes out of a database directory: an
// exclusive flock on its db.lock, held by the process that took it and by
// nothing else. A flock belongs to the open file, which a fork shares and
// which lives until its last descriptor goes, so the descriptor is closed
// in every fork from before any fork can copy it (fork_guard.h), and at
// exec. Closing it, or the end of the process, frees the directory.
#ifndef VELKORA_CORE_DIR_LOCK_H_
#define VELKORA_CORE_DIR_LOCK_H_

#include <cstdint>
#include <filesystem>
#include <utility>

#include "util/status.h"

namespace velkora::core {

class DirLock {
 public:
  DirLock() = default;
  ~DirLock() { release(); }
  DirLock(DirLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), fork_generation_(other.fork_generation_) {}
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  // Opens the regular file `path` for writing, created when absent and
  // never truncated, without locking it; the system's error.
  static Result<DirLock> open(const std::filesystem::path& path);
  // Takes the exclusive lock without waiting: false while another open
  // file of it holds the lock (another process, or another opening).
  bool try_lock();
  // Lets go: in the process that opened it, closes the descriptor (here
  // and in every later fork); in a fork, whose handler closed it, forgets
  // the number.
  void release();

 private:
  int fd_ = -1;
  uint64_t fork_generation_ = 0;
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_DIR_LOCK_H_
