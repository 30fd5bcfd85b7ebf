// The read-query entry points: parse, refuse what this build cannot run, and
// hand the plan to a lazy result set.
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/core_db.h"
#include "graph/match_entry.h"
#include "graph/match_union.h"
#include "graph/multi_from.h"
#include "graph/shortest_select.h"
#include "query/executor.h"
#include "query/result_set.h"
#include "sql/query_driver.h"
#include "util/overloaded.h"

namespace velkora::core {

sql::SqlResult<query::Set> CoreDB::query(std::string_view sql) const { return query_params(sql, {}); }

// Parses first, so a syntax error returns before anything runs, then picks the handler by the kind
// of statement parsed. The handlers name their types and there is no catch-all, so a new kind of
// statement does not compile until it gets one here.
sql::SqlResult<query::Set> CoreDB::query_params(std::string_view sql, std::vector<json::Value> params) const {
  VK_ASSIGN_OR_RETURN(sql::MatchOrAgg parsed, sql::parse_match_or_agg_inner(sql, std::move(params)));
  // Plain selects run lazily when the set is collected; graph and
  // multi-source selects run now.
  return std::visit(
      Overloaded{[this](sql::MatchOrAgg::Pipeline& p) -> sql::SqlResult<query::Set> {
                   // Both checks must come before the set is made: its steps run only on
                   // collection, and a refusal belongs in the result of this call.
                   VK_RETURN_IF_ERROR(query::check_plan_supported(p.steps));
                   VK_RETURN_IF_ERROR(query::check_query_vectors(*this, p.steps));
                   // The set is bound to this database and reads it when collected, so the
                   // database must still exist then.
                   return query::Set::from_steps(*this, std::move(p.steps));
                 },
                 [this](sql::MatchOrAgg::MatchAgg& m) -> sql::SqlResult<query::Set> {
                   // The query runs to its end here, so its failure is returned at once and the
                   // set only wraps finished rows. The other graph and multi-source handlers
                   // follow the same pattern.
                   VK_ASSIGN_OR_RETURN(std::vector<Hit> rows, query::execute_match_agg(*this, std::move(m.stmt)));
                   return query::Set::from_rows(*this, std::move(rows));
                 },
                 [this](sql::MatchOrAgg::MatchUnion& u) -> sql::SqlResult<query::Set> {
                   VK_ASSIGN_OR_RETURN(std::vector<Hit> rows, query::execute_match_agg_union(*this, std::move(u.stmts)));
                   return query::Set::from_rows(*this, std::move(rows));
                 },
                 [this](sql::MatchOrAgg::Shortest& sp) -> sql::SqlResult<query::Set> {
                   VK_ASSIGN_OR_RETURN(std::vector<Hit> rows, query::execute_shortest_select(*this, sp.stmt));
                   return query::Set::from_rows(*this, std::move(rows));
                 },
                 [this](sql::MatchOrAgg::MultiFrom& mf) -> sql::SqlResult<query::Set> {
                   VK_ASSIGN_OR_RETURN(std::vector<Hit> rows, query::execute_multi_from(*this, mf.stmt));
                   return query::Set::from_rows(*this, std::move(rows));
                 }},
      parsed.variant());
}

}  // namespace velkora::core
