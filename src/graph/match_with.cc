#include "graph/match_with.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "core/core_db.h"
#include "graph/graph_dest_filter.h"
#include "graph/graph_path_rows.h"
#include "graph/graph_paths.h"
#include "graph/match_entry.h"
#include "graph/match_return.h"
#include "graph/match_with_eval.h"
#include "graph/node_conditions.h"
#include "query/compare.h"
#include "query/executor_arms.h"
#include "util/seahash.h"
#include "util/stoppable_sort.h"
#include "util/interrupt.h"
#include "util/release_later.h"

namespace velkora::query {
namespace {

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

// The paths of a pattern from `starts` whose hop destinations pass `tests`;
// without hops, one path per start.
sql::SqlResult<std::vector<RawPath>> pattern_paths(const core::CoreDB& db, std::span<const uint64_t> starts,
                                                   std::span<const HopSpec> hops, bool keep_trails,
                                                   const HopTests* tests = nullptr) {
  if (!hops.empty()) {
    ExpandOptions opts;
    opts.keep_trails = keep_trails;
    opts.tests = tests;
    // Keys are read only for the "_path_keys" of edge variables.
    opts.collect_keys = std::any_of(hops.begin(), hops.end(), [](const HopSpec& h) { return h.edge_var.has_value(); });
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

// The payload members that reads of some node variables take: a whole
// value read anywhere makes them all whole.
class MemberReads {
 public:
  explicit MemberReads(std::span<const std::string* const> vars) : vars_(vars) {}

  void field(const std::string& var, const std::string& f) {
    if (!is_var(var)) return;
    if (f == "*") {
      whole_ = true;
    } else if (std::find(members_.begin(), members_.end(), f) == members_.end()) {
      members_.push_back(f);
    }
  }
  void whole_if(const std::string& var) { whole_ = whole_ || is_var(var); }

  // Arithmetic reads numbers: a member, or a column (a node's value is an
  // object, which reads as 0 whatever its members).
  void arithmetic(const WithExpr& expr) {
    if (const auto* f = expr.get_if<WithExpr::Field>()) {
      field(f->var, f->field);
      return;
    }
    std::visit(
        [&](const auto& e) {
          if constexpr (requires { e.left; }) {
            arithmetic(*e.left);
            arithmetic(*e.right);
          }
        },
        expr.variant());
  }
  // A WITH item: a plain column takes the whole value.
  void output(const WithOutExpr& out) {
    std::visit(
        [&](const auto& e) {
          if constexpr (requires { e.expr; }) {
            if (const auto* c = e.expr.template get_if<WithExpr::Column>(); c != nullptr && out.is<WithOutExpr::Expr>()) {
              whole_if(c->name);
            } else {
              arithmetic(e.expr);
            }
          }
        },
        out.variant());
  }
  void condition(const DestWhere& c) {
    field(c.var, c.field);
    if (const auto* ref = std::get_if<RowRef>(&c.value)) whole_if(ref->name);
  }
  void item(const MatchAggReturn& item) {
    using R = MatchAggReturn;
    if (const auto* f = item.get_if<R::Field>()) return field(f->var, f->field);
    if (const auto* cd = item.get_if<R::CountDistinct>()) return field(cd->var, cd->field);
    if (const auto* c = item.get_if<R::Case>()) {
      for (const CaseBranch& b : c->expr.branches) field(b.cond.var, b.cond.field);
      return;
    }
    const MathExpr* math = nullptr;
    if (const auto* a = item.get_if<R::Sum>()) math = &a->expr;
    if (const auto* a = item.get_if<R::Avg>()) math = &a->expr;
    if (const auto* a = item.get_if<R::Min>()) math = &a->expr;
    if (const auto* a = item.get_if<R::Max>()) math = &a->expr;
    if (math != nullptr) {
      std::vector<std::pair<std::string, std::string>> fields;
      math->collect_fields(&fields);
      for (const auto& [var, f] : fields) field(var, f);
      return;
    }
    std::visit(
        [&](const auto& e) {
          if constexpr (requires { e.var; e.field; }) {
            field(e.var, e.field);
          } else {
            for (const std::string* v : vars_) whole_ = whole_ || references_var(item, *v);
          }
        },
        item.variant());
  }

  std::optional<std::vector<std::string>> result() && {
    if (whole_) return std::nullopt;
    return std::move(members_);
  }

 private:
  bool is_var(const std::string& name) const {
    return std::any_of(vars_.begin(), vars_.end(), [&](const std::string* v) { return *v == name; });
  }

  std::span<const std::string* const> vars_;
  std::vector<std::string> members_;
  bool whole_ = false;
};

// Whether `o` carries one of the nodes `vars` into the start variable of
// `next`: the stage's match binds that variable again, so the column's own
// value is never read.
bool rebound(const WithStage& next, const WithOutput& o, std::span<const std::string* const> vars) {
  if (!next.start_var || o.alias != *next.start_var) return false;
  const auto* e = o.expr.get_if<WithOutExpr::Expr>();
  const auto* c = e != nullptr ? e->expr.get_if<WithExpr::Column>() : nullptr;
  return c != nullptr && std::any_of(vars.begin(), vars.end(), [&](const std::string* v) { return *v == c->name; });
}

// The members read of the node variables `vars` of a pattern's rows: by
// its conditions, then by the items of the next stage or, after the last,
// by the RETURN items and grouping pairs. None when a read takes a whole
// value.
std::optional<std::vector<std::string>> members_read(const MatchAggStmt& stmt, std::span<const DestWhere> conds,
                                                     const WithStage* next, std::span<const std::string* const> vars) {
  MemberReads reads(vars);
  for (const DestWhere& c : conds) reads.condition(c);
  if (next != nullptr) {
    for (const WithOutput& o : next->outputs) {
      if (!rebound(*next, o, vars)) reads.output(o.expr);
    }
  } else {
    for (const ReturnItem& r : stmt.returns) reads.item(r.item);
    if (stmt.group_by) {
      for (const auto& [var, field] : *stmt.group_by) reads.field(var, field);
    }
  }
  return std::move(reads).result();
}

const WithStage* stage_after(const MatchAggStmt& stmt, size_t i) {
  return stmt.with_stages && i < stmt.with_stages->size() ? &(*stmt.with_stages)[i] : nullptr;
}

// Whether some stage continues from a node its rows carry: its start
// variable is one of its WITH columns. Rows then keep the nodes their
// columns stand for.
bool carries_nodes(const MatchAggStmt& stmt) {
  if (!stmt.with_stages) return false;
  return std::any_of(stmt.with_stages->begin(), stmt.with_stages->end(), [](const WithStage& stage) {
    return stage.start_var && std::any_of(stage.outputs.begin(), stage.outputs.end(),
                                          [&](const WithOutput& o) { return o.alias == *stage.start_var; });
  });
}

// Rows with, when tracked, the nodes their columns stand for (lined up).
struct NodeRows {
  WithRows rows;
  std::vector<RowNodes> nodes;
};

// The statement's own pattern as rows (function filters applied to the
// node each names), then its conditions. Only the node variables the
// statement reads are bound, so a count reads no payload. With `track`, the
// rows keep the nodes their variables are bound to.
sql::SqlResult<NodeRows> first_rows(const core::CoreDB& db, const MatchAggStmt& whole, bool track) {
  // Conditions on single nodes are tested as the walks reach them.
  NarrowedPattern narrowed(db, whole);
  const MatchAggStmt& stmt = narrowed.stmt();
  VK_ASSIGN_OR_RETURN(std::vector<RawPath> paths, pattern_paths(db, narrowed.starts(), stmt.hops,
                                                                first_pattern_keeps_trails(stmt), narrowed.tests()));
  const interrupt::ReleaseIfStopped release_paths(paths);
  std::optional<std::string> start_var;
  if (stmt.start_var && reads_var(stmt, *stmt.start_var)) start_var = stmt.start_var;
  absl::flat_hash_set<std::string> bound;
  for (const HopSpec& hop : stmt.hops) {
    if (reads_var(stmt, hop.dest_var)) bound.insert(hop.dest_var);
  }
  if (!stmt.func_filters.empty() && !paths.empty()) {
    paths = filter_paths_by_func_filters(db, stmt, std::move(paths), stmt.func_filters);
  }
  std::vector<const std::string*> vars;
  if (start_var) vars.push_back(&*start_var);
  for (const HopSpec& hop : stmt.hops) vars.push_back(&hop.dest_var);
  const std::optional<std::vector<std::string>> members =
      members_read(stmt, stmt.dest_wheres, stage_after(stmt, 0), vars);
  NodeRows out;
  const interrupt::ReleaseIfStopped release_rows(out.rows);
  const interrupt::ReleaseIfStopped release_nodes(out.nodes);
  out.rows = build_path_rows_from_raw(db, paths, stmt.hops, start_var, reads_edge_attrs(stmt, stmt.hops), &bound,
                                      members ? &*members : nullptr);
  if (interrupt::stopped()) return sql::SqlError::interrupted();
  if (track) {
    // As the rows bind them: a later binding of a name replaces an earlier
    // one, and an edge variable stands for no node. The names are the
    // caller's, which outlive the rows. Variables whose keys the items read
    // are tracked though not bound.
    const std::vector<std::string> keyed = node_key_vars(whole.returns);
    auto tracked = [&](const std::string& var) {
      return bound.contains(var) || std::find(keyed.begin(), keyed.end(), var) != keyed.end();
    };
    const bool start_tracked = start_var || (whole.start_var && tracked(*whole.start_var));
    out.nodes.reserve(paths.size());
    for (const RawPath& p : paths) {
      if (interrupt::poll(4)) return sql::SqlError::interrupted();
      RowNodes& nodes = out.nodes.emplace_back();
      if (start_tracked) set_node(&nodes, &*whole.start_var, p.start);
      for (size_t i = 0; i < whole.hops.size() && i < p.nodes.size(); ++i) {
        const HopSpec& hop = whole.hops[i];
        if (hop.edge_var) set_node(&nodes, &*hop.edge_var, std::nullopt);
        if (tracked(hop.dest_var)) set_node(&nodes, &hop.dest_var, p.nodes[i]);
      }
    }
  }
  auto dropped = [&](const VarBindings& row) {
    // Without hops a node whose payload cannot be read gives no row.
    if (stmt.hops.empty() && start_var && row.at(*start_var).is_null()) return true;
    return !stmt.dest_wheres.empty() &&
           !all_hold(stmt.dest_wheres, [&](const std::string& name) { return find_in(row, name); }, row);
  };
  size_t kept = 0;
  for (size_t i = 0; i < out.rows.size(); ++i) {
    if (interrupt::poll(4)) return sql::SqlError::interrupted();
    if (dropped(out.rows[i])) continue;
    if (kept != i) {
      out.rows[kept] = std::move(out.rows[i]);
      if (track) out.nodes[kept] = std::move(out.nodes[i]);
    }
    ++kept;
  }
  // The rows dropped and the paths are freed between polls.
  interrupt::truncate_polled(out.rows, kept);
  if (track) interrupt::truncate_polled(out.nodes, kept);
  interrupt::clear_polled(paths);
  if (interrupt::stopping()) return sql::SqlError::interrupted();
  return out;
}

// The node variable `WITH v, COUNT(*) AS n MATCH (v)...` carries from the
// statement's own pattern into the first stage's start, when that is all the
// stage takes of it: a pattern of one-edge hops without conditions or
// function filters, and as the stage's items only that column (a node
// variable of the pattern, which the stage's start binds again) and counts.
// Where the pattern binds that variable: the index of the hop that ends on
// it, or SIZE_MAX for its start. None otherwise.
std::optional<size_t> counted_carry(const MatchAggStmt& stmt) {
  if (!stmt.with_stages || stmt.with_stages->empty() || !one_edge_hops(stmt.hops) || !stmt.dest_wheres.empty() ||
      !stmt.func_filters.empty() || !node_key_vars(stmt.returns).empty()) {
    return std::nullopt;
  }
  const WithStage& stage = stmt.with_stages->front();
  if (!stage.start_var) return std::nullopt;
  const std::string* carried = nullptr;
  bool counts = false;
  for (const WithOutput& o : stage.outputs) {
    const bool repeated = std::count_if(stage.outputs.begin(), stage.outputs.end(),
                                        [&](const WithOutput& x) { return x.alias == o.alias; }) > 1;
    if (repeated) return std::nullopt;
    if (o.expr.is<WithOutExpr::Count>()) {
      counts = true;
      continue;
    }
    const auto* e = o.expr.get_if<WithOutExpr::Expr>();
    const auto* c = e != nullptr ? e->expr.get_if<WithExpr::Column>() : nullptr;
    if (c == nullptr || carried != nullptr || o.alias != *stage.start_var) return std::nullopt;
    carried = &c->name;
  }
  // Without a count the stage keeps a row per walk, not per node.
  if (carried == nullptr || !counts) return std::nullopt;
  // A name binds one thing in a pattern; an edge variable carries no node.
  if (stmt.start_var == *carried) return SIZE_MAX;
  for (size_t h = 0; h < stmt.hops.size(); ++h) {
    if (stmt.hops[h].dest_var == *carried) return h;
  }
  return std::nullopt;
}

// The first stage's projected rows of a statement counted_carry answers
// (`at`: where its pattern binds the carried variable): per node the walks
// reach there, in the order first reached, its row (the carried column,
// which the stage's start binds again, as null; each count) and the node
// the column stands for. No path or row of the pattern is built.
sql::SqlResult<NodeRows> counted_first_stage(const core::CoreDB& db, const MatchAggStmt& stmt, size_t at) {
  NarrowedPattern narrowed(db, stmt);
  const std::vector<uint64_t>& starts = narrowed.starts();
  VK_RETURN_IF_ERROR(check_expansion_work(db, starts, stmt.hops, narrowed.tests()));
  absl::flat_hash_map<uint64_t, uint32_t> group_of;
  std::vector<uint64_t> nodes;
  std::vector<uint64_t> counts;
  walk_one_edge_paths(
      db, starts, stmt.hops,
      [&](const PathView& p) {
        const uint64_t id = at == SIZE_MAX ? p.start : p.nodes[at];
        auto [it, added] = group_of.try_emplace(id, static_cast<uint32_t>(nodes.size()));
        if (added) {
          nodes.push_back(id);
          counts.push_back(0);
        }
        ++counts[it->second];
      },
      narrowed.tests());
  if (interrupt::stopped()) return sql::SqlError::interrupted();
  NodeRows out;
  const interrupt::ReleaseIfStopped release_rows(out.rows);
  out.rows.reserve(nodes.size());
  out.nodes.reserve(nodes.size());
  for (size_t g = 0; g < nodes.size(); ++g) {
    if (interrupt::poll(4)) return sql::SqlError::interrupted();
    VarBindings& row = out.rows.emplace_back();
    RowNodes& row_nodes = out.nodes.emplace_back();
    for (const WithOutput& o : stmt.with_stages->front().outputs) {
      const bool count = o.expr.is<WithOutExpr::Count>();
      row.insert_or_assign(o.alias, count ? json::Value(counts[g]) : json::Value(nullptr));
      set_node(&row_nodes, &o.alias, count ? std::nullopt : std::optional<uint64_t>(nodes[g]));
    }
  }
  return out;
}

// Whether some edge variable of a variable-length hop is bound, so its
// "_path_keys" list every node passed.
bool stage_keeps_trails(const WithStage& stage) {
  for (const HopSpec& hop : stage.hops) {
    if (hop.edge_var && hop.max_hops > 1) return true;
  }
  return false;
}

// The members a lean stage reads (StageMatches::make): of the nodes its
// start variable binds, and of those its hops end on.
struct LeanMembers {
  std::vector<std::string> start;
  std::vector<std::string> hops;

  // Those of the node at hop `h` (SIZE_MAX: the start).
  std::span<const std::string> at(size_t h) const { return h == SIZE_MAX ? start : hops; }
};

// The matches of a stage pattern from `starts`: its paths whose nodes'
// payloads can all be read, bound one at a time (the start variable and
// the hop variables to payloads) by a stream that lends them.
class StageMatches {
 public:
  // Hop destinations that fail `tests` end no walk; a match kept binds
  // what `conds` test so that they hold there (literal tests of its own
  // variables). With `lean` given, the matches are not bound to rows: only
  // the members it names are read of their nodes (`conds` must be empty).
  static sql::SqlResult<std::unique_ptr<StageMatches>> make(const core::CoreDB& db, const WithStage& stage,
                                                            std::span<const uint64_t> starts, bool edge_attrs,
                                                            const std::vector<std::string>* members,
                                                            const LeanMembers* lean, const HopTests* tests,
                                                            std::span<const DestWhere> conds) {
    auto m = std::unique_ptr<StageMatches>(new StageMatches());
    m->hops_ = stage.hops.size();
    // One-edge hops without edge variables are walked into flat lists.
    m->walked_ = one_edge_hops(stage.hops) &&
                 std::none_of(stage.hops.begin(), stage.hops.end(), [](const HopSpec& h) { return h.edge_var; });
    size_t count = 0;
    std::vector<uint64_t> ids;
    if (m->walked_) {
      VK_RETURN_IF_ERROR(check_expansion_work(db, starts, stage.hops, tests));
      walk_one_edge_paths(
          db, starts, stage.hops,
          [&](const PathView& p) {
            m->starts_.push_back(p.start);
            m->nodes_.insert(m->nodes_.end(), p.nodes.begin(), p.nodes.end());
            // Lean matches bind no edge.
            if (!lean) m->edges_.insert(m->edges_.end(), p.edges.begin(), p.edges.end());
            if (lean) {
              m->start_places_.push_back(p.start_place);
              m->places_.insert(m->places_.end(), p.places.begin(), p.places.end());
            }
          },
          tests);
      count = m->starts_.size();
      if (!lean) {
        if (stage.start_var) ids = m->starts_;
        ids.insert(ids.end(), m->nodes_.begin(), m->nodes_.end());
      }
    } else {
      VK_ASSIGN_OR_RETURN(m->paths_, pattern_paths(db, starts, stage.hops, stage_keeps_trails(stage), tests));
      count = m->paths_.size();
      if (!lean) {
        for (const RawPath& p : m->paths_) {
          if (stage.start_var) ids.push_back(p.start);
          ids.insert(ids.end(), p.nodes.begin(), p.nodes.end());
        }
      }
    }
    if (lean) {
      // The start's members and the hops' are read apart: each node is read
      // for what its variable gives.
      if (m->walked_) {
        // The walk's places name the nodes: no look-up by id.
        if (stage.start_var) m->start_members_.emplace(db, NodeMembers::AtPlaces{m->start_places_}, lean->start, true);
        m->members_.emplace(db, NodeMembers::AtPlaces{m->places_}, lean->hops, true);
      } else {
        std::vector<uint64_t> start_ids;
        if (stage.start_var) start_ids.reserve(count);
        std::vector<uint64_t> hop_ids;
        for (const RawPath& p : m->paths_) {
          if (stage.start_var) start_ids.push_back(p.start);
          hop_ids.insert(hop_ids.end(), p.nodes.begin(), p.nodes.end());
        }
        if (stage.start_var) m->start_members_.emplace(db, std::move(start_ids), lean->start, true);
        m->members_.emplace(db, std::move(hop_ids), lean->hops, true);
      }
      for (uint32_t i = 0; i < count; ++i) {
        if (interrupt::poll(4)) break;
        bool readable = !stage.start_var || m->record_of(i, SIZE_MAX) != NodeMembers::kNone;
        for (size_t h = 0; h < m->hops_; ++h) readable = readable && m->record_of(i, h) != NodeMembers::kNone;
        if (readable) m->kept_.push_back(i);
      }
      return m;
    }
    if (m->walked_) {
      m->stream_.emplace(db, std::move(ids), stage.hops, stage.start_var, edge_attrs, nullptr, members);
    } else {
      m->stream_.emplace(db, m->paths_, stage.hops, stage.start_var, edge_attrs, nullptr, members);
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (interrupt::poll(16)) break;
      const VarBindings& row = m->bind_path(i);
      bool readable = !stage.start_var || !row.at(*stage.start_var).is_null();
      for (const HopSpec& hop : stage.hops) readable = readable && !row.at(hop.dest_var).is_null();
      if (readable && !conds.empty()) {
        readable = all_hold(conds, [&](const std::string& name) { return find_in(row, name); }, row);
      }
      if (readable) m->kept_.push_back(i);
    }
    return m;
  }

  // The number of matches; match k starts at start(k).
  size_t size() const { return kept_.size(); }
  uint64_t start(size_t k) const { return start_of(kept_[k]); }
  // The bindings of match k, valid until the next call; not for lean matches.
  const VarBindings& bind(size_t k) { return bind_path(kept_[k]); }
  // The node that match k binds at hop h (SIZE_MAX: its start), and the
  // members read of lean matches' nodes there.
  uint64_t node(size_t k, size_t h) const { return h == SIZE_MAX ? start(k) : node_of(kept_[k], h); }
  const NodeMembers& members(size_t h) const { return h == SIZE_MAX ? *start_members_ : *members_; }
  // The record in members() of the node match k binds at hop h (SIZE_MAX:
  // its start); lean matches only.
  uint32_t record(size_t k, size_t h) const { return record_of(kept_[k], h); }
  // Gives back the payloads the bound row borrows: what is left refers to
  // nothing of the statement's.
  void give_back() {
    if (stream_) stream_->give_back();
  }

 private:
  StageMatches() = default;

  uint64_t start_of(uint32_t i) const { return walked_ ? starts_[i] : paths_[i].start; }
  uint64_t node_of(uint32_t i, size_t h) const { return walked_ ? nodes_[i * hops_ + h] : paths_[i].nodes[h]; }
  uint32_t record_of(uint32_t i, size_t h) const {
    const NodeMembers& read = members(h);
    if (!walked_) return read.record(h == SIZE_MAX ? start_of(i) : node_of(i, h));
    return read.record_at(h == SIZE_MAX ? start_places_[i] : places_[i * hops_ + h]);
  }

  const VarBindings& bind_path(uint32_t i) {
    if (!walked_) return stream_->bind(paths_[i]);
    PathView view;
    view.start = starts_[i];
    view.nodes = std::span<const uint64_t>(nodes_).subspan(i * hops_, hops_);
    view.edges = std::span<const storage::AdjEntry>(edges_).subspan(i * hops_, hops_);
    return stream_->bind(view);
  }

  size_t hops_ = 0;
  bool walked_ = false;
  std::vector<RawPath> paths_;
  // Walked paths: per path its start, and its hops' nodes and edges.
  std::vector<uint64_t> starts_;
  std::vector<uint64_t> nodes_;
  std::vector<storage::AdjEntry> edges_;
  // Lean walked paths: the places of their starts and hops' nodes.
  std::vector<uint32_t> start_places_;
  std::vector<uint32_t> places_;
  std::optional<PathRowStream> stream_;
  // Lean matches: what was read of the nodes their hops end on, and of
  // their starts.
  std::optional<NodeMembers> members_;
  std::optional<NodeMembers> start_members_;
  std::vector<uint32_t> kept_;
};

// A stopped stage's matches are freed by release_later, once their row gave
// back what it borrows (it names the payloads by the statement's strings).
void release_if_stopped(std::unique_ptr<StageMatches>& matches) {
  if (!interrupt::stopping()) return;
  matches->give_back();
  interrupt::release_later(std::move(matches));
}

// Whether the RETURN rows are read straight from the last stage's rows as
// they are made: one per row (no grouping, no aggregate), every item a
// `v.f` or a bare name, and no edge variable in the stage pattern.
bool returns_direct(const MatchAggStmt& stmt, const WithStage& stage) {
  if (stmt.group_by || !node_key_vars(stmt.returns).empty()) return false;
  for (const HopSpec& hop : stage.hops) {
    if (hop.edge_var) return false;
  }
  return std::all_of(stmt.returns.begin(), stmt.returns.end(),
                     [](const ReturnItem& r) { return r.item.is<MatchAggReturn::Field>(); });
}

// A stage's result rows: each a projected row with the bindings of one
// match laid over it, kept when the stage conditions hold there; or, after
// the last stage when the RETURN rows are read straight from them, those.
class StageOutput {
 public:
  StageOutput(const MatchAggStmt& stmt, const WithStage& stage, bool direct, size_t expected)
      : stmt_(stmt), stage_(stage), direct_(direct), text_(stmt.returns), pair_conds_(stage.dest_wheres) {
    if (direct_) {
      returns_.ends.reserve(std::min(expected, kReserveCap));
    } else {
      rows_.reserve(std::min(expected, kReserveCap));
    }
  }

  // The stage conditions a pair of a projected row and a match is tested
  // on: those the match or the row alone does not settle.
  void test_pairs_on(std::vector<DestWhere> conds) { pair_conds_ = std::move(conds); }

  bool passes(const VarBindings& projected, const VarBindings& bindings) const {
    auto lookup = [&](const std::string& name) {
      const json::Value* v = find_in(bindings, name);
      return v != nullptr ? v : find_in(projected, name);
    };
    return all_hold(pair_conds_, lookup, projected);
  }

  // Adds the row of one projected row and one match that passes with it;
  // with `nodes` given (rows tracked), the nodes of the row: those of the
  // match, then those of projected columns the match does not bind.
  void add(const VarBindings& projected, const VarBindings& match, const RowNodes* projected_nodes = nullptr,
           const RowNodes* match_nodes = nullptr) {
    if (projected_nodes != nullptr && !direct_) {
      RowNodes& nodes = nodes_.emplace_back();
      if (match_nodes != nullptr) nodes = *match_nodes;
      for (const auto& [name, id] : *projected_nodes) {
        if (!match.contains(*name)) nodes.emplace_back(name, id);
      }
    }
    if (direct_) {
      // v.f as the RETURN items read it of the merged row.
      text_.add(
          [&](size_t i) -> const json::Value* {
            const auto& f = *stmt_.returns[i].item.get_if<MatchAggReturn::Field>();
            const json::Value* v = find_in(match, f.var);
            return field_of(v != nullptr ? v : find_in(projected, f.var), f.field);
          },
          &returns_);
      return;
    }
    // The match's bindings first: a projected column of the same name is
    // never copied.
    VarBindings& row = rows_.emplace_back();
    row.reserve(match.size() + projected.size());
    for (const auto& [name, value] : match) row.emplace(name, value);
    for (const auto& [name, value] : projected) row.try_emplace(name, value);
  }

  bool direct() const { return direct_; }

  // The RETURN row of one projected row and lean match k, read from the
  // members of the match's nodes (named by `members`) and the projected
  // columns.
  void add_lean(const VarBindings& projected, const StageMatches& matches, size_t k, const LeanMembers& members) {
    if (sources_.empty()) {
      // Per item: the hop (SIZE_MAX: the start) whose node it reads, the
      // last binding of its name winning, or none for a projected column;
      // and the member it reads.
      for (const ReturnItem& r : stmt_.returns) {
        const auto& f = *r.item.get_if<MatchAggReturn::Field>();
        std::optional<size_t> hop;
        if (stage_.start_var && *stage_.start_var == f.var) hop = SIZE_MAX;
        for (size_t h = 0; h < stage_.hops.size(); ++h) {
          if (stage_.hops[h].dest_var == f.var) hop = h;
        }
        // The member's index among those read of its node (none: past them).
        size_t member = SIZE_MAX;
        if (hop) {
          const std::span<const std::string> read = members.at(*hop);
          member = static_cast<size_t>(std::find(read.begin(), read.end(), f.field) - read.begin());
          if (member == read.size()) member = SIZE_MAX;
        }
        sources_.push_back(Source{hop, member});
      }
    }
    text_.add(
        [&](size_t i) -> const json::Value* {
          const auto& f = *stmt_.returns[i].item.get_if<MatchAggReturn::Field>();
          if (!sources_[i].hop) return field_of(find_in(projected, f.var), f.field);
          const NodeMembers& nodes = matches.members(*sources_[i].hop);
          const uint32_t rec = matches.record(k, *sources_[i].hop);
          // v.f of a payload that is no object is the payload.
          if (const json::Value* whole = nodes.non_object(rec)) return whole;
          return sources_[i].member != SIZE_MAX ? nodes.member(rec, sources_[i].member) : nullptr;
        },
        &returns_);
  }

  WithRows take_rows() { return std::move(rows_); }
  std::vector<RowNodes> take_nodes() { return std::move(nodes_); }
  core::HitTexts take_returns() { return std::move(returns_); }

 private:
  struct Source {
    std::optional<size_t> hop;
    size_t member;
  };

  // v.f as a RETURN item reads it of a WITH row: member f of an object, v
  // itself when it is no object (or f is "*").
  static const json::Value* field_of(const json::Value* v, const std::string& field) {
    if (v == nullptr || field == "*" || !v->is_object()) return v;
    auto it = v->find(field);
    return it == v->end() ? nullptr : &*it;
  }

  static constexpr size_t kReserveCap = size_t{1} << 16;
  std::vector<Source> sources_;
  const MatchAggStmt& stmt_;
  const WithStage& stage_;
  bool direct_;
  RowText text_;
  WithRows rows_;
  std::vector<RowNodes> nodes_;  // lined up with rows_ when tracked
  core::HitTexts returns_;
  std::vector<DestWhere> pair_conds_;
};

// A stage pairs each projected row with the matches of its pattern; past
// the work bound of pattern expansion it is refused. Only pairs that pass
// the stage's tests count.
sql::SqlError too_many_pairs() {
  return sql::SqlError::invalid_value("WITH stage exceeds " + std::to_string(kMaxWalks) +
                                      " row combinations; narrow its pattern or start set");
}

// The conditions of a stage by what settles them: the nodes of its
// pattern as the walk reaches them (literal tests of one node), a match
// alone (other literal tests of what it binds: edge variables), a
// projected row alone (tests of its columns), or a pair of the two (tests
// of what the match binds against a column).
struct StageConditions {
  NodeConditions nodes;
  std::vector<DestWhere> match;
  std::vector<DestWhere> row;
  std::vector<DestWhere> pair;
};

StageConditions split_stage_conditions(const WithStage& stage) {
  StageConditions out;
  std::vector<DestWhere> rest = stage.dest_wheres;
  out.nodes = take_node_conditions(stage.start_var, stage.hops, &rest);
  auto bound_by_match = [&](const std::string& var) {
    if (stage.start_var == var) return true;
    return std::any_of(stage.hops.begin(), stage.hops.end(),
                       [&](const HopSpec& h) { return h.dest_var == var || h.edge_var == var; });
  };
  for (DestWhere& c : rest) {
    if (!bound_by_match(c.var)) {
      out.row.push_back(std::move(c));
    } else if (std::holds_alternative<json::Value>(c.value)) {
      out.match.push_back(std::move(c));
    } else {
      out.pair.push_back(std::move(c));
    }
  }
  return out;
}

// The nodes a stage match binds: its start variable and its hops'
// destinations, as the match binds them.
RowNodes match_nodes(const WithStage& stage, const StageMatches& matches, size_t k) {
  RowNodes nodes;
  if (stage.start_var) set_node(&nodes, &*stage.start_var, matches.start(k));
  for (size_t h = 0; h < stage.hops.size(); ++h) {
    const HopSpec& hop = stage.hops[h];
    if (hop.edge_var) set_node(&nodes, &*hop.edge_var, std::nullopt);
    set_node(&nodes, &hop.dest_var, matches.node(k, h));
  }
  return nodes;
}

// Whether the node's "_key" member is `key`.
bool key_member_is(const core::CoreDB& db, uint64_t id, const std::string& key) {
  const std::optional<json::Value> payload = db.get_payload(id);
  if (!payload || !payload->is_object()) return false;
  auto member = payload->find("_key");
  return member != payload->end() && member->is_string() && member->get_ref<const std::string&>() == key;
}

// Whether a carried node is one the stage's `_key` pins name. Without a
// label the pin takes the node's whole key or its "_key" member (the value
// `SELECT v._key` shows); with one, a member of the label's collection
// whose "_key" member is the pinned text, as on a pattern start.
bool pin_admits(const core::CoreDB& db, const MatchStart& pin, uint64_t id) {
  if (pin.kind == MatchStart::Kind::kNode) return id == pin.id || key_member_is(db, id, pin.key);
  if (pin.kind != MatchStart::Kind::kKeyed) return false;
  const core::NodeData* nd = db.node_data(id);
  if (nd == nullptr || nd->collection().empty() || seahash(nd->collection()) != pin.id) return false;
  return key_member_is(db, id, pin.key);
}

// One stage's pattern over its projected rows, into `out`. A start
// variable that the rows carry continues from the node each row stands for
// there; any other pattern is matched from its own start set and crossed
// with every row. `nodes` (lined up with the rows, or empty when untracked)
// names the nodes of the rows' columns. The stage's tests are made before
// rows are paired: on the nodes as the walk reaches them, on each match,
// on each projected row; a pair is tested only on what needs both.
sql::SqlStatus run_stage_pattern(const core::CoreDB& db, const MatchAggStmt& stmt, size_t index,
                                 const WithRows& projected, const std::vector<RowNodes>& nodes, StageOutput* out) {
  const WithStage& stage = (*stmt.with_stages)[index];
  const bool tracked = !nodes.empty();
  const bool edge_attrs = reads_edge_attrs(stmt, stage.hops);
  std::vector<const std::string*> vars;
  if (stage.start_var) vars.push_back(&*stage.start_var);
  for (const HopSpec& hop : stage.hops) vars.push_back(&hop.dest_var);
  const std::optional<std::vector<std::string>> members =
      members_read(stmt, stage.dest_wheres, stage_after(stmt, index + 1), vars);
  const std::vector<std::string>* needed = members ? &*members : nullptr;
  StageConditions conds = split_stage_conditions(stage);
  std::unique_ptr<HopTests> hop_tests;
  if (std::any_of(conds.nodes.hops.begin(), conds.nodes.hops.end(), [](const auto& h) { return !h.empty(); })) {
    hop_tests = std::make_unique<HopTests>(db, std::move(conds.nodes.hops));
  }
  // Direct RETURN rows without tests left to bound rows read only the
  // members, those of the start apart from those of the hops.
  std::optional<LeanMembers> lean_members;
  if (out->direct() && conds.match.empty() && conds.row.empty() && conds.pair.empty() && needed != nullptr) {
    const std::span<const std::string* const> all(vars);
    const size_t starts = stage.start_var ? 1 : 0;
    std::optional<std::vector<std::string>> start_members =
        members_read(stmt, stage.dest_wheres, stage_after(stmt, index + 1), all.first(starts));
    std::optional<std::vector<std::string>> hop_members =
        members_read(stmt, stage.dest_wheres, stage_after(stmt, index + 1), all.subspan(starts));
    if (start_members && hop_members) lean_members = LeanMembers{std::move(*start_members), std::move(*hop_members)};
  }
  const LeanMembers* lean = lean_members ? &*lean_members : nullptr;
  const bool pair_tests = !conds.pair.empty();
  out->test_pairs_on(std::move(conds.pair));
  // The projected rows the stage's tests of their columns let through.
  std::vector<char> row_passes(projected.size(), 1);
  if (!conds.row.empty()) {
    for (size_t r = 0; r < projected.size(); ++r) {
      if (interrupt::poll(16)) return {};
      const VarBindings& row = projected[r];
      row_passes[r] = all_hold(conds.row, [&](const std::string& name) { return find_in(row, name); }, row);
    }
  }
  size_t paired = 0;
  bool over = false;
  // Set by a stop: the loops over the rows leave at once.
  bool halted = false;
  auto emit = [&](size_t r, StageMatches& matches, size_t k) {
    if (interrupt::poll(16)) {
      halted = true;
      return;
    }
    const VarBindings& row = projected[r];
    if (lean != nullptr) {
      out->add_lean(row, matches, k, *lean);
      return;
    }
    const VarBindings& match = matches.bind(k);
    if (!out->passes(row, match)) return;
    if (pair_tests && ++paired > kMaxWalks) {
      over = true;
      return;
    }
    if (!tracked) {
      out->add(row, match);
      return;
    }
    const RowNodes bound = match_nodes(stage, matches, k);
    out->add(row, match, &nodes[r], &bound);
  };
  if (stage.hops.empty() && !stage.start_var) {
    const VarBindings none;
    const RowNodes no_nodes;
    for (size_t r = 0; r < projected.size(); ++r) {
      if (interrupt::poll(16)) return {};
      if (!row_passes[r] || !out->passes(projected[r], none)) continue;
      out->add(projected[r], none, tracked ? &nodes[r] : nullptr, &no_nodes);
    }
    return {};
  }
  const bool carried = stage.start_var && projected.front().contains(*stage.start_var);
  if (!carried) {
    const std::vector<uint64_t> starts = starts_passing(db, stage.start, conds.nodes.start);
    VK_ASSIGN_OR_RETURN(std::unique_ptr<StageMatches> matches,
                        StageMatches::make(db, stage, starts, edge_attrs, needed, lean, hop_tests.get(), conds.match));
    const size_t n = matches->size();
    const size_t rows = static_cast<size_t>(std::count(row_passes.begin(), row_passes.end(), 1));
    if (!pair_tests && n != 0 && rows > kMaxWalks / n) {
      release_if_stopped(matches);
      return too_many_pairs();
    }
    for (size_t r = 0; r < projected.size() && !over && !halted; ++r) {
      if (!row_passes[r]) continue;
      for (size_t k = 0; k < n && !over && !halted; ++k) emit(r, *matches, k);
    }
    release_if_stopped(matches);
    if (over) return too_many_pairs();
    return {};
  }
  // Each row continues from the node its start column stands for (a column
  // holding no node gives nothing); `_key` pins and the tests of the start
  // keep only the nodes they admit. Each distinct node is expanded once.
  std::vector<std::optional<uint64_t>> row_starts;
  row_starts.reserve(projected.size());
  std::vector<uint64_t> carried_ids;
  absl::flat_hash_map<uint64_t, bool> admitted;
  for (size_t r = 0; r < projected.size(); ++r) {
    if (interrupt::poll(4)) return {};
    std::optional<uint64_t> id = tracked && row_passes[r] ? node_of(nodes[r], *stage.start_var) : std::nullopt;
    if (id && admitted.try_emplace(*id, false).second) carried_ids.push_back(*id);
    row_starts.push_back(id);
  }
  const HopTests start_tests(db, {std::move(conds.nodes.start)});
  start_tests.decide(0, carried_ids);
  std::vector<uint64_t> starts;
  for (uint64_t id : carried_ids) {
    if (interrupt::poll(16)) return {};
    const bool admits = db.node_data(id) != nullptr && start_tests.holds(0, id) &&
                        (!stage.start_pinned || pin_admits(db, stage.start, id));
    admitted[id] = admits;
    if (admits) starts.push_back(id);
  }
  for (std::optional<uint64_t>& id : row_starts) {
    if (interrupt::poll(4)) return {};
    if (id && !admitted[*id]) id.reset();
  }
  VK_ASSIGN_OR_RETURN(std::unique_ptr<StageMatches> matches,
                      StageMatches::make(db, stage, starts, edge_attrs, needed, lean, hop_tests.get(), conds.match));
  // The matches in start order (a walk gives them so already), and per
  // start the range of them it begins.
  std::vector<size_t> order(matches->size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  absl::flat_hash_map<uint64_t, std::pair<size_t, size_t>> by_start;
  by_start.reserve(starts.size());
  for (int attempt = 0; attempt < 2; ++attempt) {
    by_start.clear();
    bool grouped = true;
    for (size_t i = 0; i < order.size() && grouped; ++i) {
      if (interrupt::poll(4)) {
        release_if_stopped(matches);
        return {};
      }
      const uint64_t start = matches->start(order[i]);
      if (i != 0 && matches->start(order[i - 1]) == start) {
        ++by_start[start].second;
      } else {
        grouped = by_start.try_emplace(start, i, i + 1).second;
      }
    }
    if (grouped) break;
    stoppable_stable_sort(order.begin(), order.end(),
                          [&](size_t x, size_t y) { return matches->start(x) < matches->start(y); });
  }
  if (!pair_tests) {
    size_t pairs = 0;
    for (const std::optional<uint64_t>& id : row_starts) {
      if (interrupt::poll(4)) {
        release_if_stopped(matches);
        return {};
      }
      auto it = id ? by_start.find(*id) : by_start.end();
      if (it != by_start.end()) pairs += it->second.second - it->second.first;
    }
    if (pairs > kMaxWalks) {
      release_if_stopped(matches);
      return too_many_pairs();
    }
  }
  for (size_t r = 0; r < projected.size() && !over && !halted; ++r) {
    if (!row_starts[r]) continue;
    auto it = by_start.find(*row_starts[r]);
    if (it == by_start.end()) continue;
    for (size_t i = it->second.first; i < it->second.second && !over && !halted; ++i) emit(r, *matches, order[i]);
  }
  release_if_stopped(matches);
  if (over) return too_many_pairs();
  return {};
}

// Sets in each row the key slots of the nodes `vars` stand for there.
void put_row_node_keys(const core::CoreDB& db, std::span<const std::string> vars, std::span<const RowNodes> nodes,
                       WithRows* rows) {
  for (size_t r = 0; r < rows->size() && r < nodes.size(); ++r) {
    if (interrupt::poll(16)) return;
    for (const std::string& var : vars) {
      const std::optional<uint64_t> id = node_of(nodes[r], var);
      const core::NodeData* nd = id ? db.node_data(*id) : nullptr;
      if (nd != nullptr) (*rows)[r].insert_or_assign(node_key_slot(var), json::Value(nd->slug));
    }
  }
}

}  // namespace

sql::SqlResult<std::vector<core::Hit>> execute_match_agg_with_stages(const core::CoreDB& db, const MatchAggStmt& stmt) {
  std::vector<core::Hit> hits;
  if (stmt.limit == 0) return hits;
  const std::vector<std::string> keyed = node_key_vars(stmt.returns);
  const bool track = carries_nodes(stmt) || !keyed.empty();
  // The first stage's rows come projected already when it only counts.
  const std::optional<size_t> counted = counted_carry(stmt);
  VK_ASSIGN_OR_RETURN(NodeRows first, counted ? counted_first_stage(db, stmt, *counted) : first_rows(db, stmt, track));
  WithRows rows = std::move(first.rows);
  const interrupt::ReleaseIfStopped release_rows(rows);
  std::vector<RowNodes> nodes = std::move(first.nodes);
  std::optional<core::HitTexts> direct;
  if (stmt.with_stages) {
    for (size_t i = 0; i < stmt.with_stages->size(); ++i) {
      const WithStage& stage = (*stmt.with_stages)[i];
      if (rows.empty() && !aggregates_only(stage.outputs)) break;
      std::vector<RowNodes> projected_nodes;
      WithRows projected;
      if (i == 0 && counted) {
        projected = std::move(rows);
        projected_nodes = std::move(nodes);
      } else {
        projected = project_with_stage(std::move(rows), stage.outputs, std::move(nodes),
                                       track ? &projected_nodes : nullptr);
      }
      rows.clear();
      nodes.clear();
      if (projected.empty()) break;
      const bool last = i + 1 == stmt.with_stages->size();
      StageOutput out(stmt, stage, last && returns_direct(stmt, stage), projected.size());
      sql::SqlStatus ran = run_stage_pattern(db, stmt, i, projected, projected_nodes, &out);
      if (!ran.ok() || interrupt::stopped()) {
        // Refused or stopped: what the stages built goes to the release
        // worker, not freed here.
        interrupt::release_later(out.take_rows());
        interrupt::release_later(out.take_nodes());
        interrupt::release_later(out.take_returns());
        interrupt::release_later(std::move(projected));
        interrupt::release_later(std::move(projected_nodes));
        if (!ran.ok()) return std::move(ran).error();
        return sql::SqlError::interrupted();
      }
      rows = out.take_rows();
      nodes = out.take_nodes();
      if (last && returns_direct(stmt, stage)) direct = out.take_returns();
      // Millions of projected rows are freed between polls, not at once.
      interrupt::clear_polled(projected, 16);
      interrupt::clear_polled(projected_nodes);
      if (interrupt::stopping()) {
        interrupt::release_later(std::move(nodes));
        interrupt::release_later(std::move(direct));
        return sql::SqlError::interrupted();
      }
    }
  }
  if (direct) return text_hits(std::move(*direct), stmt.limit);
  // Over no rows an aggregate RETURN without GROUP BY gives its initial row.
  if (!keyed.empty()) put_row_node_keys(db, keyed, nodes, &rows);
  std::vector<json::Value> out = return_over_with_rows(std::move(rows), stmt.returns, stmt.group_by);
  const interrupt::ReleaseIfStopped release_out(out);
  if (stmt.limit && out.size() > *stmt.limit) interrupt::truncate_polled(out, static_cast<size_t>(*stmt.limit));
  hits.reserve(out.size());
  for (json::Value& row : out) {
    if (interrupt::poll(4)) break;
    core::Hit& hit = hits.emplace_back();
    hit.payload = std::move(row);
  }
  return hits;
}

}  // namespace velkora::query
