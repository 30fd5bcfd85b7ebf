// UTF-8 validation of stored text (the shared checker under the storage name).
#ifndef VELKORA_STORAGE_UTF8_H_
#define VELKORA_STORAGE_UTF8_H_

#include <string_view>

#include "util/utf8.h"

namespace velkora::storage {

// Whether `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence.
inline bool is_valid_utf8(std::string_view s) { return utf8_valid(s); }

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_UTF8_H_
