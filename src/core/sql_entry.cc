// The read-query entry points: parse, refuse what this build cannot run, and
// hand the plan to a lazy result set.
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/core_db.h"
#include "query/executor.h"
#include "query/result_set.h"
#include "sql/query_driver.h"
#include "util/overloaded.h"

namespace velkora::core {

sql::SqlResult<query::Set> CoreDB::query(std::string_view sql) const { return query_params(sql, {}); }

sql::SqlResult<query::Set> CoreDB::query_params(std::string_view sql, std::vector<json::Value> params) const {
  VK_ASSIGN_OR_RETURN(sql::MatchOrAgg parsed, sql::parse_match_or_agg_inner(sql, std::move(params)));
  return std::visit(
      Overloaded{[this](sql::MatchOrAgg::Pipeline& p) -> sql::SqlResult<query::Set> {
        VK_RETURN_IF_ERROR(query::check_plan_supported(p.steps));
        return query::Set::from_steps(*this, std::move(p.steps));
      }},
      parsed.variant());
}

}  // namespace velkora::core
