/*
 * Exercises how query plans become result rows: selected columns, scores, distinct paging,
 * aggregates, vector columns and final ordering. Most tests fill a CoreDB, pass a list of Steps
 * through Set::from_steps and compare the collected hits as short text lines, so a case fits in a
 * table entry. The same plans are then run over records stored as text, compressed, binary and in
 * a file, and must give the same rows. Large records get their own fixture, which compares the
 * plain projection with the aliased one. Creation times are part of the stored payloads, so the
 * clock is fixed before the rows are put.
 */
#include "query/result_set.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/core_fixture.h"
#include "query/projection.h"
#include "query/row_projection.h"
#include "storage/vlbin.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

using core::CoreDB;
using core::Hit;
using Rows = std::vector<std::string>;

// "key payload" per row, the payload as compact JSON ("-" when absent).
std::string show(const Hit& h) { return h.slug + " " + (h.payload ? json::to_string(*h.payload) : "-"); }

// Keeps the order of the hits, so comparing two Rows checks the order of the result as well as its
// content.
Rows show_all(const std::vector<Hit>& hits) {
  Rows out;
  for (const Hit& h : hits) out.push_back(show(h));
  return out;
}

// Takes the steps by value because the set consumes them. A const case table is copied on the
// call, while a plan built on the spot is moved.
Rows collect(const CoreDB& db, std::vector<Step> steps) {
  return show_all(Set::from_steps(db, std::move(steps)).collect());
}

// A Collection step names its collection by the seahash of the name, the same hash that turns a
// key such as "users/u1" into a node id.
uint64_t result_coll_id(std::string_view name) { return seahash(name); }

std::string as(std::string_view alias, std::string_view inner) { return alias_form(alias, inner); }

// ASSERT inside a helper returns from the helper alone. A failed put is reported, but the calling
// test goes on with the row missing.
void put_ok(CoreDB& db, const std::string& key, const std::string& text) {
  ASSERT_TRUE(db.put(key, text).ok()) << key << " " << text;
}

// Points the node at a new record holding `bytes` as stored.
void replace_record(CoreDB& db, const std::string& key, std::string_view bytes) {
  // Nodes are keyed by the hash of their key. The assertion stops the function before the end
  // iterator could be dereferenced below.
  auto it = db.nodes.find(seahash(key));
  ASSERT_NE(it, db.nodes.end()) << key;
  // The new bytes are appended first, and the node is then pointed at them. Offset and length must
  // change together, or a reader would cut the new record at the old record's length.
  const storage::PayloadLoc loc = db.payload_store.append(bytes);
  it->second.payload_offset = loc.offset;
  it->second.payload_len = loc.length;
}

// Rewrites every node's record as a binary document.
void make_binary(CoreDB& db) {
  // The keys are copied out first, so no iterator into the node map is held while payloads are
  // read and records replaced.
  std::vector<std::string> keys;
  for (const auto& [id, d] : db.nodes) keys.push_back(d.slug);
  for (const std::string& key : keys) {
    auto doc = db.get_payload(seahash(key));
    ASSERT_TRUE(doc) << key;
    // Encoding uses the field table of this same database, since the record is later read back
    // through that database. The document was fetched above, while the node still pointed at its
    // old record.
    replace_record(db, key, storage::vlbin::encode(*doc, &db.payload_store.field_table, false));
  }
}

// A payload with the system fields the fixed clock stamps, as compact JSON.
std::string stored(const std::string& key, const std::string& members) {
  // The caller gives bare members without braces, with no trailing comma. The _key is what follows
  // the first slash: "users/u2" gives "u2". For a key without a slash, find returns npos, npos + 1
  // wraps to 0, and the whole key is used.
  json::Value v = json::Value::parse("{" + members + "}");
  v["_created_unix"] = 1000;
  v["_updated_unix"] = 1000;
  v["_id"] = key;
  v["_key"] = key.substr(key.find('/') + 1);
  return json::to_string(v);
}

// The rows differ on purpose: u2 has no age, u1 and u3 share a city, u4 has an age written as
// 25.0, and the cities 1 and 1.0 of u4 and u5 are equal as numbers but not as text. Expected rows
// throughout the tests depend on these values.
const char* const kUsers[][2] = {
    {"users/u1", R"({"_collection":"users","name":"ann","age":30,"city":"Oslo"})"},
    {"users/u2", R"({"_collection":"users","name":"bob","city":"Rome"})"},
    {"users/u3", R"({"_collection":"users","name":"cy","age":41,"city":"Oslo"})"},
    {"users/u4", R"({"_collection":"users","name":"dee","age":25.0,"city":1})"},
    {"users/u5", R"({"_collection":"users","name":"eve","age":33,"city":1.0})"},
};

