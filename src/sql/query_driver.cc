/*
 * Turns statement text into one parsed query. The text is tokenized, checked for bracket depth and
 * given a shape from its tokens alone; then one Parser takes over the tokens and the grammar for
 * that shape runs on it. Graph, shortest-path and multi-source statements go to their own grammar
 * rules, while a plain SELECT is read here clause by clause into a SelectStmt and compiled to
 * steps. The shape has to be settled before the tokens move into the parser. Whatever the route, a
 * statement is accepted only once expect_end finds nothing left over, and the first error ends the
 * work.
 */
#include "sql/query_driver.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "plan/projection_form.h"
#include "sql/grammar.h"
#include "sql/lexer.h"
#include "sql/match_grammar.h"
#include "sql/output_names.h"
#include "sql/parser.h"
#include "sql/select_compile.h"
#include "util/interrupt.h"
#include "util/overloaded.h"
#include "util/release_later.h"

namespace velkora::sql {
namespace {

// The same limit and error text as Parser::kMaxNesting, but counted over the token list before a
// parser exists; the parser's own count also covers recursion without brackets, such as NOT.
constexpr size_t kMaxQueryNesting = 256;

// These texts fill the "got" side of an Expected error in place of a token's debug form, so the
// message tells the user what to write instead.
constexpr std::string_view kBareMatchGot = "bare MATCH statement — write it as `SELECT ... FROM MATCH (...)`";
constexpr std::string_view kBareMatchExpected = "SELECT ... FROM MATCH (...)";
constexpr std::string_view kUnionGot =
    "UNION — plain `SELECT … UNION SELECT …` is not supported; use `SELECT … FROM MATCH … UNION SELECT … "
    "FROM MATCH …`, or run the two SELECTs separately and merge";

// The grammar that reads the statement. kMatch also covers UNIONs of graph selects, and kPlain
// also takes statements that do not begin with SELECT, which parse_plain_select then refuses at
// its first keyword.
enum class Shape { kPlain, kMatch, kShortest, kMultiFrom };

// Greatest depth of parentheses and brackets; a closer never takes the depth
// below zero.
size_t max_bracket_depth(const std::vector<Tok>& toks) {
  size_t depth = 0;
  size_t deepest = 0;
  for (const Tok& t : toks) {
    // An interrupted count returns 0, which looks like a shallow statement, so the caller has to
    // test interrupt::stopping() before it uses the depth.
    if (interrupt::poll()) return 0;
    if (t.is(TokKind::LParen) || t.is(TokKind::LBracket)) {
      // Both kinds of bracket share one counter: `(a[1])` reaches 2 and falls back to 0.
      deepest = std::max(deepest, ++depth);
    } else if ((t.is(TokKind::RParen) || t.is(TokKind::RBracket)) && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from `b`
  // as `a` has. Only A-Z are folded; other bytes must match exactly, whatever the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Whether FROM at `i` is followed by a MATCH source (else MATCH there names
// a collection).
bool from_match_at(const std::vector<Tok>& toks, size_t i) {
  // Written as `i + 2 < size` so that a list of fewer than three tokens cannot wrap the unsigned
  // arithmetic. The third token decides: `FROM MATCH (a)` is a pattern, `FROM match WHERE` names a
  // collection.
  return i + 2 < toks.size() && toks[i].is_kw(Kw::From) && toks[i + 1].is_kw(Kw::Match) &&
         match_starts_pattern(toks[i + 2]);
}

// The shape of a statement whose first token is SELECT.
Shape select_shape(const std::vector<Tok>& toks) {
  auto from = std::find_if(toks.begin(), toks.end(), [](const Tok& t) { return t.is_kw(Kw::From); });
  // A SELECT without FROM is left to the plain grammar, whose errors then apply.
  if (from == toks.end()) return Shape::kPlain;
  // A comma at bracket depth 0 between FROM and the first clause keyword
  // separates sources. WITH, UNION and HAVING end the scan too: the comma of a
  // WITH stage or of a later branch separates no sources. A MATCH source
  // written first may carry its own WHERE, so the scan goes on through it.
  // A name stands after FROM, AS and `.`: a keyword there (a collection
  // named order) ends nothing.
  const bool match_first = from_match_at(toks, static_cast<size_t>(from - toks.begin()));
  size_t depth = 0;
  // Starts true because the token right after FROM is a name. In `FROM order, b` the keyword
  // `order` is passed over and the comma then gives kMultiFrom, where otherwise ORDER would have
  // ended the scan.
  bool name_next = true;
  for (auto it = from + 1; it != toks.end(); ++it) {
    const Tok& t = *it;
    // Reads the flag for this token and sets it for the next in one step, ahead of the branches,
    // so the `continue` paths below keep it current too.
    const bool name_here = std::exchange(name_next, t.is_kw(Kw::As) || t.is(TokKind::Dot));
    if (t.is(TokKind::LParen) || t.is(TokKind::LBracket) || t.is(TokKind::LBrace)) {
      ++depth;
    } else if (t.is(TokKind::RParen) || t.is(TokKind::RBracket) || t.is(TokKind::RBrace)) {
      if (depth > 0) --depth;
    } else if (depth == 0 && !name_here) {
      // A keyword before `.` names a variable (`order.total`).
      if (t.is(TokKind::Kw) && it + 1 != toks.end() && it[1].is(TokKind::Dot)) continue;
      // `FROM MATCH (a) WHERE a.x = 1, docs` therefore still reaches its comma, while `FROM docs
      // WHERE x = 1, y` stops at WHERE.
      if (t.is_kw(Kw::Where) && match_first) continue;
      if (t.is_kw(Kw::Where) || t.is_kw(Kw::Order) || t.is_kw(Kw::Limit) || t.is_kw(Kw::Group) ||
          t.is_kw(Kw::With) || t.is_kw(Kw::Union) || t.is_kw(Kw::Having)) {
        break;
      }
      // Decided before the search for MATCH below, so `FROM MATCH (a), docs` is a multi-source
      // select and not a graph select.
      if (t.is(TokKind::Comma)) return Shape::kMultiFrom;
    }
  }
  bool from_match = false;
  // Looks at each FROM in the statement, not just the first, so a later branch can set the shape:
  // `SELECT a FROM docs UNION SELECT b FROM MATCH (n)` gives kMatch. A `shortest` found anywhere
  // outranks an earlier ordinary pattern.
  for (size_t i = 0; i + 2 < toks.size(); ++i) {
    if (!from_match_at(toks, i)) continue;
    from_match = true;
    if (toks[i + 2].is(TokKind::Ident) && ascii_iequals(toks[i + 2].text, "shortest")) return Shape::kShortest;
  }
  return from_match ? Shape::kMatch : Shape::kPlain;
}

// Items of a GROUP BY select must be grouped, or be projection strings
// (aggregates, functions, CASE, JSON paths, ...); an alias is judged by the
// expression it names.
SqlStatus check_grouped(const std::vector<std::string>& items, const std::vector<std::string>& group_by) {
  for (const std::string& item : items) {
    std::string_view tested = item;
    if (auto split = query::split_alias(item)) tested = split->inner;
    // Projection strings pass unchecked, for example `__JP_TEXT__meta__city`, the form
    // parse_json_path_tail builds for `meta->>city`.
    if (tested.size() >= 2 && tested.starts_with("__")) continue;
    // Compared as exact text, so grouping by `city` does not admit an item `City`.
    if (std::find(group_by.begin(), group_by.end(), tested) == group_by.end()) {
      return SqlError(SqlError::NotGrouped{std::string(tested)});
    }
  }
  return {};
}

// The select list, star form or item form.
SqlStatus parse_select_list(Parser& p, SelectStmt& stmt) {
  // A lone `*` leaves both stmt.items and stmt.scores empty. With a comma after it the loop below
  // reads further items, of which BM25 and score items are accepted and a Field, aliased or not,
  // is refused.
  const bool star = p.eat(TokKind::Star);
  if (star && !p.at(TokKind::Comma)) return {};
  if (star) p.advance();
  OutputNames names;
  for (;;) {
    VK_ASSIGN_OR_RETURN(FieldOrBm25 item, parse_field_or_bm25(p));
    if (auto* field = std::get_if<FieldOrBm25::Field>(&item.variant())) {
      if (star) {
        return SqlError::invalid_value("cannot mix * with plain fields; use score functions with AS alias after *");
      }
      // Text that carries the alias prefix already has a name chosen in the statement; other
      // fields register the name derived from them. This happens before the text is moved into
      // stmt.items.
      if (!field->text.starts_with(query::kAliasPrefix)) {
        VK_RETURN_IF_ERROR(names.add_unaliased(query::field_output_key(field->text)));
      }
      stmt.items.push_back(std::move(field->text));
    } else if (auto* bm25 = std::get_if<FieldOrBm25::Bm25>(&item.variant())) {
      // A BM25 item on `title` gets the output name `_bm25_title_score`. It is built first because
      // bm25->field is moved away below.
      std::string alias = "_bm25_" + bm25->field + "_score";
      VK_RETURN_IF_ERROR(names.add_unaliased(alias));
      stmt.scores.push_back(
          query::ScoreItem{query::ScoreExpr::Bm25{std::move(bm25->field), std::move(bm25->query)}, std::move(alias)});
    } else {
      auto& score = std::get<FieldOrBm25::Score>(item.variant());
      stmt.scores.push_back(query::ScoreItem{std::move(score.expr), std::move(score.alias)});
    }
    if (!p.eat(TokKind::Comma)) return {};
  }
}

// Yields nothing for any other token, which tells parse_order to read an ordinary sort key.
std::optional<query::VecMetric> vector_op(const Tok& t) {
  switch (t.kind) {
    case TokKind::VecCosineOp: return query::VecMetric::Cosine;
    case TokKind::VecL2Op: return query::VecMetric::L2;
    case TokKind::VecDotOp: return query::VecMetric::Dot;
    case TokKind::VecL1Op: return query::VecMetric::L1;
    default: return std::nullopt;
  }
}

// The clause after ORDER BY.
SqlResult<OrderKey> parse_order(Parser& p) {
  // Nothing is consumed until both the name and the operator after it have been seen, so on a
  // mismatch parse_score_expr starts from the same token. The vector form reads no direction: a
  // following ASC or DESC stays unread and expect_end refuses it.
  if (p.at(TokKind::Ident)) {
    if (auto metric = vector_op(p.peek_at(1))) {
      std::string field = p.advance().text;
      p.advance();
      VK_ASSIGN_OR_RETURN(std::vector<float> query, p.parse_f32_array_or_param());
      return OrderKey(OrderKey::Vector{std::move(field), std::move(query), *metric});
    }
  }
  VK_ASSIGN_OR_RETURN(query::ScoreExpr expr, parse_score_expr(p));
  // Points into `expr`, so the field's text must be moved out while `expr` is still in place.
  // Without a written direction a plain field sorts ascending and a score expression descending.
  auto* field = expr.get_if<query::ScoreExpr::Field>();
  bool ascending = field != nullptr;
  if (p.eat_kw(Kw::Asc)) {
    ascending = true;
  } else if (p.eat_kw(Kw::Desc)) {
    ascending = false;
  }
  // A score expression is the sole key; a comma after it is left unread and refused at the end of
  // the statement.
  if (field == nullptr) return OrderKey(OrderKey::Expr{std::move(expr), ascending});
  OrderKey::Fields fields;
  fields.keys.push_back(query::SortKey{std::move(field->field), ascending});
  // Further keys are names with an optional JSON path, not score expressions. A second key
  // `meta->>city DESC` is stored as `__JP_TEXT__meta__city`, descending.
  while (p.eat(TokKind::Comma)) {
    VK_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
    std::string path = p.parse_json_path_tail(std::move(name));
    const bool asc = p.parse_sort_dir();
    fields.keys.push_back(query::SortKey{std::move(path), asc});
  }
  return OrderKey(std::move(fields));
}

// Clauses are tried in one fixed order, each skipped when its keyword is absent. One out of place,
// such as WHERE after GROUP BY, is still unread at the end and is refused by expect_end.
SqlResult<SelectStmt> parse_plain_select(Parser& p) {
  SelectStmt stmt;
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Select, "SELECT"));
  stmt.distinct = p.eat_kw(Kw::Distinct);
  VK_RETURN_IF_ERROR(parse_select_list(p, stmt));
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::From, "FROM"));
  VK_ASSIGN_OR_RETURN(stmt.source, p.parse_source());
  if (p.eat_kw(Kw::Where)) {
    VK_ASSIGN_OR_RETURN(stmt.conditions, parse_conditions(p));
  }
  if (p.eat_kw(Kw::Group)) {
    VK_RETURN_IF_ERROR(p.expect_kw(Kw::By, "BY"));
    do {
      VK_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
      stmt.group_by.push_back(std::move(name));
    } while (p.eat(TokKind::Comma));
    // No items means a star form or a list of scores alone, which has no field names to test
    // against the groups.
    if (!stmt.items.empty()) VK_RETURN_IF_ERROR(check_grouped(stmt.items, stmt.group_by));
  }
  if (p.eat_kw(Kw::Having)) {
    VK_ASSIGN_OR_RETURN(stmt.having, parse_conditions(p));
    // Without groups or aggregates there is no row for HAVING to test.
    if (stmt.group_by.empty() && std::none_of(stmt.items.begin(), stmt.items.end(), [](const std::string& item) {
          return query::agg_inner(item).has_value();
        })) {
      return SqlError::invalid_value("HAVING needs GROUP BY or an aggregate in the select list");
    }
  }
  if (p.eat_kw(Kw::Order)) {
    VK_RETURN_IF_ERROR(p.expect_kw(Kw::By, "BY"));
    VK_ASSIGN_OR_RETURN(stmt.order, parse_order(p));
  }
  // LIMIT and OFFSET are taken in either order, and a repeated one overwrites the earlier value:
  // `LIMIT 5 OFFSET 2 LIMIT 3` ends with limit 3 and offset 2.
  for (;;) {
    if (p.eat_kw(Kw::Limit)) {
      VK_ASSIGN_OR_RETURN(stmt.limit, p.expect_usize());
    } else if (p.eat_kw(Kw::Offset)) {
      VK_ASSIGN_OR_RETURN(stmt.offset, p.expect_usize());
    } else {
      break;
    }
  }
  // Tested ahead of expect_end, which would refuse UNION too but without the advice on how to
  // rewrite the query.
  if (p.at_kw(Kw::Union)) return SqlError::expected(std::string(kUnionGot), "end of query");
  VK_RETURN_IF_ERROR(p.expect_end());
  return stmt;
}

// One SELECT ... FROM MATCH statement, or several joined by UNION.
SqlResult<MatchOrAgg> parse_match_union(Parser& p) {
  VK_ASSIGN_OR_RETURN(query::MatchAggStmt first, parse_select_from_match(p));
  // Only looks at the keyword; the loop below consumes each UNION, the first included. A
  // MatchUnion therefore holds at least two branches.
  if (!p.at_kw(Kw::Union)) {
    VK_RETURN_IF_ERROR(p.expect_end());
    return MatchOrAgg(MatchOrAgg::MatchAgg{std::move(first)});
  }
  MatchOrAgg::MatchUnion branches;
  branches.stmts.push_back(std::move(first));
  while (p.eat_kw(Kw::Union)) {
    VK_ASSIGN_OR_RETURN(query::MatchAggStmt next, parse_select_from_match(p));
    branches.stmts.push_back(std::move(next));
  }
  VK_RETURN_IF_ERROR(p.expect_end());
  return MatchOrAgg(std::move(branches));
}

}  // namespace

