// The frame of the step executor: the walk over the plan, seeds, graph
// moves, set operations and paging. Conditions, orderings and vector steps
// are in their own files (executor_arms.h).
#include "query/executor.h"

#include <algorithm>
#include <concepts>
#include <limits>
#include <numeric>
#include <string>
#include <type_traits>

#include "absl/container/flat_hash_set.h"
#include "query/cached_filter.h"
#include "query/executor_arms.h"
#include "query/projection.h"
#include "util/interrupt.h"

namespace velkora::query {
namespace {

using IdSet = absl::flat_hash_set<uint64_t>;

// The state of one plan (a nested plan gets its own).
struct Frame {
  const core::CoreDB& db;
  std::span<const Step> steps;
  std::vector<uint64_t> cands;
  // Whether a step has run: only then is an empty list a result rather than
  // a list still to be seeded.
  bool seeded = false;
  bool row_paged = false;
  Bm25Carry bm25_carry;  // set by a BM25 filter, for the step after it
  // The collection id of the last Collection seed; none before one.
  std::optional<uint64_t> scope;
  // Positions of steps a field index answered already.
  std::vector<size_t> consumed;
  // The candidates' member slots in the scope's collection, when a step
  // over the value columns left them (as long as cands); else empty.
  std::vector<uint32_t> slots;
  // The caller takes the ids in any order.
  bool any_order = false;
  // Record hints of the candidates (Candidates::records), as long as cands
  // and in its order while set.
  std::vector<uint32_t> records{};
};

bool exists(const core::CoreDB& db, uint64_t id) { return db.node_data(id) != nullptr; }

void keep_existing(const core::CoreDB& db, std::vector<uint64_t>* ids) {
  std::erase_if(*ids, [&db](uint64_t id) { return !exists(db, id); });
}

template <class Keep>
void filter_in_place(std::vector<uint64_t>* ids, Keep&& keep) {
  std::erase_if(*ids, [&keep](uint64_t id) { return !keep(id); });
}

// Candidates drawn from the spatial grid or from every node come in the
// order of those structures, which reopening does not keep: they are put in
// member order within each collection (collections by name, nodes of none
// last, by id), so that the rows of one collection come as its scan gives
// them. With `keep`, only that many lead ones are kept (and ordered).
void in_collection_order(const core::CoreDB& db, std::vector<uint64_t>* ids,
                         std::optional<uint64_t> keep = std::nullopt) {
  if (keep && *keep < ids->size()) {
    if (*keep == 0) {
      ids->clear();
      return;
    }
  } else {
    keep.reset();
  }
  if (ids->size() < 2) return;
  struct At {
    const std::string* coll;
    uint32_t slot;
    uint64_t id;
  };
  std::vector<At> at;
  at.reserve(ids->size());
  for (uint64_t id : *ids) {
    const core::NodeData* n = db.node_data(id);
    at.push_back(At{n != nullptr ? n->coll : nullptr, n != nullptr ? n->member_slot : 0, id});
  }
  auto before = [](const At& a, const At& b) {
    if (a.coll != b.coll) {
      if (a.coll == nullptr || b.coll == nullptr) return b.coll == nullptr;
      if (*a.coll != *b.coll) return *a.coll < *b.coll;
    }
    return a.slot != b.slot ? a.slot < b.slot : a.id < b.id;
  };
  if (keep) {
    const auto end = at.begin() + static_cast<std::ptrdiff_t>(*keep);
    std::partial_sort(at.begin(), end, at.end(), before);
    at.erase(end, at.end());
    ids->resize(at.size());
  } else {
    std::sort(at.begin(), at.end(), before);
  }
  for (size_t i = 0; i < at.size(); ++i) (*ids)[i] = at[i].id;
}

// ---- Graph moves --------------------------------------------------------------

// The other ends of the candidates' edges of one type, each once, in the
// order first reached.
void follow_edges(const core::CoreDB& db, uint64_t type, bool forward, std::vector<uint64_t>* cands) {
  IdSet seen;
  std::vector<uint64_t> out;
  for (uint64_t id : *cands) {
    const storage::AdjList& edges = forward ? db.fwd_edges(id) : db.rev_edges(id);
    for (const storage::AdjEntry& e : edges) {
      if (e.type_id == type && seen.insert(e.neighbour).second && exists(db, e.neighbour)) {
        out.push_back(e.neighbour);
      }
    }
  }
  *cands = std::move(out);
}

// The candidates and every node within n outgoing edges of any type, each
// once: the candidates first, then breadth first.
void hops(const core::CoreDB& db, uint32_t n, std::vector<uint64_t>* cands) {
  IdSet visited;
  std::vector<uint64_t> out;
  for (uint64_t id : *cands) {
    if (visited.insert(id).second && exists(db, id)) out.push_back(id);
  }
  std::vector<uint64_t> frontier = std::move(*cands);
  std::vector<uint64_t> next;
  for (uint32_t d = 0; d < n && !frontier.empty(); ++d) {
    next.clear();
    for (uint64_t id : frontier) {
      for (const storage::AdjEntry& e : db.fwd_edges(id)) {
        if (visited.insert(e.neighbour).second) {
          next.push_back(e.neighbour);
          if (exists(db, e.neighbour)) out.push_back(e.neighbour);
        }
      }
    }
    frontier.swap(next);
  }
  *cands = std::move(out);
}

// Breadth first over edges of one type; a node enters the result at the
// first depth it is reached, when that depth is at least min_depth. The
// starting nodes are not marked visited, so a cycle back to one lets it in.
void hops_typed(const core::CoreDB& db, const Step::HopsTyped& h, std::vector<uint64_t>* cands) {
  std::vector<uint64_t> out;
  IdSet visited;
  std::vector<uint64_t> frontier = std::move(*cands);
  std::vector<uint64_t> next;
  for (uint32_t d = 1; d <= h.max_depth; ++d) {
    next.clear();
    for (uint64_t id : frontier) {
      for (const storage::AdjEntry& e : db.fwd_edges(id)) {
        if (e.type_id == h.type_hash && visited.insert(e.neighbour).second) next.push_back(e.neighbour);
      }
    }
    if (next.empty()) break;
    if (d >= h.min_depth) {
      for (uint64_t id : next) {
        if (exists(db, id)) out.push_back(id);
      }
    }
    frontier.swap(next);
    if (d == std::numeric_limits<uint32_t>::max()) break;
  }
  *cands = std::move(out);
}

// ---- Paging ---------------------------------------------------------------------

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// How many leading ids of an ordering at `pos` can reach the result: the
// count of the Take that follows it, plus the Skips on the way. None when
// another kind of step comes first, or the plan pages its rows.
std::optional<uint64_t> limit_after(std::span<const Step> steps, bool row_paged, size_t pos) {
  if (row_paged) return std::nullopt;
  uint64_t skipped = 0;
  for (size_t i = pos + 1; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (const auto* take = s.get_if<Step::Take>()) return saturating_add(take->count, skipped);
    if (const auto* skip = s.get_if<Step::Skip>()) {
      skipped = saturating_add(skipped, skip->count);
    } else if (!s.is<Step::Select>() && !s.is<Step::ScoreProject>()) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> ordering_limit(const Frame& f, size_t pos) { return limit_after(f.steps, f.row_paged, pos); }


// Whether the field's graph is asked for the nearest of `candidates` by the
// vector step at `pos` (VectorNear, or SortByVector with a limit).
bool graph_asked(const core::CoreDB& db, std::span<const Step> steps, bool row_paged, size_t pos,
                 size_t candidates) {
  if (const auto* near = steps[pos].get_if<Step::VectorNear>()) {
    return graph_answers(db, near->field, std::nullopt, clamp_count(near->k), candidates);
  }
  if (const auto* sort = steps[pos].get_if<Step::SortByVector>()) {
    const std::optional<uint64_t> limit = limit_after(steps, row_paged, pos);
    return limit && *limit < candidates && candidates >= 2 &&
           graph_answers(db, sort->field, sort->metric, clamp_count(*limit), candidates);
  }
  return false;
}

std::vector<uint64_t> run_plan(const core::CoreDB& db, std::span<const Step> steps);

// The compared field of a condition a B-tree seed answers.
const std::string& seeded_step_field(const Step& step) {
  return std::visit(
      [](const auto& s) -> const std::string& {
        if constexpr (requires { { s.field } -> std::convertible_to<const std::string&>; }) {
          return s.field;
        } else {
          static const std::string kNone;
          return kNone;
        }
      },
      step.variant());
}

// The members whose `_key` is the string that the equality right after the
// scan at `pos` names, by key look-up; that condition is then done.
bool seed_from_key(Frame& f, size_t pos, uint64_t coll) {
  const size_t next = pos + 1;
  if (next >= f.steps.size()) return false;
  const std::string* key = key_equality(f.steps[next]);
  if (key == nullptr || std::find(f.consumed.begin(), f.consumed.end(), next) != f.consumed.end()) return false;
  f.cands = f.db.members_with_key(coll, *key);
  f.consumed.push_back(next);
  return true;
}

// The collection's candidates from a field B-tree when one answers a
// condition or the ordering of the steps after the scan at `pos`.
bool seed_from_field_index(Frame& f, size_t pos) {
  std::optional<FieldIndexSeed> seed = field_index_seed(f.db, f.steps, pos, f.row_paged, true);
  if (!seed) return false;
  f.cands = std::move(seed->ids);
  f.consumed.insert(f.consumed.end(), seed->answered.begin(), seed->answered.end());
  return true;
}

// The nearest members of the collection, when the step right after its
// scan asks for them and the field's vector graph answers.
bool seed_from_vector_graph(Frame& f, size_t pos, const core::MemberList& members) {
  if (pos + 1 >= f.steps.size() || !graph_asked(f.db, f.steps, f.row_paged, pos + 1, members.size())) return false;
  const core::CoreDB& db = f.db;
  auto keep = [&db, &members](uint64_t id) {
    const core::NodeData* node = db.node_data(id);
    return node != nullptr && members.holds_at(node->member_slot, id);
  };
  std::optional<std::vector<uint64_t>> found;
  const Step& next = f.steps[pos + 1];
  if (const auto* near = next.get_if<Step::VectorNear>()) {
    found = graph_nearest(db, near->field, near->query, std::nullopt, clamp_count(near->k), members.size(), keep);
  } else if (const auto* sort = next.get_if<Step::SortByVector>()) {
    const size_t limit = clamp_count(*ordering_limit(f, pos + 1));
    found = graph_nearest(db, sort->field, sort->query, sort->metric, limit, members.size(), keep);
  }
  if (!found) return false;
  f.cands = std::move(*found);
  f.consumed.push_back(pos + 1);
  return true;
}

// The nearest members of the collection, measured exactly straight over
// the member list, when the step right after its scan asks for them (and
// the graph did not answer).
bool seed_exact_nearest(Frame& f, size_t pos, const core::MemberList& members) {
  if (pos + 1 >= f.steps.size() || members.size() != members.slot_count()) return false;
  std::optional<std::vector<uint64_t>> found =
      exact_nearest(f.db, f.steps[pos + 1], ordering_limit(f, pos + 1), members.slot_ids());
  if (!found) return false;
  f.cands = std::move(*found);
  f.consumed.push_back(pos + 1);
  return true;
}

// Every member of the list, in member order, with its slot.
void whole_collection(const core::MemberList& list, std::vector<uint64_t>* ids, std::vector<uint32_t>* slots) {
  ids->clear();
  slots->clear();
  if (list.size() == list.slot_count()) {
    // No tombstone: the slots are the list.
    const std::span<const uint64_t> all = list.slot_ids();
    ids->assign(all.begin(), all.end());
    slots->resize(all.size());
    std::iota(slots->begin(), slots->end(), uint32_t{0});
    return;
  }
  ids->reserve(list.size());
  slots->reserve(list.size());
  const size_t n = list.slot_count();
  for (size_t s = 0; s < n; ++s) {
    if (!list.live_at(s)) continue;
    ids->push_back(list.id_at(s));
    slots->push_back(static_cast<uint32_t>(s));
  }
}

// The collection's members that the condition right after the scan at
// `pos` keeps, read from the value columns; that condition is then done.
bool seed_from_columns(Frame& f, size_t pos, uint64_t coll) {
  const size_t next = pos + 1;
  if (next >= f.steps.size()) return false;
  if (std::find(f.consumed.begin(), f.consumed.end(), next) != f.consumed.end()) return false;
  if (!cached_seed(f.db, coll, f.steps[next], ordering_limit(f, next), &f.cands, &f.slots)) return false;
  f.consumed.push_back(next);
  return true;
}

// The BM25 filter right after the scan at `pos`, answered from the index's
// hits put in member order; that filter is then done.
bool seed_bm25(Frame& f, size_t pos, const core::MemberList& members) {
  const size_t next = pos + 1;
  if (next >= f.steps.size()) return false;
  const auto* bm25 = f.steps[next].get_if<Step::Bm25Filter>();
  if (bm25 == nullptr || std::find(f.consumed.begin(), f.consumed.end(), next) != f.consumed.end()) return false;
  // Ordered next by this very score, best first, and cut: only the head
  // matters.
  std::optional<uint64_t> top;
  if (next + 1 < f.steps.size()) {
    if (const auto* sort = f.steps[next + 1].get_if<Step::SortByExpr>(); sort != nullptr && !sort->ascending) {
      const auto* bare = sort->expr.get_if<ScoreExpr::Bm25>();
      if (bare != nullptr && bare->field == bm25->field && bare->query == bm25->query) {
        top = ordering_limit(f, next + 1);
      }
    }
  }
  if (!bm25_seed_collection(f.db, *bm25, members, top, &f.cands, &f.bm25_carry)) return false;
  f.consumed.push_back(next);
  return true;
}

// The collection ordered next by a bare BM25 score, best first, and cut:
// its head straight from the index; that ordering is then done.
bool seed_bm25_order(Frame& f, size_t pos, const core::MemberList& members) {
  const size_t next = pos + 1;
  if (next >= f.steps.size() || std::find(f.consumed.begin(), f.consumed.end(), next) != f.consumed.end()) {
    return false;
  }
  const auto* sort = f.steps[next].get_if<Step::SortByExpr>();
  if (sort == nullptr || sort->ascending) return false;
  const auto* bare = sort->expr.get_if<ScoreExpr::Bm25>();
  if (bare == nullptr) return false;
  const std::optional<uint64_t> top = ordering_limit(f, next);
  if (!top || *top >= members.size()) return false;
  if (!bm25_top_members(f.db, *bare, members, *top, &f.cands)) return false;
  f.consumed.push_back(next);
  return true;
}

// What the unseeded spatial step at `pos` takes over: the collection check
// right after it (then done), and the number of rows the plan keeps after
// that.
SpatialCut spatial_cut(Frame& f, size_t pos) {
  SpatialCut cut;
  size_t last = pos;
  if (pos + 1 < f.steps.size() && std::find(f.consumed.begin(), f.consumed.end(), pos + 1) == f.consumed.end()) {
    const auto* eq = f.steps[pos + 1].get_if<Step::WhereEq>();
    if (eq != nullptr && eq->field == "_collection" && eq->value.is_string() &&
        !eq->value.get_ref<const std::string&>().empty()) {
      cut.collection = &eq->value.get_ref<const std::string&>();
      f.consumed.push_back(pos + 1);
      last = pos + 1;
    }
  }
  cut.limit = ordering_limit(f, last);
  return cut;
}

// Whether a step after `pos` depends on the order of the candidates (a
// condition, another spatial test or a step passed over does not).
bool order_counts_after(const Frame& f, size_t pos);

// ---- One step -------------------------------------------------------------------

// The fields of a grouped plan's first GroupBy step; none without one.
std::span<const std::string> group_fields(std::span<const Step> steps) {
  for (const Step& s : steps) {
    if (const auto* g = s.get_if<Step::GroupBy>()) return g->fields;
  }
  return {};
}

template <class T, class... Ts>
inline constexpr bool kOneOf = (std::is_same_v<T, Ts> || ...);

template <class T>
inline constexpr bool kFieldCondition =
    kOneOf<T, Step::WhereEq, Step::WhereNeq, Step::WhereGt, Step::WhereLt, Step::WhereGte, Step::WhereLte,
           Step::WhereBetween, Step::WhereIn, Step::ArrayContains, Step::Like, Step::WhereIsNull,
           Step::WhereNot, Step::WhereOr>;

template <class T>
inline constexpr bool kSpatial =
    kOneOf<T, Step::StDWithin, Step::StContainsPoint, Step::StWithin, Step::StContains, Step::StIntersects,
           Step::StDistance, Step::StLength, Step::StArea>;

template <class T>
inline constexpr bool kPassedOver =
    kOneOf<T, Step::ScoreProject, Step::GroupBy, Step::Having, Step::Distinct, Step::Select>;

void run_step(Frame& f, size_t pos) {
  const core::CoreDB& db = f.db;
  std::vector<uint64_t>& cands = f.cands;
  const Step& step = f.steps[pos];
  bool ran = true;
  bool cached = false;
  bool keep_carry = false;
  bool keep_records = false;
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Step::One>) {
          cands.clear();
          if (exists(db, s.id)) cands.push_back(s.id);
        } else if constexpr (std::is_same_v<T, Step::Many>) {
          cands = s.ids;
          keep_existing(db, &cands);
        } else if constexpr (std::is_same_v<T, Step::Collection>) {
          const core::MemberList* members = db.collection_members(s.id);
          if (seed_from_key(f, pos, s.id)) {
            // Answered by key look-up.
          } else if (members != nullptr && seed_from_vector_graph(f, pos, *members)) {
            // Answered by the vector graph.
          } else if (members != nullptr && seed_exact_nearest(f, pos, *members)) {
            // Measured over the members in place.
          } else if (seed_from_field_index(f, pos)) {
            // Answered by a field index.
          } else if (members == nullptr) {
            cands.clear();
          } else if (seed_from_columns(f, pos, s.id)) {
            cached = true;
          } else if (seed_bm25(f, pos, *members)) {
            keep_carry = true;
          } else if (seed_bm25_order(f, pos, *members)) {
            // The head of the order, from the index.
          } else if (pos + 1 < f.steps.size() && f.steps[pos + 1].is<Step::Like>()) {
            cands = collection_before_like(db, *members, f.steps[pos + 1]);
          } else {
            whole_collection(*members, &cands, &f.slots);
            cached = true;
          }
          f.scope = s.id;
        } else if constexpr (std::is_same_v<T, Step::All>) {
          cands = db.all_hashes();
        } else if constexpr (std::is_same_v<T, Step::Forward>) {
          follow_edges(db, s.edge_type, true, &cands);
        } else if constexpr (std::is_same_v<T, Step::Backward>) {
          follow_edges(db, s.edge_type, false, &cands);
        } else if constexpr (std::is_same_v<T, Step::Hops>) {
          hops(db, s.hops, &cands);
        } else if constexpr (std::is_same_v<T, Step::HopsTyped>) {
          hops_typed(db, s, &cands);
        } else if constexpr (std::is_same_v<T, Step::Leaves>) {
          filter_in_place(&cands, [&db](uint64_t id) { return db.fwd_edges(id).empty(); });
        } else if constexpr (std::is_same_v<T, Step::Roots>) {
          filter_in_place(&cands, [&db](uint64_t id) { return db.rev_edges(id).empty(); });
        } else if constexpr (std::is_same_v<T, Step::Like>) {
          // An early limit only when the index seeds and nothing after filters.
          filter_like(db, step, f.seeded, f.seeded ? std::nullopt : ordering_limit(f, pos), &cands);
        } else if constexpr (kFieldCondition<T>) {
          const std::optional<uint64_t> limit = ordering_limit(f, pos);
          if (f.scope && cached_filter(db, *f.scope, step, limit, &cands, &f.slots)) {
            cached = true;
          } else if (filter_collection_check(db, step, limit, &cands)) {
            // Answered from the nodes' records.
          } else {
            filter_by_condition(db, step, &cands, limit);
          }
        } else if constexpr (kSpatial<T>) {
          // Only an unseeded list draws its own candidates; a seeded empty
          // one (a key that is absent, a condition nothing passed) stays so.
          if (!f.seeded) {
            SpatialCut cut = spatial_cuts(db, step) ? spatial_cut(f, pos) : SpatialCut{};
            f.records.clear();
            cut.records = &f.records;
            keep_records = true;
            // Unordered: a count of a set that no later step cuts.
            cut.any_order = f.any_order && !cut.limit && !order_counts_after(f, pos);
            if (!spatial_filter(db, step, &cands, cut) && !cut.any_order) in_collection_order(db, &cands, cut.limit);
          } else if (!cands.empty()) {
            spatial_filter(db, step, &cands);
          }
        } else if constexpr (std::is_same_v<T, Step::Intersect> || std::is_same_v<T, Step::Subtract>) {
          const std::vector<uint64_t> nested = run_plan(db, s.steps);
          const IdSet other(nested.begin(), nested.end());
          constexpr bool keep_members = std::is_same_v<T, Step::Intersect>;
          filter_in_place(&cands, [&other](uint64_t id) { return other.contains(id) == keep_members; });
        } else if constexpr (std::is_same_v<T, Step::Union>) {
          const std::vector<uint64_t> nested = run_plan(db, s.steps);
          // Only the ids present before the step are left out: a repeat
          // within the nested result is appended twice.
          const IdSet before(cands.begin(), cands.end());
          for (uint64_t id : nested) {
            if (!before.contains(id)) cands.push_back(id);
          }
        } else if constexpr (std::is_same_v<T, Step::Sort>) {
          sort_by_fields(db, s, ordering_limit(f, pos), &cands, group_fields(f.steps));
        } else if constexpr (std::is_same_v<T, Step::SortByVector>) {
          sort_by_vector(db, s, ordering_limit(f, pos), &cands);
        } else if constexpr (std::is_same_v<T, Step::SortByExpr>) {
          sort_by_expr(db, s, ordering_limit(f, pos), f.bm25_carry, &cands);
        } else if constexpr (std::is_same_v<T, Step::Bm25Filter>) {
          bm25_filter(db, s, f.seeded, &cands, &f.bm25_carry);
        } else if constexpr (std::is_same_v<T, Step::VectorNear>) {
          vector_near(db, s, f.seeded, &cands);
        } else if constexpr (std::is_same_v<T, Step::SearchFilter>) {
          if (!f.seeded || !cands.empty()) search_filter(db, s, f.scope, &cands);
        } else if constexpr (std::is_same_v<T, Step::Skip>) {
          if (f.row_paged) {
            ran = false;
          } else if (s.count >= cands.size()) {
            cands.clear();
          } else {
            cands.erase(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(s.count));
          }
        } else if constexpr (std::is_same_v<T, Step::Take>) {
          if (f.row_paged) {
            ran = false;
          } else if (s.count < cands.size()) {
            cands.resize(s.count);
          }
        } else if constexpr (kPassedOver<T>) {
          ran = false;
        } else {
          // Refused by check_plan_supported; a plan that skipped the check
          // gets no rows rather than made-up ones.
          static_assert(kOneOf<T, Step::SearchFilter>);
          cands.clear();
        }
      },
      step.variant());
  if (ran) f.seeded = true;
  if (ran && !cached) f.slots.clear();
  // Only a cut at the end keeps the hints in line with the candidates.
  if (ran && !keep_records) {
    if (step.is<Step::Take>() && f.records.size() >= cands.size()) {
      f.records.resize(cands.size());
    } else {
      f.records.clear();
    }
  }
  if (!step.is<Step::Bm25Filter>() && !keep_carry) f.bm25_carry.step = nullptr;
}

bool order_counts_after(const Frame& f, size_t pos) {
  for (size_t i = pos + 1; i < f.steps.size(); ++i) {
    if (std::find(f.consumed.begin(), f.consumed.end(), i) != f.consumed.end()) continue;
    const bool keeps_set = std::visit(
        [](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          return kFieldCondition<T> || kSpatial<T> || kPassedOver<T>;
        },
        f.steps[i].variant());
    if (!keeps_set) return true;
  }
  return false;
}

void run_frame(Frame& f) {
  for (size_t i = 0; i < f.steps.size(); ++i) {
    // A step costs about a unit per candidate (a million conditions over a
    // few rows run long too). A stopped plan's candidates are dropped.
    if (interrupt::poll(1 + static_cast<int64_t>(f.cands.size() / 4))) return;
    if (std::find(f.consumed.begin(), f.consumed.end(), i) == f.consumed.end()) run_step(f, i);
  }
}

std::vector<uint64_t> run_plan(const core::CoreDB& db, std::span<const Step> steps) {
  Frame f{db, steps, {}, false, pages_rows(steps), {}, {}, {}, {}};
  run_frame(f);
  return std::move(f.cands);
}

// ---- Plan check -------------------------------------------------------------------

sql::SqlStatus refuse(std::string message) { return sql::SqlError::invalid_value(std::move(message)); }

// The SQL spelling of a step that a condition can compile to.
std::string sql_name(const Step& s) {
  return std::visit(
      [&s](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Step::StDWithin>) return "ST_DWITHIN";
        if constexpr (std::is_same_v<T, Step::StContainsPoint> || std::is_same_v<T, Step::StContains>) {
          return "ST_CONTAINS";
        }
        if constexpr (std::is_same_v<T, Step::StWithin>) return "ST_WITHIN";
        if constexpr (std::is_same_v<T, Step::StIntersects>) return "ST_INTERSECTS";
        if constexpr (std::is_same_v<T, Step::StDistance>) return "ST_DISTANCE";
        if constexpr (std::is_same_v<T, Step::StLength>) return "ST_LENGTH";
        if constexpr (std::is_same_v<T, Step::StArea>) return "ST_AREA";
        if constexpr (std::is_same_v<T, Step::VectorNear>) return "VECTOR_NEAR";
        if constexpr (std::is_same_v<T, Step::SearchFilter>) return "SEARCH";
        if constexpr (std::is_same_v<T, Step::Bm25Filter>) return "BM25";
        return std::string(s.name());
      },
      s.variant());
}

