// Field conditions answered from the typed value columns instead of the
// stored records: comparisons, BETWEEN, IN, IS NULL and their NOT and OR
// combinations over plain member names, with the meaning of CondEval.
// A condition the columns cannot answer (a computed operand, an array or
// object literal, LIKE, ArrayContains) is left to the record scan, and so
// is every condition while the cache is off.
#ifndef VELKORA_QUERY_CACHED_FILTER_H_
#define VELKORA_QUERY_CACHED_FILTER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/core_db.h"
#include "plan/step.h"

namespace velkora::query {

// The members of collection `coll` that satisfy `step`, in member order,
// and their slots: the first `limit` of them when given. False (nothing
// changed) when the columns do not answer the step.
bool cached_seed(const core::CoreDB& db, uint64_t coll, const Step& step, std::optional<uint64_t> limit,
                 std::vector<uint64_t>* cands, std::vector<uint32_t>* slots);

// Keeps the candidates that satisfy `step`, in order (the first `limit`
// that pass when given). `*slots` holds the candidates' member slots in
// `coll` when it is as long as the candidates, else it is worked out; every
// candidate must be a member of `coll`. On return `*slots` lines up with
// the kept candidates. False (nothing changed) when the columns do not
// answer the step or a candidate is no member of `coll`.
bool cached_filter(const core::CoreDB& db, uint64_t coll, const Step& step, std::optional<uint64_t> limit,
                   std::vector<uint64_t>* cands, std::vector<uint32_t>* slots);

// A `_collection = 'name'` condition (a string literal) answered from the
// nodes' records instead of their payloads: keeps the candidates that are
// members of that collection, in order (the first `limit` of them when
// given). False (nothing changed) for any other step.
bool filter_collection_check(const core::CoreDB& db, const Step& step, std::optional<uint64_t> limit,
                             std::vector<uint64_t>* cands);

// How many members of `coll` satisfy every one of `conds` (condition steps,
// all answered by the columns); none when some condition is not, or
// when the call is stopped.
std::optional<uint64_t> cached_count(const core::CoreDB& db, uint64_t coll, std::span<const Step* const> conds);

// The member slots of `ids` in `coll`; false when one is no member.
bool member_slots(const core::CoreDB& db, uint64_t coll, std::span<const uint64_t> ids,
                  std::vector<uint32_t>* slots);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_CACHED_FILTER_H_
