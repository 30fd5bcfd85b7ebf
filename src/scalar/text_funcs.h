// Text functions of the scalar SQL functions: character counts, one-sided
// trimming and substrings, on UTF-8 text.
#ifndef VELKORA_SCALAR_TEXT_FUNCS_H_
#define VELKORA_SCALAR_TEXT_FUNCS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/json.h"

namespace velkora::scalar {

// The number of characters (Unicode scalar values) of well-formed UTF-8
// text: the bytes that do not continue a multi-byte sequence.
size_t char_count(std::string_view s);

// `s` without leading (ltrim) or trailing (rtrim) characters of the Unicode
// White_Space property; ill-formed bytes are not white space. The result
// views `s`.
std::string_view str_ltrim(std::string_view s);
std::string_view str_rtrim(std::string_view s);

// The characters of `text` from the 1-based `start` on (0 counts as 1), at
// most `length` of them; empty when `start` is past the end. Views `text`.
std::string_view str_substring(std::string_view text, uint64_t start, uint64_t length);

// SUBSTRING on JSON values: null unless `text` is a string and `start` and
// `length` are numbers. A start or length that is a number but not a
// non-negative JSON integer (a float, a negative integer) counts as 1. The
// SUBSTRING projection form ("start_length") is this call with its two
// integers.
json::Value substring_call(const json::Value& text, const json::Value& start, const json::Value& length);

}  // namespace velkora::scalar

#endif  // VELKORA_SCALAR_TEXT_FUNCS_H_
