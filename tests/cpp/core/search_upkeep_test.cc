// The keyword search index inside the database: declared builds, upkeep on
// writes, the SEARCH filter and SEARCH_SCORE.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/index_upkeep.h"
#include "query/executor.h"
#include "query/result_set.h"
#include "query/score_eval.h"
#include "search/search_index.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

using query::Step;
using V = std::vector<std::string>;

void declare(CoreDB& db, const std::string& coll, std::vector<std::vector<std::string>> lists) {
  sql::TableSchema schema;
  schema.collection = coll;
  schema.indexes.search = std::move(lists);
  db.schemas[coll] = std::move(schema);
}

void put(CoreDB& db, const std::string& key, const std::string& members) {
  const std::string coll = key.substr(0, key.find('/'));
  ASSERT_TRUE(db.put(key, "{\"_collection\":\"" + coll + "\"," + members + "}").ok()) << key;
}

const search::SearchIndex* search_index_of(const CoreDB& db, const std::string& coll) {
  auto it = db.search_indexes.find(coll);
  return it == db.search_indexes.end() ? nullptr : it->second.get();
}

V keys(const CoreDB& db, const std::vector<uint64_t>& ids) {
  V out;
  for (uint64_t id : ids) out.push_back(db.node_data(id)->slug);
  return out;
}

V run(const CoreDB& db, const std::vector<Step>& plan) { return keys(db, query::execute(db, plan)); }

Step coll(const std::string& name) { return Step::Collection{seahash(name)}; }

class SearchUpkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    declare(db_, "docs", {{"title"}});
    put(db_, "docs/a", R"("title":"Pizza Margherita","n":1)");
    put(db_, "docs/b", R"("title":"Strawberry fields","n":2)");
    put(db_, "docs/c", R"("title":"pizza oven","n":3)");
    put(db_, "misc/x", R"("title":"pizza elsewhere")");
  }
  CoreDB db_;
};

TEST_F(SearchUpkeep, WritesChangeTheIndexInPlace) {
  const search::SearchIndex* ix = search_index_of(db_, "docs");
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(ix->doc_count(), 3u);
  EXPECT_EQ(search_index_of(db_, "misc"), nullptr);  // no declaration, no index
  // Built with the first member; the two after it came as changes.
  EXPECT_EQ(ix->pending_changes(), 2u);

  put(db_, "docs/b", R"("title":"pizza bianca")");  // replaced
  db_.remove("docs/a");
  EXPECT_EQ(search_index_of(db_, "docs"), ix);
  EXPECT_EQ(ix->pending_changes(), 5u);  // and b's new ordinal, b's and a's old ones
  EXPECT_EQ(run(db_, {coll("docs"), Step::SearchFilter{"pizza"}}), (V{"docs/c", "docs/b"}));
  EXPECT_EQ(ix->doc_count(), 2u);
  // A write that leaves the indexed text as it was changes nothing.
  put(db_, "docs/c", R"("title":"pizza oven","n":30)");
  EXPECT_EQ(ix->pending_changes(), 5u);
  // A node moving to another collection leaves the index.
  ASSERT_TRUE(db_.put("docs/c", R"({"_collection":"misc","title":"pizza oven"})").ok());
  EXPECT_EQ(run(db_, {coll("docs"), Step::SearchFilter{"pizza"}}), (V{"docs/b"}));
}

TEST_F(SearchUpkeep, ChangesFoldIntoANewBuildPastTheirShare) {
  // Three documents: the change set folds once it reaches its floor.
  for (int i = 0; i < 40; ++i) put(db_, "docs/b", "\"title\":\"strawberry " + std::to_string(i) + " pizza\"");
  const search::SearchIndex* ix = search_index_of(db_, "docs");
  EXPECT_LT(ix->pending_changes(), 32u);
  const search::SearchIndex fresh = search::SearchIndex::build(
      {"title"}, std::vector<search::SearchDoc>{{{"Pizza Margherita"}, seahash("docs/a")},
                                                {{"pizza oven"}, seahash("docs/c")},
                                                {{"strawberry 39 pizza"}, seahash("docs/b")}});
  for (const char* q : {"pizza", "strawbery pizza", "margherita", "oven"}) {
    std::vector<uint64_t> got, want;
    ix->search(q).for_each([&](uint32_t o) { got.push_back(ix->doc_ids()[o]); });
    fresh.search(q).for_each([&](uint32_t o) { want.push_back(fresh.doc_ids()[o]); });
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << q;
  }
}

TEST_F(SearchUpkeep, DeferredWritesRebuildOnceLater) {
  const search::SearchIndex* before = search_index_of(db_, "docs");
  db_.defer_index_builds = true;
  // A statement writing more than a tenth of the documents marks the index
  // for one rebuild at its end; writes meanwhile leave it alone.
  EXPECT_TRUE(defer_text_indexes(db_, 2, "docs"));
  put(db_, "docs/d", R"("title":"deep dish pizza")");
  put(db_, "docs/e", R"("title":"pizza slice")");
  put(db_, "misc/y", R"("title":"pizza")");
  EXPECT_EQ(db_.deferred_search, (std::set<std::string>{"docs"}));
  EXPECT_EQ(search_index_of(db_, "docs"), before);
  EXPECT_EQ(before->doc_count(), 3u);
  db_.flush_deferred_indexes();
  EXPECT_EQ(search_index_of(db_, "docs")->doc_count(), 5u);
  EXPECT_EQ(search_index_of(db_, "docs")->pending_changes(), 0u);
}

