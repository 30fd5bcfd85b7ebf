// The lock of a directory database: db.lock, held with flock(2) by the one
// process that has the directory open. An opening that is refused and made
// db.lock itself removes it again, so that a refused opening leaves the
// directory as it found it. It unlinks the file only while it holds the
// lock, and an opening that takes the lock of a file unlinked meanwhile
// (the name now another file's, or none) lets it go and takes the lock
// anew: two openings never both hold a lock.
#ifndef VELKORA_CORE_DIR_LOCK_H_
#define VELKORA_CORE_DIR_LOCK_H_

#include <filesystem>

#include "storage/file_util.h"
#include "util/status.h"

namespace velkora::core {

struct DirLock {
  storage::File file;
  bool made = false;  // db.lock was created by this opening
};

// Takes the lock of `path` (db.lock), creating the file when there is none.
// A lock another process holds is a would-block error ("database is locked
// by another process"); the error of opening the file otherwise.
Result<DirLock> take_dir_lock(const std::filesystem::path& path);

// Removes `path` when `lock` made it and it is still the locked file; the
// lock is held meanwhile, and goes when `lock` is dropped.
void remove_made_lock(const std::filesystem::path& path, const storage::File& lock);

}  // namespace velkora::core

#endif  // VELKORA_CORE_DIR_LOCK_H_
