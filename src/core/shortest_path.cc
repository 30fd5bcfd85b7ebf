// Unweighted shortest directed path.
//
// The path returned is the one a forward breadth-first search finds (queue
// in discovery order, each node keeping the first edge that reached it), but
// the search runs in three steps so that it touches few nodes:
//  1. whole levels are expanded from the start (outgoing lists) and from the
//     target (incoming lists), the side with the smaller last level first,
//     until a level reaches a node the other side has seen; then the
//     distance d is known;
//  2. the nodes that lie on some shortest path are marked: those of the
//     start's side by walking its levels back from the meeting nodes, those
//     of the target's side are the ones whose distance to the target is d
//     minus their distance from the start;
//  3. the forward search runs again, entering only marked nodes.
// Every predecessor one level closer to the start of a node on a shortest
// path lies on a shortest path itself, so step 3 sees the marked nodes of
// each level in the forward search's order and keeps the same first edges.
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

// What the level expansion knows of a node: its distance from the start and
// to the target (-1: not seen from that side), and whether a shortest path
// of the start's side passes through it.
struct Seen {
  int32_t from_start = -1;
  int32_t to_target = -1;
  bool on_path = false;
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
// level begins. A node's list is looked up when its level is expanded.
struct Side {
  std::vector<LevelNode> nodes;
  std::vector<size_t> level_begin;

  size_t depth() const { return level_begin.size() - 1; }
  size_t frontier() const { return nodes.size() - level_begin.back(); }
  std::span<const LevelNode> level(size_t k) const {
    const size_t end = k + 1 < level_begin.size() ? level_begin[k + 1] : nodes.size();
    return {nodes.data() + level_begin[k], end - level_begin[k]};
  }

  void start(NodeId id) {
    nodes.clear();
    level_begin.clear();
    nodes.push_back({id, nullptr});
    level_begin.push_back(0);
  }
};

// Expands the last level of `side` over `map` and marks what of it lies on
// a shortest path once the sides meet (the level then ends the expansion):
// from the start, the nodes of the new level the target's side has seen and
// the expanded nodes with an edge to one, which go to `meet`; from the
// target, the nodes of the new level the start's side has seen, to `meet`.
// Returns whether the sides met.
template <bool kFromStart>
bool expand(Side& side, const AdjMap& map, SeenMap& seen, std::vector<NodeId>& meet, size_t& new_marks) {
  const size_t begin = side.level_begin.back();
  const size_t end = side.nodes.size();
  const int32_t next = static_cast<int32_t>(side.depth()) + 1;
  side.level_begin.push_back(end);
  const size_t entries = look_up_lists(std::span<LevelNode>(side.nodes.data() + begin, end - begin), map);
  // Room for every neighbour, so that adding one is a plain store.
  side.nodes.resize(end + entries);
  LevelNode* out = side.nodes.data() + end;
  for (size_t i = begin; i < end; ++i) {
    const AdjList* list = side.nodes[i].list;
    if (!list) continue;
    bool hit = false;
    for (const AdjEntry& e : *list) {
      Seen& s = seen[e.neighbour];
      int32_t& mine = kFromStart ? s.from_start : s.to_target;
      if (mine < 0) {
        mine = next;
        *out++ = LevelNode{e.neighbour, nullptr};
      } else if (mine != next) {
        continue;
      }
      if ((kFromStart ? s.to_target : s.from_start) < 0) continue;
      if (kFromStart) {
        if (!s.on_path) ++new_marks;
        s.on_path = true;
        hit = true;
      } else if (!s.on_path) {
        s.on_path = true;
        meet.push_back(e.neighbour);
      }
    }
    if (kFromStart && hit) {
      seen.find(side.nodes[i].id)->on_path = true;
      meet.push_back(side.nodes[i].id);
    }
  }
  side.nodes.resize(static_cast<size_t>(out - side.nodes.data()));
  return !meet.empty();
}

struct Scratch {
  SeenMap seen;
  Side ahead;
  Side behind;
  std::vector<NodeId> marked;
  std::vector<NodeId> below;
  std::vector<const AdjList*> in_lists;
  std::vector<size_t> marks_at;  // per level of the start's side, its nodes on shortest paths
  std::vector<LevelNode> level;
  std::vector<LevelNode> next;
};

// How a node was discovered by the final forward search: its parent and the
// edge that led to it. The edge's metadata is read only for the edges of the
// path (the store does not change during the search).
struct Discovery {
  NodeId parent;
  uint64_t type_id;
  uint32_t meta_idx;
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

