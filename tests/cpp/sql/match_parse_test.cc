// Graph statements through the query driver: MATCH patterns and hops, the
// WHERE of a MATCH, RETURN items, WITH stages, ordering, UNION, shortest-path
// and multi-source selects. Statements are rendered as compact text so that
// each case reads as statement -> record.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plan/graph_stmt.h"
#include "plan/multi_from_stmt.h"
#include "sql/query_driver.h"
#include "util/overloaded.h"
#include "util/seahash.h"

namespace velkora::sql {
namespace {

using json::Value;
using query::MatchAggReturn;
using query::WithExpr;
using query::WithOutExpr;

// Names whose SeaHash may appear in a record; ids render as these names.
const char* const kKnownIds[] = {"users", "posts", "tasks", "follows", "knows", "likes", "orders",
                                 "users/u42", "users/u1", "users/u2", "u1", "u2", "a", "b", "c", "people/p1", "x",
                                 "tasks/t1"};

// Hashes each entry of kKnownIds in turn and returns the first one whose SeaHash equals the id,
// because an id carries no text to print back. A name missing from the list is no failure: the id
// then comes out as a number, as with `(select)`, which renders as node:9856617539237445690.
// Adding a name to the list therefore changes the expected text of each case that uses it.
std::string id_name(uint64_t id) {
  for (const char* name : kKnownIds) {
    if (seahash(name) == id) return name;
  }
  return std::to_string(id);
}

// The prefix tells apart starts that would otherwise read alike. `(users/u42)` gives
// node:users/u42, where the id is the hash of the whole key, while `(a:users)` pinned to 'u42'
// gives keyed:users/u42, where the id is the hash of the collection and the key is kept as text
// beside it.
std::string show(const query::MatchStart& s) {
  switch (s.kind) {
    case query::MatchStart::Kind::kNode: return "node:" + id_name(s.id);
    case query::MatchStart::Kind::kCollection: return "coll:" + id_name(s.id);
    case query::MatchStart::Kind::kAll: return "all";
    case query::MatchStart::Kind::kNothing: return "nothing";
    case query::MatchStart::Kind::kKeyed: return "keyed:" + id_name(s.id) + "/" + s.key;
  }
  // Reached only if kind holds none of the listed enumerators. The switch has no default label, so
  // a compiler with switch warnings on can point here when a kind is added.
  return "?";
}

// Renders one hop in a shape close to the pattern syntax, with the arrow on the side that reverse
// selects. The edge type passes through id_name since it is stored as a hash, whereas the
// destination label is stored as text and printed as it is.
std::string show(const query::HopSpec& h) {
  std::string out = h.reverse ? "<-[" : "-[";
  if (h.edge_var) out += *h.edge_var;
  // An edge type of 0 stands for a hop without a type and prints nothing, so `-[]->(b)` renders as
  // -[*1..1]->(b).
  if (h.edge_type != 0) out += ":" + id_name(h.edge_type);
  // Both bounds are printed even when the statement gave none. That makes the default visible:
  // `[:follows]` reads :follows*1..1, and `[*3]` reads *3..3.
  out += "*" + std::to_string(h.min_hops) + ".." + std::to_string(h.max_hops);
  out += h.reverse ? "]-(" : "]->(";
  out += h.dest_var;
  if (h.dest_label) out += ":" + *h.dest_label;
  return out + ")";
}

// A row reference prints as @name and a literal as its JSON dump, where strings keep their quotes.
// So `owner = name` gives @name while `lang = 'en'` gives "en", and the two cannot be mistaken for
// each other in a record. std::get throws if the variant holds something other than these two.
std::string show(const query::WhereValue& v) {
  if (const auto* r = std::get_if<query::RowRef>(&v)) return "@" + r->name;
  return std::get<Value>(v).dump();
}

// The value keeps its JSON number type in the text. A number written in the statement is a double,
// so `n: 2` shows as b.n Eq 2.0, while an integer bound to a parameter stays an integer, so
// Value(3) shows as t.n Gte 3.
std::string show(const query::DestWhere& w) {
  return w.var + "." + w.field + " " + std::string(query::cmp_op_name(w.op)) + " " + show(w.value);
}

// Walks the tree recursively and puts parentheses around each binary node, which makes precedence
// and associativity part of the compared text. `a.x - b.y / 2 + 1` gives ((a.x - (b.y / 2.0)) +
// 1.0). The generic lambda takes the operator nodes; a new leaf type without left and right would
// fail to compile there until it gets its own lambda.
std::string show(const query::MathExpr& e) {
  return std::visit(Overloaded{[](const query::MathExpr::Num& n) { return Value(n.value).dump(); },
                               [](const query::MathExpr::VarField& f) { return f.var + "." + f.field; },
                               [](const auto& b) {
                                 // Indexed by the integer value of kOp, so the characters must
                                 // stand in the order of that enumeration: 0 is +, 1 is -, 2 is *
                                 // and 3 is /. Reordering the enumerators without this string
                                 // would print wrong operators and still compile.
                                 constexpr char kOps[] = "+-*/";
                                 return "(" + show(*b.left) + " " + kOps[static_cast<int>(b.kOp)] + " " +
                                        show(*b.right) + ")";
                               }},
                    e.variant());
}

// Works like the MathExpr renderer, with one more leaf: a bare column of the incoming row prints
// with @, a field of a bound variable without it. `u.x * 2` gives (u.x * 2.0), while `x * 2` gives
// (@x * 2.0).
std::string show(const WithExpr& e) {
  return std::visit(Overloaded{[](const WithExpr::Num& n) { return Value(n.value).dump(); },
                               [](const WithExpr::Field& f) { return f.var + "." + f.field; },
                               [](const WithExpr::Column& c) { return "@" + c.name; },
                               [](const auto& b) {
                                 // The order differs from the table for MathExpr: here 0 is *, 1
                                 // is +, 2 is - and 3 is /. The two strings are not
                                 // interchangeable, and merging them would mislabel operators in
                                 // one of the renderers.
                                 constexpr char kOps[] = "*+-/";
                                 return "(" + show(*b.left) + " " + kOps[static_cast<int>(b.kOp)] + " " +
                                        show(*b.right) + ")";
                               }},
                    e.variant());
}

// Alternatives with a layout of their own get a lambda; the rest share the generic one, which
// prints the alternative's name and its argument. Overload resolution prefers the exact lambda, so
// Case goes to its serialized form although it also has an expr member.
std::string show(const MatchAggReturn& r) {
  const std::string name(r.name());
  return std::visit(
      Overloaded{[](const MatchAggReturn::Field& f) { return f.var + "." + f.field; },
                 [](const MatchAggReturn::AllFields& a) { return a.var + ".*"; },
                 [](const MatchAggReturn::CountDistinct& c) { return "CountDistinct(" + c.var + "." + c.field + ")"; },
                 [](const MatchAggReturn::Count&) { return std::string("Count"); },
                 [](const MatchAggReturn::Now&) { return std::string("Now"); },
                 [](const MatchAggReturn::Case& c) { return "Case" + c.expr.serialize(); },
                 [&](const auto& v) {
                   // Chooses the layout at compile time by whether the alternative has an expr
                   // member. Only the chosen branch is instantiated, which lets one lambda serve
                   // types lacking the other branch's members: Sum takes this branch and gives
                   // Sum(b.w) through the MathExpr renderer.
                   if constexpr (requires { v.expr; }) {
                     return name + "(" + show(v.expr) + ")";
                   } else {
                     // Alternatives without an expression hold one variable and one field, as in
                     // PathAvg(r.w) or JsonArrayLength(a.tags).
                     return name + "(" + v.var + "." + v.field + ")";
                   }
                 }},
      r.variant());
}

// Joins the rendered items with commas inside brackets; an empty vector gives []. The callable has
// to return a std::string, because the separator is a plain character pointer and the + needs a
// string on one side.
template <class T, class F>
std::string list(const std::vector<T>& items, F f) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + f(items[i]);
  return out + "]";
}

// The alias is printed for each item even when the statement has no AS, so the records also fix
// the default names: `a.name` gives a.name AS a.name, and `COUNT(*)` gives Count AS count.
std::string show_returns(const std::vector<query::ReturnItem>& rs) {
  return list(rs, [](const query::ReturnItem& r) { return show(r.item) + " AS " + r.alias; });
}

// Takes the parts of a pattern instead of a statement, because plain statements, WITH stages and
// MATCH sources of a multi-source select each hold them in a type of their own. All three then
// render a pattern the same way.
std::string show_pattern(const query::MatchStart& start, const std::optional<std::string>& var,
                         const std::vector<query::HopSpec>& hops, const std::vector<query::DestWhere>& wheres) {
  std::string out = show(start);
  // A start without a variable prints no parentheses, which keeps `(:users)` as coll:users apart
  // from `(a:users)` as coll:users (a).
  if (var) out += " (" + *var + ")";
  for (const auto& h : hops) out += show(h);
  // The where part is left out when there are no conditions, so a _key test that became a pin
  // leaves no trace here and shows only in the start.
  if (!wheres.empty()) out += " where " + list(wheres, [](const auto& w) { return show(w); });
  return out;
}

// Plain expressions go to the WithExpr renderer, a count carries no argument, and the generic
// lambda handles the four aggregates that wrap an expression.
std::string show(const WithOutExpr& o) {
  return std::visit(Overloaded{[](const WithOutExpr::Expr& e) { return show(e.expr); },
                               [](const WithOutExpr::Count&) { return std::string("Count"); },
                               [](const auto& a) {
                                 // Indexed by the integer value of kAgg, so the names must follow
                                 // that enumeration: 0 is Sum, 1 Avg, 2 Min and 3 Max.
                                 constexpr const char* kNames[] = {"Sum", "Avg", "Min", "Max"};
                                 return std::string(kNames[static_cast<int>(a.kAgg)]) + "(" + show(a.expr) + ")";
                               }},
                    o.variant());
}

// A stage is the outputs that replace the row followed by the pattern matched next, and both print
// as one unit. Several stages simply follow one another in the record, in the order they are
// stored.
std::string show(const query::WithStage& s) {
  return "WITH " + list(s.outputs, [](const query::WithOutput& o) { return show(o.expr) + " AS " + o.alias; }) +
         " MATCH " + show_pattern(s.start, s.start_var, s.hops, s.dest_wheres);
}

// Gives an empty string when there is no ordering, so callers can append the result without a
// test. The direction is spelled out even when the statement omits it: `ORDER BY count` gives
// order count ASC.
std::string show_order(const std::optional<query::MatchOrder>& o) {
  return o ? " order " + o->key + (o->ascending ? " ASC" : " DESC") : "";
}

// Appends the parts in a fixed order and prints nothing for an absent optional. An exact
// comparison thus also catches a clause that was set without being asked for, not just one that
// was lost.
std::string show(const query::MatchAggStmt& s) {
  std::string out = s.distinct ? "DISTINCT " : "";
  out += show_returns(s.returns) + " FROM " + show_pattern(s.start, s.start_var, s.hops, s.dest_wheres);
  // Filter functions are stored apart from the comparisons, so a record does not show how the two
  // were interleaved in the WHERE. Latitude is printed first although POINT takes longitude first:
  // `POINT(13.4 52.5)` with radius 10 gives StDWithin(52.5,13.4,10.0).
  for (const auto& f : s.func_filters) {
    out += std::visit(Overloaded{[](const query::MatchFuncFilter::StDWithin& d) {
                                   return " StDWithin(" + Value(d.lat).dump() + "," + Value(d.lon).dump() + "," +
                                          Value(d.radius_km).dump() + ")";
                                 },
                                 [](const query::MatchFuncFilter::Bm25& b) {
                                   return " Bm25(" + b.field + ",'" + b.query + "') " +
                                          std::string(query::cmp_op_name(b.op)) + " " + Value(b.threshold).dump();
                                 }},
                      f.variant());
  }
  if (s.with_stages) {
    for (const auto& st : *s.with_stages) out += " " + show(st);
  }
  // Tests presence, not emptiness: a group_by that is set but holds no keys would print group [],
  // unlike one that is absent. Each key is a pair of variable and field.
  if (s.group_by) {
    out += " group " + list(*s.group_by, [](const auto& g) { return g.first + "." + g.second; });
  }
  out += show_order(s.order_by);
  // An ordering by a score expression sits in a member separate from order_by and prints under its
  // own word, with the expression as JSON. This shows which of the two kinds of ordering the
  // parser chose.
  if (s.score_order) out += " score " + s.score_order->expr.to_json() + (s.score_order->ascending ? " ASC" : " DESC");
  if (s.limit) out += " limit " + std::to_string(*s.limit);
  return out;
}

// Prints the two end variables, then the node keys found for them in the WHERE. A label becomes a
// prefix of the key, so `(a:users)` with 'u1' shows users/u1, and an unlabelled end shows u1
// alone. A missing path variable leaves the brackets empty.
std::string show(const query::ShortestSelectStmt& s) {
  std::string out = show_returns(s.returns) + " FROM (" + s.start_var + ")-[" + s.path_var.value_or("") + "]->(" +
                    s.end_var + ") keys " + s.start_key + " -> " + s.end_key;
  for (const auto& p : s.predicates) {
    // Indexed by the quantifier's integer value, so the words must follow that enumeration: 0 is
    // ANY, 1 ALL, 2 NONE and 3 SINGLE.
    constexpr const char* kQ[] = {"ANY", "ALL", "NONE", "SINGLE"};
    out += " " + std::string(kQ[static_cast<int>(p.quantifier)]) + "(" + p.path_var + ": " + p.field + " " +
           std::string(query::cmp_op_name(p.op)) + " " + p.value.dump() + ")";
  }
  out += show_order(s.order_by);
  if (s.limit) out += " limit " + std::to_string(*s.limit);
  // Once this flag is set the printed keys are only what was left in the statement and say nothing
  // about the result. A _key of 5 on a labelled start, for example, leaves users/ followed by
  // NOTHING.
  if (s.matches_nothing) out += " NOTHING";
  return out;
}

// Conditions of a MATCH source print inside the source list, and conditions on the combined rows
// print after the closing bracket. The position of a test in the record therefore tells which
// scope the parser gave it.
std::string show(const query::MultiFromStmt& s) {
  std::string out = show_returns(s.returns) + " FROM " + list(s.sources, [](const query::FromSource& src) {
                      return std::visit(
                          Overloaded{[](const query::FromSource::Table& t) {
                                       // A table without AS is bound under its collection name, so
                                       // `FROM users` renders as users=users and `FROM users AS u`
                                       // as u=users.
                                       return t.alias + "=" + id_name(t.collection_id);
                                     },
                                     [](const query::FromSource::Match& m) {
                                       return "MATCH " + show_pattern(m.stmt.start, m.stmt.start_var, m.stmt.hops,
                                                                      m.stmt.dest_wheres);
                                     },
                                     [](const query::FromSource::Shortest& sh) {
                                       return "SHORTEST (" + sh.stmt.start_var + ")-[" + sh.stmt.path_var.value_or("") +
                                              "]->(" + sh.stmt.end_var + ") keys " + sh.stmt.start_key + " -> " +
                                              sh.stmt.end_key + (sh.stmt.matches_nothing ? " NOTHING" : "");
                                     }},
                          src.variant());
                    });
  // These are the tests applied to combinations of sources, not those belonging to one pattern.
  if (!s.conditions.empty()) out += " where " + list(s.conditions, [](const auto& w) { return show(w); });
  out += show_order(s.order_by);
  if (s.limit) out += " limit " + std::to_string(*s.limit);
  return out;
}

// The parsed statement rendered, or "error: " and the message.
std::string parse(std::string_view sql, std::vector<Value> params = {}) {
  // Success and failure both end up as one string, so a single table can hold valid statements
  // next to refused ones. The leading word names the alternative that was produced: UNION,
  // SHORTEST or MULTI, and none for a plain graph statement.
  auto parsed = parse_match_or_agg_inner(sql, std::move(params));
  // This test has to come before parsed is dereferenced below, since a failed parse holds an error
  // and no statement.
  if (!parsed.ok()) return "error: " + parsed.error().message();
  return std::visit(Overloaded{[](const MatchOrAgg::Pipeline&) { return std::string("pipeline"); },
                               [](const MatchOrAgg::MatchAgg& m) { return show(m.stmt); },
                               [](const MatchOrAgg::MatchUnion& u) {
                                 return "UNION " + list(u.stmts, [](const auto& s) { return show(s); });
                               },
                               [](const MatchOrAgg::Shortest& s) { return "SHORTEST " + show(s.stmt); },
                               [](const MatchOrAgg::MultiFrom& m) { return "MULTI " + show(m.stmt); }},
                    parsed->variant());
}

// The expected text is an owned string because some tables build it at run time from a shared
// message prefix and a token; the statement is always a literal, so a pointer is enough.
struct Case {
  const char* sql;
  std::string want;
};

// Runs each statement without parameters, so any `$1` in a table must expect the out-of-range
// error; cases that bind values call parse directly. EXPECT_EQ lets the remaining cases run after
// a mismatch, and the streamed statement identifies the case, since all share this one source
// line.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(parse(c.sql), c.want) << c.sql;
}

