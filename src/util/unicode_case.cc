#include "util/unicode_case.h"

#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velkora {
namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool is_space_at(std::string_view s, int32_t i, int32_t* next) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  *next = i;
  return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

std::string utf8_to_lower(std::string_view s) {
  std::string out;
  if (is_ascii(s) || s.size() > INT32_MAX) {
    out.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) out[i] = ascii_lower(s[i]);
    return out;
  }
  out.reserve(s.size() + 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) {
    out.assign(s);
    for (char& c : out) c = ascii_lower(c);
  }
  return out;
}

std::string_view utf8_trim_space(std::string_view s) {
  if (s.size() > INT32_MAX) return s;
  // Leading.
  int32_t start = 0;
  while (start < static_cast<int32_t>(s.size())) {
    int32_t next;
    if (!is_space_at(s, start, &next)) break;
    start = next;
  }
  s.remove_prefix(static_cast<size_t>(start));
  // Trailing: step back one character at a time.
  int32_t end = static_cast<int32_t>(s.size());
  while (end > 0) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(0, static_cast<size_t>(end));
}

}  // namespace velkora
