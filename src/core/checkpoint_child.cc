#include "core/checkpoint_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/fork_guard.h"

namespace velkora::core {
namespace {

// waitid's id type for a pidfd (Linux 5.4), which older headers lack.
constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);

void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Writes one byte to `fd`, a pipe whose reader may be gone, without the
// SIGPIPE that would kill a program that keeps its default action.
void write_without_sigpipe(int fd, char byte) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n;
  do {
    n = ::write(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && !was_pending) {
    const timespec now{};
    while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The child: waits for the go, the word that its parent holds its handle,
// has the kernel kill it once `watch` has no writer left, runs `body` and
// reports through `report`. Nothing is ever written to `watch`: the kill
// armed on it comes with any event of the pipe.
[[noreturn]] void run_child(int go, int watch, int report, absl::FunctionRef<bool()> body) {
  char byte = 0;
  ssize_t got;
  do {
    got = ::read(go, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(2);
  ::close(go);
  // SIGKILL, unlike a death signal, is tied to no thread of the parent,
  // and neither masks nor handlers of this copy of the program hold it.
  if (::fcntl(watch, F_SETSIG, SIGKILL) != 0 || ::fcntl(watch, F_SETOWN, ::getpid()) != 0 ||
      ::fcntl(watch, F_SETFL, ::fcntl(watch, F_GETFL) | O_ASYNC) != 0) {
    ::_exit(2);
  }
  // The last writer may have gone before the signal was armed.
  pollfd ended{watch, POLLIN, 0};
  if (::poll(&ended, 1, 0) != 0) ::_exit(2);
  const bool written = body();
  if (written) {
    const char done = 'w';
    while (::write(report, &done, 1) < 0 && errno == EINTR) {
    }
  }
  ::_exit(written ? 0 : 1);
}

}  // namespace

Result<CheckpointChild> CheckpointChild::start(absl::FunctionRef<bool()> body) {
  // `alive` keeps the child alive, `go` carries the go (a byte written to
  // `alive` would set off the kill the child arms on it: the kernel may
  // report a write after the reader woke), `result` the report. The
  // writing ends of the first two are closed in every fork, the child's
  // included, from before any fork can copy them.
  int alive[2];
  int go[2];
  int result[2];
  {
    const ForksHeld held;
    if (::pipe2(alive, O_CLOEXEC) != 0) return Error::from_errno(errno);
    close_in_forks(held, alive[1]);
    if (::pipe2(go, O_CLOEXEC) != 0) go[0] = go[1] = -1;
    if (go[1] >= 0) close_in_forks(held, go[1]);
  }
  if (go[0] < 0 || ::pipe2(result, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(alive[0]);
    close_here_and_in_forks(alive[1]);
    if (go[0] >= 0) {
      ::close(go[0]);
      close_here_and_in_forks(go[1]);
    }
    return Error::from_errno(e);
  }
  const uint64_t generation = fork_generation();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result[0]);
    run_child(go[0], alive[0], result[1], body);
  }
  const int fork_errno = errno;
  ::close(alive[0]);
  ::close(go[0]);
  ::close(result[1]);
  if (pid < 0) {
    close_here_and_in_forks(alive[1]);
    close_here_and_in_forks(go[1]);
    ::close(result[0]);
    return Error::from_errno(fork_errno);
  }
  CheckpointChild child;
  child.alive_ = alive[1];
  child.result_ = result[0];
  child.pid_ = pid;
  child.fork_generation_ = generation;
  (void)::fcntl(child.result_, F_SETFL, O_NONBLOCK);
  // The child waits for the go below, so the pid still names it here.
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child.pidfd_ >= 0) (void)::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
  write_without_sigpipe(go[1], 'g');
  close_here_and_in_forks(go[1]);
  return child;
}

CheckpointChild::CheckpointChild(CheckpointChild&& other) noexcept
    : alive_(std::exchange(other.alive_, -1)),
      result_(std::exchange(other.result_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      pid_(other.pid_),
      fork_generation_(other.fork_generation_),
      state_(other.state_) {}

CheckpointChild& CheckpointChild::operator=(CheckpointChild&& other) noexcept {
  if (this != &other) {
    (void)end();
    release();
    alive_ = std::exchange(other.alive_, -1);
    result_ = std::exchange(other.result_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    pid_ = other.pid_;
    fork_generation_ = other.fork_generation_;
    state_ = other.state_;
  }
  return *this;
}

CheckpointChild::~CheckpointChild() {
  (void)end();
  release();
}

void CheckpointChild::release() {
  // A fork of the parent holds copies it does not own: they stay.
  if (fork_generation() != fork_generation_) {
    alive_ = result_ = pidfd_ = -1;
    return;
  }
  if (alive_ >= 0) close_here_and_in_forks(std::exchange(alive_, -1));
  close_fd(&result_);
  close_fd(&pidfd_);
}

CheckpointChild::State CheckpointChild::poll() {
  if (state_ != State::kRunning || result_ < 0 || fork_generation() != fork_generation_) return state_;
  char byte = 0;
  const ssize_t n = ::read(result_, &byte, 1);
  if (n == 1) {
    state_ = State::kWritten;
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    // Ended (every writing end closed) without reporting.
    state_ = State::kFailed;
  }
  return state_;
}

bool CheckpointChild::exited() const {
  if (result_ < 0 || fork_generation() != fork_generation_) return true;
  // The pidfd reads once it exited; without one, the report pipe hangs up
  // once its only writer, the child, is gone.
  pollfd ended{pidfd_ >= 0 ? pidfd_ : result_, static_cast<short>(pidfd_ >= 0 ? POLLIN : 0), 0};
  if (::poll(&ended, 1, 0) <= 0) return false;
  return pidfd_ >= 0 ? ended.revents != 0 : (ended.revents & (POLLHUP | POLLERR)) != 0;
}

CheckpointChild::State CheckpointChild::end() {
  if (result_ < 0 || fork_generation() != fork_generation_) return state_;
  (void)poll();
  // Killed by the kernel once the writing end goes, and through the pidfd
  // too (a process made without fork()'s handlers may hold a copy).
  if (alive_ >= 0) close_here_and_in_forks(std::exchange(alive_, -1));
  if (pidfd_ >= 0) (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  // Waits for its end: the pidfd reads once it exited; without one, the
  // report pipe ends.
  pollfd ended{pidfd_ >= 0 ? pidfd_ : result_, POLLIN, 0};
  for (;;) {
    if (::poll(&ended, 1, -1) < 0 && errno != EINTR) break;
    if (pidfd_ >= 0) {
      if (ended.revents != 0) break;
      continue;
    }
    char byte = 0;
    const ssize_t n = ::read(result_, &byte, 1);
    if (n == 1 && state_ == State::kRunning) state_ = State::kWritten;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  // What it wrote before it ended is in the pipe.
  (void)poll();
  if (state_ == State::kRunning) state_ = State::kFailed;
  if (pidfd_ >= 0) {
    siginfo_t info{};
    while (::waitid(kByPidfd, static_cast<id_t>(pidfd_), &info, WEXITED) < 0 && errno == EINTR) {
    }
  } else {
    // It ended, so its pid is ours until it is reaped; a program that reaps
    // its children, or ignores SIGCHLD, may have done so already.
    const timespec ms{0, 1000000};
    for (int i = 0; i < 1000 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::nanosleep(&ms, nullptr);
  }
  close_fd(&result_);
  close_fd(&pidfd_);
  return state_;
}

}  // namespace velkora::core
