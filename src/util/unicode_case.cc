/*
 * Maps the case of UTF-8 text and trims its white space, leaving the Unicode data to ICU. Both
 * mapping entry points share one template, which scans for non-ASCII bytes first and calls ICU
 * only when it finds one. Trimming decodes one character at a time from each end and returns a
 * view into the caller's bytes, so that view lives no longer than they do. ICU's indexes are
 * 32-bit, so each path checks the size before narrowing it.
 */
#include "util/unicode_case.h"

#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velkora {
namespace {

// The full case mapping of `s`. ASCII text, and text too long for ICU's
// 32-bit lengths, maps its ASCII letters only, as does a failing ICU call.
template <bool kUpper>
std::string map_case(std::string_view s) {
  const auto ascii_map = [](char c) { return kUpper ? ascii_upper(c) : ascii_lower(c); };
  std::string out;
  if (is_ascii(s) || s.size() > INT32_MAX) {
    out.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) out[i] = ascii_map(s[i]);
    return out;
  }
  // Mapping can lengthen the text, so the reserve leaves some slack; the sink still grows the
  // string beyond it.
  out.reserve(s.size() + 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  if constexpr (kUpper) {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  }
  if (U_FAILURE(status)) {
    // The sink may already have appended part of a result, so the whole input replaces it before
    // the ASCII mapping.
    out.assign(s);
    for (char& c : out) c = ascii_map(c);
  }
  return out;
}

bool is_space_at(std::string_view s, int32_t i, int32_t* next) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  *next = i;
  // ICU gives a negative code point for ill-formed bytes, which ends the trim there.
  return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string utf8_to_lower(std::string_view s) { return map_case<false>(s); }

std::string utf8_to_upper(std::string_view s) { return map_case<true>(s); }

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
    // U8_PREV moves prev to the start of the character that ends at end; end follows only once
    // that character proves to be white space.
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(0, static_cast<size_t>(end));
}

}  // namespace velkora
