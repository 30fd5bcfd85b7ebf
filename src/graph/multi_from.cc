/*
 * Runs a select over several sources by turning each source into a list of binding rows and
 * walking their cross product in place. MATCH patterns, shortest paths and tables all end up as
 * such lists, which JoinedRows takes over and steps through one combination at a time. The
 * statement's conditions are tested on a combination before its values are lent out as a single
 * row. That row either feeds the running aggregates or becomes one result object, and it has to be
 * given back before the next step. Ordering and the limit are applied at the end by finalize_rows.
 */
#include "graph/multi_from.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_set.h"
#include "core/core_db.h"
#include "graph/graph_dest_filter.h"
#include "graph/graph_path_rows.h"
#include "graph/graph_paths.h"
#include "graph/match_aggregate.h"
#include "graph/match_entry.h"
#include "graph/match_pipeline.h"
#include "graph/match_return.h"
#include "graph/node_conditions.h"
#include "graph/shortest_select.h"
#include "query/compare.h"
#include "query/result_set.h"
#include "util/release_later.h"

namespace velkora::query {
namespace {

// var.field op literal on a row; a row reference is refused before.
bool row_passes(const VarBindings& row, const DestWhere& cond) {
  // A row without the member fails the condition whatever the operator is, so "not equal" does not
  // match a missing member either.
  const json::Value* member = binding_member(row, cond.var, cond.field);
  return member != nullptr && apply(cond.op, *member, std::get<json::Value>(cond.value));
}

// The pattern asked with the select's items and its own and the
// statement's conditions.
MatchAggStmt source_probe(const MatchAggStmt& pattern, const MultiFromStmt& stmt) {
  MatchAggStmt probe;
  probe.hops = pattern.hops;
  probe.returns = stmt.returns;
  probe.dest_wheres = pattern.dest_wheres;
  // The statement's conditions are added only so that the questions below see which variables they
  // read. match_rows does not filter by them; they are tested later, on whole combinations.
  probe.dest_wheres.insert(probe.dest_wheres.end(), stmt.conditions.begin(), stmt.conditions.end());
  return probe;
}

// Whether the select reads the trail of one of the pattern's variable-length
// edge variables: in its items, the pattern's or the statement's
// conditions, or the order.
bool source_needs_trails(const MatchAggStmt& pattern, const MultiFromStmt& stmt) {
  MatchAggStmt probe = source_probe(pattern, stmt);
  probe.order_by = stmt.order_by;
  return stmt_needs_var_path(probe);
}

// Whether the select reads the attributes of one of the pattern's one-edge
// edge variables: in its items, the pattern's or the statement's
// conditions, or the order key.
bool source_needs_edge_attrs(const MatchAggStmt& pattern, const MultiFromStmt& stmt) {
  MatchAggStmt probe = source_probe(pattern, stmt);
  if (stmt.order_by) {
    const std::string& key = stmt.order_by->key;
    const size_t dot = key.find('.');
    if (dot != std::string::npos) {
      // The order key is passed on in the form of a condition, which is never evaluated: only its
      // variable and field matter, and Eq with a null value just fills the struct. The split is at
      // the first dot, so "e.a.b" gives variable "e" and field "a.b", while a key without a dot
      // adds nothing.
      probe.dest_wheres.push_back(DestWhere{key.substr(0, dot), key.substr(dot + 1), json::Value(), CmpOp::Eq});
    }
  }
  return stmt_needs_edge_meta(probe);
}

sql::SqlResult<std::vector<VarBindings>> match_rows(const core::CoreDB& db, const MatchAggStmt& whole,
                                                    const MultiFromStmt& stmt) {
  // Conditions on single nodes are tested as the walk reaches them.
  NarrowedPattern narrowed(db, whole);
  // From here on the narrowed statement is used in place of `whole`, since its starts, tests and
  // remaining conditions belong together. `narrowed` has to stay alive as long as `pattern` is
  // read.
  const MatchAggStmt& pattern = narrowed.stmt();
  std::vector<RawPath> paths;
  if (pattern.hops.empty()) {
    // A lone node: one row per start.
    const std::vector<uint64_t>& starts = narrowed.starts();
    paths.resize(starts.size());
    // A path with only its start set is enough for the row builder, so patterns with and without
    // hops share the rest of the function.
    for (size_t i = 0; i < starts.size(); ++i) paths[i].start = starts[i];
  } else {
    ExpandOptions opts;
    opts.collect_keys = true;
    opts.keep_trails = source_needs_trails(pattern, stmt);
    opts.tests = narrowed.tests();
    VK_ASSIGN_OR_RETURN(paths, collect_raw_paths_opts(db, narrowed.starts(), pattern.hops, opts));
  }
  if (!pattern.func_filters.empty()) {
    paths = filter_paths_by_func_filters(db, pattern, std::move(paths), pattern.func_filters);
  }
  // The conditions left (on a name bound twice, or a `_key` pin kept for
  // the reverse anchor): on hop destinations they filter the paths, on the
  // start the rows.
  const VarPositions positions = var_positions(pattern.hops);
  if (!pattern.dest_wheres.empty()) {
    paths = filter_raw_by_dest_where(db, std::move(paths), pattern.dest_wheres, positions);
  }
  std::vector<VarBindings> rows = build_path_rows_from_raw(db, paths, pattern.hops, pattern.start_var,
                                                           source_needs_edge_attrs(pattern, stmt));
  for (const DestWhere& cond : pattern.dest_wheres) {
    // A variable with a hop position was already filtered on the paths above; only the other
    // names, such as the start variable, are tested on the finished rows.
    if (positions.contains(cond.var)) continue;
    std::erase_if(rows, [&](const VarBindings& row) { return !row_passes(row, cond); });
  }
  return rows;
}

std::vector<VarBindings> table_rows(const core::CoreDB& db, const FromSource::Table& table) {
  std::vector<VarBindings> rows;
  const core::MemberList* members = db.collection_members(table.collection_id);
  // An unknown collection counts as an empty one, which makes the whole join empty.
  if (members == nullptr) return rows;
  rows.reserve(members->size());
  for (uint64_t id : *members) {
    // Stopping here leaves a partial list that looks like a complete one. The caller therefore
    // checks interrupt::stopped() before it joins anything.
    if (interrupt::poll(interrupt::kDoc)) break;
    std::optional<json::Value> payload = db.get_payload(id);
    if (!payload) continue;
    VarBindings row;
    row.emplace(table.alias, std::move(*payload));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The estimated heap bytes of a JSON value (std::map nodes, vector and
// string buffers), for the bound on result rows.
size_t join_value_bytes(const json::Value& v) {
  // A member's own json::Value is counted here with its map node, and an array item's in the
  // array's capacity. The recursion adds only what a value holds beyond itself, so numbers,
  // booleans and null add 0.
  constexpr size_t kMapNode = 32 + sizeof(std::string) + sizeof(json::Value);
  size_t bytes = 0;
  if (v.is_object()) {
    for (const auto& [name, member] : v.get_ref<const json::Value::object_t&>()) {
      // Names with a capacity up to 15 are taken to sit inside the string object and cost nothing
      // extra; a capacity of 30 adds 31 bytes, the last one for the terminator.
      bytes += kMapNode + (name.capacity() > 15 ? name.capacity() + 1 : 0) + join_value_bytes(member);
    }
  } else if (v.is_array()) {
    const auto& items = v.get_ref<const json::Value::array_t&>();
    bytes += items.capacity() * sizeof(json::Value);
    for (const json::Value& item : items) bytes += join_value_bytes(item);
  } else if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    bytes += sizeof(std::string) + (text.capacity() > 15 ? text.capacity() + 1 : 0);
  }
  return bytes;
}

bool joined_row_passes(const JoinedRows& joined, std::span<const DestWhere> conditions) {
  for (const DestWhere& cond : conditions) {
    // Looks the value up in the lists directly, so it must run while nothing is lent: during a
    // loan the lists hold the swapped-out placeholders.
    const json::Value* bound = joined.find(cond.var);
    // All conditions must hold. A name that is unbound or bound to something other than an object
    // fails the combination.
    if (bound == nullptr || !bound->is_object()) return false;
    const auto member = bound->find(cond.field);
    if (member == bound->end() || !apply(cond.op, *member, std::get<json::Value>(cond.value))) return false;
  }
  return true;
}

constexpr std::string_view kJoinOrderColumn = "__order_key__";

// The hidden item the rows are ordered by where the order key names a node
// member: the member, left out of a row that lacks it, so that missing sorts
// before null as in plain selects. None for any other column.
std::optional<ReturnItem> join_order_item(const MultiFromStmt& stmt) {
  if (!stmt.order_by) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> member = ordered_member(stmt.returns, stmt.order_by->key);
  if (!member) return std::nullopt;
  // The alias is picked so as not to clash with a returned one, because the key sits in the same
  // object as the results until the rows are sorted.
  return ReturnItem{MatchAggReturn::Field{std::move(member->first), std::move(member->second), true},
                    unused_alias(stmt.returns, std::string(kJoinOrderColumn))};
}

// JSON has no infinity or NaN, so such results become null.
json::Value finite_or_null_f64(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(nullptr); }

// One RETURN item of an aggregate select, fed one passing combination at a
// time; it gives what eval_group gives over all of them at once.
class JoinAggregate {
 public:
  // The item is kept by reference and expr_ points into it, so the statement must outlive this
  // object. MIN starts at +infinity and MAX at -infinity, so that the first number replaces the
  // start value.
  explicit JoinAggregate(const MatchAggReturn& item) : item_(item) {
    if (const auto* min = item.get_if<MatchAggReturn::Min>()) {
      expr_ = &min->expr;
      acc_ = std::numeric_limits<double>::infinity();
    } else if (const auto* max = item.get_if<MatchAggReturn::Max>()) {
      expr_ = &max->expr;
      acc_ = -std::numeric_limits<double>::infinity();
    } else if (const auto* sum = item.get_if<MatchAggReturn::Sum>()) {
      expr_ = &sum->expr;
    } else if (const auto* avg = item.get_if<MatchAggReturn::Avg>()) {
      expr_ = &avg->expr;
    }
  }

  // Whether the item reads the combinations (COUNT(*) only counts them).
  bool reads_rows() const { return !item_.is<MatchAggReturn::Count>(); }

  // `first` must be true for exactly the first passing combination. The row is only on loan, so
  // whatever is kept from it has to be a value of its own.
  void add(const VarBindings& row, bool first) {
    if (const auto* d = item_.get_if<MatchAggReturn::CountDistinct>()) {
      if (row.empty()) return;
      const json::Value* v = nullptr;
      if (d->field == "*") {
        auto it = row.find(d->var);
        v = it == row.end() ? nullptr : &it->second;
      } else {
        v = binding_member(row, d->var, d->field);
      }
      // Values are told apart by their serialized text, so the number 1 and the string "1" count
      // as two. A missing value is not counted.
      if (v != nullptr) distinct_.insert(json::to_string(*v));
    } else if (expr_ != nullptr) {
      const double x = expr_->eval(row);
      if (item_.is<MatchAggReturn::Sum>() || item_.is<MatchAggReturn::Avg>()) {
        // A NaN stays in the sum and makes SUM or AVG null at the end, whereas MIN and MAX skip it
        // below.
        acc_ = first ? 0.0 + x : acc_ + x;  // from 0.0: a sum of -0.0 values is 0.0
      } else if (!std::isnan(x)) {
        acc_ = item_.is<MatchAggReturn::Min>() ? std::min(acc_, x) : std::max(acc_, x);
      }
    } else if (first && reads_rows()) {
      // Any other item takes its value from the first combination alone; later ones leave it
      // unchanged.
      first_ = eval_group(item_, BindingGroup(&row, 1));
    }
  }

  // Call it once, after the last add, since it moves the kept value out. `rows` is the number of
  // combinations added, and AVG divides by it.
  json::Value finish(uint64_t rows) {
    if (rows == 0) return eval_group(item_, BindingGroup());
    if (item_.is<MatchAggReturn::Count>()) return rows;
    if (item_.is<MatchAggReturn::CountDistinct>()) return static_cast<uint64_t>(distinct_.size());
    if (item_.is<MatchAggReturn::Avg>()) return finite_or_null_f64(acc_ / static_cast<double>(rows));
    // -0.0 and 0.0 compare equal: a bound shows 0.0 whichever came first.
    if (expr_ != nullptr) return finite_or_null_f64(acc_ + 0.0);
    return std::move(first_);
  }

 private:
  const MatchAggReturn& item_;
  const MathExpr* expr_ = nullptr;  // SUM, AVG, MIN, MAX
  double acc_ = 0.0;
  absl::flat_hash_set<std::string> distinct_;
  json::Value first_;  // an item of the first row
};

}  // namespace

sql::SqlResult<JoinedRows> JoinedRows::make(std::vector<std::vector<VarBindings>> lists, size_t max_rows) {
  JoinedRows out;
  uint64_t total = 1;
  // Looking for an empty list first makes the product 0 even when the other lists alone would
  // exceed the bound. It also keeps the division below from dividing by 0.
  for (const std::vector<VarBindings>& list : lists) total = list.empty() ? 0 : total;
  for (const std::vector<VarBindings>& list : lists) {
    if (total == 0) break;
    // Dividing instead of multiplying avoids overflow. With max_rows 10 and lists of 3 and 4 rows,
    // 1 > 10 / 3 is false and total becomes 3; then 3 > 10 / 4 = 2 is true, and the 12 rows are
    // refused.
    if (total > max_rows / list.size()) {
      return sql::SqlError::invalid_value("multi-source join exceeds " + std::to_string(max_rows) +
                                          " rows; narrow the sources or pin their patterns with WHERE");
    }
    total *= list.size();
  }
  out.size_ = total;
  absl::flat_hash_set<std::string> seen;
  for (const std::vector<VarBindings>& list : lists) {
    for (const VarBindings& row : list) {
      for (const auto& [name, value] : row) {
        // Every row is scanned, not just the first of each list, because rows of one list may bind
        // different names.
        if (seen.insert(name).second) out.names_.push_back(name);
      }
    }
  }
  out.lists_ = std::move(lists);
  out.at_.assign(out.lists_.size(), 0);
  out.sources_.resize(out.names_.size());
  out.shape_.resize(out.names_.size());
  out.lent_.reserve(out.names_.size());
  return out;
}

bool JoinedRows::next() {
  if (done_) return false;
  // The first call only starts the walk, as at_ already stands on the first combination.
  if (!started_) {
    started_ = true;
    done_ = size_ == 0;
    return !done_;
  }
  // Counts like an odometer with the last list turning fastest. Lists of 2 and 3 rows give (0,0),
  // (0,1), (0,2), (1,0), (1,1), (1,2); after that every position wraps to 0 and the walk ends for
  // good.
  for (size_t i = lists_.size(); i-- > 0;) {
    if (++at_[i] < lists_[i].size()) return true;
    at_[i] = 0;
  }
  done_ = true;
  return false;
}

const json::Value* JoinedRows::find(std::string_view name) const {
  const absl::string_view key(name.data(), name.size());
  // Searching from the back lets the later source win when two sources bind the same name.
  for (size_t i = lists_.size(); i-- > 0;) {
    const VarBindings& row = lists_[i][at_[i]];
    if (auto it = row.find(key); it != row.end()) return &it->second;
  }
  return nullptr;
}

json::Value* JoinedRows::source_value(std::string_view name) {
  return const_cast<json::Value*>(find(name));
}

// Swaps the current values into one reused row instead of copying payloads for every combination.
// Each call needs a give_back() before next(), find() or another lend(), or the lists would lose
// their values.
const VarBindings& JoinedRows::lend() {
  bool same_names = true;
  for (size_t j = 0; j < names_.size(); ++j) {
    sources_[j] = source_value(names_[j]);
    same_names = same_names && (sources_[j] != nullptr) == (shape_[j] != 0);
  }
  // The row is rebuilt only when the set of bound names changes. An unbound name is left out
  // rather than set to null, so that readers can tell missing from null.
  if (!same_names) {
    // Rows of one list may bind different names.
    lent_row_.clear();
    for (size_t j = 0; j < names_.size(); ++j) {
      shape_[j] = sources_[j] != nullptr;
      if (shape_[j]) lent_row_.try_emplace(names_[j]);
    }
  }
  for (size_t j = 0; j < names_.size(); ++j) {
    if (sources_[j] == nullptr) continue;
    json::Value* slot = &lent_row_.find(names_[j])->second;
    slot->swap(*sources_[j]);
    // The slot pointers stay valid because lent_row_ is not changed until give_back() has used
    // them.
    lent_.emplace_back(slot, sources_[j]);
  }
  return lent_row_;
}

void JoinedRows::give_back() {
  // Swapping again returns each value to its list and leaves the null placeholder in the slot,
  // ready for the next loan.
  for (auto& [slot, source] : lent_) slot->swap(*source);
  lent_.clear();
}

sql::SqlResult<std::vector<core::Hit>> execute_multi_from(const core::CoreDB& db, const MultiFromStmt& stmt,
                                                         size_t max_result_bytes) {
  // Refused before any source is read, because the tests further down take each condition's value
  // as a plain JSON value.
  for (const DestWhere& cond : stmt.conditions) {
    if (const auto* ref = std::get_if<RowRef>(&cond.value)) {
      return sql::SqlError::invalid_value("condition on " + cond.var + "." + cond.field + " compares with " +
                                          ref->name + ", which a multi-source select cannot evaluate");
    }
  }
  std::vector<std::vector<VarBindings>> lists;
  const interrupt::ReleaseIfStopped release_lists(lists);
  lists.reserve(stmt.sources.size());
  for (const FromSource& source : stmt.sources) {
    std::vector<VarBindings> rows;
    if (const auto* m = source.get_if<FromSource::Match>()) {
      VK_ASSIGN_OR_RETURN(rows, match_rows(db, m->stmt, stmt));
    } else if (const auto* s = source.get_if<FromSource::Shortest>()) {
      // When no path is found the list stays empty, and with it the whole join.
      if (std::optional<VarBindings> row = build_shortest_path_row(db, s->stmt)) rows.push_back(std::move(*row));
    } else {
      rows = table_rows(db, *source.get_if<FromSource::Table>());
    }
    lists.push_back(std::move(rows));
  }
  // Must come before the join, since a stopped source may have handed over only part of its rows.
  if (interrupt::stopped()) return sql::SqlError::interrupted();
  VK_ASSIGN_OR_RETURN(JoinedRows joined, JoinedRows::make(std::move(lists), kMaxJoinedRows));
  std::optional<std::pair<std::string, bool>> order;
  if (stmt.order_by) order.emplace(stmt.order_by->key, stmt.order_by->ascending);

  std::vector<json::Value> out;
  const interrupt::ReleaseIfStopped release_out(out);
  // A single aggregate item turns the whole select into one result row; plain items beside it then
  // show the first passing combination.
  const bool aggregate = std::any_of(stmt.returns.begin(), stmt.returns.end(),
                                     [](const ReturnItem& r) { return is_aggregate_item(r.item); });
  if (aggregate) {
    std::vector<JoinAggregate> items;
    items.reserve(stmt.returns.size());
    for (const ReturnItem& r : stmt.returns) items.emplace_back(r.item);
    const bool reads_rows =
        std::any_of(items.begin(), items.end(), [](const JoinAggregate& a) { return a.reads_rows(); });
    uint64_t passed = 0;
    while (joined.next()) {
      if (interrupt::poll()) return sql::SqlError::interrupted();
      if (!joined_row_passes(joined, stmt.conditions)) continue;
      // With nothing but COUNT(*) no item looks at the values, so the swapping is skipped and
      // combinations are just counted.
      if (reads_rows) {
        const VarBindings& row = joined.lend();
        for (JoinAggregate& item : items) item.add(row, passed == 0);
        joined.give_back();
      }
      // Raised only after the items were fed, so that passed == 0 marks the first passing
      // combination.
      ++passed;
    }
    json::Value obj = json::Value::object();
    // Runs even when nothing passed, so an aggregate select builds its row over an empty join too.
    for (size_t i = 0; i < items.size(); ++i) obj[stmt.returns[i].alias] = items[i].finish(passed);
    out.push_back(std::move(obj));
    return finalize_rows(std::move(out), order, stmt.limit);
  }

  const std::optional<ReturnItem> order_item = join_order_item(stmt);
  // `order` is set whenever order_item is, as both depend on stmt.order_by.
  if (order_item) order->first = order_item->alias;
  // Without an ordering the rows past the limit are never looked at.
  const uint64_t wanted = !order && stmt.limit ? *stmt.limit : std::numeric_limits<uint64_t>::max();
  size_t bytes = 0;
  // The size is tested before next(), so a limit of 0 looks at no combination at all.
  while (out.size() < wanted && joined.next()) {
    if (interrupt::poll()) return sql::SqlError::interrupted();
    if (!joined_row_passes(joined, stmt.conditions)) continue;
    const VarBindings& row = joined.lend();
    const BindingGroup group(&row, 1);
    json::Value obj = json::Value::object();
    for (const ReturnItem& r : stmt.returns) obj[r.alias] = eval_group(r.item, group);
    if (order_item) spread_or_insert(&obj, order_item->item, order_item->alias, group);
    // The result object is complete by now, and the values must be back in the lists before the
    // loop moves on.
    joined.give_back();
    bytes += sizeof(core::Hit) + join_value_bytes(obj);
    // The check comes before the row is stored, so the kept rows stay within the estimated bound.
    // The hidden order member counts towards it as well.
    if (bytes > max_result_bytes) {
      interrupt::clear_polled(out);
      return sql::SqlError::invalid_value("multi-source select needs more than " + std::to_string(max_result_bytes) +
                                          " bytes for its rows; narrow the sources or pin their patterns with WHERE");
    }
    out.push_back(std::move(obj));
  }
  std::vector<core::Hit> rows = finalize_rows(std::move(out), order, stmt.limit);
  if (order_item) {
    // The hidden member has served the sort and must not show up in the result.
    for (core::Hit& row : rows) row.payload->erase(order_item->alias);
  }
  return rows;
}

}  // namespace velkora::query
