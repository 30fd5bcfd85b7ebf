// SeaHash (64-bit) of a byte string. Node, collection and edge-type ids are
// SeaHash values stored in files: the constants are part of every format.
#ifndef VELKORA_UTIL_SEAHASH_H_
#define VELKORA_UTIL_SEAHASH_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velkora {

uint64_t seahash(const void* data, size_t len);
inline uint64_t seahash(std::string_view s) { return seahash(s.data(), s.size()); }

}  // namespace velkora

#endif  // VELKORA_UTIL_SEAHASH_H_
