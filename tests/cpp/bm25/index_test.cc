/*
 * Checks the BM25 index against truths worked out apart from it: literal bytes for the postings
 * codec, the scoring formula applied straight to the texts, and an index built afresh from the
 * documents that ought to be present. The randomized tests keep a map of id to text beside the
 * index, apply each change to both, then compare counts, ids and scores. Those comparisons ask for
 * equal doubles, so a score may depend only on the documents held, not on the changes that led
 * there. Fixed seeds make a failing run repeatable.
 */
#include "bm25/index.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bm25/postings.h"

namespace velkora::bm25 {
namespace {

// BM25 computed directly from a corpus of lower-case words of at least three
// letters separated by single spaces.
double expected_score(const std::map<uint64_t, std::string>& corpus, uint64_t id,
                      const std::vector<std::string>& query) {
  auto words = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  };
  const double n = static_cast<double>(corpus.size());
  double total = 0;
  for (const auto& [_, text] : corpus) total += static_cast<double>(words(text).size());
  const double avgdl = total / n;
  const std::vector<std::string> doc = words(corpus.at(id));
  const double dl = static_cast<double>(doc.size());
  double score = 0;
  std::set<std::string> done;
  for (const std::string& term : query) {
    // A repeated query term is scored once, as the index is expected to do.
    if (!done.insert(term).second) continue;
    double df = 0;
    for (const auto& [_, text] : corpus) {
      const auto w = words(text);
      if (std::find(w.begin(), w.end(), term) != w.end()) ++df;
    }
    const double tf = static_cast<double>(std::count(doc.begin(), doc.end(), term));
    // Leaving here for an absent term also means the division by avgdl below runs only when some
    // document has words, so avgdl is not zero there.
    if (tf == 0) continue;
    // The 1.0 inside the logarithm keeps idf above zero even for a term found in every document.
    // With n = 5 and df = 2 it is ln(3.5 / 2.5 + 1) = ln 2.4, about 0.875.
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    // Repeats count for less and less, and documents shorter than average gain. For tf = 3, dl = 3
    // and avgdl = 5.8 the length part is 0.25 + 0.75 * 3 / 5.8 = 0.638, so idf is multiplied by
    // 6.6 / 3.766, about 1.75.
    score += idf * tf * (1.2 + 1) / (tf + 1.2 * (1 - 0.75 + 0.75 * dl / avgdl));
  }
  return score;
}

// The map yields ascending ids, so comparing this build with an index filled by put() in another
// order also shows that insertion order does not affect answers.
Bm25Index build_from(const std::map<uint64_t, std::string>& corpus) {
  std::vector<Bm25Doc> docs;
  for (const auto& [id, text] : corpus) docs.push_back({id, text});
  return Bm25Index::build("body", docs);
}

std::vector<uint64_t> ids_of(const std::vector<Bm25Hit>& hits) {
  std::vector<uint64_t> out;
  for (const Bm25Hit& h : hits) out.push_back(h.id);
  return out;
}

TEST(Bm25PostingsTest, EncodingBytes) {
  const Posting postings[] = {{5, 2}, {300, 1}};
  // Four bytes of count, low byte first, then a delta and a tf for each posting. The second delta
  // is 300 - 5 = 295 = 39 + 2 * 128, written A7 02. The explicit length 9 is needed because the
  // literal contains zero bytes.
  EXPECT_EQ(encode_postings_to_file(postings), std::string("\x02\x00\x00\x00\x05\x02\xA7\x02\x01", 9));
  const std::vector<Posting> back = decode_postings(encode_postings_to_file(postings));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].doc_id, 300u);
  EXPECT_EQ(back[1].tf, 1u);

  // Ten-byte values, with node-id-sized deltas.
  const Posting big[] = {{UINT64_MAX - 1, 7}, {UINT64_MAX, 1}};
  const std::vector<Posting> big_back = decode_postings(encode_postings_to_file(big));
  ASSERT_EQ(big_back.size(), 2u);
  EXPECT_EQ(big_back[0].doc_id, UINT64_MAX - 1);
  EXPECT_EQ(big_back[1].doc_id, UINT64_MAX);
  // A truncated list gives what precedes the damage.
  const std::string cut = encode_postings_to_file(big).substr(0, 12);
  // Twelve bytes hold the count and only eight of the first id's ten, so no whole posting comes
  // before the cut.
  EXPECT_TRUE(decode_postings(cut).empty());
  // Too short to hold even the four-byte count.
  EXPECT_TRUE(decode_postings("\x01\x00").empty());
}

