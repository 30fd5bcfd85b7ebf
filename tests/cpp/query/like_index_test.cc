// LIKE and ILIKE through the GIN and GiST indexes give what a scan gives.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "query/exec_fixture.h"
#include "text_index/gin.h"
#include "text_index/like.h"

namespace velkora::query::testing {
namespace {

// Runs the same LIKE and ILIKE steps over a scan, a GIN index and a GiST index and requires equal
// answers. Once the data is written, use_index picks the access path, a step list runs and the
// returned keys are compared. The corpus tests take the scan's answer as the expectation for both
// indexes, while the smaller tests carry fixed ones. The corpus database is shared and use_index
// changes it, so a test must select its index before it queries. The last two tests inspect the
// built indexes directly.
enum class Index { kNone, kGin, kGist };

// Both index maps are emptied first, so an index left by an earlier call cannot answer for the
// kind under test; kNone stops there and leaves the scan. GIN is built for the one field, whereas
// the GiST rebuild takes no field and covers the string paths it finds.
void use_index(core::CoreDB& db, Index kind, const std::string& field) {
  db.gin_indexes.clear();
  db.gist_indexes.clear();
  if (kind == Index::kGin) db.build_gin_index(field);
  if (kind == Index::kGist) db.rebuild_text_indexes();
}

// The result includes the surrounding quotes, so callers append it directly after a member name
// and colon.
std::string json_string(std::string_view s) {
  std::string out;
  json::write_string(s, &out);
  return out;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer slows execution considerably, hence the smaller corpus. GCC announces it with
// this macro, Clang through __has_feature.
constexpr size_t kCorpus = 10000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kCorpus = 10000;
#else
constexpr size_t kCorpus = 100000;
#endif
#else
constexpr size_t kCorpus = 100000;
#endif

// Random phrases over a vocabulary with mixed case, digits, '_' and
// non-ASCII letters (one of them a capital sigma).
class LikeCorpusTest : public ::testing::Test {
 protected:
  // Runs once for the suite, because writing the corpus again for each test would be slow. The
  // tests may swap indexes but must leave the documents alone.
  static void SetUpTestSuite() {
    db_ = new core::CoreDB();
    const std::vector<std::string> words = {
        "abc",    "ABC",   "xabcx", "abxcdef", "a_b",   "a_c",    "Hello",  "world", "été",   "ÉTÉ",
        "straße", "STRASSE", "ΒΑΣΑ", "βασ",   "ΣΟΦΙΑ", "İstanbul", "x",    "qq",    "cd",    "ab%cd",
        "lorem",  "Ipsum", "dolor", "sit",     "amet",  "42",     "a",      "zz top", "   ",   "abcabc"};
    // The fixed seed and the standard-defined mt19937 sequence give the same corpus on each run,
    // so a failing pattern can be reproduced.
    std::mt19937 rng(7);
    for (size_t i = 0; i < kCorpus; ++i) {
      std::string text;
      // Zero to three words; zero gives the empty string, which the patterns "" and "%" need as
      // data.
      const size_t n = rng() % 4;
      for (size_t w = 0; w < n; ++w) {
        // About a quarter of the joins have no space, so matches also arise across word borders:
        // "x" followed by "abc" gives "xabc".
        if (w > 0) text += rng() % 4 == 0 ? "" : " ";
        text += words[rng() % words.size()];
      }
      // One key in ten lies outside docs, for example other/20 beside docs/21, so a LIKE without a
      // collection has more to find than one with it.
      const std::string key = (i % 10 == 0 ? "other/" : "docs/") + std::to_string(i);
      std::string members = "\"t\":" + json_string(text);
      if (i % 97 == 0) members = "\"t\":17";  // not a string
      // Comes after the number case and replaces it when both apply, as for i = 0 and i = 8633 (89
      // * 97).
      if (i % 89 == 0) members = "\"u\":" + json_string(text);  // no t
      ASSERT_TRUE(db_->put(key, doc(key, members)).ok());
    }
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  static core::CoreDB* db_;
};
core::CoreDB* LikeCorpusTest::db_ = nullptr;

// Covers patterns with no wildcard, anchored at one end or both, blank or empty, and non-ASCII
// ones whose case variants differ. The corpus word "ab%cd" holds a literal percent sign, and "a_b"
// a literal underscore.
const std::vector<std::string> kPatterns = {
    "%abc%", "abc",   "abc%",      "%abc",     "ab%cdef",  "%ab%cd%", "a_b",   "%a_c%",   "%_b%",
    "ABC",   "%HeLLo world%", "%o w%",  "été",      "%ÉTÉ%",   "straße", "%STRASSE%", "%βασ%",
    "%ΒΑΣ%", "%ΣΟΦ%", "%İst%",    "%ist%",    "%a%",      "%",       "",      "   ",     " abc ",
    "%qq qq%", "%42%", "%zz%top%", "%x%x%x%", "%nothing here%"};

TEST_F(LikeCorpusTest, ResultsWithGinGistAndWithoutAnIndexAreIdentical) {
  core::CoreDB& db = *db_;
  std::vector<std::vector<std::string>> expected;
  // kNone has to come first: its pass fills expected, which the two index passes read.
  for (Index kind : {Index::kNone, Index::kGin, Index::kGist}) {
    use_index(db, kind, "t");
    // Restarts for each index kind and advances once per pattern and case flag, so "%abc%" uses
    // slots 0 and 1, "abc" slots 2 and 3.
    size_t i = 0;
    for (const std::string& p : kPatterns) {
      for (bool ci : {false, true}) {
        const std::vector<std::string> got = run(db, {coll("docs"), Step::Like{"t", p, ci}});
        if (kind == Index::kNone) {
          expected.push_back(got);
        } else {
          // The lists are compared unsorted, so an index must also return the rows in the scan's
          // order.
          ASSERT_EQ(got, expected[i]) << "pattern '" << p << "' ci " << ci << " index " << static_cast<int>(kind);
        }
        ++i;
      }
    }
  }
  // The table exercises both sides: patterns that match and that do not.
  EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](const auto& v) { return v.empty(); }));
  EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](const auto& v) { return v.size() > 100; }));
}