// Covers how the start node is resolved and how hops are read. Destinations without a name are
// numbered by position from zero, so the two `()` in a two-hop pattern become __anon_hop0 and
// __anon_hop1, which gives later clauses a distinct variable for each.
TEST(MatchParse, StartsAndHops) {
  // A bare `*` means exactly one hop, not an open range, and `*..3` starts at 1. Bounds are cut to
  // whole numbers and floored at zero: 1.9..2.9 gives 1..2, and -3..2 gives 0..2. The value 100000
  // is the largest depth accepted; the error cases below take 100001.
  check({
      {"SELECT COUNT(*) FROM MATCH (a:users)", "[Count AS count] FROM coll:users (a)"},
      {"SELECT COUNT(*) FROM MATCH (a:users)-[:follows]->()-[:follows]->()",
       "[Count AS count] FROM coll:users (a)-[:follows*1..1]->(__anon_hop0)-[:follows*1..1]->(__anon_hop1)"},
      {"SELECT b FROM MATCH (a)<-[r]-(b:posts)-[e:likes]->(c)",
       "[b.* AS b] FROM node:a (a)<-[r*1..1]-(b:posts)-[e:likes*1..1]->(c)"},
      // A variable alone names one node by its key; no variable: all nodes.
      {"SELECT COUNT(*) FROM MATCH (users/u42)-[]->(b)",
       "[Count AS count] FROM node:users/u42 (users/u42)-[*1..1]->(b)"},
      {"SELECT COUNT(*) FROM MATCH ()", "[Count AS count] FROM all"},
      {"SELECT COUNT(*) FROM MATCH (:users)", "[Count AS count] FROM coll:users"},
      {"SELECT COUNT(*) FROM MATCH ('users/u1')", "[Count AS count] FROM node:users/u1 (users/u1)"},
      // Bounds.
      {"SELECT b FROM MATCH (a)-[:follows*2..5]->(b)", "[b.* AS b] FROM node:a (a)-[:follows*2..5]->(b)"},
      {"SELECT b FROM MATCH (a)-[*3]->(b)", "[b.* AS b] FROM node:a (a)-[*3..3]->(b)"},
      {"SELECT b FROM MATCH (a)-[*0..2]->(b)", "[b.* AS b] FROM node:a (a)-[*0..2]->(b)"},
      {"SELECT b FROM MATCH (a)-[:follows*]->(b)", "[b.* AS b] FROM node:a (a)-[:follows*1..1]->(b)"},
      {"SELECT b FROM MATCH (a)-[:follows*..3]->(b)", "[b.* AS b] FROM node:a (a)-[:follows*1..3]->(b)"},
      {"SELECT b FROM MATCH (a)-[*-3..2]->(b)", "[b.* AS b] FROM node:a (a)-[*0..2]->(b)"},
      {"SELECT b FROM MATCH (a)-[*1.9..2.9]->(b)", "[b.* AS b] FROM node:a (a)-[*1..2]->(b)"},
      {"SELECT b FROM MATCH (a)-[*100000]->(b)", "[b.* AS b] FROM node:a (a)-[*100000..100000]->(b)"},
      {"SELECT b FROM MATCH (a)-[*$1..$2]->(b)", "error: parameter $1 out of range (only 0 parameter(s) provided)"},
      // Whatever else stands in the brackets is not read.
      {"SELECT b FROM MATCH (a)-[r:follows {since: 2020}]->(b)",
       "[b.* AS b] FROM node:a (a)-[r:follows*1..1]->(b)"},
      // Variables named by keywords (read as names) and quoted names, edge
      // variables too.
      {"SELECT end.x, COUNT(*) FROM MATCH (select)-[key:follows]->(end)-[\"e\"]->(f)",
       "[end.x AS end.x, Count AS count] FROM node:9856617539237445690 (select)-[key:follows*1..1]->(end)"
       "-[e*1..1]->(f)"},
  });
  // Parameters count from 1, so $1 is the first value and $2 the second, giving 2..4. The same
  // statement fails in the table above because no values are bound there.
  EXPECT_EQ(parse("SELECT b FROM MATCH (a)-[*$1..$2]->(b)", {Value(2), Value(4)}),
            "[b.* AS b] FROM node:a (a)-[*2..4]->(b)");
  // A string parameter as the start acts like a quoted key: it names the node and also serves as
  // the variable, just as `('users/u1')` does.
  EXPECT_EQ(parse("SELECT COUNT(*) FROM MATCH ($1)", {Value("users/u1")}),
            "[Count AS count] FROM node:users/u1 (users/u1)");
}

