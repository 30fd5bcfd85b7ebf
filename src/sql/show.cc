/*
 * Parses a SHOW statement by looking at the token after SHOW and choosing a form from it. The
 * tests run from the most specific to the least, because a collection name may also be a keyword:
 * the plain-name case must come last or it would take over the CREATE and TABLE forms.
 */
#include "sql/show.h"

#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "sql/lexer.h"
#include "sql/parser.h"

namespace velkora::sql {
namespace {

constexpr std::string_view kWhatToShow = "TABLES, CREATE TABLE, EDGES, or a collection name";

// Expected with the token's debug form, at the end of input too.
SqlError expected_here(const Parser& p, std::string_view expected) {
  return SqlError::expected(p.peek().debug(), std::string(expected));
}

// Runs once EDGES has been consumed. Both clauses are optional, but FROM is looked for only before
// TO: after `EDGES TO b`, a following FROM is left unread.
SqlResult<ShowStmt> parse_edges(Parser& p) {
  ShowEdgesStmt edges;
  if (p.eat_kw(Kw::From)) {
    VK_ASSIGN_OR_RETURN(edges.from, p.expect_collection());
  }
  if (p.eat_kw(Kw::To)) {
    VK_ASSIGN_OR_RETURN(edges.to, p.expect_collection());
  }
  return ShowStmt{std::move(edges)};
}

}  // namespace

SqlResult<ShowStmt> parse_show(std::string_view sql) {
  VK_ASSIGN_OR_RETURN(std::vector<Tok> tokens, tokenize(sql));
  Parser p(std::move(tokens), {});
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Show, "SHOW"));

  // The reference is read only while this token is still the current one; each branch that
  // advances returns without using it again.
  const Tok& t = p.peek();
  if (t.is(TokKind::Ident)) {
    if (absl::EqualsIgnoreCase(t.text, "TABLES")) {
      p.advance();
      return ShowStmt{ShowStmt::Tables{}};
    }
    if (absl::EqualsIgnoreCase(t.text, "EDGES")) {
      p.advance();
      return parse_edges(p);
    }
  }
  // CREATE TABLE and TABLE start the other forms; CREATE alone names a
  // collection, as a bare TABLE (which lists the tables) cannot.
  if (t.is_kw(Kw::Create) && !p.peek_at(1).is(TokKind::Eof)) {
    p.advance();
    if (!p.eat_kw(Kw::Table)) return expected_here(p, "TABLE");
    VK_ASSIGN_OR_RETURN(std::string name, p.expect_collection());
    return ShowStmt{ShowStmt::Ddl{std::move(name)}};
  }
  if (p.eat_kw(Kw::Table)) {
    // TABLE is already consumed, so this looks at the token after it. Without a name there, the
    // statement means the same as SHOW TABLES.
    if (!Parser::names_collection(p.peek())) return ShowStmt{ShowStmt::Tables{}};
    VK_ASSIGN_OR_RETURN(std::string name, p.expect_collection());
    return ShowStmt{ShowStmt::Ddl{std::move(name)}};
  }
  if (Parser::names_collection(t)) {
    VK_ASSIGN_OR_RETURN(std::string name, p.expect_collection());
    return ShowStmt{ShowStmt::Table{std::move(name)}};
  }
  return expected_here(p, kWhatToShow);
}

}  // namespace velkora::sql
