// The read-query entry points: parse, refuse what this build cannot run, and
// hand the plan to a lazy result set.
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/core_db.h"
#include "query/executor.h"
#include "query/match_entry.h"
#include "query/result_set.h"
#include "sql/query_driver.h"
#include "util/overloaded.h"

namespace velkora::core {
namespace {

sql::SqlError not_built(std::string_view shape) {
  return sql::SqlError::invalid_value(std::string(shape) + " queries are not supported by this build yet");
}

}  // namespace

sql::SqlResult<query::Set> CoreDB::query(std::string_view sql) const { return query_params(sql, {}); }

sql::SqlResult<query::Set> CoreDB::query_params(std::string_view sql, std::vector<json::Value> params) const {
  VK_ASSIGN_OR_RETURN(sql::MatchOrAgg parsed, sql::parse_match_or_agg_inner(sql, std::move(params)));
  // MATCH statements run now (those this build answers); the other graph
  // and multi-source shapes parse, but their executors are not part of this
  // build yet.
  return std::visit(
      Overloaded{[this](sql::MatchOrAgg::Pipeline& p) -> sql::SqlResult<query::Set> {
                   VK_RETURN_IF_ERROR(query::check_plan_supported(p.steps));
                   return query::Set::from_steps(*this, std::move(p.steps));
                 },
                 [this](sql::MatchOrAgg::MatchAgg& m) -> sql::SqlResult<query::Set> {
                   VK_ASSIGN_OR_RETURN(std::vector<Hit> rows, query::execute_match_agg(*this, std::move(m.stmt)));
                   return query::Set::from_rows(*this, std::move(rows));
                 },
                 [](sql::MatchOrAgg::MatchUnion&) -> sql::SqlResult<query::Set> { return not_built("MATCH"); },
                 [](sql::MatchOrAgg::Shortest&) -> sql::SqlResult<query::Set> { return not_built("shortest-path"); },
                 [](sql::MatchOrAgg::MultiFrom&) -> sql::SqlResult<query::Set> {
                   return not_built("multi-source SELECT");
                 }},
      parsed.variant());
}

}  // namespace velkora::core
