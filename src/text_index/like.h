// The LIKE and ILIKE predicates: what the two operators mean everywhere
// (query filters, the ILIKE comparison operator, graph filters, index
// candidate checks).
//
// Only '%' is a wildcard (any run of characters, also empty); '_' is an
// ordinary character. A pattern matches when its '%'-separated segments occur
// in the text in order without overlapping; the text is not anchored, so
// 'b' matches 'abc' and 'a%c' matches 'xxabyyczz'. White space around the
// pattern is ignored.
#ifndef VELKORA_TEXT_INDEX_LIKE_H_
#define VELKORA_TEXT_INDEX_LIKE_H_

#include <string_view>

namespace velkora::text_index {

// Case-sensitive: segments compared byte for byte.
bool like_matches(std::string_view text, std::string_view pattern);

// Case-insensitive: text and pattern are compared in their full Unicode
// lower-case forms.
bool ilike_matches(std::string_view text, std::string_view pattern);

// ilike_matches when `case_insensitive`, else like_matches.
inline bool like_or_ilike(std::string_view text, std::string_view pattern, bool case_insensitive) {
  return case_insensitive ? ilike_matches(text, pattern) : like_matches(text, pattern);
}

}  // namespace velkora::text_index

#endif  // VELKORA_TEXT_INDEX_LIKE_H_
