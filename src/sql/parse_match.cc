// SELECT ... FROM MATCH: the statement skeleton, node patterns, hop chains,
// the WHERE clause with its _key pins and filter functions, and the pattern
// half of WITH stages.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "sql/grammar.h"
#include "sql/match_grammar.h"
#include "util/seahash.h"
#include "util/unicode_case.h"

namespace velkora::sql {
namespace {

using query::DestWhere;
using query::HopSpec;
using query::MatchStart;
using query::WhereValue;

// Prefix for unnamed destinations; the hop's index is appended, so the first hop of a chain gives
// __anon_hop0 and two unnamed nodes of one chain do not clash in check_bound_once.
constexpr std::string_view kAnonHop = "__anon_hop";
constexpr std::string_view kAnonStart = "__anon_start";

// Whether a variable's name stands next: a name, a quoted name, or a
// keyword read as its lower-case text.
bool at_name(const Parser& p) { return p.at(TokKind::Ident) || p.at(TokKind::Str) || p.at(TokKind::Kw); }

// A hop bound as an unsigned 32-bit count: negative values give 0,
// fractions truncate, larger values saturate.
uint32_t hop_bound(double n) {
  // Written as a negated comparison so that NaN also gives 0; converting NaN to an integer type is
  // undefined.
  if (!(n > 0)) return 0;
  // 4294967297 becomes 4294967295 here and not 1, so an oversized bound does not slip under the
  // depth limit as a small one.
  if (n >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(n);
}

// `*`, `*n`, `*n..m` or `*..m` after the edge type; nothing when no `*`.
SqlStatus parse_hop_bounds(Parser& p, HopSpec* hop) {
  // Without a star the bounds keep HopSpec's defaults, and a bare `*` changes neither of them.
  if (!p.eat(TokKind::Star)) return {};
  if (p.at(TokKind::Num) || p.at(TokKind::Param)) {
    VK_ASSIGN_OR_RETURN(double lo, p.expect_num());
    // `*3` means exactly 3 hops. `*1..3` first sets both bounds to 1, then raises the maximum to
    // 3; `*..3` leaves the default minimum. A number must follow the dots, so `*2..` fails.
    hop->min_hops = hop->max_hops = hop_bound(lo);
    if (p.eat(TokKind::DotDot)) {
      VK_ASSIGN_OR_RETURN(double hi, p.expect_num());
      hop->max_hops = hop_bound(hi);
    }
  } else if (p.eat(TokKind::DotDot)) {
    VK_ASSIGN_OR_RETURN(double hi, p.expect_num());
    hop->max_hops = hop_bound(hi);
  }
  if (hop->min_hops > query::kMaxHopDepth || hop->max_hops > query::kMaxHopDepth) {
    return SqlError::invalid_value("graph hop depth exceeds the maximum (" + std::to_string(query::kMaxHopDepth) +
                                   ")");
  }
  if (hop->min_hops > hop->max_hops) {
    return SqlError::invalid_value("graph hop range invalid: min " + std::to_string(hop->min_hops) + " > max " +
                                   std::to_string(hop->max_hops));
  }
  return {};
}

// A variable names one node (or edge): a pattern that names one twice would
// be answered by the later binding, so it is refused. `bound` holds the
// names already taken (a WITH stage's columns); the start is `start_var`.
SqlStatus check_bound_once(std::vector<std::string_view> bound, const std::optional<std::string>& start_var,
                           std::span<const HopSpec> hops) {
  // The start joins the list unchecked: a start that equals a name in `bound` is no error here,
  // and only edges and destinations are compared.
  if (start_var) bound.push_back(*start_var);
  auto take = [&](const std::string& name) -> SqlStatus {
    if (std::find(bound.begin(), bound.end(), name) != bound.end()) {
      return SqlError::invalid_value("variable `" + name + "` is bound twice");
    }
    bound.push_back(name);
    return {};
  };
  for (const HopSpec& hop : hops) {
    if (hop.edge_var) VK_RETURN_IF_ERROR(take(*hop.edge_var));
    VK_RETURN_IF_ERROR(take(hop.dest_var));
  }
  return {};
}

// The value of a WITH stage's inline condition: one token.
SqlResult<WhereValue> inline_value(Parser& p) {
  const Tok t = p.advance();
  switch (t.kind) {
    case TokKind::Kw:
      if (t.kw == Kw::Null) return WhereValue(json::Value(nullptr));
      if (t.kw == Kw::True) return WhereValue(json::Value(true));
      if (t.kw == Kw::False) return WhereValue(json::Value(false));
      break;
    case TokKind::Ident:
      // A bare word refers to a row value, whereas the same word in quotes is a literal: `age >
      // min` against `name = 'min'`.
      return WhereValue(query::RowRef{t.text});
    case TokKind::Str:
      return WhereValue(json::Value(t.text));
    case TokKind::Num: {
      VK_ASSIGN_OR_RETURN(double d, Parser::finite_number(t.num));
      return WhereValue(json::Value(d));
    }
    case TokKind::Param: {
      VK_ASSIGN_OR_RETURN(const json::Value* v, p.param(t.param));
      return WhereValue(*v);
    }
    default:
      break;
  }
  return SqlError::expected(t.debug(), "literal or row reference in WHERE");
}

// Where a WITH stage starts and what its start node pattern says.
struct StageStart {
  MatchStart start;
  std::optional<std::string> var;
  std::optional<std::string> label;
  std::vector<DestWhere> conditions;
  // Set once a _key equality has fixed the start. It carries over from the inline WHERE to the
  // stage's WHERE, so a second key is checked against the first in pin_start.
  bool pinned = false;
};

// Whether `cond` is a _key equality on a stage start that pins it: a literal
// value (a row reference stays a condition).
bool is_stage_pin(const DestWhere& cond) {
  return cond.field == "_key" && cond.op == query::CmpOp::Eq && std::holds_alternative<json::Value>(cond.value);
}

// ( $n ) | ( 'key' ) | ( var ) | ( var:label [WHERE field op value AND ...] )
SqlResult<StageStart> parse_match_start_with_inline_where(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_lparen());
  StageStart out;
  if (p.at(TokKind::Param) || p.at(TokKind::Str)) {
    std::string key;
    if (p.at(TokKind::Param)) {
      VK_ASSIGN_OR_RETURN(key, p.expect_str());
    } else {
      key = p.advance().text;
    }
    VK_RETURN_IF_ERROR(p.expect_rparen());
    out.start = MatchStart::node(seahash(key));
    return out;
  }
  VK_ASSIGN_OR_RETURN(std::string var, p.expect_ident());
  out.var = var;
  if (!p.eat(TokKind::Colon)) {
    // A name without a label must be closed at once, so (p WHERE ...) is refused; the name is then
    // hashed just as a key would be.
    VK_RETURN_IF_ERROR(p.expect_rparen());
    out.start = MatchStart::node(seahash(var));
    return out;
  }
  VK_ASSIGN_OR_RETURN(std::string label, p.expect_ident());
  // Fields are written without the variable and get it added: (p:people WHERE age > 30) yields a
  // condition on p.age.
  if (p.eat_kw(Kw::Where)) {
    do {
      VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
      VK_ASSIGN_OR_RETURN(query::CmpOp op, p.parse_cmp_op());
      VK_ASSIGN_OR_RETURN(WhereValue value, inline_value(p));
      out.conditions.push_back(DestWhere{var, std::move(field), std::move(value), op});
    } while (p.eat_kw(Kw::And));
  }
  VK_RETURN_IF_ERROR(p.expect_rparen());
  // Has to come before the pins below: they replace this collection start, and setting it later
  // would undo them.
  out.start = MatchStart::collection(seahash(label));
  out.label = std::move(label);
  // The predicate also does the pinning, once for each condition. Pinned keys are erased because
  // the start itself now expresses them; the others remain as conditions.
  std::erase_if(out.conditions, [&](const DestWhere& cond) {
    if (!is_stage_pin(cond)) return false;
    pin_start(out.label, std::get<json::Value>(cond.value), &out.pinned, &out.start);
    return true;
  });
  return out;
}

// The WHERE of a WITH stage: var.field op value, where a bare name is a row
// reference. A _key pin on the stage variable may change `stage->start`.
SqlResult<std::vector<DestWhere>> parse_match_where_clauses(Parser& p, StageStart* stage) {
  std::vector<DestWhere> out;
  if (!p.eat_kw(Kw::Where)) return out;
  do {
    VK_ASSIGN_OR_RETURN(std::string var, p.expect_ident());
    VK_RETURN_IF_ERROR(p.expect_dot());
    VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
    VK_ASSIGN_OR_RETURN(query::CmpOp op, p.parse_cmp_op());
    WhereValue value;
    if (p.at(TokKind::Ident)) {
      value = query::RowRef{p.advance().text};
    } else {
      VK_ASSIGN_OR_RETURN(value, p.parse_value());
    }
    DestWhere cond{std::move(var), std::move(field), std::move(value), op};
    if (stage->var && cond.var == *stage->var && is_stage_pin(cond)) {
      pin_start(stage->label, std::get<json::Value>(cond.value), &stage->pinned, &stage->start);
      // `continue` in a do-while still evaluates the loop condition, so a following AND is
      // consumed and the next condition read.
      continue;
    }
    out.push_back(std::move(cond));
  } while (p.eat_kw(Kw::And));
  return out;
}

// WITH outputs MATCH pattern [WHERE ...].
SqlResult<query::WithStage> parse_with_stage(Parser& p) {
  query::WithStage stage;
  VK_ASSIGN_OR_RETURN(stage.outputs, parse_with_output_list(p));
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Match, "MATCH"));
  VK_ASSIGN_OR_RETURN(StageStart start, parse_match_start_with_inline_where(p));
  VK_ASSIGN_OR_RETURN(HopChain chain, parse_hop_chain(p));
  // Must run before `start` is copied into the stage, since a _key pin in this WHERE rewrites
  // start.start and start.pinned.
  VK_ASSIGN_OR_RETURN(stage.dest_wheres, parse_match_where_clauses(p, &start));
  stage.dest_wheres.insert(stage.dest_wheres.end(), std::make_move_iterator(start.conditions.begin()),
                           std::make_move_iterator(start.conditions.end()));
  stage.dest_wheres.insert(stage.dest_wheres.end(), std::make_move_iterator(chain.conditions.begin()),
                           std::make_move_iterator(chain.conditions.end()));
  // The start may name a column (it then continues from that column's node);
  // a hop may not.
  std::vector<std::string_view> columns;
  for (const query::WithOutput& out : stage.outputs) {
    // An unset start.var compares unequal to every alias, so then all columns count as taken. With
    // outputs a and b and start (a), only b goes into the list, and a hop ending in (b) is
    // refused.
    if (out.alias != start.var) columns.push_back(out.alias);
  }
  VK_RETURN_IF_ERROR(check_bound_once(std::move(columns), start.var, chain.hops));
  stage.hops = std::move(chain.hops);
  stage.start = start.start;
  stage.start_pinned = start.pinned;
  stage.start_var = std::move(start.var);
  return stage;
}

