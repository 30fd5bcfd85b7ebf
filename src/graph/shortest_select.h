// SELECT ... FROM MATCH shortest(...): one shortest directed path between
// two keyed nodes, as one row.
#ifndef VELKORA_GRAPH_SHORTEST_SELECT_H_
#define VELKORA_GRAPH_SHORTEST_SELECT_H_

#include <optional>
#include <string_view>
#include <vector>

#include "core/hit.h"
#include "plan/expr.h"
#include "plan/graph_stmt.h"
#include "plan/sql_error.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// The binding row of the statement's path: the start and end variables
// bound to their nodes' payloads (unbound when a payload cannot be read; the
// end node wins when both have one name) and the path variable, if any, to
// the path object: "nodes" (the keys, start first), "edges" (per edge
// "from", "to", "type", each null when unknown, and "attrs" when the edge
// has metadata), "length" (the number of edges) and "_path_keys" (the keys
// again, read by path predicates). None when a _key condition matches nothing, when either
// end node does not exist (a notice goes to standard error, its key's
// control characters escaped) or when there is no path.
std::optional<VarBindings> build_shortest_path_row(const core::CoreDB& db, const ShortestSelectStmt& stmt);

// Whether the row passes one ANY/ALL/NONE/SINGLE predicate over the nodes
// listed under "_path_keys" of the value bound to its variable (none listed
// when there is no such array). A node whose payload cannot be read fails
// the test; an absent member is null.
bool eval_path_predicate(const core::CoreDB& db, const PathPredicate& pred, const VarBindings& row);

// The text of a missing end's notice, line break included: `which` is
// "start" or "end". Control characters (and the backslash) of the key and
// the variable are written as escapes, so a key cannot forge terminal output.
std::string shortest_not_found_notice(std::string_view which, std::string_view key, std::string_view var);

// The row of the shortest path, projected through the RETURN items, after
// the path predicates; then ordered and limited (no row for LIMIT 0).
sql::SqlResult<std::vector<core::Hit>> execute_shortest_select(const core::CoreDB& db, const ShortestSelectStmt& stmt);

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_SHORTEST_SELECT_H_
