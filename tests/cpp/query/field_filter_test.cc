// Field conditions of the step executor, over every form a payload record
// can take and every way the executor can come by the records.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "query/exec_fixture.h"
#include "query/executor.h"
#include "test_files.h"
#include "util/clock.h"

namespace velkora::query {
namespace {

using json::Value;
using testing::coll;
using testing::put;
using testing::RecordForm;
using testing::run;
using V = std::vector<std::string>;

// Where the records lie when the plan runs.
enum class Source {
  kMemoryText,
  kMemoryBinary,
  kMemoryCompressed,
  kFileUnmapped,  // a file store without a map: read in one batch
  kFileMixed,     // some records lent from the file's map, the rest in a batch
};

const char* source_name(Source s) {
  switch (s) {
    case Source::kMemoryText: return "memory text";
    case Source::kMemoryBinary: return "memory binary";
    case Source::kMemoryCompressed: return "memory compressed";
    case Source::kFileUnmapped: return "file unmapped";
    case Source::kFileMixed: return "file mixed";
  }
  return "?";
}

void fill_first(core::CoreDB& db) {
  put(db, "p/1", R"("n":30,"s":"abc","tags":["a","b","x"],"nul":null,"d":"2024-03-15T10:00:00Z",)"
                 R"("o":{"k":{"z":1}},"arr":[1])");
  put(db, "p/2", R"("n":30.0,"s":"ABD","tags":["a"],"d":"2023-12-05T00:00:00Z","arr":[1.0])");
  put(db, "p/3", R"("n":"30","s":5,"tags":"a b")");
  put(db, "p/4", R"("n":1,"s":"1","o":{"k":"flat"})");
  put(db, "p/5", "");
  put(db, "q/1", R"("n":30,"s":"abc")");
}

void fill_rest(core::CoreDB& db) {
  // A backslash in the text, and a key spelled with an escape.
  put(db, "p/6", R"("n":-2.5,"s":"a\"q","tags":[])");
  put(db, "p/7", R"("\u006e":7,"s":"n\u00e9")");
}

class FieldFilterTest : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    set_clock_for_testing([] { return int64_t{1700000000000}; });
    const Source src = GetParam();
    if (src == Source::kFileUnmapped) {
      auto opened = core::CoreDB::open(dir_.path());
      ASSERT_TRUE(opened.ok());
      db_ = std::move(opened).value();
      fill_first(*db_);
      fill_rest(*db_);
      ASSERT_FALSE(db_->payload_tail_slice(testing::id_of("p/1"), 1).has_value());
      return;
    }
    db_ = std::make_unique<core::CoreDB>();
    fill_first(*db_);
    if (src == Source::kFileMixed) {
      // The records so far go to a file that is mapped whole; later ones
      // are appended past the map.
      const std::string path = (dir_.path() / "payloads.bin").string();
      velkora::testing::write_file(path, *db_->payload_store.memory_bytes());
      auto store = storage::PayloadStore::open_existing(path, db_->payload_store.memory_bytes()->size());
      ASSERT_TRUE(store.ok());
      db_->payload_store = std::move(store).value();
      fill_rest(*db_);
      ASSERT_TRUE(db_->payload_tail_slice(testing::id_of("p/1"), 1).has_value());
      ASSERT_FALSE(db_->payload_tail_slice(testing::id_of("p/7"), 1).has_value());
      return;
    }
    fill_rest(*db_);
    if (src == Source::kMemoryBinary) testing::restore_as(*db_, RecordForm::kBinary);
    if (src == Source::kMemoryCompressed) testing::restore_as(*db_, RecordForm::kCompressed);
  }
  void TearDown() override { set_clock_for_testing(nullptr); }

  velkora::testing::TempDir dir_;
  std::unique_ptr<core::CoreDB> db_;
};

