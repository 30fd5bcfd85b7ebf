/*
 * Runs a select over several sources as build, join, filter, project. Each source becomes a list
 * of binding rows, cartesian_product combines the lists, and the select's conditions are tested
 * only on the joined rows, so the size bound counts combinations before any condition has thinned
 * them. The surviving rows are projected to JSON objects, and ordering and limit work on those
 * objects alone.
 */
#include "query/multi_from.h"

#include <string>
#include <utility>
#include <variant>

#include "core/core_db.h"
#include "query/compare.h"
#include "query/graph_dest_filter.h"
#include "query/graph_path_rows.h"
#include "query/graph_paths.h"
#include "query/match_return.h"
#include "query/result_set.h"
#include "query/shortest_select.h"

namespace velkora::query {
namespace {

// var.field op literal on a row; a row reference is refused before.
bool row_passes(const VarBindings& row, const DestWhere& cond) {
  const json::Value* member = binding_member(row, cond.var, cond.field);
  // An absent member fails the condition under every operator, one for inequality included,
  // because apply is not reached.
  return member != nullptr && apply(cond.op, *member, std::get<json::Value>(cond.value));
}

// Whether the select reads the trail of one of the pattern's variable-length
// edge variables: the pattern asked with the select's items, conditions and
// order.
bool source_needs_trails(const MatchAggStmt& pattern, const MultiFromStmt& stmt) {
  // The probe is never executed. A further clause of the select that can read a trail has to be
  // copied into it as well, or the expansion is not told to keep the trails.
  MatchAggStmt probe;
  probe.hops = pattern.hops;
  probe.returns = stmt.returns;
  probe.dest_wheres = stmt.conditions;
  probe.order_by = stmt.order_by;
  return stmt_needs_var_path(probe);
}

sql::SqlResult<std::vector<VarBindings>> match_rows(const core::CoreDB& db, const MatchAggStmt& pattern,
                                                    const MultiFromStmt& stmt) {
  const std::vector<uint64_t> starts = resolve_match_start(db, pattern.start);
  ExpandOptions opts;
  opts.collect_keys = true;
  opts.keep_trails = source_needs_trails(pattern, stmt);
  VK_ASSIGN_OR_RETURN(std::vector<RawPath> paths, collect_raw_paths_opts(db, starts, pattern.hops, opts));
  // The pattern's WHERE: conditions on hop destinations filter the paths,
  // the others (the start variable) the rows.
  const VarPositions positions = var_positions(pattern.hops);
  if (!pattern.dest_wheres.empty()) {
    paths = filter_raw_by_dest_where(db, std::move(paths), pattern.dest_wheres, positions);
  }
  std::vector<VarBindings> rows = build_path_rows_from_raw(db, paths, pattern.hops, pattern.start_var, false);
  for (const DestWhere& cond : pattern.dest_wheres) {
    // A variable with a hop position was settled on the paths above; the others can be tested only
    // once a row binds them.
    if (positions.contains(cond.var)) continue;
    std::erase_if(rows, [&](const VarBindings& row) { return !row_passes(row, cond); });
  }
  return rows;
}

std::vector<VarBindings> table_rows(const core::CoreDB& db, const FromSource::Table& table) {
  std::vector<VarBindings> rows;
  const core::MemberList* members = db.collection_members(table.collection_id);
  // A collection without a member list gives an empty source, not an error, and that empties the
  // whole join.
  if (members == nullptr) return rows;
  rows.reserve(members->size());
  for (uint64_t id : *members) {
    std::optional<json::Value> payload = db.get_payload(id);
    if (!payload) continue;
    VarBindings row;
    row.emplace(table.alias, std::move(*payload));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

sql::SqlResult<std::vector<VarBindings>> cartesian_product(std::span<const std::vector<VarBindings>> lists,
                                                          size_t max_rows) {
  // This has to come before the bound check below, which divides by the size of each list.
  for (const std::vector<VarBindings>& list : lists) {
    if (list.empty()) return std::vector<VarBindings>();
  }
  size_t total = 1;
  for (const std::vector<VarBindings>& list : lists) {
    // Dividing instead of multiplying keeps the test free of overflow. With max_rows 10 and lists
    // of 3 and 4 rows, total becomes 3, then 3 > 10 / 4 = 2 refuses the 12 combinations.
    if (total > max_rows / list.size()) {
      return sql::SqlError::invalid_value("multi-source join exceeds " + std::to_string(max_rows) +
                                          " rows; narrow the sources or pin their patterns with WHERE");
    }
    total *= list.size();
  }
  // The seed is one row without bindings, so the first list joins like the others. With no lists
  // at all that empty row is the result.
  std::vector<VarBindings> current(1);
  for (const std::vector<VarBindings>& list : lists) {
    std::vector<VarBindings> next;
    next.reserve(current.size() * list.size());
    for (VarBindings& a : current) {
      for (const VarBindings& b : list) {
        // The outer row is copied for each inner row because it is needed again for the next one.
        VarBindings joined = a;
        for (const auto& [name, value] : b) joined.insert_or_assign(name, value);
        next.push_back(std::move(joined));
      }
    }
    current = std::move(next);
  }
  return current;
}

sql::SqlResult<std::vector<core::Hit>> execute_multi_from(const core::CoreDB& db, const MultiFromStmt& stmt) {
  // Checked before any source is expanded, so a refused statement costs no graph work. row_passes
  // relies on it: std::get would throw on a RowRef.
  for (const DestWhere& cond : stmt.conditions) {
    if (const auto* ref = std::get_if<RowRef>(&cond.value)) {
      return sql::SqlError::invalid_value("condition on " + cond.var + "." + cond.field + " compares with " +
                                          ref->name + ", which a multi-source select cannot evaluate");
    }
  }
  std::vector<std::vector<VarBindings>> lists;
  lists.reserve(stmt.sources.size());
  for (const FromSource& source : stmt.sources) {
    std::vector<VarBindings> rows;
    if (const auto* m = source.get_if<FromSource::Match>()) {
      VK_ASSIGN_OR_RETURN(rows, match_rows(db, m->stmt, stmt));
    } else if (const auto* s = source.get_if<FromSource::Shortest>()) {
      if (std::optional<VarBindings> row = build_shortest_path_row(db, s->stmt)) rows.push_back(std::move(*row));
    } else {
      // Table is taken to be the only kind left and the pointer is not tested, so a new kind of
      // source needs its own branch above.
      rows = table_rows(db, *source.get_if<FromSource::Table>());
    }
    lists.push_back(std::move(rows));
  }
  VK_ASSIGN_OR_RETURN(std::vector<VarBindings> joined, cartesian_product(lists, kMaxWalks));

  std::vector<json::Value> out;
  for (const VarBindings& row : joined) {
    bool keep = true;
    for (const DestWhere& cond : stmt.conditions) {
      if (!row_passes(row, cond)) {
        keep = false;
        break;
      }
    }
    if (!keep) continue;
    // Each joined row forms a group of its own, so no item is evaluated across rows. Of two items
    // with the same alias the later one stays.
    const BindingGroup group(&row, 1);
    json::Value obj = json::Value::object();
    for (const ReturnItem& r : stmt.returns) obj[r.alias] = eval_group(r.item, group);
    out.push_back(std::move(obj));
  }
  std::optional<std::pair<std::string, bool>> order;
  if (stmt.order_by) order.emplace(stmt.order_by->key, stmt.order_by->ascending);
  return finalize_rows(std::move(out), order, stmt.limit);
}

}  // namespace velkora::query
