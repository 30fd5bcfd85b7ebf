// The edge statements: edge INSERT and DELETE between written keys, and
// MATCH ... INSERT, which links every selected node to one target.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sql/grammar.h"
#include "sql/mutation.h"
#include "sql/select_compile.h"
#include "util/seahash.h"

namespace velkora::sql {

namespace {

// One parenthesised node pattern of MATCH ... INSERT.
struct MatchNode {
  // For `( $n )` this holds the parameter's whole text, so it may be a key such as classroom/C
  // instead of a variable; target_key tells the two apart by the slash.
  std::optional<std::string> var;
  std::optional<std::string> label;
  std::vector<std::pair<std::string, json::Value>> props;  // written order
};

// Consumes the token only when it matches; on a mismatch the parser still stands on the offending
// token when error_here is called.
SqlStatus expect_tok(Parser& p, TokKind kind, std::string_view text) {
  if (!p.at(kind)) return p.error_here(text);
  p.advance();
  return {};
}

// The compact JSON object of a property map; none when it is empty.
std::optional<std::string> meta_text(const std::map<std::string, json::Value>& props) {
  if (props.empty()) return std::nullopt;
  json::Value obj = json::Value::object();
  // The map iterates in name order, so the written order of the properties is lost: {b: 1, a: 2}
  // is added as a, then b.
  for (const auto& [k, v] : props) obj[k] = v;
  return json::to_string(obj);
}

// ( key ) with the key a quoted text or a string parameter.
SqlResult<std::string> parse_key_in_parens(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_lparen());
  VK_ASSIGN_OR_RETURN(std::string key, p.expect_str());
  VK_RETURN_IF_ERROR(p.expect_rparen());
  return key;
}

// (from)-[:type {props}]->(to); no property block for a delete.
template <class E>
SqlResult<E> parse_edge_row(Parser& p, bool with_props) {
  E e;
  VK_ASSIGN_OR_RETURN(e.from, parse_key_in_parens(p));
  VK_RETURN_IF_ERROR(expect_tok(p, TokKind::Dash, "-"));
  VK_RETURN_IF_ERROR(expect_tok(p, TokKind::LBracket, "["));
  VK_RETURN_IF_ERROR(expect_tok(p, TokKind::Colon, ":"));
  VK_ASSIGN_OR_RETURN(e.edge_type, p.expect_ident());
  // Row types without a `meta` member compile without this block; for them, or when with_props is
  // false, a `{` stays unread and fails the `]` check below.
  if constexpr (requires { e.meta; }) {
    if (with_props && p.eat(TokKind::LBrace)) {
      std::map<std::string, json::Value> props;
      while (!p.eat(TokKind::RBrace)) {
        if (p.at_eof()) return SqlError::unexpected_eof("}");
        VK_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
        VK_RETURN_IF_ERROR(expect_tok(p, TokKind::Colon, ":"));
        // A repeated name overwrites its entry, so {a: 1, a: 2} keeps only a = 2.
        VK_ASSIGN_OR_RETURN(props[std::move(name)], p.parse_value());
        // The comma is optional, so {a: 1 b: 2} and a trailing comma are both accepted.
        p.eat(TokKind::Comma);
      }
      e.meta = meta_text(props);
    }
  }
  VK_RETURN_IF_ERROR(expect_tok(p, TokKind::RBracket, "]"));
  VK_RETURN_IF_ERROR(expect_tok(p, TokKind::Arrow, "->"));
  VK_ASSIGN_OR_RETURN(e.to, parse_key_in_parens(p));
  return e;
}

template <class E>
SqlResult<std::vector<E>> parse_edge_rows(Parser& p, bool with_props) {
  std::vector<E> edges;
  do {
    // A comma commits to another row, so a list ending in a comma fails here; one failing row
    // discards the rows already read.
    VK_ASSIGN_OR_RETURN(E e, parse_edge_row<E>(p, with_props));
    edges.push_back(std::move(e));
  } while (p.eat(TokKind::Comma));
  return edges;
}

// ( [var] [:label] [{name: value, ...}] ) or ( $n ).
SqlResult<MatchNode> parse_match_node(Parser& p) {
  MatchNode n;
  VK_RETURN_IF_ERROR(p.expect_lparen());
  if (p.eat(TokKind::RParen)) return n;
  if (p.at(TokKind::Param)) {
    const uint64_t index = p.advance().param;
    VK_ASSIGN_OR_RETURN(const json::Value* v, p.param(index));
    if (!v->is_string()) return SqlError(SqlError::ParamType{"string", index});
    n.var = v->get<std::string>();
    VK_RETURN_IF_ERROR(p.expect_rparen());
    return n;
  }
  if (p.at(TokKind::Ident) || p.at(TokKind::Str)) n.var = p.advance().text;
  if (p.eat(TokKind::Colon)) {
    VK_ASSIGN_OR_RETURN(n.label, p.expect_collection());
  }
  if (p.eat(TokKind::LBrace)) {
    while (!p.eat(TokKind::RBrace)) {
      if (p.at_eof()) return SqlError::unexpected_eof("}");
      VK_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
      VK_RETURN_IF_ERROR(expect_tok(p, TokKind::Colon, ":"));
      VK_ASSIGN_OR_RETURN(json::Value v, p.parse_value());
      // Unlike the map for edge properties, this list keeps repeated names; in a MATCH source each
      // entry becomes its own equality step.
      n.props.emplace_back(std::move(name), std::move(v));
      p.eat(TokKind::Comma);
    }
  }
  VK_RETURN_IF_ERROR(p.expect_rparen());
  return n;
}

// var.field op value, joined by AND.
SqlResult<std::vector<CondExpr>> parse_match_conditions(Parser& p) {
  std::vector<CondExpr> conds;
  do {
    VK_RETURN_IF_ERROR(p.expect_ident());  // the variable plays no part
    VK_RETURN_IF_ERROR(expect_tok(p, TokKind::Dot, "."));
    VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
    CompareOp op;
    switch (p.peek().kind) {
      case TokKind::Eq: op = CompareOp::Eq; break;
      case TokKind::Neq: op = CompareOp::Neq; break;
      case TokKind::Gt: op = CompareOp::Gt; break;
      case TokKind::Lt: op = CompareOp::Lt; break;
      case TokKind::Gte: op = CompareOp::Gte; break;
      case TokKind::Lte: op = CompareOp::Lte; break;
      default: return p.error_here("comparison operator");
    }
    p.advance();
    VK_ASSIGN_OR_RETURN(json::Value v, p.parse_value());
    // Equality accepts whatever parse_value yields; the four ordering operators also pass the
    // value through check_range_literal, whose error ends the parse.
    if (op != CompareOp::Eq && op != CompareOp::Neq) VK_RETURN_IF_ERROR(check_range_literal(v));
    conds.push_back(CondExpr::Compare{std::move(field), op, std::move(v)});
  } while (p.eat_kw(Kw::And));
  return conds;
}

constexpr std::string_view kTargetExpected = "named target like (classroom/C) or (:label {_key: val})";

// The key a target pattern names.
SqlResult<std::string> target_key(const MatchNode& t) {
  // A slash marks a complete key, which wins over a label and properties: ('classroom/C') and ($1)
  // bound to that text both give classroom/C.
  if (t.var && t.var->find('/') != std::string::npos) return *t.var;
  if (!t.label) {
    if (t.var) {
      return SqlError::expected("variable '" + *t.var + "' without label or slug", std::string(kTargetExpected));
    }
    return SqlError::expected("unnamed node", "named target like (classroom/C)");
  }
  for (const auto& [name, v] : t.props) {
    // (:classroom {_key: 'C'}) gives classroom/C. The first string _key in written order wins, a
    // non-string one is passed over, and the other properties are ignored.
    if (name == "_key" && v.is_string()) return *t.label + "/" + v.get<std::string>();
  }
  // A label without a string _key names no node.
  return SqlError::expected("label '" + *t.label + "' without _key", std::string(kTargetExpected));
}

}  // namespace

