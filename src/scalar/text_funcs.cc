/*
 * Counts, trims and cuts UTF-8 text by character while working on byte offsets. The trimming
 * functions decode with ICU; counting and cutting only look for bytes that do not continue a
 * sequence. The view functions copy nothing, so their results live no longer than the text passed
 * in.
 */
#include "scalar/text_funcs.h"

#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velkora::scalar {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A start or length argument: the integer it holds, 1 for any other number.
uint64_t count_arg(const json::Value& v) {
  // Taken before the signed case, so a value above the signed 64-bit maximum is kept whole.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    return i >= 0 ? static_cast<uint64_t>(i) : 1;
  }
  return 1;
}

}  // namespace

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !is_continuation(c);
  return n;
}

std::string_view str_ltrim(std::string_view s) {
  // The ICU macros index with int32_t, so longer text comes back untrimmed.
  if (s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return s;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < n) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    // ICU reports an ill-formed sequence as a negative c. start moves only after this test, so the
    // character that stops the loop is kept.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  return s.substr(static_cast<size_t>(start));
}

std::string_view str_rtrim(std::string_view s) {
  if (s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return s;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t end = static_cast<int32_t>(s.size());
  while (end > 0) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(0, static_cast<size_t>(end));
}

std::string_view str_substring(std::string_view text, uint64_t start, uint64_t length) {
  // With "héllo", start 2 and length 3, one character is skipped, begin is 1 and i ends at 5: the
  // four bytes of "éll". Counting down avoids adding start and length, which could overflow.
  uint64_t skip = start == 0 ? 0 : start - 1;
  size_t i = 0;
  // Characters begin at the bytes that do not continue a sequence.
  auto advance = [&text, &i]() {
    ++i;
    while (i < text.size() && is_continuation(text[i])) ++i;
  };
  while (skip > 0 && i < text.size()) {
    advance();
    --skip;
  }
  const size_t begin = i;
  while (length > 0 && i < text.size()) {
    advance();
    --length;
  }
  return text.substr(begin, i - begin);
}

json::Value substring_call(const json::Value& text, const json::Value& start, const json::Value& length) {
  // count_arg answers 1 for anything it cannot use, so wrong kinds have to be turned away here.
  if (!text.is_string() || !json::is_number(start) || !json::is_number(length)) return json::Value(nullptr);
  return json::Value(
      std::string(str_substring(text.get_ref<const std::string&>(), count_arg(start), count_arg(length))));
}

}  // namespace velkora::scalar
