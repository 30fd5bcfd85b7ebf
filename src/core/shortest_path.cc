// Unweighted shortest directed path.
//
// The path returned is the one a forward breadth-first search finds (queue
// in discovery order, each node keeping the first edge that reached it), but
// the search runs in two steps so that it touches few nodes:
//  1. whole levels are expanded from the start (outgoing lists) and from the
//     target (incoming lists), the side with the smaller last level first,
//     until a level reaches a node the other side has seen; then the
//     distance d is known. The start's side is a forward search itself: it
//     keeps its nodes in discovery order with the first edge that reached
//     each, and its last level a holds, in forward order, the nodes where
//     the sides met: those of distance d - a to the target.
//  2. from those nodes the forward search goes on, entering only the nodes
//     whose distance to the target is what is left of the path, until it
//     reaches the target; the path is then read back through the first
//     edges of both steps.
// Every predecessor one level closer to the start of a node on a shortest
// path lies on a shortest path itself, so the nodes of shortest paths come
// in the forward search's order and keep the same first edges whatever
// else is left out.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/core_db.h"
#include "core/shortest_path.h"

namespace velkora::core {
namespace {

using storage::AdjEntry;
using storage::AdjList;
using storage::AdjMap;

// What the level expansion knows of a node: its place in the start's side
// and its distance to the target (-1: not seen from that side).
struct Seen {
  int32_t ahead_index = -1;
  int32_t to_target = -1;
};

// What the searches know of nodes, by id: open addressing with linear
// probing, where a slot belongs to the current search when it carries the
// search's stamp. A new search bumps the stamp, so the table is neither
// cleared nor rehashed between searches; it grows only past half full.
class SeenMap {
 public:
  // Starts a search: every node unseen.
  void begin() {
    if (++stamp_ == 0) {  // wrapped: old stamps would come back to life
      for (Slot& slot : slots_) slot.stamp = 0;
      stamp_ = 1;
    }
    used_ = 0;
    if (slots_.empty()) resize(kInitialSlots);
  }

  // The node's entry, made unseen when the search has none.
  Seen& operator[](NodeId id) {
    Slot* slot = probe(id);
    if (slot->stamp != stamp_) {
      if (2 * (used_ + 1) > slots_.size()) {
        resize(2 * slots_.size());
        slot = probe(id);
      }
      *slot = Slot{id, stamp_, Seen{}};
      ++used_;
    }
    return slot->seen;
  }

  // The node's entry, or null.
  Seen* find(NodeId id) {
    Slot* slot = probe(id);
    return slot->stamp == stamp_ ? &slot->seen : nullptr;
  }

  void prefetch(NodeId id) const { __builtin_prefetch(&slots_[index(id)]); }

  // Gives back memory after a search that needed a very large table.
  void trim() {
    if (slots_.size() > kKeepSlots) {
      slots_ = std::vector<Slot>();
      used_ = 0;
    }
  }

 private:
  static constexpr size_t kInitialSlots = size_t{1} << 12;
  static constexpr size_t kKeepSlots = size_t{1} << 22;

  struct Slot {
    NodeId id = 0;
    uint32_t stamp = 0;
    Seen seen;
  };

  size_t index(NodeId id) const { return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_); }

  // The node's slot of this search, else the free or stale slot where it
  // would go.
  Slot* probe(NodeId id) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = index(id);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.stamp != stamp_ || slot.id == id) return &slot;
    }
  }

  void resize(size_t n) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(n, Slot{});
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(n));
    const uint32_t stamp = stamp_;
    for (const Slot& slot : old) {
      if (slot.stamp == stamp) *probe(slot.id) = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
  unsigned shift_ = 64;
  uint32_t stamp_ = 0;
};

// A node of one level and its list in the direction of the expansion.
struct LevelNode {
  NodeId id;
  const AdjList* list;  // null: no edges that way
};

const AdjList* list_of(const AdjMap& map, NodeId id) {
  auto it = map.find(id);
  return it == map.end() || it->second.empty() ? nullptr : &it->second;
}

// Sets the lists of `level` and returns their total length. The lookups
// and the lists miss the cache: all lists of a level are looked up before
// any is read, each lookup fetched a few nodes ahead and each list as soon
// as it is found.
size_t look_up_lists(std::span<LevelNode> level, const AdjMap& map) {
  constexpr size_t kAhead = 8;
  size_t entries = 0;
  for (size_t i = 0; i < level.size(); ++i) {
    if (i + kAhead < level.size()) map.prefetch(level[i + kAhead].id);
    const AdjList* list = list_of(map, level[i].id);
    level[i].list = list;
    if (list) {
      __builtin_prefetch(list->data());
      entries += list->size();
    }
  }
  return entries;
}

