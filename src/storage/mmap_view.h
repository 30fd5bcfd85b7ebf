// A read-only, private memory map of the first bytes of a file.
#ifndef VELKORA_STORAGE_MMAP_VIEW_H_
#define VELKORA_STORAGE_MMAP_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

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

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_MMAP_VIEW_H_
