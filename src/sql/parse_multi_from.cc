// Multi-source selects: SELECT items FROM source, source ... with sources
// that are collections, MATCH patterns or shortest paths.

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "sql/match_grammar.h"
#include "util/seahash.h"
#include "util/unicode_case.h"

namespace velkora::sql {
namespace {

using query::DestWhere;
using query::FromSource;

// Whether the pattern binds `var` to a node.
bool binds_node(const query::MatchAggStmt& stmt, const std::string& var) {
  if (stmt.start_var == var) return true;
  return std::any_of(stmt.hops.begin(), stmt.hops.end(), [&](const query::HopSpec& h) { return h.dest_var == var; });
}

// The remedy for a condition in a MATCH source's WHERE on `var`, which the
// pattern does not bind: the WHERE of the MATCH source listed before that
// binds it, or the statement's WHERE after the last source.
std::string unbound_remedy(std::span<const FromSource> before, const std::string& var, const std::string& field) {
  const bool earlier_match = std::any_of(before.begin(), before.end(), [&](const FromSource& s) {
    const auto* m = s.get_if<FromSource::Match>();
    return m != nullptr && binds_node(m->stmt, var);
  });
  if (earlier_match) return "test " + var + "." + field + " in the WHERE of the MATCH source that binds " + var;
  return "list the MATCH source before the other sources and test " + var + "." + field +
         " in the WHERE after the last source";
}

// MATCH pattern [WHERE var.field = value AND ...]. A _key equality on the
// start variable pins the start; other conditions filter the pattern's
// nodes. The WHERE belongs to the pattern, so a condition on anything else
// is refused rather than lost. `before`: the sources listed before it.
SqlResult<query::MatchAggStmt> parse_match_source(Parser& p, std::span<const FromSource> before) {
  query::MatchAggStmt stmt;
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Match, "MATCH"));
  VK_ASSIGN_OR_RETURN(MatchNode start, parse_match_pattern(p, &stmt));
  if (!p.eat_kw(Kw::Where)) return stmt;
  bool pinned = false;
  do {
    VK_ASSIGN_OR_RETURN(std::string var, p.expect_ident());
    VK_RETURN_IF_ERROR(p.expect_dot());
    VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
    if (!p.eat(TokKind::Eq)) return p.error_here("=");
    VK_ASSIGN_OR_RETURN(json::Value value, p.parse_value());
    if (start.var && var == *start.var && field == "_key") {
      pin_start(start.label, value, &pinned, &stmt.start);
    } else if (binds_node(stmt, var)) {
      stmt.dest_wheres.push_back(DestWhere{std::move(var), std::move(field), std::move(value), query::CmpOp::Eq});
    } else {
      return SqlError::invalid_value("condition on " + var + "." + field +
                                     ": a WHERE after a MATCH source filters that pattern, which does not bind " +
                                     var + "; " + unbound_remedy(before, var, field));
    }
  } while (p.eat_kw(Kw::And));
  return stmt;
}

SqlResult<FromSource> parse_source_item(Parser& p, std::span<const FromSource> before) {
  const Tok& t = p.peek();
  const bool graph = t.is_kw(Kw::Match) && match_starts_pattern(p.peek_at(1));
  if (!graph && Parser::names_collection(t)) {
    VK_ASSIGN_OR_RETURN(std::string name, p.expect_collection());
    std::string alias = name;
    if (p.eat_kw(Kw::As)) {
      VK_ASSIGN_OR_RETURN(alias, p.expect_ident());
    }
    return FromSource(FromSource::Table{std::move(alias), seahash(name)});
  }
  if (!graph) return SqlError::expected(t.debug(), "MATCH or collection name");
  const Tok& next = p.peek_at(1);
  if (next.is(TokKind::Ident) && ascii_upper(next.text) == "SHORTEST") {
    VK_ASSIGN_OR_RETURN(query::ShortestSelectStmt stmt, parse_shortest_source(p));
    return FromSource(FromSource::Shortest{std::move(stmt)});
  }
  VK_ASSIGN_OR_RETURN(query::MatchAggStmt stmt, parse_match_source(p, before));
  return FromSource(FromSource::Match{std::move(stmt)});
}

}  // namespace

SqlResult<query::MultiFromStmt> parse_multi_from(Parser& p) {
  query::MultiFromStmt stmt;
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Select, "SELECT"));
  VK_ASSIGN_OR_RETURN(stmt.returns, parse_agg_return_list(p));
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::From, "FROM"));
  do {
    VK_ASSIGN_OR_RETURN(FromSource source, parse_source_item(p, stmt.sources));
    stmt.sources.push_back(std::move(source));
  } while (p.eat(TokKind::Comma));
  if (p.eat_kw(Kw::Where)) {
    do {
      DestWhere cond;
      VK_ASSIGN_OR_RETURN(cond.var, p.expect_ident());
      p.eat(TokKind::Dot);
      VK_ASSIGN_OR_RETURN(cond.field, p.expect_ident());
      VK_ASSIGN_OR_RETURN(cond.op, p.parse_cmp_op());
      VK_ASSIGN_OR_RETURN(cond.value, p.parse_value());
      stmt.conditions.push_back(std::move(cond));
    } while (p.eat_kw(Kw::And));
  }
  VK_ASSIGN_OR_RETURN(stmt.order_by, parse_key_order(p));
  if (p.eat_kw(Kw::Limit)) {
    VK_ASSIGN_OR_RETURN(stmt.limit, p.expect_usize());
  }
  return stmt;
}

}  // namespace velkora::sql