// GROUP BY var.field, ...; then every plain var.field item must be grouped.
SqlStatus parse_group_by(Parser& p, query::MatchAggStmt* stmt) {
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::By, "BY"));
  auto& keys = stmt->group_by.emplace();
  do {
    VK_ASSIGN_OR_RETURN(std::string var, p.expect_ident());
    VK_RETURN_IF_ERROR(p.expect_dot());
    VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
    keys.emplace_back(std::move(var), std::move(field));
  } while (p.eat(TokKind::Comma));
  // Works only because the SELECT list was parsed earlier. With GROUP BY a.city, the item a.name
  // is refused, a.city passes, and a.* or an item that is not a plain field is skipped.
  for (const query::ReturnItem& r : stmt->returns) {
    const auto* f = r.item.get_if<query::MatchAggReturn::Field>();
    if (f == nullptr || f->field == "*") continue;
    if (std::find(keys.begin(), keys.end(), std::make_pair(f->var, f->field)) == keys.end()) {
      return SqlError(SqlError::NotGrouped{f->var + "." + f->field});
    }
  }
  return {};
}

}  // namespace

// The name, label and property map are each optional but must come in that order; () returns a
// node with nothing set. A parameter stands alone, and its text is stored in `var`, where start_of
// hashes it as a key.
SqlResult<MatchNode> parse_match_node(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_lparen());
  MatchNode node;
  if (p.eat(TokKind::RParen)) return node;
  if (p.at(TokKind::Param)) {
    VK_ASSIGN_OR_RETURN(node.var, p.expect_str());
    VK_RETURN_IF_ERROR(p.expect_rparen());
    return node;
  }
  if (at_name(p)) {
    VK_ASSIGN_OR_RETURN(node.var, p.expect_ident());
  }
  if (p.eat(TokKind::Colon)) {
    VK_ASSIGN_OR_RETURN(node.label, p.expect_collection());
  }
  if (p.eat(TokKind::LBrace)) {
    while (!p.eat(TokKind::RBrace)) {
      if (p.at_eof()) return SqlError::unexpected_eof("}");
      VK_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
      VK_RETURN_IF_ERROR(p.expect_colon());
      VK_ASSIGN_OR_RETURN(json::Value value, p.parse_value());
      node.props.emplace_back(std::move(name), std::move(value));
      p.eat(TokKind::Comma);
    }
  }
  VK_RETURN_IF_ERROR(p.expect_rparen());
  return node;
}