// Puts in table order, u1 to u5, which is also the order the unsorted Collection plans below
// expect.
void put_users(CoreDB& db) {
  for (const auto& [key, text] : kUsers) put_ok(db, key, text);
}

// The clock is declared before the database, so it is already fixed when SetUp puts the users and
// outlives the database on destruction.
class ResultSetTest : public ::testing::Test {
 protected:
  void SetUp() override { put_users(db_); }

  // Must equal the 1000 that stored() writes into the expected time fields.
  core::testing::FixedClock clock_{1000};
  CoreDB db_;
};

TEST_F(ResultSetTest, RowPaths) {
  const uint64_t users = result_coll_id("users");
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Rows want;
  };
  // Expected objects list their members by name, not in Select order: selecting name then age
  // prints age first. In the paging case, ages descending give u3 (41), u5 (33), u1 (30), u4
  // (25.0) and u2 without one; skipping one and taking two leaves u5 and u1.
  const Case cases[] = {
      {"plain fields; a missing member is left out",
       {Step::Collection{users}, Step::Select{{"name", "age"}}},
       {R"(users/u1 {"age":30,"name":"ann"})", R"(users/u2 {"name":"bob"})", R"(users/u3 {"age":41,"name":"cy"})",
        R"(users/u4 {"age":25.0,"name":"dee"})", R"(users/u5 {"age":33,"name":"eve"})"}},
      {"aliases take the general path",
       {Step::Many{{seahash("users/u2"), seahash("users/u1")}}, Step::Select{{as("n", "name"), "age"}}},
       {R"(users/u2 {"n":"bob"})", R"(users/u1 {"age":30,"n":"ann"})"}},
      {"the later item of an output name wins when it has a value",
       {Step::Many{{seahash("users/u1"), seahash("users/u2")}}, Step::Select{{"name", as("name", "age")}}},
       {R"(users/u1 {"name":30})", R"(users/u2 {"name":"bob"})"}},
      {"a repeated plain item",
       {Step::Many{{seahash("users/u1")}}, Step::Select{{"name", "name"}}},
       {R"(users/u1 {"name":"ann"})"}},
      {"no member found: an empty row",
       {Step::Many{{seahash("users/u1")}}, Step::Select{{"nope"}}},
       {R"(users/u1 {})"}},
      {"computed items are named by their text",
       {Step::Many{{seahash("users/u3")}}, Step::Select{{"__FUNC__UPPER__name", "__JP_TEXT__city"}}},
       {R"(users/u3 {"__FUNC__UPPER__name":"CY","city":"Oslo"})"}},
      {"SELECT * gives the stored payloads",
       {Step::Many{{seahash("users/u2")}}},
       {"users/u2 " + stored("users/u2", R"("_collection":"users","city":"Rome","name":"bob")")}},
      {"rows follow the executor's order and paging",
       {Step::Collection{users}, Step::Sort{{{"age", false}}}, Step::Skip{1}, Step::Take{2},
        Step::Select{{"name"}}},
       {R"(users/u5 {"name":"eve"})", R"(users/u1 {"name":"ann"})"}},
  };
  for (const Case& c : cases) EXPECT_EQ(collect(db_, c.steps), c.want) << c.what;
}