SqlResult<MatchOrAgg> parse_match_or_agg_inner(std::string_view sql, std::vector<json::Value> params) {
  VK_ASSIGN_OR_RETURN(std::vector<Tok> toks, tokenize(sql));
  const size_t depth = max_bracket_depth(toks);
  // Must come before the depth test, since an interrupted count reports 0. The tokens go to
  // release_later so that this call does not spend time freeing a long list.
  if (interrupt::stopping()) {
    interrupt::release_later(std::move(toks));
    return SqlError::interrupted();
  }
  if (depth > kMaxQueryNesting) {
    return SqlError::invalid_value("query nesting too deep (> " + std::to_string(kMaxQueryNesting) +
                                   " levels of parentheses/brackets)");
  }
  const Tok& first = toks.front();
  if (first.is_kw(Kw::Match)) return SqlError::expected(std::string(kBareMatchGot), std::string(kBareMatchExpected));
  // `first` refers into `toks`, so the shape is worked out before the tokens are moved into the
  // parser.
  const Shape shape = first.is_kw(Kw::Select) ? select_shape(toks) : Shape::kPlain;
  Parser p(std::move(toks), std::move(params));
  switch (shape) {
    case Shape::kPlain:
      break;
    case Shape::kMatch:
      return parse_match_union(p);
    case Shape::kShortest: {
      VK_ASSIGN_OR_RETURN(query::ShortestSelectStmt stmt, parse_shortest_select(p));
      VK_RETURN_IF_ERROR(p.expect_end());
      return MatchOrAgg(MatchOrAgg::Shortest{std::move(stmt)});
    }
    case Shape::kMultiFrom: {
      VK_ASSIGN_OR_RETURN(query::MultiFromStmt stmt, parse_multi_from(p));
      VK_RETURN_IF_ERROR(p.expect_end());
      return MatchOrAgg(MatchOrAgg::MultiFrom{std::move(stmt)});
    }
  }
  // Reached for kPlain alone, since the other shapes return from the switch. Compiling comes last,
  // so a statement with leftover text is refused before any steps are built.
  VK_ASSIGN_OR_RETURN(SelectStmt stmt, parse_plain_select(p));
  return MatchOrAgg(MatchOrAgg::Pipeline{compile(std::move(stmt))});
}

}  // namespace velkora::sql