// One side of the level expansion: its levels back to back and where each
// level begins. A node's list is looked up when its level is expanded. The
// start's side also keeps, per node, how the forward search reached it.
struct Side {
  // The node at `parent` in `nodes` and the edge from it; none for the start.
  struct Reached {
    uint32_t parent;
    const AdjEntry* edge;
  };

  std::vector<LevelNode> nodes;
  std::vector<size_t> level_begin;
  std::vector<Reached> reached;  // the start's side only

  size_t depth() const { return level_begin.size() - 1; }
  size_t frontier() const { return nodes.size() - level_begin.back(); }

  void start(NodeId id) {
    nodes.clear();
    level_begin.clear();
    reached.clear();
    nodes.push_back({id, nullptr});
    level_begin.push_back(0);
    reached.push_back({0, nullptr});
  }
};

// Expands the last level of `side` over `map`. The nodes of the new level
// that the other side has seen go to `meet` (as their index in the start's
// side), once each. Returns whether the sides met.
template <bool kFromStart>
bool expand(Side& side, const AdjMap& map, SeenMap& seen, std::vector<int32_t>& meet) {
  const size_t begin = side.level_begin.back();
  const size_t end = side.nodes.size();
  const int32_t next = static_cast<int32_t>(side.depth()) + 1;
  side.level_begin.push_back(end);
  const size_t entries = look_up_lists(std::span<LevelNode>(side.nodes.data() + begin, end - begin), map);
  // Room for every neighbour, so that adding one is a plain store.
  side.nodes.resize(end + entries);
  if constexpr (kFromStart) side.reached.resize(end + entries);
  size_t out = end;
  for (size_t i = begin; i < end; ++i) {
    const AdjList* list = side.nodes[i].list;
    if (!list) continue;
    for (const AdjEntry& e : *list) {
      Seen& s = seen[e.neighbour];
      if constexpr (kFromStart) {
        if (s.ahead_index >= 0) continue;
        s.ahead_index = static_cast<int32_t>(out);
        side.reached[out] = Side::Reached{static_cast<uint32_t>(i), &e};
        if (s.to_target >= 0) meet.push_back(s.ahead_index);
      } else {
        if (s.to_target >= 0) continue;
        s.to_target = next;
        if (s.ahead_index >= 0) meet.push_back(s.ahead_index);
      }
      side.nodes[out++] = LevelNode{e.neighbour, nullptr};
    }
  }
  side.nodes.resize(out);
  if constexpr (kFromStart) side.reached.resize(out);
  return !meet.empty();
}

struct Scratch {
  SeenMap seen;
  Side ahead;
  Side behind;
  std::vector<int32_t> meet;
  std::vector<LevelNode> level;
  std::vector<LevelNode> next;
};

// How the second step reached a node: its parent, the parent's index in the
// start's side when the parent is one of its nodes (else -1), and the edge.
struct Discovery {
  NodeId parent;
  int32_t parent_index;
  const AdjEntry* edge;
};

}  // namespace

std::optional<BfsPath> CoreDB::bfs_shortest_path(NodeId start, NodeId target) const {
  return find_shortest_path(*this, start, target, PathPayloads::kAll);
}

