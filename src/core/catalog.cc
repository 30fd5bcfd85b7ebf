// Catalog queries: collections, their members, and the edge types between
// collections. The lists are built from the nodes present and sorted.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "core/core_db.h"
#include "util/seahash.h"

namespace velkora::core {

const std::string* CoreDB::collection_name(uint64_t coll_id) const {
  auto it = coll_names.find(coll_id);
  return it == coll_names.end() ? nullptr : &it->second;
}

const MemberList* CoreDB::collection_members(uint64_t coll_id) const {
  auto it = coll_members.find(coll_id);
  return it == coll_members.end() ? nullptr : &it->second;
}

std::vector<std::string> CoreDB::collection_names() const {
  // Names are interned, so distinct pointers are few; equal names behind
  // different pointers are merged by the final unique.
  absl::flat_hash_set<const std::string*> seen;
  for (const auto& [id, node] : nodes) {
    if (!node.collection().empty()) seen.insert(node.coll);
  }
  std::vector<std::string> out;
  out.reserve(seen.size());
  for (const std::string* name : seen) out.push_back(*name);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> CoreDB::edge_types_from_collection(std::string_view name) const {
  const uint64_t h = seahash(name);
  const auto& fwd = edge_store.fwd();
  const auto& type_names = edge_store.type_names();
  absl::flat_hash_map<const std::string*, bool> taken;  // interned name -> its hash is h
  absl::flat_hash_set<uint64_t> types;
  std::vector<std::string> out;
  for (const auto& [id, node] : nodes) {
    if (node.collection().empty()) continue;
    auto [t, inserted] = taken.try_emplace(node.coll, false);
    if (inserted) t->second = seahash(node.collection()) == h;
    if (!t->second) continue;
    auto list = fwd.find(id);
    if (list == fwd.end()) continue;
    for (const storage::AdjEntry& e : list->second) {
      auto type_name = type_names.find(e.type_id);
      if (type_name == type_names.end()) continue;
      if (types.insert(e.type_id).second) out.push_back(type_name->second);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::tuple<std::string, std::string, std::string>> CoreDB::edge_schema() const {
  const auto& fwd = edge_store.fwd();
  const auto& type_names = edge_store.type_names();
  // Deduplicated on interned names and type ids before any text is copied.
  absl::flat_hash_set<std::tuple<const std::string*, uint64_t, const std::string*>> seen;
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& [id, node] : nodes) {
    if (node.collection().empty()) continue;
    auto list = fwd.find(id);
    if (list == fwd.end()) continue;
    for (const storage::AdjEntry& e : list->second) {
      auto type_name = type_names.find(e.type_id);
      if (type_name == type_names.end()) continue;
      auto target = nodes.find(e.neighbour);
      if (target == nodes.end() || target->second.collection().empty()) continue;
      if (!seen.emplace(node.coll, e.type_id, target->second.coll).second) continue;
      out.emplace_back(*node.coll, type_name->second, *target->second.coll);
    }
  }
  // Sorted on all three texts, so that the order never depends on the maps.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace velkora::core
