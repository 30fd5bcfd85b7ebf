/*
 * Turns stored texts and search patterns into three-character windows and hashes each into a
 * 32-bit key. Both sides lower-case their input and share the same window walk and hash, which is
 * what makes their keys comparable. Texts are padded with spaces first, while patterns are trimmed
 * and cut at '%' instead. A change to one side's case folding, window rule or hash must be made to
 * the other, or searches would miss matching documents.
 */
#include "text_index/trigram.h"

#include "absl/container/flat_hash_set.h"
#include "util/unicode_case.h"
#include "util/utf8.h"

namespace velkora::text_index {
namespace {

constexpr uint32_t kFnvOffset = 0x811c9dc5u;
constexpr uint32_t kFnvPrime = 0x01000193u;

// The byte offset of every character start in `s`, then s.size(). An
// ill-formed sequence counts as one character.
std::vector<size_t> char_starts(std::string_view s) {
  std::vector<size_t> starts;
  starts.reserve(s.size() + 1);
  size_t i = 0;
  while (i < s.size()) {
    starts.push_back(i);
    int32_t cp;
    i += next_code_point(s.substr(i), &cp);
  }
  // The closing offset lets a window that ends at the last character find its end like any other.
  starts.push_back(s.size());
  return starts;
}

// Calls fn(window) for every window of three characters of `s`.
template <class Fn>
void for_each_window(std::string_view s, Fn&& fn) {
  const std::vector<size_t> starts = char_starts(s);
  const size_t chars = starts.size() - 1;
  // Written as i + 3 <= chars because chars - 3 would wrap around for short input. Four characters
  // "abcd" give the windows at 0 and 1.
  for (size_t i = 0; i + 3 <= chars; ++i) fn(s.substr(starts[i], starts[i + 3] - starts[i]));
}

// " " + lower(text) + " ", or empty when lower(text) has fewer than 3
// characters.
std::string padded_lower(std::string_view text) {
  std::string lower = utf8_to_lower(text);
  size_t chars = 0;
  // Counting stops at three characters, as only the minimum matters.
  for (size_t i = 0; i < lower.size() && chars < 3; ++chars) {
    int32_t cp;
    i += next_code_point(std::string_view(lower).substr(i), &cp);
  }
  // Tested before padding, since "ab" with its two spaces would otherwise yield two windows.
  if (chars < 3) return {};
  std::string out;
  out.reserve(lower.size() + 2);
  out.push_back(' ');
  out.append(lower);
  out.push_back(' ');
  return out;
}

// Calls fn(trigram) for every trigram of the pattern, in order.
template <class Fn>
void for_each_pattern_trigram(std::string_view pattern, Fn&& fn) {
  // For "%abcd%ef%" the trimmed rest is "abcd%ef": the first piece gives "abc" and "bcd", the
  // second is too short. No window spans a '%', because any text may stand there. A '_' inside a
  // piece stays an ordinary character.
  std::string_view p = utf8_trim_space(pattern);
  while (!p.empty() && (p.front() == '%' || p.front() == '_')) p.remove_prefix(1);
  while (!p.empty() && (p.back() == '%' || p.back() == '_')) p.remove_suffix(1);
  while (!p.empty()) {
    const size_t cut = p.find('%');
    const std::string_view piece = p.substr(0, cut);
    p.remove_prefix(cut == std::string_view::npos ? p.size() : cut + 1);
    // Counts bytes, not characters; a longer piece with fewer than three characters passes but
    // produces no window.
    if (piece.size() < 3) continue;
    const std::string lower = utf8_to_lower(piece);
    for_each_window(lower, fn);
  }
}

}  // namespace

// Two trigrams may share a key, which only adds candidates for the matcher to reject.
uint32_t trigram_key(std::string_view trigram) {
  uint32_t h = kFnvOffset;
  for (char c : trigram) {
    // The unsigned cast keeps bytes from 0x80 up from being sign-extended into the high bits.
    h ^= static_cast<uint8_t>(c);
    h *= kFnvPrime;
  }
  return h;
}

std::vector<std::string> extract_trigrams(std::string_view text) {
  std::vector<std::string> out;
  const std::string padded = padded_lower(text);
  if (padded.empty()) return out;
  for_each_window(padded, [&out](std::string_view w) { out.emplace_back(w); });
  return out;
}

std::vector<uint32_t> trigram_keys(std::string_view text) {
  std::vector<uint32_t> out;
  const std::string padded = padded_lower(text);
  if (padded.empty()) return out;
  // The byte count is an upper bound on the number of windows.
  out.reserve(padded.size());
  for_each_window(padded, [&out](std::string_view w) { out.push_back(trigram_key(w)); });
  return out;
}

std::vector<std::string> extract_pattern_trigrams(std::string_view pattern) {
  std::vector<std::string> out;
  for_each_pattern_trigram(pattern, [&out](std::string_view w) { out.emplace_back(w); });
  return out;
}

std::vector<std::string> dedup_trigrams(const std::vector<std::string>& list) {
  // The views point into the caller's list, not into the result, whose strings move when it grows.
  absl::flat_hash_set<std::string_view> seen;
  std::vector<std::string> out;
  for (const std::string& t : list) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

std::optional<std::vector<uint32_t>> pattern_index_keys(std::string_view pattern, bool case_insensitive) {
  // Capital sigma lower-cases to a final or a medial form depending on the
  // letters around it, which a pattern does not show.
  if (!case_insensitive && pattern.find("\xCE\xA3") != std::string_view::npos) return std::nullopt;
  std::vector<uint32_t> keys;
  absl::flat_hash_set<uint32_t> seen;
  for_each_pattern_trigram(pattern, [&](std::string_view w) {
    const uint32_t k = trigram_key(w);
    // Duplicates are dropped by key, so two trigrams that collide leave one entry.
    if (seen.insert(k).second) keys.push_back(k);
  });
  if (keys.empty()) return std::nullopt;
  return keys;
}

}  // namespace velkora::text_index
