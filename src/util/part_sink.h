// Writing a large image in parts: bytes gather in a buffer that is handed
// to a sink once it passes about a MiB, so that the image is never held
// whole in memory.
#ifndef VELKORA_UTIL_PART_SINK_H_
#define VELKORA_UTIL_PART_SINK_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "util/status.h"

namespace velkora {

// Takes the next part of an image; a failure ends the writing.
using PartSink = absl::FunctionRef<Status(std::string_view part)>;

class PartBuffer {
 public:
  // REQUIRES: what `sink` refers to outlives the buffer.
  explicit PartBuffer(PartSink sink) : sink_(sink) {}
  PartBuffer(const PartBuffer&) = delete;
  PartBuffer& operator=(const PartBuffer&) = delete;

  // The bytes gathered: append to them.
  std::string* bytes() { return &buf_; }
  // Hands the bytes on once they pass the spill size.
  Status spill() { return buf_.size() < kSpillAt ? Status() : flush(); }
  // Hands every byte gathered on, then `large` as it is.
  Status pass(std::string_view large) {
    VK_RETURN_IF_ERROR(flush());
    return sink_(large);
  }
  // Hands every byte gathered on.
  Status flush() {
    if (buf_.empty()) return {};
    Status st = sink_(buf_);
    buf_.clear();
    return st;
  }

 private:
  static constexpr size_t kSpillAt = size_t{1} << 20;

  PartSink sink_;
  std::string buf_;
};

}  // namespace velkora

#endif  // VELKORA_UTIL_PART_SINK_H_
