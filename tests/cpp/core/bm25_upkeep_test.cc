// BM25 indexes of the database: builds over the stored payloads, upkeep on
// every write and removal, and BM25 conditions and scores in SELECT.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bm25/index.h"
#include "core/core_db.h"
#include "query/executor.h"
#include "query/result_set.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

void put_doc(CoreDB& db, const std::string& key, const std::string& members) {
  const std::string coll = key.substr(0, key.find('/'));
  const std::string text = R"({"_collection":")" + coll + "\"" + (members.empty() ? "" : "," + members) + "}";
  ASSERT_TRUE(db.put(key, text).ok()) << key;
}

void declare_bm25(CoreDB& db, const std::string& coll, const std::string& field) {
  sql::TableSchema& schema = db.schemas[coll];
  schema.collection = coll;
  schema.indexes.bm25.push_back(field);
}

std::vector<std::string> keys_of(const CoreDB& db, const std::vector<bm25::Bm25Hit>& hits) {
  std::vector<std::string> out;
  for (const bm25::Bm25Hit& h : hits) out.push_back(db.node_data(h.id)->slug);
  return out;
}

std::vector<std::string> query_keys(const CoreDB& db, const std::string& sql) {
  auto set = db.query(sql);
  EXPECT_TRUE(set.ok()) << sql << ": " << (set.ok() ? "" : set.error().message());
  std::vector<std::string> out;
  if (!set.ok()) return out;
  for (const Hit& h : std::move(set).value().collect()) out.push_back(h.slug);
  return out;
}

const bm25::Bm25Index& index_of(const CoreDB& db, const std::string& field) {
  return *db.bm25_indexes.at(field);
}

// Search results of the maintained index against a fresh build.
void expect_same_as_rebuilt(CoreDB& db, const std::string& field, const std::vector<std::string>& queries) {
  std::vector<std::vector<bm25::Bm25Hit>> before;
  for (const std::string& q : queries) before.push_back(index_of(db, field).search(q, bm25::kNoLimit));
  db.build_bm25_index(field);
  for (size_t i = 0; i < queries.size(); ++i) {
    const auto after = index_of(db, field).search(queries[i], bm25::kNoLimit);
    ASSERT_EQ(before[i].size(), after.size()) << queries[i];
    for (size_t j = 0; j < after.size(); ++j) {
      EXPECT_EQ(before[i][j].id, after[j].id) << queries[i];
      EXPECT_EQ(before[i][j].score, after[j].score) << queries[i];
    }
  }
}

TEST(Bm25Upkeep, BuildIndexesStringsOfEveryNodeAndStampsVersion) {
  CoreDB db;
  put_doc(db, "docs/a", R"("body":"red apples")");
  put_doc(db, "docs/b", R"("body":12)");
  put_doc(db, "docs/c", R"("title":"red")");
  put_doc(db, "notes/d", R"("body":"red wine")");  // a collection that declares nothing
  declare_bm25(db, "docs", "body");
  declare_bm25(db, "docs", "title");
  declare_bm25(db, "posts", "body");
  declare_bm25(db, "empty", "missing");
  db.rebuild_declared_bm25_indexes();

  EXPECT_EQ(index_of(db, "body").doc_count(), 2u);
  EXPECT_EQ(keys_of(db, index_of(db, "body").search("red", 10)).size(), 2u);
  EXPECT_EQ(keys_of(db, index_of(db, "title").search("red", 10)), (std::vector<std::string>{"docs/c"}));
  // A field no node holds as text gets an empty index.
  EXPECT_EQ(index_of(db, "missing").doc_count(), 0u);
  EXPECT_EQ(db.schemas["docs"].indexes.build_versions.at("bm25:body"), 1u);
  EXPECT_EQ(db.schemas["posts"].indexes.build_versions.at("bm25:body"), 1u);
  EXPECT_EQ(db.schemas["docs"].indexes.build_versions.at("bm25:title"), 1u);
  EXPECT_FALSE(db.schemas["posts"].indexes.build_versions.contains("bm25:title"));
}

