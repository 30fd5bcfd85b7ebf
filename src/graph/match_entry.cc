#include "graph/match_entry.h"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "core/core_db.h"
#include "geo/measures.h"
#include "graph/graph_dest_filter.h"
#include "graph/graph_paths.h"
#include "graph/match_pipeline.h"
#include "graph/match_return.h"
#include "graph/node_conditions.h"
#include "query/compare.h"
#include "query/executor.h"
#include "query/result_set.h"
#include "query/score_eval.h"
#include "util/seahash.h"
#include "util/stoppable_sort.h"
#include "util/interrupt.h"

namespace velkora::query {
namespace {

constexpr std::string_view kNodeKeyColumn = "__pp_key__";
constexpr std::string_view kOrderKeyColumn = "__order_key__";

bool is_aggregate(const MatchAggReturn& item) {
  return item.is<MatchAggReturn::Count>() || item.is<MatchAggReturn::CountDistinct>() ||
         item.is<MatchAggReturn::Sum>() || item.is<MatchAggReturn::Avg>() || item.is<MatchAggReturn::Min>() ||
         item.is<MatchAggReturn::Max>();
}

// Without GROUP BY, a statement with an aggregate item gives one row.
bool aggregate_only(const MatchAggStmt& stmt) {
  return !stmt.group_by && std::any_of(stmt.returns.begin(), stmt.returns.end(),
                                       [](const ReturnItem& r) { return is_aggregate(r.item); });
}

// A hidden column holding the full key of the node bound to `var` (the
// last hop's destination, or the start without hops, when empty), as the
// engine keys it; empty when there is no variable to read.
std::string node_key_column(MatchAggStmt* stmt, std::string var, std::vector<std::string>* hidden) {
  if (var.empty() && !stmt->hops.empty()) var = stmt->hops.back().dest_var;
  if (var.empty() && stmt->start_var) var = *stmt->start_var;
  if (var.empty()) return {};
  std::string name = unused_alias(stmt->returns, std::string(kNodeKeyColumn));
  stmt->returns.push_back(ReturnItem{MatchAggReturn::Field{node_key_slot(var), "*"}, name});
  hidden->push_back(name);
  return name;
}

// The column an ORDER BY key orders by. A member of a node (var.field, or a
// bare name aliasing an item that reads one) orders ungrouped rows by a
// hidden copy that leaves a missing member out, so that missing sorts before
// null as in plain selects; grouped rows show one group for both and are
// ordered by the item's column. Any other bare name is a column.
std::string order_column(MatchAggStmt* stmt, const std::string& key, std::vector<std::string>* hidden) {
  if (stmt->group_by && key.find('.') == std::string::npos) return key;
  std::optional<std::pair<std::string, std::string>> member = ordered_member(stmt->returns, key);
  if (!member) return key;
  auto& [var, field] = *member;
  if (stmt->group_by) {
    for (const ReturnItem& r : stmt->returns) {
      const auto* f = r.item.get_if<MatchAggReturn::Field>();
      if (f != nullptr && f->var == var && f->field == field) return r.alias;
    }
  }
  std::string name = unused_alias(stmt->returns, std::string(kOrderKeyColumn));
  stmt->returns.push_back(
      ReturnItem{MatchAggReturn::Field{std::move(var), std::move(field), !stmt->group_by.has_value()}, name});
  hidden->push_back(name);
  return name;
}

const json::Value* member(const core::Hit& row, std::string_view name) {
  if (!row.payload || !row.payload->is_object()) return nullptr;
  const auto& map = row.payload->get_ref<const json::Value::object_t&>();
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

// The node whose full key the row holds in `column`; 0 without one.
uint64_t row_node(const core::Hit& row, const std::string& column) {
  if (column.empty()) return 0;
  const json::Value* key = member(row, column);
  if (key == nullptr || !key->is_string()) return 0;
  return seahash(key->get_ref<const std::string&>());
}

bool bm25_accepts(CmpOp op, double s, double t) {
  switch (op) {
    case CmpOp::Eq: return s == t;
    case CmpOp::Neq: return !(s == t);
    case CmpOp::Lt: return s < t;
    case CmpOp::Gt: return s > t;
    case CmpOp::Lte: return s <= t;
    case CmpOp::Gte: return s >= t;
    case CmpOp::ILike: return false;
  }
  return false;
}

// The BM25 tables the filters read: one per (field, query) pair, with every
// document's score, as an ORDER BY of the same BM25 reads them.
Bm25Tables filter_tables(const core::CoreDB& db, std::span<const MatchFuncFilter> filters) {
  Bm25Keys keys;
  for (const MatchFuncFilter& f : filters) {
    if (const auto* b = f.get_if<MatchFuncFilter::Bm25>()) keys.emplace(b->field, b->query);
  }
  if (keys.empty()) return {};
  return build_score_maps(db, VectorKeys{}, std::move(keys)).bm25;
}

bool node_passes(const core::CoreDB& db, uint64_t node, const MatchFuncFilter& f, const Bm25Tables& tables) {
  if (const auto* d = f.get_if<MatchFuncFilter::StDWithin>()) {
    const core::NodeData* nd = db.node_data(node);
    if (nd == nullptr || !nd->spatial_meta) return false;
    const geo::Point centroid{nd->spatial_meta->centroid_lat, nd->spatial_meta->centroid_lon};
    return d->radius_km >= geo::haversine_km(geo::Point{d->lat, d->lon}, centroid);
  }
  const auto& b = *f.get_if<MatchFuncFilter::Bm25>();
  double score = 0.0;
  if (auto table = tables.find(Bm25Key(b.field, b.query)); table != tables.end()) {
    if (auto it = table->second.find(node); it != table->second.end()) score = it->second;
  }
  return bm25_accepts(b.op, score, b.threshold);
}

// The identity of a row for DISTINCT: its compact JSON without the members
// whose names start "__".
std::string distinct_text(const core::Hit& row) {
  std::string out;
  if (!row.payload) return out;
  if (!row.payload->is_object()) {
    json::write(*row.payload, &out);
    return out;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : row.payload->get_ref<const json::Value::object_t&>()) {
    if (name.starts_with("__")) continue;
    if (!first) out.push_back(',');
    first = false;
    json::write_string(name, &out);
    out.push_back(':');
    json::write(value, &out);
  }
  out.push_back('}');
  return out;
}

void keep_distinct(std::vector<core::Hit>* rows) {
  absl::flat_hash_set<std::string> seen;
  seen.reserve(rows->size());
  std::erase_if(*rows, [&](const core::Hit& row) {
    return !interrupt::poll(8) && !seen.insert(distinct_text(row)).second;
  });
}

// Reorders `rows` by the permutation `perm` (perm[i]: the old index of the
// row that goes to place i).
void permute(std::vector<core::Hit>* rows, const std::vector<size_t>& perm) {
  std::vector<core::Hit> sorted;
  sorted.reserve(rows->size());
  for (size_t i : perm) sorted.push_back(std::move((*rows)[i]));
  *rows = std::move(sorted);
}

std::vector<size_t> identity(size_t n) {
  std::vector<size_t> perm(n);
  for (size_t i = 0; i < n; ++i) perm[i] = i;
  return perm;
}

void order_by_score(const core::CoreDB& db, std::vector<core::Hit>* rows, const ScoreOrder& order,
                    const std::string& key_column) {
  Bm25Keys bm25_keys;
  VectorKeys vector_keys;
  gather_bm25_keys(order.expr, &bm25_keys);
  gather_vector_keys(order.expr, &vector_keys);
  const ScoreTables tables = build_score_maps(db, std::move(vector_keys), std::move(bm25_keys));
  std::vector<double> scores;
  scores.reserve(rows->size());
  for (const core::Hit& row : *rows) {
    if (interrupt::poll(interrupt::kDoc)) return;
    const uint64_t node = row_node(row, key_column);
    std::optional<json::Value> payload = db.get_payload(node);
    scores.push_back(eval_score(order.expr, node, payload ? *payload : json::Value(), db, tables.bm25,
                                tables.vectors));
  }
  std::vector<size_t> perm = identity(rows->size());
  const bool ascending = order.ascending;
  std::stable_sort(perm.begin(), perm.end(), [&](size_t a, size_t b) {
    return ascending ? scores[a] < scores[b] : scores[a] > scores[b];
  });
  permute(rows, perm);
}

void order_by_column(std::vector<core::Hit>* rows, const std::string& column, bool ascending) {
  // The column's value per row (absent: null pointer), and the compact text
  // of each array and object, taken once.
  std::vector<const json::Value*> keys;
  std::vector<std::optional<std::string>> texts;
  keys.reserve(rows->size());
  texts.resize(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    if (interrupt::poll(8)) return;
    const json::Value* v = member((*rows)[i], column);
    if (v != nullptr && (v->is_array() || v->is_object())) texts[i] = json::to_string(*v);
    keys.push_back(v);
  }
  std::vector<size_t> perm = identity(rows->size());
  stoppable_stable_sort(perm.begin(), perm.end(), [&](size_t a, size_t b) {
    const std::weak_ordering c = cmp_values(keys[a], keys[b], texts[a] ? &*texts[a] : nullptr,
                                            texts[b] ? &*texts[b] : nullptr);
    return ascending ? c < 0 : c > 0;
  });
  permute(rows, perm);
}

// The remedies that can bring the statement within the walk bound: a LIMIT
// only where rows come straight from the walk (no ordering, DISTINCT,
// grouping, aggregate, function filter, WITH stage or condition on more
// than one node) and there is none yet.
WalkRemedies walk_remedies(const MatchAggStmt& stmt) {
  WalkRemedies r;
  auto ranged = [](const std::vector<HopSpec>& hops) {
    return std::any_of(hops.begin(), hops.end(), [](const HopSpec& h) { return h.max_hops > 1; });
  };
  r.hop_ranges = ranged(stmt.hops);
  if (stmt.with_stages) {
    for (const WithStage& stage : *stmt.with_stages) r.hop_ranges = r.hop_ranges || ranged(stage.hops);
  }
  r.start_set = stmt.start.kind != MatchStart::Kind::kNode;
  std::vector<DestWhere> rest = stmt.dest_wheres;
  take_node_conditions(stmt.start_var, stmt.hops, &rest);
  r.limit = !stmt.limit && !stmt.order_by && !stmt.score_order && !stmt.distinct && !stmt.group_by &&
            !aggregate_only(stmt) && stmt.func_filters.empty() && !stmt.with_stages && rest.empty();
  return r;
}

}  // namespace

std::vector<RawPath> filter_paths_by_func_filters(const core::CoreDB& db, const MatchAggStmt& stmt,
                                                 std::vector<RawPath> paths, std::span<const MatchFuncFilter> filters) {
  if (filters.empty() || paths.empty()) return paths;
  return filter_paths_by_func_filters(db, stmt, std::move(paths), filters, filter_tables(db, filters));
}

std::vector<RawPath> filter_paths_by_func_filters(const core::CoreDB& db, const MatchAggStmt& stmt,
                                                 std::vector<RawPath> paths, std::span<const MatchFuncFilter> filters,
                                                 const Bm25ScoreMaps& tables) {
  if (filters.empty() || paths.empty()) return paths;
  const VarPositions positions = var_positions(stmt.hops);
  auto node_of = [&](const RawPath& p, const std::string& var) -> uint64_t {
    if (var.empty()) return p.nodes.empty() ? p.start : p.nodes.back();
    if (auto it = positions.find(var); it != positions.end()) {
      return it->second < p.nodes.size() ? p.nodes[it->second] : 0;
    }
    if (stmt.start_var && var == *stmt.start_var) return p.start;
    return 0;
  };
  std::erase_if(paths, [&](const RawPath& p) {
    return !std::all_of(filters.begin(), filters.end(),
                        [&](const MatchFuncFilter& f) { return node_passes(db, node_of(p, f.var()), f, tables); });
  });
  return paths;
}

std::vector<core::Hit> postprocess_match_rows(const core::CoreDB& db, std::vector<core::Hit> rows,
                                              const MatchRowPlan& plan) {
  if (plan.distinct || plan.score || plan.order || !plan.hidden.empty()) parse_text_rows(&rows);
  if (plan.distinct) keep_distinct(&rows);
  if (plan.score) {
    if (rows.size() >= 2) order_by_score(db, &rows, *plan.score, plan.score_key_column);
  } else if (plan.order && rows.size() >= 2) {
    order_by_column(&rows, plan.order->first, plan.order->second);
  }
  if (plan.limit && rows.size() > *plan.limit) rows.resize(static_cast<size_t>(*plan.limit));
  if (!plan.hidden.empty()) {
    for (core::Hit& row : rows) {
      if (!row.payload || !row.payload->is_object()) continue;
      for (const std::string& name : plan.hidden) row.payload->erase(name);
    }
  }
  return rows;
}

sql::SqlResult<std::vector<core::Hit>> execute_match_agg(const core::CoreDB& db, MatchAggStmt stmt) {
  if (stmt.score_order) VK_RETURN_IF_ERROR(check_query_vectors(db, stmt.score_order->expr));
  const WalkAdvice advice(walk_remedies(stmt));
  // Function filters stay in the statement: every strategy tests them on
  // the paths, before grouping and aggregation.
  MatchRowPlan plan;
  plan.distinct = stmt.distinct;
  plan.limit = std::exchange(stmt.limit, std::nullopt);
  std::optional<ScoreOrder> score = std::exchange(stmt.score_order, std::nullopt);
  std::optional<MatchOrder> order = std::exchange(stmt.order_by, std::nullopt);
  // The limit of an aggregate-only statement cuts its output row, never the
  // paths it aggregates, so it stays here.
  const bool one_row = aggregate_only(stmt);
  if (!score && !order && !stmt.distinct && !one_row) {
    stmt.limit = plan.limit;
    return execute_match_agg_inner(db, stmt);
  }
  // One aggregate row (the stage executor may give more) has nothing to
  // order.
  if (!one_row || stmt.with_stages) {
    if (score) {
      plan.score_key_column = node_key_column(&stmt, score->var, &plan.hidden);
      plan.score = std::move(score);
    } else if (order) {
      plan.order.emplace(order_column(&stmt, order->key, &plan.hidden), order->ascending);
    }
  }
  VK_ASSIGN_OR_RETURN(std::vector<core::Hit> rows, execute_match_agg_inner(db, stmt));
  if (interrupt::stopped()) return sql::SqlError::interrupted();
  return postprocess_match_rows(db, std::move(rows), plan);
}

}  // namespace velkora::query
