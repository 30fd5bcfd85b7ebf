/*
 * Computes the values of RETURN items from a group of rows, each row mapping variable names to
 * JSON values. eval_group picks an evaluator by the item's kind: counts and arithmetic aggregates
 * run over the whole group, while fields, CASE and the path functions read its first row.
 * spread_or_insert puts the result into an output object and uses eval_group for the plain cases.
 * Arithmetic is one template, shared by JSON lookups and by lists of edge attributes. The
 * remaining functions prepare output columns, hidden node-key items and rows held as text.
 */
#include "graph/match_return.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "query/compare.h"
#include "scalar/date_funcs.h"
#include "util/interrupt.h"
#include "util/overloaded.h"

namespace velkora::query {
namespace {

using R = MatchAggReturn;

// A float result: null when NaN or infinite.
json::Value float_value(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(nullptr); }

// The first row of a group, or null when the group has nothing to read.
const VarBindings* first_row(BindingGroup group) {
  // Only the front row is examined: a group whose first row has no bindings counts as unreadable,
  // whatever follows it.
  if (group.empty() || group.front().empty()) return nullptr;
  return &group.front();
}

const json::Value* binding(const VarBindings& row, std::string_view var) {
  const auto it = row.find(absl::string_view(var.data(), var.size()));
  // The result points into the row and lasts only as long as the row is left unchanged.
  return it == row.end() ? nullptr : &it->second;
}

// v.f, or the binding of v itself for the field "*".
const json::Value* item_value(const VarBindings& row, std::string_view var, std::string_view field) {
  // Hidden node-key items take the "*" way too: their `var` is the name of a slot that holds the
  // key itself, not an object with members.
  return field == "*" ? binding(row, var) : binding_member(row, var, field);
}

json::Value clone_or_null(const json::Value* v) { return v != nullptr ? *v : json::Value(nullptr); }

template <R::Agg A>
json::Value math_agg(const R::MathAgg<A>& item, BindingGroup group) {
  if constexpr (A == R::Agg::kSum || A == R::Agg::kAvg) {
    // Starts from 0.0, so a sum of -0.0 values is 0.0 as on every route.
    double sum = 0.0;
    // A NaN term makes the whole sum NaN and the result null, whereas MIN and MAX below pass over
    // such rows.
    for (const VarBindings& row : group) sum += item.expr.eval(row);
    if constexpr (A == R::Agg::kAvg) {
      // AVG over no rows is null, while SUM over no rows is 0.0.
      if (group.empty()) return nullptr;
      return float_value(sum / static_cast<double>(group.size()));
    }
    return float_value(sum);
  } else {
    constexpr bool kMin = A == R::Agg::kMin;
    // Starting from the opposite infinity lets the first usable row replace it. If there is none,
    // the infinity remains and float_value turns it into null.
    double acc = kMin ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    for (const VarBindings& row : group) {
      const double x = item.expr.eval(row);
      // Rows giving NaN, 3 and 5 have a MIN of 3 and a MAX of 5.
      if (std::isnan(x)) continue;
      acc = kMin ? std::min(acc, x) : std::max(acc, x);
    }
    // -0.0 and 0.0 compare equal: the bound shows 0.0 whichever came first.
    return float_value(acc + 0.0);
  }
}

template <R::Fn F>
json::Value member_fn(const R::MemberFn<F>& item, BindingGroup group) {
  using Fn = R::Fn;
  // These functions work inside one path, on the value held by the first row's field; they do not
  // combine the rows of the group.
  const VarBindings* row = first_row(group);
  if constexpr (F == Fn::kPathFirst || F == Fn::kPathLast || F == Fn::kJsonArrayLength) {
    const json::Value* v = row != nullptr ? binding_member(*row, item.var, item.field) : nullptr;
    if (v == nullptr || !v->is_array()) return nullptr;
    if constexpr (F == Fn::kJsonArrayLength) {
      // An empty array has length 0; a missing field or one that is not an array has already given
      // null.
      return static_cast<uint64_t>(v->size());
    } else {
      // front() and back() must not be called on an empty array.
      if (v->empty()) return nullptr;
      return F == Fn::kPathFirst ? v->front() : v->back();
    }
  } else if constexpr (F == Fn::kAgeDays || F == Fn::kAgeHours) {
    if (row == nullptr) return nullptr;
    const json::Value* v = binding_member(*row, item.var, item.field);
    // A missing member is passed on as null, which field_as_epoch answers with nullopt, so the age
    // is null as well.
    const std::optional<int64_t> t = field_as_epoch(v != nullptr ? *v : json::Value(nullptr));
    if (!t) return nullptr;
    return F == Fn::kAgeDays ? scalar::age_days(*t) : scalar::age_hours(*t);
  } else {
    // Elements that are not numbers have been dropped, and the average divides by what is left:
    // [1, "x", 3] gives 4 / 2 = 2.
    const std::vector<double> nums = path_field_nums(group, item.var, item.field);
    if (nums.empty()) return nullptr;
    double acc = F == Fn::kPathProduct ? 1.0 : 0.0;
    // MIN and MAX start from the first number, which exists because an empty list has returned
    // above.
    if constexpr (F == Fn::kPathMin || F == Fn::kPathMax) acc = nums.front();
    for (const double x : nums) {
      if constexpr (F == Fn::kPathSum || F == Fn::kPathAvg) acc += x;
      if constexpr (F == Fn::kPathProduct) acc *= x;
      if constexpr (F == Fn::kPathMin) acc = x < acc ? x : acc;
      if constexpr (F == Fn::kPathMax) acc = x > acc ? x : acc;
    }
    if constexpr (F == Fn::kPathAvg) acc /= static_cast<double>(nums.size());
    // A sum or product that overflows to infinity comes out as null.
    return float_value(acc);
  }
}

json::Value count_distinct(const R::CountDistinct& item, BindingGroup group) {
  // Values are told apart by their JSON text, so the number 1 and the string "1" count as two. An
  // absent variable or member is skipped, but a null that is present has a text and is counted.
  absl::flat_hash_set<std::string> seen;
  std::string text;
  for (const VarBindings& row : group) {
    if (row.empty()) continue;
    const json::Value* v = item_value(row, item.var, item.field);
    if (v == nullptr) continue;
    text.clear();
    json::write(*v, &text);
    seen.insert(text);
  }
  return static_cast<uint64_t>(seen.size());
}

json::Value case_value(const PlainCase& expr, BindingGroup group) {
  const VarBindings* row = first_row(group);
  // With no row to read, the conditions are not tried and ELSE is the result.
  if (row == nullptr) return expr.else_val;
  static const json::Value kNull;
  for (const CaseBranch& b : expr.branches) {
    const json::Value* x = binding_member(*row, b.cond.var, b.cond.field);
    // Branches are tried in order and the first match wins. A missing member is compared as null,
    // leaving the outcome to eval_cmp and the operator.
    if (eval_cmp(x != nullptr ? *x : kNull, b.cond.op, b.cond.val)) return b.value;
  }
  return expr.else_val;
}

// Julian day number (Fliegel and Van Flandern), integer arithmetic.
int64_t julian_day(int64_t y, int64_t m, int64_t d) {
  // (m - 14) / 12 truncates toward zero, giving -1 for January and February and 0 from March on,
  // so those two months count with the year before. For 1970-01-01 the terms are 2472377 + 336 -
  // 51 + 1 - 32075 = 2440588, the day ten_byte_date subtracts. The divisions must stay integer and
  // in this order.
  return (1461 * (y + 4800 + (m - 14) / 12)) / 4 + (367 * (m - 2 - 12 * ((m - 14) / 12))) / 12 -
         (3 * ((y + 4900 + (m - 14) / 12) / 100)) / 4 + d - 32075;
}

std::optional<int64_t> parse_i64(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Rejects an empty part as well as a lone sign: "20240-123-" splits into three parts, the last
  // one empty.
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');  // at most 10 digits: no overflow
  }
  return neg ? -v : v;
}

// "Y-M-D" in exactly ten bytes with three signed integer parts.
std::optional<int64_t> ten_byte_date(std::string_view s) {
  if (s.size() != 10) return std::nullopt;
  std::string_view parts[3];
  size_t n = 0;
  size_t from = 0;
  // The loop runs one step past the last byte so that the final part is closed without a '-' after
  // it. "2024-03-15" gives the ranges [0, 4), [5, 7) and [8, 10).
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '-') {
      // A fourth part is refused before it could be written past the end of the array.
      if (n == 3) return std::nullopt;
      parts[n++] = s.substr(from, i - from);
      from = i + 1;
    }
  }
  if (n != 3) return std::nullopt;
  const auto y = parse_i64(parts[0]);
  const auto m = parse_i64(parts[1]);
  const auto d = parse_i64(parts[2]);
  if (!y || !m || !d) return std::nullopt;
  // 2440588 is the Julian day number of 1970-01-01, so the difference is in days since the epoch:
  // "1970-01-02" gives 1 * 86400 seconds.
  return (julian_day(*y, *m, *d) - 2440588) * 86400;
}

