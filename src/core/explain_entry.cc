// EXPLAIN and EXPLAIN ANALYZE of a read query.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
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

// The parser takes over the parameters, and a statement it rejects returns its error from here.
// The visitor names each shape of the parsed variant, so a shape added there without a lambda here
// does not compile. The lambdas must also agree on one return type, which is why the single-row
// shapes go through row.
sql::SqlResult<std::vector<Hit>> CoreDB::explain(std::string_view sql, std::vector<json::Value> params) const {
  VK_ASSIGN_OR_RETURN(sql::MatchOrAgg parsed, sql::parse_match_or_agg_inner(sql, std::move(params)));
  // A plain SELECT gives one row per step, every other shape one row.
  auto row = [](std::string_view step, std::optional<std::string> detail) {
    json::Value payload = json::Value::object();
    payload["step"] = std::string(step);
    // Without a detail the key is absent from the payload, not null.
    if (detail) payload["detail"] = std::move(*detail);
    std::vector<Hit> rows(1);
    rows[0].payload = std::move(payload);
    return rows;
  };
  return std::visit(
      Overloaded{[this](const sql::MatchOrAgg::Pipeline& p) { return query::explain_steps(p.steps, *this); },
                 [&](const sql::MatchOrAgg::MatchAgg& m) {
                   const query::MatchAggStmt& s = m.stmt;
                   // A missing GROUP BY is reported as 0 groups.
                   const size_t groups = s.group_by ? s.group_by->size() : 0;
                   return row("MATCH Aggregate", "hops: " + std::to_string(s.hops.size()) + ", returns: " +
                                                     std::to_string(s.returns.size()) +
                                                     ", group_by: " + std::to_string(groups));
                 },
                 [&](const sql::MatchOrAgg::MatchUnion& u) {
                   return row("MATCH Aggregate UNION", "arms: " + std::to_string(u.stmts.size()));
                 },
                 [&](const sql::MatchOrAgg::Shortest&) { return row("Shortest Path", std::nullopt); },
                 [&](const sql::MatchOrAgg::MultiFrom&) { return row("Multi-FROM Join", std::nullopt); }},
      parsed.variant());
}

// Runs the query before describing it. The run gets params as an lvalue, and only the later
// explain call may move from them, since both need the same values.
sql::SqlResult<std::vector<Hit>> CoreDB::explain_analyze(std::string_view sql, std::vector<json::Value> params) const {
  const auto start = std::chrono::steady_clock::now();
  VK_ASSIGN_OR_RETURN(query::Set set, query_params(sql, params));
  // Collecting inside the timed span makes the time cover producing the rows, not just preparing
  // them; only their count is kept.
  const uint64_t count = std::move(set).collect().size();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  VK_ASSIGN_OR_RETURN(std::vector<Hit> rows, explain(sql, std::move(params)));
  // Whole seconds and the remaining nanoseconds are converted apart: 1.234567 s splits into 1 and
  // 234567000, giving 1234.567 ms.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  const double ms = (static_cast<double>(nanos.count()) / 1e9 + static_cast<double>(secs.count())) * 1000.0;
  char time_ms[64];
  std::snprintf(time_ms, sizeof(time_ms), "%.3f", ms);

  json::Value summary = json::Value::object();
  summary["step"] = "Actual Results";
  summary["rows"] = count;
  summary["time_ms"] = std::string(time_ms);
  // The summary goes last, after the plan rows.
  Hit& row = rows.emplace_back();
  row.payload = std::move(summary);
  return rows;
}

}  // namespace velkora::core