TEST_F(LikeCorpusTest, UnseededLikeFindsTheMatchesOfEveryCollection) {
  core::CoreDB& db = *db_;
  for (const std::string p : {"%abc%", "%ΒΑΣΑ%", "%a%"}) {
    std::vector<std::string> want;
    for (Index kind : {Index::kNone, Index::kGin, Index::kGist}) {
      use_index(db, kind, "t");
      // Sorted because without a collection step this test requires the same set of keys, not the
      // same order.
      const std::vector<std::string> got = sorted(run(db, {Step::Like{"t", p, true}}));
      if (kind == Index::kNone) {
        want = got;
        // At least one match must lie outside docs, otherwise a search confined to that collection
        // would pass unnoticed.
        EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](const std::string& k) { return k.rfind("other/", 0) == 0; }))
            << p << " " << want.size();
      } else {
        EXPECT_EQ(got, want) << p;
      }
      // An early limit cuts after the check, never before.
      const std::vector<std::string> first = run(db, {Step::Like{"t", p, true}, Step::Skip{2}, Step::Take{3}});
      // The inner test keeps the unsigned subtraction from wrapping when there are fewer than two
      // matches. With 4 matches the result is 2 rows, with 10 it is 3.
      EXPECT_EQ(first.size(), std::min<size_t>(3, want.size() > 2 ? want.size() - 2 : 0)) << p;
    }
  }
}

// A small database whose index order puts non-matching rows first.
class LikeIndexTest : public ::testing::TestWithParam<Index> {};

TEST_P(LikeIndexTest, TheEarlyLimitReachesTheIndexOnlyWhenNothingAfterFilters) {
  core::CoreDB db;
  for (int i = 0; i < 20; ++i) {
    const std::string key = "docs/" + std::to_string(100 + i);
    // Index order: the first ten also fail the later kind test.
    put(db, key, "\"t\":\"Shared words " + std::to_string(i) + "\",\"kind\":\"" + (i < 10 ? "y" : "x") + "\"");
  }
  use_index(db, GetParam(), "t");
  const Step like = Step::Like{"t", "%shared%", true};
  EXPECT_EQ(run(db, {like, Step::Take{3}}).size(), 3u);
  // If the limit of 3 reached the index here, it would yield three "y" rows and the kind test
  // would leave none.
  EXPECT_EQ(run(db, {like, Step::WhereEq{"kind", json::Value("x")}, Step::Take{3}}).size(), 3u);
  // Rows are paged after DISTINCT: every match reaches it.
  EXPECT_EQ(run(db, {like, Step::Distinct{}, Step::Take{3}}).size(), 20u);
  EXPECT_EQ(run(db, {coll("docs"), like, Step::Take{3}}).size(), 3u);
}