template <template <class> class Trait>
bool holds(const Step& s) {
  return std::visit([](const auto& v) { return Trait<std::decay_t<decltype(v)>>::value; }, s.variant());
}

template <class T>
struct IsFieldCondition : std::bool_constant<kFieldCondition<T>> {};

// Inside WhereNot, WhereOr and Having only field conditions have a meaning;
// anything else would be taken as true there.
sql::SqlStatus check_conditions(std::span<const Step> steps) {
  for (const Step& s : steps) {
    if (!holds<IsFieldCondition>(s)) {
      return refuse(sql_name(s) + " cannot be used inside NOT, OR or HAVING");
    }
    if (const auto* n = s.get_if<Step::WhereNot>()) {
      VK_RETURN_IF_ERROR(check_conditions(std::span<const Step>(&n->step.get(), 1)));
    } else if (const auto* o = s.get_if<Step::WhereOr>()) {
      for (const std::vector<Step>& group : o->branches) VK_RETURN_IF_ERROR(check_conditions(group));
    }
  }
  return {};
}

}  // namespace

std::vector<uint64_t> execute(const core::CoreDB& db, std::span<const Step> steps) {
  return run_plan(db, steps);
}

std::vector<uint64_t> execute_unordered(const core::CoreDB& db, std::span<const Step> steps) {
  Frame f{db, steps, {}, false, pages_rows(steps), {}, {}, {}, {}};
  f.any_order = true;
  run_frame(f);
  return std::move(f.cands);
}

