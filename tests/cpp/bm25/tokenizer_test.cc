#include "bm25/tokenizer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkora::bm25 {
namespace {

using Tokens = std::vector<std::string>;

TEST(TokenizerTest, Texts) {
  struct Case {
    const char* text;
    Tokens tokens;
  };
  const Case cases[] = {
      {"", {}},
      {" \t,.;!? -- ", {}},
      {"a b c", {}},
      {"to be or", {}},
      {"Hello, WORLD!", {"hello", "world"}},
      {"x1y2", {"x1y2"}},
      {"2024-01-15", {"2024"}},
      {"foo_bar", {"foo", "bar"}},
      {"don't", {"don"}},
      {"abc ab abc", {"abc", "abc"}},  // duplicates stay
      {"ÉCOLE", {"école"}},
      {"é éa", {"éa"}},                 // length counts bytes: 2 dropped, 3 kept
      {"水 火山", {"水", "火山"}},      // one ideograph is 3 bytes
      {"ΟΔΟΣ ΟΔΟΣ.", {"οδος", "οδος"}},  // final sigma after a cased letter
      // Full mapping: 'İ' becomes 'i' and a combining dot, which is no word
      // character, so the 'i' is a run of its own.
      {"İstanbul", {"stanbul"}},
      {"x²y ⅻab", {"x²y", "ⅻab"}},      // No and Nl are word characters
      {"café—bar", {"café", "bar"}},    // an em dash splits
      {"abc\xff" "def", {"abc", "def"}},  // ill-formed bytes split, never join
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
  }
}

TEST(TokenizerTest, PositionsSkipDroppedRuns) {
  const auto tokens = tokenize_with_positions("a quick brown fox, ok? fox");
  ASSERT_EQ(tokens.size(), 4u);
  const char* expected[] = {"quick", "brown", "fox", "fox"};
  for (size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(tokens[i].token, expected[i]);
    EXPECT_EQ(tokens[i].position, i);
  }
}

TEST(TokenizerTest, VisitorSeesTheSameTokens) {
  const std::string text = "Zoë's Über-Straße, naïve café!";
  Tokens seen;
  for_each_token(text, [&](std::string_view t) { seen.emplace_back(t); });
  EXPECT_EQ(seen, tokenize(text));
  EXPECT_EQ(seen, (Tokens{"zoë", "über", "straße", "naïve", "café"}));
}

}  // namespace
}  // namespace velkora::bm25
