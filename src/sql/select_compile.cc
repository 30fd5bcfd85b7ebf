/*
 * Lowers a parsed SELECT by appending to one step vector, so the place of a push decides when its
 * step runs. compile first rewrites an ORDER BY on a score alias, then compile_where lays down the
 * seed and conditions, push_group_having_distinct the grouping steps and append_tail the rest;
 * another call order would change the query's result. Conditions are translated by compile_cond,
 * which recurses directly for NOT and through compile_all for OR. Arguments are taken by value and
 * moved from piece by piece, so a condition must not be compiled twice.
 */
#include "sql/select_compile.h"

#include <algorithm>
#include <string_view>

#include "util/overloaded.h"
#include "util/seahash.h"
#include "util/status.h"

namespace velkora::sql {
namespace {

using query::Step;

// The bound of a range comparison: a number by value, anything else 0.0.
double range_bound(const json::Value& v) { return json::as_f64(v); }

// Eq and Neq keep the JSON value whatever its type, while the four range operators carry only a
// double: `a >= 3` gives WhereGte{a, 3.0}.
Step compile_compare(CondExpr::Compare c) {
  switch (c.op) {
    case CompareOp::Eq:
      return Step::WhereEq{std::move(c.field), std::move(c.value)};
    case CompareOp::Neq:
      return Step::WhereNeq{std::move(c.field), std::move(c.value)};
    case CompareOp::Gt:
      return Step::WhereGt{std::move(c.field), range_bound(c.value)};
    case CompareOp::Lt:
      return Step::WhereLt{std::move(c.field), range_bound(c.value)};
    case CompareOp::Gte:
      return Step::WhereGte{std::move(c.field), range_bound(c.value)};
    case CompareOp::Lte:
      return Step::WhereLte{std::move(c.field), range_bound(c.value)};
  }
  // Each case returns, so only a CompareOp holding a value outside the six above gets here.
  fatal("internal error: entered unreachable code: comparison operator out of range");
}

// Gives one step per condition, in the given order and with no seed in front, unlike
// compile_where. It serves HAVING and the branches of an OR.
std::vector<Step> compile_all(std::vector<CondExpr> conds) {
  std::vector<Step> out;
  out.reserve(conds.size());
  for (CondExpr& c : conds) out.push_back(compile_cond(std::move(c)));
  return out;
}

// Looks only at the condition's own kind. A spatial test inside a NOT or an OR is not found, so it
// does not by itself make compile_where choose the spatial-first plan.
bool is_spatial(const CondExpr& c) {
  return c.is<CondExpr::StDWithin>() || c.is<CondExpr::StContainsPoint>() || c.is<CondExpr::StWithin>() ||
         c.is<CondExpr::StContains>() || c.is<CondExpr::StIntersects>() || c.is<CondExpr::StDistance>() ||
         c.is<CondExpr::StLength>() || c.is<CondExpr::StArea>();
}

// A top-level `_key = 'text'`.
bool is_key_lookup(const CondExpr& c) {
  // The pointer is null for the other kinds of condition, so it is tested first. `_key = 'a'`
  // passes; `_key = 5` and `_key != 'a'` do not and stay ordinary filters.
  const auto* cmp = c.get_if<CondExpr::Compare>();
  return cmp != nullptr && cmp->op == CompareOp::Eq && cmp->field == "_key" && cmp->value.is_string();
}

}  // namespace

Step compile_cond(CondExpr cond) {
  // The visit works on the parameter's own mutable variant, which lets the handlers move strings
  // and polygons out instead of copying them. The NOT handler dereferences its inner condition
  // untested, so a Not must hold one.
  return std::visit(
      Overloaded{
          [](CondExpr::Compare& c) -> Step { return compile_compare(std::move(c)); },
          [](CondExpr::Between& c) -> Step { return Step::WhereBetween{std::move(c.field), c.low, c.high}; },
          [](CondExpr::In& c) -> Step { return Step::WhereIn{std::move(c.field), std::move(c.values)}; },
          [](CondExpr::Like& c) -> Step {
            return Step::Like{std::move(c.field), std::move(c.pattern), c.case_insensitive};
          },
          [](CondExpr::StDWithin& c) -> Step { return Step::StDWithin{c.lat, c.lon, c.km}; },
          [](CondExpr::StContainsPoint& c) -> Step { return Step::StContainsPoint{c.lat, c.lon}; },
          [](CondExpr::StWithin& c) -> Step { return Step::StWithin{std::move(c.polygon)}; },
          [](CondExpr::StContains& c) -> Step { return Step::StContains{std::move(c.polygon)}; },
          [](CondExpr::StIntersects& c) -> Step { return Step::StIntersects{std::move(c.polygon)}; },
          [](CondExpr::StDistance& c) -> Step {
            return Step::StDistance{std::move(c.field), c.lat, c.lon, c.km};
          },
          [](CondExpr::StLength& c) -> Step { return Step::StLength{std::move(c.field), c.value}; },
          [](CondExpr::StArea& c) -> Step { return Step::StArea{std::move(c.field), c.value}; },
          [](CondExpr::Bm25Func&) -> Step {
            // The visit needs a handler for this alternative to compile, but there is no step that
            // it could return.
            fatal("internal error: entered unreachable code: Bm25Func should not reach compile_cond");
          },
          [](CondExpr::Bm25Filter& c) -> Step {
            return Step::Bm25Filter{std::move(c.field), std::move(c.query), c.min_score};
          },
          [](CondExpr::VectorNear& c) -> Step {
            return Step::VectorNear{std::move(c.field), std::move(c.query), c.k};
          },
          [](CondExpr::IsNull& c) -> Step { return Step::WhereIsNull{std::move(c.field), c.negated}; },
          [](CondExpr::ArrayContains& c) -> Step {
            return Step::ArrayContains{std::move(c.field), std::move(c.values)};
          },
          [](CondExpr::Not& c) -> Step { return Step::WhereNot{compile_cond(std::move(*c.cond))}; },
          [](CondExpr::Or& c) -> Step {
            // Each group becomes a step list of its own: the groups {a = 1, b = 2} and {c = 3}
            // give one WhereOr with branches of two steps and one step.
            std::vector<std::vector<Step>> branches;
            branches.reserve(c.groups.size());
            for (auto& group : c.groups) branches.push_back(compile_all(std::move(group)));
            return Step::WhereOr{std::move(branches)};
          },
          [](CondExpr::SearchFilter& c) -> Step { return Step::SearchFilter{std::move(c.text)}; },
      },
      cond.variant());
}

void push_group_having_distinct(std::vector<Step>& steps, std::vector<std::string> group_by,
                                std::vector<CondExpr> having, bool distinct) {
  if (!group_by.empty()) steps.push_back(Step::GroupBy{std::move(group_by)});
  // All HAVING conditions go into a single step. It follows GroupBy so that it tests the grouped
  // rows, and it is added even when there is no GROUP BY.
  if (!having.empty()) steps.push_back(Step::Having{compile_all(std::move(having))});
  if (distinct) steps.push_back(Step::Distinct{});
}

void append_tail(std::vector<Step>& steps, std::optional<OrderKey> order, std::optional<uint64_t> offset,
                 std::optional<uint64_t> limit, std::vector<std::string> items,
                 std::vector<query::ScoreItem> scores) {
  if (order) {
    steps.push_back(std::visit(
        Overloaded{
            [](OrderKey::Fields& o) -> Step { return Step::Sort{std::move(o.keys)}; },
            [](OrderKey::Vector& o) -> Step {
              return Step::SortByVector{std::move(o.field), std::move(o.query), o.metric};
            },
            [](OrderKey::Expr& o) -> Step { return Step::SortByExpr{std::move(o.expr), o.ascending}; },
        },
        order->variant()));
  }
  // Skip has to precede Take: OFFSET 20 LIMIT 10 drops 20 rows and keeps the next 10, while the
  // reverse would cut to 10 rows and then drop them all. Presence is tested, not the number, so
  // LIMIT 0 still gives Take{0}.
  if (offset) steps.push_back(Step::Skip{*offset});
  if (limit) steps.push_back(Step::Take{*limit});
  // Standing after Take, the projection handles only the rows that are left.
  if (!scores.empty()) steps.push_back(Step::ScoreProject{std::move(scores)});
  if (!items.empty()) steps.push_back(Step::Select{std::move(items)});
}

std::vector<Step> compile_where(std::optional<std::string> source, std::vector<CondExpr> conds) {
  std::vector<Step> steps;
  steps.reserve(conds.size() + 8);
  if (!source) {
    steps.push_back(Step::All{});
  } else {
    auto key_it = std::find_if(conds.begin(), conds.end(), is_key_lookup);
    if (key_it != conds.end()) {
      // The scan with the key test right after it, where the executor
      // answers it by key look-up; the spatial tests filter in place.
      steps.push_back(Step::Collection{seahash(*source)});
      steps.push_back(compile_cond(std::move(*key_it)));
      // The condition has been moved from, so it must leave the list before the loop below
      // compiles what remains. Only the first key equality is taken out; a second one stays as a
      // filter.
      conds.erase(key_it);
    } else if (std::any_of(conds.begin(), conds.end(), is_spatial)) {
      // Spatial conditions go straight to the steps and the others wait here, both in written
      // order. The spatial steps thereby come first and act as the seed, with no Collection step
      // before them.
      std::vector<CondExpr> rest;
      rest.reserve(conds.size());
      for (CondExpr& c : conds) {
        if (is_spatial(c)) {
          steps.push_back(compile_cond(std::move(c)));
        } else {
          rest.push_back(std::move(c));
        }
      }
      // This filter takes the collection's name as text, whereas the Collection step takes its
      // hash. Without it, rows of other collections that pass the spatial tests would remain.
      steps.push_back(Step::WhereEq{"_collection", json::Value(*source)});
      conds = std::move(rest);
    } else {
      steps.push_back(Step::Collection{seahash(*source)});
    }
  }
  // AND is commutative: VECTOR_NEAR keeps the k nearest of what every other
  // condition passes, so the vector terms come last. Each further vector
  // term keeps its k nearest of the same rows, as a nested plan that the
  // first one's rows are intersected with.
  const auto vectors = std::stable_partition(conds.begin(), conds.end(), [](const CondExpr& c) {
    return !c.is<CondExpr::VectorNear>();
  });
  for (auto it = conds.begin(); it != vectors; ++it) steps.push_back(compile_cond(std::move(*it)));
  if (vectors == conds.end()) return steps;
  // The copy is taken before the first vector step is added; otherwise a second term would choose
  // among the first one's k rows. With conditions a, V1, b, V2 the result is seed, a, b, V1,
  // Intersect{seed, a, b, V2}. A single vector term needs no copy.
  const std::vector<Step> narrowed = std::next(vectors) == conds.end() ? std::vector<Step>{} : steps;
  steps.push_back(compile_cond(std::move(*vectors)));
  for (auto it = std::next(vectors); it != conds.end(); ++it) {
    std::vector<Step> nested = narrowed;
    nested.push_back(compile_cond(std::move(*it)));
    steps.push_back(Step::Intersect{std::move(nested)});
  }
  return steps;
}

std::vector<Step> compile(SelectStmt stmt) {
  // ORDER BY the alias of a score item orders by that item's expression.
  if (stmt.order && !stmt.scores.empty()) {
    // The score projection is appended after the sort, so the alias is not yet a field when the
    // rows are ordered. Only a lone key is rewritten; with two or more keys, all remain field
    // names.
    const auto* fields = stmt.order->get_if<OrderKey::Fields>();
    if (fields != nullptr && fields->keys.size() == 1) {
      for (const query::ScoreItem& s : stmt.scores) {
        if (s.alias == fields->keys[0].field) {
          // The expression is copied because the score item is still needed for ScoreProject. The
          // assignment destroys the Fields that `fields` points to, so the loop must end here
          // without reading it again; the first matching alias wins.
          stmt.order = OrderKey::Expr{s.expr, fields->keys[0].ascending};
          break;
        }
      }
    }
  }

  std::vector<Step> steps = compile_where(std::move(stmt.source), std::move(stmt.conditions));
  push_group_having_distinct(steps, std::move(stmt.group_by), std::move(stmt.having), stmt.distinct);
  append_tail(steps, std::move(stmt.order), stmt.offset, stmt.limit, std::move(stmt.items),
              std::move(stmt.scores));
  return steps;
}

}  // namespace velkora::sql
