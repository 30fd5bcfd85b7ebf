#include "core/node_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <unordered_map>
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
// Small id ranges make collisions of inserts and erases frequent; a small
// stepped capacity makes the index grow step by step again and again, with
// erases of entries not moved across yet (the next one to move among them).
TEST(NodeMap, AgreesWithAMapUnderRandomChanges) {
  for (auto [range, stepped] : {std::pair<uint64_t, size_t>{8, 1u << 20}, {64, 1u << 20}, {5000, 1u << 20},
                                {64, 7}, {5000, 7}, {5000, 31}}) {
    SCOPED_TRACE(::testing::Message() << range << " " << stepped);
    std::mt19937_64 rng(range + stepped);
    NodeMap map(stepped);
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

// A large map's index grows step by step, old entries moving across with
// each insert: records inserted, replaced, erased (the one due to move next
// among them) and reserved for while it grows are all found where they are.
TEST(NodeMap, GrowsStepByStepWithoutLosingAnEntry) {
  std::mt19937_64 rng(7);
  NodeMap map;
  std::unordered_map<NodeId, std::string> model;
  std::vector<NodeId> ids;  // every id inserted, some erased since
  auto check_some = [&] {
    for (int i = 0; i < 64; ++i) {
      const NodeId id = ids[rng() % ids.size()];
      auto it = model.find(id);
      const uint32_t pos = map.position(id);
      if (it == model.end()) {
        ASSERT_EQ(pos, NodeMap::kNoPosition);
      } else {
        ASSERT_NE(pos, NodeMap::kNoPosition);
        ASSERT_EQ(map.id_at(pos), id);
        ASSERT_EQ(map.data_at(pos).slug, it->second);
      }
    }
  };
  for (int step = 0; step < 400000; ++step) {
    const uint64_t r = rng() % 100;
    if (r < 80 || ids.empty()) {
      const NodeId id = rng();
      ids.push_back(id);
      model[id] = "n" + std::to_string(step);
      if (r % 2 == 0) {
        map.insert_new(id, node_named(model[id], step));
      } else {
        map.append_new(id).slug = model[id];
      }
    } else if (r < 90) {
      const NodeId id = ids[rng() % ids.size()];
      EXPECT_EQ(map.erase(id), model.erase(id));
    } else if (r < 97) {
      const NodeId id = ids[rng() % ids.size()];
      const std::string slug = "r" + std::to_string(step);
      EXPECT_EQ(map.insert_or_assign(id, node_named(slug, step)).second, !model.contains(id));
      model[id] = slug;
    } else if (r < 98) {
      map.reserve(map.size() + 5000);
    } else {
      check_some();
    }
    ASSERT_EQ(map.size(), model.size());
  }
  for (const auto& [id, slug] : model) ASSERT_EQ(map.at(id).slug, slug);
  size_t walked = 0;
  for (const auto& [id, d] : map) {
    ASSERT_EQ(model.at(id), d.slug);
    ++walked;
  }
  EXPECT_EQ(walked, model.size());
  map.shrink_to_fit();
  for (const auto& [id, slug] : model) ASSERT_EQ(map.find(id)->second.slug, slug);
  // Erasing everything, the index maybe still growing.
  for (NodeId id : ids) map.erase(id);
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(map.contains(ids[0]));
}

}  // namespace
}  // namespace velkora::core
