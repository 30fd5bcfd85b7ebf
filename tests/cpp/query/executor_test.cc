/*
 * Runs hand-built step plans against a database of six nodes and compares the keys that come back,
 * so an expectation pins order, repeats and dropped ids at once. A plan goes through run(), which
 * executes it and turns the resulting ids into keys; where a test sorts the result first, the
 * order is left open. Tests add the edges or vectors they need before running a plan. The plan
 * check at the end needs no database: it looks at a plan without running it and either accepts it
 * or gives an exact error text.
 */
#include "query/executor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_db.h"
#include "query/exec_fixture.h"
#include "query/projection.h"
#include "util/clock.h"

namespace velkora::query {
namespace {

using testing::coll;
using testing::id_of;
using testing::put;
using testing::run;
using testing::sorted;
using V = std::vector<std::string>;

// Five nodes in collection n and one in m, with v rising from 1 to 6, so a threshold on v cuts off
// a known tail: v > 3 within n leaves n/d and n/e. GoogleTest builds a new object for each test,
// so links and vectors added by one test do not reach the next.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the first put, so whatever reads this clock while storing sees the same time in
    // each run.
    set_clock_for_testing([] { return int64_t{1700000000000}; });
    // A failed ASSERT inside put() returns from the helper only, so the puts after it still run;
    // GoogleTest then skips the test body because SetUp recorded a fatal failure.
    put(db_, "n/a", R"("v":1)");
    put(db_, "n/b", R"("v":2)");
    put(db_, "n/c", R"("v":3)");
    put(db_, "n/d", R"("v":4)");
    put(db_, "n/e", R"("v":5)");
    put(db_, "m/x", R"("v":6)");
  }
  // The override is set through a free function and not held by the fixture, so destroying the
  // fixture would not undo it.
  void TearDown() override { set_clock_for_testing(nullptr); }

  void link(const char* from, const char* to, const char* type) { db_.link(from, to, type); }

  core::CoreDB db_;
};

// ---- Seeds ----------------------------------------------------------------------

TEST_F(ExecutorTest, Seeds) {
  EXPECT_EQ(run(db_, {}), V{});
  EXPECT_EQ(run(db_, {Step::One{id_of("n/a")}}), V{"n/a"});
  // An id without a node gives no result at all. Had it stayed in the list, keys_of would show it
  // as "?".
  EXPECT_EQ(run(db_, {Step::One{id_of("n/zz")}}), V{});
  // Many keeps order and repeats, and drops ids without a node.
  EXPECT_EQ(run(db_, {Step::Many{{id_of("n/a"), id_of("n/b"), id_of("n/zz"), id_of("n/a")}}}),
            (V{"n/a", "n/b", "n/a"}));
  EXPECT_EQ(sorted(run(db_, {Step::All{}})), (V{"m/x", "n/a", "n/b", "n/c", "n/d", "n/e"}));
  // Compared unsorted, unlike All above: a Collection seed has to give its nodes in this order.
  EXPECT_EQ(run(db_, {coll("n")}), (V{"n/a", "n/b", "n/c", "n/d", "n/e"}));
  EXPECT_EQ(run(db_, {coll("nope")}), V{});
  // A later seed replaces the list.
  EXPECT_EQ(run(db_, {coll("n"), Step::One{id_of("m/x")}}), V{"m/x"});
  // A plan that starts with a condition filters the empty list.
  EXPECT_EQ(run(db_, {Step::WhereGt{"v", 0.0}}), V{});
}

// ---- Graph moves ----------------------------------------------------------------

TEST_F(ExecutorTest, ForwardAndBackwardFollowOneTypeOnce) {
  link("n/a", "n/c", "knows");
  link("n/b", "n/c", "knows");
  link("n/b", "n/d", "likes");
  link("n/a", "n/zz", "knows");  // no such node
  const uint64_t knows = id_of("knows");
  // Both starts know n/c, yet it is listed once. The likes edge to n/d has another type, and the
  // edge to n/zz leads to no node.
  EXPECT_EQ(run(db_, {Step::Many{{id_of("n/a"), id_of("n/b")}}, Step::Forward{knows}}), V{"n/c"});
  EXPECT_EQ(run(db_, {Step::Many{{id_of("n/b")}}, Step::Forward{id_of("likes")}}), V{"n/d"});
  // Type 0 is no wildcard: n/a has outgoing edges, but none of this type.
  EXPECT_EQ(run(db_, {Step::Many{{id_of("n/a")}}, Step::Forward{0}}), V{});
  EXPECT_EQ(sorted(run(db_, {Step::One{id_of("n/c")}, Step::Backward{knows}})), (V{"n/a", "n/b"}));
}