// The index is built before these writes, so the answers depend on it following overwrites,
// inserts and removals without a rebuild.
TEST_P(LikeIndexTest, WritesAfterTheBuildKeepResultsExact) {
  core::CoreDB db;
  put(db, "docs/a", R"("t":"alpha beta")");
  put(db, "docs/b", R"("t":"gamma delta")");
  put(db, "docs/c", R"("t":"Alpha again")");
  use_index(db, GetParam(), "t");
  put(db, "docs/b", R"("t":"now ALPHA too")");  // changed to match
  put(db, "docs/c", R"("t":"no longer")");      // changed not to match
  put(db, "other/d", R"("t":"alphabet")");      // a collection no schema declares
  put(db, "docs/e", R"("t":"alpha", "n":{"s":"alpha"})");
  db.remove("docs/a");
  put(db, "docs/b", R"("t":"now ALPHA again")");  // indexed twice, listed once
  const std::vector<std::string> want = {"docs/b", "docs/e", "other/d"};
  EXPECT_EQ(sorted(run(db, {Step::Like{"t", "%alpha%", true}})), want);
  // Not sorted, so this also pins the order: e comes before b, although b is the smaller key.
  EXPECT_EQ(run(db, {coll("docs"), Step::Like{"t", "%alpha%", true}}), (std::vector<std::string>{"docs/e", "docs/b"}));
  EXPECT_EQ(sorted(run(db, {Step::Like{"t", "%ALPHA%", false}})), (std::vector<std::string>{"docs/b"}));
}

// Both documents have text under the path spelling a.b, and the GiST rebuild names nested members
// that way too. A candidate therefore has to be checked against the member literally named "a.b",
// which only docs/a has.
TEST_P(LikeIndexTest, ADottedMemberNameIsNotANestedPath) {
  core::CoreDB db;
  put(db, "docs/a", R"("a.b":"literal alpha")");
  put(db, "docs/b", R"("a":{"b":"nested alpha"})");
  use_index(db, GetParam(), "a.b");
  EXPECT_EQ(run(db, {coll("docs"), Step::Like{"a.b", "%alpha%", true}}), (std::vector<std::string>{"docs/a"}));
  EXPECT_EQ(run(db, {Step::Like{"a.b", "%alpha%", true}}), (std::vector<std::string>{"docs/a"}));
}

INSTANTIATE_TEST_SUITE_P(Indexes, LikeIndexTest, ::testing::Values(Index::kNone, Index::kGin, Index::kGist));

TEST(GinBuildTest, ABuildWithNoDocumentsInstallsAnEmptyIndex) {
  core::CoreDB db;
  put(db, "docs/a", R"("u":"some text")");
  db.build_gin_index("u");
  ASSERT_TRUE(db.gin_indexes.contains("u"));
  EXPECT_EQ(db.gin_indexes.at("u")->ids().size(), 1u);
  put(db, "docs/a", R"("u":5)");
  // The sole document now holds a number in u, so this build finds no text. It must replace the
  // earlier index with an empty one rather than keep the old entry or drop the field.
  db.build_gin_index("u");
  ASSERT_TRUE(db.gin_indexes.contains("u"));
  EXPECT_TRUE(db.gin_indexes.at("u")->ids().empty());
  EXPECT_TRUE(db.gin_ilike("u", "%some%", std::nullopt).empty());
}

// Paths reach into objects and array elements, and the key and collection name are indexed as
// well; the number n gets no index.
TEST(GistBuildTest, EveryStringPathGetsAnIndex) {
  core::CoreDB db;
  put(db, "docs/a", R"("a":{"b":"inner text"},"t":["first one","second one"],"n":3)");
  db.rebuild_text_indexes();
  for (const char* path : {"a.b", "t[0]", "t[1]", "_key", "_collection"}) {
    EXPECT_TRUE(db.gist_indexes.contains(path)) << path;
  }
  EXPECT_FALSE(db.gist_indexes.contains("n"));
  EXPECT_EQ(db.text_index_candidates_with_limit("t[1]", "%second%", std::nullopt),
            std::vector<uint64_t>{id_of("docs/a")});
  // A path without an index gives no list at all, which differs from the empty list an existing
  // index gives when nothing matches.
  EXPECT_FALSE(db.text_index_candidates_with_limit("missing", "%x%", std::nullopt));
  // Replaces the whole document without a rebuild: t[1] keeps its index but loses its entry, and
  // the new path a.c must become searchable.
  put(db, "docs/a", R"("a":{"c":"moved"})");
  EXPECT_EQ(db.text_index_candidates_with_limit("t[1]", "%second%", std::nullopt), std::vector<uint64_t>{});
  EXPECT_EQ(db.text_index_candidates_with_limit("a.c", "%moved%", std::nullopt),
            std::vector<uint64_t>{id_of("docs/a")});
}

}  // namespace
}  // namespace velkora::query::testing