TEST_F(SearchUpkeep, LastDeclaredFieldListWins) {
  put(db_, "docs/b", R"("title":"Strawberry fields","body":"pizza inside","n":2)");
  declare(db_, "docs", {{"title"}, {"title", "body", "n"}});
  db_.rebuild_search_for_collection("docs");
  const search::SearchIndex* ix = search_index_of(db_, "docs");
  EXPECT_EQ(ix->fields(), (V{"title", "body", "n"}));
  // A number in a field counts as the empty text.
  EXPECT_EQ(ix->field_lengths()[0], (std::vector<uint16_t>{2, 0, 0}));
  // The rewritten docs/b moved to the end of the member list.
  EXPECT_EQ(run(db_, {coll("docs"), Step::SearchFilter{"pizza"}}), (V{"docs/a", "docs/c", "docs/b"}));

  // A collection that never had a member gets no index.
  db_.build_search_index("nobody", {"title"});
  EXPECT_EQ(search_index_of(db_, "nobody"), nullptr);
  // Declared rebuilds build every declaring collection.
  db_.search_indexes.clear();
  declare(db_, "misc", {{"title"}});
  db_.rebuild_declared_search_indexes();
  EXPECT_NE(search_index_of(db_, "docs"), nullptr);
  EXPECT_NE(search_index_of(db_, "misc"), nullptr);
}

TEST_F(SearchUpkeep, SearchFilterStep) {
  struct Case {
    std::vector<Step> plan;
    V want;
  };
  const Case cases[] = {
      {{coll("docs"), Step::SearchFilter{"pizza"}}, {"docs/a", "docs/c"}},
      {{coll("docs"), Step::SearchFilter{"piza"}}, {}},                 // 4 bytes: exact only
      {{coll("docs"), Step::SearchFilter{"strawbery"}}, {"docs/b"}},   // one typo
      {{coll("docs"), Step::SearchFilter{"pizza oven"}}, {"docs/c"}},
      {{coll("docs"), Step::WhereGt{"n", 1}, Step::SearchFilter{"pizza"}}, {"docs/c"}},
      {{Step::SearchFilter{"pizza"}}, {}},                              // no collection in scope
      {{coll("misc"), Step::SearchFilter{"pizza"}}, {}},                // no index
      // A condition that left no candidate leaves none: the list is not
      // drawn afresh.
      {{coll("docs"), Step::WhereGt{"n", 10}, Step::SearchFilter{"pizza"}}, {}},
  };
  for (const Case& c : cases) {
    V got = run(db_, c.plan);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << query::serialize_steps(c.plan);
  }
  // Survivors keep the candidates' order.
  EXPECT_EQ(run(db_, {Step::Many{{seahash("docs/c"), seahash("docs/b"), seahash("docs/a")}},
                      Step::SearchFilter{"pizza"}}),
            V{});  // Many sets no scope
  EXPECT_EQ(run(db_, {coll("docs"), Step::Many{{seahash("docs/c"), seahash("docs/b"), seahash("docs/a")}},
                      Step::SearchFilter{"pizza"}}),
            (V{"docs/c", "docs/a"}));

  auto set = db_.query("SELECT * FROM docs WHERE SEARCH('margherita')");
  ASSERT_TRUE(set.ok()) << set.error().message();
  const std::vector<Hit> rows = std::move(set).value().collect();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].slug, "docs/a");
}

TEST_F(SearchUpkeep, SearchScoreReadsTheIndexHoldingTheNode) {
  declare(db_, "misc", {{"title"}});
  db_.rebuild_search_for_collection("misc");
  const query::ScoreExpr score = query::ScoreExpr::SearchScore{"pizza"};
  const json::Value null;
  auto eval = [&](const std::string& key) { return query::eval_score(score, seahash(key), null, db_, {}, {}); };
  // One word, exact, first field, no field of length 1: 10^12 + 10^9 + 10^6 + 1000 + 1/2.
  EXPECT_DOUBLE_EQ(eval("docs/a"), 1e12 + 1e9 + 1e6 + 1000 + 0.5);
  EXPECT_DOUBLE_EQ(eval("misc/x"), 1e12 + 1e9 + 1e6 + 1000 + 0.5);
  EXPECT_EQ(eval("docs/b"), 0.0);
  EXPECT_EQ(eval("nowhere/z"), 0.0);

  // Through SQL: an ordering by the score and a projected score.
  put(db_, "docs/d", R"("title":"pizza pizza pizza")");
  auto set = db_.query("SELECT title, SEARCH_SCORE('pizza') AS s FROM docs WHERE SEARCH('pizza') "
                       "ORDER BY SEARCH_SCORE('pizza') DESC");
  ASSERT_TRUE(set.ok()) << set.error().message();
  const std::vector<Hit> rows = std::move(set).value().collect();
  ASSERT_EQ(rows.size(), 3u);
  // Exactness: three tokens against one query word scores 1/3, two tokens 1/2.
  EXPECT_EQ(rows[2].payload->at("title"), "pizza pizza pizza");
  EXPECT_DOUBLE_EQ(rows[0].payload->at("s").get<double>(), 1e12 + 1e9 + 1e6 + 1000 + 0.5);
}

TEST(SearchDeclaration, WidthsAreChecked) {
  EXPECT_TRUE(check_search_declaration(std::vector<std::string>(256, "f")).ok());
  const sql::SqlStatus wide = check_search_declaration(std::vector<std::string>(257, "f"));
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().kind(), sql::SqlError::Kind::InvalidValue);
  EXPECT_EQ(wide.error().message(), "invalid value: a search index takes at most 256 fields, got 257");
  EXPECT_FALSE(check_search_declaration(std::vector<std::string>{std::string(65536, 'n')}).ok());
}

}  // namespace
}  // namespace velkora::core
