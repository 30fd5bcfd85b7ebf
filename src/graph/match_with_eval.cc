/*
 * Evaluates WITH and RETURN items over rows held in memory, a row being a map from column name to
 * JSON value. project_with_stage turns the rows of one stage into those of the next, one per input
 * row or per group, and return_over_with_rows turns rows into result objects. Both group through
 * RowGroups under a text key and read values through helpers that hand out pointers into the row,
 * so a value must be read before its row is moved or freed. When polling reports a stop, both
 * return the rows built so far, and the return value alone does not show the cut.
 */
#include "graph/match_with_eval.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "graph/match_return.h"
#include "util/interrupt.h"
#include "util/release_later.h"

namespace velkora::query {
namespace {

// Lives as long as the program because value_ref returns it by reference where a row has nothing
// to point at.
const json::Value kNullValue;

// The pointer leads into the row itself and is good only until that entry is changed or the row is
// moved or freed.
const json::Value* lookup(const VarBindings& row, const std::string& name) {
  auto it = row.find(name);
  return it != row.end() ? &it->second : nullptr;
}

// Member `field` of the object bound to `var`; null when there is none.
const json::Value* member_of(const VarBindings& row, const std::string& var, const std::string& field) {
  const json::Value* v = lookup(row, var);
  if (v == nullptr || !v->is_object()) return nullptr;
  const auto& obj = v->get_ref<const json::Value::object_t&>();
  auto it = obj.find(field);
  return it != obj.end() ? &it->second : nullptr;
}

// A missing column, a null, a text or an object counts as 0.0 instead of being skipped, so the
// average over the values 4 and null is 2, not 4.
double number_or_zero(const json::Value* v) { return v != nullptr && json::is_number(*v) ? json::as_f64(*v) : 0.0; }

// JSON has no infinity or NaN, so both become null. fold relies on this for a minimum or maximum
// over no rows.
json::Value float_or_null(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(nullptr); }

// Sum, average, minimum or maximum of per-row numbers, starting from 0.0,
// +inf and -inf; a NaN row value leaves the minimum and maximum as they are.
// No aggregate gives -0.0.
template <class Agg, class Num>
json::Value fold(Agg agg, std::span<const VarBindings> rows, Num num) {
  // Over no rows a sum is 0.0 and an average is null, the early return also avoiding 0/0. One NaN
  // row value makes either result null.
  if (agg == Agg::kSum || agg == Agg::kAvg) {
    double sum = 0.0;
    for (const VarBindings& row : rows) sum += num(row);
    if (agg == Agg::kSum) return float_or_null(sum);
    if (rows.empty()) return nullptr;
    return float_or_null(sum / static_cast<double>(rows.size()));
  }
  const bool is_min = agg == Agg::kMin;
  // With no rows, or only NaN values, the bound stays infinite and comes out as null.
  double acc = is_min ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  for (const VarBindings& row : rows) {
    const double x = num(row);
    if (std::isnan(x)) continue;
    acc = is_min ? std::min(acc, x) : std::max(acc, x);
  }
  // -0.0 and 0.0 compare equal: the bound shows 0.0 whichever came first.
  return float_or_null(acc + 0.0);
}

// Rows split by a key text, groups in the order of their first row (whose
// index in the input each group keeps).
class RowGroups {
 public:
  void add(std::string key, VarBindings row, size_t index = 0) {
    // The map holds positions, not pointers, because groups_ may move its elements as it grows. A
    // new key takes the size before growth as its position: keys b, a, b land in groups 0, 1, 0.
    auto [it, inserted] = index_.try_emplace(std::move(key), groups_.size());
    if (inserted) {
      groups_.emplace_back();
      // Grows only together with groups_, so a group's position is valid in both. Callers that
      // never ask first_of can leave the index at 0.
      firsts_.push_back(index);
    }
    groups_[it->second].push_back(std::move(row));
  }
  // Mutable so that callers can empty a group as soon as its output row is made.
  std::vector<WithRows>& groups() { return groups_; }
  size_t first_of(size_t group) const { return firsts_[group]; }

