// The database's vector graphs: upkeep on vector writes and removals, whole
// builds, and graphs taken from outside.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/core_fixture.h"
#include "util/seahash.h"
#include "vector/hnsw_graph.h"

namespace velkora::core {
namespace {

class HnswIndexTest : public ::testing::Test {
 protected:
  void declare(const std::string& coll, const std::string& field) {
    sql::TableSchema& s = db_.schemas[coll];
    s.collection = coll;
    s.indexes.vector.push_back(field);
  }
  void vec(const std::string& key, const std::string& field, std::vector<float> v) {
    ASSERT_TRUE(db_.put_vector(key, field, std::move(v)).ok()) << key;
  }
  const vector::HnswGraph* graph(const std::string& field) const {
    auto it = db_.hnsw_indexes.find(field);
    return it == db_.hnsw_indexes.end() ? nullptr : it->second.get();
  }

  CoreDB db_;
};

TEST_F(HnswIndexTest, PutVectorKeepsADeclaredGraph) {
  vec("a/1", "emb", {1.0f, 0.0f});
  EXPECT_EQ(graph("emb"), nullptr);  // not declared: no graph

  declare("a", "emb");
  db_.hnsw_params["emb"] = {4, 50};
  vec("a/2", "emb", {0.0f, 1.0f});
  const vector::HnswGraph* g = graph("emb");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->m(), 4u);  // the recorded m
  // Only the vector put after the declaration is in the graph.
  EXPECT_EQ(g->size(), 1u);
  EXPECT_TRUE(g->contains(seahash("a/2")));
  vec("a/3", "emb", {1.0f, 1.0f});
  EXPECT_EQ(g->size(), 2u);

  // Removal takes the node out of every graph; an emptied graph stays.
  ASSERT_TRUE(db_.put("a/3", R"({"_collection":"a"})").ok());
  ASSERT_TRUE(db_.put("a/2", R"({"_collection":"a"})").ok());
  db_.remove("a/3");
  EXPECT_FALSE(g->contains(seahash("a/3")));
  db_.remove("a/2");
  EXPECT_TRUE(g->empty());
  EXPECT_FALSE(g->entry_point());
  EXPECT_EQ(graph("emb"), g);
}

TEST_F(HnswIndexTest, BuildFromTheStore) {
  auto st = db_.build_hnsw_index("emb", 16, 200);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "no vectors stored for field 'emb'");
  EXPECT_FALSE(db_.hnsw_params.contains("emb"));

  for (int i = 0; i < 50; ++i) {
    vec("a/" + std::to_string(i), "emb", {1.0f, static_cast<float>(i)});
  }
  ASSERT_TRUE(db_.build_hnsw_index("emb", 8, 40).ok());
  const vector::HnswGraph* g = graph("emb");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->size(), 50u);
  EXPECT_EQ(g->m(), 8u);
  EXPECT_EQ(db_.hnsw_params.at("emb"), (std::pair<size_t, size_t>{8, 40}));
  const std::vector<float> q = {1.0f, 10.0f};
  EXPECT_EQ(g->search(q, *db_.vector_stores.at("emb"), 1, 50), std::vector<uint64_t>{seahash("a/10")});
}

TEST_F(HnswIndexTest, RebuildDeclared) {
  vec("a/1", "emb", {1.0f, 0.0f});
  vec("b/1", "pic", {0.0f, 1.0f});
  declare("a", "emb");
  declare("b", "emb");
  declare("b", "pic");
  declare("b", "none");  // no vectors: skipped, the others still built
  db_.hnsw_params["pic"] = {32, 100};
  db_.rebuild_declared_hnsw_indexes();
  ASSERT_NE(graph("emb"), nullptr);
  ASSERT_NE(graph("pic"), nullptr);
  EXPECT_EQ(graph("none"), nullptr);
  EXPECT_EQ(graph("emb")->m(), 16u);
  EXPECT_EQ(graph("pic")->m(), 32u);
  EXPECT_EQ(db_.hnsw_params.at("emb"), (std::pair<size_t, size_t>{16, 200}));
}

TEST_F(HnswIndexTest, GraphsFromOutsideAreChecked) {
  vec("a/1", "emb", {1.0f, 0.0f});
  vec("a/2", "emb", {0.0f, 1.0f});
  const uint64_t a1 = seahash("a/1"), a2 = seahash("a/2");

  vector::HnswForm sound = vector::HnswGraph::with_m(16).form();
  sound.nodes = {{a1, {{a2}}}, {a2, {}}};
  sound.entry_point.emplace(a1, 0);
  db_.load_hnsw_graph("emb", sound, 16, 200);
  ASSERT_NE(graph("emb"), nullptr);
  EXPECT_EQ(graph("emb")->form().nodes, sound.nodes);  // taken as it is

  // A bad graph is never used: it is built again from the vectors.
  vector::HnswForm bad = sound;
  bad.m_max0 = 1000;
  db_.load_hnsw_graph("emb", bad, 16, 200);
  ASSERT_NE(graph("emb"), nullptr);
  EXPECT_EQ(graph("emb")->m_max0(), 32u);
  EXPECT_EQ(graph("emb")->layers(a2)->at(0), std::vector<uint64_t>{a1});
  EXPECT_FALSE(graph("emb")->form().defect());

  // Without vectors for the field a bad graph leaves no graph.
  db_.load_hnsw_graph("other", bad, 16, 200);
  EXPECT_EQ(graph("other"), nullptr);
}

// A saved graph whose links lead to removed nodes (no node, no vector)
// more than once in twenty lost them without its lists being mended: it is
// built again. One with fewer, or whose other ids hold vectors, is taken.
TEST_F(HnswIndexTest, GraphsThatLostManyLinksAreBuiltAgain) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < 30; ++i) {
    vec("a/" + std::to_string(i), "emb", {1.0f, static_cast<float>(i)});
    ids.push_back(seahash("a/" + std::to_string(i)));
  }
  // A ring: each node lists the next two; some also a removed id.
  const auto ring = [&](size_t with_removed, uint64_t removed) {
    vector::HnswForm f = vector::HnswGraph::with_m(16).form();
    for (size_t i = 0; i < ids.size(); ++i) {
      std::vector<uint64_t> l0 = {ids[(i + 1) % ids.size()], ids[(i + 2) % ids.size()]};
      if (i < with_removed) l0.push_back(removed);
      f.nodes[ids[i]] = {l0};
    }
    f.entry_point.emplace(ids[0], 0);
    return f;
  };
  const uint64_t removed = seahash("a/gone");
  // An id with a vector that the ring does not hold as a node.
  vec("b/1", "emb", {0.5f, 1.0f});
  const uint64_t only_linked = seahash("b/1");
  struct Case {
    size_t with_removed;  // of 60 links to nodes
    uint64_t extra;
    bool built;
  };
  const Case cases[] = {{0, removed, false}, {3, removed, false}, {4, removed, true}, {30, only_linked, false}};
  for (const Case& c : cases) {
    const vector::HnswForm form = ring(c.with_removed, c.extra);
    db_.load_hnsw_graph("emb", form, 16, 200);
    const vector::HnswGraph* g = graph("emb");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->size(), ids.size() + (c.built ? 1 : 0));
    // Taken as it is, or built: no ring of every node to its next two.
    EXPECT_EQ(g->form().nodes == form.nodes, !c.built) << c.with_removed;
    EXPECT_EQ(g->count_links(*db_.vector_stores.at("emb")).dead, c.extra == removed && !c.built ? c.with_removed : 0)
        << c.with_removed;
  }
}

}  // namespace
}  // namespace velkora::core
