#include "query/match_with.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "core/core_db.h"
#include "query/compare.h"
#include "query/executor_arms.h"
#include "query/graph_dest_filter.h"
#include "query/graph_path_rows.h"
#include "query/graph_paths.h"
#include "query/match_entry.h"
#include "query/match_with_eval.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

// BM25 filters take the best hits only.
constexpr size_t kBm25FilterHits = 10000;

using Lookup = absl::FunctionRef<const json::Value*(const std::string& name)>;

const json::Value* find_in(const VarBindings& row, const std::string& name) {
  auto it = row.find(name);
  return it != row.end() ? &it->second : nullptr;
}

// `var.field op value`: the variable must be bound to an object that has
// the member; a row reference reads the column of that name in `refs` and
// fails when there is none.
bool condition_holds(const DestWhere& c, Lookup lookup, const VarBindings& refs) {
  const json::Value* bound = lookup(c.var);
  if (bound == nullptr || !bound->is_object()) return false;
  const auto& obj = bound->get_ref<const json::Value::object_t&>();
  auto member = obj.find(c.field);
  if (member == obj.end()) return false;
  const json::Value* right = std::get_if<json::Value>(&c.value);
  if (right == nullptr) right = find_in(refs, std::get<RowRef>(c.value).name);
  return right != nullptr && apply(c.op, member->second, *right);
}

bool all_hold(std::span<const DestWhere> conditions, Lookup lookup, const VarBindings& refs) {
  for (const DestWhere& c : conditions) {
    if (!condition_holds(c, lookup, refs)) return false;
  }
  return true;
}

// The paths of a pattern from `starts`; without hops, one path per start.
sql::SqlResult<std::vector<RawPath>> pattern_paths(const core::CoreDB& db, std::span<const uint64_t> starts,
                                                   std::span<const HopSpec> hops, bool keep_trails) {
  if (!hops.empty()) {
    ExpandOptions opts;
    opts.keep_trails = keep_trails;
    opts.collect_keys = true;
    return collect_raw_paths_opts(db, starts, hops, opts);
  }
  std::vector<RawPath> paths;
  paths.reserve(starts.size());
  for (uint64_t id : starts) {
    if (db.node_data(id) == nullptr) continue;
    RawPath& path = paths.emplace_back();
    path.start = id;
  }
  return paths;
}

bool expr_reads(const WithExpr& expr, const std::string& name) {
  if (const auto* f = expr.get_if<WithExpr::Field>()) return f->var == name;
  if (const auto* c = expr.get_if<WithExpr::Column>()) return c->name == name;
  return std::visit(
      [&](const auto& e) {
        if constexpr (requires { e.left; }) {
          return expr_reads(*e.left, name) || expr_reads(*e.right, name);
        } else {
          return false;
        }
      },
      expr.variant());
}

// Whether a WITH item or stage condition reads `name`.
bool stages_read(const MatchAggStmt& stmt, const std::string& name) {
  if (!stmt.with_stages) return false;
  for (const WithStage& stage : *stmt.with_stages) {
    for (const WithOutput& o : stage.outputs) {
      const bool reads = std::visit(
          [&](const auto& e) {
            if constexpr (requires { e.expr; }) {
              return expr_reads(e.expr, name);
            } else {
              return false;
            }
          },
          o.expr.variant());
      if (reads) return true;
    }
    for (const DestWhere& c : stage.dest_wheres) {
      const auto* ref = std::get_if<RowRef>(&c.value);
      if (c.var == name || (ref != nullptr && ref->name == name)) return true;
    }
  }
  return false;
}

// Trails of variable-length hops are kept when their edge variable is
// read, by the RETURN items or by the stages.
bool first_pattern_keeps_trails(const MatchAggStmt& stmt) {
  if (stmt_needs_var_path(stmt)) return true;
  for (const HopSpec& hop : stmt.hops) {
    if (hop.edge_var && hop.max_hops > 1 && stages_read(stmt, *hop.edge_var)) return true;
  }
  return false;
}