 private:
  absl::flat_hash_map<std::string, size_t> index_;
  std::vector<WithRows> groups_;
  std::vector<size_t> firsts_;
};

// The column a plain output copies whole (`WITH v`, `WITH v AS w`); null
// for any other output.
const std::string* copied_column(const WithOutput& o) {
  // A field such as `v.f`, arithmetic or an aggregate is not a copy. The returned pointer leads
  // into the output `o` and must not outlive it.
  const auto* e = o.expr.get_if<WithOutExpr::Expr>();
  if (e == nullptr) return nullptr;
  const auto* c = e->expr.get_if<WithExpr::Column>();
  return c != nullptr ? &c->name : nullptr;
}

// The node an output carries from a row: that of the column it copies.
std::optional<uint64_t> carried_by(const WithOutput& o, const RowNodes* nodes) {
  // Empty when the output computes its value, when no nodes are tracked, or when the copied column
  // has no node in this row.
  const std::string* column = copied_column(o);
  if (column == nullptr || nodes == nullptr) return std::nullopt;
  return node_of(*nodes, *column);
}

// What v.f reads from a WITH row: member f of an object, v itself when it
// is not an object (or f is "*"); null when nothing is there.
const json::Value* group_value_ref(const VarBindings& row, const std::string& var, const std::string& field) {
  const json::Value* v = lookup(row, var);
  // For v = 5, `v.f` reads 5; for v = {"g": 1}, `v.f` is null because an object is never replaced
  // by itself when the member is missing.
  if (v == nullptr || field == "*" || !v->is_object()) return v;
  return member_of(row, var, field);
}

// What eval_as_value gives, without copying what the row holds: a pointer
// into the row, or to `scratch` holding the computed number.
const json::Value& value_ref(const WithExpr& expr, const VarBindings& row, json::Value* scratch) {
  // Fields and columns keep their type here, so a text stays a text and a missing one is null,
  // where eval would give 0.0 for both. The result holds only until the row changes or `scratch`
  // is written again.
  const json::Value* v = nullptr;
  if (const auto* f = expr.get_if<WithExpr::Field>()) {
    v = member_of(row, f->var, f->field);
  } else if (const auto* c = expr.get_if<WithExpr::Column>()) {
    v = lookup(row, c->name);
  } else {
    *scratch = float_or_null(eval(expr, row));
    return *scratch;
  }
  return v != nullptr ? *v : kNullValue;
}

// Appends one part of a group key: parts are compact JSON texts, which never
// hold a raw NUL, separated by NUL.
void append_key_part(const json::Value& v, bool first, std::string* key) {
  // Without the separator the parts 1, 23 and 12, 3 would both read 123 and fall into one group.
  if (!first) key->push_back('\0');
  json::write(v, key);
}

// One such item in an ungrouped RETURN is enough to turn all rows into a single result row.
bool is_return_aggregate(const MatchAggReturn& item) {
  return item.is<MatchAggReturn::CountDistinct>() || item.is<MatchAggReturn::Sum>() ||
         item.is<MatchAggReturn::Count>() || item.is<MatchAggReturn::Avg>() || item.is<MatchAggReturn::Min>() ||
         item.is<MatchAggReturn::Max>();
}

json::Value return_row(std::span<const ReturnItem> returns, std::span<const VarBindings> rows) {
  json::Value out = json::Value::object();
  for (const ReturnItem& r : returns) {
    // With omit_missing the alias is left out of the object when nothing is there. A member that
    // is present but holds null is still written as null.
    if (const auto* f = r.item.get_if<MatchAggReturn::Field>(); f != nullptr && f->omit_missing) {
      const json::Value* v = rows.empty() ? nullptr : group_value_ref(rows.front(), f->var, f->field);
      if (v != nullptr) out[r.alias] = *v;
      continue;
    }
    out[r.alias] = eval_return_over_with_rows(r.item, rows);
  }
  return out;
}

}  // namespace

double eval(const WithExpr& expr, const VarBindings& row) {
  return std::visit(
      [&](const auto& e) -> double {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, WithExpr::Field>) {
          return number_or_zero(member_of(row, e.var, e.field));
        } else if constexpr (std::is_same_v<T, WithExpr::Column>) {
          return number_or_zero(lookup(row, e.name));
        } else if constexpr (std::is_same_v<T, WithExpr::Num>) {
          return e.value;
        } else {
          // The remaining alternatives are the four binary operators, told apart at compile time
          // by kOp; both sides are evaluated first, whatever the operator.
          const double l = eval(*e.left, row);
          const double r = eval(*e.right, row);
          if constexpr (T::kOp == WithExpr::Op::kAdd) return l + r;
          if constexpr (T::kOp == WithExpr::Op::kSub) return l - r;
          if constexpr (T::kOp == WithExpr::Op::kMul) return l * r;
          // Division by zero gives 0.0, not infinity: 6 / 0 is 0.0, and a divisor of -0.0 compares
          // equal and does the same.
          return r == 0.0 ? 0.0 : l / r;
        }
      },
      expr.variant());
}

