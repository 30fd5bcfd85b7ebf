/*
 * Checks how SHOW statements are parsed into the table list, the edge list, one collection or its
 * DDL. Each test feeds text to parse_show, which tokenizes all of it and then reads words from the
 * left, stopping once a form is complete. Two tables pair text with the wanted statement or with
 * the wanted error kind and message, and the last test compares tokenizer failures with what
 * tokenize itself reports.
 */
#include "sql/show.h"

#include <string>

#include <gtest/gtest.h>

#include "sql/lexer.h"

namespace velkora::sql {
namespace {

using Tables = ShowStmt::Tables;
using Table = ShowStmt::Table;
using Ddl = ShowStmt::Ddl;

// An empty optional means that this end of the edge was not named, which differs from an empty
// name.
ShowStmt edges(std::optional<std::string> from, std::optional<std::string> to) {
  return ShowStmt{ShowEdgesStmt{std::move(from), std::move(to)}};
}

TEST(ShowParseTest, Statements) {
  struct Case {
    const char* sql;
    ShowStmt want;
  };
  // An unquoted keyword used as a name is lowercased (Order gives order), while other words and
  // quoted names keep their case. Quoting also stops a word from acting as a keyword: 'tables' is
  // a collection. TABLE lists all tables unless a name follows, so SHOW TABLE 5 does too. EDGES
  // reads FROM and then TO, hence TO b FROM a yields just the target.
  const Case cases[] = {
      {"SHOW TABLES", {Tables{}}},
      {"show tables", {Tables{}}},
      {"SHOW Tables;", {Tables{}}},
      {"SHOW TABLES x", {Tables{}}},  // trailing tokens are not examined
      {"SHOW TABLES )", {Tables{}}},
      {"SHOW TABLE", {Tables{}}},
      {"SHOW TABLE 'x'", {Ddl{"x"}}},  // names as every statement reads them
      {"SHOW TABLE Order", {Ddl{"order"}}},
      {"SHOW 'users'", {Table{"users"}}},
      {"SHOW \"Order\"", {Table{"Order"}}},
      {"SHOW ORDER", {Table{"order"}}},
      {"SHOW FROM x", {Table{"from"}}},
      {"SHOW create", {Table{"create"}}},
      {"SHOW 'tables'", {Table{"tables"}}},
      {"SHOW TABLE 5", {Tables{}}},
      {"SHOW EDGES", edges({}, {})},
      {"SHOW Edges", edges({}, {})},
      {"SHOW EDGES FROM a TO b", edges("a", "b")},
      {"SHOW EDGES TO b", edges({}, "b")},
      {"SHOW EDGES FROM a", edges("a", {})},
      {"SHOW EDGES TO b FROM a", edges({}, "b")},
      {"SHOW EDGES FROM 'my users' TO \"Orders\"", edges("my users", "Orders")},
      {"SHOW EDGES FROM Select TO ORDER", edges("select", "order")},
      {"SHOW EDGES x", edges({}, {})},
      {"SHOW EDGES x FROM a", edges({}, {})},
      {"SHOW users", {Table{"users"}}},
      {"SHOW Users extra words", {Table{"Users"}}},
      {"SHOW tablesx", {Table{"tablesx"}}},
      {"SHOW edge", {Table{"edge"}}},
      {"SHOW app/users", {Table{"app/users"}}},
      {"SHOW TABLE users", {Ddl{"users"}}},
      {"SHOW CREATE TABLE users", {Ddl{"users"}}},
      {"show create table Users x y", {Ddl{"Users"}}},
      {"SHOW CREATE TABLE 'my t'", {Ddl{"my t"}}},
      {"SHOW CREATE TABLE Order", {Ddl{"order"}}},
      {"SHOW TABLE tables", {Ddl{"tables"}}},
  };
  for (const Case& c : cases) {
    auto got = parse_show(c.sql);
    // Stops the test before value() is called on a failed result.
    ASSERT_TRUE(got.ok()) << c.sql << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.want) << c.sql;
  }
}

TEST(ShowParseTest, Errors) {
  struct Case {
    const char* sql;
    SqlError::Kind kind;
    const char* message;
  };
  // A missing word right after SHOW is reported as Expected with Eof as the token found, unlike a
  // missing name later on, which is UnexpectedEof.
  const Case cases[] = {
      {"", SqlError::Kind::UnexpectedEof, "unexpected end of input, expected SHOW"},
      {"  ;", SqlError::Kind::UnexpectedEof, "unexpected end of input, expected SHOW"},
      {"SELECT 1", SqlError::Kind::Expected, "expected SHOW, got `Kw(Select)`"},
      {"tables", SqlError::Kind::Expected, "expected SHOW, got `Ident(\"tables\")`"},
      {"SHOW", SqlError::Kind::Expected,
       "expected TABLES, CREATE TABLE, EDGES, or a collection name, got `Eof`"},
      {"SHOW 5", SqlError::Kind::Expected,
       "expected TABLES, CREATE TABLE, EDGES, or a collection name, got `Num(5.0)`"},
      {"SHOW $1", SqlError::Kind::Expected,
       "expected TABLES, CREATE TABLE, EDGES, or a collection name, got `Param(1)`"},
      {"SHOW CREATE INDEX", SqlError::Kind::Expected, "expected TABLE, got `Kw(Index)`"},
      {"SHOW CREATE users", SqlError::Kind::Expected, "expected TABLE, got `Ident(\"users\")`"},
      {"SHOW CREATE TABLE", SqlError::Kind::UnexpectedEof, "unexpected end of input, expected identifier"},
      {"SHOW CREATE TABLE 5", SqlError::Kind::Expected, "expected identifier, got `Num(5.0)`"},
      {"SHOW EDGES FROM", SqlError::Kind::UnexpectedEof, "unexpected end of input, expected identifier"},
      {"SHOW EDGES FROM a TO (", SqlError::Kind::Expected, "expected identifier, got `LParen`"},
      {"SHOW EDGES TO $2", SqlError::Kind::Expected, "expected identifier, got `Param(2)`"},
  };
  for (const Case& c : cases) {
    auto got = parse_show(c.sql);
    ASSERT_FALSE(got.ok()) << c.sql;
    EXPECT_EQ(got.error().kind(), c.kind) << c.sql;
    EXPECT_EQ(got.error().message(), c.message) << c.sql;
  }
}

TEST(ShowParseTest, TokenizerErrorsComeFirst) {
  // The whole text is tokenized before anything is parsed, so a bad token
  // after a complete statement still refuses it.
  for (const char* sql : {"SHOW #", "SHOW TABLES $0", "SHOW TABLES 1.2.3", "SHOW users @"}) {
    auto got = parse_show(sql);
    // Taking the wanted message from tokenize avoids spelling it out here, and the check on lexed
    // proves that the text really holds a bad token.
    auto lexed = tokenize(sql);
    ASSERT_FALSE(lexed.ok()) << sql;
    ASSERT_FALSE(got.ok()) << sql;
    EXPECT_EQ(got.error().message(), lexed.error().message()) << sql;
  }
}

}  // namespace
}  // namespace velkora::sql
