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

}  // namespace
}  // namespace velkora::query