TEST_F(ResultSetTest, ScoreColumns) {
  // u2 deliberately gets no vector, so the vector cases also cover the fallback scores.
  ASSERT_TRUE(db_.put_vector("users/u1", "emb", {1.0f, 0.0f}).ok());
  ASSERT_TRUE(db_.put_vector("users/u3", "emb", {0.0f, 1.0f}).ok());
  const std::vector<Step> seed = {Step::Many{{seahash("users/u1"), seahash("users/u2"), seahash("users/u3")}}};
  // Builds seed, then the score step, then an optional Select. An empty item list adds no Select
  // step at all, which is how the SELECT * case below is formed.
  auto plan = [&](std::vector<ScoreItem> scores, std::vector<std::string> items) {
    std::vector<Step> steps = seed;
    steps.push_back(Step::ScoreProject{std::move(scores)});
    if (!items.empty()) steps.push_back(Step::Select{std::move(items)});
    return steps;
  };
  const ScoreExpr age = ScoreExpr::Field{"age"};
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Rows want;
  };
  // Worked values: age 30 times 2.0 gives 60.0, and u2, having no age, scores 0.0. Against the
  // query vector (1,0), u3's (0,1) has cosine 0 and squared distance 1 + 1 = 2. The product 1e308
  // * 10 overflows a double to infinity and so prints as null.
  const Case cases[] = {
      {"a selected column and a score column; the score reads the stored payload",
       plan({{ScoreExpr::Mul{age, ScoreExpr::Lit{2.0}}, "double"}}, {"name"}),
       {R"(users/u1 {"double":60.0,"name":"ann"})", R"(users/u2 {"double":0.0,"name":"bob"})",
        R"(users/u3 {"double":82.0,"name":"cy"})"}},
      {"a score alias replaces a selected column of that name",
       plan({{ScoreExpr::Lit{1.5}, "name"}}, {"name", "age"}),
       {R"(users/u1 {"age":30,"name":1.5})", R"(users/u2 {"name":1.5})", R"(users/u3 {"age":41,"name":1.5})"}},
      {"vector scores: cosine similarity, squared L2; without a vector 0 and the largest float",
       plan({{ScoreExpr::VectorCosine{"emb", {1.0f, 0.0f}}, "sim"},
             {ScoreExpr::VectorL2{"emb", {1.0f, 0.0f}}, "l2"}},
            {"name"}),
       {R"(users/u1 {"l2":0.0,"name":"ann","sim":1.0})", R"(users/u2 {"l2":3.4028234663852886e+38,"name":"bob","sim":0.0})",
        R"(users/u3 {"l2":2.0,"name":"cy","sim":0.0})"}},
      {"a score that is not finite is null; division by zero is 0",
       plan({{ScoreExpr::Mul{ScoreExpr::Lit{1e308}, ScoreExpr::Lit{10.0}}, "inf"},
             {ScoreExpr::Div{age, ScoreExpr::Lit{0.0}}, "div"}},
            {"name"}),
       {R"(users/u1 {"div":0.0,"inf":null,"name":"ann"})", R"(users/u2 {"div":0.0,"inf":null,"name":"bob"})",
        R"(users/u3 {"div":0.0,"inf":null,"name":"cy"})"}},
  };
  for (const Case& c : cases) EXPECT_EQ(collect(db_, c.steps), c.want) << c.what;

  // SELECT * with scores: the payload gains the columns, a later score
  // sees an earlier one, and an alias equal to a member replaces it.
  const Rows star = collect(db_, plan({{ScoreExpr::Add{age, ScoreExpr::Lit{1.0}}, "s"},
                                       {ScoreExpr::Mul{ScoreExpr::Field{"s"}, age}, "age"}},
                                      {}));
  const std::string member = R"("_collection":"users",)";
  // For u1, s is 30 + 1 = 31 and the new age is 31 * 30 = 930, so the second score reads the new s
  // but still the stored age. For u3 it is 42 * 41 = 1722. A missing age counts as 0, giving u2 s
  // = 1 and age = 0.
  EXPECT_EQ(star, (Rows{"users/u1 " + stored("users/u1", member + R"("age":930.0,"city":"Oslo","name":"ann","s":31.0)"),
                        "users/u2 " + stored("users/u2", member + R"("age":0.0,"city":"Rome","name":"bob","s":1.0)"),
                        "users/u3 " + stored("users/u3", member + R"("age":1722.0,"city":"Oslo","name":"cy","s":42.0)")}));
}

TEST_F(ResultSetTest, DistinctPagesTheDistinctRows) {
  const uint64_t users = result_coll_id("users");
  // Places the paging steps between Distinct and the Select of city, so a case lists just the
  // steps that vary.
  auto plan = [&](std::vector<Step> paging) {
    std::vector<Step> steps = {Step::Collection{users}, Step::Distinct{}};
    for (Step& s : paging) steps.push_back(std::move(s));
    steps.push_back(Step::Select{{"city"}});
    return steps;
  };
  struct Case {
    const char* what;
    std::vector<Step> paging;
    Rows want;
  };
  // Five users yield four distinct cities, since u3 repeats u1's Oslo. Paging before removing
  // duplicates would make LIMIT 3 return two rows (u1, u2, u3 hold two cities) instead of three.
  // Sorted descending, the strings come before the numbers, so Rome and Oslo fill the first page.
  const Case cases[] = {
      {"first row per text; 1 and 1.0 differ",
       {},
       {R"(users/u1 {"city":"Oslo"})", R"(users/u2 {"city":"Rome"})", R"(users/u4 {"city":1})",
        R"(users/u5 {"city":1.0})"}},
      {"LIMIT counts distinct rows", {Step::Take{3}},
       {R"(users/u1 {"city":"Oslo"})", R"(users/u2 {"city":"Rome"})", R"(users/u4 {"city":1})"}},
      {"OFFSET skips distinct rows", {Step::Skip{1}, Step::Take{2}},
       {R"(users/u2 {"city":"Rome"})", R"(users/u4 {"city":1})"}},
      {"LIMIT 0", {Step::Take{0}}, {}},
      {"OFFSET past the end", {Step::Skip{4}}, {}},
      {"ordered, then paged",
       {Step::Sort{{{"city", false}}}, Step::Take{2}},
       {R"(users/u2 {"city":"Rome"})", R"(users/u1 {"city":"Oslo"})"}},
  };
  for (const Case& c : cases) EXPECT_EQ(collect(db_, plan(c.paging)), c.want) << c.what;

  // Every stored payload has its own _key and _id: SELECT DISTINCT * keeps
  // every row.
  EXPECT_EQ(collect(db_, {Step::Collection{users}, Step::Distinct{}, Step::Take{10}}).size(), 5u);
}