// Compares whole messages, including the token found. The opening of a hop decides its closing:
// `-[` needs `->` and `<-[` needs `-`, so a hop without direction and one with arrows at both ends
// are both refused.
TEST(MatchParse, PatternErrors) {
  // The depth limit also holds for numbers beyond 32 bits, such as 5000000000. In `*5..2` both
  // bounds are within the limit, so the order of the range is what fails. A range may omit its
  // lower bound but not its upper one: `*..3` parses, while `*3..` stops at the bracket.
  check({
      {"SELECT b FROM MATCH (a)-[*100001]->(b)", "error: invalid value: graph hop depth exceeds the maximum (100000)"},
      {"SELECT b FROM MATCH (a)-[*1..5000000000]->(b)",
       "error: invalid value: graph hop depth exceeds the maximum (100000)"},
      {"SELECT b FROM MATCH (a)-[*5..2]->(b)", "error: invalid value: graph hop range invalid: min 5 > max 2"},
      {"SELECT b FROM MATCH (a)-[:follows*3..]->(b)", "error: expected number, got `RBracket`"},
      {"SELECT b FROM MATCH (a)-[:x]-(b)", "error: expected ->, got `Dash (expected `->` to close forward hop)`"},
      {"SELECT b FROM MATCH (a)<-[:x]->(b)", "error: expected -, got `Arrow (expected `-` to close backward hop)`"},
      {"SELECT b FROM MATCH (a)-[:x", "error: unexpected end of input, expected ]"},
      {"SELECT b FROM MATCH (a)-[:x]", "error: expected ->, got `Eof (expected `->` to close forward hop)`"},
      {"SELECT b FROM MATCH (a)-[]->(b {x 1})", "error: expected :, got `Num(1.0)`"},
      {"SELECT b FROM MATCH (a)-[]->(b {x: 1", "error: unexpected end of input, expected }"},
      {"SELECT b FROM MATCH (a)-[]->(b {x:", "error: unexpected end of input, expected value"},
      {"SELECT b FROM MATCH a", "error: expected (, got `Ident(\"a\")`"},
  });
  // A number is not converted to a key; the start needs a string value.
  EXPECT_EQ(parse("SELECT COUNT(*) FROM MATCH ($1)", {Value(5)}), "error: parameter $1: expected string");
  // Even with a valid string bound, the parameter must be the only thing in the parentheses, so no
  // second name can follow it.
  EXPECT_EQ(parse("SELECT b FROM MATCH ($1 x)", {Value("k")}), "error: expected ), got `Ident(\"x\")`");
}

