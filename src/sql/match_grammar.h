// Grammar rules of graph statements: SELECT ... FROM MATCH with its node
// patterns, hop chains, WHERE clause, RETURN items, WITH stages, GROUP BY,
// ORDER BY and LIMIT; shortest-path selects; multi-source selects. Each
// reads from the parser's current token and returns what it built or the
// first SqlError. The statement rules stop after their last clause and leave
// the end-of-statement check to the caller.
//
// Conditions are never dropped unread: a start node's property map filters
// like a destination's, a _key condition no node can satisfy (a value that
// is not a string, two different keys) makes the statement match nothing,
// and a condition a shortest-path or multi-source source cannot test is
// refused with InvalidValue.
#ifndef VELKORA_SQL_MATCH_GRAMMAR_H_
#define VELKORA_SQL_MATCH_GRAMMAR_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plan/graph_stmt.h"
#include "plan/multi_from_stmt.h"
#include "plan/sql_error.h"
#include "sql/cond_expr.h"
#include "sql/parser.h"
#include "util/json.h"

namespace velkora::sql {

// ---- Patterns -----------------------------------------------------------------

// One node pattern: ( [var | $n] [:label] [{name: value, ...}] ).
struct MatchNode {
  std::optional<std::string> var;
  std::optional<std::string> label;
  std::vector<std::pair<std::string, json::Value>> props;  // written order, repeats kept
};

// ( ... ) as above. A `$n` must be bound to a string (ParamType "string") and
// stand alone in the parentheses.
SqlResult<MatchNode> parse_match_node(Parser& p);

struct HopChain {
  std::vector<query::HopSpec> hops;
  // The destinations' property maps as Eq conditions, in written order.
  std::vector<query::DestWhere> conditions;
};

// Zero or more hops -[var:type *a..b]->(node) and <-[...]-(node). Bounds:
// `*` alone is 1..1, `*n` n..n, `*..m` 1..m, `*n..m`; negative numbers count
// as 0. A bound over 100000 fails with InvalidValue "graph hop depth exceeds
// the maximum (100000)", min > max with "graph hop range invalid: min {} >
// max {}". A wrong closing arrow fails with Expected naming `-` or `->`.
SqlResult<HopChain> parse_hop_chain(Parser& p);

// The start of a pattern: Collection of the label, else Node of the
// variable's text (users/u42 names one node), else All.
query::MatchStart start_of(const MatchNode& node);

// A start node and its hop chain into `stmt`: start, start_var, hops, and
// dest_wheres from the property maps, the start's first (a start without a
// variable then gets "__anon_start", so that rows bind the node it tests).
// A name given twice (start, edge or node variables; a quoted start binds
// its key text) fails with InvalidValue "variable `{}` is bound twice", as
// does a WITH stage hop that names one of the stage's columns. Returns the
// start node as written.
SqlResult<MatchNode> parse_match_pattern(Parser& p, query::MatchAggStmt* stmt);

// A `var._key = value` pin on a start of `label`: a string value pins the
// start to the members of the label's collection whose "_key" member is the
// value, or without a label to the node keyed by the value; any other value,
// or a second pin naming other nodes, leaves nothing to match.
void pin_start(const std::optional<std::string>& label, const json::Value& value, bool* pinned,
               query::MatchStart* start);

// The tests of a graph WHERE, after the keyword, into `stmt`: `var.field op
// value`, BM25(...) op n and ST_DWITHIN(...) joined by AND; a `_key`
// equality on the start variable of `start` pins the start (pin_start).
SqlStatus parse_graph_where(Parser& p, const MatchNode& start, query::MatchAggStmt* stmt);

// Whether the current token starts a MATCH filter function (BM25 or
// ST_DWITHIN, in any case); consumes nothing.
bool peek_is_match_filter_fn(const Parser& p);
// ST_DWITHIN(field, POINT(lon lat), km) or BM25(field, 'query') op number.
SqlResult<query::MatchFuncFilter> parse_match_func_filter(Parser& p);

// One condition of MATCH ... INSERT: var.field op value.
struct MatchCond {
  std::string field;
  json::Value value;
  CompareOp op = CompareOp::Eq;
};
SqlResult<MatchCond> parse_match_cond(Parser& p);
// One or more conditions joined by AND.
SqlResult<std::vector<MatchCond>> parse_match_conditions(Parser& p);

// ---- Statements ----------------------------------------------------------------

// SELECT [DISTINCT] items FROM MATCH pattern [WHERE ...] {WITH ... MATCH ...}
// [GROUP BY ...] [ORDER BY ...] [LIMIT n].
SqlResult<query::MatchAggStmt> parse_select_from_match(Parser& p);

// SELECT items FROM MATCH shortest((a[:l])-[p]->(b[:l])) WHERE conditions
// [ORDER BY ...] [LIMIT n]. The conditions are `_key` equalities naming the
// two ends and ANY/ALL/NONE/SINGLE predicates over nodes(p); both ends must
// be named (UnexpectedEof "start node _key condition" / "end node _key
// condition"); any other condition is refused.
SqlResult<query::ShortestSelectStmt> parse_shortest_select(Parser& p);

// MATCH shortest(...) WHERE _key equalities, as a source of a multi-source
// select (UnexpectedEof "start _key" / "end _key"; path predicates refused).
SqlResult<query::ShortestSelectStmt> parse_shortest_source(Parser& p);

// SELECT items FROM source, source ... [WHERE ...] [ORDER BY ...] [LIMIT n];
// a source is a collection [AS alias], a MATCH pattern or a shortest path.
SqlResult<query::MultiFromStmt> parse_multi_from(Parser& p);

// ---- RETURN items, WITH outputs, ORDER BY ------------------------------------------

// Items separated by commas, each with its alias (AS name, else the
// default: "v", "v.f", "count", "sum", "path_avg", "case", "now", ...).
SqlResult<std::vector<query::ReturnItem>> parse_agg_return_list(Parser& p);
SqlResult<query::ReturnItem> parse_agg_return_item(Parser& p);

// The item of a path or time function by its upper-case name, or Expected
// "known PATH_* or time function".
SqlResult<query::MatchAggReturn> path_func_variant(std::string_view upper, std::string var, std::string field);

// WITH outputs separated by commas. Only a var.field or a bare column may
// go without AS.
SqlResult<std::vector<query::WithOutput>> parse_with_output_list(Parser& p);
// WITH arithmetic: * and / bind tighter than + and -, all left-associative;
// primaries are names, var.field, numbers, $n bound to numbers and
// parenthesised expressions.
SqlResult<query::WithExpr> parse_with_math_expr(Parser& p);

struct MatchOrdering {
  std::optional<query::MatchOrder> order_by;
  std::optional<query::ScoreOrder> score_order;
};
// ORDER BY key [ASC|DESC], or ORDER BY a score expression starting with a
// score function; both absent when the current token is not ORDER.
SqlResult<MatchOrdering> parse_match_order(Parser& p);
// ORDER BY name[.name] [ASC|DESC] when the current token is ORDER.
SqlResult<std::optional<query::MatchOrder>> parse_key_order(Parser& p);

}  // namespace velkora::sql

#endif  // VELKORA_SQL_MATCH_GRAMMAR_H_
