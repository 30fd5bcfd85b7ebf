/*
 * Drops raw graph paths that fail conditions on the nodes they bind, or function filters on the
 * node they end at. Variable names are first mapped to hop positions, and that map tells the
 * condition filter which node of a path to test. The filter settles what it can from index
 * verdicts, reads the payloads of the remaining nodes in one batch, and then tests each surviving
 * path against those rows. Function filters read no payloads: they use the node's spatial metadata
 * or score tables prepared by the caller. Surviving paths keep their relative order.
 */
#include "query/graph_dest_filter.h"

#include <algorithm>
#include <utility>

#include "core/core_db.h"
#include "geo/measures.h"
#include "query/compare.h"
#include "query/member_reader.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

// One condition this filter applies: on the node a path binds at `pos`.
struct Active {
  // Points into the caller's conditions, as `value` does, so an Active must not outlive them.
  const DestWhere* cond;
  size_t pos;
  const json::Value* value;
  // The index answer and the interned collection name it answers for.
  const std::string* index_coll = nullptr;
  std::optional<absl::flat_hash_set<uint64_t>> index_ids;
};

// The index's verdict on `node`; none when the node lies outside the
// collection the index answers for (or there is no index).
std::optional<bool> by_index(const core::CoreDB& db, const Active& a, uint64_t node) {
  if (!a.index_ids) return std::nullopt;
  const core::NodeData* nd = db.node_data(node);
  // Collection names are compared by pointer, which works only because they are interned; equal
  // text at another address would count as a different collection.
  if (nd == nullptr || nd->coll != a.index_coll) return std::nullopt;
  return a.index_ids->contains(node);
}

}  // namespace

VarPositions var_positions(std::span<const HopSpec> hops) {
  VarPositions out;
  // When a variable is bound by several hops, the last one wins: hops a, b, a give a = 2 and b =
  // 1.
  for (size_t i = 0; i < hops.size(); ++i) out[hops[i].dest_var] = i;
  return out;
}

std::optional<absl::flat_hash_set<uint64_t>> index_candidates(const core::CoreDB& db, uint64_t collection_id,
                                                              const DestWhere& cond) {
  // Field B-tree indexes are not part of this build yet: every condition is
  // decided on payloads.
  (void)db;
  (void)collection_id;
  (void)cond;
  return std::nullopt;
}

// Conditions are joined by AND. A path is dropped when it is too short to reach a condition's
// position, when the node there has no object payload, or when the member is missing, whatever the
// operator.
std::vector<RawPath> filter_raw_by_dest_where(const core::CoreDB& db, std::vector<RawPath> paths,
                                              std::span<const DestWhere> conditions, const VarPositions& positions) {
  std::vector<Active> active;
  for (const DestWhere& cond : conditions) {
    auto it = positions.find(cond.var);
    const auto* value = std::get_if<json::Value>(&cond.value);
    // A condition on a variable that no hop binds, or whose value is not a plain JSON value, is
    // passed over and removes no path.
    if (it == positions.end() || value == nullptr) continue;
    active.push_back(Active{&cond, it->second, value});
  }
  if (active.empty()) return paths;

  // An index of the collection of the first node the condition binds.
  for (Active& a : active) {
    auto first = std::find_if(paths.begin(), paths.end(), [&](const RawPath& p) { return a.pos < p.nodes.size(); });
    if (first == paths.end()) continue;
    const core::NodeData* nd = db.node_data(first->nodes[a.pos]);
    if (nd == nullptr || nd->coll == nullptr) continue;
    a.index_ids = index_candidates(db, seahash(*nd->coll), *a.cond);
    a.index_coll = nd->coll;
  }

  // Index verdicts first; then the payloads of the nodes no index decides.
  std::vector<RawPath> kept;
  std::vector<uint64_t> to_read;
  for (RawPath& p : paths) {
    const bool pass = std::all_of(active.begin(), active.end(), [&](const Active& a) {
      // The length test must come first, as it guards the node access. An undecided node counts as
      // passing here and is settled from its payload below.
      return a.pos < p.nodes.size() && by_index(db, a, p.nodes[a.pos]).value_or(true);
    });
    if (!pass) continue;
    for (const Active& a : active) {
      // Indexing without a bounds check is fine from here on, since each path that got this far is
      // long enough for every active condition.
      if (!by_index(db, a, p.nodes[a.pos])) to_read.push_back(p.nodes[a.pos]);
    }
    kept.push_back(std::move(p));
  }
  if (to_read.empty()) return kept;
  // Several paths can share a node, so the ids are made distinct and each payload is read once.
  distinct_in_storage_order(db, &to_read);

  MemberNeeds needs;
  // The fields of all active conditions are requested together, so one row per node serves each
  // condition that lands on it.
  for (const Active& a : active) needs.add_member(a.cond->field);
  MemberReader reader(db, to_read, needs);
  absl::flat_hash_map<uint64_t, json::Value> rows;
  rows.reserve(to_read.size());
  for (size_t i = 0; i < to_read.size(); ++i) {
    // A node without a row is left out of the map, and the lookup below then rejects the paths
    // that need it.
    if (const json::Value* row = reader.row(i)) rows.emplace(to_read[i], *row);
  }

  std::erase_if(kept, [&](const RawPath& p) {
    for (const Active& a : active) {
      const uint64_t node = p.nodes[a.pos];
      if (by_index(db, a, node)) continue;
      auto it = rows.find(node);
      if (it == rows.end() || !it->second.is_object()) return true;
      auto member = it->second.find(a.cond->field);
      if (member == it->second.end() || !apply(a.cond->op, *member, *a.value)) return true;
    }
    return false;
  });
  return kept;
}

std::vector<RawPath> filter_raw_by_func_filters(const core::CoreDB& db, std::vector<RawPath> paths,
                                                std::span<const MatchFuncFilter> filters, const Bm25ScoreMaps& scores) {
  if (filters.empty()) return paths;
  // Tests one filter on one node. A node without spatial metadata fails the distance test, and a
  // distance equal to the radius passes.
  auto passes = [&](uint64_t node, const MatchFuncFilter& f) {
    if (const auto* d = f.get_if<MatchFuncFilter::StDWithin>()) {
      const core::NodeData* nd = db.node_data(node);
      if (nd == nullptr || !nd->spatial_meta) return false;
      const geo::Point centroid{nd->spatial_meta->centroid_lat, nd->spatial_meta->centroid_lon};
      return geo::haversine_km(centroid, geo::Point{d->lat, d->lon}) <= d->radius_km;
    }
    // There are two filter kinds here: whatever is not StDWithin is read as Bm25.
    const auto& b = *f.get_if<MatchFuncFilter::Bm25>();
    // A node absent from the score table, or a query without a table, scores 0.0 and is still
    // compared, so a test for scores below 0.5 keeps it.
    double score = 0.0;
    if (auto table = scores.find(std::make_pair(b.field, b.query)); table != scores.end()) {
      if (auto it = table->second.find(node); it != table->second.end()) score = it->second;
    }
    return b.op != CmpOp::ILike && apply(b.op, json::Value(score), json::Value(b.threshold));
  };
  std::erase_if(paths, [&](const RawPath& p) {
    // A path without hops is judged by its start node.
    const uint64_t last = p.nodes.empty() ? p.start : p.nodes.back();
    return !std::all_of(filters.begin(), filters.end(), [&](const MatchFuncFilter& f) { return passes(last, f); });
  });
  return paths;
}

}  // namespace velkora::query
