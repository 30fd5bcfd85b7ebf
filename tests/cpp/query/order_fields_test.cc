// Sort steps of the step executor.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "query/exec_fixture.h"
#include "query/executor.h"
#include "util/clock.h"

namespace velkora::query {
namespace {

using testing::coll;
using testing::put;
using testing::RecordForm;
using testing::run;
using V = std::vector<std::string>;

// Checks the sort step of the executor, alone and followed by a skip and a take. The parameterized
// tests write their rows, have restore_as put the records into the form under test, and then
// query, so text, binary and compressed records must sort alike. A limited sort is compared with
// the matching slice of the complete order, first on a small table with written-out results and
// later on random rows. The clock is fixed while a test runs and released afterwards.
class OrderFieldsTest : public ::testing::TestWithParam<RecordForm> {
 protected:
  void SetUp() override { set_clock_for_testing([] { return int64_t{1700000000000}; }); }
  // The clock override is global, so it is removed here before it can reach other tests.
  void TearDown() override { set_clock_for_testing(nullptr); }

  // GoogleTest constructs a new fixture for each test and parameter, so rows from one record form
  // do not leak into the next.
  core::CoreDB db_;
};

TEST_P(OrderFieldsTest, KeysDirectionsAndAbsentValues) {
  put(db_, "s/1", R"("a":2,"b":"x","o":{"k":3})");
  put(db_, "s/2", R"("a":1,"b":"y","o":{"k":1})");
  put(db_, "s/3", R"("b":"x")");
  // 2.0 must tie with the integer 2 of s/1; the second key or the original order then decides
  // between them.
  put(db_, "s/4", R"("a":2.0,"b":"w","o":{"k":2})");
  // The stored member named like a function call tells the two readings apart: computing UPPER(b)
  // in descending order would put s/2 first, reading the member puts s/5 first.
  put(db_, "s/5", R"("a":1,"b":"y","__FUNC__UPPER__b":0)");
  testing::restore_as(db_, GetParam());
  struct Case {
    std::vector<SortKey> keys;
    V want;
  };
  // Absent values sort lowest, first when ascending and last when descending. Ties keep the
  // collection order in both directions: descending by a gives s/1, s/4 and then s/2, s/5, not the
  // reverse of the ascending list.
  const Case cases[] = {
      {{{"a", true}}, {"s/3", "s/2", "s/5", "s/1", "s/4"}},
      {{{"a", false}}, {"s/1", "s/4", "s/2", "s/5", "s/3"}},
      {{{"a", true}, {"b", true}}, {"s/3", "s/2", "s/5", "s/4", "s/1"}},
      {{{"a", false}, {"b", false}}, {"s/1", "s/4", "s/2", "s/5", "s/3"}},
      {{{"b", true}, {"a", false}}, {"s/4", "s/1", "s/3", "s/2", "s/5"}},
      {{{"missing", false}}, {"s/1", "s/2", "s/3", "s/4", "s/5"}},
      {{{"__JP_OBJ__o__k", true}}, {"s/3", "s/5", "s/2", "s/4", "s/1"}},
      // A computed text is read as the member of that name.
      {{{"__FUNC__UPPER__b", false}}, {"s/5", "s/1", "s/2", "s/3", "s/4"}},
  };
  for (const Case& c : cases) {
    const Step sort = Step::Sort{c.keys};
    EXPECT_EQ(run(db_, {coll("s"), sort}), c.want) << sort.to_json();
    // With a limit only the head is cut out; it is the same head.
    for (uint64_t skip : {0, 1, 3}) {
      for (uint64_t take : {0, 1, 2, 4, 9}) {
        // Both ends are clamped to the five rows: skip 3 with take 4 expects the last two keys,
        // and take 0 expects none.
        V head(c.want.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(skip, c.want.size())),
               c.want.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(skip + take, c.want.size())));
        EXPECT_EQ(run(db_, {coll("s"), sort, Step::Skip{skip}, Step::Take{take}, Step::Select{{"a"}}}), head)
            << sort.to_json() << " skip " << skip << " take " << take;
      }
    }
  }
}

