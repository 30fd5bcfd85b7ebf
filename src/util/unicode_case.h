// Full Unicode lower-casing of UTF-8 text (root locale).
#ifndef VELKORA_UTIL_UNICODE_CASE_H_
#define VELKORA_UTIL_UNICODE_CASE_H_

#include <string>
#include <string_view>

namespace velkora {

// The default full lower-case mapping of `s` (one character may become
// several). ASCII text takes a fast path; ill-formed input has its ASCII
// letters lower-cased only.
std::string utf8_to_lower(std::string_view s);

// `s` without leading and trailing characters of the Unicode White_Space
// property; ill-formed bytes are not white space.
std::string_view utf8_trim_space(std::string_view s);

}  // namespace velkora

#endif  // VELKORA_UTIL_UNICODE_CASE_H_
