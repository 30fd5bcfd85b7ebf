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

SqlResult<ShowStmt> parse_edges(Parser& p) {
  ShowEdgesStmt edges;
  if (p.eat_kw(Kw::From)) {
    VK_ASSIGN_OR_RETURN(edges.from, p.expect_ident());
  }
  if (p.eat_kw(Kw::To)) {
    VK_ASSIGN_OR_RETURN(edges.to, p.expect_ident());
  }
  return ShowStmt{std::move(edges)};
}

}  // namespace

SqlResult<ShowStmt> parse_show(std::string_view sql) {
  VK_ASSIGN_OR_RETURN(std::vector<Tok> tokens, tokenize(sql));
  Parser p(std::move(tokens), {});
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Show, "SHOW"));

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
    VK_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
    return ShowStmt{ShowStmt::Table{std::move(name)}};
  }
  if (p.eat_kw(Kw::Create)) {
    if (!p.eat_kw(Kw::Table)) return expected_here(p, "TABLE");
    VK_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
    return ShowStmt{ShowStmt::Ddl{std::move(name)}};
  }
  if (p.eat_kw(Kw::Table)) {
    // A bare SHOW TABLE lists the tables; what follows is left unread.
    if (!p.at(TokKind::Ident)) return ShowStmt{ShowStmt::Tables{}};
    return ShowStmt{ShowStmt::Ddl{p.advance().text}};
  }
  return expected_here(p, kWhatToShow);
}

}  // namespace velkora::sql