Candidates execute_with_slots(const core::CoreDB& db, std::span<const Step> steps) {
  Frame f{db, steps, {}, false, pages_rows(steps), {}, {}, {}, {}};
  run_frame(f);
  Candidates out;
  out.ids = std::move(f.cands);
  if (f.scope && f.slots.size() == out.ids.size()) {
    out.coll = f.scope;
    out.slots = std::move(f.slots);
  }
  if (f.records.size() == out.ids.size()) out.records = std::move(f.records);
  return out;
}

std::optional<FieldIndexSeed> field_index_seed(const core::CoreDB& db, std::span<const Step> steps, size_t pos,
                                               bool row_paged, bool with_ids) {
  const uint64_t coll = steps[pos].get_if<Step::Collection>()->id;
  // A collection whose last member left may keep an empty member list or
  // none (after reopening): its index answers alike either way.
  if (db.btree_indexes.empty()) return std::nullopt;
  const std::span<const Step> tail = steps.subspan(pos + 1);
  FieldIndexSeed out;
  if (auto seed = db.btree_seed(coll, tail)) {
    out.ids = std::move(seed->ids);
    out.answered.push_back(pos + 1 + seed->pos);
    if (seed->second) out.answered.push_back(pos + 1 + *seed->second);
    out.field = seeded_step_field(steps[out.answered[0]]);
    return out;
  }
  if (row_paged) return std::nullopt;
  size_t sort_pos = pos + 1;
  while (sort_pos < steps.size() && !steps[sort_pos].is<Step::Sort>()) ++sort_pos;
  if (sort_pos == steps.size()) return std::nullopt;
  // Without ids wanted, a limit of 0 asks only whether the index answers.
  const std::optional<uint64_t> limit = with_ids ? limit_after(steps, row_paged, sort_pos) : 0;
  auto sorted = db.btree_sorted_seed_from_steps(coll, tail, limit);
  if (!sorted) return std::nullopt;
  out.ids = std::move(sorted->ids);
  out.answered.push_back(pos + 1 + sorted->pos);
  out.field = steps[out.answered[0]].get_if<Step::Sort>()->keys[0].field;
  out.ordered = true;
  return out;
}