SqlResult<std::vector<EdgeInsert>> parse_insert_edge(Parser& p) { return parse_edge_rows<EdgeInsert>(p, true); }

SqlResult<std::vector<EdgeDelete>> parse_delete_edge(Parser& p) { return parse_edge_rows<EdgeDelete>(p, false); }

// Reads the clauses strictly in order into locals and builds the step list only after the target
// has parsed, so a syntax error returns no partial mutation.
SqlResult<CompiledMutation> parse_match_insert(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Match, "MATCH"));
  VK_ASSIGN_OR_RETURN(MatchNode source, parse_match_node(p));
  // The source needs a name even though the steps never use it; for (:people) the message shows
  // the label wrapped in Some(...), for () it shows None.
  if (!source.var) {
    std::string got = "None";
    if (source.label) {
      got = "Some(";
      append_debug_str(*source.label, &got);
      got += ")";
    }
    return SqlError::expected(std::move(got), "named node like (p:people) in MATCH source");
  }
  std::vector<CondExpr> conds;
  if (p.eat_kw(Kw::Where)) {
    VK_ASSIGN_OR_RETURN(conds, parse_match_conditions(p));
  }
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Insert, "INSERT"));
  VK_RETURN_IF_ERROR(parse_match_node(p));  // names the source again; not used
  if (!p.at(TokKind::Dash)) return SqlError::expected(p.peek().debug(), "-");
  p.advance();
  VK_RETURN_IF_ERROR(p.expect_lbracket());
  // The colon is optional here, so [knows] and [:knows] name the same type, while parse_edge_row
  // insists on it.
  p.eat(TokKind::Colon);
  CompiledMutation::MatchInsert mi;
  VK_ASSIGN_OR_RETURN(mi.edge_type, p.expect_ident());
  if (p.eat(TokKind::LBrace)) {
    std::map<std::string, json::Value> props;
    while (!p.eat(TokKind::RBrace)) {
      VK_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
      VK_RETURN_IF_ERROR(p.expect_colon());
      VK_ASSIGN_OR_RETURN(props[std::move(name)], p.parse_value());
      p.eat(TokKind::Comma);
    }
    mi.meta = meta_text(props);
  }
  VK_RETURN_IF_ERROR(p.expect_rbracket());
  p.eat(TokKind::Arrow);
  VK_ASSIGN_OR_RETURN(MatchNode target, parse_match_node(p));
  VK_ASSIGN_OR_RETURN(mi.target, target_key(target));

  // The label, the source's property map (equalities) and the conditions
  // select the nodes.
  mi.steps.reserve(1 + source.props.size() + conds.size());
  // MATCH (p:people {city: 'Oslo'}) WHERE p.age > 30 gives three steps in this order: collection
  // people, city equal to Oslo, age above 30. Without a label the list starts at the properties.
  if (source.label) mi.steps.push_back(query::Step::Collection{seahash(*source.label)});
  // Moves out of `source`, and the next loop out of `conds`, so neither may be read after these
  // loops.
  for (auto& [name, v] : source.props) mi.steps.push_back(query::Step::WhereEq{std::move(name), std::move(v)});
  for (CondExpr& c : conds) mi.steps.push_back(compile_cond(std::move(c)));
  return CompiledMutation(std::move(mi));
}

}  // namespace velkora::sql
