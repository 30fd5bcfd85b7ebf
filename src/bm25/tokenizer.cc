/*
 * Lower-cases a text, cuts it into word runs and passes each long enough run to a callback.
 * scan_runs finds byte ranges, which for_each_token turns into views. Both vector-returning
 * functions collect from for_each_token, so their tokens agree.
 */
#include "bm25/tokenizer.h"

#include <cstdint>

#include <unicode/uchar.h>

#include "util/unicode_case.h"
#include "util/utf8.h"

namespace velkora::bm25 {
namespace {

bool is_ascii_word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

bool is_word_code_point(int32_t cp) {
  if (cp < 0) return false;  // ill-formed bytes end a run
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  // Digits and numbers such as '²' are not Alphabetic, so the category decides.
  const int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Calls `emit(begin, end)` for each run of word characters of the lower-cased
// `text` that is long enough to be a token.
template <typename Emit>
void scan_runs(std::string_view lower, Emit&& emit) {
  size_t run_start = 0;
  size_t i = 0;
  const auto end_run = [&](size_t at) {
    // Length is in bytes: in "ab-cde", "ab" is 2 and dropped, "cde" is 6 - 3 = 3 and emitted.
    if (at - run_start >= kMinTokenBytes) emit(run_start, at);
  };
  while (i < lower.size()) {
    const auto c = static_cast<unsigned char>(lower[i]);
    if (c < 0x80) {
      if (!is_ascii_word(c)) {
        end_run(i);
        run_start = i + 1;
      }
      ++i;
      continue;
    }
    int32_t cp;
    const size_t len = next_code_point(lower.substr(i), &cp);
    if (!is_word_code_point(cp)) {
      end_run(i);
      run_start = i + len;
    }
    i += len;
  }
  // A run that reaches the end of the text has no separator to close it.
  end_run(lower.size());
}

}  // namespace

void for_each_token(std::string_view text, absl::FunctionRef<void(std::string_view)> fn) {
  // The views point into this local string, so `fn` must copy what it keeps.
  const std::string lower = utf8_to_lower(text);
  const std::string_view view(lower);
  scan_runs(view, [&](size_t begin, size_t end) { fn(view.substr(begin, end - begin)); });
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  for_each_token(text, [&](std::string_view token) { out.emplace_back(token); });
  return out;
}

std::vector<PositionedToken> tokenize_with_positions(std::string_view text) {
  std::vector<PositionedToken> out;
  for_each_token(text, [&](std::string_view token) {
    // Taken before the push, so the first token gets 0.
    const size_t position = out.size();
    out.push_back(PositionedToken{std::string(token), position});
  });
  return out;
}

}  // namespace velkora::bm25
