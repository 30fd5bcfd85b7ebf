// The text tokenizer of the full-text indexes: stored texts and query texts
// go through the same function, so a query token equals an indexed token
// exactly when the same characters produced it.
//
// The text is lower-cased (Unicode default full lower-casing) and cut into
// runs of word characters: ASCII letters and digits and, above U+007F,
// characters that are Alphabetic or of general category Nd, Nl or No. Every
// other character (also '_', '-', '\'') ends a run. A run becomes a token
// when its UTF-8 form is at least 3 bytes long; shorter runs are dropped and
// take no position.
#ifndef VELKORA_BM25_TOKENIZER_H_
#define VELKORA_BM25_TOKENIZER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

namespace velkora::bm25 {

// Shortest token, in bytes.
inline constexpr size_t kMinTokenBytes = 3;

struct PositionedToken {
  std::string token;
  size_t position;  // ordinal among the tokens of the same text, from 0
};

// The tokens of `text` in text order, duplicates included.
std::vector<std::string> tokenize(std::string_view text);

// The same tokens with their ordinals 0, 1, 2, ...
std::vector<PositionedToken> tokenize_with_positions(std::string_view text);

// Calls `fn` with each token of `text` in text order, without copying it out.
// The view is valid only during the call.
void for_each_token(std::string_view text, absl::FunctionRef<void(std::string_view)> fn);

}  // namespace velkora::bm25

#endif  // VELKORA_BM25_TOKENIZER_H_
