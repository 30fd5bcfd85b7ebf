// The step executor: runs a compiled plan over node ids. The candidate list
// starts empty and every step, in list order, replaces, filters, reorders,
// truncates or extends it; what is left after the last step is the result.
//
//   seeds        One, Many (existing nodes only, repeats kept), All,
//                Collection (the members in the collection's order; right
//                before a `_key` equality with a string, the members that
//                hold that `_key`, found by key look-up)
//   graph moves  Forward, Backward, Hops (no repeats), HopsTyped (breadth
//                first, each node at its first depth), Leaves, Roots
//   conditions   WhereEq .. Like, WhereIsNull, WhereNot, WhereOr: filter in
//                place with the meaning of CondEval (compare.h)
//   set ops      Intersect, Union, Subtract with a nested plan run on its own
//   ordering     Sort (stable, cmp_values), SortByVector, SortByExpr
//   vectors      VectorNear (brute force over the field's vector store)
//   paging       Skip, Take
//   passed over  ScoreProject, GroupBy, Having, Distinct, Select
//
// Steps that may draw their own candidates (VectorNear) do so only when no
// earlier step has run: a list that earlier steps emptied stays empty.
//
// In a plan whose rows are paged after they are built (pages_rows), Skip and
// Take are passed over as well: the result set applies them to the finished
// rows.
//
// The executor only reads the database, keeps no state between calls and
// reports no errors: whatever is missing narrows the result. Plans that need
// a layer this build does not have are refused beforehand by
// check_plan_supported.
#ifndef VELKORA_QUERY_EXECUTOR_H_
#define VELKORA_QUERY_EXECUTOR_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "plan/sql_error.h"
#include "plan/step.h"

namespace velkora::query {

// The node ids that the plan yields, in plan order. An empty plan yields
// nothing. REQUIRES: check_plan_supported(steps) passed.
std::vector<uint64_t> execute(const core::CoreDB& db, std::span<const Step> steps);

// The same ids as execute, in any order: for a caller that only counts them
// (a spatial step then skips putting its candidates in member order).
std::vector<uint64_t> execute_unordered(const core::CoreDB& db, std::span<const Step> steps);

// What execute returns, with the candidates' member slots in the collection
// of the plan's scope when the executor knows them (else `slots` is empty).
struct Candidates {
  std::vector<uint64_t> ids;
  std::optional<uint64_t> coll;
  std::vector<uint32_t> slots;
  // Where each candidate's record may sit in the node map (a hint checked
  // when used: NodeMap::at_position), when a step knew; else empty.
  std::vector<uint32_t> records;
};
Candidates execute_with_slots(const core::CoreDB& db, std::span<const Step> steps);

// Refuses, with SqlError::InvalidValue, a plan holding a step this build
// cannot run (BM25 and keyword search steps; BM25 and keyword search terms
// of score expressions), or a step other than a field condition inside
// WhereNot, WhereOr or Having.
// Nested plans of set operations are checked as well.
sql::SqlStatus check_plan_supported(std::span<const Step> steps);

// Refuses, with SqlError::InvalidValue "vector has n components; the
// field's vectors have d", a query vector whose length differs from the
// vectors its field holds: of VectorNear, SortByVector and the vector terms
// of score expressions, nested plans and conditions included. A field that
// holds no vector passes.
sql::SqlStatus check_query_vectors(const core::CoreDB& db, std::span<const Step> steps);
sql::SqlStatus check_query_vectors(const core::CoreDB& db, const ScoreExpr& expr);

// Whether the vector step at `pos` (VectorNear, or SortByVector followed by
// a limit) asks the field's HNSW graph when the plan runs, rather than
// measuring every candidate. Right after a collection scan the decision
// rests on the collection's member count; after other steps it runs them to
// count the candidates they leave.
bool vector_step_uses_graph(const core::CoreDB& db, std::span<const Step> steps, size_t pos);

// What a field B-tree gives the Collection step at `steps[pos]`: the
// candidates of the first later condition it answers (and of the other bound
// of a range), or else the collection in the order of the first later Sort.
// The executor does not run the steps at `answered`. With `with_ids` false
// only which steps it answers is worked out (`ids` stays empty).
struct FieldIndexSeed {
  std::vector<uint64_t> ids;
  std::vector<size_t> answered;  // positions in `steps`
  std::string field;             // the indexed field
  bool ordered = false;          // answers a Sort
};
std::optional<FieldIndexSeed> field_index_seed(const core::CoreDB& db, std::span<const Step> steps, size_t pos,
                                               bool row_paged, bool with_ids);

// The string of a `_key` equality, which a Collection step right before it
// answers by key look-up; null for every other step.
const std::string* key_equality(const Step& step);

// Whether the plan's OFFSET and LIMIT belong to its finished rows: it groups,
// removes duplicate rows or aggregates in its select list.
bool pages_rows(std::span<const Step> steps);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_EXECUTOR_H_