// Property maps and WHERE comparisons, the _key pins, filter functions.
TEST(MatchParse, Conditions) {
  // An unnamed start gets the variable __anon_start only when a property needs something to refer
  // to; `(:users)` alone stays without one. A pin leaves the condition list, and repeating the
  // same key is harmless. After a key of 7, a later valid 'u1' does not bring matches back. Only
  // AND joins conditions, so OR is reported as a token after the end of the statement.
  check({
      {"SELECT b FROM MATCH (a:users)-[:follows]->(b:posts {lang: 'en', n: 2}) WHERE a.age > 30 AND b.title ILIKE "
       "'%x%'",
       R"([b.* AS b] FROM coll:users (a)-[:follows*1..1]->(b:posts) where [b.lang Eq "en", b.n Eq 2.0, )"
       R"(a.age Gt 30.0, b.title ILike "%x%"])"},
      // Start-node properties filter the start like a destination's.
      {"SELECT a FROM MATCH (a:users {name: 'x'})-[]->(b {k: 1})",
       R"([a.* AS a] FROM coll:users (a)-[*1..1]->(b) where [a.name Eq "x", b.k Eq 1.0])"},
      {"SELECT COUNT(*) FROM MATCH (:users {name: 'x'})",
       R"([Count AS count] FROM coll:users (__anon_start) where [__anon_start.name Eq "x"])"},
      // _key pins: the label's members of that "_key", or without a label
      // the node of that key.
      {"SELECT a FROM MATCH (a:users) WHERE a._key = 'u42'", "[a.* AS a] FROM keyed:users/u42 (a)"},
      {"SELECT a FROM MATCH (a) WHERE a._key = 'users/u1'", "[a.* AS a] FROM node:users/u1 (a)"},
      {"SELECT a FROM MATCH (a:users) WHERE a._key = 'u1' AND a._key = 'u1'", "[a.* AS a] FROM keyed:users/u1 (a)"},
      // A key no node can have: nothing matches, never the whole collection.
      {"SELECT a FROM MATCH (a:users) WHERE a._key = 'u1' AND a._key = 'u2'", "[a.* AS a] FROM nothing (a)"},
      {"SELECT a FROM MATCH (a:users) WHERE a._key = 7", "[a.* AS a] FROM nothing (a)"},
      {"SELECT a FROM MATCH (a:users) WHERE a._key = 7 AND a._key = 'u1'", "[a.* AS a] FROM nothing (a)"},
      // Only an equality on the start variable pins.
      {"SELECT a FROM MATCH (a:users)-[]->(b) WHERE a._key != 'u1' AND b._key = 'u2'",
       R"([a.* AS a] FROM coll:users (a)-[*1..1]->(b) where [a._key Neq "u1", b._key Eq "u2"])"},
      // Filter functions, in any case; the field argument keeps its last name.
      {"SELECT a FROM MATCH (a:posts) WHERE bm25(a.body, 'graph db') > 0.5 AND ST_DWITHIN(a.loc, POINT(13.4 52.5), 10) "
       "AND a.x = $1",
       "error: parameter $1 out of range (only 0 parameter(s) provided)"},
      {"SELECT a FROM MATCH (a:posts) WHERE bm25(a.body, 'graph db') > 0.5 AND ST_DWITHIN(loc, POINT(13.4 52.5), 10)",
       "[a.* AS a] FROM coll:posts (a) Bm25(body,'graph db') Gt 0.5 StDWithin(52.5,13.4,10.0)"},
      {"SELECT a FROM MATCH (a) WHERE bm25.x = 1", "error: expected (, got `Dot`"},
      {"SELECT a FROM MATCH (a) WHERE a.x",
       "error: expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Eof`"},
      {"SELECT a FROM MATCH (a) WHERE a = 1", "error: expected ., got `Eq`"},
      {"SELECT a FROM MATCH (a) WHERE a.x = 1 OR a.y = 2", "error: expected end of statement, got `Kw(Or)`"},
  });
}

// Checks both the kind of each item and its default name: a field is named by its text, a function
// by its lower-case name, and both `a` and `a.*` by a alone, which is why those two clash when
// neither has an AS.
TEST(MatchParse, ReturnItems) {
  // COUNT ignores its argument unless DISTINCT is followed by a variable or field, so `COUNT(b)`,
  // `COUNT(b.x)` and `COUNT(DISTINCT *)` all give plain Count. The name check concerns pairs where
  // both items lack AS; one explicit `AS count` beside a default count passes. In a CASE the last
  // ELSE wins, so `ELSE 1 ELSE 2` gives 2.0, and a missing ELSE gives null.
  check({
      {"SELECT a, a.name FROM MATCH (a)", "[a.* AS a, a.name AS a.name] FROM node:a (a)"},
      {"SELECT a.* FROM MATCH (a)", "[a.* AS a] FROM node:a (a)"},
      {"SELECT COUNT(*) FROM MATCH (a)", "[Count AS count] FROM node:a (a)"},
      {"SELECT COUNT(b) FROM MATCH (a)", "[Count AS count] FROM node:a (a)"},
      {"SELECT COUNT(b.x) FROM MATCH (a)", "[Count AS count] FROM node:a (a)"},
      {"SELECT COUNT(DISTINCT *) FROM MATCH (a)", "[Count AS count] FROM node:a (a)"},
      {"SELECT COUNT(DISTINCT b) FROM MATCH (a)", "[CountDistinct(b.*) AS count] FROM node:a (a)"},
      {"SELECT COUNT(DISTINCT b.x) FROM MATCH (a)", "[CountDistinct(b.x) AS count] FROM node:a (a)"},
      // Two items without AS may not share a name; AS tells them apart.
      {"SELECT a, a.* FROM MATCH (a)",
       "error: invalid value: two items without AS are both named \"a\"; name one of them with AS or leave one out"},
      {"SELECT COUNT(*), COUNT(DISTINCT b.x) FROM MATCH (a)",
       "error: invalid value: two items without AS are both named \"count\"; name one of them with AS or leave one "
       "out"},
      {"SELECT COUNT(*), COUNT(b) AS count FROM MATCH (a)", "[Count AS count, Count AS count] FROM node:a (a)"},
      {"SELECT a.x AS n, b.y AS n FROM MATCH (a)", "[a.x AS n, b.y AS n] FROM node:a (a)"},
      // A bare name is Field with "*", which the renderer shows as v.*; v.*
      // itself is AllFields.
      {"SELECT SUM(b.w), AVG(b.w * 2), MIN(1), MAX(a.x - b.y / 2 + 1) AS m FROM MATCH (a)",
       "[Sum(b.w) AS sum, Avg((b.w * 2.0)) AS avg, Min(1.0) AS min, Max(((a.x - (b.y / 2.0)) + 1.0)) AS m] FROM "
       "node:a (a)"},
      {"SELECT path_avg(r.w), PATH_SUM(r.w), Path_Min(r.w), PATH_MAX(r.w), PATH_PRODUCT(r.w), PATH_FIRST(r.w), "
       "PATH_LAST(r.w) AS l FROM MATCH (a)",
       "[PathAvg(r.w) AS path_avg, PathSum(r.w) AS path_sum, PathMin(r.w) AS path_min, PathMax(r.w) AS path_max, "
       "PathProduct(r.w) AS path_product, PathFirst(r.w) AS path_first, PathLast(r.w) AS l] FROM node:a (a)"},
      {"SELECT age_days(a.t), AGE_HOURS(a.t), now(), JSON_ARRAY_LENGTH(a.tags) FROM MATCH (a)",
       "[AgeDays(a.t) AS age_days, AgeHours(a.t) AS age_hours, Now AS now, JsonArrayLength(a.tags) AS "
       "json_array_length] FROM node:a (a)"},
      {"SELECT CASE WHEN a.age >= 18 THEN 'adult' END FROM MATCH (a)",
       R"([Case{"branches":[[{"var":"a","field":"age","op":"Gte","val":18.0},"adult"]],"else_val":null} AS case] )"
       "FROM node:a (a)"},
      {"SELECT CASE ELSE 1 ELSE 2 END AS c FROM MATCH (a)",
       R"([Case{"branches":[],"else_val":2.0} AS c] FROM node:a (a))"},
      {"SELECT a.x AS count, COUNT(*) AS count FROM MATCH (a)", "[a.x AS count, Count AS count] FROM node:a (a)"},
  });
}