// Reads hops while a dash or back arrow stands next, so a pattern without hops gives an empty
// chain. (a)-[:knows]->(b)<-[:owns]-(c) yields two: to b forward, then to c with `reverse` set.
// Property maps of the destinations come back as conditions, tied to their hop by variable name.
SqlResult<HopChain> parse_hop_chain(Parser& p) {
  HopChain chain;
  while (p.at(TokKind::Dash) || p.at(TokKind::BackArrow)) {
    const bool backward = p.advance().is(TokKind::BackArrow);
    VK_RETURN_IF_ERROR(p.expect_lbracket());
    HopSpec hop;
    // [:knows] sets a type, [e] a variable, [e:knows] both and [] neither; without a type,
    // edge_type keeps its default.
    if (p.eat(TokKind::Colon)) {
      VK_ASSIGN_OR_RETURN(std::string type, p.expect_ident());
      hop.edge_type = seahash(type);
    } else if (at_name(p)) {
      VK_ASSIGN_OR_RETURN(hop.edge_var, p.expect_ident());
      if (p.eat(TokKind::Colon)) {
        VK_ASSIGN_OR_RETURN(std::string type, p.expect_ident());
        hop.edge_type = seahash(type);
      }
    }
    VK_RETURN_IF_ERROR(parse_hop_bounds(p, &hop));
    // Whatever else stands in the brackets (edge properties) is not read.
    while (!p.at(TokKind::RBracket) && !p.at_eof()) p.advance();
    VK_RETURN_IF_ERROR(p.expect_rbracket());
    // The opening token decides the closing one: `-[` needs `->` and `<-[` needs `-`, so an
    // undirected -[...]- is refused.
    const TokKind closer = backward ? TokKind::Dash : TokKind::Arrow;
    if (!p.eat(closer)) {
      const std::string arrow = backward ? "-" : "->";
      return SqlError::expected(p.peek().debug() + " (expected `" + arrow + "` to close " +
                                    (backward ? "backward" : "forward") + " hop)",
                                arrow);
    }
    VK_ASSIGN_OR_RETURN(MatchNode dest, parse_match_node(p));
    hop.dest_var = dest.var ? std::move(*dest.var) : std::string(kAnonHop) + std::to_string(chain.hops.size());
    for (auto& [name, value] : dest.props) {
      chain.conditions.push_back(DestWhere{hop.dest_var, std::move(name), std::move(value), query::CmpOp::Eq});
    }
    hop.dest_label = std::move(dest.label);
    hop.reverse = backward;
    chain.hops.push_back(std::move(hop));
  }
  return chain;
}

