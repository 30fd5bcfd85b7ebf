#include "graph/whole_graph_count.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/core_db.h"
#include "graph/node_conditions.h"
#include "util/interrupt.h"

namespace velkora::query {
namespace {

using storage::AdjEntry;
using storage::AdjList;
using storage::AdjMap;
using Ways = absl::flat_hash_map<uint64_t, PathCount>;

// Counts for one pattern. Lists name a node only through the opposite list
// it owns, so when every owner of a list is a node, every neighbour is one
// too and neighbours need no look-up (`check_nodes` false).
class Counter {
 public:
  Counter(const core::CoreDB& db, std::span<const HopSpec> hops, const HopTests* tests, bool check_nodes)
      : db_(db), hops_(hops), tests_(tests), check_nodes_(check_nodes) {}

  // The ways to finish hops h.. from each node before hop h (nodes without
  // any are left out), given the ways on from the node hop h ends on
  // (`after`; null: 1, hop h being the last).
  Ways ways_from(size_t h, const Ways* after) {
    const HopSpec& hop = hops_[h];
    if (hop.max_hops == 1) return step(h, after, true);
    Ways total;
    if (hop.max_hops == 0) return total;
    // Walks of d edges that end the hop, grown one edge at their front.
    Ways level = step(h, after, true);
    for (uint32_t d = 1; !level.empty(); ++d) {
      if (d >= hop.min_hops) {
        for (const auto& [node, n] : level) {
          if (interrupt::poll()) break;
          PathCount& slot = total[node];
          slot = add_paths(slot, n);
        }
      }
      if (d == hop.max_hops || interrupt::stopped()) break;
      level = step(h, &level, false);
    }
    return total;
  }

  // The paths from every node: the sum of `first` (ways_from(0)) over the
  // nodes.
  PathCount sum_over_nodes(const Ways& first) const {
    PathCount total = 0;
    for (const auto& [node, n] : first) {
      if (interrupt::poll()) break;
      if (db_.node_data(node) != nullptr) total = add_paths(total, n);
    }
    return total;
  }

  // The paths from every node when the first hop follows one edge: per node
  // u, the first hop's edges into u times the ways on from u (`after`, or
  // when null the second and last hop's edges from u, or 1 when there is
  // no second hop). False in `*owners_are_nodes` when some list belongs to
  // no node.
  PathCount through_first_ends(const Ways* after, bool* owners_are_nodes) const {
    const AdjMap& fwd = db_.edge_store.fwd();
    const AdjMap& rev = db_.edge_store.rev();
    // The lists lie all over the heap: each node's map slots are fetched
    // kSlotsAhead nodes ahead and its lists kListsAhead nodes ahead, their
    // iterators kept in a ring until the node's turn.
    constexpr size_t kSlotsAhead = 16;
    constexpr size_t kListsAhead = 8;
    const core::NodeMap::Entry* nodes = db_.nodes.begin();
    const size_t n = db_.nodes.size();
    struct Lists {
      AdjMap::const_iterator f;
      AdjMap::const_iterator r;
    };
    Lists ring[kListsAhead];
    // The first lines of a list; the rest follow in order.
    auto prefetch_list = [](const AdjList& list) {
      const char* at = reinterpret_cast<const char*>(list.data());
      const size_t bytes = std::min<size_t>(list.size() * sizeof(AdjEntry), 256);
      for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(at + b);
    };
    // Without node checks or tests the lists' counts per type answer, and
    // the entries are not read.
    const bool reads_entries = check_nodes_ || tests_ != nullptr;
    auto fetch = [&](size_t i) {
      Lists& l = ring[i % kListsAhead];
      l.f = fwd.find(nodes[i].first);
      l.r = rev.find(nodes[i].first);
      if (!reads_entries) return;
      if (l.f != fwd.end()) prefetch_list(l.f->second);
      if (l.r != rev.end()) prefetch_list(l.r->second);
    };
    for (size_t i = 0; i < std::min(n, kListsAhead); ++i) fetch(i);
    size_t fwd_owners = 0;
    size_t rev_owners = 0;
    PathCount total = 0;
    for (size_t i = 0; i < n; ++i) {
      if (interrupt::poll(8)) break;
      if (i + kSlotsAhead < n) {
        fwd.prefetch(nodes[i + kSlotsAhead].first);
        rev.prefetch(nodes[i + kSlotsAhead].first);
      }
      const Lists l = ring[i % kListsAhead];
      if (i + kListsAhead < n) fetch(i + kListsAhead);
      const bool has_f = l.f != fwd.end();
      const bool has_r = l.r != rev.end();
      fwd_owners += has_f ? 1 : 0;
      rev_owners += has_r ? 1 : 0;
      total = add_paths(total, at_first_end(nodes[i].first, has_f ? &l.f->second : nullptr,
                                            has_r ? &l.r->second : nullptr, after));
    }
    *owners_are_nodes = fwd_owners == fwd.size() && rev_owners == rev.size();
    return total;
  }