TEST(Bm25PostingsTest, DecodeVarint) {
  struct Case {
    std::string bytes;
    // The value and the number of bytes it took, or none when the input ends or runs past ten
    // bytes before the value does.
    std::optional<std::pair<uint64_t, size_t>> want;
  };
  // Each byte gives seven bits, lowest first, and its high bit says that another follows. A7 02 is
  // 39 + 2 * 128 = 295 and leaves the FF after it unread. Nine bytes cover 63 bits, so the tenth
  // has room for one more.
  const Case cases[] = {
      {"\x05", std::make_pair(5, 1)},
      {"\xA7\x02\xFF", std::make_pair(295, 2)},
      {"", std::nullopt},
      {"\x80", std::nullopt},
      {std::string(9, '\xFF') + "\x01", std::make_pair(UINT64_MAX, 10)},
      {std::string(9, '\xFF') + "\x7F", std::make_pair(UINT64_MAX, 10)},  // only bit 0 of byte ten
      {std::string(10, '\xFF') + "\x01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_varint(c.bytes), c.want) << c.bytes.size();
}

TEST(Bm25IndexTest, ScoresFollowTheFormula) {
  const std::map<uint64_t, std::string> corpus = {
      {10, "the quick brown fox jumps over the lazy dog"},
      {20, "the lazy cat sleeps"},
      {30, "quick quick quick"},
      {40, "fox and dog and cat and bird and more words here"},
      {50, "nothing relevant"},
  };
  const Bm25Index index = build_from(corpus);
  EXPECT_EQ(index.doc_count(), 5u);
  EXPECT_EQ(index.total_tokens(), 9u + 4 + 3 + 11 + 2);
  // Counts documents, not occurrences: document 10 has the word twice and adds one.
  EXPECT_EQ(index.doc_frequency("the"), 2u);

  // The text goes to the index; the terms are what should remain of it after lower-casing,
  // dropping short words and merging repeats, in the form expected_score() takes.
  struct Query {
    std::string text;
    std::vector<std::string> terms;
  };
  const Query queries[] = {
      {"quick", {"quick"}},
      {"lazy fox", {"lazy", "fox"}},
      {"the cat and dog", {"the", "cat", "and", "dog"}},
      {"QUICK fox, Quick! a", {"quick", "fox"}},
  };
  for (const auto& [q, terms] : queries) {
    const std::vector<Bm25Hit> hits = index.search(q, kNoLimit);
    size_t matching = 0;
    for (const auto& [id, _] : corpus) {
      const double want = expected_score(corpus, id, terms);
      // Since idf is positive, a score above zero means that the document contains at least one of
      // the terms.
      if (want > 0) ++matching;
      double got = 0;
      // Stays 0 when the document is not among the hits, which is right only if its expected score
      // is 0 too.
      for (const Bm25Hit& h : hits) got = h.id == id ? h.score : got;
      EXPECT_NEAR(got, want, 1e-12) << q << " doc " << id;
    }
    // Catches needless hits with a score of 0, which the comparison above would accept.
    EXPECT_EQ(hits.size(), matching) << q;
    for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score) << q;
  }
  // With N = 1 and df = 1 the idf is ln(4/3).
  const Bm25Index one = build_from({{1, "apple banana"}});
  const double idf = std::log(4.0 / 3.0);
  // The only document has average length and tf is 1, so the factor beside idf is 2.2 / 2.2 = 1.
  EXPECT_NEAR(one.search("apple", 10).at(0).score, idf * 2.2 / (1 + 1.2), 1e-15);
}

TEST(Bm25IndexTest, TiesInAscendingNodeId) {
  Bm25Index index("body");
  // Inserted out of order, so that ascending results cannot come from insertion order.
  for (uint64_t id : {900u, 5u, 77u, 3u}) index.put(id, "same words here");
  index.put(1000, "other");
  EXPECT_EQ(ids_of(index.search("words", kNoLimit)), (std::vector<uint64_t>{3, 5, 77, 900}));
  // The limit must cut after ties are ordered: the two lowest ids remain, not the first two
  // inserted.
  EXPECT_EQ(ids_of(index.search("words", 2)), (std::vector<uint64_t>{3, 5}));
}

TEST(Bm25IndexTest, ScoresOfGivenNodes) {
  Bm25Index index = build_from({{1, "red fox"}, {2, "red red hen"}, {3, "blue jay"}, {4, "red ant"}});
  index.remove(4);
  // Covers a document without the terms (3), an unknown id (99), a removed one (4) and a repeated
  // one (2).
  std::vector<uint64_t> ids = {3, 2, 99, 4, 1, 2};
  std::vector<double> got;
  auto into_got = [&](size_t i, double s) { got[i] = s; };
  std::map<uint64_t, double> want;
  for (const Bm25Hit& h : index.search("red fox", kNoLimit)) want[h.id] = h.score;
  // Few ids for the scored documents, and many more ids than them.
  for (size_t n : {ids.size(), size_t{64}}) {
    while (ids.size() < n) ids.push_back(1000 + ids.size());
    // No score is negative, so a position the callback never reached shows up as -1.
    got.assign(ids.size(), -1.0);
    index.score_each("red fox", ids, into_got);
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(got[i], want.contains(ids[i]) ? want[ids[i]] : 0.0) << ids[i];
    }
    // Guards against passing with zeros throughout: id 2 does contain a query word.
    EXPECT_GT(got[1], 0.0);
  }
  // The scores of the last pass are still in place, so zeros afterwards prove that the callback
  // ran for those positions although no term is indexed.
  index.score_each("nothing indexed", ids, into_got);
  for (double g : got) EXPECT_EQ(g, 0.0);
}

