// Rows of grouped and aggregate plain selects.
//
// A plan with a GroupBy step yields one row per group. A plan without one
// (an aggregate select item, or a Having step) makes all its candidates one
// group and yields at most one row: there a plain select item takes the
// first value any candidate gives it, and SELECT * the first payload.
// Rows that stand for several nodes have an empty key and id 0.
//
//   Groups      the candidates whose payload can be read, grouped by the
//               group key of the first GroupBy step's fields (group_key),
//               in the order their first rows were met.
//   Aggregates  every distinct aggregate text, of a select item or of a
//               HAVING condition, has its own accumulator (SUM(a) and SUM(b)
//               never share one; the name is compared upper-cased).
//   HAVING      every condition of every Having step must hold for the
//               group's HAVING row: its output row (each select item under
//               its output column name, so an alias names a grouped item as
//               in ORDER BY), then the group values under their field names,
//               then each aggregate under its aggregate text
//               ("__AGG__COUNT__*" for COUNT(*)). A plan without GroupBy
//               tests its one output row, with the aggregate texts added.
//   Row         with select items, each under its output column name: its
//               aggregate's value; else the group value of a group field
//               (null for the group of rows that lack the member or hold
//               null, whatever its first row holds); else the item
//               evaluated on the group's first payload. A later item of the
//               same name wins. Without select items, the group's first
//               payload.
//   Shaping     then DISTINCT (first row per compact JSON text), the first
//               Sort step (sort_group_rows), and last OFFSET and LIMIT of the
//               first Skip and Take steps, on the finished rows.
//
// A plan without GroupBy whose every aggregate is COUNT(*) (with select
// items that are all aggregates) counts the candidates without reading them.
// Over no rows a plan without GroupBy still yields its one row (unless
// HAVING fails), its aggregates as over rows without numbers: every count
// 0, SUM 0.0, AVG, MIN and MAX null.
#ifndef VELKORA_QUERY_GROUPING_H_
#define VELKORA_QUERY_GROUPING_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/hit.h"
#include "plan/step.h"
#include "util/json.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// The steps whose candidates group_rows takes: the plan without its Skip
// and Take steps, which page the finished rows instead.
std::vector<Step> grouping_candidate_steps(std::span<const Step> steps);

// The rows of a grouped plan. `ids`: the candidates in executor order, as
// the executor gives them for grouping_candidate_steps(steps). Payloads are
// read from `db`; ids without a readable payload take no part (the COUNT(*)
// count above counts them).
std::vector<core::Hit> group_rows(const core::CoreDB& db, std::span<const uint64_t> ids,
                                  std::span<const Step> steps);

// The same, reading the members from the value columns of collection
// `coll` when `slots` holds the candidates' member slots there.
std::vector<core::Hit> group_rows(const core::CoreDB& db, std::span<const uint64_t> ids,
                                  std::optional<uint64_t> coll, std::span<const uint32_t> slots,
                                  std::span<const Step> steps);

// The one row of a plan whose select items are all COUNT(*) (without
// GroupBy or Having) over `n` candidates, which need not be listed; none
// for any other plan.
std::optional<std::vector<core::Hit>> count_rows(std::span<const Step> steps, uint64_t n);

// The same over payloads already read, one per candidate (null: a candidate
// without a readable payload).
std::vector<core::Hit> group_payloads(std::span<const json::Value* const> payloads, std::span<const Step> steps);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_GROUPING_H_
