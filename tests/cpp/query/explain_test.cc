/*
 * Checks the rows that explain a query plan: one JSON object per step with its label, its detail,
 * its position and, where an index serves the step, the index kind. The tests build outward from
 * number formatting and single steps to whole hand-built plans, then to SQL text, and last to the
 * analyze form, which also runs the query and appends a row with the outcome. Rows are mostly
 * compared as serialized text with the members in alphabetical order, so a renamed, added or
 * missing member shows up as a difference. Tests that expect index use must register the index
 * before asking for the plan.
 */
#include "query/explain.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "sql/query_driver.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

using core::CoreDB;
using core::Hit;

// Turns each row's payload into text and checks on the way that the row has an empty slug and id
// 0, since it describes a step and not a stored node. The checks are EXPECT because a fatal ASSERT
// cannot be used in a function that returns a value. A row without a payload becomes "none"
// instead of being dereferenced.
std::vector<std::string> row_texts(const std::vector<Hit>& rows) {
  std::vector<std::string> out;
  for (const Hit& h : rows) {
    EXPECT_EQ(h.slug, "");
    EXPECT_EQ(h.id, 0u);
    EXPECT_TRUE(h.payload && h.payload->is_object());
    out.push_back(h.payload ? json::to_string(*h.payload) : "none");
  }
  return out;
}

// Three items, all with price 5, which is where the "3 rows" in the expected details comes from.
// No index is registered at the start, so each test decides which fields have one.
class ExplainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : {"items/1", "items/2", "items/3"}) {
      ASSERT_TRUE(db_.put(key, R"({"_collection":"items","price":5})").ok());
    }
  }
  // Subscripting the map inserts a default entry if the key is absent, and that is enough for the
  // field to count as indexed for this collection. The call itself adds none of the stored nodes
  // to the index.
  void index(std::string_view coll, std::string field) {
    db_.btree_indexes[{seahash(coll), std::move(field)}];
  }

  CoreDB db_;
  // Collection steps carry this hash and not the name, and the expected details give only a row
  // count.
  const uint64_t items_ = seahash("items");
};

