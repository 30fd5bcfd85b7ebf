// UTF-8 checks and conversion.
#ifndef VELKORA_UTIL_UTF8_H_
#define VELKORA_UTIL_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkora {

// Whether `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool utf8_valid(std::string_view s);

// `s` with each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The length of the longest prefix of `s` of at most `max` bytes that does
// not end inside a multi-byte character.
size_t utf8_floor(std::string_view s, size_t max);

// Decodes the code point at the start of `s` (not empty) into `*cp` and
// returns its length in bytes; an ill-formed sequence gives *cp = -1 and the
// length of the bytes to skip.
size_t next_code_point(std::string_view s, int32_t* cp);

}  // namespace velkora

#endif  // VELKORA_UTIL_UTF8_H_
