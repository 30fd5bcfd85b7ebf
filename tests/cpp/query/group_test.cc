#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_db.h"
#include "query/group_acc.h"
#include "query/grouping.h"
#include "query/projection.h"
#include "storage/vlbin.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

using json::Value;

Value group_value(const char* text) { return Value::parse(text); }

std::string finalize_over(const char* name, const char* field, const std::vector<const char*>& rows) {
  AggAccum acc(name, field);
  for (const char* r : rows) acc.push(group_value(r));
  return json::to_string(acc.finalize());
}

TEST(AggAccumTest, Rules) {
  struct Case {
    const char* name;
    const char* field;
    std::vector<const char*> rows;
    const char* want;
  };
  const std::vector<const char*> mixed = {R"({"p":1})", R"({"p":"7"})",    R"({"p":true})", R"({"p":null})",
                                          R"({"p":[1]})", R"({"p":{}})", R"({})",          R"([1,2])"};
  const Case cases[] = {
      // COUNT(*) counts every row; COUNT(f) every row where f is present and
      // not null, whatever its type.
      {"COUNT", "*", mixed, "8"},
      {"COUNT", "p", mixed, "5"},
      {"COUNT", "p", {}, "0"},
      // Over no numbers: SUM 0.0, AVG, MIN and MAX null.
      {"SUM", "p", {R"({"p":"1"})", R"({})"}, "0.0"},
      {"AVG", "p", {R"({"p":"1"})", R"({})"}, "null"},
      {"MIN", "p", {R"({"p":"1"})"}, "null"},
      {"MAX", "p", {}, "null"},
      {"SUM", "p", {}, "0.0"},
      // Floats, also when whole; only numbers take part.
      {"SUM", "p", {R"({"p":1})", R"({"p":2})"}, "3.0"},
      {"MIN", "p", {R"({"p":5})", R"({"p":3})", R"({"p":"1"})"}, "3.0"},
      {"MAX", "p", {R"({"p":-5})", R"({"p":-3.5})", R"({"p":-4})"}, "-3.5"},
      {"AVG", "p", {R"({"p":1})", R"({"p":2})", R"({"p":"x"})", R"({})"}, "1.5"},
      {"SUM", "p", {R"({"p":18446744073709551615})", R"({"p":-1})"}, "1.8446744073709552e+19"},
      // COUNTD: distinct compact texts of present, non-null values.
      {"COUNTD", "p", {R"({"p":1})", R"({"p":1.0})", R"({"p":"1"})", R"({"p":null})", R"({})", R"({"p":1})"},
       "3"},
      {"COUNTD", "p", {R"({"p":[1,2]})", R"({"p":[1,2]})", R"({"p":{"a":1}})"}, "2"},
      // Names are case-insensitive; an unknown one gives null.
      {"sum", "p", {R"({"p":2})"}, "2.0"},
      {"Count", "*", {R"({})", R"({})"}, "2"},
      {"MEDIAN", "p", {R"({"p":2})"}, "null"},
      // Over "*": no value is ever read.
      {"SUM", "*", {R"({"*":2})"}, "0.0"},
      {"AVG", "*", {R"({"*":2})"}, "null"},
      {"MIN", "*", {R"({"*":2})"}, "null"},
      {"COUNTD", "*", {R"({"*":2})"}, "0"},
      // A field name is one literal member, never a path.
      {"SUM", "a.b", {R"({"a":{"b":5}})", R"({"a.b":2})"}, "2.0"},
      // An overflowing sum is not finite: null.
      {"SUM", "p", {R"({"p":1e308})", R"({"p":1e308})"}, "null"},
      {"AVG", "p", {R"({"p":1e308})", R"({"p":1e308})"}, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(finalize_over(c.name, c.field, c.rows), c.want) << c.name << "(" << c.field << ")";
  }
}

TEST(AggAccumTest, ResultKindsAndRepeatableFinalize) {
  AggAccum min("min", "p");
  EXPECT_EQ(min.func_name(), "MIN");
  min.push(group_value(R"({"p":3})"));
  min.push(group_value(R"({"p":5})"));
  EXPECT_TRUE(min.finalize().is_number_float());
  EXPECT_EQ(min.finalize(), min.finalize());
  AggAccum count("COUNT", "*");
  count.push(group_value("{}"));
  EXPECT_TRUE(count.finalize().is_number_unsigned());
  EXPECT_EQ(count.state().count(), 1u);
}

TEST(GroupKeyTest, NullAndMissingFallTogetherNumbersKeepTheirForm) {
  const std::vector<std::string> fields = {"c"};
  EXPECT_EQ(group_key(group_value(R"({"c":null})"), fields), group_key(group_value("{}"), fields));
  EXPECT_EQ(group_key(group_value("[1]"), fields), "null");
  EXPECT_NE(group_key(group_value(R"({"c":1})"), fields), group_key(group_value(R"({"c":1.0})"), fields));
  EXPECT_NE(group_key(group_value(R"({"c":1})"), fields), group_key(group_value(R"({"c":"1"})"), fields));
  const std::vector<std::string> two = {"a", "b"};
  EXPECT_EQ(group_key(group_value(R"({"a":"x","b":[1]})"), two), std::string("\"x\"\0[1]", 7));
  // The separator keeps ("a\0", "") apart from ("a", "\0...").
  EXPECT_NE(group_key(group_value(R"({"a":"x","b":"y"})"), two), group_key(group_value(R"({"a":"x\u0000","b":"y"})"), two));
}

std::vector<core::Hit> hits(const std::vector<const char*>& payloads) {
  std::vector<core::Hit> out;
  for (const char* p : payloads) out.push_back(core::Hit{"", p ? std::optional<Value>(group_value(p)) : std::nullopt, 0});
  return out;
}

std::vector<std::string> texts(const std::vector<core::Hit>& rows) {
  std::vector<std::string> out;
  for (const core::Hit& h : rows) {
    EXPECT_TRUE(h.slug.empty());
    EXPECT_EQ(h.id, 0u);
    out.push_back(h.payload ? json::to_string(*h.payload) : "<none>");
  }
  return out;
}

TEST(SortGroupRowsTest, StableByKeysAbsentFirst) {
  std::vector<core::Hit> rows =
      hits({R"({"n":2,"i":0})", R"({"n":1,"i":1})", R"({"i":2})", R"({"n":2,"i":3})", nullptr, R"({"n":"a","i":5})"});
  sort_group_rows(std::vector<SortKey>{{"n", true}}, &rows);
  EXPECT_EQ(texts(rows), (std::vector<std::string>{R"({"i":2})", "<none>", R"({"i":1,"n":1})", R"({"i":0,"n":2})",
                                                   R"({"i":3,"n":2})", R"({"i":5,"n":"a"})"}));
  rows = hits({R"({"n":1,"m":1})", R"({"n":2,"m":1})", R"({"n":3,"m":2})"});
  sort_group_rows(std::vector<SortKey>{{"m", false}, {"n", true}}, &rows);
  EXPECT_EQ(texts(rows), (std::vector<std::string>{R"({"m":2,"n":3})", R"({"m":1,"n":1})", R"({"m":1,"n":2})"}));
  // A column no row has leaves the order as it was.
  sort_group_rows(std::vector<SortKey>{{"zzz", false}}, &rows);
  EXPECT_EQ(texts(rows), (std::vector<std::string>{R"({"m":2,"n":3})", R"({"m":1,"n":1})", R"({"m":1,"n":2})"}));
}

// ---- Grouped plans over payloads ---------------------------------------------

const std::vector<const char*> kPeople = {
    R"({"name":"a","city":"Oslo","age":30,"dept":"x"})",
    R"({"name":"b","city":"Rome","age":40})",
    R"({"name":"c","city":"Oslo","age":50,"dept":"y"})",
    R"({"name":"d","age":20})",
    R"({"name":"e","city":null,"age":"old"})",
    R"({"name":"f","city":"Oslo","age":35.5})",
    R"({"name":"g","city":"Paris","age":60})",
    R"({"name":"h","city":"Rome","age":45})",
};

std::vector<std::string> run(const std::vector<Step>& steps, const std::vector<const char*>& docs = kPeople) {
  std::vector<Value> values;
  values.reserve(docs.size());
  for (const char* d : docs) values.push_back(d ? group_value(d) : Value());
  std::vector<const Value*> ptrs;
  for (size_t i = 0; i < docs.size(); ++i) ptrs.push_back(docs[i] ? &values[i] : nullptr);
  return texts(group_payloads(ptrs, steps));
}

using Rows = std::vector<std::string>;

Step select(std::vector<std::string> items) { return Step::Select{std::move(items)}; }
Step group_by(std::vector<std::string> fields) { return Step::GroupBy{std::move(fields)}; }
Step having(std::vector<Step> conds) { return Step::Having{std::move(conds)}; }
std::string as(const char* alias, const std::string& inner) { return alias_form(alias, inner); }

TEST(GroupingTest, GroupsInFirstSeenOrderWithKeyColumns) {
  // Missing and null city form one group, shown as null (its first row,
  // d, lacks the member).
  EXPECT_EQ(run({group_by({"city"}), select({"city", agg_form("COUNT", "*"), agg_form("AVG", "age")})}),
            (Rows{R"({"avg":38.5,"city":"Oslo","count":3})", R"({"avg":42.5,"city":"Rome","count":2})",
                  R"({"avg":20.0,"city":null,"count":2})", R"({"avg":60.0,"city":"Paris","count":1})"}));
  // The same group, first met at an explicit null, shows city null.
  EXPECT_EQ(run({group_by({"city"}), select({"city", agg_form("COUNT", "*")})},
                {R"({"city":null})", R"({})", R"({"city":"x"})"}),
            (Rows{R"({"city":null,"count":2})", R"({"city":"x","count":1})"}));
  // Two group fields; a computed item and a plain one come from the first row.
  EXPECT_EQ(run({group_by({"city", "dept"}),
                 select({"city", "dept", "name", as("upper", *func_form("UPPER", {"name"})), agg_form("MAX", "age")})},
                {R"({"city":"O","dept":"x","name":"a","age":1})", R"({"city":"O","name":"b","age":2})",
                 R"({"city":"O","dept":"x","name":"c","age":3})"}),
            (Rows{R"({"city":"O","dept":"x","max":3.0,"name":"a","upper":"A"})",
                  R"({"city":"O","dept":null,"max":2.0,"name":"b","upper":"B"})"}));
}

TEST(GroupingTest, SelectStarGivesEachGroupsFirstPayload) {
  EXPECT_EQ(run({group_by({"city"})}, {R"({"city":"x","n":1})", R"({"city":"x","n":2})", R"({"n":3})"}),
            (Rows{R"({"city":"x","n":1})", R"({"n":3})"}));
}

TEST(GroupingTest, EveryAggregateTextHasItsOwnAccumulator) {
  const std::vector<const char*> docs = {R"({"g":1,"a":1,"b":10})", R"({"g":1,"a":2,"b":20})"};
  EXPECT_EQ(run({group_by({"g"}), select({as("sa", agg_form("SUM", "a")), as("sb", agg_form("SUM", "b"))})}, docs),
            (Rows{R"({"sa":3.0,"sb":30.0})"}));
  // Unaliased, both are named "sum": the later item's value stands.
  EXPECT_EQ(run({group_by({"g"}), select({agg_form("SUM", "a"), agg_form("SUM", "b")})}, docs),
            (Rows{R"({"sum":30.0})"}));
  // COUNT(*) beside COUNT(DISTINCT a): both named "count", each counted once per row.
  EXPECT_EQ(run({group_by({"g"}), select({agg_form("COUNTD", "b"), agg_form("COUNT", "*")})},
                {R"({"g":1,"b":1})", R"({"g":1,"b":1})", R"({"g":1,"b":1})"}),
            (Rows{R"({"count":3})"}));
  // HAVING on SUM(b) while only SUM(a) is selected.
  EXPECT_EQ(run({group_by({"g"}), select({"g", agg_form("SUM", "a")}),
                 having({Step::WhereGt{agg_form("SUM", "b"), 25.0}})},
                {R"({"g":1,"a":1,"b":10})", R"({"g":1,"a":2,"b":20})", R"({"g":2,"a":5,"b":5})"}),
            (Rows{R"({"g":1,"sum":3.0})"}));
}

TEST(GroupingTest, HavingOnAggregates) {
  // Six rows in group "six", five in "five", one in "one".
  std::vector<std::string> storage;
  for (int i = 0; i < 6; ++i) storage.push_back(R"({"c":"six"})");
  for (int i = 0; i < 5; ++i) storage.push_back(R"({"c":"five"})");
  storage.push_back(R"({"c":"one","x":3})");
  std::vector<const char*> docs;
  for (const std::string& s : storage) docs.push_back(s.c_str());

  const std::string count = agg_form("COUNT", "*");
  struct Case {
    const char* what;
    Step cond;
    Rows want;
  };
  const Case cases[] = {
      {"COUNT(*) > 5, COUNT not selected", Step::WhereGt{count, 5.0}, {R"({"c":"six"})"}},
      {"COUNT(*) >= 5", Step::WhereGte{count, 5.0}, {R"({"c":"six"})", R"({"c":"five"})"}},
      {"COUNT(*) BETWEEN 1 AND 5", Step::WhereBetween{count, 1.0, 5.0}, {R"({"c":"five"})", R"({"c":"one"})"}},
      {"COUNT(*) IN (1, 6)", Step::WhereIn{count, {Value(1.0), Value(6.0)}}, {R"({"c":"six"})", R"({"c":"one"})"}},
      {"c LIKE 'f%'", Step::Like{"c", "f%", false}, {R"({"c":"five"})"}},
      {"c = 'one'", Step::WhereEq{"c", Value("one")}, {R"({"c":"one"})"}},
      {"SUM(x) > 0, only in HAVING", Step::WhereGt{agg_form("SUM", "x"), 0.0}, {R"({"c":"one"})"}},
      {"NOT COUNT(*) > 1", Step::WhereNot{Step(Step::WhereGt{count, 1.0})}, {R"({"c":"one"})"}},
      {"MAX(x) IS NULL", Step::WhereIsNull{agg_form("MAX", "x"), false}, {R"({"c":"six"})", R"({"c":"five"})"}},
      {"COUNT(*) = 6 OR c = 'one'",
       Step::WhereOr{{{Step::WhereEq{count, Value(6.0)}}, {Step::WhereEq{"c", Value("one")}}}},
       {R"({"c":"six"})", R"({"c":"one"})"}},
      // An aggregate name in another case is the same aggregate.
      {"count(*) > 5", Step::WhereGt{"__AGG__count__*", 5.0}, {R"({"c":"six"})"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run({group_by({"c"}), select({"c"}), having({c.cond})}, docs), c.want) << c.what;
  }
  // An alias of a selected aggregate, and two Having steps that must both hold.
  EXPECT_EQ(run({group_by({"c"}), select({"c", as("n", count)}), having({Step::WhereGt{"n", 1.0}}),
                 having({Step::WhereLt{"n", 6.0}})},
                docs),
            (Rows{R"({"c":"five","n":5})"}));
}

TEST(GroupingTest, OrderingDistinctAndPagingApplyToFinishedGroups) {
  const std::string n = as("n", agg_form("COUNT", "*"));
  // ORDER BY n DESC LIMIT 2 OFFSET 1: counts are over every row.
  EXPECT_EQ(run({group_by({"city"}), select({"city", n}), Step::Sort{{SortKey{"n", false}}}, Step::Skip{1},
                 Step::Take{2}}),
            (Rows{R"({"city":"Rome","n":2})", R"({"city":null,"n":2})"}));
  EXPECT_EQ(run({group_by({"city"}), select({"city"}), Step::Skip{4}}), Rows{});
  EXPECT_EQ(run({group_by({"city"}), select({"city"}), Step::Skip{9}}), Rows{});
  EXPECT_EQ(run({group_by({"city"}), select({"city"}), Step::Take{0}}), Rows{});
  // DISTINCT comes before paging: two distinct counts exist, LIMIT 2 gets both.
  EXPECT_EQ(run({group_by({"city"}), select({n}), Step::Distinct{}, Step::Take{2}}),
            (Rows{R"({"n":3})", R"({"n":2})"}));
}

TEST(AggregatePlanTest, OneRowOverAllCandidates) {
  const std::string count = agg_form("COUNT", "*");
  // LIMIT never limits what is counted; OFFSET 1 drops the one row.
  EXPECT_EQ(run({select({count}), Step::Take{5}}, kPeople), (Rows{R"({"count":8})"}));
  EXPECT_EQ(run({select({count}), Step::Skip{1}}, kPeople), Rows{});
  EXPECT_EQ(run({select({count}), Step::Take{0}}, kPeople), Rows{});
  // Duplicated and unreadable candidates all count when only rows are counted...
  EXPECT_EQ(run({select({count})}, {R"({})", R"({})", nullptr}), (Rows{R"({"count":3})"}));
  // ...and only readable ones when payloads are read.
  EXPECT_EQ(run({select({count, agg_form("SUM", "x")})}, {R"({"x":1})", R"({})", nullptr}),
            (Rows{R"({"count":2,"sum":1.0})"}));
  // Over no rows the aggregates are as over rows without numbers: counts 0,
  // SUM 0.0, the others null; unreadable candidates are no rows.
  EXPECT_EQ(run({select({count})}, {}), (Rows{R"({"count":0})"}));
  EXPECT_EQ(run({select({agg_form("SUM", "x"), agg_form("AVG", "x"), as("c", agg_form("COUNT", "x"))})}, {}),
            (Rows{R"({"avg":null,"c":0,"sum":0.0})"}));
  EXPECT_EQ(run({select({as("n", count), as("s", agg_form("SUM", "x")), agg_form("MIN", "x"),
                         agg_form("MAX", "x"), as("d", agg_form("COUNTD", "x"))})},
                {nullptr}),
            (Rows{R"({"d":0,"max":null,"min":null,"n":0,"s":0.0})"}));
  EXPECT_EQ(run({select({agg_form("SUM", "x")})}, {}), (Rows{R"({"sum":0.0})"}));
  EXPECT_EQ(run({select({count}), having({Step::WhereGt{count, 0.0}})}, {}), Rows{});
  EXPECT_EQ(run({select({count}), having({Step::WhereEq{count, 0.0}})}, {}), (Rows{R"({"count":0})"}));
  // A HAVING on an aggregate of nothing sees those values.
  EXPECT_EQ(run({select({count}), having({Step::WhereGte{agg_form("SUM", "x"), 0.0}})}, {}),
            (Rows{R"({"count":0})"}));
  EXPECT_EQ(run({select({count}), having({Step::WhereGte{agg_form("MIN", "x"), 0.0}})}, {}), Rows{});
  // A plain item takes the first value any candidate gives.
  EXPECT_EQ(run({select({agg_form("AVG", "x"), "name"})}, {R"({"x":"a"})", R"({"x":"b","name":"n2"})",
                                                          R"({"name":"n3"})"}),
            (Rows{R"({"avg":null,"name":"n2"})"}));
  // HAVING tests the one row.
  EXPECT_EQ(run({select({count}), having({Step::WhereGt{count, 8.0}})}, kPeople), Rows{});
  EXPECT_EQ(run({select({count}), having({Step::WhereGt{agg_form("MAX", "age"), 59.0}})}, kPeople),
            (Rows{R"({"count":8})"}));
  // HAVING sees the row's plain items too.
  EXPECT_EQ(run({select({count, "name"}), having({Step::WhereEq{"name", "a"}})}, kPeople),
            (Rows{R"({"count":8,"name":"a"})"}));
  EXPECT_EQ(run({select({count, "name"}), having({Step::WhereEq{"name", "b"}})}, kPeople), Rows{});
  // Plans with HAVING and without aggregate items are refused by the
  // compiler; here they make one group all the same.
  EXPECT_EQ(run({having({Step::WhereGt{count, 2.0}})}, {R"({"a":1})", R"({"a":2})", R"({"a":3})"}),
            (Rows{R"({"a":1})"}));
  EXPECT_EQ(run({select({"a"}), having({Step::WhereGt{count, 3.0}})}, {R"({"a":1})", R"({"a":2})"}), Rows{});
  EXPECT_EQ(run({select({"a"}), having({Step::WhereGt{"a", 0.0}})}, {R"({"a":1})"}), (Rows{R"({"a":1})"}));
}

TEST(GroupingPlanTest, CandidatesComeWithoutPaging) {
  const std::vector<Step> plan = {Step::All{}, group_by({"c"}), Step::Skip{1}, Step::Take{2}, select({"c"})};
  EXPECT_EQ(grouping_candidate_steps(plan), (std::vector<Step>{Step::All{}, group_by({"c"}), select({"c"})}));
}

// ---- Reading from the database ---------------------------------------------------

TEST(GroupRowsDbTest, SameRowsFromTextCompressedAndBinaryRecords) {
  core::CoreDB db;
  std::vector<uint64_t> ids;
  std::string filler(2000, 'z');
  const std::vector<std::string> docs = {
      R"({"city":"Oslo","age":30})",
      R"({"\u0063ity":"Rome","age":40,"meta":{"city":"Oslo"}})",
      R"({"city":"Oslo","age":50,"pad":")" + filler + R"("})",
      R"({"age":7,"city":"Rome","city":"Oslo"})",
      R"({"age":1})",
  };
  for (size_t i = 0; i < docs.size(); ++i) {
    // The third document is stored compressed.
    db.payload_store.compress_records = i == 2;
    const std::string key = "users/" + std::to_string(i);
    ASSERT_TRUE(db.put(key, docs[i]).ok());
    ids.push_back(seahash(key));
  }
  // The last one is rewritten as a binary record.
  {
    core::NodeData& d = db.nodes.at(ids.back());
    std::optional<Value> parsed = db.get_payload(ids.back());
    ASSERT_TRUE(parsed);
    const std::string rec = storage::vlbin::encode(*parsed, &db.payload_store.field_table, false);
    const storage::PayloadLoc loc = db.payload_store.append(rec);
    d.payload_offset = loc.offset;
    d.payload_len = loc.length;
  }
  ids.push_back(seahash("users/missing"));  // no such node
  ids.push_back(ids[0]);                    // met twice

  const std::vector<Step> plan = {group_by({"city"}),
                                  select({"city", as("n", agg_form("COUNT", "*")), agg_form("SUM", "age")}),
                                  Step::Sort{{SortKey{"n", false}}}};
  const Rows want = {R"({"city":"Oslo","n":4,"sum":117.0})", R"({"city":"Rome","n":1,"sum":40.0})",
                     R"({"city":null,"n":1,"sum":1.0})"};
  EXPECT_EQ(texts(group_rows(db, ids, plan)), want);

  std::vector<std::optional<Value>> loaded;
  for (uint64_t id : ids) loaded.push_back(db.get_payload(id));
  std::vector<const Value*> ptrs;
  for (const auto& p : loaded) ptrs.push_back(p ? &*p : nullptr);
  EXPECT_EQ(texts(group_payloads(ptrs, plan)), want);

  // SELECT * keeps whole first payloads, from every kind of record.
  const std::vector<Step> star = {group_by({"age"})};
  const std::vector<core::Hit> rows = group_rows(db, std::span<const uint64_t>(ids).subspan(2, 3), star);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ((*rows[0].payload)["pad"], filler);
  EXPECT_EQ(json::to_string((*rows[2].payload)["age"]), "1");
}

}  // namespace
}  // namespace velkora::query