TEST_P(FieldFilterTest, Conditions) {
  struct Case {
    Step cond;
    V want;
  };
  const V all = {"p/1", "p/2", "p/3", "p/4", "p/5", "p/6", "p/7"};
  const std::vector<Case> cases = {
      // Numbers compare by value, inside arrays too; other kinds by kind and content.
      {Step::WhereEq{"n", 30}, {"p/1", "p/2"}},
      {Step::WhereEq{"n", 30.0}, {"p/1", "p/2"}},
      {Step::WhereEq{"n", "30"}, {"p/3"}},
      {Step::WhereEq{"n", 7}, {"p/7"}},
      {Step::WhereEq{"s", "n\xC3\xA9"}, {"p/7"}},
      {Step::WhereEq{"s", "a\"q"}, {"p/6"}},
      {Step::WhereEq{"arr", Value::parse("[1]")}, {"p/1", "p/2"}},
      {Step::WhereEq{"nul", nullptr}, {"p/1"}},
      {Step::WhereEq{"missing", nullptr}, {}},
      {Step::WhereNeq{"n", 30}, {"p/3", "p/4", "p/5", "p/6", "p/7"}},
      {Step::WhereGt{"n", 5.0}, {"p/1", "p/2", "p/7"}},
      {Step::WhereLt{"n", 1.0}, {"p/6"}},
      {Step::WhereGte{"n", 7.0}, {"p/1", "p/2", "p/7"}},
      {Step::WhereLte{"n", 1.0}, {"p/4", "p/6"}},
      {Step::WhereBetween{"n", 1.0, 1.0}, {"p/4"}},
      {Step::WhereBetween{"n", 10.0, 5.0}, {}},
      {Step::WhereIn{"s", {5, "1"}}, {"p/3", "p/4"}},
      {Step::WhereIn{"n", {1.0, "a"}}, {"p/4"}},
      {Step::WhereIn{"n", {}}, {}},
      {Step::ArrayContains{"tags", {"a", "b"}}, {"p/1"}},
      {Step::ArrayContains{"tags", {}}, {"p/1", "p/2", "p/6"}},
      {Step::Like{"s", "%b%", false}, {"p/1"}},
      {Step::Like{"s", "%b%", true}, {"p/1", "p/2"}},
      {Step::Like{"s", "5", false}, {}},
      {Step::WhereIsNull{"s", false}, {"p/5"}},
      {Step::WhereIsNull{"nul", true}, {}},
      {Step::WhereIsNull{"nul", false}, all},
      {Step::WhereNot{Step::WhereEq{"n", 30}}, {"p/3", "p/4", "p/5", "p/6", "p/7"}},
      {Step::WhereNot{Step(Step::WhereNot{Step::WhereNeq{"n", 30}})}, {"p/3", "p/4", "p/5", "p/6", "p/7"}},
      {Step::WhereOr{{{Step::WhereGt{"n", 5.0}, Step::Like{"s", "%b%", false}}, {Step::WhereEq{"s", "1"}}}},
       {"p/1", "p/4"}},
      {Step::WhereOr{{}}, {}},
      {Step::WhereOr{{{}}}, all},
      // JSON paths read through their first member.
      {Step::WhereEq{"__JP_OBJ__o__k__z", 1}, {"p/1"}},
      {Step::WhereEq{"__JP_TEXT__o__k", "{\"z\":1}"}, {"p/1"}},
      {Step::WhereEq{"__JP_TEXT__o__k", "flat"}, {"p/4"}},
      // Computed operands need the whole payload; LIKE reads them as every
      // condition does.
      {Step::WhereEq{"__FUNC__UPPER__s", "ABC"}, {"p/1"}},
      {Step::Like{"__FUNC__DATE_TRUNC__month__d", "2024-03-01%", false}, {"p/1"}},
      {Step::WhereNot{Step::Like{"__FUNC__DATE_TRUNC__month__d", "2023%", false}},
       {"p/1", "p/3", "p/4", "p/5", "p/6", "p/7"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(*db_, {coll("p"), c.cond}), c.want) << c.cond.to_json() << " / " << source_name(GetParam());
  }
}

TEST_P(FieldFilterTest, ConditionsChainOverRepeatedCandidates) {
  const uint64_t p1 = testing::id_of("p/1");
  const uint64_t p3 = testing::id_of("p/3");
  EXPECT_EQ(run(*db_, {Step::Many{{p1, p3, p1, testing::id_of("q/1")}}, Step::WhereEq{"s", "abc"},
                       Step::WhereGt{"n", 10.0}}),
            (V{"p/1", "p/1", "q/1"}));
}

INSTANTIATE_TEST_SUITE_P(Sources, FieldFilterTest,
                         ::testing::Values(Source::kMemoryText, Source::kMemoryBinary,
                                           Source::kMemoryCompressed, Source::kFileUnmapped, Source::kFileMixed),
                         [](const ::testing::TestParamInfo<Source>& info) {
                           std::string name = source_name(info.param);
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

// A record that cannot be read counts as a node without a payload.
TEST(FieldFilterDamageTest, UnreadableRecordsActAsMissingPayloads) {
  core::CoreDB db;
  put(db, "p/1", R"("n":1,"s":"x")");
  put(db, "p/2", R"("n":2,"s":"x")");
  put(db, "p/3", R"("n":3,"s":"x")");
  testing::restore_as(db, RecordForm::kBinary);
  // A text cut short: no member of it is read.
  put(db, "p/4", R"("n":4,"s":"x")");
  auto& n4 = db.nodes.at(testing::id_of("p/4"));
  auto loc = db.payload_store.append(R"({"n":1,"s":"x","t":)");
  n4.payload_offset = loc.offset;
  n4.payload_len = loc.length;
  // Break the binary record's checksum and the compressed frame.
  auto& n2 = db.nodes.at(testing::id_of("p/2"));
  std::string bad = *db.payload_store.get_raw_at(n2.payload_offset, n2.payload_len);
  bad[1] ^= 0x5a;
  loc = db.payload_store.append(bad);
  n2.payload_offset = loc.offset;
  n2.payload_len = loc.length;
  auto& n3 = db.nodes.at(testing::id_of("p/3"));
  loc = db.payload_store.append("\x01garbage");
  n3.payload_offset = loc.offset;
  n3.payload_len = loc.length;
  // The cells the puts filled hold the texts as written: the damage is met
  // where the records are read.
  db.value_cache.clear();
  // Member reads and whole-payload reads alike.
  for (auto [field, value] : {std::pair{"n", Value(1)}, {"__FUNC__UPPER__s", Value("X")}}) {
    EXPECT_EQ(run(db, {coll("p"), Step::WhereEq{field, value}}), V{"p/1"});
    EXPECT_EQ(run(db, {coll("p"), Step::WhereNeq{field, value}}), (V{"p/2", "p/3", "p/4"}));
    EXPECT_EQ(run(db, {coll("p"), Step::WhereIsNull{field, false}}), (V{"p/2", "p/3", "p/4"}));
    EXPECT_EQ(run(db, {coll("p"), Step::WhereNot{Step::WhereIsNull{field, false}}}), V{"p/1"});
  }
}

}  // namespace
}  // namespace velkora::query