  // 1. Level expansion from both ends.
  // The buffers of the previous search on this thread, kept with their
  // capacity.
  static thread_local Scratch scratch;
  SeenMap& seen = scratch.seen;
  seen.begin();
  struct Trim {
    SeenMap& seen;
    ~Trim() { seen.trim(); }
  } trim{seen};
  seen[start].from_start = 0;
  seen[target].to_target = 0;
  Side& ahead = scratch.ahead;
  Side& behind = scratch.behind;
  ahead.start(start);
  behind.start(target);
  std::vector<NodeId>& marked = scratch.marked;  // on shortest paths, one level of the start's side
  marked.clear();
  bool met_ahead = false;
  size_t last_marks = 0;
  for (;;) {
    if (ahead.frontier() == 0 || behind.frontier() == 0) return std::nullopt;
    met_ahead = ahead.frontier() <= behind.frontier();
    last_marks = 0;
    if (met_ahead ? expand<true>(ahead, fwd, seen, marked, last_marks)
                  : expand<false>(behind, rev, seen, marked, last_marks)) {
      break;
    }
  }
  const int32_t a = static_cast<int32_t>(ahead.depth());
  const int32_t dist = a + static_cast<int32_t>(behind.depth());
  std::vector<size_t>& marks_at = scratch.marks_at;
  marks_at.assign(static_cast<size_t>(a) + 1, 0);
  marks_at[0] = 1;
  if (met_ahead) marks_at[static_cast<size_t>(a)] = last_marks;

  // 2. Marks the rest of the start's side level by level: the nodes with an
  // edge to a marked node one level further. Each level is walked from
  // whichever end has fewer entries: the level's outgoing lists or the
  // incoming lists of the marked nodes above it.
  std::vector<NodeId>& below = scratch.below;
  std::vector<const AdjList*>& in_lists = scratch.in_lists;
  for (int32_t k = met_ahead ? a - 2 : a - 1; k >= 0; --k) {
    marks_at[static_cast<size_t>(k) + 1] = marked.size();
    const std::span<const LevelNode> level = ahead.level(k);
    size_t out_entries = 0;
    for (const LevelNode& n : level) out_entries += n.list ? n.list->size() : 0;
    in_lists.clear();
    size_t in_entries = 0;
    for (NodeId id : marked) {
      const AdjList* l = list_of(rev, id);
      if (l) in_entries += l->size();
      in_lists.push_back(l);
    }
    below.clear();
    if (in_entries < out_entries) {
      for (const AdjList* l : in_lists) {
        if (!l) continue;
        for (const AdjEntry& e : *l) {
          Seen* it = seen.find(e.neighbour);
          if (it == nullptr || it->from_start != k || it->on_path) continue;
          it->on_path = true;
          below.push_back(e.neighbour);
        }
      }
    } else {
      for (const LevelNode& n : level) {
        if (!n.list) continue;
        for (const AdjEntry& e : *n.list) {
          const Seen* it = seen.find(e.neighbour);
          if (it == nullptr || !it->on_path || it->from_start != k + 1) continue;
          below.push_back(n.id);
          break;
        }
      }
      for (NodeId id : below) seen.find(id)->on_path = true;
    }
    marked.swap(below);
  }

  // 3. The forward search over the nodes of shortest paths, level by level.
  // Up to level a a node enters when marked, and a level is complete once
  // all its marked nodes entered; past it, a node enters when its distance
  // to the target is what is left of the path.
  absl::flat_hash_map<NodeId, Discovery> found;
  found.reserve(64);
  found.emplace(start, Discovery{start, 0, storage::kNoMeta});
  std::vector<LevelNode>& level = scratch.level;
  std::vector<LevelNode>& next = scratch.next;
  level.assign(1, LevelNode{start, list_of(fwd, start)});
  bool reached = false;
  for (int32_t k = 1; k <= dist && !reached; ++k) {
    if (k > 1) look_up_lists(level, fwd);
    next.clear();
    const size_t complete = k <= a ? marks_at[static_cast<size_t>(k)] : SIZE_MAX;
    for (const LevelNode& w : level) {
      if (!w.list) continue;
      if (next.size() == complete) break;
      for (const AdjEntry& e : *w.list) {
        const Seen* it = seen.find(e.neighbour);
        if (it == nullptr) continue;
        const Seen& s = *it;
        if (k <= a ? !s.on_path || s.from_start != k : s.to_target != dist - k) continue;
        if (!found.emplace(e.neighbour, Discovery{w.id, e.type_id, e.meta_idx}).second) continue;
        if (e.neighbour == target) {
          reached = true;
          break;
        }
        next.push_back({e.neighbour, nullptr});
        if (next.size() == complete) break;
      }
      if (reached) break;
    }
    level.swap(next);
  }
  if (!reached) return std::nullopt;  // not expected: the sides met

  std::vector<NodeId> ids{target};
  for (NodeId id = target; id != start;) {
    id = found.at(id).parent;
    ids.push_back(id);
  }
  std::reverse(ids.begin(), ids.end());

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
    const Discovery& d = found.at(ids[i]);
    EdgeHit edge;
    edge.from_slug = slug_of(i - 1);
    edge.to_slug = slug_of(i);
    if (auto t = type_names.find(d.type_id); t != type_names.end()) edge.edge_type = t->second;
    edge.meta = edge_store.edge_meta(AdjEntry{ids[i], d.type_id, d.meta_idx});
    path.edges.push_back(std::move(edge));
  }
  return path;
}

}  // namespace velkora::core