TEST(MatchParse, ReturnItemErrors) {
  // The shared start of the message for a token that cannot begin a return item. It lists the
  // accepted functions, so a change to that list in the parser's message needs an edit only here.
  const std::string item =
      "expected field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, PATH_*, CASE, NOW, AGE_DAYS, "
      "AGE_HOURS, JSON_ARRAY_LENGTH), got ";
  // Some messages point one token later than the mistake. In `SELECT a AS FROM MATCH (a)` the word
  // FROM is taken as the alias, so the parser then asks for FROM and finds MATCH. `now` counts as
  // a function even without parentheses, and an unknown PATH_ name is reported in upper case.
  check({
      {"SELECT * FROM MATCH (a)", "error: " + item + "`Star`"},
      {"SELECT 'x' FROM MATCH (a)", "error: " + item + "`Str(\"x\")`"},
      {"SELECT a, FROM MATCH (a)", "error: " + item + "`Kw(From)`"},
      {"SELECT now FROM MATCH (a)", "error: expected (, got `Kw(From)`"},
      {"SELECT path_foo(a.x) FROM MATCH (a)", "error: expected known PATH_* or time function, got `PATH_FOO`"},
      {"SELECT CASE WHEN a.x = 1 'y' END FROM MATCH (a)", "error: expected THEN, got `Str(\"y\")`"},
      {"SELECT CASE WHEN a.x = 1 THEN 'y' FROM MATCH (a)", "error: expected END, got `Kw(From)`"},
      {"SELECT SUM(a.x FROM MATCH (a)", "error: expected ), got `Kw(From)`"},
      {"SELECT a AS FROM MATCH (a)", "error: expected FROM, got `Kw(Match)`"},
  });
}

// Covers the clauses after the pattern. The grouping check compares variable and field together:
// a.name is accepted under `GROUP BY a.name` but refused under `GROUP BY b.name`, although the
// field name is the same.
TEST(MatchParse, GroupOrderLimit) {
  // A LIMIT is cut to a whole number, so 2.9 gives 2, while -1 is refused. An ORDER BY that starts
  // with a scoring function fills the score ordering instead of the plain one, and its arithmetic
  // nests by precedence: `BM25 * 2 + VECTOR_COSINE` is an Add whose first operand is the Mul.
  check({
      {"SELECT a.name, COUNT(b) FROM MATCH (a:users)-[:follows]->(b) GROUP BY a.name",
       "[a.name AS a.name, Count AS count] FROM coll:users (a)-[:follows*1..1]->(b) group [a.name]"},
      {"SELECT a.name, COUNT(b) FROM MATCH (a:users)-[:follows]->(b) GROUP BY b.name",
       R"(error: column "a.name" must appear in the GROUP BY clause or be used in an aggregate function)"},
      // Bare names and whole nodes are not tested.
      {"SELECT a, b.*, SUM(b.x) FROM MATCH (a:users) GROUP BY a.x, a.y",
       "[a.* AS a, b.* AS b, Sum(b.x) AS sum] FROM coll:users (a) group [a.x, a.y]"},
      {"SELECT a FROM MATCH (a) GROUP BY a", "error: unexpected end of input, expected ."},
      {"SELECT DISTINCT a.x FROM MATCH (a) ORDER BY a.x DESC LIMIT 2.9",
       "DISTINCT [a.x AS a.x] FROM node:a (a) order a.x DESC limit 2"},
      {"SELECT COUNT(*) FROM MATCH (a) ORDER BY count", "[Count AS count] FROM node:a (a) order count ASC"},
      // Score orderings are ascending unless DESC is written.
      {"SELECT a FROM MATCH (a) ORDER BY bm25(body, 'graph')",
       R"([a.* AS a] FROM node:a (a) score {"Bm25":{"field":"body","query":"graph"}} ASC)"},
      {"SELECT a FROM MATCH (a) ORDER BY BM25(body, 'g') * 2 + VECTOR_COSINE(e, [1]) DESC LIMIT 1",
       R"([a.* AS a] FROM node:a (a) score {"Add":[{"Mul":[{"Bm25":{"field":"body","query":"g"}},{"Lit":2.0}]},)"
       R"({"VectorCosine":{"field":"e","query":[1.0]}}]} DESC limit 1)"},
      {"SELECT a FROM MATCH (a) LIMIT -1", "error: invalid value: expected non-negative integer, got -1"},
      {"SELECT a FROM MATCH (a) LIMIT 1 OFFSET 2", "error: expected end of statement, got `Kw(Offset)`"},
      // Clauses in their fixed order only; nothing after the statement.
      {"SELECT a FROM MATCH (a) LIMIT 1 WHERE a.x = 1", "error: expected end of statement, got `Kw(Where)`"},
      {"SELECT a FROM MATCH (a) ORDER BY a.x GROUP BY a.x", "error: expected end of statement, got `Kw(Group)`"},
      {"SELECT a FROM MATCH (a)-[]->(b) (c)", "error: expected end of statement, got `LParen`"},
  });
}