 private:
  // The paths whose first hop ends on `u`, whose outgoing and incoming
  // lists are `out` and `in` (null: none).
  PathCount at_first_end(uint64_t u, const AdjList* out, const AdjList* in, const Ways* after) const {
    const AdjList* into = hops_[0].reverse ? out : in;
    if (into == nullptr) return 0;
    PathCount on = 1;
    if (after != nullptr) {
      const auto it = after->find(u);
      if (it == after->end()) return 0;
      on = it->second;
    } else if (hops_.size() == 2) {
      const AdjList* from = hops_[1].reverse ? in : out;
      if (from == nullptr) return 0;
      on = matching(1, *from, nullptr, true);
    }
    if (on == 0 || !end_ok(0, u, true)) return 0;
    return mul_paths(matching(0, *into, nullptr, false), on);
  }

  // Whether a walk may reach `node` at hop h: a node, passing the hop's
  // tests when `tested` (the walk ends the hop there).
  bool end_ok(size_t h, uint64_t node, bool tested) const {
    if (check_nodes_ && db_.node_data(node) == nullptr) return false;
    return !tested || tests_ == nullptr || tests_->holds(h, node);
  }

  // Over the entries of `list` of hop h's type whose neighbour may be
  // reached: the sum of `after` there (1 each when null).
  PathCount matching(size_t h, const AdjList& list, const Ways* after, bool tested) const {
    const uint64_t type = hops_[h].edge_type;
    // Every entry of the type counts 1: the list's count of the type, the
    // entries not read.
    if (after == nullptr && !check_nodes_ && (!tested || tests_ == nullptr)) return list.degree(type);
    PathCount sum = 0;
    for (const AdjEntry& e : list) {
      if ((type != 0 && e.type_id != type) || !end_ok(h, e.neighbour, tested)) continue;
      if (after == nullptr) {
        ++sum;
        continue;
      }
      if (const auto it = after->find(e.neighbour); it != after->end()) sum = add_paths(sum, it->second);
    }
    return sum;
  }

  // One edge of hop h at the front of the walks `after` counts (null: the
  // walks of no edge), per node that has edges in the hop's direction.
  Ways step(size_t h, const Ways* after, bool tested) const {
    const AdjMap& lists = hops_[h].reverse ? db_.edge_store.rev() : db_.edge_store.fwd();
    Ways out;
    for (const auto& [node, list] : lists) {
      if (interrupt::poll(static_cast<int64_t>(list.size()) + 1)) break;
      const PathCount n = matching(h, list, after, tested);
      if (n != 0) out.emplace(node, n);
    }
    return out;
  }

  const core::CoreDB& db_;
  std::span<const HopSpec> hops_;
  const HopTests* tests_;
  bool check_nodes_;
};

// Whether every owner of an adjacency list is a node.
bool owners_are_nodes(const core::CoreDB& db) {
  for (const AdjMap* lists : {&db.edge_store.fwd(), &db.edge_store.rev()}) {
    for (const auto& [id, list] : *lists) {
      if (interrupt::poll() || db.node_data(id) == nullptr) return false;
    }
  }
  return true;
}

PathCount count_with(const core::CoreDB& db, std::span<const HopSpec> hops, const HopTests* tests, bool check_nodes,
                     bool* owners_ok) {
  Counter counter(db, hops, tests, check_nodes);
  // Two one-edge hops need no count per node: in-degree times out-degree.
  const bool two_edges = hops.size() == 2 && hops[0].max_hops == 1 && hops[1].max_hops == 1;
  std::optional<Ways> after;
  for (size_t h = hops.size() - 1; h >= 1 && !two_edges; --h) after = counter.ways_from(h, after ? &*after : nullptr);
  if (hops[0].max_hops == 1) return counter.through_first_ends(after ? &*after : nullptr, owners_ok);
  *owners_ok = true;
  return counter.sum_over_nodes(counter.ways_from(0, after ? &*after : nullptr));
}

}  // namespace

PathCount count_from_every_node(const core::CoreDB& db, std::span<const HopSpec> hops, const HopTests* tests) {
  if (hops.empty()) return 0;
  if (tests != nullptr) {
    const std::vector<uint64_t> all = db.all_hashes();
    for (size_t h = 0; h < hops.size(); ++h) {
      if (tests->tests(h)) tests->decide(h, all);
    }
  }
  // Without lists owned by ids that are no nodes, no neighbour is looked up.
  const bool one_edge_first = hops[0].max_hops == 1;
  bool owners_ok = one_edge_first || owners_are_nodes(db);
  PathCount total = count_with(db, hops, tests, !owners_ok, &owners_ok);
  if (!owners_ok) total = count_with(db, hops, tests, true, &owners_ok);
  return total;
}

}  // namespace velkora::query
