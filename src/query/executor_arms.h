// The arms of the step executor that live outside executor.cc: field
// conditions, ordering by fields and the vector steps. Each works on the
// candidate list of one execute call; none fails.
#ifndef VELKORA_QUERY_EXECUTOR_ARMS_H_
#define VELKORA_QUERY_EXECUTOR_ARMS_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/core_db.h"
#include "query/step.h"

namespace velkora::query {

// Keeps the candidates that satisfy the condition step (WhereEq .. Like,
// WhereIsNull, WhereNot, WhereOr), in order. With `limit`, only the first
// `limit` that pass are needed (a later Take cuts the rest): the scan stops
// there.
void filter_by_condition(const core::CoreDB& db, const Step& step, std::vector<uint64_t>* cands,
                         std::optional<uint64_t> limit = std::nullopt);

// Stable sort by the keys' values (cmp_values; descending keys reversed,
// absent values first in ascending order). With `limit`, only the first
// `limit` positions need to be in order: the rest is cut by a later Take.
void sort_by_fields(const core::CoreDB& db, const Step::Sort& sort, std::optional<uint64_t> limit,
                    std::vector<uint64_t>* cands);

// The k nearest stored vectors of the field by cosine distance: among the
// candidates when `seeded`, else among every stored vector.
void vector_near(const core::CoreDB& db, const Step::VectorNear& step, bool seeded,
                 std::vector<uint64_t>* cands);

// Reorders the candidates by the distance of their stored vectors to the
// query (no vector: last); no store for the field leaves them as they are.
void sort_by_vector(const core::CoreDB& db, const Step::SortByVector& step, std::vector<uint64_t>* cands);

// Stable sort of the candidates by the value of a score expression, in the
// step's direction; NaN scores last. REQUIRES: score_term_missing(expr) is
// empty.
void sort_by_expr(const core::CoreDB& db, const Step::SortByExpr& step, std::vector<uint64_t>* cands);

// The SQL name of the first term of the expression that this build cannot
// score (BM25, BM25_NORM, SEARCH_SCORE, ST_DISTANCE_KM); empty when there is
// none.
std::string_view score_term_missing(const ScoreExpr& expr);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_EXECUTOR_ARMS_H_
