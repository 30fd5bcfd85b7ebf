// SELECT ... FROM source, source, ...: the rows of each source cross-joined,
// filtered, projected (or aggregated), ordered and limited. The join is
// walked, never built: each combination borrows its sources' rows.
#ifndef VELKORA_GRAPH_MULTI_FROM_H_
#define VELKORA_GRAPH_MULTI_FROM_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hit.h"
#include "graph/graph_paths.h"
#include "plan/expr.h"
#include "plan/multi_from_stmt.h"
#include "plan/sql_error.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// The combinations of one row per list, the first list outermost (varying
// slowest), walked one at a time: no combination is copied. A later list's
// binding hides an earlier one of the same name. An empty list gives no
// combinations.
class JoinedRows {
 public:
  // Refused when the combinations would number more than `max_rows`.
  static sql::SqlResult<JoinedRows> make(std::vector<std::vector<VarBindings>> lists, size_t max_rows);

  JoinedRows(JoinedRows&&) = default;
  JoinedRows& operator=(JoinedRows&&) = default;

  // The number of combinations.
  uint64_t size() const { return size_; }
  // Moves to the first combination, then to the next one; false past the
  // last.
  bool next();
  // The value the current combination binds to `name`; null when none.
  const json::Value* find(std::string_view name) const;
  // The current combination as one binding row. Its values are the lists'
  // own, moved in until give_back(), which must come before the next call
  // of next(), find() or lend().
  const VarBindings& lend();
  void give_back();

 private:
  JoinedRows() = default;
  json::Value* source_value(std::string_view name);

  std::vector<std::vector<VarBindings>> lists_;
  std::vector<size_t> at_;  // the row of each list
  uint64_t size_ = 0;
  bool started_ = false;
  bool done_ = false;
  std::vector<std::string> names_;        // every name some row binds
  std::vector<json::Value*> sources_;     // per name, the list value lent
  std::vector<char> shape_;               // per name, whether lent_row_ holds it
  VarBindings lent_row_;
  std::vector<std::pair<json::Value*, json::Value*>> lent_;  // (lent_row_ slot, list value)
};

// Bounds of a multi-source select: the combinations it may walk, and the
// estimated bytes of the result rows it may hold.
inline constexpr size_t kMaxJoinedRows = kMaxWalks;
inline constexpr size_t kMaxJoinResultBytes = size_t{1} << 30;

// Each source gives binding rows: a MATCH pattern its path rows (the tests
// of its own WHERE on single nodes made as the walk reaches them; a pattern
// without hops one row per start), a shortest path its one row or none, a
// collection one row per member binding its payload. The combinations that
// pass every condition (var.field op literal, CmpOp::apply; an unbound
// variable, a non-object or a missing member fails) are projected through
// the RETURN items, then ordered (a key naming a member, selected or not,
// by the member itself: missing before null) and limited. With an
// aggregate item the select gives one row over all passing combinations
// (over none: COUNT 0, SUM 0.0, the others null). Refused when a pattern's
// expansion or the combinations pass the graph work bound (kMaxJoinedRows),
// and when the result rows would hold more than `max_result_bytes`.
sql::SqlResult<std::vector<core::Hit>> execute_multi_from(const core::CoreDB& db, const MultiFromStmt& stmt,
                                                         size_t max_result_bytes = kMaxJoinResultBytes);

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_MULTI_FROM_H_