std::optional<BfsPath> find_shortest_path(const CoreDB& db, NodeId start, NodeId target, PathPayloads payloads) {
  const auto& nodes = db.nodes;
  const storage::EdgeStore& edge_store = db.edge_store;
  auto hit_of = [&](NodeId id, const NodeData& d, bool read) {
    return Hit{d.slug, read ? db.payload_store.get(d.payload_offset, d.payload_len) : std::nullopt, id};
  };
  auto start_node = nodes.find(start);
  if (start_node == nodes.end()) return std::nullopt;
  if (start == target) {
    BfsPath path;
    path.nodes.push_back(hit_of(start, start_node->second, true));
    return path;
  }

  const AdjMap& fwd = edge_store.fwd();
  const AdjMap& rev = edge_store.rev();

  // The buffers of the previous search on this thread, kept with their
  // capacity.
  static thread_local Scratch scratch;
  SeenMap& seen = scratch.seen;
  seen.begin();
  struct Trim {
    SeenMap& seen;
    ~Trim() { seen.trim(); }
  } trim{seen};

  // 1. Level expansion from both ends.
  seen[start].ahead_index = 0;
  seen[target].to_target = 0;
  Side& ahead = scratch.ahead;
  Side& behind = scratch.behind;
  ahead.start(start);
  behind.start(target);
  std::vector<int32_t>& meet = scratch.meet;
  meet.clear();
  for (;;) {
    if (ahead.frontier() == 0 || behind.frontier() == 0) return std::nullopt;
    const bool from_start = ahead.frontier() <= behind.frontier();
    if (from_start ? expand<true>(ahead, fwd, seen, meet) : expand<false>(behind, rev, seen, meet)) break;
  }
  const int32_t a = static_cast<int32_t>(ahead.depth());
  const int32_t dist = a + static_cast<int32_t>(behind.depth());
  std::sort(meet.begin(), meet.end());

  // 2. The forward search past level a over the nodes of shortest paths.
  absl::flat_hash_map<NodeId, Discovery> found;
  int32_t end_index = -1;  // where the path leaves the start's side
  if (dist == a) {
    end_index = seen.find(target)->ahead_index;  // the sides met at the target
  } else {
    found.reserve(64);
    std::vector<LevelNode>& level = scratch.level;
    std::vector<LevelNode>& next = scratch.next;
    level.clear();
    for (int32_t i : meet) level.push_back(LevelNode{ahead.nodes[static_cast<size_t>(i)].id, nullptr});
    bool reached = false;
    for (int32_t k = a + 1; k <= dist && !reached; ++k) {
      look_up_lists(level, fwd);
      next.clear();
      for (size_t w = 0; w < level.size() && !reached; ++w) {
        const AdjList* list = level[w].list;
        if (!list) continue;
        const int32_t parent_index = k == a + 1 ? meet[w] : -1;
        for (const AdjEntry& e : *list) {
          const Seen* s = seen.find(e.neighbour);
          if (s == nullptr || s->to_target != dist - k) continue;
          if (!found.emplace(e.neighbour, Discovery{level[w].id, parent_index, &e}).second) continue;
          if (e.neighbour == target) {
            reached = true;
            break;
          }
          next.push_back({e.neighbour, nullptr});
        }
      }
      level.swap(next);
    }
    if (!reached) return std::nullopt;  // not expected: the sides met
  }

  // The path read back: through the second step's discoveries to level a,
  // then through the start's side.
  std::vector<NodeId> ids{target};
  std::vector<const AdjEntry*> edges;
  edges.reserve(static_cast<size_t>(dist));
  for (NodeId id = target; end_index < 0;) {
    const Discovery& d = found.at(id);
    edges.push_back(d.edge);
    id = d.parent;
    ids.push_back(id);
    end_index = d.parent_index;
  }
  for (size_t i = static_cast<size_t>(end_index); i != 0;) {
    const Side::Reached& r = ahead.reached[i];
    edges.push_back(r.edge);
    i = r.parent;
    ids.push_back(ahead.nodes[i].id);
  }
  std::reverse(ids.begin(), ids.end());
  std::reverse(edges.begin(), edges.end());

  // Each node of the path is looked up once (an id without a node has no
  // key and is left out of the node list).
  std::vector<const NodeData*> data(ids.size(), nullptr);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto it = nodes.find(ids[i]); it != nodes.end()) data[i] = &it->second;
  }
  auto slug_of = [&](size_t i) -> std::optional<std::string> {
    if (data[i] == nullptr) return std::nullopt;
    return data[i]->slug;
  };
  const auto& type_names = edge_store.type_names();
  BfsPath path;
  path.length = ids.size() - 1;
  path.nodes.reserve(ids.size());
  path.edges.reserve(path.length);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (data[i] == nullptr) continue;
    const bool read = payloads == PathPayloads::kAll || ids[i] == start || ids[i] == target;
    path.nodes.push_back(hit_of(ids[i], *data[i], read));
  }
  for (size_t i = 1; i < ids.size(); ++i) {
    const AdjEntry& e = *edges[i - 1];
    EdgeHit edge;
    edge.from_slug = slug_of(i - 1);
    edge.to_slug = slug_of(i);
    if (auto t = type_names.find(e.type_id); t != type_names.end()) edge.edge_type = t->second;
    edge.meta = edge_store.edge_meta(e);
    path.edges.push_back(std::move(edge));
  }
  return path;
}

}  // namespace velkora::core
