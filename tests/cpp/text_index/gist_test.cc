/*
 * Checks an index that answers in two stages: ilike_candidates picks the documents whose signature
 * bits cover the pattern's, and verify then keeps the ids whose held text passes the matcher. The
 * first stage may name too many documents but must not miss one; the second drops the extras. Each
 * test builds its own index, so no state passes between them.
 */
#include "text_index/gist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "text_index/trigram.h"

namespace velkora::text_index {
namespace {

using Docs = std::vector<std::pair<uint64_t, std::string>>;
using Ids = std::vector<uint64_t>;

// Candidate order is not checked, so lists of several candidates are sorted before they are
// compared.
Ids sorted(Ids v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(GistTest, SignaturesCoverThePatternBits) {
  const Signature abc = signature_of(trigram_keys("abc"));
  // A key sets bit key % 96, spread over 64-bit words: "bc " gives 86, which is bit 22 of word 1.
  EXPECT_EQ(abc[0], (uint64_t{1} << 11));
  EXPECT_EQ(abc[1], (uint64_t{1} << (72 - 64)) | (uint64_t{1} << (86 - 64)));
  const GiSTIndex gist = GiSTIndex::build(Docs{{1, "abc"}, {2, "xx"}, {3, "XXabcXX"}, {4, "zzzz"}}, "t");
  EXPECT_EQ(gist.size(), 3u);
  EXPECT_EQ(sorted(gist.ilike_candidates("abc", std::nullopt)), (Ids{1, 3}));
  // "%ab%" has no trigram and so filters nothing: even "zzzz" comes back, while "xx", too short to
  // be indexed, does not.
  EXPECT_EQ(sorted(gist.ilike_candidates("%ab%", std::nullopt)), (Ids{1, 3, 4}));
  EXPECT_EQ(gist.ilike_candidates("abc", 0), Ids{});
  EXPECT_EQ(gist.ilike_candidates("abc", 1).size(), 1u);
}

TEST(GistTest, VerifyUsesTheMatcherOfTheOperator) {
  const GiSTIndex gist =
      GiSTIndex::build(Docs{{1, "XXabcXX"}, {2, "ab then cd"}, {3, "ab%cd"}, {4, "abc"}}, "t");
  struct Case {
    std::string pattern;
    bool ci;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"%ABC%", true, {1, 4}},
      {"%ABC%", false, {}},
      {"%abc%", false, {1, 4}},
      {"%ab%cd%", true, {2, 3}},  // an inner '%' is a wildcard
      {"%", true, {1, 2, 3, 4}},
      {"%_%", true, {}},  // '_' is an ordinary character
  };
  const Ids all = {1, 2, 3, 4, 99};  // 99: not held, dropped
  for (const Case& c : cases) EXPECT_EQ(gist.verify(all, c.pattern, c.ci, std::nullopt), c.want) << c.pattern;
  EXPECT_EQ(gist.verify(all, "%", true, 2), (Ids{1, 2}));
  EXPECT_EQ(gist.verify(all, "%", true, 0), Ids{});
}

TEST(GistTest, CollisionsAreCandidatesThatVerifyDrops) {
  // A document whose bits cover the query's without holding its trigrams.
  const std::vector<uint32_t> want = *pattern_index_keys("%qrs%", true);
  const Signature query = signature_of(want);
  std::string text;
  // The query is one trigram and sets one bit. Each round joins 26 words that share their first
  // two letters, to set many bits at once, and the search ends at the first text that covers the
  // query.
  for (char a = 'a'; a <= 'z' && text.empty(); ++a) {
    for (char b = 'a'; b <= 'z' && text.empty(); ++b) {
      std::string t;
      for (char c = 'a'; c <= 'z'; ++c) t += std::string{a, b, c, ' '};
      if (covers(signature_of(trigram_keys(t)), query) && t.find("qrs") == std::string::npos) text = t;
    }
  }
  ASSERT_FALSE(text.empty());
  const GiSTIndex gist = GiSTIndex::build(Docs{{1, text}}, "t");
  EXPECT_EQ(gist.ilike_candidates("%qrs%", std::nullopt), (Ids{1}));
  EXPECT_EQ(gist.verify(Ids{1}, "%qrs%", true, std::nullopt), Ids{});
}

TEST(GistTest, TheCapBoundsVerifiedResultsNotCandidates) {
  Docs docs;
  for (uint64_t i = 0; i < 12000; ++i) {
    // Every third document matches; the others share most bits.
    docs.emplace_back(i, i % 3 == 0 ? "abc" + std::to_string(i) : "abx" + std::to_string(i) + " bca cab");
  }
  const GiSTIndex gist = GiSTIndex::build(docs, "t");
  const Ids cands = gist.ilike_candidates("%abc%", std::nullopt);
  EXPECT_GE(cands.size(), 4000u);
  const Ids verified = gist.verify(cands, "%abc%", true, std::nullopt);
  EXPECT_EQ(verified.size(), 4000u);
  const Ids all = gist.ilike_candidates("%a%", std::nullopt);
  EXPECT_EQ(all.size(), 12000u);
  // Without a limit kMaxVerified applies; an explicit limit replaces it, so 20000 lets all 12000
  // through. Limits count matches, not ids examined: ids 0 to 4 hold just two matches, 0 and 3.
  EXPECT_EQ(gist.verify(all, "%", true, std::nullopt).size(), GiSTIndex::kMaxVerified);
  EXPECT_EQ(gist.verify(all, "%", true, 20000).size(), 12000u);
  EXPECT_EQ(gist.verify(all, "%ABC%", false, 5).size(), 0u);
  EXPECT_EQ(gist.verify(all, "%abc%", false, 5).size(), 5u);
}

TEST(GistTest, AddAndRemoveKeepTheIndexCurrent) {
  GiSTIndex gist = GiSTIndex::build(Docs{{1, "alpha"}, {2, "beta"}, {3, "gamma"}}, "t");
  gist.remove(1);
  gist.remove(42);
  // Exact candidate lists need words whose bits do not collide; other words could add a candidate
  // without the index being wrong.
  EXPECT_EQ(gist.ilike_candidates("%alp%", std::nullopt), Ids{});
  EXPECT_EQ(sorted(gist.ilike_candidates("%a%", std::nullopt)), (Ids{2, 3}));
  gist.add(2, "delta");  // a second text joins the signature
  EXPECT_EQ(gist.ilike_candidates("%elt%", std::nullopt), (Ids{2}));
  // The bits of "beta" stay set, so id 2 remains a candidate although text_of now gives "delta".
  EXPECT_EQ(gist.ilike_candidates("%bet%", std::nullopt), (Ids{2}));
  EXPECT_EQ(*gist.text_of(2), "delta");
  gist.add(4, "no");
  EXPECT_EQ(gist.text_of(4), nullptr);
  EXPECT_EQ(gist.text_of(3) != nullptr && *gist.text_of(3) == "gamma", true);
}

}  // namespace
}  // namespace velkora::text_index
