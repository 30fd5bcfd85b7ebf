// Trigrams of stored texts and of LIKE/ILIKE patterns, and their 32-bit
// keys: what the GIN and GiST indexes store and look up.
//
// A trigram is three characters (Unicode scalar values) of the lower-cased
// text. Stored texts are padded with one space at each end; pattern pieces
// are not, because a pattern matches anywhere inside a text (see like.h):
// every trigram a pattern yields occurs in the trigrams of every text that
// matches it case-insensitively.
#ifndef VELKORA_TEXT_INDEX_TRIGRAM_H_
#define VELKORA_TEXT_INDEX_TRIGRAM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::text_index {

// FNV-1a (32-bit) of the trigram's UTF-8 bytes.
uint32_t trigram_key(std::string_view trigram);

// The trigrams of a stored text, left to right, repeats kept: the windows of
// " " + lower(text) + " ". Empty for a text of fewer than 3 characters after
// lower-casing (such a text is not indexed).
std::vector<std::string> extract_trigrams(std::string_view text);

// The keys of extract_trigrams(text), in the same order, without building
// the trigram texts.
std::vector<uint32_t> trigram_keys(std::string_view text);

// The trigrams every text matching `pattern` contains: the pattern is
// trimmed of white space as the matcher trims it, leading and trailing '%'
// and '_' are dropped, the rest is split at '%', and each piece of at least
// 3 bytes yields the windows of its lower-cased characters. Not de-duplicated.
std::vector<std::string> extract_pattern_trigrams(std::string_view pattern);

// The distinct trigrams of `list`, in order of first occurrence.
std::vector<std::string> dedup_trigrams(const std::vector<std::string>& list);

// The distinct keys an index must hold for a text to match `pattern`, in
// pattern order; none when an index cannot narrow the search: the pattern
// yields no trigram (every text may match, short ones included), or, for a
// case-sensitive match, the pattern holds a character whose lower case
// depends on its neighbours (capital sigma), so the pattern's trigrams may
// differ from those of a text that contains it.
std::optional<std::vector<uint32_t>> pattern_index_keys(std::string_view pattern, bool case_insensitive);

}  // namespace velkora::text_index

#endif  // VELKORA_TEXT_INDEX_TRIGRAM_H_
