#include "util/crc32.h"

#include <zlib.h>

#include <limits>

namespace velkora {

uint32_t crc32(std::string_view data, uint32_t prev) {
  uLong crc = prev;
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  size_t len = data.size();
  while (len > 0) {
    const uInt chunk = len > std::numeric_limits<uInt>::max() ? std::numeric_limits<uInt>::max()
                                                               : static_cast<uInt>(len);
    crc = ::crc32(crc, p, chunk);
    p += chunk;
    len -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace velkora