template <class FieldValue>
double eval_arith(const MathExpr& expr, const FieldValue& field_value) {
  // The callback decides what a field is worth, including a missing one; this template only
  // combines the numbers.
  return std::visit(Overloaded{[](const MathExpr::Num& n) { return n.value; },
                               [&](const MathExpr::VarField& f) -> double {
                                 return field_value(std::string_view(f.var), std::string_view(f.field));
                               },
                               [&](const MathExpr::Add& b) {
                                 // The named local fixes left before right, since C++ leaves the
                                 // order of the operands of + open.
                                 const double l = eval_arith(*b.left, field_value);
                                 return l + eval_arith(*b.right, field_value);
                               },
                               [&](const MathExpr::Sub& b) {
                                 const double l = eval_arith(*b.left, field_value);
                                 return l - eval_arith(*b.right, field_value);
                               },
                               [&](const MathExpr::Mul& b) {
                                 const double l = eval_arith(*b.left, field_value);
                                 return l * eval_arith(*b.right, field_value);
                               },
                               [&](const MathExpr::Div& b) {
                                 const double r = eval_arith(*b.right, field_value);
                                 // Division by zero, including -0.0, yields 0.0 instead of an
                                 // infinity or NaN, and the left side is then not evaluated.
                                 if (r == 0.0) return 0.0;
                                 return eval_arith(*b.left, field_value) / r;
                               }},
                    expr.variant());
}

}  // namespace