// Whether the statement reads the pattern variable `name` from its first
// rows: in a RETURN item, a GROUP BY pair, a condition, the ordering, or a
// stage.
bool reads_var(const MatchAggStmt& stmt, const std::string& name) {
  for (const ReturnItem& r : stmt.returns) {
    if (references_var(r.item, name)) return true;
  }
  if (stmt.group_by) {
    for (const auto& [var, field] : *stmt.group_by) {
      if (var == name) return true;
    }
  }
  for (const DestWhere& c : stmt.dest_wheres) {
    const auto* ref = std::get_if<RowRef>(&c.value);
    if (c.var == name || (ref != nullptr && ref->name == name)) return true;
  }
  if (stmt.order_by) {
    const std::string& key = stmt.order_by->key;
    if (key.substr(0, key.find('.')) == name) return true;
  }
  return stages_read(stmt, name);
}

// Edge variables carry the attributes of the edge they follow when the
// statement reads them (one-edge hops only, as in the general path).
bool reads_edge_attrs(const MatchAggStmt& stmt, std::span<const HopSpec> hops) {
  return std::any_of(hops.begin(), hops.end(), [&](const HopSpec& hop) {
    return hop.edge_var && hop.max_hops == 1 && reads_var(stmt, *hop.edge_var);
  });
}

// The statement's own pattern as rows (function filters applied to the
// node each names), then its conditions. Only the node variables the
// statement reads are bound, so a count reads no payload.
sql::SqlResult<WithRows> first_rows(const core::CoreDB& db, const MatchAggStmt& stmt) {
  const std::vector<uint64_t> starts = resolve_match_start(db, stmt.start);
  VK_ASSIGN_OR_RETURN(std::vector<RawPath> paths,
                      pattern_paths(db, starts, stmt.hops, first_pattern_keeps_trails(stmt)));
  std::optional<std::string> start_var;
  if (stmt.start_var && reads_var(stmt, *stmt.start_var)) start_var = stmt.start_var;
  absl::flat_hash_set<std::string> bound;
  for (const HopSpec& hop : stmt.hops) {
    if (reads_var(stmt, hop.dest_var)) bound.insert(hop.dest_var);
  }
  if (!stmt.func_filters.empty() && !paths.empty()) {
    Bm25Keys keys;
    for (const MatchFuncFilter& f : stmt.func_filters) {
      if (const auto* bm = f.get_if<MatchFuncFilter::Bm25>()) keys.emplace(bm->field, bm->query);
    }
    paths = filter_paths_by_func_filters(db, stmt, std::move(paths), stmt.func_filters,
                                         bm25_tables(db, keys, kBm25FilterHits));
  }
  WithRows rows =
      build_path_rows_from_raw(db, paths, stmt.hops, start_var, reads_edge_attrs(stmt, stmt.hops), &bound);
  if (stmt.hops.empty() && start_var) {
    // Without hops a node whose payload cannot be read gives no row.
    std::erase_if(rows, [&](const VarBindings& row) { return row.at(*start_var).is_null(); });
  }
  if (!stmt.dest_wheres.empty()) {
    std::erase_if(rows, [&](const VarBindings& row) {
      return !all_hold(stmt.dest_wheres, [&](const std::string& name) { return find_in(row, name); }, row);
    });
  }
  return rows;
}

// The node a carried value stands for: an object with the string members
// "_collection" and "_key".
std::optional<uint64_t> carried_node(const json::Value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  auto coll = v->find("_collection");
  auto key = v->find("_key");
  if (coll == v->end() || key == v->end() || !coll->is_string() || !key->is_string()) return std::nullopt;
  return seahash(coll->get_ref<const std::string&>() + "/" + key->get_ref<const std::string&>());
}

// Whether some edge variable of a variable-length hop is bound, so its
// "_path_keys" list every node passed.
bool stage_keeps_trails(const WithStage& stage) {
  for (const HopSpec& hop : stage.hops) {
    if (hop.edge_var && hop.max_hops > 1) return true;
  }
  return false;
}

