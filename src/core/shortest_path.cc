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
//
// Both steps walk either the flat copy of the lists (dense node indexes,
// visited marks in an array) when it is current, or the store's lists
// (hashed lookups); see PathGraphCache for when the copy is (re)built.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/core_db.h"
#include "core/path_graph.h"
#include "core/shortest_path.h"
#include "util/interrupt.h"
#include "util/release_later.h"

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

// What the searches over the store's lists know of nodes, by id: open
// addressing with linear probing, where a slot belongs to the current
// search when it carries the search's stamp. A new search bumps the stamp,
// so the table is neither cleared nor rehashed between searches; it grows
// only past half full.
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

  // The operations of the search (see SeenMarks).
  bool mark_ahead(NodeId id, int32_t index) {
    Seen& s = (*this)[id];
    if (s.ahead_index >= 0) return false;
    s.ahead_index = index;
    return true;
  }
  bool mark_behind(NodeId id, int32_t to_target) {
    Seen& s = (*this)[id];
    if (s.to_target >= 0) return false;
    s.to_target = to_target;
    return true;
  }
  int32_t ahead_index(NodeId id) {
    const Seen* s = find(id);
    return s ? s->ahead_index : -1;
  }
  int32_t to_target(NodeId id) {
    const Seen* s = find(id);
    return s ? s->to_target : -1;
  }
  template <typename Nodes>
  void end(const Nodes&, const Nodes&) {
    trim();
  }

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

// What the searches over the flat copy know of nodes, by index: one bit
// per node and side, in arrays small enough to stay in the cache, and the
// place or distance of the nodes whose bit is set. A search clears the bits
// it set when it ends (all of them when it is left by an exception).
class SeenMarks {
 public:
  // Starts a search over `n` nodes: every node unseen.
  void begin(uint32_t n) {
    const size_t words = (size_t{n} + 63) / 64;
    if (ahead_bits_.size() < words) {
      ahead_bits_.resize(words, 0);
      behind_bits_.resize(words, 0);
    }
    if (ahead_index_.size() < n) {
      ahead_index_.resize(n);
      to_target_.resize(n);
    }
  }

  // Marks the node seen from the start at `index` of the start's side;
  // false when it was.
  bool mark_ahead(uint32_t node, int32_t index) {
    if (!set(ahead_bits_, node)) return false;
    ahead_index_[node] = index;
    return true;
  }
  // Marks the node seen from the target at distance `to_target`; false when
  // it was.
  bool mark_behind(uint32_t node, int32_t to_target) {
    if (!set(behind_bits_, node)) return false;
    to_target_[node] = to_target;
    return true;
  }
  // -1 when not seen from that side.
  int32_t ahead_index(uint32_t node) const { return test(ahead_bits_, node) ? ahead_index_[node] : -1; }
  int32_t to_target(uint32_t node) const { return test(behind_bits_, node) ? to_target_[node] : -1; }

  // Ends the search whose sides hold `ahead` and `behind`.
  template <typename Nodes>
  void end(const Nodes& ahead, const Nodes& behind) {
    if (std::uncaught_exceptions() > 0) {
      std::fill(ahead_bits_.begin(), ahead_bits_.end(), 0);
      std::fill(behind_bits_.begin(), behind_bits_.end(), 0);
    } else {
      for (const auto& n : ahead) ahead_bits_[n.id / 64] = 0;
      for (const auto& n : behind) behind_bits_[n.id / 64] = 0;
    }
    if (ahead_index_.size() > kKeepNodes) *this = SeenMarks();
  }

 private:
  static constexpr size_t kKeepNodes = size_t{1} << 24;