// A label outranks the name: (p:people) starts from the collection and p is just a variable, (p)
// starts from the one node whose key is p, and () from all nodes.
MatchStart start_of(const MatchNode& node) {
  if (node.label) return MatchStart::collection(seahash(*node.label));
  if (node.var) return MatchStart::node(seahash(*node.var));
  return MatchStart::all();
}

// Fills the start, hops and conditions of `stmt`, and returns the start node because
// parse_graph_where needs its name and label to recognise and build a _key pin.
SqlResult<MatchNode> parse_match_pattern(Parser& p, query::MatchAggStmt* stmt) {
  VK_ASSIGN_OR_RETURN(MatchNode start, parse_match_node(p));
  stmt->start_var = start.var;
  stmt->start = start_of(start);
  // The start's property map filters it like a destination's.
  if (!start.props.empty() && !stmt->start_var) stmt->start_var = std::string(kAnonStart);
  for (const auto& [name, value] : start.props) {
    stmt->dest_wheres.push_back(DestWhere{*stmt->start_var, name, value, query::CmpOp::Eq});
  }
  VK_ASSIGN_OR_RETURN(HopChain chain, parse_hop_chain(p));
  VK_RETURN_IF_ERROR(check_bound_once({}, stmt->start_var, chain.hops));
  stmt->hops = std::move(chain.hops);
  stmt->dest_wheres.insert(stmt->dest_wheres.end(), std::make_move_iterator(chain.conditions.begin()),
                           std::make_move_iterator(chain.conditions.end()));
  return start;
}

