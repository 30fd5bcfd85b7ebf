#include "query/multi_from.h"

namespace velkora::query {

sql::SqlResult<std::vector<core::Hit>> execute_multi_from(const core::CoreDB&, const MultiFromStmt&) {
  return sql::SqlError::invalid_value("multi-source SELECT queries are not supported by this build yet");
}

}  // namespace velkora::query
