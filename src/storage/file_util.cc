/*
 * Wraps POSIX descriptors for the storage code. Opening goes through File::open, or through
 * File::open_regular where links and special files must be refused; create_fresh builds on the
 * latter. Writes share write_loop and syncs share run_sync, so the retry rules and the sync hook
 * each live in one place. write_atomic ties these together: a fresh temporary file is written,
 * synced, closed and renamed, and then its directory is synced. That order must stay, because the
 * name may point at the new bytes only once they are on disk.
 */
#include "storage/file_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace velkora::storage {

namespace {

// The hook is built on first use and returned by reference, so the setter and run_sync share one
// object. No lock guards it: set it while no other thread is syncing.
std::function<Status(int)>& sync_hook() {
  static std::function<Status(int)> hook;
  return hook;
}

Status run_sync(int fd, int (*fn)(int)) {
  if (auto& hook = sync_hook()) {
    Status st = hook(fd);
    if (!st.ok()) return st;
  }
  while (fn(fd) != 0) {
    if (errno != EINTR) return Error::from_errno(errno);
  }
  return {};
}

// The most one write call hands the kernel: a write of 2 MiB or more that
// grows a file can cost fifty times as much per byte as the same bytes in
// 1 MiB calls (the page cache takes them into huge folios).
constexpr size_t kWriteChunk = size_t{1} << 20;

// Writes data[*done..] at `*offset` + *done, or at the current position when
// `offset` is null, in calls of at most kWriteChunk bytes, retrying
// interrupted and short writes; `*done` counts the bytes written.
Status write_loop(int fd, std::string_view data, const uint64_t* offset, size_t* done) {
  while (*done < data.size()) {
    const char* p = data.data() + *done;
    // For 2.5 MiB the calls ask for 1, 1 and 0.5 MiB; a short write just moves the start of the
    // next one.
    const size_t n = std::min(data.size() - *done, kWriteChunk);
    ssize_t r = offset ? ::pwrite(fd, p, n, static_cast<off_t>(*offset + *done)) : ::write(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    // n is above zero here, so a zero result means no progress, and looping on it might never end.
    if (r == 0) return Error(ErrorKind::kWriteZero, "failed to write whole buffer");
    *done += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

void set_sync_hook_for_testing(std::function<Status(int fd)> hook) { sync_hook() = std::move(hook); }

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Result<File> File::open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno);
  return File(fd);
}

namespace {

// Shared by open_regular and regular_file_size, so both refuse a file with the same error.
Error not_regular(const std::string& path) {
  return Error::invalid_data(path + " is not a regular file");
}

Error symlink_refused(const std::string& path) {
  return Error::invalid_data(path + " is a symbolic link; database files are never opened through links");
}

}  // namespace

Result<File> File::open_regular(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // lstat may overwrite errno, so the error of open is saved first. The lookup only picks a
    // clearer message; nothing is opened on its word.
    const int err = errno;
    struct stat st;
    const bool found = ::lstat(path.c_str(), &st) == 0;
    if (found && S_ISLNK(st.st_mode)) return symlink_refused(path);
    // A FIFO without a reader (write-only) or a socket gives ENXIO, a
    // directory EISDIR.
    if ((err == ENXIO || err == EISDIR) && found && !S_ISREG(st.st_mode)) return not_regular(path);
    return Error::from_errno(err);
  }
  File f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return not_regular(path);
  // O_NONBLOCK was needed only so that opening a FIFO could not hang. It stays with the open file,
  // so it is cleared before the caller gets it.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return Error::from_errno(errno);
  return f;
}

Result<File> File::create_fresh(const std::string& path, int flags, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
  // O_EXCL makes the open fail if something else takes the name after the unlink.
  return open_regular(path, (flags & ~O_TRUNC) | O_CREAT | O_EXCL, mode);
}

Status File::close() {
  // Released first, so the destructor can't close the number again, even when close reports an
  // error. A File that holds nothing closes with success.
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Error::from_errno(errno);
  return {};
}

Result<size_t> File::pread(void* buf, size_t n, uint64_t offset) const {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    // End of file: the count so far is returned as a success, so callers that need n bytes must
    // compare.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

Status File::pwrite_all(std::string_view data, uint64_t offset) const {
  size_t done = 0;
  return write_loop(fd_, data, &offset, &done);
}

Status File::write_all(std::string_view data, size_t* written) const {
  size_t done = 0;
  Status st = write_loop(fd_, data, nullptr, &done);
  if (written) *written = done;
  return st;
}

Status File::sync() const { return run_sync(fd_, ::fsync); }
Status File::sync_data() const { return run_sync(fd_, ::fdatasync); }

Status File::truncate(uint64_t len) const {
  while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return Error::from_errno(errno);
  }
  return {};
}

Result<uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Error::from_errno(errno);
  return static_cast<uint64_t>(st.st_size);
}

Status rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::from_errno(errno);
  return {};
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status sync_dir(const std::string& dir) {
  VK_ASSIGN_OR_RETURN(File d, File::open(dir, O_RDONLY | O_DIRECTORY));
  return d.sync();
}

Result<uint64_t> regular_file_size(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::from_errno(errno);
  if (S_ISLNK(st.st_mode)) return symlink_refused(path);
  if (!S_ISREG(st.st_mode)) return not_regular(path);
  return static_cast<uint64_t>(st.st_size);
}

bool entry_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> read_whole_file(const std::string& path) {
  VK_ASSIGN_OR_RETURN(File file, File::open_regular(path, O_RDONLY));
  VK_ASSIGN_OR_RETURN(uint64_t size, file.size());
  std::string bytes(size, '\0');
  VK_ASSIGN_OR_RETURN(size_t got, file.pread(bytes.data(), bytes.size(), 0));
  // The file may have shrunk since its size was taken; the unread zeros are cut off.
  bytes.resize(got);
  return bytes;
}

Status write_atomic(const std::string& path, std::string_view bytes) {
  // A sibling lies in the same directory, so the rename can replace the target in one step.
  const std::string tmp = path + ".tmp";
  // The lambda gathers each early return into one status, so a single place removes the temporary
  // file.
  Status written = [&]() -> Status {
    VK_ASSIGN_OR_RETURN(File f, File::create_fresh(tmp, O_WRONLY, 0666));
    VK_RETURN_IF_ERROR(f.write_all(bytes));
    VK_RETURN_IF_ERROR(f.sync());
    VK_RETURN_IF_ERROR(f.close());
    return rename_file(tmp, path);
  }();
  if (!written.ok()) {
    // A full disk must not keep the partial copy.
    ::unlink(tmp.c_str());
    return written;
  }
  return sync_dir(parent_dir(path));
}

}  // namespace velkora::storage
