#include "util/crc32.h"

#include <isa-l/crc.h>

namespace velkora {

uint32_t crc32(std::string_view data, uint32_t prev) {
  return crc32_gzip_refl(prev, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace velkora
