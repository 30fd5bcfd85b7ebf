// The lock that keeps other processes out of a database directory: an
// exclusive flock on its db.lock, held by the process that took it and by
// nothing else. A flock belongs to the open file, which a fork shares and
// which lives until its last descriptor goes, so the descriptor is closed
// in every fork from before any fork can copy it (fork_guard.h), and at
// exec. Closing it, or the end of the process, frees the directory.
//
// An opening that is refused and made db.lock itself removes it again
// (remove_if_made), so that a refused opening leaves the directory as it
// found it. It unlinks the file only while it holds the lock, and a taker
// that locks a file unlinked meanwhile (the name now another file's, or
// none) lets it go and takes the lock anew: two takers never both hold it.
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
      : fd_(std::exchange(other.fd_, -1)), fork_generation_(other.fork_generation_), made_(other.made_) {}
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  // Opens the regular file `path`, creating it when absent (never
  // truncating it), and takes the exclusive lock without waiting. A lock
  // another open file of it holds is a would-block error ("database is
  // locked by another process"); the system's error of opening otherwise.
  static Result<DirLock> take(const std::filesystem::path& path);

  // Whether this taker created the file.
  bool made() const { return made_; }
  // Removes `path` when this taker made it and it still names the locked
  // file; the lock stays held until release.
  void remove_if_made(const std::filesystem::path& path) const;
  // Lets go: in the process that took it, closes the descriptor (here and
  // in every later fork); in a fork, whose handler closed it, forgets the
  // number.
  void release();

 private:
  int fd_ = -1;
  uint64_t fork_generation_ = 0;
  bool made_ = false;
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_DIR_LOCK_H_