TEST(Bm25Upkeep, WritesAndRemovalsKeepTheIndexCurrent) {
  CoreDB db;
  declare_bm25(db, "docs", "body");
  db.build_bm25_index("body");
  put_doc(db, "docs/a", R"("body":"the quick brown fox")");
  put_doc(db, "docs/b", R"("body":"a lazy brown dog")");
  put_doc(db, "docs/c", R"("body":"quick quick dog")");
  EXPECT_EQ(keys_of(db, index_of(db, "body").search("fox", 10)), (std::vector<std::string>{"docs/a"}));

  // A replaced text loses its old words.
  put_doc(db, "docs/a", R"("body":"sleepy cat")");
  EXPECT_TRUE(index_of(db, "body").search("fox", 10).empty());
  EXPECT_EQ(keys_of(db, index_of(db, "body").search("cat", 10)), (std::vector<std::string>{"docs/a"}));
  // A payload without the text leaves the index.
  put_doc(db, "docs/b", R"("body":["not","text"])");
  EXPECT_EQ(keys_of(db, index_of(db, "body").search("dog", 10)), (std::vector<std::string>{"docs/c"}));
  put_doc(db, "docs/b", R"("body":"brown dog again")");
  db.remove("docs/c");
  EXPECT_EQ(keys_of(db, index_of(db, "body").search("dog", 10)), (std::vector<std::string>{"docs/b"}));
  EXPECT_EQ(index_of(db, "body").doc_count(), 2u);
  EXPECT_EQ(index_of(db, "body").doc_frequency("quick"), 0u);
  expect_same_as_rebuilt(db, "body", {"dog", "brown cat", "quick", "sleepy again"});
}

TEST(Bm25Upkeep, RemainingDeclarationsRebuildOrRemove) {
  CoreDB db;
  put_doc(db, "a/1", R"("body":"shared words")");
  put_doc(db, "b/1", R"("body":"shared words")");
  put_doc(db, "c/1", R"("body":7)");
  declare_bm25(db, "a", "body");
  declare_bm25(db, "b", "body");
  db.build_bm25_index("body");
  EXPECT_EQ(index_of(db, "body").doc_count(), 2u);

  // While any collection declares the field, the index scores the same
  // documents as a first build and the upkeep of writes: every node with
  // text there, so dropping one declaration changes no score.
  db.schemas["a"].indexes.bm25.clear();
  db.rebuild_bm25_for_remaining("body");
  std::vector<std::string> found = keys_of(db, index_of(db, "body").search("shared", 10));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a/1", "b/1"}));
  db.schemas["b"].indexes.bm25.clear();
  declare_bm25(db, "c", "body");
  db.rebuild_bm25_for_remaining("body");
  EXPECT_EQ(index_of(db, "body").doc_count(), 2u);

  db.schemas["c"].indexes.bm25.clear();
  db.rebuild_bm25_for_remaining("body");
  EXPECT_FALSE(db.bm25_indexes.contains("body"));
}

class Bm25Select : public ::testing::Test {
 protected:
  void SetUp() override {
    declare_bm25(db_, "docs", "body");
    db_.build_bm25_index("body");
  }
  CoreDB db_;
};