TEST(ResultSetDistinctTest, PagesFoundPastManyDuplicates) {
  core::testing::FixedClock clock(1000);
  CoreDB db;
  // Two values appear only late among 2,000 candidates.
  for (int i = 0; i < 2000; ++i) {
    // "a" fills the table except for "b" at 1500 and "c" at 1999, the very last candidate. Finding
    // three distinct values therefore needs the whole collection to be looked at.
    const char* tag = i == 1500 ? "b" : (i == 1999 ? "c" : "a");
    put_ok(db, "t/" + std::to_string(i), std::string(R"({"_collection":"t","tag":")") + tag + R"("})");
  }
  // Stopping after a fixed batch of candidates would return fewer than three rows here, although
  // the limit is not yet met.
  const Rows rows =
      collect(db, {Step::Collection{result_coll_id("t")}, Step::Distinct{}, Step::Take{3}, Step::Select{{"tag"}}});
  EXPECT_EQ(rows, (Rows{R"(t/0 {"tag":"a"})", R"(t/1500 {"tag":"b"})", R"(t/1999 {"tag":"c"})"}));
  // The skip counts distinct values too: "a" and "b" are passed over, and Take{5} then finds one
  // row left.
  EXPECT_EQ(collect(db, {Step::Collection{result_coll_id("t")}, Step::Distinct{}, Step::Skip{2}, Step::Take{5},
                         Step::Select{{"tag"}}}),
            (Rows{R"(t/1999 {"tag":"c"})"}));
}

TEST_F(ResultSetTest, AggregatesCountEveryCandidate) {
  // LIMIT pages the one aggregate row, never the rows that are counted.
  const Rows rows =
      collect(db_, {Step::Collection{result_coll_id("users")}, Step::Take{2}, Step::Select{{"__AGG__COUNT__*"}}});
  // The aggregate row has no slug, hence the leading blank in the text. The count is 5 although
  // the plan holds Take{2}.
  EXPECT_EQ(rows, (Rows{R"( {"count":5})"}));
}

TEST_F(ResultSetTest, PrecomputedRowsAndIds) {
  // One row has a payload but no node, the other a node but no payload, so neither half can be
  // filled in from the database unnoticed.
  std::vector<Hit> rows = {Hit{"", json::Value::parse(R"({"b":1})"), 0},
                           Hit{"users/u1", std::nullopt, seahash("users/u1")}};
  EXPECT_EQ(show_all(Set::from_rows(db_, rows).collect()), (Rows{R"( {"b":1})", "users/u1 -"}));
  // The id 0 of the row without a node stays in the list, so positions still match those of the
  // rows.
  EXPECT_EQ(Set::from_rows(db_, rows).collect_hashes(), (std::vector<uint64_t>{0, seahash("users/u1")}));

  // The executor's ids, paged; Select and ScoreProject read nothing.
  const std::vector<uint64_t> ids =
      Set::from_steps(db_, {Step::Collection{result_coll_id("users")}, Step::Sort{{{"age", false}}}, Step::Take{2},
                            Step::ScoreProject{{{ScoreExpr::Lit{1.0}, "s"}}}, Step::Select{{"name"}}})
          .collect_hashes();
  // The two highest ages are 41 (u3) and 33 (u5). The rows without an age or with a lower one fall
  // outside the page.
  EXPECT_EQ(ids, (std::vector<uint64_t>{seahash("users/u3"), seahash("users/u5")}));
}

TEST_F(ResultSetTest, MissingNodesAndUnreadablePayloads) {
  // A record that cannot be read: SELECT * gives a row without payload, a
  // projection the columns of null.
  db_.nodes.find(seahash("users/u2"))->second.payload_offset = uint64_t{1} << 40;
  // The cells the puts filled hold the texts as written: the damage is met
  // where the records are read.
  db_.value_cache.clear();
  // The hash of a key that was not put, so the id list holds one missing node, one damaged record
  // and one good row.
  const uint64_t gone = seahash("users/nobody");
  const std::vector<uint64_t> ids = {gone, seahash("users/u2"), seahash("users/u1")};

  std::vector<Hit> star;
  RowProjector(db_, nullptr, nullptr).project(ids, &star);
  // Three ids give two rows: an id without a node is dropped, while a node whose record cannot be
  // read keeps its place.
  ASSERT_EQ(star.size(), 2u);
  EXPECT_EQ(show(star[0]), "users/u2 -");
  EXPECT_EQ(star[1].id, seahash("users/u1"));

  // Runs the plain column and the aliased one, which take different projection paths, and expects
  // the same treatment of the damaged record from both.
  for (const std::vector<std::string>& items : {std::vector<std::string>{"name"},
                                                std::vector<std::string>{as("n", "name")}}) {
    std::vector<Hit> rows;
    RowProjector projector(db_, &items, nullptr);
    projector.project(ids, &rows);
    // Gives the name under which the item appears in the row: "name" for the plain item and "n"
    // for the aliased one.
    const std::string column = field_output_key(items[0]);
    EXPECT_EQ(show_all(rows), (Rows{"users/u2 {}", R"(users/u1 {")" + column + R"(":"ann"})"}));
  }
}

// ---- Record forms ---------------------------------------------------------------

// Plans whose rows must not depend on how payloads are stored.
std::vector<std::vector<Step>> record_form_plans() {
  // The list covers whole payloads, plain fields, a field nobody has, computed items, distinct
  // paging, and a filter with sort and score. Adding a plan here runs it against each record form,
  // but collect_plans results are indexed by position, so new plans belong at the end.
  const uint64_t users = result_coll_id("users");
  return {
      {Step::Collection{users}},
      {Step::Collection{users}, Step::Select{{"name", "age", "city", "_key"}}},
      {Step::Collection{users}, Step::Select{{"nope"}}},
      {Step::Collection{users}, Step::Select{{as("who", "name"), "__FUNC__UPPER__city", "__JP_OBJ__age"}}},
      {Step::Collection{users}, Step::Distinct{}, Step::Take{3}, Step::Select{{"city"}}},
      {Step::Collection{users}, Step::WhereGt{"age", 26.0}, Step::Sort{{{"name", false}}},
       Step::ScoreProject{{{ScoreExpr::Field{"age"}, "score"}}}, Step::Select{{"name"}}},
  };
}

// Moving steps out of the loop is fine because record_form_plans() builds a new list for each
// call, and the range-for keeps that list alive until the loop ends.
std::vector<Rows> collect_plans(const CoreDB& db) {
  std::vector<Rows> out;
  for (std::vector<Step>& plan : record_form_plans()) out.push_back(collect(db, std::move(plan)));
  return out;
}

TEST(ResultSetRecordFormsTest, RowsDoNotDependOnTheRecordForm) {
  core::testing::FixedClock clock(1000);
  CoreDB text;
  put_users(text);
  const std::vector<Rows> want = collect_plans(text);
  // Plan 1 selects plain fields of the five users. Without this check, record forms that all gave
  // empty results would still agree with each other.
  ASSERT_EQ(want[1].size(), 5u);

  CoreDB compressed;
  // Set before the puts, because it must be in force when the records are written.
  compressed.payload_store.compress_records = true;
  put_users(compressed);
  // Checks that the stored record begins with the marker byte rather than with the brace of JSON
  // text. If the record had stayed plain text, the comparison below would prove nothing about
  // compression.
  ASSERT_EQ(compressed.payload_tail_slice(seahash("users/u1"), SIZE_MAX)->front(), '\x01');
  EXPECT_EQ(collect_plans(compressed), want) << "compressed";

  CoreDB binary;
  put_users(binary);
  make_binary(binary);
  EXPECT_EQ(collect_plans(binary), want) << "binary";

  // A directory database: records written after opening are read from the
  // file in batches; after reopening, from its map.
  velkora::testing::TempDir tmp;
  {
    // The inner scope closes this database before the same directory is opened again below. The
    // temporary directory is declared outside it and so lasts through both.
    auto db = CoreDB::open(tmp.path());
    ASSERT_TRUE(db.ok()) << db.error().message;
    put_users(*db.value());
    // With no slice of the record to be had from memory, the plans that follow have to take the
    // route through the file.
    ASSERT_FALSE(db.value()->payload_tail_slice(seahash("users/u1"), 1));
    EXPECT_EQ(collect_plans(*db.value()), want) << "file";
  }
  auto db = CoreDB::open(tmp.path());
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_EQ(collect_plans(*db.value()), want) << "mapped file";
}

// ---- Large payloads -----------------------------------------------------------------

class LargePayloadTest : public ::testing::Test {
 protected:
  // Stores `members` with a filler of `pad` bytes in front of the members
  // listed after it; the record is larger than 65,536 bytes.
  void put_large(const std::string& key, const std::string& before, const std::string& after,
                 size_t pad = 100000) {
    // `before` must bring its own trailing comma, while the comma ahead of `after` is added here
    // when `after` is not empty. The filler in between puts `before` far from the end of the
    // record and `after` near it.
    const std::string text = "{" + before + R"("pad":")" + std::string(pad, 'x') + "\"" +
                             (after.empty() ? "" : "," + after) + "}";
    put_ok(db_, key, text);
    // Guards the premise of the tests: a record at or below kLargePayload would not count as
    // large, and the rows could be right without the large-record path being used.
    ASSERT_GT(db_.node_data(seahash(key))->payload_len, kLargePayload);
  }

  // The simple projection's rows, checked against the general projection
  // (same columns through aliases), which reads whole payloads.
  Rows select(const std::string& key, const std::vector<std::string>& names) {
    // Aliasing a name to itself keeps the output column the same but sends the item down the
    // general path, so the two results can be compared directly.
    std::vector<std::string> aliased;
    for (const std::string& n : names) aliased.push_back(as(n, n));
    const Rows simple = collect(db_, {Step::Many{{seahash(key)}}, Step::Select{names}});
    EXPECT_EQ(simple, collect(db_, {Step::Many{{seahash(key)}}, Step::Select{aliased}})) << key;
    return simple;
  }

  core::testing::FixedClock clock_{1000};
  CoreDB db_;
};

