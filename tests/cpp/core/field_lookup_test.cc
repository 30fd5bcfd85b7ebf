// Field B-tree builds and the seeds they give the executor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_db.h"
#include "plan/step.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

using query::Step;

// The members text must be empty or start with a comma, since it is pasted in before the closing
// brace: ,"age":3 for c/a gives {"_collection":"c","_key":"a","age":3}. The returned id is the
// hash of the same coll/key string the document is stored under.
NodeId put_doc(CoreDB& db, const std::string& coll, const std::string& key, const std::string& members) {
  const std::string text = "{\"_collection\":\"" + coll + "\",\"_key\":\"" + key + "\"" + members + "}";
  EXPECT_TRUE(db.put(coll + "/" + key, text).ok());
  return seahash(coll + "/" + key);
}

// Members a..f of c hold: 3, "3", true, null, [1], nothing; g holds 3.0.
class FieldLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // A braced list is evaluated left to right, so ids follows the order of the puts: ids[0] is a
    // and ids[9] is j. The index is applied after them and so has to be built from stored
    // documents; other/x shares the value 3 but must stay out of it.
    ids = {put_doc(db, "c", "a", ",\"age\":3"),     put_doc(db, "c", "b", ",\"age\":\"3\""),
           put_doc(db, "c", "c", ",\"age\":true"),  put_doc(db, "c", "d", ",\"age\":null"),
           put_doc(db, "c", "e", ",\"age\":[1]"),   put_doc(db, "c", "f", ""),
           put_doc(db, "c", "g", ",\"age\":3.0"),   put_doc(db, "c", "h", ",\"age\":18"),
           put_doc(db, "c", "i", ",\"age\":64.5"),  put_doc(db, "c", "j", ",\"age\":65")};
    put_doc(db, "other", "x", ",\"age\":3");
    db.apply_index("c", sql::IndexMethod::kBtree, {"age"});
  }
  std::optional<BTreeSeed> seed(std::vector<Step> steps) { return db.btree_seed(seahash("c"), steps); }

  CoreDB db;
  std::vector<NodeId> ids;
};

// The null key files both d, which has an explicit null, and f, which has no age. 3 and 3.0 share
// one number key, apart from the string "3". The size counts distinct keys, not documents.
TEST_F(FieldLookup, BuildFilesEveryKindOfValue) {
  const BTree* t = db.field_index(seahash("c"), "age");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->at(FieldKey::null()), (std::vector<NodeId>{ids[3], ids[5]}));
  EXPECT_EQ(t->at(FieldKey::boolean(true)), std::vector<NodeId>{ids[2]});
  EXPECT_EQ(t->at(FieldKey::number(3)), (std::vector<NodeId>{ids[0], ids[6]}));
  EXPECT_EQ(t->at(FieldKey::str("3")), std::vector<NodeId>{ids[1]});
  EXPECT_EQ(t->size(), 7u);  // null, true, 3, 18, 64.5, 65 and "3"; the array has no key
  EXPECT_EQ(db.field_index(seahash("other"), "age"), nullptr);
  EXPECT_EQ(db.schemas.at("c").indexes.build_versions.at("btree:age"), 1u);
}

TEST_F(FieldLookup, RangesTakeNumbersAndFindTheirPartner) {
  // pos is the index of the step that gave the seed, and second that of the range step whose bound
  // was merged into it, if there is one.
  struct Case {
    std::vector<Step> steps;
    std::vector<NodeId> want;
    size_t pos;
    std::optional<size_t> second;
  };
  // From 18 inclusive to 65 exclusive leaves 18 and 64.5, whichever step comes first. Two lower
  // bounds do not pair: only the first is used, so the member with 18 stays in although the second
  // step asks for 30. WhereNeq also returns e, whose array has no key, so that answer cannot come
  // from the tree's keys alone.
  const std::vector<Case> cases = {
      {{Step::WhereGte{"age", 18}, Step::WhereLt{"age", 65}}, {ids[7], ids[8]}, 0, 1},
      {{Step::WhereLt{"age", 65}, Step::WhereGte{"age", 18}}, {ids[7], ids[8]}, 0, 1},
      {{Step::WhereGte{"age", 18}, Step::WhereGte{"age", 30}}, {ids[7], ids[8], ids[9]}, 0, std::nullopt},
      {{Step::WhereGt{"age", 2}}, {ids[0], ids[6], ids[7], ids[8], ids[9]}, 0, std::nullopt},
      {{Step::WhereLt{"age", 18}}, {ids[0], ids[6]}, 0, std::nullopt},
      {{Step::WhereGt{"age", 65}, Step::WhereLt{"age", 18}}, {}, 0, 1},
      {{Step::WhereGt{"age", 18}, Step::WhereLt{"age", 18}}, {}, 0, 1},
      {{Step::WhereBetween{"age", 3, 18}}, {ids[0], ids[6], ids[7]}, 0, std::nullopt},
      {{Step::WhereBetween{"age", 18, 3}}, {}, 0, std::nullopt},
      {{Step::WhereEq{"age", json::Value(3)}}, {ids[0], ids[6]}, 0, std::nullopt},
      {{Step::WhereEq{"age", json::Value("3")}}, {ids[1]}, 0, std::nullopt},
      {{Step::WhereNeq{"age", json::Value(3)}},
       {ids[1], ids[2], ids[3], ids[4], ids[5], ids[7], ids[8], ids[9]}, 0, std::nullopt},
      // Passed over: no index on g, an array comparand, a null comparand.
      {{Step::WhereEq{"g", json::Value(1)}, Step::WhereEq{"age", json::Value(true)}}, {ids[2]}, 1, std::nullopt},
      {{Step::WhereEq{"age", json::Value::array({1})}, Step::WhereLte{"age", 3}}, {ids[0], ids[6]}, 1, std::nullopt},
      {{Step::WhereEq{"age", json::Value(nullptr)}, Step::WhereGt{"age", 64}}, {ids[8], ids[9]}, 1, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto s = seed(cases[i].steps);
    // Bounds that contradict each other still give a seed, one with no ids. An absent seed means
    // instead that no step could be answered from an index.
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->ids, cases[i].want);
    EXPECT_EQ(s->pos, cases[i].pos);
    EXPECT_EQ(s->second, cases[i].second);
  }
  EXPECT_FALSE(seed({Step::WhereEq{"age", json::Value(nullptr)}}).has_value());
  EXPECT_FALSE(db.btree_seed(seahash("other"), std::vector<Step>{Step::WhereEq{"age", json::Value(3)}}));
}

