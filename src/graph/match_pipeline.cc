/*
 * Answers one prepared MATCH statement by checking its shape against a series of strategies and
 * falling through to the general path when none of them fits. Statements with WITH stages or
 * without hops leave at once; the others are narrowed first, and the strategies after that share
 * the narrowed statement and its hop tests. The facts derived from the statement then decide
 * whether paths are walked or built, and whether built paths carry keys. Built paths go through
 * the destination conditions, then the function filters, then aggregation, in that order.
 */
#include "graph/match_pipeline.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "core/core_db.h"
#include "graph/graph_dest_filter.h"
#include "graph/match_aggregate.h"
#include "graph/match_entry.h"
#include "graph/match_fast_paths.h"
#include "graph/match_grouped.h"
#include "graph/match_return.h"
#include "graph/match_with.h"
#include "util/overloaded.h"

namespace velkora::query {
namespace {

// Both members describe the path itself, so reading them alone does not call for an edge lookup.
// math_refs_edge_field tests for the same two names on its own, so a change here has to be made
// there too.
bool is_path_field(std::string_view field) { return field == "_path_keys" || field == "_depth"; }

// Whether `var.field` reads stored attributes of one of `edge_vars`.
bool reads_edge_attr(const std::vector<std::string>& edge_vars, std::string_view var, std::string_view field) {
  return !is_path_field(field) && std::find(edge_vars.begin(), edge_vars.end(), var) != edge_vars.end();
}

// Whether the item reads stored attributes of one of `edge_vars`.
bool item_reads_edge_attr(const MatchAggReturn& item, const std::vector<std::string>& edge_vars) {
  return std::visit(
      Overloaded{[](const MatchAggReturn::Count&) { return false; },
                 [](const MatchAggReturn::Now&) { return false; },
                 [&](const MatchAggReturn::AllFields& a) {
                   return std::find(edge_vars.begin(), edge_vars.end(), a.var) != edge_vars.end();
                 },
                 [&](const MatchAggReturn::Case& c) {
                   // Only the conditions can name a variable: case_value returns the branch and
                   // ELSE values as they stand.
                   return std::any_of(c.expr.branches.begin(), c.expr.branches.end(), [&](const CaseBranch& b) {
                     return reads_edge_attr(edge_vars, b.cond.var, b.cond.field);
                   });
                 },
                 [&](const auto& v) {
                   // Items over an arithmetic expression are searched leaf by leaf; the remaining
                   // kinds carry one `var` and one `field`. A new item kind with neither shape
                   // does not compile here and needs a lambda of its own.
                   if constexpr (requires { v.expr; }) {
                     return math_refs_edge_field(v.expr, edge_vars);
                   } else {
                     return reads_edge_attr(edge_vars, v.var, v.field);
                   }
                 }},
      item.variant());
}

bool only_counts(const MatchAggStmt& stmt) {
  return std::all_of(stmt.returns.begin(), stmt.returns.end(),
                     [](const ReturnItem& r) { return r.item.is<MatchAggReturn::Count>(); });
}

}  // namespace

bool stmt_needs_edge_meta(const MatchAggStmt& stmt) {
  std::vector<std::string> edge_vars;
  for (const HopSpec& h : stmt.hops) {
    if (h.edge_var) edge_vars.push_back(*h.edge_var);
  }
  // Without a named edge nothing below could match, so the scans are skipped.
  if (edge_vars.empty()) return false;
  for (const ReturnItem& r : stmt.returns) {
    if (item_reads_edge_attr(r.item, edge_vars)) return true;
  }
  // Conditions and grouping pairs count as reads as well: `e.weight > 1` needs the lookup even
  // when the items return nothing but a count.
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

MatchAggFacts match_agg_facts(const MatchAggStmt& stmt, bool needs_edge_meta) {
  MatchAggFacts facts;
  facts.needs_edge_meta = needs_edge_meta;
  if (stmt.start_var) {
    const std::string& sv = *stmt.start_var;
    const bool read = std::any_of(stmt.returns.begin(), stmt.returns.end(),
                                  [&](const ReturnItem& r) { return references_var(r.item, sv); }) ||
                      (stmt.group_by && std::any_of(stmt.group_by->begin(), stmt.group_by->end(),
                                                    [&](const auto& pair) { return pair.first == sv; }));
    if (read) facts.start_binding = sv;
  }
  facts.positions = var_positions(stmt.hops);
  const bool has_aggregate = std::any_of(stmt.returns.begin(), stmt.returns.end(),
                                         [](const ReturnItem& r) { return is_aggregate_item(r.item); });
  // The pipeline reads this flag when no path is left: such a statement still goes on to
  // aggregation, while a grouped or plain one returns no rows.
  facts.aggregate_only = !stmt.group_by && has_aggregate;
  // A condition comparing with a name is never settled by the path filter.
  facts.conditions_applied = std::all_of(stmt.dest_wheres.begin(), stmt.dest_wheres.end(), [&](const DestWhere& c) {
    // One condition on a variable without a hop position, or compared with anything but a literal,
    // clears the flag. With no conditions it is true.
    return facts.positions.contains(c.var) && std::holds_alternative<json::Value>(c.value);
  });
  facts.agg_positions = facts.positions;
  // try_emplace keeps the hop's position when the start variable's name is also a hop variable.
  if (stmt.start_var) facts.agg_positions.try_emplace(*stmt.start_var, kStartPosition);
  for (size_t i = 0; i < stmt.hops.size(); ++i) {
    const std::optional<std::string>& edge = stmt.hops[i].edge_var;
    // An edge variable gets a position only if it can stand for a single edge: a hop of more than
    // one step binds several, and a name that already has a position keeps that one.
    if (!edge || stmt.hops[i].max_hops != 1 || facts.agg_positions.contains(*edge)) continue;
    const bool named_again = std::any_of(stmt.hops.begin(), stmt.hops.end(), [&](const HopSpec& h) {
      // The address comparison leaves out the hop itself. A name used on two hops is therefore
      // refused for both: with `e` on hops 0 and 1, each finds the other.
      return &h != &stmt.hops[i] && h.edge_var == edge;
    });
    // The hop's index is packed together with the edge marker, so hop 2 is stored as kEdgePosition
    // | 2 and is_edge_position can tell it from a node's position.
    if (!named_again) facts.agg_positions.emplace(*edge, kEdgePosition | i);
  }
  // When this holds, the general path builds paths without their keys, so what is read afterwards
  // must be reachable through a position: the conditions are settled, and both the grouping pairs
  // and the items are checked against agg_positions.
  facts.path_aggregation =
      facts.conditions_applied && has_aggregate &&
      (!stmt.group_by || std::all_of(stmt.group_by->begin(), stmt.group_by->end(),
                                     [&](const auto& pair) {
                                       // An unknown variable rules path aggregation out, and so
                                       // does grouping on `_path_keys` or `_depth` of an edge.
                                       const auto pos = facts.agg_positions.find(pair.first);
                                       return pos != facts.agg_positions.end() &&
                                              !(is_edge_position(pos->second) && is_path_field(pair.second));
                                     })) &&
      std::all_of(stmt.returns.begin(), stmt.returns.end(), [&](const ReturnItem& r) {
        return item_allows_path_aggregation(r.item, stmt, facts.agg_positions);
      });
  return facts;
}

std::optional<std::vector<RawPath>> anchored_paths(const core::CoreDB& db, std::span<const uint64_t> starts,
                                                   const MatchAggStmt& stmt, const HopTests* tests) {
  // An empty vector is an answer too, meaning that no path matches; only nullopt sends the caller
  // on to expansion.
  std::optional<std::vector<RawPath>> paths = try_reverse_anchor(db, starts, stmt.hops, stmt.dest_wheres);
  if (paths && tests != nullptr) {
    // The reverse walk is not given the tests, so they are applied here. The shortcut covers a
    // single hop, whose destination is nodes[0] and is tested as hop 0.
    std::erase_if(*paths, [&](const RawPath& p) { return !tests->holds(0, p.nodes[0]); });
  }
  return paths;
}

sql::SqlResult<std::vector<RawPath>> collect_filtered_paths(const core::CoreDB& db, const MatchAggStmt& stmt,
                                                            std::span<const uint64_t> starts, bool collect_keys,
                                                            const HopTests* tests) {
  // The limit goes into expansion only when nothing after it can drop or
  // merge paths; an aggregate's limit counts its output rows.
  const bool has_aggregate = std::any_of(stmt.returns.begin(), stmt.returns.end(),
                                         [](const ReturnItem& r) { return is_aggregate_item(r.item); });
  std::optional<size_t> limit;
  if (!stmt.group_by && !stmt.order_by && stmt.dest_wheres.empty() && stmt.func_filters.empty() && !has_aggregate &&
      stmt.limit) {
    limit = *stmt.limit;
  }
  std::vector<RawPath> paths;
  // The limit is not passed on, and nothing is lost by it: the anchor rests on a `_key` condition,
  // and a statement with destination conditions has left `limit` empty above.
  if (auto anchored = anchored_paths(db, starts, stmt, tests)) {
    paths = std::move(*anchored);
  } else {
    ExpandOptions opts;
    opts.limit = limit;
    opts.keep_trails = stmt_needs_var_path(stmt);
    opts.collect_keys = collect_keys;
    opts.tests = tests;
    VK_ASSIGN_OR_RETURN(paths, collect_raw_paths_opts(db, starts, stmt.hops, opts));
  }
  if (paths.empty() || stmt.dest_wheres.empty()) return paths;
  // Anchored paths pass through this filter as well, which applies the conditions besides the one
  // that pinned the destination.
  return filter_raw_by_dest_where(db, std::move(paths), stmt.dest_wheres, var_positions(stmt.hops));
}

sql::SqlResult<std::vector<core::Hit>> execute_match_agg_inner(const core::CoreDB& db, const MatchAggStmt& original) {
  // WITH stages, or a pattern without hops.
  if (original.with_stages.has_value() || original.hops.empty()) return execute_match_agg_with_stages(db, original);
  // Conditions on single nodes are tested as the walks reach them: the
  // start set is narrowed first, hop destinations as they are reached.
  NarrowedPattern narrowed(db, original);
  const MatchAggStmt& stmt = narrowed.stmt();
  // The tests are borrowed from `narrowed`, which has to stay in scope until the rows are made.
  const HopTests* tests = narrowed.tests();
  const bool needs_edge_meta = stmt_needs_edge_meta(stmt);
  // Total count; function filters select paths before they are counted.
  // From every node it needs no start set.
  if (!stmt.group_by && only_counts(stmt) && stmt.dest_wheres.empty() && stmt.func_filters.empty() &&
      !needs_edge_meta) {
    std::vector<core::Hit> rows;
    // An absent limit compares unequal to 0, so only an explicit zero returns here.
    if (stmt.limit == 0) return rows;  // a limit cuts the output row, not the paths
    // The start set is not requested in the first case: the final `true` stands for all nodes, and
    // the empty span passed with it is not a set of no starts.
    VK_ASSIGN_OR_RETURN(core::Hit row, narrowed.all_starts() ? match_total_count(db, stmt, {}, tests, true)
                                                             : match_total_count(db, stmt, narrowed.starts(), tests));
    rows.push_back(std::move(row));
    return rows;
  }
  const std::vector<uint64_t>& starts = narrowed.starts();
  // Aggregates over the attribute columns of a single hop's edges.
  if (!stmt.group_by && stmt.hops.size() == 1 && stmt.dest_wheres.empty() && stmt.func_filters.empty() &&
      !stmt.distinct && !stmt.score_order && stmt.limit != 0 && stmt.hops[0].max_hops == 1 &&
      stmt.hops[0].edge_var && !stmt.returns.empty()) {
    // No grouping means one output row, so a nonzero limit cannot cut it. Without a row the
    // statement moves on to the strategies below.
    if (std::optional<core::Hit> row = try_edge_column_aggregate(db, stmt, starts, tests)) {
      std::vector<core::Hit> rows;
      rows.push_back(std::move(*row));
      return rows;
    }
  }
  const MatchAggFacts facts = match_agg_facts(stmt, needs_edge_meta);
  // Grouped strategies that count paths per group.
  const bool strict_aggregate = std::any_of(stmt.returns.begin(), stmt.returns.end(),
                                            [](const ReturnItem& r) { return is_strict_aggregate_item(r.item); });
  // Those rows carry no node keys.
  if (stmt.group_by && !strict_aggregate && stmt.func_filters.empty() && !needs_edge_meta &&
      node_key_vars(stmt.returns).empty()) {
    VK_ASSIGN_OR_RETURN(std::optional<std::vector<core::Hit>> grouped,
                        try_grouped_strategies(db, stmt, starts, needs_edge_meta, tests, walk_answers(stmt, facts)));
    // An engaged but empty vector means there are no groups and ends the statement; nullopt falls
    // through.
    if (grouped) return std::move(*grouped);
  }
  // The general path; paths of one-edge hops are walked, not built, where
  // nothing needs them built.
  VK_RETURN_IF_ERROR(check_row_ref_conditions(stmt));
  // The check above comes before the two routes part, so a condition it rejects gives the same
  // error whether paths are walked or built.
  if (walk_answers(stmt, facts)) return aggregate_walked_paths(db, stmt, starts, facts, tests);
  VK_ASSIGN_OR_RETURN(std::vector<RawPath> paths,
                      collect_filtered_paths(db, stmt, starts, !facts.path_aggregation, tests));
  if (paths.empty() && !facts.aggregate_only) return std::vector<core::Hit>();
  if (!stmt.func_filters.empty() && !paths.empty()) {
    paths = filter_paths_by_func_filters(db, stmt, std::move(paths), stmt.func_filters);
    // The filters may have removed the last path, so the test made before them is repeated.
    if (paths.empty() && !facts.aggregate_only) return std::vector<core::Hit>();
  }
  return aggregate_match_paths(db, stmt, std::move(paths), facts);
}

}  // namespace velkora::query