// More matching documents than any fixed cut: every one above the threshold
// passes the filter and is ordered by its own score.
TEST_F(Bm25Select, FilterAndOrderScoreEveryCandidate) {
  for (int i = 0; i < 150; ++i) {
    put_doc(db_, "docs/d" + std::to_string(i), R"("body":"needle )" + std::string(i % 7, 'x') + " hay\"");
  }
  put_doc(db_, "docs/none", R"("body":"only hay")");
  put_doc(db_, "other/n", R"("body":"needle elsewhere")");

  EXPECT_EQ(query_keys(db_, "SELECT * FROM docs WHERE BM25(body, 'needle') > 0").size(), 150u);
  const auto ordered = query_keys(db_, "SELECT * FROM docs ORDER BY BM25(body, 'needle') DESC");
  ASSERT_EQ(ordered.size(), 151u);
  EXPECT_EQ(ordered.back(), "docs/none");
  const auto& index = index_of(db_, "body");
  const auto hits = index.search("needle", bm25::kNoLimit);
  double prev = 1e300;
  for (size_t i = 0; i < 150; ++i) {
    double s = -1;
    for (const auto& h : hits) s = h.id == seahash(ordered[i]) ? h.score : s;
    EXPECT_LE(s, prev) << ordered[i];
    EXPECT_GT(s, 0) << ordered[i];
    prev = s;
  }
  // After the filter, the ordering by the same term gives the same order;
  // by another term, that term's order.
  const std::vector<std::string> matching(ordered.begin(), ordered.end() - 1);
  EXPECT_EQ(query_keys(db_, "SELECT * FROM docs WHERE BM25(body, 'needle') > 0 "
                            "ORDER BY BM25(body, 'needle') DESC LIMIT 200"),
            matching);
  const auto by_hay = query_keys(db_, "SELECT * FROM docs ORDER BY BM25(body, 'hay xxxxxx') DESC");
  std::vector<std::string> hay_matching;
  for (const std::string& k : by_hay) {
    if (k != "docs/none") hay_matching.push_back(k);
  }
  EXPECT_EQ(query_keys(db_, "SELECT * FROM docs WHERE BM25(body, 'needle') > 0 "
                            "ORDER BY BM25(body, 'hay xxxxxx') DESC"),
            hay_matching);
  // With a LIMIT only the head is ordered: the same head, ties included.
  for (const char* tail : {" LIMIT 23", " LIMIT 5 OFFSET 40"}) {
    const auto head = query_keys(db_, std::string("SELECT * FROM docs ORDER BY BM25(body, 'needle') DESC") + tail);
    const size_t from = std::string(tail).find("OFFSET") == std::string::npos ? 0 : 40;
    EXPECT_EQ(head, std::vector<std::string>(ordered.begin() + from, ordered.begin() + from + head.size())) << tail;
    EXPECT_EQ(head.size(), from == 0 ? 23u : 5u);
  }
  // A threshold between scores keeps exactly the documents above it.
  const double cut = hits[40].score;
  size_t above = 0;
  for (const auto& h : hits) above += h.score > cut && db_.node_data(h.id)->collection() == "docs";
  EXPECT_EQ(query_keys(db_, "SELECT * FROM docs WHERE BM25(body, 'needle') > " + std::to_string(cut)).size(),
            above);
  // Without an index for the field nothing passes.
  EXPECT_TRUE(query_keys(db_, "SELECT * FROM docs WHERE BM25(title, 'needle') >= 0").empty());
}

TEST_F(Bm25Select, FilterAsFirstStepOrAfterAnEmptyList) {
  put_doc(db_, "docs/a", R"("body":"one fish")");
  put_doc(db_, "docs/b", R"("body":"fish fish fish")");
  put_doc(db_, "other/c", R"("body":"fish soup and more words")");
  // As the first step every node is a candidate: passing ones best first.
  const std::vector<query::Step> alone = {query::Step::Bm25Filter{"body", "fish", 0.0}};
  const std::vector<uint64_t> all = query::execute(db_, alone);
  std::vector<uint64_t> want;
  for (const auto& h : index_of(db_, "body").search("fish", 10)) want.push_back(h.id);
  EXPECT_EQ(all, want);
  EXPECT_EQ(all.size(), 3u);
  // After a step that left nothing, nothing passes.
  const std::vector<query::Step> plan = {query::Step::Collection{seahash("nowhere")},
                                         query::Step::Bm25Filter{"body", "fish", 0.0}};
  EXPECT_TRUE(query::execute(db_, plan).empty());
}

TEST_F(Bm25Select, ProjectedScores) {
  put_doc(db_, "docs/a", R"("body":"graph database engine")");
  put_doc(db_, "docs/b", R"("body":"graph theory")");
  put_doc(db_, "docs/c", R"("body":"cooking")");
  auto set = db_.query(
      "SELECT _key, BM25(body, 'graph engine') AS s, BM25_NORM(body, 'graph engine', 2) AS n FROM docs "
      "ORDER BY BM25(body, 'graph engine') DESC");
  ASSERT_TRUE(set.ok()) << set.error().message();
  const std::vector<Hit> rows = std::move(set).value().collect();
  ASSERT_EQ(rows.size(), 3u);
  const auto hits = index_of(db_, "body").search("graph engine", 10);
  ASSERT_EQ(hits.size(), 2u);
  for (size_t i = 0; i < 3; ++i) {
    const json::Value& row = rows[i].payload.value();
    const double s = i < 2 ? hits[i].score : 0.0;
    EXPECT_EQ(rows[i].id, i < 2 ? hits[i].id : seahash("docs/c"));
    EXPECT_DOUBLE_EQ(row.at("s").get<double>(), s);
    EXPECT_DOUBLE_EQ(row.at("n").get<double>(), s > 0 ? s / (s + 2) : 0.0);
  }
}

}  // namespace
}  // namespace velkora::core