json::Value eval_as_value(const WithExpr& expr, const VarBindings& row) {
  json::Value scratch;
  const json::Value& v = value_ref(expr, row, &scratch);
  // The address tells where the value lives: a computed number in `scratch` can be moved out,
  // while a value inside the row must be copied because the row keeps it.
  return &v == &scratch ? std::move(scratch) : v;
}

json::Value eval_with_out_over_group(const WithOutExpr& item, std::span<const VarBindings> rows) {
  return std::visit(
      [&](const auto& e) -> json::Value {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, WithOutExpr::Expr>) {
          // The first row can speak for the group because project_with_stage puts the plain
          // outputs into the group key.
          return rows.empty() ? json::Value(nullptr) : eval_as_value(e.expr, rows.front());
        } else if constexpr (std::is_same_v<T, WithOutExpr::Count>) {
          // Counts rows, whatever they hold: a row whose columns are null counts too.
          return static_cast<uint64_t>(rows.size());
        } else {
          return fold(T::kAgg, rows, [&](const VarBindings& row) { return eval(e.expr, row); });
        }
      },
      item.variant());
}

std::optional<uint64_t> node_of(const RowNodes& nodes, const std::string& name) {
  for (const auto& [n, id] : nodes) {
    // Names are stored as pointers, so the texts are compared, not the addresses; the same name
    // may come from different strings.
    if (*n == name) return id;
  }
  return std::nullopt;
}

// Keeps at most one entry per name: an id replaces or adds it, an empty id removes it. Only the
// pointer `name` is stored, so the string must outlive `nodes`.
void set_node(RowNodes* nodes, const std::string* name, std::optional<uint64_t> id) {
  for (auto it = nodes->begin(); it != nodes->end(); ++it) {
    if (*it->first != *name) continue;
    if (id) {
      it->second = *id;
    } else {
      nodes->erase(it);
    }
    // Leaving at once is required after the erase, which invalidates the loop's iterator.
    return;
  }
  if (id) nodes->emplace_back(name, *id);
}

bool aggregates_only(std::span<const WithOutput> outputs) {
  // An empty list has to be ruled out by hand, since none_of is true over nothing.
  return !outputs.empty() && std::none_of(outputs.begin(), outputs.end(),
                                          [](const WithOutput& o) { return o.expr.is<WithOutExpr::Expr>(); });
}

WithRows project_with_stage(WithRows rows, std::span<const WithOutput> outputs) {
  return project_with_stage(std::move(rows), outputs, {}, nullptr);
}

