#include "graph/graph_paths.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "core/core_db.h"
#include "graph/node_conditions.h"
#include "query/executor.h"
#include "util/interrupt.h"
#include "util/release_later.h"
#include "util/stoppable_sort.h"

namespace velkora::query {
namespace {

using storage::AdjEntry;
using storage::AdjList;

// A path under construction: the path so far, the node the next hop leaves
// from, and the length of its key sequence (counted even when keys are not
// collected).
struct Partial {
  RawPath path;
  uint64_t current = 0;
  uint32_t seq_len = 1;
};

// One walk of a variable-length hop: the frontier path it extends, the node
// reached, the edge that reached it and the entry it came from (kNoParent
// at level 0), so trails are read back through the parents.
struct LevelEntry {
  uint32_t source;
  uint64_t node;
  AdjEntry edge;
  uint32_t parent;
};
constexpr uint32_t kNoParent = std::numeric_limits<uint32_t>::max();

const AdjList& edges_of(const core::CoreDB& db, uint64_t node, bool reverse) {
  return reverse ? db.rev_edges(node) : db.fwd_edges(node);
}

constexpr uint32_t kNoNode = core::NodeMap::kNoPosition;
static_assert(kNoNode == kNoPlace);
// How far ahead in a list a walk fetches the neighbours' records.
constexpr size_t kPlacesAhead = 8;

// The neighbour's place in the node map when the hop may follow `e` to a
// node, else kNoNode.
uint32_t follow_place(const core::CoreDB& db, const HopSpec& hop, const AdjEntry& e) {
  if (hop.edge_type != 0 && e.type_id != hop.edge_type) return kNoNode;
  return db.neighbour_place(e);
}

// The neighbour's record when the hop may follow `e`, else null.
const core::NodeData* follow(const core::CoreDB& db, const HopSpec& hop, const AdjEntry& e) {
  const uint32_t place = follow_place(db, hop, e);
  return place == kNoNode ? nullptr : &db.nodes.data_at(place);
}

const std::string& key_of(const core::CoreDB& db, uint64_t id) { return db.node_data(id)->slug; }

thread_local StatementWalks* statement_walks = nullptr;
thread_local WalkAdvice* walk_advice = nullptr;

// The depth at which a hop's walks first end it: a limit is tested there.
uint32_t first_result_depth(const HopSpec& hop) { return std::max<uint32_t>(hop.min_hops, 1); }

// Whether a walk that ends hop `h` on `node` is kept.
bool kept(const HopTests* tests, size_t h, uint64_t node) { return tests == nullptr || tests->holds(h, node); }

// Settles, in one pass over their records, the nodes `ids` for hop `h`.
void decide_all(const HopTests* tests, size_t h, std::vector<uint64_t> ids) {
  if (tests != nullptr && tests->tests(h)) tests->decide(h, ids);
}

// The same for the keys of a map from node to count.
template <class Map>
void decide_keys(const HopTests* tests, size_t h, const Map& counts) {
  if (tests == nullptr || !tests->tests(h)) return;
  std::vector<uint64_t> ids;
  ids.reserve(counts.size());
  for (const auto& entry : counts) ids.push_back(entry.first);
  tests->decide(h, ids);
}

// Settles, in one pass over their records, the destinations of hop `h`
// that the walks from `nodes` reach.
template <class Nodes>
void decide_reached(const core::CoreDB& db, const Nodes& nodes, const HopSpec& hop, size_t h, const HopTests* tests) {
  if (tests == nullptr || !tests->tests(h)) return;
  std::vector<uint64_t> reached;
  for (const auto& entry : nodes) {
    for (const AdjEntry& e : edges_of(db, entry.first, hop.reverse)) {
      if (interrupt::poll()) return;
      if (follow(db, hop, e) != nullptr) reached.push_back(e.neighbour);
    }
  }
  tests->decide(h, reached);
}

// How a budget meets the statement's bound: an expansion's work takes from
// it; the count made before an expansion only checks against what is left,
// since the expansion then charges the same walks.
enum class Statement { kCharge, kPeek };

class WorkBudget {
 public:
  explicit WorkBudget(size_t max, Statement mode = Statement::kCharge)
      : left_(max), max_(max), shared_(statement_walks) {
    if (shared_ != nullptr && mode == Statement::kPeek) {
      left_ = std::min(left_, shared_->left);
      shared_ = nullptr;
    }
  }
  // `cap_helps`: a limit would have ended the expansion before these walks
  // (they end the pattern, past the first depth that does).
  sql::SqlStatus charge(size_t n, bool cap_helps) {
    if (n <= left_ && (shared_ == nullptr || n <= shared_->left)) {
      left_ -= n;
      if (shared_ != nullptr) shared_->left -= n;
      return {};
    }
    return walk_bound_error(max_, cap_helps);
  }