TEST_F(ExecutorTest, Hops) {
  link("n/a", "n/b", "t");
  link("n/b", "n/c", "u");
  link("n/c", "n/d", "t");
  // Hops crosses edges of different types and keeps the start: t leads to n/b, u to n/c, and n/d
  // at distance 3 is out of reach.
  EXPECT_EQ(sorted(run(db_, {Step::One{id_of("n/a")}, Step::Hops{2}})), (V{"n/a", "n/b", "n/c"}));
  // Zero hops follow no edge, but the repeated start is still reduced to one.
  EXPECT_EQ(run(db_, {Step::Many{{id_of("n/a"), id_of("n/a")}}, Step::Hops{0}}), V{"n/a"});
  EXPECT_EQ(sorted(run(db_, {Step::One{id_of("n/a")}, Step::Hops{50}})), (V{"n/a", "n/b", "n/c", "n/d"}));
}

TEST_F(ExecutorTest, HopsTypedDepths) {
  // a -> b -> c -> d -> e, and a cycle x -> b' ... kept on its own type.
  for (auto [from, to] : {std::pair{"n/a", "n/b"}, {"n/b", "n/c"}, {"n/c", "n/d"}, {"n/d", "n/e"}}) {
    link(from, to, "next");
  }
  link("n/a", "m/x", "loop");
  link("m/x", "n/a", "loop");
  // If types were mixed, this shortcut would put n/e at depth 2 and break the 2..3 and 0..2 cases
  // of next.
  link("n/b", "n/e", "other");
  struct Case {
    const char* type;
    uint32_t min_depth;
    uint32_t max_depth;
    V want;
  };
  // Along next, n/b to n/e lie at depths 1 to 4, so 2..3 gives n/c and n/d. A range that starts
  // past the end, or whose maximum is below its minimum, gives nothing.
  const Case cases[] = {
      {"next", 2, 3, {"n/c", "n/d"}},
      {"next", 1, 1, {"n/b"}},
      {"next", 0, 2, {"n/b", "n/c"}},  // depth 0 is never produced
      {"next", 2, 0, {}},
      {"next", 5, 9, {}},
      {"next", 1, 100, {"n/b", "n/c", "n/d", "n/e"}},
      // The start is not visited: the cycle brings it back at depth 2.
      {"loop", 1, 5, {"m/x", "n/a"}},
      {"loop", 2, 5, {"n/a"}},
      {"nope", 1, 5, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(db_, {Step::One{id_of("n/a")}, Step::HopsTyped{id_of(c.type), c.min_depth, c.max_depth}}),
              c.want)
        << c.type << " " << c.min_depth << ".." << c.max_depth;
  }
}

TEST_F(ExecutorTest, HopsTypedKeepsBreadthFirstOrderAcrossStarts) {
  link("n/a", "n/c", "t");
  link("n/b", "n/d", "t");
  link("n/c", "n/e", "t");
  link("n/d", "n/e", "t");
  const Step hops = Step::HopsTyped{id_of("t"), 1, 3};
  // Depth 1 of both starts comes before depth 2; walking each start to its end first would give
  // n/c, n/e, n/d. n/e is reached from both sides but listed once.
  EXPECT_EQ(run(db_, {Step::Many{{id_of("n/a"), id_of("n/b")}}, hops}), (V{"n/c", "n/d", "n/e"}));
  EXPECT_EQ(run(db_, {Step::Many{{id_of("n/b"), id_of("n/a")}}, hops}), (V{"n/d", "n/c", "n/e"}));
}

TEST_F(ExecutorTest, LeavesAndRoots) {
  link("n/a", "n/b", "t");
  link("n/b", "n/c", "t");
  // Nodes without edges, here n/d and n/e, count as leaves and as roots.
  EXPECT_EQ(run(db_, {coll("n"), Step::Leaves{}}), (V{"n/c", "n/d", "n/e"}));
  EXPECT_EQ(run(db_, {coll("n"), Step::Roots{}}), (V{"n/a", "n/d", "n/e"}));
}

// ---- Set operations -------------------------------------------------------------

