// Grouped counts answered from a field B-tree without reading payloads.
#ifndef VELKORA_QUERY_INDEX_GROUPING_H_
#define VELKORA_QUERY_INDEX_GROUPING_H_

#include <optional>
#include <span>
#include <vector>

#include "core/core_db.h"
#include "plan/step.h"

namespace velkora::query {

// The rows group_rows gives for a plan of one collection grouped by one
// field, selecting that field and COUNT(*) (with ORDER BY, OFFSET and
// LIMIT), when the collection's B-tree of the field gives exactly those
// rows: every member filed under a text or boolean key, whose written form
// is the group key. None otherwise; the general grouping runs then.
std::optional<std::vector<core::Hit>> index_group_rows(const core::CoreDB& db, std::span<const Step> steps);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_INDEX_GROUPING_H_