// Narrows a start to the one key of a _key equality. Without a previous pin the key replaces the
// start; repeating the same key changes nothing; two different keys, as in _key = 'a' AND _key =
// 'b', cannot both hold, so the start becomes nothing() while `pinned` remains true.
void pin_start(const std::optional<std::string>& label, const json::Value& value, bool* pinned, MatchStart* start) {
  // A key is text, so a number, bool or null can match no node. Marking it pinned keeps a later
  // string key from reviving the start.
  if (!value.is_string()) {
    *start = MatchStart::nothing();
    *pinned = true;
    return;
  }
  const std::string& text = value.get_ref<const std::string&>();
  // With a label the pin is the pair of collection and key; without one the text is hashed as the
  // node's full key, such as classroom/C.
  MatchStart pin = label ? MatchStart::keyed(seahash(*label), text) : MatchStart::node(seahash(text));
  if (!label) pin.key = text;
  if (*pinned && *start != pin) {
    *start = MatchStart::nothing();
    return;
  }
  *start = std::move(pin);
  *pinned = true;
}

// Only peeks, so the parser does not move and the caller can still read the word as something
// else. Names match in either case: bm25 equals BM25.
bool peek_is_match_filter_fn(const Parser& p) {
  if (!p.at(TokKind::Ident)) return false;
  const std::string upper = ascii_upper(p.peek().text);
  return upper == "BM25" || upper == "ST_DWITHIN";
}

// Call it only after peek_is_match_filter_fn returned true: the name is consumed unchecked, and
// whatever is not ST_DWITHIN is read as BM25.
SqlResult<query::MatchFuncFilter> parse_match_func_filter(Parser& p) {
  const std::string upper = ascii_upper(p.advance().text);
  VK_RETURN_IF_ERROR(p.expect_lparen());
  // The filter tests the node bound to the variable of `var.field`.
  std::string var;
  // Must look ahead before expect_score_field moves the parser. For BM25(b.text, ...) var becomes
  // b; for a bare field it stays empty.
  if (p.at(TokKind::Ident) && p.peek_at(1).is(TokKind::Dot)) var = p.peek().text;
  VK_ASSIGN_OR_RETURN(std::string field, expect_score_field(p));
  VK_RETURN_IF_ERROR(p.expect_comma());
  if (upper == "ST_DWITHIN") {
    VK_ASSIGN_OR_RETURN(auto point, p.parse_point_literal());
    VK_RETURN_IF_ERROR(p.expect_comma());
    VK_ASSIGN_OR_RETURN(double km, p.expect_num());
    VK_RETURN_IF_ERROR(p.expect_rparen());
    return query::MatchFuncFilter(query::MatchFuncFilter::StDWithin{point.second, point.first, km}, std::move(var));
  }
  VK_ASSIGN_OR_RETURN(std::string text, p.expect_str());
  VK_RETURN_IF_ERROR(p.expect_rparen());
  // Here the comparison follows the closing parenthesis, as in BM25(b.text, 'graph') > 0.5;
  // ST_DWITHIN has its limit inside and returned above.
  VK_ASSIGN_OR_RETURN(query::CmpOp op, p.parse_cmp_op());
  VK_ASSIGN_OR_RETURN(double threshold, p.expect_num());
  return query::MatchFuncFilter(query::MatchFuncFilter::Bm25{std::move(field), std::move(text), threshold, op},
                                std::move(var));
}

