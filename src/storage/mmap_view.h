// A read-only, private memory map of the first bytes of a file.
#ifndef VELKORA_STORAGE_MMAP_VIEW_H_
#define VELKORA_STORAGE_MMAP_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/status.h"

namespace velkora::storage {

class MmapView {
 public:
  // Maps the first `len` bytes of the open file `fd`; none when `len` is 0
  // or the mapping fails. The file may be closed afterwards.
  static std::unique_ptr<MmapView> try_new(int fd, size_t len);

  ~MmapView();
  MmapView(const MmapView&) = delete;
  MmapView& operator=(const MmapView&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return len_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), len_}; }
  // Whether the bytes [off, off+len) lie inside the map.
  bool contains(uint64_t off, uint64_t len) const { return off <= len_ && len <= len_ - off; }

 private:
  MmapView(const uint8_t* data, size_t len) : data_(data), len_(len) {}
  const uint8_t* data_;
  size_t len_;
};

// The whole of a regular file, mapped (read into memory when it cannot be
// mapped): for files read once at opening, whose bytes are then neither
// copied nor zeroed first.
class WholeFile {
 public:
  // Refuses a link or a file that is not regular, as read_whole_file does.
  static Result<WholeFile> open(const std::string& path);
  std::string_view bytes() const { return map_ ? map_->view() : std::string_view(read_); }

 private:
  std::unique_ptr<MmapView> map_;
  std::string read_;
};

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_MMAP_VIEW_H_