// The matches of a stage pattern from `starts`: per path, the start
// variable and the hop variables bound to payloads. A match that reaches a
// node whose payload cannot be read is dropped.
sql::SqlResult<std::vector<std::pair<uint64_t, VarBindings>>> stage_matches(
    const core::CoreDB& db, const WithStage& stage, std::span<const uint64_t> starts, bool edge_attrs) {
  VK_ASSIGN_OR_RETURN(std::vector<RawPath> paths, pattern_paths(db, starts, stage.hops, stage_keeps_trails(stage)));
  WithRows rows = build_path_rows_from_raw(db, paths, stage.hops, stage.start_var, edge_attrs);
  std::vector<std::pair<uint64_t, VarBindings>> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    VarBindings& row = rows[i];
    bool readable = !stage.start_var || !row.at(*stage.start_var).is_null();
    for (const HopSpec& hop : stage.hops) readable = readable && !row.at(hop.dest_var).is_null();
    if (readable) out.emplace_back(paths[i].start, std::move(row));
  }
  return out;
}

// A stage's result rows: each a projected row with the bindings of one
// match laid over it, kept when the stage conditions hold there.
class StageOutput {
 public:
  explicit StageOutput(const WithStage& stage, size_t expected) : stage_(stage) {
    rows_.reserve(std::min(expected, kReserveCap));
  }

  bool passes(const VarBindings& projected, const VarBindings& bindings) const {
    auto lookup = [&](const std::string& name) {
      const json::Value* v = find_in(bindings, name);
      return v != nullptr ? v : find_in(projected, name);
    };
    return all_hold(stage_.dest_wheres, lookup, projected);
  }

  // Adds the rows of one projected row and the matches that pass with it,
  // taking over the projected row, and the matches' bindings when
  // `last_use` says no later row needs them.
  void add(VarBindings projected, std::span<std::pair<uint64_t, VarBindings>* const> matches, bool last_use) {
    for (size_t k = 0; k < matches.size(); ++k) {
      VarBindings& row = rows_.emplace_back(k + 1 == matches.size() ? std::move(projected) : projected);
      for (auto& [name, value] : matches[k]->second) {
        row.insert_or_assign(name, last_use ? std::move(value) : value);
      }
    }
  }

  WithRows take() { return std::move(rows_); }

 private:
  static constexpr size_t kReserveCap = size_t{1} << 16;
  const WithStage& stage_;
  WithRows rows_;
};

using Match = std::pair<uint64_t, VarBindings>;

// A stage pairs each projected row with the matches of its pattern; past
// the work bound of pattern expansion it is refused before any row is
// built.
sql::SqlStatus charge_pairs(size_t pairs) {
  if (pairs <= kMaxWalks) return {};
  return sql::SqlError::invalid_value("WITH stage exceeds " + std::to_string(kMaxWalks) +
                                      " row combinations; narrow its pattern or start set");
}

