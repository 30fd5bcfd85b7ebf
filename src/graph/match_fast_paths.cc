/*
 * Answers two shapes of MATCH statement with a single computed row, keeping counts or running
 * aggregates instead of path lists. The total count adds up path counts taken from the graph
 * helpers and puts the sum under the RETURN aliases. The edge aggregate first turns the RETURN
 * items into accumulators and gives up, before reading any edge, if an item or a field reference
 * does not suit it. It then walks the edges of the start nodes once, feeding the same field values
 * to the accumulators, and writes the row at the end. Destination tests have to be decided for a
 * set of nodes before they are asked about one.
 */
#include "graph/match_fast_paths.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/core_db.h"
#include "graph/graph_paths.h"
#include "graph/match_return.h"
#include "graph/node_conditions.h"
#include "graph/whole_graph_count.h"
#include "util/interrupt.h"

namespace velkora::query {
namespace {

using storage::AdjEntry;
using storage::EdgeColumn;

// JSON has no infinity or NaN, so such a result is stored as null. This is also how a MIN or MAX
// that met no edge becomes null.
json::Value finite_or_null(double x) { return std::isfinite(x) ? json::Value(x) : json::Value(nullptr); }

core::Hit computed_row(json::Value row) {
  core::Hit hit;
  hit.payload = std::move(row);
  return hit;
}

// One accumulator per RETURN item of the edge-column aggregate.
struct EdgeAcc {
  enum class Kind : uint8_t { kCount, kNow, kSum, kAvg, kMin, kMax };
  Kind kind;
  const MathExpr* expr = nullptr;
  // The running sum for kSum and kAvg, the best value so far for kMin and kMax. kCount and kNow
  // leave it unused.
  double value = 0.0;
};

// The accumulators of the items, the (variable, field) pairs their
// expressions read added to `refs`; none when an item is not COUNT, NOW()
// or SUM/AVG/MIN/MAX.
std::optional<std::vector<EdgeAcc>> edge_accs(const MatchAggStmt& stmt,
                                              std::vector<std::pair<std::string, std::string>>* refs) {
  using R = MatchAggReturn;
  std::vector<EdgeAcc> accs;
  accs.reserve(stmt.returns.size());
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const ReturnItem& r : stmt.returns) {
    const R& item = r.item;
    EdgeAcc::Kind kind = EdgeAcc::Kind::kCount;
    const MathExpr* expr = nullptr;
    if (item.is<R::Count>()) {
      kind = EdgeAcc::Kind::kCount;
    } else if (item.is<R::Now>()) {
      kind = EdgeAcc::Kind::kNow;
    } else if (const auto* a = item.get_if<R::Sum>()) {
      kind = EdgeAcc::Kind::kSum;
      expr = &a->expr;
    } else if (const auto* a = item.get_if<R::Avg>()) {
      kind = EdgeAcc::Kind::kAvg;
      expr = &a->expr;
    } else if (const auto* a = item.get_if<R::Min>()) {
      kind = EdgeAcc::Kind::kMin;
      expr = &a->expr;
    } else if (const auto* a = item.get_if<R::Max>()) {
      kind = EdgeAcc::Kind::kMax;
      expr = &a->expr;
    } else {
      // `refs` may already hold pairs from earlier items here, so it is only meaningful when
      // accumulators are returned.
      return std::nullopt;
    }
    if (expr != nullptr) expr->collect_fields(refs);
    // MIN starts at plus infinity and MAX at minus infinity, so the first finite value replaces
    // either one.
    const double initial = kind == EdgeAcc::Kind::kMin ? kInf : kind == EdgeAcc::Kind::kMax ? -kInf : 0.0;
    accs.push_back(EdgeAcc{kind, expr, initial});
  }
  return accs;
}

// The edge's number for `field`: its attribute column when that holds a
// value for the edge (a boolean reads 0), else the member of its metadata
// object, fetched once per edge into `meta`; 0 when neither is a number.
double edge_field(const core::CoreDB& db, const AdjEntry& e, const EdgeColumn* column, const std::string& field,
                  std::optional<std::optional<json::Value>>* meta) {
  // An index with its top bit set turns negative in the cast and skips the column, leaving the
  // metadata object as the source.
  if (column != nullptr && static_cast<int32_t>(e.meta_idx) >= 0) {
    if (std::optional<json::Value> v = column->at(e.meta_idx)) return json::is_number(*v) ? json::as_f64(*v) : 0.0;
  }
  // The outer optional records that the fetch was done, the inner one whether it found metadata.
  // An edge without metadata is therefore not fetched again for its next field.
  if (!meta->has_value()) *meta = db.edge_meta(e);
  const std::optional<json::Value>& m = **meta;
  if (!m || !m->is_object()) return 0.0;
  auto it = m->find(field);
  return it != m->end() && json::is_number(*it) ? json::as_f64(*it) : 0.0;
}

}  // namespace

sql::SqlResult<core::Hit> match_total_count(const core::CoreDB& db, const MatchAggStmt& stmt,
                                            std::span<const uint64_t> starts, const HopTests* tests,
                                            bool all_starts) {
  PathCount paths = 0;
  if (all_starts) {
    paths = count_from_every_node(db, stmt.hops, tests);
  } else {
    for (const auto& [node, n] : collect_final_dest_counts(db, starts, stmt.hops, tests)) paths = add_paths(paths, n);
  }
  // Tested before the total is used, so that a stopped statement ends in an error and not in a
  // row.
  if (interrupt::stopped()) return sql::SqlError::interrupted();
  VK_ASSIGN_OR_RETURN(const uint64_t total, path_count_value(paths));
  json::Value row = json::Value::object();
  // The kind of item is not checked: the caller must pass a statement whose RETURN items are all
  // COUNT.
  for (const ReturnItem& r : stmt.returns) row[r.alias] = total;
  return computed_row(std::move(row));
}

