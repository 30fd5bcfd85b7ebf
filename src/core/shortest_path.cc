// Unweighted shortest directed path by breadth-first search.
#include <algorithm>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/core_db.h"

namespace velkora::core {
namespace {

// How a node was discovered: its parent and the edge that led to it. The
// edge's metadata is read only for the edges of the path (the store does
// not change during the search, so it reads the same as at discovery).
struct Discovery {
  NodeId parent;
  uint64_t type_id;
  uint32_t meta_idx;
};

}  // namespace

std::optional<BfsPath> CoreDB::bfs_shortest_path(NodeId start, NodeId target) const {
  auto hit_of = [this](NodeId id, const NodeData& d) {
    return Hit{d.slug, payload_store.get(d.payload_offset, d.payload_len), id};
  };
  auto start_node = nodes.find(start);
  if (start_node == nodes.end()) return std::nullopt;
  if (start == target) {
    BfsPath path;
    path.nodes.push_back(hit_of(start, start_node->second));
    return path;
  }

  const storage::AdjMap& fwd = edge_store.fwd();
  absl::flat_hash_map<NodeId, Discovery> found;
  found.emplace(start, Discovery{start, 0, storage::kNoMeta});
  std::vector<NodeId> queue{start};
  bool reached = false;
  // The target counts as reached when it is discovered; of several edges to
  // a node the first tried wins, so parallel edges report the first added.
  for (size_t head = 0; head < queue.size() && !reached; ++head) {
    const NodeId w = queue[head];
    auto out = fwd.find(w);
    if (out == fwd.end()) continue;
    for (const storage::AdjEntry& e : out->second) {
      if (!found.emplace(e.neighbour, Discovery{w, e.type_id, e.meta_idx}).second) continue;
      if (e.neighbour == target) {
        reached = true;
        break;
      }
      queue.push_back(e.neighbour);
    }
  }
  if (!reached) return std::nullopt;

  std::vector<NodeId> ids{target};
  for (NodeId id = target; id != start;) {
    id = found.at(id).parent;
    ids.push_back(id);
  }
  std::reverse(ids.begin(), ids.end());

  auto slug_of = [this](NodeId id) -> std::optional<std::string> {
    auto it = nodes.find(id);
    if (it == nodes.end()) return std::nullopt;
    return it->second.slug;
  };
  const auto& type_names = edge_store.type_names();
  BfsPath path;
  path.length = ids.size() - 1;
  path.edges.reserve(path.length);
  for (NodeId id : ids) {
    if (auto it = nodes.find(id); it != nodes.end()) path.nodes.push_back(hit_of(id, it->second));
  }
  for (size_t i = 1; i < ids.size(); ++i) {
    const Discovery& d = found.at(ids[i]);
    EdgeHit edge;
    edge.from_slug = slug_of(ids[i - 1]);
    edge.to_slug = slug_of(ids[i]);
    if (auto t = type_names.find(d.type_id); t != type_names.end()) edge.edge_type = t->second;
    edge.meta = edge_store.edge_meta(storage::AdjEntry{ids[i], d.type_id, d.meta_idx});
    path.edges.push_back(std::move(edge));
  }
  return path;
}

}  // namespace velkora::core