// `nodes` is either empty, which turns tracking off, or holds one entry per input row at the same
// index. When tracking is on, out_nodes gets an entry for each row made from input rows, in output
// order. Those entries point at the aliases inside `outputs`, which must therefore outlive them.
WithRows project_with_stage(WithRows rows, std::span<const WithOutput> outputs, std::vector<RowNodes> nodes,
                            std::vector<RowNodes>* out_nodes) {
  // A single aggregate is enough to switch to grouping; the plain outputs then become the group
  // key.
  const bool aggregates = std::any_of(outputs.begin(), outputs.end(),
                                      [](const WithOutput& o) { return !o.expr.is<WithOutExpr::Expr>(); });
  const bool tracked = out_nodes != nullptr && !nodes.empty();
  auto nodes_at = [&](size_t i) { return tracked ? &nodes[i] : nullptr; };
  // The nodes of one output row: what each output carries from `from`, a
  // later output of the same alias replacing an earlier one.
  auto carry = [&](const RowNodes* from) {
    RowNodes& to = out_nodes->emplace_back();
    for (const WithOutput& o : outputs) set_node(&to, &o.alias, carried_by(o, from));
  };
  // Cleared before any return, so that a stopped or untracked call leaves no entries from earlier
  // use.
  if (out_nodes != nullptr) out_nodes->clear();
  const interrupt::ReleaseIfStopped release_rows(rows);
  WithRows out;
  if (!aggregates) {
    out.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      if (interrupt::poll(16)) break;
      VarBindings& projected = out.emplace_back();
      for (const WithOutput& o : outputs) {
        // Reads from the input row and not from `projected`, so outputs cannot see one another:
        // with a = 1 and b = 2, `WITH b AS a, a AS b` gives a = 2 and b = 1. Of two outputs with
        // the same alias the later one stays, as in `carry`.
        projected.insert_or_assign(o.alias, eval_as_value(o.expr.get_if<WithOutExpr::Expr>()->expr, rows[i]));
      }
      if (tracked) carry(nodes_at(i));
      rows[i] = VarBindings();  // freed here, between polls, not all at once at the end
    }
    return out;
  }
  // Here a count is 0, a sum 0.0 and a minimum null. With a plain output among the aggregates
  // there is no group to speak for, so the code below makes no rows.
  if (rows.empty() && aggregates_only(outputs)) {
    // Aggregates alone make their one row over no rows too.
    VarBindings& projected = out.emplace_back();
    for (const WithOutput& o : outputs) projected.insert_or_assign(o.alias, eval_with_out_over_group(o.expr, {}));
    return out;
  }
  RowGroups groups;
  // Declared after `groups` so that it is destroyed first, while the groups still exist.
  const interrupt::ReleaseIfStopped release_groups(groups);
  json::Value scratch;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (interrupt::poll(16)) return out;
    std::string key;
    bool first = true;
    for (const WithOutput& o : outputs) {
      if (const auto* e = o.expr.get_if<WithOutExpr::Expr>()) {
        // Written out here because a node part is not JSON and cannot go through append_key_part.
        // For a node with id 7, a column holding 3 and a count, the key is `#7`, NUL, `3`. With
        // aggregates only, the key stays empty and all rows share one group.
        if (!first) key.push_back('\0');
        first = false;
        // A node is its own value: "#" and its id, which no JSON text is.
        if (std::optional<uint64_t> node = carried_by(o, nodes_at(i))) {
          key.push_back('#');
          key.append(std::to_string(*node));
        } else {
          json::write(value_ref(e->expr, rows[i], &scratch), &key);
        }
      }
    }
    // The row is moved only after its key is complete, since value_ref points into it. The index
    // goes along because `nodes` keeps the input order.
    groups.add(std::move(key), std::move(rows[i]), i);
  }
  out.reserve(groups.groups().size());
  for (size_t g = 0; g < groups.groups().size(); ++g) {
    WithRows& group = groups.groups()[g];
    // The amount grows with the group because each aggregate walks all of its rows.
    if (interrupt::poll(16 * static_cast<int64_t>(group.size() + 1))) return out;
    VarBindings& projected = out.emplace_back();
    for (const WithOutput& o : outputs) projected.insert_or_assign(o.alias, eval_with_out_over_group(o.expr, group));
    // The first row's nodes hold for the whole group, as the ids of carried nodes are part of the
    // key. If group 1 began at input row 4, its nodes are nodes[4].
    if (tracked) carry(nodes_at(groups.first_of(g)));
    group = WithRows();
  }
  return out;
}

double eval_math_on_with_row(const MathExpr& expr, const VarBindings& row) {
  return std::visit(
      [&](const auto& e) -> double {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MathExpr::Num>) {
          return e.value;
        } else if constexpr (std::is_same_v<T, MathExpr::VarField>) {
          // A member that is missing or not a number falls through to the variable itself. So
          // `w.x` reads 3 from w = {"x": 3}, 5 from w = 5, and 0.0 from w = {"x": "a"}, since an
          // object is not a number either.
          if (e.field != "*") {
            const json::Value* m = member_of(row, e.var, e.field);
            if (m != nullptr && json::is_number(*m)) return json::as_f64(*m);
          }
          return number_or_zero(lookup(row, e.var));
        } else if constexpr (T::kOp == MathExpr::Op::kDiv) {
          // The divisor comes first, so the left side is not evaluated at all when the result is
          // 0.0 anyway.
          const double divisor = eval_math_on_with_row(*e.right, row);
          if (divisor == 0.0) return 0.0;
          return eval_math_on_with_row(*e.left, row) / divisor;
        } else {
          const double l = eval_math_on_with_row(*e.left, row);
          const double r = eval_math_on_with_row(*e.right, row);
          if constexpr (T::kOp == MathExpr::Op::kAdd) return l + r;
          if constexpr (T::kOp == MathExpr::Op::kSub) return l - r;
          return l * r;
        }
      },
      expr.variant());
}

