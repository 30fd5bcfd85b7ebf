// Shortest-path selects, and the shortest-path source of a multi-source
// select: MATCH shortest((a[:label])-[p]->(b[:label])) WHERE a._key = ...

#include <optional>
#include <string>
#include <utility>

#include "sql/match_grammar.h"
#include "util/unicode_case.h"

namespace velkora::sql {
namespace {

using query::PathPredicate;
using query::ShortestSelectStmt;

struct ShortestPattern {
  std::optional<std::string> start_label;
  std::optional<std::string> end_label;
  bool start_set = false;  // a _key condition named the start
  bool end_set = false;
};

// ( var [:label] )
SqlStatus parse_end_node(Parser& p, std::string* var, std::optional<std::string>* label) {
  VK_RETURN_IF_ERROR(p.expect_lparen());
  VK_ASSIGN_OR_RETURN(*var, p.expect_ident());
  if (p.eat(TokKind::Colon)) {
    VK_ASSIGN_OR_RETURN(*label, p.expect_collection());
  }
  return p.expect_rparen();
}

// From the word shortest to the end node. The pattern may be wrapped in
// parentheses: shortest((a)-[p]->(b)). The brackets hold at most a path
// variable and `*`: the search follows edges of every type at any length,
// so an edge type or a bound there could not be honoured.
SqlResult<ShortestPattern> parse_shortest_pattern(Parser& p, ShortestSelectStmt* stmt) {
  ShortestPattern pat;
  VK_RETURN_IF_ERROR(p.expect_ident());
  const bool wrapped = p.at(TokKind::LParen) && p.peek_at(1).is(TokKind::LParen);
  if (wrapped) p.advance();
  VK_RETURN_IF_ERROR(parse_end_node(p, &stmt->start_var, &pat.start_label));
  if (!p.eat(TokKind::Dash)) return p.error_here("-");
  VK_RETURN_IF_ERROR(p.expect_lbracket());
  if (p.at(TokKind::Ident) || p.at(TokKind::Str) || p.at(TokKind::Kw)) {
    VK_ASSIGN_OR_RETURN(stmt->path_var, p.expect_ident());
  }
  p.eat(TokKind::Star);
  if (!p.at(TokKind::RBracket) && !p.at_eof()) {
    return SqlError::invalid_value("a shortest path follows edges of every type at any length: only a path variable "
                                   "and * may stand in its brackets, got " +
                                   p.peek().debug());
  }
  VK_RETURN_IF_ERROR(p.expect_rbracket());
  if (!p.eat(TokKind::Arrow)) return p.error_here("->");
  VK_RETURN_IF_ERROR(parse_end_node(p, &stmt->end_var, &pat.end_label));
  if (wrapped) VK_RETURN_IF_ERROR(p.expect_rparen());
  // Each name binds one thing: rows would answer a repeated one from the
  // later binding.
  const std::string* twice = nullptr;
  if (stmt->path_var == stmt->start_var || stmt->path_var == stmt->end_var) twice = &*stmt->path_var;
  if (stmt->end_var == stmt->start_var) twice = &stmt->end_var;
  if (twice != nullptr) return SqlError::invalid_value("variable `" + *twice + "` is bound twice");
  return pat;
}

// Sets one end's key from a _key value. A value that is not a string, or a
// second key naming another node, leaves nothing to match.
void set_key(const std::optional<std::string>& label, const json::Value& value, std::string* key, bool* set,
             bool* matches_nothing) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    *matches_nothing = true;
  }
  std::string full = label ? *label + "/" + text : std::move(text);
  if (*set && *key != full) *matches_nothing = true;
  *key = std::move(full);
  *set = true;
}

// var._key = value on one of the two ends.
SqlStatus parse_key_condition(Parser& p, ShortestPattern* pat, ShortestSelectStmt* stmt) {
  VK_ASSIGN_OR_RETURN(std::string var, p.expect_ident());
  VK_RETURN_IF_ERROR(p.expect_dot());
  VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
  if (!p.eat(TokKind::Eq)) return p.error_here("=");
  VK_ASSIGN_OR_RETURN(json::Value value, p.parse_value());
  if (field == "_key" && var == stmt->start_var) {
    set_key(pat->start_label, value, &stmt->start_key, &pat->start_set, &stmt->matches_nothing);
  } else if (field == "_key" && var == stmt->end_var) {
    set_key(pat->end_label, value, &stmt->end_key, &pat->end_set, &stmt->matches_nothing);
  } else {
    return SqlError::invalid_value("a shortest-path WHERE takes only _key equalities on the two end nodes and "
                                   "ANY/ALL/NONE/SINGLE predicates over nodes(path); cannot apply " +
                                   var + "." + field);
  }
  return {};
}