RowText::RowText(std::span<const ReturnItem> items) {
  // The last item of each alias, aliases in the order of the object's map.
  std::vector<size_t> order;
  for (size_t i = 0; i < items.size(); ++i) {
    // A repeated alias takes over the slot of the earlier item, as a later assignment to the same
    // object key would. Aliases b, a, b leave items 2 and 1, which the sort below turns into a
    // (1), b (2).
    const auto same = std::find_if(order.begin(), order.end(),
                                   [&](size_t j) { return items[j].alias == items[i].alias; });
    if (same != order.end()) {
      *same = i;
    } else {
      order.push_back(i);
    }
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return items[a].alias < items[b].alias; });
  for (size_t i : order) {
    Column& c = columns_.emplace_back();
    c.item = i;
    // The quoted alias and its colon are the same for all rows, so they are prepared once here.
    json::write_string(items[i].alias, &c.prefix);
    c.prefix.push_back(':');
    const auto* f = items[i].item.get_if<MatchAggReturn::Field>();
    c.omit_missing = f != nullptr && f->omit_missing;
    size_hint_ += c.prefix.size() + 9;
  }
}

std::vector<core::Hit> text_hits(core::HitTexts rows, std::optional<uint64_t> limit) {
  size_t n = rows.size();
  if (limit && n > *limit) n = static_cast<size_t>(*limit);
  rows.ends.resize(n);
  // `ends` holds the offset at which each row's text stops. With ends 5, 9, 14 and a limit of 2,
  // the text is cut to 9 bytes. With no rows there is no last end to read.
  rows.text.resize(n == 0 ? 0 : rows.ends[n - 1]);
  std::vector<core::Hit> hits;
  hits.reserve(n);
  // The hits share ownership of one block, which is freed with the last of them. It becomes const
  // here, so trimming has to be done before.
  const auto block = std::make_shared<const core::HitTexts>(std::move(rows));
  for (size_t i = 0; i < n; ++i) {
    // An interrupt ends the loop early and returns the hits made so far; no error is raised at
    // this point.
    if (interrupt::poll(4)) break;
    core::Hit& hit = hits.emplace_back();
    hit.text_block = block;
    hit.text_row = i;
  }
  return hits;
}

