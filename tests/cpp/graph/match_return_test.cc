/*
 * Evaluates the items of a MATCH return list over hand-built rows, without a database. Most tests
 * bind a variable to a JSON payload, hand the item and the rows of one group to `eval_group`, and
 * compare the result as JSON text. The rest exercise what surrounds that call: turning field
 * values into epoch seconds, merging an item into an output object, arithmetic over looked-up
 * fields or edge attributes, and writing a row directly as text. The tests share no state, so they
 * can run in any order.
 */
#include "graph/match_return.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "plan/expr.h"
#include "plan/graph_stmt.h"
#include "util/json.h"

namespace velkora::query {
namespace {

using R = MatchAggReturn;
using json::Value;

// The payload can be any JSON text, not just an object; the spread test binds a bare number this
// way.
VarBindings ret_row(std::string var, const char* payload) {
  VarBindings row;
  row[std::move(var)] = Value::parse(payload);
  return row;
}

// Sum, Avg, Min and Max take an expression, while the path items take a variable and a field name,
// so only the former need this wrapper.
MathExpr ret_field(std::string var, std::string field) { return MathExpr::VarField{std::move(var), std::move(field)}; }

// Comparing text keeps the number type visible: a count prints as 0, a float sum as 0.0.
std::string ret_text(const Value& v) { return json::to_string(v); }

TEST(MatchReturnEval, EmptyGroupValues) {
  const std::vector<VarBindings> none;
  // With no branches the CASE has nothing to match, so it yields its else value even for a group
  // without rows.
  PlainCase with_else;
  with_else.else_val = "no";
  const std::vector<std::pair<R, std::string>> cases = {
      {R::Count{}, "0"},
      {R::CountDistinct{"a", "x"}, "0"},
      {R::Sum{ret_field("a", "x")}, "0.0"},
      {R::Avg{ret_field("a", "x")}, "null"},
      {R::Min{ret_field("a", "x")}, "null"},
      {R::Max{ret_field("a", "x")}, "null"},
      {R::PathSum{"a", "x"}, "null"},
      {R::PathProduct{"a", "x"}, "null"},
      {R::PathFirst{"a", "x"}, "null"},
      {R::Field{"a", "x"}, "null"},
      {R::AllFields{"a"}, "null"},
      {R::AgeDays{"a", "x"}, "null"},
      {R::JsonArrayLength{"a", "x"}, "null"},
      {R::Case{with_else}, "\"no\""},
  };
  for (const auto& [item, want] : cases) {
    EXPECT_EQ(ret_text(eval_group(item, none)), want) << item.name();
  }
  // The current time has no fixed text to compare, so it stays out of the table and gets only a
  // lower bound.
  EXPECT_GT(eval_group(R::Now{}, none).get<uint64_t>(), 1'700'000'000u);
}

TEST(MatchReturnEval, FirstRowItemsAndAggregates) {
  // Only the first row has `price` and `n`, so the path items below get their array from that row.
  const std::vector<VarBindings> rows = {ret_row("a", R"({"tag":"x","price":10,"n":[1,"2",3]})"),
                                         ret_row("a", R"({"tag":"x"})"), ret_row("a", R"({"tag":1})"),
                                         ret_row("a", R"({"tag":null})"), ret_row("a", R"({})")};
  EXPECT_EQ(ret_text(eval_group(R::Field{"a", "tag"}, rows)), "\"x\"");
  EXPECT_EQ(ret_text(eval_group(R::Field{"a", "*"}, rows)), R"({"n":[1,"2",3],"price":10,"tag":"x"})");
  EXPECT_EQ(ret_text(eval_group(R::AllFields{"a"}, rows)), R"({"n":[1,"2",3],"price":10,"tag":"x"})");
  // "x" twice, 1, null: three distinct texts; the row without tag is skipped.
  EXPECT_EQ(ret_text(eval_group(R::CountDistinct{"a", "tag"}, rows)), "3");
  // A bare variable counts distinct bindings.
  EXPECT_EQ(ret_text(eval_group(R::CountDistinct{"a", "*"}, rows)), "5");
  EXPECT_EQ(ret_text(eval_group(R::Count{}, rows)), "5");
  const std::vector<VarBindings> two = {ret_row("a", R"({"price":10})"), ret_row("a", R"({})")};
  // A row without the field adds 0 and still counts: (10 + 0) / 2 = 5.0, and the minimum is 0.0.
  EXPECT_EQ(ret_text(eval_group(R::Avg{ret_field("a", "price")}, two)), "5.0");
  EXPECT_EQ(ret_text(eval_group(R::Min{ret_field("a", "price")}, two)), "0.0");
  EXPECT_EQ(ret_text(eval_group(R::Sum{ret_field("a", "price")}, two)), "10.0");
  // No row has `zero`, so the divisor reads 0; the result must be 0.0, not infinity or null.
  const MathExpr div = MathExpr::Div{ret_field("a", "price"), ret_field("a", "zero")};
  EXPECT_EQ(ret_text(eval_group(R::Min{div}, two)), "0.0");
  // The text "2" is skipped, not converted: 1 + 3 = 4.0, the average divides by 2, and the product
  // is 1 * 3 = 3.0.
  EXPECT_EQ(ret_text(eval_group(R::PathSum{"a", "n"}, rows)), "4.0");
  EXPECT_EQ(ret_text(eval_group(R::PathAvg{"a", "n"}, rows)), "2.0");
  EXPECT_EQ(ret_text(eval_group(R::PathMax{"a", "n"}, rows)), "3.0");
  EXPECT_EQ(ret_text(eval_group(R::PathProduct{"a", "n"}, rows)), "3.0");
  // The element itself is returned, so it stays the integer 3 where the maximum prints 3.0.
  EXPECT_EQ(ret_text(eval_group(R::PathLast{"a", "n"}, rows)), "3");
  EXPECT_EQ(ret_text(eval_group(R::PathSum{"a", "tag"}, rows)), "null");
  // The length counts all elements, including the text one that the sum skips.
  EXPECT_EQ(ret_text(eval_group(R::JsonArrayLength{"a", "n"}, rows)), "3");
  EXPECT_EQ(ret_text(eval_group(R::JsonArrayLength{"a", "tag"}, rows)), "null");
  // The product overflows a double, and JSON has no infinity, so the result is null.
  const std::vector<VarBindings> big = {ret_row("a", R"({"n":[1e300,1e300]})")};
  EXPECT_EQ(ret_text(eval_group(R::PathProduct{"a", "n"}, big)), "null");
}

TEST(MatchReturnEval, CaseReadsTheFirstRow) {
  PlainCase c;
  c.branches.push_back({CaseCond{"a", "age", CmpOp::Gt, Value(17)}, Value(1)});
  c.else_val = 0;
  EXPECT_EQ(ret_text(eval_group(R::Case{c}, std::vector{ret_row("a", R"({"age":20})")})), "1");
  // The second row would satisfy age > 17, but the first has no age, so the else value 0 is the
  // answer.
  EXPECT_EQ(ret_text(eval_group(R::Case{c}, std::vector{ret_row("a", R"({})"), ret_row("a", R"({"age":20})")})),
            "0");
}

TEST(MatchReturnEval, TimesAsEpochSeconds) {
  // Integers beyond int64 clamp, fractions are cut off, and an offset is subtracted: 01:00 at
  // +01:00 is midnight UTC. Month and day need two digits, and booleans are not times.
  const std::vector<std::pair<const char*, std::optional<int64_t>>> cases = {
      {"0", 0},
      {"-5", -5},
      {"18446744073709551615", INT64_MAX},
      {"1.9", 1},
      {R"("2020-01-01")", 1577836800},
      {R"("2020-01-01T00:00:00Z")", 1577836800},
      {R"("2020-01-01T01:00:00+01:00")", 1577836800},
      {R"("2020-01-01 00:00:10")", 1577836810},
      {R"("2020-01-01T00:01")", 1577836860},
      {R"("2020-13-01")", 1609459200},  // month 13 rolls into the next year
      {R"("2020-1-1")", std::nullopt},
      {R"("yesterday")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(field_as_epoch(Value::parse(text)), want) << text;
  const int64_t now = static_cast<int64_t>(now_seconds());
  const auto age = [&](int64_t t) {
    return eval_group(R::AgeDays{"a", "t"}, std::vector{ret_row("a", ("{\"t\":" + std::to_string(t) + "}").c_str())});
  };
  // Days are cut toward zero: 12 hours ahead is -0.5 and gives 0, 36 hours ahead is -1.5 and gives
  // -1. Rounding down would give -1 and -2. The margins also absorb a clock tick between reading
  // `now` and the evaluation.
  EXPECT_EQ(age(now - 3 * 86400 - 5).get<int64_t>(), 3);
  EXPECT_EQ(age(now + 12 * 3600).get<int64_t>(), 0);
  EXPECT_EQ(age(now + 36 * 3600).get<int64_t>(), -1);
}

TEST(MatchReturnEval, SpreadOrInsert) {
  Value out = Value::object();
  // The member is set beforehand to show that a spread overwrites existing names: `a` goes from 0
  // to 1.
  out["a"] = 0;
  spread_or_insert(&out, R::AllFields{"v"}, "ignored", std::vector{ret_row("v", R"({"a":1,"b":2})")});
  EXPECT_EQ(ret_text(out), R"({"a":1,"b":2})");
  // Neither a payload that is not an object nor an unbound variable adds anything, not even under
  // the alias.
  spread_or_insert(&out, R::AllFields{"v"}, "ignored", std::vector{ret_row("v", "3")});
  spread_or_insert(&out, R::AllFields{"w"}, "ignored", std::vector{ret_row("v", "{}")});
  EXPECT_EQ(ret_text(out), R"({"a":1,"b":2})");
  spread_or_insert(&out, R::Count{}, "n", std::vector{ret_row("v", "{}")});
  EXPECT_EQ(ret_text(out), R"({"a":1,"b":2,"n":1})");
}

TEST(MatchReturnEval, Arithmetic) {
  // The expression is e.w * 2 + b.x.
  const MathExpr e = MathExpr::Add{MathExpr::Mul{ret_field("e", "w"), MathExpr::Num{2.0}}, ret_field("b", "x")};
  const Value w = 3;
  // Text reads as 0 even when it looks numeric: 3 * 2 + 0 = 6.0, where parsing it would give 13.0.
  const Value text = "7";
  EXPECT_EQ(eval_math(e,
                      [&](std::string_view var, std::string_view) -> const Value* {
                        return var == "e" ? &w : &text;
                      }),
            6.0);
  // The first entry of a repeated name wins, and `b.x` is not an attribute of this edge and reads
  // 0: 1.5 * 2 + 0 = 3.0.
  const std::vector<std::pair<std::string, double>> attrs = {{"w", 1.5}, {"w", 9.0}};
  EXPECT_EQ(eval_edge_math(e, "e", attrs), 3.0);
  const std::vector<std::string> edges = {"e"};
  EXPECT_TRUE(math_refs_edge_field(e, edges));
  // `_depth` does not count as an edge field, even on an edge variable.
  EXPECT_FALSE(math_refs_edge_field(ret_field("e", "_depth"), edges));
  EXPECT_FALSE(math_refs_edge_field(ret_field("b", "w"), edges));
}

// Rows written straight to text read like the objects built item by item.
TEST(MatchReturnEval, RowTextMatchesTheBuiltObject) {
  const std::vector<std::vector<const char*>> alias_lists = {
      {"b", "a", "c"},
      {"x", "x"},                       // a repeated alias keeps its last item
      {"z", "\xc3\xa9", "A", "q\"t\n", ""},  // bytewise order, escaped names, an empty name
      {},
  };
  for (const auto& aliases : alias_lists) {
    std::vector<ReturnItem> items;
    std::vector<Value> values;
    for (size_t i = 0; i < aliases.size(); ++i) {
      items.push_back(ReturnItem{R::Count{}, aliases[i]});
      values.push_back(i % 2 == 0 ? Value(static_cast<uint64_t>(i)) : Value::parse(R"({"k":[1,2.5,null]})"));
    }
    Value built = Value::object();
    // Assigning in item order lets a later item replace an earlier one with the same alias: for
    // {"x", "x"} the nested object of item 1 remains.
    for (size_t i = 0; i < items.size(); ++i) built[items[i].alias] = i == 2 ? Value(nullptr) : values[i];
    // The writer is built from the items alone; values arrive later through the callback, by item
    // position.
    const RowText text(items);
    // Item 2 gives no member: null.
    EXPECT_EQ(text.write([&](size_t i) { return i == 2 ? nullptr : &values[i]; }), ret_text(built));
  }
}

}  // namespace
}  // namespace velkora::query