sql::SqlStatus check_plan_supported(std::span<const Step> steps) {
  for (const Step& s : steps) {
    if (s.is<Step::WhereNot>() || s.is<Step::WhereOr>()) {
      VK_RETURN_IF_ERROR(check_conditions(std::span<const Step>(&s, 1)));
    } else if (const auto* h = s.get_if<Step::Having>()) {
      VK_RETURN_IF_ERROR(check_conditions(h->steps));
    } else if (const auto* i = s.get_if<Step::Intersect>()) {
      VK_RETURN_IF_ERROR(check_plan_supported(i->steps));
    } else if (const auto* u = s.get_if<Step::Union>()) {
      VK_RETURN_IF_ERROR(check_plan_supported(u->steps));
    } else if (const auto* d = s.get_if<Step::Subtract>()) {
      VK_RETURN_IF_ERROR(check_plan_supported(d->steps));
    }
  }
  return {};
}

bool vector_step_uses_graph(const core::CoreDB& db, std::span<const Step> steps, size_t pos) {
  const Step& step = steps[pos];
  if (!step.is<Step::VectorNear>() && !step.is<Step::SortByVector>()) return false;
  if (pos == 0) {
    // An unseeded VectorNear asks any graph of its field.
    const auto* near = step.get_if<Step::VectorNear>();
    if (near == nullptr) return false;
    auto g = db.hnsw_indexes.find(near->field);
    return g != db.hnsw_indexes.end() && g->second != nullptr && db.vector_stores.contains(near->field);
  }
  const bool row_paged = pages_rows(steps);
  size_t candidates = 0;
  const auto* scan = steps[pos - 1].get_if<Step::Collection>();
  if (scan != nullptr) {
    const core::MemberList* members = db.collection_members(scan->id);
    candidates = members == nullptr ? 0 : members->size();
  } else {
    // The candidates are what the steps before it leave.
    candidates = run_plan(db, steps.first(pos)).size();
  }
  return graph_asked(db, steps, row_paged, pos, candidates);
}

const std::string* key_equality(const Step& step) {
  const auto* eq = step.get_if<Step::WhereEq>();
  if (eq == nullptr || eq->field != "_key" || !eq->value.is_string()) return nullptr;
  return &eq->value.get_ref<const std::string&>();
}

bool pages_rows(std::span<const Step> steps) {
  for (const Step& s : steps) {
    if (s.is<Step::GroupBy>() || s.is<Step::Distinct>()) return true;
    if (const auto* sel = s.get_if<Step::Select>()) {
      for (const std::string& item : sel->items) {
        if (agg_inner(item)) return true;
      }
    }
  }
  return false;
}

}  // namespace velkora::query
