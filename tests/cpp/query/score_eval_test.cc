#include "query/score_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

using E = ScoreExpr;

// What a distance term gives a node without a vector: the largest float.
constexpr double kNoVectorDistance = 3.4028234663852886e38;

TEST(ScoreEvalTest, Terms) {
  core::CoreDB db;
  const json::Value payload = json::Value::parse(R"({"x":12,"u":18446744073709551615,"s":"12","a.b":2})");
  struct Case {
    const char* what;
    ScoreExpr expr;
    double want;
  };
  const Case cases[] = {
      {"literal", E::Lit{2.5}, 2.5},
      {"numeric member", E::Field{"x"}, 12.0},
      {"unsigned member", E::Field{"u"}, 18446744073709551615.0},
      {"numeric text is 0", E::Field{"s"}, 0.0},
      {"dotted names are members", E::Field{"a.b"}, 2.0},
      {"missing member", E::Field{"nope"}, 0.0},
      {"no BM25 index", E::Bm25{"body", "q"}, 0.0},
      {"normalised missing BM25", E::Bm25Norm{"body", "q", 2.0}, 0.0},
      {"no vector store: similarity", E::VectorDot{"w", {1.0f}}, 0.0},
      {"no vector store: distance", E::VectorL1{"w", {1.0f}}, kNoVectorDistance},
      {"arithmetic", E::Sub{E::Add{E::Lit{1.0}, E::Mul{E::Field{"x"}, E::Lit{2.0}}}, E::Lit{0.5}}, 24.5},
      {"division by zero", E::Div{E::Field{"x"}, E::Lit{0.0}}, 0.0},
      {"zero divided", E::Div{E::Lit{0.0}, E::Lit{5.0}}, 0.0},
      {"division", E::Div{E::Field{"x"}, E::Lit{-4.0}}, -3.0},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_score(c.expr, 1, payload, db, {}, {}), c.want) << c.what;

  // Neg flips the sign bit, so a missing score becomes -0.0.
  EXPECT_TRUE(std::signbit(eval_score(E::Neg{E::Bm25{"body", "q"}}, 1, payload, db, {}, {})));
  EXPECT_EQ(eval_score(E::Field{"x"}, 1, json::Value::parse("[1]"), db, {}, {}), 0.0);
  EXPECT_TRUE(std::isinf(eval_score(E::Mul{E::Lit{1e308}, E::Lit{10.0}}, 1, payload, db, {}, {})));

  // BM25 tables are read as given: s / (s + k) for a positive score.
  const Bm25Tables bm25 = {{Bm25Key("body", "q"), {{7, 2.0}, {8, 0.0}}}};
  EXPECT_EQ(eval_score(E::Bm25Norm{"body", "q", 2.0}, 7, payload, db, bm25, {}), 0.5);
  EXPECT_EQ(eval_score(E::Bm25Norm{"body", "q", 2.0}, 8, payload, db, bm25, {}), 0.0);
  EXPECT_EQ(eval_score(E::Bm25{"body", "q"}, 7, payload, db, bm25, {}), 2.0);
}

TEST(ScoreEvalTest, VectorScoresFromTables) {
  core::CoreDB db;
  ASSERT_TRUE(db.put_vector("n/1", "v", {3.0f, 4.0f}).ok());
  ASSERT_TRUE(db.put_vector("n/2", "v", {0.0f, 0.0f}).ok());
  ASSERT_TRUE(db.put_vector("n/3", "v", {1.0f, 0.0f}).ok());
  const uint64_t n1 = seahash("n/1"), n2 = seahash("n/2"), n3 = seahash("n/3"), none = seahash("n/4");

  // Two cosine terms on one field with different query vectors each get
  // their own scores; the same term twice shares one key.
  const ScoreExpr twice = E::Add{E::VectorCosine{"v", {1.0f, 0.0f}}, E::VectorCosine{"v", {0.0f, 1.0f}}};
  const ScoreExpr spread = E::Sub{E::VectorL2{"v", {1.0f, 0.0f}}, E::VectorL2{"v", {0.0f, 1.0f}}};
  const std::vector<ScoreExpr> exprs = {twice,
                                        E::VectorL2{"v", {1.0f, 0.0f}},
                                        E::VectorL1{"v", {1.0f, 0.0f}},
                                        E::VectorDot{"v", {1.0f}},
                                        E::VectorCosine{"nostore", {1.0f}},
                                        spread,
                                        E::VectorCosine{"v", {1.0f, 0.0f}}};
  VectorKeys vkeys;
  Bm25Keys bkeys;
  for (const ScoreExpr& e : exprs) {
    gather_vector_keys(e, &vkeys);
    gather_bm25_keys(e, &bkeys);
  }
  EXPECT_EQ(vkeys.size(), 7u);
  EXPECT_TRUE(bkeys.empty());
  EXPECT_TRUE(vkeys.contains(VectorKeyRef(VecMetric::L2, "v", std::vector<float>{0.0f, 1.0f})));
  const ScoreTables t = build_score_maps(db, std::move(vkeys), std::move(bkeys));
  EXPECT_EQ(t.vectors.size(), 6u);  // nostore has no table

  const json::Value null;
  auto score = [&](const ScoreExpr& e, uint64_t id) { return eval_score(e, id, null, db, t.bm25, t.vectors); };
  EXPECT_NEAR(score(twice, n1), 0.6 + 0.8, 1e-6);
  EXPECT_EQ(score(twice, n2), 0.0);  // a zero vector
  EXPECT_EQ(score(twice, n3), 1.0);
  EXPECT_EQ(score(twice, none), 0.0);
  // (3,4): 4+16 - (9+9); (1,0): 0 - 2.
  EXPECT_EQ(score(spread, n1), 2.0);
  EXPECT_EQ(score(spread, n3), -2.0);
  EXPECT_EQ(score(exprs[1], n1), 20.0);  // squared L2
  EXPECT_EQ(score(exprs[2], n1), 6.0);   // L1
  EXPECT_EQ(score(exprs[3], n1), 3.0);   // dot over the common prefix
  EXPECT_EQ(score(exprs[4], n1), 0.0);
  // A node without a vector is furthest for the distances, 0 for the
  // similarities.
  EXPECT_EQ(score(exprs[1], none), kNoVectorDistance);
  EXPECT_EQ(score(exprs[2], none), kNoVectorDistance);
  EXPECT_EQ(score(exprs[3], none), 0.0);
}

}  // namespace
}  // namespace velkora::query