// A stage turns the matched variables into a row of named columns and starts a new pattern that
// may refer to them. The cases follow a name from the WITH list to its use as @name in the
// conditions after it.
TEST(MatchParse, WithStages) {
  check({
      {"SELECT t FROM MATCH (u:users) WITH u.name, COUNT(*) AS n, SUM(u.x * 2 + 1) AS s, x * 2 + 1 AS y, "
       "(x + 1) * 2 AS z, a / b - c AS w MATCH (t:tasks WHERE owner = name AND done = FALSE AND n >= $1)",
       "error: parameter $1 out of range (only 0 parameter(s) provided)"},
  });
  // With a value bound the whole stage can be compared. `u.name` takes its last part as its
  // default alias, so the stage condition `owner = name` becomes t.owner Eq @name: the bare left
  // side belongs to the stage's start variable, the bare right side to the row. The bound integer
  // stays 3 and does not become 3.0.
  EXPECT_EQ(parse("SELECT t FROM MATCH (u:users) WITH u.name, COUNT(*) AS n, SUM(u.x * 2 + 1) AS s, x * 2 + 1 AS y, "
                  "(x + 1) * 2 AS z, a / b - c AS w, q MATCH (t:tasks WHERE owner = name AND done = FALSE AND n >= $1)",
                  {Value(3)}),
            "[t.* AS t] FROM coll:users (u) WITH [u.name AS name, Count AS n, Sum(((u.x * 2.0) + 1.0)) AS s, "
            "((@x * 2.0) + 1.0) AS y, ((@x + 1.0) * 2.0) AS z, ((@a / @b) - @c) AS w, @q AS q] MATCH coll:tasks (t) "
            "where [t.owner Eq @name, t.done Eq false, t.n Gte 3]");
  // A literal _key pins the start whether it is written inside the parentheses or in the outer
  // WHERE, and two differing keys from these places give nothing. A _key compared with a column
  // stays an ordinary condition, b._key Eq @k, because its value depends on the row. Unlike in a
  // first MATCH, a quoted key as a stage start binds no variable.
  check({
      // The stage WHERE, then the inline conditions, then the property maps.
      {"SELECT c FROM MATCH (a) WITH a.k AS k MATCH (b:tasks WHERE x = 1)-[:likes]->(c {y: 2}) WHERE b.owner = k "
       "AND c.z = 'lit'",
       R"([c.* AS c] FROM node:a (a) WITH [a.k AS k] MATCH coll:tasks (b)-[:likes*1..1]->(c) where )"
       R"([b.owner Eq @k, c.z Eq "lit", b.x Eq 1.0, c.y Eq 2.0])"},
      // Stage starts: a key, a parameter, a variable naming a node, pins.
      {"SELECT b FROM MATCH (a) WITH COUNT(*) AS n MATCH ('users/u1')-[]->(b)",
       "[b.* AS b] FROM node:a (a) WITH [Count AS n] MATCH node:users/u1-[*1..1]->(b)"},
      {"SELECT b FROM MATCH (a) WITH COUNT(*) AS n MATCH (x)",
       "[b.* AS b] FROM node:a (a) WITH [Count AS n] MATCH node:x (x)"},
      {"SELECT b FROM MATCH (a) WITH COUNT(*) AS n MATCH (b:tasks WHERE _key = 't1' AND w = 1)",
       "[b.* AS b] FROM node:a (a) WITH [Count AS n] MATCH keyed:tasks/t1 (b) where [b.w Eq 1.0]"},
      {"SELECT b FROM MATCH (a) WITH COUNT(*) AS n MATCH (b:tasks) WHERE b._key = 't1'",
       "[b.* AS b] FROM node:a (a) WITH [Count AS n] MATCH keyed:tasks/t1 (b)"},
      {"SELECT b FROM MATCH (a) WITH a.k AS k MATCH (b:tasks) WHERE b._key = k",
       "[b.* AS b] FROM node:a (a) WITH [a.k AS k] MATCH coll:tasks (b) where [b._key Eq @k]"},
      {"SELECT b FROM MATCH (a) WITH COUNT(*) AS n MATCH (b:tasks WHERE _key = 't1') WHERE b._key = 'u1'",
       "[b.* AS b] FROM node:a (a) WITH [Count AS n] MATCH nothing (b)"},
      {"SELECT b FROM MATCH (a) WITH COUNT(*) AS n MATCH (b:tasks) WHERE b._key = 5",
       "[b.* AS b] FROM node:a (a) WITH [Count AS n] MATCH nothing (b)"},
      // An aggregate's keyword without ( names a column.
      {"SELECT c FROM MATCH (a)-[]->(count) WITH count MATCH (count)-[]->(c)",
       "[c.* AS c] FROM node:a (a)-[*1..1]->(count) WITH [@count AS count] MATCH node:7577108963766846269 "
       "(count)-[*1..1]->(c)"},
      {"SELECT b FROM MATCH (a) WITH COUNT(*) AS n MATCH (b) WITH n AS m MATCH (c) LIMIT 1",
       "[b.* AS b] FROM node:a (a) WITH [Count AS n] MATCH node:b (b) WITH [@n AS m] MATCH node:c (c) limit 1"},
  });
}

TEST(MatchParse, WithStageErrors) {
  // Shared by the outputs that need an explicit name. Only a bare column or a field has a default
  // alias, so an aggregate or arithmetic without AS fails at the next token, here MATCH.
  const std::string as = "error: expected AS alias (required for aggregate/complex expressions), got ";
  // The inline WHERE is read only after a label: `(b:t WHERE ...)` is accepted but `(b WHERE ...)`
  // fails at the WHERE. Its right sides are single literals or column names, so parentheses are
  // refused there. A WITH must come before GROUP BY; after it, the statement is expected to end.
  check({
      {"SELECT a FROM MATCH (a) WITH COUNT(*) MATCH (b)", as + "`Kw(Match)`"},
      {"SELECT a FROM MATCH (a) WITH total * 2 MATCH (b)", as + "`Kw(Match)`"},
      // a-1 is a name and a number: the output is `a`, and -1 follows it.
      {"SELECT a FROM MATCH (a) WITH a-1 AS y MATCH (b)", "error: expected MATCH, got `Num(-1.0)`"},
      {"SELECT a FROM MATCH (a) WITH 'x' AS y MATCH (b)",
       "error: expected number, identifier, or ( in WITH expression, got `Str(\"x\")`"},
      {"SELECT a FROM MATCH (a) WITH $1 AS y MATCH (b)",
       "error: parameter $1 out of range (only 0 parameter(s) provided)"},
      {"SELECT a FROM MATCH (a) WITH n AS m (b)", "error: expected MATCH, got `LParen`"},
      {"SELECT a FROM MATCH (a) WITH n AS m MATCH (b WHERE x = 1)", "error: expected ), got `Kw(Where)`"},
      {"SELECT a FROM MATCH (a) WITH n AS m MATCH (b:t WHERE x = (1))",
       "error: expected literal or row reference in WHERE, got `LParen`"},
      {"SELECT a FROM MATCH (a) WITH n AS m MATCH (b:t WHERE x = AND)",
       "error: expected literal or row reference in WHERE, got `Kw(And)`"},
      {"SELECT a FROM MATCH (a) GROUP BY a.x WITH n AS m MATCH (b)",
       "error: expected end of statement, got `Kw(With)`"},
  });
  // In a WITH expression a parameter stands for a number, so a string value is refused by type and
  // not taken as a column name.
  EXPECT_EQ(parse("SELECT a FROM MATCH (a) WITH $1 AS y MATCH (b)", {Value("s")}),
            "error: parameter $1: expected number");
  // The opposite requirement holds for a stage start, where the parameter is a node key and must
  // be a string.
  EXPECT_EQ(parse("SELECT a FROM MATCH (a) WITH n AS m MATCH ($1)", {Value(1)}),
            "error: parameter $1: expected string");
}