SqlResult<MatchCond> parse_match_cond(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_ident());  // the variable: edges start at the selected node anyway
  VK_RETURN_IF_ERROR(p.expect_dot());
  MatchCond cond;
  VK_ASSIGN_OR_RETURN(cond.field, p.expect_ident());
  switch (p.peek().kind) {
    case TokKind::Eq: cond.op = CompareOp::Eq; break;
    case TokKind::Neq: cond.op = CompareOp::Neq; break;
    case TokKind::Gt: cond.op = CompareOp::Gt; break;
    case TokKind::Lt: cond.op = CompareOp::Lt; break;
    case TokKind::Gte: cond.op = CompareOp::Gte; break;
    case TokKind::Lte: cond.op = CompareOp::Lte; break;
    default: return p.error_here("comparison operator");
  }
  p.advance();
  VK_ASSIGN_OR_RETURN(cond.value, p.parse_value());
  return cond;
}

SqlResult<std::vector<MatchCond>> parse_match_conditions(Parser& p) {
  std::vector<MatchCond> out;
  do {
    VK_ASSIGN_OR_RETURN(MatchCond cond, parse_match_cond(p));
    out.push_back(std::move(cond));
  } while (p.eat_kw(Kw::And));
  return out;
}

// Sorts each condition into one of three places: function filters into func_filters, _key
// equalities on the start's own variable into stmt->start, and the rest into dest_wheres.
SqlStatus parse_graph_where(Parser& p, const MatchNode& start, query::MatchAggStmt* stmt) {
  bool pinned = false;
  do {
    if (peek_is_match_filter_fn(p)) {
      VK_ASSIGN_OR_RETURN(query::MatchFuncFilter f, parse_match_func_filter(p));
      stmt->func_filters.push_back(std::move(f));
      continue;
    }
    // Checked after the known filters and before the variable is read, so an unknown function is
    // refused by name and not reported as a missing dot.
    if (p.at(TokKind::Ident) && p.peek_at(1).is(TokKind::LParen)) return refuse_call(p.peek().text, "a graph WHERE");
    VK_ASSIGN_OR_RETURN(std::string var, p.expect_ident());
    VK_RETURN_IF_ERROR(p.expect_dot());
    VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
    VK_ASSIGN_OR_RETURN(query::CmpOp op, p.parse_cmp_op());
    VK_ASSIGN_OR_RETURN(json::Value value, p.parse_value());
    // a._key = 'x' on the start (a) pins it and adds no condition; a._key <> 'x', or b._key = 'x'
    // on a destination, stays an ordinary condition.
    if (field == "_key" && op == query::CmpOp::Eq && start.var && var == *start.var) {
      pin_start(start.label, value, &pinned, &stmt->start);
      continue;
    }
    stmt->dest_wheres.push_back(DestWhere{std::move(var), std::move(field), std::move(value), op});
  } while (p.eat_kw(Kw::And));
  return {};
}

// Clause order is fixed: SELECT list, pattern, WHERE, WITH stages, GROUP BY, ordering, LIMIT.
// Tokens left after the last clause are not checked here; they stay unread for the caller.
SqlResult<query::MatchAggStmt> parse_select_from_match(Parser& p) {
  query::MatchAggStmt stmt;
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Select, "SELECT"));
  stmt.distinct = p.eat_kw(Kw::Distinct);
  VK_ASSIGN_OR_RETURN(stmt.returns, parse_agg_return_list(p));
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::From, "FROM"));
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Match, "MATCH"));

  VK_ASSIGN_OR_RETURN(MatchNode start, parse_match_pattern(p, &stmt));
  if (p.eat_kw(Kw::Where)) VK_RETURN_IF_ERROR(parse_graph_where(p, start, &stmt));

  while (p.eat_kw(Kw::With)) {
    VK_ASSIGN_OR_RETURN(query::WithStage stage, parse_with_stage(p));
    // Stays unset when no WITH was written, so an absent list differs from an empty one.
    if (!stmt.with_stages) stmt.with_stages.emplace();
    stmt.with_stages->push_back(std::move(stage));
  }
  if (p.eat_kw(Kw::Group)) VK_RETURN_IF_ERROR(parse_group_by(p, &stmt));
  VK_ASSIGN_OR_RETURN(MatchOrdering order, parse_match_order(p));
  stmt.order_by = std::move(order.order_by);
  stmt.score_order = std::move(order.score_order);
  if (p.eat_kw(Kw::Limit)) {
    VK_ASSIGN_OR_RETURN(stmt.limit, p.expect_usize());
  }
  return stmt;
}

}  // namespace velkora::sql