json::Value with_group_value(const VarBindings& row, const std::string& var, const std::string& field) {
  const json::Value* v = group_value_ref(row, var, field);
  // The copy lets the caller keep the value after the row is freed, but a missing member and a
  // stored null look the same; return_row uses group_value_ref directly where it must tell them
  // apart.
  return v != nullptr ? *v : json::Value(nullptr);
}

json::Value eval_return_over_with_rows(const MatchAggReturn& item, std::span<const VarBindings> rows) {
  return std::visit(
      [&](const auto& e) -> json::Value {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MatchAggReturn::Field>) {
          // Reads the first row only: a field that is not in the group key shows that row's value,
          // whatever the others hold.
          return rows.empty() ? json::Value(nullptr) : with_group_value(rows.front(), e.var, e.field);
        } else if constexpr (std::is_same_v<T, MatchAggReturn::Count>) {
          return static_cast<uint64_t>(rows.size());
        } else if constexpr (std::is_same_v<T, MatchAggReturn::Now>) {
          return now_seconds();
        } else if constexpr (std::is_same_v<T, MatchAggReturn::Sum> || std::is_same_v<T, MatchAggReturn::Avg> ||
                             std::is_same_v<T, MatchAggReturn::Min> || std::is_same_v<T, MatchAggReturn::Max>) {
          return fold(T::kAgg, rows, [&](const VarBindings& row) { return eval_math_on_with_row(e.expr, row); });
        } else {
          // Items without a case of their own, CountDistinct among them, are left to eval_group.
          return eval_group(item, rows);
        }
      },
      item.variant());
}

std::vector<json::Value> return_over_with_rows(
    WithRows rows, std::span<const ReturnItem> returns,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& group_by) {
  std::vector<json::Value> out;
  // A stopped call's rows go to the release worker; the others are freed
  // one at a time, between polls.
  const interrupt::ReleaseIfStopped release_rows(rows);
  // Groups come only from rows, so no rows give no result, even with aggregates. A present but
  // empty list gives every row the same empty key and thus one group.
  if (group_by) {
    RowGroups groups;
    const interrupt::ReleaseIfStopped release_groups(groups);
    for (VarBindings& row : rows) {
      if (interrupt::poll(16)) return out;
      std::string key;
      bool first = true;
      for (const auto& [var, field] : *group_by) {
        const json::Value* v = group_value_ref(row, var, field);
        // A missing value and a stored null write the same text and so share a group.
        append_key_part(v != nullptr ? *v : kNullValue, first, &key);
        first = false;
      }
      groups.add(std::move(key), std::move(row));
    }
    out.reserve(groups.groups().size());
    for (WithRows& group : groups.groups()) {
      if (interrupt::poll(16 * static_cast<int64_t>(group.size() + 1))) return out;
      out.push_back(return_row(returns, group));
      group = WithRows();
    }
    return out;
  }
  const bool aggregates = std::any_of(returns.begin(), returns.end(),
                                      [](const ReturnItem& r) { return is_return_aggregate(r.item); });
  if (aggregates) {
    // Runs over no rows too and still gives one object, in which a count is 0.
    out.push_back(return_row(returns, rows));
    return out;
  }
  out.reserve(rows.size());
  for (VarBindings& row : rows) {
    if (interrupt::poll(16)) break;
    // A span of one row lets the same evaluation serve single rows and groups.
    out.push_back(return_row(returns, std::span<const VarBindings>(&row, 1)));
    row = VarBindings();
  }
  return out;
}

}  // namespace velkora::query