// One stage's pattern over its projected rows. A start variable that the
// rows carry continues from the node each row holds there; any other
// pattern is matched from its own start set and crossed with every row.
sql::SqlResult<WithRows> run_stage_pattern(const core::CoreDB& db, const MatchAggStmt& stmt, const WithStage& stage,
                                           WithRows projected) {
  const bool edge_attrs = reads_edge_attrs(stmt, stage.hops);
  std::vector<Match*> passing;
  if (stage.hops.empty() && !stage.start_var) {
    Match none;
    Match* one[] = {&none};
    StageOutput out(stage, projected.size());
    for (VarBindings& row : projected) {
      if (out.passes(row, none.second)) out.add(std::move(row), one, false);
    }
    return out.take();
  }
  const bool carried = stage.start_var && projected.front().contains(*stage.start_var);
  if (!carried) {
    const std::vector<uint64_t> starts = resolve_match_start(db, stage.start);
    VK_ASSIGN_OR_RETURN(std::vector<Match> matches, stage_matches(db, stage, starts, edge_attrs));
    const size_t pairs = matches.empty() || projected.size() <= kMaxWalks / matches.size()
                             ? projected.size() * matches.size()
                             : std::numeric_limits<size_t>::max();
    VK_RETURN_IF_ERROR(charge_pairs(pairs));
    StageOutput out(stage, pairs);
    for (size_t r = 0; r < projected.size(); ++r) {
      passing.clear();
      for (Match& m : matches) {
        if (out.passes(projected[r], m.second)) passing.push_back(&m);
      }
      out.add(std::move(projected[r]), passing, r + 1 == projected.size());
    }
    return out.take();
  }
  // A `_key` pin of the stage start (the parser makes it the start node)
  // admits only that node; an unpinned (v) starts at the node named v.
  if (stage.start.kind == MatchStart::Kind::kNothing) return WithRows{};
  std::optional<uint64_t> pinned;
  if (stage.start.kind == MatchStart::Kind::kNode && stage.start.id != seahash(*stage.start_var)) {
    pinned = stage.start.id;
  }
  // Each distinct carried node is expanded once; `uses` counts the rows
  // still to come that carry it.
  std::vector<std::optional<uint64_t>> row_starts;
  row_starts.reserve(projected.size());
  std::vector<uint64_t> starts;
  absl::flat_hash_map<uint64_t, size_t> uses;
  for (const VarBindings& row : projected) {
    std::optional<uint64_t> id = carried_node(find_in(row, *stage.start_var));
    if (pinned && id != pinned) id.reset();
    if (id && uses[*id]++ == 0) starts.push_back(*id);
    row_starts.push_back(id);
  }
  VK_ASSIGN_OR_RETURN(std::vector<Match> matches, stage_matches(db, stage, starts, edge_attrs));
  absl::flat_hash_map<uint64_t, std::vector<size_t>> by_start;
  for (size_t i = 0; i < matches.size(); ++i) by_start[matches[i].first].push_back(i);
  size_t pairs = 0;
  for (const std::optional<uint64_t>& id : row_starts) {
    auto it = id ? by_start.find(*id) : by_start.end();
    if (it != by_start.end()) pairs += it->second.size();
  }
  VK_RETURN_IF_ERROR(charge_pairs(pairs));
  StageOutput out(stage, pairs);
  for (size_t r = 0; r < projected.size(); ++r) {
    if (!row_starts[r]) continue;
    const bool last_row = --uses[*row_starts[r]] == 0;
    auto it = by_start.find(*row_starts[r]);
    if (it == by_start.end()) continue;
    passing.clear();
    for (size_t i : it->second) {
      if (out.passes(projected[r], matches[i].second)) passing.push_back(&matches[i]);
    }
    out.add(std::move(projected[r]), passing, last_row);
  }
  return out.take();
}

}  // namespace

sql::SqlResult<std::vector<core::Hit>> execute_match_agg_with_stages(const core::CoreDB& db, const MatchAggStmt& stmt) {
  std::vector<core::Hit> hits;
  if (stmt.limit == 0) return hits;
  VK_ASSIGN_OR_RETURN(WithRows rows, first_rows(db, stmt));
  if (stmt.with_stages) {
    for (const WithStage& stage : *stmt.with_stages) {
      if (rows.empty()) break;
      WithRows projected = project_with_stage(std::move(rows), stage.outputs);
      rows.clear();
      if (projected.empty()) break;
      VK_ASSIGN_OR_RETURN(rows, run_stage_pattern(db, stmt, stage, std::move(projected)));
    }
  }
  // Over no rows an aggregate RETURN gives its initial row, as a pattern
  // with hops does without stages; when no pattern has hops there is none,
  // as for a lone pattern without hops.
  const bool has_hops = !stmt.hops.empty() ||
                        (stmt.with_stages && std::any_of(stmt.with_stages->begin(), stmt.with_stages->end(),
                                                         [](const WithStage& s) { return !s.hops.empty(); }));
  if (rows.empty() && !has_hops) return hits;
  std::vector<json::Value> out = return_over_with_rows(std::move(rows), stmt.returns, stmt.group_by);
  if (stmt.limit && out.size() > *stmt.limit) out.resize(*stmt.limit);
  hits.reserve(out.size());
  for (json::Value& row : out) {
    core::Hit& hit = hits.emplace_back();
    hit.payload = std::move(row);
  }
  return hits;
}

}  // namespace velkora::query
