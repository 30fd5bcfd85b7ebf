// Multi-source selects: SELECT items FROM source, source ... with sources
// that are collections, MATCH patterns or shortest paths.

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/match_grammar.h"
#include "util/seahash.h"
#include "util/unicode_case.h"

namespace velkora::sql {
namespace {

using query::DestWhere;
using query::FromSource;

// The names a source binds in its rows: a pattern's start, node and edge
// variables, a shortest path's ends and path, a collection's alias. With
// `unnamed`, also the names a pattern gives its unnamed nodes.
std::vector<std::string_view> bound_names(const FromSource& source, bool unnamed) {
  std::vector<std::string_view> names;
  auto add = [&](std::string_view name) {
    if (unnamed || !name.starts_with("__anon_")) names.push_back(name);
  };
  if (const auto* m = source.get_if<FromSource::Match>()) {
    if (m->stmt.start_var) add(*m->stmt.start_var);
    for (const query::HopSpec& h : m->stmt.hops) {
      if (h.edge_var) add(*h.edge_var);
      add(h.dest_var);
    }
  } else if (const auto* sp = source.get_if<FromSource::Shortest>()) {
    add(sp->stmt.start_var);
    add(sp->stmt.end_var);
    if (sp->stmt.path_var) add(*sp->stmt.path_var);
  } else {
    add(source.get_if<FromSource::Table>()->alias);
  }
  return names;
}

bool source_binds(const FromSource& source, std::string_view var, bool unnamed = false) {
  const std::vector<std::string_view> names = bound_names(source, unnamed);
  return std::find(names.begin(), names.end(), var) != names.end();
}

// A name is bound by one source only: the combined row would answer it
// from the later one.
SqlStatus check_sources_bind_once(std::span<const FromSource> before, const FromSource& source) {
  for (std::string_view name : bound_names(source, false)) {
    for (const FromSource& earlier : before) {
      if (source_binds(earlier, name)) {
        return SqlError::invalid_value("variable `" + std::string(name) + "` is bound twice");
      }
    }
  }
  return {};
}

// A test in the WHERE of the MATCH source `at` on a name its pattern does
// not bind is refused, with the form that asks it: the WHERE of the MATCH
// source that binds the name, or the statement's WHERE after a collection
// or shortest-path source listed last (`var.field op value` only).
SqlStatus check_own_where(std::span<const FromSource> sources, size_t at) {
  struct Test {
    std::string var;
    std::string text;
    bool function = false;  // BM25 or ST_DWITHIN
  };
  const query::MatchAggStmt& stmt = sources[at].get_if<FromSource::Match>()->stmt;
  std::vector<Test> tests;
  for (const DestWhere& c : stmt.dest_wheres) tests.push_back(Test{c.var, c.var + "." + c.field});
  for (const query::MatchFuncFilter& f : stmt.func_filters) {
    if (f.var().empty()) continue;
    const char* name = f.get_if<query::MatchFuncFilter::Bm25>() != nullptr ? "BM25" : "ST_DWITHIN";
    tests.push_back(Test{f.var(), std::string(name) + " of " + f.var(), true});
  }
  for (const Test& t : tests) {
    if (source_binds(sources[at], t.var, true)) continue;
    auto owner = std::find_if(sources.begin(), sources.end(),
                              [&](const FromSource& s) { return source_binds(s, t.var); });
    std::string remedy;
    if (owner == sources.end()) {
      remedy = "no source binds " + t.var;
    } else if (owner->is<FromSource::Match>()) {
      remedy = "test " + t.text + " in the WHERE of the MATCH source that binds " + t.var;
    } else if (t.function) {
      remedy = t.var + " is no node of a pattern, which BM25 and ST_DWITHIN test";
    } else {
      remedy = "list the source that binds " + t.var + " last and test " + t.text + " in the WHERE after it";
    }
    return SqlError::invalid_value("condition on " + t.text +
                                   ": a WHERE after a MATCH source filters that pattern, which does not bind " +
                                   t.var + "; " + remedy);
  }
  return {};
}

// MATCH pattern [WHERE test AND ...]: the tests of a graph WHERE, which
// belong to the pattern (a `_key` equality on the start variable pins the
// start). Whether they name what the pattern binds is checked once every
// source is read.
SqlResult<query::MatchAggStmt> parse_match_source(Parser& p) {
  query::MatchAggStmt stmt;
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Match, "MATCH"));
  VK_ASSIGN_OR_RETURN(MatchNode start, parse_match_pattern(p, &stmt));
  if (p.eat_kw(Kw::Where)) VK_RETURN_IF_ERROR(parse_graph_where(p, start, &stmt));
  return stmt;
}

SqlResult<FromSource> parse_source_item(Parser& p) {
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
  VK_ASSIGN_OR_RETURN(query::MatchAggStmt stmt, parse_match_source(p));
  return FromSource(FromSource::Match{std::move(stmt)});
}

}  // namespace

SqlResult<query::MultiFromStmt> parse_multi_from(Parser& p) {
  query::MultiFromStmt stmt;
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Select, "SELECT"));
  VK_ASSIGN_OR_RETURN(stmt.returns, parse_agg_return_list(p));
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::From, "FROM"));
  do {
    VK_ASSIGN_OR_RETURN(FromSource source, parse_source_item(p));
    VK_RETURN_IF_ERROR(check_sources_bind_once(stmt.sources, source));
    stmt.sources.push_back(std::move(source));
  } while (p.eat(TokKind::Comma));
  for (size_t i = 0; i < stmt.sources.size(); ++i) {
    if (stmt.sources[i].is<FromSource::Match>()) VK_RETURN_IF_ERROR(check_own_where(stmt.sources, i));
  }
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
