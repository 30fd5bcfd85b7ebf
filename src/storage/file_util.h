// Small POSIX file helpers: an owning file descriptor with positional reads
// and writes that retry interrupted calls, and atomic replacement of a file.
#ifndef VELKORA_STORAGE_FILE_UTIL_H_
#define VELKORA_STORAGE_FILE_UTIL_H_

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace velkora::storage {

// An open file descriptor, closed when the object is dropped. Move-only.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // open(2) with O_CLOEXEC added; `mode` applies when O_CREAT is given
  // (reduced by the umask). The error is the operating system's, as is.
  static Result<File> open(const std::string& path, int flags, mode_t mode = 0666);
  // open() for a file of a database directory: never through a symbolic
  // link (O_NOFOLLOW: a link, dangling or not, is refused and its target
  // neither created nor truncated), and only a regular file (checked on the
  // open descriptor; a FIFO is opened without blocking, then refused). The
  // refusals are invalid-data errors naming the path; other failures are the
  // operating system's, as is.
  static Result<File> open_regular(const std::string& path, int flags, mode_t mode = 0666);
  // open_regular() of a file that must not exist yet: a leftover of that
  // name (a file or a link, never what a link points to) is removed first,
  // then the file is created exclusively (O_CREAT | O_EXCL).
  static Result<File> create_fresh(const std::string& path, int flags, mode_t mode = 0666);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor now; the error of close(2), if any.
  Status close();

  // Reads up to n bytes at `offset`, repeating until n bytes are read or the
  // end of the file; returns the count read (less than n only at the end).
  Result<size_t> pread(void* buf, size_t n, uint64_t offset) const;
  // Writes all of `data` at `offset`. A write that accepts no byte fails with
  // a write-zero error.
  Status pwrite_all(std::string_view data, uint64_t offset) const;
  // Writes all of `data` at the current position. When `written` is given it
  // receives the count of bytes written, also on failure.
  Status write_all(std::string_view data, size_t* written = nullptr) const;

  Status sync() const;       // fsync: data and metadata
  Status sync_data() const;  // fdatasync
  Status truncate(uint64_t len) const;
  Result<uint64_t> size() const;

 private:
  int fd_ = -1;
};

Status rename_file(const std::string& from, const std::string& to);
// Syncs the directory itself, making renames and creations in it durable.
Status sync_dir(const std::string& dir);
// The directory part of a path ("." when it has none).
std::string parent_dir(const std::string& path);

// Replaces `path` atomically: writes `bytes` to the sibling path + ".tmp"
// (made with create_fresh, mode 0666 before the umask), fsyncs it, renames it
// over `path`, then syncs the directory so the rename survives a crash.
// Returns the first error; on failure the target keeps its old bytes and the
// temporary file is removed (unless the failure was the final sync).
Status write_atomic(const std::string& path, std::string_view bytes);

// The size of the file at `path`, looked at without following a link. A
// missing file is the operating system's not-found error; a link or a file
// that is not a regular one is refused as by File::open_regular.
Result<uint64_t> regular_file_size(const std::string& path);

// Whether `path` names an entry of its directory, looked at without
// following a link: a link counts, whatever it points to (or none).
bool entry_exists(const std::string& path);

// The whole file, as far as it can be read; opened with open_regular.
Result<std::string> read_whole_file(const std::string& path);

// Test seam: when set, called with the descriptor before every sync()/
// sync_data()/sync_dir(); a failing status is returned instead of syncing.
// Pass nullptr to clear.
void set_sync_hook_for_testing(std::function<Status(int fd)> hook);

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_FILE_UTIL_H_
