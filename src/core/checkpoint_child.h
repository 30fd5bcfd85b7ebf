// The child process a checkpoint is written in, known by two pipes rather
// than by its pid. It reports that it wrote its files through one; the
// kernel kills it when the last writing end of the other goes, which only
// the process that forked it holds (closed in every other fork, and at
// exec). So its end and its result do not depend on which thread forked
// it, on the program's SIGCHLD setting or on who reaps it, it dies with
// the process that forked it, and stopping it signals no process by a
// pid: a pidfd, where the kernel has them, names it for the kill and the
// reaping.
#ifndef VELKORA_CORE_CHECKPOINT_CHILD_H_
#define VELKORA_CORE_CHECKPOINT_CHILD_H_

#include <sys/types.h>

#include <cstdint>

#include "absl/functional/function_ref.h"
#include "util/status.h"

namespace velkora::core {

class CheckpointChild {
 public:
  enum class State { kRunning, kWritten, kFailed };

  // Forks a child that runs `body` once the parent holds its handle and
  // ends with what it returned (true: its files are written), never
  // returning itself.
  static Result<CheckpointChild> start(absl::FunctionRef<bool()> body);

  CheckpointChild(CheckpointChild&& other) noexcept;
  CheckpointChild& operator=(CheckpointChild&& other) noexcept;
  CheckpointChild(const CheckpointChild&) = delete;
  CheckpointChild& operator=(const CheckpointChild&) = delete;
  // Ends it as end() does; in a process forked from the one that started
  // it, leaves it and its descriptors alone.
  ~CheckpointChild();

  // Where it stands, without waiting: kWritten once it reported its files
  // written, kFailed once it ended without (failed, killed, gone).
  State poll();
  // Whether its process has exited (a child that reported may still be
  // unmapping its copy of the parent), without waiting.
  bool exited() const;
  // Ends it: killed unless it has ended, waited for, and reaped unless
  // someone else did. What it had reported by then.
  State end();

  pid_t pid() const { return pid_; }

 private:
  CheckpointChild() = default;
  void release();

  int alive_ = -1;   // the writing end whose closing kills the child
  int result_ = -1;  // the reading end it reports through
  int pidfd_ = -1;   // -1 where the kernel gives none
  pid_t pid_ = 0;
  uint64_t fork_generation_ = 0;
  State state_ = State::kRunning;
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_CHECKPOINT_CHILD_H_