// Each branch is a complete statement with its own DISTINCT and LIMIT. The `LIMIT 3` at the end
// therefore appears inside the third branch and not on the union as a whole.
TEST(MatchParse, Unions) {
  // Branches may name their columns differently, as a.x, ax and c.x do here. Once the first branch
  // is a MATCH, the later ones must be too, and ALL is not accepted after UNION.
  check({
      {"SELECT a.x FROM MATCH (a:users) UNION SELECT b.x AS ax FROM MATCH (b:posts) UNION SELECT DISTINCT c.x "
       "FROM MATCH (c) LIMIT 3",
       "UNION [[a.x AS a.x] FROM coll:users (a), [b.x AS ax] FROM coll:posts (b), DISTINCT [c.x AS c.x] FROM "
       "node:c (c) limit 3]"},
      {"SELECT a FROM MATCH (a) UNION SELECT b FROM t", "error: expected MATCH, got `Ident(\"t\")`"},
      {"SELECT a FROM MATCH (a) UNION ALL SELECT b FROM MATCH (b)", "error: expected SELECT, got `Kw(All)`"},
      {"SELECT a FROM MATCH (a) UNION", "error: unexpected end of input, expected SELECT"},
  });
}

// The keyword is read in any case and the pattern may stand in an extra pair of parentheses. Keys
// are assigned by variable and not by position, so writing the test on b before the one on a still
// gives u1 -> u2.
TEST(MatchParse, ShortestPathSelects) {
  // Path predicates may be mixed with the key tests in any order, and they keep their own written
  // order in the record. When one end gets two different keys the later one is printed, as in u2
  // -> u2, but the NOTHING flag decides the outcome; repeating the same key sets no flag.
  check({
      {"SELECT a.name, b, p FROM MATCH shortest((a:users)-[p]->(b:users)) WHERE a._key = 'u1' AND b._key = 'u2'",
       "SHORTEST [a.name AS a.name, b.* AS b, p.* AS p] FROM (a)-[p]->(b) keys users/u1 -> users/u2"},
      {"SELECT p FROM MATCH SHORTEST (a)-[p*]->(b) WHERE b._key = 'u2' AND a._key = 'u1' ORDER BY b.score DESC "
       "LIMIT 1",
       "SHORTEST [p.* AS p] FROM (a)-[p]->(b) keys u1 -> u2 order b.score DESC limit 1"},
      {"SELECT p FROM MATCH Shortest (a)-[]->(b) WHERE a._key = 'u1' AND b._key = 'u2' ORDER BY length",
       "SHORTEST [p.* AS p] FROM (a)-[]->(b) keys u1 -> u2 order length ASC"},
      {"SELECT p FROM MATCH shortest (a)-[p]->(b) WHERE ALL(n IN nodes(p) WHERE n.age >= 18) AND a._key = 'u1' AND "
       "ANY(m IN NODES(p) WHERE m.x = 'y') AND b._key = 'u2' AND none(n IN Nodes(p) WHERE n.bad = TRUE) AND "
       "SINGLE(n IN nodes(p) WHERE n.hub <> 1)",
       R"(SHORTEST [p.* AS p] FROM (a)-[p]->(b) keys u1 -> u2 ALL(p: age Gte 18.0) ANY(p: x Eq "y") )"
       "NONE(p: bad Eq true) SINGLE(p: hub Neq 1.0)"},
      // A key that is not a string, or two keys for one end, match nothing.
      {"SELECT p FROM MATCH shortest (a:users)-[p]->(b) WHERE a._key = 5 AND b._key = 'u2'",
       "SHORTEST [p.* AS p] FROM (a)-[p]->(b) keys users/ -> u2 NOTHING"},
      {"SELECT p FROM MATCH shortest (a)-[p]->(b) WHERE a._key = 'u1' AND b._key = 'u2' AND a._key = 'u2'",
       "SHORTEST [p.* AS p] FROM (a)-[p]->(b) keys u2 -> u2 NOTHING"},
      {"SELECT p FROM MATCH shortest (a)-[p]->(b) WHERE a._key = 'u1' AND b._key = 'u2' AND a._key = 'u1'",
       "SHORTEST [p.* AS p] FROM (a)-[p]->(b) keys u1 -> u2"},
  });
}

// Both ends need a _key equality. With neither given the start is reported first, and with only
// the start given the end is reported.
TEST(MatchParse, ShortestPathErrors) {
  // The parser refuses other operators on _key, such as `>`, and needs the brackets of the hop
  // even when there is no path variable. A predicate has to agree with its surroundings twice:
  // nodes(...) must name the pattern's path variable, and the inner test must use the variable
  // introduced before IN.
  check({
      {"SELECT p FROM MATCH shortest (a)-[p]->(b) WHERE a._key = 'u1'",
       "error: unexpected end of input, expected end node _key condition"},
      {"SELECT p FROM MATCH shortest (a)-[p]->(b) WHERE ALL(n IN nodes(p) WHERE n.x = 1)",
       "error: unexpected end of input, expected start node _key condition"},
      // A name binds one thing: two ends named alike, or the path named as
      // an end.
      {"SELECT p FROM MATCH shortest (a)-[p]->(a) WHERE a._key = 'u1' AND a._key = 'u2'",
       "error: invalid value: variable `a` is bound twice"},
      {"SELECT p FROM MATCH shortest (a)-[b]->(b) WHERE a._key = 'u1' AND b._key = 'u2'",
       "error: invalid value: variable `b` is bound twice"},
      {"SELECT p FROM MATCH shortest (a)-[p]->(b) WHERE a._key > 'x'", "error: expected =, got `Gt`"},
      {"SELECT p FROM MATCH shortest (a)->(b) WHERE a._key = 'x'", "error: expected -, got `Arrow`"},
      {"SELECT p FROM MATCH shortest (a)-[p]-(b) WHERE a._key = 'x'", "error: expected ->, got `Dash`"},
      {"SELECT p FROM MATCH shortest (a)-[p]->(b) a._key = 'x'", "error: expected WHERE, got `Ident(\"a\")`"},
      {"SELECT p FROM MATCH shortest (a)-[p]->(b) WHERE ANY(n IN path(p) WHERE n.x = 1)",
       "error: expected nodes(path_var), got `path`"},
      {"SELECT p FROM MATCH shortest (a)-[p]->(b) WHERE ANY(n nodes(p) WHERE n.x = 1)",
       "error: expected IN, got `Ident(\"nodes\")`"},
      // What the search cannot honour is refused, never dropped.
      {"SELECT p FROM MATCH shortest (a)-[p]->(b) WHERE a._key = 'u1' AND b._key = 'u2' AND a.name = 'x'",
       "error: invalid value: a shortest-path WHERE takes only _key equalities on the two end nodes and "
       "ANY/ALL/NONE/SINGLE predicates over nodes(path); cannot apply a.name"},
      {"SELECT p FROM MATCH shortest (a)-[p:KNOWS]->(b) WHERE a._key = 'u1' AND b._key = 'u2'",
       "error: invalid value: a shortest path follows edges of every type at any length: only a path variable and * "
       "may stand in its brackets, got Colon"},
      {"SELECT p FROM MATCH shortest (a)-[*1..3]->(b) WHERE a._key = 'u1' AND b._key = 'u2'",
       "error: invalid value: a shortest path follows edges of every type at any length: only a path variable and * "
       "may stand in its brackets, got Num(1.0)"},
      {"SELECT p FROM MATCH shortest (a)-[q]->(b) WHERE a._key = 'u1' AND b._key = 'u2' AND NONE(n IN nodes(p) "
       "WHERE n.x = 1)",
       "error: invalid value: path predicate over nodes(p): the pattern names no such path variable"},
      {"SELECT p FROM MATCH shortest (a)-[p]->(b) WHERE a._key = 'u1' AND b._key = 'u2' AND ALL(n IN nodes(p) "
       "WHERE m.x = 1)",
       "error: invalid value: path predicate tests m.x, but its variable is n"},
      {"SELECT p FROM MATCH shortest (a)-[p]->(b) WHERE a._key = 'u1' AND b._key = 'u2' LIMIT 1 ORDER BY x",
       "error: expected end of statement, got `Kw(Order)`"},
  });
}

