/*
 * Runs a MATCH statement with the first strategy whose conditions it meets: stages, a total count,
 * edge column aggregates, grouped strategies, then a count of filtered paths.
 * execute_match_agg_inner makes that choice, and stmt_needs_edge_meta feeds it, since a statement
 * that reads edge attributes may not use either count. collect_filtered_paths supplies the last
 * strategy, expanding the hops and then applying the destination conditions. Errors from expansion
 * and filtering pass straight to the caller.
 */
#include "query/match_pipeline.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "core/core_db.h"
#include "query/graph_dest_filter.h"
#include "query/match_fast_paths.h"
#include "query/match_grouped.h"
#include "query/match_return.h"
#include "query/match_with.h"

namespace velkora::query {
namespace {

// These two fields describe the path itself, so reading them through an edge variable needs no
// edge attributes.
bool is_path_field(std::string_view field) { return field == "_path_keys" || field == "_depth"; }

// Whether `var.field` reads stored attributes of one of `edge_vars`.
bool reads_edge_attr(const std::vector<std::string>& edge_vars, std::string_view var, std::string_view field) {
  return !is_path_field(field) && std::find(edge_vars.begin(), edge_vars.end(), var) != edge_vars.end();
}

// An empty return list also passes, since all_of holds over nothing.
bool only_counts(const MatchAggStmt& stmt) {
  return std::all_of(stmt.returns.begin(), stmt.returns.end(),
                     [](const ReturnItem& r) { return r.item.is<MatchAggReturn::Count>(); });
}

// Whether every condition is one the path filter settles: a literal on a
// hop destination variable.
bool dest_wheres_on_paths(const MatchAggStmt& stmt) {
  const VarPositions positions = var_positions(stmt.hops);
  // A condition that compares with a row reference, or whose variable has no hop position, makes
  // this false; an empty list passes.
  return std::all_of(stmt.dest_wheres.begin(), stmt.dest_wheres.end(), [&](const DestWhere& c) {
    return std::holds_alternative<json::Value>(c.value) && positions.contains(c.var);
  });
}

}  // namespace

// Stops at the first read it finds. With r as an edge variable, returning r.weight gives true,
// while r._depth gives false.
bool stmt_needs_edge_meta(const MatchAggStmt& stmt) {
  std::vector<std::string> edge_vars;
  for (const HopSpec& h : stmt.hops) {
    if (h.edge_var) edge_vars.push_back(*h.edge_var);
  }
  if (edge_vars.empty()) return false;
  for (const ReturnItem& r : stmt.returns) {
    const MatchAggReturn& item = r.item;
    if (const auto* f = item.get_if<MatchAggReturn::Field>()) {
      if (reads_edge_attr(edge_vars, f->var, f->field)) return true;
    }
    if (const auto* f = item.get_if<MatchAggReturn::PathAvg>()) {
      if (reads_edge_attr(edge_vars, f->var, f->field)) return true;
    }
    if (const auto* f = item.get_if<MatchAggReturn::PathSum>()) {
      if (reads_edge_attr(edge_vars, f->var, f->field)) return true;
    }
    if (const auto* f = item.get_if<MatchAggReturn::PathMin>()) {
      if (reads_edge_attr(edge_vars, f->var, f->field)) return true;
    }
    if (const auto* f = item.get_if<MatchAggReturn::PathMax>()) {
      if (reads_edge_attr(edge_vars, f->var, f->field)) return true;
    }
    // expr stays null unless the item is one of these four aggregates; their expressions may
    // mention an edge field at some depth, so math_refs_edge_field does the check.
    const MathExpr* expr = nullptr;
    if (const auto* a = item.get_if<MatchAggReturn::Sum>()) expr = &a->expr;
    if (const auto* a = item.get_if<MatchAggReturn::Avg>()) expr = &a->expr;
    if (const auto* a = item.get_if<MatchAggReturn::Min>()) expr = &a->expr;
    if (const auto* a = item.get_if<MatchAggReturn::Max>()) expr = &a->expr;
    if (expr != nullptr && math_refs_edge_field(*expr, edge_vars)) return true;
  }
  for (const DestWhere& c : stmt.dest_wheres) {
    if (reads_edge_attr(edge_vars, c.var, c.field)) return true;
  }
  if (stmt.group_by) {
    for (const auto& [var, field] : *stmt.group_by) {
      if (reads_edge_attr(edge_vars, var, field)) return true;
    }
  }
  return false;
}

sql::SqlResult<std::vector<RawPath>> collect_filtered_paths(const core::CoreDB& db, const MatchAggStmt& stmt,
                                                            std::span<const uint64_t> starts, bool collect_keys) {
  std::optional<size_t> limit;
  // Expansion may stop early only if no later step needs the remaining paths. Grouping merges
  // paths, ordering must see them all, and conditions drop some: with LIMIT 5, stopping at 5 paths
  // and then dropping 3 would leave 2 even if more paths match.
  if (!stmt.group_by && !stmt.order_by && stmt.dest_wheres.empty() && stmt.limit) limit = *stmt.limit;
  std::vector<RawPath> paths;
  // When the reverse anchor applies, it replaces forward expansion and gets neither the limit nor
  // the trail and key options. Its paths still go through the condition filter below.
  if (auto anchored = try_reverse_anchor(db, starts, stmt.hops, stmt.dest_wheres)) {
    paths = std::move(*anchored);
  } else {
    ExpandOptions opts;
    opts.limit = limit;
    opts.keep_trails = stmt_needs_var_path(stmt);
    opts.collect_keys = collect_keys;
    VK_ASSIGN_OR_RETURN(paths, collect_raw_paths_opts(db, starts, stmt.hops, opts));
  }
  if (paths.empty() || stmt.dest_wheres.empty()) return paths;
  return filter_raw_by_dest_where(db, std::move(paths), stmt.dest_wheres, var_positions(stmt.hops));
}

sql::SqlResult<std::vector<core::Hit>> execute_match_agg_inner(const core::CoreDB& db, const MatchAggStmt& stmt) {
  const bool needs_edge_meta = stmt_needs_edge_meta(stmt);
  // WITH stages, or a pattern without hops.
  if (stmt.with_stages.has_value() || stmt.hops.empty()) return execute_match_agg_with_stages(db, stmt);
  // Resolved only after the stages branch, which resolves its own start set.
  const std::vector<uint64_t> starts = resolve_match_start(db, stmt.start);
  // Total count.
  if (!stmt.group_by && only_counts(stmt) && stmt.dest_wheres.empty() && !needs_edge_meta) {
    std::vector<core::Hit> rows;
    if (stmt.limit == 0) return rows;  // a limit cuts the output row, not the paths
    rows.push_back(match_total_count(db, stmt, starts));
    return rows;
  }
  // Aggregates over the attribute columns of a single hop's edges.
  if (!stmt.group_by && stmt.hops.size() == 1 && stmt.dest_wheres.empty() && stmt.func_filters.empty() &&
      !stmt.distinct && !stmt.score_order && stmt.limit != 0 && stmt.hops[0].max_hops == 1 &&
      stmt.hops[0].edge_var && !stmt.returns.empty()) {
    // None is not a failure here: the statement goes on to the strategies below. A row can be
    // returned as it is, because LIMIT 0 was ruled out by the condition above.
    if (std::optional<core::Hit> row = try_edge_column_aggregate(db, stmt, starts)) {
      std::vector<core::Hit> rows;
      rows.push_back(std::move(*row));
      return rows;
    }
  }
  // Grouped strategies that count paths per group.
  VK_ASSIGN_OR_RETURN(std::optional<std::vector<core::Hit>> grouped,
                      try_grouped_strategies(db, stmt, starts, needs_edge_meta));
  // An error has already returned through the macro, so an empty optional means only that no
  // grouped strategy took the statement.
  if (grouped) return std::move(*grouped);
  // The general path.
  if (!stmt.group_by && only_counts(stmt) && stmt.func_filters.empty() && !needs_edge_meta &&
      dest_wheres_on_paths(stmt)) {
    std::vector<core::Hit> rows;
    // LIMIT 0 returns before any path is collected; a larger limit cannot cut the single row.
    if (stmt.limit == 0) return rows;
    // A count without destination conditions was answered above, so there are some here and
    // collect_filtered_paths sets no limit; the size is then the full number of matches. Keys are
    // not requested because only that number is used.
    VK_ASSIGN_OR_RETURN(std::vector<RawPath> paths, collect_filtered_paths(db, stmt, starts, false));
    json::Value row = json::Value::object();
    // Each item is a count of the same paths, so all aliases get one number. When nothing matches,
    // the row holds 0 rather than being left out.
    for (const ReturnItem& r : stmt.returns) row[r.alias] = static_cast<uint64_t>(paths.size());
    core::Hit hit;
    hit.payload = std::move(row);
    rows.push_back(std::move(hit));
    return rows;
  }
  // Grouping, aggregation and row projection of matched paths are not part
  // of this build yet.
  return sql::SqlError::invalid_value("MATCH queries are not supported by this build yet");
}

}  // namespace velkora::query
