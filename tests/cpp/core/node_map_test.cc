#include "core/node_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace velkora::core {
namespace {

NodeData node_named(const std::string& slug, uint64_t offset) {
  NodeData d;
  d.slug = slug;
  d.payload_offset = offset;
  return d;
}

// Random inserts, replacements, erases (by id, by iterator, by extract)
// against an ordered map: the same records are found, counted and iterated.
// Small id ranges make collisions of inserts and erases frequent.
TEST(NodeMap, AgreesWithAMapUnderRandomChanges) {
  for (uint64_t range : {8u, 64u, 5000u}) {
    SCOPED_TRACE(range);
    std::mt19937_64 rng(range);
    NodeMap map;
    std::map<NodeId, std::string> model;
    for (int step = 0; step < 20000; ++step) {
      const NodeId id = rng() % range * 0x9E3779B97F4A7C15ull;
      const std::string slug = "k" + std::to_string(step);
      switch (rng() % 6) {
        case 0:
        case 1:
        case 2: {
          auto [it, fresh] = map.insert_or_assign(id, node_named(slug, step));
          EXPECT_EQ(fresh, !model.contains(id));
          EXPECT_EQ(it->first, id);
          model[id] = slug;
          break;
        }
        case 3:
          EXPECT_EQ(map.erase(id), model.erase(id));
          break;
        case 4:
          if (auto it = map.find(id); it != map.end()) {
            EXPECT_EQ(map.extract(it).mapped().slug, model.at(id));
            model.erase(id);
          }
          break;
        default:
          if (auto it = map.find(id); it != map.end()) {
            map.erase(it);
            model.erase(id);
          }
      }
      ASSERT_EQ(map.size(), model.size());
    }
    std::map<NodeId, std::string> walked;
    for (const auto& [id, d] : map) walked[id] = d.slug;
    EXPECT_EQ(walked, model);
    for (const auto& [id, slug] : model) {
      ASSERT_TRUE(map.contains(id));
      EXPECT_EQ(map.at(id).slug, slug);
    }
    map.shrink_to_fit();
    for (const auto& [id, slug] : model) EXPECT_EQ(map.find(id)->second.slug, slug);
    EXPECT_FALSE(map.contains(1));
    EXPECT_EQ(map.find(1), map.end());
  }
}

// Erasing moves only the last record: pointers to the others still hold.
TEST(NodeMap, EraseKeepsOtherRecordsInPlace) {
  NodeMap map;
  map.reserve(4);
  for (NodeId id = 1; id <= 4; ++id) map.insert_new(id, node_named("n" + std::to_string(id), id));
  const NodeData* first = &map.at(1);
  const NodeData* third = &map.at(3);
  map.erase(2);
  EXPECT_EQ(&map.at(1), first);
  EXPECT_EQ(&map.at(3), third);
  EXPECT_EQ(map.at(4).slug, "n4");
  EXPECT_EQ(map.size(), 3u);
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(map.contains(4));
}

}  // namespace
}  // namespace velkora::core