// Mostly about which source a WHERE belongs to: after a table it filters the combined rows, after
// a MATCH source it filters that pattern, and for a shortest path it supplies the keys.
TEST(MatchParse, MultiSourceSelects) {
  // A shortest-path source can be followed by two WHERE clauses, the first for its keys and the
  // second for the combinations. In that case b._key is 5, which leaves the end key empty, so the
  // record has two spaces before NOTHING. The dot of a field may be omitted in these conditions:
  // `o total >= 2` reads as o.total.
  check({
      {"SELECT u.name, o.total FROM users AS u, orders AS o WHERE u.age > 30 AND o total >= 2 ORDER BY u.name "
       "LIMIT 5",
       "MULTI [u.name AS u.name, o.total AS o.total] FROM [u=users, o=orders] where [u.age Gt 30.0, o.total Gte "
       "2.0] order u.name ASC limit 5"},
      {"SELECT a, b FROM users, MATCH (a:users)-[:follows]->(b)",
       "MULTI [a.* AS a, b.* AS b] FROM [users=users, MATCH coll:users (a)-[:follows*1..1]->(b)]"},
      {"SELECT b FROM users, MATCH (users/u1)-[:follows]->(b)",
       "MULTI [b.* AS b] FROM [users=users, MATCH node:users/u1 (users/u1)-[:follows*1..1]->(b)]"},
      // The WHERE after a MATCH source belongs to it: _key pins its start,
      // other equalities filter its nodes.
      {"SELECT b FROM users, MATCH (a)-[:follows]->(b) WHERE a._key = 'users/u1' AND b.lang = 'en' AND a.x = 1",
       R"(MULTI [b.* AS b] FROM [users=users, MATCH node:users/u1 (a)-[:follows*1..1]->(b) where )"
       R"([b.lang Eq "en", a.x Eq 1.0]])"},
      {"SELECT b FROM users, MATCH (a:users {k: 1})-[]->(b) WHERE a._key = 7",
       "MULTI [b.* AS b] FROM [users=users, MATCH nothing (a)-[*1..1]->(b) where [a.k Eq 1.0]]"},
      {"SELECT p FROM MATCH shortest (a:users)-[p]->(b:users), users AS u WHERE a._key = 'u1' AND b._key = 'u2' "
       "WHERE u.age > 1",
       "error: expected WHERE, got `Comma`"},
      // A pattern or a shortest path written first keeps its own WHERE; the
      // WHERE after the last source filters the combinations.
      {"SELECT p FROM MATCH shortest (a:users)-[p]->(b:users) WHERE a._key = 'u1' AND b._key = 'u2', users AS u",
       "MULTI [p.* AS p] FROM [SHORTEST (a)-[p]->(b) keys users/u1 -> users/u2, u=users]"},
      {"SELECT b, u FROM MATCH (a:users)-[]->(b) WHERE a._key = 'u1' AND b.v = [1, 2], users AS u WHERE u.age = 1",
       "MULTI [b.* AS b, u.* AS u] FROM [MATCH keyed:users/u1 (a)-[*1..1]->(b) where [b.v Eq [1.0,2.0]], u=users] "
       "where [u.age Eq 1.0]"},
      // The tests of a graph WHERE, on nodes and edge variables.
      {"SELECT b FROM MATCH (a:users)-[e:follows]->(b) WHERE e.w > 1 AND b.name ILIKE 'x%', users AS u",
       R"(MULTI [b.* AS b] FROM [MATCH coll:users (a)-[e:follows*1..1]->(b) where [e.w Gt 1.0, b.name ILike "x%"], )"
       "u=users]"},
      // Quoted and keyword names of variables.
      {"SELECT b FROM MATCH (\"order\":users)-[count:follows]->('end'), users AS u",
       "MULTI [b.* AS b] FROM [MATCH coll:users (order)-[count:follows*1..1]->(end), u=users]"},
      {"SELECT b, u FROM MATCH (a:users)-[]->(b), users AS u WHERE u.age > 1",
       "MULTI [b.* AS b, u.* AS u] FROM [MATCH coll:users (a)-[*1..1]->(b), u=users] where [u.age Gt 1.0]"},
      {"SELECT p FROM users, MATCH shortest((a)-[p]->(b)) WHERE a._key = 'u1' AND b._key = 5 WHERE users.x = 1",
       "MULTI [p.* AS p] FROM [users=users, SHORTEST (a)-[p]->(b) keys u1 ->  NOTHING] where [users.x Eq 1.0]"},
  });
}

// A condition on a variable its pattern does not bind is refused with advice that depends on where
// the variable is bound: in no source, in a table, or in another MATCH source. One case exists for
// each of the three texts.
TEST(MatchParse, MultiSourceErrors) {
  // In `FROM users` the bound name is users, so a test on u finds no source at all, while `users
  // AS u` leads to the advice to list that source last. Path predicates are accepted in a
  // shortest-path select on its own but refused when it is one of several sources. The messages
  // for a missing key are also worded differently here.
  check({
      // Conditions compare with literals only.
      {"SELECT u FROM users AS u, orders AS o WHERE u.id = o.user_id",
       "error: expected value, got `Ident(\"o\")`"},
      {"SELECT u FROM users u, orders o", "error: expected end of statement, got `Ident(\"u\")`"},
      {"SELECT u FROM users, 5", "error: expected MATCH or collection name, got `Num(5.0)`"},
      {"SELECT u FROM users,", "error: expected MATCH or collection name, got `Eof`"},
      {"SELECT u FROM users, MATCH (a)-[]->(b) WHERE u.age > 30",
       "error: invalid value: condition on u.age: a WHERE after a MATCH source filters that pattern, which does not "
       "bind u; no source binds u"},
      {"SELECT u FROM users AS u, MATCH (a)-[]->(b) WHERE u.age = 30",
       "error: invalid value: condition on u.age: a WHERE after a MATCH source filters that pattern, which does not "
       "bind u; list the source that binds u last and test u.age in the WHERE after it"},
      {"SELECT u FROM users AS u, users AS u", "error: invalid value: variable `u` is bound twice"},
      {"SELECT u FROM MATCH (u:users) WHERE u.age = 30, MATCH (a)-[]->(b) WHERE u.age = 30",
       "error: invalid value: condition on u.age: a WHERE after a MATCH source filters that pattern, which does not "
       "bind u; test u.age in the WHERE of the MATCH source that binds u"},
      {"SELECT u FROM users, MATCH shortest (a)-[p]->(b) WHERE a._key = 'x'",
       "error: unexpected end of input, expected end _key"},
      {"SELECT u FROM users, MATCH shortest (a)-[p]->(b) WHERE b._key = 'x'",
       "error: unexpected end of input, expected start _key"},
      {"SELECT u FROM users, MATCH shortest (a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y' AND ALL(n IN nodes(p) "
       "WHERE n.x = 1)",
       "error: invalid value: ANY/ALL/NONE/SINGLE path predicates are not supported in a shortest-path source of a "
       "multi-source SELECT"},
      {"SELECT u FROM users, MATCH shortest (a)-[p]->(b) WHERE a._key = 'x' AND b.name = 'y'",
       "error: invalid value: a shortest-path WHERE takes only _key equalities on the two end nodes and "
       "ANY/ALL/NONE/SINGLE predicates over nodes(path); cannot apply b.name"},
      {"SELECT u FROM users, MATCH shortest (a) x [p] y (b) WHERE a._key = 'x' AND b._key = 'y'",
       "error: expected -, got `Ident(\"x\")`"},
  });
}

}  // namespace
}  // namespace velkora::sql