TEST_F(LargePayloadTest, MembersAnywhereInTheRecord) {
  // "head" lies at the front and "tail" at the end. The 20,000 bytes of pad2 exceed the
  // 16,384-byte window, so "mid" falls between them, outside the window but well past the start.
  put_large("l/1", R"("head":1,)", R"("mid":"m","pad2":")" + std::string(20000, 'y') + R"(","tail":[1,{"a":2}])");
  EXPECT_EQ(select("l/1", {"head", "mid", "tail", "_key"}),
            (Rows{R"(l/1 {"_key":"1","head":1,"mid":"m","tail":[1,{"a":2}]})"}));
  // Members in the last bytes alone.
  EXPECT_EQ(select("l/1", {"tail", "_id", "nope"}), (Rows{R"(l/1 {"_id":"l/1","tail":[1,{"a":2}]})"}));
}

TEST_F(LargePayloadTest, ValuesAcrossTheWindowEdge) {
  // A string that begins before the last 16,384 bytes and ends in them.
  put_large("l/1", "", R"("t":2)", 100000);
  const std::string pad(100000, 'x');
  EXPECT_EQ(select("l/1", {"pad", "t"}), (Rows{R"(l/1 {"pad":")" + pad + R"(","t":2})"}));
  // An array that does.
  std::string arr = "[";
  // 20,000 digits and 19,999 commas make 39,999 bytes, 40,001 with the brackets. The array is thus
  // longer than the window and has to begin before it, while its end lies close to the end of the
  // record.
  for (int i = 0; i < 20000; ++i) arr += (i ? "," : "") + std::to_string(i % 10);
  arr += "]";
  put_large("l/2", "", R"("arr":)" + arr + R"(,"t":3)", 70000);
  EXPECT_EQ(select("l/2", {"arr", "t"}), (Rows{R"(l/2 {"arr":)" + arr + R"(,"t":3})"}));
}