TEST(PlainNumberTest, ShortestDigitsWithoutExponent) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {10.0, "10"},
      {0.25, "0.25"},
      {1e21, "1000000000000000000000"},
      {-2.5, "-2.5"},
      {1234.5, "1234.5"},
      {-0.015625, "-0.015625"},
      {100.0, "100"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012345680.0, "123456789012345680"},
      // Shortest digits, zero-padded: not the exact binary value.
      {1e23, "100000000000000000000000"},
      {1e29, "100000000000000000000000000000"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing text and not numbers is what makes two cases testable: 0.0 and -0.0 are equal as
  // doubles, and NaN is not equal even to itself.
  for (const auto& c : cases) EXPECT_EQ(plain_number(c.value), c.text) << c.text;

  // The extremes fit and read back.
  for (double d : {std::numeric_limits<double>::max(), -std::numeric_limits<double>::denorm_min()}) {
    const std::string s = plain_number(d);
    EXPECT_EQ(s.find('e'), std::string::npos);
    // Starts at zero, which neither extreme equals, so a parse that fails and leaves it untouched
    // is caught by the comparison.
    double back = 0.0;
    std::from_chars(s.data(), s.data() + s.size(), back);
    EXPECT_EQ(back, d) << s;
  }
  // The 17 significant digits plus 292 zeros make 309 digits, the full length of a number near
  // 1.8e308.
  EXPECT_EQ(plain_number(std::numeric_limits<double>::max()), "17976931348623157" + std::string(292, '0'));
  // The smallest positive double is 5e-324 in shortest form, so 323 zeros stand between the point
  // and the 5. With a minus sign, as in the loop above, the text is 327 characters long, the
  // longest in this test.
  EXPECT_EQ(plain_number(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
}

TEST_F(ExplainTest, EveryStepVariantHasLabelAndDetail) {
  // Makes the WhereEq on name report index: true while the one on age reports false. A step on its
  // own names no collection, so this flag depends on the field alone. The label does not follow
  // the flag: both read Index Scan.
  index("items", "name");
  const struct {
    Step step;
    const char* label;
    const char* detail;
  } cases[] = {
      {Step::One{42}, "Scan", "lookup slug hash 42"},
      {Step::Many{{1, 2, 3}}, "Scan", "3 hashes"},
      {Step::Collection{items_}, "Seq Scan", "collection (3 rows)"},
      {Step::Collection{seahash("ghosts")}, "Seq Scan", "collection (0 rows)"},
      {Step::All{}, "Seq Scan", "all nodes"},
      {Step::Forward{7}, "Forward", "edge type 7"},
      {Step::Backward{18446744073709551615u}, "Backward", "edge type 18446744073709551615"},
      {Step::Hops{3}, "BFS", "up to 3 hops"},
      {Step::HopsTyped{9, 1, 4}, "BFS Typed", "type 9 depth 1..4"},
      {Step::Leaves{}, "Filter", "leaf nodes only"},
      {Step::Roots{}, "Filter", "root nodes only"},
      {Step::WhereEq{"name", "x"}, "Index Scan", "name = \"x\" (index: true)"},
      {Step::WhereEq{"age", 30}, "Index Scan", "age = 30 (index: false)"},
      {Step::WhereEq{"tags", json::Value::parse(R"([1,"a b",null])")}, "Index Scan",
       "tags = [1,\"a b\",null] (index: false)"},
      {Step::WhereNeq{"name", true}, "Filter", "name != true"},
      {Step::WhereGt{"price", 10.0}, "Index Scan", "price > 10"},
      {Step::WhereLt{"price", 0.25}, "Index Scan", "price < 0.25"},
      {Step::WhereGte{"price", 1e21}, "Index Scan", "price >= 1000000000000000000000"},
      {Step::WhereLte{"price", -3.5}, "Index Scan", "price <= -3.5"},
      {Step::WhereBetween{"age", 18.0, 65.5}, "Index Scan", "age BETWEEN 18 AND 65.5"},
      {Step::WhereIn{"city", {"a", "b"}}, "Index Scan", "city IN (2 values)"},
      {Step::ArrayContains{"tags", {1}}, "Filter", "tags @> (1 values)"},
      {Step::Like{"name", "A%", false}, "Filter", "name LIKE 'A%'"},
      {Step::Like{"name", "a_c", true}, "Filter", "name ILIKE 'a_c'"},
      {Step::StDWithin{52.5, 13.4, 10.0}, "Spatial Filter", "ST_DWithin(52.5,13.4,10km)"},
      {Step::StContainsPoint{1.0, -2.0}, "Spatial Filter", "ST_Contains(POINT(1,-2))"},
      {Step::StWithin{{{0, 0}, {1, 1}}}, "Spatial Filter", "ST_Within(polygon)"},
      {Step::StContains{{{0, 0}}}, "Spatial Filter", "ST_Contains(polygon)"},
      {Step::StIntersects{}, "Spatial Filter", "ST_Intersects(polygon)"},
      {Step::StDistance{"loc", 48.1, 11.6, 2.5}, "Spatial Filter", "ST_Distance(loc,48.1,11.6) < 2.5km"},
      {Step::StLength{"route", 100.0}, "Spatial Filter", "ST_Length(route) > 100km"},
      {Step::StArea{"shape", 0.5}, "Spatial Filter", "ST_Area(shape) > 0.5km\xC2\xB2"},
      {Step::VectorNear{"emb", {0.1f, 0.2f}, 5}, "Vector Scan", "emb top-5 nearest"},
      {Step::SearchFilter{"red shoes"}, "Search Filter", "SEARCH('red shoes')"},
      {Step::Bm25Filter{"body", "graph db", 1.5}, "BM25 Filter", "body match 'graph db' score > 1.5"},
      {Step::ScoreProject{{{ScoreExpr{}, "s"}, {ScoreExpr{}, "t"}}}, "Score Project", "2 projection(s)"},
      {Step::WhereIsNull{"email", false}, "Filter", "email IS NULL"},
      {Step::WhereIsNull{"email", true}, "Filter", "email IS NOT NULL"},
      {Step::WhereNot{Step::WhereEq{"a", 1}}, "Filter", "NOT (...)"},
      {Step::WhereOr{{{Step::All{}}, {Step::Leaves{}}, {}}}, "Filter", "OR (3 branches)"},
      {Step::Intersect{{Step::All{}, Step::Take{1}}}, "Intersect", "2 branches"},
      {Step::Union{{Step::All{}}}, "Union", "1 branches"},
      {Step::Subtract{{}}, "Subtract", "0 branches"},
      {Step::GroupBy{{"city", "age"}}, "GroupBy", "city, age"},
      {Step::Having{{Step::WhereGt{"n", 1.0}}}, "Having", "filter"},
      {Step::Distinct{}, "Distinct", "deduplicate"},
      {Step::Sort{{{"a", true}, {"b", false}}}, "Sort", "a ASC, b DESC"},
      {Step::SortByVector{"emb", {1.0f}, VecMetric::L2}, "Vector Sort", "emb"},
      {Step::SortByExpr{ScoreExpr{}, true}, "Score Sort", "ASC"},
      {Step::SortByExpr{ScoreExpr{}, false}, "Score Sort", "DESC"},
      {Step::Skip{0}, "Offset", "0"},
      {Step::Take{25}, "Limit", "25"},
      {Step::Select{{"name", "__AGG__COUNT__*", "__AS__n\x01price"}}, "Project",
       "name, __AGG__COUNT__*, __AS__n\x01price"},
  };
  // One flag per step variant, set as the table is walked. A variant added to Step without a row
  // in the table leaves its flag false and fails the last loop under its own name.
  std::vector<bool> seen(Step::kVariants);
  for (const auto& c : cases) {
    seen[c.step.index()] = true;
    const json::Value d = describe_step(c.step, db_);
    ASSERT_TRUE(d.is_object()) << c.step.name();
    // A step described alone has just step and detail. The seq and index members appear only in
    // the rows of explain_steps, which knows the whole plan.
    EXPECT_EQ(d.size(), 2u) << c.step.name();
    EXPECT_EQ(d.value("step", ""), c.label) << c.step.name();
    EXPECT_EQ(d.value("detail", ""), c.detail) << c.step.name();
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << Step::kNames[i] << " not covered";
}

TEST_F(ExplainTest, CollectionThenIndexedComparison) {
  index("items", "price");
  // The index gives the collection's rows: no member is scanned.
  const std::vector<Step> plan = {Step::Collection{items_}, Step::WhereGt{"price", 10.0}};
  // The comparison also changes the row before it: the collection is labelled Index Scan and names
  // the field, and both rows carry the index member. The 3 is the size of the collection and not
  // an estimate of matches, as no item here has a price above 10.
  EXPECT_EQ(row_texts(explain_steps(plan, db_)),
            (std::vector<std::string>{
                R"j({"detail":"collection (3 rows) by btree on price","index":"btree","seq":0,"step":"Index Scan"})j",
                R"j({"detail":"price > 10","index":"btree","seq":1,"step":"Index Scan"})j",
            }));
  // An ordering the index answers; a grouped plan pages its rows and sorts
  // them itself.
  const std::vector<Step> ordered = {Step::Collection{items_}, Step::Sort{{{"price", false}}}, Step::Take{2}};
  // Without a comparison, the sort takes the index instead, and the collection row says "in btree
  // order" where it said "by btree" above. The limit gets no index member.
  EXPECT_EQ(row_texts(explain_steps(ordered, db_)),
            (std::vector<std::string>{
                R"j({"detail":"collection (3 rows) in btree order on price","index":"btree","seq":0,)j"
                R"j("step":"Index Scan"})j",
                R"j({"detail":"price DESC","index":"btree","seq":1,"step":"Sort"})j",
                R"j({"detail":"2","seq":2,"step":"Limit"})j",
            }));
  const std::vector<Step> grouped = {Step::Collection{items_}, Step::GroupBy{{"price"}},
                                     Step::Sort{{{"price", false}}}};
  // Only the collection row is compared. It stays a Seq Scan although price has an index, because
  // GroupBy stands between it and the sort.
  EXPECT_EQ(row_texts(explain_steps(grouped, db_))[0],
            R"j({"detail":"collection (3 rows)","seq":0,"step":"Seq Scan"})j");
}

TEST_F(ExplainTest, IndexMemberFollowsFirstCollectionAndComparisonKind) {
  index("items", "price");
  // Belongs to the second Collection step of the plan, so it must not mark the comparison on age.
  index("other", "age");
  const uint64_t other = seahash("other");
  // The seed comes after the comparisons: any position counts, but only the
  // first Collection step does; WhereNeq and non-comparisons never get it.
  const std::vector<Step> plan = {
      Step::WhereEq{"price", 1},          Step::WhereNeq{"price", 1},
      Step::WhereLt{"price", 1.0},        Step::WhereGte{"price", 1.0},
      Step::WhereLte{"price", 1.0},       Step::WhereBetween{"price", 1.0, 2.0},
      Step::WhereIn{"price", {1, 2}},     Step::WhereIsNull{"price", true},
      Step::Sort{{{"price", true}}},      Step::WhereGt{"age", 1.0},
      Step::Collection{items_},           Step::Collection{other},
  };
  const std::vector<Hit> rows = explain_steps(plan, db_);
  // Fatal, because the loop below uses the same index for rows, want and plan.
  ASSERT_EQ(rows.size(), plan.size());
  // Entries line up with the plan: 1 is WhereNeq, 7 WhereIsNull, 8 Sort and 9 the comparison on
  // age, which has an index only in the other collection. WhereNeq and Sort are unmarked in this
  // plan, where the collection comes late; both can be marked when they follow it, as other tests
  // here show.
  const std::vector<bool> want = {true,  false, true,  true,  true,  true,
                                  true,  false, false, false, false, false};
  for (size_t i = 0; i < rows.size(); ++i) {
    const json::Value& p = *rows[i].payload;
    EXPECT_EQ(p.contains("index"), want[i]) << i << " " << plan[i].name();
    if (want[i]) EXPECT_EQ(p["index"], "btree");
    EXPECT_EQ(p["seq"], i);
    // Equality between JSON numbers ignores whether they are stored signed or unsigned, so the
    // stored kind is checked separately.
    EXPECT_TRUE(p["seq"].is_number_unsigned());
  }

  // Without any Collection step no row is marked, whatever indexes exist.
  const std::vector<Step> all = {Step::All{}, Step::WhereGt{"price", 10.0}, Step::WhereEq{"price", 1}};
  for (const std::string& text : row_texts(explain_steps(all, db_))) {
    EXPECT_EQ(text.find("btree"), std::string::npos) << text;
  }
  // A seed by id names no collection either, so the comparison keeps its label but gets no index
  // member.
  const std::vector<Step> one = {Step::One{5}, Step::WhereLt{"price", 3.0}};
  EXPECT_EQ(row_texts(explain_steps(one, db_))[1], R"j({"detail":"price < 3","seq":1,"step":"Index Scan"})j");
}

TEST_F(ExplainTest, EmptyPlanAndUnindexedField) {
  // No steps give no rows, not even a placeholder.
  EXPECT_TRUE(explain_steps({}, db_).empty());
  const std::vector<Step> plan = {Step::Collection{items_}, Step::WhereEq{"name", "x"}};
  EXPECT_EQ(row_texts(explain_steps(plan, db_))[1],
            R"j({"detail":"name = \"x\" (index: false)","seq":1,"step":"Index Scan"})j");
}

// The plan rows of a SELECT text, or the error message.
std::vector<std::string> explain_sql(const CoreDB& db, std::string_view sql) {
  // An error becomes a list with one "error: " entry, so callers can compare failures and plan
  // rows with the same kind of expectation.
  auto r = db.explain(sql);
  if (!r.ok()) return {"error: " + r.error().message()};
  return row_texts(r.value());
}

TEST_F(ExplainTest, SqlPlanRows) {
  // Numbers in the details below differ by step kind. Equality and inequality hold a JSON value,
  // and a number from SQL arrives there as a double, so 3 prints as 3.0. Range comparisons hold a
  // plain double and print through the exponent-free format, so 2 stays 2.
  index("items", "price");
  // The SQL text yields the same two rows as the hand-built plan in
  // CollectionThenIndexedComparison. In the query after it, OFFSET is written last but becomes the
  // step before LIMIT, so the offset is taken off before the limit counts.
  EXPECT_EQ(explain_sql(db_, "SELECT * FROM items WHERE price > 10"),
            (std::vector<std::string>{
                R"j({"detail":"collection (3 rows) by btree on price","index":"btree","seq":0,"step":"Index Scan"})j",
                R"j({"detail":"price > 10","index":"btree","seq":1,"step":"Index Scan"})j",
            }));
  // The index answers the inequality too.
  EXPECT_EQ(explain_sql(db_, "SELECT name FROM items WHERE price != 3 ORDER BY a ASC, b DESC LIMIT 3 "
                             "OFFSET 1"),
            (std::vector<std::string>{
                R"j({"detail":"collection (3 rows) by btree on price","index":"btree","seq":0,"step":"Index Scan"})j",
                R"j({"detail":"price != 3.0","index":"btree","seq":1,"step":"Filter"})j",
                R"j({"detail":"a ASC, b DESC","seq":2,"step":"Sort"})j",
                R"j({"detail":"1","seq":3,"step":"Offset"})j",
                R"j({"detail":"3","seq":4,"step":"Limit"})j",
                R"j({"detail":"name","seq":5,"step":"Project"})j",
            }));
  // A _key test is answered by key look-up; the scan's other conditions
  // filter what it finds, the indexed one marked as such.
  EXPECT_EQ(explain_sql(db_, "SELECT * FROM items WHERE _key = '1' AND price >= 2"),
            (std::vector<std::string>{
                R"j({"detail":"collection (3 rows) by key lookup","index":"key","seq":0,"step":"Index Scan"})j",
                R"j({"detail":"_key = \"1\" (index: false)","index":"key","seq":1,"step":"Index Scan"})j",
                R"j({"detail":"price >= 2","index":"btree","seq":2,"step":"Index Scan"})j",
            }));
  // FROM ALL has no Collection step: no index member.
  EXPECT_EQ(explain_sql(db_, "SELECT * FROM ALL WHERE price = 2").at(1),
            R"j({"detail":"price = 2.0 (index: true)","seq":1,"step":"Index Scan"})j");
  // Only price is indexed in this test, so the comparison on name is reported without an index.
  // at(1) throws if an error left a single entry, where plain subscripting would read past the
  // end.
  EXPECT_EQ(explain_sql(db_, "SELECT * FROM items WHERE name = 'x'").at(1),
            R"j({"detail":"name = \"x\" (index: false)","seq":1,"step":"Index Scan"})j");
}

