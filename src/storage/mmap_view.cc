#include "storage/mmap_view.h"

#include <sys/mman.h>

namespace velkora::storage {

std::unique_ptr<MmapView> MmapView::try_new(int fd, size_t len) {
  if (len == 0) return nullptr;
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  ::madvise(p, len, MADV_NORMAL);
  return std::unique_ptr<MmapView>(new MmapView(static_cast<const uint8_t*>(p), len));
}

MmapView::~MmapView() { ::munmap(const_cast<uint8_t*>(data_), len_); }

}  // namespace velkora::storage