  static bool set(std::vector<uint64_t>& bits, uint32_t node) {
    uint64_t& word = bits[node / 64];
    const uint64_t bit = uint64_t{1} << (node % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  static bool test(const std::vector<uint64_t>& bits, uint32_t node) {
    return (bits[node / 64] >> (node % 64)) & 1;
  }

  std::vector<uint64_t> ahead_bits_;
  std::vector<uint64_t> behind_bits_;
  std::vector<int32_t> ahead_index_;
  std::vector<int32_t> to_target_;
};

// The store's lists as the search walks them: nodes are ids, an edge is
// its entry, each list is looked up by hashing. Counts the work done.
struct ListWalk {
  using Node = NodeId;
  using Edge = const AdjEntry*;
  using SeenSet = SeenMap;
  struct Range {
    const AdjEntry* begin = nullptr;
    const AdjEntry* end = nullptr;
  };

  const AdjMap& fwd;
  const AdjMap& rev;
  const NodeMap& nodes;
  uint64_t work = 0;

  template <bool kOut>
  [[gnu::always_inline]] void prefetch(Node id) const {
    (kOut ? fwd : rev).prefetch(id);
  }
  template <bool kOut>
  Range range(Node id) const {
    const AdjMap& map = kOut ? fwd : rev;
    auto it = map.find(id);
    if (it == map.end()) return {};
    return {it->second.data(), it->second.data() + it->second.size()};
  }
  static size_t size(Range r) { return static_cast<size_t>(r.end - r.begin); }
  template <bool kOut>
  static const void* first(Range r) {
    return r.begin;
  }
  // Calls fn(neighbour, edge) for each entry of `r` whose neighbour is a
  // stored node.
  template <bool kOut, typename Fn>
  void scan(Range r, Fn&& fn) const {
    for (const AdjEntry* e = r.begin; e != r.end; ++e) {
      if (nodes.contains(e->neighbour)) fn(e->neighbour, e);
    }
  }
  void note(size_t lists, size_t entries) { work += lists + entries; }

  NodeId id(Node node) const { return node; }
  const AdjEntry* entry(Node, Edge edge) const { return edge; }
};

// The flat copy as the search walks it: nodes are indexes, an edge is its
// position in the outgoing entries.
struct FlatWalk {
  using Node = uint32_t;
  using Edge = uint32_t;
  using SeenSet = SeenMarks;
  struct Range {
    uint32_t begin = 0;
    uint32_t end = 0;
  };

  const FlatAdjacency& g;
  const storage::EdgeStore& store;

  template <bool kOut>
  [[gnu::always_inline]] void prefetch(Node node) const {
    if constexpr (kOut) {
      g.prefetch_out(node);
    } else {
      g.prefetch_in(node);
    }
  }
  template <bool kOut>
  Range range(Node node) const {
    if constexpr (kOut) {
      return {g.out_begin(node), g.out_end(node)};
    } else {
      return {g.in_begin(node), g.in_end(node)};
    }
  }
  static size_t size(Range r) { return r.end - r.begin; }
  template <bool kOut>
  const void* first(Range r) const {
    return (kOut ? g.out() : g.in()) + r.begin;
  }
  template <bool kOut, typename Fn>
  void scan(Range r, Fn&& fn) const {
    const uint32_t* entries = kOut ? g.out() : g.in();
    for (uint32_t k = r.begin; k != r.end; ++k) {
      if (g.is_node(entries[k])) fn(entries[k], k);
    }
  }
  void note(size_t, size_t) {}

  NodeId id(Node node) const { return g.id(node); }
  const AdjEntry* entry(Node from, Edge edge) const { return &g.entry(store, from, edge); }
};

// A node of one level and its list in the direction of the expansion.
template <typename W>
struct LevelNode {
  typename W::Node id;
  typename W::Range list;
};

// Sets the lists of `level` and returns their total length. The lookups
// and the lists miss the cache: all lists of a level are looked up before
// any is read, each lookup fetched a few nodes ahead and each list as soon
// as it is found.
template <bool kOut, typename W>
size_t look_up_lists(W& walk, std::span<LevelNode<W>> level) {
  constexpr size_t kAhead = 8;
  size_t entries = 0;
  for (size_t i = 0; i < level.size(); ++i) {
    if (i + kAhead < level.size()) walk.template prefetch<kOut>(level[i + kAhead].id);
    const typename W::Range list = walk.template range<kOut>(level[i].id);
    level[i].list = list;
    if (W::size(list) != 0) {
      __builtin_prefetch(walk.template first<kOut>(list));
      entries += W::size(list);
    }
  }
  walk.note(level.size(), entries);
  return entries;
}

// One side of the level expansion: its levels back to back and where each
// level begins. A node's list is looked up when its level is expanded. The
// start's side also keeps, per node, how the forward search reached it.
template <typename W>
struct Side {
  // The node at `parent` in `nodes` and the edge from it; none for the start.
  struct Reached {
    uint32_t parent;
    typename W::Edge edge;
  };

  std::vector<LevelNode<W>> nodes;
  std::vector<size_t> level_begin;
  std::vector<Reached> reached;  // the start's side only

  size_t depth() const { return level_begin.size() - 1; }
  size_t frontier() const { return nodes.size() - level_begin.back(); }

  void start(typename W::Node id) {
    nodes.clear();
    level_begin.clear();
    reached.clear();
    nodes.push_back({id, {}});
    level_begin.push_back(0);
    reached.push_back({0, {}});
  }
};

// Expands the last level of `side`. The nodes of the new level that the
// other side has seen go to `meet` (as their index in the start's side),
// once each. Returns whether the sides met.
template <bool kFromStart, typename W>
bool expand(W& walk, Side<W>& side, typename W::SeenSet& seen, std::vector<int32_t>& meet) {
  const size_t begin = side.level_begin.back();
  const size_t end = side.nodes.size();
  const int32_t next = static_cast<int32_t>(side.depth()) + 1;
  side.level_begin.push_back(end);
  const size_t entries =
      look_up_lists<kFromStart>(walk, std::span<LevelNode<W>>(side.nodes.data() + begin, end - begin));
  // Room for every neighbour, so that adding one is a plain store.
  side.nodes.resize(end + entries);
  if constexpr (kFromStart) side.reached.resize(end + entries);
  size_t out = end;
  for (size_t i = begin; i < end; ++i) {
    if (interrupt::poll(8)) break;  // the search polls again before the next level
    walk.template scan<kFromStart>(side.nodes[i].list, [&](typename W::Node neighbour, typename W::Edge e) {
      if constexpr (kFromStart) {
        if (!seen.mark_ahead(neighbour, static_cast<int32_t>(out))) return;
        side.reached[out] = typename Side<W>::Reached{static_cast<uint32_t>(i), e};
        if (seen.to_target(neighbour) >= 0) meet.push_back(static_cast<int32_t>(out));
      } else {
        if (!seen.mark_behind(neighbour, next)) return;
        if (const int32_t ahead_index = seen.ahead_index(neighbour); ahead_index >= 0) meet.push_back(ahead_index);
      }
      side.nodes[out++] = LevelNode<W>{neighbour, {}};
    });
  }
  side.nodes.resize(out);
  if constexpr (kFromStart) side.reached.resize(out);
  return !meet.empty();
}

// How the second step reached a node: its parent, the parent's index in the
// start's side when the parent is one of its nodes (else -1), and the edge.
template <typename W>
struct Discovery {
  typename W::Node parent;
  int32_t parent_index;
  typename W::Edge edge;
};

// The buffers of the previous search on this thread, kept with their
// capacity.
template <typename W>
struct Scratch {
  typename W::SeenSet seen;
  Side<W> ahead;
  Side<W> behind;
  std::vector<int32_t> meet;
  std::vector<LevelNode<W>> level;
  std::vector<LevelNode<W>> next;
  absl::flat_hash_map<typename W::Node, Discovery<W>> found;
};

template <typename W>
Scratch<W>& scratch_for() {
  static thread_local Scratch<W> scratch;
  return scratch;
}

// The path's node ids and the entries of its edges.
struct Route {
  std::vector<NodeId> ids;
  std::vector<const AdjEntry*> edges;
};

// The search from `start` to `target` (distinct), over `seen` made ready
// for it.
template <typename W>
std::optional<Route> search(W& walk, typename W::Node start, typename W::Node target) {
  using Node = typename W::Node;
  Scratch<W>& scratch = scratch_for<W>();
  typename W::SeenSet& seen = scratch.seen;
  Side<W>& ahead = scratch.ahead;
  Side<W>& behind = scratch.behind;
  ahead.start(start);
  behind.start(target);
  struct End {
    Scratch<W>& scratch;
    ~End() { scratch.seen.end(scratch.ahead.nodes, scratch.behind.nodes); }
  } end{scratch};

  // 1. Level expansion from both ends.
  seen.mark_ahead(start, 0);
  seen.mark_behind(target, 0);
  std::vector<int32_t>& meet = scratch.meet;
  meet.clear();
  for (;;) {
    if (ahead.frontier() == 0 || behind.frontier() == 0) return std::nullopt;
    if (interrupt::poll(static_cast<int64_t>(ahead.frontier() + behind.frontier()))) return std::nullopt;
    const bool from_start = ahead.frontier() <= behind.frontier();
    if (from_start ? expand<true>(walk, ahead, seen, meet) : expand<false>(walk, behind, seen, meet)) break;
  }
  const int32_t a = static_cast<int32_t>(ahead.depth());
  const int32_t dist = a + static_cast<int32_t>(behind.depth());
  std::sort(meet.begin(), meet.end());

  // 2. The forward search past level a over the nodes of shortest paths.
  auto& found = scratch.found;
  found.clear();
  int32_t end_index = -1;  // where the path leaves the start's side
  if (dist == a) {
    end_index = seen.ahead_index(target);  // the sides met at the target
  } else {
    std::vector<LevelNode<W>>& level = scratch.level;
    std::vector<LevelNode<W>>& next = scratch.next;
    level.clear();
    for (int32_t i : meet) level.push_back(LevelNode<W>{ahead.nodes[static_cast<size_t>(i)].id, {}});
    bool reached = false;
    for (int32_t k = a + 1; k <= dist && !reached; ++k) {
      if (interrupt::poll(static_cast<int64_t>(level.size()) + 1)) return std::nullopt;
      look_up_lists<true>(walk, std::span<LevelNode<W>>(level));
      next.clear();
      for (size_t w = 0; w < level.size() && !reached; ++w) {
        const int32_t parent_index = k == a + 1 ? meet[w] : -1;
        const Node parent = level[w].id;
        // Entries past the one that reaches the target are skipped.
        walk.template scan<true>(level[w].list, [&](Node neighbour, typename W::Edge e) {
          if (reached) return;
          if (seen.to_target(neighbour) != dist - k) return;
          if (!found.emplace(neighbour, Discovery<W>{parent, parent_index, e}).second) return;
          if (neighbour == target) {
            reached = true;
            return;
          }
          next.push_back({neighbour, {}});
        });
      }
      level.swap(next);
    }
    if (!reached) return std::nullopt;  // not expected: the sides met
  }

  // The path read back: through the second step's discoveries to level a,
  // then through the start's side.
  Route route;
  route.ids.reserve(static_cast<size_t>(dist) + 1);
  route.edges.reserve(static_cast<size_t>(dist));
  route.ids.push_back(walk.id(target));
  for (Node node = target; end_index < 0;) {
    if (interrupt::poll(4)) return std::nullopt;
    const Discovery<W>& d = found.at(node);
    route.edges.push_back(walk.entry(d.parent, d.edge));
    node = d.parent;
    route.ids.push_back(walk.id(node));
    end_index = d.parent_index;
  }
  for (size_t i = static_cast<size_t>(end_index); i != 0;) {
    if (interrupt::poll(2)) return std::nullopt;
    const typename Side<W>::Reached& r = ahead.reached[i];
    i = r.parent;
    route.edges.push_back(walk.entry(ahead.nodes[i].id, r.edge));
    route.ids.push_back(walk.id(ahead.nodes[i].id));
  }
  std::reverse(route.ids.begin(), route.ids.end());
  std::reverse(route.edges.begin(), route.edges.end());
  return route;
}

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
  // Like a MATCH, the search enters stored nodes only.
  if (!nodes.contains(target)) return std::nullopt;

  // Over the flat copy when it is current (or due), else over the lists.
  std::optional<Route> found;
  auto is_node = [&nodes](uint64_t id) { return nodes.contains(id); };
  if (std::shared_ptr<const FlatAdjacency> flat = db.path_graph.acquire(edge_store, is_node)) {
    const std::optional<uint32_t> from = flat->index_of(start);
    const std::optional<uint32_t> to = flat->index_of(target);
    if (!from || !to) return std::nullopt;  // no edge leaves the start or enters the target
    FlatWalk walk{*flat, edge_store};
    scratch_for<FlatWalk>().seen.begin(flat->node_count());
    found = search(walk, *from, *to);
  } else {
    ListWalk walk{edge_store.fwd(), edge_store.rev(), nodes};
    scratch_for<ListWalk>().seen.begin();
    found = search(walk, start, target);
    db.path_graph.note_list_search(edge_store.version(), walk.work);
  }
  if (!found) return std::nullopt;
  const std::vector<NodeId>& ids = found->ids;
  const std::vector<const AdjEntry*>& edges = found->edges;

  // Each node of the path is looked up once (an id without a node has no
  // key and is left out of the node list).
  std::vector<const NodeData*> data(ids.size(), nullptr);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (interrupt::poll(4)) return std::nullopt;
    if (auto it = nodes.find(ids[i]); it != nodes.end()) data[i] = &it->second;
  }
  auto slug_of = [&](size_t i) -> std::optional<std::string> {
    if (data[i] == nullptr) return std::nullopt;
    return data[i]->slug;
  };
  const auto& type_names = edge_store.type_names();
  BfsPath path;
  // A stopped call leaves the path built so far to the release worker.
  auto given_up = [&path] {
    interrupt::release_later(std::move(path));
    return std::nullopt;
  };
  path.length = ids.size() - 1;
  path.nodes.reserve(ids.size());
  path.edges.reserve(path.length);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (interrupt::poll(8)) return given_up();
    if (data[i] == nullptr) continue;
    const bool read = payloads == PathPayloads::kAll || ids[i] == start || ids[i] == target;
    path.nodes.push_back(hit_of(ids[i], *data[i], read));
  }
  for (size_t i = 1; i < ids.size(); ++i) {
    if (interrupt::poll(16)) return given_up();
    const AdjEntry& e = *edges[i - 1];
    EdgeHit edge;
    edge.from_slug = slug_of(i - 1);
    edge.to_slug = slug_of(i);
    if (auto t = type_names.find(e.type_id); t != type_names.end()) edge.edge_type = t->second;
    edge.meta = db.edge_value(e);
    path.edges.push_back(std::move(edge));
  }
  return path;
}

}  // namespace velkora::core