TEST_F(LargePayloadTest, OnlyTheLastTopLevelMemberCounts) {
  // A nested member of the same name in the last bytes; a repeated key.
  put_large("l/1", R"("k":"top",)", R"("o":{"k":"nested"})");
  // The "k" inside "o" is the one nearest the end. Searching the last bytes for the name without
  // tracking depth would return "nested".
  EXPECT_EQ(select("l/1", {"k"}), (Rows{R"(l/1 {"k":"top"})"}));
  // Here the repeated "k" is pushed out of the last 16,384 bytes by pad2, so neither occurrence is
  // in the window, and the later one must still win.
  put_large("l/2", R"("k":1,)", R"("k":2,"pad2":")" + std::string(20000, 'y') + "\"");
  EXPECT_EQ(select("l/2", {"k"}), (Rows{R"(l/2 {"k":2})"}));
  // An escaped key, and a look-alike inside a string.
  put_large("l/3", "", R"("s":"\"age\":1","\u0061ge":5)");
  EXPECT_EQ(select("l/3", {"age", "s"}), (Rows{R"(l/3 {"age":5,"s":"\"age\":1"})"}));
}

TEST_F(LargePayloadTest, BinaryAndFileRecords) {
  put_large("l/1", R"("head":1,)", R"("tail":"t")");
  const Rows want = {R"(l/1 {"_key":"1","head":1,"tail":"t"})"};
  EXPECT_EQ(select("l/1", {"head", "tail", "_key"}), want);
  make_binary(db_);
  // The binary form has a different length from the text, so the size is checked again before the
  // same select is repeated.
  ASSERT_GT(db_.node_data(seahash("l/1"))->payload_len, kLargePayload);
  EXPECT_EQ(select("l/1", {"head", "tail", "_key"}), want);

  velkora::testing::TempDir tmp;
  auto db = CoreDB::open(tmp.path());
  ASSERT_TRUE(db.ok()) << db.error().message;
  const std::string text = R"({"head":1,"pad":")" + std::string(100000, 'x') + R"(","tail":"t"})";
  put_ok(*db.value(), "l/1", text);
  // Uses collect directly, because the select helper reads from the fixture's db_ and not from
  // this file database.
  EXPECT_EQ(collect(*db.value(), {Step::Many{{seahash("l/1")}}, Step::Select{{"head", "tail", "_key"}}}), want);
}