// A field in the middle of a large record is read like any other.
TEST_P(OrderFieldsTest, LargeRecordsAreReadWhole) {
  // Padding on both sides puts k some 20,000 characters from either end, so reading just the start
  // or the tail of a record would miss it.
  const std::string filler(20000, 'z');
  for (int i = 0; i < 70; ++i) {
    const std::string key = "s/" + std::to_string(100 + i);
    // 37 and 70 share no factor, so the 70 rows get each value from 0 to 69 once, out of order: 0,
    // 37, 4 and so on.
    const std::string k = std::to_string((i * 37) % 70);
    put(db_, key, R"("pad1":")" + filler + R"(","k":)" + k + R"(,"pad2":")" + filler + R"(")");
  }
  testing::restore_as(db_, GetParam());
  // Tries a short and a long list of ids; with three rows the sort must turn 0, 37, 4 into 0, 4,
  // 37.
  for (size_t n : {3, 70}) {
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(testing::id_of("s/" + std::to_string(100 + i)));
    const std::vector<Step> plan = {Step::Many{ids}, Step::Sort{{{"k", true}}}};
    const std::vector<uint64_t> got = execute(db_, plan);
    ASSERT_EQ(got.size(), n);
    std::vector<int> ks;
    // Reads k back from the full payload, so the check does not rest on the values the sort itself
    // extracted.
    for (uint64_t id : got) ks.push_back(db_.get_payload(id)->at("k").get<int>());
    EXPECT_TRUE(std::is_sorted(ks.begin(), ks.end())) << n;
    // Row 100 is in both lists and is the one row with k = 0, so exactly one match is due.
    EXPECT_EQ(execute(db_, std::vector<Step>{Step::Many{ids}, Step::WhereEq{"k", 0}}).size(), 1u) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, OrderFieldsTest,
                         ::testing::Values(RecordForm::kText, RecordForm::kBinary, RecordForm::kCompressed));

// The limited sort and the full stable sort agree on the head, on data
// with many ties, absent values, and kinds cmp_values does not order.
TEST(OrderFieldsLimitTest, HeadMatchesTheStableSort) {
  // This test has no fixture, so it sets and releases the clock itself. An ASSERT added in between
  // could return early and leave the override in place.
  set_clock_for_testing([] { return int64_t{1700000000000}; });
  core::CoreDB db;
  std::mt19937 rng(301);
  for (int i = 0; i < 300; ++i) {
    std::string members;
    // Of ten draws, 0 to 6 give a number, 7 a text, 8 null, and 9 leaves a out. With six numbers
    // over 300 rows, ties are plentiful and an unstable head would show.
    const int r = static_cast<int>(rng() % 10);
    if (r < 7) members = R"("a":)" + std::to_string(rng() % 6);
    if (r == 7) members = R"("a":"t)" + std::to_string(rng() % 3) + "\"";
    if (r == 8) members = R"("a":null)";
    // The comma is written only if a member precedes b; for draw 9 the text starts with b.
    members += std::string(members.empty() ? "" : ",") + R"("b":)" + std::to_string(rng() % 4);
    put(db, "r/" + std::to_string(i), members);
  }
  const std::vector<std::vector<SortKey>> orders = {
      {{"a", true}}, {{"a", false}}, {{"b", false}, {"a", true}}, {{"b", true}}};
  for (const auto& keys : orders) {
    for (bool only_numbers : {false, true}) {
      std::vector<Step> base = {coll("r")};
      // No generated number is below 0, so the filter can remove only rows whose a is a text, null
      // or absent.
      if (only_numbers) base.push_back(Step::WhereGte{"a", 0.0});
      base.push_back(Step::Sort{keys});
      const std::vector<uint64_t> full = execute(db, base);
      for (uint64_t take : {1, 7, 50}) {
        std::vector<Step> plan = base;
        plan.push_back(Step::Skip{3});
        plan.push_back(Step::Take{take});
        // The offset must equal the Skip above, and full must hold at least 53 rows for the
        // largest take; the numeric rows alone, about seven in ten of 300, suffice.
        const auto first = full.begin() + 3;
        const std::vector<uint64_t> want(first, first + static_cast<std::ptrdiff_t>(take));
        EXPECT_EQ(execute(db, plan), want) << serialize_steps(plan);
      }
    }
  }
  set_clock_for_testing(nullptr);
}

}  // namespace
}  // namespace velkora::query
