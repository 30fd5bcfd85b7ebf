/*
 * Answers whether a RETURN item reads a pattern variable by visiting the item's variant;
 * arithmetic aggregates pass the question on to their MathExpr.
 */
#include "plan/graph_stmt.h"

#include <algorithm>

#include "util/overloaded.h"

namespace velkora::query {

bool references_var(const MatchAggReturn& item, std::string_view var) {
  return std::visit(Overloaded{[](const MatchAggReturn::Count&) { return false; },
                               [](const MatchAggReturn::Now&) { return false; },
                               [&](const MatchAggReturn::Case& c) {
                                 // THEN and ELSE values are plain JSON, so only conditions can
                                 // name a variable; with no branches the answer is false.
                                 return std::any_of(c.expr.branches.begin(), c.expr.branches.end(),
                                                    [&](const CaseBranch& b) { return b.cond.var == var; });
                               },
                               [&](const auto& v) {
                                 // Chosen at compile time per alternative: Sum takes the first
                                 // branch, Field the second. A new alternative with neither member
                                 // needs its own lambda above, or this fails to compile.
                                 if constexpr (requires { v.expr.references_var(var); }) {
                                   return v.expr.references_var(var);
                                 } else {
                                   return v.var == var;
                                 }
                               }},
                    item.variant());
}

}  // namespace velkora::query
