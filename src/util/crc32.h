// CRC-32/ISO-HDLC (zlib's crc32): reflected polynomial 0xEDB88320, initial
// value and final XOR 0xFFFFFFFF. Streaming: crc32(b, crc32(a)) == crc32(a+b).
#ifndef VELKORA_UTIL_CRC32_H_
#define VELKORA_UTIL_CRC32_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velkora {

uint32_t crc32(std::string_view data, uint32_t prev = 0);

}  // namespace velkora

#endif  // VELKORA_UTIL_CRC32_H_
