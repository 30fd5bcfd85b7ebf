// Vector and score-expression steps of the step executor.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "query/exec_fixture.h"
#include "query/executor.h"
#include "util/clock.h"
#include "vector/hnsw_graph.h"

namespace velkora::query {
namespace {

using testing::coll;
using testing::id_of;
using testing::put;
using testing::run;
using V = std::vector<std::string>;

class VectorStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock_for_testing([] { return int64_t{1700000000000}; });
    // Angles from (1, 0): a 0, b ~27 degrees, c 45, d 90, e no vector.
    put(db_, "v/a", R"("n":1,"w":1)");
    put(db_, "v/b", R"("n":2,"w":1)");
    put(db_, "v/c", R"("n":3,"w":3)");
    put(db_, "v/d", R"("n":4,"w":2)");
    put(db_, "v/e", R"("n":5,"w":1)");
    put(db_, "u/x", R"("n":6)");
    vec("v/a", {2.0f, 0.0f});
    vec("v/b", {2.0f, 1.0f});
    vec("v/c", {1.0f, 1.0f});
    vec("v/d", {0.0f, 3.0f});
    vec("u/x", {-1.0f, 0.0f});
  }
  void TearDown() override { set_clock_for_testing(nullptr); }

  void vec(const char* key, std::vector<float> v) {
    ASSERT_TRUE(db_.put_vector(key, "emb", std::move(v)).ok());
  }

  core::CoreDB db_;
};

TEST_F(VectorStepsTest, VectorNear) {
  const std::vector<float> q = {1.0f, 0.0f};
  // Unseeded: every stored vector, nearest first.
  EXPECT_EQ(run(db_, {Step::VectorNear{"emb", q, 100}}), (V{"v/a", "v/b", "v/c", "v/d", "u/x"}));
  EXPECT_EQ(run(db_, {Step::VectorNear{"emb", q, 2}}), (V{"v/a", "v/b"}));
  EXPECT_EQ(run(db_, {Step::VectorNear{"emb", q, 0}}), V{});
  // Seeded: only candidates with a vector, at most k.
  EXPECT_EQ(run(db_, {coll("v"), Step::VectorNear{"emb", q, 10}}), (V{"v/a", "v/b", "v/c", "v/d"}));
  EXPECT_EQ(run(db_, {coll("v"), Step::WhereGt{"n", 2.0}, Step::VectorNear{"emb", q, 1}}), V{"v/c"});
  EXPECT_EQ(run(db_, {Step::Many{{id_of("v/d"), id_of("v/e"), id_of("v/d"), id_of("v/b")}},
                      Step::VectorNear{"emb", q, 10}}),
            (V{"v/b", "v/d"}));
  EXPECT_EQ(run(db_, {coll("v"), Step::VectorNear{"other", q, 10}}), V{});
  EXPECT_EQ(run(db_, {Step::VectorNear{"other", q, 10}}), V{});
  // A repeated candidate counts once, also when k cuts the list.
  const Step repeats = Step::Many{{id_of("v/d"), id_of("v/a"), id_of("v/d"), id_of("v/a"), id_of("v/c")}};
  EXPECT_EQ(run(db_, {repeats, Step::VectorNear{"emb", q, 2}}), (V{"v/a", "v/c"}));
  EXPECT_EQ(run(db_, {repeats, Step::VectorNear{"emb", q, 1}}), (V{"v/a"}));
}

