/*
 * Checks how texts and patterns are cut into trigrams and hashed into index keys. A text is
 * lower-cased and padded with a space at both ends, while a pattern is split at '%' and its pieces
 * are left unpadded. The rule behind this is that a text that matches must hold every key its
 * pattern asks for, since an index skips documents that lack one. The last test checks that rule
 * against the matcher itself.
 */
#include "text_index/trigram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "text_index/like.h"

namespace velkora::text_index {
namespace {

using Trigrams = std::vector<std::string>;

TEST(TrigramTest, StoredTextsArePaddedLowerCasedWindows) {
  struct Case {
    std::string text;
    Trigrams want;
  };
  const std::vector<Case> cases = {
      {"Abc", {" ab", "abc", "bc "}},
      {"ab", {}},
      {"", {}},
      {"aaaa", {" aa", "aaa", "aaa", "aa "}},
      {"a b", {" a ", "a b", " b "}},
      // Two characters whose lower case has three: counted after lower-casing.
      {"\xC4\xB0" "a", {" i\xCC\x87", "i\xCC\x87" "a", "\xCC\x87" "a "}},
      {"\xC3\x89t\xC3\xA9", {" \xC3\xA9t", "\xC3\xA9t\xC3\xA9", "t\xC3\xA9 "}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_trigrams(c.text), c.want) << c.text;

  const Trigrams hello = extract_trigrams("hello world");
  // With its two padding spaces the text has 13 characters, hence 11 windows; the inner space is
  // an ordinary character, not a break between words.
  EXPECT_EQ(hello.size(), 11u);
  EXPECT_NE(std::find(hello.begin(), hello.end(), "o w"), hello.end());
  EXPECT_NE(std::find(hello.begin(), hello.end(), " wo"), hello.end());
  EXPECT_EQ(dedup_trigrams(extract_trigrams("aaaa")), (Trigrams{" aa", "aaa", "aa "}));
}

// "abc" must also find "xabcx", which has no " ab", so padding a piece would lose matches. Pieces
// count separately: in "ab%cdef" the two characters of "ab" yield nothing, and no window spans the
// '%'.
TEST(TrigramTest, PatternPiecesAreNotPaddedAsIfAnchored) {
  struct Case {
    std::string pattern;
    Trigrams want;
  };
  const std::vector<Case> cases = {
      {"abc", {"abc"}},
      {"%abc%", {"abc"}},
      {"%%abc%%", {"abc"}},
      {"ab%cdef", {"cde", "def"}},
      {"_abc_", {"abc"}},
      {"a_bc", {"a_b", "_bc"}},
      {"  abc ", {"abc"}},  // trimmed like the matcher trims
      {"% abc%", {" ab", "abc"}},
      {"\xC3\xA9" "a%bcd", {"bcd"}},  // 3 bytes, 2 characters: nothing
      {"ABCD%xYz", {"abc", "bcd", "xyz"}},
      {"%a%", {}},
      {"%", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_pattern_trigrams(c.pattern), c.want) << c.pattern;
}

TEST(TrigramTest, KeysAreFnv1aAndMatchTheSignatureBits) {
  EXPECT_EQ(trigram_key(""), 0x811c9dc5u);
  EXPECT_EQ(trigram_key("a"), 0xe40c292cu);
  // The remainders are signature bit numbers; gist_test.cc expects the same 72, 11 and 86 for
  // "abc", so a change to the hash or to the width breaks both tests.
  EXPECT_EQ(trigram_key(" ab") % 96, 72u);
  EXPECT_EQ(trigram_key("abc") % 96, 11u);
  EXPECT_EQ(trigram_key("bc ") % 96, 86u);
  std::vector<uint32_t> keys;
  for (const std::string& t : extract_trigrams("Abc")) keys.push_back(trigram_key(t));
  EXPECT_EQ(trigram_keys("Abc"), keys);
}

TEST(TrigramTest, IndexKeysAreRefusedWhereAnIndexCouldMissAMatch) {
  // An empty result means that the index cannot narrow the search, not that nothing matches.
  EXPECT_FALSE(pattern_index_keys("%ab%", true));
  EXPECT_FALSE(pattern_index_keys("a", false));
  // Lower-cased alone the sigma is final; inside a longer word it is not.
  EXPECT_FALSE(pattern_index_keys("%\xCE\x92\xCE\x91\xCE\xA3%", false));
  // The case-sensitive form is refused because a longer word can contain these capitals yet
  // lower-case to a different sigma, and so lack the key.
  EXPECT_TRUE(pattern_index_keys("%\xCE\x92\xCE\x91\xCE\xA3%", true));
  auto keys = pattern_index_keys("abcab%abc", true);
  ASSERT_TRUE(keys);
  // The second "abc" adds no key, and the keys keep the order of first appearance.
  EXPECT_EQ(*keys, (std::vector<uint32_t>{trigram_key("abc"), trigram_key("bca"), trigram_key("cab")}));
}

// Every text that matches a pattern holds every key the pattern asks an
// index for, over random texts and patterns with mixed case, non-ASCII
// letters, spaces, '_' and '%'.
TEST(TrigramTest, MatchingTextsHoldEveryPatternKey) {
  const std::vector<std::string> alphabet = {"a", "b", "A", "B", " ", "_", "\xC3\x89", "\xC3\xA9",
                                             "\xC3\x9F", "\xCE\xA3", "\xCF\x83", "\xC4\xB0", "i"};
  // A fixed seed with plain remainders repeats the same cases on each run; adding a draw or an
  // alphabet entry changes the cases that follow.
  std::mt19937 rng(2026);
  auto random_chars = [&](size_t max_len, bool with_percent) {
    std::vector<std::string> chars;
    const size_t n = rng() % (max_len + 1);
    for (size_t i = 0; i < n; ++i) {
      chars.push_back(with_percent && rng() % 5 == 0 ? "%" : alphabet[rng() % alphabet.size()]);
    }
    return chars;
  };
  // Works on whole characters, not bytes, so a cut never splits a UTF-8 sequence; a range past the
  // end is shortened.
  auto join = [](const std::vector<std::string>& chars, size_t from, size_t n) {
    std::string s;
    for (size_t i = from; i < chars.size() && i < from + n; ++i) s += chars[i];
    return s;
  };
  size_t checked = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::vector<std::string> text_chars = random_chars(12, false);
    const std::string text = join(text_chars, 0, text_chars.size());
    std::string pattern = join(random_chars(6, true), 0, 6);
    if (rng() % 3 == 0) {  // a piece cut out of the text
      // An empty text has no position to draw, and the remainder by zero must be avoided.
      const size_t from = text_chars.empty() ? 0 : rng() % text_chars.size();
      pattern = "%" + join(text_chars, from, rng() % 8) + "%";
    }
    for (bool ci : {false, true}) {
      if (!like_or_ilike(text, pattern, ci)) continue;
      auto keys = pattern_index_keys(pattern, ci);
      // A pattern without keys makes no promise to check.
      if (!keys) continue;
      ++checked;
      const std::vector<uint32_t> have = trigram_keys(text);
      for (uint32_t k : *keys) {
        ASSERT_NE(std::find(have.begin(), have.end(), k), have.end())
            << "text '" << text << "' pattern '" << pattern << "' ci " << ci;
      }
    }
  }
  // Guards against passing on too few cases, as rounds without a match or without keys are
  // skipped; a round can count twice, once for each ci.
  EXPECT_GT(checked, 1000u);
}

}  // namespace
}  // namespace velkora::text_index