std::optional<PathPredicate::Quantifier> quantifier_at(const Parser& p) {
  if (!p.at(TokKind::Kw)) return std::nullopt;
  switch (p.peek().kw) {
    case Kw::Any: return PathPredicate::Quantifier::kAny;
    case Kw::All: return PathPredicate::Quantifier::kAll;
    case Kw::None_: return PathPredicate::Quantifier::kNone;
    case Kw::Single: return PathPredicate::Quantifier::kSingle;
    default: return std::nullopt;
  }
}

// Q(n IN nodes(p) WHERE n.field op value), at the quantifier keyword.
SqlResult<PathPredicate> parse_path_predicate(Parser& p, PathPredicate::Quantifier q,
                                              const std::optional<std::string>& path_var) {
  PathPredicate pred;
  pred.quantifier = q;
  p.advance();
  VK_RETURN_IF_ERROR(p.expect_lparen());
  VK_ASSIGN_OR_RETURN(std::string element, p.expect_ident());
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::In, "IN"));
  VK_ASSIGN_OR_RETURN(std::string nodes, p.expect_ident());
  if (ascii_upper(nodes) != "NODES") return SqlError::expected(std::move(nodes), "nodes(path_var)");
  VK_RETURN_IF_ERROR(p.expect_lparen());
  VK_ASSIGN_OR_RETURN(pred.path_var, p.expect_ident());
  VK_RETURN_IF_ERROR(p.expect_rparen());
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Where, "WHERE"));
  VK_ASSIGN_OR_RETURN(std::string tested, p.expect_ident());
  VK_RETURN_IF_ERROR(p.expect_dot());
  VK_ASSIGN_OR_RETURN(pred.field, p.expect_ident());
  VK_ASSIGN_OR_RETURN(pred.op, p.parse_cmp_op());
  VK_ASSIGN_OR_RETURN(pred.value, p.parse_condition_value());
  VK_RETURN_IF_ERROR(p.expect_rparen());
  // Over another path or another variable the test would hold vacuously
  // or test nothing.
  if (!path_var || pred.path_var != *path_var) {
    return SqlError::invalid_value("path predicate over nodes(" + pred.path_var +
                                   "): the pattern names no such path variable");
  }
  if (tested != element) {
    return SqlError::invalid_value("path predicate tests " + tested + "." + pred.field + ", but its variable is " +
                                   element);
  }
  return pred;
}

}  // namespace

SqlResult<ShortestSelectStmt> parse_shortest_select(Parser& p) {
  ShortestSelectStmt stmt;
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Select, "SELECT"));
  VK_ASSIGN_OR_RETURN(stmt.returns, parse_agg_return_list(p));
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::From, "FROM"));
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Match, "MATCH"));
  VK_ASSIGN_OR_RETURN(ShortestPattern pat, parse_shortest_pattern(p, &stmt));
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Where, "WHERE"));
  do {
    if (auto q = quantifier_at(p)) {
      VK_ASSIGN_OR_RETURN(PathPredicate pred, parse_path_predicate(p, *q, stmt.path_var));
      stmt.predicates.push_back(std::move(pred));
    } else {
      VK_RETURN_IF_ERROR(parse_key_condition(p, &pat, &stmt));
    }
  } while (p.eat_kw(Kw::And));
  if (!pat.start_set) return SqlError::unexpected_eof("start node _key condition");
  if (!pat.end_set) return SqlError::unexpected_eof("end node _key condition");
  VK_ASSIGN_OR_RETURN(stmt.order_by, parse_key_order(p));
  if (p.eat_kw(Kw::Limit)) {
    VK_ASSIGN_OR_RETURN(stmt.limit, p.expect_usize());
  }
  return stmt;
}

SqlResult<ShortestSelectStmt> parse_shortest_source(Parser& p) {
  ShortestSelectStmt stmt;
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Match, "MATCH"));
  VK_ASSIGN_OR_RETURN(ShortestPattern pat, parse_shortest_pattern(p, &stmt));
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Where, "WHERE"));
  do {
    if (quantifier_at(p)) {
      return SqlError::invalid_value(
          "ANY/ALL/NONE/SINGLE path predicates are not supported in a shortest-path source of a multi-source "
          "SELECT");
    }
    VK_RETURN_IF_ERROR(parse_key_condition(p, &pat, &stmt));
  } while (p.eat_kw(Kw::And));
  if (!pat.start_set) return SqlError::unexpected_eof("start _key");
  if (!pat.end_set) return SqlError::unexpected_eof("end _key");
  return stmt;
}

}  // namespace velkora::sql
