/*
 * Maps a file's bytes for reading and, where WholeFile finds no map can be made, reads them into a
 * string, so its callers get a view either way.
 */
#include "storage/mmap_view.h"

#include <fcntl.h>
#include <sys/mman.h>

#include "storage/file_util.h"

namespace velkora::storage {

std::unique_ptr<MmapView> MmapView::try_new(int fd, size_t len) {
  if (len == 0) return nullptr;
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  ::madvise(p, len, MADV_NORMAL);
  return std::unique_ptr<MmapView>(new MmapView(static_cast<const uint8_t*>(p), len));
}

MmapView::~MmapView() { ::munmap(const_cast<uint8_t*>(data_), len_); }

Result<WholeFile> WholeFile::open(const std::string& path) {
  VK_ASSIGN_OR_RETURN(File file, File::open_regular(path, O_RDONLY));
  VK_ASSIGN_OR_RETURN(uint64_t size, file.size());
  WholeFile out;
  if (size <= SIZE_MAX) out.map_ = MmapView::try_new(file.fd(), static_cast<size_t>(size));
  // No map at size 0 is no failure: try_new declines empty lengths, and bytes() then views the
  // empty string.
  if (out.map_ == nullptr && size > 0) {
    out.read_.assign(size, '\0');
    VK_ASSIGN_OR_RETURN(size_t got, file.pread(out.read_.data(), out.read_.size(), 0));
    out.read_.resize(got);
  }
  return out;
}

}  // namespace velkora::storage
