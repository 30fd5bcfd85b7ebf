// Binding rows of matched paths: the streamed rows, which borrow payloads,
// equal the built ones path for path, whatever order the paths are bound
// in, when one node or one name is bound twice in a row.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_db.h"
#include "graph/graph_path_rows.h"
#include "graph/graph_paths.h"
#include "query/value_columns.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

HopSpec path_rows_hop(std::string dest, std::optional<std::string> edge, uint32_t min, uint32_t max) {
  HopSpec h;
  h.dest_var = std::move(dest);
  h.edge_var = std::move(edge);
  h.min_hops = min;
  h.max_hops = max;
  return h;
}

TEST(GraphPathRowsUnit, StreamedRowsEqualBuiltRows) {
  core::CoreDB db;
  for (const char* key : {"u/a", "u/b", "u/c"}) {
    ASSERT_TRUE(db.put(key, std::string(R"({"_collection":"u","name":")") + (key + 2) + "\"}").ok());
  }
  // A cycle a <-> b, a self-loop on a, and b -> c with an attribute.
  db.link("u/a", "u/b", "k");
  db.link("u/b", "u/a", "k");
  db.link("u/a", "u/a", "k");
  ASSERT_TRUE(db.link_meta("u/b", "u/c", "k", R"({"w":3})").ok());
  const std::vector<uint64_t> starts = {seahash("u/a"), seahash("u/b")};

  struct Case {
    std::vector<HopSpec> hops;
    std::optional<std::string> start_var;
    std::optional<absl::flat_hash_set<std::string>> restriction;
  };
  const std::vector<Case> cases = {
      // A hop names the start variable again.
      {{path_rows_hop("y", "e", 1, 1), path_rows_hop("x", "f", 1, 1)}, "x", std::nullopt},
      // Cycles bind one node to x and z.
      {{path_rows_hop("y", std::nullopt, 1, 1), path_rows_hop("z", "f", 1, 1)}, "x", std::nullopt},
      // An edge variable named like a node variable, a ranged hop, a restriction.
      {{path_rows_hop("y", "z", 1, 1), path_rows_hop("z", "r", 1, 2)}, "x", std::nullopt},
      {{path_rows_hop("y", "r", 1, 3), path_rows_hop("z", std::nullopt, 1, 1)}, std::nullopt,
       absl::flat_hash_set<std::string>{"z"}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    auto paths = collect_raw_paths_opts(db, starts, k.hops, {.keep_trails = true, .collect_keys = true});
    ASSERT_TRUE(paths.ok());
    ASSERT_FALSE(paths->empty());
    const auto* restriction = k.restriction ? &*k.restriction : nullptr;
    const std::vector<VarBindings> built =
        build_path_rows_from_raw(db, *paths, k.hops, k.start_var, true, restriction);
    PathRowStream stream(db, *paths, k.hops, k.start_var, true, restriction);
    for (int round = 0; round < 2; ++round) {
      for (size_t j = 0; j < paths->size(); ++j) {
        const size_t i = round == 0 ? j : paths->size() - 1 - j;
        EXPECT_EQ(stream.bind((*paths)[i]), built[i]) << "case " << c << ", path " << i;
      }
    }
  }
}

// The members NodeMembers gives of each node as the values text: "-" for no
// record, "~" for an absent member.
std::vector<std::string> members_text(const core::CoreDB& db, const std::vector<uint64_t>& ids,
                                      const std::vector<std::string>& fields, bool by_place) {
  std::optional<NodeMembers> m;
  if (by_place) {
    NodeMembers::AtPlaces at;
    for (uint64_t id : ids) at.places.push_back(db.nodes.position(id));
    m.emplace(db, std::move(at), fields, false);
  } else {
    m.emplace(db, ids, fields, false);
  }
  std::vector<std::string> out;
  for (uint64_t id : ids) {
    const uint32_t r = by_place ? m->record_at(db.nodes.position(id)) : m->record(id);
    EXPECT_EQ(r, m->record(id));
    std::string text;
    if (r == NodeMembers::kNone) {
      text = "-";
    } else {
      for (size_t f = 0; f < fields.size(); ++f) {
        const json::Value* v = m->member(r, f);
        text += (f ? " " : "") + (v ? json::to_string(*v) : std::string("~"));
      }
    }
    out.push_back(text);
  }
  return out;
}

// Members come from complete value columns and plain `_key`s where they
// can, from the records otherwise: the same values either way, for every
// kind of value, a member a column does not hold (arrays), a `_key` of its
// own and a payload that is no object.
TEST(GraphPathRowsUnit, NodeMembersReadColumnsAsRecords) {
  core::CoreDB db;
  const char* docs[] = {R"({"_collection":"u","m":1})",      R"({"_collection":"u","m":1.0})",
                        R"({"_collection":"u","m":-0.0})",   R"({"_collection":"u","m":"a"})",
                        R"({"_collection":"u","m":null})",   R"({"_collection":"u","m":true})",
                        R"({"_collection":"u"})",            R"({"_collection":"u","m":[1]})",
                        R"({"_collection":"u","m":-3,"_key":"own"})", R"({"_collection":"v","m":2})",
                        R"({"m":5})"};
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < std::size(docs); ++i) {
    const std::string key = std::string(i == 9 ? "v/" : i == 10 ? "loose" : "u/") + std::to_string(i);
    ASSERT_TRUE(db.put(key, docs[i]).ok());
    ids.push_back(seahash(key));
  }
  ids.push_back(ids[3]);   // a repeat
  ids.push_back(seahash("u/none"));  // no node
  const std::vector<std::string> fields = {"m", "_key"};
  const std::vector<std::string> want = {"1 \"0\"",    "1.0 \"1\"",  "-0.0 \"2\"", "\"a\" \"3\"",
                                         "null \"4\"", "true \"5\"", "~ \"6\"",    "[1] \"7\"",
                                         "-3 \"own\"", "2 \"9\"",    "5 \"loose10\"", "\"a\" \"3\"",
                                         "-"};
  EXPECT_EQ(members_text(db, ids, fields, false), want);
  EXPECT_EQ(members_text(db, ids, fields, true), want);
  // Complete columns of m in both collections: the same members.
  ASSERT_EQ(value_columns(db, seahash("u"), std::span(fields.data(), 1)).size(), 1u);
  ASSERT_EQ(value_columns(db, seahash("v"), std::span(fields.data(), 1)).size(), 1u);
  EXPECT_EQ(members_text(db, ids, fields, false), want);
  EXPECT_EQ(members_text(db, ids, fields, true), want);
  // A write makes a cell stale: that node's record is read again.
  ASSERT_TRUE(db.put("u/0", R"({"_collection":"u","m":7})").ok());
  std::vector<std::string> changed = want;
  changed[0] = "7 \"0\"";
  EXPECT_EQ(members_text(db, ids, fields, true), changed);
}

}  // namespace
}  // namespace velkora::query