TEST(Bm25IndexTest, QueriesWithoutMatches) {
  const Bm25Index index = build_from({{1, "cat sat on the mat"}, {2, "ab cd"}, {3, ""}});
  for (const char* q : {"", "a an of", "zebra", "!!"}) EXPECT_TRUE(index.search(q, 10).empty()) << q;
  EXPECT_TRUE(index.search("cat", 0).empty());
  // Documents without tokens count with length 0 and are never returned.
  EXPECT_EQ(index.doc_count(), 3u);
  EXPECT_EQ(ids_of(index.search("cat mat ab", 10)), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(Bm25Index("body").search("cat", 10).empty());

  // A repeated query word weighs like one.
  const auto once = index.search("cat", 10);
  const auto twice = index.search("cat cat CAT", 10);
  ASSERT_EQ(once.size(), 1u);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(once[0].score, twice[0].score);
}

TEST(Bm25IndexTest, RemovalKeepsFrequenciesTrue) {
  Bm25Index index = build_from({{1, "xxx yyy"}, {2, "xxx zzz"}, {3, "xxx"}});
  EXPECT_TRUE(index.remove(1));
  EXPECT_TRUE(index.remove(2));
  // A second removal must report false and leave the counts alone; the totals below would show a
  // double subtraction.
  EXPECT_FALSE(index.remove(2));
  EXPECT_FALSE(index.remove(99));
  EXPECT_EQ(index.doc_count(), 1u);
  EXPECT_EQ(index.total_tokens(), 1u);
  EXPECT_EQ(index.doc_frequency("xxx"), 1u);
  EXPECT_EQ(index.doc_frequency("yyy"), 0u);
  // The remaining document scores as in an index built from it alone.
  const auto hits = index.search("xxx yyy", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 3u);
  EXPECT_GT(hits[0].score, 0.0);
  // Equal only if the document count, average length and term frequency have all forgotten the
  // removed documents.
  EXPECT_EQ(hits[0].score, build_from({{3, "xxx"}}).search("xxx", 10).at(0).score);
}

// Adds, replaces and removes documents at random (enough removals to purge
// dead postings several times); after each round the index answers exactly
// like one built afresh from the documents it should hold.
TEST(Bm25IndexTest, ChangesMatchAFreshBuild) {
  std::mt19937_64 rng(301);
  const char* vocab[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"};
  auto random_text = [&] {
    std::string text;
    const size_t n = rng() % 12;
    // Two draws in three take one of the first four words, giving long posting lists for those and
    // short ones for the rest.
    for (size_t i = 0; i < n; ++i) text += std::string(vocab[rng() % (rng() % 3 == 0 ? 10 : 4)]) + " ";
    return text;
  };
  Bm25Index index("body");
  std::map<uint64_t, std::string> truth;
  for (int round = 0; round < 6; ++round) {
    for (int op = 0; op < 2500; ++op) {
      // Multiplying by an odd constant modulo 2^64 maps different numbers to different ids, so
      // there are 1500 possible ids spread over the whole range.
      const uint64_t id = rng() % 1500 * 0x9E3779B97F4A7C15ull;
      if (rng() % 3 == 0) {
        EXPECT_EQ(index.remove(id), truth.erase(id) == 1);
      } else {
        std::string text = random_text();
        // The index gets the text before the map moves it away.
        index.put(id, text);
        truth[id] = std::move(text);
      }
    }
    const Bm25Index fresh = build_from(truth);
    ASSERT_EQ(index.doc_count(), fresh.doc_count());
    ASSERT_EQ(index.total_tokens(), fresh.total_tokens());
    for (const char* q : {"alpha", "beta gamma", "iota kappa alpha", "theta eta zeta"}) {
      const auto got = index.search(q, kNoLimit);
      const auto want = fresh.search(q, kNoLimit);
      ASSERT_EQ(got.size(), want.size()) << q;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << q << " #" << i;
        EXPECT_EQ(got[i].score, want[i].score) << q << " #" << i;
      }
    }
  }
}

// Changes made while recording and then undone leave the index as it was:
// it answers as a build of the documents before, and goes on taking changes
// as one. Rounds kept in between move the truth on; the rounds are long
// enough to pass the count of dead documents that rewrites the lists.
TEST(Bm25IndexTest, UndoneChangesLeaveTheIndexAsItWas) {
  std::mt19937_64 rng(7);
  // About one word in four carries a prefix numbered up to the current round, so round 0 can only
  // produce r0 and later rounds bring in new prefixes.
  auto random_text = [&](int round) {
    std::string text;
    const size_t n = rng() % 10;
    for (size_t i = 0; i < n; ++i) {
      // Words of later rounds are new terms to the index.
      text += (rng() % 4 == 0 ? "r" + std::to_string(rng() % (round + 1)) + "w" : "w") + std::to_string(rng() % 30) + " ";
    }
    return text;
  };
  // A failed ASSERT returns from this lambda only; the rounds of the caller go on.
  auto same = [](const Bm25Index& got, const std::map<uint64_t, std::string>& truth) {
    const Bm25Index fresh = build_from(truth);
    ASSERT_EQ(got.doc_count(), fresh.doc_count());
    ASSERT_EQ(got.total_tokens(), fresh.total_tokens());
    for (const char* q : {"w1", "w2 w3", "r0w4 w5 r1w6", "r2w1 r3w2 w29", "r5w7"}) {
      EXPECT_EQ(got.doc_frequency(q), fresh.doc_frequency(q)) << q;
      const auto a = got.search(q, kNoLimit);
      const auto b = fresh.search(q, kNoLimit);
      ASSERT_EQ(a.size(), b.size()) << q;
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id) << q << " #" << i;
        EXPECT_EQ(a[i].score, b[i].score) << q << " #" << i;
      }
    }
    // Reaches documents without tokens as well, which no search returns.
    for (const auto& [id, text] : truth) ASSERT_TRUE(got.contains(id));
  };
  Bm25Index index("body");
  std::map<uint64_t, std::string> truth;
  for (int round = 0; round < 12; ++round) {
    // Changes go to the copy, while truth keeps the state that an undo must bring back.
    std::map<uint64_t, std::string> next = truth;
    index.record_changes();
    index.record_changes();  // a second call changes nothing
    for (int op = 0; op < 3000; ++op) {
      // With 3000 changes over 1200 ids, many ids change repeatedly within one recording; undoing
      // must reach the state before the first change, not the last.
      const uint64_t id = rng() % 1200 * 0x9E3779B97F4A7C15ull;
      if (rng() % 3 == 0) {
        EXPECT_EQ(index.remove(id), next.erase(id) == 1);
      } else {
        std::string text = random_text(round);
        index.put(id, text);
        next[id] = std::move(text);
      }
    }
    ASSERT_TRUE(index.recording());
    // Rounds 2, 5, 8 and 11 are kept; the others are undone.
    if (round % 3 == 2) {
      index.forget_changes();
      truth = std::move(next);
    } else {
      index.undo_changes();
    }
    ASSERT_FALSE(index.recording());
    same(index, truth);
    // Undoing or forgetting with nothing recorded does nothing.
    index.undo_changes();
    // After a kept round this shows that forgotten changes can no longer be undone.
    same(index, truth);
  }
}

}  // namespace
}  // namespace velkora::bm25