TEST_F(FieldLookup, UpkeepFollowsWritesAndRemovals) {
  // Rewriting a moves its id from key 3 to key 18, and removing h takes it from 18. That leaves a
  // alone under 18 and g alone under 3.
  put_doc(db, "c", "a", ",\"age\":18");
  db.remove("c/h");
  auto s = seed({Step::WhereEq{"age", json::Value(18)}});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ids, std::vector<NodeId>{ids[0]});
  s = seed({Step::WhereEq{"age", json::Value(3)}});
  EXPECT_EQ(s->ids, std::vector<NodeId>{ids[6]});
}

TEST(FieldLookupSorted, KeyOrderIsTheSortOrderCutToTheLimit) {
  CoreDB db;
  const NodeId a = put_doc(db, "c", "a", ",\"n\":5");
  const NodeId b = put_doc(db, "c", "b", ",\"n\":1");
  const NodeId c = put_doc(db, "c", "c", "");
  const NodeId d = put_doc(db, "c", "d", ",\"n\":5");
  db.apply_index("c", sql::IndexMethod::kBtree, {"n"});
  const uint64_t coll = seahash("c");
  const std::vector<Step> asc = {Step::Sort{{{"n", true}}}};
  const std::vector<Step> desc = {Step::Sort{{{"n", false}}}};
  EXPECT_EQ(db.btree_sorted_seed_from_steps(coll, asc, std::nullopt)->ids, (std::vector<NodeId>{c, b, a, d}));
  // Descending is not the ascending list reversed: a and d tie at 5 and keep that order both ways.
  // The limit of 3 then cuts c, whose missing n comes last.
  EXPECT_EQ(db.btree_sorted_seed_from_steps(coll, desc, 3)->ids, (std::vector<NodeId>{a, d, b}));
  // A filter before the sort or two keys: no seed.
  EXPECT_FALSE(db.btree_sorted_seed_from_steps(coll, std::vector<Step>{Step::WhereEq{"x", 1}, asc[0]}, 2));
  EXPECT_FALSE(db.btree_sorted_seed_from_steps(coll, std::vector<Step>{Step::Sort{{{"n", true}, {"m", true}}}}, 2));
  // Kinds in the sort's order: absent, null, booleans, numbers, strings;
  // a present null goes after the absent members whatever their places.
  const NodeId e = put_doc(db, "c", "e", ",\"n\":\"5\"");
  const NodeId f = put_doc(db, "c", "f", ",\"n\":null");
  const NodeId g = put_doc(db, "c", "g", ",\"n\":true");
  const NodeId h = put_doc(db, "c", "h", "");
  const NodeId i = put_doc(db, "c", "i", ",\"n\":false");
  EXPECT_EQ(db.btree_sorted_seed_from_steps(coll, asc, std::nullopt)->ids,
            (std::vector<NodeId>{c, h, f, i, g, b, a, d, e}));
  EXPECT_EQ(db.btree_sorted_seed_from_steps(coll, desc, std::nullopt)->ids,
            (std::vector<NodeId>{e, a, d, b, g, i, f, c, h}));
  EXPECT_EQ(db.btree_sorted_seed_from_steps(coll, asc, 3)->ids, (std::vector<NodeId>{c, h, f}));
  // There are nine members, so a limit of 8 falls inside the group without n and drops h, the
  // later of c and h.
  EXPECT_EQ(db.btree_sorted_seed_from_steps(coll, desc, 8)->ids, (std::vector<NodeId>{e, a, d, b, g, i, f, c}));
  // Arrays and objects, or both zeros: the per-node sort answers.
  put_doc(db, "c", "j", ",\"n\":[1]");
  // c and h alone would fill the limit of 2, yet the array in j withholds the whole seed. What the
  // collection holds now decides, as removing j brings the seed back.
  EXPECT_FALSE(db.btree_sorted_seed_from_steps(coll, asc, 2));
  db.remove("c/j");
  ASSERT_TRUE(db.btree_sorted_seed_from_steps(coll, asc, 2));
  // 0 and -0.0 are distinct doubles that compare equal. With both under n the seed is withheld,
  // even though neither would be among the first two.
  put_doc(db, "c", "k", ",\"n\":0");
  put_doc(db, "c", "l", ",\"n\":-0.0");
  EXPECT_FALSE(db.btree_sorted_seed_from_steps(coll, asc, 2));
}

}  // namespace
}  // namespace velkora::core