std::optional<core::Hit> try_edge_column_aggregate(const core::CoreDB& db, const MatchAggStmt& stmt,
                                                   std::span<const uint64_t> starts, const HopTests* tests) {
  if (stmt.hops.size() != 1 || !stmt.hops[0].edge_var || stmt.hops[0].max_hops != 1) return std::nullopt;
  const HopSpec& hop = stmt.hops[0];
  const std::string& edge_var = *hop.edge_var;

  std::vector<std::pair<std::string, std::string>> refs;
  std::optional<std::vector<EdgeAcc>> maybe_accs = edge_accs(stmt, &refs);
  if (!maybe_accs) return std::nullopt;
  std::vector<EdgeAcc>& accs = *maybe_accs;
  std::vector<std::string> fields;
  fields.reserve(refs.size());
  for (auto& [var, field] : refs) {
    // One reference to another variable, or to a field starting with an underscore, rejects the
    // whole statement.
    if (var != edge_var || field.starts_with('_')) return std::nullopt;
    fields.push_back(std::move(field));
  }
  // SUM(e.w) and AVG(e.w) both refer to w, which is then read once per edge. From here on,
  // `fields`, the column lists and `values` share the same index.
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());

  // The columns of the fields per edge type: a hop of any type meets
  // edges of several, each with its own columns.
  absl::flat_hash_map<uint64_t, std::vector<const EdgeColumn*>> columns;
  // The returned reference points into the map and a later insertion may move it, so it is used
  // for the current edge only.
  auto columns_of = [&](uint64_t type_id) -> const std::vector<const EdgeColumn*>& {
    auto [it, fresh] = columns.try_emplace(type_id);
    if (fresh) {
      it->second.reserve(fields.size());
      for (const std::string& f : fields) it->second.push_back(db.edge_store.edge_column(type_id, f));
    }
    return it->second;
  };

  std::vector<std::pair<std::string, double>> values;
  values.reserve(fields.size());
  for (const std::string& f : fields) values.emplace_back(f, 0.0);
  uint64_t edges = 0;
  if (tests != nullptr && tests->tests(0)) {
    // The destinations are read in one pass, not one by one.
    std::vector<uint64_t> reached;
    for (uint64_t start : starts) {
      for (const AdjEntry& e : hop.reverse ? db.rev_edges(start) : db.fwd_edges(start)) reached.push_back(e.neighbour);
    }
    // `reached` may hold repeats and neighbours over edges of other types. It covers every node
    // that `holds` is asked about below.
    tests->decide(0, reached);
  }
  for (uint64_t start : starts) {
    if (db.node_data(start) == nullptr) continue;
    for (const AdjEntry& e : hop.reverse ? db.rev_edges(start) : db.fwd_edges(start)) {
      if (hop.edge_type != 0 && e.type_id != hop.edge_type) continue;
      if (db.node_data(e.neighbour) == nullptr || (tests != nullptr && !tests->holds(0, e.neighbour))) continue;
      if (!fields.empty()) {
        const std::vector<const EdgeColumn*>& cols = columns_of(e.type_id);
        std::optional<std::optional<json::Value>> meta;
        for (size_t i = 0; i < fields.size(); ++i) values[i].second = edge_field(db, e, cols[i], fields[i], &meta);
      }
      // Counted once per accepted edge, whether or not it has the fields. With w = 4 on one edge
      // and no w on another, SUM(e.w) is 4, AVG(e.w) is 2 and MIN(e.w) is 0.
      ++edges;
      for (EdgeAcc& acc : accs) {
        if (acc.expr == nullptr) continue;
        const double x = eval_edge_math(*acc.expr, edge_var, values);
        switch (acc.kind) {
          case EdgeAcc::Kind::kSum:
          case EdgeAcc::Kind::kAvg: acc.value += x; break;
          // A NaN fails this comparison and leaves the minimum as it was, whereas in a sum it
          // persists and ends as null.
          case EdgeAcc::Kind::kMin: if (x < acc.value) acc.value = x; break;
          case EdgeAcc::Kind::kMax: if (x > acc.value) acc.value = x; break;
          default: break;
        }
      }
    }
  }

  // A row is produced even when no edge matched: COUNT is 0, SUM is 0.0, and AVG, MIN and MAX are
  // null.
  json::Value row = json::Value::object();
  for (size_t i = 0; i < accs.size(); ++i) {
    const EdgeAcc& acc = accs[i];
    json::Value value;
    switch (acc.kind) {
      case EdgeAcc::Kind::kCount: value = edges; break;
      case EdgeAcc::Kind::kNow: value = now_seconds(); break;
      case EdgeAcc::Kind::kSum:
      case EdgeAcc::Kind::kMin:
      case EdgeAcc::Kind::kMax: value = finite_or_null(acc.value + 0.0); break;  // -0.0 shown as 0.0
      case EdgeAcc::Kind::kAvg:
        value = edges == 0 ? json::Value(nullptr) : finite_or_null(acc.value / static_cast<double>(edges));
        break;
    }
    // Accumulator i belongs to RETURN item i, since one was pushed per item in order. Of two items
    // with the same alias, the later one stays.
    row[stmt.returns[i].alias] = std::move(value);
  }
  return computed_row(std::move(row));
}

}  // namespace velkora::query
