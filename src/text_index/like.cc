#include "text_index/like.h"

#include <string>

#include "util/unicode_case.h"

namespace velkora::text_index {
namespace {

// The ordered segment search over an already trimmed pattern.
bool segments_match(std::string_view text, std::string_view pattern) {
  while (!pattern.empty() && pattern.front() == '%') pattern.remove_prefix(1);
  while (!pattern.empty() && pattern.back() == '%') pattern.remove_suffix(1);
  size_t pos = 0;
  while (!pattern.empty()) {
    const size_t cut = pattern.find('%');
    const std::string_view segment = pattern.substr(0, cut);
    pattern.remove_prefix(cut == std::string_view::npos ? pattern.size() : cut + 1);
    if (segment.empty()) continue;  // a run of '%' acts as one
    const size_t found = text.find(segment, pos);
    if (found == std::string_view::npos) return false;
    pos = found + segment.size();
  }
  return true;
}

}  // namespace

bool like_matches(std::string_view text, std::string_view pattern) {
  return segments_match(text, utf8_trim_space(pattern));
}

// A pattern ending in '%' with several segments is decided by the same
// ordered search as every other form.
bool ilike_matches(std::string_view text, std::string_view pattern) {
  const std::string lower_text = utf8_to_lower(text);
  const std::string lower_pattern = utf8_to_lower(pattern);
  return segments_match(lower_text, utf8_trim_space(lower_pattern));
}

}  // namespace velkora::text_index
