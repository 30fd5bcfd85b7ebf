/*
 * Answers every shortest-path statement with an invalid-value error, reading neither database nor
 * statement.
 */
#include "query/shortest_select.h"

namespace velkora::query {

sql::SqlResult<std::vector<core::Hit>> execute_shortest_select(const core::CoreDB&, const ShortestSelectStmt&) {
  return sql::SqlError::invalid_value("shortest-path queries are not supported by this build yet");
}

}  // namespace velkora::query
