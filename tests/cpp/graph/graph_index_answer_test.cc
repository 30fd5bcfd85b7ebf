// Field-index answers of MATCH destination conditions and payload maps: what
// an index settles, and what it leaves to the payloads.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_db.h"
#include "graph/graph_dest_filter.h"
#include "graph/graph_payload_map.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

using json::Value;

// One small database for both tests: the eight `t` documents give `f` a different kind of value
// each, or leave it out, and `o/x` repeats `f` = 1 in a second collection that gets no index.
class GraphIndexAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::pair<const char*, const char*> docs[] = {
        {"t/int", R"({"f":1,"h":"p"})"},     {"t/float", R"({"f":2.5,"h":"q"})"},
        {"t/negzero", R"({"f":-0.0})"},      {"t/null", R"({"f":null})"},
        {"t/none", R"({})"},                 {"t/bool", R"({"f":true})"},
        {"t/str", R"({"f":"Abc"})"},         {"t/arr", R"({"f":[1]})"},
        {"o/x", R"({"f":1})"}};
    for (const auto& [key, body] : docs) {
      std::string text = body;
      // Puts the collection, taken from the key's first letter, right after the opening brace. The
      // comma is added only if members follow: `{}` becomes `{"_collection":"t"}`, while
      // `{"f":true}` becomes `{"_collection":"t","f":true}`.
      text.insert(1, std::string(R"("_collection":")") + key[0] + "\"" + (text.size() > 2 ? "," : ""));
      ASSERT_TRUE(db_.put(key, text).ok()) << key;
    }
    // Only `f` and `h` of `t` are indexed. The refusals expected for `o` and for field `g` depend
    // on that.
    db_.build_field_index("t", "f");
    db_.build_field_index("t", "h");
  }

  // The keys (without "t/") that pass, and those left to payloads.
  std::pair<std::string, std::string> answer(CmpOp op, const Value& v) {
    auto a = index_candidates(db_, seahash("t"), DestWhere{"b", "f", v, op});
    // No answer from the index reads "none" on both sides, unlike an answer with empty sets, which
    // reads "" on both.
    if (!a) return {"none", "none"};
    return {names(a->pass), names(a->unsure)};
  }

  // Ids are hashes, so they are named by probing the known keys. The fixed order keeps the text
  // independent of the set's iteration order; a document added to `t` has to be listed here to
  // show up in the expectations.
  std::string names(const absl::flat_hash_set<uint64_t>& ids) {
    std::vector<std::string> out;
    for (const char* k : {"int", "float", "negzero", "null", "none", "bool", "str", "arr"}) {
      if (ids.contains(seahash(std::string("t/") + k))) out.push_back(k);
    }
    std::string joined;
    for (const std::string& s : out) joined += (joined.empty() ? "" : ",") + s;
    return joined;
  }

  core::CoreDB db_;
};

TEST_F(GraphIndexAnswerTest, AnswersAgreeWithTheComparison) {
  struct Case {
    CmpOp op;
    Value value;
    const char* pass;
    const char* unsure;
  };
  // Documents of another kind than the literal are in neither set: for `!= 1`, "Abc", true and the
  // array neither pass nor stay unsure. Null and a missing member are left to the payloads
  // together.
  const Case cases[] = {
      {CmpOp::Eq, Value(1.0), "int", ""},
      {CmpOp::Eq, Value(0), "negzero", ""},
      // A present null passes `!= 1`, a missing member does not.
      {CmpOp::Neq, Value(1), "float,negzero", "null,none"},
      {CmpOp::Neq, Value("abc"), "str", "null,none"},
      // Ranges stay within the literal's kind.
      {CmpOp::Lt, Value(2), "int,negzero", ""},
      {CmpOp::Gte, Value(1), "int,float", ""},
      {CmpOp::Gt, Value("A"), "str", ""},
      {CmpOp::Lt, Value(true), "", ""},
      {CmpOp::Eq, Value(true), "bool", ""},
      {CmpOp::ILike, Value("%bc"), "str", ""},
      {CmpOp::ILike, Value(1), "", ""},
      {CmpOp::Eq, Value(nullptr), "", "null,none"},
      // Arrays are `!= null` but under no key.
      {CmpOp::Neq, Value(nullptr), "int,float,negzero,bool,str", "arr"},
      {CmpOp::Lte, Value(nullptr), "", ""},
      {CmpOp::Eq, Value::array({1}), "none", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer(c.op, c.value), std::pair(std::string(c.pass), std::string(c.unsure)))
        << static_cast<int>(c.op) << " " << c.value.dump();
  }
  // No answer at all without an index on that collection and field, or with collection 0.
  EXPECT_FALSE(index_candidates(db_, seahash("o"), DestWhere{"b", "f", Value(1), CmpOp::Eq}));
  EXPECT_FALSE(index_candidates(db_, seahash("t"), DestWhere{"b", "g", Value(1), CmpOp::Eq}));
  EXPECT_FALSE(index_candidates(db_, 0, DestWhere{"b", "f", Value(1), CmpOp::Eq}));
}

TEST_F(GraphIndexAnswerTest, PayloadMapFromIndexesOnlyWhenExact) {
  const std::vector<std::string> fields = {"f", "h"};
  // `t/gone` was never stored: it is left out of the map and does not make the call fail, hence
  // the size of 1 below.
  const std::vector<uint64_t> exact = {seahash("t/float"), seahash("t/gone")};
  PayloadMap map;
  ASSERT_TRUE(try_resolve_from_btree_index(db_, seahash("t"), exact, fields, &map));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map[seahash("t/float")].dump(), R"({"f":2.5,"h":"q"})");

  const std::vector<std::string> only_f = {"f"};
  const std::vector<uint64_t> strs = {seahash("t/str"), seahash("t/bool")};
  ASSERT_TRUE(try_resolve_from_btree_index(db_, seahash("t"), strs, only_f, &map));
  EXPECT_EQ(map[seahash("t/str")]["f"], Value("Abc"));
  EXPECT_EQ(map[seahash("t/bool")]["f"], Value(true));

  // Nodes the keys cannot give back as stored: a missing member under Null,
  // an integral number (integer or float?), an array, another collection.
  for (const char* key : {"t/none", "t/null", "t/int", "t/arr", "o/x"}) {
    PayloadMap none;
    // `t/float` could be answered alone, but one node that cannot makes the whole call fail and
    // leaves the map empty, with no partial result.
    const std::vector<uint64_t> ids = {seahash("t/float"), seahash(key)};
    EXPECT_FALSE(try_resolve_from_btree_index(db_, seahash("t"), ids, only_f, &none)) << key;
    EXPECT_TRUE(none.empty()) << key;
  }
  PayloadMap none;
  // One field without an index is enough to refuse, even though `f` has one.
  const std::vector<std::string> unindexed = {"f", "g"};
  EXPECT_FALSE(try_resolve_from_btree_index(db_, seahash("t"), exact, unindexed, &none));
  EXPECT_FALSE(try_resolve_from_btree_index(db_, 0, exact, only_f, &none));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace velkora::query