const json::Value* binding_member(const VarBindings& row, std::string_view var, std::string_view field) {
  const json::Value* v = binding(row, var);
  // Null stands for a missing variable, a binding that is not an object, or a missing member. A
  // member that holds JSON null gives a pointer instead, and spread_or_insert relies on that
  // difference.
  if (v == nullptr || !v->is_object()) return nullptr;
  const auto it = v->find(field);
  return it == v->end() ? nullptr : &*it;
}

std::optional<std::pair<std::string, std::string>> ordered_member(std::span<const ReturnItem> returns,
                                                                  const std::string& key) {
  // A dotted key is read as variable and field without consulting the aliases, and is split at the
  // first dot: "a.b.c" becomes "a" and "b.c".
  if (const size_t dot = key.find('.'); dot != std::string::npos) {
    return std::make_pair(key.substr(0, dot), key.substr(dot + 1));
  }
  const ReturnItem* named = nullptr;
  for (const ReturnItem& r : returns) {
    // The scan does not stop at a match, so the last item with the alias is used, as in RowText.
    if (r.alias == key) named = &r;
  }
  const auto* f = named != nullptr ? named->item.get_if<R::Field>() : nullptr;
  // Computed items and whole bindings have no single member to order by.
  if (f == nullptr || f->field == "*") return std::nullopt;
  return std::make_pair(f->var, f->field);
}

std::string node_key_slot(std::string_view var) {
  // The leading control character keeps these slots apart from ordinary variable names in the same
  // row. The hex escape ends before the 'k' because that is not a hex digit; a tag starting with a
  // to f would be read as part of it.
  std::string slot = "\x1fkey:";
  slot.append(var);
  return slot;
}

std::vector<std::string> node_key_vars(std::span<const ReturnItem> returns) {
  // Taking the prefix from node_key_slot itself keeps the writing and the recognising of slots in
  // step.
  const std::string prefix = node_key_slot("");
  std::vector<std::string> vars;
  for (const ReturnItem& r : returns) {
    const auto* f = r.item.get_if<R::Field>();
    if (f == nullptr || f->field != "*" || !f->var.starts_with(prefix)) continue;
    std::string var = f->var.substr(prefix.size());
    // Each variable is listed once, in the order of its first use.
    if (std::find(vars.begin(), vars.end(), var) == vars.end()) vars.push_back(std::move(var));
  }
  return vars;
}

std::string unused_alias(std::span<const ReturnItem> returns, std::string alias) {
  while (std::any_of(returns.begin(), returns.end(), [&](const ReturnItem& r) { return r.alias == alias; })) {
    // If `row` and `row_` are taken, the result is `row__`. The loop ends because the finite list
    // runs out of longer names.
    alias.push_back('_');
  }
  return alias;
}

json::Value eval_group(const MatchAggReturn& item, BindingGroup group) {
  return std::visit(
      Overloaded{[&](const R::Field& f) -> json::Value {
                   const VarBindings* row = first_row(group);
                   return row != nullptr ? clone_or_null(item_value(*row, f.var, f.field)) : json::Value(nullptr);
                 },
                 [&](const R::AllFields& f) -> json::Value {
                   const VarBindings* row = first_row(group);
                   return row != nullptr ? clone_or_null(binding(*row, f.var)) : json::Value(nullptr);
                 },
                 [&](const R::CountDistinct& f) { return count_distinct(f, group); },
                 [&](const R::Count&) -> json::Value { return static_cast<uint64_t>(group.size()); },
                 [&](const R::Case& c) { return case_value(c.expr, group); },
                 [&](const R::Now&) -> json::Value { return now_seconds(); },
                 [&](const auto& v) -> json::Value {
                   // Arithmetic aggregates are recognised by their kAgg member; the kinds left
                   // over go to member_fn.
                   if constexpr (requires { v.kAgg; }) {
                     return math_agg(v, group);
                   } else {
                     return member_fn(v, group);
                   }
                 }},
      item.variant());
}