TEST_F(ExplainTest, SqlParseErrorsPassThrough) {
  EXPECT_EQ(explain_sql(db_, "INSERT INTO items VALUES (1)"),
            std::vector<std::string>{"error: expected SELECT, got `Kw(Insert)`"});
  // No parameters can be given, so $n is always out of range.
  EXPECT_EQ(explain_sql(db_, "SELECT * FROM items WHERE price = $1"),
            std::vector<std::string>{"error: parameter $1 out of range (only 0 parameter(s) provided)"});
  // The expected message is taken from the parser itself, so this pins that explain() hands it on
  // unchanged without fixing its wording. It also shows that explain() wants the bare SELECT,
  // without the EXPLAIN keyword.
  auto parsed = sql::parse_match_or_agg_inner("EXPLAIN SELECT * FROM items", {});
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(explain_sql(db_, "EXPLAIN SELECT * FROM items"),
            std::vector<std::string>{"error: " + parsed.error().message()});
}

TEST_F(ExplainTest, AnalyzeAppendsSummaryRow) {
  // Adds prices 40, 50, 60 and 70 under new keys. Together with the three items at price 5 this
  // makes seven nodes, of which four pass price > 10.
  for (int i = 4; i <= 7; ++i) {
    const std::string key = "items/" + std::to_string(i);
    ASSERT_TRUE(db_.put(key, R"({"_collection":"items","price":)" + std::to_string(i * 10) + "}").ok());
  }
  const char* sql = "SELECT * FROM items WHERE price > 10";
  auto analyzed = db_.explain_analyze(sql);
  ASSERT_TRUE(analyzed.ok()) << analyzed.error().message();
  std::vector<std::string> rows = row_texts(analyzed.value());
  // The collection, the comparison and the summary; checked fatally because the range below drops
  // the last row.
  ASSERT_EQ(rows.size(), 3u);
  // All rows before the summary must equal what explain() gives for the same text, so analyzing
  // adds to the plan and does not alter it.
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.end() - 1), explain_sql(db_, sql));

  // Refers into the result held by analyzed, which has to outlive the checks below.
  const json::Value& summary = *analyzed.value().back().payload;
  EXPECT_EQ(summary.size(), 3u);
  EXPECT_EQ(summary["step"], "Actual Results");
  EXPECT_EQ(summary["rows"], 4);
  EXPECT_TRUE(summary["rows"].is_number_integer());
  ASSERT_TRUE(summary["time_ms"].is_string());
  const std::string t = summary["time_ms"].get<std::string>();
  // The measured time differs between runs, so only its form is fixed: digits, a point and exactly
  // three decimals, stored as a string.
  EXPECT_TRUE(std::regex_match(t, std::regex("[0-9]+\\.[0-9]{3}"))) << t;
  // rfind with position 0 can match only at the start, which makes this a prefix test that stops
  // just before the varying time.
  EXPECT_EQ(rows.back().rfind(R"({"rows":4,"step":"Actual Results","time_ms":")", 0), 0u) << rows.back();

  // A collection that does not exist is no error: the query runs, finds nothing and still gets its
  // summary row.
  auto none = db_.explain_analyze("SELECT * FROM nothing");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().back().payload->at("rows"), 0);
}

TEST_F(ExplainTest, AnalyzeReturnsTheQueryErrorWithoutSummary) {
  // The statement fails to parse, so the caller gets the parser's error in place of rows, with the
  // same message as from explain().
  auto r = db_.explain_analyze("INSERT INTO items VALUES (1)");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "expected SELECT, got `Kw(Insert)`");
}

}  // namespace
}  // namespace velkora::query
