#include "search/search_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "exact_bytes.h"
#include "search/search_disk.h"
#include "search/term_map.h"

namespace velkora::search {
namespace {

using testing::ExactBytes;

SearchIndex make(std::vector<std::string> fields, std::vector<std::vector<std::string>> texts) {
  std::vector<SearchDoc> docs;
  for (size_t i = 0; i < texts.size(); ++i) docs.push_back({texts[i], 100 + i});
  return SearchIndex::build(std::move(fields), docs);
}

std::vector<uint32_t> hits(const SearchIndex& ix, std::string_view q) { return ix.search(q).to_vector(); }

std::string record(const SearchIndex& ix) {
  std::string out;
  EXPECT_TRUE(ix.write_binary(&out).ok());
  return out;
}

std::vector<uint16_t> buckets(const SearchIndex& ix, const std::string& term) {
  std::vector<uint16_t> out;
  for (const auto& [b, bm] : ix.position_bitmaps_of(term)) out.push_back(b);
  return out;
}

TEST(SearchIndexBuild, OrdinalsFieldsAndBuckets) {
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "w" + std::to_string(100 + i) + " ";
  const SearchIndex ix = make({"title", "body"}, {{"red apple", "green pear apple"},
                                                 {twenty, "tail"},
                                                 {"", ""}});
  EXPECT_EQ(ix.doc_count(), 3u);
  EXPECT_EQ(ix.doc_ids(), (std::vector<uint64_t>{100, 101, 102}));
  EXPECT_EQ(ix.doc_index().at(101), 1u);
  EXPECT_EQ(ix.field_lengths(), (std::vector<std::vector<uint16_t>>{{2, 3}, {20, 1}, {0, 0}}));
  // 'apple' occurs in both fields of document 0: one ordinal per bitmap.
  EXPECT_EQ(ix.get_bitmap("apple")->to_vector(), (std::vector<uint32_t>{0}));
  const auto& apple_fields = ix.field_bitmaps_of("apple");
  ASSERT_EQ(apple_fields.size(), 2u);
  EXPECT_EQ(apple_fields[1].first, 1);
  EXPECT_EQ(ix.field_bitmaps_of("green")[0].first, 1);
  EXPECT_EQ(buckets(ix, "pear"), (std::vector<uint16_t>{0}));
  // Token ordinals continue across fields: the 21st token is in bucket 2.
  EXPECT_EQ(buckets(ix, "tail"), (std::vector<uint16_t>{2}));
  EXPECT_EQ(buckets(ix, "w119"), (std::vector<uint16_t>{2}));
  // The empty document has an ordinal but is in no bitmap.
  for (const char* t : {"red", "apple", "tail", "w100"}) EXPECT_FALSE(ix.get_bitmap(t)->contains(2)) << t;
}

TEST(SearchIndexBuild, EmptyIndexHoldsTheEmptyMap) {
  const SearchIndex ix = make({"title"}, {});
  EXPECT_EQ(ix.term_map().size(), 39u);
  EXPECT_TRUE(ix.postings().empty());
  EXPECT_TRUE(hits(ix, "anything at all").empty());
  EXPECT_EQ(ix.score("anything", 0), 0.0);
}

TEST(SearchIndexBuild, FieldDeclarationLimits) {
  EXPECT_TRUE(check_search_fields(std::vector<std::string>(256, "f")).ok());
  EXPECT_FALSE(check_search_fields(std::vector<std::string>(257, "f")).ok());
  EXPECT_FALSE(check_search_fields(std::vector<std::string>{std::string(65536, 'f')}).ok());
  // An index with an over-long field name is refused by the writer, which
  // appends nothing.
  const SearchIndex ix = make({std::string(65536, 'f')}, {{"word"}});
  std::string out = "x";
  EXPECT_FALSE(ix.write_binary(&out).ok());
  EXPECT_EQ(out, "x");
}

// Counts saturate at the record's widths; a token too long for the record
// is counted but not indexed, so every index can be written.
TEST(SearchIndexBuild, WidthsSaturate) {
  std::string many;
  many.reserve(70000 * 4);
  for (int i = 0; i < 70000; ++i) many += "abc ";
  const std::string huge(70000, 'x');
  const SearchIndex ix = make({"a", "b"}, {{many + "last", huge + " after"}});
  EXPECT_EQ(ix.field_lengths()[0], (std::vector<uint16_t>{65535, 2}));
  EXPECT_EQ(buckets(ix, "abc").back(), 8749);
  EXPECT_EQ(buckets(ix, "last"), (std::vector<uint16_t>{8750}));
  EXPECT_EQ(buckets(ix, "after"), (std::vector<uint16_t>{8750}));
  EXPECT_FALSE(ix.get_bitmap(huge).has_value());
  const std::string bytes = record(ix);
  ByteReader in(bytes);
  auto back = SearchIndex::read_binary(&in);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_TRUE(*back == ix);
}

TEST(SearchIndexSearch, TypoBudgets) {
  const SearchIndex ix = make({"t"}, {{"cat pizza"},
                                      {"pizza margherita"},
                                      {"pizzza oven"},
                                      {"strawberry"},
                                      {"dog"}});
  struct Case {
    const char* query;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"", {}},
      {"a an of", {}},
      {"cats", {}},             // 4 bytes: no typo allowed
      {"pizze", {0, 1}},        // distance 1 from pizza, 2 from pizzza
      {"pizzza", {2}},          // indexed itself: only its own documents
      {"piza", {}},             // 4 bytes
      {"margherrita", {1}},     // one typo
      {"mragherita", {1}},      // transposition = two typos, 10 bytes
      {"strawbery", {3}},       // 9 bytes, one typo
      {"stwabery", {}},         // 8 bytes, two typos: budget 1
      {"strxwbxrry", {3}},      // 10 bytes, two substitutions
      {"strxwbxrxy", {}},       // three
      {"pizza margherita", {1}},
      {"pizza unknownword", {}},  // one word without a match empties all
      {"PIZZA Pizza", {0, 1}},    // lower-cased, de-duplicated
  };
  for (const Case& c : cases) EXPECT_EQ(hits(ix, c.query), c.want) << c.query;
  auto [bm, terms] = ix.search_fuzzy_with_terms("pizzaa", 1);
  EXPECT_EQ(terms, (std::vector<std::string>{"pizza", "pizzza"}));
  EXPECT_EQ(bm.to_vector(), (std::vector<uint32_t>{0, 1, 2}));
}

// A query word whose automaton would need more than 10,000 states is
// looked up exactly: its neighbour at distance 1 is not found.
TEST(SearchIndexSearch, StateCapFallsBackToExact) {
  std::string word;
  for (int i = 0; i < 3000; ++i) word += static_cast<char>('a' + i % 26);
  const SearchIndex ix = make({"t"}, {{word}, {word + "z"}});
  auto [bm, terms] = ix.search_fuzzy_with_terms(word, 2);
  EXPECT_EQ(terms, std::vector<std::string>{word});
  EXPECT_EQ(bm.to_vector(), std::vector<uint32_t>{0});
}

TEST(SearchIndexScore, Components) {
  // Three exact words, adjacent, one field of exactly three tokens.
  const SearchIndex one = make({"t"}, {{"quick brown fox"}, {"quick"}});
  EXPECT_DOUBLE_EQ(one.score("quick brown fox", 0), 1e12 + 1e9 + 1e6 + 1000 + 1);
  // A one-word query gets the full proximity.
  EXPECT_DOUBLE_EQ(one.score("quick", 1), 1e12 + 1e9 + 1e6 + 1000 + 1);
  EXPECT_EQ(one.score("quick", 7), 0.0);
  EXPECT_EQ(one.score("zebra", 0), 0.0);

  // One of two words, first of two fields, lengths (5, 0).
  const SearchIndex two = make({"a", "b"}, {{"alpha beta gamma delta epsilon", ""}});
  EXPECT_DOUBLE_EQ(two.score("alpha zebra", 0), 0.5e12 + 1e9 + 500000 + 1000 + 0.4);

  // Field rank over three fields: last 0, middle 500.
  const SearchIndex three = make({"a", "b", "c"}, {{"", "", "word"}, {"", "word", ""}});
  EXPECT_DOUBLE_EQ(three.score("word", 0), 1e12 + 1e9 + 1e6 + 0 + 1);
  EXPECT_DOUBLE_EQ(three.score("word", 1), 1e12 + 1e9 + 1e6 + 500 + 1);

  // One typo over two matched words: typo score 3/4; words 9 tokens apart score 1/2 proximity.
  const SearchIndex typo = make({"t"}, {{"pizza one two three four five six seven eight oven"}});
  EXPECT_DOUBLE_EQ(typo.score("pizzq oven", 0), 1e12 + 0.75e9 + 0.5e6 + 1000 + 0.2);
}


// Reads one record; a whole record must be consumed exactly.
Result<SearchIndex> load(std::string_view bytes, bool whole = true) {
  const ExactBytes exact(bytes);
  ByteReader in(exact.view());
  auto r = SearchIndex::read_binary(&in);
  if (r.ok() && whole) EXPECT_TRUE(in.at_end());
  return r;
}

SearchIndex sample() {
  return make({"title", "body"}, {{"Red apple pie", "green pear and pizza"},
                                  {"pizza oven", "strawberry fields forever"},
                                  {"", "crème brûlée 中文字"}});
}

TEST(SearchIndexRecord, EmptyIndexLayout) {
  const std::string bytes = record(make({"t"}, {}));
  std::string want("VLSRCH02\x02\x00\x00\x00\x01\x00\x01\x00t\x00\x00\x00\x00\x27\x00\x00\x00\x00\x00\x00\x00", 29);
  ASSERT_EQ(bytes.size(), want.size() + 39 + 8 + 4 + 4);
  EXPECT_EQ(bytes.substr(0, want.size()), want);
  EXPECT_EQ(bytes.substr(want.size() + 39), std::string(16, '\0'));
  auto back = load(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_TRUE(back->search("t").empty());
}

TEST(SearchIndexRecord, RoundTripsToAnEqualIndex) {
  const SearchIndex ix = sample();
  auto back = load(record(ix));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_TRUE(*back == ix);
  EXPECT_TRUE(back->term_map_valid());
  auto again = load(record(*back));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again == ix);
  EXPECT_EQ(back->search("pizza").to_vector(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(back->search("brulee creme").to_vector(), std::vector<uint32_t>{});
  EXPECT_EQ(back->search("brûlée").to_vector(), (std::vector<uint32_t>{2}));
  EXPECT_DOUBLE_EQ(back->score("pizza oven", 1), ix.score("pizza oven", 1));
}

TEST(SearchIndexRecord, Refusals) {
  const std::string good = record(sample());
  for (size_t n = 0; n < good.size(); ++n) {
    auto r = load(good.substr(0, n));
    ASSERT_FALSE(r.ok()) << n;
    ASSERT_EQ(r.error().kind, ErrorKind::kUnexpectedEof) << n;
    ASSERT_EQ(r.error().message, "failed to fill whole buffer") << n;
  }
  std::string v3 = good;
  v3[8] = 3;
  std::string old_magic = good;
  old_magic[7] = '1';
  std::string bad_name = good;
  bad_name[16] = '\xff';  // first byte of "title"
  std::string bad_bitmap = good;
  bad_bitmap[bad_bitmap.size() - 5] ^= 0x40;  // inside the last bitmap
  struct Case {
    const std::string* bytes;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {&v3, ErrorKind::kInvalidData, "search index version mismatch"},
      {&old_magic, ErrorKind::kInvalidData, "bad search index magic"},
      {&bad_name, ErrorKind::kInvalidData, "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    auto r = load(*c.bytes);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.text);
  }
  auto r = load(bad_bitmap);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kInvalidData);
  // A count that claims more than the bytes hold fails without reserving.
  std::string huge = good.substr(0, 8 + 4 + 2 + 2 + 5 + 2 + 4);
  huge += std::string("\xff\xff\xff\x7f", 4);
  EXPECT_EQ(load(huge).error().message, "failed to fill whole buffer");
}

// Damage in the term map (caught by its checksum) or in a postings entry
// fails the load, so the caller rebuilds instead of serving a broken index.
TEST(SearchIndexRecord, DamagedTermsFailTheLoad) {
  const SearchIndex ix = sample();
  const std::string good = record(ix);
  const size_t map_at = good.find(std::string("\x03\x00\x00\x00\x00\x00\x00\x00", 8), 20);
  ASSERT_NE(map_at, std::string::npos);
  const size_t postings_at = map_at + ix.term_map().size() + 8;
  ASSERT_EQ(good.substr(postings_at, ix.postings().size()), ix.postings());
  struct Case {
    const char* what;
    size_t at;
    char flip;
    std::string text;
  };
  const Case cases[] = {
      {"node byte", map_at + 20, 0x01, "term map checksum mismatch"},
      {"map version", map_at, 0x07, "term map version not supported"},
      {"entry length", postings_at + 3, 0x7F, "search index postings entry out of range"},
      {"bitmap cookie", postings_at + 4, 0x10, "invalid roaring bitmap: unknown cookie"},
  };
  for (const Case& c : cases) {
    std::string bad = good;
    bad[c.at] ^= c.flip;
    auto r = load(bad);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, ErrorKind::kInvalidData) << c.what;
    EXPECT_EQ(r.error().message, c.text) << c.what;
  }
}

// Random byte damage anywhere in a record never crashes a load or the
// queries on whatever loads.
TEST(SearchIndexRecord, RandomDamageNeverCrashes) {
  const std::string good = record(sample());
  std::mt19937 rng(42);
  for (int round = 0; round < 2000; ++round) {
    std::string bad = good;
    for (int k = 0, flips = 1 + static_cast<int>(rng() % 4); k < flips; ++k) {
      bad[rng() % bad.size()] ^= static_cast<char>(1u << (rng() % 8));
    }
    auto r = load(bad, /*whole=*/false);
    if (!r.ok()) continue;
    for (const char* q : {"pizza", "pizzq oven", "strawberri fields", "crème"}) {
      (void)r->search(q);
      for (uint32_t o = 0; o < 4; ++o) (void)r->score(q, o);
    }
  }
}

TEST(SearchDisk, Utf8ErrorTexts) {
  EXPECT_EQ(utf8_error_text("abc"), "");
  EXPECT_EQ(utf8_error_text("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8_error_text("a\xe4\xb8"), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(utf8_error_text("a\xe4\xb8x"), "invalid utf-8 sequence of 2 bytes from index 1");
}

}  // namespace
}  // namespace velkora::search
