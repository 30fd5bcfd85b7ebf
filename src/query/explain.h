// EXPLAIN of a step list: one description row per step, without running the
// plan. Describing reads the member counts of collections and the index
// catalogs, and runs the steps before a vector step when only the count of
// candidates they leave tells whether the vector graph answers; it changes
// nothing and never fails.
#ifndef VELKORA_QUERY_EXPLAIN_H_
#define VELKORA_QUERY_EXPLAIN_H_

#include <span>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/hit.h"
#include "plan/step.h"
#include "util/json.h"

namespace velkora::query {

// A 64-bit float as plan texts print it: the shortest digits that read back
// as the same value, zero-padded instead of an exponent, no fraction when
// integral (10.0 -> "10", 0.25 -> "0.25", 1e21 and 1e23 -> "1" and 21 or 23
// zeros, -0.0 -> "-0"). NaN and the infinities print as "NaN", "inf" and
// "-inf".
std::string plain_number(double d);

// The description of one step: an object {"detail": text, "step": label}.
// Nested step lists are never described, at most counted. The WhereEq
// detail ends in "(index: true)" when some collection has a B-tree index on
// the compared field, else "(index: false)".
json::Value describe_step(const Step& step, const core::CoreDB& db);

// One row per step, in list order: empty key, id 0, payload the step's
// description with "seq" (its position from 0) and, for WhereEq, WhereGt,
// WhereLt, WhereGte, WhereLte, WhereBetween and WhereIn, "index": "btree"
// when the list holds a Collection step and the database has a B-tree index
// on the first such step's collection and the compared field; for VectorNear
// and SortByVector, "index": "hnsw" when the field's vector graph answers
// (vector_step_uses_graph), else the step measures every candidate.
//
// The rows show the indexes the executor reads: a Collection step that a
// field B-tree seeds is an "Index Scan" ("collection (N rows) by btree on
// f", or "in btree order on f" for an ordering), marked "index": "btree"
// like the steps the index answers; a Like step that a trigram index
// narrows is an "Index Scan" marked "index": "gin" or "gist", and so is a
// Collection step just before it, unless a B-tree seeds that one.
std::vector<core::Hit> explain_steps(std::span<const Step> steps, const core::CoreDB& db);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_EXPLAIN_H_