void spread_or_insert(json::Value* out, const MatchAggReturn& item, std::string_view alias, BindingGroup group) {
  if (const auto* all = item.get_if<R::AllFields>()) {
    const VarBindings* row = first_row(group);
    const json::Value* v = row != nullptr ? binding(*row, all->var) : nullptr;
    if (v == nullptr || !v->is_object()) return;
    // Members are assigned by name, so they replace values already written by earlier items, and
    // later items can replace them in turn.
    for (const auto& [name, member] : v->items()) (*out)[name] = member;
    return;
  }
  if (const auto* f = item.get_if<R::Field>(); f != nullptr && f->omit_missing) {
    const VarBindings* row = first_row(group);
    const json::Value* v = row != nullptr ? item_value(*row, f->var, f->field) : nullptr;
    // A missing value leaves the alias out of the object, while a stored null is still written.
    if (v != nullptr) (*out)[std::string(alias)] = *v;
    return;
  }
  (*out)[std::string(alias)] = eval_group(item, group);
}

std::vector<double> path_field_nums(BindingGroup group, std::string_view var, std::string_view field) {
  std::vector<double> nums;
  const VarBindings* row = first_row(group);
  const json::Value* v = row != nullptr ? binding_member(*row, var, field) : nullptr;
  // No row, a missing field and a field that is not an array give the same empty list, which
  // member_fn turns into null.
  if (v == nullptr || !v->is_array()) return nums;
  nums.reserve(v->size());
  for (const json::Value& e : *v) {
    if (json::is_number(e)) nums.push_back(as_f64(e));
  }
  return nums;
}

std::optional<int64_t> field_as_epoch(const json::Value& value) {
  if (json::is_number(value)) return scalar::val_to_epoch(value);
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  // The general datetime parser comes first; the ten-byte form is tried only on texts it refuses.
  if (const auto t = scalar::datetime_text_to_epoch(s)) return t;
  return ten_byte_date(s);
}

uint64_t now_seconds() { return static_cast<uint64_t>(scalar::now_unix()); }

double eval_math(const MathExpr& expr, PathLookup lookup) {
  return eval_arith(expr, [&](std::string_view var, std::string_view field) -> double {
    const json::Value* v = lookup(var, field);
    // A missing or non-numeric field counts as 0.0. Together with the division rule, `v.x / v.y`
    // is 0.0 when `y` is missing.
    return v != nullptr && json::is_number(*v) ? as_f64(*v) : 0.0;
  });
}

double eval_edge_math(const MathExpr& expr, std::string_view edge_var,
                      std::span<const std::pair<std::string, double>> attrs) {
  return eval_arith(expr, [&](std::string_view var, std::string_view field) -> double {
    // Only one edge's attributes are at hand, so a field of another variable counts as 0.0. If a
    // name occurs twice in `attrs`, the first value is taken.
    if (var != edge_var) return 0.0;
    for (const auto& [name, value] : attrs) {
      if (name == field) return value;
    }
    return 0.0;
  });
}

bool math_refs_edge_field(const MathExpr& expr, std::span<const std::string> edge_vars) {
  return std::visit(Overloaded{[](const MathExpr::Num&) { return false; },
                               [&](const MathExpr::VarField& f) {
                                 if (f.field == "_path_keys" || f.field == "_depth") return false;
                                 for (const std::string& v : edge_vars) {
                                   if (v == f.var) return true;
                                 }
                                 return false;
                               },
                               [&](const auto& b) {
                                 // One generic lambda serves the four binary operators, and a
                                 // single edge field on either side is enough.
                                 return math_refs_edge_field(*b.left, edge_vars) ||
                                        math_refs_edge_field(*b.right, edge_vars);
                               }},
                    expr.variant());
}

}  // namespace velkora::query
