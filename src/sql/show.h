// SHOW statements: the parsed form of the introspection statements and their
// parser.
//
//   SHOW TABLES                        every collection
//   SHOW EDGES [FROM c] [TO d]         edge types between collections
//   SHOW t                             the fields of collection t
//   SHOW TABLE t, SHOW CREATE TABLE t  the CREATE TABLE text of t
//
// TABLES and EDGES are words, not keywords, matched in any ASCII letter case.
// Tokens after a complete statement are not examined.
#ifndef VELKORA_SQL_SHOW_H_
#define VELKORA_SQL_SHOW_H_

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plan/sql_error.h"

namespace velkora::sql {

// SHOW EDGES with its optional source and target collection names, as written.
struct ShowEdgesStmt {
  std::optional<std::string> from;
  std::optional<std::string> to;
  bool operator==(const ShowEdgesStmt&) const = default;
};

// A parsed SHOW statement. The variants, in order: Tables, Edges, Table
// (a collection's fields), Ddl (a collection's CREATE TABLE text).
struct ShowStmt {
  struct Tables {
    bool operator==(const Tables&) const = default;
  };
  using Edges = ShowEdgesStmt;
  struct Table {
    std::string name;
    bool operator==(const Table&) const = default;
  };
  struct Ddl {
    std::string name;
    bool operator==(const Ddl&) const = default;
  };
  using Variant = std::variant<Tables, Edges, Table, Ddl>;

  Variant v;
  bool operator==(const ShowStmt&) const = default;
};

// Parses one SHOW statement. Collection names are read as every statement
// reads them (Parser::expect_collection: names, quoted names, keywords);
// TABLES and EDGES (unquoted), TABLE (which alone lists the tables) and
// CREATE TABLE start the other forms, and CREATE alone names a collection.
// Fails with the tokenizer's error; with UnexpectedEof / Expected "SHOW"
// when the text does not start with SHOW; with Expected "TABLES, CREATE
// TABLE, EDGES, or a collection name" when SHOW is followed by no name (end
// of input included); with Expected "TABLE" when CREATE is followed by
// another token; with the "identifier" error of a missing name after CREATE
// TABLE, FROM or TO. A pure function of the text.
SqlResult<ShowStmt> parse_show(std::string_view sql);

}  // namespace velkora::sql

#endif  // VELKORA_SQL_SHOW_H_
