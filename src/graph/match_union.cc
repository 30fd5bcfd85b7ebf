#include "graph/match_union.h"

#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "graph/graph_paths.h"
#include "graph/match_entry.h"
#include "util/json.h"

namespace velkora::query {

sql::SqlResult<std::vector<core::Hit>> execute_match_agg_union(const core::CoreDB& db,
                                                               std::vector<MatchAggStmt> stmts) {
  // A row repeats another when its compact JSON (its key without payload)
  // is the same text.
  absl::flat_hash_set<std::string> seen;
  std::vector<core::Hit> out;
  // The arms' walks count together.
  StatementWalks walks;
  for (MatchAggStmt& stmt : stmts) {
    VK_ASSIGN_OR_RETURN(std::vector<core::Hit> rows, execute_match_agg(db, std::move(stmt)));
    for (core::Hit& row : rows) {
      const std::optional<std::string_view> written = row.text();
      std::string text = row.payload ? json::to_string(*row.payload)
                         : written   ? std::string(*written)
                                     : row.slug;
      if (seen.insert(std::move(text)).second) out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace velkora::query
