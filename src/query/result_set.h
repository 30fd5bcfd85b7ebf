// Result sets of queries: a plain SELECT's plan kept unexecuted until its
// rows are collected, or rows that an executor has already built.
//
// Collecting a plan runs it through the step executor, then builds one row
// per candidate node (projection, score columns, DISTINCT, vector columns)
// or, for grouped and aggregate plans, the group rows. Paging comes last
// where rows are merged: in a plan with DISTINCT, GROUP BY, HAVING or an
// aggregate select item, OFFSET and LIMIT apply to the finished rows, not
// to the candidate nodes.
//
// Nothing here reports an error: ids that no longer name a node and
// payloads that cannot be read narrow the rows or leave columns out.
#ifndef VELKORA_QUERY_RESULT_SET_H_
#define VELKORA_QUERY_RESULT_SET_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "core/hit.h"
#include "query/key_rows.h"
#include "plan/step.h"
#include "util/json.h"

namespace velkora::query {

class Set {
 public:
  // A plan, run when collected.
  static Set from_steps(const core::CoreDB& db, std::vector<Step> steps);
  // Rows built in advance; collect returns them unchanged.
  static Set from_rows(const core::CoreDB& db, std::vector<core::Hit> rows);

  Set(Set&&) = default;
  Set& operator=(Set&&) = default;

  // What collect does with rows written as text (payload_text): parse them
  // into their payload, or keep the text for a caller that only prints it.
  enum class TextRows : uint8_t { kParse, kKeep };

  // The rows: the precomputed ones as they are (no projection, DISTINCT,
  // paging or vector columns), or the materialised plan, in the executor's
  // order of candidate ids.
  // With `keys` given and text kept, rows that are key rows only (a plan
  // whose one item is `_key`, each node's `_key` known without its payload)
  // go to `keys` instead, and none are returned.
  std::vector<core::Hit> collect(TextRows text = TextRows::kParse, KeyRows* keys = nullptr) &&;

  // The node ids: of the precomputed rows in row order (0 for computed
  // rows), or exactly what the step executor returns for the plan. No
  // payload is read; Select, ScoreProject, GroupBy, Having and Distinct
  // change nothing.
  std::vector<uint64_t> collect_hashes() &&;

  // Puts stored vectors back into row payloads: the vector fields declared
  // in the schema of the plan's first Collection step, narrowed to the
  // select items that name them exactly when `select_items` is given, are
  // set in every row whose payload is an object, from the field's vector
  // store (a non-finite component as null). Rows without a stored vector,
  // and plans without a Collection step, schema or vector field, are left
  // as they are.
  static void resolve_vectors(const core::CoreDB& db, std::vector<core::Hit>* hits,
                              const std::vector<std::string>* select_items, std::span<const Step> steps);
  // Whether resolve_vectors may put vectors into the rows of the plan: its
  // collection's schema declares a vector field with a store.
  static bool has_vector_columns(const core::CoreDB& db, std::span<const Step> steps);

  bool has_rows() const { return rows_.has_value(); }
  const std::vector<Step>& steps() const { return steps_; }

 private:
  Set(const core::CoreDB& db, std::vector<Step> steps, std::optional<std::vector<core::Hit>> rows)
      : db_(&db), steps_(std::move(steps)), rows_(std::move(rows)) {}

  const core::CoreDB* db_;  // outlives the set
  std::vector<Step> steps_;
  std::optional<std::vector<core::Hit>> rows_;
};

// Gives the rows written as text (payload_text) their payload, parsed from
// the text, which is dropped.
void parse_text_rows(std::vector<core::Hit>* rows);

// Whether collecting the plan needs the grouping code: a GroupBy or Having
// step, or an aggregate item ("__AGG__") in the first Select step.
bool plan_needs_grouping(std::span<const Step> steps);

// The finished rows of the executors that build JSON rows themselves
// (multi-source and shortest-path selects): sorted stably on `order` (column
// name, ascending) when given, cut to `limit` when given, each wrapped as a
// Hit with an empty key, id 0 and the row as payload.
//
// Order of one column, the one value order (cmp_values): missing (or a row
// that is not an object) < null < false < true < numbers (64-bit floats, 2
// ties 2.0) < strings (bytewise) < arrays < objects (by compact JSON text).
// Descending reverses the comparison.
std::vector<core::Hit> finalize_rows(std::vector<json::Value> rows,
                                     const std::optional<std::pair<std::string, bool>>& order,
                                     std::optional<uint64_t> limit);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_RESULT_SET_H_