TEST_F(VectorStepsTest, VectorNearAndSortThroughTheGraph) {
  const std::vector<float> q = {1.0f, 0.0f};
  // A graph that knows only some of the vectors (it tells by what it
  // answers) answers the unseeded step.
  const storage::VectorStore& store = *db_.vector_stores.at("emb");
  const std::vector<uint64_t> order = {id_of("v/c"), id_of("v/d"), id_of("u/x")};
  db_.hnsw_indexes["emb"] =
      std::make_shared<vector::HnswGraph>(vector::HnswGraph::build(16, 200, store, order));
  EXPECT_EQ(run(db_, {Step::VectorNear{"emb", q, 2}}), (V{"v/c", "v/d"}));
  EXPECT_EQ(run(db_, {Step::VectorNear{"emb", q, 0}}), V{});
  // Over a collection holding as many vectors as the graph, the graph
  // answers among its members only; an ordering does so for its limit.
  EXPECT_EQ(run(db_, {coll("v"), Step::VectorNear{"emb", q, 2}}), (V{"v/c", "v/d"}));
  EXPECT_EQ(run(db_, {coll("v"), Step::VectorNear{"emb", q, 1}}), (V{"v/c"}));
  const Step sort = Step::SortByVector{"emb", q, VecMetric::L2};
  EXPECT_EQ(run(db_, {coll("v"), sort, Step::Take{1}}), (V{"v/c"}));
  EXPECT_EQ(run(db_, {coll("v"), Step::WhereGt{"n", 0.0}, sort, Step::Take{1}}), (V{"v/c"}));
  // L1 has no graph route; nor has an ordering without a limit.
  EXPECT_EQ(run(db_, {coll("v"), Step::SortByVector{"emb", q, VecMetric::L1}, Step::Take{1}}), (V{"v/a"}));
  EXPECT_EQ(run(db_, {coll("v"), sort}), (V{"v/a", "v/c", "v/b", "v/d", "v/e"}));
  // When the graph reaches fewer candidates than asked for, the answer is
  // exact over the candidates.
  EXPECT_EQ(run(db_, {coll("v"), Step::VectorNear{"emb", q, 3}}), (V{"v/a", "v/b", "v/c"}));
  EXPECT_EQ(run(db_, {Step::Many{{id_of("v/a"), id_of("v/b"), id_of("v/d")}}, Step::VectorNear{"emb", q, 2}}),
            (V{"v/a", "v/b"}));
  // Without the graph every answer is exact again.
  db_.hnsw_indexes.clear();
  EXPECT_EQ(run(db_, {coll("v"), Step::VectorNear{"emb", q, 2}}), (V{"v/a", "v/b"}));
}

TEST_F(VectorStepsTest, ExplainTellsWhenTheGraphAnswers) {
  const std::vector<float> q = {1.0f, 0.0f};
  const storage::VectorStore& store = *db_.vector_stores.at("emb");
  std::vector<uint64_t> order;
  for (const auto& [id, v] : store.iter()) order.push_back(id);
  db_.hnsw_indexes["emb"] =
      std::make_shared<vector::HnswGraph>(vector::HnswGraph::build(16, 200, store, order));
  const Step near = Step::VectorNear{"emb", q, 2};
  const Step sort = Step::SortByVector{"emb", q, VecMetric::Dot};
  struct Case {
    std::vector<Step> plan;
    size_t pos;
    bool graph;
  };
  // The graph holds five vectors: "v" has four of them, "u" one.
  const Case cases[] = {
      {{near}, 0, true},
      {{coll("v"), near}, 1, true},
      {{coll("u"), near}, 1, false},
      {{coll("v"), Step::WhereGt{"n", 0.0}, near}, 2, true},
      {{coll("v"), Step::WhereGt{"n", 3.0}, near}, 2, false},
      {{coll("v"), sort, Step::Take{2}}, 1, true},
      {{coll("v"), sort, Step::Skip{1}, Step::Take{1}}, 1, true},
      {{coll("v"), sort}, 1, false},
      {{coll("v"), Step::SortByVector{"emb", q, VecMetric::L1}, Step::Take{2}}, 1, false},
      {{coll("v"), Step::VectorNear{"other", q, 2}}, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vector_step_uses_graph(db_, c.plan, c.pos), c.graph) << c.plan[c.pos].to_json() << " at " << c.pos;
  }
  db_.hnsw_indexes.clear();
  EXPECT_FALSE(vector_step_uses_graph(db_, std::vector<Step>{near}, 0));
}

