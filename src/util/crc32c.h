// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value and
// final XOR 0xFFFFFFFF. Streaming: crc32c(b, crc32c(a)) == crc32c(a+b).
// Uses the SSE4.2 instruction when the processor has it (checked once per
// process), else a slicing-by-8 table.
#ifndef VELKORA_UTIL_CRC32C_H_
#define VELKORA_UTIL_CRC32C_H_

#include <cstdint>
#include <string_view>

namespace velkora {

uint32_t crc32c(std::string_view data, uint32_t prev = 0);

// The table form alone; for tests that compare the two.
uint32_t crc32c_portable(std::string_view data, uint32_t prev = 0);

}  // namespace velkora

#endif  // VELKORA_UTIL_CRC32C_H_
