#include "util/close_later.h"

#include <unistd.h>

#include <cstddef>
#include <span>

#include "util/serial_worker.h"

namespace velkora {
namespace {

struct Closing {
  using Item = int;
  // Descriptors waiting beyond which close_later waits.
  static constexpr size_t kMostWaiting = 64;
  static void handle(int fd) { ::close(fd); }
  // A forked child closes its copies of those not closed yet (but of the
  // one being closed, whose number may name another file by now).
  static void in_child(int fd) { ::close(fd); }
};

using Closer = SerialWorker<Closing>;

}  // namespace

void close_later(int fd) {
  if (fd < 0) return;
  if (!Closer::add(std::span<const int>(&fd, 1))) ::close(fd);
}

void wait_for_closes() { Closer::wait_for_all(); }

}  // namespace velkora