TEST_F(VectorStepsTest, SortByVector) {
  const Step cands = Step::Many{{id_of("v/e"), id_of("v/d"), id_of("v/c"), id_of("v/b"), id_of("v/a")}};
  struct Case {
    VecMetric metric;
    std::vector<float> query;
    V want;
  };
  const Case cases[] = {
      {VecMetric::Cosine, {1.0f, 0.0f}, {"v/a", "v/b", "v/c", "v/d", "v/e"}},
      // Largest dot product first.
      {VecMetric::Dot, {0.1f, 1.0f}, {"v/d", "v/b", "v/c", "v/a", "v/e"}},
      {VecMetric::L2, {1.0f, 1.0f}, {"v/c", "v/b", "v/a", "v/d", "v/e"}},
      {VecMetric::L1, {0.0f, 3.0f}, {"v/d", "v/c", "v/b", "v/a", "v/e"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(db_, {cands, Step::SortByVector{"emb", c.query, c.metric}}), c.want)
        << vec_metric_name(c.metric);
  }
  EXPECT_EQ(run(db_, {cands, Step::SortByVector{"other", {1.0f}, VecMetric::Cosine}}),
            (V{"v/e", "v/d", "v/c", "v/b", "v/a"}));
}

TEST_F(VectorStepsTest, SortByExpr) {
  const ScoreExpr w = ScoreExpr::Field{"w"};
  const ScoreExpr sim = ScoreExpr::VectorCosine{"emb", {1.0f, 0.0f}};
  struct Case {
    ScoreExpr expr;
    bool ascending;
    V want;
  };
  const Case cases[] = {
      // Ties keep the candidates' order in both directions.
      {w, true, {"v/a", "v/b", "v/e", "v/d", "v/c"}},
      {w, false, {"v/c", "v/d", "v/a", "v/b", "v/e"}},
      // No vector scores 0.0, like the orthogonal one.
      {sim, false, {"v/a", "v/b", "v/c", "v/d", "v/e"}},
      {ScoreExpr::Add{sim, ScoreExpr::Mul{w, ScoreExpr::Lit{0.1}}}, false, {"v/a", "v/c", "v/b", "v/d", "v/e"}},
      {ScoreExpr::Div{w, ScoreExpr::Lit{0.0}}, true, {"v/a", "v/b", "v/c", "v/d", "v/e"}},
      {ScoreExpr::Neg{w}, true, {"v/c", "v/d", "v/a", "v/b", "v/e"}},
  };
  // Distances: no vector sorts last ascending. Two L2 terms with different
  // query vectors are scored apart: |v - (1,0)|^2 - |v - (0,1)|^2 is
  // 2(y - x) for these vectors, whatever their length.
  const ScoreExpr l2 = ScoreExpr::VectorL2{"emb", {1.0f, 1.0f}};
  const ScoreExpr diff = ScoreExpr::Sub{ScoreExpr::VectorL2{"emb", {1.0f, 0.0f}}, ScoreExpr::VectorL2{"emb", {0.0f, 1.0f}}};
  const Case more[] = {
      {l2, true, {"v/c", "v/b", "v/a", "v/d", "v/e"}},
      {ScoreExpr::VectorL1{"emb", {0.0f, 3.0f}}, false, {"v/e", "v/a", "v/b", "v/c", "v/d"}},
      {diff, true, {"v/a", "v/b", "v/c", "v/e", "v/d"}},
  };
  for (const Case& c : more) {
    const Step sort = Step::SortByExpr{c.expr, c.ascending};
    EXPECT_EQ(run(db_, {coll("v"), sort}), c.want) << sort.to_json();
  }
  for (const Case& c : cases) {
    const Step sort = Step::SortByExpr{c.expr, c.ascending};
    EXPECT_EQ(run(db_, {coll("v"), sort}), c.want) << sort.to_json();
  }
}

}  // namespace
}  // namespace velkora::query