TEST_F(ExecutorTest, SetOperations) {
  const Step xy = Step::Many{{id_of("n/a"), id_of("n/b")}};
  const std::vector<Step> yz = {Step::Many{{id_of("n/b"), id_of("n/c")}}};
  EXPECT_EQ(run(db_, {xy, Step::Union{yz}}), (V{"n/a", "n/b", "n/c"}));
  EXPECT_EQ(run(db_, {xy, Step::Intersect{yz}}), V{"n/b"});
  EXPECT_EQ(run(db_, {xy, Step::Subtract{yz}}), V{"n/a"});
  // An empty nested plan yields an empty list, so Intersect removes everything and Subtract
  // removes nothing.
  EXPECT_EQ(run(db_, {xy, Step::Intersect{{}}}), V{});
  EXPECT_EQ(run(db_, {xy, Step::Subtract{{}}}), (V{"n/a", "n/b"}));
  // A repeat inside the nested result is appended as often as it occurs.
  EXPECT_EQ(run(db_, {xy, Step::Union{{Step::Many{{id_of("n/c"), id_of("n/c"), id_of("n/a")}}}}}),
            (V{"n/a", "n/b", "n/c", "n/c"}));
  // The nested plan does not see the outer candidates.
  EXPECT_EQ(run(db_, {xy, Step::Union{{Step::WhereGt{"v", 0.0}}}}), (V{"n/a", "n/b"}));
  // The nested plan seeds itself from n and filters to n/d and n/e, which are then appended after
  // the outer m/x.
  EXPECT_EQ(run(db_, {coll("m"), Step::Union{{coll("n"), Step::WhereGt{"v", 3.0}}}}), (V{"m/x", "n/d", "n/e"}));
}

// ---- Paging ---------------------------------------------------------------------

TEST_F(ExecutorTest, Paging) {
  const Step abc = Step::Many{{id_of("n/a"), id_of("n/b"), id_of("n/c")}};
  EXPECT_EQ(run(db_, {abc, Step::Skip{5}}), V{});
  EXPECT_EQ(run(db_, {abc, Step::Skip{3}}), V{});
  EXPECT_EQ(run(db_, {abc, Step::Skip{1}}), (V{"n/b", "n/c"}));
  EXPECT_EQ(run(db_, {abc, Step::Take{0}}), V{});
  EXPECT_EQ(run(db_, {abc, Step::Take{10}}), (V{"n/a", "n/b", "n/c"}));
  // Steps apply in plan order: the skip drops n/a first, then the take keeps n/b of what is left.
  EXPECT_EQ(run(db_, {abc, Step::Skip{1}, Step::Take{1}}), V{"n/b"});
  // Adding this count to a list position would wrap around, so the result must stay empty even at
  // the largest value.
  EXPECT_EQ(run(db_, {abc, Step::Skip{UINT64_MAX}}), V{});
}

// With Distinct, GroupBy or an aggregate, a limit refers to result rows and not to nodes. Cutting
// to two ids first would make COUNT see 2 nodes instead of 5, so execute() returns all five and
// leaves Skip and Take unapplied.
TEST_F(ExecutorTest, RowPagedPlansLeavePagingToTheRows) {
  const V all = {"n/a", "n/b", "n/c", "n/d", "n/e"};
  const std::vector<std::vector<Step>> plans = {
      {coll("n"), Step::Distinct{}, Step::Skip{1}, Step::Take{2}, Step::Select{{"v"}}},
      {coll("n"), Step::GroupBy{{"v"}}, Step::Take{2}},
      {coll("n"), Step::Take{2}, Step::Select{{agg_form("COUNT", "*")}}},
      {coll("n"), Step::Sort{{{"v", false}}}, Step::Take{2},
       Step::Select{{alias_form("n", agg_form("SUM", "v"))}}},
  };
  for (const auto& plan : plans) {
    EXPECT_TRUE(pages_rows(plan));
    EXPECT_EQ(sorted(run(db_, plan)), all);
  }
  const std::vector<Step> plain = {coll("n"), Step::Take{2}, Step::Select{{"v", "__FUNC__UPPER__v"}}};
  EXPECT_FALSE(pages_rows(plain));
  // Selecting a plain member does not make the plan page its rows, so Take cuts the ids here.
  EXPECT_EQ(run(db_, {coll("n"), Step::Take{2}, Step::Select{{"v"}}}), (V{"n/a", "n/b"}));
}

// ---- Empty is not unseeded ------------------------------------------------------