// ---- Vector columns ------------------------------------------------------------------

TEST(ResolveVectorsTest, DeclaredVectorFields) {
  core::testing::FixedClock clock(1000);
  CoreDB db;
  sql::TableSchema schema;
  schema.collection = "docs";
  schema.fields = {sql::FieldDef{.name = "title", .ty = sql::FieldType::kText},
                   sql::FieldDef{.name = "embedding", .ty = sql::FieldType::kVector}};
  // The schema is registered under the collection's name, and it is what marks "embedding" as a
  // vector field. The documents themselves carry no such member.
  db.schemas.emplace("docs", schema);
  put_ok(db, "docs/d1", R"({"_collection":"docs","title":"a"})");
  put_ok(db, "docs/d2", R"({"_collection":"docs","title":"b"})");
  // d1 alone gets a vector, so d2 shows that a missing one leaves the column out. Both numbers are
  // exact in binary, so they print as 0.5 and -2.0 with no rounding digits.
  ASSERT_TRUE(db.put_vector("docs/d1", "embedding", {0.5f, -2.0f}).ok());
  const uint64_t docs = result_coll_id("docs");

  struct Case {
    const char* what;
    std::vector<Step> steps;
    Rows want;
  };
  // The vector is filled in when the plan has a Collection step and the field is selected under
  // its own name. With an alias, or when reached through Many, the column is left out and the row
  // stays empty.
  const Case cases[] = {
      {"named exactly", {Step::Collection{docs}, Step::Select{{"title", "embedding"}}},
       {R"(docs/d1 {"embedding":[0.5,-2.0],"title":"a"})", R"(docs/d2 {"title":"b"})"}},
      {"not selected", {Step::Collection{docs}, Step::Select{{"title"}}},
       {R"(docs/d1 {"title":"a"})", R"(docs/d2 {"title":"b"})"}},
      {"aliased", {Step::Collection{docs}, Step::Select{{as("e", "embedding")}}}, {"docs/d1 {}", "docs/d2 {}"}},
      {"no Collection step", {Step::Many{{seahash("docs/d1")}}, Step::Select{{"embedding"}}}, {"docs/d1 {}"}},
  };
  for (const Case& c : cases) EXPECT_EQ(collect(db, c.steps), c.want) << c.what;

  const std::vector<Hit> star = Set::from_steps(db, {Step::Collection{docs}}).collect();
  ASSERT_EQ(star.size(), 2u);
  EXPECT_EQ(json::to_string(star[0].payload->at("embedding")), "[0.5,-2.0]");
  EXPECT_FALSE(star[1].payload->contains("embedding"));

  // Precomputed rows are returned as they are.
  std::vector<Hit> rows = {Hit{"docs/d1", json::Value::object(), seahash("docs/d1")}};
  // d1 does have a stored vector, so an empty object here shows that from_rows adds no vector
  // columns to rows it is given.
  EXPECT_EQ(show_all(Set::from_rows(db, rows).collect()), Rows{"docs/d1 {}"});
}

// ---- Helpers ---------------------------------------------------------------------------

