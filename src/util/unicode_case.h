// Full Unicode case mapping of UTF-8 text (root locale), and ASCII helpers.
#ifndef VELKORA_UTIL_UNICODE_CASE_H_
#define VELKORA_UTIL_UNICODE_CASE_H_

#include <string>
#include <string_view>

namespace velkora {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// `s` with its ASCII letters upper-cased; other bytes unchanged.
inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Whether every byte of `s` is below 0x80.
bool is_ascii(std::string_view s);

// The default full lower-case mapping of `s` (one character may become
// several). ASCII text takes a fast path; ill-formed bytes are kept as they
// are.
std::string utf8_to_lower(std::string_view s);

// The default full upper-case mapping of `s` ("straße" gives "STRASSE"), in
// the same way.
std::string utf8_to_upper(std::string_view s);

// `s` without leading and trailing characters of the Unicode White_Space
// property; ill-formed bytes are not white space.
std::string_view utf8_trim_space(std::string_view s);

}  // namespace velkora

#endif  // VELKORA_UTIL_UNICODE_CASE_H_
