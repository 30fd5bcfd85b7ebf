// EXPLAIN and EXPLAIN ANALYZE of a read query.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/core_db.h"
#include "query/explain.h"
#include "query/result_set.h"
#include "sql/query_driver.h"
#include "util/overloaded.h"

namespace velkora::core {

sql::SqlResult<std::vector<Hit>> CoreDB::explain(std::string_view sql) const {
  VK_ASSIGN_OR_RETURN(sql::MatchOrAgg parsed, sql::parse_match_or_agg_inner(sql, {}));
  // One visitor arm per parsed shape: a plain SELECT gives one row per step.
  return std::visit(Overloaded{[this](const sql::MatchOrAgg::Pipeline& p) {
                      return query::explain_steps(p.steps, *this);
                    }},
                    parsed.variant());
}

sql::SqlResult<std::vector<Hit>> CoreDB::explain_analyze(std::string_view sql) const {
  const auto start = std::chrono::steady_clock::now();
  VK_ASSIGN_OR_RETURN(query::Set set, query(sql));
  const uint64_t count = std::move(set).collect().size();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  VK_ASSIGN_OR_RETURN(std::vector<Hit> rows, explain(sql));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  const double ms = (static_cast<double>(nanos.count()) / 1e9 + static_cast<double>(secs.count())) * 1000.0;
  char time_ms[64];
  std::snprintf(time_ms, sizeof(time_ms), "%.3f", ms);

  json::Value summary = json::Value::object();
  summary["step"] = "Actual Results";
  summary["rows"] = count;
  summary["time_ms"] = std::string(time_ms);
  Hit& row = rows.emplace_back();
  row.payload = std::move(summary);
  return rows;
}

}  // namespace velkora::core