TEST(PlanNeedsGroupingTest, Table) {
  struct Case {
    std::vector<Step> steps;
    bool want;
  };
  // GroupBy, Having or an aggregate item, even under an alias, makes a plan need grouping.
  // Distinct with Take does not, although it too merges rows.
  const Case cases[] = {
      {{Step::Collection{1}, Step::Select{{"a", "b"}}}, false},
      {{Step::Collection{1}, Step::Distinct{}, Step::Take{3}}, false},
      {{Step::Collection{1}, Step::GroupBy{{"a"}}}, true},
      {{Step::Collection{1}, Step::Having{{Step::WhereGt{"n", 1.0}}}}, true},
      {{Step::Collection{1}, Step::Select{{"a", "__AGG__COUNT__*"}}}, true},
      {{Step::Collection{1}, Step::Select{{alias_form("n", "__AGG__SUM__x")}}}, true},
      // Only the first Select step counts, as in collecting.
      {{Step::Collection{1}, Step::Select{{"a"}}, Step::Select{{"__AGG__COUNT__*"}}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_needs_grouping(c.steps), c.want) << serialize_steps(c.steps);
}

TEST(FinalizeRowsTest, OrderAndLimit) {
  auto rows = [](std::initializer_list<const char*> texts) {
    std::vector<json::Value> out;
    for (const char* t : texts) out.push_back(json::Value::parse(t));
    return out;
  };
  // Besides turning the payloads into text, checks that finalized rows carry no slug and the id 0,
  // as they stand for no single node.
  auto run = [](std::vector<json::Value> in, std::optional<std::pair<std::string, bool>> order,
                std::optional<uint64_t> limit) {
    Rows out;
    for (const Hit& h : finalize_rows(std::move(in), order, limit)) {
      EXPECT_EQ(h.slug, "");
      EXPECT_EQ(h.id, 0u);
      out.push_back(json::to_string(*h.payload));
    }
    return out;
  };
  using Order = std::optional<std::pair<std::string, bool>>;
  struct Case {
    const char* what;
    std::vector<json::Value> in;
    Order order;
    std::optional<uint64_t> limit;
    Rows want;
  };
  // As text, 10 and 100 would sort before 9, so the first case tells numeric order apart. The
  // array [5] has no member "c" and ranks with the rows missing it, in input order. Descending
  // order keeps ties in input order as well: 2.0 stays ahead of 2, which reversing an ascending
  // result would swap.
  const Case cases[] = {
      {"numbers numerically", rows({R"({"c":10})", R"({"c":9})", R"({"c":100})"}), Order{{"c", true}}, {},
       {R"({"c":9})", R"({"c":10})", R"({"c":100})"}},
      {"numbers before strings", rows({R"({"c":"b"})", R"({"c":"a"})", R"({"c":1})"}), Order{{"c", true}}, {},
       {R"({"c":1})", R"({"c":"a"})", R"({"c":"b"})"}},
      {"descending reverses", rows({R"({"c":"b"})", R"({"c":"a"})", R"({"c":1})"}), Order{{"c", false}}, {},
       {R"({"c":"b"})", R"({"c":"a"})", R"({"c":1})"}},
      {"missing first ascending", rows({R"({"c":1})", R"({"d":1})", R"([5])"}), Order{{"c", true}}, {},
       {R"({"d":1})", "[5]", R"({"c":1})"}},
      {"missing last descending", rows({R"({"d":1})", R"({"c":1})"}), Order{{"c", false}}, {},
       {R"({"c":1})", R"({"d":1})"}},
      {"2 and 2.0 tie", rows({R"({"c":2.0,"i":1})", R"({"c":2,"i":2})"}), Order{{"c", false}}, {},
       {R"({"c":2.0,"i":1})", R"({"c":2,"i":2})"}},
      {"kinds: null, false, true, arrays, objects",
       rows({R"({"c":true})", R"({"c":{}})", R"({"c":null})", R"({"c":false})", R"({"c":[1]})"}), Order{{"c", true}},
       {}, {R"({"c":null})", R"({"c":false})", R"({"c":true})", R"({"c":[1]})", R"({"c":{}})"}},
      {"limit after sorting", rows({R"({"c":3})", R"({"c":1})", R"({"c":2})"}), Order{{"c", true}}, 2,
       {R"({"c":1})", R"({"c":2})"}},
      {"limit 0", rows({R"({"c":3})"}), Order{}, 0, {}},
      {"limit beyond the rows, input order kept", rows({R"({"c":3})", R"({"c":1})"}), Order{}, 5,
       {R"({"c":3})", R"({"c":1})"}},
  };
  // run takes its rows by value and moves them on, so the const table is copied for the call and
  // stays intact.
  for (const Case& c : cases) EXPECT_EQ(run(c.in, c.order, c.limit), c.want) << c.what;
}

}  // namespace
}  // namespace velkora::query