TEST_F(ExecutorTest, AListEmptiedByFiltersStaysEmpty) {
  ASSERT_TRUE(db_.put_vector("n/a", "emb", {1.0f, 0.0f}).ok());
  // The slight tilt fixes the ranking: n/a is nearest to (1, 0) with m/x second, while m/x is
  // nearest to (0, 1).
  ASSERT_TRUE(db_.put_vector("m/x", "emb", {1.0f, 0.1f}).ok());
  // No v exceeds 200, so the list is empty when Like runs. Treating empty as not yet seeded would
  // let Like bring back n/a.
  EXPECT_EQ(run(db_, {coll("n"), Step::WhereGt{"v", 200.0}, Step::Like{"_key", "%a%", false}}), V{});
  EXPECT_EQ(run(db_, {coll("n"), Step::WhereGt{"v", 200.0}, Step::VectorNear{"emb", {1.0f, 0.0f}, 5}}), V{});
  EXPECT_EQ(run(db_, {coll("nope"), Step::VectorNear{"emb", {1.0f, 0.0f}, 5}}), V{});
  // Without any step before it, VectorNear draws from the whole store.
  EXPECT_EQ(run(db_, {Step::VectorNear{"emb", {1.0f, 0.0f}, 5}}), (V{"n/a", "m/x"}));
  // Passed-over steps do not count as having run.
  EXPECT_EQ(run(db_, {Step::Select{{"v"}}, Step::VectorNear{"emb", {1.0f, 0.0f}, 1}}), V{"n/a"});
  // A nested plan starts unseeded.
  const Step nearest = Step::VectorNear{"emb", {0.0f, 1.0f}, 1};
  EXPECT_EQ(run(db_, {coll("n"), Step::WhereGt{"v", 200.0}, Step::Union{{nearest}}}), V{"m/x"});
}

// ---- Plan check -----------------------------------------------------------------

TEST(CheckPlanTest, RefusesWhatThisBuildCannotRun) {
  using Items = std::vector<ScoreItem>;
  // One-element vectors are enough, since the check receives only the plan and has no stored
  // vectors to compare lengths with.
  const ScoreExpr vec = ScoreExpr::VectorCosine{"emb", {1.0f}};
  struct Case {
    std::vector<Step> plan;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {{coll("t"), Step::WhereEq{"a", 1}, Step::Sort{{{"a", true}}}, Step::Take{3}}, nullptr},
      {{coll("t"), Step::VectorNear{"emb", {1.0f}, 3}, Step::SortByVector{"emb", {1.0f}, VecMetric::L1}},
       nullptr},
      {{coll("t"), Step::SortByExpr{ScoreExpr::Add{vec, ScoreExpr::Field{"a"}}, false},
        Step::ScoreProject{Items{{vec, "s"}}}},
       nullptr},
      {{coll("t"), Step::WhereNot{Step::WhereOr{{{Step::WhereEq{"a", 1}}, {Step::Like{"b", "x", true}}}}}},
       nullptr},
      {{coll("t"), Step::Bm25Filter{"body", "q", 0.0},
        Step::SortByExpr{ScoreExpr::Mul{ScoreExpr::Bm25Norm{"b", "q", 1.0}, vec}, false},
        Step::ScoreProject{Items{{ScoreExpr::Bm25{"b", "q"}, "s"}}}},
       nullptr},
      {{coll("t"), Step::SearchFilter{"q"}, Step::ScoreProject{Items{{vec, "v"}, {ScoreExpr::SearchScore{"q"}, "s"}}}},
       nullptr},
      {{Step::StDWithin{1, 2, 3}, Step::WhereEq{"_collection", "t"}, Step::StArea{"g", 1.0}}, nullptr},
      {{coll("t"), Step::ScoreProject{Items{{ScoreExpr::Neg{ScoreExpr::StDistance{"g", 1, 2}}, "d"}}}}, nullptr},
      // Inside NOT, OR and HAVING a non-condition would count as true.
      {{coll("t"), Step::WhereNot{Step::VectorNear{"emb", {1.0f}, 3}}},
       "VECTOR_NEAR cannot be used inside NOT, OR or HAVING"},
      {{coll("t"), Step::WhereOr{{{Step::WhereEq{"a", 1}}, {Step::StDWithin{1, 2, 3}}}}},
       "ST_DWITHIN cannot be used inside NOT, OR or HAVING"},
      {{coll("t"), Step::GroupBy{{"a"}}, Step::Having{{Step::Bm25Filter{"b", "q", 1.0}}}},
       "BM25 cannot be used inside NOT, OR or HAVING"},
      // Nested plans are checked too.
      {{coll("t"), Step::Union{{coll("u"), Step::WhereNot{Step::VectorNear{"emb", {1.0f}, 3}}}}},
       "VECTOR_NEAR cannot be used inside NOT, OR or HAVING"},
  };
  for (const Case& c : cases) {
    const sql::SqlStatus st = check_plan_supported(c.plan);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << serialize_steps(c.plan);
    } else {
      // Fatal, because the next lines read error(), which needs a failed status.
      ASSERT_FALSE(st.ok()) << serialize_steps(c.plan);
      EXPECT_EQ(st.error().kind(), sql::SqlError::Kind::InvalidValue);
      EXPECT_EQ(st.error().message(), std::string("invalid value: ") + c.error) << serialize_steps(c.plan);
    }
  }
}

}  // namespace
}  // namespace velkora::query