 private:
  size_t left_;
  size_t max_;
  StatementWalks* shared_;
};

// A one-edge hop (max 1; the min is not consulted).
sql::SqlResult<std::vector<Partial>> expand_one(const core::CoreDB& db, std::vector<Partial>& frontier,
                                                const HopSpec& hop, size_t h, bool last, std::optional<size_t> cap,
                                                const ExpandOptions& opts, WorkBudget& budget) {
  std::vector<Partial> next;
  const interrupt::ReleaseIfStopped release_next(next);
  for (Partial& p : frontier) {
    for (const AdjEntry& e : edges_of(db, p.current, hop.reverse)) {
      if (cap && next.size() >= *cap) return next;
      const core::NodeData* nd = follow(db, hop, e);
      if (nd == nullptr || !kept(opts.tests, h, e.neighbour)) continue;
      if (interrupt::poll(4)) return sql::SqlError::interrupted();
      VK_RETURN_IF_ERROR(budget.charge(1, last));
      Partial& q = next.emplace_back(Partial{p.path, e.neighbour, p.seq_len + 1});
      q.path.nodes.push_back(e.neighbour);
      q.path.edges.push_back(e);
      if (opts.collect_keys) q.path.keys.push_back(nd->slug);
      q.path.depths.push_back(p.seq_len);
    }
  }
  return next;
}

// A variable-length hop: breadth first by depth, keeping the walks of every
// depth from the min (at least 1) to the max whose node passes the hop's
// tests. A walk of the last depth that fails them goes nowhere: it is not
// kept.
sql::SqlResult<std::vector<Partial>> expand_range(const core::CoreDB& db, std::vector<Partial>& frontier,
                                                  const HopSpec& hop, size_t h, bool last, std::optional<size_t> cap,
                                                  const ExpandOptions& opts, WorkBudget& budget) {
  std::vector<LevelEntry> arena;
  arena.reserve(frontier.size());
  for (uint32_t i = 0; i < frontier.size(); ++i) arena.push_back({i, frontier[i].current, {}, kNoParent});
  std::vector<uint32_t> results;
  size_t begin = 0;
  size_t end = arena.size();
  for (uint32_t d = 1; d <= hop.max_hops; ++d) {
    for (size_t k = begin; k < end; ++k) {
      const uint64_t node = arena[k].node;
      for (const AdjEntry& e : edges_of(db, node, hop.reverse)) {
        if (interrupt::poll()) return sql::SqlError::interrupted();
        if (follow(db, hop, e) == nullptr) continue;
        if (d == hop.max_hops && !kept(opts.tests, h, e.neighbour)) continue;
        VK_RETURN_IF_ERROR(budget.charge(1, last && d > first_result_depth(hop)));
        arena.push_back({arena[k].source, e.neighbour, e, static_cast<uint32_t>(k)});
      }
    }
    begin = end;
    end = arena.size();
    if (d >= hop.min_hops) {
      if (opts.tests != nullptr && d < hop.max_hops) {
        std::vector<uint64_t> reached;
        for (size_t k = begin; k < end; ++k) reached.push_back(arena[k].node);
        decide_all(opts.tests, h, std::move(reached));
      }
      for (size_t k = begin; k < end; ++k) {
        if (kept(opts.tests, h, arena[k].node)) results.push_back(static_cast<uint32_t>(k));
      }
      if (cap && results.size() >= *cap) {
        results.resize(*cap);
        break;
      }
    }
    if (begin == end) break;
  }

  std::vector<Partial> next;
  const interrupt::ReleaseIfStopped release_next(next);
  next.reserve(results.size());
  std::vector<uint64_t> trail;
  for (uint32_t r : results) {
    if (interrupt::poll(4)) return sql::SqlError::interrupted();
    const LevelEntry& entry = arena[r];
    const Partial& p = frontier[entry.source];
    Partial& q = next.emplace_back(Partial{p.path, entry.node, p.seq_len});
    q.path.nodes.push_back(entry.node);
    q.path.edges.push_back(entry.edge);
    if (!opts.keep_trails) {
      if (opts.collect_keys) q.path.keys.push_back(key_of(db, entry.node));
      q.path.depths.push_back(p.seq_len);
      q.seq_len = p.seq_len + 1;
      continue;
    }
    trail.clear();
    for (uint32_t k = r; arena[k].parent != kNoParent; k = arena[k].parent) trail.push_back(arena[k].node);
    const auto t = static_cast<uint32_t>(trail.size());
    if (opts.collect_keys) {
      for (auto it = trail.rbegin(); it != trail.rend(); ++it) q.path.keys.push_back(key_of(db, *it));
    }
    q.path.depths.push_back(p.seq_len + t - 1);
    q.seq_len = p.seq_len + t;
  }
  return next;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

size_t clamp_to_size(uint64_t n) {
  return n > std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max() : static_cast<size_t>(n);
}

// Charges `budget` with the walks an unlimited expansion keeps, merged per
// node and depth, so that a pattern past the bound is refused before any
// path is built; both count alike, so both refuse alike.
sql::SqlStatus precharge_expansion(const core::CoreDB& db, std::span<const uint64_t> starts,
                                   std::span<const HopSpec> hops, const HopTests* tests, WorkBudget& budget,
                                   uint64_t* paths = nullptr) {
  using Counts = absl::flat_hash_map<uint64_t, uint64_t>;
  Counts frontier;
  for (uint64_t id : starts) {
    if (db.node_data(id) != nullptr) ++frontier[id];
  }
  // The number of walks one step from `level` (those whose node passes hop
  // `h`'s tests when `tested`), and per node reached their count into
  // `next` unless it is null (no later step needs them).
  auto step = [&](const Counts& level, const HopSpec& hop, size_t h, bool tested, Counts* next) {
    uint64_t total = 0;
    if (tested) decide_reached(db, level, hop, h, tests);
    if (next != nullptr) next->reserve(level.size());
    for (const auto& [node, count] : level) {
      for (const AdjEntry& e : edges_of(db, node, hop.reverse)) {
        if (interrupt::poll()) return total;
        if (follow(db, hop, e) == nullptr || (tested && !kept(tests, h, e.neighbour))) continue;
        total = saturating_add(total, count);
        if (next == nullptr) continue;
        uint64_t& slot = (*next)[e.neighbour];
        slot = saturating_add(slot, count);
      }
    }
    return total;
  };
  for (size_t h = 0; h < hops.size() && !frontier.empty(); ++h) {
    const HopSpec& hop = hops[h];
    const bool last = h + 1 == hops.size();
    if (hop.max_hops == 1) {
      Counts next;
      const uint64_t walks = step(frontier, hop, h, true, last ? nullptr : &next);
      if (last && paths != nullptr) *paths = walks;
      VK_RETURN_IF_ERROR(budget.charge(clamp_to_size(walks), last));
      frontier = std::move(next);
      continue;
    }
    Counts result;
    Counts level = std::move(frontier);
    for (uint32_t d = 1; d <= hop.max_hops && !level.empty(); ++d) {
      Counts next;
      const bool deepest = d == hop.max_hops;
      const uint64_t walks = step(level, hop, h, deepest, last && deepest ? nullptr : &next);
      if (last && d >= hop.min_hops && paths != nullptr) *paths = saturating_add(*paths, walks);
      VK_RETURN_IF_ERROR(budget.charge(clamp_to_size(walks), last && d > first_result_depth(hop)));
      if (d >= hop.min_hops && !last) {
        if (!deepest) decide_keys(tests, h, next);
        for (const auto& [node, count] : next) {
          if (!kept(tests, h, node)) continue;
          uint64_t& slot = result[node];
          slot = saturating_add(slot, count);
        }
      }
      level = std::move(next);
    }
    frontier = std::move(result);
  }
  if (interrupt::stopped()) return sql::SqlError::interrupted();
  return {};
}

}  // namespace

WalkAdvice::WalkAdvice(WalkRemedies r) : remedies(r), outer_(std::exchange(walk_advice, this)) {}
WalkAdvice::~WalkAdvice() { walk_advice = outer_; }

sql::SqlError walk_bound_error(size_t max, bool cap_helps) {
  WalkRemedies r = walk_advice != nullptr ? walk_advice->remedies : WalkRemedies{};
  r.limit = r.limit && cap_helps;
  std::string text = "graph pattern expansion exceeds " + std::to_string(max) + " walks";
  if (r.hop_ranges || r.start_set) {
    text += "; narrow the ";
    text += r.hop_ranges && r.start_set ? "hop ranges or the start set" : r.hop_ranges ? "hop ranges" : "start set";
    if (r.limit) text += ", or add LIMIT";
  } else {
    text += r.limit ? "; add LIMIT or conditions on the pattern's nodes" : "; add conditions on the pattern's nodes";
  }
  return sql::SqlError::invalid_value(text);
}

sql::SqlResult<uint64_t> path_count_value(PathCount n) {
  if (n < kTooManyPaths) return static_cast<uint64_t>(n);
  return sql::SqlError::invalid_value("count exceeds " + std::to_string(std::numeric_limits<uint64_t>::max()));
}
StatementWalks::StatementWalks() : outer_(std::exchange(statement_walks, this)) {}
StatementWalks::~StatementWalks() { statement_walks = outer_; }

void distinct_in_storage_order(const core::CoreDB& db, std::vector<uint64_t>* ids) {
  // The ids of many paths run to millions: the sorts stop with the call,
  // which then reads nothing.
  stoppable_stable_sort(ids->begin(), ids->end(), std::less<>());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  // Each node is looked up once, not per comparison.
  std::vector<std::pair<uint64_t, uint64_t>> by_offset;
  by_offset.reserve(ids->size());
  for (uint64_t id : *ids) {
    if (interrupt::poll()) break;
    const core::NodeData* nd = db.node_data(id);
    by_offset.emplace_back(nd != nullptr ? nd->payload_offset : 0, id);
  }
  stoppable_stable_sort(by_offset.begin(), by_offset.end(), std::less<>());
  if (interrupt::stopped()) by_offset.clear();
  ids->resize(by_offset.size());
  for (size_t i = 0; i < by_offset.size(); ++i) (*ids)[i] = by_offset[i].second;
}

std::vector<uint64_t> resolve_match_start(const core::CoreDB& db, const MatchStart& start) {
  switch (start.kind) {
    case MatchStart::Kind::kNode:
      if (db.node_data(start.id) != nullptr) return {start.id};
      return {};
    case MatchStart::Kind::kCollection:
      if (const core::MemberList* members = db.collection_members(start.id)) return members->to_vector();
      return {};
    case MatchStart::Kind::kAll:
      return db.all_hashes();
    case MatchStart::Kind::kNothing:
      return {};
    case MatchStart::Kind::kKeyed: {
      // The question of `FROM collection WHERE _key = key`, on its routes.
      const Step plan[] = {Step::Collection{start.id}, Step::WhereEq{"_key", json::Value(start.key)}};
      return execute(db, plan);
    }
  }
  return {};
}

sql::SqlResult<std::vector<RawPath>> collect_raw_paths_opts(const core::CoreDB& db, std::span<const uint64_t> starts,
                                                            std::span<const HopSpec> hops, const ExpandOptions& opts) {
  std::vector<RawPath> out;
  if (starts.empty() || hops.empty()) return out;
  // Without a limit the work is known before expanding: refuse early.
  if (!opts.limit) {
    WorkBudget count_budget(opts.max_walks, Statement::kPeek);
    VK_RETURN_IF_ERROR(precharge_expansion(db, starts, hops, opts.tests, count_budget));
  }
  WorkBudget budget(opts.max_walks);
  std::vector<Partial> frontier;
  const interrupt::ReleaseIfStopped release_frontier(frontier);
  const interrupt::ReleaseIfStopped release_out(out);
  frontier.reserve(starts.size());
  for (uint64_t id : starts) {
    const core::NodeData* nd = db.node_data(id);
    if (nd == nullptr) continue;
    Partial& p = frontier.emplace_back();
    p.path.start = p.current = id;
    if (opts.collect_keys) p.path.keys.push_back(nd->slug);
  }
  for (size_t i = 0; i < hops.size(); ++i) {
    // Only paths that pass every hop are complete, so only the last hop is
    // cut to the limit.
    const std::optional<size_t> cap = i + 1 == hops.size() ? opts.limit : std::nullopt;
    const bool last = i + 1 == hops.size();
    VK_ASSIGN_OR_RETURN(frontier, hops[i].max_hops == 1
                                      ? expand_one(db, frontier, hops[i], i, last, cap, opts, budget)
                                      : expand_range(db, frontier, hops[i], i, last, cap, opts, budget));
  }
  out.reserve(frontier.size());
  for (Partial& p : frontier) {
    if (interrupt::poll(4)) return sql::SqlError::interrupted();
    out.push_back(std::move(p.path));
  }
  return out;
}

bool one_edge_hops(std::span<const HopSpec> hops) {
  return !hops.empty() && std::all_of(hops.begin(), hops.end(), [](const HopSpec& h) { return h.max_hops == 1; });
}

bool fixed_length_hops(std::span<const HopSpec> hops) {
  return !hops.empty() && std::all_of(hops.begin(), hops.end(), [](const HopSpec& h) {
    return h.max_hops == 1 || (h.max_hops > 1 && std::max<uint32_t>(h.min_hops, 1) == h.max_hops && !h.edge_var);
  });
}

sql::SqlStatus check_expansion_work(const core::CoreDB& db, std::span<const uint64_t> starts,
                                    std::span<const HopSpec> hops, const HopTests* tests, uint64_t* paths) {
  if (paths != nullptr) *paths = 0;
  if (starts.empty() || hops.empty()) return {};
  WorkBudget budget(kMaxWalks);
  return precharge_expansion(db, starts, hops, tests, budget, paths);
}

void walk_one_edge_paths(const core::CoreDB& db, std::span<const uint64_t> starts, std::span<const HopSpec> hops,
                         absl::FunctionRef<void(const PathView&)> visit, const HopTests* tests) {
  if (starts.empty() || hops.empty()) return;
  // One step per edge: the hop it belongs to, and whether it ends the hop.
  std::vector<std::pair<size_t, bool>> steps;
  for (size_t h = 0; h < hops.size(); ++h) {
    for (uint32_t k = 1; k <= hops[h].max_hops; ++k) steps.emplace_back(h, k == hops[h].max_hops);
  }
  if (steps.empty()) return;
  const size_t n = steps.size();
  std::vector<uint64_t> nodes(hops.size());
  std::vector<AdjEntry> edges(hops.size());
  std::vector<uint32_t> places(hops.size());
  // Per step, the list being walked and the position in it.
  std::vector<const AdjList*> lists(n);
  std::vector<size_t> at(n);
  PathView view;
  view.nodes = nodes;
  view.edges = edges;
  view.places = places;
  for (uint64_t start : starts) {
    const uint32_t start_place = db.nodes.position(start);
    if (start_place == kNoNode) continue;
    view.start = start;
    view.start_place = start_place;
    size_t depth = 0;
    lists[0] = &edges_of(db, start, hops[0].reverse);
    at[0] = 0;
    while (true) {
      const AdjList& list = *lists[depth];
      if (at[depth] == list.size()) {
        if (depth == 0) break;
        --depth;
        continue;
      }
      if (interrupt::poll()) return;
      const auto [h, ends_hop] = steps[depth];
      // The neighbours' records lie all over the node map: fetched ahead.
      if (at[depth] + kPlacesAhead < list.size()) db.nodes.prefetch_position(list[at[depth] + kPlacesAhead].place);
      const AdjEntry& e = list[at[depth]++];
      const uint32_t place = follow_place(db, hops[h], e);
      if (place == kNoNode || (ends_hop && !kept(tests, h, e.neighbour))) continue;
      if (ends_hop) {
        nodes[h] = e.neighbour;
        edges[h] = e;
        places[h] = place;
      }
      if (depth + 1 == n) {
        visit(view);
        continue;
      }
      ++depth;
      lists[depth] = &edges_of(db, e.neighbour, hops[steps[depth].first].reverse);
      at[depth] = 0;
    }
  }
}

sql::SqlResult<std::vector<PathCount>> count_one_edge_paths(const core::CoreDB& db, std::span<const uint64_t> starts,
                                                           std::span<const HopSpec> hops, const HopTests* tests) {
  std::vector<PathCount> counts(starts.size(), 0);
  if (starts.empty() || hops.empty()) return counts;
  VK_RETURN_IF_ERROR(check_expansion_work(db, starts, hops, tests));
  // Per hop, the number of ways to finish the pattern from a node that
  // reached it: memoised, so each node's list is read once per hop.
  std::vector<absl::flat_hash_map<uint64_t, PathCount>> memo(hops.size());
  auto finishes = [&](auto& self, size_t h, uint64_t node) -> PathCount {
    if (h == hops.size()) return 1;
    if (auto it = memo[h].find(node); it != memo[h].end()) return it->second;
    PathCount total = 0;
    for (const AdjEntry& e : edges_of(db, node, hops[h].reverse)) {
      if (interrupt::poll()) return total;
      if (follow(db, hops[h], e) == nullptr || !kept(tests, h, e.neighbour)) continue;
      total = add_paths(total, self(self, h + 1, e.neighbour));
    }
    memo[h].emplace(node, total);
    return total;
  };
  for (size_t i = 0; i < starts.size(); ++i) {
    if (db.node_data(starts[i]) != nullptr) counts[i] = finishes(finishes, 0, starts[i]);
  }
  if (interrupt::stopped()) return sql::SqlError::interrupted();
  return counts;
}

bool stmt_needs_var_path(const MatchAggStmt& stmt) {
  for (const HopSpec& hop : stmt.hops) {
    if (hop.max_hops < 2 || !hop.edge_var) continue;
    const std::string& name = *hop.edge_var;
    for (const ReturnItem& r : stmt.returns) {
      if (references_var(r.item, name)) return true;
    }
    for (const DestWhere& c : stmt.dest_wheres) {
      if (c.var == name) return true;
    }
    if (stmt.group_by) {
      for (const auto& [var, field] : *stmt.group_by) {
        if (var == name) return true;
      }
    }
    if (stmt.order_by) {
      const std::string& key = stmt.order_by->key;
      const size_t dot = key.find('.');
      if (dot != std::string::npos && std::string_view(key).substr(0, dot) == name) return true;
    }
  }
  return false;
}

absl::flat_hash_map<uint64_t, PathCount> collect_final_dest_counts(const core::CoreDB& db,
                                                                  std::span<const uint64_t> starts,
                                                                  std::span<const HopSpec> hops,
                                                                  const HopTests* tests) {
  absl::flat_hash_map<uint64_t, PathCount> frontier;
  if (starts.empty() || hops.empty()) return frontier;
  for (uint64_t id : starts) {
    if (db.node_data(id) != nullptr) frontier[id] = 1;
  }
  for (size_t h = 0; h < hops.size(); ++h) {
    const HopSpec& hop = hops[h];
    absl::flat_hash_map<uint64_t, PathCount> result;
    absl::flat_hash_map<uint64_t, PathCount> level = std::move(frontier);
    for (uint32_t d = 1; d <= hop.max_hops; ++d) {
      absl::flat_hash_map<uint64_t, PathCount> next;
      for (const auto& [node, count] : level) {
        for (const AdjEntry& e : edges_of(db, node, hop.reverse)) {
          if (interrupt::poll()) return {};
          if (follow(db, hop, e) == nullptr) continue;
          PathCount& slot = next[e.neighbour];
          slot = add_paths(slot, count);
        }
      }
      if (d >= hop.min_hops) {
        decide_keys(tests, h, next);
        for (const auto& [node, count] : next) {
          if (!kept(tests, h, node)) continue;
          PathCount& slot = result[node];
          slot = add_paths(slot, count);
        }
      }
      if (next.empty()) break;
      level = std::move(next);
    }
    frontier = std::move(result);
  }
  return frontier;
}

}  // namespace velkora::query
